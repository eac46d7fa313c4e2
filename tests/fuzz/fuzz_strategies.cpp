// The bypass proxy's strategy list as a start chooses it: the stored remote list (the whole input;
// an empty input leaves the key unset), the embedded list when the stored one is not taken, then
// the first strategy with {{FAKE_ZEROES_DATA}} replaced and the command line built from it.
#include <cstdint>
#include <string>

#include "byedpi/manager.h"
#include "config/keys.h"
#include "config/store.h"
#include "fuzz/fuzz_input.h"
#include "support/temp_dir.h"

namespace {

struct Fixture {
  orvel::test::TempDir dir{"fuzz-strategies"};
  std::shared_ptr<orvel::config::Store> store;
  orvel::logger::LoggerPtr log = orvel::fuzz::QuietLogger();
  Fixture() {
    auto made = orvel::config::Store::NewStoreWithDir(dir.path());
    if (!made) orvel::fuzz::Broken("cannot create the store");
    store = *made;
  }
};

bool HasSpace(std::string_view text) {
  return text.find_first_of(" \t\n\r\v\f") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto& store = *fixture.store;
  if (input.empty()) {
    (void)store.Delete(orvel::config::keys::kByedpiStrategiesRemote);
  } else if (!store.Write(orvel::config::keys::kByedpiStrategiesRemote, input)) {
    orvel::fuzz::Broken("cannot store the strategies");
  }

  auto strategies = orvel::byedpi::LoadStrategies(&store, *fixture.log);
  if (!strategies || strategies->empty()) return 0;
  for (const auto& entry : *strategies) {
    const std::string command = orvel::byedpi::replaceFakeZeroesData(entry.Command);
    ORVEL_FUZZ_CHECK(command.find("{{FAKE_ZEROES_DATA}}") == std::string::npos);
  }
  const std::string& command = strategies->front().Command;
  const auto args = orvel::byedpi::buildArgs(orvel::byedpi::replaceFakeZeroesData(command), 8080);
  // The listen options come last, and no argument is empty or holds white space.
  ORVEL_FUZZ_CHECK(args.size() >= 6);
  ORVEL_FUZZ_CHECK(args[args.size() - 6] == "-i" && args[args.size() - 3] == "8080");
  for (const auto& arg : args) ORVEL_FUZZ_CHECK(!arg.empty() && !HasSpace(arg));
  return 0;
}
