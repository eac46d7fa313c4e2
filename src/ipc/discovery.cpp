#include "ipc/discovery.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/secure_random.h"

namespace orvel::ipc {
namespace {

// Takes an integer member; absent or null leaves `out` unchanged.
Result<> TakeInteger(const nlohmann::json& object, const char* name, std::int64_t& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return Ok();
  if (it->is_number_integer() &&
      (!it->is_number_unsigned() ||
       it->get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    out = it->get<std::int64_t>();
    return Ok();
  }
  return Failf("cannot read {} as an integer from {}", name, it->dump());
}

// Takes a string member; absent or null leaves `out` unchanged.
Result<> TakeString(const nlohmann::json& object, const char* name, std::string& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Failf("cannot read {} as a string from {}", name, it->dump());
  out = it->get<std::string>();
  return Ok();
}

constexpr std::size_t kTokenBytes = 32;

}  // namespace

std::string EncodeServiceInfo(const ServiceInfo& info) {
  // The token is quoted as JSON; a replacement character stands for bytes that are not UTF-8.
  const std::string token =
      nlohmann::json(info.token).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fmt::format(R"({{"grpc_port":{},"pid":{},"token":{}}})", info.grpc_port, info.pid, token);
}

Result<ServiceInfo> ParseServiceInfo(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
  if (!doc.is_object()) return Failf("expected a JSON object, found {}", doc.type_name());
  ServiceInfo info;
  ORVEL_TRY_VOID(TakeInteger(doc, "grpc_port", info.grpc_port));
  ORVEL_TRY_VOID(TakeInteger(doc, "pid", info.pid));
  ORVEL_TRY_VOID(TakeString(doc, "token", info.token));
  return info;
}

Result<std::string> NewToken() {
  std::array<std::byte, kTokenBytes> bytes{};
  ORVEL_TRY_VOID(SecureRandomBytes(bytes));
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::byte b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<int>(b));
  return out;
}

bool WellFormedToken(std::string_view token) {
  if (token.size() < 16 || token.size() > 256) return false;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool BearerMatches(std::string_view value, std::string_view expected) {
  if (expected.empty()) return false;
  // The scheme and the length are no secret; the comparison of the token itself looks at every
  // byte whatever differs, so its time tells nothing about where a guess went wrong.
  if (!value.starts_with(kBearerPrefix)) return false;
  value.remove_prefix(kBearerPrefix.size());
  if (value.size() != expected.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff = diff | static_cast<unsigned char>(value[i] ^ expected[i]);
  }
  return diff == 0;
}

Error Untrusted(std::string_view reason) {
  return Errorf("ipc: {}: not trusted: {}", kServiceFileName, reason);
}

}  // namespace orvel::ipc
