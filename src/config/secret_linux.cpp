// Linux secret protection: XSalsa20-Poly1305 (libsodium secretbox) under a per-machine key kept in
// "secret.key" in the data directory, root:orvel 0640: the service and the desktop programs of
// the group "orvel" share it, other users do not. Only a root process (the service at its start,
// or the package) makes the key in the system's data directory; a desktop program that finds none
// reports it. In another data directory (ORVEL_DATA_DIR, tests) whoever uses it first makes it. A
// sealed value is nonce || ciphertext-with-tag; nothing else is stored.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "base/random.h"
#include "config/data_dir.h"
#include "config/secret.h"

namespace orvel::config {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kTagSize = crypto_secretbox_MACBYTES;
constexpr mode_t kKeyFileMode = 0640;

Error SysError(std::string_view op, const fs::path& path, int err) {
  std::string reason = std::error_code(err, std::generic_category()).message();
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return Errorf("{} {}: {}", op, path.string(), reason);
}

Result<> InitSodium() {
  static const int status = sodium_init();  // thread-safe; sodium_init itself is idempotent
  if (status < 0) return Failf("secretbox: libsodium initialisation failed");
  return Ok();
}

// A key in memory that is wiped when it goes away.
struct Key {
  unsigned char bytes[kKeySize];
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

// Reads exactly one key from `path`. ENOENT is reported through `missing`.
Result<> ReadKeyFile(const fs::path& path, Key& key, bool* missing) {
  if (missing != nullptr) *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT && missing != nullptr) *missing = true;
    return Fail(SysError("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("open {}: not a regular file", path.string());
  }
  unsigned char buf[kKeySize + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      sodium_memzero(buf, sizeof buf);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != kKeySize) {
    sodium_memzero(buf, sizeof buf);
    return Failf("key file {}: size is not {} bytes", path.string(), kKeySize);
  }
  std::memcpy(key.bytes, buf, kKeySize);
  sodium_memzero(buf, sizeof buf);
  return Ok();
}

// Writes a fresh random key to a temporary file and links it to `path`. When another program
// linked its key first, that key wins; either way the caller reads `path` afterwards.
Result<> CreateKeyFile(const fs::path& path) {
  Key fresh;
  randombytes_buf(fresh.bytes, sizeof fresh.bytes);
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(RandomUint64());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kKeyFileMode);
  if (fd < 0) return Fail(SysError("create", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(SysError(op, tmp, err));
  };
  // The umask may have taken the group bit away; the group must be able to read the key. A root
  // process hands the key to the desktop group.
  if (::fchmod(fd, kKeyFileMode) != 0) return fail("chmod", errno);
  if (::geteuid() == 0) {
    if (auto gid = DesktopGroupId(); gid && ::fchown(fd, 0, static_cast<gid_t>(*gid)) != 0) {
      return fail("chown", errno);
    }
  }
  std::size_t put = 0;
  while (put < kKeySize) {
    ssize_t n = ::write(fd, fresh.bytes + put, kKeySize - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    put += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close", tmp, err));
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && err != EEXIST) return Fail(SysError("link", path, err));
  return Ok();
}

class SodiumProtector final : public SecretProtector {
 public:
  explicit SodiumProtector(fs::path key_path) : key_path_(std::move(key_path)) {}

  Result<std::string> Protect(std::string_view plain) override {
    ORVEL_TRY_VOID(InitSodium());
    Key key;
    ORVEL_TRY_VOID(LoadKey(key, /*create=*/true));
    std::string blob(kNonceSize + kTagSize + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    randombytes_buf(out, kNonceSize);
    crypto_secretbox_easy(out + kNonceSize, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), out, key.bytes);
    return blob;
  }

  Result<std::string> Unprotect(std::string_view blob) override {
    ORVEL_TRY_VOID(InitSodium());
    if (blob.size() < kNonceSize + kTagSize) {
      return Failf("secretbox: sealed value too short ({} bytes)", blob.size());
    }
    Key key;
    ORVEL_TRY_VOID(LoadKey(key, /*create=*/false));
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    std::string plain(blob.size() - kNonceSize - kTagSize, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + kNonceSize,
                                   blob.size() - kNonceSize, in, key.bytes) != 0) {
      sodium_memzero(plain.data(), plain.size());
      return Failf("secretbox: authentication failed");
    }
    return plain;
  }

 private:
  Result<> LoadKey(Key& key, bool create) {
    bool missing = false;
    auto loaded = ReadKeyFile(key_path_, key, &missing);
    if (loaded || !missing || !create) {
      if (!loaded) return Fail(Wrap("secret key", loaded.error()));
      return Ok();
    }
    // First use on this machine. In the system's data directory only root makes the key: a desktop
    // program finding none says so (the service makes it at its start).
    if (!MayCreateKey()) {
      return Fail(Wrap("secret key",
                       Errorf("{}; the service makes it at its start", loaded.error().message())));
    }
    // Serialise creators inside this process; programs racing each other are settled by link()
    // in CreateKeyFile.
    std::lock_guard lock(create_mu_);
    auto created = CreateKeyFile(key_path_);
    if (!created) return Fail(Wrap("secret key", created.error()));
    auto reread = ReadKeyFile(key_path_, key, nullptr);
    if (!reread) return Fail(Wrap("secret key", reread.error()));
    return Ok();
  }

  bool MayCreateKey() const {
    if (::geteuid() == 0) return true;
    std::error_code ec;
    return !fs::equivalent(key_path_.parent_path(), PlatformDataDir(), ec);
  }

 public:
  Result<> Ensure() {
    Key key;
    return LoadKey(key, /*create=*/true);
  }

 private:
  const fs::path key_path_;
  std::mutex create_mu_;  // serialises key creation by this protector
};

}  // namespace

std::shared_ptr<SecretProtector> NewPlatformProtector(const fs::path& base_dir) {
  return std::make_shared<SodiumProtector>(base_dir / "secret.key");
}

Result<> EnsureMachineSecret(const fs::path& base_dir) {
  ORVEL_TRY_VOID(InitSodium());
  return SodiumProtector(base_dir / "secret.key").Ensure();
}

}  // namespace orvel::config
