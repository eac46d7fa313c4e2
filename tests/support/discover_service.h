// Finding the service program a test started, through the discovery file in its data folder.
// Portable (Linux and Windows).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "ipc/client.h"
#include "support/wait.h"

namespace orvel::test {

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
      limit, std::chrono::milliseconds(20));
  return client;
}

}  // namespace orvel::test
