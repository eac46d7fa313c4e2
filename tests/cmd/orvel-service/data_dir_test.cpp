// The service program's data directory as root keeps it, against what a user could have planted
// there before it starts (an older installation left logs/ writable by the group): links at every
// log file's name, at rotation backup and ".gz" names, pipes, hard links, and links in place of its
// folders. The victim, a file outside the data directory, must never change.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "ipc/client.h"
#include "process/child_process.h"
#include "support/collected_child.h"
#include "support/discover_service.h"
#include "support/files.h"
#include "support/planted_links.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace orvel {
namespace {

using orvel::test::Plant;
using orvel::test::Victim;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool IsPlainFile(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// "orvel-service run" on a data directory that the test prepared beforehand.
class ServiceRun : public test::CollectedChild {
 public:
  explicit ServiceRun(const fs::path& data_dir)
      : CollectedChild(ORVEL_SERVICE_BINARY, {"run"},
                       {{"ORVEL_DATA_DIR", data_dir.string()}, {"NOTIFY_SOCKET", ""}},
                       data_dir.parent_path()) {
    EXPECT_TRUE(Started()) << StartError();
  }

  // Stops it with the console's termination signal; its exit code.
  int Stop() {
    if (!Started()) return -1;
    ::kill(Pid(), SIGTERM);
    return Wait();
  }
  int Wait() {
    const auto code = WaitExit(30s);
    EXPECT_TRUE(code) << "the service program did not end";
    return code.value_or(-1);
  }
};

class ServiceDataDirSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service sets owners and modes as root only";
    fs::create_directories(data_ / "logs");
  }

  test::TempDir scratch_{"datadir"};
  fs::path root_ = scratch_.path();
  fs::path data_ = root_ / "data";
};

// An older installation: everything writable by everybody, and a user's links, pipes and hard
// links at the names the service and its children write, rotate and compress.
TEST_F(ServiceDataDirSecurityTest, PlantedLogEntriesAreRemovedAndTheFoldersClosed) {
  Victim victim;
  ::chmod(data_.c_str(), 0777);
  ::chmod((data_ / "logs").c_str(), 0777);
  const struct {
    const char* name;
    Plant plant;
  } planted[] = {
      {"main.log", Plant::kSymlink},
      {"grpc.log", Plant::kHardLink},
      {"service.log", Plant::kDanglingSymlink},
      {"singbox.log", Plant::kSymlink},
      {"singbox-stderr.log", Plant::kFifo},
      {"byedpi.log", Plant::kFolderSymlink},
      {"main-2026-01-01T00-00-00.000.log", Plant::kSymlink},
      {"grpc-2026-01-01T00-00-00.000.log.gz", Plant::kSymlink},
  };
  for (const auto& p : planted) victim.PlantAt(data_ / "logs" / p.name, p.plant);

  ServiceRun run(data_);
  auto client = test::DiscoverService(data_, 20s);
  ASSERT_NE(client, nullptr) << run.Stderr();
  EXPECT_EQ(run.Stop(), 0) << run.Stderr();

  victim.ExpectUntouched();
  for (const auto& p : planted) {
    const fs::path path = data_ / "logs" / p.name;
    std::error_code ec;
    const bool present = fs::exists(fs::symlink_status(path, ec));
    EXPECT_TRUE(!present || IsPlainFile(path)) << p.name << " is still a planted entry";
  }
  // The service's own logs are its files now, readable by the group only.
  for (const char* name : {"main.log", "grpc.log"}) {
    EXPECT_TRUE(IsPlainFile(data_ / "logs" / name)) << name;
    EXPECT_EQ(ModeOf(data_ / "logs" / name), 0640u) << name;
  }
  EXPECT_NE(test::ReadFile(data_ / "logs" / "main.log").find("starting"), std::string::npos);
  // Nobody but root may add or rename entries in the data directory or in logs/.
  EXPECT_EQ(ModeOf(data_) & 022, 0u);
  EXPECT_EQ(ModeOf(data_ / "logs"), 02750u);
  EXPECT_EQ(ModeOf(data_ / "private"), 0700u);
  EXPECT_TRUE(IsPlainFile(data_ / "secret.key"));
  EXPECT_EQ(ModeOf(data_ / "secret.key"), 0640u);
}

// A link in place of one of the service's folders stops the start with an error naming it; nothing
// is made or changed where it points.
TEST_F(ServiceDataDirSecurityTest, ALinkInPlaceOfAFolderStopsTheStart) {
  for (const char* folder : {"logs", "private", "config", "assets"}) {
    SCOPED_TRACE(folder);
    Victim victim;
    std::error_code ec;
    fs::remove_all(data_ / folder, ec);
    fs::create_directory_symlink(victim.folder(), data_ / folder);
    ServiceRun run(data_);
    const int code = run.Wait();
    EXPECT_EQ(code, 1);
    EXPECT_NE(run.Stderr().find((data_ / folder).string() + ": is a link"), std::string::npos)
        << run.Stderr();
    victim.ExpectUntouched();
    fs::remove(data_ / folder);
    fs::create_directories(data_ / folder);
  }
}

}  // namespace
}  // namespace orvel
