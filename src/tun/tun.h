// Removal of a TUN adapter left behind by the routing engine.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvel::tun {

// The adapter name the routing engine uses.
inline constexpr std::string_view kAdapterName = "OrvelVPN";

// Removes the TUN adapter called `name`, if there is one (on Linux: deletes the network link of
// that name in the caller's network namespace). A missing adapter or a failed removal is silent:
// always returns success. Blocks until done; safe from any thread.
Result<> RemoveAdapter(std::string_view name);

// The GUID under which the Wintun driver registers the adapter called `name`: the MD5 digest of
// "wintun" followed by the name, read as a Windows GUID, e.g. "abc" gives
// "{2A357B42-0873-86C3-5DD4-96E14C801D19}".
std::string WintunGUID(std::string_view name);

}  // namespace orvel::tun
