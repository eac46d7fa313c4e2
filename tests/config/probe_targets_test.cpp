// The probe-target list from the remote configuration: hostile and malformed texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/probe_targets.h"

namespace orvel::config {
namespace {

// One text given to ParseProbeTargets and the exact result wanted from it. Both vectors are
// compared whole, so the order of targets and of refusal messages counts as well as their content.
struct Case {
  const char* name;
  std::string text;
  std::vector<ProbeTarget> targets;
  std::vector<std::string> refused;
};

TEST(ProbeTargetsSecurityTest, EntriesAreCheckedOneByOne) {
  // 64 characters is one more than the 63 a DNS label may have. It is also the length at which a
  // refusal message cuts the host and adds "...".
  const std::string long_label(64, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253, the longest name accepted. The "name too long" case
  // appends "e", giving 254 characters while the last label has only 62, so the total length alone
  // is at fault.
  const std::string name_253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                               std::string(63, 'c') + "." + std::string(61, 'd');
  // Refusals count entries from 1 and do not stop the entries around them. The port
  // 18446744073709551615 is 2^64 - 1, which would turn into -1 if forced into a signed 64-bit
  // number, so the message must show its full digits. In "repeat" the key is host and port
  // together: a.test:80 is kept beside a.test:443.
  const std::vector<Case> cases = {
      {"valid",
       R"([{"host":"example.org","port":443},{"host":"10.0.0.1","port":8443}])",
       {{"example.org", 443}, {"10.0.0.1", 8443}},
       {}},
      {"unknown members ignored",
       R"([{"host":"a.test","port":1,"note":"x"}])",
       {{"a.test", 1}},
       {}},
      {"empty list", "[]", {}, {}},
      {"longest name", R"([{"host":")" + name_253 + R"(","port":443}])", {{name_253, 443}}, {}},
      {"name too long",
       R"([{"host":")" + name_253 + R"(e","port":443}])",
       {},
       {"entry 1: host \"" + name_253.substr(0, 64) + "...\" is not a DNS name"}},
      {"label too long",
       R"([{"host":")" + long_label + R"(.test","port":443}])",
       {},
       {"entry 1: host \"" + long_label + "...\" is not a DNS name"}},
      {"bad hosts",
       R"([{"host":"-a.test","port":1},{"host":"a-.test","port":1},{"host":"a..test","port":1},
           {"host":"a.test.","port":1},{"host":"","port":1},{"host":"a b","port":1},
           {"host":"a/b","port":1},{"host":"::1","port":1},{"host":"a.test\u0000x","port":1},
           {"host":"ünï.test","port":1},{"host":"-i","port":1}])",
       {},
       {"entry 1: host \"-a.test\" is not a DNS name",
        "entry 2: host \"a-.test\" is not a DNS name",
        "entry 3: host \"a..test\" is not a DNS name",
        "entry 4: host \"a.test.\" is not a DNS name", "entry 5: host \"\" is not a DNS name",
        "entry 6: host \"a b\" is not a DNS name", "entry 7: host \"a/b\" is not a DNS name",
        "entry 8: host \"::1\" is not a DNS name",
        "entry 9: host \"a.test\\x00x\" is not a DNS name",
        "entry 10: host \"ünï.test\" is not a DNS name",
        "entry 11: host \"-i\" is not a DNS name"}},
      {"bad ports",
       R"([{"host":"a.test","port":0},{"host":"a.test","port":65536},{"host":"a.test","port":-1},
           {"host":"a.test","port":"443"},{"host":"a.test","port":443.5},{"host":"a.test"},
           {"host":"a.test","port":18446744073709551615},{"host":"a.test","port":null}])",
       {},
       {"entry 1: port 0 is not 1..65535", "entry 2: port 65536 is not 1..65535",
        "entry 3: port -1 is not 1..65535", "entry 4: port \"443\" is not 1..65535",
        "entry 5: port 443.5 is not 1..65535", "entry 6: port missing is not 1..65535",
        "entry 7: port 18446744073709551615 is not 1..65535",
        "entry 8: port null is not 1..65535"}},
      {"wrong kinds",
       R"(["example.org:443",443,null,[],{"port":443},{"host":7,"port":443}])",
       {},
       {"entry 1: \"example.org:443\" is not an object", "entry 2: 443 is not an object",
        "entry 3: null is not an object", "entry 4: a JSON array is not an object",
        "entry 5: no host text", "entry 6: no host text"}},
      {"repeat",
       R"([{"host":"a.test","port":443},{"host":"a.test","port":443},{"host":"a.test","port":80}])",
       {{"a.test", 443}, {"a.test", 80}},
       {"entry 2: a.test:443 repeats an earlier entry"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = ParseProbeTargets(c.text);
    // Faults in single entries still give a list; only a fault in the text as a whole gives an
    // error.
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->targets, c.targets);
    EXPECT_EQ(list->refused, c.refused);
  }
}

