#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace orvel {

// A bounded multi-producer multi-consumer queue whose producers never block: TryPush refuses an
// item when the queue is full or closed. After Close, consumers still receive what is queued and
// then get std::nullopt.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Offers an item without waiting; false when full or closed.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for an item; std::nullopt once closed and drained.
  std::optional<T> Pop() { return Pop(Context::Background()); }

  // Waits for an item; std::nullopt once closed and drained, or when ctx is done first.
  std::optional<T> Pop(const Context& ctx) {
    bool ended = false;  // guarded by mu_
    // Declared before the lock, so the lock is released before the callback is unregistered.
    ContextCallback wake(ctx, [&] {
      {
        std::lock_guard lock(mu_);
        ended = true;
      }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ended; });
    return TakeLocked();
  }

  // Waits at most `timeout` for an item.
  std::optional<T> PopFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Closes the queue; true for the call that closed it, false when it was closed already.
  bool Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    cv_.notify_all();
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace orvel
