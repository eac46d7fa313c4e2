// The wire contract of the control server, checked with the generated client and with raw calls.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>
#include <gtest/gtest.h>

#include "ipc/discovery.h"
#include "ipc/server.h"
#include "ipc/wire_time.h"
#include "proto/orvel.grpc.pb.h"
#include "fake_backend.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orvel::ipc {
namespace {

namespace v1 = ::orvel::v1;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::FakeBackend;
using test::LogCapture;
using test::TempDir;

// 2024-05-01 12:00:00 UTC.
constexpr std::int64_t kNoonUnix = 1714564800;
const system_clock::time_point kNoon = system_clock::time_point(std::chrono::seconds(kNoonUnix));

// The text of one log line as the JSON entry carries it.
std::string Msg(const std::string& text) { return fmt::format(R"("msg":"{}")", text); }
// Leaves the closing quote of the JSON value off, so it matches a message by its beginning. Use it
// where the rest varies, as with the path in "Failed to write service.json: open ...". Msg keeps
// both quotes and so matches a whole message and nothing longer.
std::string MsgStart(const std::string& text) { return fmt::format(R"("msg":"{})", text); }

// Puts "authorization: Bearer <token>" on every call of a channel, as the client does.
class TokenInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit TokenInterceptor(std::string value) : value_(std::move(value)) {}
  // gRPC calls this at several points of a call. The metadata can still be changed at the hook
  // before the initial metadata goes out, so the token is added there and the other points pass
  // straight through.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      // The metadata is a multimap, so this adds an entry and replaces none. A call that sets its
      // own authorization on such a channel would carry two entries, which is why the token test
      // uses a channel without the interceptor.
      methods->GetSendInitialMetadata()->insert({"authorization", value_});
    }
    // Must run at every hook point, also where nothing was added; a batch that is not passed on
    // leaves its call hanging.
    methods->Proceed();
  }

 private:
  std::string value_;
};

class TokenInterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit TokenInterceptorFactory(std::string token) : value_("Bearer " + std::move(token)) {}
  // Called once per RPC. gRPC takes ownership of the returned pointer, so each call gets a fresh
  // interceptor with its own copy of the header value.
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo*) override {
    return new TokenInterceptor(value_);
  }

 private:
  std::string value_;
};

// A channel to the server's port; with a token, every call on it carries the token.
std::shared_ptr<grpc::Channel> MakeChannel(int port, const std::string& token = "") {
  grpc::ChannelArguments args;
  // Keeps a proxy configured in the environment from being put between the test and the loopback
  // port.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  // With an empty token the list stays empty and the channel sends no authorization entry at all,
  // rather than one with nothing after "Bearer ".
  if (!token.empty()) interceptors.push_back(std::make_unique<TokenInterceptorFactory>(token));
  return grpc::experimental::CreateCustomChannelWithInterceptors(fmt::format("127.0.0.1:{}", port),
                                                                 grpc::InsecureChannelCredentials(),
                                                                 args, std::move(interceptors));
}

// The deadline is a point in time counted from this call, so set it just before the RPC starts. A
// server that never answers then fails the call with DEADLINE_EXCEEDED instead of hanging the
// test.
void SetDeadline(grpc::ClientContext& ctx, std::chrono::milliseconds limit = 5s) {
  ctx.set_deadline(system_clock::now() + limit);
}

// Runs a real server on a loopback port over the scripted backend, with a client channel that
// carries the server's token. Tests set the backend's answers under its mutex, call through stub_
// and then check the answer, the backend's counters and the captured log.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = logger::Factory::NewFactory(dir_.path() / "logs");
    // Created before the server, so that the lines the server logs while starting are captured
    // too.
    capture_ = std::make_unique<LogCapture>(*factory_);
    server_ = std::make_unique<Server>(&backend_, factory_.get(), factory_->NewLogger("grpc"));
    ASSERT_TRUE(server_->Start(dir_.path()));
    // Port and token have their values only after Start; before it they read 0 and "". The channel
    // must therefore be made after the assertion above.
    channel_ = MakeChannel(server_->Port(), server_->Token());
    stub_ = v1::OrvelService::NewStub(channel_);
  }
  // Runs after a failed assertion too, so it has to cope with a test that stopped half way. Tests
  // that stop the server themselves are fine, as a second Stop does nothing.
  void TearDown() override {
    // A test that failed while the gate was closed leaves a Connect blocked in the backend, and
    // nothing else would release it. Open the gate before stopping the server.
    backend_.OpenConnectGate();
    server_->Stop();
  }

  // Calls `method` with raw bytes; returns the status and the raw answer.
  std::pair<grpc::Status, std::string> RawCall(const std::string& method,
                                               const google::protobuf::Message& request) {
    // The generic stub sends and receives plain bytes, so the test sees what is on the wire and
    // not what the generated classes make of it. The call goes over the fixture's channel and
    // carries the token like any other.
    grpc::GenericStub stub(channel_);
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    grpc::Slice slice(request.SerializeAsString());
    grpc::ByteBuffer in(&slice, 1);
    grpc::ByteBuffer out;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, method, grpc::StubOptions(), &in, &out,
                   [&done](grpc::Status s) { done.set_value(std::move(s)); });
    // Turns the callback call into a blocking one. The context and both buffers are locals that
    // gRPC uses until the callback has run, so the function must not return before this wait ends.
    grpc::Status status = done.get_future().get();
    std::vector<grpc::Slice> slices;
    std::string bytes;
    // The bytes stay empty when the call fails, but an empty answer is also a valid one. Callers
    // have to check the status before they read anything into the bytes.
    if (status.ok() && out.Dump(&slices).ok()) {
      for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return {status, bytes};
  }

  // The order of the members matters, as they are destroyed in reverse: the server goes before the
  // log factory and the backend it was given as raw pointers, and the folder goes last.
  TempDir dir_;
  FakeBackend backend_;
  std::shared_ptr<logger::Factory> factory_;
  std::unique_ptr<LogCapture> capture_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::OrvelService::Stub> stub_;
};

