#include "volume/entry_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/unique_fd.h"

namespace ovx {
namespace {

constexpr long kProcSuperMagic = 0x9fa0;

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

std::optional<AclPerms> parseAcl(const unsigned char* buf, size_t size) {
  if (size < 4 || (size - 4) % 8 != 0) return std::nullopt;
  auto u16 = [&](size_t at) { return static_cast<unsigned>(buf[at] | buf[at + 1] << 8); };
  if (u16(0) != 2 || u16(2) != 0) return std::nullopt;  // version 2
  AclPerms p;
  for (size_t at = 4; at + 8 <= size; at += 8) {
    const int perm = static_cast<int>(u16(at + 2) & 7);
    switch (u16(at)) {
      case 0x01: p.user = perm; break;
      case 0x04: p.group = perm; break;
      case 0x10: p.mask = perm; break;
      case 0x20: p.other = perm; break;
      default: break;  // named users and groups
    }
  }
  return p;
}

void MadeByRun::add(const struct stat& st) {
  std::lock_guard lk(mu_);
  ids_.insert({st.st_dev, st.st_ino});
}

bool MadeByRun::has(const struct stat& st) const {
  std::lock_guard lk(mu_);
  return ids_.count({st.st_dev, st.st_ino}) != 0;
}

mode_t EntryCopier::copiedMode(int srcFd, mode_t mode) {
  // Without group bits the mask is empty: the copy gives the group nothing either.
  if ((mode & 0070) == 0 || noAcls_.load(std::memory_order_relaxed)) return mode;
  constexpr const char* kAccessAcl = "system.posix_acl_access";
  unsigned char small[132];  // up to 16 entries
  std::vector<unsigned char> big;
  ssize_t n = ::fgetxattr(srcFd, kAccessAcl, small, sizeof small);
  const unsigned char* buf = small;
  if (n < 0 && errno == ERANGE) {
    const ssize_t size = ::fgetxattr(srcFd, kAccessAcl, nullptr, 0);
    if (size > 0 && size <= 65536) {
      big.resize(static_cast<size_t>(size));
      n = ::fgetxattr(srcFd, kAccessAcl, big.data(), big.size());
      buf = big.data();
    }
  }
  if (n < 0) {
    if (errno == EOPNOTSUPP) noAcls_.store(true, std::memory_order_relaxed);
    return mode;
  }
  const auto acl = parseAcl(buf, static_cast<size_t>(n));
  if (!acl || acl->mask < 0 || acl->group < 0) return mode;  // no mask: the ACL is the mode itself
  return (mode & ~mode_t{0070}) | static_cast<mode_t>(acl->group & acl->mask) << 3;
}

EntryKind kindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return EntryKind::regular;
    case S_IFDIR: return EntryKind::directory;
    case S_IFLNK: return EntryKind::link;
    case S_IFIFO: return EntryKind::fifo;
    default: return EntryKind::skipped;  // character and block devices, sockets
  }
}

Maker readMaker() {
  Maker m{::geteuid(), ::getegid(), 022};
  // The creation mask, read without changing it where the kernel's own /proc tells it
  // (a file planted in a bare image's /proc must not choose the volume's modes).
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct statfs fs {};
  if (fd.valid() && ::fstatfs(fd.get(), &fs) == 0 && fs.f_type == kProcSuperMagic) {
    char buf[4096];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n > 0) {
      buf[n] = '\0';
      if (const char* at = std::strstr(buf, "\nUmask:\t")) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(at + 8, &end, 8);
        if (end != at + 8 && v <= 0777) {
          m.umask = static_cast<mode_t>(v);
          return m;
        }
      }
    }
  }
  // No /proc (a bare image). This runs before any thread starts and before anything is
  // made, so reading the mask by setting it back at once is seen by nobody.
  m.umask = ::umask(0);
  (void)::umask(m.umask);
  return m;
}

bool alreadyHas(const Maker& m, bool madePlain, mode_t createMode, Attr a, const struct stat& want) {
  if (!madePlain) return false;
  if (a == Attr::owner) return want.st_uid == m.euid && want.st_gid == m.egid;
  return (want.st_mode & kModeBits) == (createMode & ~m.umask);
}

