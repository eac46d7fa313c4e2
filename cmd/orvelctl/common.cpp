/*
 * Formats and prints what the orvelctl commands show, and turns failures into one line on standard
 * error plus an exit code. Results go to standard output through Output; errors go through
 * Problem, on which NeedStore and Unreachable build. Dial prints nothing itself: it returns the
 * error, which callers such as RunStatus hand to Unreachable.
 */
#include "common.h"

#include <algorithm>
#include <ctime>
#include <iostream>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "ipc/client.h"
#include "terminal.h"

namespace orvel::ctl {

std::string Output::Paint(std::string_view text, const char* code) const {
  if (!colour) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

std::string Output::StateText(const std::string& state) const {
  if (state == "running") return Paint(state, "32");
  if (state == "failed") return Paint(state, "31");
  if (state == "starting" || state == "stopping") return Paint(state, "33");
  return state;
}

// Pads before painting, since the escape bytes would otherwise count towards the width. With width
// 12, "State" becomes "State:" and six spaces; a longer head is not cut.
void Output::Field(std::string_view label, std::string_view value, std::size_t width) const {
  std::string head = std::string(label) + ":";
  if (head.size() < width) head.resize(width, ' ');
  std::cout << Paint(head, "1") << value << "\n";
}

void Output::Json(const json& value) const { std::cout << value.dump() << "\n" << std::flush; }

int Problem(int code, std::string_view message) {
  std::cerr << "orvelctl: " << message << "\n";
  return code;
}

std::string LocalTime(std::int64_t unix_seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[64];
  // strftime returns 0 when the text and its terminator do not fit in buf, whose contents are then
  // unspecified, so the result is empty.
  if (std::strftime(buf, sizeof buf, format, &tm) == 0) return "";
  return buf;
}

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Remaining(std::int64_t end_unix) {
  // An end already past counts as 0 rather than negative. 754 s left gives "12:34 left"; 3725 s
  // gives "62:05 left", as there is no hours part.
  const std::int64_t left = std::max<std::int64_t>(0, end_unix - NowUnix());
  return fmt::format("{}:{:02} left", left / 60, left % 60);
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

logger::LoggerPtr MakeLogger(bool verbose) {
  std::shared_ptr<spdlog::logger> impl;
  if (verbose) {
    impl =
        std::make_shared<spdlog::logger>("cli", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    impl->set_level(spdlog::level::debug);
    impl->set_pattern("%H:%M:%S.%e %l %v");
  } else {
    // Has no sink at all, so callers can log without asking whether --verbose was given.
    impl = std::make_shared<spdlog::logger>("cli");
    impl->set_level(spdlog::level::off);
  }
  return std::make_shared<logger::Logger>(impl);
}

// std::nullopt means the store can be used; a value is the exit code to return, its message
// already printed.
std::optional<int> NeedStore(const Env& env) {
  if (env.store) return std::nullopt;
  std::string text =
      "cannot use the data directory " + env.base_dir.string() + ": " + env.store_error;
  // The first letter is left off so that "Permission denied" and "permission denied" both match.
  if (Contains(env.store_error, "ermission denied") ||
      Contains(env.store_error, "ccess is denied")) {
    text += "; " + std::string(kAccessHint);
  }
  return Problem(kExitFailed, text);
}

int Unreachable(const std::string& text) {
  if (Contains(text, "ermission denied") || Contains(text, "ccess is denied")) {
    return Problem(kExitUnreachable, "cannot reach the service (" + text + "); " + kAccessHint);
  }
  // A discovery file that someone other than the service made or could change is not used; the
  // service replaces it when it starts.
  if (Contains(text, "service.json: not trusted")) {
    return Problem(kExitUnreachable, "cannot trust the service's announcement (" + text +
                                         "); restart the service so that it writes its own");
  }
  return Problem(kExitUnreachable, "the service is not reachable (" + text +
                                       "); start it with: orvelctl service start");
}

Result<ipc::Control> Dial(const Env& env) {
  auto client = ipc::DiscoverAndConnect(env.base_dir);
  if (!client) return Fail(client.error());
  return ipc::Control(std::shared_ptr<ipc::VPNClient>(std::move(*client)));
}

}  // namespace orvel::ctl
