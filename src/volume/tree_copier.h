// The tree copier: one list entry, file or whole directory tree, copied from below one
// root to the same relative path below another. This is the walk: the scheduler
// (work_pool.h) hands any copying thread a piece of the tree, which it does here: a
// subdirectory, which it makes, opens and lists, handing the listing back; or a batch of
// entries that are not directories, which it copies one after another. A directory's
// times, owner and mode are set once its last entry is done.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"
#include "volume/acl.h"
#include "volume/copy_plan.h"
#include "volume/copy_settings.h"
#include "volume/entry_copy.h"
#include "volume/parent_dirs.h"
#include "volume/work_pool.h"

namespace ovx {

// One source directory being copied. Written by the thread that makes, opens and lists
// it, before it is shared (handed to the scheduler); read-only after that, except for
// pending and failed, which are atomic, and st, which the last one done with it
// (finalize) alone writes. Its entries not yet taken hold one reference,
// and every piece cut off them one more (the last piece takes the entries' own); each
// subdirectory holds one on its parent. The last one done with it sets the target
// directory's times, owner and mode, then is done with the parent.
struct DirNode {
  DirNode* parent = nullptr;
  OpenDirPlace place;  // given back as the node dies, after its descriptors close (the top holds none)
  UniqueFd src, dst;
  std::string srcPath, dstPath;
  struct stat st {};  // the source directory as first seen
  std::atomic<int> pending{1};
  std::atomic<bool> failed{false};
  bool plainNewFiles = false;  // a file created in dst gets our ids and mode & ~umask
  bool plainNewDirs = false;   // so does a directory, and no set-group-ID bit
  bool createdPlain = false;   // created by us in such a parent: our ids, kDirCreateMode & ~umask
  // The listing: for each entry a d_type byte (never DT_UNKNOWN), the name, a NUL.
  std::string names;

  // The entry of the listing at off: its d_type, its name, and where the next begins.
  unsigned char typeAt(size_t off) const { return static_cast<unsigned char>(names[off]); }
  const char* nameAt(size_t off) const { return names.data() + off + 1; }
  size_t after(size_t off) const { return off + 2 + std::strlen(nameAt(off)); }
};

class TreeCopier final : private Walk {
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
  bool cut(Listing& listing, Piece& piece, bool mayOpenDir) override;
  void copyPiece(const Piece& piece, PieceContext& ctx) override;
  bool openAhead(const Piece& batch, const PieceContext& ctx, std::array<UniqueFd, kBatchLength>& ahead);
  void copyEntry(DirNode* d, const char* name, EntryKind kind, UniqueFd opened = UniqueFd(),
                 DiskWatch* watch = nullptr);
  void copySubdir(DirNode* parent, const char* name, PieceContext& ctx);
  std::unique_ptr<DirNode> openChildDir(DirNode* parent, const char* name, const struct stat& st);
  void openSourceDir(DirNode* n, int parentFd, const char* name);
  bool listDir(DirNode* n);
  void hand(DirNode* n);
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
