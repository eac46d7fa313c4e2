// The tunnel service with the stand-in engine and bypass proxy as real child processes, and fakes
// for network detection, change notifications, the process group, connection resets and adapter
// removal.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/store.h"
#include "logger/logger.h"
#include "netdetect/watcher.h"
#include "service/service.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace orvel::service::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

inline fs::path StandinDir() { return ORVEL_STANDIN_DIR; }

using ::orvel::test::Alive;
using ::orvel::test::LogCapture;
using ::orvel::test::LogLine;
using ::orvel::test::ReadFile;
using ::orvel::test::WaitUntil;
using ::orvel::test::WriteFile;

// Direct children of this process, zombies included.
inline std::vector<::orvel::test::Proc> Children() {
  return ::orvel::test::ChildrenOf(getpid(), /*zombies=*/true);
}
// Zombies count too, so expecting 0 demands that the children were reaped and not merely killed.
inline int CountChildren(const std::string& name) {
  int n = 0;
  for (const auto& c : Children()) n += c.name == name;
  return n;
}
inline std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Network detection with an answer the test sets.
class FakeDetector final : public netdetect::Detector {
 public:
  netdetect::Info Detect() override {
    // Counted before the lock is taken, so a call shows in Calls() as soon as it begins. The
    // counter is atomic, which lets Calls() read it without the mutex.
    calls_++;
    std::lock_guard lock(mu_);
    return info_;
  }
  void Set(netdetect::Info info) {
    std::lock_guard lock(mu_);
    info_ = std::move(info);
  }
  int Calls() const { return calls_; }

 private:
  std::mutex mu_;
  netdetect::Info info_{"192.0.2.53", "eth0", "192.0.2.10"};
  std::atomic<int> calls_{0};
};

// Interface notifications that the test fires into every watcher that the service has started.
class Notifications {
 public:
  // Delivers one notification to the subscribed watchers.
  void Fire() {
    // The callbacks run under the lock, so one that subscribes, cancels or calls Subscribed() on
    // this hub would deadlock. In return, a Cancel() from another thread waits for a running
    // Fire(), and the callback is not called after Cancel() returns.
    std::lock_guard lock(mu_);
    for (auto& [id, notify] : subscribers_) notify();
  }
  int Subscribed() {
    std::lock_guard lock(mu_);
    return static_cast<int>(subscribers_.size());
  }
  int Made() const { return made_; }

  // The change source of one watcher.
  class Source final : public netdetect::ChangeSource {
   public:
    Source(Notifications* hub, Result<> subscribe_result)
        : hub_(hub), subscribe_result_(std::move(subscribe_result)) {}
    ~Source() override { Cancel(); }
    Result<> Subscribe(std::function<void()> notify) override {
      // A preset failure returns before an id is taken. id_ then stays -1, and the later Cancel()
      // matches nothing because real ids start at 1.
      if (!subscribe_result_) return subscribe_result_;
      std::lock_guard lock(hub_->mu_);
      id_ = ++hub_->next_id_;
      hub_->subscribers_.emplace_back(id_, std::move(notify));
      return Ok();
    }
    void Cancel() override {
      std::lock_guard lock(hub_->mu_);
      std::erase_if(hub_->subscribers_, [&](const auto& s) { return s.first == id_; });
    }

   private:
    Notifications* hub_;
    Result<> subscribe_result_;
    int id_ = -1;
  };

  // A watcher factory: the real quiet-period watcher over this hub.
  netdetect::WatcherFactory Factory(std::chrono::milliseconds quiet) {
    // The factory and the sources it makes hold a plain pointer to this hub, so the hub must
    // outlive every watcher made here.
    return [this, quiet](std::function<void()> on_change) -> std::unique_ptr<netdetect::Watcher> {
      made_++;
      Result<> subscribe = Ok();
      {
        std::lock_guard lock(mu_);
        // The outcome is fixed when the watcher is made, not when it subscribes. The lock covers
        // only this read, since Source takes the same mutex when it subscribes.
        if (fail_next_) subscribe = Fail(Error(fail_text_));
      }
      return std::make_unique<netdetect::QuietWatcher>(
          std::move(on_change), std::make_unique<Source>(this, subscribe), quiet);
    };
  }
  // The flag is not cleared after use: every watcher made from now on fails to subscribe with this
  // text, while those made earlier keep working.
  void FailSubscriptions(std::string text) {
    std::lock_guard lock(mu_);
    fail_next_ = true;
    fail_text_ = std::move(text);
  }

