/*
 * Takes a configuration template through to a running sing-box engine whose control API answers,
 * and later takes it down again. Start has the template filled in, held to the policy and given
 * rule-set copies, then feeds the result to a child process and probes it until it replies. The
 * ports and the secret are drawn once in the constructor and go both into the configuration and
 * into the API client, which is why the two sides agree. start_mu_ spans a whole start or stop,
 * while mu_ covers short accesses to the error queue, modes and full-tunnel state. Full-tunnel
 * periods use the same API, and a timer ends them through the same path as a caller.
 */
#include "singbox/manager.h"

#include <filesystem>

#include "base/file.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/secure_random.h"
#include "config/keys.h"
#include "logger/append_file.h"
#include "logger/encoding.h"
#include "orvel_resources_embedded.h"
#include "singbox/json_format.h"
#include "singbox/policy.h"
#include "singbox/rule_sets.h"

namespace orvel::singbox {
namespace {

constexpr std::string_view kBinaryName = "OrvelRouting";

// The full-tunnel switch: selector, its normal outbound, its full-tunnel outbound; in this order.
struct SelectorRow {
  const char* selector;
  const char* normal;
  const char* full_tunnel;
};
// The whitelist selector has a full-tunnel group of its own; the other three share one. The names
// go to the control API as they stand, so they must match the tags in the configuration.
constexpr SelectorRow kSelectorMapping[] = {
    {"direct-or-fulltunnel", "direct", "hosting-fulltunnel-urltest"},
    {"whitelist-or-fulltunnel", "whitelist-urltest", "whitelist-fulltunnel-urltest"},
    {"byedpi-or-fulltunnel", "byedpi", "hosting-fulltunnel-urltest"},
    {"hosting-or-fulltunnel", "hosting-urltest", "hosting-fulltunnel-urltest"},
};

// Appends the engine's error output to "singbox-stderr.log", one timestamped line each, through
// the logger's append-only file (each line lands whole, also beside another writer).
class StderrLog {
 public:
  // A failed open leaves file_ null: the engine still runs, and Line then drops its text.
  StderrLog(const std::filesystem::path& path, logger::Logger& log) {
    auto opened = logger::AppendFile::Open(path);
    if (!opened) {
      // The reason alone: the message names the file already.
      std::string reason = opened.error().message();
      const std::string prefix = "open " + PathText(path) + ": ";
      if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
      log.Warnf("Failed to open singbox-stderr.log: {}", reason);
      return;
    }
    // Opened without following a link at its name and made 0640 on the open file (AppendFile).
    file_ = std::move(*opened);
  }

  // The entry is put together before the lock is taken and goes out in a single Write. After
  // Close, lines are dropped silently.
  void Line(std::string_view line) {
    std::string entry = FormatLocalRFC3339(std::chrono::system_clock::now(), 3);
    entry.push_back(' ');
    entry.append(line);
    entry.push_back('\n');
    std::lock_guard lock(mu_);
    if (file_) (void)file_->Write(entry);
  }
  // Takes the same lock as Line, so the file cannot vanish in the middle of a write.
  void Close() {
    std::lock_guard lock(mu_);
    file_.reset();
  }

 private:
  std::mutex mu_;  // guards file_
  std::unique_ptr<logger::AppendFile> file_;
};

// 128 random bits in hex for the control API's secret; empty when the system has none to give.
std::string DrawSecret() {
  // Sixteen bytes become 32 characters, as the "02x" format keeps a leading zero: 0x0a gives "0a".
  // An empty result makes processConfig refuse to produce a configuration.
  std::array<std::byte, 16> bytes;
  if (!SecureRandomBytes(bytes)) return {};
  std::string hex;
  for (std::byte b : bytes) hex += fmt::format("{:02x}", static_cast<unsigned>(b));
  return hex;
}

// Whether the store's verbose-logging entry holds "1".
bool VerboseLogging(const config::Store& cfg) {
  // A missing or unreadable entry counts as off, the quieter choice.
  if (!cfg.ExistsPlaintext(config::keys::kVerboseLogging)) return false;
  auto value = cfg.ReadPlaintext(config::keys::kVerboseLogging);
  if (!value) return false;
  std::string_view v = *value;
  // Trailing line ends and spaces are cut, so "1\r\n" counts as on; a leading space is kept, so "
  // 1" is off.
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) {
    v.remove_suffix(1);
  }
  return v == "1";
}

}  // namespace

