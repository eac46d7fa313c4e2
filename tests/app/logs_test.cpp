// Exporting the logs into a password-protected archive (checked with 7z) and emptying them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string_view>
#include <utility>

#include "app_fixture.h"
#include "logexport/logexport.h"
#include "support/planted_links.h"

// Reading one chosen directory fails part-way: after its first entry the next read reports EIO,
// as a failing disk or network folder does. Every other directory reads normally.
namespace read_failure {
// These tests drive App's log export and clearing on real folders and judge the results from
// outside: archives are listed and unpacked with the 7z program, and cleared files are measured on
// disk. The fake shell supplies the save path and records the folder that gets opened. To make a
// directory listing break part-way, this program defines its own readdir, which passes calls on
// until a test arms it for one folder. This mutex guards the armed state, since any thread may
// read a directory.
std::mutex mu;
std::optional<std::pair<dev_t, ino_t>> target;  // the directory to fail, until it is opened
DIR* failing = nullptr;                         // the open stream whose next read fails

// The folder is remembered by device and inode, because readdir gets an open stream and not a
// path. Each call arms a single failure.
void Arm(const std::filesystem::path& dir) {
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  std::lock_guard lock(mu);
  target = std::make_pair(st.st_dev, st.st_ino);
}
}  // namespace read_failure

// A readdir defined in the program is found before the C library's, so directory reads that go
// through the dynamic symbol arrive here, including those made by the standard filesystem library.
extern "C" struct dirent* readdir(DIR* dir) {
  using ReadDir = struct dirent* (*)(DIR*);
  // RTLD_NEXT finds the next definition after this one, the real function. Calling readdir by name
  // would recurse.
  static const auto real = reinterpret_cast<ReadDir>(dlsym(RTLD_NEXT, "readdir"));
  std::lock_guard lock(read_failure::mu);
  if (dir == read_failure::failing) {
    // Cleared before returning, so the failure happens once and a later stream at the same address
    // reads normally.
    read_failure::failing = nullptr;
    // readdir returns null both at the end and on an error; only errno tells the caller which it
    // was.
    errno = EIO;
    return nullptr;
  }
  struct dirent* entry = real(dir);
  struct stat st {};
  // "." and ".." do not count as the first entry, so the caller has already received one real name
  // when the read fails. With a.log to d.log in the folder, one of them is returned and the next
  // read gives EIO.
  if (entry != nullptr && read_failure::target && fstat(dirfd(dir), &st) == 0 &&
      std::make_pair(st.st_dev, st.st_ino) == *read_failure::target &&
      std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") {
    // The trigger moves from the folder to this one stream, so another listing of the same folder
    // is not affected.
    read_failure::target.reset();
    read_failure::failing = dir;
  }
  return entry;
}

namespace orvel::app::testing {
namespace {

using nlohmann::json;

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs the command through the shell with its error output merged in, so a failed check can print
// what the tool said. The status stays -1 if the pipe cannot be opened.
CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  // This is the wait status, not the plain exit code; 0 still means a normal exit with code 0.
  result.status = pclose(pipe);
  return result;
}

// The entries of an archive as 7z describes them (7z l -slt), in archive order.
std::vector<std::map<std::string, std::string>> ListArchive(const std::filesystem::path& zip) {
  const auto listed = RunCommand("7z l -slt '" + zip.string() + "'");
  EXPECT_EQ(listed.status, 0) << listed.output;
  std::vector<std::map<std::string, std::string>> entries;
  // The lines above this marker describe the archive itself. The marker is ten dashes and a
  // newline, hence the 11 skipped below; without it the list stays empty.
  const auto start = listed.output.find("----------\n");
  std::istringstream in(start == std::string::npos ? "" : listed.output.substr(start + 11));
  std::string line;
  std::map<std::string, std::string> current;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (!current.empty()) entries.push_back(current);
      current.clear();
      continue;
    }
    // "Path = ui.log" has the separator at 4, giving the key "Path" and, from index 7, the value
    // "ui.log".
    const auto eq = line.find(" = ");
    if (eq != std::string::npos) current[line.substr(0, eq)] = line.substr(eq + 3);
  }
  // Keeps the last entry when the output does not end in a blank line.
  if (!current.empty()) entries.push_back(current);
  return entries;
}

