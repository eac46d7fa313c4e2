// Time per processConfig call on the embedded routing template with two custom bypass domains.
// Log entries go to a null sink, so the figure is the processing itself.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <cstdlib>
#include <filesystem>

#include "config/store.h"
#include "logger/logger.h"
#include "orvel_resources_embedded.h"
#include "singbox/config.h"
#include "support/temp_dir.h"

namespace {

void BM_ProcessEmbeddedTemplate(benchmark::State& state) {
  // Declared before the store, so it is destroyed after it and the directory outlives everything
  // that uses it.
  const orvel::test::TempDir scratch("bench");
  const std::filesystem::path dir = scratch.path();
  auto store = orvel::config::Store::NewStoreWithDir(dir);
  if (!store) {
    // The state is marked as failed before the timed loop is entered, so returning here reports an
    // error instead of a time.
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  (void)(*store)->WritePlaintext("custom_bypass_domains", R"(["one.example", "two.example"])");
  orvel::logger::Logger log(
      std::make_shared<spdlog::logger>("singbox", std::make_shared<spdlog::sinks::null_sink_mt>()));
  // Filled once outside the loop with fixed values, so each iteration processes the same input and
  // the setup isn't timed.
  orvel::singbox::ConfigInputs in;
  in.byedpi_port = 8123;
  in.port = 9123;
  in.direct_port = 9456;
  in.clash_api_port = 9789;
  in.default_dns = {"1.1.1.1"};
  in.system_dns = "192.168.1.1";
  in.bind_interface = "eth0";
  in.os_version = "10.0.19045";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = orvel::singbox::processConfig(orvel::resources::kSingboxTemplate, in, **store, log);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      // Leaves the loop but still reaches the counter below, which is 0 if the first call failed.
      break;
    }
    bytes = out->size();
    // Keeps the compiler from discarding the result as unused.
    benchmark::DoNotOptimize(out);
  }
  // Size from the last successful call, not a sum over iterations.
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProcessEmbeddedTemplate)->Unit(benchmark::kMicrosecond);

}  // namespace
