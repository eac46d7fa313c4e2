// orvel-vpn-window: the window of the desktop program orvel-vpn (Linux), with the page in a web
// view. orvel-vpn starts it when its window is shown, with its end of the window channel as
// descriptor 3, and ends it a while after the window was hidden. It takes no arguments and is not
// meant to be started by hand.
#include "shell/web_window.h"

int main() { return orvel::shell::RunWebWindow(orvel::shell::kWindowChannelFd); }
