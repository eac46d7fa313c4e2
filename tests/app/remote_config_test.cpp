// Remote configuration into the store, and the rule-set archive from a local HTTP server.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "app_fixture.h"
#include "http_server.h"

namespace orvel::app::testing {
namespace {

// Tests how the app stores remote settings and how it downloads and unpacks a rule-set archive.
// Helpers build ZIP files in a scratch folder and return their bytes, and a test puts those bytes
// on a local HTTP server under a path. The test then calls the app and checks three things: the
// error text, the files in the asset folder and the generation kept in the store. The stored
// generation decides whether a later download makes a request, so tests that expect a failure also
// check that it did not change.
struct Entry {
  std::string name;
  std::string content;
  bool directory = false;
};

// A ZIP archive (stored, not compressed, so its bytes can be found and damaged) as bytes.
std::string MakeZip(const std::filesystem::path& scratch, const std::vector<Entry>& entries) {
  const auto path = scratch / "archive.zip";
  // Both archive builders reuse one fixed name per scratch folder, so a test may call them
  // repeatedly. Each call returns the bytes, and the file left behind no longer matters.
  std::filesystem::remove(path);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& e : entries) {
    if (e.directory) {
      EXPECT_GE(zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // libzip reads the buffer only in zip_close, so the content needs a copy that lives until
    // then. The last argument of zip_source_buffer, 1, makes libzip release the copy with free,
    // which is why it comes from malloc. The extra byte keeps the allocation non-empty for an
    // empty entry.
    auto* copy = static_cast<char*>(malloc(e.content.size() + 1));
    memcpy(copy, e.content.data(), e.content.size());
    zip_source_t* source = zip_source_buffer(archive, copy, e.content.size(), 1);
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << e.name;
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  // The archive is written here, not in the add calls, so the file can be read only after this
  // succeeds.
  EXPECT_EQ(zip_close(archive), 0);
  return ReadFile(path);
}

// A ZIP archive of deflated entries that each unpack to `size` zero bytes, made without holding
// them in memory: a few hundred kilobytes that unpack to hundreds of megabytes.
struct ZeroEntry {
  std::string name;
  zip_uint64_t size;
};

// Progress of one generated entry: `given` counts the bytes handed out since the last open.
// MakeZeroZip allocates one per entry, and ZeroSource deletes it on ZIP_SOURCE_FREE.
struct ZeroState {
  zip_uint64_t size, given;
};

// Callback through which libzip pulls an entry's content piece by piece, so the full size never
// sits in memory. `data` is the output buffer for a read and a zip_stat_t for a stat, and a
// negative result means failure.
zip_int64_t ZeroSource(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* state = static_cast<ZeroState*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // Opening starts again from the first byte, so the source gives the full content each time
      // it is opened.
      state->given = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // The smaller of the buffer and the remainder. With size 10 and a buffer of 8, the reads
      // return 8, then 2, then 0, and 0 tells libzip that the content has ended.
      const zip_uint64_t n = std::min(len, state->size - state->given);
      memset(data, 0, n);
      state->given += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = state->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_FREE:
      delete state;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // libzip asks which commands the source handles; the list must end with a negative value.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

std::string MakeZeroZip(const std::filesystem::path& scratch,
                        const std::vector<ZeroEntry>& entries) {
  const auto path = scratch / "zeros.zip";
  std::filesystem::remove(path);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& e : entries) {
    // The state belongs to the source from here on, so this function must not delete it.
    zip_source_t* source = zip_source_function(archive, ZeroSource, new ZeroState{e.size, 0});
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << e.name;
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  }
  EXPECT_EQ(zip_close(archive), 0);
  return ReadFile(path);
}

// Rewrites the unpacked size that the archive declares for its only entry, in the local header
// and in the central directory, so that the archive lies about it.
void DeclareUnpackedSize(std::string& zip, std::uint32_t size) {
  // Writes the four bytes in ZIP's little-endian order: 1000 is 0x3E8 and becomes E8 03 00 00.
  auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  // Each search finds the first signature of its kind, which is why the archive must hold a single
  // entry.
  const auto local = zip.find("PK\x03\x04");
  const auto central = zip.find("PK\x01\x02");
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  // The unpacked size lies 22 bytes into a local header and 24 bytes into a central directory
  // record.
  put(local + 22);
  put(central + 24);
}

// Returns paths relative to `dir`, so a file left in a subfolder shows up with its folder name and
// fails the comparison with flat names. The iterator throws when `dir` does not exist, so tests
// that expect a failed download check for the folder first.
std::set<std::string> FilesUnder(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) names.insert(std::filesystem::relative(e.path(), dir).string());
  }
  return names;
}

class RemoteConfigTest : public AppFixture {
 protected:
  std::filesystem::path AssetDir() { return dir_ / "data" / "assets"; }
  TestHttpServer server_;
};

TEST_F(RemoteConfigTest, ApplyRemoteConfigWritesTheGivenValues) {
  ASSERT_TRUE(app_->ApplyRemoteConfig(R"({"outbounds":[]})", R"(["--split 1"])", 1714564800));
  EXPECT_EQ(store_->Read("singbox_config_remote").value_or(""), R"({"outbounds":[]})");
  EXPECT_EQ(store_->Read("byedpi_strategies_remote").value_or(""), R"(["--split 1"])");
  EXPECT_EQ(store_->Read("last_update_time").value_or(""), "1714564800");

  // Empty texts write only the update time.
  ASSERT_TRUE(store_->Delete("singbox_config_remote"));
  ASSERT_TRUE(store_->Delete("byedpi_strategies_remote"));
  // The negative time shows that the number is stored as given, sign included.
  ASSERT_TRUE(app_->ApplyRemoteConfig("", "", -5));
  EXPECT_FALSE(store_->Exists("singbox_config_remote"));
  EXPECT_FALSE(store_->Exists("byedpi_strategies_remote"));
  EXPECT_EQ(store_->Read("last_update_time").value_or(""), "-5");
}

TEST_F(RemoteConfigTest, ApplyRemoteConfigStopsAtTheFirstFailedWrite) {
  // A folder standing where the value's file belongs makes that one write fail.
  std::filesystem::create_directories(dir_ / "data" / "config" / "byedpi_strategies_remote.enc");
  auto applied = app_->ApplyRemoteConfig("{}", "[]", 7);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message().rfind("config: write \"byedpi_strategies_remote\": ", 0), 0u)
      << applied.error().message();
  // The values are written in order: engine configuration, strategies, update time. The first
  // stays after the second fails, and the time is never reached.
  EXPECT_EQ(store_->Read("singbox_config_remote").value_or(""), "{}");
  EXPECT_FALSE(store_->Exists("last_update_time"));
}

TEST_F(RemoteConfigTest, WithoutStoreBothFail) {
  MakeApp(nullptr);
  EXPECT_EQ(app_->ApplyRemoteConfig("{}", "[]", 1).error().message(), "config store not available");
  EXPECT_EQ(app_->DownloadSRS(server_.Url("/srs.zip"), "g1").error().message(),
            "config store not available");
  EXPECT_EQ(app_->GetSRSGenerationID(), "");
  // The store is checked before the network is used, so the server sees nothing.
  EXPECT_EQ(server_.Requests(), 0);
}

TEST_F(RemoteConfigTest, ArchiveEntriesAreFilteredAndFlattened) {
  server_.Route("/srs.zip", {200,
                             MakeZip(dir_, {{"rules/", "", true},
                                            {"rules/proxy.srs", "PROXY RULES"},
                                            {"readme.txt", "hello"},
                                            {"../evil.srs", "EVIL"},
                                            {"a..b.srs", "DOTS"},
                                            {"PROXY.SRS", "UPPER"},
                                            {"deep/er\\direct.srs", "DIRECT"},
                                            {"/rooted.srs", "ROOTED"},
                                            {"C:drive.srs", "DRIVE"}}),
                             "", -1});
  EXPECT_EQ(app_->GetSRSGenerationID(), "");
  auto done = app_->DownloadSRS(server_.Url("/srs.zip"), "gen-1");
  ASSERT_TRUE(done) << done.error().message();
  // Only the last part of a name is kept, with both slash and backslash as separators:
  // "deep/er\direct.srs" becomes "direct.srs". Names containing ".." are skipped, even the
  // harmless-looking "a..b.srs", as are a drive prefix and an upper-case suffix. A skipped entry
  // does not fail the download.
  EXPECT_EQ(FilesUnder(AssetDir()),
            (std::set<std::string>{"proxy.srs", "direct.srs", "rooted.srs"}));
  EXPECT_EQ(ReadFile(AssetDir() / "proxy.srs"), "PROXY RULES");
  EXPECT_EQ(ReadFile(AssetDir() / "direct.srs"), "DIRECT");
  EXPECT_EQ(
      std::filesystem::status(AssetDir() / "proxy.srs").permissions() & std::filesystem::perms::all,
      std::filesystem::perms(0644));
  // Nothing was written outside the asset folder.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "evil.srs"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "evil.srs"));
  EXPECT_FALSE(std::filesystem::exists("/rooted.srs"));
  EXPECT_EQ(app_->GetSRSGenerationID(), "gen-1");
  EXPECT_EQ(server_.Requests(), 1);

  // The same generation again: no request at all.
  ASSERT_TRUE(app_->DownloadSRS(server_.Url("/srs.zip"), "gen-1"));
  EXPECT_EQ(server_.Requests(), 1);
  // A new generation replaces files of the same name.
  server_.Route("/srs.zip", {200, MakeZip(dir_, {{"proxy.srs", "NEWER"}}), "", -1});
  ASSERT_TRUE(app_->DownloadSRS(server_.Url("/srs.zip"), "gen-2"));
  EXPECT_EQ(ReadFile(AssetDir() / "proxy.srs"), "NEWER");
  // Unpacking adds and overwrites but does not clear the folder: this file came with gen-1 and is
  // absent from the gen-2 archive.
  EXPECT_EQ(ReadFile(AssetDir() / "direct.srs"), "DIRECT");
  EXPECT_EQ(server_.Requests(), 2);
}

TEST_F(RemoteConfigTest, EmptyGenerationAlwaysDownloads) {
  server_.Route("/srs.zip", {200, MakeZip(dir_, {{"readme.txt", "no rule sets"}}), "", -1});
  ASSERT_TRUE(app_->DownloadSRS(server_.Url("/srs.zip"), ""));
  // The first call stored an empty generation, so a plain comparison would now match; an empty one
  // must never count as already downloaded.
  ASSERT_TRUE(app_->DownloadSRS(server_.Url("/srs.zip"), ""));
  EXPECT_EQ(server_.Requests(), 2);
  // An archive without rule sets still stores the generation.
  EXPECT_TRUE(store_->Exists("srs_generation_id"));
  // The getter also returns an empty text when nothing is stored, so only the check of the key
  // itself proves the write.
  EXPECT_EQ(app_->GetSRSGenerationID(), "");
}

TEST_F(RemoteConfigTest, RedirectIsFollowed) {
  server_.Route("/srs.zip", {200, MakeZip(dir_, {{"geo.srs", "GEO"}}), "", -1});
  server_.Route("/moved", {302, "", "Location: /srs.zip\r\n", -1});
  ASSERT_TRUE(app_->DownloadSRS(server_.Url("/moved"), "g"));
  EXPECT_EQ(ReadFile(AssetDir() / "geo.srs"), "GEO");
}

TEST_F(RemoteConfigTest, FailuresWriteNothingAndKeepTheGeneration) {
  // A known earlier value makes an unwanted change visible, and it differs from "new", so no case
  // is skipped as already downloaded.
  ASSERT_TRUE(store_->Write("srs_generation_id", "old"));
  struct Case {
    const char* name;
    std::string url;
    std::string error_prefix;
    bool exact;
  };
  server_.Route("/notzip", {200, "this is not an archive", "", -1});
  // Announces 100000 bytes but sends 12, so the client fails while reading the body, before any
  // parsing.
  server_.Route("/short", {200, "PK\x03\x04 partial", "", 100000});
  const std::vector<Case> cases = {
      {"404", server_.Url("/missing.zip"), "download SRS: HTTP 404", true},
      {"not a zip", server_.Url("/notzip"), "download SRS: parse ZIP: ", false},
      {"body cut short", server_.Url("/short"), "download SRS: read body: ", false},
      {"refused", "http://127.0.0.1:1/srs.zip",
       "download SRS: Get \"http://127.0.0.1:1/srs.zip\": ", false},
      {"other scheme", "file:///etc/passwd", "download SRS: Get \"file:///etc/passwd\": ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = app_->DownloadSRS(c.url, "new");
    ASSERT_FALSE(done);
    if (c.exact) {
      EXPECT_EQ(done.error().message(), c.error_prefix);
    } else {
      EXPECT_EQ(done.error().message().rfind(c.error_prefix, 0), 0u) << done.error().message();
    }
    EXPECT_EQ(app_->GetSRSGenerationID(), "old");
    // A failure may come before or after the asset folder is made; both are accepted as long as it
    // holds no file.
    EXPECT_TRUE(!std::filesystem::exists(AssetDir()) || FilesUnder(AssetDir()).empty());
  }
}

TEST_F(RemoteConfigTest, DamagedEntryStopsTheUnpackingAndKeepsTheGeneration) {
  std::string zip = MakeZip(
      dir_, {{"first.srs", "FIRST"}, {"second.srs", "SECOND-CONTENT"}, {"third.srs", "THIRD"}});
  // The content can be found in the archive because MakeZip stores it uncompressed.
  const auto at = zip.find("SECOND-CONTENT");
  ASSERT_NE(at, std::string::npos);
  zip[at] = 'X';  // the CRC no longer matches
  server_.Route("/srs.zip", {200, zip, "", -1});
  auto done = app_->DownloadSRS(server_.Url("/srs.zip"), "g2");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message().rfind("download SRS: read second.srs from ZIP: ", 0), 0u)
      << done.error().message();
  // Entries are written in archive order as they are read: the first stays, and the third is never
  // reached.
  EXPECT_EQ(FilesUnder(AssetDir()), (std::set<std::string>{"first.srs"}));
  EXPECT_EQ(app_->GetSRSGenerationID(), "");
}

// Hostile rule-set archives: whatever the remote configuration points at, the download and the
// unpacking stay within their limits, nothing is written, and the generation stays.
class RemoteConfigSecurityTest : public RemoteConfigTest {};

TEST_F(RemoteConfigSecurityTest, OversizedArchivesAreRefusedBeforeTheyTakeMemory) {
  ASSERT_TRUE(store_->Write("srs_generation_id", "old"));
  constexpr zip_uint64_t kMiB = 1 << 20;
  // A bomb that says what it unpacks to, and the same bomb with a declared size that lies.
  const std::string bomb = MakeZeroZip(dir_, {{"bomb.srs", 200 * kMiB}});
  // The packed bomb is far below the download limit, so only its unpacked size can cause the
  // refusal.
  ASSERT_LT(bomb.size(), 1 * kMiB);
  std::string liar = bomb;
  DeclareUnpackedSize(liar, 1000);
  std::vector<ZeroEntry> many;
  // One entry over the limit of 256, each a single byte, so no size limit interferes.
  for (int i = 0; i < 257; ++i) many.push_back({"r" + std::to_string(i) + ".srs", 1});
  const std::string body(33 * kMiB, 'x');

  struct Case {
    const char* name;
    TestHttpServer::Response response;
    std::string error;
  };
  // Each case breaks one limit. An entry may unpack to 32 MiB (33554432 bytes) and all together to
  // 64 MiB (67108864): three entries of 30 MiB each pass alone, but their sum of 90 MiB does not.
  // The 33 MiB body is no archive at all, so its error must come from counting bytes during the
  // download, with or without an announced length.
  const std::vector<Case> cases = {
      {"honest bomb",
       {200, bomb, "", -1},
       "download SRS: archive too large: bomb.srs unpacks to 209715200 bytes (at most 33554432)"},
      {"lying bomb",
       {200, liar, "", -1},
       "download SRS: archive too large: bomb.srs unpacks to more than its declared 1000 bytes"},
      {"too many entries",
       {200, MakeZeroZip(dir_, many), "", -1},
       "download SRS: archive too large: 257 entries (at most 256)"},
      {"too much together",
       {200, MakeZeroZip(dir_, {{"a.srs", 30 * kMiB}, {"b.srs", 30 * kMiB}, {"c.srs", 30 * kMiB}}),
        "", -1},
       "download SRS: archive too large: its rule sets unpack to more than 67108864 bytes"},
      {"announced body too large",
       {200, body, "", -1},
       "download SRS: archive too large: more than 33554432 bytes"},
      {"unannounced body too large",
       {200, body, "", TestHttpServer::kNoLength},
       "download SRS: archive too large: more than 33554432 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Route("/srs.zip", c.response);
    auto done = app_->DownloadSRS(server_.Url("/srs.zip"), "new");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    // No file remains even where the first entries would have fitted.
    EXPECT_TRUE(!std::filesystem::exists(AssetDir()) || FilesUnder(AssetDir()).empty());
    EXPECT_EQ(app_->GetSRSGenerationID(), "old");
  }

  // Just within the limits, the same kind of archive unpacks.
  server_.Route("/srs.zip",
                {200, MakeZeroZip(dir_, {{"a.srs", 32 * kMiB}, {"b.srs", 32 * kMiB}}), "", -1});
  auto done = app_->DownloadSRS(server_.Url("/srs.zip"), "new");
  ASSERT_TRUE(done) << done.error().message();
  // Two entries of 32 MiB reach both the entry limit and the total of 64 MiB exactly, so the
  // limits themselves are still allowed.
  EXPECT_EQ(std::filesystem::file_size(AssetDir() / "b.srs"), 32 * kMiB);
}

TEST_F(RemoteConfigSecurityTest, PlantedLinkIsReplacedNotFollowed) {
  const auto outside = dir_ / "outside.txt";
  WriteFile(outside, "KEEP");
  std::filesystem::create_directories(AssetDir());
  // Writing through the existing name would follow this link and overwrite the outside file.
  std::filesystem::create_symlink(outside, AssetDir() / "proxy.srs");
  server_.Route("/srs.zip", {200, MakeZip(dir_, {{"proxy.srs", "RULES"}}), "", -1});
  ASSERT_TRUE(app_->DownloadSRS(server_.Url("/srs.zip"), "g"));
  EXPECT_EQ(ReadFile(outside), "KEEP");
  // This looks at the link itself; reading the file alone would not tell a link from a real file.
  EXPECT_FALSE(std::filesystem::is_symlink(AssetDir() / "proxy.srs"));
  EXPECT_EQ(ReadFile(AssetDir() / "proxy.srs"), "RULES");
}

}  // namespace
}  // namespace orvel::app::testing
