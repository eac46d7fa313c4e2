// The strategy probe's pieces: the ClientHello it sends and how it reads the answer, the SOCKS
// request, the network identity and memory, which targets a probe uses, and whole probes through
// the bypass stand-in against a small TLS-like server whose answer each target name chooses.
#include "byedpi/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/keys.h"
#include "config/store.h"
#include "support/temp_dir.h"

namespace orvel::byedpi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The operands are promoted to int before the shift, so the high byte is not lost: {0x01, 0xbb}
// gives 443. Nothing checks the bounds here; the caller must know that at + 1 lies inside d.
std::size_t Be16(const Bytes& d, std::size_t at) { return d[at] << 8 | d[at + 1]; }
std::size_t Be24(const Bytes& d, std::size_t at) { return d[at] << 16 | Be16(d, at + 1); }

// The extensions of a ClientHello record, by type, read the way a server (or a DPI box) reads it.
std::map<std::size_t, Bytes> Extensions(const Bytes& d) {
  // A type that occurs twice keeps only its last body, because each one is assigned into the map.
  // The EXPECT checks record a failure without leaving the function, so the map is returned to the
  // test either way.
  std::map<std::size_t, Bytes> out;
  EXPECT_GE(d.size(), 9u);
  EXPECT_EQ(d[0], 0x16) << "handshake record";
  // The record header is five bytes (type, two of version, two of length), and its length counts
  // what follows it. The handshake header adds four more, hence the 9 further down.
  EXPECT_EQ(Be16(d, 3), d.size() - 5) << "record length";
  EXPECT_EQ(d[5], 0x01) << "ClientHello";
  EXPECT_EQ(Be24(d, 6), d.size() - 9) << "handshake length";
  // Two headers of 9 bytes, the 2-byte version and the 32-byte random put the session id's length
  // byte at offset 43. The three skips after this must keep the order of the message, since each
  // field's position is known only from the length of the one before it.
  std::size_t at = 9 + 2 + 32;
  at += 1 + d[at];        // session id
  at += 2 + Be16(d, at);  // cipher suites
  at += 1 + d[at];        // compression methods
  const std::size_t end = at + 2 + Be16(d, at);
  EXPECT_EQ(end, d.size()) << "extensions end the message";
  at += 2;
  // Four bytes are the type and size of one extension. One to three stray bytes at the end stop
  // the loop and then fail the comparison of at with end.
  while (at + 4 <= end) {
    const std::size_t type = Be16(d, at), size = Be16(d, at + 2);
    out[type] = Bytes(d.begin() + at + 4, d.begin() + at + 4 + size);
    at += 4 + size;
  }
  EXPECT_EQ(at, end);
  return out;
}

TEST(ClientHelloTest, CarriesTheNameAndOffersTls13) {
  std::array<std::uint8_t, 96> random{};
  // Multiplying by 7 modulo 256 gives 96 different bytes, so a slice taken from the wrong offset
  // of random cannot pass the comparisons below.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i * 7);
  const std::string long_label(63, 'a');
  std::string longest;
  while (longest.size() + 64 <= 253) longest += long_label + ".";
  // The loop adds 64 bytes at a time and stops at 192, because 256 would exceed 253. The 61
  // letters added here bring the name to exactly 253, the longest a DNS name can be in text form,
  // with no label above 63.
  longest += std::string(253 - longest.size(), 'b');
  for (const std::string& host : {std::string("x"), std::string("example.org"), longest}) {
    SCOPED_TRACE(host.substr(0, 20));
    const Bytes hello = BuildClientHello(host, random);
    auto ext = Extensions(hello);
    // Fatal, because ext[...] on a missing type would insert an empty body and the reads below
    // would index into it.
    ASSERT_TRUE(ext.contains(0x0000));
    const Bytes& sni = ext[0x0000];
    // The list length covers one type byte, two length bytes and the name: 14 for "example.org".
    ASSERT_EQ(Be16(sni, 0), host.size() + 3);
    EXPECT_EQ(sni[2], 0) << "host_name";
    ASSERT_EQ(Be16(sni, 3), host.size());
    EXPECT_EQ(std::string(sni.begin() + 5, sni.end()), host);
    EXPECT_EQ(ext[0x002b], (Bytes{0x04, 0x03, 0x04, 0x03, 0x03})) << "TLS 1.3 and 1.2";
    const Bytes& share = ext[0x0033];
    // List length (2), group (2), key length (2) and the 32-byte key. The size must hold before
    // the comparison from offset 6, which reads as many bytes from random as share has left.
    ASSERT_EQ(share.size(), 2u + 4 + 32);
    EXPECT_EQ(Be16(share, 2), 0x001du) << "x25519";
    EXPECT_TRUE(std::equal(share.begin() + 6, share.end(), random.begin() + 64));
    EXPECT_TRUE(std::equal(hello.begin() + 11, hello.begin() + 43, random.begin()))
        << "client random";
  }
}

