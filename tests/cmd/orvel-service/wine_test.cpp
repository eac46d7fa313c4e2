// The Windows service program (orvel-service.exe of the cross build) under wine, driven from Linux
// as the desktop program drives it: found through service.json, over the control channel, with
// the Windows stand-ins of the routing engine and the bypass proxy. Also its command line, and its
// life as a service of wine's Service Control Manager.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "ipc/client.h"
#include "ipc/state.h"
#include "process/child_process.h"
#include "support/collected_child.h"
#include "support/discover_service.h"
#include "support/files.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace orvel {
namespace {

using test::ReadFile;
using test::WaitUntil;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const fs::path kCrossDir = ORVEL_WINDOWS_BUILD_DIR;
const fs::path kWineExec = ORVEL_WINE_EXEC;

// The Windows form of a Linux path: wine's drive Z: is the Linux root.
std::string WinePath(const fs::path& path) {
  std::string text = "Z:" + fs::absolute(path).string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

struct Outcome {
  int exit_code = -1;
  std::string stderr_text;
};

// A Windows program run under wine (scripts/wine-exec.sh, the cross build's prefix).
class WineProgram : public test::CollectedChild {
 public:
  // With `merge_stdout`, the program's standard output is read as part of its standard error.
  WineProgram(const fs::path& exe, std::vector<std::string> args, const fs::path& working_dir,
              std::vector<std::pair<std::string, std::string>> env = {},
              bool merge_stdout = false)
      : CollectedChild(Options(exe, std::move(args), working_dir, std::move(env), merge_stdout)) {
    EXPECT_TRUE(Started()) << StartError();
  }

  Outcome Wait(std::chrono::milliseconds limit) {
    if (!Started()) return {};
    const auto code = WaitExit(limit);
    EXPECT_TRUE(code) << "the program did not end under wine";
    return {code.value_or(-1), Stderr()};
  }

 private:
  static process::Options Options(const fs::path& exe, std::vector<std::string> args,
                                  const fs::path& working_dir,
                                  std::vector<std::pair<std::string, std::string>> env,
                                  bool merge_stdout) {
    process::Options options;
    if (merge_stdout) {
      options.executable = "/bin/sh";
      options.args = {"-c", "exec \"$0\" \"$@\" 1>&2", kWineExec.string(), exe.string()};
    } else {
      options.executable = kWineExec;
      options.args = {exe.string()};
    }
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.working_dir = working_dir;
    options.extra_env = std::move(env);
    options.extra_env.emplace_back("ORVEL_WINEPREFIX", (kCrossDir / "wineprefix").string());
    return options;
  }
};

// A fresh folder with the data directory and, in work/bin, the Windows stand-ins, where the
// service's program lookup finds them (bin/ under its working folder).
class Scratch {
 public:
  Scratch() {
    fs::create_directories(root_ / "work" / "bin");
    fs::create_directories(root_ / "data");
    for (const char* name : {"OrvelRouting.exe", "OrvelBypass.exe"}) {
      fs::create_symlink(kCrossDir / "standins" / name, root_ / "work" / "bin" / name);
    }
  }
  fs::path Work() const { return root_ / "work"; }
  fs::path Data() const { return root_ / "data"; }
  std::string Log(const std::string& component) const {
    return ReadFile(Data() / "logs" / (component + ".log"));
  }

 private:
  test::TempDir scratch_{"wine"};
  fs::path root_ = scratch_.path();
};

const fs::path kServiceExe = kCrossDir / "bin" / "orvel-service.exe";

TEST(WineServiceProgramTest, CommandLineTable) {
  const struct {
    std::vector<std::string> args;
    int want_code;
    std::string want_stderr_start;
  } cases[] = {
      // Started from a console (not by the SCM): the dispatcher refuses.
      {{}, 1, "Service error: "},
      {{"start"}, 1, "Unknown command: start\nUsage: orvel-service [run]\n"},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
  };
  Scratch scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    WineProgram program(kServiceExe, c.args, scratch.Work(),
                        {{"ORVEL_DATA_DIR", WinePath(scratch.Data())}});
    const Outcome outcome = program.Wait(60s);
    EXPECT_EQ(outcome.exit_code, c.want_code) << outcome.stderr_text;
    EXPECT_THAT(outcome.stderr_text, StartsWith(c.want_stderr_start));
  }
}

// The service's status stream. The service runs under wine, whose socket layer now and then drops
// a connection ("Stream removed"): a stream that ends is opened again, and since a new stream
// starts with the service's state at that moment, a wait for a state misses nothing. Each drop is
// printed.
class StatusWatch {
 public:
  StatusWatch(ipc::Client& client, std::chrono::seconds limit) : client_(client) {
    std::tie(ctx_, cancel_) = WithTimeout(Context::Background(), limit);
    auto stream = client_.StreamStatus(ctx_);
    if (stream) {
      stream_ = std::move(*stream);
    } else {
      std::cerr << "status stream: " << stream.error().message() << "\n";
    }
  }
  ~StatusWatch() { cancel_(); }

