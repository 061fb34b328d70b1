// The target check: the volume must be an existing, empty directory before the copy.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/error.h"

namespace ovx {

[[nodiscard]] Result<void> validateTargetDir(const std::string& path);

// (has no entries, failure). Reads one small batch of entries at most.
std::pair<bool, std::optional<Error>> isDirEmpty(const std::string& path);

}  // namespace ovx
