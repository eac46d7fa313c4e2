// The state machine's transition function, without any child: every phase meets every command,
// and the rows say where it goes, what the owner is told to do and which callers hear what.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/transitions.h"

namespace orvel::service::test {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// An engine that is only an identity: the transition function never calls one.
class InertEngine final : public Engine {
 public:
  Result<> Start(const Context&) override { return Ok(); }
  void Stop() override {}
  std::shared_ptr<ExitQueue> Errors() override { return nullptr; }
  Result<> SetMode(std::string_view) override { return Ok(); }
  FullTunnel EnableFullTunnel(SysClock::time_point until) override { return {true, until}; }
  FullTunnel DisableFullTunnel() override { return {}; }
};
// Like the engine, this stands for an identity. World puts it into BypassExited, and no test
// depends on what its methods return.
class InertProxy final : public Proxy {
 public:
  int Port() const override { return 8000; }
  Result<> Start(const Context&, const std::optional<byedpi::strategyEntry>&) override {
    return Ok();
  }
  Result<> Switch(const byedpi::strategyEntry&) override { return Ok(); }
  std::optional<byedpi::strategyEntry> Current() override { return std::nullopt; }
  void Stop() override {}
  std::shared_ptr<ExitQueue> Errors() override { return nullptr; }
  bool Running() override { return false; }
};

// A fixed whole second, so the end can be compared exactly both as a time_point and as the plain
// number 1'900'000'000 in the published status.
const SysClock::time_point kEnd = SysClock::time_point(std::chrono::seconds(1'900'000'000));
// The fixtures' connections run on kNet, and kOtherNet differs from it in all three values.
// Detecting kNet again therefore counts as no change, while kOtherNet leads to a restart.
const netdetect::Info kNet{"192.0.2.53", "eth0", "192.0.2.10"};
const netdetect::Info kOtherNet{"192.0.2.54", "wlan0", "192.0.2.11"};
// In the probe tests kFirst is what runs on a network nothing is known about, and kSecond is what
// a probe finds or what was remembered. Their titles differ so that effects such as
// "switch:Second" tell them apart.
const byedpi::strategyEntry kFirst{"First", "-s1"};
const byedpi::strategyEntry kSecond{"Second", "-d1"};

// The names are looked up by variant index, so their order has to follow the alternatives of
// Phase: index 2 gives "Running". Inserting or moving a phase there needs the same change here, or
// the rows compare against the wrong name. Both Cancelling fixtures give the same name, as they
// share one alternative.
std::string PhaseName(const Phase& p) {
  static const char* names[] = {"Idle",       "Starting", "Running",     "Detecting", "Restarting",
                                "Cancelling", "Stopping", "TearingDown", "Failed"};
  return names[p.index()];
}

// The replies a case can be answered on, by name, and what each got.
class Replies {
 public:
  // Turns the result into text the tables can compare: a success reads "ok", and a failure reads
  // "err:" followed by its message, for example "err:service: not running".
  Reply<orvel::Result<>> Res(const std::string& name) {
    return Make<orvel::Result<>>(name, [](orvel::Result<> v) {
      return v ? std::string("ok") : "err:" + v.error().message();
    });
  }
  // A void future carries no value to keep, so its own validity serves as the memory: get()
  // consumes it, and later calls see an invalid future and still report "done". Until the promise
  // is fulfilled the probe gives nullopt and the name stays out of the list.
  Reply<void> Void(const std::string& name) {
    auto r = NewReply<void>();
    auto f = std::make_shared<std::future<void>>(r->get_future());
    probes_.emplace_back(name, [f]() -> std::optional<std::string> {
      if (!f->valid()) return "done";
      if (f->wait_for(0s) != std::future_status::ready) return std::nullopt;
      f->get();
      return "done";
    });
    return r;
  }
  Reply<FullTunnel> Tunnel(const std::string& name) {
    return Make<FullTunnel>(name, [](FullTunnel v) { return v.Enabled ? "ft:on" : "ft:off"; });
  }
  // "name=value" for every reply answered, in the order the replies were made.
  std::string Answered() {
    // Polls all the replies without blocking and skips those still open, so a test can call it
    // between steps and see the list grow, as from "start=ok" to "start=ok, rpc=ok". Earlier
    // answers stay in the list. The order is that of creation, so it says nothing about which
    // caller was answered first.
    std::string out;
    for (auto& [name, probe] : probes_) {
      if (auto v = probe()) out += (out.empty() ? "" : ", ") + name + "=" + *v;
    }
    return out;
  }

 private:
  // Shared by the replies that carry a value. It keeps the future on the test's side, hands out
  // the promise, and registers a probe that turns the value into text with the given function.
  template <typename T, typename Text>
  Reply<T> Make(const std::string& name, Text text) {
    auto r = NewReply<T>();
    // std::function needs a copyable callable and a future can only be moved, so the lambda holds
    // it through a shared_ptr. The text sits behind one too, so that copies of the probe share
    // what was read.
    auto f = std::make_shared<std::future<T>>(r->get_future());
    auto seen = std::make_shared<std::optional<std::string>>();
    probes_.emplace_back(name, [f, seen, text]() -> std::optional<std::string> {
      // A future's get() may be called once, so the text is kept on the first successful poll and
      // returned from then on. The zero wait only asks whether the value is there; get() on an
      // open reply would block the test.
      if (!*seen && f->wait_for(0s) == std::future_status::ready) *seen = text(f->get());
      return *seen;
    });
    return r;
  }

  // A vector rather than a map, because creation order is what Answered() prints, and because a
  // name may be registered twice when a fixture is built twice in one World.
  std::vector<std::pair<std::string, std::function<std::optional<std::string>()>>> probes_;
};

// The effects by kind (answers show in the replies), the published state with each publication.
std::string Describe(std::vector<Effect>& effects) {
  // Describing also carries out the answers, so it has to come before Answered() for the same
  // transition. Tests that do not care about the text still call it for that. Answers leave no
  // word behind: a publication, an answer and a log entry read "publish:idle log".
  std::string out;
  // Puts a space before each word but the first, so a transition without effects describes as the
  // empty string the tables expect.
  auto add = [&](std::string s) { out += (out.empty() ? "" : " ") + s; };
  for (auto& e : effects) {
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          // Each effect matches one branch by its exact type. A kind without a branch adds no
          // word, so a new effect needs one here before the rows can show it.
          if constexpr (std::is_same_v<T, effect::Log>) add("log");
          if constexpr (std::is_same_v<T, effect::Publish>)
            add("publish:" + StateString(x.status.State));
          // This call fulfils the caller's promise. The owner is not there to do it in these
          // tests, so without it the replies would stay open.
          if constexpr (std::is_same_v<T, effect::Answer>) x.answer();
          if constexpr (std::is_same_v<T, effect::Cancel>) add("cancel");
          if constexpr (std::is_same_v<T, effect::MakeProxy>) add("make-proxy");
          if constexpr (std::is_same_v<T, effect::Start>) add("start");
          if constexpr (std::is_same_v<T, effect::Stop>)
            add(x.disable_full_tunnel ? "stop:ft-off" : "stop");
          if constexpr (std::is_same_v<T, effect::Detect>) add("detect");
          if constexpr (std::is_same_v<T, effect::Restart>) add("restart");
          if constexpr (std::is_same_v<T, effect::Supervise>) add("supervise");
          if constexpr (std::is_same_v<T, effect::ResetConnections>) add("reset");
          if constexpr (std::is_same_v<T, effect::SetMode>) add("set-mode");
          if constexpr (std::is_same_v<T, effect::FullTunnelCall>) add("ft-call");
          if constexpr (std::is_same_v<T, effect::EndFullTunnel>) add("ft-end");
          if constexpr (std::is_same_v<T, effect::Probe>) add("probe");
          if constexpr (std::is_same_v<T, effect::Feed>) add("feed");
          if constexpr (std::is_same_v<T, effect::CloseFeeds>) add("close-feeds");
          // The title is part of the word because the choice of strategy is what the probe tests
          // check: "switch:Second" after a find, with "remember:Second" before it.
          if constexpr (std::is_same_v<T, effect::SwitchProxy>) add("switch:" + x.strategy.Title);
          if constexpr (std::is_same_v<T, effect::Remember>) add("remember:" + x.strategy.Title);
        },
        e);
  }
  return out;
}

// The fixtures: one model per phase (two for Cancelling: a cancelled start, a cancelled refresh),
// with the engine E running the connection and its full tunnel on until kEnd where it has one.
struct World {
  // Two engines, because the transition function tells the running one from another by pointer.
  // The fixtures' connections hold engine, while new_engine is what a finished start or restart
  // brings, and what a test uses for an answer that does not come from the running engine.
  EnginePtr engine = std::make_shared<InertEngine>();
  EnginePtr new_engine = std::make_shared<InertEngine>();
  ProxyPtr proxy = std::make_shared<InertProxy>();
  // Shared by the fixtures and the commands of one World, so Answered() shows the callers already
  // waiting in a phase next to the new one. A test that needs a fresh list makes another World.
  Replies replies;

