#include <winsock2.h>
// (winsock2.h before windows.h)
#include <windows.h>
#include <ws2tcpip.h>
// (windows.h before these)
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/random.h"
#include "base/scope_exit.h"
#include "base/win32.h"
#include "ipc/discovery.h"

namespace orvel::ipc {
namespace {

// Winsock is started once for the process and stays up.
void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Memory that the security functions hand out with LocalAlloc.
struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;

// The user account of this process's token, as a SID.
Result<std::vector<BYTE>> CurrentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return Fail(win::LastError());
  win::UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return Fail(win::LastError());
  }
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const BYTE* begin = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(begin, begin + ::GetLengthSid(sid));
}

std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

bool SameSid(PSID a, const std::vector<BYTE>& b) {
  return a != nullptr && !b.empty() && ::EqualSid(a, const_cast<BYTE*>(b.data()));
}

// The text of a failed open of `path`, in the words the other platforms use for the common cases.
Error OpenError(const std::filesystem::path& path, DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ErrnoError("open", path, ENOENT);
    case ERROR_ACCESS_DENIED:
      return ErrnoError("open", path, EACCES);
    default:
      return Errorf("open {}: {}", PathText(path), win::ErrorText(code));
  }
}

// What lets an account change the file, its rights or its name.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER |
                                      DELETE | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

}  // namespace

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

Result<> ProbeLoopbackPort(std::int64_t port, std::chrono::milliseconds timeout) {
  if (port < 0 || port > 65535) {
    return Failf("dial tcp: address 127.0.0.1:{}: invalid port", port);
  }
  StartWinsock();
  const std::string target = fmt::format("tcp 127.0.0.1:{}", port);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    return Failf("dial {}: socket: {}", target, win::ErrorText(::WSAGetLastError()));
  }
  ScopeExit close_socket([s] { ::closesocket(s); });
  u_long nonblocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    return Failf("dial {}: ioctlsocket: {}", target, win::ErrorText(::WSAGetLastError()));
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Ok();
  if (const int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) {
    return Failf("dial {}: connectex: {}", target, win::ErrorText(err));
  }

  // A refused connection shows in the exception set, an established one in the write set.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failf("dial {}: i/o timeout", target);
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{static_cast<long>(left.count() / 1000000),
               static_cast<long>(left.count() % 1000000)};
    const int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == SOCKET_ERROR) {
      return Failf("dial {}: select: {}", target, win::ErrorText(::WSAGetLastError()));
    }
    if (n == 0) continue;  // re-checks the deadline
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
      err = ::WSAGetLastError();
    }
    if (err == 0 && FD_ISSET(s, &failed)) err = WSAECONNREFUSED;
    if (err != 0) return Failf("dial {}: connectex: {}", target, win::ErrorText(err));
    return Ok();
  }
}

Result<> WriteServiceFile(const std::filesystem::path& dir, std::string_view content) {
  const std::filesystem::path path = dir / kServiceFileName;
  // SYSTEM and Administrators full control, interactive users read; inherited entries of the
  // folder do not apply (P). A developer's run as an ordinary (not elevated) account keeps full
  // control of its own file, so that its next start can replace it.
  std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;IU)";
  auto user = CurrentUserSid();
  if (!user) return Fail(Wrap(fmt::format("open {}: token", PathText(path)), user.error()));
  // An elevated administrator is covered by the Administrators entry; naming its own account as
  // well would make the file look writable by someone else to the other users' programs.
  BOOL admin = FALSE;
  std::vector<BYTE> admins = WellKnownSid(WinBuiltinAdministratorsSid);
  if (admins.empty() || !::CheckTokenMembership(nullptr, admins.data(), &admin)) admin = FALSE;
  if (!admin && !SameSid(user->data(), WellKnownSid(WinLocalSystemSid))) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(user->data(), &text)) {
      return Fail(OpenError(path, ::GetLastError()));
    }
    sddl += L"(A;;FA;;;" + std::wstring(text) + L")";
    ::LocalFree(text);
  }
  PSECURITY_DESCRIPTOR sd_raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &sd_raw, nullptr)) {
    return Fail(OpenError(path, ::GetLastError()));
  }
  LocalPtr sd(sd_raw);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd_raw, FALSE};

  // Created new (never an existing file or what a link names), with its rights from the start.
  std::filesystem::path tmp = dir;
  tmp /= fmt::format(".{}.{:016x}.tmp", kServiceFileName, RandomUint64());
  win::UniqueHandle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE | DELETE, 0, &sa, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
  if (!file) return Fail(OpenError(path, ::GetLastError()));
  bool keep = false;
  ScopeExit clean_up([&] {
    file.Reset();
    if (!keep) ::DeleteFileW(tmp.c_str());
  });
  std::string_view rest = content;
  while (!rest.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20));
    if (!::WriteFile(file.get(), rest.data(), chunk, &written, nullptr)) {
      return Failf("write {}: {}", PathText(path), win::ErrorText(::GetLastError()));
    }
    rest.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file.get())) {
    return Failf("sync {}: {}", PathText(path), win::ErrorText(::GetLastError()));
  }
  file.Reset();
  // Replaces whatever sits at the name (a link there is replaced, not followed); the new file keeps
  // the rights it was created with.
  if (!::MoveFileExW(tmp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Failf("rename {}: {}", PathText(path), win::ErrorText(::GetLastError()));
  }
  keep = true;
  return Ok();
}

