#include "app/http_get.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "base/quote.h"

namespace orvel::app {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  std::size_t max_body = 0;
  bool too_large = false;  // the body went beyond max_body: reading stopped
  std::string body;
  long header_status = 0;
  bool final_headers = false;  // the header block of a response that is not followed further
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.substr(0, 5) == "HTTP/") {
    transfer->final_headers = false;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    transfer->header_status = status;
    // Interim (1xx) answers and redirects that curl follows are not the final response.
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    transfer->final_headers = status >= 200 && !redirect;
  }
  return length;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // A body arrives only for the final response (curl skips the bodies of followed redirects).
  transfer->final_headers = true;
  const std::size_t length = size * count;
  if (length > transfer->max_body - transfer->body.size()) {
    // Not a byte more: a short count makes curl end the transfer.
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, length);
  return length;
}

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

Result<HttpResponse> HttpGet(const std::string& url, std::chrono::seconds timeout,
                             std::size_t max_body) {
  static std::once_flag init_once;
  std::call_once(init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return Failf("Get {}: curl_easy_init failed", Quote(url));
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.max_body = max_body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  // Only web addresses: no file://, ftp:// and the like, also not through a redirect.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A body announced larger than the limit is refused before it is read.
  curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));

  const CURLcode code = curl_easy_perform(curl.get());
  HttpResponse response;
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    return response;
  }
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    response.status = status != 0 ? status : transfer.header_status;
    response.body = std::move(transfer.body);
    response.too_large = true;
    return response;
  }
  const std::string cause = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  if (!transfer.final_headers) return Failf("Get {}: {}", Quote(url), cause);
  response.status = transfer.header_status;
  response.body = std::move(transfer.body);
  response.body_failed = true;
  response.body_error = Error(cause);
  return response;
}

}  // namespace orvel::app