  // Without a full tunnel the default FullTunnel is used, which shows as off with end 0. The
  // watcher is null, since the transition function is tested without a real one.
  Connection Conn(bool full_tunnel) {
    return Connection{.engine = engine,
                      .watcher = nullptr,
                      .net = kNet,
                      .full_tunnel = full_tunnel ? FullTunnel{true, kEnd} : FullTunnel{}};
  }
  // Registers the caller "refresh", so a phase built with this answers it when the refresh ends.
  // The cancel function belongs to the same context that the refresh carries, and it is what a
  // later "cancel" effect refers to.
  Refresh ARefresh() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    return Refresh{
        .from_watcher = true, .reply = replies.Res("refresh"), .ctx = ctx, .cancel = cancel};
  }
  // Registers the caller "start", the Connect that is still waiting. A start that comes up answers
  // it "start=ok".
  StartInFlight AStart() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    return StartInFlight{.reply = replies.Res("start"), .cancel = cancel};
  }

  // Builds the phase directly instead of stepping there, so a row does not depend on other
  // transitions. It also registers the replies the phase holds: calling it twice for "Starting" in
  // one World makes two replies named "start".
  Model In(const std::string& name) {
    Model m;
    // Decides whether a Connect has to make the proxy first. From Idle the row expects "make-proxy
    // publish:starting start", and from Failed, where this stays true, just "publish:starting
    // start".
    m.has_proxy = true;
    if (name == "Idle") {
      m.has_proxy = false;
      m.phase = phase::Idle{};
    } else if (name == "Starting") {
      m.phase = phase::Starting{AStart()};
    } else if (name == "Running") {
      m.phase = phase::Running{Conn(true)};
    } else if (name == "Detecting") {
      m.phase = phase::Detecting{.conn = Conn(true),
                                 .refresh = ARefresh(),
                                 .engine_exit = std::nullopt,
                                 .bypass_exit = std::nullopt};
    } else if (name == "Restarting") {
      // No full tunnel here, unlike in Detecting: the step into Restarting drops it together with
      // the old engine, so a connection in this phase does not carry one.
      m.phase = phase::Restarting{
          .conn = Conn(false), .refresh = ARefresh(), .bypass_exit = std::nullopt};
    } else if (name == "Cancelling(start)") {
      // The variant holds a start here and a pair of connection and refresh in the next fixture.
      // That is why StartFinished moves this one on to Stopping, while the other waits for
      // NetworkDetected or RestartFinished. The waiting "disc" stays unanswered until the stop has
      // finished.
      m.phase = phase::Cancelling{.cancelled = AStart(),
                                  .disconnects = {replies.Void("disc")},
                                  .reconnect = nullptr,
                                  .shown = {}};
    } else if (name == "Cancelling(refresh)") {
      // The shown full tunnel is kept apart from the connection, so the status can go on showing
      // it while the phase already reads as stopping.
      m.phase = phase::Cancelling{.cancelled = std::pair{Conn(true), ARefresh()},
                                  .disconnects = {replies.Void("disc")},
                                  .reconnect = nullptr,
                                  .shown = FullTunnel{true, kEnd}};
    } else if (name == "Stopping") {
      // Neither a cancelled start nor a reconnect is pending, so StopFinished leads to plain Idle
      // and answers "disc". With a cancelled start it goes on to Failed, and with a reconnect to
      // Starting.
      m.phase = phase::Stopping{.disconnects = {replies.Void("disc")},
                                .cancelled_start = std::nullopt,
                                .reconnect = nullptr,
                                .shown = {}};
    } else if (name == "TearingDown") {
      // The empty lists hold the Connects and Disconnects that arrive before the stop is over.
      // They are taken on once StopFinished has moved the phase to Failed.
      m.phase = phase::TearingDown{.reason = Error("singbox: exited: signal: killed"),
                                   .start = std::nullopt,
                                   .connects = {},
                                   .disconnects = {}};
    } else if (name == "Failed") {
      m.phase = phase::Failed{Error("boom")};
    } else {
      // A misspelt name in a row is reported here and the loop goes on, so one run shows all such
      // rows.
      ADD_FAILURE() << "no fixture " << name;
    }
    return m;
  }

  // Each command as the running connection would see it: its engine's exit, an answer from its
  // engine, the expiry of its full tunnel, a start that came up, a changed network, a restart
  // that worked.
  Command Make(const std::string& name) {
    // The callers of these commands are all registered as "cmd", so a row can say what the new
    // caller hears without mixing it up with "start", "refresh" or "disc" from the fixture.
    if (name == "Connect") return command::Connect{Context::Background(), replies.Res("cmd")};
    if (name == "Disconnect") return command::Disconnect{replies.Void("cmd")};
    if (name == "Shutdown") return command::Shutdown{replies.Void("cmd")};
    if (name == "Reconnect") return command::Reconnect{replies.Res("cmd")};
    if (name == "SetMode") return command::SetMode{"whitelist", replies.Res("cmd")};
    if (name == "EnableFullTunnel") {
      // The end asked for lies 300 seconds after the fixture's, so an end that was moved can be
      // told from one that was left alone.
      return command::EnableFullTunnel{kEnd + 300s, replies.Tunnel("cmd")};
    }
    if (name == "DisableFullTunnel") return command::DisableFullTunnel{replies.Tunnel("cmd")};
    if (name == "FullTunnelAnswered") {
      return command::FullTunnelAnswered{engine, FullTunnel{true, kEnd + 300s},
                                         replies.Tunnel("cmd")};
    }
    // Names the very end the fixtures have in force. An expiry for another time is ignored, which
    // a later test checks with kEnd - 1s.
    if (name == "FullTunnelExpired") return command::FullTunnelExpired{kEnd};
    if (name == "NetworkChanged") return command::NetworkChanged{true, replies.Res("cmd")};
    if (name == "EngineExited") {
      // This is the engine the connection holds, so the exit concerns the running connection.
      return command::EngineExited{engine, Error("singbox: exited: exit status 1")};
    }
    if (name == "BypassExited") {
      return command::BypassExited{proxy, Error("byedpi: exited: exit status 1")};
    }
    if (name == "StartFinished") {
      // Leaves the strategy fields at their defaults: nothing remembered and probing not turned
      // off. That is why the Starting row for this command ends in "probe".
      return command::StartFinished{Started{kNet, new_engine, nullptr}};
    }
    // A network other than the connection's, so Detecting takes the path to Restarting. The path
    // for an unchanged network is tested separately with kNet.
    if (name == "NetworkDetected") return command::NetworkDetected{kOtherNet};
    if (name == "RestartFinished") return command::RestartFinished{new_engine, Ok()};
    if (name == "StopFinished") return command::StopFinished{};
    // No probe runs in the fixtures: a caller's request starts one, the reports of another are
    // stale, and a switch of the proxy shows what it runs.
    if (name == "ProbeNow")
      return command::ProbeNow{std::make_shared<ResultFeed>(8), replies.Res("cmd")};
    // The fixtures have no probe under way, so the id 7 belongs to none and the report has to be
    // ignored in every phase. ProbeFinished uses the same id for the same reason.
    if (name == "ProbeProgress") return command::ProbeProgress{7, 1, 2, std::nullopt};
    if (name == "ProbeFinished") {
      return command::ProbeFinished{.probe = 7,
                                    .end = ProbeEnd::kDone,
                                    .reason = {},
                                    .network_id = "n",
                                    .chosen = kSecond,
                                    .first = kFirst,
                                    .tried = 2,
                                    .total = 2};
    }
    // Reports what the proxy runs after a switch. The rows expect a publication from all the
    // phases, with the state they already show: "publish:failed" while tearing down, for instance.
    if (name == "ProxySwitched")
      return command::ProxySwitched{kSecond, kSecond, Ok(), ProbeState::kFound};
    ADD_FAILURE() << "no command " << name;
    return command::StopFinished{};
  }
};

