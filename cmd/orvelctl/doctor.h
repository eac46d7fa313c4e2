// orvelctl doctor: what a user who asks for help can read out of the service's side of the machine.
// One line per check, "ok" or "FAIL" and why; nothing is changed (no file is written, removed or
// mended, and the service is only asked for its status).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvel::ctl {

struct DoctorCheck {
  std::string name;  // "data folder", "service.json", "token", "service", "engines", "tun", "logs"
  bool ok = false;
  std::string detail;
};

struct DoctorOptions {
  std::filesystem::path base_dir;  // the data directory
  // Where the outside programs must be: the service's own folder. Unset: the platform finds it
  // (Windows: the service's program path from the service manager, else orvelctl's own folder;
  // Linux: orvelctl's own folder, which the package shares with the service).
  std::optional<std::filesystem::path> engine_dir;
  std::chrono::milliseconds call_deadline{5000};
};

// Runs every check in the order above. A check that depends on an earlier one that failed says
// so instead of guessing.
std::vector<DoctorCheck> RunDoctor(const DoctorOptions& options);

// Prints the checks (one line each, or one JSON object per line) and returns the exit code: 0
// when every check is ok, else 1.
int PrintDoctor(const std::vector<DoctorCheck>& checks, bool as_json);

// --- Parts shared with the platform files ---

// The data folder's rights as this platform wants them: a folder (no link), and nobody but the
// service's account and administrators may write into it, its logs or its private folder.
DoctorCheck CheckDataFolderRights(const std::filesystem::path& base_dir);
// The folder of the service's program (see DoctorOptions::engine_dir).
std::optional<std::filesystem::path> ServiceProgramDir();
// The TUN device or adapter, given whether the tunnel runs (std::nullopt: unknown).
DoctorCheck CheckTun(std::optional<bool> tunnel_running);

// The newest ERROR line of the log files directly in `log_dir` ("*.log"), as "<file>: <line>";
// std::nullopt when there is none. Lines are compared by their time text, which all programs
// write in the machine's local time.
struct LastFailure {
  std::string file;
  std::string time;  // the line's time text
  std::string line;  // the whole line (tabs as written)
};
std::optional<LastFailure> FindLastFailure(const std::filesystem::path& log_dir,
                                           std::string* problem);

}  // namespace orvel::ctl
