/*
 * Runs the configuration store against real files in temporary directories and checks both what
 * its calls return and what they leave on disk. A key has two independent forms in the config
 * folder: a sealed one in a .enc file, encrypted with the key held in secret.key, and a plain one
 * in a .txt file. The fixture tests share one store per test for round trips, error texts and
 * damaged files. The later tests build their own stores, to race several processes, to check where
 * directories are placed, and to plant links or oversized files before the store touches them.
 * Sealing creates secret.key when it is absent while reading does not, so several tests depend on
 * whether a Write has come first.
 */
#include "config/store.h"

#include "config/data_dir.h"
#include "support/files.h"
#include "support/planted_links.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// GoogleTest builds a new fixture object for each test, so tests start with an empty directory and
// without a secret key.
class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the bodies can use store_ without
  // a null check.
  void SetUp() override {
    auto store = Store::NewStoreWithDir(dir_.path());
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
  }
  // The name includes its extension, which picks the form: "k.enc" is the sealed file and "k.txt"
  // the plain one.
  fs::path ConfigFile(std::string_view name) const { return dir_.path() / "config" / name; }

  // Declared before store_, so it is destroyed after it: the fixture lets go of the store while
  // the directory object still exists.
  TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, ValuesRoundTripInBothForms) {
  // The length 10 for the binary value takes the literal's nine characters and its closing zero
  // byte, so zero bytes both inside and at the end must survive. Without a length the string would
  // stop after "bin".
  const std::string values[] = {
      "",
      "1",
      "8.8.8.8",
      R"(["example.com","example.org"])",
      std::string("bin\0ary\xff\n", 10),
      std::string(1 << 20, 'x'),
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value.substr(0, 40));
    // The values overwrite one another under the same key. The 10-byte value follows one of 29
    // bytes, so a write that left the old tail in place would show up in the size and content
    // checks.
    ASSERT_TRUE(store_->Write("k", value));
    ASSERT_TRUE(store_->WritePlaintext("k", value));
    EXPECT_TRUE(store_->Exists("k"));
    EXPECT_TRUE(store_->ExistsPlaintext("k"));
    auto sealed = store_->Read("k");
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(*sealed, value);
    auto plain = store_->ReadPlaintext("k");
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, value);
    // The plain file holds the bytes unchanged; the sealed one does not show them.
    EXPECT_EQ(ReadFile(ConfigFile("k.txt")), value);
    std::string blob = ReadFile(ConfigFile("k.enc"));
    // Secretbox adds a 24-byte nonce and a 16-byte tag and leaves the length of the text as it is,
    // so the empty value gives a file of exactly 40 bytes.
    EXPECT_EQ(blob.size(), value.size() + 40);  // nonce and tag
    // Short values prove nothing here: an empty string is found in any blob, and a single "1" can
    // turn up in the encrypted bytes by chance.
    if (value.size() >= 4) {
      EXPECT_EQ(blob.find(value), std::string::npos);
    }
  }
}

TEST_F(StoreTest, SealingTwiceGivesDifferentFiles) {
  ASSERT_TRUE(store_->Write("k", "same"));
  std::string first = ReadFile(ConfigFile("k.enc"));
  ASSERT_TRUE(store_->Write("k", "same"));
  // The nonce has to differ for each sealing. Using one twice with the same key would let a reader
  // of both files learn how the two texts relate.
  EXPECT_NE(ReadFile(ConfigFile("k.enc")), first);
  // value_or("?") turns a failed read into a text that differs from the wanted one, so the check
  // fails without dereferencing an error.
  EXPECT_EQ(store_->Read("k").value_or("?"), "same");
}

TEST_F(StoreTest, BothFormsOfOneKeyAreSeparate) {
  ASSERT_TRUE(store_->Write("custom_dns", "x"));
  ASSERT_TRUE(store_->WritePlaintext("custom_dns", "y"));
  // Different values under one name show that neither write replaced the other form.
  EXPECT_EQ(store_->Read("custom_dns").value_or("?"), "x");
  EXPECT_EQ(store_->ReadPlaintext("custom_dns").value_or("?"), "y");

  ASSERT_TRUE(store_->Delete("custom_dns"));
  EXPECT_FALSE(store_->Exists("custom_dns"));
  EXPECT_TRUE(store_->ExistsPlaintext("custom_dns"));
  EXPECT_EQ(store_->ReadPlaintext("custom_dns").value_or("?"), "y");

  ASSERT_TRUE(store_->DeletePlaintext("custom_dns"));
  EXPECT_FALSE(store_->ExistsPlaintext("custom_dns"));
}

