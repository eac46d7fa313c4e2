// The Clash API client over WinHTTP against a small HTTP server on 127.0.0.1.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clashapi/client.h"
#include "support/helpers_windows.h"
#include "support/processes.h"

using namespace std::chrono_literals;

namespace orvel {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using wintest::TinyServer;

// Builds a complete raw response. Content-Length counts the bytes of the body, 2 for "{}", and
// "Connection: close" announces that the connection is not reused.
std::string Answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string Base(int port) { return "http://127.0.0.1:" + std::to_string(port); }

TEST(ClashAPIWindowsTest, RequestsAndAnswers) {
  // One fixed answer serves every request, so it holds both "now" for the selection and "mode" for
  // the read-back. As the mode is "rule" throughout, SetMode passes for "rule" and fails for
  // "global".
  TinyServer server(Answer(200, R"({"now":"hosting-urltest","mode":"rule"})"));
  clashapi::Client client(Base(server.port()));
  ASSERT_TRUE(client.Ping(Context::Background()));
  EXPECT_THAT(server.last_request(), StartsWith("GET /configs HTTP/1.1\r\n"));
  auto now = client.GetCurrentSelection(Context::Background(), "hosting-or-fulltunnel");
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(*now, "hosting-urltest");
  ASSERT_TRUE(client.SelectOutbound(Context::Background(), "direct-or-fulltunnel", "direct"));
  // Copied before the SetMode calls below, which send requests of their own and replace the last
  // one.
  std::string put = server.last_request();
  EXPECT_THAT(put, StartsWith("PUT /proxies/direct-or-fulltunnel HTTP/1.1\r\n"));
  EXPECT_THAT(put, HasSubstr("Content-Type: application/json\r\n"));
  // The blank line right before the JSON and nothing after it: the body is sent exactly once and
  // unpadded.
  EXPECT_THAT(put, EndsWith("\r\n\r\n{\"name\":\"direct\"}"));
  ASSERT_TRUE(client.SetMode(Context::Background(), "rule"));
  auto wrong = client.SetMode(Context::Background(), "global");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), StartsWith("mode not applied: requested \"global\""));
}

TEST(ClashAPIWindowsTest, FailuresNameTheRequest) {
  {
    TinyServer server(Answer(503, "{}"));
    clashapi::Client client(Base(server.port()));
    EXPECT_EQ(client.Ping(Context::Background()).error().message(), "ping: HTTP 503");
  }
  // Nobody listens on a port that was just released.
  int port;
  { port = TinyServer(Answer(200, "{}")).port(); }
  // The temporary server is destroyed at the end of its block, so the connection finds no
  // listener. Only the prefix is compared because the reason after it is the system's.
  clashapi::Client refused(Base(port));
  auto ping = refused.Ping(Context::Background());
  ASSERT_FALSE(ping);
  EXPECT_THAT(ping.error().message(),
              StartsWith("ping: Get \"http://127.0.0.1:" + std::to_string(port) + "/configs\": "));
}

TEST(ClashAPIWindowsTest, TimeLimitAndCancellationEndAHangingRequest) {
  if (test::UnderWine()) {
    GTEST_SKIP() << "wine's WinHTTP ends a synchronous request neither at the receive time limit "
                    "nor when the request handle is closed from another thread (a request with a "
                    "500 ms limit was still hanging after 25 s), so this would block under wine";
  }
  TinyServer server("");  // accepts and never answers
  // The second argument replaces the default time limit, and the message quotes it back as "500
  // ms".
  clashapi::Client client(Base(server.port()), 500ms);
  auto timed_out = client.Ping(Context::Background());
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().message(), EndsWith(": Client.Timeout exceeded (500 ms)"));

  // With a limit of 30 s, an end within 10 s can only come from the cancellation sent after 300
  // ms.
  clashapi::Client patient(Base(server.port()), 30s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto cancelled = patient.Ping(ctx);
  // The thread uses `cancel` by reference and must not outlive it; joining before the ASSERT also
  // covers the early return.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(cancelled.error().message(), EndsWith(": context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace orvel