  // The next snapshot, from a stream opened again if need be; none when no stream can be had.
  std::optional<StatusUpdate> Next() {
    constexpr int kReopens = 5;
    reopened_ = false;
    for (int reopens = 0;;) {
      if (stream_) {
        auto update = stream_->Recv();
        if (update) return *update;
        std::cerr << "status stream ended: " << update.error().message() << "\n";
        stream_.reset();
      }
      if (++reopens > kReopens || ctx_.Done()) return std::nullopt;
      std::this_thread::sleep_for(200ms);
      auto again = client_.StreamStatus(ctx_);
      if (again) {
        stream_ = std::move(*again);
        reopened_ = true;
      } else {
        std::cerr << "status stream (reopen " << reopens << "): " << again.error().message()
                  << "\n";
      }
    }
  }

  // Reads snapshots until one has `want` (at most ten), appending their states to `seen`.
  bool Await(State want, std::vector<State>* seen) {
    for (int i = 0; i < 10; ++i) {
      auto update = Next();
      if (!update) return false;
      if (i == 0) first_reopened_ = reopened_;
      seen->push_back(update->State);
      if (update->State == want) return true;
    }
    return false;
  }

  // Whether the last Await's first snapshot came from a stream opened again: the states before it
  // were lost with the dropped stream.
  bool FirstReopened() const { return first_reopened_; }

 private:
  ipc::Client& client_;
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<ipc::StatusStream> stream_;
  bool reopened_ = false;
  bool first_reopened_ = false;
};

// Every line of a log file in the line format of the Linux build: local time with milliseconds
// and offset, level, component, message, each separated by a tab, ending in LF alone.
void ExpectLineFormat(const std::string& text, const std::string& component) {
  ASSERT_FALSE(text.empty()) << component;
  EXPECT_EQ(text.find('\r'), std::string::npos) << component;
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)\t(DEBUG|INFO|WARN|ERROR)\t)" +
      component + R"(\t.*)");
  std::istringstream lines(text);
  std::string l;
  while (std::getline(lines, l)) EXPECT_TRUE(std::regex_match(l, line)) << component << ": " << l;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(WineServiceProgramTest, ForegroundServiceDrivenOverTheControlChannel) {
  Scratch scratch;
  WineProgram program(kServiceExe, {"run", "extra"}, scratch.Work(),
                      {{"ORVEL_DATA_DIR", WinePath(scratch.Data())}});
  auto client = test::DiscoverService(scratch.Data(), 60s);
  ASSERT_NE(client, nullptr) << "no service.json from the service under wine";

  StatusWatch status(*client, 5min);
  auto first = status.Next();
  ASSERT_TRUE(first) << "no status snapshot";
  EXPECT_EQ(first->State, State::kIdle);

  // Each call gets a deadline of its own, so that a slow one leaves the next its full time.
  const auto fresh = [] { return WithTimeout(Context::Background(), 90s).first; };
  auto connected = client->ConnectVPN(fresh());
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_TRUE(connected->success) << connected->error_message << "\n" << scratch.Log("service");
  std::vector<State> seen;
  EXPECT_TRUE(status.Await(State::kRunning, &seen));
  ASSERT_FALSE(seen.empty());
  // Starting came first, unless wine dropped the stream before it delivered anything of the start
  // (a new stream starts with the state of the moment, the start's end).
  if (!status.FirstReopened()) {
    EXPECT_EQ(seen.front(), State::kStarting);
  } else {
    std::cerr << "the status stream was dropped before the start showed; its order is unknown\n";
  }

  // The engine stand-in answers the routing mode switch through the Clash API (WinHTTP).
  auto mode = client->SetMode(fresh(), "whitelist");
  ASSERT_TRUE(mode);
  EXPECT_TRUE(mode->success) << mode->error_message;

  auto enabled = client->EnableFullTunnel(fresh(), std::chrono::system_clock::now() + 5min);
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(enabled->Enabled);
  auto disabled = client->DisableFullTunnel(fresh());
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->Enabled);

  auto disconnected = client->Disconnect(fresh());
  ASSERT_TRUE(disconnected);
  seen.clear();
  EXPECT_TRUE(status.Await(State::kIdle, &seen));

  // The desktop program's start-up finds the running service through service.json. Wine runs
  // here without a display, so its window cannot be made: it says so and ends with status 1, as a
  // program whose shell cannot run does (the window and tray tests give wine a display).
  {
    WineProgram desktop(kCrossDir / "bin" / "orvel-vpn.exe", {"--minimized"}, scratch.Work(),
                        {{"ORVEL_DATA_DIR", WinePath(scratch.Data())}});
    const Outcome ui = desktop.Wait(120s);
    EXPECT_EQ(ui.exit_code, 1) << ui.stderr_text;
    EXPECT_THAT(ui.stderr_text, HasSubstr("fatal: create the window"));
    const std::string ui_log = scratch.Log("ui");
    EXPECT_THAT(ui_log, HasSubstr("OrvelVPN UI v0.2.2 starting (Windows "));
    EXPECT_THAT(ui_log, HasSubstr("Fatal: create the window"));
    EXPECT_THAT(ui_log, ::testing::Not(HasSubstr("Service not found"))) << ui_log;
    ExpectLineFormat(ui_log, "ui");
  }

  EXPECT_TRUE(client->Shutdown(fresh()));
  const Outcome outcome = program.Wait(60s);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  EXPECT_FALSE(fs::exists(scratch.Data() / "service.json"));

  // What the engine stand-in saw: the mode switch, and the full tunnel switching each of the four
  // selectors to the full-tunnel outbound once (switching back happens at the disable and again
  // at the disconnect).
  const std::string engine = scratch.Log("singbox");
  EXPECT_EQ(Count(engine, R"(api: PATCH /configs {"mode":"whitelist"} -> 204)"), 1) << engine;
  for (const char* tag :
       {"direct-or-fulltunnel", "byedpi-or-fulltunnel", "hosting-or-fulltunnel"}) {
    EXPECT_EQ(Count(engine, std::string("api: PUT /proxies/") + tag +
                                R"( {"name":"hosting-fulltunnel-urltest"} -> 204)"),
              1)
        << tag;
  }
  EXPECT_EQ(
      Count(
          engine,
          R"(api: PUT /proxies/whitelist-or-fulltunnel {"name":"whitelist-fulltunnel-urltest"} -> 204)"),
      1);
  EXPECT_GE(Count(engine, R"(api: PUT /proxies/direct-or-fulltunnel {"name":"direct"} -> 204)"), 1);

  const std::string main_log = scratch.Log("main");
  EXPECT_THAT(main_log, HasSubstr("OrvelVPN Service v0.2.2 starting (foreground mode, Windows "));
  EXPECT_THAT(main_log, HasSubstr("Shutting down..."));
  EXPECT_THAT(scratch.Log("grpc"), HasSubstr("Removed service.json"));
  ExpectLineFormat(main_log, "main");
  ExpectLineFormat(scratch.Log("grpc"), "grpc");
}

