#include "byedpi/manager.h"
#include "byedpi/probe_socket.h"
#include "config/keys.h"
#include "orvel_byedpi_embedded.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace orvel::byedpi {
namespace {

const std::string kDefaultCommand =
    "-N -d1 -d3+s -s6+s -d9+s -s12+s -d15+s -s20+s -d25+s -s30+s -d35+s -r1+s -a1 -As -d1 -d3+s "
    "-s6+s -d9+s -s12+s -d15+s -s20+s -d25+s -s30+s -d35+s -a1 -N";

// A data directory with a store, a logger factory and a subscriber that records every message.
class BypassTest : public ::testing::Test {
 protected:
  // The store comes first because the factory takes its log directory from it, and the capture is
  // attached before any manager exists, so that messages from Manager::New are recorded too.
  void SetUp() override {
    store_ = *config::Store::NewStoreWithDir(dir_);
    factory_ = logger::Factory::NewFactory(store_->LogDir());
    logs_ = std::make_unique<test::LogCapture>(*factory_);
    logger_ = factory_->NewLogger("byedpi");
  }
  // The capture was built on *factory_, so it is released while the factory is still alive.
  void TearDown() override { logs_.reset(); }

  // Short stop limits keep a hanging child from stalling the run: 2 s for the graceful end, then 3
  // s for the kill. A test that needs another search path calls Manager::New itself.
  std::unique_ptr<Manager> NewManager() {
    auto m = Manager::New(logger_, store_);
    m->SetBinarySearch({.program_dir = fs::path(ORVEL_STANDIN_DIR)});
    m->SetStopTimings({.graceful = 2s, .kill = 3s});
    return m;
  }

  // Every message logged so far, at any level.
  std::vector<std::string> Messages() { return logs_->Messages(); }
  bool Logged(const std::string& text) { return logs_->Has("", text); }
  bool LoggedPrefix(const std::string& prefix) { return logs_->HasPrefix("", prefix); }

  // Declaration order matters here: dir_ is initialised from scratch_, and because members are
  // destroyed in reverse, the directory object outlives the store, the factory and the logger that
  // work inside it.
  test::TempDir scratch_{"bypass"};
  fs::path dir_ = scratch_.path();
  std::shared_ptr<config::Store> store_;
  std::shared_ptr<logger::Factory> factory_;
  std::unique_ptr<test::LogCapture> logs_;
  logger::LoggerPtr logger_;
};

// Pins the complete vectors of both embedded strategies, each with a different port, so that a
// change in the splitting, in the placeholder or in the appended tail shows up as a difference.
TEST(BypassArgsTest, EmbeddedStrategiesBecomeTheseArgumentVectors) {
  auto list = ParseStrategies(resources::kByedpiStrategies);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Title, "Default Universal");
  EXPECT_EQ((*list)[1].Title, "Fallback");

  // The first 26 entries come from the command; buildArgs appends the last 6, which are the listen
  // address, the port and "-x 1".
  std::vector<std::string> want_default = {
      "-N",    "-d1",    "-d3+s",  "-s6+s",  "-d9+s",  "-s12+s", "-d15+s", "-s20+s", "-d25+s",
      "-s30+s", "-d35+s", "-r1+s", "-a1",    "-As",    "-d1",    "-d3+s",  "-s6+s",  "-d9+s",
      "-s12+s", "-d15+s", "-s20+s", "-d25+s", "-s30+s", "-d35+s", "-a1",   "-N",     "-i",
      "127.0.0.1", "-p", "8123",   "-x",     "1"};
  EXPECT_EQ(buildArgs(replaceFakeZeroesData((*list)[0].Command), 8123), want_default);

  const auto fallback = buildArgs(replaceFakeZeroesData((*list)[1].Command), 8899);
  // The fake data is computed here, not spelled out; its length and ends are pinned by the next
  // test. Glued to "--fake-data=" it must stay a single argument.
  std::vector<std::string> want_fallback = {
      "--pf", "443", "--proto", "tls", "--disorder", "1", "--split", "-5+se", "--auto=none",
      "--pf", "443", "--proto", "udp", "--ttl", "64", "--udp-fake", "20",
      "--fake-data=" + replaceFakeZeroesData("{{FAKE_ZEROES_DATA}}"), "--auto=none", "--pf", "80",
      "--proto", "http", "--auto=none", "--pf", "50000-50099", "--proto", "udp", "--ttl", "64",
      "--udp-fake", "6", "--round", "1-4", "-i", "127.0.0.1", "-p", "8899", "-x", "1"};
  EXPECT_EQ(fallback, want_fallback);
}

