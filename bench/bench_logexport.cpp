// Log export of 200 MiB of log files: the orvel archive (libzip, Deflate + WinZip AES-256 per
// file) beside `7z a -tzip -mem=AES256` on the same files. Items are bytes of log input, so the
// items/s of both compare directly (scripts/bench.sh prints the ratio).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "logexport/logexport.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDefaultTotalBytes = 200ull * 1024 * 1024;
constexpr int kFiles = 8;  // e.g. ui, service, grpc, singbox and their rotated backups

// Bytes of log input: 200 MiB, or ORVEL_BENCH_LOG_BYTES for a quick run (the exit test uses it).
std::size_t TotalBytes() {
  static const std::size_t total = [] {
    const char* text = std::getenv("ORVEL_BENCH_LOG_BYTES");
    if (text == nullptr || *text == '\0') return kDefaultTotalBytes;
    return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
  }();
  return total;
}

// Log lines as the logger writes them: time, level, component, message with varying numbers.
std::string LogLines(std::size_t size, unsigned seed) {
  static const char* kLevels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
  static const char* kComponents[] = {"service", "singbox", "byedpi", "grpc", "ui"};
  static const char* kMessages[] = {
      "Status update: state={} mode=rule fullTunnel=false",
      "Clash API ping ok after {} ms",
      "outbound/vless[hosting-{}]: outbound connection to 142.250.{}.{}:443",
      "router: match[{}] rule_set=geosite-ru => direct",
      "network change detected, refresh scheduled in 2s (iface {})",
      "dns: exchanged A www.example-{}.com. 300 IN A 93.184.{}.{}",
  };
  std::string out;
  out.reserve(size + 256);
  unsigned x = seed * 2654435761u + 1;
  std::uint64_t ms = 1714564800000ull;
  while (out.size() < size) {
    x = x * 1664525u + 1013904223u;
    ms += x % 250;
    const unsigned a = (x >> 8) % 256, b = (x >> 16) % 256, c = (x >> 4) % 10000;
    std::string message;
    switch ((x >> 24) % 6) {
      case 0:
        message = fmt::format(fmt::runtime(kMessages[0]), c % 5);
        break;
      case 1:
        message = fmt::format(fmt::runtime(kMessages[1]), c % 400);
        break;
      case 2:
        message = fmt::format(fmt::runtime(kMessages[2]), c % 7, a, b);
        break;
      case 3:
        message = fmt::format(fmt::runtime(kMessages[3]), c % 60);
        break;
      case 4:
        message = fmt::format(fmt::runtime(kMessages[4]), c % 3);
        break;
      default:
        message = fmt::format(fmt::runtime(kMessages[5]), c, a, b);
        break;
    }
    out += fmt::format("2024-05-01T{:02}:{:02}:{:02}.{:03}Z\t{}\t{}\t{}\n", (ms / 3600000) % 24,
                       (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000, kLevels[(x >> 3) % 4],
                       kComponents[(x >> 13) % 5], message);
  }
  out.resize(size);
  return out;
}

// A folder with kFiles log files of TotalBytes() together, made once per process.
const fs::path& LogDir() {
  // Removed when the program ends: the static is destroyed after every use.
  static const orvel::test::TempDir tree("bench-logexport");
  static const fs::path dir = [] {
    const fs::path logs = tree.path() / "logs";
    fs::create_directories(logs);
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream out(logs / fmt::format("component{}.log", i), std::ios::binary);
      out << LogLines(TotalBytes() / kFiles, static_cast<unsigned>(i + 1));
    }
    return logs;
  }();
  return dir;
}

void BM_LogExport(benchmark::State& state) {
  const fs::path& logs = LogDir();
  const fs::path out = logs.parent_path() / "orvel.zip";
  for (auto _ : state) {
    auto result = orvel::logexport::Export(logs, out);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    state.PauseTiming();
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(out)) / (1024.0 * 1024.0);
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(BM_LogExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Runs `7z a -tzip <options> -mem=AES256` on the log files once per iteration.
void Run7zZip(benchmark::State& state, const std::string& options, const std::string& name) {
  const fs::path& logs = LogDir();
  const fs::path out = logs.parent_path() / name;
  const std::string command =
      fmt::format("7z a -tzip {} -mem=AES256 -pabcxyz -bd -bso0 -bsp0 '{}' '{}'/*.log", options,
                  out.string(), logs.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("7z failed (is p7zip-full installed?)");
      return;
    }
    state.PauseTiming();
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(out)) / (1024.0 * 1024.0);
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * TotalBytes()));
}

void BM_7zZipAes256(benchmark::State& state) { Run7zZip(state, "", "7z.zip"); }
BENCHMARK(BM_7zZipAes256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 7z at other compression levels (-mx; the default, 5, is above), once each: scripts/bench.sh
// compares the orvel export with the level whose archive comes closest in size to the orvel
// archive. Level 9 is left out: it takes minutes on 200 MiB and its archive is smaller still.
void BM_7zZipAes256Level(benchmark::State& state) {
  Run7zZip(state, fmt::format("-mx={}", state.range(0)), "7z-level.zip");
}
BENCHMARK(BM_7zZipAes256Level)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Arg(1)
    ->Arg(3)
    ->Arg(7);

}  // namespace
