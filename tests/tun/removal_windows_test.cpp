// The stale adapter's removal on Windows: the device tool's exit status as the removal reads it,
// and what follows from it (the configuration manager after a failed tool), with a stand-in for
// the tool that exits with a given status.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "base/win32.h"
#include "logger/logger.h"
#include "process/find_binary.h"
#include "support/temp_dir.h"
#include "tun/tun.h"
#include "tun/tun_windows.h"

namespace orvel::tun {
namespace {

std::filesystem::path Helper() {
  return std::filesystem::current_path() / "tests" / "orvel_win_helper.exe";
}

// The stand-in exits at once with `code` (a Windows exit status, 32 bits).
void ToolExitsWith(std::uint32_t code) {
  ::SetEnvironmentVariableW(L"ORVEL_HELPER_EXIT", std::to_wstring(code).c_str());
}

// A logger whose lines (all levels) land in `out`.
logger::LoggerPtr CapturingLogger(std::ostringstream& out) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out, true);
  sink->set_pattern("%l %v");
  auto impl = std::make_shared<spdlog::logger>("tun-test", sink);
  impl->set_level(spdlog::level::debug);
  return std::make_shared<logger::Logger>(impl);
}

TEST(TunRemovalWindowsTest, ToolExitStatusArrivesWhole) {
  ASSERT_TRUE(std::filesystem::exists(Helper())) << Helper();
  for (std::uint32_t code : {0u, 1u, 87u, 3010u, 0xE000020Bu}) {
    SCOPED_TRACE(code);
    ToolExitsWith(code);
    EXPECT_EQ(RunRemovalTool(Helper(), "OrvelVPN"), std::optional<std::uint32_t>(code));
  }
  ::SetEnvironmentVariableW(L"ORVEL_HELPER_EXIT", nullptr);
  EXPECT_EQ(RunRemovalTool(Helper().parent_path() / "no-such-tool.exe", "OrvelVPN"), std::nullopt);
}

TEST(TunRemovalWindowsTest, WhatEachToolOutcomeLogs) {
  ASSERT_TRUE(std::filesystem::exists(Helper())) << Helper();
  struct Case {
    std::optional<std::uint32_t> exit_status;  // nullopt: the tool is missing
    const char* want;                          // a part of the log
    bool config_manager;                       // the configuration manager was asked
  };
  const Case cases[] = {
      {0, "info Stale adapter OrvelVPN: removed by pnputil", false},
      {3010, "removed by pnputil (finished at the next restart)", false},
      {0xE000020Bu, "debug Stale adapter OrvelVPN: pnputil found no such adapter", false},
      // A pnputil without /remove-device (Windows 10 before 2004): the configuration manager.
      {1, "pnputil /remove-device failed with exit status 1", true},
      {std::nullopt, "pnputil could not be started", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::ostringstream out;
    auto log = CapturingLogger(out);
    std::filesystem::path tool = Helper();
    if (c.exit_status) {
      ToolExitsWith(*c.exit_status);
    } else {
      tool = Helper().parent_path() / "no-such-tool.exe";
    }
    EXPECT_TRUE(RemoveAdapterWith(tool, "OrvelVPN", log.get()));
    const std::string text = out.str();
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    // After a failed tool the log says what the configuration manager made of it: no adapter
    // (debug), or why it could not remove one (warn). Never a removal claimed without one.
    const bool asked = text.find("none present") != std::string::npos ||
                       text.find("not removed") != std::string::npos ||
                       text.find("removed by the configuration manager") != std::string::npos;
    EXPECT_EQ(asked, c.config_manager) << text;
  }
  ::SetEnvironmentVariableW(L"ORVEL_HELPER_EXIT", nullptr);
}

}  // namespace
}  // namespace orvel::tun

namespace orvel {
namespace {

using namespace std::chrono_literals;

TEST(TunWindowsTest, WintunGuidAndSilentRemoval) {
  EXPECT_EQ(tun::WintunGUID("abc"), "{2A357B42-0873-86C3-5DD4-96E14C801D19}");
  EXPECT_EQ(tun::WintunGUID("OrvelVPN").size(), 38u);
  // No such adapter exists here (and wine has no pnputil): removal is silent either way.
  auto removed = tun::RemoveAdapter("OrvelVPN");
  EXPECT_TRUE(removed);
}

// The device tool runs as any other child: it inherits its standard handles only, so it cannot hold
// an end of another child's pipe open (which would keep that child's reader from seeing the end).
TEST(TunWindowsTest, DeviceToolInheritsNoOtherHandle) {
  const test::TempDir scratch("tun");
  const auto dir = scratch.path();
  const auto started = dir / "started";
  const auto go = dir / "go";
  std::filesystem::remove(started);
  std::filesystem::remove(go);
  // A pipe whose write end is inheritable, as a child's standard error is while it is started.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &sa, 0));
  win::UniqueHandle reader(read_end);
  win::UniqueHandle writer(write_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  // The helper stands in for the device tool: it reports its start, then waits for "go".
  const auto helper = std::filesystem::current_path() / "tests" / "orvel_win_helper.exe";
  ASSERT_TRUE(std::filesystem::exists(helper)) << helper;
  ::SetEnvironmentVariableW(L"ORVEL_HELPER_STARTED", started.wstring().c_str());
  ::SetEnvironmentVariableW(L"ORVEL_HELPER_GO", go.wstring().c_str());
  std::thread removal([&] { (void)tun::RemoveAdapterWith(helper, "OrvelVPN"); });
  for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i) ::Sleep(10);
  const bool ran = std::filesystem::exists(started);
  EXPECT_TRUE(ran) << "the tool did not start";

  // With our write end closed, the pipe is broken unless the running tool holds a copy.
  writer.Reset();
  DWORD available = 0;
  const BOOL open = ::PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr);
  const DWORD error = ::GetLastError();
  { std::ofstream(go).put('x'); }
  removal.join();
  if (ran) {
    EXPECT_FALSE(open) << "the device tool holds the pipe's write end";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  }
}

}  // namespace
}  // namespace orvel
