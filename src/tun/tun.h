// Removal of a TUN adapter left behind by the routing engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvel::logger {
class Logger;
}

namespace orvel::tun {

// The adapter name the routing engine uses.
inline constexpr std::string_view kAdapterName = "OrvelVPN";

// Removes the TUN adapter called `name`, if there is one (on Linux: deletes the network link of
// that name in the caller's network namespace). A missing adapter or a failed removal is not an
// error: always returns success. With `log`, says at info level how an adapter was removed and
// at warn level why it could not be. Blocks until done; safe from any thread.
Result<> RemoveAdapter(std::string_view name, logger::Logger* log = nullptr);

// The GUID under which the Wintun driver registers the adapter called `name`: the MD5 digest of
// "wintun" followed by the name, read as a Windows GUID, e.g. "abc" gives
// "{2A357B42-0873-86C3-5DD4-96E14C801D19}".
std::string WintunGUID(std::string_view name);

// The Wintun adapter's device instance identifier: "SWD\Wintun\" followed by its GUID.
std::string WintunInstanceID(std::string_view name);

// --- Windows: what the device tool's outcome means ---
//
// The system's device tool (pnputil) removes the adapter with "/remove-device", which Windows 10
// builds before 2004 (LTSC 2019 among them) and older systems do not know; there the tool fails
// with its usage, and the configuration manager's own removal is the way left.

// Exit statuses of pnputil that carry a meaning here.
inline constexpr std::uint32_t kToolRebootRequired = 3010;       // ERROR_SUCCESS_REBOOT_REQUIRED
inline constexpr std::uint32_t kToolNoSuchDevice = 0xE000020Bu;  // ERROR_NO_SUCH_DEVINST

enum class ToolVerdict {
  kRemoved,              // the tool removed the adapter
  kRemovedAfterRestart,  // removed; the system finishes it at the next restart
  kNoAdapter,            // the tool knows the device form and found no such adapter
  kUseConfigManager,     // the tool did not run, does not know the command, or failed
};

// The verdict on the tool's exit status; std::nullopt when the tool could not be started.
ToolVerdict JudgeToolExit(std::optional<std::uint32_t> exit_status);

// The verdict's text for the log ("removed by pnputil", ...), with the exit status where it
// matters.
std::string DescribeToolExit(std::optional<std::uint32_t> exit_status);

}  // namespace orvel::tun
