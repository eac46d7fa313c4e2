// orvelctl doctor on Windows: the data folder's owner and access rights as the installer sets them
// (nobody but SYSTEM and Administrators may write into the folder, its logs or its private folder;
// private\ is theirs alone), the service's folder from the service manager, and the adapter.
// winsock2.h, then windows.h, then the headers that need both.
#include <winsock2.h>

#include <windows.h>

#include <aclapi.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/win32.h"
#include "doctor.h"
#include "process/find_binary.h"
#include "tun/tun.h"

namespace orvel::ctl {

namespace {

namespace fs = std::filesystem;

// Rights that change a folder's contents or its protection.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The accounts that stand for "every user": Users, INTERACTIVE, Authenticated Users, Everyone.
const char* const kEveryone[] = {"S-1-5-32-545", "S-1-5-4", "S-1-5-11", "S-1-1-0"};
// The accounts that may own the folder: SYSTEM, Administrators.
const char* const kTrustedOwners[] = {"S-1-5-18", "S-1-5-32-544"};

// Gives the SID in its "S-1-..." text form, so accounts are compared by identifier and not by
// display names, which differ between Windows languages. A SID that cannot be converted becomes
// "?", which matches no entry in the lists above; for an owner that means it is reported.
std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  // The text is copied before LocalFree, because the conversion call allocates the buffer and
  // leaves it to the caller to release.
  std::string out = win::WideToUtf8(text);
  ::LocalFree(text);
  return out;
}

// Exact text comparison. The count is passed separately because the array arrives as a plain
// pointer, so callers must pair the list with its own std::size.
bool OneOf(const std::string& sid, const char* const* list, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (sid == list[i]) return true;
  }
  return false;
}

// What is wrong with the folder's owner and rights, or "" when nothing is.
std::string RightsProblem(const fs::path& path, bool private_dir) {
  // The owner and dacl pointers will point into the descriptor sd rather than to memory of their
  // own, so neither may be used after sd is released.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "cannot read its rights: " + win::ErrorText(rc);
  // Frees the descriptor on each of the returns below, and keeps it alive until the last access
  // list entry has been read.
  std::unique_ptr<void, decltype(&::LocalFree)> hold(sd, &::LocalFree);
  if (owner == nullptr) return "has no owner";
  const std::string owner_sid = SidText(owner);
  if (!OneOf(owner_sid, kTrustedOwners, std::size(kTrustedOwners))) {
    return "owned by " + owner_sid + ", not by Administrators or SYSTEM";
  }
  // A null list differs from an empty one: null means unrestricted access, while a list with no
  // entries grants nothing and simply passes the loop below.
  if (dacl == nullptr) return "has no access list (everyone has full control)";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace_ptr = nullptr;
    if (!::GetAce(dacl, i, &ace_ptr)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace_ptr);
    // Deny entries only take rights away, so they are passed over. The cast below also relies on
    // this test, since other entry types may be laid out differently.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(ace_ptr);
    // The SID is stored inline at the end of the entry; SidStart is merely its first 32 bits,
    // hence the address and the cast.
    const std::string sid = SidText(reinterpret_cast<PSID>(&ace->SidStart));
    if (!OneOf(sid, kEveryone, std::size(kEveryone))) continue;
    // In the private folder even read access for one of these accounts counts as a problem, so the
    // mask is shown but not tested.
    if (private_dir) return sid + " has access (mask 0x" + fmt::format("{:X}", ace->Mask) + ")";
    // One shared bit is enough. Read and execute, 0x1200A9, has none of the write bits and passes;
    // modify, 0x1301BF, includes FILE_WRITE_DATA (0x2) and is reported.
    if (ace->Mask & kWriteRights) {
      return sid + " may write (mask 0x" + fmt::format("{:X}", ace->Mask) + ")";
    }
  }
  return "";
}

}  // namespace

