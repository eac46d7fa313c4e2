// The resolver probe: a system lookup that may hang, bounded by a time limit and a context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvel::service {

// Looks a host name up; the addresses as text, or the failure. May block.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The lookups under way: each runs on a thread of its own that holds nothing of the service but
// this object, so that a lookup that hangs in the system can be left behind at shutdown after a
// bounded wait.
class ProbeThreads : public std::enable_shared_from_this<ProbeThreads> {
 public:
  // Looks `host` up with `resolve` and waits for the answer until `limit` has passed or `ctx` has
  // ended, whichever comes first ("lookup <host>: i/o timeout", "lookup <host>: <ctx's error>").
  Result<std::vector<std::string>> Lookup(const Context& ctx, const Resolver& resolve,
                                          const std::string& host, std::chrono::milliseconds limit);
  // Waits until every lookup has returned or `limit` has passed; true when all have returned.
  bool WaitAll(std::chrono::milliseconds limit);

 private:
  void Launch(std::function<void()> lookup);

  std::mutex mu_;  // guards running_
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace orvel::service
