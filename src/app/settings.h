// The user's custom DNS server, bypass domains and the automatic strategy search, kept in the store
// for the service: validation,
// normalisation and storage, shared by the window's App and orvelctl. Typed: each change answers
// its stored value or why it was refused.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/store.h"
#include "logger/logger.h"

namespace orvel::app {

// Why a setting was not changed.
enum class SettingError {
  kInvalidIp,         // not an IPv4 address
  kInvalid,           // not a domain
  kDuplicate,         // already in the list
  kIndexOutOfRange,   // no such position in the list
  kSaveFailed,        // the store could not be written
};

// The page's code for the error: "invalid_ip", "invalid", "duplicate", "index_out_of_range",
// "save_failed".
const char* SettingErrorCode(SettingError error);

template <typename T>
using SettingResult = std::expected<T, SettingError>;

struct CustomDns {
  std::string address;  // empty when the system's DNS server is used
  bool custom = false;
};

// Every read goes to the store afresh (the files are the only copy); without a store reads are
// empty and writes fail with kSaveFailed. Values written by older versions in encrypted form are
// read and moved to the plain form, which is the only one the service reads.
class Settings {
 public:
  Settings(logger::LoggerPtr logger, std::shared_ptr<config::Store> store)
      : logger_(std::move(logger)), store_(std::move(store)) {}

  CustomDns GetCustomDNS();
  // The address as stored (the IPv4 form of an IPv4-mapped IPv6 address).
  SettingResult<std::string> SetCustomDNS(const std::string& address);
  void ResetCustomDNS();

  std::vector<std::string> GetBypassDomains();
  // The domain as stored (normalised by ParseDomain).
  SettingResult<std::string> AddBypassDomain(const std::string& input);
  // The domain that was removed.
  SettingResult<std::string> RemoveBypassDomain(std::int64_t index);

  // Whether the service looks for a working bypass strategy by itself: on unless the entry says
  // "0" (also when it cannot be read).
  bool GetStrategyProbing();
  SettingResult<bool> SetStrategyProbing(bool enabled);

 private:
  std::vector<std::string> LoadDomains();
  Result<> SaveDomains(const std::vector<std::string>& domains);

  logger::LoggerPtr logger_;
  std::shared_ptr<config::Store> store_;
};

}  // namespace orvel::app
