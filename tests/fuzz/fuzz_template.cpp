// Template processing with random values: the template and every input of processConfig come from
// the fuzz input. Parts (separated by a "%%" line): template, stored resolved IPs (JSON; empty: not
// stored), stored custom bypass domains (JSON; empty: not stored), default DNS servers (one a
// line), system DNS, bind interface, OS version, and the numbers
// "byedpi_port port direct_port clash_api_port flags" (white space between; flags bit 0: the TUN
// stack follows the OS version, bits 1-2: the bypass proxy's process name as the platforms name
// it, or none).
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "fuzz/fuzz_input.h"
#include "singbox/config.h"
#include "support/temp_dir.h"

namespace {

using orvel::fuzz::SplitParts;

struct Fixture {
  orvel::test::TempDir dir{"fuzz-template"};
  std::shared_ptr<orvel::config::Store> store;
  orvel::logger::LoggerPtr log = orvel::fuzz::QuietLogger();
  Fixture() {
    auto made = orvel::config::Store::NewStoreWithDir(dir.path());
    if (!made) orvel::fuzz::Broken("cannot create the store");
    store = *made;
  }
};

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  for (;;) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Whether `text` is a JSON object whose arrays and objects nest at most 256 levels.
bool IsShallowObject(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > 256) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  try {
    return nlohmann::json::parse(text).is_object();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const auto parts = SplitParts(data, size, 8);

  const auto& store = *fixture.store;
  if (parts[1].empty()) {
    (void)store.Delete("resolved_ips");
  } else if (!store.Write("resolved_ips", parts[1])) {
    orvel::fuzz::Broken("cannot store resolved_ips");
  }
  if (parts[2].empty()) {
    (void)store.DeletePlaintext("custom_bypass_domains");
  } else if (!store.WritePlaintext("custom_bypass_domains", parts[2])) {
    orvel::fuzz::Broken("cannot store custom_bypass_domains");
  }

  orvel::singbox::ConfigInputs in;
  in.default_dns = Lines(parts[3]);
  in.system_dns = std::string(parts[4]);
  in.bind_interface = std::string(parts[5]);
  in.os_version = std::string(parts[6]);
  std::istringstream numbers{std::string(parts[7])};
  long long values[5] = {0, 0, 0, 0, 0};
  for (auto& value : values) {
    if (!(numbers >> value)) break;
  }
  in.byedpi_port = static_cast<int>(values[0]);
  in.port = static_cast<int>(values[1]);
  in.direct_port = static_cast<int>(values[2]);
  in.clash_api_port = static_cast<int>(values[3]);
  in.adapt_stack_to_os_version = (values[4] & 1) != 0;
  static const char* const kProcessNames[] = {"", "OrvelBypass", "OrvelBypass.exe", ""};
  in.bypass_process_name = kProcessNames[(values[4] >> 1) & 3];

  auto processed = orvel::singbox::processConfig(parts[0], in, store, *fixture.log);
  // A template that is a JSON object (nested as deep as configurations may be) and has no
  // placeholders stays a JSON object; text that is not one goes through unchanged.
  if (processed && std::string_view(parts[0]).find("{{") == std::string_view::npos &&
      IsShallowObject(parts[0])) {
    ORVEL_FUZZ_CHECK(IsShallowObject(*processed));
  }
  return 0;
}
