#include "ipc/discovery.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

}  // namespace

std::string EncodeServiceInfo(const ServiceInfo& info) {
  return fmt::format(R"({{"grpc_port":{},"pid":{}}})", info.grpc_port, info.pid);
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
  return info;
}

}  // namespace orvel::ipc
