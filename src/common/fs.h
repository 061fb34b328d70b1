// The filesystem calls the stages share, all fd-relative and never through a link below
// a fixed root: holding roots and reaching directory chains, making directories,
// changing a mode without following a link, writing a whole buffer, listing a directory
// into a per-thread buffer, and whether /proc is the kernel's.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <sys/stat.h>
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

// Whether fd is open on procfs, and whether /proc is procfs: a /proc planted in a bare
// image must not answer what only the kernel may. procfsMounted asks once a process.
bool isProcfs(int fd);
bool procfsMounted();

// Holds a fixed root (followed if it is a link) as the starting point of *at calls.
UniqueFd openRoot(const std::string& path);

// Changes the mode of name below dirFd itself, never a link's target, by the first way
// the kernel allows: fchmodat2 with AT_SYMLINK_NOFOLLOW (Linux 6.6 on); an O_PATH
// descriptor changed through its /proc name; with no /proc, the entry opened without
// following a link or waiting on a pipe (a directory its owner cannot open is changed
// as the working directory; a device or socket is not opened at all). modeOf turns
// the entry's mode (seen's for fchmodat2, the held entry's otherwise) into the new
// one. A link found at name is left alone: success. Failures read "chmod <path>: ...".
// Remembers which ways this kernel lacks; one instance per thread.
class NoFollowChmod {
 public:
  using ModeOf = mode_t (*)(mode_t current, mode_t arg);
  Result<void> change(int dirFd, const char* name, const std::string& path, const struct stat& seen, ModeOf modeOf,
                      mode_t arg = 0);

 private:
  Result<void> throughProc(int dirFd, const char* name, const std::string& path, ModeOf modeOf, mode_t arg);
  Result<void> throughOpen(int dirFd, const char* name, const std::string& path, const struct stat& seen,
                           ModeOf modeOf, mode_t arg);
  Result<void> asWorkingDir(int dirFd, const char* name, const std::string& path, ModeOf modeOf, mode_t arg);

  bool noFchmodat2_ = false;
};

// Writes all of data to fd, retrying after EINTR and partial writes, and waiting (poll)
// while a descriptor opened non-blocking is full: data is never cut short by EAGAIN. A
// write that makes no progress is a failure ("write <path>: short write"), never a
// retry loop.
[[nodiscard]] Result<void> writeAll(int fd, std::string_view data, std::string_view path);
// The same, needing no memory: 0, the failed write's errno, or kShortWrite.
inline constexpr int kShortWrite = -1;
int writeFully(int fd, std::string_view data) noexcept;

// mkdir of name below parentFd with mode (an existing directory will do), then opens it
// without following a link. created: this call created the directory that is there, even
// when opening it failed. A link or a file where the directory belongs fails as
// "mkdir <path>: not a directory", what mkdir -p reports.
Result<UniqueFd> makeDirAt(int parentFd, const char* name, std::string_view path, mode_t mode, bool& created);

// mkdir -p below an open directory: creates each missing element of rel with mode
// (reduced by the creation mask) and returns the last one opened. No link is followed:
// an element that exists as anything but a directory fails as "mkdir <path>: not a
// directory". rootPath is only for messages. An empty or "." rel reopens rootFd.
// onDir(fd, path, created), when given, sees each element once it is open, in order,
// and may refuse it.
using DirVisitor = std::function<Result<void>(int fd, const std::string& path, bool created)>;
Result<UniqueFd> makeDirs(int rootFd, std::string_view rootPath, std::string_view rel, mode_t mode,
                          const DirVisitor& onDir = nullptr);

// The directory rel below rootFd, reached as lstat(2) reaches the parent of an entry:
// links on the way are followed. For the source tree, whose entries' kinds are read
// "without following a final link". A failure reads "lstat <reportPath>: reason".
Result<UniqueFd> openDirsFollowing(int rootFd, std::string_view rel, std::string_view reportPath);

// Walks the existing directories of rel below rootFd without following links, to
// reach the parent of an entry; any failure reads as "<op> <reportPath>: reason",
// the entry being what the caller was asked about and op what it was about to do.
Result<UniqueFd> openDirsNoFollow(int rootFd, std::string_view rel, std::string_view reportPath,
                                  std::string_view op = "lstat");

// The calling thread's listing buffer: kListingBufferSize bytes on the heap, made at
// its first listing and kept until it ends. A stack as small as 16 KiB must still hold
// the copy's own frames.
inline constexpr size_t kListingBufferSize = 32768;
char* listingBuffer();

// Lists an open directory with getdents64 into the thread's listing buffer, calling
// fn(name, d_type) for every entry but "." and ".."; fn returns false to stop early. fn
// must not list another directory on this thread. A failure reads as "readdirent
// <path>: reason". Throws std::bad_alloc if the thread has no buffer and none can be made.
template <typename Fn>
Result<void> forEachDirEntry(int fd, std::string_view path, Fn&& fn) {
  char* const buf = listingBuffer();
  for (;;) {
    ssize_t len = ::getdents64(fd, buf, kListingBufferSize);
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
