/*
 * Converts text between UTF-8 and UTF-16, fetches system error messages, looks up system functions
 * and builds command lines. The conversions call the system twice, first for the length and then
 * to fill a string of that size. ErrorText passes its result through WideToUtf8, and
 * BuildCommandLine quotes each part with QuoteArgument.
 */
#include "base/win32.h"

#include <fmt/format.h>

namespace orvel::win {

std::wstring Utf8ToWide(std::string_view text) {
  if (text.empty()) return {};
  // The input length is passed explicitly, so the count includes no terminator and the view need
  // not have one.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer and stores its address in buf, which is why a pointer to buf
  // is passed; LocalFree releases it. Inserts are ignored because no arguments are supplied for
  // placeholders such as %1.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf),
      0, nullptr);
  if (n == 0) {
    // No English text installed: the user's language, else the bare number.
    n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  if (n == 0 || buf == nullptr) return fmt::format("winapi error #{}", code);
  std::wstring_view text(buf, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  // Copied out before the buffer that the view points into is freed.
  std::string out = WideToUtf8(text);
  ::LocalFree(buf);
  if (out.empty()) return fmt::format("winapi error #{}", code);
  return out;
}

FARPROC BindSystemProc(const wchar_t* dll, const char* proc) {
  HMODULE module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return ::GetProcAddress(module, proc);
}

std::wstring QuoteArgument(std::wstring_view arg) {
  // An empty argument still needs quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  // Backslashes are literal except before a quote; there (and at the end, before the closing
  // quote) each one is doubled and the quote itself escaped.
  std::wstring out = L"\"";
  // Length of the current run of backslashes, held back until the next character shows whether
  // they must be doubled.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // One backslash before a quote becomes three: two for itself and one to escape the quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring BuildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  // The program comes first because the new process reads it as argv[0].
  std::wstring line = QuoteArgument(program);
  for (const std::wstring& a : args) {
    line.push_back(L' ');
    line += QuoteArgument(a);
  }
  return line;
}

}  // namespace orvel::win
