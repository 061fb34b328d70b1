#include "volume/copy.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <new>

#include "common/console.h"
#include "common/duration_text.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "volume/copy_plan.h"
#include "volume/tree_copier.h"

namespace ovx {

CopySettings createCopyOptions() {
  CopySettings s;
  s.permissionPolicy = PermissionPolicy::preserve;
  s.preserveTimes = true;
  s.preserveOwner = ::geteuid() == 0;
  s.maxConcurrentFiles = kMaxConcurrentFiles;
  return s;
}

Result<void> copyTree(const std::string& srcRoot, const std::string& dstRoot, std::string_view rel,
                      CopySettings settings) {
  UniqueFd srcFd = openRoot(srcRoot);
  if (!srcFd.valid()) return Error::system("lstat", joinPath({srcRoot, rel}), errno);
  UniqueFd dstFd = openRoot(dstRoot);
  if (!dstFd.valid()) return Error::system("open", dstRoot, errno);
  auto copier = std::make_unique<TreeCopier>(settings, readMaker(), planForThisProcess(settings.maxConcurrentFiles),
                                             Claim::any);
  auto r = copier->copy(srcFd.get(), srcRoot, dstFd.get(), dstRoot, rel);
  auto modes = copier->finish();
  return r ? modes : r;
}

Result<void> copyFiles(const std::string& srcRoot, const std::string& dstRoot, const ComponentList& list,
                       const CopySettings& settings) {
  if (auto r = printLine("Copying files from " + srcRoot + " to " + dstRoot); !r) return r;
  const auto start = std::chrono::steady_clock::now();
  // The roots are opened once, following links (the target may be a link to the volume);
  // nothing below them is followed.
  UniqueFd srcFd = openRoot(srcRoot);
  const int srcErr = errno;
  UniqueFd dstFd = openRoot(dstRoot);
  const int dstErr = errno;
  // The run has found the target empty: whatever this run did not make is refused. On the
  // heap, as the copier's pool is large: the calling thread's stack may be 16 KiB.
  auto copier = std::make_unique<TreeCopier>(settings, readMaker(), planForThisProcess(settings.maxConcurrentFiles),
                                             Claim::runsOwn);
  Result<void> r;
  for (const std::string& entry : list) {
    const std::string src = joinPath({srcRoot, entry});
    if (!srcFd.valid()) {
      r = Error::system("lstat", src, srcErr);
    } else if (!dstFd.valid()) {
      r = Error::system("open", dstRoot, dstErr);
    } else {
      bool outOfMemory = false;
      try {
        r = copier->copy(srcFd.get(), srcRoot, dstFd.get(), dstRoot, entry);
      } catch (const std::bad_alloc&) {
        // A listing too large for the memory the process may use. Entries already in
        // the workers' hands end with the copier; the directories left are as made.
        outOfMemory = true;
      }
      // Out of the handler, with the listings' memory let go. Should even this fail, the
      // caller names the copy stage in a line that needs no memory.
      if (outOfMemory) r = Error(std::string(kOutOfMemoryText));
    }
    if (!r) {
      r = r.error().wrap("error copying " + src + ": ");
      break;
    }
  }
  auto modes = copier->finish();
  if (!r) return r;
  if (!modes) return modes;
  return printLine("Copy operation took " + formatDuration(std::chrono::steady_clock::now() - start));
}

}  // namespace ovx
