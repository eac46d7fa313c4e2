// The simulated DPI box and the bypass stand-in on their own: TLS handshakes through the stand-in,
// started with one strategy at a time, to a blocked name behind the box. A name sent whole in the
// first data segment is reset; a strategy that cuts the name across segments gets through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "dpi_network.h"
#include "process/child_process.h"
#include "support/collected_child.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace orvel::bypasstest {
namespace {

const std::vector<std::string> kNames = {"blocked.test", "open.test", "silent.test"};

// A local port that nothing listens on right now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// The bypass stand-in with `options` before its listen options, once it listens.
class Proxy {
 public:
  explicit Proxy(const std::vector<std::string>& options)
      : port_(FreePort()), child_(Options(options, port_)) {
    EXPECT_TRUE(child_.Started()) << child_.StartError();
    listening_ = child_.Started() && test::WaitUntil([&] {
                   return child_.Stderr().find("listening on") != std::string::npos;
                 }, 10s);
  }
  ~Proxy() { child_.Terminate(); }
  bool Listening() const { return listening_; }
  int Port() const { return port_; }
  std::string Stderr() { return child_.Stderr(); }

 private:
  static process::Options Options(const std::vector<std::string>& options, int port) {
    process::Options o;
    o.executable = std::string(ORVEL_STANDIN_DIR) + "/OrvelBypass";
    o.args = options;
    for (const std::string a : {"-i", "127.0.0.1", "-p"}) o.args.push_back(a);
    o.args.push_back(std::to_string(port));
    o.args.push_back("-x");
    o.args.push_back("1");
    o.extra_env = {{"ORVEL_BYPASS_STANDIN_HOSTS", DpiNetwork::HostsFor(kNames)}};
    return o;
  }

  int port_;
  test::CollectedChild child_;
  bool listening_ = false;
};

struct Case {
  const char* name;
  std::vector<std::string> options;  // the strategy
  std::string host;
  Outcome want;
};

const std::vector<std::string> kDefaultUniversal = {
    "-N",     "-d1",    "-d3+s",  "-s6+s",  "-d9+s",  "-s12+s", "-d15+s", "-s20+s", "-d25+s",
    "-s30+s", "-d35+s", "-r1+s",  "-a1",    "-As",    "-d1",    "-d3+s",  "-s6+s",  "-d9+s",
    "-s12+s", "-d15+s", "-s20+s", "-d25+s", "-s30+s", "-d35+s", "-a1",    "-N"};

TEST(DpiBoxTest, ResetsANameSentWholeAndPassesOneCutAcrossSegments) {
  std::string why;
  bool skip = false;
  auto net = DpiNetwork::Create(&why, &skip);
  if (!net && skip) GTEST_SKIP() << why;
  ASSERT_NE(net, nullptr) << why;
  ASSERT_TRUE(net->Block("blocked.test"));
  ASSERT_TRUE(net->Silence("silent.test"));

  const std::vector<Case> cases = {
      // No split option: the first segment is the whole ClientHello.
      {"whole, blocked name", {"-N"}, "blocked.test", Outcome::kReset},
      {"whole, open name", {"-N"}, "open.test", Outcome::kServerHello},
      {"whole, silenced name", {"-N"}, "silent.test", Outcome::kTimeout},
      // The box looks at the first data segment only.
      {"split at 1", {"-s1"}, "blocked.test", Outcome::kServerHello},
      {"split inside the name", {"-s3+s"}, "blocked.test", Outcome::kServerHello},
      {"long split inside the name", {"--split", "3+s"}, "blocked.test", Outcome::kServerHello},
      {"disorder inside the name", {"--disorder=2+s"}, "blocked.test", Outcome::kServerHello},
      {"split before the name's end", {"--split", "-5+se"}, "blocked.test", Outcome::kServerHello},
      {"split in the name's middle", {"-s0+sm"}, "blocked.test", Outcome::kServerHello},
      {"several cuts", kDefaultUniversal, "blocked.test", Outcome::kServerHello},
      // Cuts that leave the name whole in the first segment.
      {"split after the name, from the end", {"--split", "-10"}, "blocked.test", Outcome::kReset},
      {"split beyond the segment", {"-s5000"}, "blocked.test", Outcome::kReset},
      {"split after the name's end", {"-s1+se"}, "blocked.test", Outcome::kReset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy(c.options);
    ASSERT_TRUE(proxy.Listening()) << proxy.Stderr();
    const auto before = net->Server().Answered();
    const Handshake h =
        HandshakeThrough(proxy.Port(), c.host, kServerPort, c.want == Outcome::kTimeout ? 2s : 10s);
    EXPECT_EQ(OutcomeName(h.outcome), std::string(OutcomeName(c.want)))
        << h.detail << "\nstand-in:\n"
        << proxy.Stderr();
    // The server answered exactly the handshakes that got through, with the name reassembled.
    const auto after = net->Server().Answered();
    const auto answered = std::count(after.begin(), after.end(), c.host) -
                          std::count(before.begin(), before.end(), c.host);
    EXPECT_EQ(answered, c.want == Outcome::kServerHello ? 1 : 0);
  }
}

}  // namespace
}  // namespace orvel::bypasstest
