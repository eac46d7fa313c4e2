// The remembered tunnel across an upgrade: what the service takes from its private folder at start.
#include "resume.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvel::service_main {
namespace {

namespace fs = std::filesystem;

// Only private/ is made at the start. Outside() is just a path until a case writes to it, which is
// what makes a link to it dangle.
class Dir {
 public:
  Dir() { fs::create_directories(Private()); }
  fs::path Private() const { return scratch_ / "private"; }
  fs::path Outside() const { return scratch_ / "outside"; }

 private:
  test::TempDir scratch_{"resume"};
};

// Binary mode keeps the bytes as given on every system, and the temporary stream closes the file
// at the end of the statement, before anything reads it.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// A symbolic link, or false where the system refuses to make one here.
bool Link(const fs::path& target, const fs::path& at) {
  // With an error code the call does not throw, so a system without the right to make links leads
  // to a skipped case.
  std::error_code ec;
  fs::create_symlink(target, at, ec);
  return !ec;
}

TEST(ResumeTest, TakeRememberedTunnelTable) {
  struct Case {
    const char* name;
    std::function<bool(const Dir&)> plant;  // false: cannot be planted here (skipped)
    bool ok;                                // TakeRememberedTunnel succeeds
    bool connect;                           // ... and asks for a connect
    bool gone;                              // nothing is left at the name afterwards
    const char* error_part;                 // part of the error text
  };
  // The lambdas below hold this by reference, so it has to outlive the table.
  const fs::path name = kResumeFileName;
  const Case cases[] = {
      {"nothing there", [](const Dir&) { return true; }, true, false, true, ""},
      {"as RememberTunnel writes it",
       [](const Dir& d) { return static_cast<bool>(RememberTunnel(d.Private())); }, true, true,
       true, ""},
      {"other content",
       [&](const Dir& d) {
         WriteText(d.Private() / name, "1");
         return true;
       },
       false, false, true, "unexpected content"},
      {"empty file",
       [&](const Dir& d) {
         WriteText(d.Private() / name, "");
         return true;
       },
       false, false, true, "unexpected content"},
      {"the right text with more after it",
       [&](const Dir& d) {
         // Begins with the right text, so comparing only that many bytes would wrongly accept it.
         WriteText(d.Private() / name, std::string(kResumeFileContent) + std::string(4096, 'x'));
         return true;
       },
       false, false, true, "unexpected content"},
      {"a link to a file with the right text",
       [&](const Dir& d) {
         // The content behind the link is right, so the link alone must be the reason for the
         // refusal.
         WriteText(d.Outside(), std::string(kResumeFileContent));
         return Link(d.Outside(), d.Private() / name);
       },
       false, false, true, "is a link"},
      {"a dangling link", [&](const Dir& d) { return Link(d.Outside(), d.Private() / name); },
       false, false, true, "is a link"},
      {"a folder",
       [&](const Dir& d) {
         // The one entry that is refused and also left in place, hence `gone` is false.
         fs::create_directories(d.Private() / name);
         return true;
       },
       false, false, false, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    if (!c.plant(dir)) {
      std::printf("skipped (cannot be planted here): %s\n", c.name);
      continue;
    }
    const auto taken = TakeRememberedTunnel(dir.Private());
    // The error may be read only when there is one, so the message is chosen by the result.
    ASSERT_EQ(static_cast<bool>(taken), c.ok) << (taken ? "" : taken.error().message());
    if (c.ok) {
      EXPECT_EQ(*taken, c.connect);
    } else {
      EXPECT_NE(taken.error().message().find(c.error_part), std::string::npos)
          << taken.error().message();
    }
    std::error_code ec;
    // symlink_status looks at the name itself. Following the link would report a dangling one as
    // absent although it is still there.
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir.Private() / name, ec)), c.gone);
    // A link's target is never touched.
    if (fs::exists(dir.Outside())) {
      EXPECT_EQ(ReadText(dir.Outside()), kResumeFileContent);
    }
    // Taken once: the next start does not connect.
    if (c.gone) {
      // This holds for refused entries too: they are removed along with the error, so a bad file
      // spoils one start and the next finds nothing, which is a success without a connect.
      const auto again = TakeRememberedTunnel(dir.Private());
      ASSERT_TRUE(again);
      EXPECT_FALSE(*again);
    }
  }
}

// Writing through the link would put the text into the file it points to; the name must become a
// regular entry instead, which can then be taken as usual.
TEST(ResumeTest, RememberTunnelReplacesALinkAndLeavesItsTarget) {
  Dir dir;
  WriteText(dir.Outside(), "someone else's file");
  if (!Link(dir.Outside(), dir.Private() / kResumeFileName)) GTEST_SKIP() << "no links here";
  ASSERT_TRUE(RememberTunnel(dir.Private()));
  EXPECT_FALSE(fs::is_symlink(dir.Private() / kResumeFileName));
  EXPECT_EQ(ReadText(dir.Outside()), "someone else's file");
  auto taken = TakeRememberedTunnel(dir.Private());
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(*taken);
}

// A missing folder differs from a missing file, which the table above counts as a success without
// a connect. RememberTunnel does not make the folder itself either.
TEST(ResumeTest, MissingPrivateFolderIsAnError) {
  Dir dir;
  fs::remove_all(dir.Private());
  EXPECT_FALSE(TakeRememberedTunnel(dir.Private()));
  EXPECT_FALSE(RememberTunnel(dir.Private()));
}

}  // namespace
}  // namespace orvel::service_main
