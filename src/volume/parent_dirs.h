// The directories made on the way to a list entry (bin, for bin/tool): made as a plain
// mkdir -p would make them, except that those whose plain mode would let others add
// entries while the copy runs (a creation mask of 000, a default ACL) stay closed until
// the copy ends and only then get that mode.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"
#include "volume/entry_copy.h"

namespace ovx {

class ParentDirs {
 public:
  explicit ParentDirs(const Maker& maker) : maker_(maker) {}

  // mkdir -p of rel below dstRootFd with mode (reduced by the creation mask, or as the
  // default ACL gives it); returns the last directory opened. srcPath names the list
  // entry for a failure in open().
  Result<UniqueFd> make(int dstRootFd, const std::string& dstRootPath, std::string_view rel, mode_t mode,
                        const std::string& srcPath);
  // Gives every closed directory its mode. Call once the copy ends, on every way out.
  // A failure names the entry that made the directory ("error copying <src>: ...")
  // when named is set.
  Result<void> open(bool named);
  ~ParentDirs() { (void)open(false); }
  ParentDirs(const ParentDirs&) = delete;
  ParentDirs& operator=(const ParentDirs&) = delete;

 private:
  struct Closed {
    UniqueFd fd;
    std::string path, srcPath;
    mode_t mode;
  };
  const Maker maker_;
  std::vector<Closed> closed_;
  int aclAtTarget_ = -1;  // -1 not yet known; 1 the target has a default ACL
};

// Whether the directory open at dirFd has a default ACL (or may have: unreadable).
bool hasDefaultAcl(int dirFd);

}  // namespace ovx