// Deleting a key that is not there counts as success, so callers need no check first. Reading one
// is an error, and its message names the operation, the quoted key, the path and the cause.
TEST_F(StoreTest, MissingKey) {
  EXPECT_FALSE(store_->Exists("custom_dns"));
  EXPECT_FALSE(store_->ExistsPlaintext("custom_dns"));
  EXPECT_TRUE(store_->Delete("custom_dns"));
  EXPECT_TRUE(store_->DeletePlaintext("custom_dns"));

  auto sealed = store_->Read("custom_dns");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message(), "config: read \"custom_dns\": open " +
                                          ConfigFile("custom_dns.enc").string() +
                                          ": no such file or directory");
  auto plain = store_->ReadPlaintext("custom_dns");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "config: read plaintext \"custom_dns\": open " +
                                         ConfigFile("custom_dns.txt").string() +
                                         ": no such file or directory");
}

TEST_F(StoreTest, KeysAreQuotedInMessages) {
  auto read = store_->Read("a\"b\n");
  ASSERT_FALSE(read);
  // In the raw string \" and \n are a backslash and a letter or quote: the message holds the
  // escaped forms, so a key with a line break cannot split it into two lines.
  EXPECT_THAT(read.error().message(), StartsWith(R"(config: read "a\"b\n": )"));
}

TEST_F(StoreTest, FileSystemFailuresCarryTheirTexts) {
  // Directories where the store expects files make every file operation fail.
  for (const char* name : {"w.enc", "w.txt", "d.enc/x", "d.txt/x"}) {
    // The "x" inside makes d.enc and d.txt non-empty directories, which is what the delete
    // messages report. An empty directory is enough for w, where opening it for writing already
    // fails.
    fs::create_directories(ConfigFile(name));
  }
  const std::string w_enc = ConfigFile("w.enc").string();
  const std::string w_txt = ConfigFile("w.txt").string();
  // The four calls run while this array is being filled, in order, and the loop only looks at the
  // stored results. Writes use "w" and deletes use "d", so they do not disturb each other.
  const struct {
    const char* what;
    Result<> result;
    std::string want;
  } cases[] = {
      {"write", store_->Write("w", "v"), "config: write \"w\": open " + w_enc + ": is a directory"},
      {"write plaintext", store_->WritePlaintext("w", "v"),
       "config: write plaintext \"w\": open " + w_txt + ": is a directory"},
      {"delete", store_->Delete("d"),
       "config: delete \"d\": remove " + ConfigFile("d.enc").string() + ": directory not empty"},
      {"delete plaintext", store_->DeletePlaintext("d"),
       "config: delete plaintext \"d\": remove " + ConfigFile("d.txt").string() +
           ": directory not empty"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().message(), c.want);
  }

  // Reading gives a different cause from writing for the same directory: "not a regular file"
  // comes from a check of the file's type, not from the failed open that Write reports.
  auto read = store_->Read("w");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "config: read \"w\": open " + w_enc + ": not a regular file");
  auto read_plain = store_->ReadPlaintext("w");
  ASSERT_FALSE(read_plain);
  EXPECT_EQ(read_plain.error().message(),
            "config: read plaintext \"w\": open " + w_txt + ": not a regular file");
  // Anything at the path counts as existing.
  EXPECT_TRUE(store_->Exists("w"));
  EXPECT_TRUE(store_->ExistsPlaintext("w"));
}

// Sealing comes before the value's file is opened for change, so a failure to get the key must
// leave the old sealed value byte for byte as it was.
TEST_F(StoreTest, EncryptFailureLeavesTheFileAlone) {
  ASSERT_TRUE(store_->Write("k", "old"));
  std::string before = ReadFile(ConfigFile("k.enc"));
  // A key file that cannot be read makes sealing fail.
  fs::path key = dir_.path() / "secret.key";
  // Removing the key alone would not do, because Write makes a new one when none exists. The
  // directory in its place blocks both reading and creating it.
  fs::remove(key);
  fs::create_directory(key);
  auto written = store_->Write("k", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "config: encrypt \"k\": secret key: open " + key.string() + ": not a regular file");
  EXPECT_EQ(ReadFile(ConfigFile("k.enc")), before);
}

