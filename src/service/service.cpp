#include "service/service.h"

#include <atomic>
#include <list>
#include <thread>

#include <fmt/ranges.h>

#include "base/quote.h"
#include "base/scope_exit.h"
#include "byedpi/manager.h"
#include "config/keys.h"
#include "netutil/netutil.h"
#include "sysinfo/sysinfo.h"
#include "tun/tun.h"

namespace orvel::service {
namespace {

// How long an exit report may come before the bypass manager counts its child as finished.
constexpr auto kExitSettleLimit = std::chrono::seconds(2);

}  // namespace

std::vector<std::string> DefaultDNS() { return {"1.1.1.1", "8.8.8.8"}; }

std::unique_ptr<Service> Service::New(std::shared_ptr<config::Store> store,
                                      std::shared_ptr<logger::Factory> factory, Deps deps) {
  if (!deps.detector) deps.detector = netdetect::SystemDetector();
  if (!deps.watcher_factory) deps.watcher_factory = netdetect::NewPlatformWatcher;
  if (!deps.process_group) deps.process_group = [] { return procgroup::New(); };
  if (!deps.reset_connections) {
    deps.reset_connections = [](logger::Logger& log) { netutil::ResetNonLoopbackConnections(log); };
  }
  if (!deps.remove_adapter) {
    deps.remove_adapter = [](std::string_view name) { (void)tun::RemoveAdapter(name); };
  }
  if (!deps.os_version) deps.os_version = sysinfo::OSVersion;
  if (!deps.resolve) deps.resolve = SystemResolve;
  if (!deps.engine_options.remove_adapter) deps.engine_options.remove_adapter = deps.remove_adapter;
  return std::unique_ptr<Service>(
      new Service(std::move(store), std::move(factory), std::move(deps)));
}

Service::Service(std::shared_ptr<config::Store> store, std::shared_ptr<logger::Factory> factory,
                 Deps deps)
    : cfg_(std::move(store)),
      log_fact_(std::move(factory)),
      logger_(log_fact_->NewLogger("service")),
      deps_(std::move(deps)),
      status_ch_(std::make_shared<ipc::StatusQueue>(ipc::kStatusQueueCapacity)),
      conn_tasks_(std::make_unique<TaskSet>()),
      bg_tasks_(std::make_unique<TaskSet>()) {
  auto group = deps_.process_group();
  if (!group) {
    logger_->Warnf("Failed to create process group: {} (subprocesses won't be auto-killed)",
                   group.error());
  } else {
    proc_group_ = std::move(*group);
  }
}

Service::~Service() {
  Shutdown();
  conn_tasks_->Join();
  bg_tasks_->Join();
}

// ---- status ----

StatusUpdate Service::snapshotLocked() {
  StatusUpdate s;
  s.State = state_;
  // An engine that is not running has no full tunnel (a new one starts with it off, and a
  // stopped one has ended it).
  if (singbox_ && singbox_->CurrentState() == singbox::Manager::EngineState::kRunning) {
    auto ft = singbox_->QueryFullTunnel();
    s.FullTunnelOn = ft.Enabled;
    if (ft.EndTime) {
      s.FullTunnelEnd =
          std::chrono::duration_cast<std::chrono::seconds>(ft.EndTime->time_since_epoch()).count();
    }
  }
  return s;
}

void Service::pushStatusLocked() {
  if (!status_ch_->TryPush(snapshotLocked())) logger_->Debug("Status update dropped, buffer full");
}

void Service::setStateLocked(State state) {
  state_ = state;
  pushStatusLocked();
  cv_.notify_all();
}

StatusUpdate Service::CurrentStatus() {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

std::shared_ptr<ipc::StatusQueue> Service::Status() { return status_ch_; }

State Service::CurrentState() {
  std::lock_guard lock(mu_);
  return state_;
}

// ---- helpers of Connect and the refresh ----

void Service::applyCustomDNS(netdetect::Info& info) {
  if (!cfg_->ExistsPlaintext(config::keys::kCustomDns)) return;
  auto value = cfg_->ReadPlaintext(config::keys::kCustomDns);
  if (!value) {
    logger_->Warnf("Failed to read custom DNS: {}, using detected DNS", value.error());
    return;
  }
  if (value->empty()) return;
  logger_->Infof("Using custom DNS: {} (overriding detected: {})", *value, info.SystemDNS);
  info.SystemDNS = std::move(*value);
}

std::vector<std::string> Service::resolveSystemDNS() {
  // The lookup runs on a task of its own so that a resolver that hangs costs the caller no more
  // than the limit; the task is joined later.
  struct Probe {
    std::mutex mu;  // guards done and result
    std::condition_variable cv;
    bool done = false;
    Result<std::vector<std::string>> result;
  };
  auto probe = std::make_shared<Probe>();
  bg_tasks_->Go([probe, resolve = deps_.resolve, host = deps_.probe_host] {
    auto result = resolve(host);
    std::lock_guard lock(probe->mu);
    probe->result = std::move(result);
    probe->done = true;
    probe->cv.notify_all();
  });
  Result<std::vector<std::string>> result;
  {
    std::unique_lock lock(probe->mu);
    if (probe->cv.wait_for(lock, deps_.probe_timeout, [&] { return probe->done; })) {
      result = probe->result;
    } else {
      result = Failf("lookup {}: i/o timeout", deps_.probe_host);
    }
  }
  if (!result) {
    logger_->Warnf("System DNS check failed: {}, using defaults", result.error());
  } else if (!result->empty()) {
    logger_->Infof("System DNS working (resolved {} to [{}])", deps_.probe_host,
                   fmt::join(*result, " "));
  }
  return DefaultDNS();
}

std::function<void(int)> Service::makeOnStart(std::string name) {
  return [this, name = std::move(name)](int pid) {
    if (!proc_group_) {
      logger_->Warn("Process group is nil, skipping job assignment");
      return;
    }
    if (auto added = proc_group_->Add(pid); !added) {
      logger_->Warnf("Failed to add {} (PID {}) to process group: {}", name, pid, added.error());
    } else {
      logger_->Infof("Added {} (PID {}) to process group", name, pid);
    }
  };
}

logger::LoggerPtr Service::engineLogger() {
  // One logger serves every routing engine manager: a logger owns an open log file for the life
  // of the factory, so one per connection would pile up open files.
  std::call_once(engine_logger_once_, [this] { engine_logger_ = log_fact_->NewLogger("singbox"); });
  return engine_logger_;
}

Service::EnginePtr Service::newEngineLocked(const netdetect::Info& info,
                                            std::vector<std::string> default_dns, int byedpi_port,
                                            std::string os_version) {
  EnginePtr engine = singbox::Manager::New(
      engine_logger_, cfg_, byedpi_port, std::move(default_dns), info.SystemDNS, info.BindInterface,
      std::move(os_version), deps_.engine_options);
  engine->SetOnStart(makeOnStart("SingBox"));
  return engine;
}

Result<int> Service::ensureByeDPI(const Context& start_ctx) {
  std::lock_guard bypass_lock(bypass_mu_);
  std::shared_ptr<byedpi::Manager> proxy;
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return Failf("service: shut down");
    proxy = byedpi_;
  }
  if (proxy && proxy->Running()) {
    logger_->Infof("Reusing existing ByeDPI on port {}", proxy->Port());
    return proxy->Port();
  }
  if (proxy) {
    // It failed to start or has exited: nothing listens on its port, so it runs again.
    logger_->Infof("ByeDPI is not running, starting it again on port {}", proxy->Port());
  } else {
    proxy = byedpi::Manager::New(log_fact_->NewLogger("byedpi"), cfg_);
    const auto& o = deps_.bypass_options;
    if (o.binary_search) proxy->SetBinarySearch(*o.binary_search);
    if (o.stop_timings) proxy->SetStopTimings(*o.stop_timings);
    if (!o.extra_env.empty()) proxy->SetExtraEnv(o.extra_env);
    proxy->SetOnStart(makeOnStart("ByeDPI"));
    std::lock_guard lock(mu_);
    byedpi_ = proxy;
  }
  if (auto started = proxy->Start(start_ctx); !started) return Fail(started.error());
  if (!byedpi_monitored_) {
    byedpi_monitored_ = true;
    bg_tasks_->Go([this, proxy, errors = proxy->Errors()] { monitorByeDPI(proxy, errors); });
  }
  return proxy->Port();
}

void Service::handleStartupError(std::uint64_t generation, const Error& err) {
  logger_->Errorf("Startup error: {}", err);
  std::unique_lock lock(mu_);
  // A Disconnect that cancelled this start reports idle first; the failure comes after it.
  cv_.wait(lock, [&] { return state_ != State::kStopping; });
  if (generation_ != generation) return;  // a newer Connect owns the state now
  cancel_.reset();
  setStateLocked(State::kFailed);
}

void Service::startResetTask() {
  conn_tasks_->Go([logger = logger_, reset = deps_.reset_connections] { reset(*logger); });
}

// ---- Connect ----

Result<> Service::Connect(const Context& ctx) {
  std::uint64_t generation = 0;
  Context conn_ctx;
  CancelFunc conn_cancel;
  {
    std::unique_lock lock(mu_);
    if (shut_down_) {
      lock.unlock();
      logger_->Debug("Connect rejected, service is shut down");
      return Failf("service: shut down");
    }
    if (state_ != State::kIdle && state_ != State::kFailed) {
      const State state = state_;
      lock.unlock();
      logger_->Debugf("Connect rejected, state={}", StateString(state));
      return Failf("service: cannot connect in state {}", StateString(state));
    }
    generation = ++generation_;
    // The connection context exists from the first moment of starting, so that a Disconnect at
    // any point of the start can cancel it.
    std::tie(conn_ctx, conn_cancel) = WithCancel(ctx);
    cancel_ = conn_cancel;
    setStateLocked(State::kStarting);
  }
  auto [start_ctx, start_cancel] = WithTimeout(conn_ctx, deps_.start_timeout);
  ScopeExit cancel_start([cancel = start_cancel] { cancel(); });

  netdetect::Info info = deps_.detector->Detect();
  logger_->Infof("Network detected: DNS={}, Interface={}, LocalIP={}", info.SystemDNS,
                 Quote(info.BindInterface), info.LocalIP);
  applyCustomDNS(info);
  {
    std::lock_guard lock(mu_);
    if (generation_ == generation) last_net_info_ = info;
  }
  std::vector<std::string> default_dns = resolveSystemDNS();

  auto byedpi_port = ensureByeDPI(start_ctx);
  if (!byedpi_port) {
    conn_cancel();
    handleStartupError(generation, Wrap("byedpi start", byedpi_port.error()));
    return Fail(byedpi_port.error());
  }

  std::string os_version = deps_.os_version();
  engineLogger();
  EnginePtr engine;
  Result<> started;
  {
    std::lock_guard engine_lock(engine_mu_);
    {
      std::lock_guard lock(mu_);
      // A Disconnect that has begun either sees this manager (and stops it) or has cancelled the
      // connection, in which case no engine is started at all.
      if (!conn_ctx.Done() && generation_ == generation) {
        engine = newEngineLocked(info, std::move(default_dns), *byedpi_port, os_version);
        singbox_ = engine;
      }
    }
    if (engine) {
      started = engine->Start(start_ctx);
    } else {
      started = Fail(Error(kContextCanceled));
    }
  }
  if (!started) {
    conn_cancel();
    handleStartupError(generation, Wrap("singbox start", started.error()));
    return Fail(started.error());
  }

  std::unique_ptr<netdetect::Watcher> watcher =
      deps_.watcher_factory([this] { onNetworkChange(); });
  if (watcher) {
    if (auto watching = watcher->Start(); !watching) {
      logger_->Warnf("Network watcher failed to start: {}", watching.error());
      watcher.reset();
    }
  }

  bool cancelled = false;
  EnginePtr leftover;
  {
    std::lock_guard lock(mu_);
    if (conn_ctx.Done() || generation_ != generation || state_ != State::kStarting) {
      cancelled = true;
      // A Disconnect that came after the engine had started stops it; when the caller's own
      // context ended instead, nobody else will.
      if (state_ == State::kStarting && generation_ == generation && singbox_ == engine) {
        leftover = std::move(singbox_);
      }
    } else {
      net_watcher_ = std::move(watcher);
      setStateLocked(State::kRunning);
      // Supervised from the moment the connection counts as running, so that an exit that
      // happened during the start is still seen (it waits in the queue).
      conn_tasks_->Go(
          [this, engine, errors = engine->Errors()] { monitorSingBox(engine, errors); });
    }
  }
  if (cancelled) {
    if (watcher) watcher->Stop();
    watcher.reset();
    if (leftover) {
      std::lock_guard engine_lock(engine_mu_);
      leftover->Stop();
    }
    const Error err = conn_ctx.Done() ? conn_ctx.Err() : Error(kContextCanceled);
    handleStartupError(generation, Wrap("singbox start", err));
    return Fail(err);
  }
  logger_->Info("Connected");
  startResetTask();
  return Ok();
}

// ---- Disconnect and Shutdown ----

void Service::settle() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_ != State::kStopping; });
  }
  // A teardown after an unexpected exit holds the engine lock until its engine has stopped.
  std::lock_guard engine_lock(engine_mu_);
}

