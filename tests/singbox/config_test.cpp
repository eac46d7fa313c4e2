/*
 * Checks the functions that turn a configuration template into the final JSON text, first each
 * step on its own and then processConfig, which applies them all. The step tests pass small
 * literal documents and often compare the result as text, so spacing and member order count there.
 * ConfigTest gives each of its tests a store and a captured log under one temporary directory. A
 * test writes entries such as resolved_ips to the store, calls processConfig and then reads the
 * log to see which steps worked, warned or stayed silent. Log lines pile up until Clear, so tests
 * that make several calls clear the log before they count lines or expect none. The counts and
 * indexes for the embedded template are written out, so they must change together with that
 * template.
 */
#include "singbox/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/file.h"
#include "orvel_resources_embedded.h"
#include "singbox/json_format.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orvel::singbox {
namespace {

using json = nlohmann::json;
using test::LogLine;

// GoogleTest builds a new fixture for each TEST_F, so store entries and log lines from one test do
// not reach the next.
class ConfigTest : public ::testing::Test {
 protected:
  // The check must come before *store is taken. If it fails, SetUp returns with logs_ still null,
  // and GoogleTest then skips the test body, so log() is not reached.
  void SetUp() override {
    auto store = config::Store::NewStoreWithDir(dir_.path());
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    logs_ = std::make_unique<test::LogCapture>(dir_.path() / "logs", "singbox");
  }
  logger::Logger& log() { return logs_->log(); }

  // The four ports all differ, so a port written to the wrong place shows up in a comparison. The
  // OS version is one that keeps the "mixed" stack. bypass_process_name and
  // adapt_stack_to_os_version stay at their defaults, and tests that depend on them set them.
  ConfigInputs Inputs() {
    ConfigInputs in;
    in.byedpi_port = 8123;
    in.port = 9123;
    in.direct_port = 9456;
    in.clash_api_port = 9789;
    in.default_dns = {"1.1.1.1", "8.8.8.8"};
    in.system_dns = "192.168.1.1";
    in.bind_interface = "eth0";
    in.os_version = "10.0.19045";
    return in;
  }

  // Declared first and therefore destroyed last: the log capture and the store go before the
  // directory they were given.
  test::TempDir dir_;
  std::shared_ptr<config::Store> store_;
  std::unique_ptr<test::LogCapture> logs_;
};

// The members are given out of name order, and empty containers must stay on one line. 2.0 loses
// its fraction, 1e21 gains a plus sign, and 18446744073709551615 (2^64 - 1) would lose digits if
// it went through a double. The control character stays escaped while é is written as itself.
TEST(JsonFormatTest, IndentationOrderAndNumbers) {
  json doc =
      json::parse(R"({"b": [1, 2.0, 2.5, 1e-7, 1e21, 123456789012, -0.5, 18446744073709551615],
    "a": {"z": {}, "y": [], "x": null, "w": true, "v": "q\"\\\n\t\u0001é"}})");
  EXPECT_EQ(FormatIndented(doc), R"({
  "a": {
    "v": "q\"\\\n\t\u0001é",
    "w": true,
    "x": null,
    "y": [],
    "z": {}
  },
  "b": [
    1,
    2,
    2.5,
    1e-7,
    1e+21,
    123456789012,
    -0.5,
    18446744073709551615
  ]
})");
  EXPECT_EQ(FormatIndented(json(std::string("a\xff"
                                            "b"))),
            "\"a\\ufffdb\"");
  // Together with 1e-7 above, 0.000001 marks where plain decimals give way to an exponent.
  EXPECT_EQ(FormatIndented(json(200.0)), "200");
  EXPECT_EQ(FormatIndented(json(0.000001)), "0.000001");
}

// A port that fills a whole quoted string loses its quotes and becomes a number, as "a" does with
// 8001. The Clash API port is the exception: it is replaced inside the string, so "f" stays the
// string "9601". An unknown placeholder, or one of the other ports without quotes, is left as it
// is.
TEST(ConfigStepsTest, PortPlaceholders) {
  EXPECT_EQ(
      replacePortPlaceholders(
          R"({"a": "{{BYEDPI_PORT}}", "b": "{{SINGBOX_PORT}}", "c": "{{SINGBOX_DIRECT_PORT}}",)"
          R"( "d": "[::1]:{{CLASH_API_PORT}}", "e": "{{BYEDPI_PORT}}", "f": "{{CLASH_API_PORT}}",)"
          R"( "g": "{{OTHER}}", "h": {{BYEDPI_PORT}}})",
          8001, 9001, 9301, 9601),
      R"({"a": 8001, "b": 9001, "c": 9301, "d": "[::1]:9601", "e": 8001, "f": "9601",)"
      R"( "g": "{{OTHER}}", "h": {{BYEDPI_PORT}}})");
  // Placeholders that touch, overlap or follow stray braces: one pass from left to right.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"("{{SINGBOX_PORT}}"{{CLASH_API_PORT}})", R"(90019601)"},
      {R"({{{CLASH_API_PORT}}})", R"({9601})"},
      {R"("{{BYEDPI_PORT}}""{{BYEDPI_PORT}}")", R"(80018001)"},
      {R"("{{CLASH_API_PORT}}")", R"("9601")"},
      {R"(""{{SINGBOX_PORT}}")", R"("9001)"},
      {R"({{BYEDPI_PORT}}")", R"({{BYEDPI_PORT}}")"},
      {R"(x{{)", R"(x{{)"},
  };
  // In the fifth case the first quote is plain text and the match starts at the second, which
  // leaves "9001 with one quote in front. In the second case the outer pair of braces survives
  // around 9601. The sixth case has no opening quote, so nothing is replaced.
  for (const auto& c : cases) {
    EXPECT_EQ(replacePortPlaceholders(c.in, 8001, 9001, 9301, 9601), c.out) << c.in;
  }
}

