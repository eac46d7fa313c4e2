// Discovery and the client, against the real server over a scripted backend.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_backend.h"
#include "ipc/client.h"
#include "ipc/discovery.h"
#include "ipc/server.h"
#include "ipc/state.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orvel::ipc {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::FakeBackend;
using ::testing::HasSubstr;
using test::LogCapture;
using ::testing::StartsWith;
using test::TempDir;

constexpr std::int64_t kNoonUnix = 1714564800;  // 2024-05-01 12:00:00 UTC
// A whole second, so that tests can add a fraction such as 900 ms and expect exactly this value
// back.
const system_clock::time_point kNoon = system_clock::time_point(std::chrono::seconds(kNoonUnix));

// The message as it stands in a JSON log line. The closing quote belongs to the text, so a longer
// message with the same beginning does not match. Nothing is escaped: `text` must not hold quotes
// or backslashes.
std::string Msg(const std::string& text) { return fmt::format(R"("msg":"{}")", text); }

// A loopback TCP listener; with `answer` set it accepts connections, writes a line that is not
// HTTP/2 and closes them.
class PlainListener {
 public:
  // The port in `addr` stays 0, so the system picks a free one. The checks are EXPECT because
  // gtest's ASSERT macros return from the function and cannot be used in a constructor.
  explicit PlainListener(bool answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // getsockname overwrites `addr` with the address actually bound, which is where the chosen
    // port is read from.
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::listen(fd_, 16), 0);
    if (answer) {
      thread_ = std::thread([this] {
        for (;;) {
          int conn = ::accept(fd_, nullptr, nullptr);
          // The loop has no flag to stop it; it ends when accept fails, which the shutdown in
          // Close brings about.
          if (conn < 0) return;
          // The array includes the terminating zero, hence the `- 1` when it is written.
          static constexpr char kReply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
          (void)!::write(conn, kReply, sizeof kReply - 1);
          ::close(conn);
        }
      });
    }
  }
  ~PlainListener() { Close(); }
  // The order matters: shutdown wakes the thread out of accept, join waits for it, and only then
  // is the descriptor closed. Closing first could let its number be reused while the thread still
  // accepts on it. Setting fd_ to -1 turns a second call, such as the destructor's, into a no-op.
  void Close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Uses fd_ without a lock, so fd_ may change only before the thread starts or after it is
  // joined.
  std::thread thread_;
};

// A port on which nothing listens (it was bound a moment ago and released).
int FreePort() {
  // Without `answer` no thread is started; the port number is read before the destructor closes
  // the socket on return.
  PlainListener l(false);
  return l.port();
}

// 32 hex digits, which pass the check of a token's form that turns "abc" away. Tests that use it
// therefore get as far as the port.
constexpr const char* kSomeToken = "0123456789abcdef0123456789abcdef";

// A discovery record with a well-formed token.
std::string Record(int port) {
  // Doubled braces are fmt's way of writing a literal brace. The port is not checked here, so
  // Record(70000) can produce a number that no port has.
  return fmt::format(R"({{"grpc_port":{},"pid":1,"token":"{}"}})", port, kSomeToken);
}

