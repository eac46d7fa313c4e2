// App: construction, life cycle, connection control, the status stream and the two events.
#include "app/app.h"

#include <utility>

#include "ipc/client.h"
#include "ipc/wire_time.h"

namespace orvel::app {

namespace {

constexpr const char* kStateChanged = "state:changed";
constexpr const char* kTurboChanged = "turbo:changed";

Result<ClientPtr> DiscoverService(const std::filesystem::path& base_dir) {
  auto client = ipc::DiscoverAndConnect(base_dir);
  if (!client) return Fail(client.error());
  return ClientPtr(std::move(*client));
}

}  // namespace

App::App(logger::LoggerPtr logger, std::filesystem::path base_dir,
         std::shared_ptr<config::Store> store, std::filesystem::path log_dir)
    : logger_(std::move(logger)),
      base_dir_(std::move(base_dir)),
      config_store_(std::move(store)),
      log_dir_(std::move(log_dir)),
      settings_(logger_, config_store_),
      dial_fn_(DiscoverService),
      ensure_service_fn_([] { return Ok(); }),
      now_fn_([] { return WallClock::now(); }) {}

App::~App() { Shutdown(); }

std::shared_ptr<App> App::NewApp(logger::LoggerPtr logger, std::filesystem::path base_dir,
                                 std::shared_ptr<config::Store> store,
                                 std::filesystem::path log_dir) {
  return std::make_shared<App>(std::move(logger), std::move(base_dir), std::move(store),
                               std::move(log_dir));
}

void App::SetVersion(std::string version) {
  std::lock_guard lock(setup_mu_);
  version_ = std::move(version);
}

void App::SetEnsureServiceFn(EnsureServiceFn fn) {
  std::lock_guard lock(setup_mu_);
  ensure_service_fn_ = std::move(fn);
}

void App::SetClient(ClientPtr client) {
  std::lock_guard lock(client_mu_);
  client_ = std::move(client);
}

void App::SetOnStateChange(StateCallback fn) {
  std::lock_guard lock(setup_mu_);
  on_state_change_ = std::move(fn);
}

void App::SetDialFn(DialFn fn) {
  std::lock_guard lock(setup_mu_);
  dial_fn_ = std::move(fn);
}

void App::SetUserLogDir(std::filesystem::path dir) {
  std::lock_guard lock(setup_mu_);
  user_log_dir_ = std::move(dir);
}

void App::SetTiming(const Timing& timing) {
  std::lock_guard lock(setup_mu_);
  timing_ = timing;
}

void App::SetNowFn(NowFn now) {
  std::lock_guard lock(setup_mu_);
  now_fn_ = std::move(now);
}

WallClock::time_point App::Now() const {
  NowFn now;
  {
    std::lock_guard lock(setup_mu_);
    now = now_fn_;
  }
  return now();
}

std::string App::GetVersion() const {
  std::lock_guard lock(setup_mu_);
  return "v" + version_;
}

// --- Life cycle ---

void App::Startup(Shell* shell) {
  shell_.store(shell);
  logger_->Info("Startup");
  if (auto client = CurrentClient()) StartStatusStream(std::move(client), /*install=*/false);
}

void App::Shutdown() {
  if (shut_down_.exchange(true)) return;
  logger_->Info("Shutdown");
  ClientPtr client;
  CancelFunc cancel;
  bool has_cancel;
  {
    std::lock_guard lock(client_mu_);
    cancel = status_cancel_;
    has_cancel = has_status_cancel_;
    client = client_;
  }
  if (has_cancel) cancel();
  {
    std::lock_guard lock(mu_);
    turbo_.Disable();
  }
  // Background tasks end with their context; wait for them before the client goes.
  tasks_.CloseAndJoin();
  if (client) (void)client->Close();
  shell_.store(nullptr);
}

void App::Go(std::function<void(const Context&)> task) { tasks_.Go(std::move(task)); }

ClientPtr App::CurrentClient() const {
  std::lock_guard lock(client_mu_);
  return client_;
}

// --- Events ---

nlohmann::json App::StatusMapLocked() const {
  return nlohmann::json{
      {"state", StateString(state_)}, {"error", err_}, {"strategy", StrategyMap(strategy_)}};
}

nlohmann::json App::GetStatus() const {
  std::lock_guard lock(mu_);
  return StatusMapLocked();
}

void App::EmitState() {
  // Tasks that end with Shutdown's cancellation report nothing.
  if (shut_down_.load()) return;
  nlohmann::json map;
  State state;
  {
    std::lock_guard lock(mu_);
    map = StatusMapLocked();
    state = state_;
  }
  if (Shell* shell = CurrentShell()) shell->EmitEvent(kStateChanged, map);
  StateCallback callback;
  {
    std::lock_guard lock(setup_mu_);
    callback = on_state_change_;
  }
  if (callback) callback(state);
}

void App::EmitTurbo() {
  if (shut_down_.load()) return;
  nlohmann::json map;
  {
    std::lock_guard lock(mu_);
    map = turbo_.ToMap();
  }
  if (Shell* shell = CurrentShell()) shell->EmitEvent(kTurboChanged, map);
}

// --- Connection control ---

nlohmann::json App::Connect() {
  nlohmann::json answer;
  {
    std::lock_guard lock(mu_);
    if ((state_ != State::kIdle && state_ != State::kFailed) || connecting_) {
      logger_->Debugf("Connect rejected, state={}", StateString(state_));
      return StatusMapLocked();
    }
    connecting_ = true;
    answer = StatusMapLocked();
  }
  logger_->Info("Connect requested");
  // The state shown changes only with the service's snapshots: "starting" is the service's.
  if (!tasks_.Go([this](const Context& ctx) { (void)ConnectNow(ctx); })) {
    std::lock_guard lock(mu_);
    connecting_ = false;
  }
  return answer;
}

ipc::ControlResult<> App::ConnectNow(const Context& ctx) {
  ipc::ControlResult<> outcome;
  // The client stays while its stream is up: the stream brings this connect's outcome. Without
  // one the service is looked for again, as it may have restarted on another port.
  if (!CurrentClient() || !stream_up_.load()) {
    if (auto redialed = Redial(); !redialed) {
      logger_->Warnf("Service discovery failed: {}, attempting SCM restart",
                     redialed.error().message());
      if (!ConnectAfterStartingTheService(ctx)) {
        if (!ctx.Done()) FailUnreachable("service not available");
        outcome = std::unexpected(
            ipc::ControlError{ipc::ControlFailure::kUnreachable, "service not available"});
      }
    }
  }
  if (outcome) outcome = DoConnect(ctx);
  std::lock_guard lock(mu_);
  connecting_ = false;
  return outcome;
}

Result<> App::Redial() {
  ClientPtr old_client;
  CancelFunc old_cancel;
  bool had_cancel;
  {
    std::lock_guard lock(client_mu_);
    old_client = std::move(client_);
    client_.reset();
    old_cancel = status_cancel_;
    had_cancel = has_status_cancel_;
    has_status_cancel_ = false;
  }
  // The old status task is cancelled before its client is closed.
  if (had_cancel) old_cancel();
  if (old_client) {
    logger_->Info("Reconnecting: cancelling old client");
    (void)old_client->Close();
    old_client.reset();
  }
  logger_->Info("Reconnecting: discovering service");
  DialFn dial;
  {
    std::lock_guard lock(setup_mu_);
    dial = dial_fn_;
  }
  auto client = dial(base_dir_);
  if (!client) return Fail(client.error());
  InstallClient(std::move(*client));
  return Ok();
}

void App::InstallClient(ClientPtr client) {
  // Another redial may have installed a client meanwhile; the newest one wins.
  ClientPtr replaced = StartStatusStream(client, /*install=*/true);
  if (replaced && replaced != client) (void)replaced->Close();
}

bool App::ConnectAfterStartingTheService(const Context& ctx) {
  EnsureServiceFn ensure;
  Timing timing;
  {
    std::lock_guard lock(setup_mu_);
    ensure = ensure_service_fn_;
    timing = timing_;
  }
  if (auto started = ensure(); !started) {
    logger_->Errorf("SCM restart failed: {}", started.error().message());
    return false;
  }
  Error last_error;
  for (int attempt = 0; attempt < timing.fallback_attempts; ++attempt) {
    if (ctx.WaitFor(timing.fallback_interval)) return false;  // App is shutting down
    auto redialed = Redial();
    if (redialed) {
      logger_->Info("Service reachable after SCM restart");
      return true;
    }
    last_error = redialed.error();
  }
  logger_->Errorf("Service unreachable after SCM restart: {}", last_error.message());
  return false;
}

ipc::ControlResult<> App::DoConnect(const Context& ctx) {
  std::chrono::milliseconds deadline;
  {
    std::lock_guard lock(setup_mu_);
    deadline = timing_.connect_deadline;
  }
  auto client = CurrentClient();
  if (!client) {
    FailUnreachable("service not available");
    return std::unexpected(
        ipc::ControlError{ipc::ControlFailure::kUnreachable, "service not available"});
  }
  auto [call_ctx, cancel] = WithTimeout(ctx, deadline);
  auto outcome = ipc::Control(client).Connect(call_ctx);
  cancel();
  if (outcome) {
    logger_->Info("Connect RPC succeeded");
  } else if (outcome.error().kind == ipc::ControlFailure::kRefused) {
    // The service's snapshot carries the failure and its reason to the window and the tray.
    logger_->Errorf("Connect failed: {}", outcome.error().message);
  } else {
    logger_->Errorf("Connect RPC error: {}", outcome.error().message);
    if (!ctx.Done()) FailUnreachable(outcome.error().message);
  }
  return outcome;
}

void App::FailUnreachable(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    state_ = State::kFailed;
    err_ = message;
  }
  EmitState();
}

