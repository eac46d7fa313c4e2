// orvelctl dns and domains: the settings with the window's validation and storage (app::Settings),
// and a running tunnel reconnected by the service with the new ones.
#include <iostream>

#include <fmt/format.h>

#include "app/app.h"
#include "app/settings.h"
#include "common.h"
#include "ipc/state.h"
#include "terminal.h"

namespace orvel::ctl {
namespace {

// What a setting's error means for the user, and its exit code.
int SettingProblem(const std::string& what, app::SettingError error) {
  // The code goes into each message beside the plain words, so a report can be matched to the
  // exact error.
  const std::string code = app::SettingErrorCode(error);
  // Text that can never be valid gives kExitUsage. A duplicate is well formed and only clashes
  // with the list, so it gives kExitFailed, as does a failed save, which breaks out to the return
  // below.
  switch (error) {
    case app::SettingError::kInvalidIp:
      return Problem(kExitUsage, what + " is not an IPv4 address (" + code + ")");
    case app::SettingError::kInvalid:
      return Problem(kExitUsage, what + " is not a domain name (" + code + ")");
    case app::SettingError::kIndexOutOfRange:
      return Problem(kExitUsage, what + " is not a position in the list (" + code +
                                     "); see: orvelctl domains");
    case app::SettingError::kDuplicate:
      return Problem(kExitFailed, what + " is already in the list (" + code + ")");
    case app::SettingError::kSaveFailed:
      break;
  }
  return Problem(kExitFailed,
                 "the setting could not be saved (" + code + "); " + std::string(kAccessHint));
}

app::Settings OpenSettings(const Env& env) { return app::Settings(env.logger, env.store); }

// After a change: a running tunnel is reconnected by the service, which is awaited here; otherwise
// the service reads the setting at its next connect.
int AfterChange(const Env& env) {
  auto control = Dial(env);
  // Stays empty when the dial fails and also when Status fails, so both end in the same message
  // below.
  std::optional<StatusUpdate> current;
  if (control) {
    Deadline deadline(kCallDeadline);
    if (auto status = control->Status(deadline.ctx())) current = *status;
  }
  // Still a success: callers come here only after the settings call, so an absent service just
  // delays the effect.
  if (!current) {
    std::cout << "The service will use it at its next connect.\n";
    return kExitOk;
  }
  if (current->State != State::kRunning) return kExitOk;
  // Flushed because Reconnect blocks until the service answers or kReconnectWait runs out, and
  // buffered text would stay unseen meanwhile.
  std::cout << "Reconnecting the tunnel...\n" << std::flush;
  Deadline deadline(kReconnectWait);
  auto done = control->Reconnect(deadline.ctx());
  if (done) {
    std::cout << "Connected.\n";
    return kExitOk;
  }
  if (done.error().kind == ipc::ControlFailure::kUnreachable) return Unreachable(done.error());
  // The service's own reason, as its snapshot shows it to the window.
  std::string reason = done.error().message;
  // A fresh deadline, as the reconnect may have used up its own. If this look fails or brings no
  // text, the call's own message stays.
  Deadline look(kCallDeadline);
  if (auto status = control->Status(look.ctx()); status && !status->ErrorMessage.empty()) {
    reason = status->ErrorMessage;
  }
  return Problem(kExitFailed, "saved, but the reconnect failed" +
                                  (reason.empty() ? std::string("; see: orvelctl logs")
                                                  : ": " + reason));
}

}  // namespace

int RunDnsShow(const Env& env) {
  const app::CustomDns dns = OpenSettings(env).GetCustomDNS();
  if (env.out.as_json) {
    env.out.Json(json{{"dns", dns.address}, {"isCustom", dns.custom}});
    return kExitOk;
  }
  if (dns.custom) {
    env.out.Field("DNS server", dns.address + " (custom)");
  } else {
    env.out.Field("DNS server", "system default");
  }
  return kExitOk;
}

int RunDnsSet(const Env& env, const std::string& address) {
  if (auto code = NeedStore(env)) return *code;
  auto stored = OpenSettings(env).SetCustomDNS(address);
  // An error quotes the text as typed; success prints the form that was stored.
  if (!stored) return SettingProblem(fmt::format("\"{}\"", address), stored.error());
  std::cout << "DNS server set to " << *stored << ".\n";
  return AfterChange(env);
}

int RunDnsClear(const Env& env) {
  if (auto code = NeedStore(env)) return *code;
  OpenSettings(env).ResetCustomDNS();
  std::cout << "DNS server: system default.\n";
  return AfterChange(env);
}

int RunDomainsShow(const Env& env) {
  const std::vector<std::string> domains = OpenSettings(env).GetBypassDomains();
  if (env.out.as_json) {
    env.out.Json(json(domains));
    return kExitOk;
  }
  if (domains.empty()) {
    std::cout << "No bypass domains.\n";
    return kExitOk;
  }
  // The width of the highest index: 11 domains end at 10, so the width is 2 and 3 prints as " 3".
  // The return for an empty list keeps size() - 1 from wrapping round.
  const std::size_t width = std::to_string(domains.size() - 1).size();
  for (std::size_t i = 0; i < domains.size(); ++i) {
    std::cout << env.out.Paint(fmt::format("{:>{}}", i, width), "2") << "  " << domains[i]
              << "\n";
  }
  return kExitOk;
}

int RunDomainsAdd(const Env& env, const std::string& input) {
  if (auto code = NeedStore(env)) return *code;
  auto added = OpenSettings(env).AddBypassDomain(input);
  if (!added) return SettingProblem(fmt::format("\"{}\"", input), added.error());
  std::cout << "Added " << *added << ".\n";
  return AfterChange(env);
}

int RunDomainsRemove(const Env& env, const std::string& which) {
  if (auto code = NeedStore(env)) return *code;
  app::Settings settings = OpenSettings(env);
  std::int64_t index = -1;
  std::string what = which;
  // Digits alone mean a position counted from 0, as RunDomainsShow prints it. "-1" is therefore
  // read as a domain and refused for having no dot.
  const bool numeric = !which.empty() && which.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    // Nine digits reach at most 999999999, so std::stoll cannot throw for overflow.
    if (which.size() > 9) return SettingProblem(which, app::SettingError::kIndexOutOfRange);
    index = std::stoll(which);
  } else {
    const std::string domain = app::ParseDomain(which);
    if (domain.empty()) {
      return SettingProblem(fmt::format("\"{}\"", which), app::SettingError::kInvalid);
    }
    const std::vector<std::string> domains = settings.GetBypassDomains();
    for (std::size_t i = 0; i < domains.size(); ++i) {
      if (domains[i] == domain) index = static_cast<std::int64_t>(i);
    }
    // Still -1 when no entry matched, since a match sets 0 or more.
    if (index < 0) {
      return Problem(kExitFailed, domain + " is not in the list; see: orvelctl domains");
    }
    what = domain;
  }
  // A typed number has not been compared with the list's length here; a position past the end
  // comes back as an error from this call.
  auto removed = settings.RemoveBypassDomain(index);
  if (!removed) return SettingProblem(what, removed.error());
  std::cout << "Removed.\n";
  return AfterChange(env);
}

}  // namespace orvel::ctl
