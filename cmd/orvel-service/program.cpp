/*
 * Runs the service in one of two modes that share the same start-up: open the config store,
 * prepare the data directory, create the loggers, build the service, then start the control server
 * on top of it. Service mode then handles the host's control requests in a loop, while foreground
 * mode blocks until a console signal. A shutdown request over the control channel cancels a
 * context that both waits watch, so it ends either mode. On the way out the service is shut down
 * before the server stops. Service mode also carries a running tunnel across an upgrade, through a
 * file in the private folder.
 */
#include "program.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "config/store.h"
#include "ipc/server.h"
#include "ipc/state.h"
#include "logger/logger.h"
#include "process/find_binary.h"
#include "resume.h"
#include "service/service.h"
#include "sysinfo/sysinfo.h"
#include "tun/tun.h"

namespace orvel::service_main {

namespace {

// The one-shot shutdown signal raised by the control channel's Shutdown request; raising it again
// does nothing.
struct ShutdownSignal {
  ShutdownSignal() { std::tie(ctx, raise) = WithCancel(Context::Background()); }
  Context ctx;
  CancelFunc raise;
};

// The stale-adapter removal with the program's logger, so that the way it went is in the log.
void RemoveAdaptersWithLog(service::Deps& deps, logger::LoggerPtr log) {
  // The callback keeps its own logger handle, so it does not depend on the caller's variable. The
  // removal's result is dropped, so a failure never reaches the service through this callback.
  deps.remove_adapter = [log = std::move(log)](std::string_view name) {
    (void)tun::RemoveAdapter(name, log.get());
  };
}

}  // namespace

std::pair<bool, int> Execute(ServiceHost& host) {
  host.Report(ServiceStatus::kStartPending);
  auto store = config::Store::NewStore();
  if (!store) return {true, 1};
  // Must come before the logger factory, which works in the log folder that this step creates or
  // mends. No logger exists yet, so a failure goes to stderr.
  if (auto prepared = PrepareDataDir((*store)->BaseDir()); !prepared) {
    std::fprintf(stderr, "Service error: %s\n", prepared.error().message().c_str());
    return {true, 1};
  }

  auto factory = logger::Factory::NewFactory((*store)->LogDir());
  auto log = factory->NewLogger("service-win");
  log->Infof("OrvelVPN Windows Service v{} starting ({} {}, {})", kVersion, sysinfo::OSName(),
             sysinfo::OSVersion(), sysinfo::ArchName());

  service::Deps deps;
  RemoveAdaptersWithLog(deps, log);
  auto svc = service::Service::New(*store, factory, std::move(deps));
  ShutdownSignal shutdown;
  // The server holds plain pointers to the service and the factory. Both are declared earlier and
  // so are destroyed after it; keep that order.
  ipc::Server server(svc.get(), factory.get(), factory->NewLogger("grpc"));
  server.SetOnShutdown([raise = shutdown.raise] { raise(); });
  if (auto started = server.Start((*store)->BaseDir()); !started) {
    log->Errorf("Failed to start gRPC server: {}", started.error());
    return {true, 1};
  }

  // Reported only once the control server has started. Under systemd this sends READY=1, so a
  // failed start is never announced as ready.
  host.Report(ServiceStatus::kRunning);
  log->Infof("OrvelVPN Service running, gRPC on port {}", server.Port());

  // An upgrade leaves the tunnel as it was: connected again when it ran at the upgrade's stop.
  // Otherwise the tunnel is never connected at start.
  const std::filesystem::path private_dir = (*store)->PrivateDir();
  auto [resume_ctx, cancel_resume] = WithCancel(Context::Background());
  std::jthread resume;
  // Taken only after the server is up: a start-up that failed above has already returned and
  // leaves the file for the next start.
  if (auto remembered = TakeRememberedTunnel(private_dir); !remembered) {
    log->Warnf("Remembered tunnel ignored: {}", remembered.error());
  } else if (*remembered) {
    log->Info("Connecting again: the tunnel ran when the service stopped for an upgrade");
    // Connects on its own thread so that the loop below can answer a stop while the connect is
    // still under way. It refers to svc and log by reference, so it must end before they are
    // destroyed.
    resume = std::jthread([&svc, &log, ctx = resume_ctx] {
      if (auto connected = svc->Connect(ctx); !connected) {
        log->Warnf("Connecting again after the upgrade failed: {}", connected.error());
      }
    });
  }
  std::optional<std::chrono::steady_clock::time_point> upgrade_notice;

  for (;;) {
    // Yields no request in two cases, a cancelled shutdown context or a closed queue; the context
    // tells them apart.
    auto request = host.Requests().Pop(shutdown.ctx);
    if (!request) {
      if (shutdown.ctx.Done()) {
        log->Info("OrvelVPN Service stopping (gRPC shutdown)");
      } else {
        log->Info("OrvelVPN Service stopping (SCM)");  // the request queue was closed
      }
      break;
    }
    using Command = ControlRequest::Command;
    if (request->command == Command::kInterrogate) {
      host.Report(request->current);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      host.Report(request->current);
      continue;
    }
    if (request->command == Command::kUpgradeNotice) {
      log->Info("An upgrade is announced: a running tunnel is connected again after it");
      upgrade_notice = std::chrono::steady_clock::now();
      continue;
    }
    if (request->command == Command::kStop || request->command == Command::kShutdown) {
      log->Info("OrvelVPN Service stopping (SCM)");
      // A system shutdown never counts as an upgrade, and a newer notice restarts the limit. With
      // 180 seconds, a stop 179 seconds after the notice counts, one at exactly 180 does not. The
      // steady clock keeps wall-clock changes out of this.
      const bool for_upgrade =
          request->command == Command::kStop && upgrade_notice &&
          std::chrono::steady_clock::now() - *upgrade_notice < kUpgradeNoticeLimit;
      // The state has to be read here, before Shutdown below. Failing to write the file only costs
      // the reconnect; the stop goes on.
      if (for_upgrade && svc->CurrentState() == State::kRunning) {
        if (auto remembered = RememberTunnel(private_dir); remembered) {
          log->Info("The tunnel runs: it is connected again at the next start");
        } else {
          log->Warnf("Cannot remember the running tunnel: {}", remembered.error());
        }
      }
      break;
    }
  }

  host.Report(ServiceStatus::kStopPending);
  // Cancelled before the join, so that the stop does not have to wait for a full connect attempt.
  // The thread is not joinable when no tunnel was remembered.
  cancel_resume();
  svc->Shutdown();
  if (resume.joinable()) resume.join();
  server.Stop();
  factory->Close();
  return {false, 0};
}

Result<> RunForeground() {
  auto store = config::Store::NewStore();
  if (!store) return Fail(Wrap("init config", store.error()));
  if (auto prepared = PrepareDataDir((*store)->BaseDir()); !prepared) {
    return Fail(Wrap("data directory", prepared.error()));
  }

  auto factory = logger::Factory::NewFactory((*store)->LogDir());
  auto log = factory->NewLogger("main");
  log->Infof("OrvelVPN Service v{} starting (foreground mode, {} {}, {})", kVersion,
             sysinfo::OSName(), sysinfo::OSVersion(), sysinfo::ArchName());

  // Started by hand from a folder of the developer's choosing, the service also looks for its
  // outside programs in "bin" below that folder; under the service manager it looks beside
  // itself only.
  service::Deps deps;
  RemoveAdaptersWithLog(deps, log);
  deps.singbox_options.binary_search = process::DevelopmentBinarySearch();
  deps.byedpi_options.binary_search = process::DevelopmentBinarySearch();
  // As in service mode, the service must outlive the server that points to it.
  auto svc = service::Service::New(*store, factory, std::move(deps));
  ShutdownSignal shutdown;
  ipc::Server server(svc.get(), factory.get(), factory->NewLogger("grpc"));
  server.SetOnShutdown([raise = shutdown.raise] { raise(); });
  if (auto started = server.Start((*store)->BaseDir()); !started) {
    return Fail(Wrap("start gRPC server", started.error()));
  }
  log->Infof("gRPC server listening on port {}", server.Port());
  log->Info("Press Ctrl+C to stop");

  WaitForConsoleSignalOr(shutdown.ctx);

  log->Info("Shutting down...");
  svc->Shutdown();
  server.Stop();
  return Ok();
}

}  // namespace orvel::service_main
