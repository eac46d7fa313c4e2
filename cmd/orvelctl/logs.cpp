// orvelctl logs: the last lines of the log files, the service's new entries, the archive for
// support, the engine's verbose log and emptying the files.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "base/file.h"
#include "common.h"
#include "config/data_dir.h"
#include "config/keys.h"
#include "ipc/client.h"
#include "logexport/logexport.h"
#include "terminal.h"

namespace orvel::ctl {
namespace {

namespace fs = std::filesystem;

struct LogLine {
  std::string time, level, component, message;
};

// The last `count` lines of the log files in `log_dirs` (all components, or `component`), oldest
// first. The service's folder is shared: each file is read without following a link at its name
// and only as a regular file of at most a rotation's size, so a planted link shows nothing.
std::vector<LogLine> TailLogFiles(const std::vector<fs::path>& log_dirs,
                                  const std::string& component, std::size_t count) {
  constexpr std::uint64_t kMaxLogFileSize = 64ull * 1024 * 1024;
  std::vector<LogLine> lines;
  std::vector<fs::path> paths;
  for (const auto& log_dir : log_dirs) {
    auto folder = Folder::Open(log_dir);
    if (!folder) continue;
    auto names = folder->List();
    if (!names) continue;
    for (const auto& name : *names) {
      const fs::path path = log_dir / name;
      if (path.extension() != ".log") continue;
      if (!component.empty() && path.stem().string() != component) continue;
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
  }
  for (const auto& path : paths) {
    auto content = ReadFileNoFollow(path, kMaxLogFileSize);
    if (!content) continue;
    std::istringstream in(*content);
    std::string text;
    while (std::getline(in, text)) {
      if (!text.empty() && text.back() == '\r') text.pop_back();
      LogLine line;
      std::size_t a = text.find('\t');
      std::size_t b = a == std::string::npos ? a : text.find('\t', a + 1);
      std::size_t c = b == std::string::npos ? b : text.find('\t', b + 1);
      if (c == std::string::npos) continue;  // not one of our lines (the engine's own, say)
      line.time = text.substr(0, a);
      line.level = text.substr(a + 1, b - a - 1);
      line.component = text.substr(b + 1, c - b - 1);
      line.message = text.substr(c + 1);
      lines.push_back(std::move(line));
    }
  }
  // Every file's times are in the same form, so the text order is the time order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const LogLine& x, const LogLine& y) { return x.time < y.time; });
  if (lines.size() > count)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

void PrintLogLine(const Output& out, const LogLine& line) {
  if (out.as_json) {
    out.Json(json{{"time", line.time},
                  {"level", line.level},
                  {"component", line.component},
                  {"message", line.message}});
    return;
  }
  const char* colour = line.level == "ERROR" ? "31" : line.level == "WARN" ? "33" : "2";
  std::cout << out.Paint(line.time, "2") << "  "
            << out.Paint(fmt::format("{:<5}", line.level), colour) << "  "
            << fmt::format("{:<10}", line.component) << "  " << line.message << "\n"
            << std::flush;
}

// A streamed entry: its JSON line holds the real level, the time and the message.
LogLine FromStreamed(const ipc::LogMessage& m) {
  LogLine line{m.timestamp, m.level, m.component, m.message};
  auto parsed = json::parse(m.message, nullptr, false);
  if (parsed.is_object()) {
    std::string level = parsed.value("level", std::string());
    std::transform(level.begin(), level.end(), level.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    if (!level.empty()) line.level = level;
    line.message = parsed.value("msg", std::string());
    if (parsed.contains("ts") && parsed["ts"].is_number()) {
      const double ts = parsed["ts"].get<double>();
      const auto secs = static_cast<std::int64_t>(ts);
      line.time = fmt::format("{}.{:03}", LocalTime(secs),
                              static_cast<int>((ts - static_cast<double>(secs)) * 1000));
    }
  }
  return line;
}

// The service's shared log folder, then this user's own (where "ui.log" lives).
std::vector<fs::path> LogDirs(const Env& env) {
  std::vector<fs::path> dirs{env.store->LogDir()};
  if (const fs::path own = config::UserLogDir(); own != dirs.front()) dirs.push_back(own);
  return dirs;
}

}  // namespace

int RunLogs(const Env& env, bool follow, const std::string& component, std::size_t count) {
  if (auto code = NeedStore(env)) return *code;
  for (const auto& line : TailLogFiles(LogDirs(env), component, count)) {
    PrintLogLine(env.out, line);
  }
  if (!follow) return kExitOk;
  auto client = ipc::DiscoverAndConnect(env.base_dir);
  if (!client) return Unreachable(client.error());
  auto stream = (*client)->StreamLogs(Context::Background());
  if (!stream) return Unreachable(stream.error());
  for (;;) {
    auto m = (*stream)->Recv();
    if (!m) {
      return Problem(kExitUnreachable,
                     "the service ended the log stream (" + m.error().message() + ")");
    }
    if (!component.empty() && m->component != component) continue;
    PrintLogLine(env.out, FromStreamed(*m));
  }
}

int RunLogsExport(const Env& env, const std::string& path) {
  if (auto code = NeedStore(env)) return *code;
  auto result = logexport::Export(LogDirs(env), path);
  if (!result) return Problem(kExitFailed, result.error().message());
  if (env.out.as_json) {
    env.out.Json(json{{"path", result->FilePath.string()}, {"password", result->Password}});
    return kExitOk;
  }
  env.out.Field("Archive", result->FilePath.string());
  env.out.Field("Password", env.out.Paint(result->Password, "1"));
  std::cout << "The password is shown only now; the archive also names it for its receiver.\n";
  return kExitOk;
}

// Whether the routing engine logs every visited destination (its debug level). Off by default, so
// that the shared engine log names no one's destinations; read by the service at each connect.
int RunLogsVerbose(const Env& env, const std::string& setting) {
  if (auto code = NeedStore(env)) return *code;
  if (setting.empty()) {
    const auto stored = env.store->ExistsPlaintext(config::keys::kVerboseLogging)
                            ? env.store->ReadPlaintext(config::keys::kVerboseLogging)
                            : Result<std::string>(std::string());
    const bool on = stored && *stored == "1";
    if (env.out.as_json) {
      env.out.Json(json{{"verbose", on}});
    } else {
      env.out.Field("Verbose engine log", on ? "on" : "off");
    }
    return kExitOk;
  }
  const bool on = setting == "on";
  const Result<> saved = on ? env.store->WritePlaintext(config::keys::kVerboseLogging, "1")
                            : env.store->DeletePlaintext(config::keys::kVerboseLogging);
  if (!saved) {
    return Problem(kExitFailed, "the setting could not be saved (save_failed); " +
                                    std::string(kAccessHint));
  }
  std::cout << (on ? "Verbose engine log on: the routing engine logs every visited destination "
                     "from the next connect.\n"
                   : "Verbose engine log off from the next connect.\n");
  return kExitOk;
}

int RunLogsClear(const Env& env) {
  if (auto code = NeedStore(env)) return *code;
  const std::vector<fs::path> dirs = LogDirs(env);
  auto count = app::ClearLogFiles(dirs.front(), dirs.size() > 1 ? dirs.back() : fs::path(),
                                  *env.logger);
  if (!count) return Problem(kExitFailed, "clearing the logs failed: " + count.error().message());
  std::cout << "Emptied " << *count << " log files.\n";
  return kExitOk;
}

}  // namespace orvel::ctl
