#include "volume/acl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/unique_fd.h"

namespace ovx {
namespace {

// The kernel's tags (include/uapi/linux/posix_acl.h).
constexpr unsigned ACL_USER_OBJ = 0x01;
constexpr unsigned ACL_USER = 0x02;
constexpr unsigned ACL_GROUP_OBJ = 0x04;
constexpr unsigned ACL_GROUP = 0x08;
constexpr unsigned ACL_MASK = 0x10;
constexpr unsigned ACL_OTHER = 0x20;
constexpr unsigned kAclVersion = 2;

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";
constexpr std::size_t kLargestAcl = 65536;

// getxattrat(2), Linux 6.13 on: one number on every architecture, as for every call
// added since 5.1; the C library may not name it yet.
#ifdef SYS_getxattrat
constexpr long kSysGetxattrat = SYS_getxattrat;
#else
constexpr long kSysGetxattrat = 464;
#endif
struct XattrArgs {  // struct xattr_args
  alignas(8) std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};

int andWith(int sofar, int perm) { return sofar < 0 ? perm : (sofar & perm); }

mode_t ownerOnly(mode_t mode) { return mode & ~mode_t{0077}; }

// One ACL as read: into a small buffer first (up to 16 entries), then, only when that is
// too small, into one of the size the kernel asks for (which may throw std::bad_alloc).
class AclRead {
 public:
  // get(buf, size) answers as fgetxattr does; so does read.
  template <typename Get>
  ssize_t read(Get&& get) {
    ssize_t n = get(small_, sizeof small_);
    if (n >= 0 || errno != ERANGE) return n;
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return size;
    if (size == 0 || static_cast<std::size_t>(size) > kLargestAcl) {
      errno = ERANGE;
      return -1;
    }
    big_.resize(static_cast<std::size_t>(size));
    data_ = big_.data();
    return get(big_.data(), big_.size());
  }
  const unsigned char* data() const { return data_; }

 private:
  unsigned char small_[4 + 16 * 8];
  std::vector<unsigned char> big_;
  const unsigned char* data_ = small_;
};

}  // namespace

std::optional<AclPerms> parseAcl(const unsigned char* buf, std::size_t size) {
  if (size < 4 || (size - 4) % 8 != 0) return std::nullopt;
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(buf[at] | buf[at + 1] << 8); };
  if (u16(0) != kAclVersion || u16(2) != 0) return std::nullopt;
  AclPerms p;
  for (std::size_t at = 4; at + 8 <= size; at += 8) {
    const int perm = static_cast<int>(u16(at + 2) & 7);
    switch (u16(at)) {
      case ACL_USER_OBJ: p.user = perm; break;
      case ACL_USER: p.namedUsers = andWith(p.namedUsers, perm); break;
      case ACL_GROUP_OBJ: p.group = perm; break;
      case ACL_GROUP: p.namedGroups = andWith(p.namedGroups, perm); break;
      case ACL_MASK: p.mask = perm; break;
      case ACL_OTHER: p.other = perm; break;
      default: break;  // no tag the kernel accepts
    }
  }
  return p;
}

std::optional<AclPerms> readDefaultAcl(int dirFd) {
  AclRead acl;
  const ssize_t n = acl.read([dirFd](void* b, std::size_t s) { return ::fgetxattr(dirFd, kDefaultAcl, b, s); });
  if (n < 0) return std::nullopt;
  return parseAcl(acl.data(), static_cast<std::size_t>(n));
}

bool hasDefaultAcl(int dirFd) {
  return ::fgetxattr(dirFd, kDefaultAcl, nullptr, 0) >= 0 || (errno != ENODATA && errno != EOPNOTSUPP);
}

mode_t narrowToAcl(mode_t mode, const AclPerms& acl) {
  if (acl.mask < 0) return mode;  // three entries: the ACL is the mode itself
  const int mask = acl.mask;
  const int users = acl.namedUsers < 0 ? 7 : (acl.namedUsers & mask);
  const int groups = acl.namedGroups < 0 ? 7 : (acl.namedGroups & mask);
  const int group = (acl.group < 0 ? 7 : acl.group) & mask & users;
  const int other = (acl.other < 0 ? 7 : acl.other) & users & groups;
  return (mode & ~mode_t{0077}) | (mode & static_cast<mode_t>(group << 3 | other));
}

