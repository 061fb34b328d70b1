#include "volume/entry_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/unique_fd.h"

namespace ovx {
namespace {

// A link's own times go through utimes(2) precision: rounded up to a whole microsecond.
timespec roundUpToMicro(timespec t) {
  long rem = t.tv_nsec % 1000;
  if (rem != 0) t.tv_nsec += 1000 - rem;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    t.tv_sec += 1;
  }
  return t;
}

// The entry's own status; false when it is gone since it was listed (nothing to copy).
Result<bool> statIfThere(const Side& s, struct stat& st) {
  if (::fstatat(s.dirFd, s.name, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::system("lstat", s.path, errno);
}

}  // namespace

EntryKind kindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return EntryKind::regular;
    case S_IFDIR: return EntryKind::directory;
    case S_IFLNK: return EntryKind::link;
    case S_IFIFO: return EntryKind::fifo;
    default: return EntryKind::skipped;  // character and block devices, sockets
  }
}

Result<void> EntryCopier::copy(EntryKind kind, const Side& src, const Side& dst, const struct stat* seen,
                               DstDir dir, UniqueFd opened, DiskWatch* watch) {
  switch (kind) {
    case EntryKind::regular:
    case EntryKind::fifo: {
      auto in = readSource(kind, src, seen, std::move(opened));
      if (!in) return in.error();
      return writeCopy(std::move(*in), src, dst, dir, watch);
    }
    case EntryKind::link: return copyLink(src, dst);
    case EntryKind::directory:  // the walk's own
    case EntryKind::skipped: return {};
  }
  return {};
}

