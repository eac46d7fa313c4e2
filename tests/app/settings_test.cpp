// Custom DNS server and bypass domains: validation, storage, migration and the reconnect.
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace orvel::app::testing {
namespace {

using nlohmann::json;

json Success() { return json{{"success", true}}; }
// Compared as a whole object, so an answer with one key more or less than these two fails the test
// too.
json Failure(const std::string& code) { return json{{"success", false}, {"error", code}}; }

class SettingsTest : public AppFixture {
 protected:
  // The tests look at the files on disk, not only through the store: `name.txt` is where a
  // plaintext entry lies, `name.enc` an encrypted one.
  std::filesystem::path ConfigFile(const std::string& name) {
    return dir_ / "data" / "config" / name;
  }
};

TEST_F(SettingsTest, SetCustomDNSTable) {
  struct Case {
    std::string input;
    std::string stored;  // empty: rejected with invalid_ip
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", "8.8.8.8"},
      {"::ffff:8.8.8.8", "8.8.8.8"},
      {"::FFFF:808:808", "8.8.8.8"},
      {"1.1.1.1", "1.1.1.1"},
      {"2001:4860:4860::8888", ""},
      {"::8.8.8.8", ""},
      {"dns.google", ""},
      {"", ""},
      {" 8.8.8.8", ""},
      {"8.8.8.8 ", ""},
      {"8.8.8", ""},
      {"256.1.1.1", ""},
      {"08.8.8.8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input \"" + c.input + "\"");
    (void)store_->DeletePlaintext("custom_dns");
    const json answer = app_->SetCustomDNS(c.input);
    if (c.stored.empty()) {
      EXPECT_EQ(answer, Failure("invalid_ip"));
      EXPECT_FALSE(store_->ExistsPlaintext("custom_dns"));
    } else {
      EXPECT_EQ(answer, Success());
      // The file holds the bare address, with no line end after it.
      EXPECT_EQ(ReadFile(ConfigFile("custom_dns.txt")), c.stored);
      EXPECT_EQ(app_->GetCustomDNS(), (json{{"dns", c.stored}, {"isCustom", true}}));
    }
  }
}

TEST_F(SettingsTest, CustomDNSNotSetResetAndSaveFailure) {
  const json not_set = {{"dns", ""}, {"isCustom", false}};
  EXPECT_EQ(app_->GetCustomDNS(), not_set);
  ASSERT_EQ(app_->SetCustomDNS("9.9.9.9"), Success());
  ASSERT_TRUE(store_->Write("custom_dns", "1.2.3.4"));
  EXPECT_EQ(app_->ResetCustomDNS(), Success());
  EXPECT_FALSE(store_->ExistsPlaintext("custom_dns"));
  EXPECT_FALSE(store_->Exists("custom_dns"));
  EXPECT_EQ(app_->GetCustomDNS(), not_set);
  EXPECT_EQ(app_->ResetCustomDNS(), Success());  // nothing to delete: still success

  // A directory where the file should be makes every write fail.
  std::filesystem::create_directories(ConfigFile("custom_dns.txt"));
  // The address itself is valid, so this failure comes from the write and is told apart from
  // `invalid_ip`.
  EXPECT_EQ(app_->SetCustomDNS("9.9.9.9"), Failure("save_failed"));
}

TEST_F(SettingsTest, EncryptedDNSIsMigratedToThePlainFile) {
  ASSERT_TRUE(store_->Write("custom_dns", "1.0.0.1"));
  EXPECT_EQ(app_->GetCustomDNS(), (json{{"dns", "1.0.0.1"}, {"isCustom", true}}));
  EXPECT_EQ(ReadFile(ConfigFile("custom_dns.txt")), "1.0.0.1");
  EXPECT_FALSE(std::filesystem::exists(ConfigFile("custom_dns.enc")));
  // The encrypted file is gone by now, so this second read can get its value from the plain file
  // alone.
  EXPECT_EQ(app_->GetCustomDNS(), (json{{"dns", "1.0.0.1"}, {"isCustom", true}}));
}

TEST(ParseDomainTest, Table) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://www.A.test/path?q=1", "a.test"},
      {"http://a.test", "a.test"},
      {"  A.TEST  ", "a.test"},
      {"\ta.test\n", "a.test"},
      {"a.test?q", "a.test"},
      {"a.test/x?y", "a.test"},
      {"WWW.A.test", "www.a.test"},
      {"a.test:8443", "a.test:8443"},
      {"http://https://a.test", ""},  // the second scheme stays; the cut at "/" leaves "https:"
      {"https://http://a.test", "a.test"},  // both prefixes go, in that order
      {"HTTPS://a.test", ""},
      {"localhost", ""},
      {"a .test", ""},
      {"a\t.test", ""},
      {"", ""},
      {"   ", ""},
      {"/a.test", ""},
      {"ПРИМЕР.РФ", "пример.рф"},
      {"Ünïcode.TEST", "ünïcode.test"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDomain(c.input), c.expected) << "input \"" << c.input << "\"";
  }
}

