// A downloaded rule-set archive unpacked from memory into the asset folder. Whatever the archive
// holds, only rule-set files land there, and nothing is written beside or above the folder.
#include <cstdint>
#include <filesystem>
#include <string>

#include "app/app.h"
#include "fuzz/fuzz_input.h"
#include "support/temp_dir.h"

namespace {

struct Fixture {
  orvel::test::TempDir root{"fuzz-ruleset"};
  std::filesystem::path assets = root.path() / "assets";
  orvel::logger::LoggerPtr log = orvel::fuzz::QuietLogger();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  std::error_code ec;
  std::filesystem::remove_all(fixture.assets, ec);
  std::filesystem::create_directory(fixture.assets, ec);
  if (ec) orvel::fuzz::Broken("cannot make the asset folder");

  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  auto extracted = orvel::app::ExtractRuleSets(archive, fixture.assets, *fixture.log);

  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fixture.assets)) {
    const std::string name = entry.path().filename().string();
    ORVEL_FUZZ_CHECK(entry.is_regular_file());
    ORVEL_FUZZ_CHECK(name.ends_with(".srs"));
    ++files;
  }
  for (const auto& entry : std::filesystem::directory_iterator(fixture.root.path())) {
    ORVEL_FUZZ_CHECK(entry.path() == fixture.assets);
  }
  if (extracted) ORVEL_FUZZ_CHECK(*extracted >= files);
  return 0;
}
