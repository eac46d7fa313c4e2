/*
 * Turns a list of strategies into a running bypass proxy and keeps that proxy under control.
 * LoadStrategies picks the stored or the embedded JSON text, ParseStrategies reads it, and
 * StrategyArgs expands, splits and checks each command before UsableStrategies lets it through.
 * Manager starts a child process with one of those commands plus its own listen options, and
 * Switch swaps that child for another on the same port. The child, the current strategy and the
 * error queue are shared between threads under mu_, so StartLocked needs that lock held by its
 * caller. An executable is started only with arguments that have passed CheckStrategy.
 */
#include "byedpi/manager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/random.h"
#include "byedpi/probe_socket.h"
#include "config/keys.h"
#include "orvel_byedpi_embedded.h"

namespace orvel::byedpi {
namespace {

constexpr std::string_view kFakeZeroesPlaceholder = "{{FAKE_ZEROES_DATA}}";
// How long a switch waits for the new proxy to take connections.
constexpr auto kSwitchReadyLimit = std::chrono::seconds(3);

// A fixed set of characters, so neither the locale nor a byte above 127 changes where a command is
// split.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// For log lines only: {"-s1", "-d2"} becomes [-s1 -d2]. Nothing is quoted, which is enough for
// arguments from buildArgs, since those hold no white space.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out + "]";
}

// Missing and null both read as empty text, but another type is an error, and ParseStrategies then
// gives up the whole list rather than the one entry.
Result<std::string> MemberText(const nlohmann::json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Failf("json: cannot unmarshal {} into field {} of type string", it->type_name(), name);
  }
  return it->get<std::string>();
}

// How an option of the proxy takes its value.
enum class Arg {
  kNone,          // a flag
  kValue,         // a required value: attached, after "=", or the next argument
  kData,          // as kValue; the value is data or a file name: only ":..." (inline) is allowed
  kOptionalData,  // an optional value, attached or after "=" only; inline data only
  kByte,          // as kValue; one character, or inline data (older versions read a file)
};

// One row of the option table. CheckStrategy needs both the refusal and the way the value is
// passed: a wrong arg would make it take a value for an option, or an option for a value.
struct OptionRule {
  std::string_view long_name;
  // NUL marks an option that has only a long form, such as tls-sni.
  char short_name;
  Arg arg;
  // Empty for the options a strategy may use; else why it may not.
  std::string_view refusal;
};

// The proxy's options. Desync options and the harmless switches around them are allowed; the
// others would let a strategy change where the proxy listens or what it writes and reads.
constexpr OptionRule kOptions[] = {
    {"no-domain", 'N', Arg::kNone, ""},
    {"no-udp", 'U', Arg::kNone, ""},
    {"tfo", 'F', Arg::kNone, ""},
    {"def-ttl", 'g', Arg::kValue, ""},
    {"auto", 'A', Arg::kValue, ""},
    {"auto-mode", 'L', Arg::kValue, ""},
    {"cache-ttl", 'u', Arg::kValue, ""},
    {"timeout", 'T', Arg::kValue, ""},
    {"proto", 'K', Arg::kValue, ""},
    {"hosts", 'H', Arg::kData, ""},
    {"ipset", 'j', Arg::kData, ""},
    {"pf", 'V', Arg::kValue, ""},
    {"round", 'R', Arg::kValue, ""},
    {"split", 's', Arg::kValue, ""},
    {"disorder", 'd', Arg::kValue, ""},
    {"oob", 'o', Arg::kValue, ""},
    {"disoob", 'q', Arg::kValue, ""},
    {"fake", 'f', Arg::kValue, ""},
    {"ttl", 't', Arg::kValue, ""},
    {"md5sig", 'S', Arg::kNone, ""},
    {"fake-offset", 'O', Arg::kValue, ""},
    {"fake-data", 'l', Arg::kData, ""},
    {"oob-data", 'e', Arg::kByte, ""},
    {"fake-sni", 'n', Arg::kValue, ""},
    {"tls-sni", '\0', Arg::kValue, ""},
    {"fake-tls-mod", 'Q', Arg::kValue, ""},
    {"mod-http", 'M', Arg::kValue, ""},
    {"tlsrec", 'r', Arg::kValue, ""},
    {"tlsminor", 'm', Arg::kValue, ""},
    {"udp-fake", 'a', Arg::kValue, ""},
    {"drop-sack", 'Y', Arg::kNone, ""},
    {"ip-opt", 'k', Arg::kOptionalData, ""},
    {"ip", 'i', Arg::kValue, "sets the listen address"},
    {"port", 'p', Arg::kValue, "sets the listen port"},
    {"daemon", 'D', Arg::kNone, "runs the proxy as a daemon"},
    {"pidfile", 'w', Arg::kValue, "writes a pid file"},
    {"cache-dump", 'y', Arg::kValue, "writes a cache file"},
    {"transparent", 'E', Arg::kNone, "turns the proxy into a transparent proxy"},
    {"debug", 'x', Arg::kValue, "is set by the service"},
    {"conn-ip", 'I', Arg::kValue, "binds outgoing connections to an address"},
    {"to-socks5", 'C', Arg::kValue, "forwards connections to another proxy"},
    {"http-connect", 'G', Arg::kNone, "changes the proxy's protocol"},
    {"max-conn", 'c', Arg::kValue, "is not a desync option"},
    {"buf-size", 'b', Arg::kValue, "is not a desync option"},
    {"help", 'h', Arg::kNone, "ends the proxy"},
    {"version", 'v', Arg::kNone, "ends the proxy"},
};

