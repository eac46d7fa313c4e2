// A scripted HTTP server on 127.0.0.1 for client tests: each request gets the answer that the
// handler returns, or no answer at all until the server is stopped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::test {

// One thread serves one connection at a time and one request per connection. Each wait in Loop and
// Serve also watches stop_fd_, so Stop can end the thread wherever it is blocked.
class FakeHttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::string body;
    bool silent = false;  // never answer (until Stop)
  };
  using Handler = std::function<Answer(const Request&)>;

  // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back.
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns.
  explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeHttpServer() { Stop(); }

  // The thread is joined before the descriptors are closed, as it may still be polling them. A
  // second call, such as the destructor's after an explicit Stop, finds nothing to join and
  // returns.
  void Stop() {
    if (!thread_.joinable()) return;
    // The eventfd counter is not read anywhere, so it stays above zero and this single write wakes
    // each later poll as well.
    std::uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    thread_.join();
    close(listen_fd_);
    close(stop_fd_);
  }

  int Port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Returns false once a stop is requested, even if `fd` is ready too. A hangup or error on `fd`
  // counts as readable, and the read that follows reports it.
  bool WaitReadable(int fd) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    poll(fds, 2, -1);
    return fds[0].revents == 0;
  }

  void Loop() {
    while (WaitReadable(listen_fd_)) {
      int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Serve(client);
      close(client);
    }
  }

  void Serve(int client) {
    std::string data;
    char buf[4096];
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!WaitReadable(client)) return;
      ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    Request req;
    std::string head = data.substr(0, end);
    // The body may have arrived partly or wholly with the head; the loop further down reads the
    // rest.
    req.body = data.substr(end + 4);
    // For "PUT /proxies/x HTTP/1.1" the spaces are at 3 and 14, so the path is the 10 characters
    // from 4 on.
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Header names are case-insensitive, so they are searched in a lowered copy. Lowering keeps
    // the length, so positions found there also fit `head`, from which the value is taken with its
    // case intact.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
      // 17 is the length of the search text with its leading CRLF; stoul skips the blank and stops
      // at the line's end. Without the header the length stays 0 and no body is awaited.
      length = std::stoul(lower.substr(p + 17));
    }
    if (auto p = lower.find("\r\ncontent-type:"); p != std::string::npos) {
      // Starts past the CRLF in front of the header. The last header has no CRLF after it in
      // `head`, so the value then runs to the end.
      auto e = head.find("\r\n", p + 2);
      req.content_type = head.substr(p + 15, e == std::string::npos ? e : e - p - 15);
      while (!req.content_type.empty() && req.content_type.front() == ' ') {
        req.content_type.erase(0, 1);
      }
    }
    while (req.body.size() < length) {
      if (!WaitReadable(client)) return;
      ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) return;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Recorded before the answer is sent, so a client that has its answer finds the request in
      // Requests(). A request cut off midway is not recorded.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Answer answer = handler_(req);
    if (answer.silent) {
      // Holds the connection open without a byte until Stop; meanwhile no other connection is
      // served.
      pollfd fd{stop_fd_, POLLIN, 0};
      poll(&fd, 1, -1);
      return;
    }
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\n";
    // A 204 has no body by definition, so answer.body is ignored.
    if (answer.status == 204) {
      response += "\r\n";
    } else {
      response += "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
    }
    std::size_t off = 0;
    while (off < response.size()) {
      // MSG_NOSIGNAL: a client that has already given up yields an error here instead of a SIGPIPE
      // that would kill the test program. send may take only part, hence the offset.
      ssize_t n = send(client, response.data() + off, response.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    shutdown(client, SHUT_WR);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards requests_
  std::vector<Request> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  // Binds to port 0, reads the number the kernel chose and closes the socket, so that the caller's
  // own server can bind it or a client finds it unused.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace orvel::test
