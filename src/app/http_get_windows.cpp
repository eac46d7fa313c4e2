// Downloads through WinHTTP (http/transfer.h), through the system's proxy setting.
#include <utility>

#include "app/http_get.h"
#include "base/context.h"
#include "base/quote.h"
#include "http/transfer.h"

namespace orvel::app {

Result<HttpResponse> HttpGet(const std::string& url, std::chrono::seconds timeout) {
  http::Request request;
  request.url = url;
  request.timeout = timeout;
  request.proxy = http::ProxyUse::kSystem;
  auto result = http::Transfer(Context::Background(), request);
  if (!result) return Failf("Get {}: {}", Quote(url), result.error().error);
  HttpResponse response;
  response.status = result->status;
  response.body = std::move(result->body);
  if (result->body_failure) {
    response.body_failed = true;
    response.body_error = std::move(result->body_failure->error);
  }
  return response;
}

}  // namespace orvel::app