std::string FormatLocalRFC3339(std::chrono::system_clock::time_point t, int fraction_digits) {
  // The log files' line time: "2026-03-04T14:35:53.123+03:00", "Z" for a zero offset.
  logger::LineTimeFormatter formatter(/*colon_in_offset=*/true);
  logger::LineBuffer buf;
  formatter.Append(t, buf);
  std::string text = fmt::to_string(buf);
  // The index just past the seconds, 19, where the formatter puts the fraction. Cutting four
  // characters there turns "2026-03-04T14:35:53.123+03:00" into "2026-03-04T14:35:53+03:00"; the
  // offset stays.
  constexpr std::size_t kFraction = std::string_view("2026-03-04T14:35:53").size();
  if (fraction_digits <= 0) text.erase(kFraction, 4);  // ".123"
  return text;
}

std::unique_ptr<Manager> Manager::New(logger::LoggerPtr logger, std::shared_ptr<config::Store> cfg,
                                      int byedpi_port, std::vector<std::string> default_dns,
                                      std::string system_dns, std::string bind_interface,
                                      std::string os_version, ManagerOptions options) {
  // A plain new, because the constructor is private and std::make_unique could not call it.
  return std::unique_ptr<Manager>(new Manager(
      std::move(logger), std::move(cfg), byedpi_port, std::move(default_dns), std::move(system_dns),
      std::move(bind_interface), std::move(os_version), std::move(options)));
}

// The three port ranges do not overlap, so the ports differ from one another without a check.
// Members are initialized in the order the class declares them, not in the order of this list:
// clash_client_ reads clash_api_port_, options_ and clash_secret_, so it must stay declared after
// them.
Manager::Manager(logger::LoggerPtr logger, std::shared_ptr<config::Store> cfg, int byedpi_port,
                 std::vector<std::string> default_dns, std::string system_dns,
                 std::string bind_interface, std::string os_version, ManagerOptions options)
    : port_(static_cast<int>(RandomInRange(9000, 9299))),
      direct_port_(static_cast<int>(RandomInRange(9300, 9599))),
      clash_api_port_(static_cast<int>(RandomInRange(9600, 9899))),
      logger_(std::move(logger)),
      cfg_(std::move(cfg)),
      byedpi_port_(byedpi_port),
      default_dns_(std::move(default_dns)),
      system_dns_(std::move(system_dns)),
      bind_interface_(std::move(bind_interface)),
      os_version_(std::move(os_version)),
      options_(std::move(options)),
      clash_secret_(DrawSecret()),
      clash_client_(fmt::format("http://127.0.0.1:{}", clash_api_port_), options_.request_timeout,
                    clash_secret_),
      err_ch_(std::make_shared<ErrorQueue>(1)) {
  logger_->Infof("Assigned ports: main={}, direct={}, clashAPI={}", port_, direct_port_,
                 clash_api_port_);
  // The expiry runs on the timer's own thread.
  full_tunnel_timer_ = std::make_unique<Timer>([this] { DisableFullTunnel(); });
}

Manager::~Manager() {
  full_tunnel_timer_.reset();  // waits for an expiry that is running
  std::lock_guard start_lock(start_mu_);
  child_.reset();  // kills an engine that is still running
}

void Manager::SetOnStart(std::function<void(int pid)> callback) { on_start_ = std::move(callback); }