TEST_F(SettingsTest, AddRemoveAndDuplicates) {
  EXPECT_EQ(app_->GetCustomBypassDomains(), json::array());
  // The answer carries the domain as it was stored, not as it was typed.
  EXPECT_EQ(app_->AddCustomBypassDomain("https://www.A.test/x"),
            (json{{"success", true}, {"domain", "a.test"}}));
  EXPECT_EQ(app_->AddCustomBypassDomain("b.test"), (json{{"success", true}, {"domain", "b.test"}}));
  EXPECT_EQ(app_->AddCustomBypassDomain("c.test"), (json{{"success", true}, {"domain", "c.test"}}));
  // The comparison is made after parsing: `A.test` becomes `a.test`, which is already the first
  // entry.
  EXPECT_EQ(app_->AddCustomBypassDomain("A.test"), Failure("duplicate"));
  EXPECT_EQ(app_->AddCustomBypassDomain("nodot"), Failure("invalid"));
  // Stored compactly, in the user's order.
  EXPECT_EQ(ReadFile(ConfigFile("custom_bypass_domains.txt")), R"(["a.test","b.test","c.test"])");

  // Three entries have the indexes 0 to 2, so 3 is the first one past the end. Neither refused
  // call changes the list, as the read after the valid removal shows.
  EXPECT_EQ(app_->RemoveCustomBypassDomain(3), Failure("index_out_of_range"));
  EXPECT_EQ(app_->RemoveCustomBypassDomain(-1), Failure("index_out_of_range"));
  EXPECT_EQ(app_->RemoveCustomBypassDomain(0), Success());
  EXPECT_EQ(app_->GetCustomBypassDomains(), json::array({"b.test", "c.test"}));

  // The regular file has to go first, because a directory cannot be created under a name that a
  // file holds. The write of the next add then fails.
  std::filesystem::remove(ConfigFile("custom_bypass_domains.txt"));
  std::filesystem::create_directories(ConfigFile("custom_bypass_domains.txt"));
  EXPECT_EQ(app_->AddCustomBypassDomain("d.test"), Failure("save_failed"));
}

TEST_F(SettingsTest, UnreadableListReadsAsEmptyAndIsReplacedByTheNextAdd) {
  // Three kinds of unusable content: text that is no JSON, JSON that is no array, and an array
  // with an element that is no string. In the last one the good `a.test` is dropped along with the
  // 5, since the list is taken whole or not at all.
  for (const char* stored : {"not json", R"({"a":1})", R"(["a.test", 5])"}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(store_->WritePlaintext("custom_bypass_domains", stored));
    EXPECT_EQ(app_->GetCustomBypassDomains(), json::array());
    EXPECT_EQ(app_->AddCustomBypassDomain("x.test")["success"], true);
    EXPECT_EQ(ReadFile(ConfigFile("custom_bypass_domains.txt")), R"(["x.test"])");
  }
}

