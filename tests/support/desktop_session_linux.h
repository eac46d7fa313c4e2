// What a test of the desktop program on Linux starts around it: a virtual X display (Xvfb) and a
// private session bus (dbus-daemon), each a child of the test that ends cleanly with the object.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/collected_child.h"

namespace orvel::test {

// The program of that name in a folder of PATH (/usr/bin:/bin when PATH is unset).
std::optional<std::filesystem::path> FindProgram(const std::string& name);

// A virtual display with a black screen, started in `dir`. Xvfb writes the number of the display
// it took to standard error once it accepts clients; until then, or when it did not start within
// `limit`, it is not Ready.
class Xvfb {
 public:
  Xvfb(const std::filesystem::path& xvfb, const std::filesystem::path& dir,
       std::chrono::milliseconds limit = std::chrono::seconds(20));
  // A clean end (SIGTERM) removes the display's lock file and socket.
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool Ready() const { return !name_.empty(); }
  // ":<number>", empty until Ready.
  const std::string& Name() const { return name_; }
  // What Xvfb wrote, or why it did not start.
  std::string Stderr() const {
    return process_.Started() ? process_.Stderr() : process_.StartError();
  }
  bool Running() const { return process_.Running(); }

 private:
  CollectedChild process_;
  std::string name_;
};

// A private session bus on the socket `dir`/bus, as a desktop session has one.
class SessionBus {
 public:
  SessionBus(const std::filesystem::path& dbus_daemon, const std::filesystem::path& dir,
             std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool Ready() const;
  // "unix:path=<socket>".
  std::string Address() const { return "unix:path=" + socket_.string(); }

 private:
  std::filesystem::path socket_;
  CollectedChild process_;
};

}  // namespace orvel::test
