// A small Windows program that the Windows tests start as a child:
//   win_helper sleep <ms>             sleeps, then exits 0
//   win_helper echo-stdin             copies standard input to standard error, then sleeps
//   win_helper spawn <pid> <go>       once the file <go> exists, starts "win_helper sleep 600000",
//                                     writes that child's id to the file <pid>, then sleeps
//   win_helper exit <code>            exits with the code
//   win_helper /remove-device <id>    stands in for the device tool: creates the file named by
//                                     ORVEL_HELPER_STARTED, then exits 0 once the file named by
//                                     ORVEL_HELPER_GO exists; with ORVEL_HELPER_EXIT set, exits
//                                     at once with that status (a decimal number) instead
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int Spawn(const wchar_t* pid_file, const wchar_t* go_file) {
  while (::GetFileAttributesW(go_file) == INVALID_FILE_ATTRIBUTES) ::Sleep(10);
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command_line = std::wstring(L"\"") + self + L"\" sleep 600000";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi)) {
    return 3;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  FILE* f = ::_wfopen(pid_file, L"w");
  if (f == nullptr) return 4;
  std::fprintf(f, "%lu\n", pi.dwProcessId);
  std::fclose(f);
  ::Sleep(600000);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring mode = argv[1];
  if (mode == L"sleep" && argc >= 3) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == L"echo-stdin") {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stderr);
    std::fflush(stderr);
    ::Sleep(600000);
    return 0;
  }
  if (mode == L"spawn" && argc >= 4) return Spawn(argv[2], argv[3]);
  if (mode == L"/remove-device") {
    if (const wchar_t* code = _wgetenv(L"ORVEL_HELPER_EXIT")) {
      return static_cast<int>(std::wcstoul(code, nullptr, 10));
    }
    const wchar_t* started = _wgetenv(L"ORVEL_HELPER_STARTED");
    const wchar_t* go = _wgetenv(L"ORVEL_HELPER_GO");
    if (started == nullptr || go == nullptr) return 2;
    FILE* f = ::_wfopen(started, L"w");
    if (f == nullptr) return 4;
    std::fclose(f);
    while (::GetFileAttributesW(go) == INVALID_FILE_ATTRIBUTES) ::Sleep(10);
    return 0;
  }
  if (mode == L"exit" && argc >= 3) return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
  return 2;
}