// Checks the whole life of the discovery file: nothing before Start, exact content, mode and group
// while running, and removal on Stop.
TEST(ServerDiscoveryTest, StartPublishesPortAndPidAndStopRemovesTheFile) {
  TempDir dir;
  FakeBackend backend;
  auto factory = logger::Factory::NewFactory(dir.path() / "logs");
  LogCapture capture(*factory);
  Server server(&backend, factory.get(), factory->NewLogger("grpc"));
  EXPECT_EQ(server.Port(), 0);

  // A file created with mode 0640 under this mask would end up as 0600. Finding 0640 below shows
  // that the server sets the mode itself and does not rely on the mask. The mask belongs to the
  // whole process, so it is put back right after Start.
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(server.Start(dir.path()));
  ::umask(old_mask);

  const auto file = dir.path() / "service.json";
  ASSERT_GT(server.Port(), 0);
  auto content = ReadWholeFile(file);
  ASSERT_TRUE(content) << content.error().message();
  // The token is the last member: 256 random bits as hex.
  EXPECT_THAT(server.Token(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  // Compares the text as a whole, which pins the order of the members and the absence of spaces.
  // The doubled braces are fmt's way of writing a single one.
  EXPECT_EQ(*content, fmt::format(R"({{"grpc_port":{},"pid":{},"token":"{}"}})", server.Port(),
                                  ::getpid(), server.Token()));
  // Readable by the owner and the group that may drive the service, whatever the umask; written
  // only by the service.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits as well, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  struct stat dir_st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &dir_st), 0);
  // When the test runs as root and the group exists, the file must belong to that group. In other
  // cases the folder's own group is expected.
  const group* desktop = ::geteuid() == 0 ? ::getgrnam("orvel") : nullptr;
  EXPECT_EQ(st.st_gid, desktop ? desktop->gr_gid : dir_st.st_gid);
  EXPECT_TRUE(capture.WaitForText(Msg(fmt::format("Listening on port {}", server.Port()))));
  // Nothing but the file is left behind in the folder.
  int entries = 0;
  // The "logs" folder was put there by the factory above and is not counted. A temporary file left
  // over from writing service.json would raise the count to 2.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    entries += e.path().filename() != "logs" ? 1 : 0;
  }
  EXPECT_EQ(entries, 1);

  server.Stop();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(capture.WaitForText(Msg("Removed service.json")));
  server.Stop();  // a second stop does nothing
  // Still one line after two stops, so the second one did not go through the removal again.
  EXPECT_EQ(capture.CountText(Msg("Removed service.json")), 1);
}

// A server that was never started has no claim on a service.json it finds; the file may belong to
// another running instance.
TEST(ServerDiscoveryTest, StopWithoutStartLeavesAnExistingFileAlone) {
  TempDir dir;
  FakeBackend backend;
  auto factory = logger::Factory::NewFactory(dir.path() / "logs");
  const auto file = dir.path() / "service.json";
  // Stands for the file of some other process: neither its port nor its pid belongs to the server
  // created below.
  ASSERT_TRUE(WriteFileAtomic(file, R"({"grpc_port":1,"pid":2})"));
  {
    // The inner scope makes the destructor run before the check, so the file has to survive both
    // Stop and destruction.
    Server server(&backend, factory.get(), factory->NewLogger("grpc"));
    server.Stop();
  }
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(ServerDiscoveryTest, UnwritableFolderOnlyWarnsAndTheServerStillAnswers) {
  TempDir dir;
  FakeBackend backend;
  auto factory = logger::Factory::NewFactory(dir.path() / "logs");
  LogCapture capture(*factory);
  Server server(&backend, factory.get(), factory->NewLogger("grpc"));
  // The folder does not exist, so the file cannot be written, yet Start has to report success.
  // Discovery is a convenience here, not a condition for serving.
  ASSERT_TRUE(server.Start(dir.path() / "missing"));
  EXPECT_TRUE(capture.WaitForText(MsgStart("Failed to write service.json: open ")));

  // There is no file to read the port and token from, so both come straight from the server
  // object.
  auto stub = v1::OrvelService::NewStub(MakeChannel(server.Port(), server.Token()));
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  v1::FullTunnelResponse resp;
  EXPECT_TRUE(stub->QueryFullTunnel(&ctx, {}, &resp).ok());
  server.Stop();
  // Removing a file that is not there counts as removed.
  EXPECT_TRUE(capture.WaitForText(Msg("Removed service.json")));
}

TEST_F(ServerTest, StopAfterTheFileWasDeletedStillLogsRemoved) {
  // Takes the file away behind the server's back, so that its own removal finds nothing.
  std::filesystem::remove(dir_.path() / "service.json");
  server_->Stop();
  EXPECT_TRUE(capture_->WaitForText(Msg("Removed service.json")));
  // Checked after the "Removed" line has arrived, so the capture has already taken in the outcome
  // of the removal.
  EXPECT_EQ(capture_->CountText("Failed to remove service.json"), 0);
}

// A refused connect is not an RPC error: the gRPC status stays OK and the outcome travels in
// success and error_message. The test goes through a success first and then a failure.
TEST_F(ServerTest, ConnectReportsTheOutcomeInTheAnswer) {
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    v1::ConnectResponse resp;
    ASSERT_TRUE(stub_->Connect(&ctx, {}, &resp).ok());
    EXPECT_TRUE(resp.success());
    EXPECT_EQ(resp.error_message(), "");
    EXPECT_TRUE(capture_->WaitForText(Msg("Connect completed")));
  }
  {
    std::lock_guard lock(backend_.mu());
    // The client's call had a deadline, yet the backend must have seen a context that has none and
    // cannot be cancelled. The server may not hand its call's context on.
    EXPECT_TRUE(backend_.connect_ctx_background);
    backend_.connect_result = Failf("service: cannot connect in state {}", "running");
  }
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  v1::ConnectResponse resp;
  grpc::Status status = stub_->Connect(&ctx, {}, &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(resp.success());
  EXPECT_EQ(resp.error_message(), "service: cannot connect in state running");
  // The second argument is the number of lines to wait for. Once both requests have been captured,
  // the counts below can be compared: two requests, but one "completed", because a failed connect
  // does not log it.
  EXPECT_TRUE(capture_->WaitForText(Msg("Connect requested"), 2));
  EXPECT_EQ(capture_->CountText(Msg("Connect requested")), 2);
  EXPECT_EQ(capture_->CountText(Msg("Connect completed")), 1);
}

TEST_F(ServerTest, ConnectIsNotCancelledWithTheCall) {
  backend_.CloseConnectGate();
  grpc::ClientContext ctx;
  v1::ConnectResponse resp;
  // Connect blocks while the gate is closed, so it runs on a thread of its own and leaves this one
  // free to cancel it.
  std::thread caller([&] { (void)stub_->Connect(&ctx, {}, &resp); });
  // The cancellation must come after the backend has been entered. A call cancelled earlier might
  // never reach it, and the test would prove nothing.
  ASSERT_TRUE(backend_.WaitForConnectCalls(1));
  ctx.TryCancel();
  caller.join();
  // The service's connect is still running: it got a context of its own.
  std::this_thread::sleep_for(200ms);
  // The client's call is over, but the backend still waits at the gate. A "completed" line here
  // would mean that the cancellation had ended the connect early.
  EXPECT_EQ(capture_->CountText(Msg("Connect completed")), 0);
  backend_.OpenConnectGate();
  EXPECT_TRUE(capture_->WaitForText(Msg("Connect completed")));
}

// A failure in the backend does not reach the caller: the answer says success, and the log still
// shows the request as completed.
TEST_F(ServerTest, DisconnectAlwaysSucceeds) {
  {
    std::lock_guard lock(backend_.mu());
    backend_.disconnect_result = Failf("anything");
  }
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  v1::DisconnectResponse resp;
  ASSERT_TRUE(stub_->Disconnect(&ctx, {}, &resp).ok());
  EXPECT_TRUE(resp.success());
  {
    std::lock_guard lock(backend_.mu());
    EXPECT_EQ(backend_.disconnect_calls, 1);
  }
  EXPECT_TRUE(capture_->WaitForText(Msg("Disconnect requested")));
  EXPECT_TRUE(capture_->WaitForText(Msg("Disconnect completed")));
}

TEST_F(ServerTest, SetModePassesTheModeAndReportsAFailure) {
  for (const bool fail : {false, true}) {
    {
      std::lock_guard lock(backend_.mu());
      backend_.set_mode_result = fail ? Failf("service: not running") : Ok();
    }
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    v1::SetModeRequest req;
    // The spaces and the capital letter are there on purpose: the backend must receive the text
    // exactly as it was sent, neither trimmed nor lowercased.
    req.set_mode(" Global ");
    v1::SetModeResponse resp;
    grpc::Status status = stub_->SetMode(&ctx, req, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(resp.success(), !fail);
    EXPECT_EQ(resp.error_message(), fail ? "service: not running" : "");
    std::lock_guard lock(backend_.mu());
    EXPECT_EQ(backend_.last_mode, " Global ");
  }
  // The caller's text is not logged here: the engine's manager logs a mode once it knows it.
  EXPECT_TRUE(capture_->WaitForText(Msg("SetMode requested")));
  // Searches for the bare word instead of a whole message, so the mode may not turn up in any part
  // of any captured line.
  EXPECT_EQ(capture_->CountText("Global"), 0);
}

// Covers an ordinary time, the epoch, a time before it and both ends of the 64-bit range. Zero and
// negative values reach the backend as real times and are neither refused nor read as "no end".
TEST_F(ServerTest, EnableFullTunnelHandsTheServiceTheWholeSecond) {
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const std::int64_t end : {kNoonUnix, std::int64_t{0}, std::int64_t{-5}, kMax, kMin}) {
    SCOPED_TRACE(end);
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    v1::EnableFullTunnelRequest req;
    req.set_end_time_unix(end);
    v1::FullTunnelResponse resp;
    ASSERT_TRUE(stub_->EnableFullTunnel(&ctx, req, &resp).ok());
    EXPECT_TRUE(capture_->WaitForText(Msg(fmt::format("EnableFullTunnel requested, endTime={}", end))));
    std::lock_guard lock(backend_.mu());
    ASSERT_TRUE(backend_.last_enable_end);
    if (end == kMax || end == kMin) {
      // Out of the clock's range: clamped, never wrapped around.
      EXPECT_EQ(*backend_.last_enable_end > system_clock::time_point(), end == kMax);
    } else {
      EXPECT_EQ(*backend_.last_enable_end, system_clock::time_point(std::chrono::seconds(end)));
    }
  }
}

TEST_F(ServerTest, FullTunnelAnswersCarryTheResultInWholeSeconds) {
  struct Case {
    const char* name;
    FullTunnel result;
    bool enabled;
    std::int64_t end;
  };
  // An end of 0 on the wire covers both "off" and "on without end", so a reader must look at
  // enabled as well. The fraction is floored and not cut off: 12:00:00.900 gives 12:00:00, and 1.5
  // seconds before the epoch gives -2, not -1.
  const Case cases[] = {
      {"off", {}, false, 0},
      {"on without end", {true, std::nullopt}, true, 0},
      {"on at 12:00:00.900", {true, kNoon + 900ms}, true, kNoonUnix},
      {"before 1970", {true, system_clock::time_point() - 1500ms}, true, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(backend_.mu());
      // The same result is set for all three methods, since they share one answer type and must
      // convert it alike.
      backend_.enable_result = backend_.disable_result = backend_.query_result = c.result;
    }
    for (int method = 0; method < 3; ++method) {
      grpc::ClientContext ctx;
      SetDeadline(ctx);
      v1::FullTunnelResponse resp;
      grpc::Status status = method == 0   ? stub_->EnableFullTunnel(&ctx, {}, &resp)
                            : method == 1 ? stub_->DisableFullTunnel(&ctx, {}, &resp)
                                          : stub_->QueryFullTunnel(&ctx, {}, &resp);
      ASSERT_TRUE(status.ok());
      EXPECT_EQ(resp.enabled(), c.enabled) << method;
      EXPECT_EQ(resp.end_time_unix(), c.end) << method;
    }
  }
  {
    std::lock_guard lock(backend_.mu());
    // Each of the four cases calls each method once.
    EXPECT_EQ(backend_.disable_calls, 4);
    EXPECT_EQ(backend_.query_calls, 4);
  }
  // Only EnableFullTunnel logs.
  EXPECT_TRUE(capture_->WaitForText("FullTunnel requested", 4));
  // The text leaves out the verb, so it would match a "DisableFullTunnel requested" line as well.
  // A count of exactly 4 shows that the lines come from the four enable calls alone.
  EXPECT_EQ(capture_->CountText("FullTunnel requested"), 4);
}

// Proto3 leaves fields with default values out of the encoding, and the client relies on reading
// them back as defaults. Raw bytes are compared because a parsed message cannot tell an absent
// field from one sent as zero.
TEST_F(ServerTest, ZeroValuesAreAbsentOnTheWire) {
  const std::string kQuery = "/orvel.v1.OrvelService/QueryFullTunnel";
  {
    std::lock_guard lock(backend_.mu());
    backend_.query_result = {};
  }
  auto [status, bytes] = RawCall(kQuery, v1::QueryFullTunnelRequest());
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Disabled and no end are both defaults, so the whole answer has a length of zero.
  EXPECT_EQ(bytes, "");

  {
    std::lock_guard lock(backend_.mu());
    backend_.query_result = {true, std::nullopt};
  }
  std::tie(status, bytes) = RawCall(kQuery, v1::QueryFullTunnelRequest());
  ASSERT_TRUE(status.ok());
  // 0x08 is the tag of field 1 with wire type varint (1 << 3 | 0) and 0x01 is true. The missing
  // end adds no bytes.
  EXPECT_EQ(bytes, std::string("\x08\x01", 2));  // field 1 only

  {
    std::lock_guard lock(backend_.mu());
    backend_.query_result = {true, kNoon + 900ms};
  }
  std::tie(status, bytes) = RawCall(kQuery, v1::QueryFullTunnelRequest());
  ASSERT_TRUE(status.ok());
  v1::FullTunnelResponse expected;
  expected.set_enabled(true);
  expected.set_end_time_unix(kNoonUnix);
  // Here the generated class encodes the expected message, so the large varint need not be spelled
  // out by hand. The 900 ms must be gone.
  EXPECT_EQ(bytes, expected.SerializeAsString());

  std::tie(status, bytes) = RawCall("/orvel.v1.OrvelService/Disconnect", v1::DisconnectRequest());
  ASSERT_TRUE(status.ok());
  // The same two bytes as above: success is field 1 of this answer, and the empty error text is
  // not sent.
  EXPECT_EQ(bytes, std::string("\x08\x01", 2));

  std::tie(status, bytes) = RawCall("/orvel.v1.OrvelService/Shutdown", v1::ShutdownRequest());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(bytes, "");

  // An idle status without full tunnel encodes to nothing; the reader sees IDLE.
  v1::StatusUpdate idle;
  idle.set_state(v1::IDLE);
  EXPECT_EQ(idle.SerializeAsString(), "");
  v1::StatusUpdate parsed;
  ASSERT_TRUE(parsed.ParseFromString(""));
  EXPECT_EQ(parsed.state(), v1::IDLE);
  EXPECT_EQ(parsed.full_tunnel_end_time(), 0);
}

TEST_F(ServerTest, ExportLogsIsNotImplemented) {
  // An empty, a Unix and a Windows path all get the same answer: the path makes no difference. As
  // with Connect, the failure is in the message while the RPC itself succeeds.
  for (const char* path : {"", "/tmp/out.zip", "C:\\x.zip"}) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    v1::ExportLogsRequest req;
    req.set_output_path(path);
    v1::ExportLogsResponse resp;
    ASSERT_TRUE(stub_->ExportLogs(&ctx, req, &resp).ok());
    EXPECT_FALSE(resp.success());
    EXPECT_EQ(resp.error_message(), "not implemented");
    EXPECT_EQ(resp.file_path(), "");
  }
}

TEST_F(ServerTest, ShutdownRunsTheCallbackBeforeAnsweringEveryTime) {
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    v1::ShutdownResponse resp;
    EXPECT_TRUE(stub_->Shutdown(&ctx, {}, &resp).ok());  // no callback set
  }
  // Atomic because the callback does not run on the test's thread.
  std::atomic<int> calls{0};
  server_->SetOnShutdown([&calls] {
    // Makes an early answer visible: if the server replied before or while running the callback,
    // the client would be back well within these 100 ms and find the counter one short.
    std::this_thread::sleep_for(100ms);
    ++calls;
  });
  for (int i = 1; i <= 2; ++i) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    v1::ShutdownResponse resp;
    ASSERT_TRUE(stub_->Shutdown(&ctx, {}, &resp).ok());
    // Grows with every call, so the callback is kept after its first run and is not a one-time
    // hook.
    EXPECT_EQ(calls.load(), i);
  }
  EXPECT_TRUE(capture_->WaitForText(Msg("Shutdown requested via gRPC"), 3));
  // One request without a callback and two with it; the line is logged in either case.
  EXPECT_EQ(capture_->CountText(Msg("Shutdown requested via gRPC")), 3);
}