TEST_F(StoreTest, DamagedSealedFilesFailToDecrypt) {
  ASSERT_TRUE(store_->Write("k", "secret value"));
  // 12 bytes of text plus 40 make 52: bytes 0 to 23 are the nonce, 24 to 39 the tag and 40 to 51
  // the encrypted text. That is why flip(0), flip(30) and flip(51) each hit a different part.
  const std::string good = ReadFile(ConfigFile("k.enc"));
  // Works on a copy, so each case differs from the good file in one bit only.
  auto flip = [&](std::size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  // 39 bytes is the longest content refused for its length. The hand-written text is longer than
  // 40 bytes on purpose, to get past that check and fail in authentication instead.
  const struct {
    const char* what;
    std::string content;
    std::string reason;
  } cases[] = {
      {"empty", "", "secretbox: sealed value too short (0 bytes)"},
      {"shorter than nonce and tag", good.substr(0, 39),
       "secretbox: sealed value too short (39 bytes)"},
      {"nonce changed", flip(0), "secretbox: authentication failed"},
      {"tag changed", flip(30), "secretbox: authentication failed"},
      {"ciphertext changed", flip(good.size() - 1), "secretbox: authentication failed"},
      {"cut by one byte", good.substr(0, good.size() - 1), "secretbox: authentication failed"},
      {"one byte added", good + "x", "secretbox: authentication failed"},
      {"plain text", "secret value written by hand......................",
       "secretbox: authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the whole file, so damage from one case does not carry over to the next.
    WriteFile(ConfigFile("k.enc"), c.content);
    auto read = store_->Read("k");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "config: decrypt \"k\": " + c.reason);
  }
}

TEST_F(StoreTest, ValueSealedUnderAnotherKeyFailsToDecrypt) {
  TempDir other_dir;
  auto other = Store::NewStoreWithDir(other_dir.path());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Write("k", "v"));
  // The config folder exists because creating the store made it, and k.enc does not exist yet,
  // which copy_file needs since it refuses to overwrite by default.
  fs::copy_file(other_dir.path() / "config" / "k.enc", ConfigFile("k.enc"));
  // Without this write there would be no secret.key here, and the read would fail for the missing
  // file instead of for the wrong key.
  ASSERT_TRUE(store_->Write("mine", "v"));  // creates this directory's key

  auto read = store_->Read("k");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "config: decrypt \"k\": secretbox: authentication failed");
}

// A new key could not open the old value, so Read must report the lost file and leave the
// directory as it is.
TEST_F(StoreTest, LostKeyFileFailsToDecrypt) {
  ASSERT_TRUE(store_->Write("k", "v"));
  fs::remove(dir_.path() / "secret.key");
  auto read = store_->Read("k");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "config: decrypt \"k\": secret key: open " +
                                        (dir_.path() / "secret.key").string() +
                                        ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir_.path() / "secret.key"));  // reading never makes a key
}

TEST_F(StoreTest, KeyFileIsMadeOnFirstUseForOwnerAndGroup) {
  fs::path key = dir_.path() / "secret.key";
  EXPECT_FALSE(fs::exists(key));
  // With this umask a plain create with mode 0640 would end as 0600. The 0640 wanted below
  // therefore requires the mode to be set in a way the umask does not cut.
  mode_t old_umask = ::umask(077);  // the group must still be able to read the key
  auto written = store_->Write("k", "v");
  ::umask(old_umask);
  // Checked only after the umask is back: a fatal failure returns from the test at once, and the
  // umask belongs to the whole process.
  ASSERT_TRUE(written) << written.error().message();

  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so those must be clear
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // 32 bytes is the key size of secretbox.
  EXPECT_EQ(st.st_size, 32);
  // No temporary files are left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("config", "secret.key"));

  std::string key_bytes = ReadFile(key);
  ASSERT_TRUE(store_->Write("k2", "v2"));
  // A second key would make "k", sealed under the first one, unreadable.
  EXPECT_EQ(ReadFile(key), key_bytes);  // the key is made once
}

