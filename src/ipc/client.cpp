#include "ipc/client.h"

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "ipc/discovery.h"
#include "ipc/wire_time.h"
#include "proto/orvel.grpc.pb.h"

namespace orvel::ipc {
namespace {

namespace v1 = ::orvel::v1;

constexpr auto kProbeTimeout = std::chrono::seconds(1);

std::string CodeName(grpc::StatusCode code) {
  // Indexed by the numeric gRPC code, so the order must follow gRPC's numbering from 0 to 16: code
  // 14 gives "Unavailable". A number outside the table, such as 17 or -1, becomes "Code(17)" or
  // "Code(-1)" instead of reading past the array.
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return fmt::format("Code({})", n);
}

Error RpcError(grpc::StatusCode code, std::string_view desc) {
  return Errorf("rpc error: code = {} desc = {}", CodeName(code), desc);
}

Error StatusError(const grpc::Status& status) {
  return RpcError(status.error_code(), status.error_message());
}

// What a call gets when it starts after Close. It has the same form as a status error, so callers
// need no separate case for it.
Error ClosingError() {
  return RpcError(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
}

// The server sends 0 as the end of a full tunnel that is off or has no end.
FullTunnel FromWire(const v1::FullTunnelResponse& r) {
  FullTunnel out{.Enabled = r.enabled()};
  // EndTime stays empty for an end of 0, so callers see "no end" rather than the year 1970.
  if (r.enabled() && r.end_time_unix() != 0) out.EndTime = FromUnixSeconds(r.end_time_unix());
  return out;
}

// The state and probe numbers are kept as they came, also ones this program does not know.
StatusUpdate FromWire(const v1::StatusUpdate& s) {
  // When the message carries no strategy, protobuf returns a default instance here, so the fields
  // below become empty texts and zeros and need no presence check.
  const v1::StrategyStatus& strategy = s.strategy();
  return StatusUpdate{.State = static_cast<State>(static_cast<int>(s.state())),
                      .Mode = s.mode(),
                      .FullTunnelOn = s.full_tunnel_enabled(),
                      .FullTunnelEnd = s.full_tunnel_end_time(),
                      .ErrorMessage = s.error_message(),
                      .Strategy = StrategyStatus{
                          .Title = strategy.title(),
                          .Command = strategy.command(),
                          .Probe = static_cast<ProbeState>(static_cast<int>(strategy.probe())),
                          .Tried = strategy.probe_tried(),
                          .Total = strategy.probe_total()}};
}

StrategyResult FromWire(const v1::StrategyResult& r) {
  return StrategyResult{.Title = r.title(),
                        .Passed = r.passed(),
                        .Reason = r.reason(),
                        .ElapsedMs = r.elapsed_ms(),
                        .Chosen = r.chosen()};
}

LogMessage FromWire(const v1::LogEntry& e) {
  return LogMessage{.timestamp = e.timestamp(),
                    .level = e.level(),
                    .component = e.component(),
                    .message = e.message()};
}

}  // namespace

// The connection, its stub and the calls in flight, shared with open streams so that Close can
// end them.
struct Client::Impl {
  // "Bearer <token>", sent with every call; fixed from the start.
  std::string authorization;

  std::mutex mu;  // guards channel, stub, closed and calls
  std::shared_ptr<grpc::Channel> channel;
  // Shared because Register hands a copy to each call: a call that is still running keeps its stub
  // after Close has dropped this one.
  std::shared_ptr<v1::OrvelService::Stub> stub;
  bool closed = false;
  std::set<grpc::ClientContext*> calls;

  // Adds a call so that Close cancels it; the stub to call it on, or none once closed.
  std::shared_ptr<v1::OrvelService::Stub> Register(grpc::ClientContext* call) {
    // The closed check and the insert happen under one lock. A call is therefore either in the set
    // when Close walks it, and gets cancelled, or it finds closed set and is never started.
    std::lock_guard lock(mu);
    if (closed) return nullptr;
    calls.insert(call);
    return stub;
  }
  void Unregister(grpc::ClientContext* call) {
    std::lock_guard lock(mu);
    calls.erase(call);
  }
  // Cancels under the lock on purpose: a Call must take the same lock in Unregister before its
  // context is destroyed, so no pointer in the set can dangle during the loop. The entries stay in
  // the set until each Call removes its own. A second Close does nothing.
  void Close() {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    for (grpc::ClientContext* call : calls) call->TryCancel();
    stub.reset();
    channel.reset();
  }
};

namespace {

// One call's gRPC context, tied to the caller's context (deadline and cancellation) and to the
// client (Close cancels it).
class Call {
 public:
  // Either leaves error_ set and nothing registered, or leaves a call ready to start. Whoever
  // creates a Call must look at error() before using stub(), which is null after an error.
  Call(std::shared_ptr<Client::Impl> impl, const Context& ctx) : impl_(std::move(impl)), ctx_(ctx) {
    if (ctx.Done()) {
      error_ = ContextError();
      return;
    }
    if (auto deadline = ctx.Deadline()) {
      // gRPC takes a wall-clock deadline while the context keeps its own clock, so the remaining
      // time is carried over: a deadline 5 s ahead becomes the system time now plus 5 s.
      context_.set_deadline(std::chrono::system_clock::now() + (*deadline - Context::Clock::now()));
    }
    context_.AddMetadata(kAuthorizationKey, impl_->authorization);
    stub_ = impl_->Register(&context_);
    if (!stub_) {
      error_ = ClosingError();
      return;
    }
    registered_ = true;
    // Comes last, once the metadata and deadline are in place, because the callback may touch
    // context_ from another thread from here on.
    on_stop_.emplace(ctx, [this] { context_.TryCancel(); });
  }