// Both quoted spellings, with and without .exe, are replaced by the given name, so the list may
// end up with the same name twice. The quotes are part of the match, which is why
// "OrvelBypass.exe.bak" is kept. An empty name leaves the text alone.
TEST(ConfigStepsTest, BypassProcessName) {
  const std::string tmpl =
      R"({"process_name": ["OrvelBypass.exe", "OrvelBypass", "OrvelBypass.exe.bak", "x.exe"]})";
  // The last case points into tmpl, which is const and outlives the array, so the pointer stays
  // valid.
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"OrvelBypass",
       R"({"process_name": ["OrvelBypass", "OrvelBypass", "OrvelBypass.exe.bak", "x.exe"]})"},
      {"OrvelBypass.exe",
       R"({"process_name": ["OrvelBypass.exe", "OrvelBypass.exe", "OrvelBypass.exe.bak", "x.exe"]})"},
      {"", tmpl.c_str()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceBypassProcessName(tmpl, c.name), c.expected) << c.name;
  }
}

TEST(ConfigStepsTest, TextPlaceholders) {
  std::string servers = R"({"servers": ["{{DEFAULT_DNS_SERVERS}}"]})";
  // With no servers the placeholder goes together with its quotes, which leaves an empty array and
  // not an array holding one empty string.
  EXPECT_EQ(replaceDNSPlaceholder(servers, {}), R"({"servers": []})");
  // Each server becomes its own quoted element, and a quote inside a value is escaped so that the
  // text remains valid JSON.
  EXPECT_EQ(replaceDNSPlaceholder(servers, {"1.1.1.1", "a\"b"}),
            R"({"servers": ["1.1.1.1", "a\"b"]})");
  // Backslashes become forward slashes, so a Windows path needs no escaping inside the JSON
  // string. Both occurrences are replaced.
  EXPECT_EQ(replaceAssetPathPlaceholder(R"("{{ASSET_PATH}}/x.srs {{ASSET_PATH}}")",
                                        "C:\\ProgramData\\OrvelVPN\\assets"),
            R"("C:/ProgramData/OrvelVPN/assets/x.srs C:/ProgramData/OrvelVPN/assets")");
  EXPECT_EQ(
      replaceLogPathPlaceholder(R"("{{SINGBOX_LOG_PATH}}")", "/var/lib/OrvelVPN/logs/singbox.log"),
      R"("/var/lib/OrvelVPN/logs/singbox.log")");
}

// Pinned addresses replace only the outbounds' "server" members that equal a name; names and
// addresses are checked by type, and entries that fail are skipped with a warning.
TEST_F(ConfigTest, ProxyEndpointDomains) {
  // The same host name also appears in a tag, a TLS server name, a longer host name and a DNS
  // server. A plain text replacement would change those too and fail the checks below.
  const std::string config = R"({"outbounds": [
    {"tag": "edge.example.com-a", "server": "edge.example.com", "tls": {"server_name": "edge.example.com"}},
    {"tag": "b", "server": "b.example.com", "server_port": 443},
    {"tag": "c", "server": "sub.edge.example.com"}],
    "dns": {"servers": [{"server": "edge.example.com"}]}})";
  auto out = replaceProxyEndpointDomains(config, R"({"ips": {
      "edge.example.com": "192.0.2.7", "b.example.com": "2001:db8::1", "": "192.0.2.1",
      "bad name": "192.0.2.2", "c.example.com": "not an address", "d.example.com": 5}})",
                                         log());
  ASSERT_TRUE(out) << out.error().message();
  auto doc = nlohmann::json::parse(*out);
  EXPECT_EQ(doc["outbounds"][0]["server"], "192.0.2.7");
  EXPECT_EQ(doc["outbounds"][0]["tag"], "edge.example.com-a");
  EXPECT_EQ(doc["outbounds"][0]["tls"]["server_name"], "edge.example.com");
  EXPECT_EQ(doc["outbounds"][1]["server"], "2001:db8::1");
  EXPECT_EQ(doc["outbounds"][2]["server"], "sub.edge.example.com");
  EXPECT_EQ(doc["dns"]["servers"][0]["server"], "edge.example.com");
  // Six entries go in and four fail a check (an empty name, a name with a space, a value that is
  // no address, a number), which leaves 2.
  EXPECT_TRUE(logs_->Has("info", "Applied 2 resolved endpoint IPs"));
  for (const char* skipped :
       {R"(Resolved IPs: skipped "": not a host name)",
        R"(Resolved IPs: skipped "bad name": not a host name)",
        R"(Resolved IPs: skipped "c.example.com": its value is not an IP address)",
        R"(Resolved IPs: skipped "d.example.com": its value is not an IP address)"}) {
    EXPECT_TRUE(logs_->Has("warn", skipped)) << skipped;
  }

  // An object without "ips" counts as having no addresses. The text comes back byte for byte, with
  // its own line breaks, and not re-serialised.
  out = replaceProxyEndpointDomains(config, R"({"other": 1})", log());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, config);
  EXPECT_TRUE(logs_->Has("info", "Applied 0 resolved endpoint IPs"));

  // Text that does not parse, a root that is no object and an "ips" that is no object are errors
  // for the whole call, unlike a bad entry inside "ips", which costs only that entry.
  for (const char* bad : {"not json", "[1]", R"({"ips": [1]})"}) {
    auto failed = replaceProxyEndpointDomains(config, bad, log());
    ASSERT_FALSE(failed) << bad;
    EXPECT_TRUE(failed.error().message().starts_with("parse resolved IPs: "))
        << failed.error().message();
  }
}

