// One HTTP transfer through WinHTTP, shared by the Clash API client (loopback, never through a
// proxy) and the desktop program's downloads (through the system's proxy setting). Windows only;
// on Linux both callers use libcurl directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orvel::http {

enum class ProxyUse {
  kNone,    // connect directly (the loopback Clash API)
  kSystem,  // the system's proxy setting (automatic proxy where Windows has it, else WinHTTP's own)
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL, UTF-8
  // Sent as the body with "Content-Type: application/json" when set.
  std::optional<std::string_view> json_body;
  // Sent as "Authorization: Bearer <token>" when not empty (hex or base64url text).
  std::string bearer_token;
  // For the whole transfer: connection, redirects and body.
  std::chrono::milliseconds timeout{30'000};
  ProxyUse proxy = ProxyUse::kNone;
  // The body is kept up to this size; the rest is read and dropped.
  std::size_t max_kept_body = std::numeric_limits<std::size_t>::max();
};

enum class FailureKind {
  kInvalidRequest,  // the URL cannot be used, or no WinHTTP session could be made
  kCanceled,        // the caller's context ended first; the error is the context's
  kTimedOut,        // the transfer's time limit passed
  kRedirect,        // a redirect that is not followed, or too many of them
  kTransport,       // connection, TLS or protocol failure: WinHTTP's reason
};

struct Failure {
  FailureKind kind = FailureKind::kTransport;
  Error error;
};

struct Response {
  long status = 0;   // of the final response, after redirects
  std::string body;  // up to Request::max_kept_body bytes
  // Set when the final response's headers arrived but its body did not arrive whole; `body` then
  // holds what did arrive.
  std::optional<Failure> body_failure;
};

// Redirects (301, 302, 303, 307, 308 with a Location) are followed up to 10 times: only to http://
// and https:// addresses, and never from https:// to http://. After 301, 302 and 303 the request
// goes on as a GET without the body (a HEAD stays a HEAD); 307 and 308 repeat the method and body.
//
// Fails when no final response arrived. Ending `ctx`, or the time limit passing, closes the request
// handle, which aborts a call in progress.
std::expected<Response, Failure> Transfer(const Context& ctx, const Request& request);

// Checks that `url` is an absolute http(s) URL with a host; the error is the reason.
Result<> CheckURL(const std::string& url);

}  // namespace orvel::http
