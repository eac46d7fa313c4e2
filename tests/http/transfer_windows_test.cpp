// The WinHTTP transfer (http/transfer.h) against a small HTTP server on 127.0.0.1.
#include <winsock2.h>

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/transfer.h"
#include "support/helpers_windows.h"
#include "support/processes.h"

using namespace std::chrono_literals;

namespace orvel {
namespace {

using ::testing::StartsWith;

// Content-Length is counted from `body`, which lets the client tell a complete body from one that
// was cut short. `headers` is pasted in between the status line and Content-Length, so each line
// in it must bring its own "\r\n".
std::string Answer(int status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// `location` goes out exactly as given, so a case can send a relative address or another scheme.
std::string Redirect(int status, const std::string& location) {
  return Answer(status, "", "Location: " + location + "\r\n");
}

// The target of a request line: "GET /a?b HTTP/1.1" gives "/a?b".
std::string TargetOf(const std::string& request) {
  // For "GET /second HTTP/1.1" start is 4 and the next space is at 11, so 7 characters are taken:
  // "/second".
  const auto start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

// One row of the tables below. Designated initializers must follow the order of declaration, so a
// new field has to go where the rows can name it in that order; a row leaves out what it does not
// vary.
struct Case {
  const char* name;
  wintest::TinyServer::Responder serve;
  std::string path = "/";
  std::chrono::milliseconds timeout = 20s;
  // The largest possible value stands for no cap.
  std::size_t max_kept_body = std::numeric_limits<std::size_t>::max();
  // Cancels the caller's context this long after the start.
  std::optional<std::chrono::milliseconds> cancel_after;

  // Either the transfer fails with this kind and a text starting with `error`...
  std::optional<http::FailureKind> failure;
  std::string error;
  // ...or the final response has this status and body, and its body failed when body_failed.
  long status = 0;
  // What the client keeps, not what the server sends: with a cap of 4, "0123456789" is expected as
  // "0123".
  std::string body;
  bool body_failed = false;
};

// Starts a server of its own for each case, runs one transfer against it and compares the outcome.
// An ASSERT that fails here leaves only this function, so the remaining rows of the table still
// run.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  wintest::TinyServer server(c.serve);
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + c.path;
  request.timeout = c.timeout;
  request.max_kept_body = c.max_kept_body;

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller;
  if (c.cancel_after) {
    // The delay is copied into the thread, but `cancel` is taken by reference, so the thread has
    // to be joined before this function returns.
    canceller = std::thread([&cancel, delay = *c.cancel_after] {
      std::this_thread::sleep_for(delay);
      cancel();
    });
  }
  // The clock covers the transfer alone; waiting for the canceller thread afterwards does not
  // count.
  const auto start = std::chrono::steady_clock::now();
  auto result = http::Transfer(ctx, request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, because an early return with a joinable thread would end the
  // whole program through std::terminate.
  if (canceller.joinable()) canceller.join();

  if (c.failure) {
    ASSERT_FALSE(result) << "status " << result->status;
    EXPECT_EQ(result.error().kind, *c.failure);
    EXPECT_THAT(result.error().error.message(), StartsWith(c.error));
    // Ended by the cancellation, not by the far-away time limit.
    if (c.cancel_after) {
      // With a limit of 60 s and a cancellation after 300 ms, anything below 30 s passes. That
      // leaves room for a slow machine and still rules out the time limit as the cause.
      EXPECT_LT(elapsed, c.timeout / 2);
    }
    return;
  }
  ASSERT_TRUE(result) << result.error().error.message();
  EXPECT_EQ(result->status, c.status);
  EXPECT_EQ(result->body, c.body);
  // A body that breaks off does not turn the transfer into a failure: status and partial body are
  // still delivered, and the fault is reported beside them in body_failure.
  EXPECT_EQ(result->body_failure.has_value(), c.body_failed)
      << (result->body_failure ? result->body_failure->error.message() : "");
}

TEST(HttpWindowsTest, Transfers) {
  using http::FailureKind;
  const Case cases[] = {
      {.name = "200 with body",
       .serve = [](const std::string&) { return Answer(200, "hello"); },
       .status = 200,
       .body = "hello"},
      {.name = "404 keeps its status and body",
       .serve = [](const std::string&) { return Answer(404, "not here"); },
       .status = 404,
       .body = "not here"},
      {.name = "302 followed to a second path",
       .serve =
           [](const std::string& request) {
             // The second answer carries the requested target as its body, so comparing the body
             // proves which path the client went to.
             return TargetOf(request) == "/first" ? Redirect(302, "/second")
                                                  : Answer(200, TargetOf(request));
           },
       .path = "/first",
       .status = 200,
       .body = "/second"},
      {.name = "relative redirect resolved against the request's path",
       .serve =
           [](const std::string& request) {
             // Relative to "/dir/first" the base folder is "/dir/"; ".." leads to "/", which gives
             // "/other?x=1" with the query kept.
             return TargetOf(request) == "/dir/first" ? Redirect(307, "../other?x=1")
                                                      : Answer(200, TargetOf(request));
           },
       .path = "/dir/first",
       .status = 200,
       .body = "/other?x=1"},
      {.name = "redirect to a non-http scheme refused",
       .serve = [](const std::string&) { return Redirect(302, "ftp://127.0.0.1/file"); },
       .failure = FailureKind::kRedirect,
       .error = "redirect to \"ftp://127.0.0.1/file\" refused"},
      {.name = "endless redirects stop",
       .serve = [](const std::string&) { return Redirect(302, "/again"); },
       .failure = FailureKind::kRedirect,
       .error = "stopped after 10 redirects"},
      {.name = "body kept up to the cap, the rest read",
       .serve = [](const std::string&) { return Answer(200, "0123456789"); },
       .max_kept_body = 4,
       .status = 200,
       .body = "0123"},
      {.name = "body cut short after the headers",
       .serve =
           [](const std::string&) {
             // Written out by hand because Answer would count the length correctly: 100 bytes are
             // promised and only the 7 of "partial" are there.
             return std::string(
                 "HTTP/1.1 200 X\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial");
           },
       .status = 200,
       .body = "partial",
       .body_failed = true},
  };
  for (const Case& c : cases) RunCase(c);
}

// A server that accepts and never answers.
TEST(HttpWindowsTest, HangingTransfersEnd) {
  if (test::UnderWine()) {
    GTEST_SKIP() << "wine's WinHTTP ends a synchronous request neither at the receive time limit "
                    "nor when the request handle is closed from another thread, so these would "
                    "block for good under wine";
  }
  using http::FailureKind;
  const Case cases[] = {
      {.name = "time limit passes on a server that never answers",
       .serve = [](const std::string&) { return std::string(); },
       .timeout = 500ms,
       .failure = FailureKind::kTimedOut,
       .error = "timed out after 500 ms"},
      // The time limit is far away: only the cancellation can end this one in time.
      {.name = "cancellation ends a hanging transfer",
       .serve = [](const std::string&) { return std::string(); },
       .timeout = 60s,
       .cancel_after = 300ms,
       .failure = FailureKind::kCanceled,
       .error = "context canceled"},
  };
  for (const Case& c : cases) RunCase(c);
}

// The addresses are an empty one, one with another scheme, one without a scheme and one without a
// host. No server is started, so kInvalidRequest rather than a connection failure shows that the
// address itself was turned down.
TEST(HttpWindowsTest, UnusableAddressesAreRefusedBeforeConnecting) {
  for (const char* url : {"", "ftp://127.0.0.1/x", "not a url", "http:///nohost"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(http::CheckURL(url));
    http::Request request;
    request.url = url;
    auto result = http::Transfer(Context::Background(), request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, http::FailureKind::kInvalidRequest);
  }
  // The counterpart to the loop: a port, a path and a query are all accepted.
  EXPECT_TRUE(http::CheckURL("https://example.com:8443/a?b"));
}

}  // namespace
}  // namespace orvel