// Reads a status stream on a thread of its own.
class StatusReader {
 public:
  // The stream is opened in the initializer list and the thread started last. That is safe only
  // because members are built in the order of their declaration, which puts thread_ after
  // everything its body uses.
  explicit StatusReader(v1::OrvelService::Stub& stub)
      : reader_(stub.StreamStatus(&ctx_, {})), thread_([this] {
          v1::StatusUpdate msg;
          while (reader_->Read(&msg)) {
            std::lock_guard lock(mu_);
            got_.push_back(msg);
            cv_.notify_all();
          }
          // Read returned false, so the stream is over and Finish gives the final status. It is
          // written without the lock, but before ended_ is set under it; whoever has seen ended_
          // through WaitForEnd also sees the finished status.
          status_ = reader_->Finish();
          std::lock_guard lock(mu_);
          ended_ = true;
          cv_.notify_all();
        }) {}
  // Without the cancellation the thread could sit in Read for as long as the server keeps the
  // stream open, and the join would never return.
  ~StatusReader() {
    ctx_.TryCancel();
    thread_.join();
  }

  // True as soon as at least `n` messages have come in since the stream opened, the opening status
  // included; false when the limit runs out first. Tests also use the false result to show that
  // nothing more arrives.
  bool WaitForCount(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  bool WaitForEnd(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  // Returns a copy, so the caller can go through it while the thread keeps adding messages.
  std::vector<v1::StatusUpdate> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Only asks for the end. Call WaitForEnd afterwards before reading status().
  void Cancel() { ctx_.TryCancel(); }
  // Valid after WaitForEnd.
  const grpc::Status& status() const { return status_; }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<v1::StatusUpdate>> reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<v1::StatusUpdate> got_;
  bool ended_ = false;
  grpc::Status status_;
  // Keep this the last member. The thread starts while the object is still being built and uses
  // the members above at once.
  std::thread thread_;
};

// Leaves the error text empty. Several tests use `end` as a running number instead of a time, to
// recognise a snapshot when it comes out of the stream.
StatusUpdate Update(State state, bool on, std::int64_t end) {
  StatusUpdate u;
  u.State = state;
  u.FullTunnelOn = on;
  u.FullTunnelEnd = end;
  return u;
}

// Waits until the reader's newest message carries the full-tunnel end `last`.
bool WaitUntilLast(StatusReader& reader, std::int64_t last, std::chrono::milliseconds limit = 10s) {
  // A stream may skip snapshots, so the number of messages to wait for is not known in advance.
  // The loop therefore looks at the newest message each time.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto got = reader.Got();
    if (!got.empty() && got.back().full_tunnel_end_time() == last) return true;
    // Sleeps until one more message than the copy held has arrived, or 50 ms at most, so that the
    // overall limit is checked regularly.
    reader.WaitForCount(got.size() + 1, 50ms);
  }
  return false;
}

// Before the service has published anything the stream starts with its current status; then each
// change follows, in order.
TEST_F(ServerTest, StreamStatusSendsTheCurrentStatusThenEveryChange) {
  {
    std::lock_guard lock(backend_.mu());
    // Nothing has been published in this test yet, so the first message has to come from this
    // value.
    backend_.current = Update(State::kRunning, true, kNoonUnix);
  }
  StatusReader reader(*stub_);
  ASSERT_TRUE(reader.WaitForCount(1));
  const StatusUpdate failed{.State = State::kFailed, .ErrorMessage = "bypass: start: gone"};
  const std::vector<StatusUpdate> changes = {Update(State::kStopping, false, 0),
                                             Update(State::kIdle, false, 0), failed,
                                             Update(static_cast<State>(7), false, 0)};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    backend_.Publish(changes[i]);
    // Each change is awaited before the next is published; otherwise the stream would be allowed
    // to skip one. The count is i + 2 because the opening status comes first: after changes[0]
    // there are two messages.
    ASSERT_TRUE(reader.WaitForCount(i + 2)) << i;
  }
  auto got = reader.Got();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].state(), v1::RUNNING);
  EXPECT_TRUE(got[0].full_tunnel_enabled());
  EXPECT_EQ(got[0].full_tunnel_end_time(), kNoonUnix);
  EXPECT_EQ(got[1].state(), v1::STOPPING);
  EXPECT_EQ(got[2].state(), v1::IDLE);
  EXPECT_EQ(got[2].ByteSizeLong(), 0u);  // nothing but defaults: an empty message
  EXPECT_EQ(got[3].state(), v1::FAILED);
  EXPECT_EQ(got[3].error_message(), "bypass: start: gone");  // the reason travels with the state
  // Compared as a number because 7 has no name in the enum used here.
  EXPECT_EQ(static_cast<int>(got[4].state()), 7);         // unknown numbers pass through

  reader.Cancel();
  ASSERT_TRUE(reader.WaitForEnd());
  EXPECT_EQ(reader.status().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(capture_->WaitForText(Msg("Status stream ended")));
  EXPECT_EQ(capture_->CountText(Msg("StreamStatus started")), 1);
}

