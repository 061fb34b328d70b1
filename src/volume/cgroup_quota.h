// The cgroup CPU quota of the calling process: the cgroup files parsed strictly, and
// the lookup of the tightest quota on the way up from its cgroup.
#pragma once

#include <cstdint>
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

// The quota's CPUs, rounded up (1.5 CPUs run two threads).
std::int64_t quotaCpus(const CpuQuota& q);

// A cgroup v2 cpu.max ("max 100000", "150000 100000"); none for "max" or anything
// malformed.
std::optional<CpuQuota> parseCpuMax(std::string_view text);

// The tightest quota of the process's cgroup and every ancestor visible, read from
// <root>/proc/self/cgroup, <root>/proc/self/mountinfo and the cgroup files below
// <root> (v2 cpu.max, or v1 cpu.cfs_quota_us and cpu.cfs_period_us); root is "" or "/"
// in production. Missing or malformed files give none, never an error. The cost is
// linear in the cgroup path's depth: its directories are opened one below the other,
// and a path longer than the kernel ever prints (PATH_MAX) is malformed.
std::optional<CpuQuota> readCgroupQuota(const std::string& root);

}  // namespace ovx
