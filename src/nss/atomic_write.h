// Atomic replacement of a small file: readers see the old file or the whole new one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace ovx {

// Writes content to a fresh "<name>.tmp-<random>" beside path (created exclusively,
// mode 0600, never through a link), sets the exact mode, and renames it over path.
// The temporary name is removed on every way out. Not flushed to disk.
[[nodiscard]] Result<void> writeFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// The same inside an already open directory; dirPath is only for messages.
[[nodiscard]] Result<void> writeFileAtomicAt(int dirFd, const std::string& dirPath, const std::string& name,
                                             std::string_view content, mode_t mode);

}  // namespace ovx
