// The service program on Linux: console signals are SIGINT, SIGTERM and SIGHUP; service mode runs
// under systemd (Type=notify), where SIGTERM is the stop request.
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "program.h"

namespace orvel::service_main {
namespace {

sigset_t ConsoleSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits up to 100 ms for one of the console signals; the signal number, or 0.
int WaitSignalBriefly() {
  const sigset_t set = ConsoleSignals();
  timespec timeout{0, 100 * 1000 * 1000};
  const int sig = sigtimedwait(&set, nullptr, &timeout);
  return sig > 0 ? sig : 0;
}

// systemd as the service manager: status reports become sd_notify messages and SIGTERM (or
// SIGINT) becomes a stop request.
class SystemdHost final : public ServiceHost {
 public:
  SystemdHost() : requests_(8) {
    watcher_ = std::thread([this] {
      while (!done_) {
        const int sig = WaitSignalBriefly();
        if (sig == SIGTERM || sig == SIGINT) {
          requests_.TryPush({ControlRequest::Command::kStop, last_});
        }
      }
    });
  }
  ~SystemdHost() override {
    done_ = true;
    watcher_.join();
  }

  void Report(ServiceStatus status) override {
    last_ = status;
    switch (status) {
      case ServiceStatus::kStartPending:
        sd_notify(0, "STATUS=Starting");
        break;
      case ServiceStatus::kRunning:
        sd_notify(0, "READY=1\nSTATUS=Running");
        break;
      case ServiceStatus::kStopPending:
        sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
        break;
    }
  }
  BoundedQueue<ControlRequest>& Requests() override { return requests_; }

 private:
  BoundedQueue<ControlRequest> requests_;
  std::atomic<ServiceStatus> last_{ServiceStatus::kStartPending};
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

}  // namespace

void PrepareSignals() {
  const sigset_t set = ConsoleSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForConsoleSignalOr(const Context& shutdown) {
  while (!shutdown.Done()) {
    if (WaitSignalBriefly() != 0) return;
  }
}

void FinishedStopping() {}

int RunServiceMode() {
  // systemd hands a Type=notify service its notification socket; without it nobody manages us.
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') {
    std::fprintf(stderr,
                 "Service error: the service manager did not start this program (NOTIFY_SOCKET "
                 "is not set); use \"orvel-service run\" to run it in the foreground\n");
    return 1;
  }
  SystemdHost host;
  const auto [specific, code] = Execute(host);
  return specific ? code : 0;
}

}  // namespace orvel::service_main