// Discovery reads the file, parses it, checks the token and then tries the port. Only a failure of
// the last step marks the record as stale and removes the file; a file that cannot be parsed or
// has a bad token stays in place.
TEST(DiscoveryTest, BadDiscoveryFiles) {
  // Taken once, so that the record and the expected message name the same port.
  const int free_port = FreePort();
  struct Case {
    const char* name;
    // Kept apart from an empty string, which means a file of no bytes and fails later, when it is
    // parsed.
    std::optional<std::string> content;  // none: no file
    std::string error_prefix;
    bool file_stays;
  };
  // The "no token" row also has a dead port, yet its error is about the token and its file stays:
  // the token is checked before anything is dialled. A missing port and a null one both count as
  // port 0. Prefixes stop where the wording of the parser or the system would begin.
  const Case cases[] = {
      {"no file", std::nullopt, "ipc: read service.json: open ", false},
      {"not JSON", "not json", "ipc: parse service.json: ", true},
      {"empty", "", "ipc: parse service.json: ", true},
      {"an array", "[1]", "ipc: parse service.json: ", true},
      {"port as text", R"({"grpc_port":"80"})", "ipc: parse service.json: ", true},
      {"fractional port", R"({"grpc_port":1.5})", "ipc: parse service.json: ", true},
      {"token as a number", R"({"grpc_port":1,"token":12})", "ipc: parse service.json: ", true},
      {"no token", fmt::format(R"({{"grpc_port":{},"pid":1}})", free_port),
       "ipc: service.json: no token", true},
      {"empty token", R"({"grpc_port":1,"token":""})", "ipc: service.json: no token", true},
      {"token with a line break", R"({"grpc_port":1,"token":"0123456789abcdef\r\nx: y"})",
       "ipc: service.json: malformed token", true},
      {"short token", R"({"grpc_port":1,"token":"abc"})", "ipc: service.json: malformed token",
       true},
      {"port 0", Record(0),
       "ipc: stale service.json (port 0 unreachable): dial tcp 127.0.0.1:0: connect: ", false},
      {"no port", fmt::format(R"({{"pid":1,"token":"{}"}})", kSomeToken),
       "ipc: stale service.json (port 0 unreachable): ", false},
      {"null port", fmt::format(R"({{"grpc_port":null,"token":"{}"}})", kSomeToken),
       "ipc: stale service.json (port 0 unreachable): ", false},
      {"port out of range", Record(70000),
       "ipc: stale service.json (port 70000 unreachable): ", false},
      {"nobody listening", Record(free_port),
       fmt::format("ipc: stale service.json (port {} unreachable): dial tcp 127.0.0.1:{}: ",
                   free_port, free_port),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so no file is left over from the row before.
    TempDir dir;
    const auto file = dir.path() / "service.json";
    if (c.content) {
      ASSERT_TRUE(WriteFileAtomic(file, *c.content));
    }
    auto client = DiscoverAndConnect(dir.path());
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error().message(), StartsWith(c.error_prefix));
    // For the first row this says only that discovery does not create a file.
    EXPECT_EQ(std::filesystem::exists(file), c.file_stays);
  }
}

TEST(DiscoveryTest, MissingFileNamesThePath) {
  TempDir dir;
  auto client = DiscoverAndConnect(dir.path());
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().message(),
              HasSubstr((dir.path() / "service.json").string() + ": no such file or directory"));
}

// Discovery only finds out whether the port accepts a connection. That the other side does not
// speak gRPC shows on the first call, so the record is not taken for stale and the file stays.
TEST(DiscoveryTest, APortThatIsNotTheServiceFailsOnTheFirstCall) {
  TempDir dir;
  PlainListener listener(true);
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "service.json", Record(listener.port())));
  auto client = DiscoverAndConnect(dir.path());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "service.json"));
  // Keeps the test from hanging if the client went on trying to reach a usable server.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto state = (*client)->QueryFullTunnel(ctx);
  ASSERT_FALSE(state);
  // Only the form of the error is fixed here, since the status code depends on how the transport
  // takes the reply that is not HTTP/2.
  EXPECT_THAT(state.error().message(), StartsWith("rpc error: code = "));
  EXPECT_TRUE((*client)->Close());
}

// Connect, unlike DiscoverAndConnect, does not try the port first: it returns a client even for a
// dead one, and the first call reports Unavailable.
TEST(DiscoveryTest, NoServiceOnThePortIsATransportError) {
  auto client = Connect(FreePort(), kSomeToken);
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto ok = (*client)->Disconnect(ctx);
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().message(), StartsWith("rpc error: code = Unavailable desc = "));
}

// Close must work on a client that has made no call, and again on one that is already closed.
TEST(DiscoveryTest, CloseOfAnUnusedClientSucceeds) {
  auto client = Connect(FreePort(), kSomeToken);
  ASSERT_TRUE(client);
  EXPECT_TRUE((*client)->Close());
  EXPECT_TRUE((*client)->Close());
}

