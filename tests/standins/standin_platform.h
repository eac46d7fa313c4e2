// What the stand-ins need from the system, for Linux and for Windows (Winsock 2): sockets and the
// wait on them, the process id and working folder, the environment and the command line as UTF-8,
// files renamed into place, and the end by SIGTERM. The stand-ins' logic uses only this header.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
// (winsock2.h before windows.h)
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <windows.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace standin {

#ifdef _WIN32
using Socket = SOCKET;
inline const Socket kNoSocket = INVALID_SOCKET;
using PollEntry = WSAPOLLFD;
// Winsock never raises a signal for a peer that has gone.
inline constexpr int kSendNoSignal = 0;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
using PollEntry = pollfd;
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#endif

#ifdef _WIN32
namespace detail {
inline std::string Utf8(const wchar_t* text, int length = -1) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  if (length < 0) out.pop_back();  // the terminating NUL
  return out;
}
inline std::wstring Wide(const char* text) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  out.pop_back();
  return out;
}
}  // namespace detail
#endif

// Makes sockets usable (Winsock needs WSAStartup); false when that fails.
inline bool StartSockets() {
#ifdef _WIN32
  WSADATA data;
  const int error = ::WSAStartup(MAKEWORD(2, 2), &data);
  if (error != 0) ::WSASetLastError(error);  // for LastError
  return error == 0;
#else
  return true;
#endif
}

// The message of the last failed socket or system call.
inline std::string LastError() {
#ifdef _WIN32
  const DWORD code = static_cast<DWORD>(::WSAGetLastError());
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 ? detail::Utf8(text, static_cast<int>(n)) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(code) : message;
#else
  return std::strerror(errno);
#endif
}

