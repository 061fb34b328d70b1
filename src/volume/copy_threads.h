// How many threads the tree copier runs: a pure policy over what this process may use,
// and the reading of those limits from the system.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace ovx {

// A CPU bandwidth limit: quotaUs of CPU time in every periodUs of wall time.
struct CpuQuota {
  std::int64_t quotaUs = 0;
  std::int64_t periodUs = 0;
  bool operator==(const CpuQuota&) const = default;
};

inline constexpr std::uint64_t kUnlimitedDescriptors = std::numeric_limits<std::uint64_t>::max();

// What this process may use, as read from the system.
struct CpuBudget {
  int affinityCpus = 0;             // CPUs in the affinity mask; 0 when it could not be read
  std::optional<CpuQuota> quota;    // the tightest cgroup quota on the way up; none: no limit
  std::uint64_t descriptorLimit = kUnlimitedDescriptors;  // soft RLIMIT_NOFILE
};

// Used when neither the affinity mask nor a quota says how many CPUs there are.
inline constexpr int kFallbackCopyThreads = 2;

// The number of copying threads, the walker included: the CPUs this process may run on
// (its affinity mask, lowered to its quota rounded up), fitted to its descriptors, at
// least 1 and at most maxConcurrentFiles.
int chooseCopyThreads(const CpuBudget& budget, int maxConcurrentFiles);

// A cgroup v2 cpu.max ("max 100000", "150000 100000"); none for "max" or anything
// malformed.
std::optional<CpuQuota> parseCpuMax(std::string_view text);

// Reads the budget of the calling process: its cgroup quota from <root>/proc/self/cgroup,
// <root>/proc/self/mountinfo and the cgroup files below <root> (v2 cpu.max, or v1
// cpu.cfs_quota_us and cpu.cfs_period_us), the tightest of its cgroup and every
// ancestor visible; the affinity mask and RLIMIT_NOFILE from the kernel. root is "/" in
// production. Missing or malformed files give no quota, never an error.
CpuBudget readCpuBudget(const std::string& root);

// chooseCopyThreads over readCpuBudget("/"). A benchmark build also takes the count
// from OVX_BENCH_COPY_THREADS; no other build reads it.
int copyThreadsForThisProcess(int maxConcurrentFiles);

}  // namespace ovx
