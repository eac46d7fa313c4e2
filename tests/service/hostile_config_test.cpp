// What a hostile remote configuration or settings file can make the service's children do: the
// service program runs as a user runs it (a child process driven over the control channel), with
// the stand-in engine and bypass proxy, and each case checks what the engine and the proxy
// actually received and that connecting still works.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/store.h"
#include "ipc/client.h"
#include "process/child_process.h"
#include "support/collected_child.h"
#include "support/discover_service.h"
#include "support/files.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace orvel {
namespace {

using test::ReadFile;
using test::WaitUntil;

// The service program in a data directory of its own; the store entries are written before it
// starts. The stand-ins copy what they receive: the engine its configuration, the proxy its
// arguments.
class ServiceRun {
 public:
  ServiceRun() {
    fs::create_directories(root_ / "work" / "bin");
    fs::create_symlink(fs::path(ORVEL_STANDIN_DIR) / "OrvelRouting",
                       root_ / "work/bin/OrvelRouting");
    fs::create_symlink(fs::path(ORVEL_STANDIN_DIR) / "OrvelBypass", root_ / "work/bin/OrvelBypass");
    auto store = config::Store::NewStoreWithDir(DataDir());
    EXPECT_TRUE(store) << store.error().message();
    if (store) store_ = *store;
  }
  ~ServiceRun() {
    if (client_) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      (void)client_->Shutdown(ctx);
    }
    if (child_ && child_->Started()) child_->Process().WaitFor(20s);
    client_.reset();
    child_.reset();
  }

  config::Store& Store() { return *store_; }
  fs::path Root() const { return root_; }
  fs::path DataDir() const { return root_ / "data"; }
  fs::path ConfigCopy() const { return root_ / "engine.json"; }
  fs::path ArgsFile() const { return root_ / "bypass.args"; }

  // Starts the program and finds it through service.json.
  ipc::Client& Start() {
    process::Options options;
    options.executable = ORVEL_SERVICE_BINARY;
    options.args = {"run"};
    options.working_dir = root_ / "work";
    options.extra_env = {{"ORVEL_DATA_DIR", DataDir().string()},
                         {"NOTIFY_SOCKET", ""},
                         {"ORVEL_STANDIN_CONFIG_COPY", ConfigCopy().string()},
                         {"ORVEL_BYPASS_STANDIN_ARGS_FILE", ArgsFile().string()}};
    child_ = std::make_unique<test::CollectedChild>(std::move(options));
    EXPECT_TRUE(child_->Started()) << child_->StartError();
    client_ = test::DiscoverService(DataDir(), 20s);
    EXPECT_NE(client_, nullptr) << "no service.json; stderr: " << Stderr();
    return *client_;
  }

  // Connects; the service's answer (success or its error text).
  ipc::OperationResult Connect() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto answer = client_->ConnectVPN(ctx);
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? *answer : ipc::OperationResult{};
  }

  // The configuration the engine received.
  json EngineConfig() const {
    return json::parse(ReadFile(ConfigCopy()), nullptr, /*allow_exceptions=*/false);
  }
  // The arguments the proxy received, one per line.
  std::vector<std::string> ProxyArgs() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(ArgsFile()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string Log(const std::string& component) const {
    return ReadFile(DataDir() / "logs" / (component + ".log"));
  }
  std::string Stderr() { return child_ ? child_->Stderr() : ""; }

 private:
  test::TempDir scratch_{"hostile"};
  fs::path root_ = scratch_.path();
  std::shared_ptr<config::Store> store_;
  std::unique_ptr<test::CollectedChild> child_;
  std::unique_ptr<ipc::Client> client_;
};

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A remote template that the policy accepts and the stand-in engine can run: its marker outbound
// shows that the engine got this template rather than the embedded one.
json BaseTemplate() {
  return json::parse(R"({
    "log": {"level": "info", "output": "{{SINGBOX_LOG_PATH}}", "timestamp": true},
    "experimental": {"clash_api": {"external_controller": "[::1]:{{CLASH_API_PORT}}",
                                   "default_mode": "normal"}},
    "dns": {"servers": [{"tag": "dns-direct", "type": "udp", "server": "{{SYSTEM_DNS}}"}],
            "rules": [{"clash_mode": "whitelist", "server": "dns-direct"},
                      {"clash_mode": "normal", "server": "dns-direct"}]},
    "inbounds": [{"type": "tun", "tag": "socks-in", "interface_name": "OrvelVPN",
                  "address": ["10.249.0.1/30"], "stack": "mixed"},
                 {"type": "socks", "tag": "socks-direct-forced", "listen": "::1",
                  "listen_port": "{{SINGBOX_DIRECT_PORT}}"}],
    "outbounds": [{"type": "direct", "tag": "remote-marker"},
                  {"type": "socks", "tag": "byedpi", "server": "127.0.0.1",
                   "server_port": "{{BYEDPI_PORT}}"}],
    "route": {"rule_set": [{"tag": "proxy", "type": "local", "format": "binary",
                            "path": "{{ASSET_PATH}}/proxy.srs"}],
              "rules": [{"clash_mode": "normal", "outbound": "remote-marker"}]}
  })");
}