// Makes log-like text that is the same for the same seed on every run, so content can be compared
// after unpacking. Unsigned overflow wraps by definition, and the final resize cuts the last line
// to reach the exact size.
std::string Pseudorandom(std::size_t size, unsigned seed) {
  std::string text;
  text.reserve(size);
  unsigned x = seed;
  while (text.size() < size) {
    x = x * 1103515245u + 12345u;
    text += fmt::format("{} level=info component=ui msg=\"line {}\"\n", x % 100000, x % 977);
  }
  text.resize(size);
  return text;
}

class LogsTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    log_dir_ = store_->LogDir();
    out_dir_ = dir_ / "out";
    std::filesystem::create_directories(out_dir_);
    // No file manager on the session bus: OpenFolder falls back to the shell's opener.
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Left without a value when the variable was not set, so that TearDown removes it again
    // instead of leaving it set to an empty string.
    if (old != nullptr) saved_bus_ = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  }
  void TearDown() override {
    if (saved_bus_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    AppFixture::TearDown();
  }

  std::filesystem::path log_dir_;
  std::filesystem::path out_dir_;
  std::optional<std::string> saved_bus_;
};

TEST_F(LogsTest, ExportWritesAnEncryptedArchiveThatOpensWithThePasswordEntry) {
  const std::map<std::string, std::string> logs = {
      {"service.log", Pseudorandom(300000, 1)},
      {"ui.log", Pseudorandom(5000, 2)},
      {"ui-2024-05-01T00-00-00.000.log", Pseudorandom(70000, 3)},
      {"empty.log", ""},
  };
  for (const auto& [name, content] : logs) WriteFile(log_dir_ / name, content);
  // These three must be left out: a name that does not end in ".log", another extension, and a
  // directory whose name does end in ".log".
  WriteFile(log_dir_ / "singbox.log.1.gz", "not a log");
  WriteFile(log_dir_ / "notes.txt", "not a log");
  std::filesystem::create_directories(log_dir_ / "folder.log");

  app_->Startup(shell_.get());
  shell_->save_answer = out_dir_ / "logs.zip";
  const json answer = app_->ExportLogs();
  EXPECT_EQ(answer, (json{{"success", true}, {"filePath", (out_dir_ / "logs.zip").string()}}));

  ASSERT_EQ(shell_->Dialogs().size(), 1u);
  const auto dialog = shell_->Dialogs()[0];
  EXPECT_EQ(dialog.title, "Save logs");
  EXPECT_EQ(dialog.default_directory.filename(), "Downloads");
  EXPECT_TRUE(
      std::regex_match(dialog.default_filename, std::regex(R"(orvel_logs_linux_\d{10}\.zip)")))
      << dialog.default_filename;
  EXPECT_EQ(dialog.filter_display_name, "ZIP Archives");
  EXPECT_EQ(dialog.filter_pattern, "*.zip");
  // The folder was opened through the shell's opener (no file manager on the bus).
  EXPECT_EQ(shell_->Urls(), (std::vector<std::string>{logexport::FileURL(out_dir_)}));

  const auto entries = ListArchive(out_dir_ / "logs.zip");
  // Four logs, the empty one among them, plus the entry that carries the password.
  ASSERT_EQ(entries.size(), 5u);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.at("Path"));
  const std::string entry_name = names.back();
  names.pop_back();
  // The logs are in byte order of their names: '-' sorts before '.', so the dated ui file precedes
  // "ui.log".
  EXPECT_EQ(names, (std::vector<std::string>{"empty.log", "service.log",
                                             "ui-2024-05-01T00-00-00.000.log", "ui.log"}));
  // The bound i + 1 < size stops before the last entry, which is the password entry and follows
  // other rules.
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].at("Path"));
    EXPECT_EQ(entries[i].at("Encrypted"), "+");
    EXPECT_EQ(entries[i].at("Method"), "AES-256 Deflate");
    EXPECT_EQ(entries[i].at("Size"), std::to_string(logs.at(entries[i].at("Path")).size()));
  }
  // The password entry: 10 characters a-z 0-9, empty, stored, not encrypted.
  EXPECT_TRUE(std::regex_match(entry_name, std::regex("[a-z0-9]{10}"))) << entry_name;
  EXPECT_EQ(entries.back().at("Encrypted"), "-");
  EXPECT_EQ(entries.back().at("Size"), "0");
  EXPECT_EQ(entries.back().at("Method"), "Store");

  // The password is the first three and last three characters of the ten: "abc1234xyz" would give
  // "abcxyz". It is worked out by hand here, so the test does not lean on the library's own
  // helper.
  const std::string password = entry_name.substr(0, 3) + entry_name.substr(7, 3);
  const auto extract_dir = dir_ / "extracted";
  const auto wrong = RunCommand("7z x -y -p'wrongpw' -o'" + (dir_ / "wrong").string() + "' '" +
                                (out_dir_ / "logs.zip").string() + "' service.log");
  // Without this check, an archive that ignored its password would pass the extraction below.
  EXPECT_NE(wrong.status, 0) << "the entries open without the password";
  const auto extracted = RunCommand("7z x -y -p'" + password + "' -o'" + extract_dir.string() +
                                    "' '" + (out_dir_ / "logs.zip").string() + "'");
  ASSERT_EQ(extracted.status, 0) << extracted.output;
  for (const auto& [name, content] : logs) EXPECT_EQ(ReadFile(extract_dir / name), content) << name;

  // The password is neither answered nor logged.
  EXPECT_EQ(answer.dump().find(password), std::string::npos);
  factory_->Close();
  const std::string log_text = ReadFile(dir_ / "app-logs" / "ui.log");
  // Proves first that the export was logged at all; otherwise the two searches after it would also
  // pass on an empty log.
  EXPECT_NE(log_text.find("Logs exported to"), std::string::npos);
  EXPECT_EQ(log_text.find(password), std::string::npos);
  EXPECT_EQ(log_text.find(entry_name), std::string::npos);
}

