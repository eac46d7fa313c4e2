// The HTTP transfer under the Clash API client, one implementation per platform (libcurl on
// Linux, WinHTTP on Windows).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "clashapi/client.h"

namespace orvel::clashapi {

// Answers are kept up to this size for decoding; the rest is read and dropped.
inline constexpr std::size_t kMaxKeptBody = 1 << 20;

// Process-wide set-up of the HTTP library; any number of calls.
void GlobalInit();

// Checks that `url` is a well-formed absolute URL; the error is the parser's reason.
Result<> ParseURL(const std::string& url);

// One request without a proxy; `body`, when given, is sent as application/json, and `secret`,
// when not empty, as "Authorization: Bearer <secret>". The whole answer is read. Fails with the
// cause alone: the context's error when it ends first, "Client.Timeout exceeded (<n> ms)" when
// `timeout` passes, or the transport's reason.
Result<Client::Response> Transfer(const Context& ctx, const char* method, const std::string& url,
                                  const std::string* body, const std::string& secret,
                                  std::chrono::milliseconds timeout);

}  // namespace orvel::clashapi