const OptionRule* FindLong(std::string_view name) {
  for (const auto& o : kOptions) {
    // Only the full name matches, so an abbreviation such as --por is refused as unknown instead
    // of slipping past the refusal of --port.
    if (o.long_name == name) return &o;
  }
  return nullptr;
}

const OptionRule* FindShort(char c) {
  for (const auto& o : kOptions) {
    // The NUL test keeps a NUL byte in a command, which JSON text can carry, from matching the
    // rows without a short form.
    if (o.short_name != '\0' && o.short_name == c) return &o;
  }
  return nullptr;
}

// The reason is the rest of a sentence that starts with the option, so the refusal texts in the
// table have to begin with a verb, as in "sets the listen port".
Error RefusedOption(std::string_view option, std::string_view reason) {
  return Errorf("option {} {}", Quote(option), reason);
}

// The value of a data option must be inline data.
Result<> CheckValue(const OptionRule& rule, std::string_view option, std::string_view value) {
  const bool inline_data = value.starts_with(':');
  if ((rule.arg == Arg::kData || rule.arg == Arg::kOptionalData) && !inline_data) {
    return Fail(RefusedOption(option, "names a file (only inline \":\" data is allowed)"));
  }
  // A byte option takes "x" or ":xyz"; "xyz" and an empty value are refused, because text of
  // another length could be read as a file name.
  if (rule.arg == Arg::kByte && !inline_data && value.size() != 1) {
    return Fail(RefusedOption(option, "names a file (only one character or inline \":\" data)"));
  }
  return Ok();
}

}  // namespace