  ~Call() {
    on_stop_.reset();  // waits for a cancellation that is running right now
    // Must happen before context_ is destroyed, since Close cancels through the pointer held in
    // the set. A call that failed in the constructor was never added.
    if (registered_) impl_->Unregister(&context_);
  }

  // The set in Impl holds the address of context_ and the callback captures this, so a Call must
  // stay where it was built.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The error of a failed call. A call that ended because the caller's context did is reported
  // by that context's reason.
  Error Failed(const grpc::Status& status) const {
    // The caller's context is asked only for the two codes that its end can cause. If the context
    // is still live, a CANCELLED status, for example after Close, is reported as gRPC gave it.
    const auto code = status.error_code();
    if ((code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED) &&
        ctx_.Done()) {
      return ContextError();
    }
    return StatusError(status);
  }

  // The error that prevents the call, if any.
  const std::optional<Error>& error() const { return error_; }
  v1::OrvelService::Stub* stub() const { return stub_.get(); }
  grpc::ClientContext* context() { return &context_; }
  void Cancel() { context_.TryCancel(); }

 private:
  // Tells a passed deadline from a cancellation by comparing the error's text, so it depends on
  // the context using exactly kContextDeadlineExceeded for the former.
  Error ContextError() const {
    const Error err = ctx_.Err();
    const bool deadline = err.message() == kContextDeadlineExceeded;
    return RpcError(deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
                    err.message());
  }

  // Keeps Impl alive for Unregister, even when the Client is destroyed before a stream.
  std::shared_ptr<Client::Impl> impl_;
  Context ctx_;
  grpc::ClientContext context_;
  std::shared_ptr<v1::OrvelService::Stub> stub_;
  std::optional<Error> error_;
  bool registered_ = false;
  std::optional<ContextCallback> on_stop_;
};

// Makes one unary call; `invoke` calls the stub method.
template <typename Resp, typename Invoke>
Result<Resp> Unary(const std::shared_ptr<Client::Impl>& impl, const Context& ctx, Invoke invoke) {
  // Lives to the end of the function, so the call stays cancellable by the context and by Close
  // for as long as invoke blocks.
  Call call(impl, ctx);
  if (call.error()) return Fail(*call.error());
  Resp resp;
  grpc::Status status = invoke(call.stub(), call.context(), &resp);
  if (!status.ok()) return Fail(call.Failed(status));
  return resp;
}

// A server stream of Wire messages, handed out as Out values.
template <typename Wire, typename Base>
class ReaderStream final : public Base {
 public:
  using Out = decltype(FromWire(std::declval<const Wire&>()));

  // After a failed Call the reader stays null, and Recv would dereference it. Code that creates a
  // stream must therefore check error() before handing it out.
  template <typename Open>
  ReaderStream(const std::shared_ptr<Client::Impl>& impl, const Context& ctx, Open open)
      : call_(impl, ctx) {
    if (!call_.error()) reader_ = open(call_.stub(), call_.context());
  }

  // A stream dropped midway is cancelled first, so that the reads below come to an end instead of
  // following a live stream. Draining and Finish then complete the call before its context goes
  // away. A stream that Recv has already finished needs none of this.
  ~ReaderStream() override {
    if (!reader_ || finished_) return;
    call_.Cancel();
    Wire ignored;
    while (reader_->Read(&ignored)) {
    }
    (void)reader_->Finish();
  }

  const std::optional<Error>& error() const { return call_.error(); }

