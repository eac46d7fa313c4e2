// Work for the GTK main thread. GTK may only be used on the thread that runs its main loop; other
// threads hand their work over through here.
#pragma once

#include <functional>

namespace orvel::shell::ui {

// Marks the calling thread as the UI thread and opens the queue (before the main loop runs).
void Open();

// Runs `fn` on the UI thread: at once when called on it, otherwise queued for the main loop in
// the order of the calls. False (and `fn` dropped) when called from another thread after Close.
bool Post(std::function<void()> fn);

bool OnUiThread();

// After the main loop has ended (UI thread only): refuses work from other threads from now on and
// runs what is still queued.
void Close();

}  // namespace orvel::shell::ui
