// The copier's settings: what a copy keeps and how many files it may have in flight.
// A header of its own so that the rooms below the copy stage need not include it.
#pragma once

namespace ovx {

enum class PermissionPolicy { preserve };  // the source entry's mode, nothing added

struct CopySettings {
  PermissionPolicy permissionPolicy = PermissionPolicy::preserve;
  bool preserveTimes = true;
  bool preserveOwner = false;
  int maxConcurrentFiles = 20;  // non-directory entries in flight within one list entry
};

}  // namespace ovx
