#include "base/file.h"

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/random.h"

namespace orvel {
namespace {

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(OpenFile(path, "rb"));
  if (!file) return Failf("open {}: {}", PathText(path), ErrnoText(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    out.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(file.get())) return Failf("read {}: {}", PathText(path), ErrnoText(errno));
      break;
    }
  }
  return out;
}

Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view content) {
  namespace fs = std::filesystem;
  fs::path tmp = path;
  tmp += fmt::format(".{:x}.tmp", RandomUint64());
  auto fail = [&](std::string what) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Fail(Error(std::move(what)));
  };
  {
    std::unique_ptr<std::FILE, FileCloser> file(OpenFile(tmp, "wb"));
    if (!file) return fail(fmt::format("open {}: {}", PathText(tmp), ErrnoText(errno)));
    if (!content.empty() &&
        std::fwrite(content.data(), 1, content.size(), file.get()) != content.size()) {
      return fail(fmt::format("write {}: {}", PathText(tmp), ErrnoText(errno)));
    }
    if (std::fclose(file.release()) != 0) {
      return fail(fmt::format("write {}: {}", PathText(tmp), ErrnoText(errno)));
    }
  }
  std::error_code ec;
  fs::permissions(tmp,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  fs::perm_options::replace, ec);
  if (ec) return fail(fmt::format("chmod {}: {}", PathText(tmp), ec.message()));
  fs::rename(tmp, path, ec);
  if (ec) {
    return fail(fmt::format("rename {} {}: {}", PathText(tmp), PathText(path), ec.message()));
  }
  return Ok();
}

}  // namespace orvel