// Walks the tokens the way the proxy's option parser would, so that each one is judged in the role
// it will really have. The first refused token ends the check.
Result<> CheckStrategy(const std::vector<std::string>& options) {
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string& token = options[i];
    if (token == "--") return Fail(RefusedOption(token, "ends the option list"));
    if (token.starts_with("--")) {
      // For "--fake-data=:abc" the "=" is at 9, which gives the name "fake-data" and the value
      // ":abc". Without "=", eq is npos and substr takes the whole body as the name.
      std::string_view body = std::string_view(token).substr(2);
      const auto eq = body.find('=');
      const std::string option = "--" + std::string(body.substr(0, eq));
      const OptionRule* rule = FindLong(body.substr(0, eq));
      if (rule == nullptr) return Fail(RefusedOption(option, "is not a desync option"));
      if (!rule->refusal.empty()) return Fail(RefusedOption(option, rule->refusal));
      if (rule->arg == Arg::kNone) {
        // Even an empty value counts here: "--no-udp=" is refused just as "--no-udp=1" is.
        if (eq != std::string_view::npos) return Fail(RefusedOption(option, "takes no value"));
        continue;
      }
      if (eq != std::string_view::npos) {
        ORVEL_TRY_VOID(CheckValue(*rule, option, body.substr(eq + 1)));
      } else if (rule->arg != Arg::kOptionalData) {
        if (i + 1 >= options.size()) return Fail(RefusedOption(option, "lacks its value"));
        // Moving i on consumes the value, so "--ttl -5" takes -5 as the value and does not judge
        // it as an option. An optional value never gets here: the token after a bare --ip-opt is
        // checked as an option of its own.
        ORVEL_TRY_VOID(CheckValue(*rule, option, options[++i]));
      }
      continue;
    }
    // Catches stray words and a lone "-", neither of which is an option.
    if (token.size() < 2 || token[0] != '-') {
      return Fail(Errorf("argument {} is not an option", Quote(token)));
    }
    // A cluster of short options: flags, then at most one option that takes the rest (or the
    // next argument) as its value.
    for (std::size_t j = 1; j < token.size(); ++j) {
      // Errors name the single letter, not the cluster: "-Np" passes the flag N and is then
      // refused for "-p".
      const std::string option = std::string("-") + token[j];
      const OptionRule* rule = FindShort(token[j]);
      if (rule == nullptr) return Fail(RefusedOption(option, "is not a desync option"));
      if (!rule->refusal.empty()) return Fail(RefusedOption(option, rule->refusal));
      if (rule->arg == Arg::kNone) continue;
      // What follows the letter is its value, whatever it looks like: in "-NUs1p", N and U are
      // flags and s gets "1p", so the p is not the port option.
      std::string_view rest = std::string_view(token).substr(j + 1);
      if (!rest.empty()) {
        ORVEL_TRY_VOID(CheckValue(*rule, option, rest));
      } else if (rule->arg != Arg::kOptionalData) {
        if (i + 1 >= options.size()) return Fail(RefusedOption(option, "lacks its value"));
        ORVEL_TRY_VOID(CheckValue(*rule, option, options[++i]));
      }
      // The value has used up the rest of the token, so going on would read its characters as
      // options.
      break;
    }
  }
  return Ok();
}

