// The Windows system utilities against what the system (or wine) reports: the adapter list, the
// TCP connection table, the OS version, the Wintun GUID and adapter removal, change notification.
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
#include "netutil/netutil.h"
#include "process/find_binary.h"
#include "sysinfo/sysinfo.h"
#include "support/processes.h"
#include "test_util.h"
#include "tun/tun.h"
#include "tun/tun_windows.h"

using namespace std::chrono_literals;

namespace orvel {
namespace {

using test::UnderWine;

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
  EXPECT_EQ(info, netdetect::DetectFrom(adapters));
  auto walked = netdetect::DetectAdapter(*adapters);
  if (walked) {
    EXPECT_EQ(info.BindInterface, walked->BindInterface);
    EXPECT_FALSE(info.BindInterface.empty());
    EXPECT_NE(info.LocalIP, "127.0.0.1");
  } else {
    EXPECT_EQ(walked.error().message(), "no physical adapter found");
    EXPECT_EQ(info, netdetect::Info{});
  }
  std::printf("detected: interface %s, local %s, dns %s\n", info.BindInterface.c_str(),
              info.LocalIP.c_str(), info.SystemDNS.c_str());
}

// A TCP connection over 127.0.0.1 made with winsock.
class LoopbackConnection {
 public:
  LoopbackConnection() {
    sockaddr_in addr;
    listener_ = wintest::ListenOnLoopback(1, addr);
    port_ = ntohs(addr.sin_port);
    client_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ok_ = ::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    server_ = ::accept(listener_, nullptr, nullptr);
    ok_ = ok_ && server_ != INVALID_SOCKET;
  }
  ~LoopbackConnection() {
    for (SOCKET s : {client_, server_, listener_}) {
      if (s != INVALID_SOCKET) ::closesocket(s);
    }
    ::WSACleanup();
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  SOCKET listener_ = INVALID_SOCKET, client_ = INVALID_SOCKET, server_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  bool ok_ = false;
};

TEST(TcpTableWindowsTest, ReadsTheConnectionTable) {
  LoopbackConnection conn;
  ASSERT_TRUE(conn.ok());
  auto table = netutil::NewSystemTcpTable();
  auto rows = table->Read();
  ASSERT_TRUE(rows) << rows.error().message();
  // Our listener and both ends of our connection are in the table.
  bool listening = false, client_end = false, server_end = false;
  for (const auto& row : *rows) {
    std::uint16_t local = netutil::PortToHost(row.DwLocalPort);
    std::uint16_t remote = netutil::PortToHost(row.DwRemotePort);
    if (row.DwState == netutil::kTcpStateListen && local == conn.port()) listening = true;
    if (row.DwState != netutil::kTcpStateEstablished) continue;
    if (netutil::FormatAddr(row.DwLocalAddr) != "127.0.0.1") continue;
    if (remote == conn.port()) client_end = true;
    if (local == conn.port()) server_end = true;
  }
  EXPECT_TRUE(listening);
  EXPECT_TRUE(client_end);
  EXPECT_TRUE(server_end);
  // A reset walk would leave them alone: 127.0.0.1 on either side is skipped.
  netutil::Selection sel = netutil::SelectForReset(*rows);
  for (std::size_t index : sel.reset) {
    EXPECT_NE(netutil::FormatAddr((*rows)[index].DwLocalAddr), "127.0.0.1");
    EXPECT_NE(netutil::FormatAddr((*rows)[index].DwRemoteAddr), "127.0.0.1");
  }
  EXPECT_GE(sel.skipped, 2);
}

TEST(TcpTableWindowsTest, ResetEndsAConnection) {
  // Only the test's own loopback connection is reset, never one of the machine's.
  LoopbackConnection conn;
  ASSERT_TRUE(conn.ok());
  auto table = netutil::NewSystemTcpTable();
  auto rows = table->Read();
  ASSERT_TRUE(rows) << rows.error().message();
  std::size_t index = rows->size();
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    if (row.DwState == netutil::kTcpStateEstablished &&
        netutil::PortToHost(row.DwRemotePort) == conn.port()) {
      index = i;
    }
  }
  ASSERT_LT(index, rows->size());
  auto reset = table->Reset(index);
  if (!reset) {
    if (UnderWine()) {
      GTEST_SKIP() << "wine does not reset TCP connections (SetTcpEntry answered: "
                   << reset.error().message() << ")";
    }
    GTEST_SKIP() << "SetTcpEntry needs administrator rights here: " << reset.error().message();
  }
  auto after = table->Read();
  ASSERT_TRUE(after);
  bool still_there = false;
  for (const auto& row : *after) {
    if (row.DwState == netutil::kTcpStateEstablished &&
        netutil::PortToHost(row.DwRemotePort) == conn.port()) {
      still_there = true;
    }
  }
  if (still_there && UnderWine()) {
    GTEST_SKIP() << "wine's SetTcpEntry answers success without resetting the connection";
  }
  EXPECT_FALSE(still_there);
}

TEST(OSVersionWindowsTest, MajorMinorBuild) {
  std::string version = sysinfo::OSVersion();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(version, m, std::regex(R"((\d+)\.(\d+)\.(\d+))"))) << version;
  EXPECT_GE(std::stoi(m[1]), 6) << version;
  EXPECT_GT(std::stoi(m[3]), 0) << version;
  // The same numbers as the system's own version record.
  OSVERSIONINFOW vi{};
  vi.dwOSVersionInfoSize = sizeof(vi);
  using Fn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto rtl = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(rtl, nullptr);
  ASSERT_EQ(rtl(&vi), 0);
  EXPECT_EQ(version,
            fmt::format("{}.{}.{}", vi.dwMajorVersion, vi.dwMinorVersion, vi.dwBuildNumber));
  std::printf("OSVersion: %s\n", version.c_str());
}

