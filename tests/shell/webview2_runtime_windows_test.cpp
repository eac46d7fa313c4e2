// Finding the WebView2 runtime: the choice over what each EdgeUpdate client key holds, as a table,
// and the registry reader against keys this test plants (and removes) under wine.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "shell/webview2_runtime_windows.h"
#include "support/helpers_windows.h"

namespace orvel::shell {
namespace {

namespace fs = std::filesystem;

// ---- The choice, without the registry
// ------------------------------------------------------------

using KeyRead = Result<std::optional<WebView2ClientValues>>;

// The location value in the registry is the application folder, and the version is a folder below
// it. The expected messages in the table spell these paths out in full, so a change here has to be
// repeated in the DllMissing and ExecutableMissing rows.
const fs::path kMachineApp = L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
const fs::path kUserApp = L"C:\\Users\\me\\AppData\\Local\\Microsoft\\EdgeWebView\\Application";

// A KeyRead has three states, and each of the three helpers builds one: a successful read of an
// absent key (nullopt), a key with values, and a failed read. The difference shows in the
// messages: an absent key adds no reason of its own, while an unreadable one does.
KeyRead NoKey() { return std::nullopt; }
// Either argument may be nullopt, which stands for a key that exists but lacks that value. That is
// not the same as an empty text: a missing pv gives "no version (pv)", while "" gives "empty
// version".
KeyRead Key(std::optional<std::string> pv, std::optional<fs::path> location) {
  return WebView2ClientValues{std::move(pv), std::move(location)};
}
// The text of `why` comes back at the end of that key's reason, after "cannot read the EdgeUpdate
// client key: ".
KeyRead Unreadable(const char* why) { return Fail(Error(why)); }

// The files of a complete install of `version` under the application folder `app`.
std::vector<fs::path> Installed(const fs::path& app, const wchar_t* version) {
  // These paths are only compared, never opened, so they must name the files just as the chooser
  // asks for them: `app`, then the version, then the executable or the DLL below EBWebView\x64.
  return {app / version / L"msedgewebview2.exe",
          app / version / L"EBWebView\\x64\\EmbeddedBrowserWebView.dll"};
}
std::vector<fs::path> Join(std::vector<fs::path> a, const std::vector<fs::path>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The rows fill this by position, so a new or moved field means going through every row of the
// table.
struct ChooseCase {
  const char* name;
  KeyRead hklm;
  KeyRead hkcu;
  std::vector<fs::path> files;  // the files that exist
  // Found: the version and folder chosen. Not found: want_version is empty and want_error is the
  // whole message.
  std::string want_version;
  // The application folder joined with the version, for example kMachineApp\120.0.2210.91, and not
  // the location value by itself.
  fs::path want_folder;
  std::string want_error;
};

// Rows that are refused for a bad value, such as NoVersionValue, VersionZero and RelativeLocation,
// still list a complete install, so the refusal can only come from the value and not from a
// missing file. The table is built during static initialization from kMachineApp and kUserApp,
// which therefore have to stay defined above it in this file.
const ChooseCase kChooseCases[] = {
    {"NoKeyAnywhere",
     NoKey(),
     NoKey(),
     {},
     "",
     {},
     "WebView2 runtime not installed (no EdgeUpdate client key)"},
    {"NoVersionValue",
     Key(std::nullopt, kMachineApp),
     NoKey(),
     Installed(kMachineApp, L"1.2.3.4"),
     "",
     {},
     "WebView2 runtime not installed (HKLM: no version (pv))"},
    {"EmptyVersion",
     Key("", kMachineApp),
     NoKey(),
     {},
     "",
     {},
     "WebView2 runtime not installed (HKLM: empty version)"},
    {"VersionZero",
     Key("0.0.0.0", kMachineApp),
     NoKey(),
     Installed(kMachineApp, L"0.0.0.0"),
     "",
     {},
     "WebView2 runtime not installed (HKLM: version 0.0.0.0)"},
    {"VersionThatLeavesTheFolder",
     Key("..\\..\\Temp", kMachineApp),
     NoKey(),
     {},
     "",
     {},
     "WebView2 runtime not installed (HKLM: malformed version \"..\\..\\Temp\")"},
    {"NoLocation",
     Key("120.0.2210.91", std::nullopt),
     NoKey(),
     {},
     "",
     {},
     "WebView2 runtime not installed (HKLM: no location)"},
    {"RelativeLocation",
     Key("120.0.2210.91", fs::path(L"EdgeWebView\\Application")),
     NoKey(),
     Installed(L"EdgeWebView\\Application", L"120.0.2210.91"),
     "",
     {},
     "WebView2 runtime not installed (HKLM: location \"EdgeWebView\\Application\" is not an "
     "absolute path)"},
    {"DllMissing",
     Key("120.0.2210.91", kMachineApp),
     NoKey(),
     {kMachineApp / L"120.0.2210.91\\msedgewebview2.exe",
      // another version's DLL does not count for this one
      kMachineApp / L"119.0.2151.97\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
     "",
     {},
     "WebView2 runtime not installed (HKLM: C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\"
     "Application\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll missing)"},
    {"ExecutableMissing",
     NoKey(),
     Key("120.0.2210.91", kUserApp),
     {kUserApp / L"120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
     "",
     {},
     "WebView2 runtime not installed (HKCU: C:\\Users\\me\\AppData\\Local\\Microsoft\\EdgeWebView\\"
     "Application\\120.0.2210.91\\msedgewebview2.exe missing)"},
    {"MachineComplete", Key("120.0.2210.91", kMachineApp), NoKey(),
     Installed(kMachineApp, L"120.0.2210.91"), "120.0.2210.91", kMachineApp / L"120.0.2210.91", ""},
    {"UserCompleteWithoutMachineKey", NoKey(), Key("121.0.2277.83", kUserApp),
     Installed(kUserApp, L"121.0.2277.83"), "121.0.2277.83", kUserApp / L"121.0.2277.83", ""},
    {"MachineFirstWhenBothComplete", Key("120.0.2210.91", kMachineApp),
     Key("121.0.2277.83", kUserApp),
     Join(Installed(kMachineApp, L"120.0.2210.91"), Installed(kUserApp, L"121.0.2277.83")),
     "120.0.2210.91", kMachineApp / L"120.0.2210.91", ""},
    {"UserWhenMachineLacksDll", Key("120.0.2210.91", kMachineApp), Key("121.0.2277.83", kUserApp),
     Join({kMachineApp / L"120.0.2210.91\\msedgewebview2.exe"},
          Installed(kUserApp, L"121.0.2277.83")),
     "121.0.2277.83", kUserApp / L"121.0.2277.83", ""},
    {"UserWhenMachineUnreadable", Unreadable("Access is denied."), Key("121.0.2277.83", kUserApp),
     Installed(kUserApp, L"121.0.2277.83"), "121.0.2277.83", kUserApp / L"121.0.2277.83", ""},
    {"EveryKeysReason",
     Unreadable("Access is denied."),
     Key("0.0.0.0", kUserApp),
     {},
     "",
     {},
     "WebView2 runtime not installed (HKLM: cannot read the EdgeUpdate client key: Access is "
     "denied.; HKCU: version 0.0.0.0)"},
};

class WebView2RuntimeChooseTest : public ::testing::TestWithParam<ChooseCase> {};

TEST_P(WebView2RuntimeChooseTest, Chooses) {
  const ChooseCase& c = GetParam();
  // The order is part of the input: HKLM stands before HKCU, and MachineFirstWhenBothComplete
  // expects the first complete one to win even though the user's version is higher. The names
  // reappear as prefixes of the reasons in the error message.
  const WebView2ClientKey keys[] = {{"HKLM", c.hklm}, {"HKCU", c.hkcu}};
  // The lambda takes the place of the disk: a file exists exactly when the row lists it, so the
  // outcome doesn't depend on what is installed on the machine running the test.
  Result<WebView2Runtime> runtime = ChooseWebView2Runtime(keys, [&](const fs::path& file) {
    return std::find(c.files.begin(), c.files.end(), file) != c.files.end();
  });
  // An empty want_version selects the failure branch. The ASSERT in each branch leaves the test
  // before the error of a success, or the value of a failure, could be read.
  if (c.want_version.empty()) {
    ASSERT_FALSE(runtime) << "chose " << runtime->version;
    EXPECT_EQ(runtime.error().message(), c.want_error);
  } else {
    ASSERT_TRUE(runtime) << runtime.error().message();
    EXPECT_EQ(runtime->version, c.want_version);
    EXPECT_EQ(win::WideToUtf8(runtime->folder.native()), win::WideToUtf8(c.want_folder.native()));
  }
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores only, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Table, WebView2RuntimeChooseTest, ::testing::ValuesIn(kChooseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The registry
// --------------------------------------------------------------------------------

constexpr const wchar_t* kClientParent = L"Software\\Microsoft";
// The keys below kClientParent down to the runtime's client key, each under the one before.
constexpr const wchar_t* kClientChain[] = {L"EdgeUpdate", L"Clients",
                                           L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"};

// True only if the key opens for querying; any other status counts as not there. `view` is
// combined with the access mask: KEY_WOW64_32KEY or KEY_WOW64_64KEY picks a registry view, and 0
// keeps the default.
bool KeyExists(HKEY root, const std::wstring& path, REGSAM view) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(key);
  return true;
}

// The path is relative to a root key and has no leading backslash. It names no view either,
// because callers choose that through the access flags, so one path serves both views.
std::wstring ClientKeyPath() {
  std::wstring path = kClientParent;
  for (const wchar_t* name : kClientChain) path += std::wstring(L"\\") + name;
  return path;
}

// The content is irrelevant to the tests, which expect a runtime to be found with these bytes in
// both files. The temporary stream closes at the end of its statement, so the file is complete on
// return.
void WriteFile(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "not really a program";
}

// Plants client keys and removes, in TearDown whatever the test's outcome, the topmost key each
// planting created, so that nothing of it is left for other tests.
class WebView2RuntimeRegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const Planted& p : planted_) {
      HKEY parent = nullptr;
      // The parent must be opened in the view the key was planted in; with another view the same
      // path could lead to a different key.
      LSTATUS status =
          ::RegOpenKeyExW(p.root, p.parent.c_str(), 0, KEY_ALL_ACCESS | p.view, &parent);
      if (status == ERROR_SUCCESS) {
        // Deletes the named subkey with everything below it, which is why one record for each
        // planting is enough.
        status = ::RegDeleteTreeW(parent, p.name.c_str());
        ::RegCloseKey(parent);
      }
      EXPECT_EQ(status, ERROR_SUCCESS) << "removing the planted key";
      EXPECT_FALSE(KeyExists(p.root, p.parent + L"\\" + p.name, p.view))
          << "planted key left behind";
    }
  }

  // Creates the client key under `root` in `view` with `pv` and `location`. Returns why the test
  // cannot plant it: the key already exists (a real runtime's, never touched) or cannot be created.
  std::string Plant(HKEY root, REGSAM view, const wchar_t* pv, const fs::path& location) {
    // This check has to come before anything is recorded in planted_: TearDown deletes whatever is
    // listed there, and a key that was already present must not end up in it.
    if (KeyExists(root, ClientKeyPath(), view)) return "a WebView2 client key is already there";
    std::wstring parent = kClientParent;
    // Walks down to the first missing link. If EdgeUpdate exists but Clients does not, the record
    // is parent Software\Microsoft\EdgeUpdate and name Clients, so TearDown leaves EdgeUpdate
    // itself in place.
    for (const wchar_t* name : kClientChain) {
      if (!KeyExists(root, parent + L"\\" + name, view)) {
        // Recorded before creating, so that a half-made chain is removed as well.
        planted_.push_back({root, view, parent, name});
        break;
      }
      parent += std::wstring(L"\\") + name;
    }
    HKEY key = nullptr;
    // One call creates all the missing keys along the path, not just the last one.
    LSTATUS status = ::RegCreateKeyExW(root, ClientKeyPath().c_str(), 0, nullptr, 0,
                                       KEY_SET_VALUE | view, nullptr, &key, nullptr);
    // Lack of rights is a property of the environment, so it is only returned as a reason to skip.
    // Any other error is also recorded as a test failure.
    if (status == ERROR_ACCESS_DENIED) return "the key cannot be created here (not elevated)";
    if (status != ERROR_SUCCESS) {
      ADD_FAILURE() << "RegCreateKeyExW: " << status;
      return "the key cannot be created";
    }
    auto set = [&](const wchar_t* name, const std::wstring& value) {
      // The size is in bytes and includes the terminating null: "121.0.2277.83" has 13 characters,
      // so (13 + 1) * 2 = 28 bytes.
      LSTATUS s =
          ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
      EXPECT_EQ(s, ERROR_SUCCESS) << "RegSetValueExW";
    };
    set(L"pv", pv);
    set(L"location", location.native());
    ::RegCloseKey(key);
    // An empty reason means success, and callers test for it with `!why.empty()`.
    return "";
  }

  // A real machine-wide runtime (on Windows, not wine) would be chosen before what the test plants.
  static bool MachineRuntimeRegistered() {
    return KeyExists(HKEY_LOCAL_MACHINE, ClientKeyPath(), KEY_WOW64_32KEY);
  }

  // Parent and name are kept apart because the deletion needs an open handle to the parent and the
  // name of the subkey.
  struct Planted {
    HKEY root;
    REGSAM view;
    std::wstring parent;
    std::wstring name;
  };
  std::vector<Planted> planted_;
  test::TempDir scratch_;
};

TEST_F(WebView2RuntimeRegistryTest, NotInstalledWithoutClientKeys) {
  // Either key could lead the finder to a runtime or to a different message, so both must be
  // absent.
  if (MachineRuntimeRegistered() || KeyExists(HKEY_CURRENT_USER, ClientKeyPath(), 0)) {
    GTEST_SKIP() << "a WebView2 runtime is registered on this system";
  }
  Result<WebView2Runtime> runtime = FindWebView2Runtime();
  ASSERT_FALSE(runtime) << "found " << runtime->version;
  EXPECT_EQ(runtime.error().message(), "WebView2 runtime not installed (no EdgeUpdate client key)");
}

TEST_F(WebView2RuntimeRegistryTest, FindsPerUserRuntime) {
  if (MachineRuntimeRegistered()) GTEST_SKIP() << "a machine-wide WebView2 runtime is registered";
  // A non-ASCII folder name: the location must stay wide from the registry to the file checks.
  const fs::path app =
      scratch_.path() / L"\u041f\u0440\u0438\u043b\u043e\u0436\u0435\u043d\u0438\u0435";
  // The files go into a version folder below `app`, while the location planted afterwards is `app`
  // alone; the finder has to join the two.
  WriteFile(app / L"121.0.2277.83\\msedgewebview2.exe");
  WriteFile(app / L"121.0.2277.83\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
  if (std::string why = Plant(HKEY_CURRENT_USER, 0, L"121.0.2277.83", app); !why.empty()) {
    GTEST_SKIP() << why;
  }

  Result<WebView2Runtime> runtime = FindWebView2Runtime();
  ASSERT_TRUE(runtime) << runtime.error().message();
  EXPECT_EQ(runtime->version, "121.0.2277.83");
  EXPECT_EQ(win::WideToUtf8(runtime->folder.native()),
            win::WideToUtf8((app / L"121.0.2277.83").native()));
}

TEST_F(WebView2RuntimeRegistryTest, PerUserKeyWithoutDllIsNotARuntime) {
  if (MachineRuntimeRegistered()) GTEST_SKIP() << "a machine-wide WebView2 runtime is registered";
  // Only the executable is written. Here the scratch folder itself serves as the application
  // folder.
  WriteFile(scratch_.path() / L"121.0.2277.83\\msedgewebview2.exe");
  if (std::string why = Plant(HKEY_CURRENT_USER, 0, L"121.0.2277.83", scratch_.path());
      !why.empty()) {
    GTEST_SKIP() << why;
  }

  Result<WebView2Runtime> runtime = FindWebView2Runtime();
  ASSERT_FALSE(runtime) << "found " << runtime->version;
  const fs::path dll =
      scratch_.path() / L"121.0.2277.83\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  // The reason names the full path of the missing DLL, and no HKLM part is expected because that
  // key is absent.
  EXPECT_EQ(runtime.error().message(),
            "WebView2 runtime not installed (HKCU: " + win::WideToUtf8(dll.native()) + " missing)");
}

// The machine-wide key is read in the 32-bit view: a key planted there is found, one planted in the
// 64-bit view is not. Needs a prefix (or an elevated Windows) that lets us write HKLM.
TEST_F(WebView2RuntimeRegistryTest, MachineKeyReadInThe32BitView) {
  if (MachineRuntimeRegistered()) GTEST_SKIP() << "a machine-wide WebView2 runtime is registered";
  // A per-user runtime would be found in the 64-bit half below, where nothing may be found.
  if (KeyExists(HKEY_CURRENT_USER, ClientKeyPath(), 0)) {
    GTEST_SKIP() << "a per-user WebView2 runtime is registered";
  }
  WriteFile(scratch_.path() / L"120.0.2210.91\\msedgewebview2.exe");
  WriteFile(scratch_.path() / L"120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");

  // If a key already exists in the 64-bit view, only this half is left out and the 32-bit half
  // still runs.
  if (!KeyExists(HKEY_LOCAL_MACHINE, ClientKeyPath(), KEY_WOW64_64KEY)) {
    if (std::string why =
            Plant(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"120.0.2210.91", scratch_.path());
        !why.empty()) {
      GTEST_SKIP() << why;
    }
    Result<WebView2Runtime> runtime = FindWebView2Runtime();
    EXPECT_FALSE(runtime) << "found a key of the 64-bit view: " << runtime->version;
  }

  // Same version and folder as before, so the view is the only thing that can change the result. A
  // key planted in the 64-bit view stays until TearDown.
  if (std::string why =
          Plant(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"120.0.2210.91", scratch_.path());
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  Result<WebView2Runtime> runtime = FindWebView2Runtime();
  ASSERT_TRUE(runtime) << runtime.error().message();
  EXPECT_EQ(runtime->version, "120.0.2210.91");
  EXPECT_EQ(win::WideToUtf8(runtime->folder.native()),
            win::WideToUtf8((scratch_.path() / L"120.0.2210.91").native()));
}

}  // namespace
}  // namespace orvel::shell
