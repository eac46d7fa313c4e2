// orvelctl doctor as a user runs it: a copy of the real program in a folder with the stand-in
// engines beside it (the package puts orvelctl beside the service and its engines), a data folder
// of the test's own with one planted fault per case, and the real service program where a case
// needs one.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/discovery.h"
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

const char* const kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct DoctorRun {
  int code = -1;
  std::map<std::string, std::pair<bool, std::string>> checks;  // name -> (ok, detail)
  std::string out, err;
};

// A fresh tree with sound folders, logs and engines but no service.json, on which a test plants
// its fault. It must outlive any Service started on it.
class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(root_ / "bin");
    fs::create_directories(Data() / "logs");
    fs::create_directories(Data() / "private");
    // The modes are set outright because the umask trims those of new folders. The root is open to
    // others so that a doctor run as another account can reach bin.
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(Data(), fs::perms(0750));
    fs::permissions(Data() / "logs", fs::perms(0750));
    fs::permissions(Data() / "private", fs::perms(0700));
    // A copy, not a link like the engines: changing its mode, as UnreadableDataFolder does, then
    // leaves the built program alone.
    fs::copy_file(ORVELCTL_BINARY, Ctl());
    for (const char* name : {"OrvelRouting", "OrvelBypass"}) {
      fs::create_symlink(fs::path(ORVEL_STANDIN_DIR) / name, root_ / "bin" / name);
    }
  }
  fs::path Root() const { return root_; }
  fs::path Data() const { return root_ / "data"; }
  fs::path Bin() const { return root_ / "bin"; }
  fs::path Ctl() const { return root_ / "bin" / "orvelctl"; }

  // service.json as the service writes it (0640, owned by this user).
  void WriteServiceFile(const std::string& content) const {
    const fs::path path = Data() / "service.json";
    fs::remove(path);
    std::ofstream(path) << content;
    fs::permissions(path, fs::perms(0640));
  }

  // Runs `orvelctl --json doctor`; `as_user` runs it as that account (setpriv), for a data folder
  // that account may not read.
  DoctorRun Doctor(const std::string& as_user = "") const {
    const fs::path out = root_ / "doctor.out", err = root_ / "doctor.err";
    std::vector<std::string> args;
    if (!as_user.empty()) {
      // execv searches no PATH, hence the full path. The caller's extra groups are dropped so that
      // they grant the account nothing.
      args = {"/usr/bin/setpriv", "--reuid=" + as_user, "--regid=" + as_user, "--clear-groups"};
    }
    args.push_back(Ctl().string());
    args.push_back("--json");
    args.push_back("doctor");
    // The child sends its output to files, so the parent can simply wait; with pipes it would have
    // to read meanwhile, or a full pipe would block the doctor.
    const pid_t pid = fork();
    if (pid == 0) {
      // Opened before setpriv changes the account, because that account may not create files in
      // the root folder.
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      dup2(o, 1);
      dup2(e, 2);
      setenv("ORVEL_DATA_DIR", Data().c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stream buffers inherited
      // from the test program, and ExpectShape rejects the code 127, since it wants 0 or 1.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    DoctorRun r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      // The false turns parse exceptions off: a line that is no JSON comes back discarded and
      // fails the test, while the remaining lines are still read.
      auto j = json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.contains("check")) {
        ADD_FAILURE() << "not a check line: " << line;
        continue;
      }
      r.checks[j["check"].get<std::string>()] = {j["ok"].get<bool>(),
                                                 j["detail"].get<std::string>()};
    }
    return r;
  }

 private:
  test::TempDir scratch_{"doctor"};
  // Declared after scratch_, whose path it takes: members are initialised in this order.
  fs::path root_ = scratch_.path();
};

