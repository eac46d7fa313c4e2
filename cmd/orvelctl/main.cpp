// orvelctl: the command-line client of Orvel VPN. It speaks to the service only through what the
// desktop program uses: the control channel found through service.json, and the config store for
// the settings (through App, so that validation, error codes and the reconnect of a running tunnel
// are the window's).
//
// Exit codes: 0 success, 1 failure, 2 service not reachable, 64 usage.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/platform.h"
#include "base/context.h"
#include "base/file.h"
#include "base/full_tunnel.h"
#include "base/state.h"
#include "base/status_update.h"
#include "config/data_dir.h"
#include "config/keys.h"
#include "config/store.h"
#include "ipc/client.h"
#include "ipc/wire_time.h"
#include "logexport/logexport.h"
#include "logger/logger.h"
#include "terminal.h"

namespace orvel::ctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUnreachable = 2;
constexpr int kExitUsage = 64;

constexpr auto kCallDeadline = 5s;
constexpr auto kSnapshotWait = 5s;
constexpr auto kConnectWait = 45s;  // the service's own connect deadline is 30 s
constexpr auto kDisconnectWait = 20s;
constexpr auto kConfirmWait = 10s;    // --no-wait: until the service has taken the request
constexpr auto kTurboWait = 30s;      // includes turbo's automatic connect (15 s)
constexpr auto kReconnectWait = 60s;  // settings: disconnect, wait for idle, connect
constexpr auto kServiceStartWait = 20s;
constexpr auto kPoll = 100ms;
constexpr auto kDrainTime = 400ms;

// --- Output ---

struct Output {
  bool as_json = false;
  bool colour = false;

  std::string Paint(std::string_view text, const char* code) const {
    if (!colour) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
  }
  std::string StateText(const std::string& state) const {
    if (state == "running") return Paint(state, "32");
    if (state == "failed") return Paint(state, "31");
    if (state == "starting" || state == "stopping") return Paint(state, "33");
    return state;
  }
  // "label:   value", labels aligned to `width`.
  void Field(std::string_view label, std::string_view value, std::size_t width = 12) const {
    std::string head = std::string(label) + ":";
    if (head.size() < width) head.resize(width, ' ');
    std::cout << Paint(head, "1") << value << "\n";
  }
  void Json(const json& value) const { std::cout << value.dump() << "\n" << std::flush; }
};

// One line on standard error; returns `code`.
int Problem(int code, std::string_view message) {
  std::cerr << "orvelctl: " << message << "\n";
  return code;
}

std::string LocalTime(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Remaining(std::int64_t end_unix) {
  const std::int64_t left = std::max<std::int64_t>(0, end_unix - NowUnix());
  return fmt::format("{}:{:02} left", left / 60, left % 60);
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// --- The environment: data directory, store, logger ---

struct Env {
  fs::path base_dir;
  std::shared_ptr<config::Store> store;  // may be null when it cannot be opened
  std::string store_error;
  logger::LoggerPtr logger;
  Output out;
};

// App's own log lines go to standard error with --verbose, else nowhere (the CLI prints what
// matters itself, and the files belong to the programs that own them).
logger::LoggerPtr MakeLogger(bool verbose) {
  std::shared_ptr<spdlog::logger> impl;
  if (verbose) {
    impl =
        std::make_shared<spdlog::logger>("cli", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    impl->set_level(spdlog::level::debug);
    impl->set_pattern("%H:%M:%S.%e %l %v");
  } else {
    impl = std::make_shared<spdlog::logger>("cli");
    impl->set_level(spdlog::level::off);
  }
  return std::make_shared<logger::Logger>(impl);
}

// The store, or a one-line problem naming what to do.
std::optional<int> NeedStore(const Env& env) {
  if (env.store) return std::nullopt;
  std::string text =
      "cannot use the data directory " + env.base_dir.string() + ": " + env.store_error;
  if (Contains(env.store_error, "ermission denied") ||
      Contains(env.store_error, "ccess is denied")) {
    text += "; " + std::string(kAccessHint);
  }
  return Problem(kExitFailed, text);
}

// --- The service ---

// A one-line explanation of a failed discovery or call, with what to do.
int Unreachable(const Error& error) {
  const std::string& text = error.message();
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

Result<std::shared_ptr<ipc::Client>> Dial(const Env& env) {
  auto client = ipc::DiscoverAndConnect(env.base_dir);
  if (!client) return Fail(client.error());
  return std::shared_ptr<ipc::Client>(std::move(*client));
}

// A call context with the CLI's deadline.
template <typename F>
auto Call(F&& f) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCallDeadline);
  auto result = f(ctx);
  cancel();
  return result;
}

// The service's current status: the first message of a status stream.
Result<StatusUpdate> Snapshot(ipc::Client& client) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCallDeadline);
  auto stream = client.StreamStatus(ctx);
  if (!stream) {
    cancel();
    return Fail(stream.error());
  }
  auto message = (*stream)->Recv();
  stream->reset();
  cancel();
  return message;
}

// Updates that the service queued while no status stream was open would reach the next stream
// right after its first snapshot, out of date (the service keeps a few for whoever opens the next
// stream, and drops newer ones once that queue is full). A short stream of our own takes them
// away, so that the stream opened next carries current states only.
void DrainStaleUpdates(ipc::Client& client) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDrainTime);
  if (auto stream = client.StreamStatus(ctx)) {
    while ((*stream)->Recv()) {
    }
  }
  cancel();
}

