// Test doubles for App: the service client, the shell, and a shared journal
// that records shell events and service calls in the order they happen.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell.h"
#include "app/turbo.h"
#include "base/bounded_queue.h"
#include "base/context.h"
#include "ipc/vpn_client.h"
#include "ipc/wire_time.h"
#include "support/journal.h"
#include "support/wait.h"

namespace orvel::app::testing {

using test::Journal;
using test::WaitUntil;

// These fakes stand between App and the outside world, so a test can script the answers App gets
// and then read back what App did. Each call is stored under the fake's own mutex and also written
// to a journal as an "event ..." or "call ..." line. Give both fakes the same journal to compare
// the order of shell events with service calls. Hooks and failure flags choose the answers, while
// pushed status messages travel through a queue to whichever stream is reading. The accessors
// return copies, so a test can inspect them while App's threads keep running.
struct Event {
  std::string name;
  nlohmann::json payload;
};

class FakeShell final : public Shell {
 public:
  // Without an argument each fake gets a journal of its own, so ordering between shell and client
  // shows only when the test passes one shared journal to both.
  explicit FakeShell(std::shared_ptr<Journal> journal = std::make_shared<Journal>())
      : journal_(std::move(journal)) {}

  void EmitEvent(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(Event{std::string(name), payload});
    // The journal line is added while mu_ is still held, so concurrent events appear in the
    // journal in the same order as in events_.
    journal_->Add("event " + std::string(name) + " " + payload.dump());
  }
  Result<std::filesystem::path> SaveFileDialog(const SaveDialogOptions& options) override {
    std::lock_guard lock(mu_);
    // The options are kept even when save_answer is a failure, so a test can check what was asked
    // whatever the answer.
    dialogs_.push_back(options);
    return save_answer;
  }
  Result<> OpenURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
    return Ok();
  }
  void ShowWindow() override {}
  void SetAlwaysOnTop(bool) override {}
  // Any question is answered with false, so code that asks first takes its "no" branch.
  bool AskQuestion(const std::string&, const std::string&) override { return false; }
  void Quit() override {}

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> EventsNamed(const std::string& name) const {
    std::vector<Event> out;
    // Events() locks and returns a copy, so this loop runs without mu_. Taking the lock here as
    // well would deadlock, because the mutex is not recursive.
    for (auto& e : Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::vector<std::string> Urls() const {
    std::lock_guard lock(mu_);
    return urls_;
  }
  std::vector<SaveDialogOptions> Dialogs() const {
    std::lock_guard lock(mu_);
    return dialogs_;
  }

  // A success holding an empty path, which stands for a cancelled dialog. Set a real path or an
  // error before the call that opens the dialog.
  Result<std::filesystem::path> save_answer = std::filesystem::path();

 private:
  std::shared_ptr<Journal> journal_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> urls_;
  std::vector<SaveDialogOptions> dialogs_;
};

// A service client whose answers the test sets and whose status stream the test feeds.
class FakeClient final : public ipc::VPNClient {
 public:
  explicit FakeClient(std::shared_ptr<Journal> journal = std::make_shared<Journal>())
      : journal_(std::move(journal)) {}

  Result<> Close() override {
    Record("Close");
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      // The hook is copied under the lock and run after it is released, so it may call Calls() or
      // a setter on this client without deadlocking. The other hooks follow the same pattern.
      hook = on_close;
    }
    if (hook) hook();
    // Set only after the hook returns, so a hook that blocks keeps the client in a state where
    // Close is recorded but closed is still false.
    closed = true;
    return Ok();
  }
  Result<ipc::OperationResult> ConnectVPN(const Context& ctx) override {
    Record("ConnectVPN");
    std::function<Result<ipc::OperationResult>(const Context&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_connect;
    }
    // A hook decides the whole answer and can wait on ctx. fail_calls has no effect on this
    // method.
    if (hook) return hook(ctx);
    return ipc::OperationResult{true, ""};
  }
  Result<FullTunnel> DisableFullTunnel(const Context&) override {
    Record("DisableFullTunnel");
    // Checked after Record, so a call that fails still shows up in Calls() and in the journal.
    if (fail_calls) return Failf("rpc error: code = Unavailable desc = gone");
    return FullTunnel{};
  }
  Result<bool> Disconnect(const Context&) override {
    Record("Disconnect");
    if (fail_calls) return Failf("rpc error: code = Unavailable desc = gone");
    return true;
  }
  Result<FullTunnel> EnableFullTunnel(const Context&,
                                      std::chrono::system_clock::time_point end) override {
    // Cut to whole seconds, and the answer is built from the cut value. An end 1700000000.9 s
    // after the epoch is recorded as "EnableFullTunnel 1700000000" and comes back without the
    // fraction.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(end.time_since_epoch()).count();
    Record("EnableFullTunnel " + std::to_string(seconds));
    if (fail_calls) return Failf("rpc error: code = Unavailable desc = gone");
    return FullTunnel{.Enabled = true, .EndTime = ipc::FromUnixSeconds(seconds)};
  }
  Result<FullTunnel> QueryFullTunnel(const Context&) override {
    Record("QueryFullTunnel");
    return FullTunnel{};
  }
  Result<ipc::OperationResult> Reconnect(const Context&) override {
    Record("Reconnect");
    if (fail_calls) return Failf("rpc error: code = Unavailable desc = gone");
    return ipc::OperationResult{true, ""};
  }
  Result<ipc::OperationResult> SetMode(const Context&, const std::string& mode) override {
    Record("SetMode " + mode);
    return ipc::OperationResult{true, ""};
  }
  Result<> Shutdown(const Context&) override {
    Record("Shutdown");
    return Ok();
  }
  using ProbeHook = std::function<Result<ipc::OperationResult>(
      const Context&, const std::function<void(const StrategyResult&)>&)>;
  Result<ipc::OperationResult> ProbeStrategies(
      const Context& ctx, const std::function<void(const StrategyResult&)>& on_result) override {
    Record("ProbeStrategies");
    ProbeHook hook;
    {
      std::lock_guard lock(mu_);
      hook = on_probe;
    }
    // The hook receives on_result too, so it can report strategies one by one before it returns
    // the final result.
    if (hook) return hook(ctx, on_result);
    return ipc::OperationResult{true, ""};
  }
  void SetOnProbe(ProbeHook hook) {
    std::lock_guard lock(mu_);
    on_probe = std::move(hook);
  }

  // A stream holds no messages itself: it reads the client's single queue. A message pushed while
  // no stream is open waits for the next one, and two open streams would share the messages
  // between them. The owner is a raw pointer, so the client must outlive its streams.
  class Stream final : public ipc::StatusStream {
   public:
    Stream(FakeClient* owner, Context ctx) : owner_(owner), ctx_(std::move(ctx)) {}
    Result<StatusUpdate> Recv() override {
      // Two levels of emptiness are told apart here. An empty outer value means Pop gave up under
      // ctx_ and becomes Canceled; an empty inner value is the marker from BreakStream and becomes
      // Unavailable.
      auto item = owner_->messages_.Pop(ctx_);
      if (!item) return Failf("rpc error: code = Canceled desc = context canceled");
      if (!*item) return Failf("rpc error: code = Unavailable desc = stream broken");
      return **item;
    }

   private:
    FakeClient* owner_;
    Context ctx_;
  };

  Result<std::unique_ptr<ipc::StatusStream>> StreamStatus(const Context& ctx) override {
    Record("StreamStatus");
    // Counted before fail_stream_open is looked at, so refused attempts count too, which lets a
    // test follow retries.
    ++stream_opens;
    {
      std::lock_guard lock(mu_);
      stream_contexts_.push_back(ctx);
    }
    if (fail_stream_open) return Failf("rpc error: code = Unavailable desc = connection refused");
    return std::unique_ptr<ipc::StatusStream>(std::make_unique<Stream>(this, ctx));
  }

  // Delivers a status message to the open stream.
  void Push(StatusUpdate message) { messages_.TryPush(std::move(message)); }
  // Makes the stream's next Recv fail as when the connection breaks.
  void BreakStream() { messages_.TryPush(std::nullopt); }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int CountCalls(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : Calls()) {
      // rfind with position 0 matches only at the start. "SetMode" therefore counts "SetMode x"
      // for any mode, and "Connect" counts "ConnectVPN" but not "Disconnect".
      if (c.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
  std::vector<Context> StreamContexts() const {
    std::lock_guard lock(mu_);
    return stream_contexts_;
  }
  void SetOnConnect(std::function<Result<ipc::OperationResult>(const Context&)> hook) {
    std::lock_guard lock(mu_);
    on_connect = std::move(hook);
  }
  // Runs inside Close, before the client counts as closed.
  void SetOnClose(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_close = std::move(hook);
  }

  // These are atomic because they are read and written without mu_, possibly from different
  // threads.
  std::atomic<bool> closed{false};
  std::atomic<bool> fail_calls{false};
  std::atomic<bool> fail_stream_open{false};
  std::atomic<int> stream_opens{0};

 private:
  // Takes mu_ itself, so callers must not hold it.
  void Record(const std::string& call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    journal_->Add("call " + call);
  }

  std::shared_ptr<Journal> journal_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<Context> stream_contexts_;
  std::function<Result<ipc::OperationResult>(const Context&)> on_connect;
  std::function<void()> on_close;
  ProbeHook on_probe;
  // An element without a value is the break marker, queued behind earlier messages, so the stream
  // delivers those before it fails.
  BoundedQueue<std::optional<StatusUpdate>> messages_{100};
};

}  // namespace orvel::app::testing
