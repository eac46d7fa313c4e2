// On Windows the installer makes the data directory and sets its owner and rights (ACLs); the
// service only makes a folder that is missing, inheriting those rights.
#include <system_error>

#include "program.h"

namespace orvel::service_main {

Result<> PrepareDataDir(const std::filesystem::path& base_dir) {
  std::error_code ec;
  for (const char* name : {"logs", "private"})
    std::filesystem::create_directories(base_dir / name, ec);
  return Ok();
}

}  // namespace orvel::service_main