// App bound to the running service, its state mirrored through the status stream. Every state it
// reports is recorded, so that a command can wait for what follows its request.
class LiveApp {
 public:
  LiveApp(const Env& env, std::shared_ptr<ipc::Client> client) {
    app_ = app::App::NewApp(env.logger, env.base_dir, env.store,
                            env.store ? env.store->LogDir() : fs::path());
    app_->SetUserLogDir(config::UserLogDir());
    app_->SetVersion(ORVEL_VERSION);
    app_->SetEnsureServiceFn([] { return app::EnsureServiceRunning(app::kServiceName); });
    app_->SetOnStateChange([this](State state) {
      std::lock_guard lock(mu_);
      states_.push_back(state);
      cv_.notify_all();
    });
    if (client) {
      app_->SetClient(std::move(client));
      app_->Startup(nullptr);
    }
  }
  ~LiveApp() {
    app_->Shutdown();
    app_->SetOnStateChange(nullptr);
  }
  LiveApp(const LiveApp&) = delete;
  LiveApp& operator=(const LiveApp&) = delete;

  app::App& operator*() { return *app_; }
  app::App* operator->() { return app_.get(); }

  // The number of states seen so far: a mark for WaitAfter.
  std::size_t Mark() {
    std::lock_guard lock(mu_);
    return states_.size();
  }
  // Waits until `done` holds for the states seen since `mark`; false on timeout.
  template <typename Pred>
  bool WaitAfter(std::size_t mark, Pred done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return done(
          std::vector<State>(states_.begin() + static_cast<std::ptrdiff_t>(mark), states_.end()));
    });
  }
  // Waits for the first snapshot of the service.
  bool WaitSnapshot() {
    return WaitAfter(
        0, [](const std::vector<State>& s) { return !s.empty(); }, kSnapshotWait);
  }
  State CurrentState() {
    const std::string text = app_->GetStatus()["state"].get<std::string>();
    for (State s :
         {State::kIdle, State::kStarting, State::kRunning, State::kStopping, State::kFailed}) {
      if (StateString(s) == text) return s;
    }
    return State::kIdle;
  }
  std::string ErrorText() { return app_->GetStatus()["error"].get<std::string>(); }

  // Waits until the service's own current state (a fresh snapshot, not App's mirror) satisfies
  // `done`. A snapshot is taken when App reports a state that satisfies `done` and, in any case,
  // every few seconds, so that an outcome is confirmed by the service itself and a state App's
  // mirror took from an out-of-date update is never reported. Returns the last state found;
  // nullopt when there was none before `limit`.
  template <typename Done>
  std::optional<State> WaitService(std::size_t mark, Done done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t seen = mark;
    std::optional<State> last;
    while (std::chrono::steady_clock::now() < until) {
      bool look = false;
      {
        std::unique_lock lock(mu_);
        const bool woke = cv_.wait_for(lock, kServicePoll, [&] { return states_.size() > seen; });
        if (!woke) {
          look = true;
        } else {
          for (; seen < states_.size(); ++seen) look = look || done(states_[seen]);
        }
      }
      if (!look || !snapshot_client_) continue;
      auto snapshot = Snapshot(*snapshot_client_);
      if (!snapshot) continue;
      last = snapshot->State;
      if (done(*last)) return last;
    }
    return last;
  }
  void SetSnapshotClient(std::shared_ptr<ipc::Client> client) {
    snapshot_client_ = std::move(client);
  }

 private:
  static constexpr auto kServicePoll = 3s;
  std::shared_ptr<ipc::Client> snapshot_client_;
  std::shared_ptr<app::App> app_;
  std::mutex mu_;  // guards states_
  std::condition_variable cv_;
  std::vector<State> states_;
};

bool Seen(const std::vector<State>& states, State s) {
  return std::find(states.begin(), states.end(), s) != states.end();
}

// Connects App to the service and waits for its first snapshot; an exit code on failure.
std::optional<int> StartLive(const Env& env, std::unique_ptr<LiveApp>& live) {
  auto client = Dial(env);
  if (!client) return Unreachable(client.error());
  auto own = Dial(env);
  if (!own) return Unreachable(own.error());
  DrainStaleUpdates(**own);
  live = std::make_unique<LiveApp>(env, *client);
  live->SetSnapshotClient(*own);
  if (!live->WaitSnapshot()) {
    return Problem(kExitUnreachable,
                   "the service did not send its status; check it with: orvelctl logs");
  }
  return std::nullopt;
}

// --- status ---

json StatusJson(const StatusUpdate& m) {
  return json{
      {"state", StateString(m.State)},
      {"error", m.ErrorMessage},
      {"mode", m.Mode},
      {"turbo", {{"active", m.FullTunnelOn}, {"endTime", m.FullTunnelOn ? m.FullTunnelEnd : 0}}}};
}

void PrintStatus(const Output& out, const StatusUpdate& m) {
  if (out.as_json) {
    out.Json(StatusJson(m));
    return;
  }
  out.Field("State", out.StateText(StateString(m.State)));
  if (!m.ErrorMessage.empty()) out.Field("Error", out.Paint(m.ErrorMessage, "31"));
  if (!m.Mode.empty()) out.Field("Mode", m.Mode);
  if (m.FullTunnelOn && m.FullTunnelEnd > 0) {
    out.Field("Turbo",
              "on until " + LocalTime(m.FullTunnelEnd) + " (" + Remaining(m.FullTunnelEnd) + ")");
  } else {
    out.Field("Turbo", "off");
  }
  std::cout << std::flush;
}

