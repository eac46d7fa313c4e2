// Entries per second through one logger with all three branches (rotating file, console, one
// subscriber drained on its own thread), beside spdlog's basic file sink writing the same kind of
// line, and spdlog with file and console outputs flushed per entry. Run with standard output sent
// to /dev/null (scripts/bench.sh does).
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "logger/logger.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using orvel::test::TempDir;

// The product's logger: rotating file (info+), console, and one subscriber drained on a thread.
// "delivered" is the share of entries the subscriber received (the rest found its queue full).
void BM_OrvelLogger(benchmark::State& state) {
  TempDir dir;
  auto factory = orvel::logger::Factory::NewFactory(dir.path());
  auto sub = factory->Subscribe();
  std::uint64_t received = 0;
  std::thread drain([&] {
    while (sub.queue->Pop()) ++received;
  });
  auto log = factory->NewLogger("bench");
  int i = 0;
  for (auto _ : state) log->Infof("request {} handled in {} ms", i++, 42);
  state.SetItemsProcessed(state.iterations());
  sub.unsubscribe();
  drain.join();
  factory->Close();
  state.counters["delivered"] =
      benchmark::Counter(static_cast<double>(received) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_OrvelLogger)->UseRealTime();

// The same logger with nobody subscribed (the broadcast branch then skips its encoding).
void BM_OrvelLoggerNoSubscriber(benchmark::State& state) {
  TempDir dir;
  auto factory = orvel::logger::Factory::NewFactory(dir.path());
  auto log = factory->NewLogger("bench");
  int i = 0;
  for (auto _ : state) log->Infof("request {} handled in {} ms", i++, 42);
  state.SetItemsProcessed(state.iterations());
  factory->Close();
}
BENCHMARK(BM_OrvelLoggerNoSubscriber)->UseRealTime();

void BM_SpdlogBasicFile(benchmark::State& state) {
  TempDir dir;
  auto sink =
      std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir.path() / "bench.log").string());
  spdlog::logger log("bench", sink);
  log.set_pattern("%Y-%m-%dT%H:%M:%S.%e%z\t%l\t%n\t%v");
  int i = 0;
  for (auto _ : state) log.info("request {} handled in {} ms", i++, 42);
  log.flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogBasicFile)->UseRealTime();

// spdlog with the same outputs as the product's file and console branches, each line flushed to
// the file and to standard output as it is logged (two writes per entry, as in the product).
void BM_SpdlogFileAndConsoleFlushed(benchmark::State& state) {
  TempDir dir;
  auto file =
      std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir.path() / "bench.log").string());
  auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  spdlog::logger log("bench", {file, console});
  log.set_pattern("%Y-%m-%dT%H:%M:%S.%e%z\t%l\t%n\t%v");
  log.flush_on(spdlog::level::trace);
  int i = 0;
  for (auto _ : state) log.info("request {} handled in {} ms", i++, 42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogFileAndConsoleFlushed)->UseRealTime();

}  // namespace
