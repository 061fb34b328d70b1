// Test support for the copier's suites: a tree that keeps every copying thread busy, its
// pages dropped as a node under memory pressure would have them, and the threads a copy
// starts, counted from /proc while the copier still holds them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "volume/copy_plan.h"

namespace ovx::test {

// Directories of small files, a few large ones, links, a pipe, read-only parts: enough
// runs for every thread, and files that take a while to read when not cached.
void makeBusyTree(const std::string& root);

// Which of a tree's files have their pages dropped: none (warm), every second one
// (half), those of every second directory dirN (patchy: a worker meets runs of cold
// files, then runs of cached ones, and its slot goes and comes back), or all (cold).
enum class Cache { warm, half, patchy, cold };

// Writes the tree's pages out (syncfs), then drops them (posix_fadvise DONTNEED) for
// the files that cache says. A tmpfs keeps them all: see anyPageCached.
void dropPages(const std::string& root, Cache cache);

// Whether any page of the file is in the page cache.
bool anyPageCached(const std::string& path);

// The threads of the calling process, as /proc lists them.
std::vector<pid_t> threadIds();

// The threads the process has before a copy. A runtime may start a helper of its own
// with the first new thread (ThreadSanitizer does): one thread started and joined here
// brings it in, so that a count taken after the copy adds the copy's threads alone.
// None if the joined thread never left the listing.
std::optional<size_t> threadsBeforeCopy();

struct CountedCopy {
  std::string error;  // the copy's failure, or why the threads could not be counted; "" if none
  int started = 0;    // threads the copy started beside the calling thread
};

// Copies rel below src to rel below dst with a TreeCopier on plan (settings of
// createCopyOptions(), Claim::any), then counts the threads while the copier still
// holds them: none is joined before the copier goes. For a child (runInChild), which
// starts no thread but the copy's.
CountedCopy copyCountingThreads(const std::string& src, const std::string& dst, const std::string& rel,
                                const CopyPlan& plan);

}  // namespace ovx::test
