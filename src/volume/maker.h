// The process that makes the copies (its ids and creation mask, read once), and what an
// entry it has just made already has, so that calls which would change nothing are skipped.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace ovx {

// Files and directories being filled are the runner's alone; their exact mode comes last.
inline constexpr mode_t kFileCreateMode = 0600;
inline constexpr mode_t kDirCreateMode = 0700;
inline constexpr mode_t kModeBits = 07777;

// The process that makes the copies: its ids and its creation mask, read once.
struct Maker {
  uid_t euid;
  gid_t egid;
  mode_t umask;
};
Maker readMaker();

// Whether a file or directory we just made (created with createMode in a plain
// directory: see TreeCopier) already has what setting want's owner, or want's mode,
// would give it: then that call is skipped, as it would change nothing.
enum class Attr { owner, mode };
bool alreadyHas(const Maker& m, bool createdPlain, mode_t createMode, Attr a, const struct stat& want);

}  // namespace ovx
