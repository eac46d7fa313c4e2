// The tray's logic against a fake indicator, a fake application object and a fake shell.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipc/state.h"
#include "logger/logger.h"
#include "shell/tray.h"
#include "support/journal.h"
#include "support/temp_dir.h"

namespace orvel::shell {
namespace {

namespace fs = std::filesystem;

using test::Journal;

// Keeps the menu in memory and writes the calls whose order matters to the shared journal. Title
// and enabled changes are not journaled; tests read them through ItemAt. The mutex guards the menu
// and icon state, which menu tasks and the test may both reach.
class FakeIndicator final : public Indicator {
 public:
  explicit FakeIndicator(Journal* journal) : journal_(journal) {}

  struct Item {
    std::string title;
    std::string tooltip;
    bool enabled = true;
    std::function<void()> on_click;
  };

  void SetIcon(bool connected) override {
    std::lock_guard lock(mu_);
    connected_icon_ = connected;
    journal_->Add(connected ? "icon connected" : "icon disconnected");
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
    journal_->Add("tooltip " + text);
  }
  ItemId AddItem(const std::string& title, const std::string& tooltip,
                 std::function<void()> on_click) override {
    std::lock_guard lock(mu_);
    // Ids run 100, 101, 102 while positions run 0, 1, 2, so code that mixes up the two hits a
    // missing key in at() and throws. Items are never removed, so the size cannot produce the same
    // id twice.
    const ItemId id = static_cast<ItemId>(items_.size()) + 100;
    items_[id] = Item{title, tooltip, true, std::move(on_click)};
    order_.push_back(id);
    journal_->Add("item " + title + " / " + tooltip);
    return id;
  }
  // Separators get no id and no place in order_, which keeps Show, Connect and Quit at positions
  // 0, 1 and 2.
  void AddSeparator() override { journal_->Add("separator"); }
  void SetItemTitle(ItemId item, const std::string& title) override {
    std::lock_guard lock(mu_);
    // at() throws for an id that AddItem did not return, where operator[] would silently create an
    // item.
    items_.at(item).title = title;
  }
  void SetItemEnabled(ItemId item, bool enabled) override {
    std::lock_guard lock(mu_);
    items_.at(item).enabled = enabled;
  }
  void SetClickHandlers(std::function<void()> left, std::function<void()> dbl) override {
    std::lock_guard lock(mu_);
    left_click_ = std::move(left);
    double_click_ = std::move(dbl);
  }
  void Quit() override { journal_->Add("indicator quit"); }

  // The item whose position in the menu is `index` (separators not counted).
  Item ItemAt(std::size_t index) const {
    std::lock_guard lock(mu_);
    return items_.at(order_.at(index));
  }
  // Position 1 is the Connect/Disconnect item, the second one that OnReady adds.
  Item Toggle() const { return ItemAt(1); }
  void Click(std::size_t index) {
    // ItemAt returns a copy and releases the lock before the handler runs. The mutex is not
    // recursive, so a handler that called back into the indicator under the lock would deadlock.
    // The enabled flag is not consulted: a click on a greyed item still reaches the tray, which
    // lets tests check the tray's own handling of the state.
    std::function<void()> handler = ItemAt(index).on_click;
    handler();
  }
  std::optional<bool> ConnectedIcon() const {
    std::lock_guard lock(mu_);
    return connected_icon_;
  }
  // Runs the handler on the caller's thread. Valid only once SetClickHandlers has been called,
  // since calling an empty std::function throws.
  void LeftClick() { left_click_(); }
  void DoubleClick() { double_click_(); }