// One row is one step: the fixture to start from, the command, the name of the phase that follows,
// the effects in order and the replies answered. The fixture may be "Cancelling(start)" or
// "Cancelling(refresh)", while the next phase reads "Cancelling" for both. Empty strings are
// checked too: they mean that nothing happens and nobody is answered.
struct Row {
  const char* phase;
  const char* command;
  const char* next;
  const char* effects;
  const char* answers;
};

// clang-format off
const Row kTable[] = {
  // Idle (no bypass proxy made yet)
  {"Idle", "Connect",            "Starting", "make-proxy publish:starting start", ""},
  {"Idle", "Disconnect",         "Idle",     "log", "cmd=done"},
  {"Idle", "Shutdown",           "Idle",     "log", ""},
  {"Idle", "Reconnect",          "Idle",     "log", "cmd=err:service: cannot reconnect in state idle"},
  {"Idle", "SetMode",            "Idle",     "", "cmd=err:service: not running"},
  {"Idle", "EnableFullTunnel",   "Idle",     "log", "cmd=ft:off"},
  {"Idle", "DisableFullTunnel",  "Idle",     "log", "cmd=ft:off"},
  {"Idle", "FullTunnelAnswered", "Idle",     "", "cmd=ft:on"},
  {"Idle", "FullTunnelExpired",  "Idle",     "", ""},
  {"Idle", "NetworkChanged",     "Idle",     "", "cmd=ok"},
  {"Idle", "EngineExited",       "Idle",     "", ""},
  {"Idle", "BypassExited",       "Idle",     "", ""},
  {"Idle", "StartFinished",      "Idle",     "", ""},
  {"Idle", "NetworkDetected",    "Idle",     "", ""},
  {"Idle", "RestartFinished",    "Idle",     "", ""},
  {"Idle", "StopFinished",       "Idle",     "", ""},
  {"Idle",                "ProbeNow",      "Idle",        "log probe", ""},
  {"Idle",                "ProbeProgress", "Idle",        "", ""},
  {"Idle",                "ProbeFinished", "Idle",        "", ""},
  {"Idle",                "ProxySwitched", "Idle",        "publish:idle", ""},
  // Starting
  {"Starting", "Connect",            "Starting",    "log", "cmd=err:service: cannot connect in state starting"},
  {"Starting", "Disconnect",         "Cancelling",  "publish:stopping log cancel", ""},
  {"Starting", "Shutdown",           "Cancelling",  "publish:stopping log cancel", ""},
  {"Starting", "Reconnect",          "Starting",    "log", "cmd=err:service: cannot reconnect in state starting"},
  {"Starting", "SetMode",            "Starting",    "", "cmd=err:service: not running"},
  {"Starting", "EnableFullTunnel",   "Starting",    "log", "cmd=ft:off"},
  {"Starting", "DisableFullTunnel",  "Starting",    "log", "cmd=ft:off"},
  {"Starting", "FullTunnelAnswered", "Starting",    "", "cmd=ft:on"},
  {"Starting", "FullTunnelExpired",  "Starting",    "", ""},
  {"Starting", "NetworkChanged",     "Starting",    "", "cmd=ok"},
  {"Starting", "EngineExited",       "Starting",    "", ""},
  {"Starting", "BypassExited",       "TearingDown", "publish:failed cancel", ""},
  {"Starting", "StartFinished",      "Running",     "cancel publish:running supervise log reset probe", "start=ok"},
  {"Starting", "NetworkDetected",    "Starting",    "", ""},
  {"Starting", "RestartFinished",    "Starting",    "", ""},
  {"Starting", "StopFinished",       "Starting",    "", ""},
  {"Starting",            "ProbeNow",      "Starting",    "log probe", ""},
  {"Starting",            "ProbeProgress", "Starting",    "", ""},
  {"Starting",            "ProbeFinished", "Starting",    "", ""},
  {"Starting",            "ProxySwitched", "Starting",    "publish:starting", ""},
  // Running (full tunnel on)
  {"Running", "Connect",            "Running",     "log", "cmd=err:service: cannot connect in state running"},
  {"Running", "Disconnect",         "Stopping",    "publish:stopping log stop:ft-off", ""},
  {"Running", "Shutdown",           "Stopping",    "publish:stopping log stop:ft-off", ""},
  {"Running", "Reconnect",          "Stopping",    "log publish:stopping stop:ft-off", ""},
  {"Running", "SetMode",            "Running",     "set-mode", ""},
  {"Running", "EnableFullTunnel",   "Running",     "ft-call", ""},
  {"Running", "DisableFullTunnel",  "Running",     "ft-call", ""},
  {"Running", "FullTunnelAnswered", "Running",     "publish:running", "cmd=ft:on"},
  {"Running", "FullTunnelExpired",  "Running",     "publish:running ft-end", ""},
  {"Running", "NetworkChanged",     "Detecting",   "log publish:running detect", ""},
  {"Running", "EngineExited",       "TearingDown", "publish:failed stop", ""},
  {"Running", "BypassExited",       "TearingDown", "publish:failed stop", ""},
  {"Running", "StartFinished",      "Running",     "", ""},
  {"Running", "NetworkDetected",    "Running",     "", ""},
  {"Running", "RestartFinished",    "Running",     "", ""},
  {"Running", "StopFinished",       "Running",     "", ""},
  {"Running",             "ProbeNow",      "Running",     "log probe", ""},
  {"Running",             "ProbeProgress", "Running",     "", ""},
  {"Running",             "ProbeFinished", "Running",     "", ""},
  {"Running",             "ProxySwitched", "Running",     "publish:running", ""},
  // Detecting (full tunnel on; the refresh came from the watcher)
  {"Detecting", "Connect",            "Detecting",  "log", "cmd=err:service: cannot connect in state running"},
  {"Detecting", "Disconnect",         "Cancelling", "publish:stopping log cancel", ""},
  {"Detecting", "Shutdown",           "Cancelling", "publish:stopping log cancel", ""},
  {"Detecting", "Reconnect",          "Cancelling", "log publish:stopping cancel", ""},
  {"Detecting", "SetMode",            "Detecting",  "set-mode", ""},
  {"Detecting", "EnableFullTunnel",   "Detecting",  "ft-call", ""},
  {"Detecting", "DisableFullTunnel",  "Detecting",  "ft-call", ""},
  {"Detecting", "FullTunnelAnswered", "Detecting",  "publish:running", "cmd=ft:on"},
  {"Detecting", "FullTunnelExpired",  "Detecting",  "publish:running ft-end", ""},
  {"Detecting", "NetworkChanged",     "Detecting",  "log log", "cmd=ok"},
  {"Detecting", "EngineExited",       "Detecting",  "", ""},
  {"Detecting", "BypassExited",       "Detecting",  "", ""},
  {"Detecting", "StartFinished",      "Detecting",  "", ""},
  {"Detecting", "NetworkDetected",    "Restarting", "log probe publish:running restart", ""},
  {"Detecting", "RestartFinished",    "Detecting",  "", ""},
  {"Detecting", "StopFinished",       "Detecting",  "", ""},
  {"Detecting",           "ProbeNow",      "Detecting",   "log probe", ""},
  {"Detecting",           "ProbeProgress", "Detecting",   "", ""},
  {"Detecting",           "ProbeFinished", "Detecting",   "", ""},
  {"Detecting",           "ProxySwitched", "Detecting",   "publish:running", ""},
  // Restarting
  {"Restarting", "Connect",            "Restarting", "log", "cmd=err:service: cannot connect in state running"},
  {"Restarting", "Disconnect",         "Cancelling", "publish:stopping log cancel", ""},
  {"Restarting", "Shutdown",           "Cancelling", "publish:stopping log cancel", ""},
  {"Restarting", "Reconnect",          "Cancelling", "log publish:stopping cancel", ""},
  {"Restarting", "SetMode",            "Restarting", "set-mode", ""},
  {"Restarting", "EnableFullTunnel",   "Restarting", "ft-call", ""},
  {"Restarting", "DisableFullTunnel",  "Restarting", "ft-call", ""},
  {"Restarting", "FullTunnelAnswered", "Restarting", "", "cmd=ft:on"},
  {"Restarting", "FullTunnelExpired",  "Restarting", "", ""},
  {"Restarting", "NetworkChanged",     "Restarting", "log log", "cmd=ok"},
  {"Restarting", "EngineExited",       "Restarting", "", ""},
  {"Restarting", "BypassExited",       "Restarting", "", ""},
  {"Restarting", "StartFinished",      "Restarting", "", ""},
  {"Restarting", "NetworkDetected",    "Restarting", "", ""},
  {"Restarting", "RestartFinished",    "Running",    "log cancel publish:running supervise reset", "refresh=ok"},
  {"Restarting", "StopFinished",       "Restarting", "", ""},
  {"Restarting",          "ProbeNow",      "Restarting",  "log probe", ""},
  {"Restarting",          "ProbeProgress", "Restarting",  "", ""},
  {"Restarting",          "ProbeFinished", "Restarting",  "", ""},
  {"Restarting",          "ProxySwitched", "Restarting",  "publish:running", ""},
  // Cancelling a start (a Disconnect waits)
  {"Cancelling(start)", "Connect",            "Cancelling", "log", "cmd=err:service: cannot connect in state stopping"},
  {"Cancelling(start)", "Disconnect",         "Cancelling", "log", ""},
  {"Cancelling(start)", "Shutdown",           "Cancelling", "log", ""},
  {"Cancelling(start)", "Reconnect",          "Cancelling", "log", "cmd=err:service: cannot reconnect in state stopping"},
  {"Cancelling(start)", "SetMode",            "Cancelling", "", "cmd=err:service: not running"},
  {"Cancelling(start)", "EnableFullTunnel",   "Cancelling", "log", "cmd=ft:off"},
  {"Cancelling(start)", "DisableFullTunnel",  "Cancelling", "log", "cmd=ft:off"},
  {"Cancelling(start)", "FullTunnelAnswered", "Cancelling", "", "cmd=ft:on"},
  {"Cancelling(start)", "FullTunnelExpired",  "Cancelling", "", ""},
  {"Cancelling(start)", "NetworkChanged",     "Cancelling", "", "cmd=ok"},
  {"Cancelling(start)", "EngineExited",       "Cancelling", "", ""},
  {"Cancelling(start)", "BypassExited",       "Cancelling", "", ""},
  {"Cancelling(start)", "StartFinished",      "Stopping",   "log cancel publish:stopping stop:ft-off", ""},
  {"Cancelling(start)", "NetworkDetected",    "Cancelling", "", ""},
  {"Cancelling(start)", "RestartFinished",    "Cancelling", "", ""},
  {"Cancelling(start)", "StopFinished",       "Cancelling", "", ""},
  {"Cancelling(start)",   "ProbeNow",      "Cancelling",  "log probe", ""},
  {"Cancelling(start)",   "ProbeProgress", "Cancelling",  "", ""},
  {"Cancelling(start)",   "ProbeFinished", "Cancelling",  "", ""},
  {"Cancelling(start)",   "ProxySwitched", "Cancelling",  "publish:stopping", ""},
  // Cancelling a refresh (a Disconnect waits)
  {"Cancelling(refresh)", "Connect",            "Cancelling", "log", "cmd=err:service: cannot connect in state stopping"},
  {"Cancelling(refresh)", "Disconnect",         "Cancelling", "log", ""},
  {"Cancelling(refresh)", "Shutdown",           "Cancelling", "log", ""},
  {"Cancelling(refresh)", "Reconnect",          "Cancelling", "log", "cmd=err:service: cannot reconnect in state stopping"},
  {"Cancelling(refresh)", "SetMode",            "Cancelling", "", "cmd=err:service: not running"},
  {"Cancelling(refresh)", "EnableFullTunnel",   "Cancelling", "log", "cmd=ft:off"},
  {"Cancelling(refresh)", "DisableFullTunnel",  "Cancelling", "log", "cmd=ft:off"},
  {"Cancelling(refresh)", "FullTunnelAnswered", "Cancelling", "", "cmd=ft:on"},
  {"Cancelling(refresh)", "FullTunnelExpired",  "Cancelling", "", ""},
  {"Cancelling(refresh)", "NetworkChanged",     "Cancelling", "", "cmd=ok"},
  {"Cancelling(refresh)", "EngineExited",       "Cancelling", "", ""},
  {"Cancelling(refresh)", "BypassExited",       "Cancelling", "", ""},
  {"Cancelling(refresh)", "StartFinished",      "Cancelling", "", ""},
  {"Cancelling(refresh)", "NetworkDetected",    "Stopping",   "cancel publish:stopping stop:ft-off", "refresh=ok"},
  {"Cancelling(refresh)", "RestartFinished",    "Stopping",   "log cancel publish:stopping stop:ft-off", "refresh=ok"},
  {"Cancelling(refresh)", "StopFinished",       "Cancelling", "", ""},
  {"Cancelling(refresh)", "ProbeNow",      "Cancelling",  "log probe", ""},
  {"Cancelling(refresh)", "ProbeProgress", "Cancelling",  "", ""},
  {"Cancelling(refresh)", "ProbeFinished", "Cancelling",  "", ""},
  {"Cancelling(refresh)", "ProxySwitched", "Cancelling",  "publish:stopping", ""},
  // Stopping (a Disconnect waits)
  {"Stopping", "Connect",            "Stopping", "log", "cmd=err:service: cannot connect in state stopping"},
  {"Stopping", "Disconnect",         "Stopping", "log", ""},
  {"Stopping", "Shutdown",           "Stopping", "log", ""},
  {"Stopping", "Reconnect",          "Stopping", "log", "cmd=err:service: cannot reconnect in state stopping"},
  {"Stopping", "SetMode",            "Stopping", "", "cmd=err:service: not running"},
  {"Stopping", "EnableFullTunnel",   "Stopping", "log", "cmd=ft:off"},
  {"Stopping", "DisableFullTunnel",  "Stopping", "log", "cmd=ft:off"},
  {"Stopping", "FullTunnelAnswered", "Stopping", "", "cmd=ft:on"},
  {"Stopping", "FullTunnelExpired",  "Stopping", "", ""},
  {"Stopping", "NetworkChanged",     "Stopping", "", "cmd=ok"},
  {"Stopping", "EngineExited",       "Stopping", "", ""},
  {"Stopping", "BypassExited",       "Stopping", "", ""},
  {"Stopping", "StartFinished",      "Stopping", "", ""},
  {"Stopping", "NetworkDetected",    "Stopping", "", ""},
  {"Stopping", "RestartFinished",    "Stopping", "", ""},
  {"Stopping", "StopFinished",       "Idle",     "publish:idle log", "disc=done"},
  {"Stopping",            "ProbeNow",      "Stopping",    "log probe", ""},
  {"Stopping",            "ProbeProgress", "Stopping",    "", ""},
  {"Stopping",            "ProbeFinished", "Stopping",    "", ""},
  {"Stopping",            "ProxySwitched", "Stopping",    "publish:stopping", ""},
  // TearingDown (its stop runs)
  {"TearingDown", "Connect",            "TearingDown", "", ""},
  {"TearingDown", "Disconnect",         "TearingDown", "", ""},
  {"TearingDown", "Shutdown",           "TearingDown", "", ""},
  {"TearingDown", "Reconnect",          "TearingDown", "log", "cmd=err:service: cannot reconnect in state failed"},
  {"TearingDown", "SetMode",            "TearingDown", "", "cmd=err:service: not running"},
  {"TearingDown", "EnableFullTunnel",   "TearingDown", "log", "cmd=ft:off"},
  {"TearingDown", "DisableFullTunnel",  "TearingDown", "log", "cmd=ft:off"},
  {"TearingDown", "FullTunnelAnswered", "TearingDown", "", "cmd=ft:on"},
  {"TearingDown", "FullTunnelExpired",  "TearingDown", "", ""},
  {"TearingDown", "NetworkChanged",     "TearingDown", "", "cmd=ok"},
  {"TearingDown", "EngineExited",       "TearingDown", "", ""},
  {"TearingDown", "BypassExited",       "TearingDown", "", ""},
  {"TearingDown", "StartFinished",      "TearingDown", "", ""},
  {"TearingDown", "NetworkDetected",    "TearingDown", "", ""},
  {"TearingDown", "RestartFinished",    "TearingDown", "", ""},
  {"TearingDown", "StopFinished",       "Failed",      "publish:failed", ""},
  {"TearingDown",         "ProbeNow",      "TearingDown", "log probe", ""},
  {"TearingDown",         "ProbeProgress", "TearingDown", "", ""},
  {"TearingDown",         "ProbeFinished", "TearingDown", "", ""},
  {"TearingDown",         "ProxySwitched", "TearingDown", "publish:failed", ""},
  // Failed (the bypass proxy exists)
  {"Failed", "Connect",            "Starting", "publish:starting start", ""},
  {"Failed", "Disconnect",         "Failed",   "log", "cmd=done"},
  {"Failed", "Shutdown",           "Failed",   "log", ""},
  {"Failed", "Reconnect",          "Failed",   "log", "cmd=err:service: cannot reconnect in state failed"},
  {"Failed", "SetMode",            "Failed",   "", "cmd=err:service: not running"},
  {"Failed", "EnableFullTunnel",   "Failed",   "log", "cmd=ft:off"},
  {"Failed", "DisableFullTunnel",  "Failed",   "log", "cmd=ft:off"},
  {"Failed", "FullTunnelAnswered", "Failed",   "", "cmd=ft:on"},
  {"Failed", "FullTunnelExpired",  "Failed",   "", ""},
  {"Failed", "NetworkChanged",     "Failed",   "", "cmd=ok"},
  {"Failed", "EngineExited",       "Failed",   "", ""},
  {"Failed", "BypassExited",       "Failed",   "", ""},
  {"Failed", "StartFinished",      "Failed",   "", ""},
  {"Failed", "NetworkDetected",    "Failed",   "", ""},
  {"Failed", "RestartFinished",    "Failed",   "", ""},
  {"Failed", "StopFinished",       "Failed",   "", ""},
  {"Failed",              "ProbeNow",      "Failed",      "log probe", ""},
  {"Failed",              "ProbeProgress", "Failed",      "", ""},
  {"Failed",              "ProbeFinished", "Failed",      "", ""},
  {"Failed",              "ProxySwitched", "Failed",      "publish:failed", ""},
};
// clang-format on

