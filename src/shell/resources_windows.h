// Resource ids of the desktop program's Windows resources (resources_windows.rc.in), shared by the
// resource script and the C++ code. Plain macros: the resource compiler reads this file too.
#pragma once

// The idle icon (the plain emblem). Also the program's own icon: Explorer shows the first icon
// group of an executable, and the window uses it.
#define ORVEL_IDI_APP 1
// The connected icon (the emblem with a green fill).
#define ORVEL_IDI_CONNECTED 2
