#include "service/service.h"

#include "byedpi/manager.h"
#include "netutil/netutil.h"
#include "service/machine.h"
#include "sysinfo/sysinfo.h"
#include "tun/tun.h"

namespace orvel::service {
namespace {

// How long shutdown waits for a system lookup that is still running.
constexpr auto kProbeShutdownWait = std::chrono::seconds(3);

template <typename T>
T Await(const Reply<T>& reply) {
  return reply->get_future().get();
}

}  // namespace

std::vector<std::string> DefaultDNS() { return {"1.1.1.1", "8.8.8.8"}; }

// ---- the service: each call a command to the owner ----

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
    : machine_(std::make_unique<Machine>(std::move(store), std::move(factory), std::move(deps))) {
  machine_->Begin();
}

Service::~Service() { Shutdown(); }

Result<> Service::Connect(const Context& ctx) {
  auto reply = NewReply<Result<>>();
  machine_->Post(command::Connect{.ctx = ctx, .reply = reply});
  return Await(reply);
}

Result<> Service::Disconnect() {
  auto reply = NewReply<void>();
  machine_->Post(command::Disconnect{.reply = reply});
  Await(reply);
  return Ok();
}

Result<> Service::SetMode(const std::string& mode) {
  auto reply = NewReply<Result<>>();
  machine_->Post(command::SetMode{.mode = mode, .reply = reply});
  return Await(reply);
}

FullTunnel Service::EnableFullTunnel(std::chrono::system_clock::time_point end) {
  auto reply = NewReply<FullTunnel>();
  machine_->Post(command::EnableFullTunnel{.end = end, .reply = reply});
  return Await(reply);
}

FullTunnel Service::DisableFullTunnel() {
  auto reply = NewReply<FullTunnel>();
  machine_->Post(command::DisableFullTunnel{.reply = reply});
  return Await(reply);
}

FullTunnel Service::QueryFullTunnel() { return machine_->QueryFullTunnel(); }

StatusUpdate Service::CurrentStatus() { return machine_->CurrentStatus(); }

std::shared_ptr<ipc::StatusQueue> Service::Status() { return machine_->Status(); }

State Service::CurrentState() { return machine_->CurrentState(); }

void Service::onNetworkChange() {
  machine_->Post(command::NetworkChanged{.from_watcher = true, .reply = nullptr});
}

Result<> Service::refreshNetworkIfChanged() {
  auto reply = NewReply<Result<>>();
  machine_->Post(command::NetworkChanged{.from_watcher = false, .reply = reply});
  return Await(reply);
}

Result<> Service::Shutdown() {
  // A second caller waits until the first one's shutdown is over.
  std::call_once(shutdown_once_, [this] { machine_->End(); });
  return Ok();
}

// ---- the owner's surroundings ----

Service::Machine::Machine(std::shared_ptr<config::Store> store,
                          std::shared_ptr<logger::Factory> factory, Deps deps)
    : cfg_(std::move(store)),
      log_fact_(std::move(factory)),
      logger_(log_fact_->NewLogger("service")),
      deps_(std::move(deps)),
      status_ch_(std::make_shared<ipc::StatusQueue>(ipc::kStatusQueueCapacity)) {
  auto group = deps_.process_group();
  if (!group) {
    logger_->Warnf("Failed to create process group: {} (subprocesses won't be auto-killed)",
                   group.error());
  } else {
    proc_group_ = std::move(*group);
  }
}

Service::Machine::~Machine() {
  // End has run (the service's destructor shuts down); this only covers a machine that never
  // began.
  if (owner_.joinable()) owner_.join();
}

void Service::Machine::Begin() {
  owner_ = std::thread([this] { Run(); });
}

void Service::Machine::Post(Command command) {
  if (!queue_.Post(command)) Refuse(command);
}

void Service::Machine::End() {
  logger_->Info("Shutting down");
  auto reply = NewReply<void>();
  Post(command::Shutdown{.reply = reply});
  Await(reply);
  owner_.join();
  FinishShutdown();
}

void Service::Machine::FinishShutdown() {
  // The owner has ended: what it held is this thread's now.
  if (byedpi_) {
    byedpi_->Stop();  // closes its queue, which ends its supervision
    byedpi_.reset();
  }
  tasks_.CloseAndJoin();
  if (!probes_->WaitAll(kProbeShutdownWait)) {
    logger_->Warn("A system DNS lookup is still running; shutting down without it");
  }
  if (proc_group_) {
    if (auto closed = proc_group_->Close(); !closed) {
      logger_->Warnf("Failed to close process group: {}", closed.error());
    }
  }
  deps_.remove_adapter(tun::kAdapterName);
  logger_->Info("Shutdown complete");
}

// ---- what the owner publishes ----

namespace {

StatusUpdate Snapshot(State state, const EnginePtr& engine) {
  StatusUpdate s;
  s.State = state;
  // An engine that is not running has no full tunnel (a new one starts with it off, and a
  // stopped one has ended it).
  if (engine && engine->CurrentState() == singbox::Manager::EngineState::kRunning) {
    auto ft = engine->QueryFullTunnel();
    s.FullTunnelOn = ft.Enabled;
    if (ft.EndTime) {
      s.FullTunnelEnd =
          std::chrono::duration_cast<std::chrono::seconds>(ft.EndTime->time_since_epoch()).count();
    }
  }
  return s;
}

}  // namespace

void Service::Machine::PushStatus() {
  if (!status_ch_->TryPush(Snapshot(ShownAs(phase_), singbox_))) {
    logger_->Debug("Status update dropped, buffer full");
  }
}

StatusUpdate Service::Machine::CurrentStatus() {
  State state;
  EnginePtr engine;
  {
    std::lock_guard lock(view_mu_);
    state = view_state_;
    engine = view_engine_;
  }
  return Snapshot(state, engine);
}

State Service::Machine::CurrentState() {
  std::lock_guard lock(view_mu_);
  return view_state_;
}

FullTunnel Service::Machine::QueryFullTunnel() {
  EnginePtr engine;
  {
    std::lock_guard lock(view_mu_);
    engine = view_engine_;
  }
  if (!engine) return {};
  return engine->QueryFullTunnel();
}

// ---- the command queue and the probe threads ----

bool CommandQueue::Post(Command& command) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    commands_.push_back(std::move(command));
  }
  cv_.notify_one();
  return true;
}

Command CommandQueue::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !commands_.empty(); });
  Command command = std::move(commands_.front());
  commands_.pop_front();
  return command;
}

std::deque<Command> CommandQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return std::exchange(commands_, {});
}

void ProbeThreads::Launch(std::function<void()> lookup) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  // Detached: it holds only what it was given and this counter, so it may outlive the service.
  std::thread([self = shared_from_this(), lookup = std::move(lookup)] {
    lookup();
    std::lock_guard lock(self->mu_);
    --self->running_;
    self->cv_.notify_all();
  }).detach();
}

bool ProbeThreads::WaitAll(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return running_ == 0; });
}

}  // namespace orvel::service
