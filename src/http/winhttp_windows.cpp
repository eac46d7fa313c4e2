// HTTP transfers through WinHTTP in synchronous mode. Redirects are followed here rather than by
// WinHTTP, so that where a redirect may lead is decided in one place.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/win32.h"
#include "http/transfer.h"

namespace orvel::http {
namespace {

constexpr int kMaxRedirects = 10;
constexpr const wchar_t* kUserAgent = L"orvel";

// WinHTTP's own codes (12xxx) have their texts in winhttp.dll.
std::string WinHttpErrorText(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                               reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n > 0 && buf != nullptr) {
      std::wstring_view text(buf, n);
      while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.remove_suffix(1);
      std::string out = win::WideToUtf8(text);
      ::LocalFree(buf);
      if (!out.empty()) return out;
    }
    return fmt::format("WinHTTP error {}", code);
  }
  return win::ErrorText(code);
}

// The last error of a failed WinHTTP call; never 0, so that a failure cannot read as success.
DWORD LastFailure() {
  DWORD code = ::GetLastError();
  return code != 0 ? code : ERROR_WINHTTP_INTERNAL_ERROR;
}

struct InternetHandle {
  HINTERNET h = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};

struct CrackedURL {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query; the fragment is not sent
};

Result<CrackedURL> Crack(const std::string& url) {
  std::wstring wide = win::Utf8ToWide(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  uc.dwSchemeLength = static_cast<DWORD>(-1);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (wide.empty() || !::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &uc)) {
    return Fail(Error(WinHttpErrorText(::GetLastError())));
  }
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) {
    return Fail(Error("unsupported scheme"));
  }
  if (uc.dwHostNameLength == 0) return Fail(Error("no host"));
  CrackedURL out;
  out.secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
  out.host.assign(uc.lpszHostName, uc.dwHostNameLength);
  out.port = uc.nPort;
  out.path.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
  out.path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (auto hash = out.path.find(L'#'); hash != std::wstring::npos) out.path.erase(hash);
  if (out.path.empty()) out.path = L"/";
  return out;
}

// The scheme of an absolute URL in lower case ("https"); empty for a relative reference.
std::string SchemeOf(std::string_view url) {
  std::string scheme;
  for (char c : url) {
    if (c == ':') return scheme;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (scheme.empty() || !later)) return "";
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return "";
}

