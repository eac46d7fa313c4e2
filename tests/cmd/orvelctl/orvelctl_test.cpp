// orvelctl as a user runs it: the real program against the real service program (with the stand-in
// engine and proxy), each in a data directory of the test's own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/context.h"
#include "config/store.h"
#include "process/child_process.h"
#include "support/discover_service.h"
#include "support/files.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace orvel {
namespace {

using test::ReadFile;
using test::WaitUntil;

// How the programs are started: natively, or the Windows programs of the cross build under wine.
struct Target {
  std::vector<std::string> launcher;  // put before the program
  std::string ctl, service;
  fs::path standins;
  std::string exe_suffix;
  bool windows_paths = false;
};

#ifdef ORVEL_CTL_UNDER_WINE
const Target kTarget{{ORVEL_WINE_EXEC},
                     ORVEL_WINDOWS_BUILD_DIR "/bin/orvelctl.exe",
                     ORVEL_WINDOWS_BUILD_DIR "/bin/orvel-service.exe",
                     ORVEL_WINDOWS_BUILD_DIR "/standins",
                     ".exe",
                     true};
#else
const Target kTarget{{}, ORVELCTL_BINARY, ORVEL_SERVICE_BINARY, ORVEL_STANDIN_DIR, "", false};
#endif

// A path as the started program reads it (under wine: on drive Z:).
std::string ForProgram(const fs::path& path) {
  if (!kTarget.windows_paths) return path.string();
  std::string text = "Z:" + path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

struct CtlRun {
  int code = -1;
  std::string out;
  std::string err;
};

// A scratch folder: the data directory and the service's working folder with the stand-ins.
class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "work" / "bin");
    for (std::string name : {"OrvelRouting", "OrvelBypass"}) {
      name += kTarget.exe_suffix;
      fs::create_symlink(kTarget.standins / name, root_ / "work" / "bin" / name);
    }
  }
  const fs::path& Root() const { return root_; }
  fs::path DataDir() const { return root_ / "data"; }
  fs::path Delivered() const { return root_ / "delivered.json"; }

  // Starts orvelctl with `args`, standard output and error into files; returns its pid.
  pid_t Spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
              const std::vector<std::string>& env = {}) const {
    const pid_t pid = fork();
    if (pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      setenv("ORVEL_DATA_DIR", ForProgram(DataDir()).c_str(), 1);
      unsetenv("NO_COLOR");
      for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
      std::vector<std::string> all = kTarget.launcher;
      all.push_back(kTarget.ctl);
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  // Runs orvelctl to its end.
  CtlRun Ctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
    const fs::path out = root_ / "ctl.out", err = root_ / "ctl.err";
    const pid_t pid = Spawn(args, out, err, env);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
  }

  std::string Stored(const std::string& key) const {
    return ReadFile(DataDir() / "config" / (key + ".txt"));
  }

 private:
  test::TempDir scratch_{"orvelctl"};
  fs::path root_ = scratch_.path();
};

// The service program in the sandbox, as a child of the test.
class Service {
 public:
  Service(const Sandbox& box, std::vector<std::pair<std::string, std::string>> env = {}) {
    process::Options options;
    std::vector<std::string> all = kTarget.launcher;
    all.push_back(kTarget.service);
    all.push_back("run");
    options.executable = all.front();
    options.args.assign(all.begin() + 1, all.end());
    options.working_dir = box.Root() / "work";
    options.extra_env = {{"ORVEL_DATA_DIR", ForProgram(box.DataDir())},
                         {"NOTIFY_SOCKET", ""},
                         {"ORVEL_STANDIN_CONFIG_COPY", ForProgram(box.Delivered())}};
    for (auto& kv : env) options.extra_env.push_back(std::move(kv));
    options.on_stderr_line = [](std::string_view) {};
    auto child = process::ChildProcess::Start(std::move(options));
    EXPECT_TRUE(child) << child.error().message();
    if (child) child_ = std::move(*child);
    up_ = test::DiscoverService(box.DataDir(), 60s) != nullptr;
  }
  bool Up() const { return up_; }
  bool Ended(std::chrono::milliseconds limit) { return child_->WaitFor(limit); }