// Gives each test its own folder, a running server over the scripted backend, and a client that
// found the server through service.json. Handlers run on the server's threads, so tests touch the
// backend's fields only while holding backend_.mu().
class ClientTest : public ::testing::Test {
 protected:
  // The capture is attached before the server exists, so that the server's lines are caught from
  // the start. The server must be started before service.json is written here, since the record
  // needs its real port and token.
  void SetUp() override {
    factory_ = logger::Factory::NewFactory(dir_.path() / "logs");
    capture_ = std::make_unique<LogCapture>(*factory_);
    server_ = std::make_unique<Server>(&backend_, factory_.get(), factory_->NewLogger("grpc"));
    ASSERT_TRUE(server_->Start(dir_.path()));
    // Members that a reader does not know are ignored.
    ASSERT_TRUE(
        WriteFileAtomic(dir_.path() / "service.json",
                        fmt::format(R"({{"version":"0.2.2","grpc_port":{},"pid":1,"extra":[1,2],)"
                                    R"("token":"{}"}})",
                                    server_->Port(), server_->Token())));
    auto client = DiscoverAndConnect(dir_.path());
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }
  void TearDown() override {
    // Opened first, so that a ConnectVPN which a test left waiting at the gate can finish before
    // the server is stopped.
    backend_.OpenConnectGate();
    // The client is null when SetUp gave up early. The server needs no such check, because it is
    // made before SetUp's first ASSERT.
    if (client_) (void)client_->Close();
    server_->Stop();
  }

  // The cancel function is dropped, so a context made here ends by its deadline. Tests that want
  // to cancel must make their own.
  static Context Timeout(std::chrono::milliseconds limit = 5s) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    return ctx;
  }

  // Members are destroyed in reverse order: the client goes first, then the server, and only after
  // it the logger factory and backend it points to, and last the folder.
  TempDir dir_;
  FakeBackend backend_;
  std::shared_ptr<logger::Factory> factory_;
  std::unique_ptr<LogCapture> capture_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
};

// Calls the unary methods one by one, first with the backend's default answer and then with
// scripted ones. What the backend recorded is checked at the end.
TEST_F(ClientTest, UnaryMethodsEndToEnd) {
  auto connected = client_->ConnectVPN(Timeout());
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_TRUE(connected->success);
  EXPECT_EQ(connected->error_message, "");

  {
    // The block ends the lock before the next call; a handler that needs the same mutex would
    // otherwise wait until the call's deadline.
    std::lock_guard lock(backend_.mu());
    backend_.connect_result = Failf("singbox: start box: readiness check: timeout");
    backend_.set_mode_result = Failf("service: not running");
    backend_.enable_result = {true, kNoon + 900ms};
    backend_.disable_result = {};
    backend_.query_result = {true, kNoon};
  }
  connected = client_->ConnectVPN(Timeout());
  // Two layers of result: the outer one says that the call reached the service, `success` says
  // what the service made of it. A refusal by the backend is therefore a successful call with
  // success false and the backend's text.
  ASSERT_TRUE(connected);
  EXPECT_FALSE(connected->success);
  EXPECT_EQ(connected->error_message, "singbox: start box: readiness check: timeout");

  {
    std::lock_guard lock(backend_.mu());
    backend_.reconnect_result = Failf("service: not running");
  }
  auto reconnected = client_->Reconnect(Timeout());
  ASSERT_TRUE(reconnected);
  EXPECT_FALSE(reconnected->success);
  EXPECT_EQ(reconnected->error_message, "service: not running");

  auto mode = client_->SetMode(Timeout(), "rule");
  ASSERT_TRUE(mode);
  EXPECT_FALSE(mode->success);
  EXPECT_EQ(mode->error_message, "service: not running");

  auto disconnected = client_->Disconnect(Timeout());
  ASSERT_TRUE(disconnected);
  EXPECT_TRUE(*disconnected);

  // 12:00:00.900 goes out as 12:00:00.
  auto enabled = client_->EnableFullTunnel(Timeout(), kNoon + 900ms);
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(enabled->Enabled);
  // The fraction is lost in both directions: the backend scripted noon plus 900 ms as its answer,
  // and it was handed plain noon, as last_enable_end shows below.
  EXPECT_EQ(enabled->EndTime, kNoon);
  EXPECT_TRUE(
      capture_->WaitForText(Msg(fmt::format("EnableFullTunnel requested, endTime={}", kNoonUnix))));

  auto disabled = client_->DisableFullTunnel(Timeout());
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->Enabled);
  // No end arrives as an absent value, not as the start of 1970.
  EXPECT_EQ(disabled->EndTime, std::nullopt);

  auto query = client_->QueryFullTunnel(Timeout());
  ASSERT_TRUE(query);
  EXPECT_TRUE(query->Enabled);
  EXPECT_EQ(query->EndTime, kNoon);

  std::atomic<int> shutdowns{0};
  server_->SetOnShutdown([&] { ++shutdowns; });
  EXPECT_TRUE(client_->Shutdown(Timeout()));
  // Read straight after the call without waiting, so the hook has to run before the reply reaches
  // the client.
  EXPECT_EQ(shutdowns.load(), 1);

  std::lock_guard lock(backend_.mu());
  // The two ConnectVPN calls; Reconnect does not count as one.
  EXPECT_EQ(backend_.connect_calls, 2);
  EXPECT_EQ(backend_.last_mode, "rule");
  EXPECT_EQ(backend_.last_enable_end, kNoon);
}

