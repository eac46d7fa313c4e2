// A program of ours started by a Windows test, with a data folder of its own (ORVEL_DATA_DIR):
// its standard error is kept, and it is ended when the object goes if it still runs.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "process/child_process.h"

namespace orvel::wintest {

class ProgramUnderTest {
 public:
  ProgramUnderTest(const std::filesystem::path& exe, std::vector<std::string> args,
                   const std::filesystem::path& data_dir,
                   std::optional<std::filesystem::path> working_dir = std::nullopt) {
    process::Options options;
    options.executable = exe;
    options.args = std::move(args);
    options.working_dir = std::move(working_dir);
    options.extra_env = {{"ORVEL_DATA_DIR", data_dir.string()}};
    options.on_stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      stderr_ += std::string(line) + "\n";
    };
    auto child = process::ChildProcess::Start(std::move(options));
    EXPECT_TRUE(child) << exe.string() << ": " << child.error().message();
    if (child) child_ = std::move(*child);
  }
  ~ProgramUnderTest() {
    if (child_ && !child_->Finished()) (void)child_->Terminate();
  }
  ProgramUnderTest(const ProgramUnderTest&) = delete;
  ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;

  bool started() const { return child_ != nullptr; }
  DWORD pid() const { return static_cast<DWORD>(child_->Pid()); }
  process::ChildProcess& child() { return *child_; }
  process::ChildProcess* operator->() const { return child_.get(); }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

 private:
  std::unique_ptr<process::ChildProcess> child_;
  std::mutex mu_;
  std::string stderr_;
};

}  // namespace orvel::wintest
