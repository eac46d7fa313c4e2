// The configuration store on Windows: values protected with DPAPI, the ProgramData folder.
#include <windows.h>

#include <wincrypt.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/data_dir.h"
#include "config/secret.h"
#include "config/store.h"
#include "support/helpers_windows.h"

namespace orvel::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Binary mode keeps Windows from turning CR LF into LF, which would change a blob. A file that
// cannot be opened gives an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is closed on return, so the data has left its buffer before the store reads the file.
void WriteFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Gives each test its own directory and a store on it. The store_ pointer is set in SetUp, whose
// fatal check keeps a test body from running without a store.
class DpapiStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::NewStoreWithDir(dir_.path());
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
  }
  std::filesystem::path EncPath(const std::string& key) const {
    return dir_.path() / "config" / (key + ".enc");
  }

  test::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(DpapiStoreTest, ValuesRoundTripThroughDpapi) {
  // The length 8 covers the whole binary literal, including the zero byte in its middle. The empty
  // value must give a blob too, since the file is required to be larger than the value.
  const std::string values[] = {"1", "{\"outbounds\":[]}", std::string(100000, 'x'),
                                std::string("bin\0ary\xff", 8), ""};
  int i = 0;
  for (const std::string& value : values) {
    // A key for each value, key0 to key4, so no file is left over from an earlier round.
    const std::string key = "key" + std::to_string(i++);
    ASSERT_TRUE(store_->Write(key, value)) << key;
    EXPECT_TRUE(store_->Exists(key));
    std::string file = ReadFile(EncPath(key));
    // A DPAPI blob: bigger than the value, never the value itself, and not readable as plain text.
    EXPECT_GT(file.size(), value.size()) << key;
    // An empty value would be found in any file, and "1" could occur in a blob by chance.
    if (value.size() > 4) {
      EXPECT_EQ(file.find(value), std::string::npos) << key;
    }
    auto read = store_->Read(key);
    ASSERT_TRUE(read) << key << ": " << read.error().message();
    EXPECT_EQ(*read, value) << key;
  }
}

TEST_F(DpapiStoreTest, ProtectingTwiceGivesDifferentBlobs) {
  // Goes to the protector directly, without the store, to compare the blobs themselves. DPAPI
  // mixes random data into each call, so equal texts give different blobs that both open.
  auto protector = NewPlatformProtector(dir_.path());
  auto a = protector->Protect("same");
  auto b = protector->Protect("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(protector->Unprotect(*a).value_or("?"), "same");
  EXPECT_EQ(protector->Unprotect(*b).value_or("?"), "same");
}

TEST_F(DpapiStoreTest, ValuesOfTheUserScopeStillRead) {
  // Earlier versions protected values in the user's scope; unprotection accepts both.
  std::string plain = "user scope";
  // DATA_BLOB takes a pointer to writable bytes, so plain cannot be const.
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(plain.data())};
  DATA_BLOB out{};
  // Flags of 0 leave out CRYPTPROTECT_LOCAL_MACHINE, which ties the blob to the current user.
  ASSERT_TRUE(::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  // Copied first, because the buffer comes from CryptProtectData and has to be released with
  // LocalFree by the caller.
  std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  WriteFile(EncPath("old"), blob);
  EXPECT_EQ(store_->Read("old").value_or("?"), "user scope");
}

TEST_F(DpapiStoreTest, TamperedBlobsFailWithTheDecryptError) {
  ASSERT_TRUE(store_->Write("singbox_config_remote", "{\"log\":{}}"));
  const std::string good = ReadFile(EncPath("singbox_config_remote"));
  // Guards the arithmetic below: size() - 5 and size() - 10 would wrap around on a very short
  // file.
  ASSERT_GT(good.size(), 40u);
  struct Case {
    const char* name;
    std::string content;
  };
  // (Not every header byte of a blob is authenticated, under wine at least; the encrypted data
  // and its signature at the end are.)
  std::string flipped_end = good;
  flipped_end[flipped_end.size() - 5] ^= 0x01;
  const Case cases[] = {
      {"last bytes changed", flipped_end},
      {"cut short", good.substr(0, good.size() - 10)},
      {"plain text", "{\"log\":{}}"},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    // The file is replaced whole for each case. Even the empty one must come back as a decrypt
    // error and not as an empty value.
    WriteFile(EncPath("singbox_config_remote"), c.content);
    auto read = store_->Read("singbox_config_remote");
    ASSERT_FALSE(read) << c.name;
    EXPECT_THAT(read.error().message(),
                StartsWith("config: decrypt \"singbox_config_remote\": CryptUnprotectData: "))
        << c.name;
    // The system's text follows the prefix.
    EXPECT_GT(read.error().message().size(),
              std::string("config: decrypt \"singbox_config_remote\": CryptUnprotectData: ").size())
        << c.name;
  }
}

TEST_F(DpapiStoreTest, MissingKeyFailsWithTheReadError) {
  auto read = store_->Read("never_written");
  ASSERT_FALSE(read);
  // Only the start is compared, as the rest is not fixed by this test.
  EXPECT_THAT(read.error().message(), StartsWith("config: read \"never_written\": "));
  EXPECT_FALSE(store_->Exists("never_written"));
  EXPECT_TRUE(store_->Delete("never_written"));
}

TEST(DataDirWindowsTest, DefaultIsOrvelVpnUnderProgramData) {
  wchar_t buf[MAX_PATH];
  // On success the count leaves out the closing zero, so it can serve as the length of the string
  // below; 0 means the variable could not be read.
  DWORD n = ::GetEnvironmentVariableW(L"ProgramData", buf, MAX_PATH);
  ASSERT_GT(n, 0u) << "ProgramData is not set";
  std::filesystem::path expected = std::filesystem::path(std::wstring(buf, n)) / L"OrvelVPN";
  EXPECT_EQ(PlatformDataDir(), expected);
  // Compares the directories themselves and not their spelling, which also requires that both
  // exist.
  EXPECT_TRUE(std::filesystem::equivalent(PlatformDataDir().parent_path(), buf));
}

TEST(DataDirWindowsTest, EnvironmentOverridesTheDefault) {
  test::TempDir dir;
  ASSERT_EQ(_wputenv_s(L"ORVEL_DATA_DIR", dir.path().wstring().c_str()), 0);
  EXPECT_EQ(DefaultDataDir(), dir.path());
  // In the Windows runtime an empty value removes the variable, so this both cleans up and tests
  // the return to the default.
  ASSERT_EQ(_wputenv_s(L"ORVEL_DATA_DIR", L""), 0);
  EXPECT_EQ(DefaultDataDir(), PlatformDataDir());
}

}  // namespace
}  // namespace orvel::config