int RunStatus(const Env& env, bool watch) {
  auto client = Dial(env);
  if (!client) return Unreachable(client.error());
  if (!watch) {
    auto m = Snapshot(**client);
    if (!m) return Unreachable(m.error());
    PrintStatus(env.out, *m);
    return kExitOk;
  }
  // Until Ctrl+C (which ends the process) or the end of the service.
  DrainStaleUpdates(**client);
  auto stream = (*client)->StreamStatus(Context::Background());
  if (!stream) return Unreachable(stream.error());
  bool first = true;
  for (;;) {
    auto m = (*stream)->Recv();
    if (!m) {
      if (first) return Unreachable(m.error());
      return Problem(kExitUnreachable,
                     "the service ended the status stream (" + m.error().message() + ")");
    }
    if (!first && !env.out.as_json) std::cout << "\n";
    first = false;
    PrintStatus(env.out, *m);
  }
}

// --- connect / disconnect ---

// The reason of a failed connect comes with the service's answer to the connect call, which can
// arrive after the snapshot of the failure.
int ConnectFailed(LiveApp& live) {
  std::string error;
  const auto until = std::chrono::steady_clock::now() + kCallDeadline;
  while ((error = live.ErrorText()).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kPoll);
  }
  return Problem(kExitFailed, "connect failed: " + (error.empty() ? "see: orvelctl logs" : error));
}

// Connects through App and waits for the outcome (or, with `no_wait`, until the service has taken
// the request); an exit code, with the outcome printed when `report`.
int ConnectLive(LiveApp* live, bool no_wait, bool report) {
  State state = live->CurrentState();
  if (state == State::kRunning) {
    if (report) std::cout << "Already connected.\n";
    return kExitOk;
  }
  if (state == State::kStopping) {
    // Let the running disconnect finish first.
    live->WaitAfter(
        0, [&](const auto&) { return live->CurrentState() != State::kStopping; }, kDisconnectWait);
  }
  const std::size_t mark = live->Mark();
  if (state != State::kStarting) (*live)->Connect();
  // A failure counts once App has one of its own since the request (the service may have been in
  // the failed state from before).
  auto app_failed = [&] { return live->CurrentState() == State::kFailed; };
  if (no_wait) {
    const auto taken = live->WaitService(
        mark,
        [&](State s) {
          return s == State::kStarting || s == State::kRunning ||
                 (s == State::kFailed && app_failed());
        },
        kConfirmWait);
    if (!taken || (*taken != State::kStarting && *taken != State::kRunning &&
                   !(*taken == State::kFailed && app_failed()))) {
      return Problem(kExitFailed, "the service did not confirm the connect request");
    }
    if (*taken == State::kFailed) return ConnectFailed(*live);
    if (report) std::cout << "Connecting.\n";
    return kExitOk;
  }
  const auto outcome = live->WaitService(
      mark, [&](State s) { return s == State::kRunning || (s == State::kFailed && app_failed()); },
      kConnectWait);
  if (outcome == State::kRunning) {
    if (report) std::cout << "Connected.\n";
    return kExitOk;
  }
  if (outcome == State::kFailed && app_failed()) return ConnectFailed(*live);
  return Problem(kExitFailed, "no connection after " + std::to_string(kConnectWait.count()) +
                                  " s (state " +
                                  (outcome ? StateString(*outcome) : std::string("unknown")) +
                                  "); see: orvelctl logs");
}

int RunConnect(const Env& env, bool no_wait) {
  std::unique_ptr<LiveApp> live;
  if (auto code = StartLive(env, live)) return *code;
  return ConnectLive(live.get(), no_wait, true);
}

int RunDisconnect(const Env& env, bool no_wait) {
  std::unique_ptr<LiveApp> live;
  if (auto code = StartLive(env, live)) return *code;
  const State state = live->CurrentState();
  if (state == State::kIdle || state == State::kFailed) {
    std::cout << "Not connected.\n";
    return kExitOk;
  }
  if (state != State::kRunning) {
    return Problem(kExitFailed, "the tunnel is " + StateString(state) +
                                    "; try again when it has settled (orvelctl status --watch)");
  }
  const std::size_t mark = live->Mark();
  (*live)->Disconnect();
  if (no_wait) {
    const auto taken = live->WaitService(
        mark, [](State s) { return s != State::kRunning; }, kConfirmWait);
    if (!taken || *taken == State::kRunning) {
      return Problem(kExitFailed, "the service did not confirm the disconnect request");
    }
    std::cout << "Disconnecting.\n";
    return kExitOk;
  }
  const auto outcome = live->WaitService(
      mark, [](State s) { return s == State::kIdle || s == State::kFailed; }, kDisconnectWait);
  if (outcome != State::kIdle && outcome != State::kFailed) {
    return Problem(kExitFailed, "the tunnel did not stop; see: orvelctl logs");
  }
  std::cout << "Disconnected.\n";
  return kExitOk;
}

// --- turbo ---