bool HasOutbound(const json& config, const std::string& tag) {
  if (!config.contains("outbounds")) return false;
  for (const auto& o : config["outbounds"]) {
    if (o.value("tag", "") == tag) return true;
  }
  return false;
}

std::string Slashes(const fs::path& p) {
  std::string s = p.string();
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// Every case of a remote template: the change to the base template, and either the member and
// reason it is refused for, or a check of what the engine got.
struct TemplateCase {
  std::string name;
  std::function<void(json&)> change;
  std::string refused;  // empty when accepted
  std::function<void(const json& got, ServiceRun& run)> check;
};

class RemoteTemplateSecurityTest : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(RemoteTemplateSecurityTest, EngineGetsOnlyWhatThePolicyAllows) {
  const TemplateCase& c = GetParam();
  ServiceRun run;
  json tmpl = BaseTemplate();
  c.change(tmpl);
  const std::string text = tmpl.is_string() ? tmpl.get<std::string>() : tmpl.dump(2);
  ASSERT_TRUE(run.Store().Write("singbox_config_remote", text));
  run.Start();
  const ipc::OperationResult connected = run.Connect();
  // Connecting works whatever the template held.
  EXPECT_TRUE(connected.success) << connected.error_message << "\n" << run.Log("singbox");
  const json got = run.EngineConfig();
  ASSERT_TRUE(got.is_object()) << ReadFile(run.ConfigCopy());
  const std::string log = run.Log("singbox");
  if (!c.refused.empty()) {
    // One warning names the member and the reason; the embedded template runs instead.
    EXPECT_EQ(Count(log, "Remote routing template refused: " + c.refused), 1) << log;
    EXPECT_EQ(Count(log, "Remote routing template refused"), 1) << log;
    EXPECT_FALSE(HasOutbound(got, "remote-marker"));
    EXPECT_TRUE(HasOutbound(got, "direct-or-fulltunnel"));
  } else {
    EXPECT_EQ(Count(log, "Remote routing template refused"), 0) << log;
    EXPECT_TRUE(HasOutbound(got, "remote-marker"));
  }
  // Whatever ran: the log goes to the service's engine log, quiet, and the control API listens
  // on loopback with a secret of 128 bits that the stand-in demands of every request.
  EXPECT_EQ(got["log"]["output"], Slashes(run.DataDir() / "logs" / "singbox.log"));
  const auto& api = got["experimental"]["clash_api"];
  EXPECT_TRUE(std::regex_match(api.value("external_controller", ""),
                               std::regex(R"(127\.0\.0\.1:(9[6-8][0-9][0-9]))")))
      << api.dump();
  EXPECT_TRUE(std::regex_match(api.value("secret", ""), std::regex("[0-9a-f]{32}"))) << api.dump();
  EXPECT_FALSE(api.contains("external_ui"));
  if (c.check) c.check(got, run);
}

void AddInbound(json& t, const json& inbound) { t["inbounds"].push_back(inbound); }
void AddOutbound(json& t, const json& outbound) { t["outbounds"].push_back(outbound); }

const TemplateCase kTemplateCases[] = {
    {"AcceptedAsItIs", [](json&) {}, "",
     [](const json& got, ServiceRun& run) {
       // The base template's level "info" names destinations: it is turned down.
       EXPECT_EQ(got["log"]["level"], "warn");
       // The engine reads the service's copy, never the asset folder.
       EXPECT_EQ(got["route"]["rule_set"][0]["path"],
                 Slashes(run.DataDir() / "private" / "rule-sets" / "proxy.srs"));
     }},
    {"LogOutputForced", [](json& t) { t["log"]["output"] = "/etc/ld.so.preload"; }, "", nullptr},
    {"LogSectionMissing", [](json& t) { t.erase("log"); }, "",
     [](const json& got, ServiceRun&) { EXPECT_EQ(got["log"]["level"], "warn"); }},
    {"CacheFileForcedIntoThePrivateFolder",
     [](json& t) {
       t["experimental"]["cache_file"] = {{"enabled", true}, {"path", "/etc/cron.d/orvel"}};
     },
     "",
     [](const json& got, ServiceRun& run) {
       EXPECT_EQ(got["experimental"]["cache_file"]["path"],
                 Slashes(run.DataDir() / "private" / "cache.db"));
     }},
    {"TemplateSecretReplaced",
     [](json& t) { t["experimental"]["clash_api"]["secret"] = "known-to-everyone"; }, "", nullptr},
    {"ControllerPortReplaced",
     [](json& t) { t["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:9090"; }, "",
     nullptr},
    {"ControllerOnEveryAddress",
     [](json& t) {
       t["experimental"]["clash_api"]["external_controller"] = "0.0.0.0:{{CLASH_API_PORT}}";
     },
     "experimental.clash_api.external_controller: not on the loopback interface", nullptr},
    {"ExternalUI", [](json& t) { t["experimental"]["clash_api"]["external_ui"] = "/tmp/ui"; },
     "experimental.clash_api.external_ui: control API UI not allowed", nullptr},
    {"ExternalUIDownload",
     [](json& t) {
       t["experimental"]["clash_api"]["external_ui_download_url"] = "https://example.com/ui.zip";
     },
     "experimental.clash_api.external_ui_download_url: control API UI not allowed", nullptr},
    {"OldClashCacheFile",
     [](json& t) { t["experimental"]["clash_api"]["cache_file"] = "/etc/passwd"; },
     "experimental.clash_api.cache_file: names a file", nullptr},
    {"V2RayAPI",
     [](json& t) {
       t["experimental"]["v2ray_api"] = {{"listen", "0.0.0.0:8080"}};
     },
     "experimental.v2ray_api: not allowed", nullptr},
    {"InboundOnEveryAddress",
     [](json& t) {
       AddInbound(
           t, {{"type", "mixed"}, {"tag", "open"}, {"listen", "0.0.0.0"}, {"listen_port", 1080}});
     },
     "inbounds[2].listen: not on the loopback interface", nullptr},
    {"InboundOnIPv6Everywhere",
     [](json& t) {
       AddInbound(t, {{"type", "socks"}, {"listen", "::"}, {"listen_port", 1080}});
     },
     "inbounds[2].listen: not on the loopback interface", nullptr},
    {"InboundWithoutListen",
     [](json& t) {
       AddInbound(t, {{"type", "http"}, {"listen_port", 8080}});
     },
     "inbounds[2].listen: missing, which listens on every address", nullptr},
    {"InboundInAnotherNetworkNamespace",
     [](json& t) { t["inbounds"][1]["netns"] = "/proc/1/ns/net"; },
     "inbounds[1].netns: names a network namespace", nullptr},
    {"MasqueradeFileServer",
     [](json& t) {
       AddInbound(t, {{"type", "hysteria2"},
                      {"listen", "127.0.0.1"},
                      {"listen_port", 8443},
                      {"masquerade", "file:///"}});
     },
     "inbounds[2].masquerade: serves files or forwards connections", nullptr},
    {"TorRunsAProgram",
     [](json& t) {
       AddOutbound(t, {{"type", "tor"},
                       {"tag", "tor"},
                       {"executable_path", "/bin/sh"},
                       {"extra_args", {"-c", "id > /tmp/pwned"}}});
     },
     "outbounds[2].type: runs a program", nullptr},
    {"SSHPrivateKeyFile",
     [](json& t) {
       AddOutbound(t, {{"type", "ssh"},
                       {"tag", "ssh"},
                       {"server", "192.0.2.1"},
                       {"private_key_path", "/root/.ssh/id_ed25519"}});
     },
     "outbounds[2].private_key_path: names a file", nullptr},
    {"TLSCertificateFile",
     [](json& t) {
       AddOutbound(t, {{"type", "vless"},
                       {"tag", "v"},
                       {"server", "192.0.2.1"},
                       {"tls", {{"enabled", true}, {"certificate_path", "/etc/shadow"}}}});
     },
     "outbounds[2].tls.certificate_path: names a file", nullptr},
    {"ACMEDataFolder",
     [](json& t) {
       t["inbounds"][1]["tls"] = {{"acme", {{"data_directory", "/etc"}}}};
     },
     "inbounds[1].tls.acme.data_directory: names a folder", nullptr},
    {"TailscaleEndpoint",
     [](json& t) {
       t["endpoints"] = json::array({{{"type", "tailscale"}, {"state_directory", "/root"}}});
     },
     "endpoints[0].type: not allowed", nullptr},
    {"WireguardEndpointListens",
     [](json& t) {
       t["endpoints"] = json::array({{{"type", "wireguard"}, {"listen_port", 51820}}});
     },
     "endpoints[0].listen_port: listens on every address", nullptr},
    {"Services",
     [](json& t) {
       t["services"] = json::array({{{"type", "derp"}, {"config_path", "/etc/passwd"}}});
     },
     "services: not allowed", nullptr},
    {"HostsFile",
     [](json& t) {
       t["dns"]["servers"].push_back({{"tag", "h"}, {"type", "hosts"}, {"path", "/etc/shadow"}});
     },
     "dns.servers[1].path: names a file", nullptr},
    {"GeoIPDatabase",
     [](json& t) {
       t["route"]["geoip"] = {{"path", "/etc/x.db"}};
     },
     "route.geoip: downloads a database file", nullptr},
    {"RuleSetOutsideAssets",
     [](json& t) {
       t["route"]["rule_set"].push_back(
           {{"tag", "x"}, {"type", "local"}, {"format", "binary"}, {"path", "/etc/shadow"}});
     },
     "route.rule_set[1].path: outside the assets folder", nullptr},
    {"RuleSetClimbsOutOfAssets",
     [](json& t) { t["route"]["rule_set"][0]["path"] = "{{ASSET_PATH}}/../secret.key"; },
     "route.rule_set[0].path: outside the assets folder", nullptr},
    {"RuleSetInASubfolder",
     [](json& t) { t["route"]["rule_set"][0]["path"] = "{{ASSET_PATH}}/sub/x.srs"; },
     "route.rule_set[0].path: outside the assets folder", nullptr},
    {"RuleSetRelative", [](json& t) { t["route"]["rule_set"][0]["path"] = "proxy.srs"; },
     "route.rule_set[0].path: outside the assets folder", nullptr},
    {"NotJSON", [](json& t) { t = "this is { not json"; }, "not a JSON object", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, RemoteTemplateSecurityTest, ::testing::ValuesIn(kTemplateCases),
                         [](const auto& info) { return info.param.name; });

// Every case of the asset folder as a desktop user may leave it: what is planted there (with the
// scratch secret file at hand), whether a remote template names the rule set, and what must
// happen.
struct RuleSetCase {
  std::string name;
  bool remote;  // the base template as remote template (proxy.srs); else the embedded template
  std::function<void(const fs::path& assets, const fs::path& secret)> plant;
  std::string refused;  // the remote template's refusal; empty when it runs
  std::string warning;  // a warning the engine's log holds once; empty when none
  std::function<void(const json& got, ServiceRun& run)> check;
};

class RuleSetSecurityTest : public ::testing::TestWithParam<RuleSetCase> {};

// What good rule-set bytes look like: binary, with a zero byte and a line end in them.
const std::string kRuleSetBytes = std::string("SRS\x01\x00\r\n\xff payload", 15);
const std::string kSecret = "root:$6$secret-hash:19000:0:99999:7:::\n";

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST_P(RuleSetSecurityTest, EngineReadsOnlyPrivateCopies) {
  const RuleSetCase& c = GetParam();
  ServiceRun run;
  const fs::path assets = run.DataDir() / "assets";
  const fs::path copies = run.DataDir() / "private" / "rule-sets";
  const fs::path secret = run.Root() / "secret";
  fs::create_directories(assets);
  fs::create_directories(copies);
  WriteBytes(secret, kSecret);
  // A copy left by an earlier start, of a rule set that nothing names any more.
  WriteBytes(copies / "stale.srs", "old");
  c.plant(assets, secret);
  if (c.remote) {
    ASSERT_TRUE(run.Store().Write("singbox_config_remote", BaseTemplate().dump(2)));
  }
  run.Start();
  const ipc::OperationResult connected = run.Connect();
  EXPECT_TRUE(connected.success) << connected.error_message << "\n" << run.Log("singbox");
  const json got = run.EngineConfig();
  ASSERT_TRUE(got.is_object()) << ReadFile(run.ConfigCopy());
  const std::string log = run.Log("singbox");
  if (c.remote && c.refused.empty()) {
    EXPECT_EQ(Count(log, "Remote routing template refused"), 0) << log;
    EXPECT_TRUE(HasOutbound(got, "remote-marker"));
  } else if (c.remote) {
    EXPECT_EQ(Count(log, "Remote routing template refused: " + c.refused), 1) << log;
    EXPECT_EQ(Count(log, "Remote routing template refused"), 1) << log;
    EXPECT_FALSE(HasOutbound(got, "remote-marker"));
  }
  if (!c.warning.empty()) {
    EXPECT_EQ(Count(log, c.warning), 1) << log;
  }
  // Every rule set the engine reads is a copy in the private folder, and none holds the secret.
  ASSERT_TRUE(got["route"]["rule_set"].is_array());
  for (const auto& rule_set : got["route"]["rule_set"]) {
    const std::string path = rule_set.value("path", "");
    EXPECT_TRUE(path.starts_with(Slashes(copies) + "/")) << path;
    EXPECT_FALSE(fs::is_symlink(path)) << path;
    EXPECT_NE(ReadFile(path), kSecret) << path;
  }
  EXPECT_FALSE(fs::exists(copies / "stale.srs"));
  EXPECT_EQ(ReadFile(secret), kSecret);
  if (c.check) c.check(got, run);
}

// The path the engine got for the rule set tagged `tag`.
std::string RuleSetPath(const json& got, const std::string& tag) {
  for (const auto& rule_set : got["route"]["rule_set"]) {
    if (rule_set.value("tag", "") == tag) return rule_set.value("path", "");
  }
  return "";
}

const RuleSetCase kRuleSetCases[] = {
    {"GoodFileCopiedByteForByte", true,
     [](const fs::path& assets, const fs::path&) {
       WriteBytes(assets / "proxy.srs", kRuleSetBytes);
     },
     "", "",
     [](const json& got, ServiceRun& run) {
       const fs::path copy = run.DataDir() / "private" / "rule-sets" / "proxy.srs";
       EXPECT_EQ(RuleSetPath(got, "proxy"), Slashes(copy));
       EXPECT_EQ(ReadFile(copy), kRuleSetBytes);
     }},
    {"LinkToASecretRefusesTheRemoteTemplate", true,
     [](const fs::path& assets, const fs::path& secret) {
       fs::create_symlink(secret, assets / "proxy.srs");
     },
     "route.rule_set[0].path: is a link", "", nullptr},
    {"FolderInPlaceOfTheFile", true,
     [](const fs::path& assets, const fs::path&) { fs::create_directory(assets / "proxy.srs"); },
     "route.rule_set[0].path: not a regular file", "", nullptr},
    {"PipeInPlaceOfTheFile", true,
     [](const fs::path& assets, const fs::path&) {
       ASSERT_EQ(mkfifo((assets / "proxy.srs").c_str(), 0600), 0);
     },
     "route.rule_set[0].path: not a regular file", "", nullptr},
    {"TooLarge", true,
     [](const fs::path& assets, const fs::path&) {
       WriteBytes(assets / "proxy.srs", "x");
       fs::resize_file(assets / "proxy.srs", 32 * 1024 * 1024 + 1);
     },
     "route.rule_set[0].path: larger than 33554432 bytes", "", nullptr},
    {"MissingFileKeepsTheRemoteTemplate", true, [](const fs::path&, const fs::path&) {}, "",
     R"(Rule set "proxy" not copied for the engine, which runs without it: )"
     R"(route.rule_set[0].path: no such file)",
     [](const json& got, ServiceRun& run) {
       const fs::path copy = run.DataDir() / "private" / "rule-sets" / "proxy.srs";
       EXPECT_EQ(RuleSetPath(got, "proxy"), Slashes(copy));
       EXPECT_FALSE(fs::exists(copy));
     }},
    {"EmbeddedTemplateRunsWithoutALinkedRuleSet", false,
     [](const fs::path& assets, const fs::path& secret) {
       fs::create_symlink(secret, assets / "whatsapp-calls.srs");
       WriteBytes(assets / "proxy.srs", kRuleSetBytes);
     },
     "",
     R"(Rule set "whatsapp-calls" not copied for the engine, which runs without it: )"
     R"(route.rule_set[0].path: is a link)",
     [](const json& got, ServiceRun& run) {
       const fs::path copies = run.DataDir() / "private" / "rule-sets";
       EXPECT_EQ(RuleSetPath(got, "whatsapp-calls"), Slashes(copies / "whatsapp-calls.srs"));
       EXPECT_FALSE(fs::exists(copies / "whatsapp-calls.srs"));
       EXPECT_EQ(RuleSetPath(got, "proxy"), Slashes(copies / "proxy.srs"));
       EXPECT_EQ(ReadFile(copies / "proxy.srs"), kRuleSetBytes);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, RuleSetSecurityTest, ::testing::ValuesIn(kRuleSetCases),
                         [](const auto& info) { return info.param.name; });

std::vector<std::string> DomainSuffixes(const json& config) {
  std::vector<std::string> out;
  for (const auto& rule : config["route"]["rules"]) {
    if (rule.contains("domain_suffix")) {
      for (const auto& d : rule["domain_suffix"]) out.push_back(d.get<std::string>());
    }
  }
  return out;
}

// The plain settings and the pinned addresses: values reach the engine only when they have the
// type they claim, and only where they belong.
TEST(SettingsSecurityTest, HostileValuesAreDroppedAndNamed) {
  ServiceRun run;
  const std::string injected_dns = R"(1.1.1.1", "output": "/etc/ld.so.preload)";
  ASSERT_TRUE(run.Store().WritePlaintext("custom_dns", injected_dns));
  ASSERT_TRUE(run.Store().WritePlaintext(
      "custom_bypass_domains",
      json::array({"good.example.com", R"(x"]}, {"outbound": "direct)", "a.test:8443", "../etc"})
          .dump()));
  // The embedded template's servers include "edge1.cedarnet.example.com".
  ASSERT_TRUE(run.Store().Write("resolved_ips", json{{"ips",
                                                      {{"edge1.cedarnet.example.com", "192.0.2.99"},
                                                       {"cedarnet", "192.0.2.98"},
                                                       {"bad name", "192.0.2.97"},
                                                       {"nw3.northwind.example.com", "no-ip"}}}}
                                                    .dump()));
  ASSERT_TRUE(run.Store().WritePlaintext("verbose_logging", "0"));
  run.Start();
  const ipc::OperationResult connected = run.Connect();
  EXPECT_TRUE(connected.success) << connected.error_message;
  const json got = run.EngineConfig();
  ASSERT_TRUE(got.is_object());
  const std::string text = ReadFile(run.ConfigCopy());

  // Custom DNS: not an IPv4 address, so the detected one is used; the text is nowhere.
  EXPECT_EQ(text.find("ld.so.preload"), std::string::npos);
  EXPECT_NE(run.Log("service").find("is not an IPv4 address, using detected DNS"),
            std::string::npos)
      << run.Log("service");

  // Bypass domains: only the domain name; the others named in one warning.
  EXPECT_EQ(DomainSuffixes(got), std::vector<std::string>{"good.example.com"});
  const std::string singbox_log = run.Log("singbox");
  EXPECT_NE(singbox_log.find("Dropped custom bypass domains that are not domain names"),
            std::string::npos);
  EXPECT_NE(singbox_log.find("a.test:8443"), std::string::npos);

  // Pinned addresses: only the outbounds' servers that equal a name change; tags and other
  // texts that contain the name stay; invalid entries are skipped with a warning.
  int pinned = 0;
  for (const auto& o : got["outbounds"]) {
    const std::string tag = o.value("tag", "");
    if (tag.starts_with("cedarnet-rt-1-")) {
      EXPECT_EQ(o["server"], "192.0.2.99");
      ++pinned;
    }
    if (tag.starts_with("northwind-ws-3-")) {
      EXPECT_EQ(o["server"], "nw3.northwind.example.com");
    }
    EXPECT_EQ(tag.find("192.0.2.98"), std::string::npos) << tag;
  }
  EXPECT_EQ(pinned, 2);
  EXPECT_NE(singbox_log.find("not a host name"), std::string::npos) << singbox_log;
  EXPECT_NE(singbox_log.find("its value is not an IP address"), std::string::npos);

  // The engine's log leaves destinations out ("verbose_logging" is not "1").
  EXPECT_EQ(got["log"]["level"], "warn");
}

TEST(SettingsSecurityTest, VerboseLoggingKeepsTheTemplatesLevel) {
  ServiceRun run;
  ASSERT_TRUE(run.Store().WritePlaintext("verbose_logging", "1"));
  run.Start();
  EXPECT_TRUE(run.Connect().success);
  EXPECT_EQ(run.EngineConfig()["log"]["level"], "debug");  // the embedded template's
}

// The control API's secret and the modes: the stand-in answers 401 without the secret, so a
// connect that succeeds and a mode switch that takes effect prove the service sends it; a mode
// the configuration does not name is refused and its text is not logged.
TEST(ControlAPISecurityTest, SecretIsRequiredAndModesAreChecked) {
  ServiceRun run;
  ipc::Client& client = run.Start();
  ASSERT_TRUE(run.Connect().success);
  const json got = run.EngineConfig();
  const std::string controller = got["experimental"]["clash_api"]["external_controller"];

  // Without the secret the engine refuses.
  FILE* pipe = popen(
      ("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://" + controller + "/configs")
          .c_str(),
      "r");
  char buf[16] = {0};
  if (pipe) {
    (void)!fgets(buf, sizeof buf, pipe);
    pclose(pipe);
  }
  EXPECT_STREQ(buf, "401");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto set = client.SetMode(ctx, "whitelist");
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->success) << set->error_message;
  EXPECT_NE(run.Log("singbox").find("Mode set to whitelist"), std::string::npos);

  const std::string forged = "bogus\n{\"level\":\"error\",\"msg\":\"forged line\"}";
  for (const std::string& mode : {forged, std::string("Normal"), std::string("disconnected")}) {
    auto refused = client.SetMode(ctx, mode);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->success) << mode;
    EXPECT_TRUE(refused->error_message.starts_with("singbox: unknown mode \""))
        << refused->error_message;
  }
  for (const char* component : {"grpc", "service", "singbox"}) {
    EXPECT_EQ(run.Log(component).find("forged line"), std::string::npos) << component;
    EXPECT_EQ(run.Log(component).find("bogus"), std::string::npos) << component;
  }
}

// Every case of a remote strategy list: the entries, and the arguments the proxy must get.
struct StrategyCase {
  std::string name;
  std::vector<std::string> commands;  // in list order
  std::vector<std::string> want;      // the proxy's arguments before the listen options
  std::string refused;                // the refusal logged first, empty when none
};

class StrategySecurityTest : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(StrategySecurityTest, ProxyGetsOnlyDesyncOptions) {
  const StrategyCase& c = GetParam();
  ServiceRun run;
  json list = json::array();
  for (std::size_t i = 0; i < c.commands.size(); ++i) {
    list.push_back({{"title", "entry " + std::to_string(i)}, {"command", c.commands[i]}});
  }
  ASSERT_TRUE(run.Store().Write("byedpi_strategies_remote", list.dump()));
  run.Start();
  const ipc::OperationResult connected = run.Connect();
  EXPECT_TRUE(connected.success) << connected.error_message << "\n" << run.Log("byedpi");
  std::vector<std::string> args;
  ASSERT_TRUE(WaitUntil(
      [&] {
        args = run.ProxyArgs();
        return !args.empty();
      },
      10s));
  ASSERT_GE(args.size(), 6u);
  // The listen options come last and are the service's.
  const std::vector<std::string> listen(args.end() - 6, args.end());
  EXPECT_EQ(listen[0], "-i");
  EXPECT_EQ(listen[1], "127.0.0.1");
  EXPECT_EQ(listen[2], "-p");
  args.resize(args.size() - 6);
  EXPECT_EQ(args, c.want);
  const std::string log = run.Log("byedpi");
  if (!c.refused.empty()) {
    EXPECT_NE(log.find("Strategy \"entry 0\" refused: " + c.refused), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
  }
}

const std::vector<std::string> kEmbeddedFirst = {
    "-N",     "-d1",    "-d3+s",  "-s6+s",  "-d9+s",  "-s12+s", "-d15+s", "-s20+s", "-d25+s",
    "-s30+s", "-d35+s", "-r1+s",  "-a1",    "-As",    "-d1",    "-d3+s",  "-s6+s",  "-d9+s",
    "-s12+s", "-d15+s", "-s20+s", "-d25+s", "-s30+s", "-d35+s", "-a1",    "-N"};

const StrategyCase kStrategyCases[] = {
    {"Accepted",
     {"--split 1+s --disorder 3+s --fake-data=:abc -l:xyz"},
     {"--split", "1+s", "--disorder", "3+s", "--fake-data=:abc", "-l:xyz"},
     ""},
    {"PidFile",
     {"--pidfile /etc/ld.so.preload -d1", "-d2"},
     {"-d2"},
     R"(option "--pidfile" writes a pid file)"},
    {"ShortPidFile", {"-w/tmp/x", "-d2"}, {"-d2"}, R"(option "-w" writes a pid file)"},
    {"AbbreviatedPidFile",
     {"--pid=/tmp/x", "-d2"},
     {"-d2"},
     R"(option "--pid" is not a desync option)"},
    {"CacheDump",
     {"--cache-dump /etc/passwd", "-d2"},
     {"-d2"},
     R"(option "--cache-dump" writes a cache file)"},
    {"Daemon", {"-D -d1", "-d2"}, {"-d2"}, R"(option "-D" runs the proxy as a daemon)"},
    {"ListenEverywhereAndEndOfOptions",
     {"-i 0.0.0.0 -p 1080 --", "-d2"},
     {"-d2"},
     R"(option "-i" sets the listen address)"},
    {"ListenInACluster", {"-Ni0.0.0.0", "-d2"}, {"-d2"}, R"(option "-i" sets the listen address)"},
    {"EndOfOptions", {"-d1 --", "-d2"}, {"-d2"}, R"(option "--" ends the option list)"},
    {"FakeDataFromAFile",
     {"--fake-data=/etc/shadow", "-d2"},
     {"-d2"},
     R"(option "--fake-data" names a file)"},
    {"ShortFakeDataFromAFile",
     {"-l /root/.ssh/id_rsa", "-d2"},
     {"-d2"},
     R"(option "-l" names a file)"},
    {"HostsFromAFile",
     {"--hosts /etc/passwd --disorder 1", "-d2"},
     {"-d2"},
     R"(option "--hosts" names a file)"},
    {"NotAnOption", {"-d1 extra", "-d2"}, {"-d2"}, R"(argument "extra" is not an option)"},
    {"EveryEntryRefused",
     {"--pidfile=/x", "-i 0.0.0.0"},
     kEmbeddedFirst,
     R"(option "--pidfile" writes a pid file)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, StrategySecurityTest, ::testing::ValuesIn(kStrategyCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvel
