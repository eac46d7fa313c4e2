#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace orvel::app {

// The answer to a GET request: the final status (after redirects) and the body. When the body
// could not be read completely, body_error says why.
struct HttpResponse {
  long status = 0;
  std::string body;
  bool body_failed = false;
  Error body_error;
};

// GET `url` with default headers, following redirects, all within `timeout` (connection,
// redirects and body). Fails when no final response arrived; the error reads like
// `Get "<url>": <cause>`.
Result<HttpResponse> HttpGet(const std::string& url, std::chrono::seconds timeout);

}  // namespace orvel::app
