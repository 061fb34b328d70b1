/*
 * Turns the CPUs and descriptors this process may use into the numbers of a CopyPlan. The system's
 * limits are first read into a CpuBudget; planCopy then works from that budget alone, so the same
 * budget gives the same plan. Threads are fitted to the descriptors before the spare ones are
 * shared out, because the share depends on the thread count. A limit that cannot be read becomes a
 * fallback value, not an error.
 */
#include "volume/copy_plan.h"

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace ovx {
namespace {

// Returns 0 when the count cannot be had, which planCopy takes as unknown, not as no CPUs.
int countAffinityCpus() {
  // A mask too small for the machine is refused with EINVAL: try larger ones.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return 0;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, size, set.get()) == 0) return CPU_COUNT_S(size, set.get());
    if (errno != EINVAL) return 0;
  }
  return 0;
}

std::uint64_t readDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur == RLIM_INFINITY) return kUnlimitedDescriptors;
  return rl.rlim_cur;
}

// The threads whose descriptors fit under limit.
std::int64_t threadsFitting(std::uint64_t limit) {
  // With a limit of 1024 this gives 2 + 928 / 4 = 234 threads, so maxConcurrentFiles is usually
  // the tighter bound.
  if (limit < kDescriptorsForTwoThreads) return 1;
  if (limit == kUnlimitedDescriptors) return std::numeric_limits<int>::max();
  const std::uint64_t fit = 2 + (limit - kDescriptorsForTwoThreads) / kDescriptorsPerThread;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(fit, std::numeric_limits<int>::max()));
}

// The descriptors left beside the threads' own, shared as copy_plan.h says. Unlimited,
// both shares in full.
void shareSpareDescriptors(CopyPlan& p, std::uint64_t limit) {
  if (p.threads < 2) return;
  std::uint64_t spare = std::numeric_limits<std::uint64_t>::max();
  if (limit != kUnlimitedDescriptors) {
    const std::uint64_t need =
        kDescriptorsForTwoThreads + static_cast<std::uint64_t>(p.threads - 2) * kDescriptorsPerThread;
    // The subtraction below is unsigned and would wrap if the limit were under the need.
    if (limit <= need) return;
    spare = limit - need;
  }
  // An eighth, since each directory holds two descriptors: 20 threads under a limit of 256 need
  // 168, and the 88 spare give 11 more directories and one file read ahead per thread.
  p.maxOpenDirs += static_cast<int>(std::min<std::uint64_t>(kMoreOpenDirs, spare / 8));
  const std::uint64_t each = spare / 4 / static_cast<std::uint64_t>(p.threads);
  p.readAhead = static_cast<std::size_t>(std::min<std::uint64_t>(kBatchLength, each));
}

CopyPlan planWith(int cpus, std::int64_t threads, std::int64_t cpuWorkers) {
  CopyPlan p;
  p.cpus = cpus;
  p.threads = static_cast<int>(std::max<std::int64_t>(threads, 1));
  // The lower bound drops to 0 without workers, as std::clamp needs it no higher than the upper
  // one. With one CPU and several threads, the 0 passed in becomes 1.
  p.cpuWorkers = static_cast<int>(std::clamp<std::int64_t>(cpuWorkers, p.workers() > 0 ? 1 : 0, p.workers()));
  p.maxOpenDirs = kOpenDirsBesideThreads + p.threads;
  return p;
}

}  // namespace

CopyPlan planCopy(const CpuBudget& budget, int maxConcurrentFiles) {
  std::int64_t cpus = std::max(budget.affinityCpus, 0);
  if (budget.quota && budget.quota->quotaUs > 0 && budget.quota->periodUs > 0) {
    const std::int64_t allowed = quotaCpus(*budget.quota);
    // An affinity of 0 is unknown and must not win the minimum; 8 CPUs under a quota of 3 give 3.
    cpus = cpus > 0 ? std::min(cpus, allowed) : allowed;
  }
  if (cpus <= 0) cpus = kFallbackCpus;
  cpus = std::min<std::int64_t>(cpus, std::numeric_limits<int>::max());
  const std::int64_t threads =
      std::min<std::int64_t>(std::max(maxConcurrentFiles, 1), threadsFitting(budget.descriptorLimit));
  CopyPlan p = planWith(static_cast<int>(cpus), threads, cpus - 1);
  shareSpareDescriptors(p, budget.descriptorLimit);
  return p;
}

CopyPlan planFixedCopy(int threads, int maxConcurrentFiles) {
  const std::int64_t n = std::min(std::max(threads, 1), std::max(maxConcurrentFiles, 1));
  // All workers count as CPU workers, so watchesDisk() is false; readAhead stays 0.
  return planWith(static_cast<int>(n), n, n - 1);
}

CpuBudget readCpuBudget(const std::string& root) {
  CpuBudget b;
  b.affinityCpus = countAffinityCpus();
  b.quota = readCgroupQuota(root);
  b.descriptorLimit = readDescriptorLimit();
  return b;
}

CopyPlan planForThisProcess(int maxConcurrentFiles) {
#ifdef OVX_BENCH_BUILD
  // Benchmarks compare fixed counts; a production build has no such knob.
  if (const char* v = std::getenv("OVX_BENCH_COPY_THREADS")) {
    const std::string_view s(v);
    int n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Text such as "8x" or "0" is ignored and the usual plan applies.
    if (ec == std::errc() && end == s.data() + s.size() && n > 0) return planFixedCopy(n, maxConcurrentFiles);
  }
#endif
  return planCopy(readCpuBudget("/"), maxConcurrentFiles);
}

}  // namespace ovx
