// Helpers of the tests that run the real programs: reading what they wrote, waiting for a
// condition, and finding the service through its discovery file. Portable (Linux and Windows).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "ipc/client.h"

namespace orvel::progtest {

// The whole file, or an empty text when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `pred` until it holds or `limit` has passed; its last answer.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A client of the service whose service.json is in `data_dir`, once it answers within `limit`;
// nullptr when it did not.
inline std::unique_ptr<ipc::Client> DiscoverService(const std::filesystem::path& data_dir,
                                                    std::chrono::milliseconds limit) {
  std::unique_ptr<ipc::Client> client;
  WaitUntil(
      [&] {
        auto c = ipc::DiscoverAndConnect(data_dir);
        if (c) client = std::move(*c);
        return client != nullptr;
      },
      limit);
  return client;
}

}  // namespace orvel::progtest
