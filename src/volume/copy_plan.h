// The copier's numbers in one place: a pure plan over what this process may use,
// computed once per copy, with the reasons for each number; and the reading of those
// limits from the system.
//
// Threads. Every copying thread, the calling one included, takes its work from one
// shared stack of listed directories: a subdirectory to make, open and list, or a run
// of the entries that are not directories. A thread copies one entry at a time, so the
// threads are the most entries in flight: never more than maxConcurrentFiles. Only
// cpuWorkers of the workers copy cached data at once, so that with the calling thread
// they fill the CPUs and no more (on 2 CPUs, 20 threads copying cached data were 35 %
// slower than 2); workers waiting on a disk copy beside them, up to `threads` in all
// (how the pool grows and shrinks: growth_rule.h).
//
// Descriptors. Two (source and copy) for each directory open: listed, with entries
// still to copy or in flight. A thread opens another only while fewer than maxOpenDirs
// are open, or when nothing else can go on (every directory open waits only for its
// subdirectories), so a tree deeper than that holds one more for each level below.
// Two for each entry in flight; one for each parent whose mode is deferred (see
// parent_dirs.h). Below kDescriptorsForTwoThreads one thread copies alone; each thread
// beyond two needs four more. Of what is left beyond the threads' own, a quarter at
// most goes to up to kMoreOpenDirs more open directories, a quarter at most to reading
// ahead, and half stays for levels past the bound. Reading ahead:
// a worker whose files wait on a disk opens up to readAhead regular files of its run at
// once and starts their reads, so that it sleeps once for them all rather than once a
// file (a cold copy then took a sixth less CPU, and the image-shaped tree 6 to 14 %
// less time). It still copies one file at a time. Depth is bounded only by
// descriptors: no thread recurses, and running out is a failure with one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "volume/cgroup_quota.h"
#include "volume/growth_rule.h"

namespace ovx {

inline constexpr std::uint64_t kUnlimitedDescriptors = std::numeric_limits<std::uint64_t>::max();

// What this process may use, as read from the system.
struct CpuBudget {
  int affinityCpus = 0;             // CPUs in the affinity mask; 0 when it could not be read
  std::optional<CpuQuota> quota;    // the tightest cgroup quota on the way up; none: no limit
  std::uint64_t descriptorLimit = kUnlimitedDescriptors;  // soft RLIMIT_NOFILE
};

// Used when neither the affinity mask nor a quota says how many CPUs there are.
inline constexpr int kFallbackCpus = 2;

// Runs of up to 8 entries keep the threads mostly in different directories, so they
// seldom queue on one directory's lock to create files; short enough that a directory
// of a few large files is still shared between threads.
inline constexpr std::size_t kRunLength = 8;
// Directories open at once, beside one for each thread: enough for a path 16 levels
// deep with every thread listing below it.
inline constexpr int kOpenDirsBesideThreads = 16;
// More directories open where the descriptors allow. A deep tree copied by twenty
// threads keeps far more open than the above: a directory stays open until its last
// subdirectory is done. At 36, a cold copy of 5,000 directories twelve levels deep left
// a thread with nothing to take but a directory it might not open 14,000 times, and
// took a fifth longer than at 100.
inline constexpr int kMoreOpenDirs = 64;
// Those directories with two threads', a tree a few levels deeper and the parents whose
// mode is deferred fit in 96; each thread more needs two for its directory and two for
// its file.
inline constexpr std::uint64_t kDescriptorsForTwoThreads = 96;
inline constexpr std::uint64_t kDescriptorsPerThread = 4;

struct CopyPlan {
  int cpus = 1;        // CPUs this process may use (affinity, lowered to its quota)
  int threads = 1;     // copying threads at most, the calling one counted: the entries in flight
  int cpuWorkers = 0;  // workers that may copy cached data at once, beside the calling thread
  std::size_t runLength = kRunLength;
  std::size_t readAhead = 0;  // files of a run a thread that waits on a disk opens ahead
  int maxOpenDirs = kOpenDirsBesideThreads + 1;  // see Descriptors above
  int cachedStreak = kCachedStreak;
  int sleptToYield = kSleptToYield;

  int workers() const { return threads - 1; }
  // Whether workers watch for their waits on a disk: only when some would wait unseen.
  bool probesCache() const { return workers() > cpuWorkers; }
  bool operator==(const CopyPlan&) const = default;
};

// The plan for a process with this budget. The CPUs are the affinity mask's, lowered to
// the quota rounded up (kFallbackCpus when neither is known); the threads are
// maxConcurrentFiles (at least 1), fitted to the descriptors, and those left give more
// open directories and readAhead (up to kMoreOpenDirs and kRunLength); the workers copying
// cached data at once are the CPUs less the calling thread's, at least one whenever there is a
// worker (waiting on a disk costs no CPU).
CopyPlan planCopy(const CpuBudget& budget, int maxConcurrentFiles);

// The plan for a fixed number of copying threads, all of them copying at once, as a
// benchmark compares (still fitted to maxConcurrentFiles).
CopyPlan planFixedCopy(int threads, int maxConcurrentFiles);

// Reads the budget of the calling process: its cgroup quota (see cgroup_quota.h, below
// root, "/" in production), the affinity mask and RLIMIT_NOFILE from the kernel.
CpuBudget readCpuBudget(const std::string& root);

// planCopy over readCpuBudget("/"). A benchmark build also takes a fixed thread count
// from OVX_BENCH_COPY_THREADS (planFixedCopy); no other build reads it.
CopyPlan planForThisProcess(int maxConcurrentFiles);

}  // namespace ovx