// A socket that child processes do not inherit; kNoSocket on failure.
inline Socket OpenSocket(int family, int type, int protocol) {
#ifdef _WIN32
  return ::WSASocketW(family, type, protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
#endif
}

inline Socket Accept(Socket listener) {
#ifdef _WIN32
  return ::accept(listener, nullptr, nullptr);
#else
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

inline void CloseSocket(Socket s) {
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

// Closes `s` with a reset instead of an orderly end (linger on, zero time).
inline void AbortSocket(Socket s) {
  linger off{1, 0};
#ifdef _WIN32
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
#else
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off);
#endif
  CloseSocket(s);
}

// Bytes read (0 at the end of the stream), or a negative number on failure.
inline long Receive(Socket s, void* buf, std::size_t n) {
#ifdef _WIN32
  return ::recv(s, static_cast<char*>(buf), static_cast<int>(n), 0);
#else
  return ::recv(s, buf, n, 0);
#endif
}

// Bytes written, or a negative number on failure. `flags`: 0 or kSendNoSignal.
inline long Send(Socket s, const void* buf, std::size_t n, int flags) {
#ifdef _WIN32
  return ::send(s, static_cast<const char*>(buf), static_cast<int>(n), flags);
#else
  return ::send(s, buf, n, flags);
#endif
}

// A read on `s` fails after `seconds` without data.
inline void SetReceiveTimeout(Socket s, int seconds) {
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{seconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

// Before bind: connections of an earlier run that linger in TIME_WAIT must not block the port,
// while a listener that is still active does. Linux needs SO_REUSEADDR for that; on Windows the
// default already behaves so, and SO_REUSEADDR would let the bind take the port of an active
// listener.
inline void AllowRebind(Socket s) {
#ifdef _WIN32
  (void)s;
#else
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
}

// Each write goes out at once instead of waiting to be joined with the next (Nagle off).
inline void SetNoDelay(Socket s) {
  int one = 1;
#ifdef _WIN32
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
#else
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#endif
}

// Waits until everything written to the connection `s` has been sent and acknowledged by the peer
// (nothing left in its send queue), so that the next write starts a segment of its own; at most
// `limit_ms`. False when the queue did not drain in time or cannot be read. Windows 7 has no call
// that tells the peer's acknowledgement, so there it only pauses for `limit_ms` / 40 (at least
// 20 ms), which separates the writes on a quiet link but proves nothing.
inline bool WaitSent(Socket s, int limit_ms) {
#ifdef _WIN32
  (void)s;
  ::Sleep(static_cast<DWORD>(limit_ms / 40 > 20 ? limit_ms / 40 : 20));
  return true;
#else
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    int queued = 0;
    if (::ioctl(s, SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
#endif
}

// poll() over `n` entries; `timeout_ms` < 0 waits without limit. With no entries it only waits.
inline int Poll(PollEntry* entries, std::size_t n, int timeout_ms) {
#ifdef _WIN32
  if (n == 0) {  // WSAPoll refuses an empty set
    ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  return ::WSAPoll(entries, static_cast<ULONG>(n), timeout_ms);
#else
  return ::poll(entries, static_cast<nfds_t>(n), timeout_ms);
#endif
}

// Whether the last failed Poll was cut short by a signal handler.
inline bool Interrupted() {
#ifdef _WIN32
  return false;
#else
  return errno == EINTR;
#endif
}

inline long ProcessId() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

// The working folder as UTF-8, or "" when it cannot be told.
inline std::string WorkingFolder() {
#ifdef _WIN32
  wchar_t buf[32768];
  DWORD n = ::GetCurrentDirectoryW(32768, buf);
  return n > 0 && n < 32768 ? detail::Utf8(buf, static_cast<int>(n)) : std::string();
#else
  char cwd[4096] = "?";
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  return cwd;
#endif
}

// The value of an environment variable (UTF-8), or nothing when it is not set.
inline std::optional<std::string> Env(const char* name) {
#ifdef _WIN32
  // From the system, not the C runtime: its narrow copy holds the ANSI code page.
  const std::wstring wide_name = detail::Wide(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(0);
    DWORD n =
        ::GetEnvironmentVariableW(wide_name.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return detail::Utf8(buf.data(), static_cast<int>(n));
    buf.resize(n);
  }
#else
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
#endif
}

// The command line without the program name, as UTF-8.
inline std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
  // The C runtime's argv holds the ANSI code page; the system's wide command line holds it all.
  (void)argc;
  (void)argv;
  std::vector<std::string> args;
  int n = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    for (int i = 1; i < n; ++i) args.push_back(detail::Utf8(wide[i]));
    ::LocalFree(wide);
  }
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

// A path given as UTF-8 (environment, configuration). On Windows it is opened through the wide
// calls, so that every character survives.
inline std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Renames `from` over `to`, replacing a file that is there; false on failure.
inline bool RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

// Standard input, output and error carry bytes unchanged (Windows' C runtime would otherwise turn
// CR LF into LF on reading, stop at Ctrl-Z, and write LF as CR LF).
inline void BinaryStandardStreams() {
#ifdef _WIN32
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
}

// What SIGTERM does. Windows has no SIGTERM: its processes are ended by TerminateProcess (taskkill
// /F), which no program sees, so there the choice has no effect.
enum class TermAction {
  kReport,   // the descriptor of WatchTerm becomes readable
  kIgnore,   // ignored
  kDefault,  // the default action: the process ends by the signal
};

#ifndef _WIN32
namespace detail {
inline int g_term_pipe[2] = {-1, -1};
inline void OnTerm(int) {
  char c = 't';
  (void)!::write(g_term_pipe[1], &c, 1);
}
}  // namespace detail
#endif

// Sets the action of SIGTERM. `fd` gets a descriptor to poll for reading that becomes readable once
// SIGTERM has arrived under kReport, or kNoSocket where there is no such signal. False on failure.
inline bool WatchTerm(TermAction action, Socket& fd) {
#ifdef _WIN32
  (void)action;
  fd = kNoSocket;
  return true;
#else
  if (::pipe2(detail::g_term_pipe, O_CLOEXEC) != 0) return false;
  if (action == TermAction::kIgnore) {
    ::signal(SIGTERM, SIG_IGN);
  } else if (action == TermAction::kReport) {
    struct sigaction sa {};
    sa.sa_handler = detail::OnTerm;
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  fd = detail::g_term_pipe[0];
  return true;
#endif
}

}  // namespace standin
