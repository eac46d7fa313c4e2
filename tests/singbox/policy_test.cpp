// The routing configuration policy as a pure function, and the typed checks of values that go
// into a configuration.
#include "singbox/policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "orvel_resources_embedded.h"
#include "singbox/config.h"

namespace orvel::singbox {
namespace {

using json = nlohmann::json;

// The tests spell these values out again in their expected results, and Base() repeats the assets
// folder and the controller port, so a change here has to be carried through all three places.
PolicyInputs Inputs() {
  PolicyInputs in;
  in.log_path = "/var/lib/OrvelVPN/logs/singbox.log";
  in.cache_path = "/var/lib/OrvelVPN/private/cache.db";
  // No trailing slash: a plain prefix comparison with this value would also match
  // /var/lib/OrvelVPN/assets2/a.srs, which one of the cases expects to be refused.
  in.asset_dir = "/var/lib/OrvelVPN/assets";
  in.clash_api_port = 9700;
  in.clash_secret = "0123456789abcdef0123456789abcdef";
  return in;
}

json Base() {
  // Accepted as it stands, though it has members that a crude search for file names would trip
  // over: the "path" of the ws transport, the "process_path" of a route rule and a remote rule set
  // without a path. The log output /tmp/x.log is no reason for refusal either, because the policy
  // overwrites it.
  return json::parse(R"({
    "log": {"level": "debug", "output": "/tmp/x.log"},
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:9700",
                                   "default_mode": "normal"}},
    "dns": {"servers": [{"tag": "h", "type": "hosts", "predefined": {}}],
            "rules": [{"clash_mode": "whitelist", "server": "h"}]},
    "inbounds": [{"type": "tun", "tag": "socks-in"},
                 {"type": "socks", "listen": "::1", "listen_port": 9400},
                 {"type": "mixed", "listen": "127.0.0.1", "listen_port": 9401}],
    "outbounds": [{"type": "direct", "tag": "direct"},
                  {"type": "vless", "tag": "ws", "server": "192.0.2.1",
                   "transport": {"type": "ws", "path": "/v1"}}],
    "route": {"rule_set": [{"tag": "a", "type": "local",
                            "path": "/var/lib/OrvelVPN/assets/a.srs"},
                           {"tag": "r", "type": "remote", "url": "https://example.com/r.srs"}],
              "rules": [{"process_path": ["/usr/bin/x"], "outbound": "direct"},
                        {"clash_mode": "normal", "outbound": "direct"}]}
  })");
}

// One edit to the base document and the result it must lead to. The error is the whole message,
// the path of the offending member followed by the reason, so rewording a message in the policy
// breaks the case.
struct Case {
  const char* name;
  std::function<void(json&)> change;
  const char* refused;  // the error, or nullptr when accepted
};