// Both stores are alive at the same time and each reads what the other wrote after it was created,
// so values must come from the files and not from a copy taken at the start.
TEST_F(StoreTest, AnotherStoreOnTheSameDirectoryReadsTheValues) {
  ASSERT_TRUE(store_->Write("singbox_config_remote", "{\"a\":1}"));
  auto other = Store::NewStoreWithDir(dir_.path());
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->Read("singbox_config_remote").value_or("?"), "{\"a\":1}");
  ASSERT_TRUE((*other)->Write("byedpi_strategies_remote", "[]"));
  EXPECT_EQ(store_->Read("byedpi_strategies_remote").value_or("?"), "[]");
}

// Several programs start on a fresh data directory at once; each seals a value. They must all
// have ended up with the one key, so a later program reads every value.
TEST(StoreProcessTest, ProgramsRacingOnAFreshDirectoryShareOneKey) {
  TempDir dir;
  constexpr int kChildren = 6;
  // Used only as a starting signal. Nothing is written to it; a child's read returns 0 once all
  // copies of the write end are closed.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child has inherited its own copy of the write end and must close it, or its read would
    // wait for itself forever.
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // wait until every child exists
      // Opened only after the gate, so that creating the folder and the key falls into the race.
      auto store = Store::NewStoreWithDir(dir.path());
      // The result travels to the parent as the exit status. Leaving through _exit skips the
      // destructors and exit handlers, so the child does not clean up the directory object it
      // shares with its parent and siblings.
      bool ok = store && (*store)->Write("k" + std::to_string(i), "value " + std::to_string(i));
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // releases all children together
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, hence the order of the two tests: a
    // child killed by a signal fails the first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = Store::NewStoreWithDir(dir.path());
  ASSERT_TRUE(store);
  for (int i = 0; i < kChildren; ++i) {
    // If two children had used different keys, a value sealed with the one that did not stay on
    // disk would fail authentication here.
    auto value = (*store)->Read("k" + std::to_string(i));
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, "value " + std::to_string(i));
  }
}

TEST(StoreDirTest, DirectoriesUnderTheBase) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the store has to create the missing parents as well.
  fs::path base = dir.path() / "a" / "b";
  auto store = Store::NewStoreWithDir(base);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->BaseDir(), base);
  EXPECT_TRUE(fs::is_directory(base / "config"));
  // Only config is made with the store. The folders for logs and assets appear when their paths
  // are first asked for.
  EXPECT_FALSE(fs::exists(base / "logs"));
  EXPECT_FALSE(fs::exists(base / "assets"));

  EXPECT_EQ((*store)->LogDir(), base / "logs");
  EXPECT_TRUE(fs::is_directory(base / "logs"));
  EXPECT_EQ((*store)->AssetDir(), base / "assets");
  EXPECT_TRUE(fs::is_directory(base / "assets"));

  // LogDir leaves the folder's rights alone: they are the service's and the installer's, and a
  // path is no place to change them (a link there would carry the change elsewhere).
  fs::permissions(base / "logs", fs::perms::owner_write, fs::perm_options::remove);
  (*store)->LogDir();
  EXPECT_EQ(fs::status(base / "logs").permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST(StoreDirTest, LogDirThatCannotBeMadeIsStillReturned) {
  TempDir dir;
  auto store = Store::NewStoreWithDir(dir.path());
  ASSERT_TRUE(store);
  // A regular file holds the name, so the directory cannot be made. LogDir still returns the path
  // and leaves the file alone, which means its caller learns of the trouble only on using the
  // path.
  WriteFile(dir.path() / "logs", "not a directory");
  EXPECT_EQ((*store)->LogDir(), dir.path() / "logs");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "logs"));
}

TEST(StoreDirTest, ConfigDirThatCannotBeMade) {
  TempDir dir;
  fs::path base = dir.path() / "file";
  // With a file as the base, the folder below it cannot be created; unlike LogDir, this makes
  // creating the store fail.
  WriteFile(base, "x");
  auto store = Store::NewStoreWithDir(base);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(),
            "config: create config dir: mkdir " + (base / "config").string() + ": not a directory");
}

