// DPAPI protection of stored values. Values are protected in the machine's scope
// (CRYPTPROTECT_LOCAL_MACHINE): the service, running under its own account, must read what the
// desktop program wrote under the user's account and the other way round. Unprotection accepts
// blobs of either scope, so values written in the user's scope by earlier versions still read.
#include <windows.h>

#include <wincrypt.h>  // with dpapi.h

#include "base/win32.h"
#include "config/secret.h"

namespace orvel::config {
namespace {

using CryptProtectDataFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID,
                                         CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using CryptUnprotectDataFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID,
                                           CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

// The three system functions, bound by name on first use.
struct DpapiFunctions {
  CryptProtectDataFn protect = nullptr;
  CryptUnprotectDataFn unprotect = nullptr;
  LocalFreeFn local_free = nullptr;
  DWORD protect_error = 0;    // why `protect` is missing
  DWORD unprotect_error = 0;  // why `unprotect` is missing
};

const DpapiFunctions& Dpapi() {
  static const DpapiFunctions functions = [] {
    DpapiFunctions f;
    f.protect = win::BindSystemFunction<CryptProtectDataFn>(L"crypt32.dll", "CryptProtectData");
    if (f.protect == nullptr) f.protect_error = ::GetLastError();
    f.unprotect =
        win::BindSystemFunction<CryptUnprotectDataFn>(L"crypt32.dll", "CryptUnprotectData");
    if (f.unprotect == nullptr) f.unprotect_error = ::GetLastError();
    f.local_free = win::BindSystemFunction<LocalFreeFn>(L"kernel32.dll", "LocalFree");
    if (f.local_free == nullptr) f.local_free = &::LocalFree;
    return f;
  }();
  return functions;
}

// DPAPI reads its input through a non-const pointer and wants one even for zero bytes.
DATA_BLOB InputBlob(std::string_view data) {
  static char empty = 0;
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(data.size());
  blob.pbData = reinterpret_cast<BYTE*>(data.empty() ? &empty : const_cast<char*>(data.data()));
  return blob;
}

// Copies DPAPI's output and releases its buffer.
std::string TakeOutput(DATA_BLOB& out) {
  std::string result;
  if (out.pbData != nullptr) {
    result.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    Dpapi().local_free(out.pbData);
    out.pbData = nullptr;
  }
  return result;
}

class DpapiProtector final : public SecretProtector {
 public:
  Result<std::string> Protect(std::string_view plain) override {
    const DpapiFunctions& f = Dpapi();
    if (f.protect == nullptr)
      return Fail(Wrap("CryptProtectData", win::SystemError(f.protect_error)));
    DATA_BLOB in = InputBlob(plain);
    DATA_BLOB out{};
    if (!f.protect(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out)) {
      return Fail(Wrap("CryptProtectData", win::LastError()));
    }
    return TakeOutput(out);
  }

  Result<std::string> Unprotect(std::string_view blob) override {
    const DpapiFunctions& f = Dpapi();
    if (f.unprotect == nullptr) {
      return Fail(Wrap("CryptUnprotectData", win::SystemError(f.unprotect_error)));
    }
    DATA_BLOB in = InputBlob(blob);
    DATA_BLOB out{};
    if (!f.unprotect(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
      return Fail(Wrap("CryptUnprotectData", win::LastError()));
    }
    return TakeOutput(out);
  }
};

}  // namespace

std::shared_ptr<SecretProtector> NewPlatformProtector(const std::filesystem::path& /*base_dir*/) {
  return std::make_shared<DpapiProtector>();
}

Result<> EnsureMachineSecret(const std::filesystem::path&) { return Ok(); }

}  // namespace orvel::config
