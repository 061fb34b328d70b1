// POSIX ACLs, read from the copy's source: the kernel's on-disk form, and the mode a copy
// that keeps no ACL may have without giving anyone more than the source's ACL did.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ovx {

// An ACL as kept in system.posix_acl_access or _default (version 2, little-endian). Each
// class entry is its permission bits, -1 when absent; named entries are kept only as
// what all of their kind grant together (their AND), -1 when there is none.
struct AclPerms {
  int user = -1, group = -1, mask = -1, other = -1;
  int namedUsers = -1, namedGroups = -1;
};
std::optional<AclPerms> parseAcl(const unsigned char* buf, std::size_t size);

// The default ACL of the directory open at dirFd; none when it has none or it cannot be
// read. And whether it has one (or may have: unreadable).
std::optional<AclPerms> readDefaultAcl(int dirFd);
bool hasDefaultAcl(int dirFd);

// The permission bits mode (an entry's, whose ACL is acl) keeps in a copy without the
// ACL. The owner class keeps user::. Without a mask the ACL is the mode itself. With
// one, the group class gets at most what group:: and every named user grant within the
// mask (a named user may be in the owning group), and the other class at most what
// other:: and every named user and named group grant within the mask (one may be in
// neither group): the copy only narrows, and only where the ACL denied something.
mode_t narrowToAcl(mode_t mode, const AclPerms& acl);

// The mode for a copy, and err: 0, or the errno of an access ACL that could not be read
// (ENOMEM when memory ran out), when mode has the owner's bits alone: whatever the ACL
// said, the copy gives no one more. The caller reports err as the entry's failure.
struct CopiedMode {
  mode_t mode;
  int err = 0;
};

// The mode a copy of a source entry gets (see narrowToAcl), reading its access ACL.
// Shared by the copying threads; remembers, per filesystem, the ones that keep no ACLs.
// Allocates only for an ACL of over 16 entries, and never throws.
class AccessAcls {
 public:
  // The entry open at fd (not O_PATH), whose status is st: one fgetxattr at most.
  CopiedMode copiedMode(int fd, const struct stat& st) noexcept;
  // An entry that is not opened to be copied (a named pipe), name below dirFd, whose
  // status is st: held by an O_PATH descriptor and checked to be st's entry (one swapped
  // in meanwhile gets the owner's bits alone), then read through what is held (/proc),
  // or, without /proc, by name below dirFd and checked again. Where neither can be
  // read (no /proc and a kernel before getxattrat), the owner's bits alone.
  CopiedMode copiedModeAt(int dirFd, const char* name, const struct stat& st) noexcept;

 private:
  // Whether a read's answer decides nothing for these bits: no group or other bits to
  // narrow, or a filesystem known to keep no ACLs.
  bool skips(const struct stat& st) const;
  // n, errno: what fgetxattr (or getxattr) answered into buf.
  CopiedMode fromAnswer(const struct stat& st, const unsigned char* buf, ssize_t n, int err) const;
  void rememberWithoutAcls(dev_t dev) const;

  // Filesystems (st_dev + 1; 0 is a free slot) found to keep no ACLs. A few at most; more
  // are asked each time, which is slower, never wrong.
  mutable std::array<std::atomic<std::uint64_t>, 8> withoutAcls_{};
};

}  // namespace ovx
