// The discovery file "service.json", the caller token it carries, and the operating-system pieces
// that discovery needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"  // ReadWholeFile, WriteFileAtomic

namespace orvel::ipc {

// The content of service.json.
struct ServiceInfo {
  std::int64_t grpc_port = 0;
  std::int64_t pid = 0;
  // The secret that every call must carry; drawn anew at each start of the service.
  std::string token;
};

// The discovery file's name in the base directory.
inline constexpr const char* kServiceFileName = "service.json";
// More than this is no discovery record: a reader stops there.
inline constexpr std::size_t kServiceFileLimit = 4096;

// The compact JSON form, members in this order: {"grpc_port":N,"pid":M,"token":"..."}.
std::string EncodeServiceInfo(const ServiceInfo& info);
// Reads a JSON object; `grpc_port` and `pid` must be integers when present (null or absent reads
// as 0), `token` a string (absent reads as empty); other members are ignored.
Result<ServiceInfo> ParseServiceInfo(std::string_view text);

// --- The caller token ---

// The gRPC metadata key and the scheme in front of the token: "authorization: Bearer <token>".
inline constexpr const char* kAuthorizationKey = "authorization";
inline constexpr std::string_view kBearerPrefix = "Bearer ";

// A fresh token: 256 bits from the system's secure random source, as 64 lower-case hex digits.
Result<std::string> NewToken();
// Whether a token read from service.json can go into a call's metadata: 16 to 256 characters of
// the URL-safe alphabet (letters, digits, '-', '_').
bool WellFormedToken(std::string_view token);
// Whether `value` (the authorization metadata of a call) is "Bearer <expected>". Takes the same
// time whatever the value holds, up to its length: no prefix of the token can be guessed from it.
bool BearerMatches(std::string_view value, std::string_view expected);

// --- Platform parts ---

// The identifier of the current process.
std::int64_t CurrentProcessId();
// Opens a TCP connection to 127.0.0.1:`port` within `timeout` and closes it at once. Errors read
// like "dial tcp 127.0.0.1:9: connect: connection refused".
Result<> ProbeLoopbackPort(std::int64_t port, std::chrono::milliseconds timeout);

// Replaces <dir>/service.json with `content` in one step, readable only by those who may drive
// the service and writable only by this process's account. The file is written under a temporary
// name that is created new (never opened through a link), given its owner and rights on the open
// handle, and renamed over the old name, which replaces a link there instead of following it.
//  - Linux: mode 0640; the group is "orvel" when the service runs as root and that group exists,
//    otherwise the data directory's group (a developer's own folder: their own group); 0600 when
//    that group cannot be set.
//  - Windows: a protected DACL of SYSTEM and Administrators full control and interactive users
//    read; an account that is neither SYSTEM nor an administrator (a developer's run) keeps full
//    control too. The owner is the account's default owner (SYSTEM for the service, the
//    Administrators group for an elevated administrator).
// Errors read "<op> <dir>/service.json: <reason>".
Result<> WriteServiceFile(const std::filesystem::path& dir, std::string_view content);

// Reads <dir>/service.json for a client, refusing a file that someone other than the service could
// have made or changed. A file that cannot be opened fails with "ipc: read service.json: open
// <path>: <reason>"; one that is not trusted with "ipc: service.json: not trusted: <reason>", where
// the reason is one of: a symbolic link (or another reparse point), not a regular file, owned by
// another user, writable by others, has other links, too large.
//  - Linux: opened without following a link; the owner must be root or this user, the mode must
//    give no write to group or others, and the file must have no second name.
//  - Windows: opened as the reparse point itself (a link or mount point is refused, never
//    followed); the owner must be SYSTEM, Administrators or this user, and the DACL must grant no
//    write, delete or rights change to anyone else.
Result<std::string> ReadServiceFile(const std::filesystem::path& dir);

// The error of a file that ReadServiceFile refuses.
Error Untrusted(std::string_view reason);

}  // namespace orvel::ipc
