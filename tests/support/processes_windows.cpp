/*
 * Answers questions about processes from a toolhelp snapshot of the process list. The snapshot
 * shows a single moment, so ChildrenOf and RunningFrom ask Alive about each match before they
 * report it. Paths are compared in lower case and with backslashes, since Windows file names
 * normally ignore case.
 */
#include <windows.h>

#include <tlhelp32.h>

#include "base/win32.h"
#include "support/processes.h"

namespace orvel::test {
namespace fs = std::filesystem;

namespace {

std::string BaseName(const std::wstring& exe) {
  std::string name = fs::path(exe).stem().string();
  return name;
}

template <typename Fn>
void ForEachProcess(Fn fn) {
  win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set first.
  entry.dwSize = sizeof(entry);
  for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok;
       ok = ::Process32NextW(snapshot.get(), &entry)) {
    fn(entry);
  }
}

std::wstring ImagePath(DWORD pid) {
  win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  wchar_t buf[MAX_PATH * 2];
  // Goes in as the room in buf, in characters, and comes back as the length of the path without
  // its final null.
  DWORD size = static_cast<DWORD>(std::size(buf));
  if (!::QueryFullProcessImageNameW(process.get(), 0, buf, &size)) return {};
  return std::wstring(buf, size);
}

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(::towlower(c));
  return s;
}

}  // namespace

std::vector<Proc> ChildrenOf(int parent, bool) {
  std::vector<Proc> out;
  ForEachProcess([&](const PROCESSENTRY32W& entry) {
    if (static_cast<int>(entry.th32ParentProcessID) == parent &&
        Alive(static_cast<int>(entry.th32ProcessID))) {
      out.push_back({static_cast<int>(entry.th32ProcessID), BaseName(entry.szExeFile)});
    }
  });
  return out;
}

std::vector<Proc> RunningFrom(const fs::path& dir) {
  std::wstring prefix = Lower(fs::absolute(dir).make_preferred().wstring());
  // With the closing backslash, c:\ab does not match c:\a.
  if (!prefix.ends_with(L"\\")) prefix += L"\\";
  std::vector<Proc> out;
  ForEachProcess([&](const PROCESSENTRY32W& entry) {
    const std::wstring image =
        Lower(fs::path(ImagePath(entry.th32ProcessID)).make_preferred().wstring());
    if (!image.empty() && image.starts_with(prefix) &&
        Alive(static_cast<int>(entry.th32ProcessID))) {
      out.push_back({static_cast<int>(entry.th32ProcessID), BaseName(entry.szExeFile)});
    }
  });
  return out;
}

bool Alive(int pid) {
  win::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // A process object outlives its process while handles to it are open, so opening it proves
  // nothing; a zero wait that times out shows that it still runs. A process that cannot be opened
  // counts as not running.
  return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool KillNow(int pid) {
  win::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  return process && ::TerminateProcess(process.get(), 9);
}

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace orvel::test
