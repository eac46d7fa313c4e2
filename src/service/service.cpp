/*
 * Turns the calls of the service into commands for the one Machine that holds the state. A command
 * that needs an answer carries a reply, and the caller blocks on that reply's future; queries ask
 * the machine directly. New fills the unset dependencies before the machine is made, and Shutdown
 * ends the machine once. A strategy probe also has a feed, which its caller drains after the probe
 * has been accepted.
 */
#include "service/service.h"

#include "netutil/netutil.h"
#include "service/machine.h"
#include "sysinfo/sysinfo.h"
#include "tun/tun.h"

namespace orvel::service {
namespace {

// Blocks with no time limit, so a command posted with a reply must be answered in every phase,
// refusals included; one left unanswered would hang its caller here.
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
  if (!deps.resolve) deps.resolve = netutil::SystemResolve;
  // Has to follow the default above and precede the engine factory below, which is handed these
  // options. A remover already set in singbox_options is kept.
  if (!deps.singbox_options.remove_adapter) deps.singbox_options.remove_adapter = deps.remove_adapter;
  if (!deps.engine_factory) {
    deps.engine_factory = SingboxEngines(factory, store, deps.os_version, deps.singbox_options);
  }
  if (!deps.proxy_factory) deps.proxy_factory = ByedpiProxies(factory, store, deps.byedpi_options);
  return std::unique_ptr<Service>(
      new Service(std::move(store), std::move(factory), std::move(deps)));
}

Service::Service(std::shared_ptr<config::Store> store, std::shared_ptr<logger::Factory> factory,
                 Deps deps)
    : machine_(std::make_unique<Machine>(std::move(store), std::move(factory), std::move(deps))) {
  machine_->Begin();
}

Service::~Service() { Shutdown(); }

// The start's context is derived from `ctx`, so ending `ctx` cancels the start, but this call
// still waits for the answer. A Connect that arrives during a teardown is held and taken on
// afterwards.
Result<> Service::Connect(const Context& ctx) {
  auto reply = NewReply<Result<>>();
  machine_->Post(command::Connect{.ctx = ctx, .reply = reply});
  return Await(reply);
}

// Succeeds in every phase: idle and failed answer at once, the others when the stop or teardown is
// over.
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

Result<> Service::Reconnect() {
  auto reply = NewReply<Result<>>();
  machine_->Post(command::Reconnect{.reply = reply});
  return Await(reply);
}

FullTunnel Service::QueryFullTunnel() { return machine_->QueryFullTunnel(); }

StatusUpdate Service::CurrentStatus() { return machine_->CurrentStatus(); }

Result<> Service::ProbeStrategies(const Context& ctx,
                                  const std::function<void(const StrategyResult&)>& on_result) {
  // Results wait here for the caller; a caller that stops reading loses the newest, never blocks
  // the service.
  auto feed = std::make_shared<ResultFeed>(kProbeFeedCapacity);
  auto reply = NewReply<Result<>>();
  machine_->Post(command::ProbeNow{.feed = feed, .reply = reply});
  auto answer = reply->get_future();
  // The answer comes once the probe has begun (or was refused); a caller that goes away first
  // leaves it running.
  while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    // A future cannot wait on a context, so the loop wakes every 100 ms to look at it.
    if (ctx.Done()) return Fail(ctx.Err());
  }
  ORVEL_TRY_VOID(answer.get());
  while (auto result = feed->Pop(ctx)) {
    if (on_result) on_result(*result);
  }
  // The loop above ends both when the feed is closed and when `ctx` ends; only the second is an
  // error. A probe cancelled after it has begun therefore returns success.
  if (ctx.Done()) return Fail(ctx.Err());
  return Ok();
}

std::shared_ptr<ipc::StatusBoard> Service::Board() { return machine_->Board(); }

State Service::CurrentState() { return machine_->CurrentState(); }

void Service::onNetworkChange() {
  machine_->Post(command::NetworkChanged{.from_watcher = true, .reply = nullptr});
}

// Answers success at once when no connection is running or another refresh is under way; it does
// not wait for that other one.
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

}  // namespace orvel::service
