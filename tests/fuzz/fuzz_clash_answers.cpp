// The routing engine's control API answers as the client reads them. A server on the loopback
// interface answers every request with the fuzz input's raw bytes (status line, headers and body)
// and closes the connection. The input's first line names the client call: "ping", "mode",
// "select" or "selection" (anything else: "selection"); the rest is the answer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "clashapi/client.h"
#include "fuzz/fuzz_input.h"

namespace {

// Accepts connections one at a time; reads the request head and body, sends the answer, closes.
class AnswerServer {
 public:
  AnswerServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      orvel::fuzz::Broken("cannot listen on the loopback interface");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
    thread_.detach();  // lives as long as the process
  }

  int port() const { return port_; }

  void SetAnswer(std::string_view answer) {
    std::lock_guard lock(mu_);
    answer_.assign(answer);
  }

 private:
  void Serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      timeval wait{1, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      ReadRequest(conn);
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = ::send(conn, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(conn, SHUT_WR);
      ::close(conn);
    }
  }

  // The head up to the empty line, then as many body bytes as Content-Length says.
  static void ReadRequest(int conn) {
    std::string request;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t body_length = 0;
    for (;;) {
      if (head_end != std::string::npos && request.size() >= head_end + 4 + body_length) return;
      const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        head_end = request.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        const auto at = request.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) {
          body_length = std::strtoul(request.c_str() + at + 16, nullptr, 10);
        }
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards answer_
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static AnswerServer server;
  static const orvel::clashapi::Client client("http://127.0.0.1:" + std::to_string(server.port()),
                                              std::chrono::seconds(2));

  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  const std::string_view call = input.substr(0, line_end);
  input.remove_prefix(line_end == std::string_view::npos ? input.size() : line_end + 1);
  server.SetAnswer(input);

  const auto ctx = orvel::Context::Background();
  if (call == "ping") {
    (void)client.Ping(ctx);
  } else if (call == "mode") {
    (void)client.SetMode(ctx, "rule");
  } else if (call == "select") {
    (void)client.SelectOutbound(ctx, "select", "direct");
  } else {
    auto now = client.GetCurrentSelection(ctx, "select");
    // A selection can only come from a JSON string of the answer.
    if (now && !now->empty()) ORVEL_FUZZ_CHECK(input.find('"') != std::string_view::npos);
  }
  return 0;
}