// Drops "." and ".." segments from an absolute path, as a browser does.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  auto drop_last = [&out] {
    auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last();
    } else if (in == "/..") {
      in = "/";
      drop_last();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      auto next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// The absolute URL that the Location `ref` names, seen from `base` (an absolute http(s) URL).
std::string ResolveReference(std::string_view base, std::string_view ref) {
  if (!SchemeOf(ref).empty()) return std::string(ref);
  base = base.substr(0, base.find('#'));
  const auto scheme_end = base.find("://");
  if (ref.starts_with("//")) return fmt::format("{}:{}", base.substr(0, scheme_end), ref);
  auto path_start = base.find_first_of("/?", scheme_end + 3);
  if (path_start == std::string_view::npos) path_start = base.size();
  const std::string_view origin = base.substr(0, path_start);
  std::string_view base_path = base.substr(path_start);
  base_path = base_path.substr(0, base_path.find('?'));
  if (base_path.empty()) base_path = "/";

  const auto ref_path_end = std::min(ref.find_first_of("?#"), ref.size());
  const std::string_view ref_path = ref.substr(0, ref_path_end);
  const std::string_view ref_rest = ref.substr(ref_path_end);
  if (ref_path.empty()) {
    // Only a query (or fragment): the same path, the new query (or the old one).
    if (ref_rest.starts_with("?")) return fmt::format("{}{}{}", origin, base_path, ref_rest);
    return std::string(base);
  }
  std::string merged;
  if (ref_path.starts_with("/")) {
    merged = ref_path;
  } else {
    merged = base_path.substr(0, base_path.rfind('/') + 1);
    merged += ref_path;
  }
  return fmt::format("{}{}{}", origin, RemoveDotSegments(merged), ref_rest);
}

bool IsRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A response header as text; nullopt when the response has none.
std::optional<std::wstring> QueryHeader(HINTERNET request, DWORD info) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (!::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

// The body length the response announces, when it announces one by Content-Length alone (a
// chunked body ends by its own framing, which WinHTTP checks).
std::optional<std::uint64_t> AnnouncedLength(HINTERNET request) {
  if (QueryHeader(request, WINHTTP_QUERY_TRANSFER_ENCODING)) return std::nullopt;
  auto value = QueryHeader(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!value) return std::nullopt;
  const std::string text = win::WideToUtf8(*value);
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// The request handle of the hop in progress. The end of the caller's context or of the time limit
// closes it from another thread, which aborts a WinHTTP call in progress; after that no further
// request is taken.
class CurrentRequest {
 public:
  CurrentRequest() = default;
  CurrentRequest(const CurrentRequest&) = delete;
  CurrentRequest& operator=(const CurrentRequest&) = delete;
  ~CurrentRequest() { Close(); }

  // Makes `request` the current one; false, with `request` closed, once aborted.
  bool Adopt(HINTERNET request) {
    std::lock_guard lock(mu_);
    if (aborted_) {
      ::WinHttpCloseHandle(request);
      return false;
    }
    request_ = request;
    return true;
  }
  // The current request; nullptr once closed.
  HINTERNET Get() {
    std::lock_guard lock(mu_);
    return request_;
  }
  void Close() {
    std::lock_guard lock(mu_);
    CloseLocked();
  }
  void Abort() {
    std::lock_guard lock(mu_);
    aborted_ = true;
    CloseLocked();
  }

 private:
  void CloseLocked() {
    if (request_ != nullptr) {
      ::WinHttpCloseHandle(request_);
      request_ = nullptr;
    }
  }

  std::mutex mu_;
  HINTERNET request_ = nullptr;  // guarded by mu_
  bool aborted_ = false;         // guarded by mu_
};

HINTERNET OpenSession(ProxyUse proxy) {
  if (proxy == ProxyUse::kNone) {
    return ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, 0);
  }
  // The automatic proxy (which follows the user's settings) exists from Windows 8.1 on; before,
  // WinHttpOpen refuses it and WinHTTP's own proxy setting is used.
  HINTERNET session = ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session != nullptr) return session;
  return ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, 0);
}

// Sends the request and waits for the response's headers; 0 or the failure's code.
DWORD SendAndReceive(HINTERNET request, const std::optional<std::string_view>& body,
                     const std::string& bearer_token) {
  std::wstring header_text;
  if (body) header_text += L"Content-Type: application/json\r\n";
  if (!bearer_token.empty()) {
    header_text += L"Authorization: Bearer " + win::Utf8ToWide(bearer_token) + L"\r\n";
  }
  const wchar_t* headers =
      header_text.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_text.c_str();
  const DWORD headers_length = header_text.empty() ? 0 : static_cast<DWORD>(-1L);
  const DWORD size = body ? static_cast<DWORD>(body->size()) : 0;
  void* data = body ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA;
  if (!::WinHttpSendRequest(request, headers, headers_length, data, size, size, 0) ||
      !::WinHttpReceiveResponse(request, nullptr)) {
    return LastFailure();
  }
  return 0;
}

std::unexpected<Failure> Failed(FailureKind kind, Error error) {
  return std::unexpected(Failure{kind, std::move(error)});
}

}  // namespace

Result<> CheckURL(const std::string& url) {
  auto cracked = Crack(url);
  if (!cracked) return Fail(cracked.error());
  return Ok();
}

