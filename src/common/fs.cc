#include "common/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/paths.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace ovx {
namespace {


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

UniqueFd openRoot(const std::string& path) { return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

int chmodNoFollow(int dirFd, const char* name, mode_t mode) {
  return static_cast<int>(::syscall(SYS_fchmodat2, dirFd, name, mode, AT_SYMLINK_NOFOLLOW));
}

Result<void> writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::system("write", path, errno);
    }
    if (n == 0) return Error("write " + std::string(path) + ": short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<UniqueFd> makeDirAt(int parentFd, const char* name, std::string_view path, mode_t mode, bool& made) {
  made = ::mkdirat(parentFd, name, mode) == 0;
  if (!made && errno != EEXIST) return Error::system("mkdir", path, errno);
  UniqueFd fd(::openat(parentFd, name, kOpenDirFlags));
  if (fd.valid()) return fd;
  const int err = errno == ELOOP ? ENOTDIR : errno;
  if (err == ENOTDIR) made = false;  // what is there now is not the directory made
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