Result<> Service::Disconnect() {
  std::unique_ptr<netdetect::Watcher> watcher;
  {
    std::unique_lock lock(mu_);
    if (state_ != State::kRunning && state_ != State::kStarting) {
      const State state = state_;
      lock.unlock();
      logger_->Debugf("Disconnect rejected, state={}", StateString(state));
      // Another stop may be under way; no routing engine runs once this returns.
      if (state == State::kStopping || state == State::kFailed) settle();
      return Ok();
    }
    setStateLocked(State::kStopping);
    // Ends a start or a refresh under way at once.
    if (cancel_) (*cancel_)();
    if (refresh_cancel_) (*refresh_cancel_)();
    watcher = std::move(net_watcher_);
  }
  logger_->Info("Disconnecting");

  // Stopped and destroyed first: destroying it waits for a refresh that is still running, so no
  // refresh can replace the engine behind this stop.
  if (watcher) watcher->Stop();
  watcher.reset();

  {
    std::lock_guard engine_lock(engine_mu_);
    EnginePtr engine;
    {
      std::lock_guard lock(mu_);
      engine = singbox_;
    }
    if (engine) {
      engine->DisableFullTunnel();
      engine->Stop();
    }
    std::lock_guard lock(mu_);
    cancel_.reset();
    singbox_.reset();
  }
  // The engines' supervision ends with their queues; connection resets are short.
  conn_tasks_->Join();

  {
    std::lock_guard lock(mu_);
    setStateLocked(State::kIdle);
  }
  logger_->Info("Disconnected");
  return Ok();
}

