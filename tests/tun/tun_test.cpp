/*
 * Checks that an adapter name gives a fixed GUID and that removing an adapter deletes the link of
 * that name and no other. The second test creates links of several kinds in a network namespace,
 * removes each through RemoveAdapter inside Run, and is skipped when no namespace can be had.
 */
#include <string>

#include <gtest/gtest.h>

#include "support/netns.h"
#include "tun/tun.h"

namespace orvel {
namespace {

// The expected values are fixed texts, so a change in the derivation shows up here even if it is
// consistent with itself.
TEST(WintunGUIDTest, DerivedFromTheName) {
  EXPECT_EQ(tun::WintunGUID("abc"), "{2A357B42-0873-86C3-5DD4-96E14C801D19}");
  EXPECT_EQ(tun::WintunGUID(tun::kAdapterName), "{2F46249E-43AE-EBD0-A700-8CADED50D9BA}");
}

TEST(RemoveAdapterTest, DeletesTheLinkOfThatNameOnly) {
  std::string why;
  auto ns = test::NetNamespace::Create(&why);
  if (!ns) GTEST_SKIP() << why;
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
    // Counted only after the link was created, so the minimum of two below refers to removals
    // really tried.
    ++covered;
    ASSERT_TRUE(ns->HasLink("OrvelVPN"));
    Result<> removed = Fail(Error("not run"));
    ns->Run([&] { removed = tun::RemoveAdapter(tun::kAdapterName); });
    EXPECT_TRUE(removed) << k.kind;
    EXPECT_FALSE(ns->HasLink("OrvelVPN")) << k.kind << " link still there";
    EXPECT_TRUE(ns->HasLink("orvkeep0")) << "another link was removed";
  }
  EXPECT_GE(covered, 2);

  // No such link, and names no link can have: silent success.
  ns->Run([&] {
    // The loop has already removed this link, so the call meets a valid name with nothing behind
    // it.
    EXPECT_TRUE(tun::RemoveAdapter("OrvelVPN"));
    EXPECT_TRUE(tun::RemoveAdapter(""));
    EXPECT_TRUE(tun::RemoveAdapter("a-name-far-too-long-for-any-link"));
  });
  EXPECT_TRUE(ns->HasLink("orvkeep0"));
}

}  // namespace
}  // namespace orvel