// The end of a full tunnel in whole Unix seconds, as the service holds it; 0 when off or none.
std::int64_t EndUnix(const FullTunnel& t) {
  return t.Enabled && t.EndTime ? ipc::ToUnixSeconds(*t.EndTime) : 0;
}

json TurboJson(const FullTunnel& t) { return json{{"active", t.Enabled}, {"endTime", EndUnix(t)}}; }

void PrintTurbo(const Output& out, const FullTunnel& t) {
  if (out.as_json) {
    out.Json(TurboJson(t));
    return;
  }
  if (const std::int64_t end = EndUnix(t); end > 0) {
    out.Field("Turbo",
              out.Paint("on", "32") + " until " + LocalTime(end) + " (" + Remaining(end) + ")");
  } else {
    out.Field("Turbo", "off");
  }
}

int RunTurboStatus(const Env& env) {
  auto client = Dial(env);
  if (!client) return Unreachable(client.error());
  auto t = Call([&](const Context& ctx) { return (*client)->QueryFullTunnel(ctx); });
  if (!t) return Unreachable(t.error());
  PrintTurbo(env.out, *t);
  return kExitOk;
}

// Waits until the service holds what App's turbo record says (App sends its calls in the
// background, after an automatic connect when the tunnel was down); the service's state, or
// nullopt when it did not get there or the connect failed.
std::optional<FullTunnel> WaitTurboApplied(LiveApp& live, ipc::Client& client, std::size_t mark) {
  const auto until = std::chrono::steady_clock::now() + kTurboWait;
  while (std::chrono::steady_clock::now() < until) {
    const json map = live->GetFullTunnelState();
    const std::int64_t end_ms = map["endTime"].get<std::int64_t>();
    if (map["active"].get<bool>()) {
      auto t = Call([&](const Context& ctx) { return client.QueryFullTunnel(ctx); });
      // The service holds the end in whole seconds.
      if (t && t->Enabled && EndUnix(*t) == end_ms / 1000) return *t;
    } else if (live.WaitAfter(
                   mark, [](const auto& s) { return Seen(s, State::kFailed); }, 0ms)) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return std::nullopt;
}

int RunTurboOn(const Env& env, std::optional<int> minutes) {
  std::unique_ptr<LiveApp> live;
  if (auto code = StartLive(env, live)) return *code;
  auto client = Dial(env);
  if (!client) return Unreachable(client.error());
  const std::size_t mark = live->Mark();
  const bool was_active = (*live)->GetFullTunnelState()["active"].get<bool>();
  const State state = live->CurrentState();
  if (state == State::kStarting || state == State::kStopping) {
    return Problem(kExitFailed, "the tunnel is " + StateString(state) +
                                    "; try again when it has settled (orvelctl status --watch)");
  }
  if (!was_active) {
    if (state != State::kRunning) {
      // Turbo needs the tunnel: connect first, as the window's turbo does.
      std::cerr << "Connecting first...\n";
      if (int code = ConnectLive(live.get(), false, false); code != kExitOk) return code;
      live->WaitAfter(
          0, [&](const auto&) { return live->CurrentState() == State::kRunning; }, kSnapshotWait);
    }
    (*live)->EnableFullTunnel();
    auto applied = WaitTurboApplied(*live, **client, live->Mark());
    if (!applied || !applied->Enabled) {
      return Problem(kExitFailed, "turbo could not be switched on; see: orvelctl logs");
    }
  }
  // Each extension adds the standard duration, never beyond the cap from now.
  const auto target = std::chrono::system_clock::now() + std::chrono::minutes(minutes.value_or(0));
  bool extend = was_active && !minutes;  // "turbo on" while on: one more period
  for (int i = 0; i < 60; ++i) {
    const std::int64_t end_ms = (*live)->GetFullTunnelState()["endTime"].get<std::int64_t>();
    if (!extend && app::UnixMillis(target) <= end_ms) break;
    extend = false;
    const std::int64_t after = (*live)->ExtendFullTunnel()["endTime"].get<std::int64_t>();
    if (after == end_ms) break;  // at the cap
  }
  auto applied = WaitTurboApplied(*live, **client, mark);
  if (!applied || !applied->Enabled) {
    return Problem(kExitFailed, "the service did not take the turbo end time; see: orvelctl logs");
  }
  PrintTurbo(env.out, *applied);
  return kExitOk;
}

int RunTurboOff(const Env& env) {
  std::unique_ptr<LiveApp> live;
  if (auto code = StartLive(env, live)) return *code;
  auto client = Dial(env);
  if (!client) return Unreachable(client.error());
  (*live)->DisableFullTunnel();
  const auto until = std::chrono::steady_clock::now() + kTurboWait;
  while (std::chrono::steady_clock::now() < until) {
    auto t = Call([&](const Context& ctx) { return (*client)->QueryFullTunnel(ctx); });
    if (!t) return Unreachable(t.error());
    if (!t->Enabled) {
      PrintTurbo(env.out, *t);
      return kExitOk;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return Problem(kExitFailed, "the service kept turbo on; see: orvelctl logs");
}

// --- settings: DNS and bypass domains ---

// What an App error code means for the user, and its exit code.
int SettingProblem(const std::string& what, const std::string& code) {
  if (code == "invalid_ip") {
    return Problem(kExitUsage, what + " is not an IPv4 address (invalid_ip)");
  }
  if (code == "invalid") {
    return Problem(kExitUsage, what + " is not a domain name (invalid)");
  }
  if (code == "index_out_of_range") {
    return Problem(kExitUsage, what +
                                   " is not a position in the list (index_out_of_range); "
                                   "see: orvelctl domains");
  }
  if (code == "duplicate")
    return Problem(kExitFailed, what + " is already in the list (duplicate)");
  if (code == "save_failed") {
    return Problem(kExitFailed,
                   "the setting could not be saved (save_failed); " + std::string(kAccessHint));
  }
  return Problem(kExitFailed, what + ": " + code);
}

// Runs one setting change through App. When the service is there, App knows its state and
// reconnects a running tunnel, which is awaited here; otherwise the service reads the setting at
// its next connect.
int ChangeSetting(const Env& env, const std::string& what,
                  const std::function<json(app::App&)>& change, const std::string& done_text) {
  if (auto code = NeedStore(env)) return *code;
  std::unique_ptr<LiveApp> live;
  bool service_up = false;
  auto client = Dial(env);
  auto own = Dial(env);
  if (client && own) {
    DrainStaleUpdates(**own);
    live = std::make_unique<LiveApp>(env, *client);
    live->SetSnapshotClient(*own);
    service_up = live->WaitSnapshot();
  } else {
    live = std::make_unique<LiveApp>(env, nullptr);
  }
  const bool was_running = service_up && live->CurrentState() == State::kRunning;
  const std::size_t mark = live->Mark();
  const json answer = change(**live);
  if (!answer.value("success", false)) {
    return SettingProblem(what, answer.value("error", std::string("failed")));
  }
  std::cout << done_text << "\n";
  if (!was_running) {
    if (!service_up) std::cout << "The service will use it at its next connect.\n";
    return kExitOk;
  }
  std::cout << "Reconnecting the tunnel...\n" << std::flush;
  const bool done = live->WaitAfter(
      mark,
      [](const std::vector<State>& s) {
        // After the tunnel went down: up again, or failed.
        auto idle = std::find(s.begin(), s.end(), State::kIdle);
        if (idle == s.end()) return false;
        return std::find(idle, s.end(), State::kRunning) != s.end() ||
               std::find(idle, s.end(), State::kFailed) != s.end();
      },
      kReconnectWait);
  // The service's own word on the outcome.
  const auto state = live->WaitService(
      live->Mark(), [](State s) { return s == State::kRunning; }, done ? 5s : 0s);
  if (done && state == State::kRunning) {
    std::cout << "Connected.\n";
    return kExitOk;
  }
  const std::string error = live->ErrorText();
  return Problem(kExitFailed,
                 "saved, but the reconnect failed" +
                     (error.empty() ? std::string("; see: orvelctl logs") : ": " + error));
}

int RunDnsShow(const Env& env) {
  LiveApp live(env, nullptr);
  const json dns = live->GetCustomDNS();
  if (env.out.as_json) {
    env.out.Json(dns);
    return kExitOk;
  }
  if (dns["isCustom"].get<bool>()) {
    env.out.Field("DNS server", dns["dns"].get<std::string>() + " (custom)");
  } else {
    env.out.Field("DNS server", "system default");
  }
  return kExitOk;
}

int RunDomainsShow(const Env& env) {
  LiveApp live(env, nullptr);
  const json domains = live->GetCustomBypassDomains();
  if (env.out.as_json) {
    env.out.Json(domains);
    return kExitOk;
  }
  if (domains.empty()) {
    std::cout << "No bypass domains.\n";
    return kExitOk;
  }
  const std::size_t width = std::to_string(domains.size() - 1).size();
  for (std::size_t i = 0; i < domains.size(); ++i) {
    std::cout << env.out.Paint(fmt::format("{:>{}}", i, width), "2") << "  "
              << domains[i].get<std::string>() << "\n";
  }
  return kExitOk;
}

int RunDomainsRemove(const Env& env, const std::string& which) {
  if (auto code = NeedStore(env)) return *code;
  std::int64_t index = -1;
  const bool numeric = !which.empty() && which.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    if (which.size() > 9) return SettingProblem(which, "index_out_of_range");
    index = std::stoll(which);
  } else {
    const std::string domain = app::ParseDomain(which);
    if (domain.empty()) return SettingProblem(fmt::format("\"{}\"", which), "invalid");
    LiveApp probe(env, nullptr);
    const json domains = probe->GetCustomBypassDomains();
    for (std::size_t i = 0; i < domains.size(); ++i) {
      if (domains[i] == domain) index = static_cast<std::int64_t>(i);
    }
    if (index < 0) {
      return Problem(kExitFailed, domain + " is not in the list; see: orvelctl domains");
    }
  }
  return ChangeSetting(
      env, numeric ? which : app::ParseDomain(which),
      [index](app::App& a) { return a.RemoveCustomBypassDomain(index); }, "Removed.");
}

// --- logs ---

struct LogLine {
  std::string time, level, component, message;
};

// The last `count` lines of the log files in `log_dirs` (all components, or `component`), oldest
// first. The service's folder is shared: each file is read without following a link at its name
// and only as a regular file of at most a rotation's size, so a planted link shows nothing.
std::vector<LogLine> TailLogFiles(const std::vector<fs::path>& log_dirs,
                                  const std::string& component, std::size_t count) {
  constexpr std::uint64_t kMaxLogFileSize = 64ull * 1024 * 1024;
  std::vector<LogLine> lines;
  std::vector<fs::path> paths;
  for (const auto& log_dir : log_dirs) {
    auto folder = Folder::Open(log_dir);
    if (!folder) continue;
    auto names = folder->List();
    if (!names) continue;
    for (const auto& name : *names) {
      const fs::path path = log_dir / name;
      if (path.extension() != ".log") continue;
      if (!component.empty() && path.stem().string() != component) continue;
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
  }
  for (const auto& path : paths) {
    auto content = ReadFileNoFollow(path, kMaxLogFileSize);
    if (!content) continue;
    std::istringstream in(*content);
    std::string text;
    while (std::getline(in, text)) {
      if (!text.empty() && text.back() == '\r') text.pop_back();
      LogLine line;
      std::size_t a = text.find('\t');
      std::size_t b = a == std::string::npos ? a : text.find('\t', a + 1);
      std::size_t c = b == std::string::npos ? b : text.find('\t', b + 1);
      if (c == std::string::npos) continue;  // not one of our lines (the engine's own, say)
      line.time = text.substr(0, a);
      line.level = text.substr(a + 1, b - a - 1);
      line.component = text.substr(b + 1, c - b - 1);
      line.message = text.substr(c + 1);
      lines.push_back(std::move(line));
    }
  }
  // Every file's times are in the same form, so the text order is the time order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const LogLine& x, const LogLine& y) { return x.time < y.time; });
  if (lines.size() > count)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

void PrintLogLine(const Output& out, const LogLine& line) {
  if (out.as_json) {
    out.Json(json{{"time", line.time},
                  {"level", line.level},
                  {"component", line.component},
                  {"message", line.message}});
    return;
  }
  const char* colour = line.level == "ERROR" ? "31" : line.level == "WARN" ? "33" : "2";
  std::cout << out.Paint(line.time, "2") << "  "
            << out.Paint(fmt::format("{:<5}", line.level), colour) << "  "
            << fmt::format("{:<10}", line.component) << "  " << line.message << "\n"
            << std::flush;
}

// A streamed entry: its JSON line holds the real level, the time and the message.
LogLine FromStreamed(const ipc::LogMessage& m) {
  LogLine line{m.timestamp, m.level, m.component, m.message};
  auto parsed = json::parse(m.message, nullptr, false);
  if (parsed.is_object()) {
    std::string level = parsed.value("level", std::string());
    std::transform(level.begin(), level.end(), level.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    if (!level.empty()) line.level = level;
    line.message = parsed.value("msg", std::string());
    if (parsed.contains("ts") && parsed["ts"].is_number()) {
      const double ts = parsed["ts"].get<double>();
      const auto secs = static_cast<std::int64_t>(ts);
      line.time = fmt::format("{}.{:03}", LocalTime(secs),
                              static_cast<int>((ts - static_cast<double>(secs)) * 1000));
    }
  }
  return line;
}

// The service's shared log folder, then this user's own (where "ui.log" lives).
std::vector<fs::path> LogDirs(const Env& env) {
  std::vector<fs::path> dirs{env.store->LogDir()};
  if (const fs::path own = config::UserLogDir(); own != dirs.front()) dirs.push_back(own);
  return dirs;
}

int RunLogs(const Env& env, bool follow, const std::string& component, std::size_t count) {
  if (auto code = NeedStore(env)) return *code;
  for (const auto& line : TailLogFiles(LogDirs(env), component, count)) {
    PrintLogLine(env.out, line);
  }
  if (!follow) return kExitOk;
  auto client = Dial(env);
  if (!client) return Unreachable(client.error());
  auto stream = (*client)->StreamLogs(Context::Background());
  if (!stream) return Unreachable(stream.error());
  for (;;) {
    auto m = (*stream)->Recv();
    if (!m) {
      return Problem(kExitUnreachable,
                     "the service ended the log stream (" + m.error().message() + ")");
    }
    if (!component.empty() && m->component != component) continue;
    PrintLogLine(env.out, FromStreamed(*m));
  }
}

int RunLogsExport(const Env& env, const std::string& path) {
  if (auto code = NeedStore(env)) return *code;
  auto result = logexport::Export(LogDirs(env), path);
  if (!result) return Problem(kExitFailed, result.error().message());
  if (env.out.as_json) {
    env.out.Json(json{{"path", result->FilePath.string()}, {"password", result->Password}});
    return kExitOk;
  }
  env.out.Field("Archive", result->FilePath.string());
  env.out.Field("Password", env.out.Paint(result->Password, "1"));
  std::cout << "The password is shown only now; the archive also names it for its receiver.\n";
  return kExitOk;
}

// Whether the routing engine logs every visited destination (its debug level). Off by default, so
// that the shared engine log names no one's destinations; read by the service at each connect.
int RunLogsVerbose(const Env& env, const std::string& setting) {
  if (auto code = NeedStore(env)) return *code;
  if (setting.empty()) {
    const auto stored = env.store->ExistsPlaintext(config::keys::kVerboseLogging)
                            ? env.store->ReadPlaintext(config::keys::kVerboseLogging)
                            : Result<std::string>(std::string());
    const bool on = stored && *stored == "1";
    if (env.out.as_json) {
      env.out.Json(json{{"verbose", on}});
    } else {
      env.out.Field("Verbose engine log", on ? "on" : "off");
    }
    return kExitOk;
  }
  const bool on = setting == "on";
  const Result<> saved = on ? env.store->WritePlaintext(config::keys::kVerboseLogging, "1")
                            : env.store->DeletePlaintext(config::keys::kVerboseLogging);
  if (!saved) return SettingProblem("verbose", "save_failed");
  std::cout << (on ? "Verbose engine log on: the routing engine logs every visited destination "
                     "from the next connect.\n"
                   : "Verbose engine log off from the next connect.\n");
  return kExitOk;
}

int RunLogsClear(const Env& env) {
  if (auto code = NeedStore(env)) return *code;
  LiveApp live(env, nullptr);
  const json answer = live->ClearLogs();
  if (!answer.value("success", false)) {
    return Problem(kExitFailed,
                   "clearing the logs failed: " + answer.value("error", std::string()));
  }
  std::cout << "Emptied " << answer["count"].get<int>() << " log files.\n";
  return kExitOk;
}

// --- service ---

int RunServiceStart(const Env& env) {
  if (auto client = Dial(env)) {
    std::cout << "The service is running.\n";
    return kExitOk;
  }
  if (auto started = app::EnsureServiceRunning(app::kServiceName); !started) {
    const std::string& text = started.error().message();
    if (Contains(text, "not found") || Contains(text, "does not exist") ||
        Contains(text, "not loaded")) {
      return Problem(kExitUnreachable,
                     "the service is not installed (" + text + "); " + kInstallHint);
    }
    if (Contains(text, "ccess") || Contains(text, "ermission") || Contains(text, "uthoriz")) {
      return Problem(kExitUnreachable,
                     "not allowed to start the service (" + text + "); " + kAccessHint);
    }
    return Problem(kExitUnreachable, "starting the service failed: " + text);
  }
  const auto until = std::chrono::steady_clock::now() + kServiceStartWait;
  Error last;
  while (std::chrono::steady_clock::now() < until) {
    auto client = Dial(env);
    if (client) {
      std::cout << "The service is running.\n";
      return kExitOk;
    }
    last = client.error();
    std::this_thread::sleep_for(500ms);
  }
  return Problem(kExitUnreachable, "the service was started but does not answer (" +
                                       last.message() + "); see: orvelctl logs");
}

int RunServiceStop(const Env& env) {
  auto client = Dial(env);
  if (!client) {
    std::cout << "The service is not running.\n";
    return kExitOk;
  }
  auto done = Call([&](const Context& ctx) { return (*client)->Shutdown(ctx); });
  if (!done) return Unreachable(done.error());
  (void)(*client)->Close();
  // Gone once its port no longer answers (discovery then also removes a stale service.json).
  const auto until = std::chrono::steady_clock::now() + kDisconnectWait;
  while (std::chrono::steady_clock::now() < until) {
    if (!Dial(env)) {
      std::cout << "The service has stopped.\n";
      return kExitOk;
    }
    std::this_thread::sleep_for(200ms);
  }
  return Problem(kExitFailed, "the service is still running after the stop request");
}

// --- The command line ---

// The parser's complaint, named in the user's terms where it speaks of subcommands.
std::string UsageText(CLI::App& cli, int argc, char** argv, const CLI::ParseError& e) {
  std::string text = e.what();
  if (text.find("subcommand") == std::string::npos) return text + "; see: orvelctl --help";
  // The commands given, down to the first word that is not one.
  CLI::App* at = &cli;
  std::string path = "orvelctl";
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.empty() || word[0] == '-') continue;
    CLI::App* next = nullptr;
    for (CLI::App* sub : at->get_subcommands({})) {
      if (sub->get_name() == word) next = sub;
    }
    if (next == nullptr) {
      return "unknown command \"" + word + "\"; see: " + path + " --help";
    }
    at = next;
    path += " " + word;
  }
  std::string names;
  for (CLI::App* sub : at->get_subcommands({})) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return path + " needs a command (" + names + "); see: " + path + " --help";
}

int Main(int argc, char** argv) {
  CLI::App cli{
      "Orvel VPN from the command line: status, connection, turbo, settings, logs and "
      "the service.",
      "orvelctl"};
  cli.set_version_flag("--version", ORVEL_VERSION);
  cli.require_subcommand(1);
  cli.fallthrough();  // global options after the command as well
  bool json_out = false, verbose = false;
  cli.add_flag("--json", json_out, "Machine-readable output (one JSON value per line)");
  cli.add_flag("-v,--verbose", verbose, "Show the application's own log lines on standard error");

  bool watch = false;
  auto* status = cli.add_subcommand("status", "Show the tunnel's state, error and turbo");
  status->add_flag("-w,--watch", watch, "Follow the status until Ctrl+C");

  bool no_wait = false;
  auto* connect = cli.add_subcommand("connect", "Connect and wait until running or failed");
  connect->add_flag("--no-wait", no_wait, "Return once the service has taken the request");
  auto* disconnect = cli.add_subcommand("disconnect", "Disconnect and wait until stopped");
  disconnect->add_flag("--no-wait", no_wait, "Return once the service has taken the request");

  auto* turbo =
      cli.add_subcommand("turbo", "Turbo: the whole traffic through the tunnel for a while");
  turbo->require_subcommand(1);
  int minutes = 0;
  auto* turbo_on = turbo->add_subcommand(
      "on",
      "Switch turbo on for 5 minutes (connecting first), or extend it by 5 minutes; with "
      "MINUTES, extend in 5-minute steps until at least that long (at most 60)");
  auto* minutes_opt = turbo_on->add_option("MINUTES", minutes, "How long from now (1-60)")
                          ->check(CLI::Range(1, 60));
  auto* turbo_off = turbo->add_subcommand("off", "Switch turbo off");
  auto* turbo_status = turbo->add_subcommand("status", "Show whether turbo is on and until when");

  std::string value;
  auto* dns = cli.add_subcommand("dns", "Show the DNS server the tunnel uses");
  auto* dns_set = dns->add_subcommand("set", "Use this DNS server (an IPv4 address)");
  dns_set->add_option("IP", value, "The DNS server's IPv4 address")->required();
  auto* dns_clear = dns->add_subcommand("clear", "Use the network's DNS server again");

  auto* domains = cli.add_subcommand("domains", "List the domains that bypass the tunnel");
  auto* domains_add = domains->add_subcommand("add", "Add a domain that bypasses the tunnel");
  domains_add->add_option("DOMAIN", value, "A domain or web address")->required();
  auto* domains_remove =
      domains->add_subcommand("remove", "Remove a domain, by name or by its position in the list");
  domains_remove->add_option("DOMAIN|INDEX", value, "The domain or its position")->required();

  bool follow = false;
  std::string component;
  std::size_t lines = 50;
  auto* logs = cli.add_subcommand("logs", "Show the last log lines of both programs");
  logs->add_flag("-f,--follow", follow, "Then follow the service's new entries until Ctrl+C");
  logs->add_option("-c,--component", component, "Only this component (service, singbox, ui, ...)");
  logs->add_option("-n,--lines", lines, "How many lines from the files (default 50)");
  auto* logs_export =
      logs->add_subcommand("export", "Pack the log files into a password-protected ZIP archive");
  logs_export->add_option("PATH", value, "Where to write the archive")->required();
  auto* logs_clear = logs->add_subcommand("clear", "Empty the log files");
  auto* logs_verbose = logs->add_subcommand(
      "verbose", "Show or set whether the routing engine logs visited destinations");
  logs_verbose->add_option("on|off", value, "From the next connect")
      ->check(CLI::IsMember({"on", "off"}));

  auto* service = cli.add_subcommand("service", "Start or stop the background service");
  service->require_subcommand(1);
  auto* service_start =
      service->add_subcommand("start", "Start the service through the system's service manager");
  auto* service_stop = service->add_subcommand("stop", "Ask the service to end");

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return cli.exit(e);  // --help, --version
    return Problem(kExitUsage, UsageText(cli, argc, argv, e));
  }

  Env env;
  env.base_dir = config::DefaultDataDir();
  env.out.as_json = json_out;
  const char* no_color = std::getenv("NO_COLOR");
  env.out.colour =
      !json_out && (no_color == nullptr || no_color[0] == '\0') && StdoutIsColourTerminal();
  env.logger = MakeLogger(verbose);
  if (auto store = config::Store::NewStoreWithDir(env.base_dir)) {
    env.store = *store;
  } else {
    env.store_error = store.error().message();
  }

  if (status->parsed()) return RunStatus(env, watch);
  if (connect->parsed()) return RunConnect(env, no_wait);
  if (disconnect->parsed()) return RunDisconnect(env, no_wait);
  if (turbo_on->parsed()) {
    return RunTurboOn(env, minutes_opt->count() > 0 ? std::optional<int>(minutes) : std::nullopt);
  }
  if (turbo_off->parsed()) return RunTurboOff(env);
  if (turbo_status->parsed()) return RunTurboStatus(env);
  if (dns_set->parsed()) {
    return ChangeSetting(
        env, fmt::format("\"{}\"", value), [&](app::App& a) { return a.SetCustomDNS(value); },
        "DNS server set to " + app::ParseIPv4Form(value) + ".");
  }
  if (dns_clear->parsed()) {
    return ChangeSetting(
        env, "dns", [](app::App& a) { return a.ResetCustomDNS(); }, "DNS server: system default.");
  }
  if (dns->parsed()) return RunDnsShow(env);
  if (domains_add->parsed()) {
    return ChangeSetting(
        env, fmt::format("\"{}\"", value),
        [&](app::App& a) { return a.AddCustomBypassDomain(value); },
        "Added " + app::ParseDomain(value) + ".");
  }
  if (domains_remove->parsed()) return RunDomainsRemove(env, value);
  if (domains->parsed()) return RunDomainsShow(env);
  if (logs_export->parsed()) return RunLogsExport(env, value);
  if (logs_clear->parsed()) return RunLogsClear(env);
  if (logs_verbose->parsed()) return RunLogsVerbose(env, value);
  if (logs->parsed()) return RunLogs(env, follow, component, lines);
  if (service_start->parsed()) return RunServiceStart(env);
  if (service_stop->parsed()) return RunServiceStop(env);
  return Problem(kExitUsage, "no command given; see: orvelctl --help");
}

}  // namespace
}  // namespace orvel::ctl

int main(int argc, char** argv) { return orvel::ctl::Main(argc, argv); }
