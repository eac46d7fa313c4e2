// Windows only: removing a stale adapter with a given device tool (the system's pnputil in
// production; tests give a stand-in), then through the configuration manager when the tool could
// not do it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace orvel::logger {
class Logger;
}

namespace orvel::tun {

// Runs `tool` with "/remove-device" and the adapter's device instance and waits for it to end;
// its exit status, or std::nullopt when it could not be started. Its output is discarded.
std::optional<std::uint32_t> RunRemovalTool(const std::filesystem::path& tool,
                                            std::string_view name);

// How the configuration manager's removal went.
enum class ConfigManagerOutcome {
  kRemoved,
  kNoAdapter,    // no device with the adapter's instance identifier
  kUnavailable,  // cfgmgr32.dll or its functions could not be loaded
  kFailed,       // found, but the removal failed or was vetoed
};

// Removes the adapter through CM_Locate_DevNodeW and CM_Query_And_Remove_SubTreeW, loaded at run
// time from the system's cfgmgr32.dll; `detail` gets the reason of a failure.
ConfigManagerOutcome RemoveWithConfigManager(std::string_view name, std::string* detail);

// RunRemovalTool with `tool` (RemoveAdapter first asks the configuration manager whether anything
// is known under the adapter's identifier, and runs nothing when not), then the configuration
// manager when the tool's verdict asks for it (JudgeToolExit); logs the way that worked, or why
// neither did. Always succeeds.
Result<> RemoveAdapterWith(const std::filesystem::path& tool, std::string_view name,
                           logger::Logger* log = nullptr);

}  // namespace orvel::tun
