// The bypass proxy manager on Windows, with the stand-in OrvelBypass.exe of tests/standins: the
// command line, the error output in the log, SOCKS traffic through the port it was given, the stop
// through taskkill and the report of an unexpected exit.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "byedpi/manager.h"
#include "config/store.h"
#include "logger/logger.h"
#include "orvel_byedpi_embedded.h"
#include "support/helpers_windows.h"
#include "support/processes.h"

using namespace std::chrono_literals;

namespace orvel {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads the bytes without newline translation. A file that cannot be opened gives an empty string,
// so a missing log shows up as a failed match in the caller.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a manager on its own temporary directory. Unlike a capture in memory, the log is
// a real file, which Log() reads back once the manager has been stopped.
class BypassWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = *config::Store::NewStoreWithDir(dir_.path());
    factory_ = logger::Factory::NewFactory(dir_.path() / "logs");
    manager_ = byedpi::Manager::New(factory_->NewLogger("byedpi"), store_);
    process::BinarySearch where;
    // The stand-ins' folder of the build: tests/ -> the build folder -> standins.
    where.program_dir = wintest::HelperPath().parent_path().parent_path() / "standins";
    manager_->SetBinarySearch(where);
  }
  // The manager goes first because it logs through the factory. Closing the factory then releases
  // the log files, which Windows would not let the temporary directory delete while they are open.
  // The factory may have been closed already by Log(), so a second Close has to work.
  void TearDown() override {
    manager_.reset();
    factory_->Close();
  }
  // Closes the factory before reading, so that everything logged so far is in the file. The tests
  // call it after Stop, when the proxy has no more output to add.
  std::string Log() {
    factory_->Close();
    return ReadAll(dir_.path() / "logs" / "byedpi.log");
  }

  // Declared first and so destroyed last, after the objects that keep files in it.
  test::TempDir dir_;
  std::shared_ptr<config::Store> store_;
  std::shared_ptr<logger::Factory> factory_;
  std::unique_ptr<byedpi::Manager> manager_;
};

TEST_F(BypassWindowsTest, StartsTheFirstStrategyAndStopsThroughTaskkill) {
  auto args_file = dir_.path() / "args.txt";
  manager_->SetExtraEnv({{"ORVEL_BYPASS_STANDIN_ARGS_FILE", args_file.string()}});
  int started_pid = 0;
  manager_->SetOnStart([&](int pid) { started_pid = pid; });
  auto started = manager_->Start(Context::Background());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_GT(started_pid, 0);
  // Up to 500 x 20 ms = 10 s for the child to write its arguments.
  for (int i = 0; i < 500 && !std::filesystem::exists(args_file); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(args_file));
  std::vector<std::string> args;
  std::istringstream lines(ReadAll(args_file));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  auto strategies = byedpi::ParseStrategies(byedpi::resources::kByedpiStrategies);
  ASSERT_TRUE(strategies && !strategies->empty());
  // Windows hands a program one command line string, so comparing the whole vector proves that
  // each argument comes through the quoting and splitting unchanged, with the manager's own port
  // in the tail.
  EXPECT_EQ(args, byedpi::buildArgs(byedpi::replaceFakeZeroesData((*strategies)[0].Command),
                                    manager_->Port()));
  EXPECT_TRUE(manager_->Running());
  EXPECT_TRUE(test::Alive(started_pid));

  // Taken before Stop, which closes the queue.
  auto errors = manager_->Errors();
  manager_->Stop();
  // Stop must not return before the process is really gone.
  EXPECT_FALSE(test::Alive(started_pid));
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("listening on 127.0.0.1:" + std::to_string(manager_->Port())));
  EXPECT_THAT(log, HasSubstr("Stopped gracefully"));
  // Stop closes the queue; what it held before is still there.
  auto exit = errors->TryPop();
  if (!exit && test::UnderWine()) {
    GTEST_SKIP() << "start, arguments, log and graceful stop checked; not the exit report: wine's "
                    "taskkill /F ends the process with exit code 0, so the stop is not reported as "
                    "a failing exit as it is on Windows";
  }
  ASSERT_TRUE(exit);
  // A process ended by taskkill /F has exit code 1 on Windows, so a requested stop is reported as
  // an exit status and not as a signal.
  EXPECT_EQ(exit->message(), "byedpi: exited: exit status 1");
}

