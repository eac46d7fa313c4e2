// What both desktop shells do with the page's messages and with work that waits for the UI
// thread, without toolkit code.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/task_set.h"
#include "logger/logger.h"

namespace orvel::app {
class App;
}

namespace orvel::shell {

// Runs one message of the page: a call runs App::Invoke on a task of its own in `workers` (calls
// may take long: a save dialog, a download) and its answer goes to `evaluate` as the answering
// script; a call that cannot be read is answered with its error, and a message that cannot be
// answered at all is only logged. `evaluate` may be called from any thread.
void RunPageCall(std::string_view text, app::App& app, const logger::LoggerPtr& logger,
                 TaskSet& workers, const std::function<void(std::string script)>& evaluate);

// A value that one thread waits for while another (the UI thread) produces it. The first Set
// counts.
template <typename T>
class Waiter {
 public:
  void Set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_ = std::move(value);
    cv_.notify_all();
  }
  T Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace orvel::shell
