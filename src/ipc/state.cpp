#include "ipc/state.h"

#include <fmt/format.h>

namespace orvel {

std::string StateString(int state) {
  switch (state) {
    case 0: return "idle";
    case 1: return "starting";
    case 2: return "running";
    case 3: return "stopping";
    case 4: return "failed";
    default: return fmt::format("unknown({})", state);
  }
}

}  // namespace orvel