// What the service reports of the full tunnel comes back as the same value, to the second; an end
// it holds without the full tunnel being on is not passed on.
TEST_F(ClientTest, FullTunnelCrossesTheWireUnchanged) {
  // Times are rounded down, not towards zero: 1.5 s before 1970 becomes -2 s, where cutting off
  // the fraction would give -1 s. In the last row `Enabled` decides, so the stale end is dropped.
  const struct {
    const char* name;
    FullTunnel reported;
    FullTunnel received;
  } kCases[] = {
      {"off", {false, std::nullopt}, {false, std::nullopt}},
      {"on without an end", {true, std::nullopt}, {true, std::nullopt}},
      {"on until noon", {true, kNoon}, {true, kNoon}},
      {"fraction dropped", {true, kNoon + 999ms}, {true, kNoon}},
      {"before 1970",
       {true, system_clock::time_point(-1500ms)},
       {true, system_clock::time_point(-2s)}},
      {"off with a stale end", {false, kNoon}, {false, std::nullopt}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(backend_.mu());
      backend_.query_result = c.reported;
    }
    auto got = client_->QueryFullTunnel(Timeout());
    ASSERT_TRUE(got) << got.error().message();
    // The two fields are compared separately, so a failure tells which of them changed on the way.
    EXPECT_EQ(got->Enabled, c.received.Enabled);
    EXPECT_EQ(got->EndTime, c.received.EndTime);
  }
}

