#include "volume/target_check.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/fs.h"
#include "common/unique_fd.h"

namespace ovx {

DirEmptiness isDirEmpty(const std::string& path) {
  // No O_DIRECTORY: a non-directory opens and fails at the listing, as the check reports
  // it. O_NONBLOCK: a named pipe there opens at once instead of waiting for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return {false, Error::system("open", path, errno)};
  // One batch is enough: the first entry found answers the question.
  bool empty = true;
  auto r = forEachDirEntry(fd.get(), path, [&](const char*, unsigned char) { return empty = false; });
  if (!r) return {false, r.error()};
  return {empty, std::nullopt};
}

Result<void> validateTargetDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Error("cannot find the copy target " + path);
  }
  const DirEmptiness dir = isDirEmpty(path);
  if (dir.error) return dir.error->wrap("error checking if target directory is empty: ");
  if (!dir.empty) return Error("target directory " + path + " is not empty");
  return {};
}

Result<void> validateTargetOutsideSource(const std::string& target, const std::string& source) {
  struct stat src {};
  if (::stat(source.c_str(), &src) != 0) return {};  // the copy reports a missing source
  UniqueFd cur = openRoot(target);
  if (!cur.valid()) return {};
  struct stat st {};
  if (::fstat(cur.get(), &st) != 0) return {};
  for (;;) {
    if (st.st_dev == src.st_dev && st.st_ino == src.st_ino) {
      std::string text = "target directory " + target;
      text.append(" is inside the source tree ").append(source);
      return Error(text);
    }
    UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat ust {};
    if (!up.valid() || ::fstat(up.get(), &ust) != 0) return {};
    if (ust.st_dev == st.st_dev && ust.st_ino == st.st_ino) return {};  // the root
    cur = std::move(up);
    st = ust;
  }
}

}  // namespace ovx
