#pragma once

#include <filesystem>

namespace orvel::config {

// The operating system's default per-machine data directory for Orvel VPN, without the
// ORVEL_DATA_DIR override (Linux: /var/lib/OrvelVPN; Windows: "OrvelVPN" under ProgramData).
std::filesystem::path PlatformDataDir();

}  // namespace orvel::config