// Checks the data folder first, then its two subfolders, and returns at the first problem, so a
// failed result describes one folder only.
DoctorCheck CheckDataFolderRights(const fs::path& base_dir) {
  const std::string name = "data folder";
  for (const char* sub : {"", "logs", "private"}) {
    const fs::path path = *sub ? base_dir / sub : base_dir;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      // The error code is saved at once, because later calls may overwrite it. Only a subfolder
      // may be missing; a missing data folder is a failure.
      const DWORD err = ::GetLastError();
      if (*sub && (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)) continue;
      return {name, false, PathText(path) + ": " + win::ErrorText(err)};
    }
    // Tested before the directory bit because a junction carries that bit too. The attributes are
    // those of the link itself, not of its target.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return {name, false, PathText(path) + ": is a junction or link"};
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return {name, false, PathText(path) + ": not a folder"};
    }
    if (!*sub) {
      // Opening and listing the folder shows whether the current user can really read it, which
      // the attributes alone do not tell.
      if (auto folder = Folder::Open(path); !folder) {
        return {name, false, folder.error().message()};
      } else if (auto list = folder->List(); !list) {
        return {name, false, list.error().message()};
      }
    }
    // The string_view makes this a comparison of text; comparing the two char pointers would not
    // be reliable.
    if (const std::string problem = RightsProblem(path, std::string_view(sub) == "private");
        !problem.empty()) {
      return {name, false, PathText(path) + ": " + problem};
    }
  }
  return {name, true, PathText(base_dir) + ": owner and rights as installed"};
}

// Prefers the folder registered with the service manager. If any step of that query fails, dir
// stays empty and the folder of the running program is used instead.
std::optional<fs::path> ServiceProgramDir() {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm != nullptr) {
    std::optional<fs::path> dir;
    SC_HANDLE svc = ::OpenServiceW(scm, L"OrvelVPN", SERVICE_QUERY_CONFIG);
    if (svc != nullptr) {
      // The first query has no buffer and is expected to fail; it only reports the needed size.
      // The second fills the buffer, and its strings point into buf, so buf must outlive config.
      DWORD needed = 0;
      ::QueryServiceConfigW(svc, nullptr, 0, &needed);
      std::vector<unsigned char> buf(needed > 0 ? needed : 1);
      auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
      if (needed > 0 && ::QueryServiceConfigW(svc, config, needed, &needed) &&
          config->lpBinaryPathName != nullptr) {
        std::wstring binary = config->lpBinaryPathName;
        // "C:\Program Files\Orvel VPN\orvel-service.exe" (quoted), perhaps with arguments.
        if (!binary.empty() && binary.front() == L'"') {
          // For "C:\a\s.exe" -k the closing quote is at index 11, so 10 characters from index 1
          // are kept: C:\a\s.exe. Without a closing quote the rest of the text is taken.
          const auto close = binary.find(L'"', 1);
          binary = binary.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
        }
        if (!binary.empty()) dir = fs::path(binary).parent_path();
      }
      ::CloseServiceHandle(svc);
    }
    ::CloseServiceHandle(scm);
    if (dir) return dir;
  }
  auto self = process::ProgramPath();
  if (!self) return std::nullopt;
  return self->parent_path();
}

// An empty tunnel_running means the state is unknown. It equals neither true nor false in the
// comparisons below, so then the adapter's presence is reported without being judged.
DoctorCheck CheckTun(std::optional<bool> tunnel_running) {
  const std::string name = "tun";
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the required size into size, and the next round resizes to it.
  // Adapters can appear between two calls, so one retry might not do; three attempts keep the loop
  // bounded.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // ERROR_NO_DATA means that no addresses were found, which is a valid answer: the list is then
  // treated as empty and the adapter as absent.
  if (rc != NO_ERROR && rc != ERROR_NO_DATA) {
    return {name, false, "cannot list the network adapters: " + win::ErrorText(rc)};
  }
  const std::wstring wanted = win::Utf8ToWide(tun::kAdapterName);
  bool present = false;
  if (rc == NO_ERROR) {
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
      if (a->FriendlyName != nullptr && wanted == a->FriendlyName) present = true;
    }
  }
  const std::string adapter(tun::kAdapterName);
  if (tunnel_running == true && !present) {
    return {name, false, "the tunnel runs, but there is no adapter " + adapter};
  }
  if (tunnel_running == false && present) {
    return {name, false,
            "an adapter " + adapter + " is left while the tunnel is not running (" +
                tun::WintunGUID(tun::kAdapterName) + ")"};
  }
  return {name, true, present ? "adapter " + adapter + " present" : "no adapter left behind"};
}

}  // namespace orvel::ctl
