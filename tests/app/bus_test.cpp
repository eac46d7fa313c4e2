// Starting the service through systemd and showing a file in the file manager, against stand-ins
// for systemd and the file manager on a private D-Bus daemon.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <future>
#include <thread>

#include "app/platform.h"
#include "app_fixture.h"
#include "logexport/logexport.h"

extern char** environ;

namespace orvel::app::testing {
namespace {

// A dbus-daemon of its own on a socket in `dir`.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) : socket_(dir / "bus") {
    // The daemon prints its address on fd 3 once it accepts connections.
    int ready[2];
    if (pipe(ready) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    const std::string listen = "--address=unix:path=" + socket_.string();
    const char* argv[] = {"dbus-daemon",       "--session",    "--nofork", "--nopidfile",
                          "--print-address=3", listen.c_str(), nullptr};
    const int spawned =
        posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(ready[0]);
      return;
    }
    char buffer[512];
    pollfd p{ready[0], POLLIN, 0};
    if (poll(&p, 1, 5000) > 0) ready_ = read(ready[0], buffer, sizeof buffer) > 0;
    close(ready[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0 && ready_; }
  std::string Address() const { return "unix:path=" + socket_.string(); }

 private:
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// One connection to the private bus that owns a name and serves objects on its own thread.
class BusPeer {
 public:
  BusPeer(const std::string& address, const char* name) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0 && sd_bus_request_name(bus_, name, 0) >= 0;
  }
  ~BusPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto* slot : slots_) sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus_);
  }
  void Add(const char* path, const char* interface, const sd_bus_vtable* vtable, void* userdata) {
    sd_bus_slot* slot = nullptr;
    ok_ = ok_ && sd_bus_add_object_vtable(bus_, &slot, path, interface, vtable, userdata) >= 0;
    slots_.push_back(slot);
  }
  // `between` runs on the serving thread between two messages (the bus is not thread-safe, so
  // late answers are sent from there).
  void Serve(std::function<void()> between = {}) {
    thread_ = std::thread([this, between = std::move(between)] {
      while (!stop_) {
        if (between) between();
        const int r = sd_bus_process(bus_, nullptr);
        if (r > 0) continue;
        if (r < 0) break;
        sd_bus_wait(bus_, 20'000);
      }
    });
  }
  bool ok() const { return ok_; }

 private:
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::vector<sd_bus_slot*> slots_;
  std::thread thread_;
};

constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/orvel_2dservice_2eservice";
constexpr const char* kMissingPath = "/org/freedesktop/systemd1/unit/missing";

// What the systemd stand-in knows and what it was asked.
struct FakeSystemd {
  std::mutex mu;
  std::string active_state = "inactive";
  std::string start_error;  // when set, StartUnit fails with it
  std::vector<std::string> starts;
  // The start needs the user's consent: a call that allows interactive authorization is held (a
  // password prompt is open) and answered with an error when the test releases it; other calls
  // are refused at once.
  bool needs_consent = false;
  std::vector<sd_bus_message*> held;  // referenced
  std::atomic<bool> release{false};   // the prompts are dismissed
  // On the serving thread: answers the held calls once released.
  void AnswerHeld() {
    if (!release.load()) return;
    std::lock_guard lock(mu);
    for (auto* m : held) {
      sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "Authentication dismissed.");
      sd_bus_message_unref(m);
    }
    held.clear();
  }
  size_t Held() {
    std::lock_guard lock(mu);
    return held.size();
  }
};

struct UnitView {
  FakeSystemd* systemd;
  bool missing;
};

int LoadUnit(sd_bus_message* m, void*, sd_bus_error*) {
  const char* name = nullptr;
  if (int r = sd_bus_message_read(m, "s", &name); r < 0) return r;
  return sd_bus_reply_method_return(
      m, "o", std::string(name) == "orvel-service.service" ? kUnitPath : kMissingPath);
}

int StartUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* systemd = static_cast<FakeSystemd*>(userdata);
  const char* name = nullptr;
  const char* mode = nullptr;
  if (int r = sd_bus_message_read(m, "ss", &name, &mode); r < 0) return r;
  std::lock_guard lock(systemd->mu);
  systemd->starts.push_back(std::string(name) + " " + mode);
  if (systemd->needs_consent) {
    if (sd_bus_message_get_allow_interactive_authorization(m) > 0) {
      systemd->held.push_back(sd_bus_message_ref(m));
      return 1;  // answered later
    }
    return sd_bus_error_set(error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED,
                            "Interactive authentication required.");
  }
  if (!systemd->start_error.empty()) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, systemd->start_error.c_str());
  }
  return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
}

int UnitProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                 void* userdata, sd_bus_error*) {
  auto* view = static_cast<UnitView*>(userdata);
  std::lock_guard lock(view->systemd->mu);
  if (std::string(property) == "LoadState") {
    return sd_bus_message_append(reply, "s", view->missing ? "not-found" : "loaded");
  }
  return sd_bus_message_append(reply, "s",
                               view->missing ? "inactive" : view->systemd->active_state.c_str());
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", LoadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", StartUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("LoadState", "s", UnitProperty, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", UnitProperty, 0, 0), SD_BUS_VTABLE_END};

struct FakeFileManager {
  std::mutex mu;
  std::vector<std::string> shown;
  bool answers = true;  // false: a file manager that shows the file but never answers the call
};

int ShowItems(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* fm = static_cast<FakeFileManager*>(userdata);
  char** uris = nullptr;
  if (int r = sd_bus_message_read_strv(m, &uris); r < 0) return r;
  const char* startup_id = nullptr;
  if (int r = sd_bus_message_read(m, "s", &startup_id); r < 0) return r;
  {
    std::lock_guard lock(fm->mu);
    for (char** u = uris; u != nullptr && *u != nullptr; ++u) {
      fm->shown.push_back(std::string(*u) + " [" + startup_id + "]");
      free(*u);
    }
  }
  free(uris);
  {
    std::lock_guard lock(fm->mu);
    if (!fm->answers) return 1;
  }
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kFileManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ShowItems", "ass", "", ShowItems, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<PrivateBus>(dir_);
    if (!bus_->ok()) GTEST_SKIP() << "dbus-daemon not available";
  }
  void TearDown() override { bus_.reset(); }
  test::TempDir scratch_{"app"};
  std::filesystem::path dir_ = scratch_.path();
  std::unique_ptr<PrivateBus> bus_;
};

TEST_F(BusTest, EnsureServiceRunningStartsOnlyAStoppedUnit) {
  EXPECT_STREQ(kServiceName, "orvel-service.service");
  FakeSystemd systemd;
  UnitView unit{&systemd, false};
  UnitView missing{&systemd, true};
  BusPeer peer(bus_->Address(), "org.freedesktop.systemd1");
  peer.Add("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", kManagerVtable,
           &systemd);
  peer.Add(kUnitPath, "org.freedesktop.systemd1.Unit", kUnitVtable, &unit);
  peer.Add(kMissingPath, "org.freedesktop.systemd1.Unit", kUnitVtable, &missing);
  ASSERT_TRUE(peer.ok());
  peer.Serve();
  EnvVar system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus_->Address());

  struct Case {
    std::string active_state;
    bool starts;
  };
  for (const Case& c : {Case{"active", false}, Case{"activating", false}, Case{"reloading", false},
                        Case{"inactive", true}, Case{"failed", true}, Case{"deactivating", true}}) {
    SCOPED_TRACE(c.active_state);
    {
      std::lock_guard lock(systemd.mu);
      systemd.active_state = c.active_state;
      systemd.starts.clear();
    }
    auto result = EnsureServiceRunning(kServiceName);
    ASSERT_TRUE(result) << result.error().message();
    std::lock_guard lock(systemd.mu);
    EXPECT_EQ(systemd.starts, c.starts ? std::vector<std::string>{"orvel-service.service replace"}
                                       : std::vector<std::string>{});
  }

  auto unknown = EnsureServiceRunning("other.service");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "open service \"other.service\": unit not found");

  {
    std::lock_guard lock(systemd.mu);
    systemd.active_state = "inactive";
    systemd.start_error = "Interactive authentication required.";
  }
  auto refused = EnsureServiceRunning(kServiceName);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "start service: Interactive authentication required.");
}

