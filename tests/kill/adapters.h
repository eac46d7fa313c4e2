// A network link left behind as a killed engine would leave its adapter.
#pragma once

#include <string>

namespace orvel::killtest {

// Makes a network link named `name`, as the adapter of an engine that was killed stays behind;
// false where the test cannot make one (no privilege, or no such facility).
bool MakeStaleAdapter(const std::string& name);
// Whether a network link named `name` exists.
bool AdapterExists(const std::string& name);

}  // namespace orvel::killtest