TEST(ClientHelloTest, TheAnswerIsReadUpToTheServerHello) {
  struct Case {
    const char* name;
    Bytes data;
    HelloReply want;
  };
  // The answer is judged on as few bytes as possible. The ServerHello case announces 0x7a bytes
  // but holds only two of them, and the message type 0x02 already decides it. A correct prefix
  // that stops before that byte must ask for more, not fail.
  const Case cases[] = {
      {"nothing yet", {}, HelloReply::kNeedMore},
      {"record type only", {0x16}, HelloReply::kNeedMore},
      {"header without message", {0x16, 0x03, 0x03, 0x00, 0x7a}, HelloReply::kNeedMore},
      {"ServerHello", {0x16, 0x03, 0x03, 0x00, 0x7a, 0x02, 0x00}, HelloReply::kServerHello},
      {"another handshake first", {0x16, 0x03, 0x03, 0x00, 0x05, 0x0b}, HelloReply::kUnexpected},
      {"alert", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}, HelloReply::kAlert},
      {"not TLS", {'H', 'T', 'T', 'P', '/', '1'}, HelloReply::kUnexpected},
      {"not a TLS version", {0x16, 0x47, 0x45, 0x54, 0x20, 0x02}, HelloReply::kUnexpected},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanServerHello(c.data), c.want) << c.name;
  }
}

TEST(ClientHelloTest, SocksConnectNamesTheHostAsADomainName) {
  EXPECT_EQ(SocksGreeting(), (Bytes{5, 1, 0}));
  const Bytes req = SocksConnect("example.org", 443);
  // Address type 3 is a domain name, preceded by its length, 11. The port follows with the high
  // byte first: 1 * 256 + 187 = 443.
  const Bytes want = {5,   1,   0,   3,   11,  'e', 'x', 'a', 'm',
                      'p', 'l', 'e', '.', 'o', 'r', 'g', 1,   187};
  EXPECT_EQ(req, want);
}

TEST(NetworkMemoryTest, TheNetworkIdentityFollowsInterfaceDnsAndPrefix) {
  const std::string base = NetworkId("wlan0", "192.168.1.1", "192.168.1.23");
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(NetworkId("wlan0", "192.168.1.1", "192.168.1.200"), base) << "same /24";
  EXPECT_NE(NetworkId("eth0", "192.168.1.1", "192.168.1.23"), base);
  // The DNS server counts as a whole address: a different one within the same /24 is a different
  // network. Only the local address is reduced to its prefix.
  EXPECT_NE(NetworkId("wlan0", "192.168.1.254", "192.168.1.23"), base);
  EXPECT_NE(NetworkId("wlan0", "192.168.1.1", "192.168.2.23"), base);
  EXPECT_NE(NetworkId("wlan0", "", "192.168.1.23"), base);
  // IPv6: the /64, however the address is written.
  const std::string v6 = NetworkId("wlan0", "2001:db8::53", "2001:db8:1:2::10");
  EXPECT_EQ(NetworkId("wlan0", "2001:db8::53", "2001:0DB8:0001:0002:aaaa::1"), v6);
  EXPECT_NE(NetworkId("wlan0", "2001:db8::53", "2001:db8:1:3::10"), v6);
}