 private:
  Journal* journal_;
  mutable std::mutex mu_;
  std::map<ItemId, Item> items_;
  std::vector<ItemId> order_;
  // Empty until the first SetIcon, so a test can tell "never set" from "disconnected".
  std::optional<bool> connected_icon_;
  std::string tooltip_;
  std::function<void()> left_click_;
  std::function<void()> double_click_;
};

class FakeTrayApp final : public TrayApp {
 public:
  explicit FakeTrayApp(Journal* journal) : journal_(journal) {}
  void Connect() override {
    // Journaled before any failure is raised, so a call that throws is still counted.
    journal_->Add("app connect");
    int failure = 0;
    {
      std::lock_guard lock(mu_);
      if (!failures_.empty()) {
        failure = failures_.front();
        // Each call uses up one entry, and with the queue empty Connect succeeds: {1, 2} makes the
        // first two calls throw and lets the third through.
        failures_.pop_front();
      }
    }
    if (failure == 1) throw std::runtime_error("boom");
    // An int does not derive from std::exception, so a handler for that type misses it and only a
    // catch-all stops it.
    if (failure == 2) throw 42;
  }
  void Disconnect() override { journal_->Add("app disconnect"); }
  void ShutdownService() override { journal_->Add("app shutdown service"); }
  // How the next calls of Connect fail: 1 with a std::exception, 2 with something else.
  void FailNextConnects(std::deque<int> failures) {
    std::lock_guard lock(mu_);
    failures_ = std::move(failures);
  }

 private:
  Journal* journal_;
  std::mutex mu_;
  std::deque<int> failures_;
};

class FakeShell final : public app::Shell {
 public:
  explicit FakeShell(Journal* journal) : journal_(journal) {}
  void EmitEvent(std::string_view, const nlohmann::json&) override {}
  Result<fs::path> SaveFileDialog(const app::SaveDialogOptions&) override { return fs::path(); }
  Result<> OpenURL(const std::string&) override { return Ok(); }
  void ShowWindow() override { journal_->Add("shell show"); }
  void SetAlwaysOnTop(bool on_top) override {
    journal_->Add(on_top ? "shell on top" : "shell not on top");
  }
  bool AskQuestion(const std::string& title, const std::string& message) override {
    journal_->Add("shell ask [" + title + "] " + message);
    return answer_yes_;
  }
  void Quit() override { journal_->Add("shell quit"); }
  // Default is No. Set it before the click, because the question is answered from within the quit
  // task.
  bool answer_yes_ = false;

 private:
  Journal* journal_;
};

class TrayTest : public ::testing::Test {
 protected:
  // The shell is created but not handed to the tray. A test that needs it calls SetContext, so the
  // time before the shell starts can be tested too.
  void SetUp() override {
    scratch_.emplace("tray");
    dir_ = scratch_->path();
    factory_ = logger::Factory::NewFactory(dir_ / "logs");
    auto logger = factory_->NewLogger("ui");
    indicator_ = std::make_shared<FakeIndicator>(&journal_);
    app_ = std::make_shared<FakeTrayApp>(&journal_);
    shell_ = std::make_unique<FakeShell>(&journal_);
    tray_ = std::make_unique<Tray>(app_, logger, indicator_);
  }
  void TearDown() override {
    // The tray goes first because it still holds the logger and the fakes. The log is closed next,
    // and the scratch folder that contains it is released last.
    tray_.reset();
    factory_->Close();
    scratch_.reset();
  }

  // Runs the menu tasks to their end.
  void Settle() { tray_->Close(); }

  // A fresh tray, fakes and log, for the next case of a table.
  void Reset() {
    TearDown();
    // Cleared between TearDown and SetUp, so anything the old tray wrote while ending does not
    // show up in the next case.
    journal_.Clear();
    SetUp();
  }

