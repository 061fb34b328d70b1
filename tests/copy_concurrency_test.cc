// The tree copier under each shape of its plan: the calling thread copying alone, fixed
// pools, and the pool that starts workers while others wait on a disk, each with the
// source's pages cached, half dropped, dropped for every second directory or all
// dropped, checked against the copy oracle; the threads it starts beside the calling
// thread (which copies too), counted while it still holds them, against the plan. And
// the setting that bounds the files in flight reaching the plan: with one, no thread
// starts. Every copy runs in a child with a deadline, so one that hangs fails its case,
// saying so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/child.h"
#include "support/copier_runs.h"
#include "support/expected_copy.h"
#include "support/sandbox.h"
#include "support/tree.h"
#include "volume/copy.h"
#include "volume/copy_plan.h"
#include "volume/entry_copy.h"
#include "volume/tree_copier.h"

namespace ovx::test {
namespace {

using test::PrintTo;

// Copies tree from src to dst with a TreeCopier on plan, and counts its threads after
// the copy, while the copier still holds them: never more workers than the plan's; all
// of them where every worker copies at once (none waits on a disk without a CPU slot,
// so the pool starts them all at its start); and all of them when mustReachBound says
// the copy grows the pool that far. The text of what went wrong, "" when nothing did.
// Runs in the child.
std::string copyAndCountThreads(const std::string& src, const std::string& dst, const CopyPlan& plan,
                                bool mustReachBound) {
  const CountedCopy c = copyCountingThreads(src, dst, "tree", plan);
  if (!c.error.empty()) return c.error;
  const std::string counts = "started " + std::to_string(c.started) + " threads beside the calling thread; the plan (" +
                             std::to_string(plan.threads) + " threads, " + std::to_string(plan.cpuWorkers) +
                             " copying cached data at once) allows " + std::to_string(plan.workers());
  if (c.started > plan.workers()) return counts;
  if (!plan.watchesDisk() && c.started != plan.workers()) return counts + ", all started at once";
  if (mustReachBound && c.started != plan.workers()) return counts + ", and this copy must reach them all";
  return "";
}

struct PlanShape {
  const char* name;
  CopyPlan plan;
};

const CopyPlan kPlenty = planCopy({.affinityCpus = 2, .quota = std::nullopt, .descriptorLimit = 1024}, 20);

const PlanShape kShapes[] = {
    {"CallerAlone", planFixedCopy(1, 20)},
    {"TwoFixed", planFixedCopy(2, 20)},
    {"TwentyFixed", planFixedCopy(20, 20)},
    {"TwoCpusTwentySlots", kPlenty},
    {"OneCpuTwentySlots", planCopy({.affinityCpus = 1, .quota = std::nullopt, .descriptorLimit = 1024}, 20)},
    {"OneCpuFourSlots", planCopy({.affinityCpus = 1, .quota = std::nullopt, .descriptorLimit = 1024}, 4)},
    {"ThirtyTwoDescriptors", planCopy({.affinityCpus = 2, .quota = std::nullopt, .descriptorLimit = 32}, 20)},
};

struct ShapeParam {
  PlanShape shape;
  Cache cache;
};

std::vector<ShapeParam> shapeParams() {
  std::vector<ShapeParam> out;
  for (const auto& s : kShapes) {
    for (Cache c : {Cache::warm, Cache::half, Cache::patchy, Cache::cold}) out.push_back({s, c});
  }
  return out;
}

const char* cacheName(Cache c) {
  switch (c) {
    case Cache::warm: return "Warm";
    case Cache::half: return "HalfCached";
    case Cache::patchy: return "Patchy";
    case Cache::cold: return "Cold";
  }
  return "";
}
void PrintTo(const ShapeParam& p, std::ostream* os) { *os << p.shape.name << cacheName(p.cache); }  // never its bytes
class CopyConcurrencyTest : public testing::TestWithParam<ShapeParam> {};

// The copy, in a child with a deadline; the threads it started checked against the
// plan there; the result against the oracle here.
TEST_P(CopyConcurrencyTest, CopiesExactlyAsTheOracleSays) {
  if (!isRoot()) GTEST_SKIP() << "needs root (owners)";
  const ShapeParam& p = GetParam();
  ::umask(022);
  TempDir src, dst;
  makeBusyTree(src / "tree");
  dropPages(src.path(), p.cache);
  const ChildEnd end = runInChild([&] { return copyAndCountThreads(src.path(), dst.path(), p.shape.plan, false); });
  ASSERT_EQ(failureOf(end), "");
  EXPECT_EQ(copyDifferences(src.path(), dst.path(), {"tree"}, kRootRunner), "");
}

std::string shapeName(const testing::TestParamInfo<ShapeParam>& info) {
  return std::string(info.param.shape.name) + cacheName(info.param.cache);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CopyConcurrencyTest, testing::ValuesIn(shapeParams()), shapeName);

// ---------------------------------------------------------------------------------
// The pool's growth reaches the plan's threads and stops there. On one CPU with four
// threads one worker copies at once; the second and third start only as those before
// them give their slots up to wait on the disk. A cold tree this large keeps all three
// waiting at some point with work queued and no worker idle: just when one thread too
// many would start.

struct GrowthCase {
  const char* name;
  CopyPlan plan;
};

const GrowthCase kGrowthCases[] = {
    {"OneCpuFourSlots", planCopy({.affinityCpus = 1, .quota = std::nullopt, .descriptorLimit = 1024}, 4)},
    {"OneCpuThreeSlots", planCopy({.affinityCpus = 1, .quota = std::nullopt, .descriptorLimit = 1024}, 3)},
};

class PoolGrowthTest : public testing::TestWithParam<GrowthCase> {};

TEST_P(PoolGrowthTest, ColdReachesThePlansThreadsAndNoMore) {
  if (!isRoot()) GTEST_SKIP() << "needs root (owners)";
  const GrowthCase& c = GetParam();
  ASSERT_TRUE(c.plan.watchesDisk()) << "a plan whose pool does not grow";
  ::umask(022);
  TempDir src, dst;
  makeBusyTree(src / "tree");
  dropPages(src.path(), Cache::cold);
  if (anyPageCached(src / "tree/big0")) {
    GTEST_SKIP() << "the source's pages cannot be dropped on the file system of " << src.path()
                 << " (a tmpfs?): its reads never wait on a disk, and the pool has no reason to grow";
  }
  const ChildEnd end = runInChild([&] { return copyAndCountThreads(src.path(), dst.path(), c.plan, true); });
  ASSERT_EQ(failureOf(end), "");
  EXPECT_EQ(copyDifferences(src.path(), dst.path(), {"tree"}, kRootRunner), "");
}

INSTANTIATE_TEST_SUITE_P(Growth, PoolGrowthTest, testing::ValuesIn(kGrowthCases), nameOf);

// ---------------------------------------------------------------------------------
// maxConcurrentFiles reaches the plan. Each thread copies one entry at a time, so with
// one file in flight the caller copies alone: in a child whose seccomp filter kills
// the process at any clone, the copy must complete. With two, a worker starts, and the
// same filter ends the child: the check can fail.

bool denyThreads() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

struct InFlightCase {
  const char* name;
  int maxConcurrentFiles;
  bool startsAThread;
};

const InFlightCase kInFlightCases[] = {
    {"OneFileInFlightStartsNoThread", 1, false},
    {"TwoFilesInFlightStartAWorker", 2, true},
    {"TwentyFilesInFlightStartAWorker", 20, true},
};

class MaxConcurrentFilesTest : public testing::TestWithParam<InFlightCase> {};

TEST_P(MaxConcurrentFilesTest, ReachesThePlan) {
  const InFlightCase& c = GetParam();
  ::umask(022);
  TempDir src, dst;
  makeBusyTree(src / "tree");
  const ChildEnd end = runInChild([&]() -> std::string {
    if (!denyThreads()) return "the seccomp filter was refused";
    CopySettings s = createCopyOptions();
    s.maxConcurrentFiles = c.maxConcurrentFiles;
    auto r = copyTree(src.path(), dst.path(), "tree", s);
    return r ? "" : r.error().text();
  });
  ASSERT_TRUE(!end.hung && end.reaped) << failureOf(end);
  const int status = end.status;
  if (c.startsAThread) {
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << " " << end.said;
    EXPECT_EQ(WTERMSIG(status), SIGSYS);
    return;
  }
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_EQ(WEXITSTATUS(status), 0) << end.said;
  const CopyRunner runner{::geteuid(), ::getegid(), 022};
  EXPECT_EQ(copyDifferences(src.path(), dst.path(), {"tree"}, runner), "");
}

INSTANTIATE_TEST_SUITE_P(InFlight, MaxConcurrentFilesTest, testing::ValuesIn(kInFlightCases), nameOf);

}  // namespace
}  // namespace ovx::test