TEST_F(ConfigTest, PortRanges) {
  // A range is an array of exactly two numbers with the first below the second, so [2, 2] and [5,
  // 3] are left alone. Both ends can be drawn, and fractions are dropped: [1.9, 3.9] draws from 1,
  // 2 and 3 and is logged as [1, 3].
  struct Case {
    const char* port;
    std::set<int> allowed;  // empty: left as it was
    const char* log;
  } cases[] = {
      {"[2, 2]", {}, nullptr},
      {"[5, 3]", {}, nullptr},
      {"[1, 2, 3]", {}, nullptr},
      {R"(["1", 2])", {}, nullptr},
      {"443", {}, nullptr},
      // Ends outside an int's range are no port range (their difference could overflow).
      {"[-9223372036854775808, 5]", {}, nullptr},
      {"[-2147483649, 1]", {}, nullptr},
      {"[1, 2147483648]", {}, nullptr},
      {"[1, 2]", {1, 2}, "Outbound \"o\": port range [1, 2] -> "},
      {"[1.9, 3.9]", {1, 2, 3}, "Outbound \"o\": port range [1, 3] -> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // The 7 after the outbound is an element that is not an object; the step must pass over it
    // without failing.
    std::string config =
        std::string(R"({"outbounds": [{"tag": "o", "server_port": )") + c.port + "}, 7]}";
    std::set<int> seen;
    // An untouched case involves no chance, so one round is enough. With three ports drawn evenly,
    // the chance that a given one is missed in 60 rounds is (2/3)^60, about 3 in 10^11, so the
    // check on seen should not fail by bad luck.
    for (int i = 0; i < (c.allowed.empty() ? 1 : 60); ++i) {
      logs_->Clear();
      auto out = replacePortRangesWithRandomPorts(config, log());
      ASSERT_TRUE(out);
      if (c.allowed.empty()) {
        EXPECT_EQ(*out, config);  // untouched text, not even re-serialised
        EXPECT_TRUE(logs_->Lines().empty());
        continue;
      }
      json doc = json::parse(*out);
      int port = doc["outbounds"][0]["server_port"].get<int>();
      EXPECT_TRUE(c.allowed.contains(port)) << port;
      seen.insert(port);
      // The whole log is compared, so an extra line fails too. The drawn port is read back from
      // the output, which ties the logged number to the one actually written.
      EXPECT_EQ(logs_->Lines(),
                (std::vector<LogLine>{{"info", c.log + std::to_string(port)},
                                      {"info", "Replaced 1 port ranges with random ports"}}));
      EXPECT_EQ(*out, FormatIndented(doc));
    }
    // Checks that the draw reaches every allowed port, the upper end included, and not just that
    // it stays in range.
    if (!c.allowed.empty()) {
      EXPECT_EQ(seen, c.allowed);
    }
  }
  // A range elsewhere in the document is not an outbound's.
  std::string nested = R"({"route": {"outbounds": [{"server_port": [1, 9]}]}})";
  // value_or("") turns an error into an empty text that cannot match, so this one comparison also
  // checks that the call succeeded.
  EXPECT_EQ(replacePortRangesWithRandomPorts(nested, log()).value_or(""), nested);

  logs_->Clear();
  // Text that is not JSON is no error for this step: it is handed on unchanged with one warning,
  // so the steps after it can still run.
  EXPECT_EQ(replacePortRangesWithRandomPorts("not json", log()).value_or(""), "not json");
  auto warn = logs_->Messages("warn");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_TRUE(warn[0].starts_with("Failed to parse config for port range processing: ")) << warn[0];
}

TEST_F(ConfigTest, CustomBypassDomains) {
  // The two lists differ on purpose: the DNS list has a last rule that the new one must go in
  // front of, while the route list is empty and the new rule becomes its only element.
  const std::string config =
      R"({"dns": {"rules": [{"a": 1}, {"last": 1}]}, "route": {"rules": []}})";
  auto out = injectCustomBypassDomains(config, R"(["one.example", "two.example"])", log());
  ASSERT_TRUE(out) << out.error().message();
  json doc = json::parse(*out);
  // The new rule goes in just before the last one, index 1 of what are now three rules, so the
  // closing rule keeps its place at the end.
  EXPECT_EQ(doc["dns"]["rules"],
            json::parse(R"([{"a": 1}, {"inbound": ["socks-in"], "domain_suffix": ["one.example",
                "two.example"], "server": "dns-fakeip"}, {"last": 1}])"));
  EXPECT_EQ(doc["route"]["rules"], json::parse(R"([{"domain_suffix": ["one.example",
                "two.example"], "outbound": "hosting-urltest"}])"));
  EXPECT_EQ(*out, FormatIndented(doc));
  EXPECT_TRUE(logs_->Has("info", "Injecting 2 custom bypass domains"));

  // Sections that are missing or not of the expected shape are skipped.
  out = injectCustomBypassDomains(R"({"dns": [], "route": {"rules": {}}})", R"(["x"])", log());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, FormatIndented(json::parse(R"({"dns": [], "route": {"rules": {}}})")));

  // An empty text, an empty list and null all mean that there is nothing to inject: the
  // configuration comes back as it was and no line is logged.
  for (const char* nothing : {"", "[]", "null"}) {
    logs_->Clear();
    EXPECT_EQ(injectCustomBypassDomains(config, nothing, log()).value_or(""), config);
    EXPECT_TRUE(logs_->Lines().empty()) << nothing;
  }
  // A malformed list, including one whose elements are not strings, costs only the injection: one
  // warning, and the configuration is returned unchanged.
  for (const char* bad : {"not json", "[1]", R"({"a": 1})"}) {
    logs_->Clear();
    EXPECT_EQ(injectCustomBypassDomains(config, bad, log()).value_or(""), config);
    auto warn = logs_->Messages("warn");
    ASSERT_EQ(warn.size(), 1u) << bad;
    EXPECT_TRUE(warn[0].starts_with("Failed to parse custom bypass domains: ")) << warn[0];
  }
  // Once there are domains to inject, a configuration that cannot be parsed is an error and not a
  // warning, so the domains are not silently dropped.
  auto failed = injectCustomBypassDomains("not json", R"(["x"])", log());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("parse config for domain injection: "))
      << failed.error().message();
}

