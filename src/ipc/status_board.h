// The tunnel service's status as a latest value: the service publishes each complete snapshot, and
// every reader (one per status stream) follows it by sequence number. A reader that falls behind
// skips straight to the newest snapshot; nothing stale is ever handed out, and no reader takes a
// snapshot away from another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/status_update.h"

namespace orvel::ipc {

class StatusBoard {
 public:
  struct Snapshot {
    std::uint64_t sequence = 0;  // 1 for the first snapshot published; 0 before any
    StatusUpdate update;
  };

  // Replaces the current snapshot and wakes every reader. Ignored once closed.
  void Publish(StatusUpdate update) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      current_.update = std::move(update);
      ++current_.sequence;
    }
    cv_.notify_all();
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
};

}  // namespace orvel::ipc
