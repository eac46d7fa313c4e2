#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"

namespace orvel::app {

// The answer to a GET request: the final status (after redirects) and the body. When the body
// could not be read completely, body_error says why. When the body is larger than the caller's
// limit, too_large is set and the body holds at most the limit (reading stopped there).
struct HttpResponse {
  long status = 0;
  std::string body;
  bool body_failed = false;
  Error body_error;
  bool too_large = false;
};

// GET `url` with default headers, following redirects, all within `timeout` (connection,
// redirects and body), keeping at most `max_body` bytes of the body. Fails when no final response
// arrived; the error reads like `Get "<url>": <cause>`.
Result<HttpResponse> HttpGet(const std::string& url, std::chrono::seconds timeout,
                             std::size_t max_body);

}  // namespace orvel::app
