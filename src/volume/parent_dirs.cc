#include "volume/parent_dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <optional>

#include "common/fs.h"

namespace ovx {
namespace {

constexpr const char* kDefaultAcl = "system.posix_acl_default";

// The permission bits a directory made with mode gets where dirFd's default ACL applies
// (a directory made under one inherits it as its own default ACL): each class's ACL
// entry, the group class through the mask when there is one, limits mode's bits.
std::optional<mode_t> aclCreatePerms(int dirFd, mode_t mode) {
  ssize_t size = ::fgetxattr(dirFd, kDefaultAcl, nullptr, 0);
  if (size < 4 || size > 65536) return std::nullopt;
  std::vector<unsigned char> buf(static_cast<size_t>(size));
  size = ::fgetxattr(dirFd, kDefaultAcl, buf.data(), buf.size());
  if (size < 4 || (size - 4) % 8 != 0) return std::nullopt;
  auto u16 = [&](size_t at) { return static_cast<unsigned>(buf[at] | buf[at + 1] << 8); };
  if (u16(0) != 2 || u16(2) != 0) return std::nullopt;  // version 2, little-endian
  int user = -1, group = -1, mask = -1, other = -1;
  for (size_t at = 4; at + 8 <= static_cast<size_t>(size); at += 8) {
    const int perm = static_cast<int>(u16(at + 2) & 7);
    switch (u16(at)) {
      case 0x01: user = perm; break;
      case 0x04: group = perm; break;
      case 0x10: mask = perm; break;
      case 0x20: other = perm; break;
      default: break;
    }
  }
  if (user < 0 || group < 0 || other < 0) return std::nullopt;
  const auto g = static_cast<mode_t>(mask >= 0 ? mask : group);
  return (static_cast<mode_t>(user) << 6 & mode & 0700) | (g << 3 & mode & 0070) |
         (static_cast<mode_t>(other) & mode & 0007);
}

}  // namespace

bool hasDefaultAcl(int dirFd) {
  return ::fgetxattr(dirFd, kDefaultAcl, nullptr, 0) >= 0 || (errno != ENODATA && errno != EOPNOTSUPP);
}

Result<UniqueFd> ParentDirs::make(int dstRootFd, const std::string& dstRootPath, std::string_view rel, mode_t mode,
                                  const std::string& srcPath) {
  if (aclAtTarget_ < 0) {
    // The target starts empty: every directory below it inherits what it has.
    UniqueFd root(::openat(dstRootFd, ".", kOpenDirFlags));
    aclAtTarget_ = root.valid() && hasDefaultAcl(root.get()) ? 1 : 0;
  }
  const bool closeThem = aclAtTarget_ == 1 || (mode & ~maker_.umask & 022) != 0;
  if (!closeThem) return makeDirs(dstRootFd, dstRootPath, rel, mode);
  std::vector<MadeDir> made;
  auto r = makeDirs(dstRootFd, dstRootPath, rel, kDirCreateMode, &made);
  for (MadeDir& m : made) {
    mode_t perms = mode & ~maker_.umask & 0777;
    if (aclAtTarget_ == 1) perms = aclCreatePerms(m.fd.get(), mode).value_or(perms);
    struct stat st {};
    const mode_t special = ::fstat(m.fd.get(), &st) == 0 ? st.st_mode & 07000 : 0;  // set-group-ID from its parent
    closed_.push_back(Closed{std::move(m.fd), std::move(m.path), srcPath, special | perms});
  }
  return r;
}

Result<void> ParentDirs::open(bool named) {
  Result<void> first;
  for (Closed& c : closed_) {
    if (::fchmod(c.fd.get(), c.mode) != 0 && first) {
      first = Error::system("chmod", c.path, errno);
      if (named) first = first.error().wrap("error copying " + c.srcPath + ": ");
    }
  }
  closed_.clear();
  return first;
}

}  // namespace ovx
