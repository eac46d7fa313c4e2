// orvelctl service start|stop: the background service through the system's service manager and
// its own Shutdown call.
#include <iostream>
#include <thread>

#include "app/platform.h"
#include "common.h"
#include "terminal.h"

namespace orvel::ctl {

// Tries to reach the service first, so a running one is reported as success without asking the
// service manager for anything.
int RunServiceStart(const Env& env) {
  if (auto client = Dial(env)) {
    std::cout << "The service is running.\n";
    return kExitOk;
  }
  if (auto started = app::EnsureServiceRunning(app::kServiceName); !started) {
    const std::string& text = started.error().message();
    // The cause is known only from the message text, so the wording decides which hint is given.
    // New wording falls through to the general message below.
    if (Contains(text, "not found") || Contains(text, "does not exist") ||
        Contains(text, "not loaded")) {
      return Problem(kExitUnreachable,
                     "the service is not installed (" + text + "); " + kInstallHint);
    }
    // The first letters are left out so that both "Access" and "access" match.
    if (Contains(text, "ccess") || Contains(text, "ermission") || Contains(text, "uthoriz")) {
      return Problem(kExitUnreachable,
                     "not allowed to start the service (" + text + "); " + kAccessHint);
    }
    return Problem(kExitUnreachable, "starting the service failed: " + text);
  }
  // Started does not yet mean answering, so the service is dialled every half second. The steady
  // clock keeps the wait unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + kServiceStartWait;
  Error last;
  while (std::chrono::steady_clock::now() < until) {
    auto client = Dial(env);
    if (client) {
      std::cout << "The service is running.\n";
      return kExitOk;
    }
    // Kept so that the final message can say why the last attempt failed.
    last = client.error();
    std::this_thread::sleep_for(500ms);
  }
  return Problem(kExitUnreachable, "the service was started but does not answer (" +
                                       last.message() + "); see: orvelctl logs");
}

// Stopping a service that cannot be reached counts as success, so the command can be repeated.
int RunServiceStop(const Env& env) {
  auto client = Dial(env);
  if (!client) {
    std::cout << "The service is not running.\n";
    return kExitOk;
  }
  {
    // The block limits the deadline to the Shutdown call; the wait below has its own limit.
    Deadline deadline(kCallDeadline);
    if (auto done = client->Shutdown(deadline.ctx()); !done) return Unreachable(done.error());
  }
  (void)client->client()->Close();
  // Gone once its port no longer answers (discovery then also removes a stale service.json).
  const auto until = std::chrono::steady_clock::now() + kDisconnectWait;
  // An accepted request is not yet an ended service, so success is reported only once dialling
  // fails.
  while (std::chrono::steady_clock::now() < until) {
    if (!Dial(env)) {
      std::cout << "The service has stopped.\n";
      return kExitOk;
    }
    std::this_thread::sleep_for(200ms);
  }
  return Problem(kExitFailed, "the service is still running after the stop request");
}

}  // namespace orvel::ctl