// A stream opened after changes starts with the newest snapshot, not with the service's current
// status as it happens to read nor with anything older: the past is never replayed.
TEST_F(ServerTest, AStreamOpenedLaterStartsWithTheNewestSnapshotOnly) {
  {
    std::lock_guard lock(backend_.mu());
    // Deliberately differs from the last published state. A stream that asked the backend instead
    // of the board would start with IDLE and fail below.
    backend_.current = Update(State::kIdle, false, 0);
  }
  // All four are published before any stream is open. A replay would show up as more than one
  // message.
  for (State s : {State::kStarting, State::kFailed, State::kStarting, State::kRunning}) {
    backend_.Publish(Update(s, false, 0));
  }
  for (int round = 0; round < 2; ++round) {  // also after an earlier stream has come and gone
    StatusReader reader(*stub_);
    ASSERT_TRUE(reader.WaitForCount(1));
    // Waits for a second message that must not come, so this check costs its full 300 ms in each
    // round.
    EXPECT_FALSE(reader.WaitForCount(2, 300ms));
    ASSERT_EQ(reader.Got().size(), 1u);
    EXPECT_EQ(reader.Got()[0].state(), v1::RUNNING);
  }
}

// Changes published faster than a stream sends: the stream may skip some, but what it sends is in
// the order of publication, never an older one after a newer, and it ends on the newest.
TEST_F(ServerTest, AStreamBehindSkipsToTheNewestAndNeverGoesBack) {
  StatusReader a(*stub_);
  StatusReader b(*stub_);
  // Both streams must be up before the burst starts, or one of them might open at the end and have
  // nothing to fall behind on.
  ASSERT_TRUE(a.WaitForCount(1));
  ASSERT_TRUE(b.WaitForCount(1));
  constexpr std::int64_t kLast = 3000;
  // No pause and no waiting between the snapshots. The end field carries the numbers 1 to 3000, so
  // the order of publication can be read from what arrives.
  for (std::int64_t n = 1; n <= kLast; ++n) backend_.Publish(Update(State::kRunning, true, n));
  for (StatusReader* reader : {&a, &b}) {
    ASSERT_TRUE(WaitUntilLast(*reader, kLast));
    const auto got = reader->Got();
    // Compares got[1] with got[2] and so on, leaving out the opening status. The strict comparison
    // allows gaps such as 5, 9, 40, but neither a step back nor the same snapshot twice.
    for (std::size_t i = 2; i < got.size(); ++i) {
      ASSERT_LT(got[i - 1].full_tunnel_end_time(), got[i].full_tunnel_end_time()) << i;
    }
  }
}

