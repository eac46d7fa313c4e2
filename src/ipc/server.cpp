#include "ipc/server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/scope_exit.h"
#include "ipc/discovery.h"
#include "ipc/wire_time.h"
#include "proto/orvel.grpc.pb.h"

namespace orvel::ipc {
namespace {

namespace v1 = ::orvel::v1;

// How often a waiting stream looks whether its call has ended. The synchronous API has no
// notification for that, so this bounds how long a cancelled or force-stopped stream lingers.
constexpr auto kStreamPollInterval = std::chrono::milliseconds(100);
// How long Stop lets running calls finish before it cancels them.
constexpr auto kGracefulStopLimit = std::chrono::seconds(1);

v1::StatusUpdate ToWire(const StatusUpdate& s) {
  v1::StatusUpdate out;
  out.set_state(static_cast<v1::TunnelState>(static_cast<int>(s.State)));
  out.set_mode(s.Mode);
  out.set_full_tunnel_enabled(s.FullTunnelOn);
  out.set_full_tunnel_end_time(s.FullTunnelEnd);
  out.set_error_message(s.ErrorMessage);
  // Absent while there is nothing to say, as every zero value is.
  if (!(s.Strategy == StrategyStatus{})) {
    v1::StrategyStatus* strategy = out.mutable_strategy();
    strategy->set_title(s.Strategy.Title);
    strategy->set_command(s.Strategy.Command);
    strategy->set_probe(static_cast<v1::ProbeState>(static_cast<int>(s.Strategy.Probe)));
    strategy->set_probe_tried(s.Strategy.Tried);
    strategy->set_probe_total(s.Strategy.Total);
  }
  return out;
}

v1::StrategyResult ToWire(const StrategyResult& r) {
  v1::StrategyResult out;
  out.set_title(r.Title);
  out.set_passed(r.Passed);
  out.set_reason(r.Reason);
  out.set_elapsed_ms(r.ElapsedMs);
  out.set_chosen(r.Chosen);
  return out;
}

void ToWire(const FullTunnel& r, v1::FullTunnelResponse* out) {
  out->set_enabled(r.Enabled);
  out->set_end_time_unix(r.EndTime ? ToUnixSeconds(*r.EndTime) : 0);
}

grpc::Status SendFailed() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "send: stream closed");
}

grpc::Status Unauthenticated() {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or wrong token");
}

}  // namespace

// The status stream is served by gRPC's callback API, so an open stream costs no thread and no
// wake-up while nothing changes; the other calls use the synchronous API.
using ServiceBase = v1::OrvelService::WithCallbackMethod_StreamStatus<v1::OrvelService::Service>;

class Server::Impl final : public ServiceBase {
 public:
  Impl(TunnelBackend* svc, logger::Factory* log_fact, logger::LoggerPtr logger)
      : svc_(svc), log_fact_(log_fact), logger_(std::move(logger)) {}

  ~Impl() override { Stop(); }

  Result<> Start(const std::filesystem::path& base_dir) {
    if (grpc_srv_) return Failf("grpc: server already started");
    board_ = svc_->Board();
    if (!board_) return Failf("grpc: the service has no status board");
    // Never served without a token: a caller proves with it that it could read service.json.
    auto token = NewToken();
    if (!token) return Fail(Wrap("grpc: token", token.error()));
    token_ = std::move(*token);
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(this);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
      return Failf("grpc: listen: cannot bind 127.0.0.1:0");
    }
    grpc_srv_ = std::move(server);
    port_.store(port);
    base_dir_ = base_dir;
    logger_->Infof("Listening on port {}", port);

    const ServiceInfo info{.grpc_port = port, .pid = CurrentProcessId(), .token = token_};
    if (auto written = WriteServiceFile(base_dir_, EncodeServiceInfo(info)); !written) {
      logger_->Warnf("Failed to write service.json: {}", written.error());
    }

