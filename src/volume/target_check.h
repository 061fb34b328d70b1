// The target check: the volume must be an existing, empty directory before the copy.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace ovx {

[[nodiscard]] Result<void> validateTargetDir(const std::string& path);

// Fails when the target directory (followed if it is a link) is the source tree or lies
// inside it: the copy would walk into its own output. Checked by device and inode, up
// the target's own ".." chain; a chain that cannot be read is left to the copier,
// which never enters the target either.
[[nodiscard]] Result<void> validateTargetOutsideSource(const std::string& target, const std::string& source);

// Whether the directory at path has no entries, or why that could not be read (then
// empty is false). Reads one small batch of entries at most.
struct DirEmptiness {
  bool empty;
  std::optional<Error> error;
};
DirEmptiness isDirEmpty(const std::string& path);

}  // namespace ovx
