// One end of the window channel (window_channel.h) on the GLib main loop: lines are read as they
// arrive and handed on one by one; writes never block the loop (what the socket does not take at
// once waits for it). UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <glib.h>

#include "shell/window_channel.h"

namespace orvel::shell {

class ChannelEnd {
 public:
  using OnLine = std::function<void(std::string line)>;
  // Called once, when the other end has gone or sent what cannot be read; nothing is read after it.
  using OnClosed = std::function<void(const std::string& reason)>;

  // Takes `fd` (a connected stream socket). The callbacks may destroy this object.
  ChannelEnd(int fd, OnLine on_line, OnClosed on_closed);
  ~ChannelEnd();
  ChannelEnd(const ChannelEnd&) = delete;
  ChannelEnd& operator=(const ChannelEnd&) = delete;

  // Queues `bytes` (whole lines) for the other end; dropped once the channel has closed.
  void Send(std::string bytes);
  bool Open() const { return fd_ >= 0 && !closed_; }

 private:
  static gboolean OnReadable(gint fd, GIOCondition condition, gpointer self);
  static gboolean OnWritable(gint fd, GIOCondition condition, gpointer self);
  void Flush();
  void Close(const std::string& reason);

  int fd_;
  OnLine on_line_;
  OnClosed on_closed_;
  window_channel::LineReader reader_;
  std::string pending_;  // written bytes the socket has not taken yet
  guint read_watch_ = 0;
  guint write_watch_ = 0;
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvel::shell