// Only the first "mixed" is replaced, and only when the part before the first dot is a whole
// number below 10. "9" and "+6.1" therefore count as old, while "6x.1", ".1", "abc" and an empty
// version leave the text as it is.
TEST(ConfigStepsTest, StackForOldWindows) {
  const std::string config = R"({"a": {"stack": "mixed"}, "b": {"stack": "mixed"}})";
  const std::string gvisor = R"({"a": {"stack": "gvisor"}, "b": {"stack": "mixed"}})";
  struct Case {
    const char* os;
    bool old;
  } cases[] = {{"6.1.7601", true}, {"6.3.9600", true},    {"0", true},    {"9", true},
               {"+6.1", true},     {"10.0.19045", false}, {"11", false},  {"", false},
               {"abc", false},     {".1", false},         {"6x.1", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(replaceStackForWin7(config, c.os), c.old ? gvisor : config) << c.os;
  }
  // Only the exact text with one space after the colon counts.
  EXPECT_EQ(replaceStackForWin7(R"({"stack":"mixed"})", "6.1"), R"({"stack":"mixed"})");
}

TEST_F(ConfigTest, DisconnectedMode) {
  // The mode is compared with its exact case, so the rule with "Disconnected" stays, and so does
  // the 3, which is no object. Members next to the changed ones, such as "x", must survive.
  auto out = removeDisconnectedMode(R"({
    "experimental": {"clash_api": {"default_mode": "disconnected", "x": 1}},
    "dns": {"rules": [{"clash_mode": "disconnected"}, {"clash_mode": "Disconnected"}, 3,
                      {"clash_mode": "normal"}]},
    "route": {"rules": [{"a": 1}, {"clash_mode": "disconnected", "outbound": "direct"}, {"b": 2}]}
  })",
                                    log());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, FormatIndented(json::parse(R"({
    "experimental": {"clash_api": {"default_mode": "normal", "x": 1}},
    "dns": {"rules": [{"clash_mode": "Disconnected"}, 3, {"clash_mode": "normal"}]},
    "route": {"rules": [{"a": 1}, {"b": 2}]}})")));
  EXPECT_TRUE(logs_->Has("info", "Removed disconnected mode from config"));

  // default_mode is added when missing; a document without the sections is just re-serialised.
  out = removeDisconnectedMode(R"({"experimental": {"clash_api": {}}, "z": [1.0]})", log());
  EXPECT_EQ(out.value_or(""),
            FormatIndented(json::parse(
                R"({"experimental": {"clash_api": {"default_mode": "normal"}}, "z": [1]})")));

  logs_->Clear();
  // Valid JSON whose root is not an object is treated like text that fails to parse: one warning
  // and the same text back.
  EXPECT_EQ(removeDisconnectedMode("[1]", log()).value_or(""), "[1]");
  auto warn = logs_->Messages("warn");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_TRUE(warn[0].starts_with("Failed to parse config for disconnected-mode removal: "));
}

// Every rule of a section, as a list of objects.
std::vector<json> Rules(const json& doc, const char* section) {
  // doc is const, so operator[] does not create a missing member. The section and its "rules" must
  // both exist before this is called.
  return doc[section]["rules"].get<std::vector<json>>();
}