// Streams that open, take the first snapshot and go again, hundreds of times, while updates keep
// coming: a write must never be started on a stream that is finishing (the command-line tool and
// a reconnecting window do exactly this).
TEST_F(ServerTest, ShortLivedStreamsWhileUpdatesFlow) {
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    std::int64_t n = 0;
    while (!stop) {
      backend_.Publish(Update(State::kRunning, true, ++n));
      std::this_thread::sleep_for(200us);
    }
  });
  // Stays open through all 300 short streams, to show that their coming and going does not disturb
  // a neighbour.
  StatusReader steady(*stub_);
  for (int i = 0; i < 300; ++i) {
    StatusReader brief(*stub_);
    ASSERT_TRUE(brief.WaitForCount(1)) << i;
    // Alternates between two ways of leaving: even rounds cancel and wait for the end, odd rounds
    // go straight to the destructor, which cancels and joins. In both, updates are still arriving
    // as the stream closes.
    if (i % 2 == 0) {
      brief.Cancel();
      ASSERT_TRUE(brief.WaitForEnd()) << i;
    }
  }
  stop = true;
  pusher.join();
  // The stream that stayed open still gets what comes next.
  const std::size_t before = steady.Got().size();
  backend_.Publish(Update(State::kIdle, false, 0));
  EXPECT_TRUE(steady.WaitForCount(before + 1));
}

