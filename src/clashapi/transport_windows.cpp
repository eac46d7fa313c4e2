// The Clash API client's transfers through WinHTTP (synchronous; the caller's cancellation and the
// request's time limit close the request handle, which ends a call in progress).
#include <windows.h>

#include <winhttp.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/win32.h"
#include "clashapi/transport.h"

namespace orvel::clashapi {
namespace {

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

struct InternetHandle {
  HINTERNET h = nullptr;
  ~InternetHandle() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};

struct CrackedURL {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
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
  if (out.path.empty()) out.path = L"/";
  return out;
}

}  // namespace

void GlobalInit() {}

Result<> ParseURL(const std::string& url) {
  auto cracked = Crack(url);
  if (!cracked) return Fail(cracked.error());
  return Ok();
}

Result<Client::Response> Transfer(const Context& ctx, const char* method, const std::string& url,
                                  const std::string* body, std::chrono::milliseconds timeout) {
  auto cracked = Crack(url);
  if (!cracked) return Fail(Wrap("create request", cracked.error()));
  const CrackedURL& target = *cracked;
  auto [limit, cancel_limit] = WithTimeout(ctx, timeout);

  InternetHandle session{::WinHttpOpen(L"orvel", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
  if (session.h == nullptr) {
    return Fail(Error("create request: cannot create an HTTP handle"));
  }
  int ms = static_cast<int>(timeout.count());
  ::WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
  InternetHandle connection{::WinHttpConnect(session.h, target.host.c_str(), target.port, 0)};
  if (connection.h == nullptr) return Fail(Error(WinHttpErrorText(::GetLastError())));
  std::wstring wide_method = win::Utf8ToWide(method);
  HINTERNET request = ::WinHttpOpenRequest(
      connection.h, wide_method.c_str(), target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
  if (request == nullptr) return Fail(Error(WinHttpErrorText(::GetLastError())));

  // The request handle is closed once: by the end of the caller's context or of the time limit
  // (which aborts a call in progress), or at the end of this function.
  std::mutex mu;  // guards request
  auto close_request = [&] {
    std::lock_guard lock(mu);
    if (request != nullptr) {
      ::WinHttpCloseHandle(request);
      request = nullptr;
    }
  };
  Client::Response response;
  DWORD failure = 0;
  {
    ContextCallback abort(limit, close_request);
    auto current = [&] {
      std::lock_guard lock(mu);
      return request;
    };
    const wchar_t* headers = body != nullptr ? L"Content-Type: application/json\r\n"
                                             : WINHTTP_NO_ADDITIONAL_HEADERS;
    DWORD body_size = body != nullptr ? static_cast<DWORD>(body->size()) : 0;
    void* body_data = body != nullptr ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA;
    HINTERNET r = current();
    if (r == nullptr ||
        !::WinHttpSendRequest(r, headers, body != nullptr ? static_cast<DWORD>(-1L) : 0,
                              body_data, body_size, body_size, 0) ||
        !::WinHttpReceiveResponse(r, nullptr)) {
      failure = ::GetLastError();
    }
    if (failure == 0) {
      DWORD status = 0, size = sizeof(status);
      if (!::WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                 WINHTTP_NO_HEADER_INDEX)) {
        failure = ::GetLastError();
      }
      response.status = static_cast<long>(status);
    }
    std::vector<char> buffer(16 * 1024);
    while (failure == 0) {
      DWORD got = 0;
      if (!::WinHttpReadData(r, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
        failure = ::GetLastError();
        break;
      }
      if (got == 0) break;
      if (response.body.size() < kMaxKeptBody) {
        response.body.append(buffer.data(),
                             std::min<std::size_t>(got, kMaxKeptBody - response.body.size()));
      }
    }
  }
  close_request();
  if (failure != 0 || ctx.Done() || limit.Done()) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (limit.Done() || failure == ERROR_WINHTTP_TIMEOUT) {
      return Failf("Client.Timeout exceeded ({} ms)", timeout.count());
    }
    return Fail(Error(WinHttpErrorText(failure)));
  }
  return response;
}

}  // namespace orvel::clashapi