TEST_F(BypassWindowsTest, ServesSocksOnItsPort) {
  wintest::TinyServer http("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(manager_->Start(Context::Background()));

  // The proxy listens shortly after the start.
  SOCKET s = INVALID_SOCKET;
  // Up to 250 tries with 20 ms between them. A refused socket is closed and a new one made for the
  // next try.
  for (int i = 0; i < 250 && s == INVALID_SOCKET; ++i) {
    s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(static_cast<u_short>(manager_->Port()));
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) {
      ::closesocket(s);
      s = INVALID_SOCKET;
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_NE(s, INVALID_SOCKET);
  // Sends `out`, then reads until `want` bytes have come or the proxy closes the connection.
  auto exchange = [s](const std::string& out, std::size_t want) {
    ::send(s, out.data(), static_cast<int>(out.size()), 0);
    std::string in;
    char buf[256];
    // With `want` set to npos the size limit is never reached, so the loop reads until the
    // connection closes; the last exchange below uses that to collect the whole answer.
    for (int n; in.size() < want && (n = ::recv(s, buf, sizeof buf, 0)) > 0;) in.append(buf, n);
    return in;
  };
  // No authentication, then CONNECT 127.0.0.1:<http port>, then a plain HTTP request.
  EXPECT_EQ(exchange(std::string("\x05\x01\x00", 3), 2), std::string("\x05\x00", 2));
  const int port = http.port();
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  // The port goes high byte first: 8080 is 0x1F90 and is sent as 0x1F, 0x90.
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  const std::string reply = exchange(request, 10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0) << "SOCKS reply code";
  const std::string answer = exchange("GET / HTTP/1.0\r\n\r\n", std::string::npos);
  ::closesocket(s);
  EXPECT_THAT(answer, StartsWith("HTTP/1.0 200 OK"));
  EXPECT_THAT(answer, EndsWith("hello"));
  EXPECT_THAT(http.last_request(), StartsWith("GET / HTTP/1.0"));
  manager_->Stop();
  // The proxy's own line names the target port, which shows that the request went through it and
  // not straight to the server.
  EXPECT_THAT(Log(), HasSubstr("connect 127.0.0.1:" + std::to_string(port)));
}

TEST_F(BypassWindowsTest, UnexpectedExitIsReported) {
  manager_->SetExtraEnv(
      {{"ORVEL_BYPASS_STANDIN_EXIT_MS", "0"}, {"ORVEL_BYPASS_STANDIN_EXIT_CODE", "3"}});
  ASSERT_TRUE(manager_->Start(Context::Background()));
  auto errors = manager_->Errors();
  ASSERT_TRUE(errors);
  auto exit = errors->PopFor(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->message(), "byedpi: exited: exit status 3");
  manager_->Stop();
  EXPECT_THAT(Log(), HasSubstr("Exited with error: exit status 3"));
}

// The temporary directory holds no program. The error gives the plain name for the search but the
// path with ".exe" for the expected place.
TEST_F(BypassWindowsTest, MissingProgramFailsTheStart) {
  process::BinarySearch nowhere;
  nowhere.program_dir = dir_.path();
  manager_->SetBinarySearch(nowhere);
  auto started = manager_->Start(Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "byedpi: find binary: exec: \"OrvelBypass\": executable file not found "
            "(expected at " +
                (dir_.path() / "OrvelBypass.exe").string() + ")");
}

}  // namespace
}  // namespace orvel