  std::string UiLog() {
    // TearDown closes the factory again, so this relies on Close accepting a second call. Log
    // nothing more in a test after calling this.
    factory_->Close();
    std::ifstream in(dir_ / "logs" / "ui.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::optional<test::TempDir> scratch_;
  fs::path dir_;
  std::shared_ptr<logger::Factory> factory_;
  // Declared before the fakes, which hold plain pointers to it: members are destroyed in reverse
  // order, so the journal outlives them.
  Journal journal_;
  std::shared_ptr<FakeIndicator> indicator_;
  std::shared_ptr<FakeTrayApp> app_;
  std::unique_ptr<FakeShell> shell_;
  std::unique_ptr<Tray> tray_;
};

using Entries = std::vector<std::string>;

TEST_F(TrayTest, ReadyBuildsIconTooltipAndMenuInOrder) {
  tray_->OnReady();
  EXPECT_EQ(
      journal_.Entries(),
      (Entries{"icon disconnected", "tooltip Orvel VPN", "item Show / Show Orvel VPN", "separator",
               "item Connect / Connect VPN", "separator", "item Quit / Quit Orvel VPN"}));
  EXPECT_TRUE(indicator_->Toggle().enabled);
  EXPECT_EQ(tray_->GetLastState(), State::kIdle);
}

// Running and stopping show "Disconnect", the other known states "Connect"; the item is greyed in
// the two transitional states, and only running has the connected icon.
TEST_F(TrayTest, StateSetsIconAndToggleItem) {
  const struct {
    State before;
    State state;
    const char* want_title;
    bool want_enabled;
    bool want_connected_icon;
  } cases[] = {
      {State::kRunning, State::kIdle, "Connect", true, false},
      {State::kRunning, State::kFailed, "Connect", true, false},
      {State::kIdle, State::kRunning, "Disconnect", true, true},
      {State::kIdle, State::kStarting, "Connect", false, false},
      {State::kRunning, State::kStopping, "Disconnect", false, false},
      {State::kStarting, State::kRunning, "Disconnect", true, true},
      {State::kStopping, State::kIdle, "Connect", true, false},
      // An unknown state changes the icon only; the item stays as the state before left it.
      {State::kRunning, static_cast<State>(7), "Disconnect", true, false},
      {State::kStarting, static_cast<State>(7), "Connect", false, false},
  };
  tray_->OnReady();
  for (const auto& c : cases) {
    SCOPED_TRACE(StateString(c.before) + " -> " + StateString(c.state));
    // One tray serves the whole table, so each row first returns to idle. Without this, the title
    // and greying left by the row before could carry over and hide a missing update.
    tray_->UpdateState(State::kIdle);
    tray_->UpdateState(c.before);
    tray_->UpdateState(c.state);
    EXPECT_EQ(indicator_->Toggle().title, c.want_title);
    EXPECT_EQ(indicator_->Toggle().enabled, c.want_enabled);
    EXPECT_EQ(indicator_->ConnectedIcon(), c.want_connected_icon);
    EXPECT_EQ(tray_->GetLastState(), c.state);
    // The tooltip of the toggle never changes.
    EXPECT_EQ(indicator_->Toggle().tooltip, "Connect VPN");
  }
}

TEST_F(TrayTest, StateBeforeReadyIsKeptButTheMenuStartsWithItsDefaults) {
  tray_->UpdateState(State::kRunning);
  // Nothing may reach the indicator before OnReady; the state is only recorded.
  EXPECT_TRUE(journal_.Entries().empty());
  EXPECT_EQ(tray_->GetLastState(), State::kRunning);

  tray_->OnReady();
  // An optional without a value does not equal false, so this also proves that OnReady set an
  // icon.
  EXPECT_EQ(indicator_->ConnectedIcon(), false);
  EXPECT_EQ(indicator_->Toggle().title, "Connect");
  EXPECT_TRUE(indicator_->Toggle().enabled);

  // The toggle acts on the recorded state, and the next change brings the menu up to date.
  tray_->SetContext(shell_.get());
  // The item still reads "Connect", yet the recorded running state decides, so the click must
  // disconnect.
  indicator_->Click(1);
  Settle();
  EXPECT_EQ(journal_.Entries().back(), "app disconnect");
  tray_->UpdateState(State::kStopping);
  EXPECT_FALSE(indicator_->Toggle().enabled);
}

TEST_F(TrayTest, ToggleActsOnTheStateAtTheClick) {
  const struct {
    State state;
    std::vector<std::string> want;
  } cases[] = {
      {State::kIdle, {"app connect"}},
      {State::kFailed, {"app connect"}},
      {State::kRunning, {"app disconnect"}},
      {State::kStarting, {}},
      {State::kStopping, {}},
      {static_cast<State>(9), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StateString(c.state));
    // Settle closes the tray, so each case needs a new one.
    Reset();
    tray_->OnReady();
    tray_->UpdateState(c.state);
    // Drops the entries from building the menu and setting the state, leaving only what the click
    // causes.
    journal_.Clear();
    indicator_->Click(1);
    Settle();
    EXPECT_EQ(journal_.Entries(), c.want);
  }
}

TEST_F(TrayTest, QuitAsksOnlyWhileActiveAndNoKeepsEverything) {
  const struct {
    State state;
    bool with_shell;
    bool answer_yes;
    // The order is part of the check: the service is shut down first, then the indicator ends,
    // then the shell. After a No, the question is the only entry.
    std::vector<std::string> want;
  } cases[] = {
      {State::kRunning, true, false, {"shell ask [Orvel VPN] VPN is still active. Quit anyway?"}},
      {State::kStarting, true, false, {"shell ask [Orvel VPN] VPN is still active. Quit anyway?"}},
      {State::kRunning,
       true,
       true,
       {"shell ask [Orvel VPN] VPN is still active. Quit anyway?", "app shutdown service",
        "indicator quit", "shell quit"}},
      {State::kIdle, true, false, {"app shutdown service", "indicator quit", "shell quit"}},
      {State::kStopping, true, false, {"app shutdown service", "indicator quit", "shell quit"}},
      {State::kFailed, true, false, {"app shutdown service", "indicator quit", "shell quit"}},
      // Before the shell has started: no question, and only the tray ends.
      {State::kRunning, false, false, {"app shutdown service", "indicator quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StateString(c.state) + (c.with_shell ? " with shell" : " without shell") +
                 (c.answer_yes ? ", yes" : ", no"));
    Reset();
    tray_->OnReady();
    tray_->UpdateState(c.state);
    if (c.with_shell) tray_->SetContext(shell_.get());
    shell_->answer_yes_ = c.answer_yes;
    journal_.Clear();
    indicator_->Click(2);
    Settle();
    EXPECT_EQ(journal_.Entries(), c.want);
  }
}

TEST_F(TrayTest, QuitTwiceEndsTheIndicatorOnce) {
  tray_->OnReady();
  tray_->SetContext(shell_.get());
  indicator_->Click(2);
  indicator_->Click(2);
  Settle();
  const auto entries = journal_.Entries();
  // Both clicks run as quit tasks while idle, so neither asks. The service may be asked to stop
  // twice, but the indicator must end just once.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "indicator quit"), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "app shutdown service"), 2);
}

TEST_F(TrayTest, ShowRaisesTheWindowOnlyWithAShell) {
  tray_->OnReady();
  journal_.Clear();
  // Before the shell has started, nothing happens.
  indicator_->Click(0);
  indicator_->LeftClick();
  indicator_->DoubleClick();
  tray_->ShowWindow();
  Settle();
  EXPECT_TRUE(journal_.Entries().empty());

  Reset();
  tray_->OnReady();
  tray_->SetContext(shell_.get());
  // On top and straight back off: the window is raised but does not stay above the others.
  const Entries raise{"shell show", "shell on top", "shell not on top"};
  for (const auto& click : std::vector<std::function<void()>>{[&] { indicator_->LeftClick(); },
                                                              [&] { indicator_->DoubleClick(); },
                                                              [&] { tray_->ShowWindow(); }}) {
    journal_.Clear();
    click();
    // Read without Settle, so these three ways must raise the window before they return, unlike
    // the menu item below.
    EXPECT_EQ(journal_.Entries(), raise);
  }
  journal_.Clear();
  // Kept last because the Settle it needs closes the tray.
  indicator_->Click(0);  // the menu's Show runs as a task
  Settle();
  EXPECT_EQ(journal_.Entries(), raise);
}

TEST_F(TrayTest, FailureInAMenuTaskIsLoggedAndTheTrayGoesOn) {
  tray_->OnReady();
  tray_->SetContext(shell_.get());
  // The first click throws "boom", the second a non-standard exception, and the third connects.
  // The state stays idle throughout, so each click takes the connect path, giving three "app
  // connect" entries.
  app_->FailNextConnects({1, 2});
  indicator_->Click(1);
  indicator_->Click(1);
  indicator_->Click(1);  // after two failures, connect still runs
  indicator_->Click(0);
  Settle();
  const auto entries = journal_.Entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "app connect"), 3);
  // The Show task queued after the failures still ran, so an exception does not stop later tasks.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "shell show"), 1);
  const std::string log = UiLog();
  EXPECT_NE(log.find("tray connect-toggle panic: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("tray connect-toggle panic: unknown exception"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvel::shell
