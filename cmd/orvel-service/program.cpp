#include "program.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "config/store.h"
#include "ipc/server.h"
#include "logger/logger.h"
#include "process/find_binary.h"
#include "service/service.h"
#include "sysinfo/sysinfo.h"

namespace orvel::service_main {

namespace {

// The one-shot shutdown signal raised by the control channel's Shutdown request; raising it again
// does nothing.
struct ShutdownSignal {
  ShutdownSignal() { std::tie(ctx, raise) = WithCancel(Context::Background()); }
  Context ctx;
  CancelFunc raise;
};

}  // namespace

std::pair<bool, int> Execute(ServiceHost& host) {
  host.Report(ServiceStatus::kStartPending);
  auto store = config::Store::NewStore();
  if (!store) return {true, 1};
  if (auto prepared = PrepareDataDir((*store)->BaseDir()); !prepared) {
    std::fprintf(stderr, "Service error: %s\n", prepared.error().message().c_str());
    return {true, 1};
  }

  auto factory = logger::Factory::NewFactory((*store)->LogDir());
  auto log = factory->NewLogger("service-win");
  log->Infof("OrvelVPN Windows Service v{} starting ({} {}, {})", kVersion, sysinfo::OSName(),
             sysinfo::OSVersion(), sysinfo::ArchName());

  auto svc = service::Service::New(*store, factory);
  ShutdownSignal shutdown;
  ipc::Server server(svc.get(), factory.get(), factory->NewLogger("grpc"));
  server.SetOnShutdown([raise = shutdown.raise] { raise(); });
  if (auto started = server.Start((*store)->BaseDir()); !started) {
    log->Errorf("Failed to start gRPC server: {}", started.error());
    return {true, 1};
  }

  host.Report(ServiceStatus::kRunning);
  log->Infof("OrvelVPN Service running, gRPC on port {}", server.Port());

  for (;;) {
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
    if (request->command == Command::kStop || request->command == Command::kShutdown) {
      log->Info("OrvelVPN Service stopping (SCM)");
      break;
    }
  }

  host.Report(ServiceStatus::kStopPending);
  svc->Shutdown();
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
  deps.engine_options.binary_search = process::DevelopmentBinarySearch();
  deps.bypass_options.binary_search = process::DevelopmentBinarySearch();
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
