// The service program on Linux: console signals are SIGINT, SIGTERM and SIGHUP; service mode runs
// under systemd (Type=notify), where SIGTERM is the stop request.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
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

// Waits for a console signal (blocked in every thread, so it stays pending until taken here) or
// for Wake from another thread. The thread sleeps until one of them happens: no timeout, no
// wake-ups while the service is idle.
class SignalWait {
 public:
  SignalWait() {
    const sigset_t set = ConsoleSignals();
    signals_ = signalfd(-1, &set, SFD_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC);
  }
  ~SignalWait() {
    if (signals_ >= 0) close(signals_);
    if (wake_ >= 0) close(wake_);
  }
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;

  // Ends the Wait under way, or the next one; safe from any thread.
  void Wake() {
    woken_ = true;
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
  }

  // The next console signal's number, or 0 once Wake was called.
  int Wait() {
    if (signals_ < 0 || wake_ < 0) return WaitPolling();
    for (;;) {
      pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return WaitPolling();
      }
      if (fds[1].revents != 0) return 0;
      signalfd_siginfo info{};
      if (fds[0].revents != 0 &&
          read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return static_cast<int>(info.ssi_signo);
      }
    }
  }

 private:
  // Only when the descriptors could not be made (no descriptors left at start-up): the signals
  // are taken a second at a time, so that Wake is still seen.
  int WaitPolling() {
    const sigset_t set = ConsoleSignals();
    while (!woken_) {
      timespec timeout{1, 0};
      const int sig = sigtimedwait(&set, nullptr, &timeout);
      if (sig > 0) return sig;
    }
    return 0;
  }

  int signals_ = -1;
  int wake_ = -1;
  std::atomic<bool> woken_{false};
};

// systemd as the service manager: status reports become sd_notify messages and SIGTERM (or
// SIGINT) becomes a stop request.
class SystemdHost final : public ServiceHost {
 public:
  SystemdHost() : requests_(8) {
    watcher_ = std::thread([this] {
      for (;;) {
        const int sig = signals_.Wait();
        if (sig == 0) return;
        if (sig == SIGTERM || sig == SIGINT) {
          requests_.TryPush({ControlRequest::Command::kStop, last_});
        }
      }
    });
  }
  ~SystemdHost() override {
    signals_.Wake();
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
  SignalWait signals_;
  std::thread watcher_;
};

}  // namespace

void PrepareSignals() {
  const sigset_t set = ConsoleSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForConsoleSignalOr(const Context& shutdown) {
  SignalWait signals;
  ContextCallback on_shutdown(shutdown, [&signals] { signals.Wake(); });
  if (shutdown.Done()) return;
  signals.Wait();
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
