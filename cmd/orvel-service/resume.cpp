/*
 * Keeps a one-time marker on disk that carries "the tunnel was running" from one run of the
 * service to the next. One function writes it atomically, the other reads, deletes and then judges
 * it.
 */
#include "resume.h"

#include <string>

#include "base/file.h"

namespace orvel::service_main {

Result<> RememberTunnel(const std::filesystem::path& private_dir) {
  return WriteFileAtomic(private_dir / kResumeFileName, kResumeFileContent, LinkAtPath::kReplace);
}

Result<bool> TakeRememberedTunnel(const std::filesystem::path& private_dir) {
  auto folder = Folder::Open(private_dir);
  if (!folder) return Fail(folder.error());
  auto info = folder->Stat(kResumeFileName);
  if (!info) return Fail(info.error());
  if (info->kind == EntryKind::kMissing) return false;

  std::string content;
  // A read error is held back until the file is removed.
  Result<> read = Ok();
  if (auto file = folder->OpenFile(kResumeFileName, OpenMode::kRead)) {
    // Larger than the 8 bytes expected, so a longer file that merely begins with them fails the
    // comparison.
    char buf[64];
    if (auto n = file->Read(buf, sizeof buf)) {
      content.assign(buf, *n);
    } else {
      read = Fail(n.error());
    }
  } else {
    read = Fail(file.error());
  }
  // Taken once, whatever it was: a start that fails must not connect again at every restart.
  if (info->kind != EntryKind::kDirectory) {
    // If removal fails, no connect is asked for.
    if (auto removed = folder->Remove(kResumeFileName); !removed) return Fail(removed.error());
  }
  if (!read) return Fail(read.error());
  if (content != kResumeFileContent) {
    return Fail(Error(PathText(private_dir / kResumeFileName) + ": unexpected content"));
  }
  return true;
}

}  // namespace orvel::service_main
