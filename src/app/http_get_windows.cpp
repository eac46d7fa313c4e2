// Downloads through WinHTTP (http/transfer.h), through the system's proxy setting.
#include <cstddef>
#include <limits>
#include <utility>

#include "app/http_get.h"
#include "base/context.h"
#include "base/quote.h"
#include "http/transfer.h"

namespace orvel::app {

Result<HttpResponse> HttpGet(const std::string& url, std::chrono::seconds timeout,
                             std::size_t max_body) {
  http::Request request;
  request.url = url;
  request.timeout = timeout;
  request.proxy = http::ProxyUse::kSystem;
  // One byte beyond the limit tells that the body is larger. WinHTTP reads the rest of the body
  // and drops it (within the time limit); it is never kept.
  request.max_kept_body =
      max_body < std::numeric_limits<std::size_t>::max() ? max_body + 1 : max_body;
  auto result = http::Transfer(Context::Background(), request);
  if (!result) return Failf("Get {}: {}", Quote(url), result.error().error);
  HttpResponse response;
  response.status = result->status;
  response.body = std::move(result->body);
  if (response.body.size() > max_body) {
    response.body.resize(max_body);
    response.too_large = true;
    return response;
  }
  if (result->body_failure) {
    response.body_failed = true;
    response.body_error = std::move(result->body_failure->error);
  }
  return response;
}

}  // namespace orvel::app
