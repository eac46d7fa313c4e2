// What the user types as a custom DNS server or a bypass domain, and the stored domain list as it
// is read back: the parsers alone, then through App's page methods on a store of their own. Parts
// (separated by a "%%" line): the DNS text, the domain text, the stored domain list (raw bytes;
// empty: not stored).
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "fuzz/fuzz_input.h"
#include "support/temp_dir.h"

namespace {

struct Fixture {
  orvel::test::TempDir dir{"fuzz-dns"};
  std::shared_ptr<orvel::config::Store> store;
  std::shared_ptr<orvel::app::App> app;
  Fixture() {
    auto made = orvel::config::Store::NewStoreWithDir(dir.path());
    if (!made) orvel::fuzz::Broken("cannot create the store");
    store = *made;
    app = std::make_shared<orvel::app::App>(orvel::fuzz::QuietLogger(), dir.path(), store,
                                            dir.path() / "logs");
  }
};

bool IsDottedDecimal(std::string_view text) {
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const auto parts = orvel::fuzz::SplitParts(data, size, 3);
  const std::string dns_text(parts[0]);
  const std::string domain_text(parts[1]);

  const std::string ipv4 = orvel::app::ParseIPv4Form(dns_text);
  if (!ipv4.empty()) {
    ORVEL_FUZZ_CHECK(IsDottedDecimal(ipv4));
    ORVEL_FUZZ_CHECK(orvel::app::ParseIPv4Form(ipv4) == ipv4);
  }
  const std::string domain = orvel::app::ParseDomain(domain_text);
  if (!domain.empty()) {
    ORVEL_FUZZ_CHECK(domain.find('.') != std::string::npos);
    ORVEL_FUZZ_CHECK(domain.find_first_of(" \t") == std::string::npos);
  }

  auto& app = *fixture.app;
  const auto& store = *fixture.store;
  // The custom DNS server: saved only in its dotted form, and read back as saved.
  const auto set = app.SetCustomDNS(dns_text);
  ORVEL_FUZZ_CHECK(set.value("success", false) == !ipv4.empty());
  if (!ipv4.empty()) ORVEL_FUZZ_CHECK(app.GetCustomDNS().value("dns", "") == ipv4);
  (void)app.ResetCustomDNS();

  // The bypass domains: the stored list as found, then one added and one removed.
  (void)store.Delete("custom_bypass_domains");
  if (parts[2].empty()) {
    (void)store.DeletePlaintext("custom_bypass_domains");
  } else if (!store.WritePlaintext("custom_bypass_domains", parts[2])) {
    orvel::fuzz::Broken("cannot store the domains");
  }
  const nlohmann::json before = app.GetCustomBypassDomains();
  ORVEL_FUZZ_CHECK(before.is_array());
  const auto added = app.AddCustomBypassDomain(domain_text);
  if (added.value("success", false)) {
    ORVEL_FUZZ_CHECK(added.value("domain", "") == domain);
    const nlohmann::json after = app.GetCustomBypassDomains();
    ORVEL_FUZZ_CHECK(after.is_array() && !after.empty() && after.back() == domain);
    (void)app.RemoveCustomBypassDomain(static_cast<std::int64_t>(after.size()) - 1);
  } else {
    ORVEL_FUZZ_CHECK(domain.empty() || added.value("error", "") != "invalid");
  }
  return 0;
}
