#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/secret.h"

namespace orvel::config {

// The per-machine data directory: ORVEL_DATA_DIR when set and not empty, else the platform's
// default ("OrvelVPN" under ProgramData on Windows, /var/lib/OrvelVPN on Linux).
std::filesystem::path DefaultDataDir();

// The per-machine store of named values. Each key is a file in the "config" folder: "<key>.enc"
// (protected with the machine's secret protection) or "<key>.txt" (plain). Holds nothing but its
// paths; any thread may use it, and both programs use the same files.
class Store {
 public:
  // The store on DefaultDataDir().
  static Result<std::shared_ptr<Store>> NewStore();
  // The store on `base_dir`; creates its "config" folder. Fails with
  // "config: create config dir: %w".
  static Result<std::shared_ptr<Store>> NewStoreWithDir(const std::filesystem::path& base_dir);
  // As NewStoreWithDir with a given secret protection (tests, other platforms).
  static Result<std::shared_ptr<Store>> NewStoreWithProtector(
      const std::filesystem::path& base_dir, std::shared_ptr<SecretProtector> protector);

  const std::filesystem::path& BaseDir() const { return base_dir_; }
  // "logs" under the data directory; created on every call, errors ignored.
  std::filesystem::path LogDir() const;
  // "assets" under the data directory; created on every call, errors ignored.
  std::filesystem::path AssetDir() const;
  // "private" under the data directory: the service's own folder (the engine's cache and other
  // files no user may write or plant). Not created here: the service makes it, for itself only.
  std::filesystem::path PrivateDir() const { return base_dir_ / "private"; }

  // The largest values the store keeps. Plain keys are small settings (a DNS address, a list of
  // domains): 1 MiB. Sealed keys carry the remote routing template and strategy list: 4 MiB of
  // value (the sealed file adds kSealOverhead bytes at most). The config folder is writable by
  // every desktop user, so a reader never takes more than this from it.
  static constexpr std::uint64_t kMaxPlainValueSize = 1024 * 1024;
  static constexpr std::uint64_t kMaxSealedValueSize = 4 * 1024 * 1024;
  static constexpr std::uint64_t kSealOverhead = 4096;

  // Both writes replace the key's file in one step (base/file.h WriteFileAtomic): the other
  // program, reading at any moment, finds the old value or the new one, also after a crash. A link
  // at the key's name is replaced, never written through; a value over its limit is refused
  // ("config: write %q: value of N bytes is too large").
  //
  // Reads open the key's file without following a link at its name and take regular files only,
  // up to the limits above ("read <path>: file too large"); Exists is true for anything at the
  // name, a link included, and never follows one.
  Result<> Write(std::string_view key, std::string_view value) const;
  Result<std::string> Read(std::string_view key) const;
  bool Exists(std::string_view key) const;
  Result<> Delete(std::string_view key) const;

  Result<> WritePlaintext(std::string_view key, std::string_view value) const;
  Result<std::string> ReadPlaintext(std::string_view key) const;
  bool ExistsPlaintext(std::string_view key) const;
  Result<> DeletePlaintext(std::string_view key) const;

 private:
  Store(std::filesystem::path base_dir, std::shared_ptr<SecretProtector> protector);

  std::filesystem::path base_dir_;
  std::filesystem::path config_dir_;
  std::filesystem::path asset_dir_override_;
  std::shared_ptr<SecretProtector> protector_;
};

}  // namespace orvel::config