TEST_F(ConfigTest, EmbeddedTemplateProcessed) {
  // processConfig takes the list from the store and not from its inputs, so the entry has to be
  // written before the call.
  ASSERT_TRUE(store_->WritePlaintext("custom_bypass_domains", R"(["one.example", "two.example"])"));
  auto in = Inputs();
  auto out = processConfig(resources::kSingboxTemplate, in, *store_, log());
  ASSERT_TRUE(out) << out.error().message();
  json doc = json::parse(*out);

  // The delivered text is the indented form with members in name order.
  EXPECT_EQ(*out, FormatIndented(doc));
  // Here "dns" comes first although the template's own text starts with "log", because the
  // document is written back in name order.
  EXPECT_TRUE(out->starts_with("{\n  \"dns\": {\n    \"final\": \"dns-direct\",\n"));
  EXPECT_EQ(out->find("{{"), std::string::npos) << "placeholder left";

  const auto& api = doc["experimental"]["clash_api"];
  EXPECT_EQ(api["external_controller"], "127.0.0.1:9789");
  EXPECT_EQ(api["default_mode"], "normal");
  EXPECT_EQ(doc["log"]["output"], (store_->LogDir() / "singbox.log").generic_string());
  EXPECT_EQ(doc["inbounds"][0]["stack"], "mixed");
  EXPECT_EQ(doc["inbounds"][0]["interface_name"], "OrvelVPN");
  EXPECT_EQ(doc["inbounds"][1]["listen"], "::1");
  EXPECT_EQ(doc["inbounds"][1]["listen_port"], 9456);
  EXPECT_EQ(doc["dns"]["servers"][3]["server"], "192.168.1.1");
  EXPECT_EQ(doc["dns"]["servers"][3]["bind_interface"], "eth0");
  // generic_string gives forward slashes on every platform, which matches how the path step writes
  // paths.
  EXPECT_EQ(doc["route"]["rule_set"][0]["path"],
            (store_->AssetDir() / "whatsapp-calls.srs").generic_string());

  for (const char* section : {"dns", "route"}) {
    for (const auto& rule : Rules(doc, section)) {
      EXPECT_NE(rule.value("clash_mode", ""), "disconnected") << section;
    }
  }
  auto dns = Rules(doc, "dns");
  ASSERT_EQ(dns.size(), 8u);  // 8 in the template, one removed, one added
  EXPECT_EQ(dns[6], json::parse(R"({"inbound": ["socks-in"], "domain_suffix": ["one.example",
                                 "two.example"], "server": "dns-fakeip"})"));
  EXPECT_EQ(dns[7], json::parse(R"({"clash_mode": "normal", "server": "dns-direct"})"));
  auto route = Rules(doc, "route");
  ASSERT_EQ(route.size(), 15u);
  // The new rule again sits just before the last one: index 13 of 15, with the telegram-calls rule
  // still closing the list.
  EXPECT_EQ(route[13], json::parse(R"({"domain_suffix": ["one.example", "two.example"],
                                    "outbound": "hosting-urltest"})"));
  EXPECT_EQ(route[14]["rule_set"], json::array({"telegram-calls"}));

  auto outbounds = doc["outbounds"].get<std::vector<json>>();
  ASSERT_EQ(outbounds.size(), 30u);
  int ranged = 0;
  for (const auto& o : outbounds) {
    // contains must be asked first: o is const, and operator[] with a missing key is undefined on
    // a const object.
    ASSERT_FALSE(o.contains("server_port") && o["server_port"].is_array()) << o["tag"];
    if (o["tag"] == "byedpi") {
      EXPECT_EQ(o["server_port"], 8123);
    }
    if (o["tag"] == "direct") {
      EXPECT_EQ(o["bind_interface"], "eth0");
    }
  }
  // Each drawn port logs one line that starts with Outbound, and adding the bool counts those
  // lines. The summary line must then report the same number.
  for (const auto& l : logs_->Messages("info")) ranged += l.starts_with("Outbound \"");
  EXPECT_GT(ranged, 0);
  EXPECT_TRUE(logs_->Has("info", fmt::format("Replaced {} port ranges with random ports", ranged)));
  EXPECT_TRUE(logs_->Has("info", "Injecting 2 custom bypass domains"));
  EXPECT_TRUE(logs_->Has("info", "Removed disconnected mode from config"));
}

