// App: the custom DNS server and the bypass domains, kept in the store for the service.
#include <algorithm>
#include <cstdint>

#include "app/app.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "config/keys.h"

namespace orvel::app {

namespace {


nlohmann::json NotSetDns() { return nlohmann::json{{"dns", ""}, {"isCustom", false}}; }

nlohmann::json Failure(const char* error) {
  return nlohmann::json{{"success", false}, {"error", error}};
}

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Lower case for the scripts that domain names use here: ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic. Other characters and invalid bytes stay as they are.
std::int32_t ToLower(std::int32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0x80) return cp;
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
  if (cp >= 0x100 && cp <= 0x17F) {
    if (cp == 0x130 || cp == 0x131 || cp == 0x138 || cp == 0x149 || cp == 0x17F) return cp;
    const bool odd_lower = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
    if (odd_lower) return (cp % 2 == 1) ? cp + 1 : cp;
    return (cp % 2 == 0) ? cp + 1 : cp;
  }
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}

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
  if (auto query = text.find('?'); query != std::string_view::npos) text = text.substr(0, query);
  std::string domain = LowerCase(text);
  if (domain.empty() || domain.find('.') == std::string::npos ||
      domain.find_first_of(" \t") != std::string::npos) {
    return "";
  }
  return domain;
}

// --- Custom DNS ---

nlohmann::json App::GetCustomDNS() {
  if (!config_store_) {
    logger_->Info("GetCustomDNS: no config store");
    return NotSetDns();
  }
  if (config_store_->ExistsPlaintext(config::keys::kCustomDns)) {
    auto value = config_store_->ReadPlaintext(config::keys::kCustomDns);
    if (!value) {
      logger_->Warnf("GetCustomDNS: plaintext read error: {}", value.error().message());
      return NotSetDns();
    }
    logger_->Infof("GetCustomDNS: {}", *value);
    return nlohmann::json{{"dns", *value}, {"isCustom", true}};
  }
  if (config_store_->Exists(config::keys::kCustomDns)) {
    auto value = config_store_->Read(config::keys::kCustomDns);
    if (!value) {
      logger_->Warnf("GetCustomDNS: encrypted read error: {}", value.error().message());
      return NotSetDns();
    }
    logger_->Infof("GetCustomDNS: migrating {} from encrypted to plaintext", *value);
    if (auto written = config_store_->WritePlaintext(config::keys::kCustomDns, *value); !written) {
      logger_->Warnf("GetCustomDNS: migration write error: {}", written.error().message());
    } else {
      (void)config_store_->Delete(config::keys::kCustomDns);
    }
    return nlohmann::json{{"dns", *value}, {"isCustom", true}};
  }
  logger_->Info("GetCustomDNS: no custom DNS set");
  return NotSetDns();
}

nlohmann::json App::SetCustomDNS(const std::string& address) {
  const std::string ipv4 = ParseIPv4Form(address);
  if (ipv4.empty()) {
    logger_->Warnf("SetCustomDNS: invalid IP {}", Quote(address));
    return Failure("invalid_ip");
  }
  Result<> written = config_store_ ? config_store_->WritePlaintext(config::keys::kCustomDns, ipv4)
                                   : Fail(Error("config store not available"));
  if (!written) {
    logger_->Errorf("SetCustomDNS: save error: {}", written.error().message());
    return Failure("save_failed");
  }
  logger_->Infof("SetCustomDNS: saved {}", ipv4);
  TriggerReconnectIfRunning();
  return nlohmann::json{{"success", true}};
}

nlohmann::json App::ResetCustomDNS() {
  if (config_store_) {
    if (auto deleted = config_store_->DeletePlaintext(config::keys::kCustomDns); !deleted) {
      logger_->Warnf("ResetCustomDNS: plaintext delete error: {}", deleted.error().message());
    }
    if (config_store_->Exists(config::keys::kCustomDns)) {
      if (auto deleted = config_store_->Delete(config::keys::kCustomDns); !deleted) {
        logger_->Warnf("ResetCustomDNS: encrypted delete error: {}", deleted.error().message());
      }
    }
  }
  logger_->Info("ResetCustomDNS: reverted to system default");
  TriggerReconnectIfRunning();
  return nlohmann::json{{"success", true}};
}

// --- Bypass domains ---

