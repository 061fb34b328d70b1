// Permission relaxation of the copied bin tree for sessions that run without root.
#pragma once

#include <string>

#include "common/error.h"

namespace ovx {

// Walks targetRoot/bin in lexical order, a directory before its entries: directories
// become (p | 02775), other entries gain group write, where p is the nine permission
// bits. Links are visited but neither followed nor changed. A missing bin is success.
// The first failure is returned bare, as the system's text.
[[nodiscard]] Result<void> relaxBinPermissionsForRootless(const std::string& targetRoot);

}  // namespace ovx