TEST_F(ClientTest, TheStrategyAndAProbeCrossTheWire) {
  // The strategy rides on every snapshot; a probe number this side does not know stays that number.
  StatusUpdate update;
  update.State = State::kRunning;
  update.Strategy = StrategyStatus{.Title = "Split at the name",
                                   .Command = "-s1+s --fake-data={{FAKE_ZEROES_DATA}}",
                                   .Probe = ProbeState::kRunning,
                                   .Tried = 1,
                                   .Total = 3};
  // Published before the stream is opened: the first Recv shows that a new stream begins with the
  // current snapshot.
  backend_.Publish(update);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto status = client_->StreamStatus(ctx);
  ASSERT_TRUE(status);
  auto first = (*status)->Recv();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Strategy, update.Strategy);
  // 9 is no value the enum names. It must come through as 9 rather than be mapped to a known
  // state, and it prints as "unknown(9)".
  update.Strategy.Probe = static_cast<ProbeState>(9);
  backend_.Publish(update);
  auto second = (*status)->Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(static_cast<int>(second->Strategy.Probe), 9);
  EXPECT_EQ(ProbeStateString(second->Strategy.Probe), "unknown(9)");
  cancel();

  // Each result as the service hands it out, in order; then the service's refusal as its text.
  const std::vector<StrategyResult> results = {
      {"First", false, "reset by peer on a.example:443", 40, false},
      {"Second", true, "1 of 1 targets answered", 60, false},
      {"Second", true, "chosen", 0, true}};
  {
    // The stream was cancelled above, but the probe's handler runs on a server thread, so the
    // script is still set under the lock.
    std::lock_guard lock(backend_.mu());
    backend_.probe_results = results;
  }
  std::vector<StrategyResult> got;
  // `got` is looked at only after the call has returned, so every result must have been handed to
  // the callback by then.
  auto done =
      client_->ProbeStrategies(Timeout(), [&](const StrategyResult& r) { got.push_back(r); });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->success);
  // An ASSERT, because the loop below indexes `got` by the length of `results`.
  ASSERT_EQ(got.size(), results.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Title, results[i].Title);
    EXPECT_EQ(got[i].Passed, results[i].Passed);
    EXPECT_EQ(got[i].Reason, results[i].Reason);
    EXPECT_EQ(got[i].ElapsedMs, results[i].ElapsedMs);
    EXPECT_EQ(got[i].Chosen, results[i].Chosen);
  }
  {
    std::lock_guard lock(backend_.mu());
    // Emptied so that the second probe consists of the refusal alone.
    backend_.probe_results.clear();
    backend_.probe_result = Failf("service: probing is turned off");
  }
  done = client_->ProbeStrategies(Timeout(), [](const StrategyResult&) {});
  ASSERT_TRUE(done) << "a refusal is the service's answer, not a transport error";
  EXPECT_FALSE(done->success);
  EXPECT_EQ(done->error_message, "service: probing is turned off");
  // Two probes have been requested by now; the refused one is logged as well.
  EXPECT_TRUE(capture_->WaitForText(Msg("ProbeStrategies requested"), 2));
}

TEST_F(ClientTest, StreamsEndToEnd) {
  {
    std::lock_guard lock(backend_.mu());
    // Set in the backend without a Publish: the stream's first message is read from the backend's
    // current state.
    backend_.current.State = State::kFailed;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto status = client_->StreamStatus(ctx);
  ASSERT_TRUE(status);
  auto first = (*status)->Recv();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->State, State::kFailed);
  StatusUpdate update;
  update.State = State::kRunning;
  update.FullTunnelOn = true;
  // A snapshot carries the end as Unix seconds, unlike FullTunnel, whose EndTime is an optional
  // time point.
  update.FullTunnelEnd = kNoonUnix;
  backend_.Publish(update);
  auto second = (*status)->Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->State, State::kRunning);
  EXPECT_TRUE(second->FullTunnelOn);
  EXPECT_EQ(second->FullTunnelEnd, kNoonUnix);
  EXPECT_EQ(second->Mode, "");
  EXPECT_EQ(second->ErrorMessage, "");
  // A state number this side does not know arrives as that number.
  update = StatusUpdate{};
  // Like the unknown probe number, 7 must not be mapped to a known state.
  update.State = static_cast<State>(7);
  update.Mode = "rule";
  update.ErrorMessage = "boom";
  backend_.Publish(update);
  auto third = (*status)->Recv();
  ASSERT_TRUE(third);
  EXPECT_EQ(static_cast<int>(third->State), 7);
  EXPECT_EQ(StateString(third->State), "unknown(7)");
  // Each snapshot stands alone: the full tunnel that the one before reported as on does not linger
  // when the new one leaves it unset.
  EXPECT_FALSE(third->FullTunnelOn);
  EXPECT_EQ(third->FullTunnelEnd, 0);
  EXPECT_EQ(third->Mode, "rule");
  EXPECT_EQ(third->ErrorMessage, "boom");

  auto logs = client_->StreamLogs(ctx);
  ASSERT_TRUE(logs);
  // Entries written before the subscription are not replayed, so keep writing until one arrives.
  std::atomic<bool> done{false};
  // Writes every 50 ms until told to stop, because the moment at which the subscription takes
  // effect is not known here.
  std::thread writer([&] {
    auto probe = factory_->NewLogger("probe");
    while (!done) {
      probe->Info("probe line");
      std::this_thread::sleep_for(50ms);
    }
  });
  Result<LogMessage> entry;
  // Other components log to the same stream, so entries are skipped until one from "probe"
  // arrives; a failed Recv ends the loop too.
  do {
    entry = (*logs)->Recv();
  } while (entry && entry->component != "probe");
  // The writer is stopped and joined before the ASSERT below, which could otherwise return while
  // the thread is still joinable and end the program.
  done = true;
  writer.join();
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_THAT(entry->message, HasSubstr("probe line"));
  EXPECT_FALSE(entry->timestamp.empty());

  // Cancelling the caller's context ends both streams.
  cancel();
  // All three published snapshots have been read, so the next Recv has nothing to deliver but the
  // end.
  auto ended = (*status)->Recv();
  ASSERT_FALSE(ended);
  EXPECT_THAT(ended.error().message(), StartsWith("rpc error: code = Canceled"));
  EXPECT_EQ((*status)->Recv().error(), ended.error());  // stays ended
  Result<LogMessage> log_end;
  // Log entries that were already on their way may still arrive after the cancellation, so they
  // are read off until the stream reports its end.
  do {
    log_end = (*logs)->Recv();
  } while (log_end);
  EXPECT_THAT(log_end.error().message(), StartsWith("rpc error: code = Canceled"));
  EXPECT_TRUE(capture_->WaitForText(Msg("Status stream ended")));
}

