// The page's messages, the answering and event scripts, the language tag, and the embedded page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "shell/bridge.h"

namespace orvel::shell {
namespace {

using json = nlohmann::json;

// Each row ends in one of three ways: a call, an error that carries the message's id, or an error
// with id 0. Missing and null args both become an empty array, while a string is passed on as it
// came. 18446744073709551615 does not fit std::int64_t, so it must be refused with id 0 and not
// wrap to a negative id.
TEST(BridgeTest, ParsesCallsAndRefusesWhatCannotBeAnswered) {
  const struct {
    const char* text;
    // In a refused row, 0 means that the message had no usable id. It cannot be mistaken for a
    // real one, because an id of 0 is itself refused.
    std::int64_t want_id;  // of the call, or of the error
    bool want_ok;
    const char* want_method;
    // Compared only for accepted calls; the nullptr in refused rows is a filler.
    json want_args;
  } cases[] = {
      {R"({"id":17,"method":"AddCustomBypassDomain","args":["  example.com "]})", 17, true,
       "AddCustomBypassDomain", json::array({"  example.com "})},
      {R"({"id":1,"method":"GetStatus","args":[]})", 1, true, "GetStatus", json::array()},
      {R"({"id":2,"method":"GetStatus"})", 2, true, "GetStatus", json::array()},
      {R"({"id":3,"method":"GetStatus","args":null})", 3, true, "GetStatus", json::array()},
      // App itself refuses arguments that are not an array; the message is still a call.
      {R"({"id":4,"method":"OpenURL","args":"x"})", 4, true, "OpenURL", json("x")},
      {R"({"id":9007199254740991,"method":"GetVersion","args":[]})", 9007199254740991, true,
       "GetVersion", json::array()},
      // Answered with an error: the id is known.
      {R"({"id":5})", 5, false, "", nullptr},
      {R"({"id":6,"method":7,"args":[]})", 6, false, "", nullptr},
      {R"({"id":6,"method":"","args":[]})", 6, false, "", nullptr},
      // Not answerable at all.
      {R"(not json)", 0, false, "", nullptr},
      {R"([1,"GetStatus"])", 0, false, "", nullptr},
      {R"({"method":"GetStatus"})", 0, false, "", nullptr},
      {R"({"id":0,"method":"GetStatus"})", 0, false, "", nullptr},
      {R"({"id":-3,"method":"GetStatus"})", 0, false, "", nullptr},
      {R"({"id":"5","method":"GetStatus"})", 0, false, "", nullptr},
      {R"({"id":1.5,"method":"GetStatus"})", 0, false, "", nullptr},
      {R"({"id":18446744073709551615,"method":"GetStatus"})", 0, false, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto call = ParseBridgeMessage(c.text);
    // ASSERT leaves the test at the first mismatch, so below this line the branch taken agrees
    // with the row's want_ok.
    ASSERT_EQ(call.has_value(), c.want_ok) << (call ? "" : call.error().message);
    if (call) {
      EXPECT_EQ(call->id, c.want_id);
      EXPECT_EQ(call->method, c.want_method);
      EXPECT_EQ(call->args, c.want_args);
    } else {
      // The id is reported only if it is valid: {"id":5} without a method gives 5, but an id of -3
      // gives 0, not -3.
      EXPECT_EQ(call.error().id, c.want_id);
      EXPECT_FALSE(call.error().message.empty());
    }
  }
}

TEST(BridgeTest, AnswerAndEventScripts) {
  // Whole scripts are compared, so key order matters: nlohmann::json sorts object keys, which puts
  // "domain" before "success" although it was given second. The leading window.orvel&& makes the
  // script do nothing where the page has not defined that object.
  EXPECT_EQ(
      ResolveScript(17, json{{"success", true}, {"domain", "example.com"}}),
      R"(window.orvel&&window.orvel.__resolve(17,true,{"domain":"example.com","success":true}))");
  EXPECT_EQ(ResolveScript(3, json("v0.2.2")),
            R"(window.orvel&&window.orvel.__resolve(3,true,"v0.2.2"))");
  // A null result is still a success: the flag stays true and null is the value.
  EXPECT_EQ(ResolveScript(4, json(nullptr)), "window.orvel&&window.orvel.__resolve(4,true,null)");
  // The second argument tells the outcomes apart: an Error wrapped in Fail gives false, followed
  // by its message as a JSON string.
  EXPECT_EQ(ResolveScript(18, Fail(Error("download SRS: HTTP 404"))),
            R"(window.orvel&&window.orvel.__resolve(18,false,"download SRS: HTTP 404"))");
  // Quotes, backslashes and line breaks stay inside the JSON text.
  EXPECT_EQ(ResolveScript(5, Fail(Error("a \"b\"\\\n</script>"))),
            R"(window.orvel&&window.orvel.__resolve(5,false,"a \"b\"\\\n</script>"))");
  // Invalid UTF-8 (a file name, say) is replaced instead of failing the answer.
  const std::string broken = ResolveScript(6, json(std::string("bad \xff byte")));
  EXPECT_EQ(broken, "window.orvel&&window.orvel.__resolve(6,true,\"bad \xEF\xBF\xBD byte\")");

  // An event has no id, since no call is waiting for it; the name takes the first place, quoted as
  // JSON.
  EXPECT_EQ(EmitScript("state:changed", json{{"state", "running"}, {"error", ""}}),
            R"(window.orvel&&window.orvel.__emit("state:changed",{"error":"","state":"running"}))");
  // The time is larger than 32 bits can hold and must come out as plain integer digits.
  EXPECT_EQ(
      EmitScript("turbo:changed", json{{"active", true}, {"endTime", 1767787500000}}),
      R"(window.orvel&&window.orvel.__emit("turbo:changed",{"active":true,"endTime":1767787500000}))");
}

// The encoding after "." and the modifier after "@" are dropped and "_" becomes "-", so
// "de_DE@euro" gives "de-DE". "C", "POSIX" and an empty locale name no language and fall back to
// "en-US", as does "C.UTF-8" despite its suffix.
TEST(BridgeTest, LanguageTagFromLocale) {
  const struct {
    const char* locale;
    const char* want;
  } cases[] = {
      {"ru_RU.UTF-8", "ru-RU"}, {"ru_RU", "ru-RU"},      {"ru", "ru"},   {"en_US.UTF-8", "en-US"},
      {"de_DE@euro", "de-DE"},  {"uk_UA.utf8", "uk-UA"}, {"C", "en-US"}, {"C.UTF-8", "en-US"},
      {"POSIX", "en-US"},       {"", "en-US"},
  };
  for (const auto& c : cases) EXPECT_EQ(LanguageTagFromLocale(c.locale), c.want) << c.locale;
}

// Leading slashes are ignored and an empty rest means index.html. What remains must equal a table
// path exactly, including case. Dot segments are not resolved: "/assets/../index.html" is not
// found, although it would normalize to an existing file.
TEST(BridgeTest, FindsThePageFilesAndNothingOutside) {
  const Asset table[] = {
      {"index.html", "<html>"},
      {"favicon.svg", "<svg>"},
      {"assets/index-abc.js", "js"},
  };
  const struct {
    const char* path;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"//index.html", "index.html"},
      {"/assets/index-abc.js", "assets/index-abc.js"},
      {"/favicon.svg", "favicon.svg"},
      {"/missing.js", nullptr},
      {"/assets/", nullptr},
      {"/assets//index-abc.js", nullptr},
      {"/../index.html", nullptr},
      {"/assets/../index.html", nullptr},
      {"/./index.html", nullptr},
      {"/ASSETS/index-abc.js", nullptr},
  };
  for (const auto& c : cases) {
    const Asset* asset = FindAsset(table, c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(asset, nullptr) << c.path;
    } else {
      ASSERT_NE(asset, nullptr) << c.path;
      EXPECT_EQ(asset->path, c.want);
    }
  }
}

TEST(BridgeTest, PagePathBelongsToTheOriginOnly) {
  struct Case {
    std::string_view url;
    // nullopt means another origin; the bare origin is the page itself and gives "/".
    std::optional<std::string_view> path;
  };
  // Matching the origin as a prefix is not enough, since ".example.com", ":8443" and
  // "@evil.example" can all follow the same text. The origin has to be followed by the end of the
  // URL, "/", "?" or "#". Query and fragment are then cut off, so "/assets/x.js?v=2" gives
  // "/assets/x.js".
  const Case cases[] = {
      {"https://app.orvel.invalid", "/"},
      {"https://app.orvel.invalid/", "/"},
      {"https://app.orvel.invalid/index.html", "/index.html"},
      {"https://app.orvel.invalid/assets/x.js?v=2", "/assets/x.js"},
      {"https://app.orvel.invalid/#/settings", "/"},
      {"https://app.orvel.invalid?x", "/"},
      // Look-alikes are other origins.
      {"https://app.orvel.invalid.example.com/index.html", std::nullopt},
      {"https://app.orvel.invalid:8443/index.html", std::nullopt},
      {"https://app.orvel.invalid@evil.example/", std::nullopt},
      {"http://app.orvel.invalid/index.html", std::nullopt},
      {"https://app.orvel.inv", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PagePath(c.url, kWindowsPageOrigin), c.path) << c.url;
  }
  EXPECT_EQ(PagePath("orvel://app/assets/a.css", kLinuxPageOrigin), "/assets/a.css");
  // The path found here is what the asset lookup gets.
  const Asset assets[] = {{"index.html", "<html>"}};
  // "?lang=ru" is dropped, which leaves "/", and FindAsset turns that into index.html.
  EXPECT_NE(FindAsset(assets, *PagePath("https://app.orvel.invalid/?lang=ru", kWindowsPageOrigin)),
            nullptr);
}

TEST(BridgeTest, NavigationStaysOnThePage) {
  using enum NavigationDecision;
  struct Case {
    std::string_view url;
    bool user_initiated;
    // Changes the result only for the page's own address; an outside https link clicked by the
    // user opens in the browser either way.
    bool new_window;
    NavigationDecision want;
  };
  // Outside addresses need both https and a user action to reach the browser; http, file and
  // javascript are refused even on a click. A look-alike host is simply an outside address.
  const Case cases[] = {
      {"https://app.orvel.invalid/index.html", false, false, kAllow},
      {"https://app.orvel.invalid/index.html", true, true, kRefuse},  // no second window
      {"https://example.com/help", true, false, kOpenInBrowser},
      {"https://example.com/help", true, true, kOpenInBrowser},
      {"https://example.com/help", false, false, kRefuse},  // not the user's doing
      {"http://example.com/", true, false, kRefuse},
      {"file:///C:/Windows/win.ini", true, false, kRefuse},
      {"javascript:alert(1)", true, false, kRefuse},
      {"https://app.orvel.invalid.example.com/", true, false, kOpenInBrowser},
  };
  for (const Case& c : cases) {
    // The flags are printed too, because the same URL appears in several rows.
    EXPECT_EQ(DecideNavigation(c.url, kWindowsPageOrigin, c.user_initiated, c.new_window), c.want)
        << c.url << " user=" << c.user_initiated << " new_window=" << c.new_window;
  }
}

TEST(BridgeTest, PageResponseHeaders) {
  const std::string headers = PageResponseHeaders("text/javascript; charset=utf-8");
  EXPECT_THAT(headers, testing::HasSubstr("Content-Type: text/javascript; charset=utf-8\r\n"));
  EXPECT_THAT(headers, testing::HasSubstr("Access-Control-Allow-Origin: *"));
  EXPECT_THAT(headers, testing::HasSubstr("Cache-Control: no-cache"));
  // One "Name: value" a line, no empty line (the web view adds the end of the block).
  EXPECT_THAT(headers, testing::Not(testing::HasSubstr("\r\n\r\n")));
  EXPECT_FALSE(headers.ends_with("\n"));
}

// The type follows from the extension alone. "js" has no dot, so it counts as unknown and gets the
// octet-stream fallback.
TEST(BridgeTest, ContentTypes) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"assets/index-abc.css", "text/css; charset=utf-8"},
      {"favicon.svg", "image/svg+xml"},
      {"assets/icon.png", "image/png"},
      {"assets/font.woff2", "font/woff2"},
      {"assets/data.bin", "application/octet-stream"},
      {"js", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentType(c.path), c.want) << c.path;
}