Result<std::vector<strategyEntry>> ParseStrategies(std::string_view json_text) {
  nlohmann::json doc;
  try {
    // The parser reports bad text by throwing; the exception is turned into an error here, so
    // callers deal with a Result only.
    doc = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
  if (!doc.is_array())
    return Failf("json: cannot unmarshal {} into a list of strategies", doc.type_name());
  std::vector<strategyEntry> entries;
  for (const auto& item : doc) {
    if (item.is_null()) {
      // A null element still counts as an entry, with an empty title and command. StrategyArgs
      // accepts an empty command, since there is no option in it to refuse.
      entries.push_back({});
      continue;
    }
    if (!item.is_object())
      return Failf("json: cannot unmarshal {} into a strategy", item.type_name());
    strategyEntry entry;
    entry.Title = ORVEL_TRY(MemberText(item, "title"));
    entry.Command = ORVEL_TRY(MemberText(item, "command"));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string replaceFakeZeroesData(std::string_view strategy) {
  std::string zeroes = ":'";
  // Adds a backslash and a zero 602 times, 1204 characters, and 1207 with the leading colon, the
  // quotes included. The leading colon makes the text inline data for CheckValue, and as it has no
  // white space, buildArgs keeps it in one piece.
  for (int i = 0; i < 602; ++i) zeroes += "\\0";
  zeroes += "'";
  std::string out;
  for (;;) {
    // Searches only what is left of the input, not the text already put out, so the loop ends
    // after the last placeholder.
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
    // White space at the end leaves start at the end of the text, and the test then keeps an empty
    // argument from being added. Quotes have no meaning here: a value with a space in it becomes
    // two arguments.
    if (i > start) args.emplace_back(strategy.substr(start, i - start));
  }
  args.insert(args.end(), {"-i", "127.0.0.1", "-p", std::to_string(port), "-x", "1"});
  return args;
}

Result<std::vector<strategyEntry>> LoadStrategies(const config::Store* cfg, logger::Logger& log) {
  std::string_view chosen = resources::kByedpiStrategies;
  // Declared at function level because chosen may become a view into it and is still read by the
  // parse at the end.
  std::string remote;
  if (cfg && cfg->Exists(config::keys::kByedpiStrategiesRemote)) {
    auto read = cfg->Read(config::keys::kByedpiStrategiesRemote);
    if (!read) {
      log.Warnf("Failed to read remote byedpi strategies, using embedded: {}", read.error());
    } else if (read->size() > 2) {
      // Only the first character is looked at. Text that starts with "[" but does not parse makes
      // the load fail; it does not fall back to the embedded list. Text of two bytes or less, such
      // as "[]", is passed over without a warning.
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

Result<std::vector<std::string>> StrategyArgs(const strategyEntry& entry, int port) {
  const std::string command = replaceFakeZeroesData(entry.Command);
  std::vector<std::string> args = buildArgs(command, port);
  // The check would refuse the service's own -i, -p and -x, so it sees only what came from the
  // strategy. The subtraction is in range because buildArgs appends six arguments even to an empty
  // command.
  const std::vector<std::string> options(args.begin(), args.end() - 6);  // without the listen ones
  ORVEL_TRY_VOID(CheckStrategy(options));
  return args;
}

Result<std::vector<strategyEntry>> UsableStrategies(const config::Store* cfg, logger::Logger& log) {
  const auto strategies = ORVEL_TRY(LoadStrategies(cfg, log));
  if (strategies.empty()) return Failf("byedpi: no strategies available");
  auto accepted = [&](const std::vector<strategyEntry>& list) {
    std::vector<strategyEntry> out;
    for (const auto& entry : list) {
      // Port 0 is a placeholder: the arguments are dropped after the check, which does not look at
      // the listen options anyway.
      if (auto args = StrategyArgs(entry, 0); !args) {
        log.Warnf("Strategy {} refused: {}", Quote(entry.Title), args.error().message());
        continue;
      }
      out.push_back(entry);
    }
    return out;
  };
  auto usable = accepted(strategies);
  // A successful result is never empty, which Start relies on when it takes the front entry.
  if (!usable.empty()) return usable;
  if (auto fallback = ParseStrategies(resources::kByedpiStrategies); fallback) {
    log.Warn("No strategy of the list was accepted, using the embedded list");
    usable = accepted(*fallback);
    // Reached when each entry of the loaded list was refused; an empty list has already failed
    // above and does not lead here.
    if (!usable.empty()) return usable;
  }
  return Failf("byedpi: no acceptable strategy");
}

Manager::Manager(logger::LoggerPtr logger, std::shared_ptr<const config::Store> cfg, int port)
    : port_(port), logger_(std::move(logger)), cfg_(std::move(cfg)) {}

std::unique_ptr<Manager> Manager::New(logger::LoggerPtr logger,
                                      std::shared_ptr<const config::Store> cfg) {
  const int port = static_cast<int>(RandomInRange(8000, 8899));
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Manager> m(new Manager(std::move(logger), std::move(cfg), port));
  m->logger_->Infof("Assigned port: {}", port);
  // Made before any start, so that a caller can fetch the queue through Errors first; StartLocked
  // hands this same queue to the child.
  m->err_ch_ = std::make_shared<BoundedQueue<Error>>(1);
  return m;
}

Manager::~Manager() {
  // The child is taken out under the lock but destroyed without it. If its threads were joined
  // with mu_ held, a thread waiting for mu_ could never finish and the join would hang.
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
  // Takes mu_, which is not recursive, so code that already holds the lock has to ask child_
  // directly, as Start and Switch do.
  return child_ && child_->Running();
}

Result<> Manager::Start(const Context& /*ctx*/, const std::optional<strategyEntry>& preferred) {
  std::lock_guard lock(mu_);
  if (child_ && child_->Running()) return Failf("byedpi: already running");

  // The list is read afresh at each start, so a list stored since the last one takes effect
  // without a new manager.
  const auto usable = ORVEL_TRY(UsableStrategies(cfg_.get(), *logger_));
  strategyEntry entry = usable.front();
  if (preferred) {
    for (const auto& candidate : usable) {
      // Only the command decides. The entry is taken from the list, so a preferred strategy with
      // an outdated title gets the current one, and one that has left the list is passed over for
      // the first entry.
      if (candidate.Command == preferred->Command) {
        entry = candidate;
        break;
      }
    }
  }
  // Logs just the two ends: "-s1 -d2 -r3" appears as "-s1...-r3". With six characters or fewer the
  // two ends would show the whole command.
  if (entry.Command.size() > 6) {
    logger_->Infof("Using strategy: {}...{}", entry.Command.substr(0, 3),
                   entry.Command.substr(entry.Command.size() - 3));
  }
  auto args = StrategyArgs(entry, port_);
  if (!args) return Fail(args.error());
  ORVEL_TRY_VOID(StartLocked(*args));
  // Set only after a successful start, so a failed one leaves the earlier strategy on record.
  current_ = std::move(entry);
  return Ok();
}

Result<> Manager::StartLocked(const std::vector<std::string>& args) {
  auto binary = binary_search_ ? process::FindBinary(kBinaryName, *binary_search_)
                               : process::FindBinary(kBinaryName);
  // Looked up before the old child is let go, so a missing binary leaves child_ as it was.
  if (!binary) return Fail(Wrap("byedpi: find binary", binary.error()));
  logger_->Debugf("Command: {} {}", binary->string(), JoinArgs(args));

  child_.reset();  // an earlier proxy that has exited
  process::SupervisedOptions options;
  options.executable = *binary;
  options.args = args;
  options.extra_env = extra_env_;
  // Captures the logger and not the manager, so the callback touches no member and needs no lock.
  options.on_stderr_line = [logger = logger_](std::string_view line) { logger->Info(line); };
  // Unexpected exits go to the queue; Stop closes it after the proxy has ended.
  options.logger = logger_;
  options.errors = err_ch_;
  options.exit_prefix = "byedpi: exited";
  options.stop_timings = stop_timings_;
  auto child = process::SupervisedChild::Start(std::move(options));
  if (!child) return Fail(Wrap("byedpi: start", child.error()));
  // Runs with mu_ held and before child_ is set, so the callback must not call a method of the
  // manager that takes the lock. It also runs when Switch brings the earlier strategy back.
  if (on_start_) on_start_((*child)->Pid());
  child_ = std::move(*child);
  logger_->Info("Started");
  return Ok();
}

Result<> Manager::Switch(const strategyEntry& entry) {
  std::unique_lock lock(mu_);
  if (!child_ || !child_->Running()) return Failf("byedpi: not running");
  // Only a strategy of the current list runs, whatever asked for it.
  const auto usable = ORVEL_TRY(UsableStrategies(cfg_.get(), *logger_));
  // Compared by command, as in Start; the title serves only for messages.
  if (std::none_of(usable.begin(), usable.end(),
                   [&](const strategyEntry& u) { return u.Command == entry.Command; })) {
    return Failf("byedpi: switch: strategy {} is not in the strategy list", Quote(entry.Title));
  }
  auto args = StrategyArgs(entry, port_);
  if (!args) return Fail(Wrap("byedpi: switch", args.error()));
  logger_->Infof("Switching to strategy {} on port {}", Quote(entry.Title), port_);
  // Ended without a report: this end is the service's own doing.
  child_.reset();
  // The old proxy had to go first, since both use port_. If the new one cannot start, the earlier
  // strategy is tried once more and the result of that is dropped: the caller gets the first
  // error, current_ stays unchanged, and Running tells whether a proxy is up.
  if (auto started = StartLocked(*args); !started) {
    logger_->Errorf("Switch failed: {}; starting the strategy before again", started.error());
    if (current_) {
      if (auto before = StrategyArgs(*current_, port_); before) (void)StartLocked(*before);
    }
    return Fail(started.error());
  }
  current_ = entry;
  // The wait below can take seconds and calls Running, which locks mu_ itself; keeping the lock
  // would deadlock there and block the other methods meanwhile.
  lock.unlock();
  // Done once the new proxy takes connections on the port, so that whoever hears of the switch can
  // use it at once.
  const auto deadline = ProbeClock::now() + kSwitchReadyLimit;
  for (;;) {
    // Each attempt gets at most 200 ms and never goes past the deadline, so an exit of the proxy
    // is noticed soon. port_ is const and may be read without the lock.
    if (ConnectLoopback(port_,
                        std::min(deadline, ProbeClock::now() + std::chrono::milliseconds(200)),
                        Context::Background())) {
      break;
    }
    // Looked at only after a failed attempt. An exited proxy ends the wait early; in both cases
    // Switch still returns success, as the process did start.
    if (!Running() || ProbeClock::now() >= deadline) {
      logger_->Warnf("The proxy with strategy {} does not take connections on port {}",
                     Quote(entry.Title), port_);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Ok();
}

std::optional<strategyEntry> Manager::Current() {
  std::lock_guard lock(mu_);
  return current_;
}

void Manager::Stop() {
  std::lock_guard lock(mu_);
  logger_->Info("Stopping");
  if (child_) child_->Stop();
  // Null after an earlier Stop, so a second call finds nothing to close. Readers that got the
  // queue from Errors share ownership of it and see it closed rather than destroyed.
  if (err_ch_) {
    err_ch_->Close();
    err_ch_.reset();
  }
}

}  // namespace orvel::byedpi
