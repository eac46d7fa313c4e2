// The kernel release as the OS version: the parsing table, and this machine's.
#include "sysinfo/sysinfo.h"

#include <sys/utsname.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace orvel {
namespace {

// A version needs two numeric components to count: "5.15" is filled up to "5.15.0", while "6." and
// "6.x.1" fall back to "0".
TEST(OSVersionTest, KernelReleaseParsing) {
  struct Case {
    const char* release;
    const char* version;
  } cases[] = {
      {"6.1.0-18-amd64", "6.1.0"},
      {"6.18.44-fc-v1782", "6.18.44"},
      {"5.15", "5.15.0"},
      {"5.10-rc1", "5.10.0"},
      {"4.19.0+", "4.19.0"},
      {"5.4.0.1", "5.4.0"},
      {"6", "0"},
      {"6.", "0"},
      {"6.x.1", "0"},
      {"", "0"},
      {"Linux", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sysinfo::ParseKernelRelease(c.release), c.version) << c.release;
  }
}

TEST(OSVersionTest, ThisKernel) {
  std::string version = sysinfo::OSVersion();
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  std::string release = name.release;
  // Cuts off the last component, so "5.10.0" becomes "5.10". The whole version cannot be compared,
  // because a release such as "5.10-rc1" has no third number. The separator after the prefix
  // matters: without it "6.1" would also match a release starting with "6.18".
  std::string major_minor = version.substr(0, version.rfind('.'));
  EXPECT_TRUE(release.starts_with(major_minor + ".") || release.starts_with(major_minor + "-") ||
              release == major_minor)
      << version << " from " << release;
}

}  // namespace
}  // namespace orvel