  // Blocks until a message arrives or the stream ends. Finish is called once, at the end; its
  // outcome is stored, and later calls return the same error without touching the reader. A normal
  // end is also an error, kEndOfStream, so callers compare against it to tell it from a failure.
  // No lock guards this state, so use a stream from one thread at a time.
  Result<Out> Recv() override {
    if (finished_) return Fail(final_error_);
    Wire msg;
    if (reader_->Read(&msg)) return FromWire(msg);
    const grpc::Status status = reader_->Finish();
    finished_ = true;
    final_error_ = status.ok() ? Error(kEndOfStream) : call_.Failed(status);
    return Fail(final_error_);
  }

 private:
  // Declared before reader_ so that it is destroyed after it: the reader works on the context
  // inside this Call.
  Call call_;
  std::unique_ptr<grpc::ClientReader<Wire>> reader_;
  bool finished_ = false;
  Error final_error_;
};

}  // namespace

// The default for clients that do not override it. It answers like a refusal by the service, not
// like a failed call, and never calls the callback.
Result<OperationResult> VPNClient::ProbeStrategies(
    const Context&, const std::function<void(const StrategyResult&)>&) {
  return OperationResult{.success = false, .error_message = "ipc: this client cannot probe"};
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Streams may outlive the client: they share Impl, and closing it cancels them, so a blocked Recv
// returns with an error.
Client::~Client() { impl_->Close(); }

Result<> Client::Close() {
  impl_->Close();
  return Ok();
}

// There are two levels of failure. The Result holds an error when the call itself failed; when the
// service answered but could not connect, the Result has a value with success false and the
// service's text. Reconnect and SetMode report in the same way.
Result<OperationResult> Client::ConnectVPN(const Context& ctx) {
  auto resp = Unary<v1::ConnectResponse>(impl_, ctx, [](auto* stub, auto* c, auto* r) {
    return stub->Connect(c, v1::ConnectRequest(), r);
  });
  if (!resp) return Fail(resp.error());
  return OperationResult{.success = resp->success(), .error_message = resp->error_message()};
}

Result<bool> Client::Disconnect(const Context& ctx) {
  auto resp = Unary<v1::DisconnectResponse>(impl_, ctx, [](auto* stub, auto* c, auto* r) {
    return stub->Disconnect(c, v1::DisconnectRequest(), r);
  });
  if (!resp) return Fail(resp.error());
  return resp->success();
}

Result<OperationResult> Client::Reconnect(const Context& ctx) {
  auto resp = Unary<v1::ReconnectResponse>(impl_, ctx, [](auto* stub, auto* c, auto* r) {
    return stub->Reconnect(c, v1::ReconnectRequest(), r);
  });
  if (!resp) return Fail(resp.error());
  return OperationResult{.success = resp->success(), .error_message = resp->error_message()};
}

Result<OperationResult> Client::SetMode(const Context& ctx, const std::string& mode) {
  v1::SetModeRequest req;
  req.set_mode(mode);
  auto resp = Unary<v1::SetModeResponse>(
      impl_, ctx, [&req](auto* stub, auto* c, auto* r) { return stub->SetMode(c, req, r); });
  if (!resp) return Fail(resp.error());
  return OperationResult{.success = resp->success(), .error_message = resp->error_message()};
}

// Returns the state the service answered with rather than an echo of `end`, so the caller should
// go by the result.
Result<FullTunnel> Client::EnableFullTunnel(const Context& ctx,
                                            std::chrono::system_clock::time_point end) {
  v1::EnableFullTunnelRequest req;
  req.set_end_time_unix(ToUnixSeconds(end));
  auto resp = Unary<v1::FullTunnelResponse>(impl_, ctx, [&req](auto* stub, auto* c, auto* r) {
    return stub->EnableFullTunnel(c, req, r);
  });
  if (!resp) return Fail(resp.error());
  return FromWire(*resp);
}

Result<FullTunnel> Client::DisableFullTunnel(const Context& ctx) {
  auto resp = Unary<v1::FullTunnelResponse>(impl_, ctx, [](auto* stub, auto* c, auto* r) {
    return stub->DisableFullTunnel(c, v1::DisableFullTunnelRequest(), r);
  });
  if (!resp) return Fail(resp.error());
  return FromWire(*resp);
}

Result<FullTunnel> Client::QueryFullTunnel(const Context& ctx) {
  auto resp = Unary<v1::FullTunnelResponse>(impl_, ctx, [](auto* stub, auto* c, auto* r) {
    return stub->QueryFullTunnel(c, v1::QueryFullTunnelRequest(), r);
  });
  if (!resp) return Fail(resp.error());
  return FromWire(*resp);
}

Result<std::unique_ptr<StatusStream>> Client::StreamStatus(const Context& ctx) {
  auto stream = std::make_unique<ReaderStream<v1::StatusUpdate, StatusStream>>(
      impl_, ctx,
      [](auto* stub, auto* c) { return stub->StreamStatus(c, v1::StreamStatusRequest()); });
  // Only a context that is already over or a closed client fails here. The conversion below to the
  // base type keeps ReaderStream's cleanup, because the destructor is virtual.
  if (stream->error()) return Fail(*stream->error());
  return std::unique_ptr<StatusStream>(std::move(stream));
}

Result<std::unique_ptr<LogStream>> Client::StreamLogs(const Context& ctx) {
  auto stream = std::make_unique<ReaderStream<v1::LogEntry, LogStream>>(
      impl_, ctx, [](auto* stub, auto* c) { return stub->StreamLogs(c, v1::StreamLogsRequest()); });
  if (stream->error()) return Fail(*stream->error());
  return std::unique_ptr<LogStream>(std::move(stream));
}

// Runs on the caller's thread and blocks until the service ends the stream or the call is
// cancelled. The callback runs between reads, so a slow one delays the next result. Results
// already passed on stand even if the call fails afterwards.
Result<OperationResult> Client::ProbeStrategies(
    const Context& ctx, const std::function<void(const StrategyResult&)>& on_result) {
  Call call(impl_, ctx);
  if (call.error()) return Fail(*call.error());
  std::unique_ptr<grpc::ClientReader<v1::StrategyResult>> reader =
      call.stub()->ProbeStrategies(call.context(), v1::ProbeStrategiesRequest());
  v1::StrategyResult msg;
  while (reader->Read(&msg)) {
    // An empty callback is allowed; the messages are still read, since the final status comes only
    // after the last one.
    if (on_result) on_result(FromWire(msg));
  }
  const grpc::Status status = reader->Finish();
  // The service refuses a probe it cannot run with FAILED_PRECONDITION and its reason.
  if (status.error_code() == grpc::StatusCode::FAILED_PRECONDITION) {
    return OperationResult{.success = false, .error_message = status.error_message()};
  }
  // Other failures, including the caller's cancellation, are errors of the call and not refusals.
  if (!status.ok()) return Fail(call.Failed(status));
  return OperationResult{.success = true, .error_message = {}};
}

Result<> Client::Shutdown(const Context& ctx) {
  auto resp = Unary<v1::ShutdownResponse>(impl_, ctx, [](auto* stub, auto* c, auto* r) {
    return stub->Shutdown(c, v1::ShutdownRequest(), r);
  });
  if (!resp) return Fail(resp.error());
  return Ok();
}

Result<std::unique_ptr<Client>> Connect(int port, std::string_view token) {
  const std::string target = fmt::format("127.0.0.1:{}", port);
  // A loopback connection never goes through an HTTP proxy named in the environment.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel) return Failf("ipc: connect to {}: cannot create the channel", target);
  auto impl = std::make_shared<Client::Impl>();
  impl->authorization = fmt::format("{}{}", kBearerPrefix, token);
  // NewStub takes its own share of the channel, so it has to run before the channel is moved away
  // on the next line.
  impl->stub = v1::OrvelService::NewStub(channel);
  impl->channel = std::move(channel);
  // Uses new directly because the constructor is private: this function is a friend, but
  // std::make_unique is not.
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

// Each step stops the sequence with its own error text, and the port is tried only after the file
// has been accepted and its token checked. An empty token is tested before a malformed one so that
// the two cases read differently.
Result<std::unique_ptr<Client>> DiscoverAndConnect(const std::filesystem::path& base_dir) {
  const std::filesystem::path path = base_dir / kServiceFileName;
  // Only a file that the service (or this user, in development) made and nobody else can change.
  Result<std::string> text = ReadServiceFile(base_dir);
  if (!text) return Fail(text.error());
  Result<ServiceInfo> info = ParseServiceInfo(*text);
  if (!info) return Fail(Wrap("ipc: parse service.json", info.error()));
  if (info->token.empty()) return Failf("ipc: {}: no token", kServiceFileName);
  if (!WellFormedToken(info->token)) return Failf("ipc: {}: malformed token", kServiceFileName);
  if (auto probe = ProbeLoopbackPort(info->grpc_port, kProbeTimeout); !probe) {
    std::error_code ignored;
    // Failure to delete is ignored, because the caller gets the stale-file error either way.
    std::filesystem::remove(path, ignored);
    return Failf("ipc: stale service.json (port {} unreachable): {}", info->grpc_port,
                 probe.error());
  }
  return Connect(static_cast<int>(info->grpc_port), info->token);
}

}  // namespace orvel::ipc
