// The operating system's version as text, for log banners and the routing configuration.
#pragma once

#include <string>
#include <string_view>

namespace orvel::sysinfo {

// The OS version as "major.minor.build" (on Linux the kernel's major.minor.patch); "0" when it
// cannot be read. Never fails; safe from any thread.
std::string OSVersion();

// The operating system's name for banners: "Windows" or "Linux".
const char* OSName();
// The processor architecture this program was built for: "amd64", "arm64", "386", "arm" or
// "unknown".
const char* ArchName();

// "major.minor.patch" from a kernel release such as "6.1.0-18-amd64" or "5.15"; a missing patch
// reads as 0; "0" when the release does not begin with major.minor.
std::string ParseKernelRelease(std::string_view release);

}  // namespace orvel::sysinfo
