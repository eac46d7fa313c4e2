// What the stale adapter's removal makes of the device tool's exit status (Windows: pnputil, then
// the configuration manager when the tool could not do it).
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tun/tun.h"

namespace orvel::tun {
namespace {

TEST(TunRemovalTest, ToolExitStatusTable) {
  struct Case {
    std::optional<std::uint32_t> exit_status;
    ToolVerdict verdict;
    const char* text_part;
  };
  const Case cases[] = {
      {0, ToolVerdict::kRemoved, "removed by pnputil"},
      {3010, ToolVerdict::kRemovedAfterRestart, "next restart"},
      {0xE000020Bu, ToolVerdict::kNoAdapter, "no such adapter"},
      // pnputil before Windows 10 2004 does not know /remove-device and ends with a usage error.
      {1, ToolVerdict::kUseConfigManager, "exit status 1 (0x00000001)"},
      {87, ToolVerdict::kUseConfigManager, "exit status 87"},
      {5, ToolVerdict::kUseConfigManager, "exit status 5"},
      {0xE0000203u, ToolVerdict::kUseConfigManager, "0xE0000203"},
      {0xFFFFFFFFu, ToolVerdict::kUseConfigManager, "0xFFFFFFFF"},
      // The tool missing or not startable.
      {std::nullopt, ToolVerdict::kUseConfigManager, "could not be started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_status ? std::to_string(*c.exit_status) : "not started");
    EXPECT_EQ(JudgeToolExit(c.exit_status), c.verdict);
    const std::string text = DescribeToolExit(c.exit_status);
    EXPECT_NE(text.find(c.text_part), std::string::npos) << text;
  }
}

TEST(TunRemovalTest, InstanceIdentifier) {
  EXPECT_EQ(WintunInstanceID("abc"), "SWD\\Wintun\\{2A357B42-0873-86C3-5DD4-96E14C801D19}");
}

}  // namespace
}  // namespace orvel::tun