TEST_F(SettingsTest, EncryptedDomainsAreMigratedToThePlainFileOnly) {
  ASSERT_TRUE(store_->Write("custom_bypass_domains", R"(["old.test","older.test"])"));
  EXPECT_EQ(app_->GetCustomBypassDomains(), json::array({"old.test", "older.test"}));
  EXPECT_EQ(ReadFile(ConfigFile("custom_bypass_domains.txt")), R"(["old.test","older.test"])");
  EXPECT_FALSE(std::filesystem::exists(ConfigFile("custom_bypass_domains.enc")));
}

TEST_F(SettingsTest, ALinkAtThePlainNameKeepsTheEncryptedValueAndIsNeverFollowed) {
  // A dangling link in place of the plain file (planted by another user of the shared folder): the
  // name is taken, so nothing is migrated; the link is not read, and its target is never created.
  ASSERT_TRUE(store_->Write("custom_dns", "1.0.0.1"));
  ASSERT_TRUE(store_->Write("custom_bypass_domains", R"(["old.test"])"));
  for (const char* name : {"custom_dns.txt", "custom_bypass_domains.txt"}) {
    // The directory `missing` does not exist, so both links dangle. `std::filesystem::exists`
    // follows links and would report these names as free, although a directory entry is there.
    std::filesystem::create_symlink(dir_ / "missing" / name, ConfigFile(name));
  }
  // The second round shows that the first read changed nothing on disk that would make a later
  // read migrate the value or follow the link.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(app_->GetCustomDNS(), (json{{"dns", ""}, {"isCustom", false}}));
    EXPECT_EQ(app_->GetCustomBypassDomains(), json::array());
    EXPECT_TRUE(std::filesystem::exists(ConfigFile("custom_dns.enc")));
    EXPECT_TRUE(std::filesystem::exists(ConfigFile("custom_bypass_domains.enc")));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
  }
}

// A change reconnects a running tunnel with one call of the service, which does the rest; while
// the tunnel is not running nothing is called.
TEST_F(SettingsTest, AChangeReconnectsOnlyARunningTunnelWithOneCall) {
  const struct {
    State state;
    int reconnects;
  } cases[] = {{State::kIdle, 0}, {State::kFailed, 0}, {State::kStarting, 0},
               {State::kRunning, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(StateString(c.state));
    // The fixture is rebuilt by hand for each state. With the list of the round before, adding
    // `a.test` again would be refused as a duplicate, and the call counts would add up.
    TearDown();
    SetUp();
    StartIn(c.state);
    EXPECT_EQ(app_->AddCustomBypassDomain("a.test")["success"], true);
    if (c.reconnects > 0) {
      // The reconnect does not have to be finished when the add returns, so the test waits for the
      // call. In the other states there is nothing to wait for, and the count after Shutdown
      // settles it.
      ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("Reconnect") == c.reconnects; }));
    }
    EXPECT_EQ(app_->SetCustomDNS("bogus")["success"], false);  // a refused change calls nothing
    app_->Shutdown();  // joins any call
    EXPECT_EQ(client_->CountCalls("Reconnect"), c.reconnects);
    EXPECT_EQ(client_->CountCalls("Disconnect"), 0);
    EXPECT_EQ(client_->CountCalls("ConnectVPN"), 0);
    EXPECT_EQ(dials_.load(), 0);
  }
}

TEST_F(SettingsTest, WithoutStoreReadsAreEmptyAndWritesFail) {
  MakeApp(nullptr);
  EXPECT_EQ(app_->GetCustomDNS(), (json{{"dns", ""}, {"isCustom", false}}));
  EXPECT_EQ(app_->SetCustomDNS("8.8.8.8"), Failure("save_failed"));
  // Reset succeeds even with no store, as there is nothing to delete; the two calls that have to
  // save something report `save_failed`.
  EXPECT_EQ(app_->ResetCustomDNS(), Success());
  EXPECT_EQ(app_->GetCustomBypassDomains(), json::array());
  EXPECT_EQ(app_->AddCustomBypassDomain("a.test"), Failure("save_failed"));
}

}  // namespace
}  // namespace orvel::app::testing
