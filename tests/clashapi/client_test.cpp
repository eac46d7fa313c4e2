#include "clashapi/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_http_server.h"
#include "support/routing_standin.h"

using namespace std::chrono_literals;

namespace orvel::clashapi {
namespace {

using test::FakeHttpServer;

class ClientStandinTest : public ::testing::Test {
 protected:
  // The port comes first because both the engine's config and BaseURL() are built from it. A
  // failed ASSERT here makes GoogleTest skip the test body, so no test talks to an engine that is
  // not up.
  void SetUp() override {
    port_ = test::FreePort();
    standin_ = std::make_unique<test::RunningStandin>(test::SmallEngineConfig(port_));
    ASSERT_TRUE(standin_->WaitReady(BaseURL()));
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  int port_ = 0;
  std::unique_ptr<test::RunningStandin> standin_;
};

TEST_F(ClientStandinTest, ModeAndSelectors) {
  Client client(BaseURL());
  Context ctx;
  EXPECT_TRUE(client.Ping(ctx));
  // SetMode succeeds only if the mode read back equals the requested one, case included. That is
  // why "whitelist" passes and "Normal", which the engine reports as "normal", fails although the
  // engine took the request.
  auto set = client.SetMode(ctx, "whitelist");
  EXPECT_TRUE(set) << set.error().message();
  set = client.SetMode(ctx, "Normal");  // the engine takes it as "normal"
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(),
            "mode not applied: requested \"Normal\" but sing-box reports \"normal\" (ensure "
            "clash_mode rules reference this mode)");

  auto now = client.GetCurrentSelection(ctx, "direct-or-fulltunnel");
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(*now, "direct");
  auto selected = client.SelectOutbound(ctx, "direct-or-fulltunnel", "hosting-fulltunnel-urltest");
  EXPECT_TRUE(selected) << selected.error().message();
  // value_or turns a failed read into a plain mismatch instead of an access to a missing value.
  EXPECT_EQ(client.GetCurrentSelection(ctx, "direct-or-fulltunnel").value_or(""),
            "hosting-fulltunnel-urltest");