// A command of wine's service control tool (sc.exe) in the cross build's prefix; its output is
// in stderr_text.
Outcome Sc(const std::vector<std::string>& args, const fs::path& dir) {
  WineProgram sc("sc", args, dir, {}, true);
  return sc.Wait(60s);
}

TEST(WineServiceProgramTest, RunsUnderTheServiceControlManager) {
  Scratch scratch;
  // The service runs with the machine's data directory, in the prefix's ProgramData.
  const fs::path data = kCrossDir / "wineprefix" / "drive_c" / "ProgramData" / "OrvelVPN";
  Sc({"stop", "OrvelVPN"}, scratch.Work());
  Sc({"delete", "OrvelVPN"}, scratch.Work());
  fs::remove(data / "service.json");

  const Outcome created =
      Sc({"create", "OrvelVPN", "binPath=", WinePath(kServiceExe)}, scratch.Work());
  if (created.exit_code != 0) {
    GTEST_SKIP() << "wine's sc create failed (" << created.exit_code
                 << "): " << created.stderr_text;
  }
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { Sc({"delete", "OrvelVPN"}, dir); }
  } cleanup{scratch.Work()};

  const Outcome started = Sc({"start", "OrvelVPN"}, scratch.Work());
  ASSERT_EQ(started.exit_code, 0) << "sc start: " << started.stderr_text;

  auto client = test::DiscoverService(data, 60s);
  ASSERT_NE(client, nullptr) << "the service started by the SCM wrote no service.json";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto status = client->StreamStatus(ctx);
  ASSERT_TRUE(status);
  auto first = (*status)->Recv();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->State, State::kIdle);
  auto tunnel = client->QueryFullTunnel(ctx);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  EXPECT_FALSE(tunnel->Enabled);

  const Outcome stopped = Sc({"stop", "OrvelVPN"}, scratch.Work());
  EXPECT_EQ(stopped.exit_code, 0) << "sc stop: " << stopped.stderr_text;
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(data / "service.json"); }, 30s))
      << "service.json stayed after the SCM stop";
  const std::string log = ReadFile(data / "logs" / "service-win.log");
  EXPECT_THAT(log, HasSubstr("OrvelVPN Windows Service v0.2.2 starting (Windows "));
  EXPECT_THAT(log, HasSubstr("OrvelVPN Service stopping (SCM)"));
  // The status the SCM reports once the service is gone.
  std::string state;
  EXPECT_TRUE(WaitUntil(
      [&] {
        state = Sc({"query", "OrvelVPN"}, scratch.Work()).stderr_text;
        return state.find("STOPPED") != std::string::npos;
      },
      20s))
      << state;
}

}  // namespace
}  // namespace orvel