TEST(StoreDirTest, DataDirectoryFollowsTheEnvironment) {
  const char* saved = std::getenv("ORVEL_DATA_DIR");
  // Copied at once, because the later changes to the environment may invalidate the pointer getenv
  // returned.
  std::string saved_value = saved ? saved : "";
  TempDir dir;

  ::setenv("ORVEL_DATA_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(DefaultDataDir(), dir.path());
  auto store = Store::NewStore();
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->BaseDir(), dir.path());
  EXPECT_TRUE(fs::is_directory(dir.path() / "config"));

  ::setenv("ORVEL_DATA_DIR", "", 1);
  // An empty variable counts as unset and does not give an empty path.
  EXPECT_EQ(DefaultDataDir(), fs::path("/var/lib/OrvelVPN"));
  ::unsetenv("ORVEL_DATA_DIR");
  EXPECT_EQ(DefaultDataDir(), fs::path("/var/lib/OrvelVPN"));

  // The variable is already unset here, so only an earlier value needs putting back.
  if (saved) ::setenv("ORVEL_DATA_DIR", saved_value.c_str(), 1);
}

// The desktop program's own log folder: under ORVEL_DATA_DIR when it is set, else per user.
TEST(StoreDirTest, UserLogDirIsPerUserUnlessTheDataDirectoryIsSet) {
  // was_set keeps a variable that was set to an empty text apart from one that was absent, which
  // the saved text alone could not show.
  struct Env {
    const char* name;
    std::string saved;
    bool was_set;
  } env[] = {{"ORVEL_DATA_DIR", "", false}, {"XDG_STATE_HOME", "", false}, {"HOME", "", false}};
  for (auto& e : env) {
    if (const char* v = std::getenv(e.name)) {
      e.saved = v;
      e.was_set = true;
    }
  }
  // A null pointer means unset. ORVEL_DATA_DIR comes first, then XDG_STATE_HOME, then HOME with
  // .local/state. A relative XDG_STATE_HOME is passed over, as "relative/state" shows by ending
  // under /home/u.
  const struct {
    const char* data_dir;
    const char* state_home;
    const char* home;
    fs::path want;
  } cases[] = {
      {"/srv/orvel", "/state", "/home/u", "/srv/orvel/logs"},
      {nullptr, "/state", "/home/u", "/state/OrvelVPN/logs"},
      {"", "/state", "/home/u", "/state/OrvelVPN/logs"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/state/OrvelVPN/logs"},
      {nullptr, "relative/state", "/home/u", "/home/u/.local/state/OrvelVPN/logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.string());
    // Must list the values in the order of env, since the loop pairs them by index.
    const char* values[] = {c.data_dir, c.state_home, c.home};
    for (int i = 0; i < 3; ++i) {
      if (values[i] != nullptr) {
        ::setenv(env[i].name, values[i], 1);
      } else {
        ::unsetenv(env[i].name);
      }
    }
    EXPECT_EQ(UserLogDir(), c.want);
  }
  for (const auto& e : env) {
    if (e.was_set) {
      ::setenv(e.name, e.saved.c_str(), 1);
    } else {
      ::unsetenv(e.name);
    }
  }
}

// Links planted in the config folder, which every desktop user can write: the service reads the
// key files as hostile input and the desktop program writes them; neither may read a planted
// link's target into a value, nor write, chmod or create through it.
TEST(StoreSecurityTest, PlantedKeyFilesAreNeitherFollowedOnReadNorOnWrite) {
  using orvel::test::kAllPlants;
  using orvel::test::Plant;
  using orvel::test::PlantName;
  for (Plant plant : kAllPlants) {
    SCOPED_TRACE(PlantName(plant));
    TempDir dir;
    // A new directory and victim for each kind of plant, so that one kind cannot hide or cause a
    // failure in the next.
    orvel::test::Victim victim;
    auto store = Store::NewStoreWithDir(dir.path());
    ASSERT_TRUE(store);
    const fs::path txt = dir.path() / "config" / "custom_dns.txt";
    const fs::path enc = dir.path() / "config" / "singbox_config_remote.enc";
    victim.PlantAt(txt, plant);
    victim.PlantAt(enc, plant);

    // Reads: a link is refused, never read; a hard link is a regular file with the victim's
    // content (the planter could read it anyway) and is read as one: a sealed value then fails
    // to decrypt, a plain one is refused by the caller's validation.
    auto plain = (*store)->ReadPlaintext("custom_dns");
    auto sealed = (*store)->Read("singbox_config_remote");
    if (plant != Plant::kHardLink) {
      ASSERT_FALSE(plain);
      // Which of the two messages comes depends on what was planted, so either is accepted.
      EXPECT_THAT(plain.error().message(),
                  ::testing::AnyOf(HasSubstr(": is a link"), HasSubstr(": not a regular file")));
      EXPECT_FALSE(sealed);
    }
    // Anything at the name exists (a dangling link too).
    EXPECT_TRUE((*store)->ExistsPlaintext("custom_dns"));
    EXPECT_TRUE((*store)->Exists("singbox_config_remote"));

    // Writes replace the planted entry by the value's own file.
    ASSERT_TRUE((*store)->WritePlaintext("custom_dns", "9.9.9.9"));
    ASSERT_TRUE((*store)->Write("singbox_config_remote", "{}"));
    // Placed after both reads and both writes, so it covers all four calls.
    victim.ExpectUntouched();
    EXPECT_FALSE(fs::is_symlink(txt));
    EXPECT_FALSE(fs::is_symlink(enc));
    EXPECT_EQ((*store)->ReadPlaintext("custom_dns").value_or("?"), "9.9.9.9");
    EXPECT_EQ((*store)->Read("singbox_config_remote").value_or("?"), "{}");
  }
}

// Values are size-limited both ways: a reader never takes more than the limit from the shared
// folder, and a writer never stores what the other program would refuse.
TEST(StoreSecurityTest, OversizedValuesAreRefused) {
  TempDir dir;
  auto store = Store::NewStoreWithDir(dir.path());
  ASSERT_TRUE(store);
  const fs::path txt = dir.path() / "config" / "custom_bypass_domains.txt";
  // Written past the store, because WritePlaintext would refuse this size. One byte over the limit
  // fails and, further down, exactly the limit passes.
  WriteFile(txt, std::string(Store::kMaxPlainValueSize + 1, 'a'));
  auto read = (*store)->ReadPlaintext("custom_bypass_domains");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "config: read plaintext \"custom_bypass_domains\": read " +
                                        txt.string() + ": file too large");
  WriteFile(txt, std::string(Store::kMaxPlainValueSize, 'a'));
  EXPECT_TRUE((*store)->ReadPlaintext("custom_bypass_domains"));

  auto written = (*store)->WritePlaintext("custom_bypass_domains",
                                          std::string(Store::kMaxPlainValueSize + 1, 'a'));
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), HasSubstr("too large"));
  auto sealed =
      (*store)->Write("singbox_config_remote", std::string(Store::kMaxSealedValueSize + 1, 'a'));
  ASSERT_FALSE(sealed);
  EXPECT_THAT(sealed.error().message(), HasSubstr("too large"));
  // The limit counts the value, not its file. Sealed, this one takes 40 bytes more on disk, and
  // the reader has to allow for that or the largest permitted value could be stored but not read.
  const std::string biggest(Store::kMaxSealedValueSize, 'b');
  ASSERT_TRUE((*store)->Write("singbox_config_remote", biggest));
  EXPECT_EQ((*store)->Read("singbox_config_remote").value_or("?"), biggest);
}

// The secret key: a desktop program (not root) on the system's data directory never makes one;
// only a root process does (here: any other data directory, as in the tests, keeps working).
TEST(StoreSecurityTest, APlantedKeyFileIsNotFollowed) {
  TempDir dir;
  orvel::test::Victim victim;
  ::symlink(victim.file().c_str(), (dir.path() / "secret.key").c_str());
  auto store = Store::NewStoreWithDir(dir.path());
  ASSERT_TRUE(store);
  // Sealing needs the key, so it meets the link. It must fail instead of using the target's bytes
  // as a key or creating one through the link.
  auto written = (*store)->Write("k", "v");
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), HasSubstr("secret key: open"));
  victim.ExpectUntouched();
}

}  // namespace
}  // namespace orvel::config
