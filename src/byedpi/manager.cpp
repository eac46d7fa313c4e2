#include "byedpi/manager.h"

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "config/keys.h"
#include "orvel_byedpi_embedded.h"

namespace orvel::byedpi {
namespace {

constexpr std::string_view kFakeZeroesPlaceholder = "{{FAKE_ZEROES_DATA}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out + "]";
}

Result<std::string> MemberText(const nlohmann::json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Failf("json: cannot unmarshal {} into field {} of type string", it->type_name(), name);
  }
  return it->get<std::string>();
}

}  // namespace

Result<std::vector<strategyEntry>> ParseStrategies(std::string_view json_text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
  if (!doc.is_array()) return Failf("json: cannot unmarshal {} into a list of strategies", doc.type_name());
  std::vector<strategyEntry> entries;
  for (const auto& item : doc) {
    if (item.is_null()) {
      entries.push_back({});
      continue;
    }
    if (!item.is_object()) return Failf("json: cannot unmarshal {} into a strategy", item.type_name());
    strategyEntry entry;
    entry.Title = ORVEL_TRY(MemberText(item, "title"));
    entry.Command = ORVEL_TRY(MemberText(item, "command"));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string replaceFakeZeroesData(std::string_view strategy) {
  std::string zeroes = ":'";
  for (int i = 0; i < 602; ++i) zeroes += "\\0";
  zeroes += "'";
  std::string out;
  for (;;) {
    const auto at = strategy.find(kFakeZeroesPlaceholder);
    if (at == std::string_view::npos) break;
    out.append(strategy.substr(0, at));
    out += zeroes;
    strategy.remove_prefix(at + kFakeZeroesPlaceholder.size());
  }
  out.append(strategy);
  return out;
}

std::vector<std::string> buildArgs(std::string_view strategy, int port) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < strategy.size()) {
    while (i < strategy.size() && IsSpace(strategy[i])) ++i;
    const std::size_t start = i;
    while (i < strategy.size() && !IsSpace(strategy[i])) ++i;
    if (i > start) args.emplace_back(strategy.substr(start, i - start));
  }
  args.insert(args.end(), {"-i", "127.0.0.1", "-p", std::to_string(port), "-x", "1"});
  return args;
}

Result<std::vector<strategyEntry>> LoadStrategies(const config::Store* cfg, logger::Logger& log) {
  std::string_view chosen = resources::kByedpiStrategies;
  std::string remote;
  if (cfg && cfg->Exists(config::keys::kByedpiStrategiesRemote)) {
    auto read = cfg->Read(config::keys::kByedpiStrategiesRemote);
    if (!read) {
      log.Warnf("Failed to read remote byedpi strategies, using embedded: {}", read.error());
    } else if (read->size() > 2) {
      if (TrimSpace(*read).starts_with('[')) {
        log.Info("Using remote byedpi strategies from config store");
        remote = std::move(*read);
        chosen = remote;
      } else {
        log.Warn("Remote byedpi strategies is not a JSON array, using embedded");
      }
    }
  }
  auto parsed = ParseStrategies(chosen);
  if (!parsed) return Fail(Wrap("byedpi: parse strategies", parsed.error()));
  return parsed;
}

Manager::Manager(logger::LoggerPtr logger, std::shared_ptr<const config::Store> cfg, int port)
    : port_(port), logger_(std::move(logger)), cfg_(std::move(cfg)) {}

std::unique_ptr<Manager> Manager::New(logger::LoggerPtr logger,
                                      std::shared_ptr<const config::Store> cfg) {
  const int port = static_cast<int>(RandomInRange(8000, 8899));
  std::unique_ptr<Manager> m(new Manager(std::move(logger), std::move(cfg), port));
  m->logger_->Infof("Assigned port: {}", port);
  m->err_ch_ = std::make_shared<BoundedQueue<Error>>(1);
  return m;
}

Manager::~Manager() {
  std::unique_lock lock(mu_);
  auto child = std::move(child_);
  lock.unlock();
  child.reset();  // kills a proxy that still runs and joins its threads
}

void Manager::SetOnStart(std::function<void(int)> on_start) {
  std::lock_guard lock(mu_);
  on_start_ = std::move(on_start);
}

void Manager::SetBinarySearch(process::BinarySearch where) {
  std::lock_guard lock(mu_);
  binary_search_ = std::move(where);
}

void Manager::SetStopTimings(process::StopTimings timings) {
  std::lock_guard lock(mu_);
  stop_timings_ = timings;
}

void Manager::SetExtraEnv(std::vector<std::pair<std::string, std::string>> env) {
  std::lock_guard lock(mu_);
  extra_env_ = std::move(env);
}

std::shared_ptr<BoundedQueue<Error>> Manager::Errors() {
  std::lock_guard lock(mu_);
  return err_ch_;
}

bool Manager::Running() {
  std::lock_guard lock(mu_);
  return child_ && child_->Running();
}

Result<> Manager::Start(const Context& /*ctx*/) {
  std::lock_guard lock(mu_);
  if (child_ && child_->Running()) return Failf("byedpi: already running");

  const auto strategies = ORVEL_TRY(LoadStrategies(cfg_.get(), *logger_));
  if (strategies.empty()) return Failf("byedpi: no strategies available");
  const std::string& command = strategies.front().Command;
  if (command.size() > 6) {
    logger_->Infof("Using strategy: {}...{}", command.substr(0, 3), command.substr(command.size() - 3));
  }
  const auto args = buildArgs(replaceFakeZeroesData(command), port_);

  auto binary = binary_search_ ? process::FindBinary(kBinaryName, *binary_search_)
                               : process::FindBinary(kBinaryName);
  if (!binary) return Fail(Wrap("byedpi: find binary", binary.error()));
  logger_->Debugf("Command: {} {}", binary->string(), JoinArgs(args));

  child_.reset();  // an earlier proxy that has exited
  process::SupervisedOptions options;
  options.executable = *binary;
  options.args = args;
  options.extra_env = extra_env_;
  options.on_stderr_line = [logger = logger_](std::string_view line) { logger->Info(line); };
  // Unexpected exits go to the queue; Stop closes it after the proxy has ended.
  options.logger = logger_;
  options.errors = err_ch_;
  options.exit_prefix = "byedpi: exited";
  options.stop_timings = stop_timings_;
  auto child = process::SupervisedChild::Start(std::move(options));
  if (!child) return Fail(Wrap("byedpi: start", child.error()));
  if (on_start_) on_start_((*child)->Pid());
  child_ = std::move(*child);
  logger_->Info("Started");
  return Ok();
}

void Manager::Stop() {
  std::lock_guard lock(mu_);
  logger_->Info("Stopping");
  if (child_) child_->Stop();
  if (err_ch_) {
    err_ch_->Close();
    err_ch_.reset();
  }
}

}  // namespace orvel::byedpi
