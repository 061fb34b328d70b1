// The copier's plan: the policy over CPUs, quota and descriptors, and the kernel's own
// limits seen by a child. The cgroup files' parsing is in cgroup_quota_test.cc, the
// growth rule in growth_rule_test.cc.
#include "volume/copy_plan.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/cases.h"
#include "support/child.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx {

void PrintTo(const CpuQuota& q, std::ostream* os) { *os << q.quotaUs << "/" << q.periodUs; }

namespace test {
namespace {

using test::PrintTo;

constexpr std::uint64_t kPlenty = 1024;

// ---------------------------------------------------------------------------------
// The pure policy.

struct PlanCase {
  const char* name;
  CpuBudget budget;
  int maxConcurrentFiles;
  // What the plan must say: the CPUs, the threads (the caller's counted), the workers
  // copying cached data at once, the directories open at most (unless only depth
  // forces another), the files of a run opened ahead by a thread that waits on a disk.
  int cpus, threads, cpuWorkers;
  int maxOpenDirs;
  size_t readAhead;
};

const PlanCase kPlanCases[] = {
    {"TwoCpus", {.affinityCpus = 2, .quota = std::nullopt, .descriptorLimit = kPlenty}, 20, 2, 20, 1, 100, 8},
    {"ManyCpusStopAtTheSlots", {.affinityCpus = 128, .quota = std::nullopt, .descriptorLimit = kPlenty},
     20, 128, 20, 19, 100, 8},
    {"QuotaUnderOneCpu", {.affinityCpus = 64, .quota = CpuQuota{50000, 100000}, .descriptorLimit = kPlenty}, 20, 1,
     20, 1, 100, 8},
    {"OneAndAHalfCpusRoundUp", {.affinityCpus = 64, .quota = CpuQuota{150000, 100000}, .descriptorLimit = kPlenty},
     20, 2, 20, 1, 100, 8},
    {"JustOverOneCpuRoundsUp", {.affinityCpus = 64, .quota = CpuQuota{100001, 100000}, .descriptorLimit = kPlenty},
     20, 2, 20, 1, 100, 8},
    {"SixtyFourCpusQuotaOfTwo", {.affinityCpus = 64, .quota = CpuQuota{200000, 100000}, .descriptorLimit = kPlenty},
     20, 2, 20, 1, 100, 8},
    {"QuotaAboveTheAffinity", {.affinityCpus = 2, .quota = CpuQuota{800000, 100000}, .descriptorLimit = kPlenty}, 20,
     2, 20, 1, 100, 8},
    // One CPU still overlaps reads: one worker copies cached data, the others only wait.
    {"AffinityOneOfSixtyFour", {.affinityCpus = 1, .quota = std::nullopt, .descriptorLimit = kPlenty},
     20, 1, 20, 1, 100, 8},
    {"DescriptorsAsLowAs32", {.affinityCpus = 8, .quota = std::nullopt, .descriptorLimit = 32}, 20, 8, 1, 0, 17, 0},
    {"LowDescriptorLimit", {.affinityCpus = 8, .quota = std::nullopt, .descriptorLimit = 95}, 20, 8, 1, 0, 17, 0},
    {"DescriptorsForTwoThreads", {.affinityCpus = 8, .quota = std::nullopt, .descriptorLimit = 96}, 20, 8, 2, 1, 18, 0},
    // A thread beyond two needs four: two for its file, two for a directory it lists.
    // Of what the threads leave, a quarter at most goes to more open directories (up to
    // 64) and a quarter at most to reading ahead (up to a run each): 103 and 107 leave
    // three, too few for either; 1024 gives twenty threads 64 more directories and a
    // run each.
    {"DescriptorsShortOfFourThreads", {.affinityCpus = 8, .quota = std::nullopt, .descriptorLimit = 103}, 20, 8, 3, 2,
     19, 0},
    {"DescriptorsForFourThreads", {.affinityCpus = 8, .quota = std::nullopt, .descriptorLimit = 104},
     20, 8, 4, 3, 20, 0},
    // Between the extremes: 200 leave twenty threads 32, an eighth of them (4) more open
    // directories and too few to read ahead.
    {"DescriptorsBetweenTheBounds", {.affinityCpus = 2, .quota = std::nullopt, .descriptorLimit = 200}, 20, 2, 20,
     1, 40, 0},
    {"DescriptorsForFourThreadsOnOneCpu", {.affinityCpus = 1, .quota = std::nullopt, .descriptorLimit = 107}, 20, 1,
     4, 1, 20, 0},
    {"UnlimitedDescriptors", {.affinityCpus = 8, .quota = std::nullopt, .descriptorLimit = kUnlimitedDescriptors}, 20,
     8, 20, 7, 100, 8},
    {"UnknownAffinityFallsBack", {.affinityCpus = 0, .quota = std::nullopt, .descriptorLimit = kPlenty}, 20,
     kFallbackCpus, 20, kFallbackCpus - 1, 100, 8},
    {"UnknownAffinityTakesTheQuota", {.affinityCpus = 0, .quota = CpuQuota{300000, 100000}, .descriptorLimit = kPlenty},
     20, 3, 20, 2, 100, 8},
    {"ZeroQuotaIsNoLimit", {.affinityCpus = 4, .quota = CpuQuota{0, 100000}, .descriptorLimit = kPlenty},
     20, 4, 20, 3, 100, 8},
    {"OneSlot", {.affinityCpus = 8, .quota = std::nullopt, .descriptorLimit = kPlenty}, 1, 8, 1, 0, 17, 0},
    {"NoSlotsStillOneThread", {.affinityCpus = 8, .quota = std::nullopt, .descriptorLimit = kPlenty},
     0, 8, 1, 0, 17, 0},
    {"FourSlotsOnTwoCpus", {.affinityCpus = 2, .quota = std::nullopt, .descriptorLimit = kPlenty}, 4, 2, 4, 1, 84, 8},
    {"FewerSlotsThanCpus", {.affinityCpus = 16, .quota = std::nullopt, .descriptorLimit = kPlenty}, 3, 16, 3, 2, 83, 8},
};

class PlanCopyTest : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanCopyTest, GivesTheNumbers) {
  const PlanCase& c = GetParam();
  const CopyPlan p = planCopy(c.budget, c.maxConcurrentFiles);
  EXPECT_EQ(p.cpus, c.cpus);
  EXPECT_EQ(p.threads, c.threads);
  EXPECT_EQ(p.cpuWorkers, c.cpuWorkers);
  EXPECT_EQ(p.maxOpenDirs, c.maxOpenDirs);
  EXPECT_EQ(p.readAhead, c.readAhead);
  EXPECT_EQ(p.batchLength, 8u);
  // Never more threads than files may be in flight, nor more copying cached data than
  // the CPUs beside the calling thread (one at least, when there is a worker).
  EXPECT_LE(p.threads, std::max(c.maxConcurrentFiles, 1));
  EXPECT_EQ(p.watchesDisk(), p.workers() > p.cpuWorkers);
}

INSTANTIATE_TEST_SUITE_P(Policy, PlanCopyTest, testing::ValuesIn(kPlanCases), nameOf);

struct FixedCase {
  const char* name;
  int threads, maxConcurrentFiles;
  int wantThreads;
};

const FixedCase kFixedCases[] = {
    {"Two", 2, 20, 2},
    {"Twenty", 20, 20, 20},
    {"CappedAtTheSlots", 64, 20, 20},
    {"One", 1, 20, 1},
    {"ZeroIsOne", 0, 20, 1},
};

class PlanFixedCopyTest : public testing::TestWithParam<FixedCase> {};

// A fixed count copies on all its threads at once: nothing waits for a slot.
TEST_P(PlanFixedCopyTest, RunsEveryThreadAtOnce) {
  const FixedCase& c = GetParam();
  const CopyPlan p = planFixedCopy(c.threads, c.maxConcurrentFiles);
  EXPECT_EQ(p.threads, c.wantThreads);
  EXPECT_EQ(p.cpuWorkers, c.wantThreads - 1);
  EXPECT_FALSE(p.watchesDisk());
  EXPECT_EQ(p.maxOpenDirs, kOpenDirsBesideThreads + c.wantThreads);
}

INSTANTIATE_TEST_SUITE_P(Fixed, PlanFixedCopyTest, testing::ValuesIn(kFixedCases), nameOf);

// ---------------------------------------------------------------------------------
// The kernel's limits, changed in a child so the test process keeps its own.

int affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

struct LimitCase {
  const char* name;
  int cpus;        // pin to the first this many CPUs of the mask; 0 leaves it
  rlim_t nofile;   // soft RLIMIT_NOFILE; 0 leaves it
  int wantAffinity;  // -1: the test process's own
  int wantCpus;      // the plan's; -1: what it makes of the test process's own budget
  int wantThreads;   // likewise
};

const LimitCase kLimitCases[] = {
    {"AsItIs", 0, 0, -1, -1, -1},
    {"PinnedToOneCpu", 1, 0, 1, 1, 20},
    {"FewDescriptors", 0, 64, -1, -1, 1},
    {"DescriptorsAsLowAs32", 0, 32, -1, -1, 1},
};

class KernelLimitsTest : public testing::TestWithParam<LimitCase> {};

TEST_P(KernelLimitsTest, AreReadAndObeyed) {
  const LimitCase& c = GetParam();
  const CpuBudget own = readCpuBudget("/");
  ASSERT_EQ(own.affinityCpus, affinityCount());
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(own.descriptorLimit, rl.rlim_cur == RLIM_INFINITY ? kUnlimitedDescriptors : rl.rlim_cur);

  const int wantAffinity = c.wantAffinity < 0 ? own.affinityCpus : c.wantAffinity;
  const CopyPlan ownPlan = planCopy(own, 20);
  const int wantCpus = c.wantCpus < 0 ? ownPlan.cpus : c.wantCpus;
  const int wantThreads = c.wantThreads < 0 ? ownPlan.threads : c.wantThreads;
  auto limit = [&c] {
    if (c.cpus > 0) {
      cpu_set_t mask, pinned;
      CPU_ZERO(&pinned);
      if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return false;
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < c.cpus; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
          CPU_SET(cpu, &pinned);
          ++taken;
        }
      }
      if (::sched_setaffinity(0, sizeof pinned, &pinned) != 0) return false;
    }
    if (c.nofile > 0) {
      rlimit r{};
      if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
      r.rlim_cur = c.nofile;
      if (::setrlimit(RLIMIT_NOFILE, &r) != 0) return false;
    }
    return true;
  };
  // The child reports the affinity it read, then the count the copier would run.
  EXPECT_EQ(inChild([&] { return limit() ? readCpuBudget("/").affinityCpus : 255; }), wantAffinity);
  EXPECT_EQ(inChild([&] { return limit() ? planForThisProcess(20).cpus : 255; }), wantCpus);
  EXPECT_EQ(inChild([&] { return limit() ? planForThisProcess(20).threads : 255; }), wantThreads);
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelLimitsTest, testing::ValuesIn(kLimitCases), nameOf);

// Only a benchmark build reads the count from the environment; this one must not.
TEST(CopyThreadsKnob, IsIgnoredOutsideBenchmarkBuilds) {
  const CopyPlan own = planCopy(readCpuBudget("/"), 20);
  const std::string other = own.threads == 1 ? "3" : "1";
  EXPECT_EQ(inChild([&] {
              ::setenv("OVX_BENCH_COPY_THREADS", other.c_str(), 1);
              return planForThisProcess(20) == own ? 0 : 1;
            }),
            0);
}

}  // namespace
}  // namespace test
}  // namespace ovx
