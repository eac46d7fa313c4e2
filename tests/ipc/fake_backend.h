// The control-channel tests' scripted tunnel backend.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/backend.h"

namespace orvel::ipc::testing {

using namespace std::chrono_literals;

// A tunnel backend whose answers the test sets and whose calls it can inspect.
class FakeBackend final : public TunnelBackend {
 public:
  ~FakeBackend() override { board_->Close(); }

  Result<> Connect(const Context& ctx) override {
    std::unique_lock lock(mu_);
    ++connect_calls;
    connect_ctx_background = !ctx.Cancellable() && !ctx.Deadline();
    cv_.notify_all();
    cv_.wait(lock, [&] { return !connect_gate_closed_; });
    return connect_result;
  }
  Result<> Disconnect() override {
    std::lock_guard lock(mu_);
    ++disconnect_calls;
    return disconnect_result;
  }
  Result<> SetMode(const std::string& mode) override {
    std::lock_guard lock(mu_);
    last_mode = mode;
    return set_mode_result;
  }
  FullTunnel EnableFullTunnel(std::chrono::system_clock::time_point end) override {
    std::lock_guard lock(mu_);
    last_enable_end = end;
    return enable_result;
  }
  FullTunnel DisableFullTunnel() override {
    std::lock_guard lock(mu_);
    ++disable_calls;
    return disable_result;
  }
  FullTunnel QueryFullTunnel() override {
    std::lock_guard lock(mu_);
    ++query_calls;
    return query_result;
  }
  StatusUpdate CurrentStatus() override {
    std::lock_guard lock(mu_);
    return current;
  }
  Result<> Reconnect() override {
    std::lock_guard lock(mu_);
    ++reconnect_calls;
    return reconnect_result;
  }
  std::shared_ptr<StatusBoard> Board() override { return board_; }
  // Hands out probe_results one by one, then answers probe_result.
  Result<> ProbeStrategies(const Context&,
                           const std::function<void(const StrategyResult&)>& on_result) override {
    std::vector<StrategyResult> results;
    Result<> answer;
    {
      std::lock_guard lock(mu_);
      ++probe_calls;
      results = probe_results;
      answer = probe_result;
    }
    for (const StrategyResult& r : results) on_result(r);
    return answer;
  }

  // Publishes a snapshot as the service does on every change.
  void Publish(StatusUpdate update) { board_->Publish(std::move(update)); }

  // While closed, Connect blocks after recording the call.
  void CloseConnectGate() {
    std::lock_guard lock(mu_);
    connect_gate_closed_ = true;
  }
  void OpenConnectGate() {
    {
      std::lock_guard lock(mu_);
      connect_gate_closed_ = false;
    }
    cv_.notify_all();
  }
  // Waits until Connect has been entered `n` times.
  bool WaitForConnectCalls(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return connect_calls >= n; });
  }

  // Everything below is guarded by mu() when the server may run at the same time.
  std::mutex& mu() { return mu_; }
  Result<> connect_result;
  Result<> disconnect_result;
  Result<> set_mode_result;
  Result<> reconnect_result;
  Result<> probe_result;
  std::vector<StrategyResult> probe_results;
  int probe_calls = 0;
  FullTunnel enable_result;
  FullTunnel disable_result;
  FullTunnel query_result;
  StatusUpdate current;
  int connect_calls = 0;
  bool connect_ctx_background = false;
  int disconnect_calls = 0;
  int reconnect_calls = 0;
  int disable_calls = 0;
  int query_calls = 0;
  std::optional<std::string> last_mode;
  std::optional<std::chrono::system_clock::time_point> last_enable_end;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool connect_gate_closed_ = false;
  std::shared_ptr<StatusBoard> board_ = std::make_shared<StatusBoard>();
};

}  // namespace orvel::ipc::testing