// The table built from frontend/dist holds the page and every file that it loads.
TEST(BridgeTest, EmbeddedPageIsComplete) {
  const auto assets = FrontendAssets();
  const Asset* index = FindAsset(assets, "/");
  ASSERT_NE(index, nullptr);
  // The regex iterators below point into this string, so it has to outlive the loop.
  const std::string html(index->data);
  EXPECT_NE(html.find("<title>Orvel VPN</title>"), std::string::npos);
  // The Content-Security-Policy comes first, before anything that it governs.
  const auto policy = html.find("<meta http-equiv=\"Content-Security-Policy\"");
  ASSERT_NE(policy, std::string::npos);
  EXPECT_LT(policy, html.find("<script"));
  // The quotes are searched as &#39; because this is the raw file text, before a browser decodes
  // the entities.
  EXPECT_NE(html.find("script-src &#39;self&#39;;"), std::string::npos);

  // Only relative references match. Group 1 is the part after "./", so src="./assets/x.js" yields
  // "assets/x.js". The raw string needs its own delimiter because the pattern itself contains )".
  std::regex reference(R"re((?:src|href)="\./([^"]+)")re");
  int references = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), reference);
       it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    ++references;
    const Asset* asset = FindAsset(assets, "/" + path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_FALSE(asset->data.empty()) << path;
  }
  // Without this count, a page in which the pattern matched nothing would pass the loop unchecked.
  EXPECT_GE(references, 2);  // the module script and the style sheet at least

  // The page's side of the bridge is in one of the scripts.
  bool has_bridge = false;
  // Goes over the whole table, so files that index.html does not reference directly must have
  // content too.
  for (const Asset& asset : assets) {
    EXPECT_FALSE(asset.data.empty()) << asset.path;
    if (ContentType(asset.path).starts_with("text/javascript") &&
        asset.data.find("orvelShell") != std::string_view::npos) {
      has_bridge = true;
    }
  }
  EXPECT_TRUE(has_bridge);
}

}  // namespace
}  // namespace orvel::shell
