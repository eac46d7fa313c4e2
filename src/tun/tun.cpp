/*
 * Derives a Wintun adapter's identifiers from its name and interprets the device tool's exit
 * status. The instance identifier embeds the GUID, so both follow from the name alone. The log
 * text is chosen from the verdict itself, so wording and decision agree.
 */
#include "tun/tun.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "tun/md5.h"

namespace orvel::tun {

std::string WintunGUID(std::string_view name) {
  std::string input = "wintun";
  input.append(name);
  const std::array<unsigned char, 16> d = Md5(input);
  // A GUID in memory: Data1 (32 bits), Data2 and Data3 (16 bits each) little-endian, then
  // Data4's eight bytes in order.
  std::uint32_t data1 = d[0] | d[1] << 8 | d[2] << 16 | static_cast<std::uint32_t>(d[3]) << 24;
  // For "abc" the digest bytes 73 08 become 0873 here, and C3 86 become 86C3 in the next field.
  unsigned data2 = d[4] | d[5] << 8;
  unsigned data3 = d[6] | d[7] << 8;
  // The doubled braces print as single ones, and the fixed widths keep leading zeros.
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     data1, data2, data3, d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

std::string WintunInstanceID(std::string_view name) { return "SWD\\Wintun\\" + WintunGUID(name); }

ToolVerdict JudgeToolExit(std::optional<std::uint32_t> exit_status) {
  if (!exit_status) return ToolVerdict::kUseConfigManager;
  switch (*exit_status) {
    case 0:
      return ToolVerdict::kRemoved;
    case kToolRebootRequired:
      return ToolVerdict::kRemovedAfterRestart;
    case kToolNoSuchDevice:
      return ToolVerdict::kNoAdapter;
    default:
      // Usage errors of a tool without "/remove-device", a refusal, anything else.
      return ToolVerdict::kUseConfigManager;
  }
}

std::string DescribeToolExit(std::optional<std::uint32_t> exit_status) {
  if (!exit_status) return "pnputil could not be started";
  switch (JudgeToolExit(exit_status)) {
    case ToolVerdict::kRemoved:
      return "removed by pnputil";
    case ToolVerdict::kRemovedAfterRestart:
      return "removed by pnputil (finished at the next restart)";
    case ToolVerdict::kNoAdapter:
      return "pnputil found no such adapter";
    case ToolVerdict::kUseConfigManager:
      break;
  }
  // Only a status that is present gets this far, as the empty case returned above; 5 reads as "5
  // (0x00000005)".
  return fmt::format("pnputil /remove-device failed with exit status {} (0x{:08X})", *exit_status,
                     *exit_status);
}

}  // namespace orvel::tun
