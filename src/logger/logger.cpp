#include "logger/logger.h"

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "logger/append_file.h"
#include "logger/encoding.h"

namespace orvel::logger {
namespace {

namespace fs = std::filesystem;
using spdlog::details::log_msg;

constexpr std::size_t kSubscriberQueueCapacity = 100;

std::string_view UpperLevel(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    default:
      return "ERROR";
  }
}

std::string_view LowerLevel(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::info:
      return "info";
    case spdlog::level::warn:
      return "warn";
    default:
      return "error";
  }
}

void Put(std::string_view s, LineBuffer& out) { out.append(s.data(), s.data() + s.size()); }

// A failed write loses the entry for one branch only; say so on standard error.
void ReportWriteError(std::string_view what) {
  fmt::print(stderr, "{} write error: {}\n", FormatTimestamp(std::chrono::system_clock::now()),
             what);
}

// time TAB LEVEL TAB component TAB message LF; the offset with a colon in files, without one on
// the console.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colon_in_offset) : colon_(colon_in_offset), time_(colon_in_offset) {}

  void format(const log_msg& msg, spdlog::memory_buf_t& dest) override {
    time_.Append(msg.time, dest);
    dest.push_back('\t');
    Put(UpperLevel(msg.level), dest);
    dest.push_back('\t');
    Put(std::string_view(msg.logger_name.data(), msg.logger_name.size()), dest);
    dest.push_back('\t');
    Put(std::string_view(msg.payload.data(), msg.payload.size()), dest);
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colon_);
  }

 private:
  bool colon_;
  LineTimeFormatter time_;
};

// {"level":"info","ts":1712345678.123456,"logger":"x","msg":"..."} LF
class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const log_msg& msg, spdlog::memory_buf_t& dest) override {
    Put(R"({"level":")", dest);
    Put(LowerLevel(msg.level), dest);
    Put(R"(","ts":)", dest);
    AppendEpochSeconds(msg.time, dest);
    Put(R"(,"logger":")", dest);
    AppendJsonEscaped(std::string_view(msg.logger_name.data(), msg.logger_name.size()), dest);
    Put(R"(","msg":")", dest);
    AppendJsonEscaped(std::string_view(msg.payload.data(), msg.payload.size()), dest);
    Put("\"}\n", dest);
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<JsonFormatter>();
  }
};

// The file branch: lines into the component's rotating writer.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::shared_ptr<RotatingWriter> writer)
      : base_sink(std::make_unique<LineFormatter>(true)), writer_(std::move(writer)) {}

 protected:
  void sink_it_(const log_msg& msg) override {
    buf_.clear();
    formatter_->format(msg, buf_);
    auto written = writer_->Write(std::string_view(buf_.data(), buf_.size()));
    if (!written) ReportWriteError(written.error().message());
  }
  void flush_() override {}

 private:
  std::shared_ptr<RotatingWriter> writer_;
  spdlog::memory_buf_t buf_;  // guarded by the base sink's mutex
};

// The console branch: lines on standard output, flushed with every entry.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ConsoleSink() : base_sink(std::make_unique<LineFormatter>(false)) {}

 protected:
  void sink_it_(const log_msg& msg) override {
    buf_.clear();
    formatter_->format(msg, buf_);
    // One fwrite per line keeps lines of different loggers whole (stdio locks the stream).
    if (std::fwrite(buf_.data(), 1, buf_.size(), stdout) != buf_.size() ||
        std::fflush(stdout) != 0) {
      int err = errno;
      std::clearerr(stdout);
      ReportWriteError(ErrnoError("write", "/dev/stdout", err).message());
    }
  }
  void flush_() override {}

 private:
  spdlog::memory_buf_t buf_;  // guarded by the base sink's mutex
};

// The broadcast branch: the JSON line of each entry, offered to the factory's subscribers.
class BroadcastSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  BroadcastSink(std::shared_ptr<Factory> factory, std::string component)
      : base_sink(std::make_unique<JsonFormatter>()),
        factory_(std::move(factory)),
        component_(std::move(component)) {}

 protected:
  void sink_it_(const log_msg& msg) override {
    if (!factory_->HasSubscribers()) return;
    buf_.clear();
    formatter_->format(msg, buf_);
    LogEntry entry{FormatTimestamp(std::chrono::system_clock::now()), "INFO", component_,
                   std::string(buf_.data(), buf_.size())};
    factory_->Broadcast(entry);
  }
  void flush_() override {}

 private:
  const std::shared_ptr<Factory> factory_;
  const std::string component_;
  spdlog::memory_buf_t buf_;  // guarded by the base sink's mutex
};