TEST(BypassArgsTest, FakeZeroesPlaceholderIsOneArgumentOf1207Characters) {
  const std::string data = replaceFakeZeroesData("{{FAKE_ZEROES_DATA}}");
  ASSERT_EQ(data.size(), 1207u);
  // The C++ literal is four characters: colon, quote, backslash and the digit 0. The data
  // therefore holds escape sequences as text, not real zero bytes.
  EXPECT_EQ(data.substr(0, 4), ":'\\0");
  EXPECT_EQ(data.back(), '\'');
  // buildArgs splits at white space, so one blank inside the data would break it into several
  // arguments.
  EXPECT_EQ(data.find_first_of(" \t\n"), std::string::npos);
  // Every occurrence is replaced, not just the first.
  EXPECT_EQ(replaceFakeZeroesData("a {{FAKE_ZEROES_DATA}} b {{FAKE_ZEROES_DATA}}"),
            "a " + data + " b " + data);
  // The bare placeholder has no white space either, so it makes one argument: 1 + 6 appended = 7.
  const auto args = buildArgs("--x=" + std::string("{{FAKE_ZEROES_DATA}}"), 1);
  EXPECT_EQ(buildArgs(replaceFakeZeroesData("--x={{FAKE_ZEROES_DATA}}"), 1).front(), "--x=" + data);
  EXPECT_EQ(args.size(), 7u);
}

// Leading, trailing and mixed runs of blanks, tabs and newlines must not produce empty arguments,
// and an empty command leaves just the six appended ones.
TEST(BypassArgsTest, SplitsAtRunsOfWhiteSpace) {
  EXPECT_EQ(buildArgs("  -a \t\n -b   ", 8000),
            (std::vector<std::string>{"-a", "-b", "-i", "127.0.0.1", "-p", "8000", "-x", "1"}));
  EXPECT_EQ(buildArgs("", 8000),
            (std::vector<std::string>{"-i", "127.0.0.1", "-p", "8000", "-x", "1"}));
}

// Each new manager draws its own port, so 50 of them sample the range; both ends, 8000 and 8899,
// are allowed. Any port in it starts with 8, which is what the log check relies on.
TEST_F(BypassTest, PortIsDrawnFromItsRange) {
  for (int i = 0; i < 50; ++i) {
    auto m = Manager::New(logger_, store_);
    EXPECT_GE(m->Port(), 8000);
    EXPECT_LE(m->Port(), 8899);
  }
  EXPECT_TRUE(LoggedPrefix("Assigned port: 8"));
}

