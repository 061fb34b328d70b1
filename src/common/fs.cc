#include "common/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "common/paths.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace ovx {
namespace {

constexpr long kProcSuperMagic = 0x9fa0;


// Calls fn(element, pathSoFar) for each element of a cleaned relative path.
template <typename Fn>
Result<void> forEachElement(std::string_view rootPath, std::string_view rel, Fn&& fn) {
  std::string clean = cleanPath(rel);
  if (clean == ".") return {};
  std::string sofar(rootPath);
  size_t i = 0;
  while (i < clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    std::string elem = clean.substr(i, j - i);
    if (!sofar.empty() && sofar.back() != '/') sofar += '/';
    sofar += elem;
    if (auto r = fn(elem, sofar); !r) return r;
    i = j + 1;
  }
  return {};
}

}  // namespace

char* listingBuffer() {
  // operator new's alignment suits dirent64.
  thread_local std::vector<char> buf;
  if (buf.empty()) buf.resize(kListingBufferSize);
  return buf.data();
}

bool isProcfs(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == kProcSuperMagic;
}

bool procfsMounted() {
  static const bool mounted = [] {
    struct statfs fs {};
    return ::statfs("/proc/self/fd", &fs) == 0 && fs.f_type == kProcSuperMagic;
  }();
  return mounted;
}

UniqueFd openRoot(const std::string& path) { return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

Result<void> NoFollowChmod::change(int dirFd, const char* name, const std::string& path, const struct stat& seen,
                                   ModeOf modeOf, mode_t arg) {
  if (!noFchmodat2_) {
    if (::syscall(SYS_fchmodat2, dirFd, name, modeOf(seen.st_mode, arg), AT_SYMLINK_NOFOLLOW) == 0) return {};
    if (errno == EOPNOTSUPP) return {};  // a link by now: left alone
    // ENOSYS: an older kernel. EPERM may be a filter that does not know the call;
    // a real refusal is met again below.
    if (errno != ENOSYS && errno != EPERM) return Error::system("chmod", path, errno);
    if (errno == ENOSYS) noFchmodat2_ = true;
  }
  if (procfsMounted()) return throughProc(dirFd, name, path, modeOf, arg);
  return throughOpen(dirFd, name, path, seen, modeOf, arg);
}

// The entry itself, held by an O_PATH descriptor, changed by its /proc name; the mode
// comes from what is held, not from the earlier status read.
Result<void> NoFollowChmod::throughProc(int dirFd, const char* name, const std::string& path, ModeOf modeOf,
                                        mode_t arg) {
  UniqueFd fd(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::system("chmod", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::system("chmod", path, errno);
  if (S_ISLNK(st.st_mode)) return {};
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(proc.c_str(), modeOf(st.st_mode, arg)) != 0) return Error::system("chmod", path, errno);
  return {};
}

// No /proc (a bare image): open the entry itself for reading, or for writing when only
// that is allowed (nothing is truncated), and change it by its descriptor. Devices are
// not opened at all: opening one can act on the device.
Result<void> NoFollowChmod::throughOpen(int dirFd, const char* name, const std::string& path,
                                        const struct stat& seen, ModeOf modeOf, mode_t arg) {
  if (S_ISCHR(seen.st_mode) || S_ISBLK(seen.st_mode) || S_ISSOCK(seen.st_mode)) {
    return Error::system("chmod", path, EOPNOTSUPP);
  }
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(::openat(dirFd, name, O_RDONLY | kFlags));
  if (!fd.valid() && errno == EACCES && !S_ISDIR(seen.st_mode)) fd.reset(::openat(dirFd, name, O_WRONLY | kFlags));
  if (!fd.valid() && errno == EACCES && S_ISDIR(seen.st_mode)) return asWorkingDir(dirFd, name, path, modeOf, arg);
  if (!fd.valid()) {
    if (errno == ELOOP) return {};  // a link by now: left alone
    return Error::system("chmod", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::system("chmod", path, errno);
  if (::fchmod(fd.get(), modeOf(st.st_mode, arg)) != 0) return Error::system("chmod", path, errno);
  return {};
}

Result<void> NoFollowChmod::asWorkingDir(int dirFd, const char* name, const std::string& path, ModeOf modeOf,
                                         mode_t arg) {
  UniqueFd dir(::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errno == ENOTDIR || errno == ELOOP ? Result<void>() : Error::system("chmod", path, errno);
  UniqueFd back(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!back.valid() || ::fstat(dir.get(), &st) != 0 || ::fchdir(dir.get()) != 0) {
    return Error::system("chmod", path, errno);
  }
  const int rc = ::chmod(".", modeOf(st.st_mode, arg));
  const int err = errno;
  (void)::fchdir(back.get());  // where it was; nothing here depends on it
  if (rc != 0) return Error::system("chmod", path, err);
  return {};
}

int writeFully(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Opened non-blocking by whoever gave it to us, and full: wait for room.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return errno;
    }
    if (n == 0) return kShortWrite;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Result<void> writeAll(int fd, std::string_view data, std::string_view path) {
  const int err = writeFully(fd, data);
  if (err == kShortWrite) return Error("write " + std::string(path) + ": short write");
  if (err != 0) return Error::system("write", path, err);
  return {};
}

Result<UniqueFd> makeDirAt(int parentFd, const char* name, std::string_view path, mode_t mode, bool& created) {
  created = ::mkdirat(parentFd, name, mode) == 0;
  if (!created && errno != EEXIST) return Error::system("mkdir", path, errno);
  UniqueFd fd(::openat(parentFd, name, kOpenDirFlags));
  if (fd.valid()) return fd;
  const int err = errno == ELOOP ? ENOTDIR : errno;
  if (err == ENOTDIR) created = false;  // what is there now is not the directory created
  return Error::system(err == ENOTDIR ? "mkdir" : "open", path, err);
}

Result<UniqueFd> makeDirs(int rootFd, std::string_view rootPath, std::string_view rel, mode_t mode,
                          const DirVisitor& onDir) {
  UniqueFd cur(::openat(rootFd, ".", kOpenDirFlags));
  if (!cur.valid()) return Error::system("open", rootPath, errno);
  auto r = forEachElement(rootPath, rel, [&](const std::string& elem, const std::string& path) -> Result<void> {
    bool created = false;
    auto fd = makeDirAt(cur.get(), elem.c_str(), path, mode, created);
    if (!fd) return fd.error();
    cur = std::move(*fd);
    return onDir ? onDir(cur.get(), path, created) : Result<void>();
  });
  if (!r) return r.error();
  return cur;
}

Result<UniqueFd> openDirsFollowing(int rootFd, std::string_view rel, std::string_view reportPath) {
  const std::string clean = cleanPath(rel);
  UniqueFd fd(::openat(rootFd, clean.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::system("lstat", reportPath, errno);
  return fd;
}

Result<UniqueFd> openDirsNoFollow(int rootFd, std::string_view rel, std::string_view reportPath,
                                  std::string_view op) {
  UniqueFd cur(::openat(rootFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return Error::system(op, reportPath, errno);
  auto r = forEachElement("", rel, [&](const std::string& elem, const std::string&) -> Result<void> {
    int fd = ::openat(cur.get(), elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::system(op, reportPath, errno == ELOOP ? ENOTDIR : errno);
    cur.reset(fd);
    return {};
  });
  if (!r) return r.error();
  return cur;
}

}  // namespace ovx