TEST_F(LogsTest, EveryExportDrawsANewPassword) {
  WriteFile(log_dir_ / "ui.log", "one line\n");
  std::set<std::string> entry_names;
  for (int i = 0; i < 3; ++i) {
    // Calls the exporter directly, without App or a dialog, because the password is visible only
    // in its result.
    auto result = logexport::Export(log_dir_, out_dir_ / fmt::format("{}.zip", i));
    ASSERT_TRUE(result) << result.error().message();
    const auto entries = ListArchive(result->FilePath);
    ASSERT_EQ(entries.size(), 2u);
    const std::string name = entries.back().at("Path");
    EXPECT_EQ(result->Password, logexport::PasswordFromEntryName(name));
    EXPECT_EQ(result->Password.size(), 6u);
    entry_names.insert(name);
  }
  // A set drops duplicates, so a size of 3 means that all three names differed.
  EXPECT_EQ(entry_names.size(), 3u);
}

TEST_F(LogsTest, ExportFailuresAndCancel) {
  app_->Startup(shell_.get());
  shell_->save_answer = out_dir_ / "logs.zip";
  // No ".log" file in the folder.
  WriteFile(log_dir_ / "notes.txt", "x");
  EXPECT_EQ(app_->ExportLogs(),
            (json{{"success", false},
                  {"error", "logexport: no log files found in " + log_dir_.string()}}));

  // From here on a log file exists, so the answers below come from the dialog or the archive step
  // and not from an empty folder.
  WriteFile(log_dir_ / "ui.log", "x");
  shell_->save_answer = std::filesystem::path();  // cancelled
  // A cancel is not an error: the answer has no "error" key, unlike the failed dialog below.
  EXPECT_EQ(app_->ExportLogs(), (json{{"success", false}}));
  shell_->save_answer = Fail(Error("no display"));
  // The shell's own text, "no display", is replaced by a fixed message.
  EXPECT_EQ(app_->ExportLogs(), (json{{"success", false}, {"error", "save dialog failed"}}));
  EXPECT_TRUE(std::filesystem::is_empty(out_dir_));

  shell_->save_answer = dir_ / "no-such-folder" / "logs.zip";
  const json failed = app_->ExportLogs();
  EXPECT_EQ(failed["success"], false);
  // Only the start is compared, because the rest of the message depends on the system error.
  EXPECT_EQ(failed["error"].get<std::string>().rfind("logexport: create archive: ", 0), 0u)
      << failed.dump();
}