TEST(PolicySecurityTest, RefusesWhatNamesFilesProgramsOrOpenListeners) {
  const Case cases[] = {
      {"base", [](json&) {}, nullptr},
      {"top-level section",
       [](json& d) {
         // A braced list of pairs whose first element is a string becomes a JSON object, here
         // {"store": "system"}, not an array.
         d["certificate"] = {{"store", "system"}};
       },
       "certificate: not allowed"},
      {"services", [](json& d) { d["services"] = json::array(); }, "services: not allowed"},
      {"log not an object", [](json& d) { d["log"] = "x"; }, "log: not an object"},
      {"experimental member",
       [](json& d) {
         // The section itself is allowed, so the message has to name the member inside it.
         d["experimental"]["debug"] = {{"listen", ":6060"}};
       },
       "experimental.debug: not allowed"},
      {"ui folder", [](json& d) { d["experimental"]["clash_api"]["external_ui"] = "ui"; },
       "experimental.clash_api.external_ui: control API UI not allowed"},
      {"ui detour",
       [](json& d) { d["experimental"]["clash_api"]["external_ui_download_detour"] = "direct"; },
       "experimental.clash_api.external_ui_download_detour: control API UI not allowed"},
      {"controller on a LAN address",
       [](json& d) { d["experimental"]["clash_api"]["external_controller"] = "192.168.1.2:9090"; },
       "experimental.clash_api.external_controller: not on the loopback interface"},
      {"controller on every address",
       [](json& d) { d["experimental"]["clash_api"]["external_controller"] = ":9090"; },
       "experimental.clash_api.external_controller: not on the loopback interface"},
      {"controller on IPv6 loopback",
       [](json& d) { d["experimental"]["clash_api"]["external_controller"] = "[::1]:1"; }, nullptr},
      {"controller not text",
       [](json& d) { d["experimental"]["clash_api"]["external_controller"] = 1; },
       "experimental.clash_api.external_controller: not a string"},
      {"cache file not an object", [](json& d) { d["experimental"]["cache_file"] = "x"; },
       "experimental.cache_file: not an object"},
      {"listener on every address", [](json& d) { d["inbounds"][2]["listen"] = "0.0.0.0"; },
       "inbounds[2].listen: not on the loopback interface"},
      {"listener on IPv6 everywhere", [](json& d) { d["inbounds"][1]["listen"] = "::"; },
       "inbounds[1].listen: not on the loopback interface"},
      {"listener ::10 is no loopback", [](json& d) { d["inbounds"][1]["listen"] = "::10"; },
       "inbounds[1].listen: not on the loopback interface"},
      {"listener on 127.0.0.2", [](json& d) { d["inbounds"][2]["listen"] = "127.0.0.2"; }, nullptr},
      {"listener on a name", [](json& d) { d["inbounds"][2]["listen"] = "localhost"; },
       "inbounds[2].listen: not on the loopback interface"},
      {"listener without address", [](json& d) { d["inbounds"][2].erase("listen"); },
       "inbounds[2].listen: missing, which listens on every address"},
      {"tun needs no address", [](json& d) { d["inbounds"][0]["listen"] = "0.0.0.0"; }, nullptr},
      {"inbounds not a list", [](json& d) { d["inbounds"] = json::object(); },
       "inbounds: not an array"},
      {"tor",
       [](json& d) {
         // Base() has two outbounds, so the appended one gets index 2 in the message.
         d["outbounds"].push_back({{"type", "tor"}});
       },
       "outbounds[2].type: runs a program"},
      {"executable anywhere", [](json& d) { d["outbounds"][0]["executable_path"] = "/bin/sh"; },
       "outbounds[0].executable_path: names a file"},
      {"tls key",
       [](json& d) {
         d["outbounds"][1]["tls"] = {{"key_path", "/etc/ssl/k"}};
       },
       "outbounds[1].tls.key_path: names a file"},
      {"ech config",
       [](json& d) {
         // Two objects deep inside the outbound: the search for file names has to descend through
         // tls and ech, and the message carries the full path.
         d["outbounds"][1]["tls"] = {{"ech", {{"config_path", "/x"}}}};
       },
       "outbounds[1].tls.ech.config_path: names a file"},
      {"netns dial field", [](json& d) { d["outbounds"][0]["netns"] = "/run/netns/x"; },
       "outbounds[0].netns: names a network namespace"},
      {"tailscale",
       [](json& d) {
         // The explicit array holds one object, which gives the index 0 in the message. Base() has
         // no endpoints section, so the assignment creates it.
         d["endpoints"] = json::array({{{"type", "tailscale"}}});
       },
       "endpoints[0].type: not allowed"},
      {"wireguard endpoint",
       [](json& d) {
         // Shows that the endpoints section is allowed as such and that the refusal above hangs on
         // the type.
         d["endpoints"] = json::array({{{"type", "wireguard"}}});
       },
       nullptr},
      {"hosts file", [](json& d) { d["dns"]["servers"][0]["path"] = "/etc/shadow"; },
       "dns.servers[0].path: names a file"},
      {"geosite", [](json& d) { d["route"]["geosite"] = json::object(); },
       "route.geosite: downloads a database file"},
      {"rule set elsewhere", [](json& d) { d["route"]["rule_set"][0]["path"] = "/etc/a.srs"; },
       "route.rule_set[0].path: outside the assets folder"},
      {"rule set up and out",
       [](json& d) { d["route"]["rule_set"][0]["path"] = "/var/lib/OrvelVPN/assets/../a.srs"; },
       "route.rule_set[0].path: outside the assets folder"},
      {"rule set that is the folder",
       [](json& d) { d["route"]["rule_set"][0]["path"] = "/var/lib/OrvelVPN/assets/.."; },
       "route.rule_set[0].path: outside the assets folder"},
      {"rule set with a backslash",
       [](json& d) { d["route"]["rule_set"][0]["path"] = "/var/lib/OrvelVPN/assets/..\\a"; },
       "route.rule_set[0].path: outside the assets folder"},
      {"rule set in a similar folder",
       [](json& d) { d["route"]["rule_set"][0]["path"] = "/var/lib/OrvelVPN/assets2/a.srs"; },
       "route.rule_set[0].path: outside the assets folder"},
      {"rule set path not text", [](json& d) { d["route"]["rule_set"][0]["path"] = 1; },
       "route.rule_set[0].path: not a string"},
      {"masquerade", [](json& d) { d["inbounds"][2]["masquerade"] = "file:///"; },
       "inbounds[2].masquerade: serves files or forwards connections"},
      {"data folder",
       [](json& d) {
         d["inbounds"][2]["tls"] = {{"data_directory", "/"}};
       },
       "inbounds[2].tls.data_directory: names a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh document per case; with a shared one, the first refused edit would make the later
    // cases fail too.
    json doc = Base();
    c.change(doc);
    auto checked = EnforcePolicy(doc, Inputs());
    if (c.refused == nullptr) {
      // The streamed text is evaluated when the expectation fails, which is when there is an error
      // to read.
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      // An assertion, not an expectation: it leaves the test before the next line asks a
      // successful result for its error. The cases after it are then not run.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.refused);
    }
  }
}

// Covers values that the policy overwrites instead of refusing. EnforcePolicy edits the document
// in place, and its result is used here just to tell success from failure, so the checks look at
// the document itself.
TEST(PolicySecurityTest, SetsWhatTheServiceDecides) {
  struct SetCase {
    const char* name;
    std::function<void(json&)> change;
    bool verbose;
    // Gets the document after the policy has run. On a const json, operator[] must not be used for
    // a missing key, so a check that a member is absent goes through contains().
    std::function<void(const json&)> check;
  } cases[] = {
      {"forced values", [](json&) {}, false,
       [](const json& d) {
         EXPECT_EQ(d["log"]["output"], "/var/lib/OrvelVPN/logs/singbox.log");
         // Base() asks for debug, which is lowered because verbose logging is off in this case.
         EXPECT_EQ(d["log"]["level"], "warn");
         // Equal to what Base() already holds, so this line can't tell a written value from a kept
         // one; the cases without a control API and with port 1 do that.
         EXPECT_EQ(d["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9700");
         EXPECT_EQ(d["experimental"]["clash_api"]["secret"], "0123456789abcdef0123456789abcdef");
         // The policy gives a cache file its path when the document has one, but doesn't add the
         // section by itself.
         EXPECT_FALSE(d["experimental"].contains("cache_file"));
       }},
      {"verbose keeps debug", [](json&) {}, true,
       [](const json& d) { EXPECT_EQ(d["log"]["level"], "debug"); }},
      {"quiet levels stay", [](json& d) { d["log"]["level"] = "error"; }, false,
       [](const json& d) { EXPECT_EQ(d["log"]["level"], "error"); }},
      {"trace and info are lowered", [](json& d) { d["log"]["level"] = "trace"; }, false,
       [](const json& d) { EXPECT_EQ(d["log"]["level"], "warn"); }},
      {"no log section", [](json& d) { d.erase("log"); }, false,
       [](const json& d) {
         // With the section erased, the policy has to create it and fill in both members.
         EXPECT_EQ(d["log"]["output"], "/var/lib/OrvelVPN/logs/singbox.log");
         EXPECT_EQ(d["log"]["level"], "warn");
       }},
      {"no control API", [](json& d) { d.erase("experimental"); }, false,
       [](const json& d) {
         EXPECT_EQ(d["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9700");
       }},
      {"secret and port of the template replaced",
       [](json& d) {
         d["experimental"]["clash_api"]["secret"] = "x";
         d["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:1";
       },
       false,
       [](const json& d) {
         EXPECT_EQ(d["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9700");
         EXPECT_EQ(d["experimental"]["clash_api"]["secret"], "0123456789abcdef0123456789abcdef");
       }},
      {"cache file moved",
       [](json& d) {
         // A path outside the service's folders is replaced here, not refused, unlike the path of
         // a local rule set.
         d["experimental"]["cache_file"] = {{"enabled", true}, {"path", "/etc/cron.d/x"}};
       },
       false,
       [](const json& d) {
         EXPECT_EQ(d["experimental"]["cache_file"]["path"], "/var/lib/OrvelVPN/private/cache.db");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = Base();
    c.change(doc);
    PolicyInputs in = Inputs();
    in.verbose_logging = c.verbose;
    auto checked = EnforcePolicy(doc, in);
    // Stops before the check runs on a document that the policy has refused.
    ASSERT_TRUE(checked) << checked.error().message();
    c.check(doc);
  }
}

TEST(PolicySecurityTest, ModesAndWholeDocuments) {
  // "normal" occurs twice in Base(), as the default mode and in a route rule, and "whitelist" once
  // in a DNS rule; the result lists each mode once.
  EXPECT_EQ(ModesOf(Base()), (std::vector<std::string>{"normal", "whitelist"}));
  // A document that is no object gives an empty list, not an exception.
  EXPECT_EQ(ModesOf(json::array()), std::vector<std::string>{});
  // Valid JSON, but an array at the top. ApplyPolicy takes text, so it has to check the shape
  // itself after parsing.
  auto refused = ApplyPolicy("[1, 2]", Inputs());
  ASSERT_FALSE(refused);
  // Compares just the beginning, which leaves the rest of the message free to change.
  EXPECT_TRUE(refused.error().message().starts_with("not a JSON object"))
      << refused.error().message();
  // Text that doesn't parse must come back as a failed result; an exception escaping from the
  // parser would fail the test.
  EXPECT_FALSE(ApplyPolicy("{", Inputs()));
}

TEST(ValueTypesTest, AddressesAndNames) {
  for (const char* ok : {"1.1.1.1", "0.0.0.0", "255.255.255.255", "192.0.2.10"}) {
    EXPECT_TRUE(IsIPv4Address(ok)) << ok;
  }
  // Besides wrong counts and ranges, this covers a leading zero, which some parsers read as octal,
  // and stray spaces or a quote, so that the whole text has to match and not just its beginning.
  for (const char* bad : {"", "1.1.1", "1.1.1.1.1", "256.1.1.1", "01.1.1.1", "1.1.1.1 ", " 1.1.1.1",
                          "1.1.1.1\"", "a.b.c.d", "1..1.1", "::1", "1.1.1.-1"}) {
    EXPECT_FALSE(IsIPv4Address(bad)) << bad;
  }
  // An IPv4 tail is allowed in place of the last two groups, and "::" may stand at either end or
  // alone.
  for (const char* ok : {"::1", "::", "2001:db8::1", "fe80::1:2", "1:2:3:4:5:6:7:8",
                         "::ffff:192.0.2.1", "1::", "64:ff9b::192.0.2.33"}) {
    EXPECT_TRUE(IsIPv6Address(ok)) << ok;
  }
  // Seven groups without "::" are too few, and "::1.2.3" has an incomplete IPv4 tail. Zone
  // suffixes and brackets are refused as well, so a caller has to pass the bare address.
  for (const char* bad : {"", ":", ":::", "1:::2", "1::2::3", "1:2:3:4:5:6:7:8:9", "12345::",
                          "g::1", "1:2:3:4:5:6:7", "::1%eth0", "[::1]", "::1.2.3", "1.2.3.4"}) {
    EXPECT_FALSE(IsIPv6Address(bad)) << bad;
  }
  // A single label, an underscore and one trailing dot are accepted.
  for (const char* ok : {"example.com", "a.test", "localhost", "xn--80ak6aa92e.com", "_dmarc.a.b",
                         "a-b.example.com", "example.com."}) {
    EXPECT_TRUE(IsHostName(ok)) << ok;
  }
  // International names must come in their xn-- form, so the raw "ä.com" is refused. The last
  // entry has nothing wrong but the length of its first label.
  for (const char* bad : {"", ".", "a..b", "-a.com", "a-.com", "a b.com", "a.test:8443", "a\"b.com",
                          "a/b", ".example.com", "ä.com",
                          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com"}) {
    EXPECT_FALSE(IsHostName(bad)) << bad;
  }
  // The flag admits one dot in front; the same text is refused above without it. A second dot
  // leaves an empty label and fails either way.
  EXPECT_TRUE(IsHostName(".example.com", /*leading_dot=*/true));
  EXPECT_FALSE(IsHostName("..example.com", /*leading_dot=*/true));
}

// The embedded template passes the policy: connecting never depends on a remote template.
TEST(PolicySecurityTest, EmbeddedTemplatePasses) {
  auto doc = ParseConfigObject(resources::kSingboxTemplate);
  ASSERT_TRUE(doc) << doc.error().message();
  // As processing leaves it: the placeholders of paths filled in.
  std::string text = doc->dump();
  // Replacing in the dumped text reaches placeholders at any depth. The folder holds no quote or
  // backslash, so it needs no JSON escaping, and it must equal asset_dir from Inputs(), or local
  // rule sets below it would count as outside the assets folder.
  text = ReplaceAll(text, "{{ASSET_PATH}}", "/var/lib/OrvelVPN/assets");
  json processed = json::parse(text);
  auto checked = EnforcePolicy(processed, Inputs());
  EXPECT_TRUE(checked) << checked.error().message();
}

}  // namespace
}  // namespace orvel::singbox