std::expected<Response, Failure> Transfer(const Context& ctx, const Request& request) {
  auto first = Crack(request.url);
  if (!first) return Failed(FailureKind::kInvalidRequest, first.error());
  auto [limit, cancel_limit] = WithTimeout(ctx, request.timeout);

  InternetHandle session(OpenSession(request.proxy));
  if (session.h == nullptr) {
    return Failed(FailureKind::kInvalidRequest, Error("cannot create an HTTP handle"));
  }
  // WinHTTP's own limits per step back up the limit for the whole transfer (0 would mean none).
  const int step_limit = static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(request.timeout.count(), 1, INT_MAX));
  ::WinHttpSetTimeouts(session.h, step_limit, step_limit, step_limit, step_limit);

  // Declared before the callback that may abort it, so that it outlives the callback.
  CurrentRequest current;
  ContextCallback abort(limit, [&current] { current.Abort(); });

  // The cause of a failed WinHTTP call: the end of the caller's context comes first, then the time
  // limit, then WinHTTP's reason.
  auto failure_of = [&](DWORD code) {
    if (ctx.Done()) return Failure{FailureKind::kCanceled, ctx.Err()};
    if (limit.Done() || code == ERROR_WINHTTP_TIMEOUT) {
      return Failure{FailureKind::kTimedOut,
                     Errorf("timed out after {} ms", request.timeout.count())};
    }
    return Failure{FailureKind::kTransport, Error(WinHttpErrorText(code))};
  };

  std::string url = request.url;
  CrackedURL target = std::move(*first);
  std::wstring method = win::Utf8ToWide(request.method);
  std::optional<std::string_view> body = request.json_body;
  for (int redirects = 0;; ++redirects) {
    InternetHandle connection(::WinHttpConnect(session.h, target.host.c_str(), target.port, 0));
    if (connection.h == nullptr) return std::unexpected(failure_of(LastFailure()));
    // The request is closed before its connection, on every way out of this hop.
    struct CloseRequest {
      CurrentRequest& current;
      ~CloseRequest() { current.Close(); }
    } close_request{current};

    HINTERNET opened = ::WinHttpOpenRequest(
        connection.h, method.c_str(), target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
    if (opened == nullptr) return std::unexpected(failure_of(LastFailure()));
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    if (!::WinHttpSetOption(opened, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                            sizeof(no_redirects))) {
      const DWORD code = LastFailure();
      ::WinHttpCloseHandle(opened);
      return std::unexpected(failure_of(code));
    }
    if (!current.Adopt(opened)) {
      return std::unexpected(failure_of(ERROR_WINHTTP_OPERATION_CANCELLED));
    }
    HINTERNET r = current.Get();
    if (r == nullptr) return std::unexpected(failure_of(ERROR_WINHTTP_OPERATION_CANCELLED));
    if (DWORD code = SendAndReceive(r, body, request.bearer_token); code != 0) {
      return std::unexpected(failure_of(code));
    }
    DWORD status = 0;
    DWORD status_size = sizeof(status);
    if (!::WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return std::unexpected(failure_of(LastFailure()));
    }

    if (IsRedirect(status)) {
      if (auto location = QueryHeader(r, WINHTTP_QUERY_LOCATION)) {
        if (redirects == kMaxRedirects) {
          return Failed(FailureKind::kRedirect,
                        Errorf("stopped after {} redirects", kMaxRedirects));
        }
        std::string next = ResolveReference(url, win::WideToUtf8(*location));
        const std::string scheme = SchemeOf(next);
        if (scheme != "http" && scheme != "https") {
          return Failed(
              FailureKind::kRedirect,
              Errorf("redirect to {} refused: only http and https are followed", Quote(next)));
        }
        auto cracked = Crack(next);
        if (!cracked) {
          return Failed(FailureKind::kRedirect,
                        Errorf("redirect to {}: {}", Quote(next), cracked.error()));
        }
        if (target.secure && !cracked->secure) {
          return Failed(FailureKind::kRedirect,
                        Errorf("redirect from https to {} refused", Quote(next)));
        }
        if (status == 301 || status == 302 || status == 303) {
          if (method != L"HEAD") method = L"GET";
          body.reset();
        }
        url = std::move(next);
        target = std::move(*cracked);
        continue;
      }
    }

    // The final response: its body, kept up to the cap and read to its end.
    Response response;
    response.status = static_cast<long>(status);
    const bool bodyless = method == L"HEAD" || status < 200 || status == 204 || status == 304;
    const std::optional<std::uint64_t> announced = bodyless ? std::nullopt : AnnouncedLength(r);
    std::uint64_t received = 0;
    DWORD code = 0;
    std::vector<char> buffer(16 * 1024);
    for (;;) {
      DWORD got = 0;
      if (!::WinHttpReadData(r, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
        code = LastFailure();
        break;
      }
      if (got == 0) break;
      received += got;
      if (response.body.size() < request.max_kept_body) {
        response.body.append(buffer.data(), std::min<std::size_t>(
                                                got, request.max_kept_body - response.body.size()));
      }
    }
    current.Close();
    if (code != 0 || ctx.Done() || limit.Done()) {
      response.body_failure = failure_of(code);
    } else if (announced && received < *announced) {
      response.body_failure = Failure{
          FailureKind::kTransport,
          Errorf("connection closed after {} of {} bytes of the body", received, *announced)};
    }
    return response;
  }
}

}  // namespace orvel::http
