// Test support: the one oracle for what a copy of listed paths leaves in the target,
// and a comparison of tree descriptions that names the lines that differ.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx::test {

// Who runs the copy, and under which creation mask: root keeps the source's owners,
// anyone else owns everything it makes.
struct CopyRunner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t umask = 022;
  // A pipe with group or other bits gets the owner's bits alone: a run without /proc on
  // a kernel (or emulator) without getxattrat cannot read its ACL safely.
  bool pipesOwnerOnly = false;
};

// Whether this process's kernel (or emulator) has getxattrat(2), as the program under
// test, run the same way, would find it.
bool haveGetxattrat();

inline constexpr CopyRunner kRootRunner{};
inline constexpr CopyRunner kNobodyRunner{kNobody, kNogroup};

// The description (describeTree with o) the target must have once runner has copied
// the list, entry by entry, into an empty target from the source that `source`
// describes (with the same o). Below each listed path all is as in the source, except:
// - sockets and devices are skipped;
// - links and named pipes are made afresh: the runner's, a pipe's mode less the mask
//   (and the owner's bits alone under pipesOwnerOnly);
// - the directories made on the way to an entry are the runner's, mode 0755 when the
//   first entry below them is a directory and 0777 when it is a file or pipe, less the
//   mask (a link makes none);
// - times the copy does not carry over (pipes, directories made on the way) read "m=*"
//   and "a=*", which match any time in differences().
// A listed path the source lacks fails the test: a run copying it would fail.
std::vector<std::string> expectedCopy(const std::vector<std::string>& source, const std::vector<std::string>& list,
                                      const CopyRunner& runner, DescribeOptions o = {});

// The lines at or below none of the paths: for parts a later stage changes or adds.
std::vector<std::string> withoutPaths(std::vector<std::string> lines, const std::vector<std::string>& paths);

// "" when the description got is the one wanted, a time "*" in want matching any;
// otherwise the first lines only one side has. Readable for trees of any size.
std::string differences(const std::vector<std::string>& want, const std::vector<std::string>& got);

// differences() between the target and runner's copy of the list from the source,
// both described now.
std::string copyDifferences(const std::string& srcRoot, const std::string& dstRoot,
                            const std::vector<std::string>& list, const CopyRunner& runner, DescribeOptions o = {});

}  // namespace ovx::test
