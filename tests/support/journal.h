// What the fakes of a test were asked and told, in the order it happened, from any thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvel::test {

class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;  // guards entries_
  std::vector<std::string> entries_;
};

}  // namespace orvel::test