std::vector<std::string> App::LoadDomains() {
  if (!config_store_) return {};
  std::string raw;
  if (config_store_->ExistsPlaintext(config::keys::kCustomBypassDomains)) {
    auto value = config_store_->ReadPlaintext(config::keys::kCustomBypassDomains);
    if (!value) {
      logger_->Warnf("Failed to read custom domains (plaintext): {}", value.error().message());
      return {};
    }
    raw = std::move(*value);
  } else if (config_store_->Exists(config::keys::kCustomBypassDomains)) {
    auto value = config_store_->Read(config::keys::kCustomBypassDomains);
    if (!value) {
      logger_->Warnf("Failed to read custom domains (encrypted): {}", value.error().message());
      return {};
    }
    logger_->Info("Migrating custom_bypass_domains from encrypted to plaintext");
    if (auto written = config_store_->WritePlaintext(config::keys::kCustomBypassDomains, *value); !written) {
      logger_->Warnf("Failed to migrate custom domains to plaintext: {}",
                     written.error().message());
    } else {
      (void)config_store_->Delete(config::keys::kCustomBypassDomains);
    }
    raw = std::move(*value);
  } else {
    return {};
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    logger_->Warnf("Failed to parse custom domains: {}", e.what());
    return {};
  }
  // JSON null reads as an empty list.
  std::vector<std::string> domains;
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

Result<> App::SaveDomains(const std::vector<std::string>& domains) {
  if (!config_store_) return Failf("config store not available");
  std::string encoded;
  try {
    encoded = nlohmann::json(domains).dump();
  } catch (const nlohmann::json::exception& e) {
    return Failf("{}", e.what());
  }
  return config_store_->WritePlaintext(config::keys::kCustomBypassDomains, encoded);
}

nlohmann::json App::GetCustomBypassDomains() {
  auto domains = LoadDomains();
  logger_->Infof("GetCustomBypassDomains: {} domains", domains.size());
  return nlohmann::json(domains);
}

nlohmann::json App::AddCustomBypassDomain(const std::string& input) {
  const std::string domain = ParseDomain(input);
  if (domain.empty()) {
    logger_->Warnf("AddCustomBypassDomain: invalid input {}", Quote(input));
    return Failure("invalid");
  }
  auto domains = LoadDomains();
  if (std::find(domains.begin(), domains.end(), domain) != domains.end()) {
    logger_->Warnf("AddCustomBypassDomain: duplicate {}", Quote(domain));
    return Failure("duplicate");
  }
  domains.push_back(domain);
  if (auto saved = SaveDomains(domains); !saved) {
    logger_->Errorf("AddCustomBypassDomain: save error: {}", saved.error().message());
    return Failure("save_failed");
  }
  logger_->Infof("AddCustomBypassDomain: added {} ({} total)", Quote(domain), domains.size());
  TriggerReconnectIfRunning();
  return nlohmann::json{{"success", true}, {"domain", domain}};
}

nlohmann::json App::RemoveCustomBypassDomain(std::int64_t index) {
  auto domains = LoadDomains();
  if (index < 0 || index >= static_cast<std::int64_t>(domains.size())) {
    logger_->Warnf("RemoveCustomBypassDomain: index {} out of range (len={})", index,
                   domains.size());
    return Failure("index_out_of_range");
  }
  const std::string removed = domains[static_cast<std::size_t>(index)];
  domains.erase(domains.begin() + index);
  if (auto saved = SaveDomains(domains); !saved) {
    logger_->Errorf("RemoveCustomBypassDomain: save error: {}", saved.error().message());
    return Failure("save_failed");
  }
  logger_->Infof("RemoveCustomBypassDomain: removed {} at index {} ({} remaining)", Quote(removed),
                 index, domains.size());
  TriggerReconnectIfRunning();
  return nlohmann::json{{"success", true}};
}

// --- Reconnect after a change ---

void App::TriggerReconnectIfRunning() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kRunning) return;
  }
  logger_->Info("Domain list changed while connected, triggering reconnect");
  Go([this](const Context& ctx) { ReconnectForConfigChange(ctx); });
}

void App::ReconnectForConfigChange(const Context& ctx) {
  logger_->Info("Reconnecting for config change");
  Disconnect();
  Timing timing;
  {
    std::lock_guard lock(setup_mu_);
    timing = timing_;
  }
  const auto deadline = Context::Clock::now() + timing.reconnect_wait;
  while (Context::Clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kIdle) break;
    }
    if (ctx.WaitFor(timing.reconnect_poll)) return;  // App is shutting down
  }
  Connect();
  logger_->Info("Reconnect for config change initiated");
}

}  // namespace orvel::app