    // The serving task: gRPC serves on its own threads; this one ends when the server has stopped.
    serve_thread_ = std::thread([this] { grpc_srv_->Wait(); });
    return Ok();
  }

  void Stop() {
    if (!grpc_srv_ || stopped_) return;
    stopped_ = true;
    // Graceful first; running calls, streams included, are cancelled once the limit passes.
    grpc_srv_->Shutdown(std::chrono::system_clock::now() + kGracefulStopLimit);
    if (serve_thread_.joinable()) serve_thread_.join();

    if (base_dir_.empty()) return;
    std::error_code ec;
    const auto path = base_dir_ / kServiceFileName;
    std::filesystem::remove(path, ec);
    if (ec) {
      logger_->Warnf("Failed to remove service.json: remove {}: {}", path.string(), ec.message());
    } else {
      logger_->Info("Removed service.json");
    }
  }

  int Port() const { return port_.load(); }
  const std::string& Token() const { return token_; }

  // Whether the call carries "authorization: Bearer <token>"; a refusal is logged without any of
  // what the caller sent.
  bool Authorized(const grpc::ServerContextBase& ctx, std::string_view method) {
    const auto& metadata = ctx.client_metadata();
    const auto [first, last] = metadata.equal_range(kAuthorizationKey);
    if (first != last && std::next(first) == last &&
        BearerMatches(std::string_view(first->second.data(), first->second.size()), token_)) {
      return true;
    }
    logger_->Warnf("Refused {} from {}: missing or wrong token", method, ctx.peer());
    return false;
  }

  void SetOnShutdown(std::function<void()> on_shutdown) {
    std::lock_guard lock(on_shutdown_mu_);
    on_shutdown_ = std::move(on_shutdown);
  }

  grpc::Status Connect(grpc::ServerContext* ctx, const v1::ConnectRequest*,
                       v1::ConnectResponse* resp) override {
    if (!Authorized(*ctx, "Connect")) return Unauthenticated();
    logger_->Info("Connect requested");
    // The connection outlives this call: the service gets a context of its own.
    if (auto r = svc_->Connect(Context::Background()); !r) {
      resp->set_success(false);
      resp->set_error_message(r.error().message());
      return grpc::Status::OK;
    }
    logger_->Info("Connect completed");
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status Disconnect(grpc::ServerContext* ctx, const v1::DisconnectRequest*,
                          v1::DisconnectResponse* resp) override {
    if (!Authorized(*ctx, "Disconnect")) return Unauthenticated();
    logger_->Info("Disconnect requested");
    (void)svc_->Disconnect();
    logger_->Info("Disconnect completed");
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status SetMode(grpc::ServerContext* ctx, const v1::SetModeRequest* req,
                       v1::SetModeResponse* resp) override {
    if (!Authorized(*ctx, "SetMode")) return Unauthenticated();
    // The text is the caller's: it is logged (by the engine's manager) only once it is known to
    // be a mode of the running configuration.
    logger_->Info("SetMode requested");
    if (auto r = svc_->SetMode(req->mode()); !r) {
      resp->set_success(false);
      resp->set_error_message(r.error().message());
      return grpc::Status::OK;
    }
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status EnableFullTunnel(grpc::ServerContext* ctx, const v1::EnableFullTunnelRequest* req,
                                v1::FullTunnelResponse* resp) override {
    if (!Authorized(*ctx, "EnableFullTunnel")) return Unauthenticated();
    logger_->Infof("EnableFullTunnel requested, endTime={}", req->end_time_unix());
    ToWire(svc_->EnableFullTunnel(FromUnixSeconds(req->end_time_unix())), resp);
    return grpc::Status::OK;
  }

  grpc::Status DisableFullTunnel(grpc::ServerContext* ctx, const v1::DisableFullTunnelRequest*,
                                 v1::FullTunnelResponse* resp) override {
    if (!Authorized(*ctx, "DisableFullTunnel")) return Unauthenticated();
    ToWire(svc_->DisableFullTunnel(), resp);
    return grpc::Status::OK;
  }

  grpc::Status QueryFullTunnel(grpc::ServerContext* ctx, const v1::QueryFullTunnelRequest*,
                               v1::FullTunnelResponse* resp) override {
    if (!Authorized(*ctx, "QueryFullTunnel")) return Unauthenticated();
    ToWire(svc_->QueryFullTunnel(), resp);
    return grpc::Status::OK;
  }

  // One open status stream: the current snapshot first, then, each time the write before has gone
  // out, the newest snapshot when there is one it has not sent. The stream follows the board's
  // sequence number and holds no snapshot of its own: a slow stream skips to the newest one.
  class StatusWriter final : public grpc::ServerWriteReactor<v1::StatusUpdate> {
   public:
    StatusWriter(Impl* server, std::shared_ptr<StatusBoard> board)
        : server_(server), board_(std::move(board)) {
      // Subscribed before the first write: a publication from now on starts the next write once
      // the one under way has gone out, or at once when none is.
      wake_id_ = board_->Subscribe([this] {
        std::lock_guard lock(mu_);
        WriteNextLocked();
      });
      std::lock_guard lock(mu_);
      WriteNextLocked();
    }

    void OnWriteDone(bool ok) override {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (!ok) {
        FinishLocked(SendFailed());
        return;
      }
      WriteNextLocked();
    }

    void OnCancel() override {
      std::lock_guard lock(mu_);
      FinishLocked(grpc::Status::OK);
    }

    void OnDone() override {
      board_->Unsubscribe(wake_id_);
      server_->logger_->Debug("Status stream ended");
      delete this;
    }

   private:
    // Starts a write when none is under way and there is something this stream has not sent.
    void WriteNextLocked() {
      if (writing_ || finished_) return;
      const StatusBoard::Snapshot latest = board_->Latest();
      if (sent_first_ && latest.sequence <= seen_) return;
      // Before the service has published anything, its current status is the snapshot.
      message_ = ToWire(latest.sequence == 0 ? server_->svc_->CurrentStatus() : latest.update);
      seen_ = latest.sequence;
      sent_first_ = true;
      writing_ = true;
      StartWrite(&message_);
    }

    // Finish comes once, and no write is started after it.
    void FinishLocked(const grpc::Status& status) {
      if (finished_) return;
      finished_ = true;
      Finish(status);
    }

    Impl* const server_;
    const std::shared_ptr<StatusBoard> board_;
    std::uint64_t wake_id_ = 0;
    // Guards what follows. Held while a write or the finish is started, so that the decision and
    // the call are one step; gRPC runs the reactions on its own threads, never inside those
    // calls, but a recursive mutex keeps even that safe.
    std::recursive_mutex mu_;
    bool writing_ = false;
    bool finished_ = false;
    bool sent_first_ = false;
    std::uint64_t seen_ = 0;    // the sequence number of the last snapshot sent
    v1::StatusUpdate message_;  // the write under way
  };

  // A status stream refused before it starts: it ends at once with its status.
  class RefusedWriter final : public grpc::ServerWriteReactor<v1::StatusUpdate> {
   public:
    explicit RefusedWriter(const grpc::Status& status) { Finish(status); }
    void OnDone() override { delete this; }
  };

  grpc::ServerWriteReactor<v1::StatusUpdate>* StreamStatus(
      grpc::CallbackServerContext* ctx, const v1::StreamStatusRequest*) override {
    if (!Authorized(*ctx, "StreamStatus")) return new RefusedWriter(Unauthenticated());
    logger_->Info("StreamStatus started");
    return new StatusWriter(this, board_);
  }

  grpc::Status Reconnect(grpc::ServerContext* ctx, const v1::ReconnectRequest*,
                         v1::ReconnectResponse* resp) override {
    if (!Authorized(*ctx, "Reconnect")) return Unauthenticated();
    logger_->Info("Reconnect requested");
    // As for Connect: the new connection outlives this call.
    if (auto r = svc_->Reconnect(); !r) {
      resp->set_success(false);
      resp->set_error_message(r.error().message());
      return grpc::Status::OK;
    }
    logger_->Info("Reconnect completed");
    resp->set_success(true);
    return grpc::Status::OK;
  }

  // Runs a probe in the service and streams each result as it comes. The service calls back on
  // this call's thread; once the caller has gone, the results are no longer written, and the call
  // ends as soon as the service notices (it looks every kStreamPollInterval). A refused probe ends
  // the call with FAILED_PRECONDITION and the service's reason.
  grpc::Status ProbeStrategies(grpc::ServerContext* ctx, const v1::ProbeStrategiesRequest*,
                               grpc::ServerWriter<v1::StrategyResult>* writer) override {
    if (!Authorized(*ctx, "ProbeStrategies")) return Unauthenticated();
    logger_->Info("ProbeStrategies requested");
    auto [call_ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> over{false};
    std::thread watch([&, cancel = cancel] {
      while (!over.load()) {
        if (ctx->IsCancelled()) {
          cancel();
          return;
        }
        std::this_thread::sleep_for(kStreamPollInterval);
      }
    });
    bool write_failed = false;
    Result<> r = svc_->ProbeStrategies(call_ctx, [&](const StrategyResult& result) {
      if (write_failed) return;
      if (!writer->Write(ToWire(result))) write_failed = true;
    });
    over.store(true);
    watch.join();
    cancel();
    if (!r) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, r.error().message());
    if (write_failed) return SendFailed();
    return grpc::Status::OK;
  }

  grpc::Status StreamLogs(grpc::ServerContext* ctx, const v1::StreamLogsRequest*,
                          grpc::ServerWriter<v1::LogEntry>* writer) override {
    if (!Authorized(*ctx, "StreamLogs")) return Unauthenticated();
    logger_->Info("StreamLogs started");
    logger::Factory::Subscription sub = log_fact_->Subscribe();
    ScopeExit unsubscribe([&sub] {
      if (sub.unsubscribe) sub.unsubscribe();
    });
    while (!ctx->IsCancelled()) {
      if (!sub.queue || sub.queue->Closed()) {
        std::this_thread::sleep_for(kStreamPollInterval);
        continue;
      }
      std::optional<logger::LogEntry> entry = sub.queue->PopFor(kStreamPollInterval);
      if (!entry) continue;
      v1::LogEntry out;
      out.set_timestamp(entry->Timestamp);
      out.set_level(entry->Level);
      out.set_component(entry->Component);
      out.set_message(entry->Message);
      if (!writer->Write(out)) return SendFailed();
    }
    logger_->Debug("Log stream ended");
    return grpc::Status::OK;
  }

  grpc::Status ExportLogs(grpc::ServerContext* ctx, const v1::ExportLogsRequest*,
                          v1::ExportLogsResponse* resp) override {
    if (!Authorized(*ctx, "ExportLogs")) return Unauthenticated();
    resp->set_success(false);
    resp->set_error_message("not implemented");
    return grpc::Status::OK;
  }

  grpc::Status Shutdown(grpc::ServerContext* ctx, const v1::ShutdownRequest*,
                        v1::ShutdownResponse*) override {
    if (!Authorized(*ctx, "Shutdown")) return Unauthenticated();
    logger_->Info("Shutdown requested via gRPC");
    std::function<void()> callback;
    {
      std::lock_guard lock(on_shutdown_mu_);
      callback = on_shutdown_;
    }
    if (callback) callback();
    return grpc::Status::OK;
  }

 private:
  TunnelBackend* const svc_;
  logger::Factory* const log_fact_;
  const logger::LoggerPtr logger_;

  // Set by Start and fixed from then on; Stop runs on one thread.
  std::unique_ptr<grpc::Server> grpc_srv_;
  std::atomic<int> port_{0};
  std::string token_;
  std::filesystem::path base_dir_;
  std::thread serve_thread_;
  bool stopped_ = false;

  std::mutex on_shutdown_mu_;  // guards on_shutdown_
  std::function<void()> on_shutdown_;

  // The service's status, which every stream follows; set by Start.
  std::shared_ptr<StatusBoard> board_;
};

Server::Server(TunnelBackend* svc, logger::Factory* log_fact, logger::LoggerPtr logger)
    : impl_(std::make_unique<Impl>(svc, log_fact, std::move(logger))) {}
Server::~Server() = default;

Result<> Server::Start(const std::filesystem::path& base_dir) { return impl_->Start(base_dir); }
void Server::Stop() { impl_->Stop(); }
int Server::Port() const { return impl_->Port(); }
const std::string& Server::Token() const { return impl_->Token(); }
void Server::SetOnShutdown(std::function<void()> on_shutdown) {
  impl_->SetOnShutdown(std::move(on_shutdown));
}

}  // namespace orvel::ipc