// Neither cancel nor Close is called: giving up the stream object alone must end the call, and the
// server's log line proves that the server noticed.
TEST_F(ClientTest, DestroyingAStreamEndsTheCall) {
  auto status = client_->StreamStatus(Timeout(10s));
  ASSERT_TRUE(status);
  ASSERT_TRUE((*status)->Recv());
  // The arrow reaches the owning pointer inside the Result, so this destroys the stream and not
  // the Result around it.
  status->reset();
  EXPECT_TRUE(capture_->WaitForText(Msg("Status stream ended")));
}

TEST_F(ClientTest, DeadlineAndCancellationComeFromTheCallersContext) {
  // With the gate closed the backend holds every ConnectVPN, so only the deadline or the
  // cancellation can end the calls below.
  backend_.CloseConnectGate();
  auto late = client_->ConnectVPN(Timeout(200ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waits for the second call because the first is the one that ran into its deadline. This way
  // the cancellation hits a call that has reached the backend, not one that has yet to start. The
  // thread keeps its own copy of `cancel`.
  std::thread canceller([&, cancel = cancel] {
    backend_.WaitForConnectCalls(2);
    cancel();
  });
  auto cancelled = client_->ConnectVPN(ctx);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "rpc error: code = Canceled desc = context canceled");

  // A context that is already over makes no call at all.
  auto again = client_->QueryFullTunnel(ctx);
  ASSERT_FALSE(again);
  // The same text as for a call cancelled halfway, so callers need not tell the two apart.
  EXPECT_EQ(again.error().message(), "rpc error: code = Canceled desc = context canceled");
  backend_.OpenConnectGate();
  // The client stays usable.
  EXPECT_TRUE(client_->QueryFullTunnel(Timeout()));
}

// One thread sits in ConnectVPN behind the closed gate while four others use the same client. A
// lock held across a whole call, in client or server, would make their 5 s contexts run out.
TEST_F(ClientTest, ALongConnectDoesNotHoldBackOtherCallsFromOtherThreads) {
  backend_.CloseConnectGate();
  // Written by the connector thread and read only after it is joined.
  Result<OperationResult> connected;
  std::thread connector([&] { connected = client_->ConnectVPN(Timeout(20s)); });
  // Makes sure that the long call is in the backend before the others start; otherwise they could
  // be through before it began.
  ASSERT_TRUE(backend_.WaitForConnectCalls(1));

  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      // One point for both unary calls together and one below for a stream that delivers its first
      // snapshot, so 4 threads make 4 * 2 = 8.
      if (client_->QueryFullTunnel(Timeout()) && client_->Disconnect(Timeout())) ++ok;
      auto stream = client_->StreamStatus(Timeout());
      if (stream && (*stream)->Recv()) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 8);
  backend_.OpenConnectGate();
  connector.join();
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_TRUE(connected->success);
}