Result<std::string> ReadServiceFile(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kServiceFileName;
  const auto read_error = [](Error e) { return Fail(Wrap("ipc: read service.json", e)); };
  // The reparse point itself is opened, never what it names.
  win::UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return read_error(OpenError(path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return read_error(Errorf("stat {}: {}", PathText(path), win::ErrorText(::GetLastError())));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail(Untrusted("a symbolic link or another reparse point"));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return Fail(Untrusted("not a regular file"));
  }

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd_raw = nullptr;
  if (const DWORD err = ::GetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &owner, nullptr, &dacl, nullptr, &sd_raw);
      err != ERROR_SUCCESS) {
    return read_error(Errorf("stat {}: {}", PathText(path), win::ErrorText(err)));
  }
  LocalPtr sd(sd_raw);
  auto user = CurrentUserSid();
  if (!user) return read_error(Wrap(fmt::format("stat {}: token", PathText(path)), user.error()));
  const std::vector<BYTE> system = WellKnownSid(WinLocalSystemSid);
  const std::vector<BYTE> admins = WellKnownSid(WinBuiltinAdministratorsSid);
  const std::vector<BYTE> owner_rights = WellKnownSid(WinCreatorOwnerRightsSid);
  const auto trusted = [&](PSID sid) {
    return SameSid(sid, system) || SameSid(sid, admins) || SameSid(sid, *user);
  };
  if (!trusted(owner)) return Fail(Untrusted("owned by another user"));
  // No DACL at all grants everything to everyone.
  if (dacl == nullptr) return Fail(Untrusted("writable by others"));
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return Fail(Untrusted("unreadable access list"));
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // not for this file
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      case SYSTEM_AUDIT_ACE_TYPE:
        continue;
      case ACCESS_ALLOWED_ACE_TYPE: {
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & kChangeRights) == 0) continue;
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        // "Owner rights" are the owner's, who is trusted already.
        if (trusted(sid) || SameSid(sid, owner_rights)) continue;
        return Fail(Untrusted("writable by others"));
      }
      default: {
        // Conditional and object entries (their mask sits where the plain entry's does) are not
        // worked out here: refused when they could grant a change to anyone.
        if ((static_cast<const ACCESS_ALLOWED_ACE*>(ace)->Mask & kChangeRights) == 0) continue;
        return Fail(Untrusted("writable by others"));
      }
    }
  }
  if (info.nNumberOfLinks != 1) return Fail(Untrusted("has other links"));
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > kServiceFileLimit) return Fail(Untrusted(fmt::format("too large ({} bytes)", size)));

  std::string out(kServiceFileLimit + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), out.data() + got, static_cast<DWORD>(out.size() - got), &n,
                    nullptr)) {
      return read_error(Errorf("read {}: {}", PathText(path), win::ErrorText(::GetLastError())));
    }
    if (n == 0) break;
    got += n;
  }
  if (got > kServiceFileLimit) {
    return Fail(Untrusted(fmt::format("too large (more than {} bytes)", kServiceFileLimit)));
  }
  out.resize(got);
  return out;
}

}  // namespace orvel::ipc