// How the remote strategy list in the store decides what is started.
TEST_F(BypassTest, StrategyChoiceTable) {
  struct Case {
    const char* name;
    std::optional<std::string> remote;  // nullopt: no entry
    bool corrupt;                       // an entry that cannot be decrypted
    std::string want_error;             // empty: the start succeeds
    std::string want_log;               // a line that must be logged, if any
  };
  // Content of one or two bytes counts as no list, so "[]" and "[" start the embedded strategy. "[
  // ]" has three bytes, is parsed, and fails the start because the list is empty. Broken JSON that
  // begins like an array fails as well, while a JSON object falls back to the embedded list with a
  // log line. The last row shows that a leading blank and an unknown key are accepted.
  const Case cases[] = {
      {"no entry", std::nullopt, false, "", ""},
      {"two bytes", "[]", false, "", ""},
      {"blank array", "[ ]", false, "byedpi: no strategies available", ""},
      {"not json", "[{\"title\":", false, "byedpi: parse strategies: ", ""},
      {"one byte", "[", false, "", ""},
      {"object", "{\"a\":1}", false, "", "Remote byedpi strategies is not a JSON array, using embedded"},
      {"unreadable", std::nullopt, true, "",
       "Failed to read remote byedpi strategies, using embedded: config: decrypt "},
      {"remote", R"( [{"title":"Mine","command":"-N -d1","extra":true}])", false, "",
       "Using remote byedpi strategies from config store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one store, so the entry of the row before must go. In the first row there is
    // nothing to delete, and that has to succeed too.
    ASSERT_TRUE(store_->Delete(config::keys::kByedpiStrategiesRemote));
    if (c.remote) {
      ASSERT_TRUE(store_->Write(config::keys::kByedpiStrategiesRemote, *c.remote));
    }
    if (c.corrupt) {
      // Goes past the store and writes straight into the entry's file, so that reading it fails at
      // decryption. The temporary stream closes at the end of the statement, before Start reads
      // the file.
      std::ofstream(dir_ / "config" / (std::string(config::keys::kByedpiStrategiesRemote) + ".enc")) << "garbage";
    }
    // Without this, a line logged for an earlier row could satisfy the check of this one.
    logs_->Clear();
    auto m = NewManager();
    const fs::path args_file = dir_ / "args.txt";
    // A file left by the previous row would end the wait below at once and have its old arguments
    // compared.
    fs::remove(args_file);
    m->SetExtraEnv({{"ORVEL_BYPASS_STANDIN_ARGS_FILE", args_file.string()}});
    auto started = m->Start(Context::Background());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(started);
      // rfind with position 0 is a starts-with test; it leaves room for the parser's own detail
      // after "parse strategies: ".
      EXPECT_EQ(started.error().message().rfind(c.want_error, 0), 0u) << started.error().message();
      continue;
    }
    ASSERT_TRUE(started) << started.error().message();
    if (!c.want_log.empty()) {
      EXPECT_TRUE(LoggedPrefix(c.want_log));
    }
    // The child writes the file some time after Start has returned, so wait up to 1000 x 10 ms =
    // 10 s.
    for (int i = 0; i < 1000 && !fs::exists(args_file); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(args_file)) << "the proxy did not write its arguments";
    std::ifstream in(args_file);
    std::string first;
    std::getline(in, first);
    // The expected log line doubles as the mark of the one row that runs the remote command.
    const bool remote_used = c.want_log == "Using remote byedpi strategies from config store";
    EXPECT_EQ(first, "-N");
    std::string second;
    std::getline(in, second);
    EXPECT_EQ(second, "-d1");
    // Both commands begin with "-N -d1", so the third argument tells them apart: the remote one is
    // over and the appended "-i" follows, while the embedded one goes on with "-d3+s".
    std::string third;
    std::getline(in, third);
    EXPECT_EQ(third, remote_used ? "-i" : "-d3+s");
    if (!remote_used) {
      EXPECT_TRUE(Logged("Using strategy: -N ... -N"));
    }
    m->Stop();
  }
}

TEST_F(BypassTest, StartLogsAndServesSocksThroughTheProxy) {
  // A local HTTP server that answers one request.
  int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is still 0, so the system picks a free one; getsockname reads it back below.
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(server, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len);
  const int http_port = ntohs(sa.sin_port);
  std::thread http([server] {
    int c = accept(server, nullptr, nullptr);
    char buf[1024];
    (void)!read(c, buf, sizeof buf);
    const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    (void)!write(c, reply, sizeof reply - 1);
    // Closing ends the reply: the client further down reads until end of stream and does not look
    // at Content-Length.
    close(c);
  });

  auto m = NewManager();
  // Atomic, so the check does not depend on which thread runs the callback. It is read right after
  // Start, which must therefore have called it before returning.
  std::atomic<int> started_pid{0};
  m->SetOnStart([&](int pid) { started_pid = pid; });
  ASSERT_TRUE(m->Start(Context::Background()));
  EXPECT_GT(started_pid, 0);
  EXPECT_TRUE(m->Running());
  EXPECT_TRUE(Logged("Started"));
  EXPECT_TRUE(LoggedPrefix("Command: " + (fs::path(ORVEL_STANDIN_DIR) / "OrvelBypass").string() +
                           " [-N -d1 -d3+s"));

  // SOCKS5 CONNECT through the proxy, then a plain HTTP request.
  // The proxy listens a moment after its start: try until a limit only a hang runs out of.
  int fd = -1;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       fd < 0 && std::chrono::steady_clock::now() < until;) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(static_cast<uint16_t>(m->Port()));
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) {
      // A socket whose connect failed is not used again; setting fd back to -1 keeps the loop
      // going with a new one.
      close(fd);
      fd = -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_GE(fd, 0);
  // SOCKS version 5, one method offered, method 0 (no authentication); the proxy must choose that
  // same 0.
  const unsigned char hello[] = {5, 1, 0};
  ASSERT_EQ(write(fd, hello, 3), 3);
  unsigned char choice[2];
  ASSERT_EQ(read(fd, choice, 2), 2);
  EXPECT_EQ(choice[1], 0);
  // CONNECT to an IPv4 address, with the port high byte first: port 40000 is 0x9C40 and goes out
  // as 156, 64. The reply is 10 bytes long as well, and its second byte is 0 on success.
  unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(http_port >> 8),
                           static_cast<unsigned char>(http_port & 0xff)};
  ASSERT_EQ(write(fd, req, 10), 10);
  unsigned char rep[10];
  ASSERT_EQ(read(fd, rep, 10), 10);
  EXPECT_EQ(rep[1], 0);
  const char get[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(fd, get, sizeof get - 1), static_cast<ssize_t>(sizeof get - 1));
  std::string body;
  char buf[256];
  for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) body.append(buf, static_cast<size_t>(r));
  close(fd);
  http.join();
  close(server);
  EXPECT_NE(body.find("200 OK"), std::string::npos);
  EXPECT_EQ(body.substr(body.size() - 5), "hello");

  // The proxy's standard error reaches the log unchanged.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !LoggedPrefix("connect 127.0.0.1:") && std::chrono::steady_clock::now() < until;) {
    // The proxy's output reaches the log with a delay. Waiting for the connect line serves both
    // checks below, as the listening line is written earlier.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(LoggedPrefix("listening on 127.0.0.1:" + std::to_string(m->Port())));
  EXPECT_TRUE(Logged("connect 127.0.0.1:" + std::to_string(http_port)));

  // Stop: the interrupt ends the proxy within 2 s; its failing status still reaches the queue
  // just before the queue is closed.
  auto errors = m->Errors();
  m->Stop();
  EXPECT_TRUE(Logged("Stopping"));
  EXPECT_TRUE(Logged("Stopped gracefully"));
  auto reported = errors->Pop();
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->message(), "byedpi: exited: signal: terminated");
  // A closed queue first hands out what it still holds and then gives nullopt, so the exit report
  // above is not lost.
  EXPECT_EQ(errors->Pop(), std::nullopt);  // closed
  EXPECT_TRUE(errors->Closed());
  EXPECT_EQ(m->Errors(), nullptr);
  EXPECT_FALSE(m->Running());
}