bool AccessAcls::skips(const struct stat& st) const {
  if ((st.st_mode & 0077) == 0) return true;  // nothing to narrow
  const std::uint64_t key = static_cast<std::uint64_t>(st.st_dev) + 1;
  for (const auto& slot : withoutAcls_) {
    const std::uint64_t v = slot.load(std::memory_order_relaxed);
    if (v == key) return true;
    if (v == 0) return false;
  }
  return false;
}

void AccessAcls::rememberWithoutAcls(dev_t dev) const {
  const std::uint64_t key = static_cast<std::uint64_t>(dev) + 1;
  for (auto& slot : withoutAcls_) {
    std::uint64_t v = 0;
    if (slot.compare_exchange_strong(v, key, std::memory_order_relaxed) || v == key) return;
  }
}

CopiedMode AccessAcls::fromAnswer(const struct stat& st, const unsigned char* buf, ssize_t n, int err) const {
  const mode_t mode = st.st_mode & 07777;
  if (n < 0) {
    if (err == ENODATA) return {mode};  // no ACL on this entry
    if (err == EOPNOTSUPP) {
      // None on this filesystem at all: remembered for this filesystem alone.
      rememberWithoutAcls(st.st_dev);
      return {mode};
    }
    return {ownerOnly(mode), err};  // unknown: never wider than the ACL may allow
  }
  const auto acl = parseAcl(buf, static_cast<std::size_t>(n));
  return {acl ? narrowToAcl(mode, *acl) : mode};
}

CopiedMode AccessAcls::copiedMode(int fd, const struct stat& st) noexcept {
  if (skips(st)) return {static_cast<mode_t>(st.st_mode & 07777)};
  try {
    AclRead acl;
    const ssize_t n = acl.read([fd](void* b, std::size_t s) { return ::fgetxattr(fd, kAccessAcl, b, s); });
    return fromAnswer(st, acl.data(), n, errno);
  } catch (const std::bad_alloc&) {
    return {ownerOnly(st.st_mode & 07777), ENOMEM};
  }
}

CopiedMode AccessAcls::copiedModeAt(int dirFd, const char* name, const struct stat& st) noexcept {
  if (skips(st)) return {static_cast<mode_t>(st.st_mode & 07777)};
  try {
    // Held without opening it (a pipe's writer is not woken) and checked to be the entry
    // seen; an entry swapped in meanwhile gets the owner's bits alone. Its ACL is then
    // read through what is held, never through a path that can be swapped or be too long.
    UniqueFd held(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    if (!held.valid() && errno != ENOENT && errno != ELOOP) return {ownerOnly(st.st_mode & 07777), errno};
    if (!held.valid() || ::fstat(held.get(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
      return {ownerOnly(st.st_mode & 07777)};
    }
    AclRead acl;
    if (procfsMounted()) {
      // The magic link is the very entry held, whatever its name is now.
      const std::string self = "/proc/self/fd/" + std::to_string(held.get());
      const ssize_t n = acl.read([&](void* b, std::size_t s) { return ::getxattr(self.c_str(), kAccessAcl, b, s); });
      return fromAnswer(st, acl.data(), n, errno);
    }
    // No /proc (a bare image): by name below the directory held, then checked again.
    const ssize_t n = acl.read([&](void* b, std::size_t s) {
      XattrArgs args{reinterpret_cast<std::uintptr_t>(b), static_cast<std::uint32_t>(s), 0};
      return static_cast<ssize_t>(
          ::syscall(kSysGetxattrat, dirFd, name, AT_SYMLINK_NOFOLLOW, kAccessAcl, &args, sizeof args));
    });
    const int err = errno;
    // A kernel without getxattrat (before Linux 6.13), or a filter that refuses it: the
    // narrow answer, which gives no one more than the ACL may have.
    if (n < 0 && (err == ENOSYS || err == EPERM)) return {ownerOnly(st.st_mode & 07777)};
    if (::fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
      return {ownerOnly(st.st_mode & 07777)};
    }
    return fromAnswer(st, acl.data(), n, err);
  } catch (const std::bad_alloc&) {
    return {ownerOnly(st.st_mode & 07777), ENOMEM};
  }
}

}  // namespace ovx
