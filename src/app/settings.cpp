// The custom DNS server and the bypass domains, kept in the store for the service, and App's page
// methods over them.
#include <algorithm>
#include <cstdint>

#include "app/app.h"
#include "app/settings.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "config/keys.h"

namespace orvel::app {

namespace {


nlohmann::json Failure(const char* error) {
  return nlohmann::json{{"success", false}, {"error", error}};
}

// Compares fixed ASCII values, so the locale plays no part and bytes of multi-byte UTF-8
// characters never match.
bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Lower case for the scripts that domain names use here: ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic. Other characters and invalid bytes stay as they are.
std::int32_t ToLower(std::int32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0x80) return cp;
  // 0xD7 is the multiplication sign; adding 32 would turn it into 0xF7, the division sign.
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
  if (cp >= 0x100 && cp <= 0x17F) {
    // These have no lower-case partner at the next number. Without this line the parity rule below
    // would turn 0x138 into 0x139, a different letter.
    if (cp == 0x130 || cp == 0x131 || cp == 0x138 || cp == 0x149 || cp == 0x17F) return cp;
    // In these two runs the capital has the odd number: 0x139 becomes 0x13A, and 0x13A stays.
    const bool odd_lower = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
    if (odd_lower) return (cp % 2 == 1) ? cp + 1 : cp;
    // Here the capital has the even number: 0x100 becomes 0x101, and 0x101 stays.
    return (cp % 2 == 0) ? cp + 1 : cp;
  }
  // 0x391 becomes 0x3B1. 0x3A2 is unassigned, and adding 32 would make it 0x3C2, the final sigma.
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  // This Cyrillic row lies 80 below its small letters, not 32: 0x401 becomes 0x451.
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}

// Works on whole code points, since a letter outside ASCII takes several bytes and its lower-case
// form is encoded anew. Each round moves `pos` forward by at least one byte, so broken input
// cannot stall the loop.
std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Rune d = DecodeUtf8(text, pos);
    if (d.size == 0) {  // a byte that does not start valid UTF-8 stays as it is
      out.push_back(text[pos]);
      ++pos;
      continue;
    }
    AppendUtf8(static_cast<char32_t>(ToLower(static_cast<std::int32_t>(d.rune))), out);
    pos += d.size;
  }
  return out;
}

}  // namespace

std::string ParseDomain(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && IsSpace(static_cast<unsigned char>(input[begin]))) ++begin;
  while (end > begin && IsSpace(static_cast<unsigned char>(input[end - 1]))) --end;
  std::string_view text = input.substr(begin, end - begin);
  if (text.empty()) return "";
  if (StartsWith(text, "https://")) text.remove_prefix(8);
  if (StartsWith(text, "http://")) text.remove_prefix(7);
  if (StartsWith(text, "www.")) text.remove_prefix(4);
  if (auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  // Needed for an address with a query but no path, such as "example.com?x=1", where no slash has
  // cut it off.
  if (auto query = text.find('?'); query != std::string_view::npos) text = text.substr(0, query);
  std::string domain = LowerCase(text);
  // A name needs at least one dot, so "localhost" is refused, as is a text with a blank inside,
  // such as "a b.com".
  if (domain.empty() || domain.find('.') == std::string::npos ||
      domain.find_first_of(" \t") != std::string::npos) {
    return "";
  }
  return domain;
}

// --- Custom DNS ---

CustomDns Settings::GetCustomDNS() {
  if (!store_) {
    logger_->Info("GetCustomDNS: no config store");
    return CustomDns{};
  }
  // The plaintext value takes precedence: the encrypted one is looked at only when no plaintext
  // exists, and a plaintext read error does not fall back to it.
  if (store_->ExistsPlaintext(config::keys::kCustomDns)) {
    auto value = store_->ReadPlaintext(config::keys::kCustomDns);
    if (!value) {
      logger_->Warnf("GetCustomDNS: plaintext read error: {}", value.error().message());
      return CustomDns{};
    }
    logger_->Infof("GetCustomDNS: {}", *value);
    return CustomDns{*value, true};
  }
  if (store_->Exists(config::keys::kCustomDns)) {
    auto value = store_->Read(config::keys::kCustomDns);
    if (!value) {
      logger_->Warnf("GetCustomDNS: encrypted read error: {}", value.error().message());
      return CustomDns{};
    }
    logger_->Infof("GetCustomDNS: migrating {} from encrypted to plaintext", *value);
    // The encrypted value is deleted only after the plaintext write succeeded. If the write fails,
    // the setting survives in its old place and the next call tries again. If the delete fails,
    // the leftover is ignored, because plaintext is looked up first.
    if (auto written = store_->WritePlaintext(config::keys::kCustomDns, *value); !written) {
      logger_->Warnf("GetCustomDNS: migration write error: {}", written.error().message());
    } else {
      (void)store_->Delete(config::keys::kCustomDns);
    }
    // The value was read, so it is returned even when the migration write failed.
    return CustomDns{*value, true};
  }
  logger_->Info("GetCustomDNS: no custom DNS set");
  return CustomDns{};
}

