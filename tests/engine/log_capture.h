// Captures the entries of a logger through the factory's broadcast, as level and message text.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"

namespace orvel::test {

struct LogLine {
  std::string level;  // "debug", "info", "warn", "error"
  std::string msg;
  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << l.level << ": " << l.msg;
}

class LogCapture {
 public:
  explicit LogCapture(const std::filesystem::path& log_dir, std::string component = "singbox")
      : factory_(logger::Factory::NewFactory(log_dir)),
        subscription_(factory_->Subscribe()),
        logger_(factory_->NewLogger(component)) {
    // Keeps the subscriber queue (capacity 100) from filling up between two looks.
    drain_ = std::thread([this] {
      while (!stop_.load()) {
        {
          std::lock_guard lock(mu_);
          DrainLocked();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~LogCapture() {
    stop_ = true;
    drain_.join();
    subscription_.unsubscribe();
  }

  logger::Logger& log() { return *logger_; }
  logger::LoggerPtr logger() { return logger_; }

  // Every entry logged so far (entries reach the queue before the log call returns).
  std::vector<LogLine> Lines() {
    std::lock_guard lock(mu_);
    DrainLocked();
    return lines_;
  }
  std::vector<std::string> Messages(std::string_view level = "") {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (level.empty() || l.level == level) out.push_back(l.msg);
    }
    return out;
  }
  bool Has(std::string_view level, std::string_view msg) {
    for (const auto& l : Lines()) {
      if (l.level == level && l.msg == msg) return true;
    }
    return false;
  }
  bool HasPrefix(std::string_view level, std::string_view prefix) {
    for (const auto& l : Lines()) {
      if (l.level == level && l.msg.starts_with(prefix)) return true;
    }
    return false;
  }
  // Waits until an entry with this level and message has been seen.
  bool WaitFor(std::string_view level, std::string_view msg,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Has(level, msg)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    DrainLocked();
    lines_.clear();
  }

 private:
  void DrainLocked() {
    while (auto entry = subscription_.queue->TryPop()) {
      auto doc = nlohmann::json::parse(entry->Message);
      lines_.push_back({doc["level"].get<std::string>(), doc["msg"].get<std::string>()});
    }
  }

  std::shared_ptr<logger::Factory> factory_;
  logger::Factory::Subscription subscription_;
  logger::LoggerPtr logger_;
  std::mutex mu_;  // guards lines_
  std::vector<LogLine> lines_;
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

}  // namespace orvel::test
