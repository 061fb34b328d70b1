// The component copy: the tree copier's entry point and the run's copy stage (the
// settings are in copy_settings.h).
//
// What a call costs: see copy_plan.h. In short, up to maxConcurrentFiles threads in
// all, the caller's counted, list the source's directories and copy their entries, never
// more than one entry each at a time; as many copy cached
// data at once as the process has CPUs, and the rest only while others wait on a disk.
// Every worker is joined before the call returns. A thread the system refuses to start
// is done without; with none, the caller copies everything itself. Descriptors are
// fitted to RLIMIT_NOFILE; a tree too deep for them fails with one line.
//
// Locks. The work pool's mutex guards its stack of listed directories, its CPU slots
// and its count of directories open; the copier's error mutex
// guards its first failure. Each directory's count of references is atomic; the last
// one done with it sets the directory's times, owner and mode.
#pragma once

#include <string>
#include <string_view>

#include "common/component_list.h"
#include "common/error.h"
#include "volume/copy_settings.h"

namespace ovx {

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
