#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvel::config {

// Protects stored values so that only programs of this machine can read them. The output of
// Protect is the whole file content; Unprotect fails on anything Protect did not produce.
class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  virtual Result<std::string> Protect(std::string_view plain) = 0;
  virtual Result<std::string> Unprotect(std::string_view blob) = 0;
};

// The platform's protection for the data directory `base_dir` (Linux: authenticated encryption
// under a per-machine key file in the data directory; Windows: DPAPI, machine scope).
std::shared_ptr<SecretProtector> NewPlatformProtector(const std::filesystem::path& base_dir);

// Makes the machine's secret for `base_dir` when it has none (Linux: "secret.key", root:orvel
// 0640, made by the service at its start so that desktop programs never need to); nothing on
// Windows.
Result<> EnsureMachineSecret(const std::filesystem::path& base_dir);

}  // namespace orvel::config