spdlog::level::level_enum ToSpdlog(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

}  // namespace

Logger::Logger(std::shared_ptr<spdlog::logger> impl) : impl_(std::move(impl)) {}

Logger::~Logger() = default;

const std::string& Logger::Name() const { return impl_->name(); }

void Logger::Log(Level level, std::string_view message) {
  impl_->log(spdlog::source_loc{}, ToSpdlog(level),
             spdlog::string_view_t(message.data(), message.size()));
}

Factory::Factory(fs::path log_dir, RotationOptions rotation)
    : log_dir_(std::move(log_dir)), rotation_(rotation) {}

Factory::~Factory() = default;

std::shared_ptr<Factory> Factory::NewFactory(const fs::path& log_dir, RotationOptions rotation) {
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  if (ec) {
    fmt::print(stderr, "logger: failed to create log dir {}: {}\n", PathText(log_dir),
               PathError("mkdir", log_dir, ec));
  }
  return std::shared_ptr<Factory>(new Factory(log_dir, rotation));
}

LoggerPtr Factory::NewLogger(std::string_view component) {
  fs::path path = log_dir_ / (std::string(component) + ".log");
  // Make sure the file exists (without touching its content); something planted at its name is
  // replaced, never followed (AppendFile).
  (void)AppendFile::Open(path);

  // Loggers of one component share one writer, so their lines and rotations never cross.
  std::shared_ptr<RotatingWriter> writer;
  {
    std::unique_lock lock(mu_);
    for (const auto& existing : writers_) {
      if (existing->Path() == path) writer = existing;
    }
    if (!writer) {
      writer = std::make_shared<RotatingWriter>(path, rotation_);
      writers_.push_back(writer);
    }
  }
  spdlog::sinks_init_list sinks = {
      std::make_shared<FileSink>(writer),
      std::make_shared<ConsoleSink>(),
      std::make_shared<BroadcastSink>(shared_from_this(), std::string(component)),
  };
  auto impl = std::make_shared<spdlog::logger>(std::string(component), sinks);
  impl->sinks()[0]->set_level(spdlog::level::info);
  impl->sinks()[1]->set_level(spdlog::level::debug);
  impl->sinks()[2]->set_level(spdlog::level::debug);
  impl->set_level(spdlog::level::debug);
  return std::make_shared<Logger>(std::move(impl));
}

Factory::Subscription Factory::Subscribe() {
  auto queue = std::make_shared<LogQueue>(kSubscriberQueueCapacity);
  {
    std::unique_lock lock(mu_);
    subscribers_.push_back(queue);
    subscriber_count_.store(subscribers_.size(), std::memory_order_relaxed);
  }
  std::weak_ptr<Factory> weak = weak_from_this();
  return {queue, [weak, queue] {
            if (auto self = weak.lock()) {
              self->Unsubscribe(queue);
            } else {
              queue->Close();  // the factory is gone; nothing can reach the queue any more
            }
          }};
}

void Factory::Unsubscribe(const std::shared_ptr<LogQueue>& queue) {
  std::unique_lock lock(mu_);
  auto it = std::find(subscribers_.begin(), subscribers_.end(), queue);
  if (it == subscribers_.end()) return;
  subscribers_.erase(it);
  subscriber_count_.store(subscribers_.size(), std::memory_order_relaxed);
  queue->Close();
}

void Factory::Broadcast(const LogEntry& entry) {
  std::shared_lock lock(mu_);
  for (const auto& queue : subscribers_) queue->TryPush(entry);
}

void Factory::Close() {
  std::vector<std::shared_ptr<RotatingWriter>> writers;
  {
    std::shared_lock lock(mu_);
    writers = writers_;  // kept: a logger made later still shares its component's writer
  }
  // Closing waits for pending clean-up, so it runs outside the lock that logging shares.
  for (const auto& writer : writers) (void)writer->Close();
}

}  // namespace orvel::logger
