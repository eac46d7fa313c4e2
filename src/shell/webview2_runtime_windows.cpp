// Finding the installed WebView2 runtime: the choice over the values read from each client key, and
// the registry reader around it.
#include "shell/webview2_runtime_windows.h"

#include <windows.h>

#include <cwchar>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/win32.h"

namespace orvel::shell {
namespace {

constexpr const wchar_t* kClientKey =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::string PathText(const std::filesystem::path& path) { return win::WideToUtf8(path.native()); }

// Numbers separated by dots, as Edge Update writes them ("120.0.2210.91").
bool IsVersionText(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  char previous = '\0';
  for (char c : text) {
    if (c == '.') {
      if (previous == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
    previous = c;
  }
  return true;
}

// The runtime one key describes, or why it does not count.
Result<WebView2Runtime> RuntimeOfKey(
    const WebView2ClientValues& values,
    const std::function<bool(const std::filesystem::path&)>& file_exists) {
  if (!values.pv) return Failf("no version (pv)");
  const std::string& version = *values.pv;
  if (version.empty()) return Failf("empty version");
  if (version == "0.0.0.0") return Failf("version 0.0.0.0");
  // The version becomes a folder name below, so it must not carry separators or "..".
  if (!IsVersionText(version)) return Failf("malformed version \"{}\"", version);
  if (!values.location || values.location->empty()) return Failf("no location");
  if (!values.location->is_absolute()) {
    return Failf("location \"{}\" is not an absolute path", PathText(*values.location));
  }
  std::filesystem::path folder = *values.location / win::Utf8ToWide(version);
  for (const std::filesystem::path& file :
       {folder / L"msedgewebview2.exe", folder / WebView2EmbeddedDllPath()}) {
    if (!file_exists(file)) return Failf("{} missing", PathText(file));
  }
  return WebView2Runtime{version, std::move(folder)};
}

// One REG_SZ value of an open key, without its terminating null; nullopt when the key has no such
// value.
Result<std::optional<std::wstring>> ReadString(HKEY key, const wchar_t* name) {
  // The value may grow between asking for its size and reading it; ask again then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD bytes = 0;
    LSTATUS status = ::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (status != ERROR_SUCCESS) {
      return Failf("{}: {}", win::WideToUtf8(name), win::ErrorText(status));
    }
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    status = ::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text.data(), &size);
    if (status == ERROR_MORE_DATA) continue;
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (status != ERROR_SUCCESS) {
      return Failf("{}: {}", win::WideToUtf8(name), win::ErrorText(status));
    }
    text.resize(::wcsnlen(text.data(), size / sizeof(wchar_t)));
    return text;
  }
  return Failf("{}: the value kept changing while being read", win::WideToUtf8(name));
}

// The client key under `root` in the registry view `view` (0 for the process's own).
Result<std::optional<WebView2ClientValues>> ReadClientKey(HKEY root, REGSAM view) {
  HKEY key = nullptr;
  LSTATUS status = ::RegOpenKeyExW(root, kClientKey, 0, KEY_QUERY_VALUE | view, &key);
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) return Fail(win::SystemError(status));
  struct Closer {
    HKEY key;
    ~Closer() { ::RegCloseKey(key); }
  } closer{key};

  WebView2ClientValues values;
  std::optional<std::wstring> pv = ORVEL_TRY(ReadString(key, L"pv"));
  if (pv) values.pv = win::WideToUtf8(*pv);
  std::optional<std::wstring> location = ORVEL_TRY(ReadString(key, L"location"));
  if (location) values.location = std::filesystem::path(std::move(*location));
  return values;
}

}  // namespace

std::filesystem::path WebView2EmbeddedDllPath() {
#if defined(__aarch64__) || defined(_M_ARM64)
  constexpr const wchar_t* kArch = L"arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  constexpr const wchar_t* kArch = L"x64";
#else
  constexpr const wchar_t* kArch = L"x86";
#endif
  return std::filesystem::path(L"EBWebView") / kArch / L"EmbeddedBrowserWebView.dll";
}

Result<WebView2Runtime> ChooseWebView2Runtime(
    std::span<const WebView2ClientKey> keys,
    const std::function<bool(const std::filesystem::path&)>& file_exists) {
  std::vector<std::string> reasons;
  for (const WebView2ClientKey& key : keys) {
    if (!key.read) {
      reasons.push_back(fmt::format("{}: cannot read the EdgeUpdate client key: {}", key.hive,
                                    key.read.error().message()));
      continue;
    }
    if (!*key.read) continue;  // no key in this hive
    Result<WebView2Runtime> runtime = RuntimeOfKey(**key.read, file_exists);
    if (runtime) return runtime;
    reasons.push_back(fmt::format("{}: {}", key.hive, runtime.error().message()));
  }
  if (reasons.empty()) return Failf("WebView2 runtime not installed (no EdgeUpdate client key)");
  return Failf("WebView2 runtime not installed ({})", fmt::join(reasons, "; "));
}

Result<WebView2Runtime> FindWebView2Runtime() {
  const WebView2ClientKey keys[] = {
      {"HKLM", ReadClientKey(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY)},
      {"HKCU", ReadClientKey(HKEY_CURRENT_USER, 0)},
  };
  return ChooseWebView2Runtime(keys, [](const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::is_regular_file(file, ec);
  });
}

}  // namespace orvel::shell
