// The tree copier: one list entry, file or whole directory tree, copied from below one
// root to the same relative path below another. The walking thread lists each
// directory and makes its subdirectories in order; the entries that are not
// directories go to the work pool in runs. A directory's times, owner and mode are set
// once its last entry is done.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"
#include "volume/copy_plan.h"
#include "volume/acl.h"
#include "volume/copy_settings.h"
#include "volume/entry_copy.h"
#include "volume/parent_dirs.h"
#include "volume/work_pool.h"

namespace ovx {

// One source directory being copied. The walker holds one reference while it lists
// and walks it; every run started for it holds one more. The last one done with it
// sets the target directory's times, owner and mode, then is done with the parent.
struct DirNode {
  DirNode* parent = nullptr;
  UniqueFd src, dst;
  std::string srcPath, dstPath;
  struct stat st {};  // the source directory as first seen
  std::atomic<int> pending{1};
  std::atomic<bool> failed{false};
  bool leftBehind = false;     // the walker left it with entries still in flight
  bool plainNewFiles = false;  // a file created in dst gets our ids and mode & ~umask
  bool plainNewDirs = false;   // so does a directory, and no set-group-ID bit
  bool madePlain = false;      // made by us in such a parent: our ids, kDirCreateMode & ~umask
  // The listing: for each entry a d_type byte, the name, a NUL.
  std::string names;
};

class TreeCopier {
 public:
  // plan: threads and the rest (see copy_plan.h). claim: Claim::runsOwn when the
  // destination root was checked empty, so what this run did not make is refused there
  // (see ParentDirs); Claim::any merges into existing directories.
  TreeCopier(const CopySettings& settings, const Maker& maker, const CopyPlan& plan, Claim claim);
  TreeCopier(const TreeCopier&) = delete;
  TreeCopier& operator=(const TreeCopier&) = delete;

  // Copies rel below srcRootFd to rel below dstRootFd, making the missing parents of
  // the destination (but not for a link). Root paths are for messages. Returns with
  // every entry of the tree done; the error is the first failure's system text.
  Result<void> copy(int srcRootFd, const std::string& srcRootPath, int dstRootFd, const std::string& dstRootPath,
                    std::string_view rel);
  // Call once after the last copy, on every way out: parents whose mode was deferred get it.
  Result<void> finish() { return parents_.giveDeferredModes(); }

 private:
  Result<void> copyTop(int srcParentFd, const std::string& srcPath, const struct stat& st, int dstRootFd,
                       const std::string& dstRootPath, const std::string& dstPath, std::string_view rel);
  // Where the walk is in one directory of its path.
  struct WalkFrame {
    DirNode* n;
    size_t off = 0;                   // the next entry in n->names
    size_t runStart = 0, runLen = 0;  // the run of non-directory entries not yet handed over
  };
  enum class Step { descend, finished, stopped };

  void runJob(Job j);
  std::unique_ptr<DirNode> openChildDir(DirNode* parent, const char* name, const struct stat& st);
  bool listDir(DirNode* n);
  Step walkStep(WalkFrame& f, DirNode*& next);
  Step walkStepOrStop(WalkFrame& f, DirNode*& next);
  void walk(DirNode* root);
  void leave(DirNode* n);
  void doneWith(DirNode* n);
  void finalize(DirNode* n);
  // Records a failure of n's copy; the first one recorded is the call's. Needs no
  // memory: if e cannot be kept, running out of memory is what the call reports.
  void fail(DirNode* n, const Error& e) noexcept;
  void failSystem(DirNode* n, const char* op, const std::string& path, int err) noexcept;
  void failOutOfMemory(DirNode* n) noexcept;
  void probeDstDir(DirNode* n) const;
  bool isTarget(const struct stat& st) const;

  const CopySettings settings_;
  const Maker maker_;
  const CopyPlan plan_;
  AccessAcls acls_;
  EntryCopier entries_;
  ParentDirs parents_;
  // Directories the walker has left with entries in flight (two descriptors each):
  // changed through pool_.update(), so under the pool's mutex.
  int leftOpen_ = 0;
  bool rootDone_ = false;
  std::mutex errMu_;  // guards firstError_ and outOfMemory_
  std::optional<Error> firstError_;
  bool outOfMemory_ = false;  // the first failure was memory that ran out
  std::atomic<bool> failed_{false};
  // The destination's root and top directory: a source directory that is either is
  // the copy's own output, never entered.
  dev_t targetDev_[2] = {0, 0};
  ino_t targetIno_[2] = {0, 0};
  WorkPool pool_;  // last: its threads are joined before the members they use go
};

}  // namespace ovx
