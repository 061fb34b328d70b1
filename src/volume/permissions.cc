#include "volume/permissions.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/paths.h"
#include "common/unique_fd.h"

namespace ovx {
namespace {

constexpr mode_t kPerm = 0777;
constexpr long kProcSuperMagic = 0x9fa0;

mode_t relaxedMode(mode_t mode) {
  return S_ISDIR(mode) ? (mode & kPerm) | 02775 : (mode & kPerm) | 0020;
}

// Changes modes in the bin tree without ever following a link: a link swapped in for
// an entry after its status was read is left alone, and nothing outside the volume
// can be reached through one. Three ways, the first the kernel allows.
class Relaxer {
 public:
  Result<void> visit(int dirFd, const char* name, const std::string& path);

 private:
  Result<void> relaxDir(int fd, const std::string& path);
  Result<void> chmodEntry(int dirFd, const char* name, const std::string& path, const struct stat& seen);
  Result<void> chmodThroughProc(int dirFd, const char* name, const std::string& path);
  Result<void> chmodThroughOpen(int dirFd, const char* name, const std::string& path, const struct stat& seen);
  Result<void> chmodAsWorkingDir(int dirFd, const char* name, const std::string& path);

  bool noFchmodat2_ = false;
  int procState_ = 0;  // 0 not yet known, 1 /proc is procfs, -1 it is not there
};

Result<void> Relaxer::chmodEntry(int dirFd, const char* name, const std::string& path, const struct stat& seen) {
  if (!noFchmodat2_) {
    if (chmodNoFollow(dirFd, name, relaxedMode(seen.st_mode)) == 0) return {};
    if (errno == EOPNOTSUPP) return {};  // a link by now: left alone
    // ENOSYS: an older kernel. EPERM may be a filter that does not know the call;
    // a real refusal is met again below.
    if (errno != ENOSYS && errno != EPERM) return Error::system("chmod", path, errno);
    if (errno == ENOSYS) noFchmodat2_ = true;
  }
  if (procState_ == 0) {
    struct statfs fs {};
    procState_ = ::statfs("/proc/self/fd", &fs) == 0 && fs.f_type == kProcSuperMagic ? 1 : -1;
  }
  if (procState_ > 0) return chmodThroughProc(dirFd, name, path);
  return chmodThroughOpen(dirFd, name, path, seen);
}

// The entry itself, held by an O_PATH descriptor, changed by its /proc name; the mode
// comes from what is held, not from the earlier status read.
Result<void> Relaxer::chmodThroughProc(int dirFd, const char* name, const std::string& path) {
  UniqueFd fd(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::system("chmod", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::system("chmod", path, errno);
  if (S_ISLNK(st.st_mode)) return {};
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(proc.c_str(), relaxedMode(st.st_mode)) != 0) return Error::system("chmod", path, errno);
  return {};
}

// No /proc (a bare image): open the entry itself, never through a link and never
// waiting on a pipe, and change it by its descriptor: for reading, or for writing when
// only that is allowed (nothing is truncated); a directory its owner cannot read is
// changed as the working directory. Devices are not opened at all: opening one can act
// on the device.
Result<void> Relaxer::chmodThroughOpen(int dirFd, const char* name, const std::string& path,
                                       const struct stat& seen) {
  if (S_ISCHR(seen.st_mode) || S_ISBLK(seen.st_mode) || S_ISSOCK(seen.st_mode)) {
    return Error::system("chmod", path, EOPNOTSUPP);
  }
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(::openat(dirFd, name, O_RDONLY | kFlags));
  if (!fd.valid() && errno == EACCES && !S_ISDIR(seen.st_mode)) fd.reset(::openat(dirFd, name, O_WRONLY | kFlags));
  if (!fd.valid() && errno == EACCES && S_ISDIR(seen.st_mode)) return chmodAsWorkingDir(dirFd, name, path);
  if (!fd.valid()) {
    if (errno == ELOOP) return {};  // a link by now: left alone
    return Error::system("chmod", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::system("chmod", path, errno);
  if (::fchmod(fd.get(), relaxedMode(st.st_mode)) != 0) return Error::system("chmod", path, errno);
  return {};
}

Result<void> Relaxer::chmodAsWorkingDir(int dirFd, const char* name, const std::string& path) {
  UniqueFd dir(::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errno == ENOTDIR || errno == ELOOP ? Result<void>() : Error::system("chmod", path, errno);
  UniqueFd back(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!back.valid() || ::fstat(dir.get(), &st) != 0 || ::fchdir(dir.get()) != 0) {
    return Error::system("chmod", path, errno);
  }
  const int rc = ::chmod(".", relaxedMode(st.st_mode));
  const int err = errno;
  (void)::fchdir(back.get());  // where it was; nothing here depends on it
  if (rc != 0) return Error::system("chmod", path, err);
  return {};
}

Result<void> Relaxer::visit(int dirFd, const char* name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::system("lstat", path, errno);
  if (S_ISLNK(st.st_mode)) return {};  // a link's own mode means nothing; its target is not ours
  if (!S_ISDIR(st.st_mode)) return chmodEntry(dirFd, name, path, st);
  UniqueFd sub(::openat(dirFd, name, kOpenDirFlags));
  if (!sub.valid()) {
    // An unreadable directory can still be made readable: change it, then list it.
    if (errno != EACCES) return Error::system("open", path, errno);
    if (auto r = chmodEntry(dirFd, name, path, st); !r) return r;
    sub.reset(::openat(dirFd, name, kOpenDirFlags));
    if (!sub.valid()) return Error::system("open", path, errno);
  }
  return relaxDir(sub.get(), path);
}

// Changed before it is listed, so a directory made readable can then be read.
Result<void> Relaxer::relaxDir(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::system("lstat", path, errno);
  if (::fchmod(fd, relaxedMode(st.st_mode)) != 0) return Error::system("chmod", path, errno);
  std::vector<std::string> names;
  auto r = forEachDirEntry<16384>(fd, path, [&](const char* name, unsigned char) {
    names.emplace_back(name);
    return true;
  });
  if (!r) return r;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string childPath = path;
    childPath.append("/").append(name);
    if (auto v = visit(fd, name.c_str(), childPath); !v) return v;
  }
  return {};
}

}  // namespace

Result<void> relaxBinPermissionsForRootless(const std::string& targetRoot) {
  const std::string binDir = joinPath({targetRoot, "bin"});
  struct stat st {};
  if (::stat(binDir.c_str(), &st) != 0 && errno == ENOENT) return {};
  // The target root may be a link to the volume; below it nothing is followed.
  UniqueFd root = openRoot(targetRoot);
  if (!root.valid()) return Error::system("lstat", binDir, errno);
  Relaxer relaxer;
  return relaxer.visit(root.get(), "bin", binDir);
}

}  // namespace ovx
