// Helpers of the Windows tests: a small HTTP server on the loopback address and the helper program
// beside the test program (the scratch folder is tests/support's TempDir).
#pragma once

#include <winsock2.h>
// (winsock2.h before windows.h)
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/random.h"
#include "process/find_binary.h"
#include "support/temp_dir.h"

namespace orvel::wintest {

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

// A small HTTP server on 127.0.0.1 that serves one connection at a time: it reads a request
// (headers, then a body of Content-Length bytes), sends what the responder returns for it and closes
// the connection. An empty answer holds the connection until the client gives up. Keeps the last
// request it read.
class TinyServer {
 public:
  using Responder = std::function<std::string(const std::string& request)>;

  // The same answer to every request.
  explicit TinyServer(std::string answer)
      : TinyServer([answer = std::move(answer)](const std::string&) { return answer; }) {}
  explicit TinyServer(Responder responder) : responder_(std::move(responder)) {
    sockaddr_in addr;
    listener_ = ListenOnLoopback(8, addr);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyServer() {
    stop_ = true;
    ::closesocket(listener_);
    thread_.join();
    ::WSACleanup();
  }
  TinyServer(const TinyServer&) = delete;
  TinyServer& operator=(const TinyServer&) = delete;

  int port() const { return port_; }
  std::string last_request() {
    std::lock_guard lock(mu_);
    return last_request_;
  }

 private:
  void Serve() {
    while (!stop_) {
      SOCKET s = ::accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, n);
      }
      auto cl = request.find("Content-Length: ");
      if (cl != std::string::npos) {
        std::size_t want = std::stoul(request.substr(cl + 16));
        std::size_t have = request.size() - (request.find("\r\n\r\n") + 4);
        while (have < want) {
          int n = ::recv(s, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, n);
          have += n;
        }
      }
      {
        std::lock_guard lock(mu_);
        last_request_ = request;
      }
      const std::string answer = responder_(request);
      if (answer.empty()) {
        // Hold the connection until the client gives up.
        while (::recv(s, buf, sizeof buf, 0) > 0) {
        }
      } else {
        ::send(s, answer.data(), static_cast<int>(answer.size()), 0);
      }
      ::closesocket(s);
    }
  }

  Responder responder_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string last_request_;  // guarded by mu_
};

// win_helper.exe, built next to the test program.
inline std::filesystem::path HelperPath() {
  auto self = process::ProgramPath();
  return self ? self->parent_path() / "orvel_win_helper.exe" : std::filesystem::path();
}

}  // namespace orvel::wintest
