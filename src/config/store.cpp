#include "config/store.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/quote.h"
#include "config/data_dir.h"

namespace orvel::config {
namespace {

namespace fs = std::filesystem;

// Removes `path`; a missing file is not an error.
Result<> RemoveFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(PathError("remove", path, ec));
  return Ok();
}

bool PathExists(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// Creates `dir` with its parents and makes sure its owner may write to it; errors are ignored.
void EnsureWritableDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add, ec);
}

Error Wrapped(std::string_view what, std::string_view key, const Error& cause) {
  return Errorf("config: {} {}: {}", what, Quote(key), cause.message());
}

}  // namespace

fs::path DefaultDataDir() {
  const char* env = std::getenv("ORVEL_DATA_DIR");
  if (env != nullptr && *env != '\0') return fs::path(env);
  return PlatformDataDir();
}

Store::Store(fs::path base_dir, std::shared_ptr<SecretProtector> protector)
    : base_dir_(std::move(base_dir)),
      config_dir_(base_dir_ / "config"),
      asset_dir_override_(base_dir_ / "assets"),
      protector_(std::move(protector)) {}

Result<std::shared_ptr<Store>> Store::NewStore() { return NewStoreWithDir(DefaultDataDir()); }

Result<std::shared_ptr<Store>> Store::NewStoreWithDir(const fs::path& base_dir) {
  return NewStoreWithProtector(base_dir, NewPlatformProtector(base_dir));
}

Result<std::shared_ptr<Store>> Store::NewStoreWithProtector(
    const fs::path& base_dir, std::shared_ptr<SecretProtector> protector) {
  fs::path config_dir = base_dir / "config";
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) {
    return Failf("config: create config dir: {}", PathError("mkdir", config_dir, ec).message());
  }
  return std::shared_ptr<Store>(new Store(base_dir, std::move(protector)));
}

fs::path Store::LogDir() const {
  fs::path dir = base_dir_ / "logs";
  EnsureWritableDir(dir);
  return dir;
}

fs::path Store::AssetDir() const {
  fs::path dir = asset_dir_override_.empty() ? DefaultDataDir() / "assets" : asset_dir_override_;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

Result<> Store::Write(std::string_view key, std::string_view value) const {
  auto blob = protector_->Protect(value);
  if (!blob) return Fail(Wrapped("encrypt", key, blob.error()));
  // A key's file may be a link (placed by an administrator): the file it names is replaced.
  auto written =
      WriteFileAtomic(config_dir_ / (std::string(key) + ".enc"), *blob, LinkAtPath::kFollow);
  if (!written) return Fail(Wrapped("write", key, written.error()));
  return Ok();
}

Result<std::string> Store::Read(std::string_view key) const {
  auto blob = ReadWholeFile(config_dir_ / (std::string(key) + ".enc"));
  if (!blob) return Fail(Wrapped("read", key, blob.error()));
  auto plain = protector_->Unprotect(*blob);
  if (!plain) return Fail(Wrapped("decrypt", key, plain.error()));
  return std::move(*plain);
}

bool Store::Exists(std::string_view key) const {
  return PathExists(config_dir_ / (std::string(key) + ".enc"));
}

Result<> Store::Delete(std::string_view key) const {
  auto removed = RemoveFile(config_dir_ / (std::string(key) + ".enc"));
  if (!removed) return Fail(Wrapped("delete", key, removed.error()));
  return Ok();
}

Result<> Store::WritePlaintext(std::string_view key, std::string_view value) const {
  auto written =
      WriteFileAtomic(config_dir_ / (std::string(key) + ".txt"), value, LinkAtPath::kFollow);
  if (!written) return Fail(Wrapped("write plaintext", key, written.error()));
  return Ok();
}

Result<std::string> Store::ReadPlaintext(std::string_view key) const {
  auto data = ReadWholeFile(config_dir_ / (std::string(key) + ".txt"));
  if (!data) return Fail(Wrapped("read plaintext", key, data.error()));
  return std::move(*data);
}

bool Store::ExistsPlaintext(std::string_view key) const {
  return PathExists(config_dir_ / (std::string(key) + ".txt"));
}

Result<> Store::DeletePlaintext(std::string_view key) const {
  auto removed = RemoveFile(config_dir_ / (std::string(key) + ".txt"));
  if (!removed) return Fail(Wrapped("delete plaintext", key, removed.error()));
  return Ok();
}

}  // namespace orvel::config
