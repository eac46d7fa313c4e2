/*
 * Checks the service's side of the machine step by step and collects named results, which
 * PrintDoctor prints and turns into an exit code. RunDoctor goes from the data folder to
 * service.json, then the token, the port and a first status; what it learns on the way (the port,
 * the file's time, whether the tunnel runs) feeds the later checks. FindLastFailure scans the log
 * files for the newest error, which is then weighed against the service's start.
 */
#include "doctor.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/file.h"
#include "common.h"
#include "ipc/client.h"
#include "ipc/discovery.h"
#include "ipc/state.h"
#include "ipc/status_update.h"
#include "process/find_binary.h"

namespace orvel::ctl {

namespace {

namespace fs = std::filesystem;

// A log file is read up to this much from its end.
constexpr std::uint64_t kLogTail = 4 * 1024 * 1024;
// The discovery file is small; anything larger is not the service's.
constexpr std::uint64_t kServiceFileMax = 64 * 1024;

DoctorCheck Passed(std::string name, std::string detail) {
  return {std::move(name), true, std::move(detail)};
}
DoctorCheck Failed(std::string name, std::string detail) {
  return {std::move(name), false, std::move(detail)};
}

// The local time of a file's last change, in the log lines' form ("2026-03-04T17:35:53").
std::string LocalTimeText(std::int64_t unix_seconds) {
  return LocalTime(unix_seconds, "%Y-%m-%dT%H:%M:%S");
}

// The last `max` bytes of the regular file `name` in `folder` (no link followed).
Result<std::string> ReadTail(const Folder& folder, std::string_view name, std::uint64_t max) {
  auto file = folder.OpenFile(name, OpenMode::kRead);
  if (!file) return Fail(file.error());
  auto info = file->Info();
  if (!info) return Fail(info.error());
  std::string text;
  // Bytes to drop from the front: a 5 MiB file with a 4 MiB limit skips 1 MiB. The size is taken
  // once, so lines appended during the read are returned as well.
  std::uint64_t skip = info->size > max ? info->size - max : 0;
  char buf[65536];
  for (;;) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // This block lies wholly in the skipped part. The first block kept is cut at skip, possibly in
    // the middle of a line.
    if (skip >= *n) {
      skip -= *n;
      continue;
    }
    text.append(buf + skip, *n - skip);
    skip = 0;
  }
  return text;
}

bool IsLogLineTime(std::string_view text) {
  // "2026-03-04T17:35:53.123..." : digits and separators where a time stands.
  if (text.size() < 19) return false;
  // A digit must stand exactly where one is wanted; the return below then checks which separators
  // are there. Nothing after the 19th character is looked at.
  for (std::size_t i = 0; i < 19; ++i) {
    const char c = text[i];
    const bool want_digit = !(i == 4 || i == 7 || i == 10 || i == 13 || i == 16);
    if (want_digit != (c >= '0' && c <= '9')) return false;
  }
  return text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' && text[16] == ':';
}

// Makes a line safe to print on one terminal line: control characters as '?', at most 300
// characters (log lines may carry anything a remote configuration or the engine wrote).
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 300)) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are kept; as negative chars they
    // would compare below 0x20 and become '?'.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(c == '\t' ? ' ' : (u < 0x20 || u == 0x7f) ? '?' : c);
  }
  if (text.size() > 300) out += "...";
  return out;
}

}  // namespace

