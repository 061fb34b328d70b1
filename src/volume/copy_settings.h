// The copier's settings, CopySettings: what a copy keeps (the source's mode, its times,
// its owner when run as root) and how many files it may have in flight. A room of its
// own, so that the rooms below the copy stage need not include the stage.
#pragma once

namespace ovx {

enum class PermissionPolicy { preserve };  // the source entry's mode, nothing added

// The most files or links in flight within one list entry.
inline constexpr int kMaxConcurrentFiles = 20;

struct CopySettings {
  PermissionPolicy permissionPolicy = PermissionPolicy::preserve;
  bool preserveTimes = true;
  bool preserveOwner = false;
  int maxConcurrentFiles = kMaxConcurrentFiles;  // non-directory entries in flight within one list entry
};

}  // namespace ovx