// Closing the client must wake a thread that is blocked in Recv. The stream's context has no
// deadline, so nothing else would release the reader.
TEST_F(ClientTest, CloseEndsOpenStreamsAndLaterCalls) {
  auto status = client_->StreamStatus(Context::Background());
  ASSERT_TRUE(status);
  // Takes the opening snapshot, so that the reader's Recv finds nothing and blocks.
  ASSERT_TRUE((*status)->Recv());
  Result<StatusUpdate> blocked;
  std::thread reader([&] { blocked = (*status)->Recv(); });
  // Gives the reader time to get into Recv before the client is closed.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(client_->Close());
  reader.join();
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), StartsWith("rpc error: code = Canceled"));

  auto after = client_->QueryFullTunnel(Timeout());
  ASSERT_FALSE(after);
  // A call begun after Close gets a text of its own, which differs from that of a cancelled
  // context though the code is the same.
  EXPECT_EQ(after.error().message(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
  EXPECT_TRUE(client_->Close());
}

TEST_F(ClientTest, ServerStopEndsAnOpenStreamWithAnError) {
  auto status = client_->StreamStatus(Context::Background());
  ASSERT_TRUE(status);
  ASSERT_TRUE((*status)->Recv());
  server_->Stop();
  auto ended = (*status)->Recv();
  ASSERT_FALSE(ended);
  // A stopped server must not look like a stream that ended normally, or a caller could take the
  // loss of the service for a regular end.
  EXPECT_NE(ended.error().message(), kEndOfStream);
  EXPECT_THAT(ended.error().message(), StartsWith("rpc error: code = "));
  // The discovery file is gone, so a new discovery fails to read it.
  auto again = DiscoverAndConnect(dir_.path());
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), StartsWith("ipc: read service.json: "));
}

// service.json files that someone other than the service could have made or changed, each
// pointing at the running server with its right token: the client must refuse every one (so that
// a fake service cannot be announced), say why, and leave the file alone.
class DiscoverySecurityTest : public ClientTest {};