// A folder that cannot be opened or listed ends the search; a file that cannot be read only sets
// problem, and the others are still searched. A failure can therefore be returned with problem set
// as well.
std::optional<LastFailure> FindLastFailure(const fs::path& log_dir, std::string* problem) {
  auto folder = Folder::Open(log_dir);
  if (!folder) {
    if (problem) *problem = folder.error().message();
    return std::nullopt;
  }
  auto names = folder->List();
  if (!names) {
    if (problem) *problem = names.error().message();
    return std::nullopt;
  }
  std::sort(names->begin(), names->end());
  std::optional<LastFailure> last;
  for (const std::string& name : *names) {
    // The size test comes first, since size() - 4 would wrap round for a shorter name and compare
    // would throw.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    auto info = folder->Stat(name);
    if (!info || info->kind != EntryKind::kRegular) continue;  // links and the like: not read
    auto text = ReadTail(*folder, name, kLogTail);
    if (!text) {
      if (problem) *problem = text.error().message();
      continue;
    }
    std::size_t pos = 0;
    while (pos < text->size()) {
      std::size_t end = text->find('\n', pos);
      if (end == std::string::npos) end = text->size();
      std::string_view line(text->data() + pos, end - pos);
      pos = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // time \t level \t component \t message
      const auto tab = line.find('\t');
      // Skips lines that do not start with a time, such as a cut-off one at the start of a tail.
      // The 19 characters checked hold no tab, so the time text below has at least 19.
      if (tab == std::string_view::npos || !IsLogLineTime(line)) continue;
      // The tab is part of the match, so a longer level name that starts with ERROR does not
      // count.
      if (line.substr(tab + 1, 6) != "ERROR\t") continue;
      const std::string time(line.substr(0, tab));
      // The fixed form lets times be compared as text, and >= lets the later line win a tie,
      // across files in name order. The strings are copied because line points into text, which
      // ends with this file's turn.
      if (!last || time >= last->time) last = LastFailure{name, time, std::string(line)};
    }
  }
  return last;
}

