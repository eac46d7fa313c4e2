/*
 * Keeps named values as files, one per key and form, and settles where the data, log and asset
 * folders lie. The factories funnel into NewStoreWithProtector, which makes the config folder
 * before a Store exists. A sealed value is size-checked, passed through the protector and written
 * atomically; reading runs the same path backwards, while plain values skip the protector. No
 * value is cached and no lock is held, so each call sees what is on disk at that moment.
 */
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
  // The error_code overload reports failure without throwing. A link at the name is itself
  // removed, not its target.
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(PathError("remove", path, ec));
  return Ok();
}

// Creates `dir` with its parents; errors are ignored (the folder's rights are the installer's and
// the service's business, never changed here through a path someone could redirect).
void EnsureDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
}

Result<> CheckSize(std::string_view value, std::uint64_t limit) {
  // The limit itself still fits: with 1 MiB, 1048576 bytes pass and 1048577 are refused.
  if (value.size() > limit) return Failf("value of {} bytes is too large", value.size());
  return Ok();
}

Error Wrapped(std::string_view what, std::string_view key, const Error& cause) {
  return Errorf("config: {} {}: {}", what, Quote(key), cause.message());
}

}  // namespace

fs::path DefaultDataDir() {
  const char* env = std::getenv("ORVEL_DATA_DIR");
  // An empty variable counts as unset.
  if (env != nullptr && *env != '\0') return fs::path(env);
  return PlatformDataDir();
}

fs::path UserLogDir() {
  const char* env = std::getenv("ORVEL_DATA_DIR");
  // With the override set, these logs share the folder that LogDir gives for a store on
  // DefaultDataDir.
  if (env != nullptr && *env != '\0') return fs::path(env) / "logs";
  return PlatformUserLogDir();
}

// The parameter is moved from first, so the other paths derive from the member base_dir_. This
// relies on base_dir_ being declared before them in the class.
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
  // Must name the same folder as config_dir_ in the constructor, which creates nothing itself.
  fs::path config_dir = base_dir / "config";
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) {
    return Failf("config: create config dir: {}", PathError("mkdir", config_dir, ec).message());
  }
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Store>(new Store(base_dir, std::move(protector)));
}

fs::path Store::LogDir() const {
  fs::path dir = base_dir_ / "logs";
  EnsureDir(dir);
  return dir;
}

fs::path Store::AssetDir() const {
  fs::path dir = asset_dir_override_.empty() ? DefaultDataDir() / "assets" : asset_dir_override_;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

Result<> Store::Write(std::string_view key, std::string_view value) const {
  // The limit applies to the value before sealing. On Linux a full 4194304-byte value grows by a
  // 24-byte nonce and a 16-byte tag to 4194344, within the 4198400 bytes that Read accepts.
  if (auto fits = CheckSize(value, kMaxSealedValueSize); !fits) {
    return Fail(Wrapped("write", key, fits.error()));
  }
  // Sealing comes before the file is touched, so a failure here leaves the old value in place.
  auto blob = protector_->Protect(value);
  if (!blob) return Fail(Wrapped("encrypt", key, blob.error()));
  // A link at the key's name is replaced by the file; what it named stays untouched.
  auto written =
      WriteFileAtomic(config_dir_ / (std::string(key) + ".enc"), *blob, LinkAtPath::kReplace);
  if (!written) return Fail(Wrapped("write", key, written.error()));
  return Ok();
}

Result<std::string> Store::Read(std::string_view key) const {
  auto blob = ReadFileNoFollow(config_dir_ / (std::string(key) + ".enc"),
                               kMaxSealedValueSize + kSealOverhead);
  if (!blob) return Fail(Wrapped("read", key, blob.error()));
  auto plain = protector_->Unprotect(*blob);
  if (!plain) return Fail(Wrapped("decrypt", key, plain.error()));
  // Moves the string out of the Result; returning *plain alone would copy it.
  return std::move(*plain);
}

bool Store::Exists(std::string_view key) const {
  return ExistsNoFollow(config_dir_ / (std::string(key) + ".enc"));
}

Result<> Store::Delete(std::string_view key) const {
  // Deleting an absent key succeeds, so callers need no Exists check first.
  auto removed = RemoveFile(config_dir_ / (std::string(key) + ".enc"));
  if (!removed) return Fail(Wrapped("delete", key, removed.error()));
  return Ok();
}

Result<> Store::WritePlaintext(std::string_view key, std::string_view value) const {
  if (auto fits = CheckSize(value, kMaxPlainValueSize); !fits) {
    return Fail(Wrapped("write plaintext", key, fits.error()));
  }
  auto written =
      WriteFileAtomic(config_dir_ / (std::string(key) + ".txt"), value, LinkAtPath::kReplace);
  if (!written) return Fail(Wrapped("write plaintext", key, written.error()));
  return Ok();
}

Result<std::string> Store::ReadPlaintext(std::string_view key) const {
  // No seal overhead is added here, since the file holds the value's bytes as they are.
  auto data = ReadFileNoFollow(config_dir_ / (std::string(key) + ".txt"), kMaxPlainValueSize);
  if (!data) return Fail(Wrapped("read plaintext", key, data.error()));
  return std::move(*data);
}

bool Store::ExistsPlaintext(std::string_view key) const {
  return ExistsNoFollow(config_dir_ / (std::string(key) + ".txt"));
}

Result<> Store::DeletePlaintext(std::string_view key) const {
  // Removes the ".txt" file only; a sealed value under the same key stays.
  auto removed = RemoveFile(config_dir_ / (std::string(key) + ".txt"));
  if (!removed) return Fail(Wrapped("delete plaintext", key, removed.error()));
  return Ok();
}

}  // namespace orvel::config
