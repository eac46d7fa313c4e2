/*
 * Drives one end of a stream socket from GLib watches. Incoming bytes go from OnReadable through
 * reader_ to on_line_; outgoing ones collect in pending_, which Flush empties as far as the socket
 * allows, leaving the rest to OnWritable. The state has no lock, so calls must come from the
 * loop's thread.
 */
#include "shell/channel_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib-unix.h>

#include <cstring>
#include <utility>

namespace orvel::shell {

ChannelEnd::ChannelEnd(int fd, OnLine on_line, OnClosed on_closed)
    : fd_(fd), on_line_(std::move(on_line)), on_closed_(std::move(on_closed)) {
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  // A program started later would otherwise inherit the descriptor and keep the channel open after
  // this end closes it.
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
  read_watch_ =
      g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnReadable,
                    this);
}

ChannelEnd::~ChannelEnd() {
  *alive_ = false;
  // The watches go before the descriptor is closed, as they hold both its number and a bare
  // pointer to this object.
  if (read_watch_ != 0) g_source_remove(read_watch_);
  if (write_watch_ != 0) g_source_remove(write_watch_);
  if (fd_ >= 0) close(fd_);
}

void ChannelEnd::Send(std::string bytes) {
  if (closed_ || fd_ < 0) return;
  pending_ += bytes;
  Flush();
}

void ChannelEnd::Flush() {
  while (!pending_.empty()) {
    // MSG_NOSIGNAL turns a write to a vanished peer into an error instead of a SIGPIPE, which by
    // default ends the process.
    const ssize_t n = send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      pending_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (write_watch_ == 0) {
        write_watch_ = g_unix_fd_add(fd_, G_IO_OUT, OnWritable, this);
      }
      return;
    }
    // The other end has gone; the reading side reports it.
    pending_.clear();
    return;
  }
}

gboolean ChannelEnd::OnWritable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<ChannelEnd*>(data);
  // Cleared before Flush, which adds a new watch only when this is 0; otherwise the remaining
  // bytes would wait with no watch.
  self->write_watch_ = 0;
  self->Flush();
  return G_SOURCE_REMOVE;
}

gboolean ChannelEnd::OnReadable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<ChannelEnd*>(data);
  char buffer[65536];
  const ssize_t n = recv(self->fd_, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return G_SOURCE_CONTINUE;
  }
  if (n <= 0) {
    // Returning G_SOURCE_REMOVE ends this watch, so its id is cleared to keep Close and the
    // destructor from removing it again.
    self->read_watch_ = 0;
    self->Close(n == 0 ? "closed" : std::string("read: ") + std::strerror(errno));
    return G_SOURCE_REMOVE;
  }
  auto lines = self->reader_.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  if (!lines) {
    self->read_watch_ = 0;
    self->Close(lines.error().message());
    return G_SOURCE_REMOVE;
  }
  // A copy of the pointer, since the flag must still be readable after a handler has destroyed the
  // object.
  const std::shared_ptr<bool> alive = self->alive_;
  for (std::string& line : *lines) {
    self->on_line_(std::move(line));
    if (!*alive) return G_SOURCE_REMOVE;  // the handler ended the channel (its watch is gone)
    if (self->closed_) break;
  }
  return G_SOURCE_CONTINUE;
}

void ChannelEnd::Close(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  if (read_watch_ != 0) {
    g_source_remove(read_watch_);
    read_watch_ = 0;
  }
  if (on_closed_) {
    // Moved to a local so that the function outlives the object it may destroy while running.
    auto on_closed = std::move(on_closed_);
    on_closed(reason);  // may destroy this object
  }
}

}  // namespace orvel::shell