// Several open streams (the window and a command-line watcher) each get every change: no stream
// takes a snapshot away from another.
TEST_F(ServerTest, EveryOpenStatusStreamGetsEveryChangeInOrder) {
  StatusReader a(*stub_);
  StatusReader b(*stub_);
  ASSERT_TRUE(a.WaitForCount(1));
  ASSERT_TRUE(b.WaitForCount(1));
  // Number of messages each early reader has so far; it starts at 1 for the opening status.
  std::size_t want = 1;
  // Publishes one change and waits until every listed reader has it, so no stream falls behind and
  // may skip. A failed assertion in here leaves the lambda only, not the test.
  auto publish = [&](State s, std::vector<StatusReader*> readers) {
    backend_.Publish(Update(s, false, 0));
    for (StatusReader* r : readers) ASSERT_TRUE(r->WaitForCount(want + 1));
    ++want;
  };
  publish(State::kStarting, {&a, &b});
  publish(State::kRunning, {&a, &b});
  // Opens after two changes and so starts with RUNNING, the newest. After the next change it holds
  // two messages while the earlier readers hold four.
  StatusReader c(*stub_);
  ASSERT_TRUE(c.WaitForCount(1));
  backend_.Publish(Update(State::kStopping, false, 0));
  ASSERT_TRUE(a.WaitForCount(4));
  ASSERT_TRUE(b.WaitForCount(4));
  ASSERT_TRUE(c.WaitForCount(2));
  for (StatusReader* reader : {&a, &b}) {
    auto got = reader->Got();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].state(), v1::STARTING);
    EXPECT_EQ(got[2].state(), v1::RUNNING);
    EXPECT_EQ(got[3].state(), v1::STOPPING);
  }
  ASSERT_EQ(c.Got().size(), 2u);
  EXPECT_EQ(c.Got()[0].state(), v1::RUNNING);
  EXPECT_EQ(c.Got()[1].state(), v1::STOPPING);
}

// Follows the same pattern as Connect: the RPC succeeds in both cases, and the message carries the
// refusal with the backend's own text.
TEST_F(ServerTest, ReconnectReportsTheOutcomeInTheAnswer) {
  const struct {
    const char* name;
    Result<> result;
    bool success;
    std::string error;
  } cases[] = {
      {"done", Ok(), true, ""},
      {"refused", Failf("service: not running"), false, "service: not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(backend_.mu());
      backend_.reconnect_result = c.result;
    }
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    v1::ReconnectResponse resp;
    const grpc::Status status = stub_->Reconnect(&ctx, {}, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(resp.success(), c.success);
    EXPECT_EQ(resp.error_message(), c.error);
  }
  // The log capture reads the broadcast on a thread of its own.
  EXPECT_TRUE(capture_->WaitForText(Msg("Reconnect requested"), 2));
  EXPECT_TRUE(capture_->WaitForText(Msg("Reconnect completed"), 1));
  // Two requests but one completion: the refused reconnect does not log "completed".
  EXPECT_EQ(capture_->CountText(Msg("Reconnect completed")), 1);
  std::lock_guard lock(backend_.mu());
  EXPECT_EQ(backend_.reconnect_calls, 2);
}

TEST_F(ServerTest, StopWithOpenStreamsForcesThemToEndAfterAboutASecond) {
  StatusReader status(*stub_);
  ASSERT_TRUE(status.WaitForCount(1));
  grpc::ClientContext logs_ctx;
  auto logs = stub_->StreamLogs(&logs_ctx, {});
  // Makes sure the server has taken up the log stream before it is stopped, so that two kinds of
  // stream are open at that moment.
  ASSERT_TRUE(capture_->WaitForText(Msg("StreamLogs started")));

  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  // A little under a full second, to leave room for timer tolerance. The upper bound is wide
  // because it only has to tell a bounded stop from an endless one on a slow machine.
  EXPECT_GE(took, 900ms);  // the open streams get their second
  EXPECT_LT(took, 30s);    // and then no more: the stop does not wait for them forever

  ASSERT_TRUE(status.WaitForEnd());
  EXPECT_FALSE(status.status().ok());
  v1::LogEntry entry;
  // Takes whatever entries were still on their way. Finish gives the final status once there is
  // nothing left to read.
  while (logs->Read(&entry)) {
  }
  EXPECT_FALSE(logs->Finish().ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "service.json"));
  EXPECT_TRUE(capture_->WaitForText(Msg("Removed service.json")));
}

