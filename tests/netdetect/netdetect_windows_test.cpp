// The adapter walk and the change notifications against what the system (or wine) reports.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/win32.h"
#include "netdetect/netdetect.h"
#include "netdetect/watcher.h"
#include "support/helpers_windows.h"
#include "support/processes.h"

using namespace std::chrono_literals;

namespace orvel {
namespace {

using test::UnderWine;

// The adapters differ from machine to machine, so this checks relations that hold on any of them:
// loopback is present and not physical, and Detect agrees with a walk over the list.
TEST(AdapterWalkWindowsTest, ListsTheSystemsAdaptersAndDetectsFromThem) {
  auto adapters = netdetect::ListAdapters();
  ASSERT_TRUE(adapters) << adapters.error().message();
  ASSERT_FALSE(adapters->empty());
  bool loopback_seen = false;
  for (const auto& a : *adapters) {
    EXPECT_FALSE(a.friendly_name.empty());
    if (a.if_type == netdetect::kIfTypeLoopback) {
      loopback_seen = true;
      EXPECT_FALSE(netdetect::IsPhysicalAdapter(a));
      // Loopback carries 127.0.0.1 (or ::1), which never becomes the local address.
      bool has_loopback_address = false;
      for (const auto& sa : a.unicast_addresses) {
        auto ip = netdetect::SockaddrToIP(sa);
        if (ip && netdetect::IPString(*ip) == "127.0.0.1") has_loopback_address = true;
      }
      EXPECT_TRUE(has_loopback_address) << a.friendly_name;
    }
    for (const auto& sa : a.unicast_addresses) {
      EXPECT_TRUE(sa.ss_family == AF_INET || sa.ss_family == AF_INET6) << a.friendly_name;
    }
  }
  EXPECT_TRUE(loopback_seen);
  // Detection is the walk over this list; whatever wine reports, the outcome is consistent.
  netdetect::Info info = netdetect::Detect();
  // Detect lists the adapters again by itself, so the two results match only if the network does
  // not change between the calls.
  EXPECT_EQ(info, netdetect::DetectFrom(adapters));
  auto walked = netdetect::DetectAdapter(*adapters);
  if (walked) {
    EXPECT_EQ(info.BindInterface, walked->BindInterface);
    EXPECT_FALSE(info.BindInterface.empty());
    EXPECT_NE(info.LocalIP, "127.0.0.1");
  } else {
    EXPECT_EQ(walked.error().message(), "no physical adapter found");
    // A default-constructed Info stands for the fallback result, so nothing may be left over from
    // a walk that failed.
    EXPECT_EQ(info, netdetect::Info{});
  }
  // Printed for the reader of the log, as the test has no fixed values to compare these with.
  std::printf("detected: interface %s, local %s, dns %s\n", info.BindInterface.c_str(),
              info.LocalIP.c_str(), info.SystemDNS.c_str());
}

TEST(WatcherWindowsTest, RegistersAndCancelsInterfaceNotifications) {
  // Declared before the watcher so that it outlives the callback, which holds a reference to it.
  int calls = 0;
  auto watcher = netdetect::NewPlatformWatcher([&] { ++calls; });
  auto started = watcher->Start();
  ASSERT_TRUE(started) << started.error().message();
  // Stop is final: a second Stop and a later Start both report success but must not register
  // again.
  EXPECT_TRUE(watcher->Stop());
  EXPECT_TRUE(watcher->Stop());   // harmless
  EXPECT_TRUE(watcher->Start());  // does nothing after Stop
  // Registering must not itself trigger the callback. This also assumes that no interface changes
  // while the test runs.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orvel
