// The Clash API client's transfers through WinHTTP (http/transfer.h), directly, never through a
// proxy.
#include "clashapi/transport.h"

#include "http/transfer.h"

namespace orvel::clashapi {

void GlobalInit() {}

Result<> ParseURL(const std::string& url) { return http::CheckURL(url); }

Result<Client::Response> Transfer(const Context& ctx, const char* method, const std::string& url,
                                  const std::string* body, const std::string& secret,
                                  std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = method;
  request.url = url;
  if (body != nullptr) request.json_body = *body;
  request.bearer_token = secret;
  request.timeout = timeout;
  request.proxy = http::ProxyUse::kNone;
  request.max_kept_body = kMaxKeptBody;

  // The whole answer is needed: a body cut short fails the call like any other failure.
  auto cause = [&](const http::Failure& failure) {
    switch (failure.kind) {
      case http::FailureKind::kInvalidRequest:
        return Wrap("create request", failure.error);
      case http::FailureKind::kTimedOut:
        return Errorf("Client.Timeout exceeded ({} ms)", timeout.count());
      default:  // the context's error, or the transport's reason
        return failure.error;
    }
  };
  auto result = http::Transfer(ctx, request);
  if (!result) return Fail(cause(result.error()));
  if (result->body_failure) return Fail(cause(*result->body_failure));
  return Client::Response{.status = result->status, .body = std::move(result->body)};
}

}  // namespace orvel::clashapi