// O_NOFOLLOW|O_NONBLOCK: a link or pipe swapped in can neither redirect nor stall us.
int EntryCopier::openSource(const Side& src) {
  return ::openat(src.dirFd, src.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

UniqueFd EntryCopier::openAhead(const Side& src) {
  UniqueFd in(openSource(src));
  // Only a start: the call returns once the reads are queued. Refused (a pipe swapped in,
  // a filesystem without it), the file is read at its turn as any other.
  if (in.valid()) (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_WILLNEED);
  return in;
}

Result<EntryCopier::Source> EntryCopier::readSource(EntryKind kind, const Side& src, const struct stat* seen,
                                                     UniqueFd opened) {
  Source in;
  in.kind = kind;
  if (kind == EntryKind::fifo) {
    auto there = statIfThere(src, in.st);
    if (!there) return there.error();
    if (!*there) {
      in.gone = true;
      return in;
    }
    const CopiedMode mode = acls_.copiedModeAt(src.dirFd, src.name, in.st);
    if (mode.err != 0) return Error::system("getxattr", src.path, mode.err);
    in.st.st_mode = (in.st.st_mode & ~kModeBits) | mode.mode;
    return in;
  }
  in.openedAhead = opened.valid();
  in.fd = in.openedAhead ? std::move(opened) : UniqueFd(openSource(src));
  if (!in.fd.valid()) {
    if (errno != ENOENT) return Error::system("open", src.path, errno);
    in.gone = true;  // gone since it was seen
    return in;
  }
  if (::fstat(in.fd.get(), &in.st) != 0) return Error::system("stat", src.path, errno);
  if (!S_ISREG(in.st.st_mode) || (seen && (in.st.st_ino != seen->st_ino || in.st.st_dev != seen->st_dev))) {
    return Error("open " + src.path + ": file changed during the copy");
  }
  const CopiedMode mode = acls_.copiedMode(in.fd.get(), in.st);
  if (mode.err != 0) return Error::system("getxattr", src.path, mode.err);
  in.st.st_mode = (in.st.st_mode & ~kModeBits) | mode.mode;
  return in;
}

Result<void> EntryCopier::writeCopy(Source in, const Side& src, const Side& dst, DstDir dir, DiskWatch* watch) {
  if (in.gone) return {};
  if (in.kind == EntryKind::regular) return writeRegular(in, src, dst, dir, watch);
  if (::mknodat(dst.dirFd, dst.name, S_IFIFO | (in.st.st_mode & 0777), 0) != 0) {
    return Error::system("mkfifo", dst.path, errno);
  }
  return {};
}

Result<void> EntryCopier::writeRegular(Source& in, const Side& src, const Side& dst, DstDir dir, DiskWatch* watch) {
  constexpr int kOut = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  // The final mode at once, where no later call could change it: no set-id or sticky
  // bit (which the owner's change would clear), none the creation mask takes away.
  const mode_t finalMode = in.st.st_mode & kModeBits;
  const mode_t createMode = dir.plain && dir.runnerOnly && (finalMode & ~mode_t{0777}) == 0 &&
                                    (finalMode & maker_.umask) == 0
                                ? finalMode
                                : kFileCreateMode;
  bool created = true;
  UniqueFd out(::openat(dst.dirFd, dst.name, kOut | O_EXCL, createMode));
  if (!out.valid() && errno == EEXIST) {
    // A merge: the file there is rewritten, if it is the copy's own. Never a pipe's
    // writer that waits, never anything but a regular file.
    created = false;
    auto reused = reuseFile(dst, dir);
    if (!reused) return reused.error();
    out = std::move(*reused);
  }
  if (!out.valid()) return Error::system("open", dst.path, errno);
  // What mode it may have until it is filled: what it was created with, or an earlier
  // copy's. Half-written, it must not look finished: on every way out but success
  // (running out of memory included) it goes back to 0600 through the descriptor held.
  const bool mayLookFinished = !created || createMode != kFileCreateMode;
  Result<void> r;
  try {
    if (created && dir.record && dir.made) {
      EntryId parent, mine;
      if (readEntryId(dst.dirFd, parent) && readEntryId(out.get(), mine)) {
        dir.made->addFile(parent, dst.dirFd, dst.name, mine, out.get());
      }
    }
    r = fillFile(in, out.get(), src, dst, created && dir.plain, createMode, watch);
  } catch (const std::bad_alloc&) {
    if (mayLookFinished) (void)::fchmod(out.get(), kFileCreateMode);
    throw;
  }
  if (!r) {
    if (mayLookFinished) (void)::fchmod(out.get(), kFileCreateMode);
    return r;
  }
  if (out.close() == 0) return {};
  r = Error::system("close", dst.path, errno);
  // Filled and given its final mode, but its data may not all have reached the disk. No
  // descriptor is left: by name, never through a link, and only where every directory is
  // one the run made (a target found empty) or the runner's alone, so that no one else
  // can have put another file at that name.
  if (dir.made || dir.runnerOnly) {
    struct stat seen {};
    seen.st_mode = S_IFREG | finalMode;
    NoFollowChmod chmod;
    (void)chmod.change(dst.dirFd, dst.name, dst.path, seen, [](mode_t, mode_t mode) { return mode; },
                       kFileCreateMode);
  }
  return r;
}

// The data, then owner, times and the exact mode: chown and unprivileged writes clear
// set-id bits. createdPlain: created by this call, in a plain directory, with createMode.
Result<void> EntryCopier::fillFile(Source& in, int out, const Side& src, const Side& dst, bool createdPlain,
                                   mode_t createMode, DiskWatch* watch) {
  const struct stat& st = in.st;
  if (auto r = copyData(in.fd.get(), out, st.st_size, src, dst); !r) return r;
  if (watch) watch->fileCopied(static_cast<std::uint64_t>(st.st_size), in.openedAhead);
  if (settings_.preserveOwner && !alreadyHas(maker_, createdPlain, kFileCreateMode, Attr::owner, st) &&
      ::fchown(out, st.st_uid, st.st_gid) != 0) {
    return Error::system("chown", dst.path, errno);
  }
  if (settings_.preserveTimes) {
    const timespec ts[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, ts) != 0) return Error::system("utimes", dst.path, errno);
  }
  if (!alreadyHas(maker_, createdPlain, createMode, Attr::mode, st) && ::fchmod(out, st.st_mode & kModeBits) != 0) {
    return Error::system("chmod", dst.path, errno);
  }
  return {};
}

// The regular file already at dst, opened to be rewritten. Merging (no dir.made), any
// one will do. Into a target found empty, only the file this run created at that very
// name: what another made there, or linked there from one of the run's, is refused
// before anything in it changes (it is truncated only once it is known to be ours).
Result<UniqueFd> EntryCopier::reuseFile(const Side& dst, DstDir dir) {
  constexpr int kRewrite = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (!dir.made) {
    UniqueFd out(::openat(dst.dirFd, dst.name, kRewrite | O_CREAT | O_TRUNC, kFileCreateMode));
    struct stat there {};
    if (!out.valid()) return Error::system("open", dst.path, errno);
    if (::fstat(out.get(), &there) != 0 || !S_ISREG(there.st_mode)) return Error::system("open", dst.path, EEXIST);
    return out;
  }
  // Held without opening it (a pipe planted there is not opened, nor a reader woken),
  // and known to be the run's own before it is opened to be written.
  UniqueFd held(::openat(dst.dirFd, dst.name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!held.valid()) return Error::system("open", dst.path, errno == ENOENT ? EEXIST : errno);
  EntryId parent, before;
  mode_t kind = 0;
  struct stat there {};
  if (!readEntryId(dst.dirFd, parent) || !readEntryId(held.get(), before, &kind) || !S_ISREG(kind) ||
      !dir.made->hasFile(parent, dst.name, before)) {
    return Error::system("open", dst.path, EEXIST);
  }
  // Through /proc the very file held is opened; without it, the name again, checked after.
  UniqueFd out(procfsMounted() ? ::open(("/proc/self/fd/" + std::to_string(held.get())).c_str(), kRewrite & ~O_NOFOLLOW)
                               : ::openat(dst.dirFd, dst.name, kRewrite));
  if (!out.valid()) return Error::system("open", dst.path, errno == ENOENT || errno == ELOOP ? EEXIST : errno);
  if (::fstat(out.get(), &there) != 0 || !S_ISREG(there.st_mode) || there.st_ino != before.ino ||
      there.st_dev != before.dev) {
    return Error::system("open", dst.path, EEXIST);
  }
  if (::ftruncate(out.get(), 0) != 0) return Error::system("truncate", dst.path, errno);
  return out;
}

// In-kernel copies first. Either may stop short of the size fstat gave (a filesystem
// that copies nothing, a file that shrank, a call cut off): whatever is left goes by
// read and write from where it stopped, and only read tells that the source ended.
Result<void> EntryCopier::copyData(int in, int out, off_t size, const Side& src, const Side& dst) {
  off_t left = size;
  if (left > 0 && !cfrRefused_.load(std::memory_order_relaxed)) {
    while (left > 0) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
      if (n > 0) {
        left -= n;
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      // Not here, never for this run: across filesystems, or refused by a filter or a
      // security module (a real permission problem shows again on the read path).
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM || errno == EACCES) {
        cfrRefused_.store(true, std::memory_order_relaxed);
        break;
      }
      if (errno == EINVAL || errno == ETXTBSY) break;
      return Error::system("write", dst.path, errno);
    }
  }
  if (left > 0 && !sendfileRefused_.load(std::memory_order_relaxed)) {
    const off_t before = left;
    while (left > 0) {
      ssize_t n = ::sendfile(out, in, nullptr, static_cast<size_t>(std::min<off_t>(left, off_t{1} << 30)));
      if (n > 0) {
        left -= n;
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if ((errno == EINVAL || errno == ENOSYS) && left == before) {
        sendfileRefused_.store(true, std::memory_order_relaxed);
        break;
      }
      return Error::system("write", dst.path, errno);
    }
  }
  if (left > 0) return copyTail(in, out, left, src, dst);
  return {};
}

Result<void> EntryCopier::copyTail(int in, int out, off_t left, const Side& src, const Side& dst) {
  constexpr size_t kBuf = 1 << 17;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  while (left > 0) {
    ssize_t n = ::read(in, buf.get(), static_cast<size_t>(std::min<off_t>(left, kBuf)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::system("read", src.path, errno);
    }
    if (n == 0) return {};  // the source ended early: the copy is the prefix it had
    if (auto r = writeAll(out, std::string_view(buf.get(), static_cast<size_t>(n)), dst.path); !r) return r;
    left -= n;
  }
  return {};
}

Result<void> EntryCopier::copyLink(const Side& src, const Side& dst) {
  struct stat st {};
  if (auto there = statIfThere(src, st); !there || !*there) return there ? Result<void>() : there.error();
  std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 64)) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(src.dirFd, src.name, target.data(), target.size());
    if (n < 0) {
      if (errno == ENOENT) return {};
      return Error::system("readlink", src.path, errno);
    }
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);  // grew since the status read
  }
  if (::symlinkat(target.c_str(), dst.dirFd, dst.name) != 0) return Error::system("symlink", dst.path, errno);
  if (settings_.preserveTimes) {
    const timespec ts[2] = {roundUpToMicro(st.st_atim), roundUpToMicro(st.st_mtim)};
    if (::utimensat(dst.dirFd, dst.name, ts, AT_SYMLINK_NOFOLLOW) != 0) {
      return Error::system("utimes", dst.path, errno);
    }
  }
  return {};
}

}  // namespace ovx