// The template as shipped: the routing design and a complete server list.
TEST(EmbeddedTemplateTest, Structure) {
  // The template parses before any step has run because its placeholders stand inside quoted
  // strings.
  json doc = json::parse(resources::kSingboxTemplate);
  std::vector<std::string> top;
  for (const auto& line : {"log", "experimental", "dns", "inbounds", "outbounds", "route"}) {
    top.push_back(line);
  }
  // Member order of the file itself (the parser sorts, so look at the text).
  std::size_t last = 0;
  for (const auto& name : top) {
    // The line break and the exact indent of two spaces tie the match to top-level members. A bare
    // search for "outbounds" could also hit the member of that name inside a group.
    auto at = std::string_view(resources::kSingboxTemplate).find("\n  \"" + name + "\":");
    ASSERT_NE(at, std::string_view::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_EQ(doc["experimental"]["clash_api"]["external_controller"], "[::1]:{{CLASH_API_PORT}}");
  EXPECT_EQ(doc["experimental"]["clash_api"]["default_mode"], "disconnected");
  for (const char* placeholder :
       {"{{BYEDPI_PORT}}", "{{SINGBOX_DIRECT_PORT}}", "{{CLASH_API_PORT}}", "{{ASSET_PATH}}",
        "{{SINGBOX_LOG_PATH}}", "{{SYSTEM_DNS}}", "{{BIND_INTERFACE}}"}) {
    EXPECT_NE(std::string_view(resources::kSingboxTemplate).find(placeholder),
              std::string_view::npos)
        << placeholder;
  }
  // Checked as text with its spacing, because replaceStackForWin7 finds the stack only when one
  // space follows the colon.
  EXPECT_NE(std::string_view(resources::kSingboxTemplate).find("\"stack\": \"mixed\""),
            std::string_view::npos);

  auto outbounds = doc["outbounds"].get<std::vector<json>>();
  // The 30 outbounds are 8 groups at 0 to 7, 9 pairs of servers at 8 to 25 and 4 fixed ones at 26
  // to 29. The index arithmetic below relies on this layout.
  ASSERT_EQ(outbounds.size(), 30u);
  std::vector<std::string> tags;
  for (const auto& o : outbounds) tags.push_back(o["tag"]);
  EXPECT_EQ(std::vector<std::string>(tags.begin(), tags.begin() + 8),
            (std::vector<std::string>{"whitelist-urltest", "hosting-urltest",
                                      "hosting-fulltunnel-urltest", "whitelist-fulltunnel-urltest",
                                      "direct-or-fulltunnel", "whitelist-or-fulltunnel",
                                      "byedpi-or-fulltunnel", "hosting-or-fulltunnel"}));
  EXPECT_EQ(std::vector<std::string>(tags.end() - 4, tags.end()),
            (std::vector<std::string>{"byedpi", "direct", "block", "dns-out"}));
  std::vector<std::string> selective, fulltunnel;
  bool has_range = false;
  // Steps over pairs: the selective server at i and its fulltunnel twin at i + 1. The 10 cut from
  // the tag is the length of "-selective".
  for (std::size_t i = 8; i < 26; i += 2) {
    json a = outbounds[i], b = outbounds[i + 1];
    std::string tag = a["tag"];
    ASSERT_TRUE(tag.ends_with("-selective")) << tag;
    EXPECT_EQ(b["tag"], tag.substr(0, tag.size() - 10) + "-fulltunnel");
    selective.push_back(tag);
    fulltunnel.push_back(b["tag"]);
    EXPECT_EQ(a["type"], "vless");
    EXPECT_EQ(a["uuid"].get<std::string>().size(), 36u);
    // a and b are copies, so dropping their tags leaves outbounds as it was. It has to happen
    // after both tags have been read above.
    a.erase("tag");
    b.erase("tag");
    EXPECT_EQ(a, b) << tag;  // twins are identical apart from the tag
    has_range = has_range || a["server_port"].is_array();
    if (a.contains("tls")) {
      EXPECT_EQ(a["tls"]["reality"]["public_key"].get<std::string>().size(), 43u);
      EXPECT_EQ(a["tls"]["reality"]["short_id"].get<std::string>().size(), 2u);
      EXPECT_EQ(a["tls"]["utls"]["fingerprint"], "chrome");
    }
  }
  // EmbeddedTemplateProcessed expects at least one drawn port, so the template must hold at least
  // one range.
  EXPECT_TRUE(has_range);
  // The first group lists all selective servers and the fourth all fulltunnel ones, in the order
  // of the outbounds, so a server added without its group entries fails here.
  EXPECT_EQ(outbounds[0]["outbounds"], json(selective));
  EXPECT_EQ(outbounds[3]["outbounds"], json(fulltunnel));
  EXPECT_EQ(outbounds[1]["outbounds"].size(), 3u);
  // The two hosting groups must name the same servers in the same order, one with the selective
  // twins and the other with the fulltunnel ones.
  for (std::size_t i = 0; i < 3; ++i) {
    std::string s = outbounds[1]["outbounds"][i];
    EXPECT_EQ(outbounds[2]["outbounds"][i], s.substr(0, s.size() - 10) + "-fulltunnel");
  }
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(outbounds[i]["interval"], "30m");
    EXPECT_EQ(outbounds[i]["idle_timeout"], "1h");
    EXPECT_EQ(outbounds[i]["tolerance"], 200);
    EXPECT_EQ(outbounds[i + 4]["interrupt_exist_connections"], true);
  }
  auto rule_sets = doc["route"]["rule_set"];
  ASSERT_EQ(rule_sets.size(), 7u);
  const char* names[] = {"whatsapp-calls", "telegram-calls", "whatsapp-ips", "byedpi",
                         "zapret-cloud",   "proxy",          "whitelist"};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(rule_sets[i]["tag"], names[i]);
    EXPECT_EQ(rule_sets[i]["path"], std::string("{{ASSET_PATH}}/") + names[i] + ".srs");
    EXPECT_EQ(rule_sets[i]["type"], "local");
    EXPECT_EQ(rule_sets[i]["format"], "binary");
  }
  // EmbeddedTemplateProcessed builds on these two totals: each section loses one disconnected rule
  // and gains one domain rule, so 8 and 15 come out again.
  EXPECT_EQ(doc["dns"]["rules"].size(), 8u);
  EXPECT_EQ(doc["route"]["rules"].size(), 15u);
  EXPECT_EQ(doc["route"]["final"], "direct-or-fulltunnel");
}

// processConfig reads the document once and writes it once; the result must be the text the
// steps give when each runs on the previous one's text.
TEST_F(ConfigTest, ProcessingMatchesTheStepsRunOneAfterAnother) {
  // Holds cases where walking a document could differ from replacing text: a placeholder used as a
  // member name, escaped characters, a bare [::1] value and a second "mixed" that must stay.
  const std::string remote =
      R"({"inbounds": [{"type": "tun", "stack": "mixed", "name": "{{BIND_INTERFACE}}"},)"
      R"( {"stack": "mixed"}], "log": {"output": "{{SINGBOX_LOG_PATH}}"},)"
      R"( "dns": {"servers": [{"address": "{{SYSTEM_DNS}}"}, {"address": "[::1]"}],)"
      R"( "rules": [{"clash_mode": "disconnected"}, {"server": "last"}]},)"
      R"( "route": {"rules": [{"process_name": ["OrvelBypass.exe"]}, {"outbound": "last"}],)"
      R"( "rule_set": [{"path": "{{ASSET_PATH}}/geo.srs"}]},)"
      R"( "outbounds": [{"tag": "edge", "server": "edge.example.com", "server_port": 443}],)"
      R"( "{{SYSTEM_DNS}}": {"{{BIND_INTERFACE}}": "\u00e9\n"}})";
  ASSERT_TRUE(store_->Write("resolved_ips", R"({"ips": {"edge.example.com": "203.0.113.9"}})"));
  const struct {
    const char* name;
    std::string tmpl;
    const char* domains;  // nullptr: no stored list
    const char* os;
  } cases[] = {
      {"embedded, no domains", std::string(resources::kSingboxTemplate), nullptr, "10.0.19045"},
      {"embedded, domains", std::string(resources::kSingboxTemplate), R"(["a.example"])", "10.0"},
      {"remote, domains, old Windows", remote, R"(["a.example", "b.example"])", "6.1.7601"},
      {"remote, broken domain list", remote, "{", "6.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so a list left by the case before has to be overwritten or
    // deleted. The result of the delete is ignored because in the first case there is nothing to
    // delete.
    if (c.domains) {
      ASSERT_TRUE(store_->WritePlaintext("custom_bypass_domains", c.domains));
    } else {
      (void)store_->DeletePlaintext("custom_bypass_domains");
    }
    auto in = Inputs();
    in.os_version = c.os;
    // The chain below calls replaceStackForWin7 without a condition, so the flag must be on for
    // both sides to do the same work.
    in.adapt_stack_to_os_version = true;
    in.bypass_process_name = "OrvelBypass";
    auto out = processConfig(c.tmpl, in, *store_, log());
    ASSERT_TRUE(out) << out.error().message();

    // Each call works on the text of the one before, so the order is part of the expected result.
    // For instance, a step that writes the document back also puts a space after each colon, which
    // the stack step then relies on. Some results are dereferenced unchecked, so every case must
    // be one that these steps accept.
    std::string text =
        replacePortPlaceholders(c.tmpl, in.byedpi_port, in.port, in.direct_port, in.clash_api_port);
    text = ReplaceBypassProcessName(text, in.bypass_process_name);
    text = replaceDNSPlaceholder(text, in.default_dns);
    text = replaceAssetPathPlaceholder(text, PathText(store_->AssetDir()));
    text = *replaceProxyEndpointDomains(text, *store_->Read("resolved_ips"), log());
    text = *replacePortRangesWithRandomPorts(text, log());
    text = replaceLogPathPlaceholder(text, PathText(store_->LogDir() / "singbox.log"));
    if (c.domains) text = *injectCustomBypassDomains(text, c.domains, log());
    text = ReplaceAll(text, "{{SYSTEM_DNS}}", in.system_dns);
    text = ReplaceAll(text, "{{BIND_INTERFACE}}", in.bind_interface);
    text = ReplaceAll(text, "[::1]", "127.0.0.1");
    text = replaceStackForWin7(text, in.os_version);
    text = *removeDisconnectedMode(text, log());

    // Ports drawn from a range differ between the two runs; elsewhere the texts are the same.
    json got = json::parse(*out);
    json want = json::parse(text);
    // Parses the template again to get the ranges as they were before either run drew from them.
    // The ports 1 to 4 are throwaway values.
    json ranges = json::parse(replacePortPlaceholders(c.tmpl, 1, 2, 3, 4))["outbounds"];
    ASSERT_EQ(got["outbounds"].size(), ranges.size());
    ASSERT_EQ(want["outbounds"].size(), ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // ranges is not const, so a missing port reads as null here, and outbounds without one are
      // passed over like those with a fixed port.
      const json& range = ranges[i]["server_port"];
      if (!range.is_array()) continue;
      for (json* doc : {&got, &want}) {
        json& port = (*doc)["outbounds"][i]["server_port"];
        EXPECT_GE(port, range[0]);
        EXPECT_LE(port, range[1]);
        // Set to zero only after the bounds check and in both documents, so the comparison below
        // ignores the draw and nothing else.
        port = 0;
      }
    }
    EXPECT_EQ(FormatIndented(got), FormatIndented(want));
  }

  // The one place where they part: with nothing else rewriting the text, the steps one by one
  // found the TUN stack only when written with a space after the colon. Read as a document, the
  // first "stack" member is found however the template is spaced.
  (void)store_->DeletePlaintext("custom_bypass_domains");
  auto in = Inputs();
  in.os_version = "6.1";
  in.adapt_stack_to_os_version = true;
  auto out =
      processConfig(R"({"inbounds": [{"stack":"mixed"}, {"stack": "mixed"}]})", in, *store_, log());
  ASSERT_TRUE(out) << out.error().message();
  // The text step alone would have passed over the first member, which has no space after its
  // colon, and changed the second.
  EXPECT_EQ(json::parse(*out)["inbounds"],
            json::parse(R"([{"stack": "gvisor"}, {"stack": "mixed"}])"));
}

TEST_F(ConfigTest, RemoteTemplateKeepsItsFormattingUntilTheLastStep) {
  // No ranges and no custom domains: steps 5 and 7 leave the text alone, so the stack rule sees
  // the template's own spacing.
  const std::string tmpl =
      R"({"inbounds": [{"stack": "mixed"}, {"stack": "mixed"}, {"stack":"mixed"}],)"
      R"( "dns": {"servers": [{"address": "{{SYSTEM_DNS}}", "bind": "{{BIND_INTERFACE}}"}],)"
      R"( "defaults": ["{{DEFAULT_DNS_SERVERS}}"]}, "main": "{{SINGBOX_PORT}}",)"
      R"( "api": "[::1]:{{CLASH_API_PORT}}", "listen": "::1"})";
  struct Case {
    std::string os;
    bool adapt;
    const char* first_stack;
  } cases[] = {{"6.1.7601", true, "gvisor"},
               {"0", true, "gvisor"},
               {"10.0.1", true, "mixed"},
               {"6.1.7601", false, "mixed"}};
  for (const auto& c : cases) {
    auto in = Inputs();
    // An empty value means that its placeholder stays in the text, which the checks on "address"
    // and "bind" below confirm.
    in.system_dns.clear();
    in.bind_interface.clear();
    in.os_version = c.os;
    // The last case pairs an old version with the flag off: the version alone must not change the
    // stack.
    in.adapt_stack_to_os_version = c.adapt;
    auto out = processConfig(tmpl, in, *store_, log());
    ASSERT_TRUE(out) << out.error().message();
    json doc = json::parse(*out);
    EXPECT_EQ(doc["inbounds"][0]["stack"], c.first_stack) << c.os;
    EXPECT_EQ(doc["inbounds"][1]["stack"], "mixed");
    EXPECT_EQ(doc["inbounds"][2]["stack"], "mixed");
    EXPECT_EQ(doc["dns"]["servers"][0]["address"], "{{SYSTEM_DNS}}");
    EXPECT_EQ(doc["dns"]["servers"][0]["bind"], "{{BIND_INTERFACE}}");
    EXPECT_EQ(doc["dns"]["defaults"], json::parse(R"(["1.1.1.1", "8.8.8.8"])"));
    EXPECT_EQ(doc["main"], 9123);
    EXPECT_EQ(doc["api"], "127.0.0.1:9789");
    EXPECT_EQ(doc["listen"], "::1");
  }
}

TEST_F(ConfigTest, StoreEntriesAndFailureRows) {
  const std::string tmpl = R"({"outbounds": [{"server": "edge.example.com"}]})";
  auto in = Inputs();

  // Pinned addresses apply to the whole text.
  ASSERT_TRUE(store_->Write("resolved_ips", R"({"ips": {"edge.example.com": "203.0.113.9"}})"));
  auto out = processConfig(tmpl, in, *store_, log());
  ASSERT_TRUE(out);
  EXPECT_EQ(json::parse(*out)["outbounds"][0]["server"], "203.0.113.9");

  ASSERT_TRUE(store_->Write("resolved_ips", "{broken"));
  out = processConfig(tmpl, in, *store_, log());
  ASSERT_FALSE(out);
  // processConfig puts the name of its own step in front of the message from
  // replaceProxyEndpointDomains, so the prefix has two parts.
  EXPECT_TRUE(out.error().message().starts_with("replace proxy endpoints: parse resolved IPs: "))
      << out.error().message();

  // An entry that cannot be read is skipped with a warning.
  test::WriteFile(store_->BaseDir() / "config" / "resolved_ips.enc", "damaged");
  logs_->Clear();
  out = processConfig(tmpl, in, *store_, log());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(logs_->HasPrefix("warn", "Failed to read resolved IPs: config: "));
  // This is logged by the removal of the disconnected mode, so it shows that processing went on
  // after the failed read.
  EXPECT_TRUE(logs_->Has("info", "Removed disconnected mode from config"));
  // The damaged entry would add a warning of its own and upset the count of two below.
  ASSERT_TRUE(store_->Delete("resolved_ips"));

  // A template that is not JSON passes with warnings, unless domains must be injected.
  logs_->Clear();
  out = processConfig("not json {{BIND_INTERFACE}} [::1]", in, *store_, log());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "not json eth0 127.0.0.1");
  // The two warnings come from the steps that parse the document here, port ranges and
  // disconnected mode. The plain text replacements still take effect.
  EXPECT_EQ(logs_->Messages("warn").size(), 2u);
  ASSERT_TRUE(store_->WritePlaintext("custom_bypass_domains", R"(["x.example"])"));
  out = processConfig("not json", in, *store_, log());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with(
      "inject bypass domains: parse config for domain injection: "))
      << out.error().message();

  // An unreadable domains entry is skipped with a warning.
  ASSERT_TRUE(store_->DeletePlaintext("custom_bypass_domains"));
  // A directory where the file should be makes the read fail. The entry is deleted first because a
  // directory cannot be created over an existing file.
  std::filesystem::create_directory(store_->BaseDir() / "config" / "custom_bypass_domains.txt");
  logs_->Clear();
  out = processConfig(tmpl, in, *store_, log());
  ASSERT_TRUE(out);
  EXPECT_TRUE(logs_->HasPrefix("warn", "Failed to read custom bypass domains: config: "));
}

