#include "volume/parent_dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "common/fs.h"
#include "volume/acl.h"

namespace ovx {
namespace {

// The permission bits a directory made with mode gets where dirFd's default ACL applies
// (a directory made under one inherits it as its own default ACL): each class's ACL
// entry, the group class through the mask when there is one, limits mode's bits.
std::optional<mode_t> aclCreatePerms(int dirFd, mode_t mode) {
  const auto acl = readDefaultAcl(dirFd);
  if (!acl) return std::nullopt;
  const int user = acl->user, group = acl->group, mask = acl->mask, other = acl->other;
  if (user < 0 || group < 0 || other < 0) return std::nullopt;
  const auto g = static_cast<mode_t>(mask >= 0 ? mask : group);
  return (static_cast<mode_t>(user) << 6 & mode & 0700) | (g << 3 & mode & 0070) |
         (static_cast<mode_t>(other) & mode & 0007);
}

}  // namespace

Result<ParentDirs::Parent> ParentDirs::make(int dstRootFd, const std::string& dstRootPath, std::string_view rel,
                                            mode_t mode, const std::string& srcPath) {
  if (aclAtTarget_ < 0) {
    // The target starts empty: every directory below it inherits what it has.
    UniqueFd root(::openat(dstRootFd, ".", kOpenDirFlags));
    aclAtTarget_ = root.valid() && hasDefaultAcl(root.get()) ? 1 : 0;
  }
  const bool closeThem = aclAtTarget_ == 1 || (mode & ~maker_.umask & 022) != 0;
  bool inside = claim_ == Claim::any;  // below a directory this run made, or merging anyway
  auto visit = [&](int fd, const std::string& path, bool created) -> Result<void> {
    EntryId id;
    mode_t current = 0;
    if (!readEntryId(fd, id, &current)) return Error::system("lstat", path, errno);
    if (!created) {
      const bool ours = made_.hasDir(id);
      if (!inside && !ours) return Error::system("mkdir", path, EEXIST);
      inside = inside || ours;
      return {};
    }
    inside = true;
    made_.addDir(id, fd);
    if (!closeThem) return {};
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) return Error::system("open", path, errno);
    mode_t perms = mode & ~maker_.umask & 0777;
    if (aclAtTarget_ == 1) perms = aclCreatePerms(fd, mode).value_or(perms);
    // Set-group-ID comes from its parent; the mode given later keeps it.
    deferred_.push_back(ModeDeferred{std::move(own), path, srcPath, (current & 07000) | perms, id.dev, id.ino});
    return {};
  };
  auto fd = makeDirs(dstRootFd, dstRootPath, rel, closeThem ? kDirCreateMode : mode, visit);
  if (!fd) return fd.error();
  return Parent{std::move(*fd), inside};
}

bool ParentDirs::madeHere(const EntryId& id) const { return made_.hasDir(id); }

void ParentDirs::adopt(const EntryId& id, int fd) {
  made_.addDir(id, fd);
  // A deferred directory is held open: its number is still its own.
  std::erase_if(deferred_, [&](const ModeDeferred& c) { return c.dev == id.dev && c.ino == id.ino; });
}

Result<void> ParentDirs::giveDeferredModes() {
  Result<void> first;
  for (ModeDeferred& c : deferred_) {
    if (::fchmod(c.fd.get(), c.mode) != 0 && first) {
      first = Error::system("chmod", c.path, errno);
      if (claim_ == Claim::runsOwn) first = first.error().wrap("error copying " + c.srcPath + ": ");
    }
  }
  deferred_.clear();
  return first;
}

}  // namespace ovx
