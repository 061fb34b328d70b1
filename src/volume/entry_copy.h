// The copy of one entry that is not a directory: a file's data and attributes, a link,
// a named pipe; which kinds are copied at all; and what a fresh entry already has.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <optional>
#include <string>

#include "common/error.h"
#include "volume/copy_settings.h"

namespace ovx {

enum class EntryKind { regular, directory, link, fifo, skipped };

// The entries of a POSIX ACL as the kernel keeps it in an extended attribute
// (system.posix_acl_access or _default: version 2, little-endian); -1 for an entry
// that is absent. Named users and groups are not kept.
struct AclPerms {
  int user = -1, group = -1, mask = -1, other = -1;
};
std::optional<AclPerms> parseAcl(const unsigned char* buf, size_t size);

// The one place that says what each kind of entry becomes: devices and sockets are
// skipped, everything else is copied as its own kind.
EntryKind kindOf(mode_t mode);

// Files and directories being filled are the runner's alone; their exact mode comes last.
inline constexpr mode_t kFileCreateMode = 0600;
inline constexpr mode_t kDirCreateMode = 0700;
inline constexpr mode_t kModeBits = 07777;

// The process that makes the copies: its ids and its creation mask, read once.
struct Maker {
  uid_t euid;
  gid_t egid;
  mode_t umask;
};
Maker readMaker();

// Whether a file or directory we just made (created with createMode in a plain
// directory: see TreeCopier) already has what setting want's owner, or want's mode,
// would give it: then that call is skipped, as it would change nothing.
enum class Attr { owner, mode };
bool alreadyHas(const Maker& m, bool madePlain, mode_t createMode, Attr a, const struct stat& want);

// What a run into a target found empty has made there, by identity: a name met again
// there is the run's own only if it is one of these (two list entries may overlap);
// anything else was planted. Written by the walking thread, read by any.
class MadeByRun {
 public:
  void add(const struct stat& st);
  bool has(const struct stat& st) const;

 private:
  mutable std::mutex mu_;  // guards ids_
  std::set<std::pair<dev_t, ino_t>> ids_;
};

// What the copier knows of the directory it copies into: plain (see TreeCopier), and
// ours: an existing name in it is the copy's own to merge into (copyTree on its own).
// Where the target was found empty (made is set), an existing file is reused only if
// made has it, and a file made with record set is added to made.
struct DstDir {
  bool plain = false;
  bool ours = true;
  MadeByRun* made = nullptr;
  bool record = false;
};

// One side of a copy: the directory it lies in, its name there, its path for messages.
struct Side {
  int dirFd;
  const char* name;
  const std::string& path;
};

// Told by the thread that has just copied a file's data, so that a thread whose work
// waits on a disk can give its CPU to another.
class DataWaiter {
 public:
  virtual void fileCopied(std::uint64_t bytes) = 0;

 protected:
  ~DataWaiter() = default;
};

// Copies files, links and named pipes under the run's settings. Shared by all copying
// threads: its only state is which in-kernel copy calls this run has found refused.
// With a waiter, the waiter is told after each file's data is copied.
class EntryCopier {
 public:
  EntryCopier(const CopySettings& settings, const Maker& maker, DataWaiter* waiter = nullptr)
      : settings_(settings), maker_(maker), waiter_(waiter) {}

  // The entry of the given kind; seen is its status as first read, when the caller has
  // one (a file that is no longer that file fails). dir describes dst.dirFd.
  Result<void> copy(EntryKind kind, const Side& src, const Side& dst, const struct stat* seen, DstDir dir);

  // The mode a copy of the file or directory open at srcFd, with mode, gets. ACLs are
  // not copied, so where the source has an extended access ACL (its group bits are
  // then the ACL's mask) the copy's group bits are the owning group's own entry
  // within the mask: never more than the source gave that group. One fgetxattr.
  mode_t copiedMode(int srcFd, mode_t mode);

 private:
  Result<void> copyRegular(const Side& src, const Side& dst, const struct stat* seen, DstDir dir);
  Result<void> copyLink(const Side& src, const Side& dst);
  Result<void> copyFifo(const Side& src, const Side& dst);
  Result<void> copyData(int in, int out, off_t size, const Side& src, const Side& dst);
  Result<void> copyTail(int in, int out, off_t left, const Side& src, const Side& dst);

  const CopySettings settings_;
  const Maker maker_;
  std::atomic<bool> noAcls_{false};  // the source's filesystem keeps no ACLs
  DataWaiter* const waiter_;
  std::atomic<bool> cfrRefused_{false};
  std::atomic<bool> sendfileRefused_{false};
};

}  // namespace ovx