Result<void> EntryCopier::copy(EntryKind kind, const Side& src, const Side& dst, const struct stat* seen,
                               DstDir dir) {
  switch (kind) {
    case EntryKind::regular: return copyRegular(src, dst, seen, dir);
    case EntryKind::link: return copyLink(src, dst);
    case EntryKind::fifo: return copyFifo(src, dst);
    case EntryKind::directory:  // the walk's own
    case EntryKind::skipped: return {};
  }
  return {};
}

Result<void> EntryCopier::copyRegular(const Side& src, const Side& dst, const struct stat* seen, DstDir dir) {
  // O_NOFOLLOW|O_NONBLOCK: a link or pipe swapped in can neither redirect nor stall us.
  UniqueFd in(::openat(src.dirFd, src.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) {
    if (errno == ENOENT) return {};  // gone since it was seen
    return Error::system("open", src.path, errno);
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Error::system("stat", src.path, errno);
  if (!S_ISREG(st.st_mode) || (seen && (st.st_ino != seen->st_ino || st.st_dev != seen->st_dev))) {
    return Error("open " + src.path + ": file changed during the copy");
  }
  st.st_mode = (st.st_mode & ~kModeBits) | copiedMode(in.get(), st.st_mode & kModeBits);
  constexpr int kOut = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  bool created = true;
  UniqueFd out(::openat(dst.dirFd, dst.name, kOut | O_EXCL, kFileCreateMode));
  if (!out.valid() && errno == EEXIST && (dir.ours || dir.made)) {
    // A merge: the file there is rewritten, if it is the copy's own. Never a pipe's
    // writer that waits, never anything but a regular file.
    struct stat before {};
    if (dir.ours || (::fstatat(dst.dirFd, dst.name, &before, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(before.st_mode) &&
                     dir.made->has(before))) {
      created = false;
      out.reset(::openat(dst.dirFd, dst.name, kOut | O_TRUNC | O_NONBLOCK, kFileCreateMode));
      struct stat there {};
      if (out.valid() && (::fstat(out.get(), &there) != 0 || !S_ISREG(there.st_mode) ||
                          (!dir.ours && (there.st_ino != before.st_ino || there.st_dev != before.st_dev)))) {
        return Error::system("open", dst.path, EEXIST);
      }
    } else {
      errno = EEXIST;
    }
  }
  if (!out.valid()) return Error::system("open", dst.path, errno);
  if (created && dir.record && dir.made) {
    struct stat mine {};
    if (::fstat(out.get(), &mine) == 0) dir.made->add(mine);
  }
  const bool madePlain = created && dir.plain;
  if (auto r = copyData(in.get(), out.get(), st.st_size, src, dst); !r) return r;
  if (waiter_) waiter_->fileCopied(static_cast<std::uint64_t>(st.st_size));
  // Owner, times, then the exact mode: chown and unprivileged writes clear set-id bits.
  if (settings_.preserveOwner && !alreadyHas(maker_, madePlain, kFileCreateMode, Attr::owner, st) &&
      ::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
    return Error::system("chown", dst.path, errno);
  }
  if (settings_.preserveTimes) {
    const timespec ts[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), ts) != 0) return Error::system("utimes", dst.path, errno);
  }
  if (!alreadyHas(maker_, madePlain, kFileCreateMode, Attr::mode, st) &&
      ::fchmod(out.get(), st.st_mode & kModeBits) != 0) {
    return Error::system("chmod", dst.path, errno);
  }
  if (out.close() != 0) return Error::system("close", dst.path, errno);
  return {};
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

Result<void> EntryCopier::copyFifo(const Side& src, const Side& dst) {
  struct stat st {};
  if (auto there = statIfThere(src, st); !there || !*there) return there ? Result<void>() : there.error();
  if (::mknodat(dst.dirFd, dst.name, S_IFIFO | (st.st_mode & 0777), 0) != 0) {
    return Error::system("mkfifo", dst.path, errno);
  }
  return {};
}

}  // namespace ovx