// The real service program on the sandbox's data folder, with the stand-ins.
class Service {
 public:
  explicit Service(const Sandbox& box) {
    process::Options options;
    options.executable = ORVEL_SERVICE_BINARY;
    options.args = {"run"};
    options.working_dir = box.Root();  // its engines: bin/ below the working folder
    options.extra_env = {{"ORVEL_DATA_DIR", box.Data().string()}, {"NOTIFY_SOCKET", ""}};
    options.on_stderr_line = [](std::string_view) {};
    auto child = process::ChildProcess::Start(std::move(options));
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed start is only
    // recorded here and the test asserts Up() itself.
    EXPECT_TRUE(child) << child.error().message();
    if (child) child_ = std::move(*child);
    up_ = test::DiscoverService(box.Data(), 60s) != nullptr;
  }
  bool Up() const { return up_; }

 private:
  std::unique_ptr<process::ChildProcess> child_;
  bool up_ = false;
};

// A check added to the doctor has to be added here too, or the count in ExpectShape is off.
const char* const kAllChecks[] = {"data folder", "service.json", "token", "service",
                                  "engines",     "tun",          "logs"};

// Every check is printed, once, in its order; the exit code follows the checks.
void ExpectShape(const DoctorRun& r) {
  EXPECT_EQ(r.checks.size(), std::size(kAllChecks)) << r.out << r.err;
  // The expected exit code is worked out from the printed results, not fixed per test: seven
  // passes want 0, a single failure wants 1. The planted-fault cases therefore hold whether or not
  // the machine passes the tun check, which none of them lists.
  bool all_ok = true;
  for (const char* name : kAllChecks) {
    auto it = r.checks.find(name);
    if (it == r.checks.end()) {
      ADD_FAILURE() << "no line for " << name << ": " << r.out;
      continue;
    }
    all_ok = all_ok && it->second.first;
  }
  EXPECT_EQ(r.code, all_ok ? 0 : 1) << r.out << r.err;
}

// detail_part is a piece of text to look for in the detail. A check may be listed twice to ask for
// two pieces, as the missing engine case does.
struct Expect {
  const char* check;
  bool ok;
  const char* detail_part;
};

// Checks that a case does not list are held only to ExpectShape, so a case names just what its
// fault touches.
void ExpectChecks(const DoctorRun& r, const std::vector<Expect>& expects) {
  ExpectShape(r);
  for (const auto& e : expects) {
    SCOPED_TRACE(e.check);
    auto it = r.checks.find(e.check);
    if (it == r.checks.end()) continue;  // reported by ExpectShape
    EXPECT_EQ(it->second.first, e.ok) << it->second.second;
    EXPECT_NE(it->second.second.find(e.detail_part), std::string::npos) << it->second.second;
  }
}

