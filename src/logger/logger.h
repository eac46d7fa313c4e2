#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/bounded_queue.h"
#include "logger/rotating_writer.h"

namespace spdlog {
class logger;
}

namespace orvel::logger {

// One broadcast log record. Level is always "INFO"; the real level is inside Message, which is
// the whole entry as one JSON line, final line feed included.
struct LogEntry {
  std::string Timestamp;  // UTC, RFC 3339 with up to nine fraction digits, trailing zeros dropped
  std::string Level;
  std::string Component;
  std::string Message;
};

using LogQueue = BoundedQueue<LogEntry>;

enum class Level { kDebug, kInfo, kWarn, kError };

// A named, levelled logger. Each entry goes to the component's rotating file (info and up), to
// standard output and to the factory's subscribers (debug and up). Safe from any thread.
class Logger {
 public:
  explicit Logger(std::shared_ptr<spdlog::logger> impl);
  ~Logger();

  const std::string& Name() const;

  void Log(Level level, std::string_view message);
  void Debug(std::string_view message) { Log(Level::kDebug, message); }
  void Info(std::string_view message) { Log(Level::kInfo, message); }
  void Warn(std::string_view message) { Log(Level::kWarn, message); }
  void Error(std::string_view message) { Log(Level::kError, message); }

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    Log(Level::kDebug, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) {
    Log(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) {
    Log(Level::kWarn, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    Log(Level::kError, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::shared_ptr<spdlog::logger> impl_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// Makes the loggers of one program and owns their rotating file writers.
class Factory : public std::enable_shared_from_this<Factory> {
 public:
  // Creates `log_dir` (on failure prints "logger: failed to create log dir %s: %v\n" on standard
  // error and carries on).
  static std::shared_ptr<Factory> NewFactory(const std::filesystem::path& log_dir,
                                             RotationOptions rotation = {});
  ~Factory();

  // A new logger (and a new rotating writer) for `component`, writing "<component>.log".
  LoggerPtr NewLogger(std::string_view component);

  struct Subscription {
    std::shared_ptr<LogQueue> queue;    // capacity 100; closed by unsubscribe
    std::function<void()> unsubscribe;  // removes and closes the queue; later calls do nothing
  };
  Subscription Subscribe();

  // Closes every rotating writer made so far; later entries reopen their files.
  void Close();

  const std::filesystem::path& LogDir() const { return log_dir_; }

  // Offers an entry to every subscriber without waiting (used by the broadcast branch).
  void Broadcast(const LogEntry& entry);
  // False when nobody is subscribed, so the broadcast branch can skip encoding.
  bool HasSubscribers() const { return subscriber_count_.load(std::memory_order_relaxed) != 0; }

 private:
  Factory(std::filesystem::path log_dir, RotationOptions rotation);
  void Unsubscribe(const std::shared_ptr<LogQueue>& queue);

  std::filesystem::path log_dir_;
  RotationOptions rotation_;
  std::shared_mutex mu_;  // guards subscribers_ and writers_
  std::vector<std::shared_ptr<LogQueue>> subscribers_;
  std::vector<std::shared_ptr<RotatingWriter>> writers_;
  std::atomic<std::size_t> subscriber_count_{0};
};

}  // namespace orvel::logger
