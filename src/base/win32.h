// Small helpers for the Windows implementations (*_windows.cpp): text conversion between UTF-8 and
// UTF-16, system error texts, owned handles and functions bound by name at run time.
// Windows only.
#pragma once

#ifndef _WIN32
#error "base/win32.h is for Windows builds only"
#endif

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvel::win {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// The system's text for a Win32 error code, without its final line end ("The data is invalid.");
// "winapi error #<code>" when the system has none.
std::string ErrorText(DWORD code);
inline Error SystemError(DWORD code) { return Error(ErrorText(code)); }
// The calling thread's last error as an Error.
inline Error LastError() { return SystemError(::GetLastError()); }

// A kernel handle closed on destruction. Holds nullptr or INVALID_HANDLE_VALUE when empty.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void Reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Binds `proc` of the system library `dll` (loaded from the system folder only); nullptr with the
// last error set when either is missing. The library stays loaded for the life of the process.
FARPROC BindSystemProc(const wchar_t* dll, const char* proc);

template <typename Fn>
Fn BindSystemFunction(const wchar_t* dll, const char* proc) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(BindSystemProc(dll, proc)));
}

// One Windows command-line argument, quoted the way CommandLineToArgvW and the C runtime split it.
std::wstring QuoteArgument(std::wstring_view arg);
// The command line for CreateProcessW: each argument quoted where needed, separated by spaces.
std::wstring BuildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args);

}  // namespace orvel::win
