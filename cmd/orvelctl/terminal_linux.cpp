/*
 * Answers the colour question by isatty alone, so a pipe or file gets none, and words the Linux
 * hints.
 */
#include <unistd.h>

#include "terminal.h"

namespace orvel::ctl {

bool StdoutIsColourTerminal() { return isatty(STDOUT_FILENO) == 1; }

const char* const kAccessHint =
    "add your account to the group orvel (sudo usermod -aG orvel $USER) and log in again";

const char* const kInstallHint = "install the orvel-vpn package";

}  // namespace orvel::ctl
