// orvelctl: the command-line client of Orvel VPN. It speaks to the service only through what the
// desktop program uses: the control channel found through service.json (through the typed control
// calls), and the config store for the settings (with the window's validation and storage).
//
// Exit codes: 0 success, 1 failure, 2 service not reachable, 64 usage.
//
// One file per command group: connection.cpp (status, connect, disconnect), turbo.cpp,
// settings.cpp (dns, domains), logs.cpp, strategy.cpp, service.cpp, doctor.cpp; common.h holds
// what they share.
#include <cstdlib>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "common.h"
#include "config/data_dir.h"
#include "config/store.h"
#include "doctor.h"
#include "terminal.h"

namespace orvel::ctl {
namespace {

// --- The command line ---

// The parser's complaint, named in the user's terms where it speaks of subcommands.
std::string UsageText(CLI::App& cli, int argc, char** argv, const CLI::ParseError& e) {
  // Works from the parser's message text, since only complaints about subcommands need rewording.
  // Other errors, such as a value out of range, keep their own text and gain a pointer to the
  // help.
  std::string text = e.what();
  if (text.find("subcommand") == std::string::npos) return text + "; see: orvelctl --help";
  // The commands given, down to the first word that is not one.
  CLI::App* at = &cli;
  std::string path = "orvelctl";
  for (int i = 1; i < argc; ++i) {
    // Options are skipped so that only command words steer the walk through the command tree.
    const std::string word = argv[i];
    if (word.empty() || word[0] == '-') continue;
    CLI::App* next = nullptr;
    // The empty filter returns the subcommands defined at this level, whether or not they were
    // given on the command line.
    for (CLI::App* sub : at->get_subcommands({})) {
      if (sub->get_name() == word) next = sub;
    }
    // The first word that matches nothing ends the walk, and the hint names the deepest level
    // reached: "orvelctl turbo foo" points to "orvelctl turbo --help".
    if (next == nullptr) {
      return "unknown command \"" + word + "\"; see: " + path + " --help";
    }
    at = next;
    path += " " + word;
  }
  // Reached when the words given were valid but stopped too early. For "orvelctl turbo" the result
  // is "orvelctl turbo needs a command (on, off, status); see: orvelctl turbo --help".
  std::string names;
  for (CLI::App* sub : at->get_subcommands({})) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return path + " needs a command (" + names + "); see: " + path + " --help";
}

// Declares the whole command tree, parses once, then runs exactly one command and returns its exit
// code. The variables bound to options must stay alive until the dispatch at the end, because the
// parser writes into them by reference.
int Main(int argc, char** argv) {
  CLI::App cli{
      "Orvel VPN from the command line: status, connection, turbo, settings, logs and "
      "the service.",
      "orvelctl"};
  cli.set_version_flag("--version", ORVEL_VERSION);
  cli.require_subcommand(1);
  // Must come before the first add_subcommand, because a subcommand copies this setting from its
  // parent when it is created. It lets "orvelctl status --json" work like "orvelctl --json
  // status".
  cli.fallthrough();  // global options after the command as well
  bool json_out = false, verbose = false;
  cli.add_flag("--json", json_out, "Machine-readable output (one JSON value per line)");
  cli.add_flag("-v,--verbose", verbose, "Show the application's own log lines on standard error");

  bool watch = false;
  auto* status = cli.add_subcommand("status", "Show the tunnel's state, error and turbo");
  status->add_flag("-w,--watch", watch, "Follow the status until Ctrl+C");

  // Shared by connect and disconnect, which cannot clash because a single top-level command is
  // accepted per run.
  bool no_wait = false;
  auto* connect = cli.add_subcommand("connect", "Connect and wait until running or failed");
  connect->add_flag("--no-wait", no_wait, "Return once the service has taken the request");
  auto* disconnect = cli.add_subcommand("disconnect", "Disconnect and wait until stopped");
  disconnect->add_flag("--no-wait", no_wait, "Return once the service has taken the request");

  auto* turbo =
      cli.add_subcommand("turbo", "Turbo: the whole traffic through the tunnel for a while");
  // Turbo and service insist on a subcommand. The groups dns, domains, logs and strategy do not,
  // so that the bare word shows the current state.
  turbo->require_subcommand(1);
  int minutes = 0;
  auto* turbo_on = turbo->add_subcommand(
      "on",
      "Switch turbo on for 5 minutes (connecting first), or extend it by 5 minutes; with "
      "MINUTES, extend in 5-minute steps until at least that long (at most 60)");
  // The option is kept so that the dispatch can tell whether MINUTES was given; the initial 0 lies
  // outside the accepted range and is never passed on as a duration.
  auto* minutes_opt = turbo_on->add_option("MINUTES", minutes, "How long from now (1-60)")
                          ->check(CLI::Range(1, 60));
  auto* turbo_off = turbo->add_subcommand("off", "Switch turbo off");
  auto* turbo_status = turbo->add_subcommand("status", "Show whether turbo is on and until when");

  // One variable serves the positional arguments of several commands, since only one of them runs.
  // What the text means is left to the function that receives it.
  std::string value;
  auto* dns = cli.add_subcommand("dns", "Show the DNS server the tunnel uses");
  auto* dns_set = dns->add_subcommand("set", "Use this DNS server (an IPv4 address)");
  dns_set->add_option("IP", value, "The DNS server's IPv4 address")->required();
  auto* dns_clear = dns->add_subcommand("clear", "Use the network's DNS server again");

  auto* domains = cli.add_subcommand("domains", "List the domains that bypass the tunnel");
  auto* domains_add = domains->add_subcommand("add", "Add a domain that bypasses the tunnel");
  domains_add->add_option("DOMAIN", value, "A domain or web address")->required();
  auto* domains_remove =
      domains->add_subcommand("remove", "Remove a domain, by name or by its position in the list");
  // Taken as plain text, because it may be a name or a number; the parser does not decide which.
  domains_remove->add_option("DOMAIN|INDEX", value, "The domain or its position")->required();

  bool follow = false;
  std::string component;
  std::size_t lines = 50;
  auto* logs = cli.add_subcommand("logs", "Show the last log lines of both programs");
  logs->add_flag("-f,--follow", follow, "Then follow the service's new entries until Ctrl+C");
  logs->add_option("-c,--component", component, "Only this component (service, singbox, ui, ...)");
  logs->add_option("-n,--lines", lines, "How many lines from the files (default 50)");
  auto* logs_export =
      logs->add_subcommand("export", "Pack the log files into a password-protected ZIP archive");
  logs_export->add_option("PATH", value, "Where to write the archive")->required();
  auto* logs_clear = logs->add_subcommand("clear", "Empty the log files");
  auto* logs_verbose = logs->add_subcommand(
      "verbose", "Show or set whether the routing engine logs visited destinations");
  // Not required: without the argument value stays empty, and RunLogsVerbose takes that as a
  // request to show the setting. Any other word than on or off is refused here, so that function
  // need only test for "on".
  logs_verbose->add_option("on|off", value, "From the next connect")
      ->check(CLI::IsMember({"on", "off"}));

  auto* strategy =
      cli.add_subcommand("strategy", "Show the bypass strategy in use and the probe's state");
  auto* strategy_probe = strategy->add_subcommand(
      "probe", "Try the bypass strategies now and use the first that gets through");

  auto* service = cli.add_subcommand("service", "Start or stop the background service");
  service->require_subcommand(1);
  auto* service_start =
      service->add_subcommand("start", "Start the service through the system's service manager");
  auto* service_stop = service->add_subcommand("stop", "Ask the service to end");
  auto* doctor = cli.add_subcommand(
      "doctor", "Check the service's side: data folder, service.json, token, engines, TUN, logs");

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as exceptions, but with exit code 0. The parser's exit
    // prints their text; real errors go through UsageText and end with the usage code.
    if (e.get_exit_code() == 0) return cli.exit(e);  // --help, --version
    return Problem(kExitUsage, UsageText(cli, argc, argv, e));
  }

