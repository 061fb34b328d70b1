// The component copy: the copier's settings, the tree copier's entry point and the
// run's copy stage.
//
// Threads. One copy (copyTree, or one list entry of copyFiles) runs on the calling
// thread, which walks the source tree, plus a pool of workers that copy the entries
// that are not directories, in runs of up to 8 from one directory. How many threads
// run in all, the caller's counted, is decided once per call from what this process
// may use (see copy_threads.h): never more than maxConcurrentFiles. Every worker is
// joined before the call returns; none is detached. A thread the system refuses to
// start is done without; with none, the caller copies everything itself.
//
// Locks. The work pool's mutex guards its job queue and the walker's count of
// directories left with entries in flight; the copier's error mutex guards its first
// failure. Each directory's count of entries in flight is atomic; the last one to
// finish sets the directory's times, owner and mode.
//
// Descriptors. Each entry in flight holds two (source and copy); each directory holds
// two from when the walker enters it until its last entry is done; at most 8
// directories stay open behind the walker besides those on its own path. The parents
// kept closed during the copy (see parent_dirs.h) hold one each until it ends. The
// thread count is fitted to the descriptor limit: below 96, the caller's thread alone.
#pragma once

#include <string>
#include <string_view>

#include "common/component_list.h"
#include "common/error.h"

namespace ovx {

enum class PermissionPolicy { preserve };  // the source entry's mode, nothing added

struct CopySettings {
  PermissionPolicy permissionPolicy = PermissionPolicy::preserve;
  bool preserveTimes = true;
  bool preserveOwner = false;
  int maxConcurrentFiles = 20;
};

CopySettings createCopyOptions();

// Copies the file, link, named pipe or directory tree at rel below srcRoot to rel
// below dstRoot (the roots are followed if they are links; nothing below them is),
// making dstRoot's missing directories on the way except for a link. The error text
// is the system's text of the first failing operation.
[[nodiscard]] Result<void> copyTree(const std::string& srcRoot, const std::string& dstRoot, std::string_view rel,
                                    CopySettings settings);

// Prints the copy's lines and copies each entry from srcRoot to dstRoot in order;
// the first failure is "error copying <src>: <reason>". dstRoot must have been found
// empty: a directory or file met there that this call did not make was planted after
// that check and fails as "<op> <path>: file exists" instead of being filled.
[[nodiscard]] Result<void> copyFiles(const std::string& srcRoot, const std::string& dstRoot,
                                     const ComponentList& list, const CopySettings& settings);

}  // namespace ovx
