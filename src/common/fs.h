// Directory helpers shared by the copier and the name-service writer; all fd-relative.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace ovx {

// Opens a directory below another to list or change it, never through a link.
inline constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Holds a fixed root (followed if it is a link) as the starting point of *at calls.
UniqueFd openRoot(const std::string& path);

// fchmodat2 with AT_SYMLINK_NOFOLLOW: changes name below dirFd itself, never a link's
// target (a link gives EOPNOTSUPP). -1 with ENOSYS where the kernel lacks the call.
int chmodNoFollow(int dirFd, const char* name, mode_t mode);

// Writes all of data to fd, retrying after EINTR and partial writes. A write that
// makes no progress is a failure ("write <path>: short write"), never a retry loop.
[[nodiscard]] Result<void> writeAll(int fd, std::string_view data, std::string_view path);

// mkdir of name below parentFd with mode (an existing directory will do), then opens it
// without following a link. made: this call made the directory that is there, even
// when opening it failed. A link or a file where the directory belongs fails as
// "mkdir <path>: not a directory", what mkdir -p reports.
Result<UniqueFd> makeDirAt(int parentFd, const char* name, std::string_view path, mode_t mode, bool& made);

// mkdir -p below an open directory: creates each missing element of rel with mode
// (reduced by the creation mask) and returns the last one opened. No link is followed:
// an element that exists as anything but a directory fails as "mkdir <path>: not a
// directory". rootPath is only for messages. An empty or "." rel reopens rootFd.
// onDir(fd, path, created), when given, sees each element once it is open, in order,
// and may refuse it.
using DirVisitor = std::function<Result<void>(int fd, const std::string& path, bool created)>;
Result<UniqueFd> makeDirs(int rootFd, std::string_view rootPath, std::string_view rel, mode_t mode,
                          const DirVisitor& onDir = nullptr);

// Walks the existing directories of rel below rootFd without following links, to
// reach the parent of an entry; any failure reads as "<op> <reportPath>: reason",
// the entry being what the caller was asked about and op what it was about to do.
Result<UniqueFd> openDirsNoFollow(int rootFd, std::string_view rel, std::string_view reportPath,
                                  std::string_view op = "lstat");

// Lists an open directory with getdents64 in batches of BufSize bytes, calling
// fn(name, d_type) for every entry but "." and ".."; fn returns false to stop early.
// A failure reads as "readdirent <path>: reason".
template <size_t BufSize, typename Fn>
Result<void> forEachDirEntry(int fd, std::string_view path, Fn&& fn) {
  alignas(dirent64) char buf[BufSize];
  for (;;) {
    ssize_t len = ::getdents64(fd, buf, sizeof buf);
    if (len < 0) {
      if (errno == EINTR) continue;
      return Error::system("readdirent", path, errno);
    }
    if (len == 0) return {};
    for (ssize_t off = 0; off < len;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (!fn(name, d->d_type)) return {};
    }
  }
}

}  // namespace ovx