// Uses no LogCapture, so that the stream under test is the one subscriber HasSubscribers can
// report. That is why it builds its own server instead of using the fixture.
TEST(ServerLogStreamTest, DeliversLaterEntriesAndUnsubscribesWhenTheClientLeaves) {
  TempDir dir;
  FakeBackend backend;
  auto factory = logger::Factory::NewFactory(dir.path() / "logs");
  Server server(&backend, factory.get(), factory->NewLogger("grpc"));
  ASSERT_TRUE(server.Start(dir.path()));
  auto stub = v1::OrvelService::NewStub(MakeChannel(server.Port(), server.Token()));
  ASSERT_FALSE(factory->HasSubscribers());

  grpc::ClientContext ctx;
  SetDeadline(ctx, 10s);
  auto reader = stub->StreamLogs(&ctx, {});
  // Opening the stream on the client does not mean the server has subscribed yet, and an entry
  // written before that would not arrive. Polls for up to 250 * 20 ms = 5 seconds.
  for (int i = 0; i < 250 && !factory->HasSubscribers(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(factory->HasSubscribers());

  factory->NewLogger("probe")->Warn("hello from the probe");
  v1::LogEntry entry;
  ASSERT_TRUE(reader->Read(&entry));
  // The call's own "StreamLogs started" came before the subscription.
  EXPECT_EQ(entry.component(), "probe");
  EXPECT_NE(entry.message().find("hello from the probe"), std::string::npos);
  EXPECT_FALSE(entry.timestamp().empty());
  EXPECT_FALSE(entry.level().empty());

  ctx.TryCancel();
  while (reader->Read(&entry)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The server notices the cancellation some time after the client does, so the end of the
  // subscription is polled with the same limit.
  for (int i = 0; i < 250 && factory->HasSubscribers(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(factory->HasSubscribers());
  server.Stop();
}

TEST(ServerDiscoveryTest, EachStartDrawsItsOwnToken) {
  TempDir dir;
  FakeBackend backend;
  auto factory = logger::Factory::NewFactory(dir.path() / "logs");
  Server first(&backend, factory.get(), factory->NewLogger("grpc"));
  Server second(&backend, factory.get(), factory->NewLogger("grpc"));
  // There is no token before Start; it is drawn there and not in the constructor.
  EXPECT_EQ(first.Token(), "");
  // The subfolders do not exist, but Start succeeds even when the discovery file cannot be
  // written, and this test needs just the ports and tokens.
  ASSERT_TRUE(first.Start(dir.path() / "a"));
  ASSERT_TRUE(second.Start(dir.path() / "b"));
  EXPECT_NE(first.Token(), second.Token());
  // One server's token opens no other.
  auto stub = v1::OrvelService::NewStub(MakeChannel(second.Port(), first.Token()));
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  v1::FullTunnelResponse resp;
  EXPECT_EQ(stub->QueryFullTunnel(&ctx, {}, &resp).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

// What someone who can write the data directory (an old installation's group-writable folder)
// puts at the name of the discovery file: the service replaces the name and never writes through
// it, and what it pointed at stays as it was.
TEST(DiscoveryFileSecurityTest, APlantedNameIsReplacedNotFollowed) {
  struct Case {
    const char* name;
    // Puts the obstacle at `at`; the kinds that point somewhere use `target`, a file outside the
    // server's folder.
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& target)> plant;
  };
  // The dangling link checks that nothing gets created at the far end. The pipe checks that the
  // name is not simply opened for writing, which would block without a reader.
  const Case cases[] = {
      {"symbolic link",
       [](auto& at, auto& target) { std::filesystem::create_symlink(target, at); }},
      {"dangling link",
       [](auto& at, auto& target) { std::filesystem::create_symlink(target.string() + ".x", at); }},
      {"hard link", [](auto& at, auto& target) { std::filesystem::create_hard_link(target, at); }},
      {"pipe", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outside;
    const auto target = outside.path() / "precious";
    ASSERT_TRUE(WriteFileAtomic(target, "precious\n"));
    // An unusual mode, different from the 0640 of the discovery file: a chmod that went through
    // the link would change it and show up below.
    ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    TempDir dir;
    const auto file = dir.path() / "service.json";
    c.plant(file, target);

    FakeBackend backend;
    auto factory = logger::Factory::NewFactory(dir.path() / "logs");
    Server server(&backend, factory.get(), factory->NewLogger("grpc"));
    ASSERT_TRUE(server.Start(dir.path()));

    struct stat st {};
    // lstat looks at the name itself. With stat, a symbolic link that was still there would pass
    // as the regular file it points to.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A file still shared with the target through the hard link would count 2.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_THAT(*ReadWholeFile(file), ::testing::HasSubstr(server.Token()));
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(*ReadWholeFile(target), "precious\n");
    // Would exist if the server had written through the dangling link.
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".x"));
    server.Stop();
    // Stop removes the name in the server's folder; the target has to survive that as well.
    EXPECT_EQ(*ReadWholeFile(target), "precious\n");
  }
}

// Same fixture, under a suite name of its own.
class ServerSecurityTest : public ServerTest {};

// Every method, unary and streaming, answers UNAUTHENTICATED to a call without the right token,
// does nothing for it and logs a warning that holds none of what the caller sent; with the token
// every method works.
TEST_F(ServerSecurityTest, EveryMethodRequiresTheToken) {
  const std::string token = server_->Token();
  ASSERT_EQ(token.size(), 64u);
  std::string near_token = token;
  // Flips the last digit to another hex digit: '0' becomes '1', anything else becomes '0'. The
  // result has the right length and is wrong in the last place alone, so a comparison that stops
  // early would accept it.
  near_token.back() = near_token.back() == '0' ? '1' : '0';
  // Nine ways to get the credentials wrong. The last sends two entries, and the right token in the
  // second does not make up for the wrong first one.
  const struct {
    const char* name;
    std::vector<std::string> values;  // the authorization entries the call carries
  } kCredentials[] = {
      {"no token", {}},
      {"wrong token", {"Bearer " + std::string(64, 'f')}},
      {"last digit changed", {"Bearer " + near_token}},
      {"half of the token", {"Bearer " + token.substr(0, 32)}},
      {"the token and more", {"Bearer " + token + "0"}},
      {"other scheme", {"Basic " + token}},
      {"no scheme", {token}},
      {"empty bearer", {"Bearer "}},
      {"a wrong entry and the right one", {"Bearer nope", "Bearer " + token}},
  };

  std::atomic<int> shutdowns{0};
  server_->SetOnShutdown([&] { ++shutdowns; });
  // Reads a stream's first message; OK when one came (the call is then cancelled), otherwise the
  // status the stream ended with.
  auto first_message = [](grpc::ClientContext& ctx, auto reader, auto message) {
    // One message is enough to show that the stream was served. The CANCELLED that Finish then
    // returns is of the test's own making, so it is dropped and OK returned.
    if (reader->Read(&message)) {
      ctx.TryCancel();
      while (reader->Read(&message)) {
      }
      (void)reader->Finish();
      return grpc::Status::OK;
    }
    return reader->Finish();
  };
  using Call = std::function<grpc::Status(v1::OrvelService::Stub&, grpc::ClientContext&)>;
  // One entry per method, used twice: first with each bad credential, then once with the token. A
  // method added to the service needs an entry here, or its token check goes untested.
  const std::vector<std::pair<std::string, Call>> kMethods = {
      {"Connect",
       [](auto& stub, auto& ctx) {
         v1::ConnectResponse r;
         return stub.Connect(&ctx, {}, &r);
       }},
      {"Disconnect",
       [](auto& stub, auto& ctx) {
         v1::DisconnectResponse r;
         return stub.Disconnect(&ctx, {}, &r);
       }},
      {"SetMode",
       [](auto& stub, auto& ctx) {
         v1::SetModeRequest req;
         req.set_mode("global");
         v1::SetModeResponse r;
         return stub.SetMode(&ctx, req, &r);
       }},
      {"EnableFullTunnel",
       [](auto& stub, auto& ctx) {
         v1::EnableFullTunnelRequest req;
         req.set_end_time_unix(kNoonUnix);
         v1::FullTunnelResponse r;
         return stub.EnableFullTunnel(&ctx, req, &r);
       }},
      {"DisableFullTunnel",
       [](auto& stub, auto& ctx) {
         v1::FullTunnelResponse r;
         return stub.DisableFullTunnel(&ctx, {}, &r);
       }},
      {"QueryFullTunnel",
       [](auto& stub, auto& ctx) {
         v1::FullTunnelResponse r;
         return stub.QueryFullTunnel(&ctx, {}, &r);
       }},
      {"StreamStatus",
       [&](auto& stub, auto& ctx) {
         return first_message(ctx, stub.StreamStatus(&ctx, {}), v1::StatusUpdate());
       }},
      {"StreamLogs",
       [&](auto& stub, auto& ctx) {
         // Entries reach a stream only once it is subscribed: keep writing until one arrives.
         std::jthread probe([this](std::stop_token stop) {
           // The jthread is stopped and joined when the lambda returns, which is after
           // first_message has finished with the stream. In the refused cases the lines are
           // written as well, but no stream receives them.
           auto logger = factory_->NewLogger("probe");
           while (!stop.stop_requested()) {
             logger->Info("probe line");
             std::this_thread::sleep_for(20ms);
           }
         });
         return first_message(ctx, stub.StreamLogs(&ctx, {}), v1::LogEntry());
       }},
      {"ExportLogs",
       [](auto& stub, auto& ctx) {
         v1::ExportLogsRequest req;
         req.set_output_path("/tmp/x.zip");
         v1::ExportLogsResponse r;
         return stub.ExportLogs(&ctx, req, &r);
       }},
      {"Shutdown",
       [](auto& stub, auto& ctx) {
         v1::ShutdownResponse r;
         return stub.Shutdown(&ctx, {}, &r);
       }},
      {"Reconnect",
       [](auto& stub, auto& ctx) {
         v1::ReconnectResponse r;
         return stub.Reconnect(&ctx, {}, &r);
       }},
      {"ProbeStrategies",
       [](auto& stub, auto& ctx) {
         auto reader = stub.ProbeStrategies(&ctx, {});
         v1::StrategyResult r;
         // The fake has no strategy results set, so the loop ends at once when the call is served;
         // a refused call ends it too, and Finish tells the two apart.
         while (reader->Read(&r)) {
         }
         return reader->Finish();
       }},
  };

  // A channel that adds nothing of its own: each call carries exactly what the case says.
  auto plain = v1::OrvelService::NewStub(MakeChannel(server_->Port()));
  for (const auto& [method, call] : kMethods) {
    for (const auto& cred : kCredentials) {
      SCOPED_TRACE(method + ", " + cred.name);
      grpc::ClientContext ctx;
      SetDeadline(ctx);
      // Adds one entry per value: none for "no token", two for the last case.
      for (const auto& value : cred.values) ctx.AddMetadata("authorization", value);
      const grpc::Status status = call(*plain, ctx);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << status.error_message();
      // The text is the same for each kind of mistake, so the answer does not reveal how close a
      // guess was.
      EXPECT_EQ(status.error_message(), "missing or wrong token");
    }
  }
  {
    // Refusal must come before the backend is touched: after 12 * 9 = 108 calls nothing has been
    // counted or stored.
    std::lock_guard lock(backend_.mu());
    EXPECT_EQ(backend_.connect_calls, 0);
    EXPECT_EQ(backend_.disconnect_calls, 0);
    EXPECT_EQ(backend_.last_mode, std::nullopt);
    EXPECT_EQ(backend_.last_enable_end, std::nullopt);
    EXPECT_EQ(backend_.disable_calls, 0);
    EXPECT_EQ(backend_.query_calls, 0);
    EXPECT_EQ(backend_.reconnect_calls, 0);
    EXPECT_EQ(backend_.probe_calls, 0);
  }
  EXPECT_EQ(shutdowns.load(), 0);
  // Nothing of what the refused calls asked for was even logged as requested.
  for (const char* requested :
       {"Connect requested", "Disconnect requested", "SetMode requested",
        "EnableFullTunnel requested", "StreamStatus started", "StreamLogs started",
        "Shutdown requested", "Reconnect requested", "ProbeStrategies requested"}) {
    EXPECT_EQ(capture_->CountText(requested), 0) << requested;
  }

  // One warning per refused call, naming the method; the token and the guesses appear nowhere.
  const int refusals = static_cast<int>(std::size(kCredentials));
  for (const auto& [method, call] : kMethods) {
    const std::string refused = "Refused " + method + " from ";
    // Waits for all nine lines of this method before counting, because the capture runs on its own
    // thread.
    EXPECT_TRUE(capture_->WaitForText(refused, refusals)) << method;
    int warnings = 0;
    for (const std::string& line : capture_->Raw()) {
      if (line.find(refused) != std::string::npos) {
        warnings += line.find(R"("level":"warn")") != std::string::npos ? 1 : 0;
        EXPECT_THAT(line, ::testing::HasSubstr(": missing or wrong token"));
      }
    }
    EXPECT_EQ(warnings, refusals) << method;
  }
  // Holds the real token and the guesses derived from it or sent in its place. The first half is
  // listed separately, so a line with a shortened token is caught too.
  const std::vector<std::string> secrets = {token, token.substr(0, 32), near_token,
                                            std::string(64, 'f')};
  for (const std::string& line : capture_->Raw()) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // The log file is checked as well as the captured broadcast, since text could reach one without
  // the other. The "Refused Shutdown" check first makes sure the file really holds these refusals;
  // an empty file would pass the search below.
  auto on_disk = ReadWholeFile(dir_.path() / "logs" / "grpc.log");
  ASSERT_TRUE(on_disk) << on_disk.error().message();
  EXPECT_THAT(*on_disk, ::testing::HasSubstr("Refused Shutdown from "));
  for (const std::string& secret : secrets) {
    EXPECT_EQ(on_disk->find(secret), std::string::npos);
  }

  // With the token, every method is served.
  for (const auto& [method, call] : kMethods) {
    SCOPED_TRACE(method);
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    ctx.AddMetadata("authorization", "Bearer " + token);
    const grpc::Status status = call(*plain, ctx);
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  std::lock_guard lock(backend_.mu());
  // Exactly one each: the call with the token got through and none of the refused ones was carried
  // out late.
  EXPECT_EQ(backend_.connect_calls, 1);
  EXPECT_EQ(backend_.disconnect_calls, 1);
  EXPECT_EQ(backend_.last_mode, "global");
  EXPECT_EQ(backend_.last_enable_end, kNoon);
  EXPECT_EQ(backend_.disable_calls, 1);
  EXPECT_EQ(backend_.query_calls, 1);
  EXPECT_EQ(backend_.reconnect_calls, 1);
  EXPECT_EQ(backend_.probe_calls, 1);
  EXPECT_EQ(shutdowns.load(), 1);
}

TEST(WireTimeTest, WholeSecondsRoundTowardsThePast) {
  struct Case {
    system_clock::time_point t;
    std::int64_t want;
  };
  const Case cases[] = {
      {kNoon + 900ms, kNoonUnix},
      {kNoon, kNoonUnix},
      {system_clock::time_point(), 0},
      {system_clock::time_point() - 1ms, -1},
      {system_clock::time_point() - 1000ms, -1},
  };
  // The case 1 ms before the epoch separates flooring from cutting off: flooring gives -1, cutting
  // off 0. Exactly 1000 ms before is a whole second and also gives -1, not -2.
  for (const Case& c : cases) EXPECT_EQ(ToUnixSeconds(c.t), c.want);
  // The way back is exact for whole seconds; a fraction dropped by ToUnixSeconds cannot be
  // recovered.
  EXPECT_EQ(FromUnixSeconds(kNoonUnix), kNoon);
}

}  // namespace
}  // namespace orvel::ipc
