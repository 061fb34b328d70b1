// Directory helpers shared by the copier and the name-service writer; all fd-relative.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace ovx {

// Opens a directory to list or change it, following links (for the fixed roots).
Result<UniqueFd> openDirectory(const std::string& path);

// mkdir -p below an open directory: creates each missing element of rel with mode
// (reduced by the creation mask) and returns the last one opened. No link is followed:
// an element that exists as anything but a directory fails as "mkdir <path>: not a
// directory". rootPath is only for messages. An empty or "." rel reopens rootFd.
Result<UniqueFd> makeDirs(int rootFd, std::string_view rootPath, std::string_view rel, mode_t mode);

// Walks the existing directories of rel below rootFd without following links, to
// reach the parent of an entry; any failure reads as "lstat <reportPath>: reason",
// the entry being what the caller was asked about.
Result<UniqueFd> openDirsNoFollow(int rootFd, std::string_view rel, std::string_view reportPath);

}  // namespace ovx