// The full-tunnel checks read the time here, so a clock set in the options decides them.
// Timestamps in the error log use the system clock directly.
std::chrono::system_clock::time_point Manager::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// The caller gets a share of the queue, which keeps it alive after stopProcess has let go of the
// manager's own.
std::shared_ptr<ErrorQueue> Manager::Errors() {
  std::lock_guard lock(mu_);
  return err_ch_;
}

std::optional<std::string> Manager::RemoteTemplate() {
  if (!cfg_->Exists(config::keys::kSingboxConfigRemote)) return std::nullopt;
  auto remote = cfg_->Read(config::keys::kSingboxConfigRemote);
  if (!remote) {
    logger_->Warnf("Failed to read remote singbox config, using embedded: {}",
                   remote.error().message());
    return std::nullopt;
  }
  // Two bytes or fewer, such as an empty entry or "{}", hold no template, so the embedded one is
  // used.
  if (remote->size() <= 2) return std::nullopt;
  logger_->Info("Using remote singbox config from config store");
  return std::move(*remote);
}

Result<std::string> Manager::PrepareConfig() {
  // A failure at either step of the remote template costs only a warning. The embedded template is
  // the last resort, and its failure ends the start.
  if (auto remote = RemoteTemplate()) {
    auto config = processConfig(*remote);
    // Copying has to follow processConfig: the policy accepts rule-set paths in the assets folder
    // alone, and the copies lie elsewhere. Strict mode is used here because a refused remote
    // template still has the embedded one to fall back on.
    if (config) config = WithRuleSetCopies(*config, /*strict=*/true);
    if (config) return config;
    logger_->Warnf("Remote routing template refused: {}", config.error().message());
  }
  auto config = processConfig(resources::kSingboxTemplate);
  if (!config) return Fail(Wrap("singbox: process config", config.error()));
  config = WithRuleSetCopies(*config, /*strict=*/false);
  if (!config) return Fail(Wrap("singbox: copy rule sets", config.error()));
  return config;
}

Result<std::string> Manager::WithRuleSetCopies(const std::string& config, bool strict) {
  auto doc = ParseConfigObject(config);
  if (!doc) return Fail(doc.error());
  // The service's own folder: made (for the service alone) by the program's start; here only a
  // missing one is made, as in a test or development run.
  const std::filesystem::path copy_dir = cfg_->PrivateDir() / "rule-sets";
  std::error_code ec;
  // The parent comes first, as create_directory makes a single level. A folder that is already
  // there is not an error.
  std::filesystem::create_directory(cfg_->PrivateDir(), ec);
  std::filesystem::create_directory(copy_dir, ec);
  ORVEL_TRY_VOID(CopyRuleSets(*doc, cfg_->AssetDir(), copy_dir, strict, *logger_));
  return FormatIndented(*doc);
}

Result<std::string> Manager::processConfig(std::string_view tmpl) {
  ConfigInputs in;
  in.byedpi_port = byedpi_port_;
  in.port = port_;
  in.direct_port = direct_port_;
  in.clash_api_port = clash_api_port_;
  in.default_dns = default_dns_;
  in.system_dns = system_dns_;
  in.bind_interface = bind_interface_;
  in.os_version = os_version_;
  in.adapt_stack_to_os_version =
      options_.adapt_stack_to_os_version.value_or(StackAdaptsToOsVersion());
  in.bypass_process_name = BypassProcessName();
  // The qualified name picks the free function of the namespace; an unqualified one would find
  // this method again.
  auto processed = singbox::processConfig(tmpl, in, *cfg_, *logger_);
  if (!processed) return processed;

  // Without a secret neither template gets through, so Start fails before a process is made.
  if (clash_secret_.empty()) return Failf("no random bytes for the control API's secret");
  PolicyInputs policy;
  // Paths go in with forward slashes, "C:\logs\singbox.log" as "C:/logs/singbox.log". For
  // asset_dir the form matters to the policy, which compares it as text with the rule-set paths.
  policy.log_path = ReplaceAll(PathText(cfg_->LogDir() / "singbox.log"), "\\", "/");
  policy.cache_path = ReplaceAll(PathText(cfg_->PrivateDir() / "cache.db"), "\\", "/");
  policy.asset_dir = ReplaceAll(PathText(cfg_->AssetDir()), "\\", "/");
  policy.clash_api_port = clash_api_port_;
  policy.clash_secret = clash_secret_;
  policy.verbose_logging = VerboseLogging(*cfg_);
  return ApplyPolicy(*processed, policy);
}

