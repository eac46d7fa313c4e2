// A network namespace for a test: created with a unique name, deleted again on destruction (also
// when the test fails), with helpers to run `ip` in it and code on a thread inside it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orvel::test {

class NetNamespace {
 public:
  // A new namespace, or nullptr with `why` set when this machine cannot make one (not root, no
  // `ip` tool, no namespace support).
  static std::unique_ptr<NetNamespace> Create(std::string* why);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& Name() const { return name_; }

  // Runs `ip -n <name> <args>` quietly; true when it succeeded.
  bool Ip(const std::string& args) const;
  // Runs `ip -n <name> <args>` and returns its standard output.
  std::string IpOutput(const std::string& args) const;
  // Whether a link of that name exists in the namespace.
  bool HasLink(const std::string& link) const;

  // Runs `fn` on a new thread that has joined this namespace, and waits for it. Sockets made there
  // stay in the namespace.
  void Run(const std::function<void()>& fn) const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace orvel::test
