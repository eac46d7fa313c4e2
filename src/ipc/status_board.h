// The tunnel service's status as a latest value: the service publishes each complete snapshot, and
// every reader (one per status stream) follows it by sequence number. A reader that falls behind
// skips straight to the newest snapshot; nothing stale is ever handed out, and no reader takes a
// snapshot away from another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "ipc/status_update.h"

namespace orvel::ipc {

class StatusBoard {
 public:
  struct Snapshot {
    std::uint64_t sequence = 0;  // 1 for the first snapshot published; 0 before any
    StatusUpdate update;
  };

  // Replaces the current snapshot, wakes every waiting reader and calls every wake-up callback
  // (on this thread). Ignored once closed.
  void Publish(StatusUpdate update) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      current_.update = std::move(update);
      ++current_.sequence;
    }
    cv_.notify_all();
    std::lock_guard lock(wake_mu_);
    for (auto& [id, wake] : wakes_) wake();
  }

  Snapshot Latest() const {
    std::lock_guard lock(mu_);
    return current_;
  }

  // Waits until a snapshot newer than `seen` is published and returns it (the newest one), or
  // std::nullopt when `limit` passes first or the board is closed.
  std::optional<Snapshot> WaitNewer(std::uint64_t seen, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return closed_ || current_.sequence > seen; })) {
      return std::nullopt;
    }
    if (current_.sequence <= seen) return std::nullopt;
    return current_;
  }

  // For readers that do not wait on a thread (the server's status streams): `wake` runs after each
  // publication, on the publishing thread, and must neither block nor publish. Unsubscribe waits
  // for a call of `wake` that is under way, so that nothing it uses is destroyed under it; it must
  // not be called from inside `wake`.
  std::uint64_t Subscribe(std::function<void()> wake) {
    std::lock_guard lock(wake_mu_);
    const std::uint64_t id = ++last_wake_id_;
    wakes_.emplace(id, std::move(wake));
    return id;
  }
  void Unsubscribe(std::uint64_t id) {
    std::lock_guard lock(wake_mu_);
    wakes_.erase(id);
  }

  // Ends every wait; later publications are ignored.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;  // guards current_ and closed_
  mutable std::condition_variable cv_;
  Snapshot current_;
  bool closed_ = false;

  // Guards wakes_ and last_wake_id_; held while the callbacks run. Taken after mu_ is released,
  // never together with it.
  std::mutex wake_mu_;
  std::map<std::uint64_t, std::function<void()>> wakes_;
  std::uint64_t last_wake_id_ = 0;
};

}  // namespace orvel::ipc
