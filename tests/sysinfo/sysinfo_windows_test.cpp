// The OS version against the system's own version record.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/win32.h"
#include "support/helpers_windows.h"
#include "support/processes.h"
#include "sysinfo/sysinfo.h"

using namespace std::chrono_literals;

namespace orvel {
namespace {

using test::UnderWine;

TEST(OSVersionWindowsTest, MajorMinorBuild) {
  std::string version = sysinfo::OSVersion();
  std::smatch m;
  // Has to be an assertion that ends the test: without a match the groups are empty, and std::stoi
  // throws on an empty text.
  ASSERT_TRUE(std::regex_match(version, m, std::regex(R"((\d+)\.(\d+)\.(\d+))"))) << version;
  EXPECT_GE(std::stoi(m[1]), 6) << version;
  EXPECT_GT(std::stoi(m[3]), 0) << version;
  // The same numbers as the system's own version record.
  OSVERSIONINFOW vi{};
  // RtlGetVersion expects the structure's size to be filled in before the call.
  vi.dwOSVersionInfoSize = sizeof(vi);
  using Fn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // Looked up at run time in ntdll.dll, which is loaded in each Windows process. RtlGetVersion
  // reports the real version, whereas GetVersionEx depends on the program's manifest.
  auto rtl = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(rtl, nullptr);
  // Zero is the success status, so the fields compared below are filled in.
  ASSERT_EQ(rtl(&vi), 0);
  EXPECT_EQ(version,
            fmt::format("{}.{}.{}", vi.dwMajorVersion, vi.dwMinorVersion, vi.dwBuildNumber));
  std::printf("OSVersion: %s\n", version.c_str());
}

}  // namespace
}  // namespace orvel