  // The message carries just the HTTP status: 404 for a selector the engine does not know, 400 for
  // a choice it refuses.
  struct Case {
    const char* selector;
    const char* outbound;
    const char* error;
  } cases[] = {
      {"no-such-selector", "direct", "select outbound: HTTP 404"},
      {"direct-or-fulltunnel", "not-a-member", "select outbound: HTTP 400"},
      {"hosting-urltest", "a", "select outbound: HTTP 400"},
  };
  for (const auto& c : cases) {
    auto r = client.SelectOutbound(ctx, c.selector, c.outbound);
    ASSERT_FALSE(r) << c.selector;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto missing = client.GetCurrentSelection(ctx, "no-such-selector");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "get selection: HTTP 404");
}

// Answers GET /configs with `configs` and everything else with `other`.
FakeHttpServer::Handler Script(FakeHttpServer::Answer patch, FakeHttpServer::Answer get) {
  // Chooses by method alone, whatever the path: SetMode's PATCH gets `patch` and its read-back
  // gets `get`. Both answers are captured by copy because the handler is used after this function
  // has returned.
  return [=](const FakeHttpServer::Request& r) { return r.method == "GET" ? get : patch; };
}

// SetMode is a PATCH followed by a GET, and each case scripts both halves. In "patch refused" the
// GET would report the right mode, so the error proves that the PATCH status counts by itself. In
// "no mode member" the missing field reads as an empty mode and ends in the mismatch message, not
// in a decoding error.
TEST(ClientTest, SetModeOutcomes) {
  struct Case {
    const char* name;
    FakeHttpServer::Answer patch;
    FakeHttpServer::Answer get;
    const char* mode;
    const char* error;  // empty: success
  } cases[] = {
      {"204 then mode read back",
       {204, ""},
       {200, R"({"mode":"normal","port":7890})"},
       "normal",
       ""},
      {"read back answers 204",
       {204, ""},
       {204, ""},
       "normal",
       "verify mode after set: get mode: HTTP 204"},
      {"patch refused", {500, "{}"}, {200, R"({"mode":"normal"})"}, "normal", "set mode: HTTP 500"},
      {"wrong case read back",
       {204, ""},
       {200, R"({"mode":"normal"})"},
       "Normal",
       "mode not applied: requested \"Normal\" but sing-box reports \"normal\" (ensure "
       "clash_mode rules reference this mode)"},
      {"no mode member",
       {200, "{}"},
       {200, R"({"port":1})"},
       "normal",
       "mode not applied: requested \"normal\" but sing-box reports \"\" (ensure clash_mode rules "
       "reference this mode)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(Script(c.patch, c.get));
    auto r = Client(server.BaseURL()).SetMode(Context::Background(), c.mode);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Two kinds of bad body with status 200: "not json" does not parse at all, while "[1,2]" is valid
// JSON but not the object the client needs. The PATCH is answered with 204 so that SetMode gets as
// far as its read-back.
TEST(ClientTest, UndecodableAnswers) {
  FakeHttpServer server([](const FakeHttpServer::Request& r) -> FakeHttpServer::Answer {
    if (r.method == "PATCH") return {204, ""};
    if (r.path == "/configs") return {200, "not json"};
    return {200, "[1,2]"};
  });
  Client client(server.BaseURL());
  auto mode = client.SetMode(Context::Background(), "normal");
  ASSERT_FALSE(mode);
  EXPECT_TRUE(mode.error().message().starts_with("verify mode after set: decode config: "))
      << mode.error().message();
  auto sel = client.GetCurrentSelection(Context::Background(), "x");
  ASSERT_FALSE(sel);
  EXPECT_TRUE(sel.error().message().starts_with("decode response: ")) << sel.error().message();
}

TEST(ClientTest, StatusRules) {
  // Ping and SelectOutbound take any 2xx; the readers want exactly 200.
  for (int status : {200, 204, 299, 301, 404, 500}) {
    SCOPED_TRACE(status);
    // The same valid body goes with each status, so only the status can make a call fail; for 204
    // the server leaves the body out. 299 is the top of the accepted range, and 301 must come back
    // as a plain failure.
    FakeHttpServer server([status](const FakeHttpServer::Request&) -> FakeHttpServer::Answer {
      return {status, R"({"now":"direct"})"};
    });
    Client client(server.BaseURL());
    Context ctx;
    bool ok2xx = status >= 200 && status <= 299;
    auto ping = client.Ping(ctx);
    EXPECT_EQ(ping.has_value(), ok2xx);
    if (!ok2xx) {
      EXPECT_EQ(ping.error().message(), fmt::format("ping: HTTP {}", status));
    }
    auto select = client.SelectOutbound(ctx, "s", "direct");
    EXPECT_EQ(select.has_value(), ok2xx);
    if (!ok2xx) {
      EXPECT_EQ(select.error().message(), fmt::format("select outbound: HTTP {}", status));
    }
    auto now = client.GetCurrentSelection(ctx, "s");
    EXPECT_EQ(now.has_value(), status == 200);
    if (status == 200) {
      EXPECT_EQ(*now, "direct");
    } else {
      EXPECT_EQ(now.error().message(), fmt::format("get selection: HTTP {}", status));
    }
  }
}

TEST(ClientTest, RequestsAsSent) {
  FakeHttpServer server([](const FakeHttpServer::Request& r) -> FakeHttpServer::Answer {
    // The read-back has to report the very mode that was requested, quote included, or SetMode
    // would fail. The quote shows that the client escapes the name in the JSON it sends.
    if (r.method == "GET") return {200, R"({"mode":"white\"list"})"};
    return {204, ""};
  });
  Client client(server.BaseURL());
  Context ctx;
  EXPECT_TRUE(client.SetMode(ctx, "white\"list"));
  EXPECT_TRUE(client.SelectOutbound(ctx, "byedpi-or-fulltunnel", "byedpi"));
  auto requests = server.Requests();
  // Three requests for two calls: SetMode makes the PATCH and the GET, SelectOutbound the PUT.
  // ASSERT guards the indexing below.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].path, "/configs");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].body, R"({"mode":"white\"list"})");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/configs");
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_EQ(requests[2].path, "/proxies/byedpi-or-fulltunnel");
  EXPECT_EQ(requests[2].content_type, "application/json");
  EXPECT_EQ(requests[2].body, R"({"name":"byedpi"})");
}

// Drops the value and keeps the error, so that a GetCurrentSelection result fits in the same table
// as the calls that return no value.
Result<> AsVoid(const Result<std::string>& r) {
  if (r) return Ok();
  return Fail(r.error());
}

TEST(ClientTest, NoResponseErrors) {
  int port = test::FreePort();  // nobody listens there
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Client client(base);
  Context ctx;
  // The requests run while this array is being initialised; the loop below only inspects the
  // stored results.
  struct Case {
    Result<> result;
    std::string prefix;
  } cases[] = {
      {client.Ping(ctx), "ping: Get \"" + base + "/configs\": "},
      {client.SetMode(ctx, "normal"), "set mode \"normal\": Patch \"" + base + "/configs\": "},
      {client.SelectOutbound(ctx, "sel", "out"),
       "select outbound \"out\" for \"sel\": Put \"" + base + "/proxies/sel\": "},
      {AsVoid(client.GetCurrentSelection(ctx, "sel")),
       "get selection for \"sel\": Get \"" + base + "/proxies/sel\": "},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_TRUE(c.result.error().message().starts_with(c.prefix)) << c.result.error().message();
    // Something must follow the prefix: the reason given by the transport, whose wording is left
    // open.
    EXPECT_GT(c.result.error().message().size(), c.prefix.size());
  }
  // The port does not parse, so the call fails while the request is being built and the message
  // has no "ping: Get" part.
  auto bad = Client("http://127.0.0.1:notaport").Ping(ctx);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("create request: ")) << bad.error().message();
}

TEST(ClientTest, SilentEngineFailsAfterFiveSecondsEvenWithALongerContext) {
  FakeHttpServer server(
      [](const FakeHttpServer::Request&) -> FakeHttpServer::Answer { return {.silent = true}; });
  // The context allows 60 s, so an end after about five seconds can only come from the client's
  // own limit. The lower bound leaves 100 ms for timer slack, and the last check confirms that the
  // context had not ended.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto started = std::chrono::steady_clock::now();
  auto r = Client(server.BaseURL()).Ping(ctx);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("ping: Get \"" + server.BaseURL() + "/configs\": "))
      << r.error().message();
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 30s);
  EXPECT_FALSE(ctx.Done());
}

TEST(ClientTest, CallerContextEndsTheRequest) {
  FakeHttpServer server(
      [](const FakeHttpServer::Request&) -> FakeHttpServer::Answer { return {.silent = true}; });
  Client client(server.BaseURL());
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(150ms);
      cancel();
    });
    auto r = client.SelectOutbound(ctx, "sel", "out");
    // Joined before the ASSERT: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable would terminate the program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "select outbound \"out\" for \"sel\": Put \"" +
                                       server.BaseURL() + "/proxies/sel\": context canceled");
  }
  {
    // The server's single thread is still held by the silent request above, so a new connection
    // just waits in the listen backlog. To the client that is the same silence, and the deadline
    // ends it.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto started = std::chrono::steady_clock::now();
    auto r = client.Ping(ctx);
    ASSERT_FALSE(r);
    // Three seconds is below the client's own five-second limit, so passing shows that the
    // context's deadline took effect.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(r.error().message(),
              "ping: Get \"" + server.BaseURL() + "/configs\": context deadline exceeded");
  }
}

}  // namespace
}  // namespace orvel::clashapi