Result<> Service::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return Ok();
    shut_down_ = true;  // from now on Connect fails
  }
  logger_->Info("Shutting down");
  Disconnect();
  settle();

  {
    std::lock_guard bypass_lock(bypass_mu_);
    std::shared_ptr<byedpi::Manager> proxy;
    {
      std::lock_guard lock(mu_);
      proxy = std::move(byedpi_);
    }
    if (proxy) proxy->Stop();  // closes its queue, which ends its supervision
  }
  conn_tasks_->Join();
  bg_tasks_->Join();

  if (proc_group_) {
    if (auto closed = proc_group_->Close(); !closed) {
      logger_->Warnf("Failed to close process group: {}", closed.error());
    }
  }
  deps_.remove_adapter(tun::kAdapterName);
  logger_->Info("Shutdown complete");
  return Ok();
}

// ---- supervision ----

void Service::failAfterExit(const std::function<bool()>& applies_locked) {
  std::unique_ptr<netdetect::Watcher> watcher;
  for (;;) {
    {
      // A refresh under way stops and starts the engine itself; the exit is judged on what it
      // leaves, not dropped.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !refreshing_; });
    }
    std::lock_guard engine_lock(engine_mu_);
    EnginePtr engine;
    {
      std::lock_guard lock(mu_);
      // A refresh that began meanwhile: wait for it too.
      if (refreshing_) continue;
      // Not during a start, a stop or a disconnect: those end children themselves.
      if (state_ != State::kRunning || !applies_locked()) return;
      setStateLocked(State::kFailed);
      watcher = std::move(net_watcher_);
      engine = std::move(singbox_);
      if (cancel_) (*cancel_)();
      cancel_.reset();
    }
    if (watcher) watcher->Stop();
    // What is left of the connection goes, so that failed means no tunnel: the engine (when the
    // bypass proxy was the one that exited) and its adapter.
    if (engine) engine->Stop();
    break;
  }
  // Destroyed outside the engine lock: it waits for a change callback that may be running (one
  // that finds the state failed and returns).
  watcher.reset();
}