TEST(TunWindowsTest, WintunGuidAndSilentRemoval) {
  EXPECT_EQ(tun::WintunGUID("abc"), "{2A357B42-0873-86C3-5DD4-96E14C801D19}");
  EXPECT_EQ(tun::WintunGUID("OrvelVPN").size(), 38u);
  // No such adapter exists here (and wine has no pnputil): removal is silent either way.
  auto removed = tun::RemoveAdapter("OrvelVPN");
  EXPECT_TRUE(removed);
}

// The device tool runs as any other child: it inherits its standard handles only, so it cannot hold
// an end of another child's pipe open (which would keep that child's reader from seeing the end).
TEST(TunWindowsTest, DeviceToolInheritsNoOtherHandle) {
  const test::TempDir scratch("tun");
  const auto dir = scratch.path();
  const auto started = dir / "started";
  const auto go = dir / "go";
  std::filesystem::remove(started);
  std::filesystem::remove(go);
  // A pipe whose write end is inheritable, as a child's standard error is while it is started.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &sa, 0));
  win::UniqueHandle reader(read_end);
  win::UniqueHandle writer(write_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  // The helper stands in for the device tool: it reports its start, then waits for "go".
  const auto helper = std::filesystem::current_path() / "tests" / "orvel_win_helper.exe";
  ASSERT_TRUE(std::filesystem::exists(helper)) << helper;
  ::SetEnvironmentVariableW(L"ORVEL_HELPER_STARTED", started.wstring().c_str());
  ::SetEnvironmentVariableW(L"ORVEL_HELPER_GO", go.wstring().c_str());
  std::thread removal([&] { (void)tun::RemoveAdapterWith(helper, "OrvelVPN"); });
  for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i) ::Sleep(10);
  const bool ran = std::filesystem::exists(started);
  EXPECT_TRUE(ran) << "the tool did not start";

  // With our write end closed, the pipe is broken unless the running tool holds a copy.
  writer.Reset();
  DWORD available = 0;
  const BOOL open = ::PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr);
  const DWORD error = ::GetLastError();
  { std::ofstream(go).put('x'); }
  removal.join();
  if (ran) {
    EXPECT_FALSE(open) << "the device tool holds the pipe's write end";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  }
}

TEST(WatcherWindowsTest, RegistersAndCancelsInterfaceNotifications) {
  int calls = 0;
  auto watcher = netdetect::NewPlatformWatcher([&] { ++calls; });
  auto started = watcher->Start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(watcher->Stop());
  EXPECT_TRUE(watcher->Stop());   // harmless
  EXPECT_TRUE(watcher->Start());  // does nothing after Stop
  EXPECT_EQ(calls, 0);
}

TEST(FindBinaryWindowsTest, ProgramPathAndExeSuffix) {
  auto self = process::ProgramPath();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->filename(), "windows_platform_test.exe");
  // "orvel_win_helper" is found in the program's folder with ".exe" appended.
  process::BinarySearch where;
  where.program_dir = self->parent_path();
  auto found = process::FindBinary("orvel_win_helper", where);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->filename(), "orvel_win_helper.exe");
}

}  // namespace
}  // namespace orvel
