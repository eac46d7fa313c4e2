// The service bootstrap of the start-up and the command line, with fakes for discovery, the
// service manager and the pauses.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/startup.h"
#include "support/temp_dir.h"

namespace orvel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A client that is never called: the bootstrap only hands it on.
class NullClient final : public ipc::VPNClient {
 public:
  Result<> Close() override { return Ok(); }
  Result<ipc::OperationResult> ConnectVPN(const Context&) override { return Failf("unused"); }
  Result<bool> Disconnect(const Context&) override { return Failf("unused"); }
  Result<FullTunnel> EnableFullTunnel(const Context&,
                                      std::chrono::system_clock::time_point) override {
    return Failf("unused");
  }
  Result<FullTunnel> DisableFullTunnel(const Context&) override { return Failf("unused"); }
  Result<FullTunnel> QueryFullTunnel(const Context&) override { return Failf("unused"); }
  Result<ipc::OperationResult> Reconnect(const Context&) override { return Failf("unused"); }
  Result<ipc::OperationResult> SetMode(const Context&, const std::string&) override {
    return Failf("unused");
  }
  Result<std::unique_ptr<ipc::StatusStream>> StreamStatus(const Context&) override {
    return Failf("unused");
  }
  Result<> Shutdown(const Context&) override { return Ok(); }
};

// Each row scripts the fakes by call number and checks the client, the call counts, the pauses and
// the warnings. The expected course is one look, one start if that look fails, then up to ten more
// looks with a pause before each, so the limit is 1 + 10 = 11 discoveries. A service found on look
// 4 has cost one start and 3 pauses, and a failed start ends the search without another look.
TEST(StartupTest, FindsOrStartsTheService) {
  const struct {
    const char* name;
    int discover_succeeds_at;  // 1-based call that succeeds; 0: never
    bool start_fails;
    bool want_client;
    int want_discoveries;
    int want_starts;
    int want_sleeps;
    // The number in "no service.json N" is the discovery call that failed, so the text also pins
    // which error is reported: the first one before the start, and the eleventh when the bootstrap
    // gives up.
    std::vector<std::string> want_log;
  } cases[] = {
      {"found at once", 1, false, true, 1, 0, 0, {}},
      {"start fails",
       0,
       true,
       false,
       1,
       1,
       0,
       {"Service not found: no service.json 1, attempting to start via SCM",
        "Failed to start service via SCM: open service \"orvel\": not found"}},
      {"found on the third look after the start",
       4,
       false,
       true,
       4,
       1,
       3,
       {"Service not found: no service.json 1, attempting to start via SCM"}},
      {"found on the last look",
       11,
       false,
       true,
       11,
       1,
       10,
       {"Service not found: no service.json 1, attempting to start via SCM"}},
      {"never found",
       0,
       false,
       false,
       11,
       1,
       10,
       {"Service not found: no service.json 1, attempting to start via SCM",
        "Service started but connection failed: no service.json 11 (UI will start without "
        "service connection)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir scratch("startup");
    const fs::path dir = scratch.path();
    auto factory = logger::Factory::NewFactory(dir);
    auto logger = factory->NewLogger("ui");

    int discoveries = 0, starts = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    ServiceBootstrap bootstrap;
    bootstrap.discover = [&]() -> Result<app::ClientPtr> {
      ++discoveries;
      // The count has already gone up, so the first call is number 1 and a row with 0 never
      // matches.
      if (discoveries == c.discover_succeeds_at) return std::make_shared<NullClient>();
      return Failf("no service.json {}", discoveries);
    };
    bootstrap.ensure_service_running = [&]() -> Result<> {
      ++starts;
      if (c.start_fails) return Failf("open service \"orvel\": not found");
      return Ok();
    };
    // Pauses are recorded, not waited for; the "never found" row would otherwise take 10 * 500 ms
    // = 5 s.
    bootstrap.sleep = [&](std::chrono::milliseconds pause) { sleeps.push_back(pause); };

    const app::ClientPtr client = FindOrStartService(bootstrap, *logger);
    EXPECT_EQ(client != nullptr, c.want_client);
    EXPECT_EQ(discoveries, c.want_discoveries);
    EXPECT_EQ(starts, c.want_starts);
    // Checks number and length at once: want_sleeps of 3 must give {500ms, 500ms, 500ms}, and 0 an
    // empty list.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(c.want_sleeps, 500ms));

    // The log is closed before it is read back, and both happen while the scratch folder still
    // exists.
    factory->Close();
    std::ifstream in(dir / "ui.log");
    std::vector<std::string> warnings;
    for (std::string line; std::getline(in, line);) {
      // Fields are separated by tabs. The marker of level and logger name is 1 + 4 + 1 + 2 + 1 = 9
      // characters long, so tab + 9 is where the message starts.
      const auto tab = line.find("\tWARN\tui\t");
      if (tab != std::string::npos) warnings.push_back(line.substr(tab + 9));
    }
    // The whole list is compared, so an extra, missing or reordered warning fails the row; lines
    // of other levels were skipped above.
    EXPECT_EQ(warnings, c.want_log);
  }
}

// The flag counts at any position but only as an exact, case-sensitive match: one dash, a value
// after "=" or a capital letter leaves the window shown.
TEST(StartupTest, MinimizedAnywhereAmongTheArguments) {
  const struct {
    std::vector<std::string_view> args;
    bool want;
  } cases[] = {
      {{}, false},
      {{"--minimized"}, true},
      {{"--verbose", "--minimized"}, true},
      {{"x", "y", "--minimized"}, true},
      {{"-minimized"}, false},
      {{"--minimized=1"}, false},
      {{"--Minimized"}, false},
      {{"--foo", "bar"}, false},
  };
  for (const auto& c : cases) {
    // back() on an empty vector is undefined, hence the separate label for the row without
    // arguments.
    EXPECT_EQ(StartHidden(c.args), c.want) << (c.args.empty() ? "(none)" : c.args.back());
  }
}

}  // namespace
}  // namespace orvel::shell