void Service::monitorSingBox(EnginePtr engine, std::shared_ptr<singbox::ErrorQueue> errors) {
  if (!errors) return;
  while (auto err = errors->Pop()) {
    logger_->Errorf("SingBox error: {}", *err);
    // Only an exit of the connection's current engine counts; the exit that a stop forces comes
    // while the state is stopping, or from an engine that has been replaced.
    failAfterExit([&] { return singbox_ == engine; });
  }
}

void Service::monitorByeDPI(std::shared_ptr<byedpi::Manager> proxy,
                            std::shared_ptr<BoundedQueue<Error>> errors) {
  if (!errors) return;
  while (auto err = errors->Pop()) {
    logger_->Errorf("ByeDPI error: {}", *err);
    // The exit is reported just before the manager counts its child as finished. A proxy that
    // never shows as down within the wait has been started again by a Connect in between.
    bool down = false;
    for (auto until = std::chrono::steady_clock::now() + kExitSettleLimit;
         std::chrono::steady_clock::now() < until;) {
      if (!proxy->Running()) {
        down = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!down) continue;
    {
      // A start that has lost its proxy ends now: cancelling the connection ends the routing
      // engine's start (or keeps it from beginning), and the start reports failed.
      std::lock_guard lock(mu_);
      if (state_ == State::kStarting && byedpi_ == proxy && !proxy->Running()) {
        if (cancel_) (*cancel_)();
        continue;
      }
    }
    // Only when the proxy is still down: a Connect may have started it again since.
    failAfterExit([&] { return byedpi_ == proxy && !proxy->Running(); });
  }
}

// ---- mode and full tunnel ----

Result<> Service::SetMode(const std::string& mode) {
  EnginePtr engine;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kRunning) engine = singbox_;
  }
  if (!engine) return Failf("service: not running");
  return engine->SetMode(mode);
}