Result<> Manager::Start(const Context& ctx) {
  std::lock_guard start_lock(start_mu_);
  // The state follows Start and Stop, not the process: an engine that ended by itself still counts
  // as running here until Stop is called.
  if (state_ == EngineState::kRunning) {
    logger_->Warn("Already running");
    return Ok();
  }
  state_ = EngineState::kStarting;
  auto config = PrepareConfig();
  if (!config) {
    state_ = EngineState::kStopped;
    return Fail(config.error());
  }
  {
    // The document is parsed before mu_ is taken, so the lock covers just the move.
    std::vector<std::string> modes;
    if (auto doc = ParseConfigObject(*config)) modes = ModesOf(*doc);
    std::lock_guard lock(mu_);
    modes_ = std::move(modes);
  }
  // Done once the configuration is ready, so a failed preparation leaves the adapter alone.
  if (options_.remove_adapter) options_.remove_adapter(tun::kAdapterName);
  auto started = startBox(ctx, *config);
  if (!started) {
    state_ = EngineState::kStopped;
    return Fail(Wrap("singbox: start box", started.error()));
  }
  state_ = EngineState::kRunning;
  logger_->Info("Started");
  return Ok();
}

Result<> Manager::startBox(const Context& ctx, const std::string& config) {
  auto binary = findBinary(kBinaryName, options_.binary_search);
  if (!binary) return Fail(Wrap("find binary", binary.error()));
  logger_->Infof("Config ready ({} bytes), delivering via stdin", config.size());

  // Shared by the two callbacks below, which may outlive this call.
  auto stderr_log = std::make_shared<StderrLog>(cfg_->LogDir() / "singbox-stderr.log", *logger_);
  process::SupervisedOptions o;
  o.executable = *binary;
  // The engine reads its configuration from standard input, which keeps the secret in it off the
  // command line.
  o.args = {"run", "-c", "stdin"};
  o.stdin_text = config;
  o.output_wait = options_.output_wait;
  o.on_stderr_line = [stderr_log](std::string_view line) { stderr_log->Line(line); };
  // An over-long line ends the copying; the process module keeps draining the stream.
  o.on_stderr_end = [stderr_log](process::StreamEnd) { stderr_log->Close(); };
  o.logger = logger_;
  o.errors = Errors();
  o.exit_prefix = "singbox: exited";
  o.stop_timings = options_.stop_timings;
  o.announce_force_kill = true;

  auto child = process::SupervisedChild::Start(std::move(o));
  if (!child) {
    const std::string& message = child.error().message();
    // This message names its own step already; other failures get "start" in front.
    if (message.starts_with("stderr pipe: ")) return Fail(child.error());
    return Fail(Wrap("start", child.error()));
  }
  int pid = (*child)->Pid();
  // Runs before the readiness wait, so it also reports an engine that never becomes ready.
  // start_mu_ is held here: a callback that calls Start or Stop on this thread would deadlock.
  if (on_start_) on_start_(pid);
  // Stored before the wait, because waitForReady watches child_ for an early exit and stopProcess
  // ends it on failure.
  child_ = std::move(*child);
  logger_->Infof("Process started (PID {})", pid);

  auto ready = waitForReady(ctx);
  if (!ready) {
    stopProcess();
    return Fail(Wrap("readiness check", ready.error()));
  }
  return Ok();
}

