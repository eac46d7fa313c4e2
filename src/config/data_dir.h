#pragma once

#include <filesystem>
#include <optional>

namespace orvel::config {

// The operating system's default per-machine data directory for Orvel VPN, without the
// ORVEL_DATA_DIR override (Linux: /var/lib/OrvelVPN; Windows: "OrvelVPN" under ProgramData).
std::filesystem::path PlatformDataDir();

// The folder of this user's own desktop log ("ui.log"): with ORVEL_DATA_DIR set, "logs" under it
// (tests and development, where one user owns everything); else a per-user folder, Linux
// $XDG_STATE_HOME/OrvelVPN/logs (default ~/.local/state/OrvelVPN/logs), Windows
// %LOCALAPPDATA%\OrvelVPN\logs. Not created here.
std::filesystem::path UserLogDir();
// The platform part of UserLogDir, without the ORVEL_DATA_DIR case.
std::filesystem::path PlatformUserLogDir();

// The group whose members may drive the service and read its files (Linux); its id, when the
// group exists. Always empty on Windows, where the installer's ACLs say who may read.
inline constexpr const char* kDesktopGroup = "orvel";
std::optional<unsigned> DesktopGroupId();

}  // namespace orvel::config