// A preferred strategy runs only from the list; a switch keeps the port, is not an exit, and is
// done once the new proxy takes connections.
TEST_F(BypassTest, PreferredStrategyAndSwitchOnTheSamePort) {
  ASSERT_TRUE(store_->Write(config::keys::kByedpiStrategiesRemote,
                            R"([{"title": "First", "command": "-s1"},
                                {"title": "Second", "command": "-d1"}])"));
  const fs::path args_file = dir_ / "args.txt";
  // Waits up to 10 s for the argument file and returns its first line. Both listed commands are a
  // single word, so that line equals the whole command. Callers remove the old file before the
  // start or switch they want to observe.
  auto first_arg = [&]() -> std::string {
    for (int i = 0; i < 1000 && !fs::exists(args_file); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(args_file);
    std::string line;
    std::getline(in, line);
    return line;
  };
  struct Case {
    const char* name;
    std::optional<strategyEntry> preferred;
    const char* runs;
  };
  // The match goes by command, not by title: "Stored title" with "-d1" runs "Second", and
  // Current() then carries the list's title. A preference that is not in the list is no error; the
  // first strategy runs instead.
  const Case cases[] = {
      {"none: the first", std::nullopt, "First"},
      {"in the list, by its command", strategyEntry{"Stored title", "-d1"}, "Second"},
      {"not in the list", strategyEntry{"Moves the port", "-p 80"}, "First"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(args_file);
    auto m = NewManager();
    m->SetExtraEnv({{"ORVEL_BYPASS_STANDIN_ARGS_FILE", args_file.string()}});
    ASSERT_TRUE(m->Start(Context::Background(), c.preferred));
    ASSERT_TRUE(m->Current());
    EXPECT_EQ(m->Current()->Title, c.runs);
    EXPECT_EQ(first_arg(), m->Current()->Command);
    m->Stop();
  }

  auto m = NewManager();
  m->SetExtraEnv({{"ORVEL_BYPASS_STANDIN_ARGS_FILE", args_file.string()}});
  // Switch only replaces a running proxy. On a manager that was never started it returns an error,
  // and the Start that follows still works.
  EXPECT_EQ(m->Switch({"Second", "-d1"}).error().message(), "byedpi: not running");
  ASSERT_TRUE(m->Start(Context::Background()));
  auto errors = m->Errors();
  // Drops the file of the first proxy so that first_arg() below waits for the one written after
  // the switch.
  fs::remove(args_file);
  auto switched = m->Switch({"Second", "-d1"});
  ASSERT_TRUE(switched) << switched.error().message();
  EXPECT_EQ(m->Current()->Title, "Second");
  EXPECT_TRUE(m->Running());
  EXPECT_EQ(first_arg(), "-d1");
  EXPECT_TRUE(ConnectLoopback(m->Port(), ProbeClock::now() + 1s, Context::Background()))
      << "it takes connections when the switch returns";
  // Refused: a strategy that is not in the list; the running one stays.
  auto refused = m->Switch({"Moves the port", "-p 80"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "byedpi: switch: strategy \"Moves the port\" is not in the strategy list");
  EXPECT_EQ(m->Current()->Title, "Second");
  EXPECT_TRUE(m->Running());
  // The switch ended a child, much as Stop does, but that end must not be queued, or a listener
  // would take it for a failure.
  EXPECT_EQ(errors->TryPop(), std::nullopt) << "the end of the proxy before is not an exit";
  m->Stop();
}

// A second Start is an error and not a restart; changing the strategy of a running proxy is the
// job of Switch.
TEST_F(BypassTest, StartWhileRunningFails) {
  auto m = NewManager();
  ASSERT_TRUE(m->Start(Context::Background()));
  auto again = m->Start(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "byedpi: already running");
  m->Stop();
}

TEST_F(BypassTest, UnexpectedExitIsReportedAndTheManagerCanStartAgain) {
  auto m = NewManager();
  m->SetExtraEnv({{"ORVEL_BYPASS_STANDIN_EXIT_MS", "100"}, {"ORVEL_BYPASS_STANDIN_EXIT_CODE", "3"}});
  const int port = m->Port();
  // The queue exists before the first Start, so a listener can take it early and miss nothing.
  auto errors = m->Errors();
  ASSERT_TRUE(m->Start(Context::Background()));
  auto reported = errors->PopFor(30s);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->message(), "byedpi: exited: exit status 3");
  EXPECT_TRUE(Logged("Exited with error: exit status 3"));
  for (auto until = std::chrono::steady_clock::now() + 30s;
       m->Running() && std::chrono::steady_clock::now() < until;) {
    // The report may arrive before Running() turns false, so the state is polled, not checked
    // once.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(m->Running());

  // Restart on the same manager: same port, same queue.
  m->SetExtraEnv({});
  ASSERT_TRUE(m->Start(Context::Background()));
  EXPECT_EQ(m->Port(), port);
  // An unexpected exit leaves the queue open and in place, unlike Stop, so a listener can keep the
  // pointer across restarts.
  EXPECT_EQ(m->Errors(), errors);
  EXPECT_TRUE(m->Running());
  m->Stop();
}

// Exit status 0 ends the run without a report. Stop still has work to do after that: it closes the
// queue, which is why the last Pop gives nullopt.
TEST_F(BypassTest, SuccessfulExitIsNotReported) {
  auto m = NewManager();
  m->SetExtraEnv({{"ORVEL_BYPASS_STANDIN_EXIT_MS", "50"}, {"ORVEL_BYPASS_STANDIN_EXIT_CODE", "0"}});
  auto errors = m->Errors();
  ASSERT_TRUE(m->Start(Context::Background()));
  for (auto until = std::chrono::steady_clock::now() + 30s;
       m->Running() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(m->Running());
  EXPECT_EQ(errors->TryPop(), std::nullopt);
  m->Stop();
  EXPECT_EQ(errors->Pop(), std::nullopt);
}

TEST_F(BypassTest, MissingBinaryAndStopWithoutChild) {
  auto m = Manager::New(logger_, store_);
  // Both places to search are the scratch directory, which holds no program. The error names the
  // path under program_dir as the expected one.
  m->SetBinarySearch({.program_dir = dir_, .working_dir = dir_});
  auto started = m->Start(Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "byedpi: find binary: exec: \"OrvelBypass\": executable file not found "
            "(expected at " +
                (dir_ / "OrvelBypass").string() + ")");
  auto errors = m->Errors();
  m->Stop();
  EXPECT_TRUE(Logged("Stopping"));
  // With no child to end, Stop still logs "Stopping" and closes the queue, but must not claim a
  // graceful stop.
  EXPECT_FALSE(Logged("Stopped gracefully"));
  EXPECT_TRUE(errors->Closed());
  m->Stop();  // a second stop is harmless
}

}  // namespace
}  // namespace orvel::byedpi
