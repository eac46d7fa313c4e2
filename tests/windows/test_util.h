// Helpers of the Windows tests: a scratch folder and the helper program beside the test program.
#pragma once

#include <winsock2.h>
// (winsock2.h before windows.h)
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/random.h"
#include "process/find_binary.h"

namespace orvel::wintest {

// A fresh folder under the temporary folder, removed on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("orvel-wintest-" + std::to_string(::GetCurrentProcessId()) + "-" +
             std::to_string(RandomUint64()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Starts winsock and listens on 127.0.0.1 at a port the system chooses; `addr` gets the address.
// The caller closes the socket and calls WSACleanup.
inline SOCKET ListenOnLoopback(int backlog, sockaddr_in& addr) {
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listener, backlog);
  int len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  return listener;
}

// True under wine (its ntdll exports wine_get_version).
inline bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// win_helper.exe, built next to the test program.
inline std::filesystem::path HelperPath() {
  auto self = process::ProgramPath();
  return self ? self->parent_path() / "orvel_win_helper.exe" : std::filesystem::path();
}

// Whether the process `pid` still runs: it can be opened and has not ended.
inline bool ProcessRunning(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

// Waits up to `timeout` for the process `pid` to end; true when it has.
inline bool WaitProcessGone(DWORD pid, std::chrono::milliseconds timeout) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  bool gone = ::WaitForSingleObject(h, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

}  // namespace orvel::wintest