FullTunnel Service::EnableFullTunnel(std::chrono::system_clock::time_point end) {
  EnginePtr engine;
  State state;
  {
    std::lock_guard lock(mu_);
    state = state_;
    if (state == State::kRunning) engine = singbox_;
  }
  if (!engine) {
    logger_->Warnf("EnableFullTunnel rejected, state={}", StateString(state));
    return {};
  }
  auto result = engine->EnableFullTunnel(end);
  std::lock_guard lock(mu_);
  pushStatusLocked();
  return result;
}

FullTunnel Service::DisableFullTunnel() {
  EnginePtr engine;
  State state;
  {
    std::lock_guard lock(mu_);
    state = state_;
    if (state == State::kRunning) engine = singbox_;
  }
  if (!engine) {
    logger_->Debugf("DisableFullTunnel skipped, state={}", StateString(state));
    return {};
  }
  auto result = engine->DisableFullTunnel();
  std::lock_guard lock(mu_);
  pushStatusLocked();
  return result;
}

FullTunnel Service::QueryFullTunnel() {
  EnginePtr engine;
  {
    std::lock_guard lock(mu_);
    engine = singbox_;
  }
  if (!engine) return {};
  return engine->QueryFullTunnel();
}

// ---- network change refresh ----

void Service::onNetworkChange() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kRunning) return;
  }
  logger_->Info("Network change detected, checking for config update");
  if (auto refreshed = refreshNetworkIfChanged(); !refreshed) {
    logger_->Warnf("Network refresh after change failed: {}", refreshed.error());
  }
}

