// The directories made on the way to a list entry (bin, for bin/tool): made as a plain
// mkdir -p would make them, except that those whose plain mode would let others add
// entries while the copy runs (a creation mask of 000, a default ACL) are the runner's
// alone until the copy ends and only then get that mode. It also knows which directories this run
// made: the target was empty when checked, so a name met on the way that this run did
// not make, outside what it made, was planted there (the volume may be open to other
// containers) and is refused rather than filled.
#pragma once

#include <sys/types.h>

#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "common/claim.h"
#include "common/error.h"
#include "common/unique_fd.h"
#include "volume/maker.h"
#include "volume/made_by_run.h"

namespace ovx {

class ParentDirs {
 public:
  // Claim::runsOwn: the target was found empty before the copy, so names this run did
  // not make are refused (the run's copy stage). Otherwise existing directories are
  // merged into.
  ParentDirs(const Maker& maker, Claim claim) : maker_(maker), claim_(claim) {}

  // The last directory of a make(), and whether it is the run's own: this run made it,
  // or a directory above it, or the copy merges anyway.
  struct Parent {
    UniqueFd fd;
    bool runsOwn;
  };
  // mkdir -p of rel below dstRootFd with mode (reduced by the creation mask, or as the
  // default ACL gives it). An existing element fails as "mkdir <path>: file exists"
  // unless this run made it or a directory above it. srcPath names the list entry for
  // a failure in giveDeferredModes().
  Result<Parent> make(int dstRootFd, const std::string& dstRootPath, std::string_view rel, mode_t mode,
                      const std::string& srcPath);
  // Whether this run made the directory id.
  bool madeHere(const EntryId& id) const;
  Claim claim() const { return claim_; }
  // What this run made, for the entries copied into it; nullptr unless Claim::runsOwn.
  MadeByRun* made() { return claim_ == Claim::runsOwn ? &made_ : nullptr; }
  // A list entry's own directory, made or merged into: this run's, and its mode is the
  // copy's to set, so its mode is no longer deferred.
  void adopt(const EntryId& id, int fd);
  // Gives every directory whose mode was deferred that mode. Call once the copy ends, on
  // every way out. Under Claim::runsOwn a failure names the entry that made the directory
  // ("error copying <src>: ...").
  Result<void> giveDeferredModes();
  ~ParentDirs() { (void)giveDeferredModes(); }
  ParentDirs(const ParentDirs&) = delete;
  ParentDirs& operator=(const ParentDirs&) = delete;

 private:
  // A directory whose mode waits for the end of the copy; its descriptor is held open
  // to give it that mode then.
  struct ModeDeferred {
    UniqueFd fd;
    std::string path, srcPath;
    mode_t mode;
    dev_t dev;
    ino_t ino;
  };
  const Maker maker_;
  const Claim claim_;
  std::vector<ModeDeferred> deferred_;
  MadeByRun made_;
  int aclAtTarget_ = -1;  // -1 not yet known; 1 the target has a default ACL
};

}  // namespace ovx