SettingResult<std::string> Settings::SetCustomDNS(const std::string& address) {
  // The form that ParseIPv4Form returns is what gets stored and handed back, not the text as
  // typed; an empty form means the address is refused.
  const std::string ipv4 = ParseIPv4Form(address);
  if (ipv4.empty()) {
    logger_->Warnf("SetCustomDNS: invalid IP {}", Quote(address));
    return std::unexpected(SettingError::kInvalidIp);
  }
  // A missing store becomes an ordinary write failure, so both cases share the kSaveFailed path
  // below.
  Result<> written = store_ ? store_->WritePlaintext(config::keys::kCustomDns, ipv4)
                                   : Fail(Error("config store not available"));
  if (!written) {
    logger_->Errorf("SetCustomDNS: save error: {}", written.error().message());
    return std::unexpected(SettingError::kSaveFailed);
  }
  logger_->Infof("SetCustomDNS: saved {}", ipv4);
  return ipv4;
}

void Settings::ResetCustomDNS() {
  if (store_) {
    if (auto deleted = store_->DeletePlaintext(config::keys::kCustomDns); !deleted) {
      logger_->Warnf("ResetCustomDNS: plaintext delete error: {}", deleted.error().message());
    }
    // The encrypted value must go too: with only the plaintext deleted, the next GetCustomDNS
    // would find it and migrate the old server back.
    if (store_->Exists(config::keys::kCustomDns)) {
      if (auto deleted = store_->Delete(config::keys::kCustomDns); !deleted) {
        logger_->Warnf("ResetCustomDNS: encrypted delete error: {}", deleted.error().message());
      }
    }
  }
  logger_->Info("ResetCustomDNS: reverted to system default");
}

// --- Bypass domains ---

std::vector<std::string> Settings::LoadDomains() {
  // No store, no stored value, an unreadable value and malformed JSON all come back as an empty
  // list; callers cannot tell these apart, and only the log shows the reason.
  if (!store_) return {};
  std::string raw;
  if (store_->ExistsPlaintext(config::keys::kCustomBypassDomains)) {
    auto value = store_->ReadPlaintext(config::keys::kCustomBypassDomains);
    if (!value) {
      logger_->Warnf("Failed to read custom domains (plaintext): {}", value.error().message());
      return {};
    }
    raw = std::move(*value);
  } else if (store_->Exists(config::keys::kCustomBypassDomains)) {
    auto value = store_->Read(config::keys::kCustomBypassDomains);
    if (!value) {
      logger_->Warnf("Failed to read custom domains (encrypted): {}", value.error().message());
      return {};
    }
    logger_->Info("Migrating custom_bypass_domains from encrypted to plaintext");
    // Same order as in GetCustomDNS: write the plaintext, then delete the encrypted value.
    // `*value` is moved from only after this write has used it.
    if (auto written = store_->WritePlaintext(config::keys::kCustomBypassDomains, *value); !written) {
      logger_->Warnf("Failed to migrate custom domains to plaintext: {}",
                     written.error().message());
    } else {
      (void)store_->Delete(config::keys::kCustomBypassDomains);
    }
    raw = std::move(*value);
  } else {
    return {};
  }
  nlohmann::json parsed;
  // parse throws on malformed text, and the exception must not reach the callers, which expect a
  // list.
  try {
    parsed = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    logger_->Warnf("Failed to parse custom domains: {}", e.what());
    return {};
  }
  // JSON null reads as an empty list.
  std::vector<std::string> domains;
  // The list is taken whole or not at all: ["a.com", 5] gives an empty list, not one domain. The
  // check also keeps get<std::string>() below from throwing on a number.
  const bool strings_only =
      parsed.is_null() ||
      (parsed.is_array() &&
       std::all_of(parsed.begin(), parsed.end(), [](const auto& d) { return d.is_string(); }));
  if (!strings_only) {
    logger_->Warnf("Failed to parse custom domains: {}", "not a JSON array of strings");
    return {};
  }
  for (const auto& item : parsed) domains.push_back(item.get<std::string>());
  return domains;
}

