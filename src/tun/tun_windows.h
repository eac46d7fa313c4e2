// Windows only: removing a stale adapter with a given device tool (the system's pnputil in
// production; tests give a stand-in).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace orvel::tun {

// Runs `tool` with "/remove-device" and the adapter's device instance, and waits for it to end.
// Its output, its exit status and a failure to start it are not reported.
Result<> RemoveAdapterWith(const std::filesystem::path& tool, std::string_view name);

}  // namespace orvel::tun
