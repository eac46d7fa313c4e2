// Client of the routing engine's control API (the Clash API): readiness, routing mode and
// selector groups. Plain HTTP on the loopback interface; every request carries the API's secret
// as "Authorization: Bearer <secret>" when there is one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orvel::clashapi {

class Client {
 public:
  // `base_url` is scheme, host and port without a trailing slash ("http://127.0.0.1:9600").
  // `timeout` limits each request as a whole: connecting, sending, and reading the answer.
  // `secret` is the API's secret (none sent when empty).
  explicit Client(std::string base_url, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                  std::string secret = {});

  // GET /configs; success on any 2xx status.
  Result<> Ping(const Context& ctx) const;
  // PATCH /configs with {"mode":mode}, then reads the mode back and compares it byte for byte.
  Result<> SetMode(const Context& ctx, std::string_view mode) const;
  // PUT /proxies/<selector> with {"name":outbound}; success on any 2xx status.
  Result<> SelectOutbound(const Context& ctx, std::string_view selector,
                          std::string_view outbound) const;
  // GET /proxies/<selector>: the selector's current outbound ("now"); needs status 200.
  Result<std::string> GetCurrentSelection(const Context& ctx, std::string_view selector) const;

  const std::string& BaseURL() const { return base_url_; }

  struct Response {
    long status = 0;
    std::string body;
  };

 private:
  // GET /configs: the "mode" member; needs status 200.
  Result<std::string> getMode(const Context& ctx) const;
  // One request; an error when no response arrived. The whole body is always read.
  Result<Response> Do(const Context& ctx, const char* method, const std::string& url,
                      const std::string* body) const;

  std::string base_url_;
  std::chrono::milliseconds timeout_;
  std::string secret_;
};

}  // namespace orvel::clashapi