  // Before the store is opened, which would make a missing data folder: the doctor changes nothing.
  if (doctor->parsed()) {
    // The output flag is passed directly, since the shared Env with its logger and store is not
    // built for this command.
    return PrintDoctor(RunDoctor({.base_dir = config::DefaultDataDir()}), json_out);
  }
  Env env;
  env.base_dir = config::DefaultDataDir();
  env.out.as_json = json_out;
  const char* no_color = std::getenv("NO_COLOR");
  // Colour needs three things: no JSON output, a terminal that can show it, and NO_COLOR unset or
  // empty. NO_COLOR=1 switches it off, while an empty NO_COLOR counts as not set.
  env.out.colour =
      !json_out && (no_color == nullptr || no_color[0] == '\0') && StdoutIsColourTerminal();
  env.logger = MakeLogger(verbose);
  // A store that cannot be opened does not end the program here. The reason is kept in
  // store_error, and the commands that depend on the store check for it themselves, as the log
  // commands do through NeedStore.
  if (auto store = config::Store::NewStoreWithDir(env.base_dir)) {
    env.store = *store;
  } else {
    env.store_error = store.error().message();
  }

  if (status->parsed()) return RunStatus(env, watch);
  if (connect->parsed()) return RunConnect(env, no_wait);
  if (disconnect->parsed()) return RunDisconnect(env, no_wait);
  if (turbo_on->parsed()) {
    // Passes no value when MINUTES was left out, so that RunTurboOn can tell the plain form from
    // an explicit duration.
    return RunTurboOn(env, minutes_opt->count() > 0 ? std::optional<int>(minutes) : std::nullopt);
  }
  if (turbo_off->parsed()) return RunTurboOff(env);
  if (turbo_status->parsed()) return RunTurboStatus(env);
  if (dns_set->parsed()) return RunDnsSet(env, value);
  if (dns_clear->parsed()) return RunDnsClear(env);
  if (dns->parsed()) return RunDnsShow(env);
  if (domains_add->parsed()) return RunDomainsAdd(env, value);
  if (domains_remove->parsed()) return RunDomainsRemove(env, value);
  if (domains->parsed()) return RunDomainsShow(env);
  if (logs_export->parsed()) return RunLogsExport(env, value);
  if (logs_clear->parsed()) return RunLogsClear(env);
  if (logs_verbose->parsed()) return RunLogsVerbose(env, value);
  if (logs->parsed()) return RunLogs(env, follow, component, lines);
  if (strategy_probe->parsed()) return RunStrategyProbe(env);
  if (strategy->parsed()) return RunStrategyShow(env);
  if (service_start->parsed()) return RunServiceStart(env);
  if (service_stop->parsed()) return RunServiceStop(env);
  // The parser already demands a command, and each one declared above has its branch. This line
  // catches a command that is added to the tree but not to the dispatch.
  return Problem(kExitUsage, "no command given; see: orvelctl --help");
}

}  // namespace
}  // namespace orvel::ctl

int main(int argc, char** argv) { return orvel::ctl::Main(argc, argv); }
