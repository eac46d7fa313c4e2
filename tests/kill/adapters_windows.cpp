#include "adapters.h"

namespace orvel::killtest {

// Wintun adapters cannot be made under wine.
bool MakeStaleAdapter(const std::string&) { return false; }
bool AdapterExists(const std::string&) { return false; }

}  // namespace orvel::killtest