TEST_F(DiscoverySecurityTest, HostileDiscoveryFilesAreRefused) {
  namespace fs = std::filesystem;
  // Port and token are right in this text, so a refusal can come only from the file itself: its
  // kind, owner, mode, links or size.
  const std::string good =
      fmt::format(R"({{"grpc_port":{},"pid":1,"token":"{}"}})", server_->Port(), server_->Token());
  // Giving a file to another user takes root. Without it the last row's file stays the test's own
  // with mode 0644, and the row expects it to be accepted.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    // Builds the file to be tested at `file`; `elsewhere` is a path in a separate folder for the
    // rows that need a link to something.
    std::function<void(const fs::path& file, const fs::path& elsewhere)> make;
    std::string error;  // empty: accepted
  };
  // chmod sets the mode exactly, whatever the umask made of it when the file was created. An
  // ASSERT that fails in here leaves only the lambda.
  auto write = [&](const fs::path& at, const std::string& text, mode_t mode) {
    ASSERT_TRUE(WriteFileAtomic(at, text));
    ASSERT_EQ(::chmod(at.c_str(), mode), 0);
  };
  const std::string kPrefix = "ipc: service.json: not trusted: ";
  // Reading by the group is allowed (0640), but a write bit for anyone except the owner is not:
  // 0660 and 0602 each set one of them. The "huge file" row pads a good record with spaces, which
  // JSON permits, so only the size can be the ground for refusal.
  const Case cases[] = {
      {"0640 (accepted)", [&](auto& f, auto&) { write(f, good, 0640); }, ""},
      {"0600 (accepted)", [&](auto& f, auto&) { write(f, good, 0600); }, ""},
      {"group-writable", [&](auto& f, auto&) { write(f, good, 0660); },
       kPrefix + "writable by others"},
      {"writable by others", [&](auto& f, auto&) { write(f, good, 0602); },
       kPrefix + "writable by others"},
      {"symbolic link to a good file",
       [&](auto& f, auto& elsewhere) {
         write(elsewhere, good, 0600);
         // The target comes first and the new link second; create_hard_link below has the same
         // order.
         fs::create_symlink(elsewhere, f);
       },
       kPrefix + "a symbolic link"},
      {"dangling link", [&](auto& f, auto& elsewhere) { fs::create_symlink(elsewhere, f); },
       kPrefix + "a symbolic link"},
      {"second name of a file",
       [&](auto& f, auto& elsewhere) {
         write(elsewhere, good, 0600);
         // Both names now lead to one file with a link count of 2. Mode and owner are in order, so
         // the count is all that gives it away.
         fs::create_hard_link(elsewhere, f);
       },
       kPrefix + "has other links"},
      {"folder", [&](auto& f, auto&) { fs::create_directory(f); }, kPrefix + "not a regular file"},
      {"pipe (nobody writes)", [&](auto& f, auto&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       kPrefix + "not a regular file"},
      {"huge file",
       [&](auto& f, auto&) { write(f, good + std::string(kServiceFileLimit, ' '), 0600); },
       kPrefix + "too large"},
      {"sparse file of a gigabyte",
       [&](auto& f, auto&) {
         write(f, good, 0600);
         // Extends the file to 2^30 = 1073741824 bytes without writing them, so the row stays
         // quick.
         fs::resize_file(f, std::uintmax_t{1} << 30);
       },
       kPrefix + "too large"},
      {"owned by another user",
       [&](auto& f, auto&) {
         write(f, good, 0644);
         if (root) {
           // The expected error below names this uid, so the two have to change together.
           ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         }
       },
       root ? kPrefix + "owned by another user (uid 65534)" : ""},
  };
  const fs::path file = dir_.path() / "service.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outside;
    const fs::path elsewhere = outside.path() / "other.json";
    // remove_all copes with whatever the row before left, be it a folder, a pipe or a link, and
    // removes a link without touching its target. In the first round it removes the record written
    // by SetUp.
    fs::remove_all(file);
    c.make(file, elsewhere);
    std::optional<std::string> before;
    // Stays empty for rows that put nothing at `elsewhere`, the dangling link among them; there is
    // then no content to compare.
    if (auto text = ReadWholeFile(elsewhere)) before = *text;

    // Opening a pipe for reading normally blocks until someone writes to it, so the time shows
    // whether discovery waited.
    const auto started = std::chrono::steady_clock::now();
    auto client = DiscoverAndConnect(dir_.path());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // a pipe does not hold it
    if (c.error.empty()) {
      ASSERT_TRUE(client) << client.error().message();
      // Acceptance is proved by a real call, which needs both the port and the token from the
      // file.
      EXPECT_TRUE((*client)->QueryFullTunnel(Timeout()));
      continue;
    }
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error().message(), StartsWith(c.error));
    // The file is left where it is, and so is what a link at its name points to.
    EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
    // A refusal must not write through a link, symbolic or hard, to the file behind it.
    if (before) {
      EXPECT_EQ(*ReadWholeFile(elsewhere), *before);
    }
  }
  fs::remove_all(file);
}

// A record with the right port and a token of someone's guessing: discovery succeeds, the server
// refuses every call.
TEST_F(DiscoverySecurityTest, AWrongTokenIsRefusedByTheService) {
  // Replaces the record of the running server: the port is right, the token is kSomeToken instead
  // of the server's own.
  ASSERT_TRUE(WriteFileAtomic(dir_.path() / "service.json", Record(server_->Port())));
  auto client = DiscoverAndConnect(dir_.path());
  // The client checks only the form of a token; whether it is the right one is decided by the
  // server on each call.
  ASSERT_TRUE(client) << client.error().message();
  auto query = (*client)->QueryFullTunnel(Timeout());
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().message(),
            "rpc error: code = Unauthenticated desc = missing or wrong token");
  auto stream = (*client)->StreamStatus(Timeout());
  // Opening a stream does not wait for the server's verdict, so the refusal appears at the first
  // Recv.
  ASSERT_TRUE(stream);
  auto first = (*stream)->Recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "rpc error: code = Unauthenticated desc = missing or wrong token");
  // The text stops before the caller's address, which differs from run to run.
  EXPECT_TRUE(capture_->WaitForText("Refused StreamStatus from "));
  std::lock_guard lock(backend_.mu());
  // The call was refused before it reached the backend.
  EXPECT_EQ(backend_.query_calls, 0);
}

}  // namespace
}  // namespace orvel::ipc