TEST(TransitionTableTest, EveryPhaseMeetsEveryCommand) {
  // Maps a fixture's name to the commands it met. The inner set drops duplicates, so repeating a
  // row cannot make up for a missing one.
  std::map<std::string, std::set<std::string>> covered;
  for (const Row& row : kTable) {
    SCOPED_TRACE(std::string(row.phase) + " x " + row.command);
    // A fresh World per row keeps replies of earlier rows out of the answers.
    World w;
    Model model = w.In(row.phase);
    // The model was built in a statement of its own because the order of argument evaluation is
    // unspecified. This way the fixture's replies are registered before "cmd", and the answers
    // come out in a fixed order.
    Transition t = Step(std::move(model), w.Make(row.command));
    EXPECT_EQ(PhaseName(t.next.phase), row.next);
    // Has to stay ahead of the next check, since describing the effects is what runs the answers.
    EXPECT_EQ(Describe(t.effects), row.effects);
    EXPECT_EQ(w.replies.Answered(), row.answers);
    // Whatever a phase shows is what its last publication said.
    for (auto it = t.effects.rbegin(); it != t.effects.rend(); ++it) {
      // The search runs backwards because a step may publish more than once, as in "publish:idle
      // log publish:failed", and just the last one has to agree with the phase reached. A step
      // that publishes nothing passes without a check.
      if (auto* p = std::get_if<effect::Publish>(&*it)) {
        EXPECT_EQ(p->status.State, ShownAs(t.next.phase));
        break;
      }
    }
    covered[row.phase].insert(row.command);
  }
  // Every pair is in the table: 10 phase fixtures x 20 commands.
  EXPECT_EQ(covered.size(), 10u);
  // The expected number comes from the Command variant itself, so a new command fails here for all
  // ten fixtures until its rows are written. With 20 commands the table needs 200 distinct pairs.
  for (const auto& [phase, commands] : covered) {
    EXPECT_EQ(commands.size(), std::variant_size_v<Command>) << phase;
  }
}