nlohmann::json App::Disconnect() {
  nlohmann::json answer;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kRunning) {
      logger_->Debugf("Disconnect rejected, state={}", StateString(state_));
      return StatusMapLocked();
    }
    answer = StatusMapLocked();
  }
  logger_->Info("Disconnect requested");
  if (auto client = CurrentClient()) {
    std::chrono::milliseconds deadline;
    {
      std::lock_guard lock(setup_mu_);
      deadline = timing_.disconnect_deadline;
    }
    // "stopping", "idle" and turbo's end come with the service's snapshots.
    Go([this, client, deadline](const Context& ctx) {
      auto [call_ctx, cancel] = WithTimeout(ctx, deadline);
      auto done = ipc::Control(client).Disconnect(call_ctx);
      cancel();
      if (!done) logger_->Errorf("Disconnect RPC error: {}", done.error().message);
      logger_->Info("Disconnect RPC completed");
    });
    return answer;
  }
  logger_->Info("Client is nil, setting state to Idle");
  {
    std::lock_guard lock(mu_);
    state_ = State::kIdle;
    turbo_.Disable();
  }
  EmitState();
  EmitTurbo();
  return GetStatus();
}

void App::ShutdownService() {
  auto client = CurrentClient();
  if (!client) {
    logger_->Info("ShutdownService: no client, skipping");
    return;
  }
  std::chrono::milliseconds deadline;
  {
    std::lock_guard lock(setup_mu_);
    deadline = timing_.shutdown_deadline;
  }
  logger_->Info("ShutdownService: sending Shutdown RPC");
  auto [ctx, cancel] = WithTimeout(Context::Background(), deadline);
  auto done = client->Shutdown(ctx);
  cancel();
  if (!done) {
    logger_->Warnf("ShutdownService RPC error: {}", done.error().message());
  } else {
    logger_->Info("ShutdownService: service acknowledged shutdown");
  }
}

