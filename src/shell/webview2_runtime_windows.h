// Finding the installed Microsoft Edge WebView2 runtime (the Evergreen one, kept up to date by Edge
// Update) that the desktop window loads.
//
// Edge Update registers the runtime as its client {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}: per
// machine under HKLM\SOFTWARE\Microsoft\EdgeUpdate\Clients\{...} in the 32-bit registry view (the
// WOW6432Node key on 64-bit Windows), per user under
// HKCU\Software\Microsoft\EdgeUpdate\Clients\{...}. Each key holds `pv`, the installed version
// ("120.0.2210.91"; empty or "0.0.0.0" once removed), and `location`, the runtime's application
// folder. The version's own folder, <location>\<pv>, holds msedgewebview2.exe and
// EBWebView\<arch>\EmbeddedBrowserWebView.dll. The machine key is looked at first; a key whose
// files are not all there does not count. Windows only.
#pragma once

#ifndef _WIN32
#error "shell/webview2_runtime_windows.h is for Windows builds only"
#endif

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace orvel::shell {

struct WebView2Runtime {
  std::string version;           // "120.0.2210.91"
  std::filesystem::path folder;  // <location>\<version>, the folder holding msedgewebview2.exe
};

// The values of one EdgeUpdate client key; a value the key does not hold is nullopt.
struct WebView2ClientValues {
  std::optional<std::string> pv;
  std::optional<std::filesystem::path> location;
};

// What was read from one hive's client key: its values, nullopt when there is no such key, or the
// error that kept it from being read.
struct WebView2ClientKey {
  std::string hive;  // "HKLM", "HKCU": names the key in the reason a runtime was not found
  Result<std::optional<WebView2ClientValues>> read;
};

// The runtime folder's file that is loaded into our process, relative to the versioned folder, for
// the architecture of this build (EBWebView\x64\EmbeddedBrowserWebView.dll on x64).
std::filesystem::path WebView2EmbeddedDllPath();

// Picks the runtime from the keys in the order given: the first whose version is set, whose
// location is an absolute folder and whose versioned folder holds msedgewebview2.exe and the
// embedded DLL (checked with `file_exists`). Otherwise fails with "WebView2 runtime not installed
// (...)": "(no EdgeUpdate client key)" when no key exists, else each existing key's reason, as in
// "(HKLM: version 0.0.0.0; HKCU: C:\...\EmbeddedBrowserWebView.dll missing)".
Result<WebView2Runtime> ChooseWebView2Runtime(
    std::span<const WebView2ClientKey> keys,
    const std::function<bool(const std::filesystem::path&)>& file_exists);

// Reads both client keys from the registry and chooses as above, checking files on disk.
Result<WebView2Runtime> FindWebView2Runtime();

}  // namespace orvel::shell
