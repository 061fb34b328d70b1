/*
 * Reads an inode's identity from an open descriptor and checks it against records kept under
 * device and inode number. The number only finds a record; sameEntry then decides by the strongest
 * evidence that record holds: its handle, else its birth time, else a descriptor kept open. Adding
 * and looking up take the same mutex, so recordOf can append to held_ without locking.
 */
#include "volume/made_by_run.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <new>

namespace ovx {

namespace {

// The handle of what fd is open on, if the filesystem exports one that fits.
void readHandle(int fd, EntryId& id) {
  alignas(struct file_handle) unsigned char buf[sizeof(struct file_handle) + kHandleBytes] = {};
  auto* fh = new (buf) file_handle{};
  fh->handle_bytes = kHandleBytes;
  int mountId = 0;
  // handle_bytes goes in as the room available and comes back as the size used. On failure
  // handleSize stays 0, which sends later comparisons to the birth time.
  if (::name_to_handle_at(fd, "", fh, &mountId, AT_EMPTY_PATH) != 0 || fh->handle_bytes > kHandleBytes) return;
  id.handleType = fh->handle_type;
  id.handleSize = fh->handle_bytes;
  std::memcpy(id.handle, buf + sizeof(struct file_handle), id.handleSize);
}

}  // namespace

bool readEntryId(int fd, EntryId& id, mode_t* mode) {
  // Success restores errno, since a refused statx or a missing handle may have changed it; failure
  // leaves the error for the caller.
  const int saved = errno;
  struct statx sx {};
  id = EntryId{};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_INO | STATX_BTIME, &sx) ==
      0) {
    id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.ino = sx.stx_ino;
    id.born = (sx.stx_mask & STATX_BTIME) != 0;
    id.bornSec = sx.stx_btime.tv_sec;
    id.bornNsec = sx.stx_btime.tv_nsec;
    if (mode) *mode = sx.stx_mode;
  } else {
    if (errno != ENOSYS && errno != EPERM) return false;  // a filter that predates statx
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    if (mode) *mode = st.st_mode;
  }
  readHandle(fd, id);
  errno = saved;
  return true;
}

MadeByRun::Record MadeByRun::recordOf(const EntryId& id, int fd, const Record* before) {
  if (id.handleSize != 0 || id.born) return Record{id, false};
  // Adding the same directory twice reuses its pin instead of spending another descriptor.
  if (before && before->held && sameEntry(*before, id)) return *before;  // held already
  UniqueFd pin(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!pin.valid()) return Record{id, false};  // out of descriptors: never shown to be ours
  held_.push_back(std::move(pin));
  return Record{id, true};
}

bool MadeByRun::sameEntry(const Record& r, const EntryId& id) {
  if (r.id.dev != id.dev || r.id.ino != id.ino) return false;
  if (r.id.handleSize != 0) {
    // A record with a handle never falls back to birth time: an id read without one does not
    // match.
    return id.handleSize == r.id.handleSize && id.handleType == r.id.handleType &&
           std::memcmp(id.handle, r.id.handle, id.handleSize) == 0;
  }
  if (r.id.born) return id.born && r.id.bornSec == id.bornSec && r.id.bornNsec == id.bornNsec;
  return r.held;
}

void MadeByRun::addDir(const EntryId& id, int fd) {
  std::lock_guard lk(mu_);
  const auto it = dirs_.find({id.dev, id.ino});
  Record r = recordOf(id, fd, it == dirs_.end() ? nullptr : &it->second);
  dirs_[{id.dev, id.ino}] = r;
}

bool MadeByRun::hasDir(const EntryId& id) const {
  std::lock_guard lk(mu_);
  const auto it = dirs_.find({id.dev, id.ino});
  return it != dirs_.end() && sameEntry(it->second, id);
}

void MadeByRun::addFile(const EntryId& dir, int dirFd, const char* name, const EntryId& file, int fd) {
  std::lock_guard lk(mu_);
  const auto made = dirs_.find({dir.dev, dir.ino});
  Record d = recordOf(dir, dirFd, made == dirs_.end() ? nullptr : &made->second);
  // The directory's record is stored too, because the number in the key could later belong to a
  // different directory.
  files_[{dir.dev, dir.ino, name}] = {d, recordOf(file, fd, nullptr)};
}

bool MadeByRun::hasFile(const EntryId& dir, const char* name, const EntryId& file) const {
  std::lock_guard lk(mu_);
  const auto it = files_.find({dir.dev, dir.ino, name});
  return it != files_.end() && sameEntry(it->second.first, dir) && sameEntry(it->second.second, file);
}

}  // namespace ovx
