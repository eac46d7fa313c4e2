/*
 * Runs a blocking resolver on a detached thread, so that the caller can give up at a time limit or
 * on cancellation while the lookup runs on. Both sides share ownership of the result record, so it
 * outlives whichever finishes first.
 */
#include "service/probe.h"

#include <thread>

namespace orvel::service {

Result<std::vector<std::string>> ProbeThreads::Lookup(const Context& ctx, const Resolver& resolve,
                                                      const std::string& host,
                                                      std::chrono::milliseconds limit) {
  struct Probe {
    std::mutex mu;  // guards done and result
    std::condition_variable cv;
    bool done = false;
    Result<std::vector<std::string>> result;
  };
  auto probe = std::make_shared<Probe>();
  Launch([probe, resolve, host] {
    auto result = resolve(host);
    std::lock_guard lock(probe->mu);
    probe->result = std::move(result);
    probe->done = true;
    probe->cv.notify_all();
  });
  ContextCallback wake(ctx, [probe] {
    // Taking the lock keeps this wake-up from falling between the waiter's check and its sleep,
    // where it would be lost.
    std::lock_guard lock(probe->mu);
    probe->cv.notify_all();
  });
  std::unique_lock lock(probe->mu);
  // A finished result wins over a simultaneous cancellation.
  if (probe->cv.wait_for(lock, limit, [&] { return probe->done || ctx.Done(); }) && probe->done) {
    return probe->result;
  }
  if (ctx.Done()) return Failf("lookup {}: {}", host, ctx.Err());
  return Failf("lookup {}: i/o timeout", host);
}

void ProbeThreads::Launch(std::function<void()> lookup) {
  {
    std::lock_guard lock(mu_);
    // Counted before the thread exists, so WaitAll cannot miss a lookup about to start.
    ++running_;
  }
  // Detached: it holds only what it was given and this object, so it may outlive the service.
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
