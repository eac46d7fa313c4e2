/*
 * Turns a logger's broadcast into a list that a test can query. A background thread and every look
 * both move queued entries into that list through DrainLocked, under the same mutex. Views filter
 * a copy of the list by component and level, and the waits repeat such a look until it succeeds or
 * the limit passes.
 */
#include "support/log_capture.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "support/wait.h"

namespace orvel::test {

using namespace std::chrono_literals;

std::ostream& operator<<(std::ostream& os, const LogLine& line) {
  return os << line.level << ": " << line.msg;
}

std::vector<LogLine> LogView::Lines() const {
  std::vector<LogLine> out;
  for (auto& e : capture_.Entries()) {
    if (component_.empty() || e.component == component_) out.push_back(std::move(e.line));
  }
  return out;
}

std::vector<std::string> LogView::Messages(std::string_view level) const {
  std::vector<std::string> out;
  for (auto& l : Lines()) {
    if (level.empty() || l.level == level) out.push_back(std::move(l.msg));
  }
  return out;
}

int LogView::Count(std::string_view level, std::string_view msg) const {
  int n = 0;
  for (const auto& m : Messages(level)) n += m == msg ? 1 : 0;
  return n;
}

bool LogView::HasPrefix(std::string_view level, std::string_view prefix) const {
  for (const auto& m : Messages(level)) {
    if (m.starts_with(prefix)) return true;
  }
  return false;
}

bool LogView::WaitFor(std::string_view level, std::string_view msg,
                      std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return Has(level, msg); }, limit);
}

bool LogView::WaitForPrefix(std::string_view level, std::string_view prefix,
                            std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return HasPrefix(level, prefix); }, limit);
}

std::vector<int> LogView::Numbers(const std::string& pattern) const {
  std::vector<int> out;
  const std::regex re(pattern);
  for (const auto& m : Messages()) {
    std::smatch match;
    // The whole message must match: with the pattern "took (\d+) ms", "took 12 ms" gives 12 and
    // "it took 12 ms" is passed over. Group 1 must exist and start with a number, or std::stoi
    // throws.
    if (std::regex_match(m, match, re)) out.push_back(std::stoi(match[1]));
  }
  return out;
}

LogCapture::LogCapture(logger::Factory& factory) { Start(factory); }

LogCapture::LogCapture(const std::filesystem::path& log_dir, std::string_view component)
    : own_factory_(logger::Factory::NewFactory(log_dir)),
      logger_(own_factory_->NewLogger(component)) {
  Start(*own_factory_);
}

void LogCapture::Start(logger::Factory& factory) {
  sub_ = factory.Subscribe();
  drain_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        // The lock covers the pop and the append together, so a look cannot miss an entry that is
        // off the queue but not yet in the list. It is released before the sleep to let looks in.
        std::lock_guard lock(mu_);
        DrainLocked();
      }
      std::this_thread::sleep_for(2ms);
    }
  });
}

LogCapture::~LogCapture() {
  // The thread reads sub_, so it has to end before the subscription does; the capture's own
  // factory, when there is one, closes last.
  drain_.request_stop();
  drain_.join();
  sub_.unsubscribe();
  if (own_factory_) own_factory_->Close();
}

void LogCapture::DrainLocked() {
  while (auto e = sub_.queue->TryPop()) {
    // A message that is not a JSON object gets an empty level and msg but still shows in Raw and
    // CountText.
    const auto doc = nlohmann::json::parse(e->Message, nullptr, /*allow_exceptions=*/false);
    LogLine line;
    if (doc.is_object()) {
      line.level = doc.value("level", "");
      line.msg = doc.value("msg", "");
    }
    entries_.push_back({e->Component, std::move(line), std::move(e->Message)});
  }
}

std::vector<LogCapture::Entry> LogCapture::Entries() {
  std::lock_guard lock(mu_);
  DrainLocked();
  return entries_;
}

std::vector<std::string> LogCapture::Raw() {
  std::vector<std::string> out;
  for (auto& e : Entries()) out.push_back(std::move(e.raw));
  return out;
}

int LogCapture::CountText(std::string_view text) {
  int n = 0;
  for (const auto& e : Entries()) n += e.raw.find(text) != std::string::npos ? 1 : 0;
  return n;
}

bool LogCapture::WaitForText(std::string_view text, int n, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return CountText(text) >= n; }, limit);
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  // Takes the queued entries first; otherwise those logged before this call would turn up after
  // it.
  DrainLocked();
  entries_.clear();
}

}  // namespace orvel::test