Result<> Settings::SaveDomains(const std::vector<std::string>& domains) {
  if (!store_) return Failf("config store not available");
  std::string encoded;
  try {
    // dump throws on a string that is not valid UTF-8, which can occur because LowerCase keeps
    // invalid bytes; this turns the exception into an ordinary failure. An empty list is stored as
    // "[]", so removing the last domain leaves the key in place.
    encoded = nlohmann::json(domains).dump();
  } catch (const nlohmann::json::exception& e) {
    return Failf("{}", e.what());
  }
  return store_->WritePlaintext(config::keys::kCustomBypassDomains, encoded);
}

std::vector<std::string> Settings::GetBypassDomains() {
  auto domains = LoadDomains();
  logger_->Infof("GetCustomBypassDomains: {} domains", domains.size());
  return domains;
}

SettingResult<std::string> Settings::AddBypassDomain(const std::string& input) {
  const std::string domain = ParseDomain(input);
  if (domain.empty()) {
    logger_->Warnf("AddCustomBypassDomain: invalid input {}", Quote(input));
    return std::unexpected(SettingError::kInvalid);
  }
  auto domains = LoadDomains();
  if (std::find(domains.begin(), domains.end(), domain) != domains.end()) {
    logger_->Warnf("AddCustomBypassDomain: duplicate {}", Quote(domain));
    return std::unexpected(SettingError::kDuplicate);
  }
  domains.push_back(domain);
  if (auto saved = SaveDomains(domains); !saved) {
    logger_->Errorf("AddCustomBypassDomain: save error: {}", saved.error().message());
    return std::unexpected(SettingError::kSaveFailed);
  }
  logger_->Infof("AddCustomBypassDomain: added {} ({} total)", Quote(domain), domains.size());
  return domain;
}

SettingResult<std::string> Settings::RemoveBypassDomain(std::int64_t index) {
  auto domains = LoadDomains();
  // The index counts in stored order, the order GetBypassDomains returns. The sign is checked
  // before the conversion to an unsigned type; with three domains 0 to 2 pass, and with an empty
  // list every index is refused.
  if (index < 0 || index >= static_cast<std::int64_t>(domains.size())) {
    logger_->Warnf("RemoveCustomBypassDomain: index {} out of range (len={})", index,
                   domains.size());
    return std::unexpected(SettingError::kIndexOutOfRange);
  }
  // Copied before the erase, since the name is still needed for the log and the return value.
  const std::string removed = domains[static_cast<std::size_t>(index)];
  domains.erase(domains.begin() + index);
  if (auto saved = SaveDomains(domains); !saved) {
    logger_->Errorf("RemoveCustomBypassDomain: save error: {}", saved.error().message());
    return std::unexpected(SettingError::kSaveFailed);
  }
  logger_->Infof("RemoveCustomBypassDomain: removed {} at index {} ({} remaining)", Quote(removed),
                 index, domains.size());
  return removed;
}

// --- The automatic search for a bypass strategy ---

bool Settings::GetStrategyProbing() {
  // Probing is on unless it was switched off: no store, no stored value and a failed read all give
  // true, and of the stored texts only exactly "0" gives false.
  if (!store_ || !store_->ExistsPlaintext(config::keys::kByedpiProbe)) return true;
  auto value = store_->ReadPlaintext(config::keys::kByedpiProbe);
  if (!value) {
    logger_->Warnf("GetStrategyProbing: read error: {}", value.error().message());
    return true;
  }
  return *value != "0";
}

SettingResult<bool> Settings::SetStrategyProbing(bool enabled) {
  const char* value = enabled ? "1" : "0";
  Result<> written = store_ ? store_->WritePlaintext(config::keys::kByedpiProbe, value)
                            : Fail(Error("config store not available"));
  if (!written) {
    logger_->Errorf("SetStrategyProbing: save error: {}", written.error().message());
    return std::unexpected(SettingError::kSaveFailed);
  }
  logger_->Infof("SetStrategyProbing: {}", enabled ? "on" : "off");
  return enabled;
}

// --- The page's methods ---