// A start that needs the user's password: the desktop program's start-up does not wait for the
// prompt (its wait before the window is bounded), it is told at once and goes on; a connect later
// asks with the prompt.
TEST_F(BusTest, StartUpDoesNotWaitForAPasswordPrompt) {
  FakeSystemd systemd;
  systemd.needs_consent = true;
  UnitView unit{&systemd, false};
  BusPeer peer(bus_->Address(), "org.freedesktop.systemd1");
  peer.Add("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", kManagerVtable,
           &systemd);
  peer.Add(kUnitPath, "org.freedesktop.systemd1.Unit", kUnitVtable, &unit);
  ASSERT_TRUE(peer.ok());
  peer.Serve([&] { systemd.AnswerHeld(); });
  EnvVar system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus_->Address());

  auto at_startup =
      std::async(std::launch::async, [] { return EnsureServiceRunningAtStartup(kServiceName); });
  // Far below the bus's call timeout (25 s), which is what an open prompt would cost.
  const bool answered = at_startup.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "start-up waits while the password prompt is open";
  systemd.release = true;
  auto result = at_startup.get();
  if (answered) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "start service: Interactive authentication required.");
  }

  // The connect's own start offers the prompt and waits for its outcome.
  ASSERT_TRUE(WaitUntil([&] { return systemd.Held() == 0; }));
  systemd.release = false;
  auto on_connect =
      std::async(std::launch::async, [] { return EnsureServiceRunning(kServiceName); });
  EXPECT_TRUE(WaitUntil([&] { return systemd.Held() == 1; })) << "no prompt offered";
  systemd.release = true;
  auto prompted = on_connect.get();
  ASSERT_FALSE(prompted);
  EXPECT_EQ(prompted.error().message(), "start service: Authentication dismissed.");
}

TEST_F(BusTest, EnsureServiceRunningWithoutSystemd) {
  {
    EnvVar system_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "nothing").string());
    auto result = EnsureServiceRunning(kServiceName);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().rfind("systemd connect: ", 0), 0u)
        << result.error().message();
  }
  // A bus without systemd on it.
  EnvVar system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus_->Address());
  auto result = EnsureServiceRunning(kServiceName);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind("open service \"orvel-service.service\": ", 0), 0u)
      << result.error().message();
}

TEST_F(BusTest, OpenFolderShowsTheFileOrFallsBackToTheFolder) {
  EnvVar session_bus("DBUS_SESSION_BUS_ADDRESS", bus_->Address());
  const auto file = dir_ / "out dir" / "logs 1.zip";
  std::vector<std::string> opened;
  auto opener = [&](const std::string& url) -> Result<> {
    opened.push_back(url);
    return Ok();
  };

  // No file manager on the bus: the folder is opened instead.
  ASSERT_TRUE(logexport::OpenFolder(file, opener));
  EXPECT_EQ(opened, std::vector<std::string>{"file://" + (dir_ / "out%20dir").string()});
  auto no_fallback = logexport::OpenFolder(file);
  ASSERT_FALSE(no_fallback);
  EXPECT_EQ(no_fallback.error().message().rfind("logexport: show in file manager: ", 0), 0u);
  auto failing = logexport::OpenFolder(
      file, [](const std::string&) -> Result<> { return Failf("no handler"); });
  ASSERT_FALSE(failing);
  EXPECT_NE(failing.error().message().find("open folder: no handler"), std::string::npos);

  FakeFileManager fm;
  BusPeer peer(bus_->Address(), "org.freedesktop.FileManager1");
  peer.Add("/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", kFileManagerVtable,
           &fm);
  ASSERT_TRUE(peer.ok());
  peer.Serve();
  opened.clear();
  auto shown = logexport::OpenFolder(file, opener);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_TRUE(opened.empty());
  // Asked without waiting: the file manager sees the call a moment later.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(fm.mu);
    return !fm.shown.empty();
  }));
  {
    std::lock_guard lock(fm.mu);
    EXPECT_EQ(fm.shown, std::vector<std::string>{"file://" + (dir_ / "out%20dir").string() +
                                                 "/logs%201.zip []"});
  }

  // The program does not wait for the file manager: one that is slow to answer (or never does)
  // has still been asked, and that is success.
  {
    std::lock_guard lock(fm.mu);
    fm.shown.clear();
    fm.answers = false;
  }
  auto unanswered = logexport::OpenFolder(file, opener);
  EXPECT_TRUE(unanswered) << unanswered.error().message();
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(fm.mu);
    return fm.shown.size() == 1;
  }));
}

}  // namespace
}  // namespace orvel::app::testing