TEST(NetworkMemoryTest, StoredMemoryIsCheckedEntryByEntry) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> kept;
  };
  const std::string ok = R"({"title": "T", "command": "-s1", "updated": 5})";
  // A bad entry is dropped alone and its valid neighbours stay, as the cases with two entries
  // show. Text that is not a JSON object gives an empty memory.
  const Case cases[] = {
      {"not JSON", "{nope", {}},
      {"an array", "[]", {}},
      {"valid", R"({"00ff": )" + ok + "}", {"00ff"}},
      {"id not hex", R"({"../x": )" + ok + R"(, "ab": )" + ok + "}", {"ab"}},
      {"id too long", "{\"" + std::string(65, 'a') + "\": " + ok + "}", {}},
      {"title not text", R"({"aa": {"title": 1, "command": "-s1"}})", {}},
      {"command missing", R"({"aa": {"title": "T"}})", {}},
      {"command oversized",
       R"({"aa": {"title": "T", "command": ")" + std::string(20000, 's') + R"("}})",
       {}},
      {"entry not an object", R"({"aa": "-s1", "bb": )" + ok + "}", {"bb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> kept;
    for (const auto& [id, entry] : ParseNetworkMemory(c.text)) kept.push_back(id);
    EXPECT_EQ(kept, c.kept);
  }
  // A memory grown past its bound outside the service keeps its newest entries.
  std::string many = "{";
  // The ids run from "00" to "27" in hex, each with its own number as its time. The eight oldest,
  // "00" to "07", must go to leave 32.
  for (int i = 0; i < 40; ++i) {
    many += fmt::format("{}\"{:02x}\": {{\"title\": \"T\", \"command\": \"-s1\", \"updated\": {}}}",
                        i ? ", " : "", i, i);
  }
  many += "}";
  const NetworkMemory bounded = ParseNetworkMemory(many);
  EXPECT_EQ(bounded.size(), kMaxRememberedNetworks);
  EXPECT_FALSE(bounded.contains("07"));
  EXPECT_TRUE(bounded.contains("08"));
}

TEST(NetworkMemoryTest, RememberIsBoundedAndRecallNeedsTheCommandInTheList) {
  NetworkMemory memory;
  for (int i = 0; i < 40; ++i) {
    // Times rise with the id, so "00" is the oldest entry and "27" (39) the newest.
    Remember(memory, fmt::format("{:02x}", i), {"T", "-s1"}, 1000 + i);
  }
  EXPECT_EQ(memory.size(), kMaxRememberedNetworks);
  EXPECT_FALSE(memory.contains("00")) << "the oldest go first";
  EXPECT_TRUE(memory.contains("27"));
  // The same network again is one entry, brought up to date.
  Remember(memory, "27", {"Second", "-d1"}, 5000);
  EXPECT_EQ(memory.size(), kMaxRememberedNetworks);
  EXPECT_EQ(memory.at("27").command, "-d1");
  // Round trip through the stored text.
  EXPECT_EQ(ParseNetworkMemory(EncodeNetworkMemory(memory)).at("27").updated, 5000);

  // The titles differ from the remembered ones on purpose: only the command can link the stored
  // entry to the list.
  const std::vector<strategyEntry> list = {{"First (list)", "-s1"}, {"Second (list)", "-d1"}};
  auto recalled = Recall(memory, "27", list);
  ASSERT_TRUE(recalled);
  EXPECT_EQ(recalled->Title, "Second (list)") << "the list's entry, not the stored text";
  EXPECT_FALSE(Recall(memory, "27", {{"First", "-s1"}})) << "no longer in the list";
  EXPECT_FALSE(Recall(memory, "ffff", list));
}

class ProbeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = config::Store::NewStoreWithDir(dir_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    factory_ = logger::Factory::NewFactory(store_->LogDir());
    log_ = factory_->NewLogger("byedpi");
  }
  void TearDown() override {
    factory_->Close();
  }
  // Declared first so that it is destroyed last: the store, the factory and the logger are gone
  // before the directory they use. dir_ is initialised from it and must stay below it.
  test::TempDir scratch_{"probe-settings"};
  fs::path dir_ = scratch_.path();
  std::shared_ptr<config::Store> store_;
  std::shared_ptr<logger::Factory> factory_;
  logger::LoggerPtr log_;
};

TEST_F(ProbeSettingsTest, WhichTargetsAProbeUses) {
  struct Case {
    const char* name;
    const char* stored;  // none: no entry
    std::vector<ProbeTarget> want;
  };
  const auto builtin = DefaultProbeTargets();
  // A missing entry and an unusable one differ: without an entry there are no targets, while a
  // stored text that yields no valid target falls back to the built-in list. One valid target is
  // enough to avoid the fallback.
  const Case cases[] = {
      {"no entry: probing off", nullptr, {}},
      {"an empty list", "[]", builtin},
      {"not a list", R"({"host": "a.example", "port": 443})", builtin},
      {"not JSON", "a.example:443", builtin},
      {"none valid", R"([{"host": "bad host", "port": 443}, {"host": "a.example", "port": 0}])",
       builtin},
      {"the valid ones",
       R"([{"host": "a.example", "port": 443}, {"host": "-bad.example", "port": 443},
           {"host": "b.example", "port": 8443}])",
       {{"a.example", 443}, {"b.example", 8443}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store_->Delete(config::keys::kByedpiProbeTargets);
    if (c.stored) {
      ASSERT_TRUE(store_->Write(config::keys::kByedpiProbeTargets, c.stored));
    }
    EXPECT_EQ(LoadProbeTargets(store_.get(), *log_), c.want);
    // Only the presence of the entry matters here, so even text that is not JSON leaves probing
    // possible.
    EXPECT_EQ(ProbingPossible(store_.get()), c.stored != nullptr);
  }
}

TEST_F(ProbeSettingsTest, OnlyAZeroTurnsProbingOff) {
  EXPECT_TRUE(ProbingEnabled(store_.get())) << "no entry";
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
           {"0", false}, {"1", true}, {"", true}, {"00", true}, {"off", true}}) {
    ASSERT_TRUE(store_->WritePlaintext(config::keys::kByedpiProbe, value));
    EXPECT_EQ(ProbingEnabled(store_.get()), on) << value;
  }
  // Without a targets entry ProbingPossible would be false anyway, and the last check would not
  // show that the "0" alone is enough to turn it off.
  ASSERT_TRUE(store_->Write(config::keys::kByedpiProbeTargets, "[]"));
  ASSERT_TRUE(store_->WritePlaintext(config::keys::kByedpiProbe, "0"));
  EXPECT_FALSE(ProbingPossible(store_.get()));
}

}  // namespace
}  // namespace orvel::byedpi
