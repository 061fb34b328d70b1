// What a run into a target found empty has made there, by identity. A name met again
// there is the run's own only if this run made that very entry at that very name (two
// list entries may overlap); anything else was planted (the volume may be shared with
// another container) and is refused, never filled.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace ovx {

// An inode as the run tells it from every other. A number alone is not enough: once
// another process removes what the run made, the filesystem may hand the same number to
// what it plants there. So also the filesystem's own handle for it (name_to_handle_at),
// which carries a generation number that differs between two inodes of one number on
// the filesystems that export handles (ext4, xfs, btrfs, tmpfs); and its birth time,
// for a filesystem that gives no handle (a birth time is only as fine as the clock).
inline constexpr unsigned kHandleBytes = 32;
struct EntryId {
  dev_t dev = 0;
  ino_t ino = 0;
  int handleType = 0;
  unsigned handleSize = 0;  // 0: no handle
  unsigned char handle[kHandleBytes] = {};
  std::int64_t bornSec = 0;
  std::uint32_t bornNsec = 0;
  bool born = false;  // the filesystem gave a birth time
};

// The id of what fd is open on, and its type and permission bits into *mode when asked:
// one statx (fstat where statx is refused: no birth time then) and one
// name_to_handle_at. False, errno set, when the status cannot be read.
bool readEntryId(int fd, EntryId& id, mode_t* mode = nullptr);

// Costs no descriptor where the filesystem gives a handle or a birth time. Where it
// gives neither, each record holds its entry open (a duplicate of the fd given, once a
// record), so that its number cannot be reused while the run lasts; a record that could
// not be held matches nothing.
class MadeByRun {
 public:
  // A directory this run made, open at fd (directories have one name: no hard links).
  void addDir(const EntryId& id, int fd);
  bool hasDir(const EntryId& id) const;
  // A file this run created as name in the directory dir (open at dirFd), open at fd.
  // A hard link planted at another name to it is not the run's at that name.
  void addFile(const EntryId& dir, int dirFd, const char* name, const EntryId& file, int fd);
  bool hasFile(const EntryId& dir, const char* name, const EntryId& file) const;

 private:
  struct Record {
    EntryId id;
    bool held = false;  // kept open, so its number is still its own
  };
  // A record of id, open at fd; before: the record already kept for its number, if any.
  Record recordOf(const EntryId& id, int fd, const Record* before);  // needs mu_
  static bool sameEntry(const Record& r, const EntryId& id);

  using Key = std::pair<dev_t, ino_t>;
  mutable std::mutex mu_;  // guards dirs_, files_ and held_
  std::map<Key, Record> dirs_;
  std::map<std::tuple<dev_t, ino_t, std::string>, std::pair<Record, Record>> files_;  // (dir, name) -> dir, file
  std::vector<UniqueFd> held_;
};

}  // namespace ovx
