// The copier's numbers in one place: a pure plan over what this process may use,
// computed once per copy, with the reasons for each number; and the reading of those
// limits from the system.
//
// Threads. Every copying thread, the calling one included, takes its work from one
// shared stack of listed directories (work_pool.h). A thread copies one entry at a time,
// so the threads are the most entries in flight: never more than maxConcurrentFiles.
// Only cpuWorkers of the workers copy cached data at once, so that with the calling
// thread they fill the CPUs and no more (more threads copying cached data than CPUs
// only contend); workers waiting on a disk copy beside them, up to `threads` in all
// (how the pool grows and shrinks: growth_rule.h).
//
// Descriptors. Two (source and copy) for each directory open: listed, with entries
// still to copy or in flight. A thread opens another only while fewer than maxOpenDirs
// are open, or when nothing else can go on (every directory open waits only for its
// subdirectories), so a tree deeper than that holds two more for each level below.
// Two for each entry in flight; one for each parent whose mode is deferred (see
// parent_dirs.h). Below kDescriptorsForTwoThreads one thread copies alone; each thread
// beyond two needs kDescriptorsPerThread more. Of what is left beyond the threads' own
// (shareSpareDescriptors), a quarter at most goes to up to kMoreOpenDirs more open
// directories, a quarter at most to reading ahead (readAhead files a thread, see
// work_pool.h), and half stays for levels past the bound. Depth is bounded only by
// descriptors: no thread recurses, and running out is a failure with one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "volume/cgroup_quota.h"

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

// Batches of up to 8 entries keep the threads mostly in different directories, so they
// seldom queue on one directory's lock to create files; short enough that a directory
// of a few large files is still shared between threads.
inline constexpr std::size_t kBatchLength = 8;
// Directories open at once, beside one for each thread: enough for a path 16 levels
// deep with every thread listing below it.
inline constexpr int kOpenDirsBesideThreads = 16;
// More directories open where the descriptors allow: a directory stays open until its
// last subdirectory is done, so a deep tree copied by twenty threads keeps far more
// open than the above, and a thread left with nothing to take but a directory it may
// not open waits (bench/README.md has the measurements behind 64).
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
  std::size_t batchLength = kBatchLength;
  std::size_t readAhead = 0;  // files of a batch a thread that waits on a disk may open ahead
  int maxOpenDirs = kOpenDirsBesideThreads + 1;  // see Descriptors above

  int workers() const { return threads - 1; }
  // Whether workers watch for their waits on a disk: only when some would wait unseen.
  bool watchesDisk() const { return workers() > cpuWorkers; }
  bool operator==(const CopyPlan&) const = default;
};

// The plan for a process with this budget. The CPUs are the affinity mask's, lowered to
// the quota rounded up (kFallbackCpus when neither is known); the threads are
// maxConcurrentFiles (at least 1), fitted to the descriptors, and those left give more
// open directories and readAhead (up to kMoreOpenDirs and kBatchLength); the workers copying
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
