#include "volume/permissions.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/paths.h"
#include "common/unique_fd.h"

namespace ovx {
namespace {

constexpr mode_t kPerm = 0777;

mode_t relaxedMode(mode_t mode, mode_t) {
  return S_ISDIR(mode) ? (mode & kPerm) | 02775 : (mode & kPerm) | 0020;
}

// A directory being walked: its descriptor, its sorted names, and the next one to visit.
struct Frame {
  UniqueFd fd;
  std::string path;
  std::vector<std::string> names;
  size_t next = 0;
};

// Changes modes in the bin tree without ever following a link: a link swapped in for
// an entry after its status was read is left alone, and nothing outside the volume
// can be reached through one. The path down is kept on the heap, not the stack: depth
// costs one descriptor a level and nothing else.
class Relaxer {
 public:
  Result<void> walk(int rootFd, const char* name, const std::string& path);

 private:
  Result<std::optional<Frame>> visit(int dirFd, const char* name, const std::string& path);
  Result<Frame> relaxDir(UniqueFd fd, const std::string& path);

  NoFollowChmod chmod_;
};

// An entry's mode is changed; a directory's comes back as a frame to walk.
Result<std::optional<Frame>> Relaxer::visit(int dirFd, const char* name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::system("lstat", path, errno);
  if (S_ISLNK(st.st_mode)) return std::optional<Frame>();  // a link's own mode means nothing; its target is not ours
  if (!S_ISDIR(st.st_mode)) {
    if (auto r = chmod_.change(dirFd, name, path, st, relaxedMode); !r) return r.error();
    return std::optional<Frame>();
  }
  UniqueFd sub(::openat(dirFd, name, kOpenDirFlags));
  if (!sub.valid()) {
    // An unreadable directory can still be made readable: change it, then list it.
    if (errno != EACCES) return Error::system("open", path, errno);
    if (auto r = chmod_.change(dirFd, name, path, st, relaxedMode); !r) return r.error();
    sub.reset(::openat(dirFd, name, kOpenDirFlags));
    if (!sub.valid()) return Error::system("open", path, errno);
  }
  auto frame = relaxDir(std::move(sub), path);
  if (!frame) return frame.error();
  return std::optional<Frame>(std::move(*frame));
}

// Changed before it is listed, so a directory made readable can then be read.
Result<Frame> Relaxer::relaxDir(UniqueFd fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::system("lstat", path, errno);
  if (::fchmod(fd.get(), relaxedMode(st.st_mode, 0)) != 0) return Error::system("chmod", path, errno);
  Frame f{std::move(fd), path, {}, 0};
  auto r = forEachDirEntry(f.fd.get(), path, [&](const char* name, unsigned char) {
    f.names.emplace_back(name);
    return true;
  });
  if (!r) return r.error();
  std::sort(f.names.begin(), f.names.end());
  return f;
}

Result<void> Relaxer::walk(int rootFd, const char* name, const std::string& path) {
  auto top = visit(rootFd, name, path);
  if (!top) return top.error();
  std::vector<Frame> down;
  if (*top) down.push_back(std::move(**top));
  while (!down.empty()) {
    Frame& f = down.back();
    if (f.next == f.names.size()) {
      down.pop_back();
      continue;
    }
    const std::string& child = f.names[f.next++];
    std::string childPath = f.path;
    childPath.append("/").append(child);
    auto v = visit(f.fd.get(), child.c_str(), childPath);
    if (!v) return v.error();
    if (*v) down.push_back(std::move(**v));  // f is not used past this point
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
  return relaxer.walk(root.get(), "bin", binDir);
}

}  // namespace ovx