TEST_F(LogsTest, WithoutWindowTheArchiveGoesToDownloads) {
  WriteFile(log_dir_ / "ui.log", "x");
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home != nullptr ? old_home : "";
  setenv("HOME", (dir_ / "home").c_str(), 1);
  std::filesystem::create_directories(dir_ / "home" / "Downloads");
  // Startup was not called, so App has no shell to ask and has to choose the path itself.
  const json answer = app_->ExportLogs();
  // Restored before the assertion, which leaves the test at once on failure and would leak the
  // changed HOME into later tests.
  setenv("HOME", saved_home.c_str(), 1);
  ASSERT_EQ(answer["success"], true) << answer.dump();
  const std::filesystem::path written = answer["filePath"].get<std::string>();
  EXPECT_EQ(written.parent_path(), dir_ / "home" / "Downloads");
  EXPECT_TRUE(std::filesystem::exists(written));
}

TEST_F(LogsTest, NoLogDirectory) {
  app_ = App::NewApp(logger_, dir_ / "data", store_, "");
  EXPECT_EQ(app_->ExportLogs(),
            (json{{"success", false}, {"error", "log directory not configured"}}));
  EXPECT_EQ(app_->ClearLogs(),
            (json{{"success", false}, {"error", "log directory not configured"}}));
}

TEST_F(LogsTest, ClearLogsCutsEveryFileAndCountsThem) {
  // An empty folder is a success with count 0, not an error.
  EXPECT_EQ(app_->ClearLogs(), (json{{"success", true}, {"count", 0}}));
  WriteFile(log_dir_ / "ui.log", "abc");
  WriteFile(log_dir_ / "service.log", "defg");
  WriteFile(log_dir_ / "service-old.log.gz", "zz");
  std::filesystem::create_directories(log_dir_ / "sub");
  WriteFile(log_dir_ / "sub" / "inner.log", "keep");
  // Clearing reaches further than export: the ".log.gz" file is cut too, giving 3. The subfolder
  // is neither entered nor counted.
  EXPECT_EQ(app_->ClearLogs(), (json{{"success", true}, {"count", 3}}));
  EXPECT_EQ(std::filesystem::file_size(log_dir_ / "ui.log"), 0u);
  EXPECT_EQ(std::filesystem::file_size(log_dir_ / "service.log"), 0u);
  EXPECT_EQ(std::filesystem::file_size(log_dir_ / "service-old.log.gz"), 0u);
  EXPECT_EQ(ReadFile(log_dir_ / "sub" / "inner.log"), "keep");

  std::filesystem::remove_all(log_dir_);
  // A plain file in place of the folder makes opening it as a directory fail for any user, while
  // removed permissions would not stop root.
  WriteFile(log_dir_, "a file, not a folder");
  EXPECT_EQ(app_->ClearLogs(),
            (json{{"success", false}, {"error", "failed to read log directory"}}));
}

// A directory that fails while it is being read is reported in the answer, like one that cannot
// be opened, instead of ending the program with an exception from the listing.
TEST_F(LogsTest, ADirectoryReadErrorIsAnsweredNotThrown) {
  app_->Startup(shell_.get());
  shell_->save_answer = out_dir_ / "logs.zip";
  // Both calls walk the same folder but report the failure with different texts, so each row
  // brings its own check.
  struct Case {
    const char* name;
    std::function<json()> call;
    std::function<void(const json&)> check;
  } cases[] = {
      {"ClearLogs", [&] { return app_->ClearLogs(); },
       [&](const json& answer) {
         EXPECT_EQ(answer, (json{{"success", false}, {"error", "failed to read log directory"}}));
       }},
      {"ExportLogs", [&] { return app_->ExportLogs(); },
       [&](const json& answer) {
         EXPECT_EQ(answer["success"], false);
         EXPECT_EQ(answer.value("error", "").rfind("logexport: glob: ", 0), 0u) << answer.dump();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"a.log", "b.log", "c.log", "d.log"}) WriteFile(log_dir_ / name, "x");
    // Armed anew for each row, since a failure is used up by the first listing. The files are
    // written before this.
    read_failure::Arm(log_dir_);
    json answer;
    EXPECT_NO_THROW(answer = c.call());
    c.check(answer);
    // A half-read listing does nothing: no file was cut, no archive was left.
    for (const char* name : {"a.log", "b.log", "c.log", "d.log"}) {
      EXPECT_EQ(ReadFile(log_dir_ / name), "x") << name;
    }
    EXPECT_FALSE(std::filesystem::exists(out_dir_ / "logs.zip"));
  }
  // With the failure used up, the same folder clears normally and all four files count, so the
  // errors above came from the broken read alone.
  EXPECT_EQ(app_->ClearLogs(), (json{{"success", true}, {"count", 4}}));
}

