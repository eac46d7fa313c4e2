// The window process of the desktop program (Linux): the GTK window with the page in a WebKitGTK
// web view. The program starts it when its window is shown and ends it a while after the window
// was hidden (desktop_shell_linux.cpp); the two talk over the window channel (window_channel.h).
#pragma once

namespace orvel::shell {

// The descriptor on which the program hands the window process its end of the channel.
inline constexpr int kWindowChannelFd = 3;

// Shows the window with the page until the program closes the channel; the exit status of the
// window process. Without a channel (started by hand) it says so and returns 2.
int RunWebWindow(int channel_fd);

}  // namespace orvel::shell
