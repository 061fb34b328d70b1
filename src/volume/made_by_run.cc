#include "volume/made_by_run.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/sysmacros.h>

namespace ovx {

bool readEntryId(int fd, EntryId& id, mode_t* mode) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_INO | STATX_BTIME, &sx) ==
      0) {
    id = EntryId{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec,
                 (sx.stx_mask & STATX_BTIME) != 0};
    if (mode) *mode = sx.stx_mode;
    return true;
  }
  if (errno != ENOSYS && errno != EPERM) return false;  // a filter that predates statx
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  id = EntryId{st.st_dev, st.st_ino};
  if (mode) *mode = st.st_mode;
  return true;
}

MadeByRun::Record MadeByRun::recordOf(const EntryId& id, int fd) {
  if (id.born) return Record{id, false};
  UniqueFd pin(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!pin.valid()) return Record{id, false};  // out of descriptors: never shown to be ours
  held_.push_back(std::move(pin));
  return Record{id, true};
}

bool MadeByRun::sameEntry(const Record& r, const EntryId& id) {
  if (r.id.dev != id.dev || r.id.ino != id.ino) return false;
  if (r.id.born) return id.born && r.id.bornSec == id.bornSec && r.id.bornNsec == id.bornNsec;
  return r.held;
}

void MadeByRun::addDir(const EntryId& id, int fd) {
  std::lock_guard lk(mu_);
  dirs_[{id.dev, id.ino}] = recordOf(id, fd);
}

bool MadeByRun::hasDir(const EntryId& id) const {
  std::lock_guard lk(mu_);
  const auto it = dirs_.find({id.dev, id.ino});
  return it != dirs_.end() && sameEntry(it->second, id);
}

void MadeByRun::addFile(const EntryId& dir, int dirFd, const char* name, const EntryId& file, int fd) {
  std::lock_guard lk(mu_);
  Record d = recordOf(dir, dirFd);
  files_[{dir.dev, dir.ino, name}] = {d, recordOf(file, fd)};
}

bool MadeByRun::hasFile(const EntryId& dir, const char* name, const EntryId& file) const {
  std::lock_guard lk(mu_);
  const auto it = files_.find({dir.dev, dir.ino, name});
  return it != files_.end() && sameEntry(it->second.first, dir) && sameEntry(it->second.second, file);
}

}  // namespace ovx
