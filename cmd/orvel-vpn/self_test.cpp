/*
 * Runs the self-test's checks in a fixed order and turns their results into report lines and an
 * exit status. Run passes each finished Check to one local function that prints it, logs it and
 * remembers a failure, so a failed check does not keep the later ones from running. The
 * installed-service check precedes the engines check because the program path it finds decides
 * which folder is searched.
 */
#include "self_test.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/context.h"
#include "ipc/client.h"
#include "ipc/state.h"
#include "process/find_binary.h"

namespace orvel::selftest {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The engines the service starts, from its own folder.
constexpr const char* kEngines[] = {"OrvelRouting", "OrvelBypass"};
constexpr auto kStatusLimit = 5s;

Check CheckReachable(const fs::path& base_dir) {
  Check check{"service reachable", false, {}};
  auto client = ipc::DiscoverAndConnect(base_dir);
  if (!client) {
    check.detail = client.error().message();
    return check;
  }
  // The status stream's first message is the service's current status; it needs this start's
  // token like every call.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStatusLimit);
  auto stream = (*client)->StreamStatus(ctx);
  if (!stream) {
    check.detail = "status: " + stream.error().message();
    return check;
  }
  auto status = (*stream)->Recv();
  cancel();
  if (!status) {
    check.detail = "status: " + status.error().message();
    return check;
  }
  // Any state passes, a stopped tunnel or a reported error included: the check asks only whether
  // the service answers.
  check.ok = true;
  check.detail = "state " + StateString(status->State);
  if (!status->ErrorMessage.empty()) check.detail += " (" + status->ErrorMessage + ")";
  (void)(*client)->Close();
  return check;
}

Check CheckEngines(const std::optional<fs::path>& service_program) {
  Check check{"engines", false, {}};
  if (!service_program) {
    check.detail = "the service's program is unknown, so is its folder";
    return check;
  }
  const fs::path folder = service_program->parent_path();
  std::string missing;
  std::string found;
  for (const char* engine : kEngines) {
    const fs::path path = folder / process::ExecutableFileName(engine);
    std::error_code ec;
    // With the error_code overload a path that cannot be examined yields false instead of
    // throwing, so it is listed as missing.
    if (fs::is_regular_file(path, ec)) {
      found += (found.empty() ? "" : ", ") + path.string();
    } else {
      missing += (missing.empty() ? "" : ", ") + path.string();
    }
  }
  // One missing engine fails the check, and the detail then names only the missing paths.
  if (!missing.empty()) {
    check.detail = "missing beside the service: " + missing;
    return check;
  }
  check.ok = true;
  check.detail = found;
  return check;
}

}  // namespace

std::string FormatCheck(const Check& check) {
  // Padding to four columns aligns "ok" with "FAIL".
  return fmt::format("{:<4} {}: {}", check.ok ? "ok" : "FAIL", check.name, check.detail);
}

int Run(const Env& env, std::FILE* out) {
  bool all_ok = true;
  auto report = [&](Check check) {
    all_ok = all_ok && check.ok;
    std::fputs((FormatCheck(check) + "\n").c_str(), out);
    // Flushed per line, so finished results are visible while a later check still waits.
    std::fflush(out);
    env.logger->Infof("self-test: {}", FormatCheck(check));
  };
  CheckWindow(env, report);
  InstalledService service = CheckInstalledService();
  report(service.check);
  report(CheckReachable(env.base_dir));
  report(CheckEngines(service.program));
  return all_ok ? 0 : 1;
}

}  // namespace orvel::selftest
