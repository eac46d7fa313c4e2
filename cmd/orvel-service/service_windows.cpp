// The service program on Windows: service mode runs under the Service Control Manager through its
// dispatcher; foreground mode listens for the console's control events.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/win32.h"
#include "program.h"

namespace orvel::service_main {

namespace {

// Console control events: Ctrl+C, Ctrl+Break, the console window closed, log-off, shutdown.
HANDLE ConsoleEvent() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}
// Raised once the orderly stop has finished (FinishedStopping).
HANDLE StoppedEvent() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}
// Whether the foreground mode still waits for a console event.
std::atomic<bool> g_listening{false};

// Windows ends the process as soon as the handler of a close, log-off or shutdown event returns,
// and at the latest about 5 s after the event; the handler therefore holds the event until the
// orderly stop (tunnel, adapter, service.json) is done, within that time.
constexpr DWORD kStopGrantMs = 4500;

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (!g_listening) return FALSE;  // no longer listening: the default action ends the program
      ::SetEvent(ConsoleEvent());
      return TRUE;  // handled: the program stops in its own time
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(ConsoleEvent());
      ::WaitForSingleObject(StoppedEvent(), kStopGrantMs);
      return TRUE;
    default:
      return FALSE;
  }
}

// The SCM as the service mode sees it: status reports through SetServiceStatus, control
// requests from the handler into the queue. The SCM may call the handler on its own thread until
// the process ends (a control that arrives while the stop is reported), so the object lives as
// long as the process: made once, never destroyed (see ServiceMain).
class ScmHost final : public ServiceHost {
 public:
  ScmHost() : requests_(8) {}

  bool Register() {
    handle_ = ::RegisterServiceCtrlHandlerExW(L"OrvelVPN", &ScmHost::Handler, this);
    return handle_ != nullptr;
  }

  void Report(ServiceStatus status) override {
    last_ = status;
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    switch (status) {
      case ServiceStatus::kStartPending:
        s.dwCurrentState = SERVICE_START_PENDING;
        break;
      case ServiceStatus::kRunning:
        s.dwCurrentState = SERVICE_RUNNING;
        s.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        break;
      case ServiceStatus::kStopPending:
        s.dwCurrentState = SERVICE_STOP_PENDING;
        break;
    }
    ::SetServiceStatus(handle_, &s);
  }

  // The final report, with the exit code that Execute returned.
  void ReportStopped(bool service_specific, int code) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = SERVICE_STOPPED;
    if (service_specific) {
      s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      s.dwServiceSpecificExitCode = static_cast<DWORD>(code);
    } else {
      s.dwWin32ExitCode = static_cast<DWORD>(code);
    }
    ::SetServiceStatus(handle_, &s);
  }

  BoundedQueue<ControlRequest>& Requests() override { return requests_; }

 private:
  static DWORD WINAPI Handler(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/,
                              LPVOID context) {
    auto* self = static_cast<ScmHost*>(context);
    ControlRequest request;
    request.current = self->last_;
    switch (control) {
      case SERVICE_CONTROL_STOP:
        request.command = ControlRequest::Command::kStop;
        break;
      case SERVICE_CONTROL_SHUTDOWN:
        request.command = ControlRequest::Command::kShutdown;
        break;
      case SERVICE_CONTROL_INTERROGATE:
        request.command = ControlRequest::Command::kInterrogate;
        break;
      case kUpgradeNoticeControl:
        request.command = ControlRequest::Command::kUpgradeNotice;
        break;
      default:
        request.command = ControlRequest::Command::kOther;
        break;
    }
    self->requests_.TryPush(request);
    return NO_ERROR;
  }

  SERVICE_STATUS_HANDLE handle_ = nullptr;
  BoundedQueue<ControlRequest> requests_;
  std::atomic<ServiceStatus> last_{ServiceStatus::kStartPending};
};

void WINAPI ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  // Not on this function's stack: the handler registered below keeps a pointer to the host, and
  // the SCM may still call it after this function has returned. Intentionally never freed.
  static ScmHost* const host = new ScmHost();
  if (!host->Register()) return;
  const auto [specific, code] = Execute(*host);
  host->ReportStopped(specific, code);
}

}  // namespace

void PrepareSignals() {}

void WaitForConsoleSignalOr(const Context& shutdown) {
  HANDLE console_event = ConsoleEvent();
  ::ResetEvent(console_event);
  g_listening = true;
  // The handler stays installed after the wait: a close, log-off or shutdown during the stop
  // must still wait for its end. A parent that ignored Ctrl+C passes that on to its children;
  // the foreground mode takes Ctrl+C again.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
  win::UniqueHandle shutdown_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  {
    ContextCallback on_shutdown(shutdown, [&] { ::SetEvent(shutdown_event.get()); });
    if (!shutdown.Done()) {
      HANDLE waits[2] = {console_event, shutdown_event.get()};
      ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    }
  }
  g_listening = false;
}

void FinishedStopping() { ::SetEvent(StoppedEvent()); }

int RunServiceMode() {
  static wchar_t name[] = L"OrvelVPN";
  SERVICE_TABLE_ENTRYW table[] = {{name, &ServiceMain}, {nullptr, nullptr}};
  // Returns when the service has stopped; fails at once when the SCM did not start this program.
  if (!::StartServiceCtrlDispatcherW(table)) {
    std::fprintf(stderr, "Service error: %s\n", win::ErrorText(::GetLastError()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace orvel::service_main