Result<> Service::refreshNetworkIfChanged() {
  netdetect::Info info = deps_.detector->Detect();
  applyCustomDNS(info);

  netdetect::Info old;
  std::uint64_t generation = 0;
  Context ctx;
  CancelFunc cancel;
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    if (refreshing_) {
      lock.unlock();
      logger_->Info("Network refresh already in progress, skipping");
      return Ok();
    }
    // The connection ended while the network was detected.
    if (state_ != State::kRunning) return Ok();
    changed = info.SystemDNS != last_net_info_.SystemDNS ||
              info.BindInterface != last_net_info_.BindInterface ||
              info.LocalIP != last_net_info_.LocalIP;
    if (changed) {
      old = last_net_info_;
      last_net_info_ = info;
      refreshing_ = true;
      generation = generation_;
      // A fresh start limit, not tied to the connection context; a Disconnect cancels it.
      std::tie(ctx, cancel) = WithTimeout(Context::Background(), deps_.start_timeout);
      refresh_cancel_ = cancel;
      cv_.notify_all();
    }
  }
  if (!changed) {
    logger_->Info("Network is unchanged, skipping");
    return Ok();
  }

  logger_->Infof(
      "Network changed (DNS: {}\u2192{}, Interface: {}\u2192{}, LocalIP: {}\u2192{}), restarting "
      "sing-box",
      old.SystemDNS, info.SystemDNS, Quote(old.BindInterface), Quote(info.BindInterface),
      old.LocalIP, info.LocalIP);

  // The engine lock is held to the end, so a Disconnect stops whatever this leaves running.
  std::unique_lock engine_lock(engine_mu_);
  ScopeExit finish([this, cancel] {
    cancel();
    std::lock_guard lock(mu_);
    refreshing_ = false;
    refresh_cancel_.reset();
    cv_.notify_all();
  });
  auto ended = [&] { return ctx.Done() || state_ != State::kRunning || generation_ != generation; };
  auto ended_error = [&] {
    return Wrap("singbox restart", ctx.Done() ? ctx.Err() : Error(kContextCanceled));
  };

  EnginePtr old_engine;
  {
    std::lock_guard lock(mu_);
    if (ended()) return Fail(ended_error());
    old_engine = singbox_;
  }
  if (old_engine) old_engine->Stop();

  std::vector<std::string> default_dns = resolveSystemDNS();
  std::string os_version = deps_.os_version();
  engineLogger();
  EnginePtr engine;
  {
    std::lock_guard lock(mu_);
    if (ended()) return Fail(ended_error());
    engine = newEngineLocked(info, std::move(default_dns), byedpi_ ? byedpi_->Port() : 0,
                             std::move(os_version));
    singbox_ = engine;
  }
  if (auto started = engine->Start(ctx); !started) {
    // The state stays running; the failed manager stays in place until the connection ends.
    return Fail(Wrap("singbox restart", started.error()));
  }
  {
    std::lock_guard lock(mu_);
    refreshing_ = false;
    refresh_cancel_.reset();
    cv_.notify_all();
    if (state_ == State::kRunning && singbox_ == engine) {
      conn_tasks_->Go(
          [this, engine, errors = engine->Errors()] { monitorSingBox(engine, errors); });
    }
  }
  logger_->Info("SingBox restarted after network change");
  startResetTask();
  return Ok();
}

}  // namespace orvel::service