// --- Status stream ---

ClientPtr App::StartStatusStream(ClientPtr client, bool install) {
  auto [ctx, cancel] = WithCancel(tasks_.context());
  ClientPtr replaced;
  CancelFunc old_cancel;
  bool had_cancel;
  {
    std::lock_guard lock(client_mu_);
    if (install) {
      replaced = std::exchange(client_, client);
    } else if (client_ != client) {
      // A reconnect installed another client (with its own task) since `client` was read.
      cancel();
      return nullptr;
    }
    old_cancel = std::exchange(status_cancel_, cancel);
    had_cancel = std::exchange(has_status_cancel_, true);
  }
  if (had_cancel) old_cancel();
  if (install) logger_->Info("Reconnecting: new client ready");
  // Started outside the lock: when a later reconnect has cancelled `ctx` by then, the task ends
  // at once.
  tasks_.Go([this, ctx = ctx, client = std::move(client)](const Context&) {
    RunStatusStream(ctx, client);
  });
  return replaced;
}

void App::RunStatusStream(const Context& ctx, ClientPtr client) {
  std::chrono::milliseconds retry;
  {
    std::lock_guard lock(setup_mu_);
    retry = timing_.stream_retry;
  }
  logger_->Info("Starting status stream");
  while (!ctx.Done()) {
    auto stream = client->StreamStatus(ctx);
    if (!stream) {
      if (ctx.Done()) return;
      stream_up_.store(false);
      logger_->Errorf("StreamStatus error: {}, retrying in 2s", stream.error().message());
      if (ctx.WaitFor(retry)) return;
      continue;
    }
    bool received_any = false;
    for (;;) {
      auto message = (*stream)->Recv();
      if (!message) {
        if (ctx.Done()) return;
        stream_up_.store(false);
        logger_->Warnf("StreamStatus recv error: {}, reconnecting", message.error().message());
        break;
      }
      received_any = true;
      stream_up_.store(true);
      HandleStatusUpdate(*message);
    }
    stream->reset();
    // A stream that failed before its first message did not reach the service (the call is
    // opened lazily); pause as after a failed open instead of spinning.
    if (!received_any && ctx.WaitFor(retry)) return;
  }
}

void App::HandleStatusUpdate(const StatusUpdate& message) {
  {
    std::lock_guard lock(mu_);
    // The snapshot is whole: the state with its reason. A state number this program does not
    // know is kept as it is and shown as unknown.
    state_ = message.State;
    err_ = message.ErrorMessage;
    strategy_ = message.Strategy;
    // The service has taken the page's probe on: its answer need not wait any longer.
    if (probe_call_ && message.Strategy.Probe == ProbeState::kRunning) probe_call_->Settle("");
    if (message.FullTunnelOn) {
      if (message.FullTunnelEnd > 0) {
        turbo_.active = true;
        // Outside input: clamped to what the clock can hold.
        turbo_.end_time = ipc::FromUnixSeconds(message.FullTunnelEnd);
      }
    } else {
      turbo_.active = false;
      turbo_.end_time.reset();
    }
  }
  EmitState();
  EmitTurbo();
}

}  // namespace orvel::app
