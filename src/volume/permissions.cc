#include "volume/permissions.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/fs.h"
#include "common/paths.h"
#include "common/unique_fd.h"

namespace ovx {
namespace {

constexpr mode_t kPerm = 0777;

Result<std::vector<std::string>> sortedNames(int fd, const std::string& path) {
  std::vector<std::string> names;
  auto r = forEachDirEntry<16384>(fd, path, [&](const char* name, unsigned char) {
    names.emplace_back(name);
    return true;
  });
  if (!r) return r.error();
  std::sort(names.begin(), names.end());
  return names;
}

// dirFd is the open directory at path, whose status st was just read.
Result<void> relaxDir(int dirFd, const std::string& path, const struct stat& st) {
  // Changed before it is listed, so a directory made readable can then be read.
  if (::fchmod(dirFd, (st.st_mode & kPerm) | 02775) != 0) return Error::system("chmod", path, errno);
  auto names = sortedNames(dirFd, path);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    std::string p = path;
    p.append("/").append(name);
    struct stat cst {};
    if (::fstatat(dirFd, name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) return Error::system("lstat", p, errno);
    if (S_ISLNK(cst.st_mode)) continue;  // a link's own mode means nothing; its target is not ours
    if (S_ISDIR(cst.st_mode)) {
      UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) {
        // An unreadable directory can still be made readable: change it, then list it.
        if (errno != EACCES) return Error::system("open", p, errno);
        if (::fchmodat(dirFd, name.c_str(), (cst.st_mode & kPerm) | 02775, 0) != 0) {
          return Error::system("chmod", p, errno);
        }
        sub.reset(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) return Error::system("open", p, errno);
      }
      if (auto r = relaxDir(sub.get(), p, cst); !r) return r;
      continue;
    }
    if (::fchmodat(dirFd, name.c_str(), (cst.st_mode & kPerm) | 0020, 0) != 0) return Error::system("chmod", p, errno);
  }
  return {};
}

}  // namespace

Result<void> relaxBinPermissionsForRootless(const std::string& targetRoot) {
  const std::string binDir = joinPath({targetRoot, "bin"});
  struct stat st {};
  if (::stat(binDir.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (::lstat(binDir.c_str(), &st) != 0) return Error::system("lstat", binDir, errno);
  if (S_ISLNK(st.st_mode)) return {};  // visited as one entry, never followed
  if (!S_ISDIR(st.st_mode)) {
    if (::chmod(binDir.c_str(), (st.st_mode & kPerm) | 0020) != 0) return Error::system("chmod", binDir, errno);
    return {};
  }
  UniqueFd fd(::open(binDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != EACCES) return Error::system("open", binDir, errno);
    if (::chmod(binDir.c_str(), (st.st_mode & kPerm) | 02775) != 0) return Error::system("chmod", binDir, errno);
    fd.reset(::open(binDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return Error::system("open", binDir, errno);
  }
  return relaxDir(fd.get(), binDir, st);
}

}  // namespace ovx