const char* SettingErrorCode(SettingError error) {
  switch (error) {
    case SettingError::kInvalidIp:
      return "invalid_ip";
    case SettingError::kInvalid:
      return "invalid";
    case SettingError::kDuplicate:
      return "duplicate";
    case SettingError::kIndexOutOfRange:
      return "index_out_of_range";
    case SettingError::kSaveFailed:
      return "save_failed";
  }
  // Reached only by a value that matches no case above; it is reported as a failed save.
  return "save_failed";
}

namespace {

// The page's answer to a change: {"success": true} with `extra`, or the error's code.
template <typename T>
nlohmann::json ChangeAnswer(const SettingResult<T>& result, nlohmann::json extra = {}) {
  if (!result) return Failure(SettingErrorCode(result.error()));
  nlohmann::json answer{{"success", true}};
  // The default `extra` is JSON null, and update() throws when given anything but an object, hence
  // the check.
  if (extra.is_object()) answer.update(extra);
  return answer;
}

}  // namespace

nlohmann::json App::GetCustomDNS() {
  const CustomDns dns = settings_.GetCustomDNS();
  return nlohmann::json{{"dns", dns.address}, {"isCustom", dns.custom}};
}

nlohmann::json App::SetCustomDNS(const std::string& address) {
  auto stored = settings_.SetCustomDNS(address);
  // Only a stored change calls for a reconnect; a refused address or a failed save leaves a
  // running tunnel alone.
  if (stored) TriggerReconnectIfRunning();
  return ChangeAnswer(stored);
}

nlohmann::json App::ResetCustomDNS() {
  settings_.ResetCustomDNS();
  // The reset returns no result to test, so a reconnect is requested each time.
  TriggerReconnectIfRunning();
  return nlohmann::json{{"success", true}};
}

nlohmann::json App::GetCustomBypassDomains() { return nlohmann::json(settings_.GetBypassDomains()); }

nlohmann::json App::AddCustomBypassDomain(const std::string& input) {
  auto added = settings_.AddBypassDomain(input);
  // The error returns early because `*added` below may be read only on success, and that argument
  // is built before ChangeAnswer could look at the result.
  if (!added) return ChangeAnswer(added);
  TriggerReconnectIfRunning();
  return ChangeAnswer(added, nlohmann::json{{"domain", *added}});
}

nlohmann::json App::RemoveCustomBypassDomain(std::int64_t index) {
  auto removed = settings_.RemoveBypassDomain(index);
  if (removed) TriggerReconnectIfRunning();
  return ChangeAnswer(removed);
}

// --- Reconnect after a change ---

void App::TriggerReconnectIfRunning() {
  {
    // The lock covers only the state check and is released before the log line and Go. The state
    // may therefore change before the reconnect runs, which ReconnectForConfigChange has to cope
    // with. DNS changes come through here as well as domain changes.
    std::lock_guard lock(mu_);
    if (state_ != State::kRunning) return;
  }
  logger_->Info("Domain list changed while connected, triggering reconnect");
  Go([this](const Context& ctx) { ReconnectForConfigChange(ctx); });
}

void App::ReconnectForConfigChange(const Context& ctx) {
  logger_->Info("Reconnecting for config change");
  // The client is fetched when the reconnect runs, not when it was requested; if there is none by
  // then, nothing is left to reconnect.
  auto client = CurrentClient();
  if (!client) return;
  std::chrono::milliseconds deadline;
  {
    // The deadline is copied so that setup_mu_ is not held during the call to the service.
    std::lock_guard lock(setup_mu_);
    deadline = timing_.reconnect_deadline;
  }
  // One command of the service: it takes the tunnel down and up again with the new settings, and
  // its snapshots show each step.
  auto [call_ctx, cancel] = WithTimeout(ctx, deadline);
  auto done = ipc::Control(client).Reconnect(call_ctx);
  // Called before the result is looked at, so the timeout is released on success and failure
  // alike.
  cancel();
  // The result goes only to the log: a refusal as a warning, any other failure as an error.
  // Nothing is retried here, and the stored setting stays as it was saved.
  if (done) {
    logger_->Info("Reconnect for config change completed");
  } else if (done.error().kind == ipc::ControlFailure::kRefused) {
    logger_->Warnf("Reconnect for config change failed: {}", done.error().message);
  } else {
    logger_->Errorf("Reconnect RPC error: {}", done.error().message);
  }
}

}  // namespace orvel::app