// Links that another user planted in the shared log folder: Clear logs never cuts their target
// and export never packs it (another user's ~/.ssh, say); the real log files of both folders, the
// shared one and this user's own, are still cut and packed.
class LogsSecurityTest : public LogsTest {
 protected:
  void SetUp() override {
    LogsTest::SetUp();
    own_dir_ = dir_ / "own-logs";
    std::filesystem::create_directories(own_dir_);
    // App now has two log folders, the shared one and this one, and both must be handled by a
    // single clear or export.
    app_->SetUserLogDir(own_dir_);
  }
  // One planted entry of each kind, each under a ".log" name.
  void PlantAll() {
    // Goes through the whole list of plant kinds, so a kind added to that list is covered by both
    // tests below. The kind's name keeps the file names distinct.
    for (orvel::test::Plant plant : orvel::test::kAllPlants) {
      const std::string name = std::string("planted-") + orvel::test::PlantName(plant) + ".log";
      victim_.PlantAt(log_dir_ / name, plant);
    }
  }

  std::filesystem::path own_dir_;
  orvel::test::Victim victim_;
};

TEST_F(LogsSecurityTest, ClearLogsCutsOnlyPlainFiles) {
  WriteFile(log_dir_ / "service.log", "service lines");
  WriteFile(own_dir_ / "ui.log", "ui lines");
  PlantAll();
  const json answer = app_->ClearLogs();
  // One real file from each folder makes 2; planted entries must not be counted either.
  EXPECT_EQ(answer, (json{{"success", true}, {"count", 2}}));
  // Checks the target itself, because a correct count alone would not show that nothing was
  // written through a link.
  victim_.ExpectUntouched();
  EXPECT_EQ(std::filesystem::file_size(log_dir_ / "service.log"), 0u);
  EXPECT_EQ(std::filesystem::file_size(own_dir_ / "ui.log"), 0u);
}

TEST_F(LogsSecurityTest, ExportPacksOnlyPlainFiles) {
  WriteFile(log_dir_ / "service.log", "service lines");
  WriteFile(own_dir_ / "ui.log", "ui lines");
  PlantAll();
  app_->Startup(shell_.get());
  shell_->save_answer = out_dir_ / "logs.zip";
  const json answer = app_->ExportLogs();
  ASSERT_EQ(answer["success"], true) << answer.dump();
  victim_.ExpectUntouched();

  const auto entries = ListArchive(out_dir_ / "logs.zip");
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.at("Path"));
  // The two real logs and the password entry. This has to be an assertion that stops the test, as
  // the names are indexed below.
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "service.log");
  EXPECT_EQ(names[1], "ui.log");
  // Whatever the password, no entry holds the victim's text.
  const std::string password = logexport::PasswordFromEntryName(names[2]);
  const auto unpacked = dir_ / "unpacked";
  const auto extracted = RunCommand("7z x -y -p" + password + " -o'" + unpacked.string() + "' '" +
                                    (out_dir_ / "logs.zip").string() + "'");
  ASSERT_EQ(extracted.status, 0) << extracted.output;
  // Comparing the unpacked text shows that the entries hold the real logs and not merely their
  // names.
  EXPECT_EQ(ReadFile(unpacked / "service.log"), "service lines");
  EXPECT_EQ(ReadFile(unpacked / "ui.log"), "ui lines");
}

}  // namespace
}  // namespace orvel::app::testing