std::vector<DoctorCheck> RunDoctor(const DoctorOptions& options) {
  std::vector<DoctorCheck> checks;
  const fs::path& base = options.base_dir;

  // The data folder and its rights.
  checks.push_back(CheckDataFolderRights(base));

  // service.json: the service's own, well-formed.
  std::optional<ipc::ServiceInfo> info;
  // Stays 0 when the file's time cannot be read; the logs check then treats a logged error as
  // current.
  std::int64_t service_file_time = 0;
  // Each branch adds one result, and info is set only in the last, so a set info means a parsed
  // file with a port from 1 to 65535.
  if (auto text = ipc::ReadServiceFile(base); !text) {
    checks.push_back(Failed("service.json", text.error().message()));
  } else if (text->size() > kServiceFileMax) {
    checks.push_back(Failed("service.json", "too large"));
  } else if (auto parsed = ipc::ParseServiceInfo(*text); !parsed) {
    checks.push_back(Failed("service.json", parsed.error().message()));
  } else if (parsed->grpc_port <= 0 || parsed->grpc_port > 65535) {
    checks.push_back(Failed("service.json", fmt::format("no valid port ({})", parsed->grpc_port)));
  } else {
    info = *parsed;
    if (auto folder = Folder::Open(base)) {
      if (auto st = folder->Stat("service.json")) service_file_time = st->mtime;
    }
    checks.push_back(
        Passed("service.json", fmt::format("port {}, process {}", info->grpc_port, info->pid)));
  }

  // The token, and the service that must accept it.
  std::optional<bool> tunnel_running;
  // Each path adds a token result and then a service result, and the first step that fails ends
  // the chain. The token's form and the port are tried before the call, so the message names the
  // earliest cause.
  if (!info) {
    checks.push_back(Failed("token", "not checked: no usable service.json"));
    checks.push_back(Failed("service", "not checked: no usable service.json"));
  } else if (!ipc::WellFormedToken(info->token)) {
    checks.push_back(Failed("token", info->token.empty()
                                         ? "missing from service.json"
                                         : fmt::format("malformed ({} characters; 16 to 256 "
                                                       "letters, digits, '-' or '_' expected)",
                                                       info->token.size())));
    checks.push_back(Failed("service", "not asked: no valid token"));
  } else if (auto probe = ipc::ProbeLoopbackPort(info->grpc_port, std::chrono::milliseconds(1000));
             !probe) {
    checks.push_back(Passed("token", "well-formed"));
    checks.push_back(Failed("service", fmt::format("not reachable on port {}: {}", info->grpc_port,
                                                   probe.error().message())));
  } else if (auto client = ipc::Connect(static_cast<int>(info->grpc_port), info->token); !client) {
    checks.push_back(Passed("token", "well-formed"));
    checks.push_back(Failed("service", client.error().message()));
  } else {
    auto [ctx, cancel] = WithTimeout(Context::Background(), options.call_deadline);
    // A placeholder, replaced in both branches below. Only the first message of the stream is
    // read.
    Result<StatusUpdate> status = Fail(Error("no status"));
    if (auto stream = (*client)->StreamStatus(ctx)) {
      status = (*stream)->Recv();
    } else {
      status = Fail(stream.error());
    }
    cancel();
    (void)(*client)->Close();
    if (!status) {
      const std::string& why = status.error().message();
      // Only this error blames the token. After another one, such as a timeout, the token is
      // reported as merely well-formed, since the service has not accepted it.
      const bool refused = why.find("Unauthenticated") != std::string::npos ||
                           why.find("UNAUTHENTICATED") != std::string::npos;
      checks.push_back(refused ? Failed("token", "refused by the service: " + why)
                               : Passed("token", "well-formed"));
      checks.push_back(Failed("service", "no status: " + why));
    } else {
      checks.push_back(Passed("token", "accepted by the service"));
      const State state = status->State;
      // Known only once a status has arrived; otherwise CheckTun gets std::nullopt.
      tunnel_running = state == State::kRunning;
      const std::string text = "reachable, tunnel " + StateString(state);
      if (state == State::kFailed) {
        checks.push_back(Failed(
            "service", text + (status->ErrorMessage.empty() ? "" : ": " + status->ErrorMessage)));
      } else {
        checks.push_back(Passed("service", text));
      }
    }
  }

  // The outside programs beside the service.
  const std::optional<fs::path> engine_dir =
      options.engine_dir ? options.engine_dir : ServiceProgramDir();
  if (!engine_dir) {
    checks.push_back(Failed("engines", "the service's folder is unknown"));
  } else {
    std::vector<std::string> missing;
    for (const char* name : {"OrvelRouting", "OrvelBypass"}) {
      const std::string file = process::ExecutableFileName(name);
      std::error_code ec;
      const auto st = fs::status(*engine_dir / file, ec);  // the service follows a link too
      // A failed query counts as missing too, as does a folder of that name.
      if (ec || !fs::is_regular_file(st)) missing.push_back(file);
    }
    if (missing.empty()) {
      checks.push_back(
          Passed("engines", "OrvelRouting and OrvelBypass in " + PathText(*engine_dir)));
    } else {
      std::string list;
      for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
      checks.push_back(Failed("engines", "missing in " + PathText(*engine_dir) + ": " + list));
    }
  }

  checks.push_back(CheckTun(tunnel_running));

  // The last failure in the logs: a failure since the service's start (service.json is written at
  // its start) counts; one before it is history. Without a running service every failure counts.
  std::string problem;
  const auto last = FindLastFailure(base / "logs", &problem);
  // problem matters only when no error line was found; a found line is reported even if another
  // file could not be read.
  if (!last) {
    if (!problem.empty()) {
      checks.push_back(Failed("logs", "cannot read: " + problem));
    } else {
      checks.push_back(Passed("logs", "no error logged"));
    }
  } else {
    const std::string where = last->file + ": " + Printable(last->line);
    // Both sides are cut to whole seconds. With a start at 17:35:53, an error at 17:35:52.900 is
    // history, while one at 17:35:53.100 has an equal text, is not less, and counts.
    const bool before_start = info && service_file_time > 0 &&
                              last->time.substr(0, 19) < LocalTimeText(service_file_time);
    if (before_start) {
      checks.push_back(
          Passed("logs", "no error since the service's start (last before it: " + where + ")"));
    } else {
      checks.push_back(Failed("logs", "last error " + where));
    }
  }
  return checks;
}

int PrintDoctor(const std::vector<DoctorCheck>& checks, bool as_json) {
  bool all_ok = true;
  for (const auto& c : checks) {
    // A failed check does not stop the printing. An empty list returns 0.
    all_ok = all_ok && c.ok;
    if (as_json) {
      std::cout << nlohmann::json{{"check", c.name}, {"ok", c.ok}, {"detail", c.detail}}.dump()
                << "\n";
    } else {
      std::cout << (c.ok ? "ok   " : "FAIL ") << c.name << ": " << c.detail << "\n";
    }
  }
  std::cout << std::flush;
  return all_ok ? 0 : 1;
}

}  // namespace orvel::ctl
