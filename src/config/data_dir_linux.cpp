#include "config/data_dir.h"

namespace orvel::config {

std::filesystem::path PlatformDataDir() { return "/var/lib/OrvelVPN"; }

}  // namespace orvel::config
