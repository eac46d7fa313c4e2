// Which strategy options the bypass proxy may get: the desync options only, data inline only.
#include <gtest/gtest.h>

#include "byedpi/manager.h"
#include "orvel_byedpi_embedded.h"

namespace orvel::byedpi {
namespace {

// Feeds strategy strings through buildArgs and CheckStrategy, as lists of arguments, and compares
// the verdict with a table or expects acceptance. A refusal must match word for word, so the table
// also fixes which option is blamed and in what spelling. The second test puts the embedded
// strategy list through the same check, so that a rule made too strict shows up as a refused
// built-in strategy.
TEST(StrategySecurityTableTest, OnlyDesyncOptionsPass) {
  const struct {
    const char* strategy;
    const char* refused;  // nullptr: accepted
  } cases[] = {
      {"", nullptr},
      {"-N -d1 -s6+s -r1+s -a1 -As -Ns1", nullptr},
      {"--split 1+s --disorder=3+s --auto=torst --timeout 3 --fake -1 --md5sig", nullptr},
      {"--fake-data=:GET --hosts :a.com -H:b.com --ipset=:10.0.0.0/8 -k -k:x --oob-data a -e:b",
       nullptr},
      {"--ip-opt=:x --ip-opt --drop-sack -Y -U -F --tlsminor 1 --fake-sni a.com", nullptr},
      {"-i 0.0.0.0", R"(option "-i" sets the listen address)"},
      {"--ip=0.0.0.0", R"(option "--ip" sets the listen address)"},
      {"-p1080", R"(option "-p" sets the listen port)"},
      {"--port 1080", R"(option "--port" sets the listen port)"},
      {"-NUi0.0.0.0", R"(option "-i" sets the listen address)"},
      {"-D", R"(option "-D" runs the proxy as a daemon)"},
      {"-ND", R"(option "-D" runs the proxy as a daemon)"},
      {"--daemon", R"(option "--daemon" runs the proxy as a daemon)"},
      {"-w /tmp/pid", R"(option "-w" writes a pid file)"},
      {"--pidfile=/tmp/pid", R"(option "--pidfile" writes a pid file)"},
      {"--pidf /tmp/pid", R"(option "--pidf" is not a desync option)"},
      {"-y /tmp/c", R"(option "-y" writes a cache file)"},
      {"--cache-dump -", R"(option "--cache-dump" writes a cache file)"},
      {"-E", R"(option "-E" turns the proxy into a transparent proxy)"},
      {"-x 2", R"(option "-x" is set by the service)"},
      {"-I 192.0.2.1", R"(option "-I" binds outgoing connections to an address)"},
      {"-C 127.0.0.1:9050", R"(option "-C" forwards connections to another proxy)"},
      {"-d1 --", R"(option "--" ends the option list)"},
      {"--fake-data=/etc/shadow",
       R"(option "--fake-data" names a file (only inline ":" data is allowed))"},
      {"--fake-data /etc/shadow",
       R"(option "--fake-data" names a file (only inline ":" data is allowed))"},
      {"-l/etc/shadow", R"(option "-l" names a file (only inline ":" data is allowed))"},
      {"-Nl /etc/shadow", R"(option "-l" names a file (only inline ":" data is allowed))"},
      {"--hosts list.txt", R"(option "--hosts" names a file (only inline ":" data is allowed))"},
      {"-j /etc/x", R"(option "-j" names a file (only inline ":" data is allowed))"},
      {"-k/etc/x", R"(option "-k" names a file (only inline ":" data is allowed))"},
      {"--ip-opt=/etc/x", R"(option "--ip-opt" names a file (only inline ":" data is allowed))"},
      {"--oob-data /etc/x",
       R"(option "--oob-data" names a file (only one character or inline ":" data))"},
      {"--split", R"(option "--split" lacks its value)"},
      {"-d", R"(option "-d" lacks its value)"},
      {"--md5sig=1", R"(option "--md5sig" takes no value)"},
      {"-d1 stray", R"(argument "stray" is not an option)"},
      {"-", R"(argument "-" is not an option)"},
      {"-Z", R"(option "-Z" is not a desync option)"},
      {"--help", R"(option "--help" ends the proxy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy);
    auto args = buildArgs(c.strategy, 8000);
    // Drops the last six arguments, which do not come from the strategy. If they stayed, "--split"
    // or "-d" at the end would find a value in the next argument and the "lacks its value" cases
    // would fail. The number has to follow buildArgs when its fixed tail changes.
    args.resize(args.size() - 6);
    auto checked = CheckStrategy(args);
    if (c.refused == nullptr) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      // ASSERT, since an accepted strategy has no error to read on the next line; it also ends the
      // test at that entry.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.refused);
    }
  }
}

TEST(StrategySecurityTableTest, EmbeddedStrategiesPass) {
  auto list = ParseStrategies(resources::kByedpiStrategies);
  ASSERT_TRUE(list);
  for (const auto& entry : *list) {
    // The command is checked in the form it has after replaceFakeZeroesData, not as it is
    // embedded.
    auto args = buildArgs(replaceFakeZeroesData(entry.Command), 8000);
    args.resize(args.size() - 6);
    EXPECT_TRUE(CheckStrategy(args)) << entry.Title;
  }
}

}  // namespace
}  // namespace orvel::byedpi
