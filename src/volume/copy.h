// The component copy: copier settings, the tree copier and the run's copy stage.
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

// Copies one file, link, named pipe or directory tree from src to dst (absolute or
// cwd-relative paths; no link below the two starting directories is followed).
// The error text is the system's text of the first failing operation.
[[nodiscard]] Result<void> copyTree(const std::string& src, const std::string& dst, CopySettings settings);

// Prints the copy's lines and copies each entry from srcRoot to dstRoot in order;
// the first failure is "error copying <src>: <reason>".
[[nodiscard]] Result<void> copyFiles(const std::string& srcRoot, const std::string& dstRoot,
                                     const ComponentList& list, const CopySettings& settings);

}  // namespace ovx
