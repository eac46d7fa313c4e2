// service.json as the desktop side reads it: the parser, and discovery reading the file (its port
// is probed on the loopback interface only, so any number is safe to try).
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/fuzz_input.h"
#include "ipc/client.h"
#include "ipc/discovery.h"
#include "support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orvel::test::TempDir dir("fuzz-service-json");
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto info = orvel::ipc::ParseServiceInfo(text);
  if (info) {
    // What the service writes reads back the same.
    auto again = orvel::ipc::ParseServiceInfo(orvel::ipc::EncodeServiceInfo(*info));
    ORVEL_FUZZ_CHECK(again && again->grpc_port == info->grpc_port && again->pid == info->pid &&
                     again->token == info->token);
  }

  {
    std::ofstream out(dir.path() / "service.json", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto client = orvel::ipc::DiscoverAndConnect(dir.path());
  // A file that does not parse never yields a client.
  if (!info) ORVEL_FUZZ_CHECK(!client);
  return 0;
}
