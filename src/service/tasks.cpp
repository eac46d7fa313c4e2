// The slow work of the tunnel service. Each piece runs as a task, touches nothing the owner holds
// but what it was handed, and reports its end as a command.
#include <fmt/ranges.h>

#include <utility>

#include "base/quote.h"
#include "base/scope_exit.h"
#include "config/keys.h"
#include "service/machine.h"
#include "singbox/policy.h"

namespace orvel::service {

// ---- the start ----

void Service::Machine::MakeProxy() {
  byedpi_ = deps_.proxy_factory(MakeOnStart("ByeDPI"));
  Supervise(byedpi_);
}

void Service::Machine::StartConnection(const Context& ctx, bool proxy_is_new) {
  tasks_.Go([this, ctx, proxy = byedpi_, proxy_is_new] {
    Post(command::StartFinished{.outcome = RunStart(ctx, proxy, proxy_is_new)});
  });
}

std::expected<Started, StartFailure> Service::Machine::RunStart(const Context& conn_ctx,
                                                                ProxyPtr proxy, bool proxy_is_new) {
  auto [start_ctx, start_cancel] = WithTimeout(conn_ctx, deps_.start_timeout);
  ScopeExit cancel_start([cancel = start_cancel] { cancel(); });
  auto failure = [](std::string_view step, const Error& err) {
    return std::unexpected(StartFailure{.logged = Wrap(step, err), .returned = err});
  };

  netdetect::Info info = deps_.detector->Detect();
  logger_->Infof("Network detected: DNS={}, Interface={}, LocalIP={}", info.SystemDNS,
                 Quote(info.BindInterface), info.LocalIP);
  // The network as detected, before the user's DNS server replaces the detected one.
  const std::string network_id =
      byedpi::NetworkId(info.BindInterface, info.SystemDNS, info.LocalIP);
  ApplyCustomDNS(info);
  std::vector<std::string> default_dns = ResolveSystemDNS(start_ctx);

  // What this network used before, if anything; the proxy takes it only from its current list.
  const std::optional<byedpi::strategyEntry> remembered = RememberedFor(network_id);
  if (proxy->Running()) {
    logger_->Infof("Reusing existing ByeDPI on port {}", proxy->Port());
    const auto current = proxy->Current();
    if (remembered && (!current || current->Command != remembered->Command)) {
      if (auto switched = proxy->Switch(*remembered); !switched) {
        logger_->Warnf("Remembered strategy {} not used: {}", Quote(remembered->Title),
                       switched.error());
      }
    }
  } else {
    // One that failed to start or has exited: nothing listens on its port, so it runs again.
    if (!proxy_is_new) {
      logger_->Infof("ByeDPI is not running, starting it again on port {}", proxy->Port());
    }
    if (auto started = proxy->Start(start_ctx, remembered); !started) {
      return failure("byedpi start", started.error());
    }
  }
  const std::optional<byedpi::strategyEntry> strategy = proxy->Current();
  const bool uses_remembered = remembered && strategy && strategy->Command == remembered->Command;
  if (uses_remembered) {
    logger_->Infof("Using the strategy remembered for this network: {}", Quote(strategy->Title));
  }

  if (conn_ctx.Done()) return failure("singbox start", conn_ctx.Err());
  EnginePtr engine = NewEngine(info, std::move(default_dns), proxy->Port());
  if (auto started = engine->Start(start_ctx); !started) {
    return failure("singbox start", started.error());
  }

  WatcherPtr watcher =
      deps_.watcher_factory([this] { Post(command::NetworkChanged{.from_watcher = true}); });
  if (watcher) {
    if (auto watching = watcher->Start(); !watching) {
      logger_->Warnf("Network watcher failed to start: {}", watching.error());
      watcher.reset();
    }
  }
  // Ended meanwhile (a Disconnect, or the caller's own context): nothing of it stays.
  if (conn_ctx.Done()) {
    if (watcher) watcher->Stop();
    engine->Stop();
    return failure("singbox start", conn_ctx.Err());
  }
  return Started{.info = std::move(info),
                 .engine = std::move(engine),
                 .watcher = std::move(watcher),
                 .network_id = network_id,
                 .strategy = strategy,
                 .remembered = uses_remembered,
                 .probe_off = !byedpi::ProbingPossible(cfg_.get())};
}

// ---- the refresh ----

void Service::Machine::StartDetection() {
  tasks_.Go([this] {
    netdetect::Info info = deps_.detector->Detect();
    std::string network_id = byedpi::NetworkId(info.BindInterface, info.SystemDNS, info.LocalIP);
    ApplyCustomDNS(info);
    auto remembered = RememberedFor(network_id);
    Post(command::NetworkDetected{.info = std::move(info),
                                  .network_id = std::move(network_id),
                                  .remembered = std::move(remembered),
                                  .probe_off = !byedpi::ProbingPossible(cfg_.get())});
  });
}

void Service::Machine::StartRestart(const Context& refresh_ctx, EnginePtr old_engine,
                                    netdetect::Info info) {
  // A fresh start limit, not tied to the connection context; a Disconnect cancels it.
  auto [ctx, cancel] = WithTimeout(refresh_ctx, deps_.start_timeout);
  const int port = byedpi_ ? byedpi_->Port() : 0;
  tasks_.Go([this, ctx = ctx, cancel = cancel, old_engine = std::move(old_engine),
             info = std::move(info), port] {
    ScopeExit release([cancel] { cancel(); });
    // Stopping it also ends its full tunnel, closes its queue and removes its adapter.
    if (old_engine) old_engine->Stop();
    std::vector<std::string> default_dns = ResolveSystemDNS(ctx);
    if (ctx.Done()) {
      Post(command::RestartFinished{.engine = nullptr,
                                    .result = Fail(Wrap("singbox restart", ctx.Err()))});
      return;
    }
    EnginePtr engine = NewEngine(info, std::move(default_dns), port);
    Result<> started = engine->Start(ctx);
    if (!started) started = Fail(Wrap("singbox restart", started.error()));
    Post(command::RestartFinished{.engine = std::move(engine), .result = std::move(started)});
  });
}

// ---- the stop ----

void Service::Machine::StartStop(EnginePtr engine, WatcherPtr watcher, bool disable_full_tunnel) {
  tasks_.Go([this, watcher = std::move(watcher), engine = std::move(engine),
             disable_full_tunnel]() mutable {
    // The watcher first, so that no change is reported for a connection that is going.
    if (watcher) watcher->Stop();
    watcher.reset();
    if (engine) {
      if (disable_full_tunnel) engine->DisableFullTunnel();
      engine->Stop();
    }
    Post(command::StopFinished{});
  });
}

void Service::Machine::StartResetTask() {
  tasks_.Go([logger = logger_, reset = deps_.reset_connections] { reset(*logger); });
}

// ---- supervision ----

void Service::Machine::WatchExits(std::shared_ptr<ExitQueue> errors, std::string program,
                                  std::function<Command(Error)> exited) {
  if (!errors) return;
  tasks_.Go(
      [this, errors = std::move(errors), program = std::move(program), exited = std::move(exited)] {
        while (auto err = errors->Pop()) {
          logger_->Errorf("{} error: {}", program, *err);
          Post(exited(*err));
        }
      });
}

void Service::Machine::Supervise(const EnginePtr& engine) {
  // Ends when the manager stops its process and closes the queue.
  WatchExits(engine->Errors(), "SingBox", [engine](Error err) {
    return Command(command::EngineExited{.engine = engine, .error = std::move(err)});
  });
}

void Service::Machine::Supervise(const ProxyPtr& proxy) {
  // Ends when the proxy is stopped at shutdown. An exit is reported once the manager counts its
  // process as ended.
  WatchExits(proxy->Errors(), "ByeDPI", [proxy](Error err) {
    return Command(command::BypassExited{.proxy = proxy, .error = std::move(err)});
  });
}

// ---- pieces of the start and the refresh ----

void Service::Machine::ApplyCustomDNS(netdetect::Info& info) {
  if (!cfg_->ExistsPlaintext(config::keys::kCustomDns)) return;
  auto value = cfg_->ReadPlaintext(config::keys::kCustomDns);
  if (!value) {
    logger_->Warnf("Failed to read custom DNS: {}, using detected DNS", value.error());
    return;
  }
  if (value->empty()) return;
  // The desktop program stores a dotted-decimal IPv4 address; anything else (the file is writable
  // by desktop users) is not handed to the engine.
  if (!singbox::IsIPv4Address(*value)) {
    logger_->Warnf("Custom DNS {} is not an IPv4 address, using detected DNS",
                   Quote(value->substr(0, 64)));
    return;
  }
  logger_->Infof("Using custom DNS: {} (overriding detected: {})", *value, info.SystemDNS);
  info.SystemDNS = std::move(*value);
}

std::vector<std::string> Service::Machine::ResolveSystemDNS(const Context& ctx) {
  // The lookup runs on a thread of its own, so that a resolver that hangs costs the caller no
  // more than the limit (or the end of its context).
  auto result = probes_->Lookup(ctx, deps_.resolve, deps_.probe_host, deps_.probe_timeout);
  if (!result) {
    logger_->Warnf("System DNS check failed: {}, using defaults", result.error());
  } else if (!result->empty()) {
    logger_->Infof("System DNS working (resolved {} to [{}])", deps_.probe_host,
                   fmt::join(*result, " "));
  }
  return DefaultDNS();
}

std::function<void(int)> Service::Machine::MakeOnStart(std::string name) {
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

EnginePtr Service::Machine::NewEngine(const netdetect::Info& info,
                                      std::vector<std::string> default_dns, int port) {
  return deps_.engine_factory(EngineParams{.bypass_port = port,
                                         .default_dns = std::move(default_dns),
                                         .system_dns = info.SystemDNS,
                                         .bind_interface = info.BindInterface,
                                         .on_start = MakeOnStart("SingBox")});
}

}  // namespace orvel::service