Result<> Manager::waitForReady(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  // With the default timings and quick replies the probes fall at 10, 30, 70, 150, 310 and 510 ms,
  // then every 200 ms.
  const auto deadline = Clock::now() + options_.ready_timeout;
  auto interval = std::min(options_.ready_first_probe, options_.ready_interval);
  auto next_probe = Clock::now() + interval;
  for (;;) {
    // Waking at the earlier of the two reports a timeout when it is due instead of at the next
    // probe.
    auto wake = std::min(next_probe, deadline);
    if (ctx.WaitFor(wake - Clock::now())) return Fail(ctx.Err());
    auto now = Clock::now();
    if (now >= deadline) {
      return Failf("sing-box not ready after {}", FormatDuration(options_.ready_timeout));
    }
    if (now < next_probe) continue;
    // An engine that has ended will never answer.
    if (child_ && !child_->Running()) {
      const auto status = child_->Status();
      if (status && !status->success) return Fail(Wrap("exited", status->error));
      return Failf("exited");
    }
    // A probe begun before the deadline counts when it succeeds, even if it ends later.
    if (clash_client_.Ping(ctx)) {
      logger_->Info("Clash API is ready");
      return Ok();
    }
    // Ticks that passed during a slow probe are not made up; the next one is due at once.
    interval = std::min(interval * 2, options_.ready_interval);
    next_probe += interval;
    // If the probe due at 310 ms returns at 900 ms, the sum gives 510 and this line moves it to
    // 900, so missed probes do not follow in a burst.
    next_probe = std::max(next_probe, Clock::now());
  }
}

// Shared by Stop and a failed readiness wait, both under start_mu_. The child is stopped first,
// then the queue closed, then the adapter removed, since a living engine may still use the last
// two.
void Manager::stopProcess() {
  if (child_ && child_->Running()) logger_->Infof("Stopping process (pid={})", child_->Pid());
  if (child_) child_->Stop();
  std::shared_ptr<ErrorQueue> errors;
  {
    std::lock_guard lock(mu_);
    // The move leaves err_ch_ null, which Errors then returns, and lets the close happen outside
    // mu_.
    errors = std::move(err_ch_);
  }
  if (errors) errors->Close();
  if (options_.remove_adapter) options_.remove_adapter(tun::kAdapterName);
}

void Manager::Stop() {
  std::lock_guard start_lock(start_mu_);
  if (state_ == EngineState::kRunning) {
    state_ = EngineState::kStopping;
    // Disarmed before the engine goes, as an expiry sends selector requests to it. QueryFullTunnel
    // goes on reporting the period until its end time.
    stopFullTunnelTimer();  // the end time stays
    stopProcess();
    state_ = EngineState::kStopped;
    logger_->Info("Stopped");
  } else {
    logger_->Warn("Not running");
  }
}

std::vector<std::string> Manager::Modes() {
  std::lock_guard lock(mu_);
  return modes_;
}

Result<> Manager::SetMode(std::string_view mode) {
  {
    // The lock ends before the request is sent, so a slow control API does not hold up Modes or
    // QueryFullTunnel.
    std::lock_guard lock(mu_);
    if (std::find(modes_.begin(), modes_.end(), mode) == modes_.end()) {
      return Failf("singbox: unknown mode {}", Quote(mode));
    }
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), options_.request_timeout);
  auto set = clash_client_.SetMode(ctx, mode);
  cancel();
  if (!set) return Fail(Wrap("singbox: set mode", set.error()));
  logger_->Infof("Mode set to {}", mode);
  return Ok();
}

