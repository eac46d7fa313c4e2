// A fixture with an App over a store in a temporary folder, a fake service client and shell and a
// settable clock.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "app/app.h"
#include "config/store.h"
#include "fakes.h"
#include "ipc/state.h"
#include "logger/logger.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvel::app::testing {

using test::ReadFile;
using test::WriteFile;

// 2024-05-01 plus the given time of day, UTC.
inline WallClock::time_point At(int hour, int minute, int second = 0) {
  using namespace std::chrono;
  // At(12, 5) is 12:05:00 UTC on that day; nothing checks the ranges, so At(24, 0) is midnight of
  // the next day.
  return sys_days{year{2024} / May / 1} + hours(hour) + minutes(minute) + seconds(second);
}

// The cast drops any fraction of a second. At(12, 5) gives 1714565100.
inline std::int64_t UnixSeconds(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("app");
    dir_ = scratch_->path();
    // Reset by hand because table tests call TearDown and SetUp again on the same fixture object
    // for each case.
    dials_ = 0;
    dial_fails_ = false;
    auto store = config::Store::NewStoreWithDir(dir_ / "data");
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    factory_ = logger::Factory::NewFactory(dir_ / "app-logs");
    logger_ = factory_->NewLogger("ui");
    journal_ = std::make_shared<Journal>();
    shell_ = std::make_unique<FakeShell>(journal_);
    client_ = std::make_shared<FakeClient>(journal_);
    MakeApp(store_);
  }

  void TearDown() override {
    // Shutdown comes first: the functions given to App use this fixture's members, and the log
    // factory and the folder must outlast its work.
    if (app_) app_->Shutdown();
    app_.reset();
    factory_->Close();
    scratch_.reset();
  }

  // Replaces the App, stopping an earlier one first. A null store is accepted and gives an empty
  // log folder.
  void MakeApp(std::shared_ptr<config::Store> store) {
    if (app_) app_->Shutdown();
    app_ = App::NewApp(logger_, dir_ / "data", store, store ? store->LogDir() : "");
    // Waits short enough for tests: ten discovery retries at 1 ms pass quickly, while the 3 s
    // limits leave room for a slow machine.
    Timing timing;
    timing.fallback_interval = std::chrono::milliseconds(1);
    timing.stream_retry = std::chrono::milliseconds(5);
    timing.auto_connect_poll = std::chrono::milliseconds(2);
    timing.auto_connect_wait = std::chrono::milliseconds(3000);
    timing.reconnect_deadline = std::chrono::milliseconds(3000);
    timing.download_timeout = std::chrono::seconds(10);
    app_->SetTiming(timing);
    app_->SetDialFn([this](const std::filesystem::path& base) -> Result<ClientPtr> {
      ++dials_;
      {
        // The dial may run on App's own thread while a test reads dialed_dir_.
        std::lock_guard lock(dial_mu_);
        dialed_dir_ = base;
      }
      if (dial_fails_) return Failf("ipc: read service.json: no such file or directory");
      // Chosen at each dial, so a test can set dial_client_ to make a later dial find another
      // service.
      return std::static_pointer_cast<ipc::VPNClient>(dial_client_ ? dial_client_ : client_);
    });
    app_->SetNowFn([this] {
      std::lock_guard lock(now_mu_);
      return now_;
    });
  }

  void SetNow(WallClock::time_point t) {
    std::lock_guard lock(now_mu_);
    now_ = t;
  }

  std::string StateText() const { return app_->GetStatus()["state"].get<std::string>(); }

  // Sends a status message on the fake stream and waits until App has emitted its events.
  void Deliver(StatusUpdate message, FakeClient* client = nullptr) {
    if (client == nullptr) client = client_.get();
    // Counted before the push; otherwise the event could arrive first and the wait would miss it.
    // "turbo:changed" is the later of a message's two events, so the state event is already out by
    // then.
    const auto before = TurboEvents();
    client->Push(message);
    ASSERT_TRUE(WaitUntil([&] { return TurboEvents() > before; })) << "status message not handled";
  }

  std::size_t TurboEvents() const { return shell_->EventsNamed("turbo:changed").size(); }

  // A started App with a client whose service reports `state`.
  void StartIn(State state) {
    // Given before Startup, so the stream opens on this client and dials_ stays 0.
    app_->SetClient(client_);
    app_->Startup(shell_.get());
    Deliver(StatusUpdate{state, "", false, 0, ""});
    ASSERT_EQ(StateText(), StateString(state));
  }

  std::optional<test::TempDir> scratch_;  // a fresh one at each SetUp
  std::filesystem::path dir_;
  std::shared_ptr<config::Store> store_;
  std::shared_ptr<logger::Factory> factory_;
  logger::LoggerPtr logger_;
  std::shared_ptr<Journal> journal_;
  std::unique_ptr<FakeShell> shell_;
  std::shared_ptr<FakeClient> client_;
  std::shared_ptr<FakeClient> dial_client_;
  std::shared_ptr<App> app_;
  // Atomic because the dial function changes and reads these off the test's thread.
  std::atomic<int> dials_{0};
  std::atomic<bool> dial_fails_{false};
  std::mutex dial_mu_;
  std::filesystem::path dialed_dir_;
  std::mutex now_mu_;
  WallClock::time_point now_ = At(12, 0);
};

}  // namespace orvel::app::testing
