// Links that a hostile local user plants where a program expects one of its files in a folder that
// others can write, and a scratch file outside that folder that none of them may change (Linux).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace orvel::test {

enum class Plant {
  kSymlink,          // a symbolic link to the victim file
  kDanglingSymlink,  // a symbolic link to a name that does not exist yet
  kFolderSymlink,    // a symbolic link to the victim's folder
  kHardLink,         // a second name of the victim file
  kFifo,             // a named pipe (an open for writing would wait for a reader)
};

inline constexpr Plant kAllPlants[] = {Plant::kSymlink, Plant::kDanglingSymlink,
                                       Plant::kFolderSymlink, Plant::kHardLink, Plant::kFifo};

inline const char* PlantName(Plant p) {
  switch (p) {
    case Plant::kSymlink:
      return "symlink";
    case Plant::kDanglingSymlink:
      return "dangling symlink";
    case Plant::kFolderSymlink:
      return "symlink to a folder";
    case Plant::kHardLink:
      return "hard link";
    case Plant::kFifo:
      return "named pipe";
  }
  return "?";
}

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The victim: a file (mode 0600), an empty folder and an absent name, in a scratch folder of its
// own outside the folder under attack (on the same file system, so that hard links work).
class Victim {
 public:
  Victim() {
    char name[] = "/tmp/orvel-victim-XXXXXX";
    dir_ = ::mkdtemp(name);
    file_ = dir_ / "precious";
    {
      std::ofstream out(file_, std::ios::binary);
      out << kContent;
    }
    ::chmod(file_.c_str(), 0600);
    std::filesystem::create_directory(folder());
    ::stat(file_.c_str(), &before_);
  }
  ~Victim() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& file() const { return file_; }
  std::filesystem::path folder() const { return dir_ / "folder"; }
  std::filesystem::path absent() const { return dir_ / "absent"; }

  // Puts `kind` at `at` (which must not exist).
  void PlantAt(const std::filesystem::path& at, Plant kind) const {
    int r = 0;
    switch (kind) {
      case Plant::kSymlink:
        r = ::symlink(file_.c_str(), at.c_str());
        break;
      case Plant::kDanglingSymlink:
        r = ::symlink(absent().c_str(), at.c_str());
        break;
      case Plant::kFolderSymlink:
        r = ::symlink(folder().c_str(), at.c_str());
        break;
      case Plant::kHardLink:
        r = ::link(file_.c_str(), at.c_str());
        break;
      case Plant::kFifo:
        r = ::mkfifo(at.c_str(), 0666);
        break;
    }
    ASSERT_EQ(r, 0) << "planting " << PlantName(kind) << " at " << at;
  }

  // The victim is as it was: content, size, mode, owner, group; the folder still empty; the
  // absent name still absent.
  void ExpectUntouched() const {
    EXPECT_EQ(ReadAll(file_), kContent) << "the victim's content changed";
    struct stat now {};
    ASSERT_EQ(::stat(file_.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, before_.st_mode & 07777) << "the victim's mode changed";
    EXPECT_EQ(now.st_uid, before_.st_uid) << "the victim's owner changed";
    EXPECT_EQ(now.st_gid, before_.st_gid) << "the victim's group changed";
    EXPECT_TRUE(std::filesystem::is_empty(folder())) << "something was made in the victim folder";
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(absent(), ec)))
        << "a dangling link's target was created";
  }

  static constexpr const char* kContent = "precious: no program of ours may change this\n";

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
  struct stat before_ {};
};

}  // namespace orvel::test