 private:
  std::unique_ptr<process::ChildProcess> child_;
  bool up_ = false;
};

[[maybe_unused]] std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every line of `text` parsed as JSON (a line that is not JSON fails the test).
[[maybe_unused]] std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    out.push_back(j);
  }
  return out;
}

struct Case {
  std::vector<std::string> args;
  int code;
  std::string out;  // a part of standard output
  std::string err;  // a part of standard error
};

void RunTable(const Sandbox& box, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const CtlRun r = box.Ctl(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // An error is one line; output to a file carries no colour codes.
    if (r.code != 0) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  }
}

#ifndef ORVEL_CTL_UNDER_WINE
// Usage errors, bad values and a missing service, without any service running.
TEST(OrvelctlTest, UsageAndNoService) {
  Sandbox box;
  const std::string absent = "the service is not reachable";
  RunTable(box,
           {
               {{"--help"}, 0, "Usage: orvelctl", ""},
               {{"connect", "--help"}, 0, "--no-wait", ""},
               {{"turbo", "on", "--help"}, 0, "MINUTES", ""},
               {{}, 64, "", "see: orvelctl --help"},
               {{"frobnicate"}, 64, "", "unknown command \"frobnicate\"; see: orvelctl --help"},
               {{"connect", "--bogus"}, 64, "", "--bogus"},
               {{"turbo"}, 64, "", "orvelctl turbo needs a command (on, off, status)"},
               {{"turbo", "sideways"}, 64, "", "unknown command \"sideways\""},
               {{"turbo", "on", "0"}, 64, "", "MINUTES"},
               {{"turbo", "on", "61"}, 64, "", "MINUTES"},
               {{"turbo", "on", "five"}, 64, "", "MINUTES"},
               {{"dns", "set"}, 64, "", "IP"},
               {{"dns", "set", "1.2.3"}, 64, "", "\"1.2.3\" is not an IPv4 address (invalid_ip)"},
               {{"dns", "set", " 8.8.8.8"}, 64, "", "invalid_ip"},
               {{"dns", "set", "2001:db8::1"}, 64, "", "invalid_ip"},
               {{"dns", "set", "dns.example"}, 64, "", "invalid_ip"},
               {{"domains", "add", "nodot"}, 64, "", "\"nodot\" is not a domain name (invalid)"},
               {{"domains", "add", "HTTPS://a.test"}, 64, "", "(invalid)"},
               {{"domains", "remove", "0"}, 64, "", "index_out_of_range"},
               {{"domains", "remove", "a.test"}, 1, "", "a.test is not in the list"},
               {{"status"}, 2, "", absent},
               {{"status", "--watch"}, 2, "", absent},
               {{"connect"}, 2, "", absent},
               {{"disconnect", "--no-wait"}, 2, "", absent},
               {{"turbo", "on"}, 2, "", absent},
               {{"turbo", "off"}, 2, "", absent},
               {{"turbo", "status", "--json"}, 2, "", absent},
               {{"logs", "--follow"}, 2, "", absent},
               {{"service", "stop"}, 0, "The service is not running.", ""},
           });
  // The error names what to do.
  EXPECT_NE(box.Ctl({"status"}).err.find("start it with: orvelctl service start"),
            std::string::npos);

  // A discovery file whose port does not answer: unreachable, and the stale file is removed.
  const std::string stale = R"({"grpc_port":0,"pid":1,"token":"0123456789abcdef0123456789abcdef"})";
  std::ofstream(box.DataDir() / "service.json") << stale;
  CtlRun r = box.Ctl({"status"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("stale service.json (port 0 unreachable)"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(box.DataDir() / "service.json"));

  // One that others may write is not used (nor removed), and the error says why.
  std::ofstream(box.DataDir() / "service.json") << stale;
  fs::permissions(box.DataDir() / "service.json", fs::perms::group_write, fs::perm_options::add);
  r = box.Ctl({"status"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("ipc: service.json: not trusted: writable by others"), std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(box.DataDir() / "service.json"));
}

// Settings go to the store with the window's rules even without the service.
TEST(OrvelctlTest, SettingsWithoutService) {
  Sandbox box;
  CtlRun r = box.Ctl({"dns", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(json::parse(r.out), (json{{"dns", ""}, {"isCustom", false}}));
  EXPECT_NE(box.Ctl({"dns"}).out.find("system default"), std::string::npos);

  r = box.Ctl({"dns", "set", "::ffff:8.8.8.8"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("The service will use it at its next connect."), std::string::npos);
  EXPECT_EQ(box.Stored("custom_dns"), "8.8.8.8");
  EXPECT_EQ(json::parse(box.Ctl({"dns", "--json"}).out),
            (json{{"dns", "8.8.8.8"}, {"isCustom", true}}));
  EXPECT_NE(box.Ctl({"dns"}).out.find("8.8.8.8 (custom)"), std::string::npos);

  RunTable(
      box,
      {
          {{"domains"}, 0, "No bypass domains.", ""},
          {{"domains", "add", "https://www.A.test/path?q"}, 0, "Added a.test.", ""},
          {{"domains", "add", "b.test:8443"}, 0, "Added b.test:8443.", ""},
          {{"domains", "add", "c.test"}, 0, "Added c.test.", ""},
          {{"domains", "add", "A.TEST"}, 1, "", "\"A.TEST\" is already in the list (duplicate)"},
          {{"domains", "remove", "3"}, 64, "", "index_out_of_range"},
          {{"domains", "remove", "-1"}, 64, "", ""},
      });
  EXPECT_EQ(box.Stored("custom_bypass_domains"), R"(["a.test","b.test:8443","c.test"])");
  const std::string listing = box.Ctl({"domains"}).out;
  EXPECT_EQ(listing, "0  a.test\n1  b.test:8443\n2  c.test\n");

  // By position and by name (normalised as on adding).
  EXPECT_EQ(box.Ctl({"domains", "remove", "1"}).code, 0);
  EXPECT_EQ(box.Ctl({"domains", "remove", "http://A.test/x"}).code, 0);
  EXPECT_EQ(json::parse(box.Ctl({"domains", "--json"}).out), json::array({"c.test"}));

  // The engine's verbose log: off unless asked for; only "on" and "off" are taken.
  EXPECT_EQ(json::parse(box.Ctl({"logs", "verbose", "--json"}).out), (json{{"verbose", false}}));
  RunTable(box, {
                    {{"logs", "verbose", "loud"}, 64, "", "loud"},
                    {{"logs", "verbose", "on"}, 0, "Verbose engine log on", ""},
                });
  EXPECT_EQ(box.Stored("verbose_logging"), "1");
  EXPECT_NE(box.Ctl({"logs", "verbose"}).out.find("on"), std::string::npos);
  EXPECT_EQ(box.Ctl({"logs", "verbose", "off"}).code, 0);
  EXPECT_FALSE(fs::exists(box.DataDir() / "config" / "verbose_logging.txt"));

  r = box.Ctl({"dns", "clear"});
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(box.DataDir() / "config" / "custom_dns.txt"));
  EXPECT_EQ(json::parse(box.Ctl({"dns", "--json"}).out)["isCustom"], false);
}

// Colour only on a terminal, and never with NO_COLOR: here on a pseudo-terminal through script(1)
// when it is there.
TEST(OrvelctlTest, ColourOnlyOnATerminalWithoutNoColor) {
  Sandbox box;
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  const std::string base = "ORVEL_DATA_DIR=" + box.DataDir().string() + " script -qec '" +
                           ORVELCTL_BINARY + " dns' /dev/null > " + (box.Root() / "tty").string();
  ASSERT_EQ(std::system(("env -u NO_COLOR " + base).c_str()), 0);
  EXPECT_NE(ReadFile(box.Root() / "tty").find("\x1b["), std::string::npos);
  ASSERT_EQ(std::system(("NO_COLOR=1 " + base).c_str()), 0);
  const std::string plain = ReadFile(box.Root() / "tty");
  EXPECT_NE(plain.find("system default"), std::string::npos);
  EXPECT_EQ(plain.find("\x1b["), std::string::npos);
}

// A headless session: settings, connect, turbo, a change while running, logs, disconnect and the
// service's stop, with orvelctl alone.
TEST(OrvelctlTest, SessionAgainstTheService) {
  Sandbox box;
  Service service(box);
  ASSERT_TRUE(service.Up());

  CtlRun r = box.Ctl({"status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), (json{{"state", "idle"},
                                      {"error", ""},
                                      {"mode", ""},
                                      {"turbo", {{"active", false}, {"endTime", 0}}}}));
  r = box.Ctl({"status"});
  EXPECT_NE(r.out.find("State:      idle"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Turbo:      off"), std::string::npos) << r.out;

  // Settings written while idle are what the service uses at the next connect.
  ASSERT_EQ(box.Ctl({"dns", "set", "9.9.9.9"}).code, 0);
  r = box.Ctl({"domains", "add", "www.first.test"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Added first.test.\n");  // no reconnect while idle

  r = box.Ctl({"connect"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Connected.\n");
  std::string delivered = ReadFile(box.Delivered());
  EXPECT_NE(delivered.find("9.9.9.9"), std::string::npos);
  EXPECT_NE(delivered.find("first.test"), std::string::npos);
  EXPECT_EQ(json::parse(box.Ctl({"status", "--json"}).out)["state"], "running");
  EXPECT_EQ(box.Ctl({"connect"}).out, "Already connected.\n");

  // The status stream follows a disconnect and a connect, made here by commands of their own.
  {
    const fs::path watch_out = box.Root() / "watch.out";
    const pid_t watcher =
        box.Spawn({"status", "--watch", "--json"}, watch_out, box.Root() / "w.err");
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFile(watch_out).find("running") != std::string::npos; }, 10s));
    auto client = test::DiscoverService(box.DataDir(), 5s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Disconnect(Context::Background()));
    auto again = client->ConnectVPN(Context::Background());
    ASSERT_TRUE(again && again->success);
    std::vector<std::string> states;
    WaitUntil(
        [&] {
          states.clear();
          for (const auto& j : JsonLines(ReadFile(watch_out))) states.push_back(j["state"]);
          return states.size() >= 5;
        },
        10s);
    kill(watcher, SIGINT);
    waitpid(watcher, nullptr, 0);
    EXPECT_EQ(states,
              (std::vector<std::string>{"running", "stopping", "idle", "starting", "running"}));
  }

  // Turbo: five minutes, then extended in five-minute steps.
  std::int64_t before = NowUnix();
  r = box.Ctl({"turbo", "on", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json turbo = json::parse(r.out);
  EXPECT_EQ(turbo["active"], true);
  EXPECT_GE(turbo["endTime"].get<std::int64_t>(), before + 300);
  EXPECT_LE(turbo["endTime"].get<std::int64_t>(), NowUnix() + 300);
  const std::int64_t first_end = turbo["endTime"];
  r = box.Ctl({"turbo", "on", "12"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("on until"), std::string::npos) << r.out;
  turbo = json::parse(box.Ctl({"turbo", "status", "--json"}).out);
  EXPECT_EQ(turbo["endTime"].get<std::int64_t>(), first_end + 600);  // 5 -> 10 -> 15 minutes
  r = box.Ctl({"turbo", "on"});                                      // on while on: one more period
  ASSERT_EQ(r.code, 0) << r.err;
  turbo = json::parse(box.Ctl({"status", "--json"}).out)["turbo"];
  EXPECT_EQ(turbo["active"], true);
  EXPECT_EQ(turbo["endTime"].get<std::int64_t>(), first_end + 900);

  // A change while running reconnects the tunnel, and the engine gets the new list.
  fs::remove(box.Delivered());
  r = box.Ctl({"domains", "add", "second.test"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Added second.test.\nReconnecting the tunnel...\nConnected.\n");
  delivered = ReadFile(box.Delivered());
  EXPECT_NE(delivered.find("second.test"), std::string::npos);
  EXPECT_NE(delivered.find("first.test"), std::string::npos);
  EXPECT_EQ(json::parse(box.Ctl({"status", "--json"}).out)["state"], "running");

  ASSERT_EQ(box.Ctl({"turbo", "on"}).code, 0);
  r = box.Ctl({"turbo", "off"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Turbo:      off"), std::string::npos);
  EXPECT_EQ(json::parse(box.Ctl({"turbo", "status", "--json"}).out),
            (json{{"active", false}, {"endTime", 0}}));

  // The log stream: a new entry of the service arrives while following.
  const fs::path follow_out = box.Root() / "follow.out";
  const pid_t follower = box.Spawn({"logs", "--follow", "--json", "-c", "grpc", "-n", "0"},
                                   follow_out, box.Root() / "f.err");
  // Each status call logs a line of component grpc; once the follower is subscribed one arrives.
  ASSERT_TRUE(WaitUntil(
      [&] {
        (void)box.Ctl({"status"});
        return ReadFile(follow_out).find("StreamStatus started") != std::string::npos;
      },
      10s));
  kill(follower, SIGINT);
  waitpid(follower, nullptr, 0);
  for (const auto& j : JsonLines(ReadFile(follow_out))) {
    EXPECT_EQ(j["component"], "grpc");
    EXPECT_TRUE(j["level"] == "INFO" || j["level"] == "DEBUG") << j;
    EXPECT_TRUE(j.contains("time") && j.contains("message")) << j;
  }

  r = box.Ctl({"disconnect"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Disconnected.\n");
  EXPECT_EQ(box.Ctl({"disconnect"}).out, "Not connected.\n");
  EXPECT_EQ(json::parse(box.Ctl({"status", "--json"}).out)["state"], "idle");

  // The files' last lines, one component, as JSON.
  r = box.Ctl({"logs", "--json", "-c", "service", "-n", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& j : lines) EXPECT_EQ(j["component"], "service");
  EXPECT_NE(box.Ctl({"logs", "-n", "200"}).out.find("Using custom DNS: 9.9.9.9"),
            std::string::npos);

  // The archive opens with the password printed once.
  const fs::path zip = box.Root() / "logs.zip";
  r = box.Ctl({"logs", "export", zip.string(), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const json exported = json::parse(r.out);
  EXPECT_EQ(exported["path"], zip.string());
  const std::string password = exported["password"];
  EXPECT_TRUE(std::regex_match(password, std::regex("[a-z0-9]{6}"))) << password;
  const std::string test_cmd = "7z t -p" + password + " " + zip.string() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(test_cmd.c_str()), 0);
  const std::string wrong_cmd = "7z t -pwrong00 " + zip.string() + " >/dev/null 2>&1";
  EXPECT_NE(std::system(wrong_cmd.c_str()), 0);
  EXPECT_EQ(box.Ctl({"logs", "export", (box.Root() / "no/such/dir/x.zip").string()}).code, 1);

  r = box.Ctl({"logs", "clear"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Emptied "), std::string::npos);
  EXPECT_EQ(fs::file_size(box.DataDir() / "logs" / "singbox.log"), 0u);

  r = box.Ctl({"service", "stop"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "The service has stopped.\n");
  EXPECT_TRUE(service.Ended(20s));
  EXPECT_EQ(box.Ctl({"status"}).code, 2);
}

// A connect that fails ends with 1 and the service's reason; the tunnel is then failed.
TEST(OrvelctlTest, FailedConnect) {
  Sandbox box;
  Service service(box, {{"ORVEL_STANDIN_EXIT_AFTER_MS", "0"}, {"ORVEL_STANDIN_EXIT_CODE", "3"}});
  ASSERT_TRUE(service.Up());
  CtlRun r = box.Ctl({"connect"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.err.rfind("orvelctl: connect failed: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(json::parse(box.Ctl({"status", "--json"}).out)["state"], "failed");
  // Turbo's automatic connect fails the same way.
  r = box.Ctl({"turbo", "on"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(json::parse(box.Ctl({"turbo", "status", "--json"}).out)["active"], false);
}

// strategy and strategy probe against the service: what runs, a refused probe, and a probe whose
// every candidate fails (the stand-in proxies find nothing listening at the target).
TEST(OrvelctlTest, StrategyAgainstTheService) {
  Sandbox box;
  Service service(box, {{"ORVEL_BYPASS_STANDIN_HOSTS", "probe.test=127.0.0.1"}});
  ASSERT_TRUE(service.Up());
  json shown = json::parse(box.Ctl({"strategy", "--json"}).out, nullptr, false);
  EXPECT_EQ(shown, (json{{"title", ""}, {"command", ""}, {"probe", "none"}}));

  // No probe targets published: the first strategy runs and a probe is refused.
  CtlRun r = box.Ctl({"strategy", "probe"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "orvelctl: the service did not probe: service: there are no probe targets\n");
  ASSERT_EQ(box.Ctl({"connect"}).code, 0);
  shown = json::parse(box.Ctl({"strategy", "--json"}).out, nullptr, false);
  EXPECT_EQ(shown["title"], "Default Universal");
  EXPECT_EQ(shown["probe"], "off");
  r = box.Ctl({"strategy"});
  EXPECT_NE(r.out.find("Default Universal"), std::string::npos) << r.out;

  // A target on a port where nothing listens: every candidate fails, the first is kept.
  int closed_port = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    closed_port = ntohs(addr.sin_port);
    ::close(fd);
  }
  auto store = config::Store::NewStoreWithDir(box.DataDir());
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(
      (*store)->Write("byedpi_probe_targets",
                      fmt::format(R"([{{"host": "probe.test", "port": {}}}])", closed_port)));
  r = box.Ctl({"strategy", "probe"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("fail  Default Universal ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fail  Fallback ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SOCKS reply 5: connection refused"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No strategy got through; keeping: Default Universal"), std::string::npos)
      << r.out;
  shown = json::parse(box.Ctl({"strategy", "--json"}).out, nullptr, false);
  EXPECT_EQ(shown["probe"], "none_passed");
  EXPECT_EQ(shown["title"], "Default Universal");
  EXPECT_EQ(json::parse(box.Ctl({"status", "--json"}).out)["state"], "running");
  // --json: one value per result, the kept one last.
  r = box.Ctl({"strategy", "probe", "--json"});
  const auto lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines.back()["chosen"], true);
  EXPECT_EQ(lines.back()["passed"], false);
  EXPECT_EQ(lines.back()["title"], "Default Universal");
}

// --no-wait returns once the service has taken the request.
TEST(OrvelctlTest, NoWait) {
  Sandbox box;
  Service service(box);
  ASSERT_TRUE(service.Up());
  CtlRun r = box.Ctl({"connect", "--no-wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Connecting.\n");
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto s = json::parse(box.Ctl({"status", "--json"}).out, nullptr, false);
        return !s.is_discarded() && s["state"] == "running";
      },
      30s));
  r = box.Ctl({"disconnect", "--no-wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Disconnecting.\n");
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto s = json::parse(box.Ctl({"status", "--json"}).out, nullptr, false);
        return !s.is_discarded() && s["state"] == "idle";
      },
      30s));
}

#else

// The Windows programs under wine: a headless session with orvelctl.exe alone.
TEST(OrvelctlWineTest, SessionAgainstTheWindowsService) {
  if (!fs::exists(kTarget.ctl)) GTEST_SKIP() << kTarget.ctl << " is not built";
  Sandbox box;
  Service service(box);
  ASSERT_TRUE(service.Up());
  CtlRun r = box.Ctl({"status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["state"], "idle");
  RunTable(box, {
                    {{"turbo", "on", "61"}, 64, "", "MINUTES"},
                    {{"dns", "set", "1.2.3"}, 64, "", "invalid_ip"},
                    {{"dns", "set", "9.9.9.9"}, 0, "DNS server set to 9.9.9.9.", ""},
                    {{"connect"}, 0, "Connected.", ""},
                });
  EXPECT_NE(ReadFile(box.Delivered()).find("9.9.9.9"), std::string::npos);
  r = box.Ctl({"turbo", "on", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["active"], true);
  fs::remove(box.Delivered());
  r = box.Ctl({"domains", "add", "www.b.test"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Added b.test.\nReconnecting the tunnel...\nConnected.\n");
  EXPECT_NE(ReadFile(box.Delivered()).find("b.test"), std::string::npos);
  RunTable(box, {
                    {{"disconnect"}, 0, "Disconnected.", ""},
                    {{"service", "stop"}, 0, "The service has stopped.", ""},
                    {{"status"}, 2, "", "the service is not reachable"},
                });
  EXPECT_TRUE(service.Ended(30s));
}

#endif

}  // namespace
}  // namespace orvel
