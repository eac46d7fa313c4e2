// Runs the stand-in routing engine directly (without the manager) for client tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "clashapi/client.h"
#include "process/child_process.h"

namespace orvel::test {

inline std::filesystem::path StandinRouting() { return ORVEL_STANDIN_ROUTING; }

// A small engine configuration: modes "normal" and "whitelist", the four full-tunnel selectors.
inline std::string SmallEngineConfig(int api_port, const std::string& log_path = "") {
  std::string log = log_path.empty() ? "" : R"("log": {"output": ")" + log_path + R"("},)";
  return "{" + log + R"(
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:)" +
         std::to_string(api_port) + R"(", "default_mode": "normal"}},
  "dns": {"rules": [{"clash_mode": "whitelist", "server": "dns-fakeip"},
                    {"clash_mode": "normal", "server": "dns-direct"}]},
  "outbounds": [
    {"tag": "direct-or-fulltunnel", "type": "selector",
     "outbounds": ["direct", "hosting-fulltunnel-urltest"], "default": "direct"},
    {"tag": "hosting-urltest", "type": "urltest", "outbounds": ["a", "b"]},
    {"tag": "direct", "type": "direct"}
  ]
})";
}

// The stand-in running with `config` on standard input; killed when this goes away.
class RunningStandin {
 public:
  explicit RunningStandin(std::string config,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
    process::Options o;
    o.executable = StandinRouting();
    o.args = {"run", "-c", "stdin"};
    o.stdin_text = std::move(config);
    o.extra_env = std::move(env);
    auto child = process::ChildProcess::Start(std::move(o));
    EXPECT_TRUE(child.has_value()) << child.error().message();
    if (child) child_ = std::move(*child);
  }
  // Waits until the control API at `base_url` answers, within a limit that only a stand-in that
  // never answers runs out of (a loaded machine can take seconds).
  bool WaitReady(const std::string& base_url) {
    clashapi::Client client(base_url);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (client.Ping(Context::Background())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  process::ChildProcess* child() { return child_.get(); }

 private:
  std::unique_ptr<process::ChildProcess> child_;
};

}  // namespace orvel::test