// ---- the paths the table's single steps make up ----

TEST(TransitionTableTest, TheStatusIsCompleteInEveryPhase) {
  World w;
  // Show() derives the status from the phase alone, with no effects involved. The end appears
  // twice in the result: as whole seconds in the status, and as the full time_point beside it.
  auto shown = Show(w.In("Running").phase);
  EXPECT_EQ(shown.status.State, State::kRunning);
  EXPECT_TRUE(shown.status.FullTunnelOn);
  EXPECT_EQ(shown.status.FullTunnelEnd, 1'900'000'000);
  EXPECT_EQ(shown.full_tunnel.EndTime, kEnd);
  EXPECT_TRUE(shown.status.ErrorMessage.empty());

  // Stopping keeps showing the full tunnel until the stop is over.
  EXPECT_TRUE(Show(w.In("Cancelling(refresh)").phase).status.FullTunnelOn);
  // Failed carries its reason, also while the connection is still being torn down.
  EXPECT_EQ(Show(w.In("Failed").phase).status.ErrorMessage, "boom");
  // TearingDown already shows as failed with the reason it was entered with, although the stop is
  // still running. The full tunnel is off from the same moment, unlike in a stop that was asked
  // for.
  EXPECT_EQ(Show(w.In("TearingDown").phase).status.ErrorMessage, "singbox: exited: signal: killed");
  EXPECT_FALSE(Show(w.In("TearingDown").phase).status.FullTunnelOn);
  // These fixtures have neither a full tunnel nor an error, so each field must read as its empty
  // value. Restarting is among them because its full tunnel went with the old engine.
  for (const char* p : {"Idle", "Starting", "Restarting", "Stopping"}) {
    auto s = Show(w.In(p).phase).status;
    EXPECT_FALSE(s.FullTunnelOn) << p;
    EXPECT_EQ(s.FullTunnelEnd, 0) << p;
    EXPECT_TRUE(s.ErrorMessage.empty()) << p;
  }
}

TEST(TransitionTableTest, AFailedStartOrAnExitCarriesItsReasonIntoFailed) {
  // One World serves several unrelated steps here: In() builds a new model each time, and "start"
  // is the one reply whose text is checked.
  World w;
  // The failure carries two errors: a longer one with the prefix "singbox start:" and a plain one.
  // The checks below expect the plain one both in the status and in the caller's answer.
  Transition t =
      Step(w.In("Starting"),
           command::StartFinished{std::unexpected(StartFailure{
               Error("singbox start: readiness check: boom"), Error("readiness check: boom")})});
  Describe(t.effects);
  ASSERT_EQ(PhaseName(t.next.phase), "Failed");
  EXPECT_EQ(Show(t.next.phase).status.ErrorMessage, "readiness check: boom");
  EXPECT_EQ(w.replies.Answered(), "start=err:readiness check: boom");

  // An exit leads through TearingDown, so the reason must be visible before the stop and survive
  // StopFinished into Failed. Both points are checked.
  t = Step(w.In("Running"), w.Make("EngineExited"));
  EXPECT_EQ(Show(t.next.phase).status.ErrorMessage, "singbox: exited: exit status 1");
  t = Step(std::move(t.next), command::StopFinished{});
  EXPECT_EQ(PhaseName(t.next.phase), "Failed");
  EXPECT_EQ(Show(t.next.phase).status.ErrorMessage, "singbox: exited: exit status 1");

  // A new Connect clears the reason.
  t = Step(std::move(t.next), w.Make("Connect"));
  EXPECT_TRUE(Show(t.next.phase).status.ErrorMessage.empty());
}

// Two Connects and a Disconnect arrive while the stop runs, and StopFinished settles them in one
// step. The Disconnect is taken first: at Failed it has nothing to stop, so it is logged and done.
// The first Connect then starts the connection, and the second finds a start under way and is
// refused.
TEST(TransitionTableTest, CommandsHeldWhileTearingDownAreTakenOnAtFailed) {
  World w;
  Model m = w.In("TearingDown");
  m = Step(std::move(m), command::Connect{Context::Background(), w.replies.Res("first")}).next;
  m = Step(std::move(m), command::Connect{Context::Background(), w.replies.Res("second")}).next;
  m = Step(std::move(m), command::Disconnect{w.replies.Void("disc")}).next;
  EXPECT_EQ(w.replies.Answered(), "");
  Transition t = Step(std::move(m), command::StopFinished{});
  // In order: "publish:failed" for the end of the teardown, "log" for the Disconnect,
  // "publish:starting start" for the first Connect, and "log" for the refused second one. There is
  // no "make-proxy", as the fixture already has a proxy.
  EXPECT_EQ(Describe(t.effects), "publish:failed log publish:starting start log");
  EXPECT_EQ(PhaseName(t.next.phase), "Starting");
  // "first" is missing because its start is still running. "second" comes before "disc" because it
  // was registered earlier, not because it was answered earlier.
  EXPECT_EQ(w.replies.Answered(),
            "second=err:service: cannot connect in state starting, disc=done");
}

// The Disconnect moves Starting to Cancelling, the failed start moves that to Stopping, and
// StopFinished publishes idle and then failed in one step. Whoever disconnected gets the idle they
// waited for, and the cancelled Connect's error stays visible as the final state.
TEST(TransitionTableTest, ACancelledStartFailsAfterIdle) {
  World w;
  Model m = w.In("Starting");
  m = Step(std::move(m), command::Disconnect{w.replies.Void("disc")}).next;
  Transition t = Step(std::move(m),
                      command::StartFinished{std::unexpected(StartFailure{
                          Error("singbox start: context canceled"), Error("context canceled")})});
  Describe(t.effects);
  t = Step(std::move(t.next), command::StopFinished{});
  EXPECT_EQ(Describe(t.effects), "publish:idle log publish:failed");
  EXPECT_EQ(PhaseName(t.next.phase), "Failed");
  EXPECT_EQ(w.replies.Answered(), "start=err:context canceled, disc=done");
  EXPECT_EQ(Show(t.next.phase).status.ErrorMessage, "context canceled");
}

// Follows the Reconnect's reply through three paths: carried out after a plain stop, dropped by a
// Disconnect during that stop, and carried out after a refresh that had to end first.
TEST(TransitionTableTest, AReconnectStartsAgainOnceStoppedAndADisconnectDropsIt) {
  World w;
  // Reconnect keeps its reply in the Stopping phase and gives no answer yet. It is answered once
  // the new start has come up, which is why "cmd=ok" appears only after StartFinished.
  Transition t = Step(w.In("Running"), w.Make("Reconnect"));
  t = Step(std::move(t.next), command::StopFinished{});
  // No idle in between: the connection is down only for as long as the stop takes.
  EXPECT_EQ(Describe(t.effects), "publish:starting start");
  t = Step(std::move(t.next), w.Make("StartFinished"));
  Describe(t.effects);
  EXPECT_EQ(PhaseName(t.next.phase), "Running");
  EXPECT_EQ(w.replies.Answered(), "cmd=ok");

  World d;
  t = Step(d.In("Running"), d.Make("Reconnect"));
  // The Disconnect takes the place of the pending Reconnect, whose caller hears "context canceled"
  // at once rather than after the stop. With the Reconnect gone, StopFinished ends in Idle instead
  // of Starting.
  t = Step(std::move(t.next), command::Disconnect{d.replies.Void("disc")});
  Describe(t.effects);
  EXPECT_EQ(d.replies.Answered(), "cmd=err:context canceled");
  t = Step(std::move(t.next), command::StopFinished{});
  Describe(t.effects);
  EXPECT_EQ(PhaseName(t.next.phase), "Idle");
  EXPECT_EQ(d.replies.Answered(), "cmd=err:context canceled, disc=done");

  // From a refresh: the refresh ends first, then the stop, then the start.
  World r;
  // Detecting goes to Cancelling first, because the detection is still running. Its result ends
  // the refresh and begins the stop, even though the network it found is a different one: no
  // restart is started on the way.
  t = Step(r.In("Detecting"), r.Make("Reconnect"));
  t = Step(std::move(t.next), r.Make("NetworkDetected"));
  EXPECT_EQ(Describe(t.effects), "cancel publish:stopping stop:ft-off");
  t = Step(std::move(t.next), command::StopFinished{});
  EXPECT_EQ(PhaseName(t.next.phase), "Starting");
}

TEST(TransitionTableTest, ExitsDuringARefreshAreJudgedWhenItEnds) {
  // The engine exits while the network is detected, and the network has not changed: it fails.
  World w;
  // While a refresh runs, an exit is only recorded and has no effects, since the refresh may
  // replace that engine anyway.
  Model m = w.In("Detecting");
  m = Step(std::move(m), w.Make("EngineExited")).next;
  // The detected network equals the connection's own, so there is no restart. The refresh first
  // ends as "log publish:running cancel", and then the recorded exit is judged, which adds
  // "publish:failed stop". The refresh's caller hears ok, because the refresh itself did not fail.
  Transition t = Step(std::move(m), command::NetworkDetected{kNet});
  EXPECT_EQ(Describe(t.effects), "log publish:running cancel publish:failed stop");
  EXPECT_EQ(PhaseName(t.next.phase), "TearingDown");
  EXPECT_EQ(w.replies.Answered(), "refresh=ok");

  // The network changed: the engine that exited is replaced anyway.
  World c;
  // With kOtherNet the engine is restarted, and the recorded exit belongs to the one that was
  // replaced. It must not bring down the connection that runs on the new engine.
  m = Step(c.In("Detecting"), c.Make("EngineExited")).next;
  m = Step(std::move(m), c.Make("NetworkDetected")).next;
  t = Step(std::move(m), c.Make("RestartFinished"));
  Describe(t.effects);
  EXPECT_EQ(PhaseName(t.next.phase), "Running");

  // The bypass proxy exits during the restart: the connection fails once the restart is over.
  World b;
  // A restart replaces the engine but not the proxy, so this exit still counts when the restart
  // has worked. Instead of "publish:running supervise reset" the step goes straight to
  // "publish:failed stop".
  m = Step(b.In("Restarting"), b.Make("BypassExited")).next;
  t = Step(std::move(m), b.Make("RestartFinished"));
  EXPECT_EQ(Describe(t.effects), "log cancel publish:failed stop");
  EXPECT_EQ(Show(t.next.phase).status.ErrorMessage, "byedpi: exited: exit status 1");
}

TEST(TransitionTableTest, OnlyTheFullTunnelInForceChanges) {
  World w;
  // A stale expiry (the end was moved since) and an answer from an engine that has been replaced
  // change nothing.
  Transition t = Step(w.In("Running"), command::FullTunnelExpired{kEnd - 1s});
  EXPECT_EQ(Describe(t.effects), "");
  // new_engine is not the one the connection runs on, so the full tunnel stays on although the
  // answer says off. The caller still gets that answer as it came, because somebody is waiting for
  // it.
  t = Step(w.In("Running"),
           command::FullTunnelAnswered{w.new_engine, FullTunnel{}, w.replies.Tunnel("late")});
  EXPECT_EQ(Describe(t.effects), "");
  EXPECT_TRUE(Show(t.next.phase).status.FullTunnelOn);
  EXPECT_EQ(w.replies.Answered(), "late=ft:off");

  // An answer moves the end, and the timer follows it.
  t = Step(w.In("Running"), w.Make("FullTunnelAnswered"));
  // FullTunnelEnd() gives the end now in force, here 300 seconds later than the fixture's. The
  // expiry that follows names this new end and therefore counts, after which there is no end left
  // to wait for.
  EXPECT_EQ(FullTunnelEnd(t.next.phase), kEnd + 300s);
  t = Step(std::move(t.next), command::FullTunnelExpired{kEnd + 300s});
  EXPECT_EQ(FullTunnelEnd(t.next.phase), std::nullopt);
  EXPECT_FALSE(Show(t.next.phase).status.FullTunnelOn);

  // A restart ends it with the old engine, and says so.
  t = Step(w.In("Detecting"), w.Make("NetworkDetected"));
  EXPECT_FALSE(Show(t.next.phase).status.FullTunnelOn);
  EXPECT_EQ(FullTunnelEnd(t.next.phase), std::nullopt);
}

TEST(TransitionTableTest, AfterAShutdownHasBegunConnectsAreRefused) {
  World w;
  Model m = w.In("Running");
  // Besides moving the phase to Stopping, a shutdown sets a flag in the model that later steps
  // carry along. The flag changes the answer to a Connect: "service: shut down" instead of the
  // "cannot connect in state stopping" an ordinary stop gives.
  m = Step(std::move(m), w.Make("Shutdown")).next;
  EXPECT_TRUE(m.shutdown);
  Transition t = Step(std::move(m), command::Connect{Context::Background(), w.replies.Res("late")});
  Describe(t.effects);
  EXPECT_EQ(w.replies.Answered(), "late=err:service: shut down");
  // Held connects are refused too, so that the teardown ends the owner.
  World d;
  m = Step(d.In("TearingDown"), command::Connect{Context::Background(), d.replies.Res("held")})
          .next;
  // The Connect held since the teardown is refused as soon as the shutdown arrives. Left in the
  // list, it would be taken on after StopFinished and start a new connection, as in the test of
  // held commands; here the phase stays Failed.
  t = Step(std::move(m), d.Make("Shutdown"));
  Describe(t.effects);
  EXPECT_EQ(d.replies.Answered(), "held=err:service: shut down");
  t = Step(std::move(t.next), command::StopFinished{});
  EXPECT_EQ(PhaseName(t.next.phase), "Failed");
}

// ---- the search for a working bypass strategy ----

// The strategy and probe a transition's last publication shows.
StrategyStatus LastShown(const std::vector<Effect>& effects) {
  // Searches from the back for the last publication, since that is what an observer is left with.
  // Finding none is a test failure, and the empty status returned then just lets the test go on.
  for (auto it = effects.rbegin(); it != effects.rend(); ++it) {
    if (auto* p = std::get_if<effect::Publish>(&*it)) return p->status.Strategy;
  }
  ADD_FAILURE() << "nothing published";
  return {};
}

// Models a start that came up on "net-a" with new_engine. A remembered start runs kSecond and any
// other runs kFirst, so the title alone shows which case was taken. Probing turned off is passed
// on separately and does not change the strategy.
command::StartFinished CameUp(World& w, bool remembered, bool probe_off) {
  return command::StartFinished{Started{.info = kNet,
                                        .engine = w.new_engine,
                                        .watcher = nullptr,
                                        .network_id = "net-a",
                                        .strategy = remembered ? kSecond : kFirst,
                                        .remembered = remembered,
                                        .probe_off = probe_off}};
}

// Gives the id of the first probe the step asks for, or 0 if it asks for none. Reports must carry
// this id to count, so tests read it here before they send progress or an end.
std::uint64_t ProbeId(const std::vector<Effect>& effects) {
  for (const auto& e : effects) {
    if (auto* p = std::get_if<effect::Probe>(&e)) return p->id;
  }
  return 0;
}

TEST(StrategyProbeTransitionTest, AStartThatCameUpShowsWhatItRunsAndWhetherItProbes) {
  // A start either probes, uses what it remembers, or does neither because probing is off. The row
  // states the effects, the probe state shown and the title of the strategy that runs.
  struct Case {
    const char* name;
    bool remembered;
    bool probe_off;
    const char* effects;
    ProbeState probe;
    const char* title;
  };
  const Case cases[] = {
      {"unknown network", false, false, "cancel publish:running supervise log reset probe",
       ProbeState::kNone, "First"},
      {"remembered network", true, false, "cancel publish:running supervise log reset",
       ProbeState::kRemembered, "Second"},
      {"probing off", false, true, "cancel publish:running supervise log reset", ProbeState::kOff,
       "First"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    Transition t = Step(w.In("Starting"), CameUp(w, c.remembered, c.probe_off));
    EXPECT_EQ(Describe(t.effects), c.effects);
    const StrategyStatus shown = LastShown(t.effects);
    EXPECT_EQ(shown.Probe, c.probe);
    EXPECT_EQ(shown.Title, c.title);
    EXPECT_EQ(t.next.network_id, "net-a");
    // The model and the effects have to agree: it holds a probe exactly when the step also asks
    // for one. Otherwise reports would be dropped, or a probe would be awaited that nobody runs.
    EXPECT_EQ(t.next.probe.has_value(), std::string(c.effects).ends_with("probe"));
  }
}

TEST(StrategyProbeTransitionTest, AFoundStrategyIsRememberedAndSwitchedTo) {
  World w;
  Transition t = Step(w.In("Starting"), CameUp(w, false, false));
  const std::uint64_t id = ProbeId(t.effects);
  ASSERT_NE(id, 0u);
  Describe(t.effects);  // answers the start
  // A caller joins before the probe has begun: answered once it has.
  t = Step(std::move(t.next),
           command::ProbeNow{std::make_shared<ResultFeed>(8), w.replies.Res("rpc")});
  EXPECT_EQ(Describe(t.effects), "") << "no second probe";
  EXPECT_EQ(w.replies.Answered(), "start=ok");
  // Zero of two tried and no result is the report that the probe has begun. It answers the waiting
  // caller and shows the total, but there is no result yet to put into the feed.
  t = Step(std::move(t.next), command::ProbeProgress{id, 0, 2, std::nullopt});
  EXPECT_EQ(Describe(t.effects), "publish:running");
  EXPECT_EQ(w.replies.Answered(), "start=ok, rpc=ok");
  EXPECT_EQ(LastShown(t.effects).Probe, ProbeState::kRunning);
  EXPECT_EQ(LastShown(t.effects).Total, 2);

  // This report carries a result, so "feed" comes before the publication. The caller was answered
  // by the report before it and gets no second answer.
  t = Step(std::move(t.next),
           command::ProbeProgress{id, 1, 2, StrategyResult{"First", false, "reset", 10, false}});
  EXPECT_EQ(Describe(t.effects), "feed publish:running");
  EXPECT_EQ(LastShown(t.effects).Tried, 1);
  // A report of another probe changes nothing.
  t = Step(std::move(t.next), command::ProbeProgress{id + 1, 2, 2, std::nullopt});
  EXPECT_EQ(Describe(t.effects), "");

  // The end brings the found strategy. It is remembered and the proxy is told to switch, then the
  // probe is cancelled and its feeds closed, and the publication comes last.
  t = Step(std::move(t.next), command::ProbeFinished{.probe = id,
                                                     .end = ProbeEnd::kDone,
                                                     .reason = {},
                                                     .network_id = "net-a",
                                                     .chosen = kSecond,
                                                     .first = kFirst,
                                                     .tried = 2,
                                                     .total = 2});
  EXPECT_EQ(Describe(t.effects),
            "log feed remember:Second switch:Second cancel close-feeds publish:running");
  EXPECT_EQ(LastShown(t.effects).Probe, ProbeState::kFound);
  EXPECT_EQ(LastShown(t.effects).Title, "First") << "until the proxy has switched";
  // The probe is over with this step, although the switch it asked for is still to be confirmed.
  EXPECT_FALSE(t.next.probe);

  // The first strategy is the one asked for and the second is what the proxy now runs. They are
  // equal here as the switch worked; the shown title and command follow the second.
  t = Step(std::move(t.next), command::ProxySwitched{kSecond, kSecond, Ok(), ProbeState::kFound});
  EXPECT_EQ(LastShown(t.effects).Title, "Second");
  EXPECT_EQ(LastShown(t.effects).Command, "-d1");
  EXPECT_EQ(LastShown(t.effects).Probe, ProbeState::kFound);
}

// Each case starts from the same request in Idle and differs in how the probe ends. A probe that
// ran and found nothing still answers ok, while one that was turned off or cancelled before it
// began answers with an error.
TEST(StrategyProbeTransitionTest, HowAProbeEndsIsShownAndTheCallersHearIt) {
  struct Case {
    const char* name;
    command::ProbeFinished finished;
    const char* effects;
    const char* answers;
    ProbeState probe;
  };
  const Case cases[] = {
      {"none passed",
       {.probe = 1,
        .end = ProbeEnd::kDone,
        .reason = {},
        .network_id = "net-a",
        .chosen = std::nullopt,
        .first = kFirst,
        .tried = 2,
        .total = 2},
       "log feed cancel close-feeds publish:idle",
       "rpc=ok",
       ProbeState::kNonePassed},
      {"probing off",
       {.probe = 1, .end = ProbeEnd::kOff, .reason = "service: probing is turned off"},
       "log cancel close-feeds publish:idle",
       "rpc=err:service: probing is turned off",
       ProbeState::kOff},
      {"cancelled",
       {.probe = 1, .end = ProbeEnd::kCancelled},
       "cancel close-feeds publish:idle",
       "rpc=err:service: the probe was cancelled",
       ProbeState::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Asked for while idle: the probe finds the network itself.
    Transition t = Step(w.In("Idle"),
                        command::ProbeNow{std::make_shared<ResultFeed>(8), w.replies.Res("rpc")});
    // A fresh model gives its first probe the id 1, which the cases above rely on when they name
    // .probe = 1.
    ASSERT_EQ(ProbeId(t.effects), 1u);
    EXPECT_EQ(w.replies.Answered(), "") << "answered once it runs, or is refused";
    // The case is const and the command is moved into the step, so it is copied first.
    command::ProbeFinished finished = c.finished;
    t = Step(std::move(t.next), std::move(finished));
    EXPECT_EQ(Describe(t.effects), c.effects);
    EXPECT_EQ(w.replies.Answered(), c.answers);
    EXPECT_EQ(LastShown(t.effects).Probe, c.probe);
    EXPECT_FALSE(t.next.probe);
    // Uses the id of the probe that has just ended. The model holds no probe any more, so not even
    // the right number makes the report count.
    Transition late = Step(std::move(t.next), command::ProbeProgress{1, 1, 2, std::nullopt});
    EXPECT_EQ(Describe(late.effects), "") << "its late reports change nothing";
  }
}

// The probe goes before the connection does: "log cancel close-feeds" ends it, and
// "publish:stopping log stop:ft-off" is the usual stop of a running connection. The caller waiting
// for the probe to begin hears that it was cancelled.
TEST(StrategyProbeTransitionTest, DisconnectAndShutdownCancelTheProbe) {
  World w;
  Transition t = Step(w.In("Starting"), CameUp(w, false, false));
  Describe(t.effects);
  auto feed = std::make_shared<ResultFeed>(8);
  t = Step(std::move(t.next), command::ProbeNow{feed, w.replies.Res("rpc")});
  t = Step(std::move(t.next), command::Disconnect{w.replies.Void("disc")});
  EXPECT_EQ(Describe(t.effects), "log cancel close-feeds publish:stopping log stop:ft-off");
  EXPECT_EQ(w.replies.Answered(), "start=ok, rpc=err:service: the probe was cancelled");
  EXPECT_FALSE(t.next.probe);
  EXPECT_EQ(LastShown(t.effects).Probe, ProbeState::kNone);

  // After a shutdown has begun, a request is refused at once.
  World d;
  Model m = Step(d.In("Running"), d.Make("Shutdown")).next;
  // The refusal is an answer and nothing else: no probe effect, and no words in the description.
  t = Step(std::move(m), command::ProbeNow{std::make_shared<ResultFeed>(8), d.replies.Res("late")});
  EXPECT_EQ(Describe(t.effects), "");
  EXPECT_EQ(d.replies.Answered(), "late=err:service: shut down");
  // And when the owner has ended, the feed is closed with the refusal.
  auto closed = std::make_shared<ResultFeed>(8);
  // Refuse() stands in for Step() once the owner takes no more commands, and gives the effects
  // that turn the caller away. Describing them runs the answer, so "after" joins "late" in the
  // list.
  auto refused = Refuse(command::ProbeNow{closed, d.replies.Res("after")}, State::kIdle);
  EXPECT_EQ(Describe(refused), "close-feeds");
  EXPECT_EQ(d.replies.Answered(), "late=err:service: shut down, after=err:service: shut down");
}

// Five situations: a network whose strategy is remembered, a late report from the probe it
// replaced, an unknown network, probing turned off, and a remembered strategy that the proxy does
// not accept.
TEST(StrategyProbeTransitionTest, ANetworkChangeUsesTheRememberedStrategyOrProbesAgain) {
  // A known network: its strategy is switched to, and the probe for the old network goes.
  World w;
  Transition t = Step(w.In("Starting"), CameUp(w, false, false));
  const std::uint64_t old_probe = ProbeId(t.effects);
  // No reply is attached, as nobody waits for this refresh. The step has to cope with the null
  // pointer when the refresh ends.
  t = Step(std::move(t.next), command::NetworkChanged{true, nullptr});
  // The values are the network, its id, the remembered strategy and whether probing is off. The
  // "cancel" here ends the probe for "net-a"; the restart follows in the same step because the
  // network itself is a different one.
  t = Step(std::move(t.next), command::NetworkDetected{kOtherNet, "net-b", kSecond, false});
  EXPECT_EQ(Describe(t.effects), "log log cancel switch:Second publish:running restart");
  EXPECT_EQ(LastShown(t.effects).Probe, ProbeState::kRemembered);
  EXPECT_EQ(t.next.network_id, "net-b");
  EXPECT_FALSE(t.next.probe);
  // This end names a strategy that passed on the old network. Taking it on would remember kFirst
  // and switch away from the strategy of "net-b", so the old id has to be ignored.
  Transition late =
      Step(std::move(t.next),
           command::ProbeFinished{.probe = old_probe, .end = ProbeEnd::kDone, .chosen = kFirst});
  EXPECT_EQ(Describe(late.effects), "") << "the old network's probe no longer counts";

  // An unknown one: a new probe.
  World u;
  // Nothing is remembered for "net-c", so a probe is asked for, and it takes the new network's id.
  // A strategy it finds is then remembered for that network and not for the one before.
  t = Step(u.In("Detecting"), command::NetworkDetected{kOtherNet, "net-c", std::nullopt, false});
  EXPECT_EQ(Describe(t.effects), "log probe publish:running restart");
  ASSERT_TRUE(t.next.probe);
  EXPECT_EQ(t.next.probe->network_id, "net-c");

  // With probing off, nothing runs and the status says so.
  World o;
  // Differs from the step before only in the last value. The restart still takes place, as it
  // depends on the changed network and not on probing.
  t = Step(o.In("Detecting"), command::NetworkDetected{kOtherNet, "net-c", std::nullopt, true});
  EXPECT_EQ(Describe(t.effects), "log publish:running restart");
  EXPECT_EQ(LastShown(t.effects).Probe, ProbeState::kOff);

  // A remembered strategy the proxy refuses (no longer in the list): a probe instead.
  World r;
  Model m = r.In("Running");
  // The proxy was asked for kSecond, failed, and still runs kFirst. The status shows kFirst, and a
  // probe starts because the remembered strategy is of no use here.
  t = Step(std::move(m),
           command::ProxySwitched{kSecond, kFirst, Fail(Error("byedpi: switch: not in the list")),
                                  ProbeState::kRemembered});
  EXPECT_EQ(Describe(t.effects), "log probe publish:running");
  EXPECT_EQ(LastShown(t.effects).Title, "First");
}

TEST(StrategyProbeTransitionTest, AnExitedProxyShowsNoStrategy) {
  World w;
  // Starts with a remembered strategy, so a title is known to be shown and no probe is running
  // when the proxy exits.
  Transition t = Step(w.In("Starting"), CameUp(w, true, false));
  EXPECT_EQ(LastShown(t.effects).Title, "Second");
  // Once the proxy has exited no strategy is in effect, so the publication of the failure must
  // clear both title and command instead of repeating the last ones.
  t = Step(std::move(t.next), w.Make("BypassExited"));
  EXPECT_EQ(LastShown(t.effects).Title, "");
  EXPECT_EQ(LastShown(t.effects).Command, "");
}

}  // namespace
}  // namespace orvel::service::test