// Faults that need no running service: each case plants one into a fresh sandbox.
TEST(DoctorTest, PlantedFaultsWithoutService) {
  struct Case {
    const char* name;
    std::function<void(const Sandbox&)> plant;
    std::vector<Expect> expects;
  };
  const std::string good_file = json{{"grpc_port", 9}, {"pid", 1}, {"token", kToken}}.dump();
  const std::vector<Case> cases = {
      {"no service.json (service not running)",
       [](const Sandbox&) {},
       {{"data folder", true, "mode 0750"},
        {"service.json", false, "service.json"},
        {"token", false, "not checked"},
        {"service", false, "not checked"},
        {"engines", true, "OrvelRouting and OrvelBypass"},
        {"logs", true, "no error logged"}}},
      {"service.json is a link to a good file",
       [&](const Sandbox& b) {
         // The link's target is a good file, so only the link itself can make the doctor refuse
         // it.
         std::ofstream(b.Root() / "elsewhere.json") << good_file;
         fs::create_symlink(b.Root() / "elsewhere.json", b.Data() / "service.json");
       },
       {{"service.json", false, "not trusted"}, {"token", false, "not checked"}}},
      {"service.json writable by others",
       [&](const Sandbox& b) {
         b.WriteServiceFile(good_file);
         fs::permissions(b.Data() / "service.json", fs::perms(0666));
       },
       {{"service.json", false, "not trusted"}}},
      {"service.json is a folder",
       [](const Sandbox& b) { fs::create_directories(b.Data() / "service.json"); },
       {{"service.json", false, ""}}},
      {"garbage in service.json",
       [](const Sandbox& b) { b.WriteServiceFile("\x01{not json"); },
       {{"service.json", false, ""}, {"token", false, "not checked"}}},
      {"port out of range",
       [](const Sandbox& b) {
         // Above 65535, the highest TCP port; the doctor is to quote the bad number.
         b.WriteServiceFile(json{{"grpc_port", 70000}, {"pid", 1}, {"token", kToken}}.dump());
       },
       {{"service.json", false, "no valid port (70000)"}}},
      {"garbage token",
       [](const Sandbox& b) {
         // The port is readable, so service.json passes and the fault shows up at the token, and
         // from there at the service, which cannot be asked without one.
         b.WriteServiceFile(
             json{{"grpc_port", 9}, {"pid", 1}, {"token", "not a token; rm -rf /\n"}}.dump());
       },
       {{"service.json", true, "port 9"},
        {"token", false, "malformed"},
        {"service", false, "no valid token"}}},
      {"no token",
       [](const Sandbox& b) {
         b.WriteServiceFile(json{{"grpc_port", 9}, {"pid", 1}}.dump());
       },
       // The reader refuses a file without a token, or the doctor names it missing.
       {{"token", false, ""}}},
      {"stale service.json (nothing listens)",
       [&](const Sandbox& b) { b.WriteServiceFile(good_file); },
       {{"token", true, "well-formed"}, {"service", false, "not reachable on port 9"}}},
      {"data folder writable by everyone",
       [](const Sandbox& b) { fs::permissions(b.Data(), fs::perms(0777)); },
       {{"data folder", false, "others may write"}}},
      {"data folder is a link",
       [](const Sandbox& b) {
         // Renaming keeps the content and the modes, so the link is the only change.
         fs::rename(b.Data(), b.Root() / "real-data");
         fs::create_directory_symlink(b.Root() / "real-data", b.Data());
       },
       {{"data folder", false, "is a link"}}},
      {"data folder missing",
       [](const Sandbox& b) { fs::remove_all(b.Data()); },
       {{"data folder", false, "no such file or directory"}}},
      {"private folder is a link",
       [](const Sandbox& b) {
         // A link cannot be made over an existing name, so the real folder goes first.
         fs::remove_all(b.Data() / "private");
         fs::create_directory_symlink("/tmp", b.Data() / "private");
       },
       {{"data folder", false, "private: is a link"}}},
      {"private folder readable by others",
       [](const Sandbox& b) { fs::permissions(b.Data() / "private", fs::perms(0755)); },
       {{"data folder", false, "open to others (mode 0755)"}}},
      {"logs folder writable by the group",
       [](const Sandbox& b) { fs::permissions(b.Data() / "logs", fs::perms(0770)); },
       {{"data folder", false, "logs: open to others (mode 0770)"}}},
      {"engines missing",
       [](const Sandbox& b) { fs::remove(b.Bin() / "OrvelBypass"); },
       {{"engines", false, "missing in"}, {"engines", false, "OrvelBypass"}}},
      {"an engine is a folder",
       [](const Sandbox& b) {
         fs::remove(b.Bin() / "OrvelRouting");
         fs::create_directory(b.Bin() / "OrvelRouting");
       },
       {{"engines", false, "OrvelRouting"}}},
      {"the last failure in the logs, control characters made harmless",
       [](const Sandbox& b) {
         // Two files show that time decides: 10:00:02 in singbox.log beats 10:00:01 in
         // service.log, and the WARN at 10:00:03 does not count. The escape byte 0x1b must come
         // out as a question mark, with the "[31m" after it kept.
         std::ofstream(b.Data() / "logs" / "service.log")
             << "2026-01-01T10:00:00.000+00:00\tINFO\tservice\tstarted\n"
             << "2026-01-01T10:00:01.000+00:00\tERROR\tservice\told failure\n";
         std::ofstream(b.Data() / "logs" / "singbox.log")
             << "2026-01-01T10:00:02.000+00:00\tERROR\tsingbox\tnew \x1b[31mfailure\n"
             << "2026-01-01T10:00:03.000+00:00\tWARN\tsingbox\tonly a warning\n";
       },
       {{"logs", false, "singbox.log: "}, {"logs", false, "new ?[31mfailure"}}},
      {"a log file that is a link is not read",
       [](const Sandbox& b) {
         // The target holds an ERROR line, so following the link would make the logs check fail.
         std::ofstream(b.Root() / "other.log")
             << "2026-01-01T10:00:02.000+00:00\tERROR\tx\tplanted\n";
         fs::create_symlink(b.Root() / "other.log", b.Data() / "logs" / "x.log");
       },
       {{"logs", true, "no error logged"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree per case, so no fault carries over into the next.
    Sandbox box;
    c.plant(box);
    const DoctorRun r = box.Doctor();
    ExpectChecks(r, c.expects);
  }
}

// A data folder this user may not read: as root the test runs the doctor as nobody (65534).
TEST(DoctorTest, UnreadableDataFolder) {
  Sandbox box;
  box.WriteServiceFile(json{{"grpc_port", 9}, {"pid", 1}, {"token", kToken}}.dump());
  fs::permissions(box.Data(), fs::perms(0700));
  std::string user;
  // Mode bits do not stop root, so root runs the doctor as another account, which 0700 shuts out.
  // Any other user takes away their own access with mode 0 instead.
  if (geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to run as another user";
    user = "65534";  // nobody
    // nobody may run the copied program and reach the data folder's parent.
    fs::permissions(box.Bin() / "orvelctl", fs::perms(0755));
  } else {
    fs::permissions(box.Data(), fs::perms(0));
  }
  const DoctorRun r = box.Doctor(user);
  // The first letter is left out so that "Permission" and "permission" both match.
  ExpectChecks(r, {{"data folder", false, "ermission denied"},
                   {"service.json", false, "ermission denied"},
                   {"token", false, "not checked"},
                   {"logs", false, "cannot read"}});
  // Gives the owner access again; with mode 0 the folder's contents could not be listed or
  // deleted. The checks above do not end the test when they fail, so this line still runs.
  fs::permissions(box.Data(), fs::perms(0700));
}

// With the real service: a healthy folder passes every check; a token that is not the service's
// is named as refused.
TEST(DoctorTest, AgainstTheRealService) {
  Sandbox box;
  // Declared after the sandbox and so destroyed before it: the service goes first, then the folder
  // it works in.
  Service service(box);
  ASSERT_TRUE(service.Up()) << "the service did not come up";
  {
    SCOPED_TRACE("healthy");
    const DoctorRun r = box.Doctor();
    ExpectChecks(r, {{"data folder", true, ""},
                     {"service.json", true, "port "},
                     {"token", true, "accepted by the service"},
                     {"service", true, "reachable, tunnel idle"},
                     {"engines", true, ""},
                     {"tun", true, "/dev/net/tun present"},
                     {"logs", true, ""}});
    EXPECT_EQ(r.code, 0) << r.out;
  }
  {
    SCOPED_TRACE("another token");
    auto text = ipc::ReadServiceFile(box.Data());
    ASSERT_TRUE(text);
    auto info = ipc::ParseServiceInfo(*text);
    ASSERT_TRUE(info);
    // Only the token differs from the service's own file, so the port still leads to the running
    // service. Sixty-four times "a" is well-formed, so the expected answer is a refusal by the
    // service, not "malformed".
    info->token = std::string(64, 'a');
    box.WriteServiceFile(ipc::EncodeServiceInfo(*info));
    const DoctorRun r = box.Doctor();
    ExpectChecks(r, {{"token", false, "refused by the service"}, {"service", false, "no status"}});
  }
}

}  // namespace
}  // namespace orvel