// Valid JSON nested far deeper than any routing configuration (a damaged or hostile remote
// template) is a document processing cannot handle: the steps that parse it warn and pass the text
// on, as for text that is not JSON, instead of running out of stack while writing it back.
TEST_F(ConfigTest, DeeplyNestedTemplateIsWarnedAboutNotWrittenBack) {
  constexpr int kLevels = 1'000'000;
  // The outbound carries a valid range so that a draw would show, both in the text and in the log.
  const std::string tmpl = R"({"outbounds": [{"tag": "t", "server_port": [1, 2]}], "deep": )" +
                           std::string(kLevels, '[') + std::string(kLevels, ']') + "}";
  auto in = Inputs();
  auto out = processConfig(tmpl, in, *store_, log());
  ASSERT_TRUE(out) << out.error().message();
  // Nothing may change, not even the range near the start, so the document has to be refused as a
  // whole before any of it is rewritten.
  EXPECT_EQ(*out, tmpl);
  EXPECT_TRUE(logs_->HasPrefix("warn", "Failed to parse config for port range processing: "));
  EXPECT_TRUE(logs_->HasPrefix("warn", "Failed to parse config for disconnected-mode removal: "));
  EXPECT_FALSE(logs_->HasPrefix("info", "Outbound "));

  // With domains to inject, step 7 needs the document: the start fails with its error.
  ASSERT_TRUE(store_->WritePlaintext("custom_bypass_domains", R"(["x.example"])"));
  out = processConfig(tmpl, in, *store_, log());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with(
      "inject bypass domains: parse config for domain injection: "))
      << out.error().message();

  // Nesting that real configurations use is written back as before.
  std::string nested = R"({"a": )" + std::string(64, '[') + "1" + std::string(64, ']') + "}";
  auto kept = removeDisconnectedMode(nested, log());
  ASSERT_TRUE(kept);
  // Compared as documents because removeDisconnectedMode indents what it writes back.
  EXPECT_EQ(json::parse(*kept), json::parse(nested));
}

}  // namespace
}  // namespace orvel::singbox