 private:
  std::mutex mu_;  // guards the fields below; held while notifying
  std::vector<std::pair<int, std::function<void()>>> subscribers_;
  int next_id_ = 0;
  bool fail_next_ = false;
  std::string fail_text_;
  std::atomic<int> made_{0};
};

// A process group that records its members and kills them when closed.
struct GroupRecord {
  std::mutex mu;
  std::vector<int> added;
  int closes = 0;
  std::optional<Error> add_error;
};
class FakeGroup final : public procgroup::Group {
 public:
  explicit FakeGroup(std::shared_ptr<GroupRecord> record) : record_(std::move(record)) {}
  Result<> Add(int pid) override {
    std::lock_guard lock(record_->mu);
    // With an error set the pid is not recorded, so Close() will not kill that process.
    if (record_->add_error) return Fail(*record_->add_error);
    record_->added.push_back(pid);
    return Ok();
  }
  Result<> Close() override {
    std::lock_guard lock(record_->mu);
    // Only the first close sends signals; later ones are just counted, so a pid that the system
    // has since reused is not hit. The result of kill is ignored because a member may already have
    // exited.
    if (record_->closes++ == 0) {
      for (int pid : record_->added) kill(pid, SIGKILL);
    }
    return Ok();
  }

 private:
  std::shared_ptr<GroupRecord> record_;
};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = config::Store::NewStoreWithDir(dir_ / "data");
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    factory_ = logger::Factory::NewFactory(store_->LogDir());
    logs_ = std::make_unique<LogCapture>(*factory_);
    engine_dir_ = dir_ / "engine";
    bypass_dir_ = dir_ / "bypass";
    fs::create_directories(engine_dir_);
    fs::create_directories(bypass_dir_);
    PlaceEngine();
    PlaceBypass();
    group_ = std::make_shared<GroupRecord>();
    detector_ = std::make_shared<FakeDetector>();
  }

  void TearDown() override {
    if (HasFailure()) {
      std::string err = ReadFile(store_->LogDir() / "singbox-stderr.log");
      if (err.size() > 4000) err = err.substr(err.size() - 4000);
      std::printf("--- singbox-stderr.log (end) ---\n%s\n", err.c_str());
    }
    // The service goes first, as it uses the factory and owns the children counted below. The
    // capture was built on the factory, so it is released before the factory closes.
    svc_.reset();
    logs_.reset();
    factory_->Close();
    // Every child has gone with the service.
    EXPECT_EQ(CountChildren("OrvelRouting"), 0);
    EXPECT_EQ(CountChildren("OrvelBypass"), 0);
  }

  // The engine as engine_dir_/OrvelRouting: the stand-in started with `env`, writing the
  // configuration it receives to config_copy().
  void PlaceEngine(const Env& env = {}) {
    // Paths and values are put in single quotes, so none may contain a single quote itself. An env
    // of {{"A", "1"}} adds the line export A='1'. The final exec replaces the shell, so the pid
    // that was started becomes the engine's own and signals reach it directly.
    std::string script = "#!/bin/sh\n";
    script += "export ORVEL_STANDIN_CONFIG_COPY='" + ConfigCopy().string() + "'\n";
    for (const auto& [k, v] : env) script += "export " + k + "='" + v + "'\n";
    script += "exec '" + (StandinDir() / "OrvelRouting").string() + "' \"$@\"\n";
    auto path = engine_dir_ / "OrvelRouting";
    auto tmp = engine_dir_ / "OrvelRouting.tmp";
    WriteFile(tmp, script);
    chmod(tmp.c_str(), 0755);
    fs::rename(tmp, path);  // never a half-written script for a start under way
  }
  // The engine as a link straight to the stand-in (no shell in between).
  void LinkEngine() {
    // Creating a link fails if the name exists, so the script goes first. Without the script
    // nothing here exports ORVEL_STANDIN_CONFIG_COPY, so LastEngineConfig() may show what an
    // earlier engine received.
    fs::remove(engine_dir_ / "OrvelRouting");
    fs::create_symlink(StandinDir() / "OrvelRouting", engine_dir_ / "OrvelRouting");
  }
  void RemoveEngine() { fs::remove(engine_dir_ / "OrvelRouting"); }
  void PlaceBypass() {
    if (!fs::exists(bypass_dir_ / "OrvelBypass")) {
      fs::create_symlink(StandinDir() / "OrvelBypass", bypass_dir_ / "OrvelBypass");
    }
  }
  void RemoveBypass() { fs::remove(bypass_dir_ / "OrvelBypass"); }
  fs::path ConfigCopy() const { return dir_ / "engine-config.json"; }

  // Dependencies with short timings.
  Deps MakeDeps() {
    // quiet_, group_ and the folder paths are copied now, so a test that changes them must do so
    // before this call. The lambdas that capture this need the fixture to outlive the service.
    Deps d;
    d.detector = detector_;
    d.watcher_factory = notifications_.Factory(quiet_);
    d.process_group = [record = group_]() -> Result<std::unique_ptr<procgroup::Group>> {
      return std::make_unique<FakeGroup>(record);
    };
    d.reset_connections = [this](logger::Logger& log) {
      resets_++;
      log.Info("test: connections reset");
    };
    d.remove_adapter = [this](std::string_view name) {
      std::lock_guard lock(mu_);
      removed_.emplace_back(name);
    };
    d.os_version = [] { return std::string("10.0.19045"); };
    d.resolve = [this](const std::string& host) -> Result<std::vector<std::string>> {
      std::function<Result<std::vector<std::string>>(const std::string&)> resolve;
      {
        std::lock_guard lock(mu_);
        // Copied under the lock but called outside it, so a resolver may block or call
        // SetResolver() without deadlocking or holding up the other callbacks that use mu_.
        resolve = resolve_;
      }
      if (resolve) return resolve(host);
      return std::vector<std::string>{"192.0.2.1", "2001:db8::1"};
    };
    d.probe_timeout = 2s;
    d.singbox_options.ready_interval = 10ms;
    d.singbox_options.ready_timeout = 10s;
    d.singbox_options.stop_timings = {.graceful = 1s, .kill = 1s};
    d.singbox_options.output_wait = 300ms;
    d.singbox_options.request_timeout = 2s;
    d.singbox_options.binary_search = process::BinarySearch{engine_dir_, std::nullopt};
    d.byedpi_options.binary_search = process::BinarySearch{bypass_dir_, std::nullopt};
    d.byedpi_options.stop_timings = process::StopTimings{.graceful = 1s, .kill = 1s};
    d.published = [this](const StatusUpdate& s) {
      std::lock_guard lock(mu_);
      published_.push_back(s);
    };
    return d;
  }

  Service& Make(Deps deps) {
    {
      std::lock_guard lock(mu_);
      published_.clear();  // what an earlier service published
    }
    // The new service is built before the assignment destroys the old one, so both exist for a
    // moment. Reset svc_ first if the earlier one must be gone.
    svc_ = Service::New(store_, factory_, std::move(deps));
    return *svc_;
  }
  Service& Make() { return Make(MakeDeps()); }

  void SetResolver(std::function<Result<std::vector<std::string>>(const std::string&)> r) {
    std::lock_guard lock(mu_);
    resolve_ = std::move(r);
  }

  // The statuses published since the last call, in order.
  std::vector<StatusUpdate> TakeStatus() {
    std::lock_guard lock(mu_);
    return std::exchange(published_, {});
  }
  // Drains the same list as TakeStatus(), so statuses taken by one are lost to the other.
  std::vector<State> TakeStates() {
    std::vector<State> out;
    for (const auto& s : TakeStatus()) out.push_back(s.State);
    return out;
  }

  // Process ids from the "Added <name> (PID n) to process group" lines.
  std::vector<int> AddedPids(const std::string& name) {
    // The name becomes part of a regular expression, so special characters in it would need
    // escaping. It is the name used in the log, such as "SingBox", not the program's file name.
    return logs_->In("service").Numbers("Added " + name + " \\(PID (\\d+)\\) to process group");
  }
  int LastEnginePid() {
    // Check for -1 before passing the result to kill(): there, -1 means every process the caller
    // may signal.
    auto pids = AddedPids("SingBox");
    return pids.empty() ? -1 : pids.back();
  }
  int BypassPort() {
    auto ports = logs_->In("byedpi").Numbers("Assigned port: (\\d+)");
    return ports.empty() ? -1 : ports.back();
  }
  // "main/direct/clashAPI" of each routing engine made so far.
  std::vector<std::string> EnginePorts() {
    std::vector<std::string> out;
    std::regex re("Assigned ports: main=(\\d+), direct=(\\d+), clashAPI=(\\d+)");
    for (const auto& m : logs_->In("singbox").Messages("info")) {
      std::smatch match;
      // The whole message must match. "Assigned ports: main=9100, direct=9200, clashAPI=9600"
      // becomes "9100/9200/9600".
      if (std::regex_match(m, match, re))
        out.push_back(match[1].str() + "/" + match[2].str() + "/" + match[3].str());
    }
    return out;
  }

  // What the last engine received: the direct DNS server, its interface and the bypass port.
  struct EngineConfig {
    std::string dns;
    std::string bind_interface;
    int byedpi_port = 0;
  };
  EngineConfig LastEngineConfig() {
    EngineConfig c;
    // With exceptions off, text that does not parse gives a discarded value, and the caller gets
    // empty strings and port 0. A missing "dns" or "outbounds" section has the same effect on its
    // fields, as the loops then run over null.
    auto doc = nlohmann::json::parse(ReadFile(ConfigCopy()), nullptr, false);
    if (doc.is_discarded()) return c;
    for (const auto& s : doc["dns"]["servers"]) {
      if (s.value("tag", "") == "dns-direct") {
        c.dns = s.value("server", "");
        c.bind_interface = s.value("bind_interface", "");
      }
    }
    for (const auto& o : doc["outbounds"]) {
      // The default covers a missing port only; a port given as a string would throw a type error.
      if (o.value("tag", "") == "byedpi") c.byedpi_port = o.value("server_port", 0);
    }
    return c;
  }

  std::vector<std::string> Removed() {
    std::lock_guard lock(mu_);
    return removed_;
  }
  int Closes() {
    // The record has its own mutex; mu_ does not guard it.
    std::lock_guard lock(group_->mu);
    return group_->closes;
  }

  ::orvel::test::TempDir scratch_{"tunnel"};
  // Initialised from scratch_, so it must stay declared after it.
  fs::path dir_ = scratch_.path();
  fs::path engine_dir_;
  fs::path bypass_dir_;
  std::shared_ptr<config::Store> store_;
  std::shared_ptr<logger::Factory> factory_;
  std::unique_ptr<LogCapture> logs_;
  std::shared_ptr<GroupRecord> group_;
  std::shared_ptr<FakeDetector> detector_;
  Notifications notifications_;
  std::chrono::milliseconds quiet_ = 50ms;
  std::atomic<int> resets_{0};
  std::mutex mu_;  // guards removed_, resolve_ and published_
  std::vector<std::string> removed_;
  std::vector<StatusUpdate> published_;
  std::function<Result<std::vector<std::string>>(const std::string&)> resolve_;
  // Declared last so that it is destroyed first, while the hub, the mutex and the lists its
  // callbacks use still exist.
  std::unique_ptr<Service> svc_;
};

}  // namespace orvel::service::test
