#include "shell/ui_thread_linux.h"

#include <glib.h>

#include <mutex>
#include <thread>

namespace orvel::shell::ui {

namespace {

std::mutex mu;  // guards ui_thread and closed
std::thread::id ui_thread;
bool closed = true;

gboolean RunQueued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void DeleteQueued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void Open() {
  std::lock_guard lock(mu);
  ui_thread = std::this_thread::get_id();
  closed = false;
}

bool OnUiThread() {
  std::lock_guard lock(mu);
  return std::this_thread::get_id() == ui_thread;
}

bool Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    if (std::this_thread::get_id() != ui_thread) {
      if (closed) return false;
      // An idle source is always queued; g_main_context_invoke would run the work on this thread
      // when the loop happens not to own its context at the moment.
      GSource* source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(source, RunQueued, new std::function<void()>(std::move(fn)),
                            DeleteQueued);
      g_source_attach(source, g_main_context_default());
      g_source_unref(source);
      return true;
    }
  }
  fn();
  return true;
}

void Close() {
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  // Bounded, in case some source stays ready for ever.
  for (int i = 0; i < 10000 && g_main_context_pending(nullptr); ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
}

}  // namespace orvel::shell::ui
