#include "ipc/discovery.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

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

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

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

Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view content) {
  namespace fs = std::filesystem;
  fs::path tmp = path;
  tmp += fmt::format(".{}.tmp", CurrentProcessId());
  auto fail = [&](std::string what) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Fail(Error(std::move(what)));
  };
  {
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return fail(fmt::format("open {}: {}", tmp.string(), ErrnoText(errno)));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
    if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size()) {
      return fail(fmt::format("write {}: {}", tmp.string(), ErrnoText(errno)));
    }
    if (std::fclose(file.release()) != 0) {
      return fail(fmt::format("write {}: {}", tmp.string(), ErrnoText(errno)));
    }
  }
  std::error_code ec;
  fs::permissions(tmp,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  fs::perm_options::replace, ec);
  if (ec) return fail(fmt::format("chmod {}: {}", tmp.string(), ec.message()));
  fs::rename(tmp, path, ec);
  if (ec) return fail(fmt::format("rename {} {}: {}", tmp.string(), path.string(), ec.message()));
  return Ok();
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Failf("open {}: {}", path.string(), ErrnoText(errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
  std::string out;
  char buf[4096];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f)) return Failf("read {}: {}", path.string(), ErrnoText(errno));
      break;
    }
  }
  return out;
}

}  // namespace orvel::ipc