FullTunnel Manager::EnableFullTunnel(std::chrono::system_clock::time_point until) {
  if (until < Now()) {
    logger_->Warn("Rejected enableFullTunnel - endTime is in the past");
    return {};
  }
  {
    std::lock_guard lock(mu_);
    // Stored before the timer is set up, because startFullTunnelTimer reads it from here. A second
    // call replaces the end time and restarts the timer.
    full_tunnel_end_ = until;
  }
  startFullTunnelTimer();
  switchSelectors(true);
  logger_->Infof("Full tunnel enabled until {}", FormatLocalRFC3339(until, 0));
  // The answer tells the stored period, not the outcome of the switch: a selector that failed is
  // only logged.
  return {true, until};
}

FullTunnel Manager::DisableFullTunnel() {
  {
    std::lock_guard lock(mu_);
    // Cleared first, so queries report the mode as off while the selector requests are still under
    // way.
    full_tunnel_end_.reset();
  }
  stopFullTunnelTimer();
  switchSelectors(false);
  logger_->Info("Full tunnel disabled");
  return {};
}

FullTunnel Manager::QueryFullTunnel() {
  std::lock_guard lock(mu_);
  // A period whose time has passed reads as off even if the expiry has not run yet.
  if (!full_tunnel_end_ || *full_tunnel_end_ < Now()) return {};
  return {true, full_tunnel_end_};
}

void Manager::startFullTunnelTimer() {
  stopFullTunnelTimer();
  std::optional<std::chrono::system_clock::time_point> end;
  {
    // Locked in short stretches, since stopFullTunnelTimer takes mu_ itself and std::mutex is not
    // recursive.
    std::lock_guard lock(mu_);
    end = full_tunnel_end_;
  }
  if (!end) return;
  auto remaining = *end - Now();
  if (remaining <= std::chrono::system_clock::duration::zero()) return;
  std::lock_guard lock(mu_);
  // The timer gets a length of time, not the wall-clock end point.
  full_tunnel_timer_->Start(std::chrono::duration_cast<Timer::Clock::duration>(remaining));
}

void Manager::stopFullTunnelTimer() {
  std::lock_guard lock(mu_);
  // Never waits for an expiry that is already running.
  if (full_tunnel_timer_->Armed()) full_tunnel_timer_->Stop();
}

void Manager::switchSelectors(bool to_full_tunnel) {
  // One context serves the four requests, so a slow one leaves less time for those after it. A
  // failed row does not keep the rest from being tried.
  auto [ctx, cancel] = WithTimeout(Context::Background(), options_.request_timeout);
  for (const auto& row : kSelectorMapping) {
    auto switched = clash_client_.SelectOutbound(ctx, row.selector,
                                                 to_full_tunnel ? row.full_tunnel : row.normal);
    if (!switched) {
      logger_->Errorf("Failed to switch selector {}: {}", row.selector, switched.error().message());
    }
  }
  cancel();
}

Result<std::filesystem::path> findBinary(std::string_view name,
                                         const std::optional<process::BinarySearch>& where) {
  return where ? process::FindBinary(name, *where) : process::FindBinary(name);
}

std::string FormatDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  // The sign is set aside so that the divisions below work on a positive number: -1500 gives
  // "-1.5s".
  ms = ms < 0 ? -ms : ms;
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  auto minutes = ms / 60000;
  auto rest = ms % 60000;
  std::string seconds = fmt::format("{}", rest / 1000);
  if (rest % 1000 != 0) {
    // Padding to three digits keeps the value right: 1050 ms leaves 50, written "050" and trimmed
    // to "05", giving "1.05s". The remainder is not zero, so the trimming stops at a digit.
    std::string frac = fmt::format("{:03}", rest % 1000);
    while (frac.back() == '0') frac.pop_back();
    seconds += "." + frac;
  }
  if (minutes == 0) return sign + seconds + "s";
  auto hours = minutes / 60;
  if (hours == 0) return fmt::format("{}{}m{}s", sign, minutes, seconds);
  // Lower units stay even when zero: 3600000 ms gives "1h0m0s", and 3661500 ms gives "1h1m1.5s".
  return fmt::format("{}{}h{}m{}s", sign, hours, minutes % 60, seconds);
}

}  // namespace orvel::singbox
