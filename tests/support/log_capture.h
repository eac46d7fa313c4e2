// The entries a logger factory broadcasts, read back by a test: level and message of each, its
// component, and the whole JSON line. A thread takes entries off the subscription as they come
// (its queue holds 100), and every look first takes what is still queued, so an entry logged
// before the look is always seen.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logger/logger.h"

namespace orvel::test {

struct LogLine {
  std::string level;  // "debug", "info", "warn", "error"
  std::string msg;
  bool operator==(const LogLine&) const = default;
};

std::ostream& operator<<(std::ostream& os, const LogLine& line);

class LogCapture;

// The entries of one component (or of all, when it is empty). An empty level matches any level.
class LogView {
 public:
  LogView(LogCapture& capture, std::string component)
      : capture_(capture), component_(std::move(component)) {}

  std::vector<LogLine> Lines() const;
  std::vector<std::string> Messages(std::string_view level = "") const;
  int Count(std::string_view level, std::string_view msg) const;
  bool Has(std::string_view level, std::string_view msg) const { return Count(level, msg) > 0; }
  bool HasPrefix(std::string_view level, std::string_view prefix) const;
  bool WaitFor(std::string_view level, std::string_view msg,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool WaitForPrefix(std::string_view level, std::string_view prefix,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The first group of `pattern` as a number, for every message that matches it whole.
  std::vector<int> Numbers(const std::string& pattern) const;

 private:
  LogCapture& capture_;
  std::string component_;
};

class LogCapture {
 public:
  // Subscribes to `factory`, which must outlive the capture.
  explicit LogCapture(logger::Factory& factory);
  // A factory of its own writing to `log_dir`, and a logger of `component` from it.
  LogCapture(const std::filesystem::path& log_dir, std::string_view component);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The capture's own logger (second constructor only).
  logger::Logger& log() { return *logger_; }
  logger::LoggerPtr logger() { return logger_; }

  LogView In(std::string_view component) { return LogView(*this, std::string(component)); }
  LogView All() { return LogView(*this, ""); }

  std::vector<LogLine> Lines() { return All().Lines(); }
  std::vector<std::string> Messages(std::string_view level = "") { return All().Messages(level); }
  int Count(std::string_view level, std::string_view msg) { return All().Count(level, msg); }
  bool Has(std::string_view level, std::string_view msg) { return All().Has(level, msg); }
  bool HasPrefix(std::string_view level, std::string_view prefix) {
    return All().HasPrefix(level, prefix);
  }
  bool WaitFor(std::string_view level, std::string_view msg,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return All().WaitFor(level, msg, limit);
  }
  bool WaitForPrefix(std::string_view level, std::string_view prefix,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return All().WaitForPrefix(level, prefix, limit);
  }

  // Every entry so far as the whole JSON line it was broadcast as.
  std::vector<std::string> Raw();
  // How many whole lines contain `text`, and waiting until `n` do.
  int CountText(std::string_view text);
  bool WaitForText(std::string_view text, int n = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Forgets every entry so far.
  void Clear();

 private:
  friend class LogView;
  struct Entry {
    std::string component;
    LogLine line;
    std::string raw;
  };
  std::vector<Entry> Entries();
  void Start(logger::Factory& factory);
  void DrainLocked();

  std::shared_ptr<logger::Factory> own_factory_;
  logger::LoggerPtr logger_;
  logger::Factory::Subscription sub_;
  std::mutex mu_;  // guards entries_ and the taking of entries off the queue
  std::vector<Entry> entries_;
  std::jthread drain_;
};

}  // namespace orvel::test
