// A program of ours started by a Windows test, with a data folder of its own (ORVEL_DATA_DIR): its
// standard error is kept, and it is ended when the object goes if it still runs.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/collected_child.h"

namespace orvel::wintest {

class ProgramUnderTest : public test::CollectedChild {
 public:
  ProgramUnderTest(const std::filesystem::path& exe, std::vector<std::string> args,
                   const std::filesystem::path& data_dir,
                   std::optional<std::filesystem::path> working_dir = std::nullopt)
      : CollectedChild(exe, std::move(args), {{"ORVEL_DATA_DIR", data_dir.string()}},
                       std::move(working_dir)) {
    EXPECT_TRUE(Started()) << StartError();
  }
  ~ProgramUnderTest() {
    if (Running()) Terminate();
  }

  DWORD WinPid() const { return static_cast<DWORD>(Pid()); }
};

}  // namespace orvel::wintest
