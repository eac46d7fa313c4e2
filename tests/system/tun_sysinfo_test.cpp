/*
 * Checks the GUID derived from an adapter name, the removal of a network link by name, and the
 * reading of a version out of a kernel release. The removal test works in a network namespace: Ip
 * creates the links, RemoveAdapter is called inside Run, and HasLink tells what is left. That test
 * is skipped when the namespace cannot be created; the others do not need one.
 */
#include <sys/utsname.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "netns.h"
#include "sysinfo/sysinfo.h"
#include "tun/tun.h"

namespace orvel {
namespace {

TEST(WintunGUIDTest, DerivedFromTheName) {
  EXPECT_EQ(tun::WintunGUID("abc"), "{2A357B42-0873-86C3-5DD4-96E14C801D19}");
  EXPECT_EQ(tun::WintunGUID(tun::kAdapterName), "{2F46249E-43AE-EBD0-A700-8CADED50D9BA}");
}

TEST(RemoveAdapterTest, DeletesTheLinkOfThatNameOnly) {
  std::string why;
  auto ns = testing::NetNamespace::Create(&why);
  if (!ns) GTEST_SKIP() << why;
  // A bystander pair that has to survive each removal below.
  ASSERT_TRUE(ns->Ip("link add orvkeep0 type veth peer name orvkeep1"));
  struct Kind {
    const char* kind;
    std::string create;
  } kinds[] = {
      {"tun", "tuntap add dev OrvelVPN mode tun"},
      {"veth", "link add OrvelVPN type veth peer name orvpeer"},
      {"dummy", "link add OrvelVPN type dummy"},
  };
  int covered = 0;
  for (const auto& k : kinds) {
    if (!ns->Ip(k.create)) {
      // Some kernels are built without dummy links; the other kinds still count.
      std::printf("note: cannot create a %s link here, not covered\n", k.kind);
      continue;
    }
    ++covered;
    ASSERT_TRUE(ns->HasLink("OrvelVPN"));
    // Starts as a failure, so the check after Run passes only if the call really took place and
    // succeeded.
    Result<> removed = Fail(Error("not run"));
    ns->Run([&] { removed = tun::RemoveAdapter(tun::kAdapterName); });
    EXPECT_TRUE(removed) << k.kind;
    EXPECT_FALSE(ns->HasLink("OrvelVPN")) << k.kind << " link still there";
    EXPECT_TRUE(ns->HasLink("orvkeep0")) << "another link was removed";
  }
  // Two of the three kinds are enough, so a missing dummy driver is tolerated, but a run that
  // could create almost nothing does not pass unnoticed.
  EXPECT_GE(covered, 2);

  // No such link, and names no link can have: silent success.
  ns->Run([&] {
    EXPECT_TRUE(tun::RemoveAdapter("OrvelVPN"));
    EXPECT_TRUE(tun::RemoveAdapter(""));
    // Linux interface names hold at most 15 characters; this one has 32.
    EXPECT_TRUE(tun::RemoveAdapter("a-name-far-too-long-for-any-link"));
  });
  EXPECT_TRUE(ns->HasLink("orvkeep0"));
}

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
  // Drops the third number, which may have been filled in as 0 and so be absent from the release.
  std::string major_minor = version.substr(0, version.rfind('.'));
  EXPECT_TRUE(release.starts_with(major_minor + ".") || release.starts_with(major_minor + "-") ||
              release == major_minor)
      << version << " from " << release;
}

}  // namespace
}  // namespace orvel
