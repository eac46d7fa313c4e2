// A tiny single-threaded HTTP/1.1 server on 127.0.0.1 for tests: one request per connection,
// answers from a table of paths.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace orvel::app::testing {

// Serves canned responses over real loopback sockets, so client code under test runs its true
// network path. The constructor binds and listens before it starts the thread, so a URL can be
// used at once. That thread accepts one connection at a time, reads the request head, looks up the
// path and closes the connection after the answer. Routes may be added while it runs, since the
// table is guarded by a mutex; an unknown path gets a 404.
class TestHttpServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
    std::string extra_headers;  // full lines, each ending in \r\n
    // Content-Length to announce; -1: the body's size; kNoLength: none (the end of the
    // connection ends the body).
    long declared_length = -1;
  };
  static constexpr long kNoLength = -2;

  TestHttpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so parallel tests do not collide; getsockname below
    // reads back the choice.
    addr.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~TestHttpServer() {
    stop_ = true;
    // The join comes before close, so the loop never polls a closed descriptor.
    thread_.join();
    close(fd_);
  }

  void Route(const std::string& path, Response response) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(response);
  }

  std::string Url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  int Requests() const { return requests_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit is what lets the loop notice stop_ when no client connects.
      if (poll(&p, 1, 20) <= 0) continue;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      Handle(conn);
      close(conn);
    }
  }

  void Handle(int conn) {
    std::string request;
    char buf[4096];
    // Reads up to the blank line that ends the headers; a request body is not waited for.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // Counts every complete request head, including those answered with 404, and does so before
    // the answer is sent.
    ++requests_;
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from index 4:
    // "/a". A query string stays part of the path.
    const std::string path = request.substr(first_space + 1, second_space - first_space - 1);
    Response response{404, "not found\n", "", -1};
    {
      std::lock_guard lock(mu_);
      if (auto it = routes_.find(path); it != routes_.end()) response = it->second;
    }
    // A declared length may differ from the body. Declaring 100 for a 10-byte body makes the
    // client see the connection end 90 bytes early.
    const long length = response.declared_length >= 0 ? response.declared_length
                                                      : static_cast<long>(response.body.size());
    const std::string length_header = response.declared_length == kNoLength
                                          ? std::string()
                                          : fmt::format("Content-Length: {}\r\n", length);
    const std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\n{}Content-Type: application/octet-stream\r\n{}"
        "Connection: close\r\n\r\n",
        response.status, response.status == 200 ? "OK" : "Status", length_header,
        response.extra_headers);
    const std::string out = head + response.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a client that hung up into an error return; otherwise SIGPIPE could end
      // the test process. A short send is continued by the loop.
      const ssize_t n = send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::map<std::string, Response> routes_;
  std::thread thread_;
};

}  // namespace orvel::app::testing
