// The copy of one entry that is not a directory: a file's data and attributes, a link,
// a named pipe; and which kinds are copied at all.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"
#include "volume/acl.h"
#include "volume/copy_settings.h"
#include "volume/growth_rule.h"
#include "volume/made_by_run.h"
#include "volume/maker.h"

namespace ovx {

enum class EntryKind { regular, directory, link, fifo, skipped };

// The one place that says what each kind of entry becomes: devices and sockets are
// skipped, everything else is copied as its own kind.
EntryKind kindOf(mode_t mode);

// What the copier knows of the directory it copies into: plain (see TreeCopier), and
// what it may claim there. Without made (Claim::any), an existing file is the copy's own
// to merge into. With it (Claim::runsOwn), an existing file is reused only if made has it
// at that name, and a file made with record set is added to made.
// With runnerOnly (a directory this run made, still the runner's alone until its last
// entry is done), a plain file is created with its final mode at once where that is
// what setting it last would give: nobody else can reach it meanwhile.
struct DstDir {
  bool plain = false;
  MadeByRun* made = nullptr;
  bool record = false;
  bool runnerOnly = false;
};

// One side of a copy: the directory it lies in, its name there, its path for messages.
struct Side {
  int dirFd;
  const char* name;
  const std::string& path;
};

// Copies files, links and named pipes under the run's settings. Shared by all copying
// threads: its only state is which in-kernel copy calls this run has found refused.
// With a watch, the watch is told after each file's data is copied. A copy's mode is
// acls' answer for its source: ACLs are not copied, and dropping one widens nothing.
class EntryCopier {
 public:
  EntryCopier(const CopySettings& settings, const Maker& maker, AccessAcls& acls)
      : settings_(settings), maker_(maker), acls_(acls) {}

  // The entry of the given kind; seen is its status as first read, when the caller has
  // one (a file that is no longer that file fails). dir describes dst.dirFd. A regular
  // file's source may come opened by openAhead (checked as if opened here; the watch
  // is told so). The same as readSource, then writeCopy.
  Result<void> copy(EntryKind kind, const Side& src, const Side& dst, const struct stat* seen, DstDir dir,
                    UniqueFd opened = UniqueFd(), DiskWatch* watch = nullptr);

  // A file's or a pipe's source, checked and ready to copy, with the mode its copy gets:
  // a regular file opened (and found to be the file seen), a pipe's status read.
  struct Source {
    EntryKind kind = EntryKind::skipped;
    UniqueFd fd;        // a regular file's, open
    struct stat st {};  // as read now; its permission bits the copy's
    bool gone = false;  // not there any more: nothing to copy
    bool openedAhead = false;
  };
  // The first half of copy(): reads the source and makes nothing, so that a caller can
  // check it before making the copy's missing parents.
  Result<Source> readSource(EntryKind kind, const Side& src, const struct stat* seen, UniqueFd opened = UniqueFd());
  // The second half: the copy of what readSource read, at dst.
  Result<void> writeCopy(Source in, const Side& src, const Side& dst, DstDir dir, DiskWatch* watch = nullptr);

  // A regular file's source opened as copy() opens it, and the kernel asked to start
  // reading its data: a thread that waits on a disk then waits once for several files,
  // and the disk sees their reads together. Not valid on any failure: copy() opens the
  // file again at its turn, and reports what that finds.
  static UniqueFd openAhead(const Side& src);

 private:
  static int openSource(const Side& src);
  Result<void> writeRegular(Source& in, const Side& src, const Side& dst, DstDir dir, DiskWatch* watch);
  Result<void> fillFile(Source& in, int out, const Side& src, const Side& dst, bool createdPlain, mode_t createMode,
                        DiskWatch* watch);
  Result<UniqueFd> reuseFile(const Side& dst, DstDir dir);
  Result<void> copyLink(const Side& src, const Side& dst);
  Result<void> copyData(int in, int out, off_t size, const Side& src, const Side& dst);
  Result<void> copyTail(int in, int out, off_t left, const Side& src, const Side& dst);

  const CopySettings settings_;
  const Maker maker_;
  AccessAcls& acls_;
  std::atomic<bool> cfrRefused_{false};
  std::atomic<bool> sendfileRefused_{false};
};

}  // namespace ovx