TEST(ProbeTargetsSecurityTest, AtMostSixteenAreUsed) {
  std::string text = "[";
  // 18 entries are two over the limit, which shows that the surplus is refused entry by entry and
  // the first 16 stay usable.
  for (int i = 1; i <= 18; ++i) {
    text += (i > 1 ? "," : "") + std::string(R"({"host":"t)") + std::to_string(i) +
            R"(.test","port":443})";
  }
  text += "]";
  auto list = ParseProbeTargets(text);
  ASSERT_TRUE(list);
  // A fatal check, because back() below must not be called on an empty vector.
  ASSERT_EQ(list->targets.size(), kMaxProbeTargets);
  EXPECT_EQ(list->targets.back(), (ProbeTarget{"t16.test", 443}));
  EXPECT_EQ(list->refused, (std::vector<std::string>{"entry 17: more than 16 targets",
                                                     "entry 18: more than 16 targets"}));
}

TEST(ProbeTargetsSecurityTest, TextsRefusedWhole) {
  // The error is the wanted start of the message, so the JSON parser's own wording after "not
  // JSON: " stays free. The 16385 blanks are reported by size and not as bad JSON, so the length
  // is checked before parsing. The nested case has 16000 bytes, which is under that limit.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "probe targets: not JSON: "},
      {"{\"host\":\"a.test\",\"port\":443}", "probe targets: not a JSON array"},
      {"\"[]\"", "probe targets: not a JSON array"},
      {"[{\"host\":\"a.test\",\"port\":443}", "probe targets: not JSON: "},
      {"[\"\xff\"]", "probe targets: not JSON: "},
      {std::string(kMaxProbeTargetsText + 1, ' '), "probe targets: 16385 bytes, at most 16384"},
      {std::string(8000, '[') + std::string(8000, ']'),
       ""},  // deep nesting: parsed, refused per entry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto list = ParseProbeTargets(c.text);
    // An empty error marks a text that parses. Its outer array holds one entry, itself an array,
    // so no target comes out.
    if (c.error.empty()) {
      ASSERT_TRUE(list) << list.error().message();
      EXPECT_TRUE(list->targets.empty());
      continue;
    }
    ASSERT_FALSE(list);
    // A message shorter than the wanted start is compared whole and fails the check; substr from 0
    // does not throw.
    EXPECT_EQ(list.error().message().substr(0, c.error.size()), c.error);
  }
}

TEST(ProbeTargetsTest, JsonReadsBack) {
  const std::vector<ProbeTarget> targets = {{"example.org", 443}, {"10.1.2.3", 8443}};
  // Pins the exact text: host before port, no blanks, entries in the order given.
  EXPECT_EQ(ProbeTargetsJson(targets),
            R"([{"host":"example.org","port":443},{"host":"10.1.2.3","port":8443}])");
  // What the writer produces must pass the reader's own checks and come back equal and in order.
  auto list = ParseProbeTargets(ProbeTargetsJson(targets));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->targets, targets);
  EXPECT_EQ(ProbeTargetsJson({}), "[]");
}

}  // namespace
}  // namespace orvel::config
