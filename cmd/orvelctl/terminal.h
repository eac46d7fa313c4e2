// What orvelctl needs to know about the terminal and the system it runs on.
#pragma once

#include <string>

namespace orvel::ctl {

// Whether standard output is a terminal that shows ANSI colours (on Windows this also switches the
// console to virtual-terminal processing).
bool StdoutIsColourTerminal();

// What a user who may not use the data directory or the service should do, as one sentence.
extern const char* const kAccessHint;

// What to do when the service is not installed.
extern const char* const kInstallHint;

}  // namespace orvel::ctl
