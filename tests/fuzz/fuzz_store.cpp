// The per-machine store reading whatever bytes its files hold: "<key>.enc" through the secret
// protection and "<key>.txt" as it is. Parts (separated by a "%%" line): the .enc file, the .txt
// file, a value written and read back both ways.
#include <cstdint>
#include <fstream>
#include <string>

#include "config/store.h"
#include "fuzz/fuzz_input.h"
#include "support/temp_dir.h"

namespace {

struct Fixture {
  orvel::test::TempDir dir{"fuzz-store"};
  std::shared_ptr<orvel::config::Store> store;
  Fixture() {
    auto made = orvel::config::Store::NewStoreWithDir(dir.path());
    if (!made) orvel::fuzz::Broken("cannot create the store");
    store = *made;
    // The secret protection makes its key on first use.
    if (!store->Write("probe", "x")) orvel::fuzz::Broken("cannot write to the store");
  }
};

void WriteRaw(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) orvel::fuzz::Broken("cannot write a store file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const auto parts = orvel::fuzz::SplitParts(data, size, 3);
  const auto& store = *fixture.store;
  const auto config_dir = fixture.dir.path() / "config";

  WriteRaw(config_dir / "fuzzed.enc", parts[0]);
  WriteRaw(config_dir / "fuzzed.txt", parts[1]);
  ORVEL_FUZZ_CHECK(store.Exists("fuzzed") && store.ExistsPlaintext("fuzzed"));
  (void)store.Read("fuzzed");
  auto plain = store.ReadPlaintext("fuzzed");
  ORVEL_FUZZ_CHECK(plain && *plain == parts[1]);

  // What the store writes it reads back unchanged.
  ORVEL_FUZZ_CHECK(store.Write("value", parts[2]));
  auto read = store.Read("value");
  ORVEL_FUZZ_CHECK(read && *read == parts[2]);
  ORVEL_FUZZ_CHECK(store.WritePlaintext("value", parts[2]));
  auto read_plain = store.ReadPlaintext("value");
  ORVEL_FUZZ_CHECK(read_plain && *read_plain == parts[2]);
  return 0;
}
