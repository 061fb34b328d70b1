// The copier's plan: the policy over CPUs, quota and descriptors; the parsing of cgroup
// files, strict about anything malformed; the reading of the limits from fixture trees
// laid out like /proc and /sys, as root and as nobody, a deep cgroup path included; and
// the kernel's own limits seen by a child.
#include "volume/copy_plan.h"
#include "volume/growth_rule.h"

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
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx {

void PrintTo(const CpuQuota& q, std::ostream* os) { *os << q.quotaUs << "/" << q.periodUs; }

namespace test {
namespace {

using test::PrintTo;

constexpr std::uint64_t kPlenty = 1024;

// Runs fn in a child and returns what it exited with; -1 if it did not exit.
template <typename Fn>
int inChild(Fn fn) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(fn());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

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

INSTANTIATE_TEST_SUITE_P(Policy, PlanCopyTest, testing::ValuesIn(kPlanCases), nameOf<PlanCase>);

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

INSTANTIATE_TEST_SUITE_P(Fixed, PlanFixedCopyTest, testing::ValuesIn(kFixedCases), nameOf<FixedCase>);

// ---------------------------------------------------------------------------------
// The pool's decision after each file: a worker's files in order, each slept over or
// not, and where the worker's slot goes after each. hasSlot is moved as the pool moves
// it; the rest is afterFile's own.

struct WatchCase {
  const char* name;
  bool startsWithSlot;
  const char* files;  // one letter a file: s slept over it, a stayed awake
  const char* moves;  // after each: k keep, g give the slot up, c claim one
};

const WatchCase kWatchCases[] = {
    // A warm cache: one sleep now and then (a lock, a journal commit) moves nothing.
    {"AwakeKeepsItsSlot", true, "aaaaaaaaaaaa", "kkkkkkkkkkkk"},
    {"OneSleepAloneKeepsTheSlot", true, "asaasaaaasa", "kkkkkkkkkkk"},
    {"SleepsApartKeepTheSlot", true, "sasasasas", "kkkkkkkkk"},
    // A cold disk: two in a row give the slot up; asleep without one, nothing moves.
    {"TwoInARowGiveTheSlotUp", true, "ss", "kg"},
    {"ThenCopiesWithoutASlot", true, "sssssss", "kgkkkkk"},
    // Back to cached data: eight awake in a row claim a slot, not seven.
    {"EightAwakeClaimAgain", true, "ssaaaaaaaa", "kgkkkkkkkc"},
    {"SevenAwakeAreNotEnough", true, "ssaaaaaaas", "kgkkkkkkkk"},
    {"AnySleepRestartsTheStreak", true, "ssaaaasaaaaaaaa", "kgkkkkkkkkkkkkc"},
    // Claimed again, the count of sleeps starts afresh.
    {"AfterAClaimTwoMoreToGiveUp", true, "ssaaaaaaaasass", "kgkkkkkkkckkkg"},
    // A worker with no slot that is not waiting on a disk claims one at its first file.
    {"NoSlotNotWaitingClaims", false, "a", "c"},
};

class AfterFileTest : public testing::TestWithParam<WatchCase> {};

TEST_P(AfterFileTest, MovesTheSlot) {
  const WatchCase& c = GetParam();
  ASSERT_EQ(std::strlen(c.files), std::strlen(c.moves));
  const CopyPlan plan = planCopy({.affinityCpus = 2, .quota = std::nullopt, .descriptorLimit = kPlenty}, 20);
  ASSERT_TRUE(plan.watchesDisk());
  DiskWaits w;
  w.hasSlot = c.startsWithSlot;
  std::string got;
  for (const char* f = c.files; *f; ++f) {
    const SlotMove m = afterFile(w, *f == 's');
    got += m == SlotMove::keep ? 'k' : m == SlotMove::giveUp ? 'g' : 'c';
    if (m == SlotMove::giveUp) {
      EXPECT_TRUE(w.hasSlot) << "gave up a slot it did not hold, at file " << (f - c.files);
      EXPECT_TRUE(w.waitsOnDisk);
      w.hasSlot = false;
    } else if (m == SlotMove::claim) {
      EXPECT_FALSE(w.hasSlot) << "claimed a slot it held, at file " << (f - c.files);
      EXPECT_FALSE(w.waitsOnDisk);
      w.hasSlot = true;
    }
  }
  EXPECT_EQ(got, c.moves);
}

INSTANTIATE_TEST_SUITE_P(Decisions, AfterFileTest, testing::ValuesIn(kWatchCases), nameOf<WatchCase>);

struct SlowCase {
  const char* name;
  std::uint64_t tookNs, bytes;
  bool slow;
};

const SlowCase kSlowCases[] = {
    {"CachedSmallFile", 20'000, 4096, false},
    {"AtTheThreshold", 48'000, 0, false},
    {"ColdSmallFile", 120'000, 4096, true},
    {"JustOverWithNoData", 48'001, 0, true},
    // One nanosecond a byte: 8 MB copied from the cache in 4 ms is not slow, in 12 ms it is.
    {"CachedLargeFile", 4'000'000, 8'000'000, false},
    {"ColdLargeFile", 12'000'000, 8'000'000, true},
    {"HugeSizeNeverOverflows", 1'000'000, ~std::uint64_t{0}, false},
};

class IsSlowFileTest : public testing::TestWithParam<SlowCase> {};

TEST_P(IsSlowFileTest, AsksOnlyAboutSlowFiles) {
  const SlowCase& c = GetParam();
  EXPECT_EQ(isSlowFile(c.tookNs, c.bytes), c.slow);
}

INSTANTIATE_TEST_SUITE_P(Threshold, IsSlowFileTest, testing::ValuesIn(kSlowCases), nameOf<SlowCase>);

// ---------------------------------------------------------------------------------
// cpu.max, parsed strictly.

struct ParseCase {
  const char* name;
  std::string text;
  std::optional<CpuQuota> want;
};

const ParseCase kParseCases[] = {
    {"Max", "max 100000\n", std::nullopt},
    {"OneAndAHalf", "150000 100000\n", CpuQuota{150000, 100000}},
    {"NoLineFeed", "50000 100000", CpuQuota{50000, 100000}},
    {"Empty", "", std::nullopt},
    {"LineFeedOnly", "\n", std::nullopt},
    {"MaxAlone", "max\n", std::nullopt},
    {"QuotaAlone", "150000\n", std::nullopt},
    {"TwoSpaces", "150000  100000\n", std::nullopt},
    {"LeadingSpace", " 150000 100000\n", std::nullopt},
    {"Tab", "150000\t100000\n", std::nullopt},
    {"TwoLineFeeds", "150000 100000\n\n", std::nullopt},
    {"ThirdField", "150000 100000 7\n", std::nullopt},
    {"Negative", "-1 100000\n", std::nullopt},
    {"Plus", "+5000 100000\n", std::nullopt},
    {"ZeroQuota", "0 100000\n", std::nullopt},
    {"ZeroPeriod", "5000 0\n", std::nullopt},
    {"Fraction", "1.5 1\n", std::nullopt},
    {"Exponent", "15e4 100000\n", std::nullopt},
    {"Overflow", "99999999999999999999999 100000\n", std::nullopt},
    {"MaxWithBadPeriod", "max x\n", std::nullopt},
    {"Binary", std::string("15\0 100000\n", 11), std::nullopt},
};

class ParseCpuMaxTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCpuMaxTest, ReadsAQuotaOrNone) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(parseCpuMax(c.text), c.want);
}

INSTANTIATE_TEST_SUITE_P(CpuMax, ParseCpuMaxTest, testing::ValuesIn(kParseCases), nameOf<ParseCase>);

// ---------------------------------------------------------------------------------
// The quota read from fixture trees laid out as /proc and /sys would be.

using Files = std::vector<std::pair<std::string, std::string>>;  // path below the root, content

// One line of /proc/self/mountinfo.
std::string mountLine(const std::string& root, const std::string& mountPoint, const std::string& fsType,
                      const std::string& superOptions) {
  return "35 24 0:30 " + root + " " + mountPoint + " rw,nosuid,nodev,noexec,relatime shared:9 - " + fsType + " " +
         fsType + " " + superOptions + "\n";
}

const std::string kV2Mount = mountLine("/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate");
const std::string kV1Mounts = "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n" +
                              mountLine("/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory") +
                              mountLine("/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct") +
                              mountLine("/", "/sys/fs/cgroup/unified", "cgroup2", "rw");
const std::string kV2Pod = "0::/kubepods/pod1/ctr\n";
const std::string kV2PodDir = "sys/fs/cgroup/kubepods/pod1/ctr/";

// A v2 cgroup at the root of its namespace with this cpu.max.
Files v2Root(const std::string& cpuMax) {
  return {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/cpu.max", cpuMax}};
}

// A v1 cpu cgroup with these quota and period files.
Files v1(const std::string& quota, const std::string& period) {
  return {{"proc/self/cgroup", "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n0::/\n"},
          {"proc/self/mountinfo", "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n" +
                                      mountLine("/docker/abc", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct")},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", quota},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", period}};
}

// A v2 cgroup levels deep ("/c/c/.../c"), a loose quota at the top and a tight one
// at the bottom: every level is reached, one below the other.
Files deepV2(int levels) {
  std::string path, dir = "sys/fs/cgroup";
  for (int i = 0; i < levels; ++i) {
    path += "/c";
    dir += "/c";
  }
  return {{"proc/self/cgroup", "0::" + path + "\n"},
          {"proc/self/mountinfo", kV2Mount},
          {"sys/fs/cgroup/cpu.max", "400000 100000\n"},
          {dir + "/cpu.max", "70000 100000\n"}};
}

// A cgroup path longer than the kernel prints (PATH_MAX) is not read at all.
Files overlongV2() {
  std::string path;
  while (path.size() <= 4096) path += "/cgroup-level";
  return {{"proc/self/cgroup", "0::" + path + "\n"},
          {"proc/self/mountinfo", kV2Mount},
          {"sys/fs/cgroup/cpu.max", "100000 100000\n"}};
}

struct ReadCase {
  const char* name;
  Files files;
  std::optional<CpuQuota> want;
};

const ReadCase kReadCases[] = {
    {"V2Quota", v2Root("150000 100000\n"), CpuQuota{150000, 100000}},
    {"V2Max", v2Root("max 100000\n"), std::nullopt},
    {"V2NestedContainerLimit",
     {{"proc/self/cgroup", kV2Pod},
      {"proc/self/mountinfo", kV2Mount},
      {kV2PodDir + "cpu.max", "50000 100000\n"},
      {"sys/fs/cgroup/kubepods/pod1/cpu.max", "200000 100000\n"},
      {"sys/fs/cgroup/kubepods/cpu.max", "max 100000\n"}},
     CpuQuota{50000, 100000}},
    {"V2NestedPodLimitAbove",
     {{"proc/self/cgroup", kV2Pod},
      {"proc/self/mountinfo", kV2Mount},
      {kV2PodDir + "cpu.max", "max 100000\n"},
      {"sys/fs/cgroup/kubepods/pod1/cpu.max", "200000 100000\n"},
      {"sys/fs/cgroup/kubepods/cpu.max", "max 100000\n"}},
     CpuQuota{200000, 100000}},
    {"V2NestedBelowTheMountRoot",
     {{"proc/self/cgroup", kV2Pod},
      {"proc/self/mountinfo", mountLine("/kubepods/pod1", "/sys/fs/cgroup", "cgroup2", "rw")},
      {"sys/fs/cgroup/ctr/cpu.max", "300000 100000\n"},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     CpuQuota{100000, 100000}},
    {"V2OutsideTheMountRootReadsTheMountPoint",
     {{"proc/self/cgroup", "0::/system.slice/other\n"},
      {"proc/self/mountinfo", mountLine("/kubepods/pod1", "/sys/fs/cgroup", "cgroup2", "rw")},
      {"sys/fs/cgroup/cpu.max", "250000 100000\n"}},
     CpuQuota{250000, 100000}},
    {"V2EscapedMountPoint",
     {{"proc/self/cgroup", "0::/\n"},
      {"proc/self/mountinfo", mountLine("/", "/sys/fs/cgroup\\040x", "cgroup2", "rw")},
      {"sys/fs/cgroup x/cpu.max", "120000 100000\n"}},
     CpuQuota{120000, 100000}},
    {"V1Quota", v1("50000\n", "100000\n"), CpuQuota{50000, 100000}},
    {"V1NoLimit", v1("-1\n", "100000\n"), std::nullopt},
    {"V1Nested",
     {{"proc/self/cgroup", "4:cpu,cpuacct:/kubepods/pod1/ctr\n"},
      {"proc/self/mountinfo", kV1Mounts},
      {"sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/ctr/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/ctr/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/cpu.cfs_quota_us", "400000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/cpu.cfs_period_us", "100000\n"}},
     CpuQuota{400000, 100000}},
    {"NoProc", {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, std::nullopt},
    {"NoSys", {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}}, std::nullopt},
    {"NoMountinfo", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, std::nullopt},
    {"GarbageCpuMax", v2Root("150000 100000 1\n"), std::nullopt},
    {"OversizedCpuMax", v2Root(std::string(100, '0') + "150000 100000\n"), std::nullopt},
    {"GarbageCgroupLine",
     {{"proc/self/cgroup", "no colons here\n"},
      {"proc/self/mountinfo", kV2Mount},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     std::nullopt},
    {"CgroupPathClimbs",
     {{"proc/self/cgroup", "0::/../..\n"},
      {"proc/self/mountinfo", kV2Mount},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     std::nullopt},
    {"CgroupPathClimbsOutOfTheMountRoot",
     {{"proc/self/cgroup", "0::/../other\n"},
      {"proc/self/mountinfo", mountLine("/kubepods/pod1", "/sys/fs/cgroup", "cgroup2", "rw")},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     std::nullopt},
    {"RelativeCgroupPath",
     {{"proc/self/cgroup", "0::kubepods\n"},
      {"proc/self/mountinfo", kV2Mount},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     std::nullopt},
    {"GarbageMountinfo",
     {{"proc/self/cgroup", "0::/\n"},
      {"proc/self/mountinfo", "not a mount line\n"},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     std::nullopt},
    {"BadEscapeInMountinfo",
     {{"proc/self/cgroup", "0::/\n"},
      {"proc/self/mountinfo", mountLine("/", "/sys/fs/cgroup\\09", "cgroup2", "rw")},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     std::nullopt},
    {"V2DeepPathReadsTheBottom", deepV2(1800), CpuQuota{70000, 100000}},
    {"V2PathLongerThanTheKernelPrints", overlongV2(), std::nullopt},
    {"V1GarbageQuota", v1("--1\n", "100000\n"), std::nullopt},
    {"V1ZeroPeriod", v1("50000\n", "0\n"), std::nullopt},
    {"V1SpaceAfterQuota", v1("50000 \n", "100000\n"), std::nullopt},
};

class ReadCpuBudgetTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadCpuBudgetTest, ReadsTheTightestQuotaOrNone) {
  const ReadCase& c = GetParam();
  TempDir root;
  for (const auto& [rel, content] : c.files) {
    const std::string path = root / rel;
    makeDir(path.substr(0, path.rfind('/')));
    writeFile(path, content);
  }
  EXPECT_EQ(readCpuBudget(root.path()).quota, c.want);
  EXPECT_EQ(readCpuBudget(root.path() + "/").quota, c.want);
  if (::geteuid() != 0) return;
  // Nothing here needs privilege: the same as nobody.
  EXPECT_EQ(inChild([&] {
              if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) return 2;
              return readCpuBudget(root.path()).quota == c.want ? 0 : 1;
            }),
            0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReadCpuBudgetTest, testing::ValuesIn(kReadCases), nameOf<ReadCase>);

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

INSTANTIATE_TEST_SUITE_P(Kernel, KernelLimitsTest, testing::ValuesIn(kLimitCases), nameOf<LimitCase>);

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
