// orvel-vpn: the desktop program of Orvel VPN: one window with the page, and the tray icon.
//   orvel-vpn [--minimized]
//   orvel-vpn --self-test
// It finds the background service (starting it through the system's service manager when it is
// not there), shows the window, and ends only through the tray's Quit (or a termination signal).
// With --self-test it checks what it needs on this machine instead, prints one line per check and
// ends (self_test.h).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/platform.h"
#include "config/data_dir.h"
#include "config/store.h"
#include "ipc/client.h"
#include "ipc/state.h"
#include "logger/logger.h"
#include "self_test.h"
#include "shell/desktop_shell.h"
#include "shell/startup.h"
#include "shell/tray.h"
#include "sysinfo/sysinfo.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kVersion = ORVEL_VERSION;
// The single-instance identifier: the product's web domain, reversed, and the desktop variant.
constexpr const char* kAppId = "example.orvelvpn.desktop";
constexpr int kDiscoveryAttempts = 10;
constexpr auto kDiscoveryInterval = 500ms;

orvel::Result<orvel::app::ClientPtr> Discover(const std::filesystem::path& base_dir) {
  auto client = orvel::ipc::DiscoverAndConnect(base_dir);
  if (!client) return orvel::Fail(client.error());
  return orvel::app::ClientPtr(std::move(*client));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvel;
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  std::FILE* self_test_report = nullptr;
  if (std::ranges::find(args, selftest::kSelfTestFlag) != args.end()) {
    self_test_report = selftest::TakeStandardOutput();
  }

  // 1. The configuration store.
  auto store = config::Store::NewStore();
  if (!store) {
    std::fprintf(stderr, "config store: %s\n", store.error().message().c_str());
    return 1;
  }
  // 2. The logger, in this user's own log folder: the shared one is the service's alone.
  auto factory = logger::Factory::NewFactory(config::UserLogDir());
  logger::LoggerPtr logger = factory->NewLogger("ui");
  // 3. The banner.
  logger->Infof("OrvelVPN UI v{} starting ({} {}, {})", kVersion, sysinfo::OSName(),
                sysinfo::OSVersion(), sysinfo::ArchName());

  // 4. The application object.
  std::shared_ptr<app::App> application =
      app::App::NewApp(logger, (*store)->BaseDir(), *store, (*store)->LogDir());
  application->SetVersion(kVersion);
  application->SetUserLogDir(factory->LogDir());
  application->SetEnsureServiceFn([] { return app::EnsureServiceRunning(app::kServiceName); });

  if (self_test_report != nullptr) {
    // Looks, starts nothing: neither the service nor a window of the running instance.
    const int status = selftest::Run({application, logger, (*store)->BaseDir()}, self_test_report);
    application->Shutdown();
    factory->Close();
    return status;
  }

  // 5.-7. Find the service; start it when it is not there and look again.
  const std::filesystem::path base_dir = (*store)->BaseDir();
  shell::ServiceBootstrap bootstrap;
  bootstrap.discover = [&] { return Discover(base_dir); };
  bootstrap.ensure_service_running = [] {
    return app::EnsureServiceRunningAtStartup(app::kServiceName);
  };
  bootstrap.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  bootstrap.attempts = kDiscoveryAttempts;
  bootstrap.interval = kDiscoveryInterval;
  if (app::ClientPtr client = shell::FindOrStartService(bootstrap, *logger)) {
    application->SetClient(std::move(client));
  }

  // 8. The tray, told about every state change.
  std::shared_ptr<shell::PlatformIndicator> indicator = shell::NewPlatformIndicator(logger);
  auto tray =
      std::make_unique<shell::Tray>(shell::NewAppTrayAdapter(application), logger, indicator);
  application->SetOnStateChange([t = tray.get()](State state) { t->UpdateState(state); });

  // 9.-10. The tray's icon shares the window's main loop: it comes up when that loop starts.
  shell::ShellOptions options;
  options.app_id = kAppId;
  options.window.start_hidden = shell::StartHidden(args);
  options.app = application;
  options.logger = logger;
  options.on_loop_started = [&] { indicator->Start([&] { tray->OnReady(); }); };
  options.on_startup = [&](app::Shell* shell) {
    tray->SetContext(shell);
    application->Startup(shell);
  };
  options.on_shutdown = [&] {
    // The tray's tasks may still be using the shell: they end before it goes.
    tray->Close();
    tray->SetContext(nullptr);
    application->Shutdown();
    // At the session's end Windows may end the process as soon as the shell returns from this
    // hook: the log files are closed here, complete (entries after this open them again).
    factory->Close();
  };
  options.on_second_instance = [&] { tray->ShowWindow(); };

  // 11. The window, until the shell quits.
  auto ran = shell::RunShell(std::move(options));

  // 12. Remove the tray icon.
  tray->Close();
  indicator->Quit();
  application->SetOnStateChange(nullptr);
  application->Shutdown();
  tray.reset();
  if (!ran) {
    logger->Errorf("Fatal: {}", ran.error().message());
    std::fprintf(stderr, "fatal: %s\n", ran.error().message().c_str());
    factory->Close();
    return 1;
  }
  factory->Close();
  return 0;
}
