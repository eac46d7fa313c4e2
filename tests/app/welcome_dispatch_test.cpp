// First-run welcome, opening outside pages, and the call dispatch for the shell's bridge.
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace orvel::app::testing {
namespace {

using nlohmann::json;

class WelcomeTest : public AppFixture {};

TEST_F(WelcomeTest, CompletedOncePerMachine) {
  EXPECT_FALSE(app_->HasSeenWelcome());
  EXPECT_EQ(app_->CompleteWelcome(), (json{{"success", true}}));
  // Completing again gives the same answer; the page is not told that the flag was already set.
  EXPECT_EQ(app_->CompleteWelcome(), (json{{"success", true}}));
  EXPECT_TRUE(app_->HasSeenWelcome());
  EXPECT_EQ(store_->Read("has_seen_welcome").value_or(""), "1");
  // A new App on the same store (the next start of the program) still knows it.
  MakeApp(store_);
  EXPECT_TRUE(app_->HasSeenWelcome());
}

TEST_F(WelcomeTest, WriteFailureStillReportsSuccess) {
  // A folder at the path of the stored value makes the write fail, and the entry inside keeps it
  // from being replaced like an empty one. The failure is kept from the page, which still gets
  // success.
  std::filesystem::create_directories(dir_ / "data" / "config" / "has_seen_welcome.enc" / "x");
  EXPECT_EQ(app_->CompleteWelcome(), (json{{"success", true}}));
}

TEST_F(WelcomeTest, WithoutStore) {
  // Unlike a failed write, a missing store is reported to the page, with a text and an error type.
  MakeApp(nullptr);
  EXPECT_FALSE(app_->HasSeenWelcome());
  EXPECT_EQ(app_->CompleteWelcome(), (json{{"success", false},
                                           {"error", "config store not available"},
                                           {"errorType", "unexpected"}}));
}

TEST_F(WelcomeTest, OpenURLPassesOnlyWebAddresses) {
  // Without a shell the address is dropped, not kept for later. It is also the first of the opened
  // ones below, so a kept one would appear twice in the final list.
  app_->OpenURL("https://orvel.example/privacy");  // before Startup: nothing
  EXPECT_TRUE(shell_->Urls().empty());
  app_->Startup(shell_.get());
  const std::vector<std::string> opened = {"https://orvel.example/privacy",
                                           "http://orvel.example/terms?lang=ru#top",
                                           "HTTPS://ORVEL.EXAMPLE/"};
  // Besides other schemes, the list has addresses that begin like web ones but have nothing after
  // the scheme, a space in the host or a line break at the end. Checking the prefix alone would
  // let these through.
  const std::vector<std::string> refused = {"file:///etc/passwd",
                                            "javascript:alert(1)",
                                            "smb://host/share",
                                            "orvel://x",
                                            "https:",
                                            "https://a b.example",
                                            "https://x.example/\n",
                                            "",
                                            "/relative",
                                            "mailto:a@b.c",
                                            " https://lead.example"};
  for (const auto& url : refused) app_->OpenURL(url);
  for (const auto& url : opened) app_->OpenURL(url);
  // One comparison covers both lists: nothing refused came through, and the opened ones arrived in
  // order and unchanged, with the upper case of the last one kept.
  EXPECT_EQ(shell_->Urls(), opened);
}

class DispatchTest : public AppFixture {};

TEST_F(DispatchTest, CallsMethodsByNameWithPositionalArguments) {
  app_->SetVersion("0.2.2");
  // The version is set without the "v"; GetVersion puts it in front.
  EXPECT_EQ(app_->Invoke("GetVersion", json::array()).value(), json("v0.2.2"));
  // Null counts as no arguments, just like an empty array; an object is an error, as the next test
  // shows.
  EXPECT_EQ(app_->Invoke("GetStatus", nullptr).value(),
            (json{{"state", "idle"},
                  {"error", ""},
                  {"strategy", {{"title", ""}, {"probe", "none"}, {"tried", 0}, {"total", 0}}}}));
  EXPECT_EQ(app_->Invoke("SetCustomDNS", json::array({"8.8.8.8"})).value(),
            (json{{"success", true}}));
  // The calls from here on build on each other: the domain added now is listed next and then
  // removed by its index.
  EXPECT_EQ(app_->Invoke("AddCustomBypassDomain", json::array({"a.test"})).value()["domain"],
            "a.test");
  EXPECT_EQ(app_->Invoke("GetCustomBypassDomains", json::array()).value(), json::array({"a.test"}));
  // The page's numbers may arrive as floating point.
  EXPECT_EQ(app_->Invoke("RemoveCustomBypassDomain", json::array({0.0})).value(),
            (json{{"success", true}}));
  // A double holds whole numbers exactly up to 2^53, far above this one, so the time is stored
  // digit for digit. A method without a result gives JSON null.
  EXPECT_EQ(app_->Invoke("ApplyRemoteConfig", json::array({"", "", 1714564800123.0})).value(),
            json(nullptr));
  EXPECT_EQ(store_->Read("last_update_time").value_or(""), "1714564800123");
  EXPECT_EQ(app_->Invoke("HasSeenWelcome", json::array()).value(), json(false));
  EXPECT_EQ(app_->Invoke("GetSRSGenerationID", json::array()).value(), json(""));
  EXPECT_EQ(app_->Invoke("GetFullTunnelState", json::array()).value()["endTime"],
            kZeroTimeUnixMillis);
  EXPECT_EQ(app_->Invoke("OpenURL", json::array({"https://x.example"})).value(), json(nullptr));
}

TEST_F(DispatchTest, ErrorsOfMethodsAndMisfitCalls) {
  struct Case {
    std::string method;
    json args;
    std::string error;
  };
  // Messages count arguments from 1, while the JSON array counts from 0. The last case is an error
  // of the method itself, which reaches the caller the same way as a misfit call.
  const std::vector<Case> cases = {
      {"NoSuchMethod", json::array(), "app: unknown method \"NoSuchMethod\""},
      {"ShutdownService", json::array(), "app: unknown method \"ShutdownService\""},
      {"SetCustomDNS", json::array(), "app: SetCustomDNS: expected 1 arguments, got 0"},
      {"SetCustomDNS", json::array({1}), "app: SetCustomDNS: argument 1 must be a string"},
      {"GetStatus", json::array({1}), "app: GetStatus: expected 0 arguments, got 1"},
      {"GetStatus", json::object(), "app: GetStatus: arguments must be a JSON array"},
      {"RemoveCustomBypassDomain", json::array({0.5}),
       "app: RemoveCustomBypassDomain: argument 1 must be an integer"},
      {"RemoveCustomBypassDomain", json::array({"0"}),
       "app: RemoveCustomBypassDomain: argument 1 must be an integer"},
      {"DownloadSRS", json::array({"http://127.0.0.1:1/x.zip", "g"}),
       "download SRS: Get \"http://127.0.0.1:1/x.zip\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    auto result = app_->Invoke(c.method, c.args);
    ASSERT_FALSE(result);
    // Only the beginning is compared, because the reason after the address of the failed download
    // depends on the system.
    EXPECT_EQ(result.error().message().substr(0, c.error.size()), c.error);
  }
}

// The page tells its screen and asks for it when the window's page is loaded again: only the
// page's own screen names are kept, whatever else a page sends.
TEST_F(DispatchTest, PageScreenKeepsOnlyThePagesScreens) {
  EXPECT_EQ(app_->Invoke("GetPageScreen", json::array()).value(), json(""));
  for (const char* screen : {"settings", "domains", "dns", "welcome", "main"}) {
    EXPECT_EQ(app_->Invoke("SetPageScreen", json::array({screen})).value(),
              (json{{"success", true}}));
    EXPECT_EQ(app_->Invoke("GetPageScreen", json::array()).value(), json(screen));
  }
  // The loop left "main", so the screen is set to a known value that every refused call must leave
  // alone. A name wrongly trimmed to "dns" would not change it; there only the success flag tells.
  app_->SetPageScreen("dns");
  // There are two kinds of refusal. A string that is no screen name fits the method and gets an
  // ordinary result with success false; a wrong type or number of arguments makes Invoke itself
  // fail. The explicit length 5 keeps the zero byte and the "x", which a plain literal would lose.
  const struct {
    json args;
    bool call_fails;
  } refused[] = {
      {json::array({""}), false},
      {json::array({"Settings"}), false},
      {json::array({"update"}), false},
      {json::array({"dns "}), false},
      {json::array({"../../etc/passwd"}), false},
      {json::array({std::string("dns\0x", 5)}), false},
      {json::array({std::string(1 << 20, 'a')}), false},
      {json::array({1}), true},
      {json::array({json::object({{"screen", "main"}})}), true},
      {json::array({"main", "dns"}), true},
      {json::array(), true},
  };
  for (const auto& c : refused) {
    // The dump is cut because one of the arguments is a string of 1 MiB.
    SCOPED_TRACE(c.args.dump().substr(0, 80));
    auto result = app_->Invoke("SetPageScreen", c.args);
    if (c.call_fails) {
      EXPECT_FALSE(result);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, (json{{"success", false}}));
    }
    EXPECT_EQ(app_->GetPageScreen(), "dns");
  }
}

TEST_F(DispatchTest, MethodNamesCoverThePage) {
  // The whole list is compared, so a method added, removed or renamed has to be changed here too.
  // The order is by byte value, upper case before lower: GetSRSGenerationID comes before
  // GetStatus.
  const std::vector<std::string> expected = {"AddCustomBypassDomain",
                                             "ApplyRemoteConfig",
                                             "ClearLogs",
                                             "CompleteWelcome",
                                             "Connect",
                                             "DisableFullTunnel",
                                             "Disconnect",
                                             "DownloadSRS",
                                             "EnableFullTunnel",
                                             "ExportLogs",
                                             "ExtendFullTunnel",
                                             "GetCustomBypassDomains",
                                             "GetCustomDNS",
                                             "GetFullTunnelState",
                                             "GetPageScreen",
                                             "GetSRSGenerationID",
                                             "GetStatus",
                                             "GetStrategyProbing",
                                             "GetVersion",
                                             "HasSeenWelcome",
                                             "OpenURL",
                                             "ProbeStrategies",
                                             "RemoveCustomBypassDomain",
                                             "ResetCustomDNS",
                                             "SetCustomDNS",
                                             "SetPageScreen",
                                             "SetStrategyProbing"};
  EXPECT_EQ(App::MethodNames(), expected);
}

}  // namespace
}  // namespace orvel::app::testing
