// How the copier shares its work out. Every copying thread, the calling one among them,
// takes its work from one stack of listed directories: a subdirectory to make, open and
// list, or a batch of the entries that are not directories. A directory is opened only
// while fewer than the plan's maxOpenDirs are open, or when no thread is copying
// anything (so that a tree deeper than that still ends).
//
// - Trees of every shape (wide, deep, both, empty directories, read-only ones) under
//   hand-made plans: the copy ends and is exact; a wide one also within the descriptors
//   its plan's bound on open directories leaves it.
// - One CPU shared with busy loops: a warm copy starts no more workers than the plan
//   has CPU slots; a cold one grows past them, and never past the plan's threads.
// - Reading ahead: only where the disk is read and the descriptors allow, never more
//   of a batch than the plan's share, each descriptor given to its own entry.
// - A list whose first entry has many entries that cannot be copied: one error, naming
//   one of them (with one thread, exactly the first), and nothing of the entries after it.
//
// Every copy runs in a child with a deadline: one that hangs fails its case, saying so.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/component_list.h"
#include "common/fs.h"
#include "common/unique_fd.h"
#include "support/cases.h"
#include "support/child.h"
#include "support/copier_runs.h"
#include "support/descriptors.h"
#include "support/expected_copy.h"
#include "support/sandbox.h"
#include "support/syscall_gate.h"
#include "support/tree.h"
#include "volume/copy.h"
#include "volume/copy_plan.h"
#include "volume/copy_settings.h"
#include "volume/maker.h"
#include "volume/tree_copier.h"

namespace ovx::test {
namespace {

using test::PrintTo;

// Who copies: root keeps the source's owners, anyone else owns what it makes.
CopyRunner thisRunner() { return isRoot() ? kRootRunner : CopyRunner{::geteuid(), ::getegid(), 022}; }

// A soft RLIMIT_NOFILE of at least 1024 where the hard one allows it, so that the plan
// a process makes for itself is not cut short by a low limit that ctest passed on.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= 1024) return;
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? 1024 : std::min<rlim_t>(rl.rlim_max, 1024);
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

// =================================================================================
// Open directories stay bounded, and the copy always ends.

// The trees, each written below root (root included).

// 200 directories of three files, side by side, with files beside them: one level
// below the top, so at most maxOpenDirs of them are ever open.
void makeWideShallow(const std::string& root) {
  makeDir(root);
  for (int d = 0; d < 200; ++d) {
    const std::string dir = root + "/w" + std::to_string(d);
    makeDir(dir);
    for (int f = 0; f < 3; ++f) {
      writeFile(dir + "/f" + std::to_string(f), patternContent(64 + 50 * static_cast<size_t>(f + d), d * 3 + f));
    }
    if (d % 50 == 0) makeLink("f0", dir + "/link");
  }
  for (int f = 0; f < 20; ++f) writeFile(root + "/top" + std::to_string(f), patternContent(300, f));
}

// 60 levels, one directory each, a file at each level and a link every tenth: deeper
// than any plan's bound, so each level past it is opened only when nothing else can go on.
void makeDeepNarrow(const std::string& root) {
  std::string dir = root;
  for (int level = 0; level < 60; ++level, dir += "/d") {
    makeDir(dir);
    writeFile(dir + "/f", patternContent(100 + static_cast<size_t>(level), level));
    if (level % 10 == 0) makeLink("f", dir + "/link");
  }
}

// 32 levels, each with three files and four directories of two files beside the next
// level: work for every thread at every depth, and the path to the bottom open too.
void makeDeepAndWide(const std::string& root) {
  std::string dir = root;
  for (int level = 0; level < 32; ++level, dir += "/next") {
    makeDir(dir);
    for (int f = 0; f < 3; ++f) writeFile(dir + "/f" + std::to_string(f), patternContent(200, level * 3 + f));
    for (int leaf = 0; leaf < 4; ++leaf) {
      const std::string l = dir + "/leaf" + std::to_string(leaf);
      makeDir(l);
      for (int f = 0; f < 2; ++f) writeFile(l + "/g" + std::to_string(f), patternContent(150, level + leaf + f));
    }
  }
}

// Directories with nothing to copy but directories: 60 empty ones, eight chains of 12
// empty levels (one with a file at the bottom), and directories of empty directories.
void makeEmptyDirs(const std::string& root) {
  makeDir(root);
  for (int d = 0; d < 60; ++d) makeDir(root + "/e" + std::to_string(d));
  for (int c = 0; c < 8; ++c) {
    std::string dir = root + "/chain" + std::to_string(c);
    for (int level = 1; level < 12; ++level) dir += "/e";
    makeDir(dir);
    if (c == 3) writeFile(dir + "/bottom", "the only file\n");
  }
  for (int d = 0; d < 10; ++d) {
    for (int e = 0; e < 4; ++e) makeDir(root + "/dirs" + std::to_string(d) + "/e" + std::to_string(e));
  }
}

// Only the top directory, empty.
void makeEmptyTop(const std::string& root) { makeDir(root); }

// Read-only directories holding read-only files and read-only directories, a chain of
// 20 read-only levels, and the top read-only too: each is filled before it gets its mode.
void makeReadOnly(const std::string& root) {
  makeDir(root);
  std::vector<std::pair<std::string, mode_t>> modes;  // set once everything is written, deepest first
  for (int d = 0; d < 30; ++d) {
    const std::string dir = root + "/r" + std::to_string(d);
    makeDir(dir + "/inner");
    for (int f = 0; f < 4; ++f) writeFile(dir + "/f" + std::to_string(f), patternContent(120, d + f), 0444);
    for (int f = 0; f < 3; ++f) writeFile(dir + "/inner/g" + std::to_string(f), patternContent(80, d * f), 0400);
    modes.emplace_back(dir + "/inner", d % 2 == 0 ? 0555 : 0500);
    modes.emplace_back(dir, d % 3 == 0 ? 0555 : 0550);
  }
  std::vector<std::string> chain;
  std::string dir = root + "/ro";
  for (int level = 0; level < 20; ++level, dir += "/d") {
    makeDir(dir);
    writeFile(dir + "/f", patternContent(60, level), 0444);
    chain.push_back(dir);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) modes.emplace_back(*it, 0555);
  modes.emplace_back(root, 0555);
  for (const auto& [path, mode] : modes) ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct TreeShape {
  const char* name;
  void (*make)(const std::string& root);
  // Copied under the descriptor limit its plan's bound allows (descriptorBound): for
  // trees one level deep, where the bound alone decides how many directories are open.
  bool withinDescriptorBound;
};

const TreeShape kTreeShapes[] = {
    {"WideShallow", makeWideShallow, true},
    {"DeepNarrow", makeDeepNarrow, false},
    {"DeepAndWide", makeDeepAndWide, false},
    {"EmptyDirs", makeEmptyDirs, false},
    {"EmptyTop", makeEmptyTop, false},
    {"ReadOnly", makeReadOnly, false},
};

// A plan made by hand: threads in all, the calling one counted; maxOpenDirs; batches of
// batchLength; cpuWorkers copying cached data at once (all the workers unless told).
CopyPlan handPlan(int threads, int maxOpenDirs, size_t batchLength = kBatchLength, int cpuWorkers = -1) {
  CopyPlan p = planFixedCopy(threads, kMaxConcurrentFiles);
  p.maxOpenDirs = maxOpenDirs;
  p.batchLength = batchLength;
  if (cpuWorkers >= 0) p.cpuWorkers = cpuWorkers;
  return p;
}

struct PlanCase {
  const char* name;
  CopyPlan plan;
};

// The default bound is planFixedCopy's own (16 beside the threads).
const PlanCase kPlanCases[] = {
    {"OneThreadOneDir", handPlan(1, 1)},
    {"OneThreadDefault", planFixedCopy(1, kMaxConcurrentFiles)},
    {"TwoThreadsOneDir", handPlan(2, 1)},
    {"TwoThreadsTwoDirs", handPlan(2, 2)},
    {"FourThreadsOneDir", handPlan(4, 1)},
    {"FourThreadsFourDirs", handPlan(4, 4)},
    {"FourThreadsDefault", planFixedCopy(4, kMaxConcurrentFiles)},
    {"EightThreadsOneDir", handPlan(8, 1)},
    {"EightThreadsTwoDirs", handPlan(8, 2)},
    {"EightThreadsDefault", planFixedCopy(8, kMaxConcurrentFiles)},
    // Every entry a piece of its own.
    {"EightThreadsOneDirRunsOfOne", handPlan(8, 1, 1)},
    // One CPU slot among eight threads: the workers time their files, and another
    // starts only while one waits on the disk.
    {"EightSlotsOneCpuTwoDirs", handPlan(8, 2, kBatchLength, 1)},
};

// Descriptors a copy on plan may open beyond those open when it starts, on a tree one
// level deep whose top directory lies directly below the roots:
// - 2 held while the copy runs: the top directory's parent in the source and in the
//   target (no directory is made on the way, so no parent's mode is deferred);
// - 2 for each directory open (its source and its copy): the top one, and up to
//   plan.maxOpenDirs below it. Past the bound one is opened only when no thread is
//   copying, and in a tree one level deep every directory opened before is done by then;
// - 2 for each thread's entry in flight (the file and its copy).
// Standard input and output, the pipe to the parent and the roots the child opened are
// among those open when it starts. A copier that opened a directory past its bound while
// every other thread copies a file in a directory of its own fails with EMFILE.
rlim_t descriptorBound(const CopyPlan& plan) {
  return 2 + 2 * (1 + static_cast<rlim_t>(plan.maxOpenDirs)) + 2 * static_cast<rlim_t>(plan.threads);
}

// Copies tree below src to dst with a TreeCopier on plan, within the descriptor bound
// when told; the copy's error, or "". Runs in the child.
std::string copyWithPlan(const std::string& src, const std::string& dst, const CopyPlan& plan, bool withinBound) {
  const UniqueFd srcFd(openRoot(src));
  const UniqueFd dstFd(openRoot(dst));
  if (!srcFd.valid() || !dstFd.valid()) return "cannot open the roots";
  TreeCopier copier(createCopyOptions(), readMaker(), plan, Claim::runsOwn);
  std::string limitText;
  if (withinBound) {
    const DescriptorLimit set = leaveDescriptorsFree(descriptorBound(plan));
    if (!set.error.empty()) return "setting the limit: " + set.error;
    limitText = " (under RLIMIT_NOFILE " + std::to_string(set.limit) + ")";
  }
  auto r = copier.copy(srcFd.get(), src, dstFd.get(), dst, "tree");
  auto modes = copier.finish();
  if (!r) return r.error().text() + limitText;
  if (!modes) return modes.error().text() + limitText;
  return "";
}

struct ScheduleCase {
  TreeShape shape;
  PlanCase plan;
};

std::vector<ScheduleCase> scheduleCases() {
  std::vector<ScheduleCase> out;
  for (const TreeShape& s : kTreeShapes) {
    for (const PlanCase& p : kPlanCases) out.push_back({s, p});
  }
  return out;
}

void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.shape.name << c.plan.name; }  // never its bytes

std::string scheduleName(const testing::TestParamInfo<ScheduleCase>& info) {
  return std::string(info.param.shape.name) + info.param.plan.name;
}

class CopyScheduleTest : public testing::TestWithParam<ScheduleCase> {};

TEST_P(CopyScheduleTest, EndsAndCopiesExactly) {
  const ScheduleCase& c = GetParam();
  ::umask(022);
  TempDir src, dst;
  c.shape.make(src / "tree");
  if (HasFatalFailure()) return;
  const CopyPlan& plan = c.plan.plan;
  const ChildEnd end =
      runInChild([&] { return copyWithPlan(src.path(), dst.path(), plan, c.shape.withinDescriptorBound); });
  ASSERT_EQ(failureOf(end), "") << plan.threads << " threads, " << plan.maxOpenDirs << " directories open at most";
  EXPECT_EQ(copyDifferences(src.path(), dst.path(), {"tree"}, thisRunner()), "");
}

INSTANTIATE_TEST_SUITE_P(Shapes, CopyScheduleTest, testing::ValuesIn(scheduleCases()), scheduleName);

// ---------------------------------------------------------------------------------
// Every thread lists. While one copying thread is held in the open of a directory (a
// seccomp gate answers its call only when told), the others go on making, opening and
// listing directories within the bound: a copier whose threads wait for one another to
// open directories, or whose one thread lists them all, makes none until the held call
// is answered. The gate waits up to kHeldSeconds for three more directories, then
// answers regardless: the copy ends either way, and the case fails if they did not come.

constexpr int kHeldSeconds = 20;  // far beyond the moments the other threads need

// The subdirectories of dir, in listing order.
std::vector<std::string> subdirectories(const std::string& dir) {
  std::vector<std::string> subdirs;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat st {};
      if (e->d_type == DT_DIR ||
          (e->d_type == DT_UNKNOWN && ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode))) {
        subdirs.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
  }
  return subdirs;
}

// The tenth subdirectory of dir in listing order: the copy's threads take subdirectories
// in that order, so that when this one is opened most are still to be.
std::string tenthSubdirectory(const std::string& dir) {
  const std::vector<std::string> subdirs = subdirectories(dir);
  return subdirs.size() > 10 ? subdirs[9] : "";
}

// The directories in dir, but one.
int directoriesBut(const std::string& dir, const std::string& but) {
  const std::vector<std::string> subdirs = subdirectories(dir);
  return static_cast<int>(subdirs.size() - static_cast<size_t>(std::count(subdirs.begin(), subdirs.end(), but)));
}

// Plans of two threads at least, and room for a second directory beside the held one.
const PlanCase kHeldCases[] = {
    {"TwoThreadsTwoDirs", handPlan(2, 2)},
    {"FourThreadsDefault", planFixedCopy(4, kMaxConcurrentFiles)},
    {"EightThreadsTwoDirs", handPlan(8, 2)},
};

class HeldOpenTest : public testing::TestWithParam<PlanCase> {};

TEST_P(HeldOpenTest, TheOtherThreadsGoOnListing) {
  if (!isRoot()) GTEST_SKIP() << "needs root (a seccomp filter without no_new_privs)";
  const CopyPlan& plan = GetParam().plan;
  ::umask(022);
  TempDir src, dst;
  makeWideShallow(src / "tree");
  const std::string held = tenthSubdirectory(src / "tree");
  ASSERT_FALSE(held.empty());
  const ChildEnd end = runInChild([&]() -> std::string {
    int atHold = -1, whileHeld = -1;  // the gate's thread writes them before it answers the call
    // The first open of the held directory: its copy's, just made. Every other directory
    // open is answered meanwhile.
    SyscallGate gate({.syscalls = {SYS_openat},
                      .args = {{2, kOpenDirFlags}},
                      .path = held,
                      .pathIndex = 1,
                      .othersGoOn = true},
                     [&] {
      const std::string made = dst / "tree";
      atHold = whileHeld = directoriesBut(made, held);
      for (int waited = 0; whileHeld < atHold + 3 && waited < kHeldSeconds * 1000; ++waited) {
        ::usleep(1000);
        whileHeld = directoriesBut(made, held);
      }
    });
    // The filter covers this thread and the threads it starts from now on: the copier's,
    // not the gate's own, which is already running.
    gate.installer()();
    const std::string copied = copyWithPlan(src.path(), dst.path(), plan, false);
    const bool fired = gate.finish();
    if (!gate.problem().empty()) return "the gate: " + gate.problem();
    if (!fired) return "the open of " + held + " was never held";
    if (!copied.empty()) return copied;
    if (whileHeld < atHold + 3) {
      return "while one thread was held opening " + held + ", the others made " + std::to_string(whileHeld - atHold) +
             " directories in " + std::to_string(kHeldSeconds) + " s (" + std::to_string(atHold) + " made before)";
    }
    return "";
  });
  ASSERT_EQ(failureOf(end), "");
  EXPECT_EQ(copyDifferences(src.path(), dst.path(), {"tree"}, thisRunner()), "");
}

INSTANTIATE_TEST_SUITE_P(Plans, HeldOpenTest, testing::ValuesIn(kHeldCases), nameOf);

// =================================================================================
// One CPU, shared with busy loops. The process's own plan there has one CPU slot for
// its workers beside the calling thread, and up to 20 threads in all. A warm copy must
// not take the time its threads lose to the loops (preemption, not a wait on a disk) for
// slow storage: it starts one worker and no more. A cold one, whose workers sleep on the
// disk, grows past one, up to the plan's threads and never past them. The threads are
// counted from /proc while the copier still holds them.

// 12 directories of 80 files of 1 to 4 KB: many small files, as a session's tree has.
void makeSmallFiles(const std::string& root) {
  for (int d = 0; d < 12; ++d) {
    const std::string dir = root + "/s" + std::to_string(d);
    makeDir(dir);
    for (int f = 0; f < 80; ++f) {
      writeFile(dir + "/f" + std::to_string(f), patternContent(1024 + 37 * static_cast<size_t>(f + d), d * 80 + f));
    }
  }
}

// Pins the calling process to the first CPU it may run on. The CPU, or -1.
int pinToOneCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
  }
  return -1;
}

// Processes that do nothing but spin, on the CPUs of the process that made them (a
// forked child keeps its parent's affinity). Killed when this goes, and by the kernel
// should their parent die first (a child killed at its deadline leaves none behind).
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    const pid_t parent = ::getpid();
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) return;
      if (pid == 0) {
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  int running() const { return static_cast<int>(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
};

struct OneCpuCase {
  const char* name;
  void (*make)(const std::string& root);
  const char* sample;  // a file of the tree, below the source root
  int busyLoops;
  Cache cache;  // warm or cold
};

const OneCpuCase kOneCpuCases[] = {
    {"WarmBusyTreeBesideTwoLoops", makeBusyTree, "tree/big0", 2, Cache::warm},
    {"WarmBusyTreeBesideThreeLoops", makeBusyTree, "tree/big0", 3, Cache::warm},
    {"WarmSmallFilesBesideThreeLoops", makeSmallFiles, "tree/s0/f0", 3, Cache::warm},
    {"ColdBusyTreeBesideTwoLoops", makeBusyTree, "tree/big0", 2, Cache::cold},
    {"ColdSmallFilesBesideThreeLoops", makeSmallFiles, "tree/s0/f0", 3, Cache::cold},
};

// Pins itself to one CPU, starts the busy loops there, plans as the program does and
// copies, counting the threads. Runs in the child.
std::string copyOnOneBusyCpu(const std::string& src, const std::string& dst, const OneCpuCase& c) {
  const int cpu = pinToOneCpu();
  if (cpu < 0) return "cannot pin the copy to one CPU: " + std::string(std::strerror(errno));
  raiseDescriptorLimit();
  const BusyLoops loops(c.busyLoops);
  if (loops.running() != c.busyLoops) return "cannot start the busy loops";
  const CopyPlan plan = planForThisProcess(kMaxConcurrentFiles);
  const std::string planText = "pinned to CPU " + std::to_string(cpu) + ", the plan has " + std::to_string(plan.cpus) +
                               " CPUs, " + std::to_string(plan.threads) + " threads, " +
                               std::to_string(plan.cpuWorkers) + " copying cached data at once";
  if (plan.cpus != 1 || plan.cpuWorkers != 1) return planText + ": not one CPU slot";
  if (!plan.watchesDisk()) return planText + ": a pool that cannot grow proves nothing here";
  const CountedCopy counted = copyCountingThreads(src, dst, "tree", plan);
  if (!counted.error.empty()) return counted.error;
  const std::string got = planText + "; the copy started " + std::to_string(counted.started) +
                          " threads beside the calling thread";
  if (c.cache == Cache::warm) {
    if (counted.started > plan.cpuWorkers) return got + ": a warm copy must stay at its CPU slots";
    if (counted.started < 1) return got + ": the plan's one worker never started";
  } else {
    if (counted.started > plan.workers()) return got + ": more than the plan's " + std::to_string(plan.workers());
    if (counted.started <= plan.cpuWorkers) return got + ": a cold copy must grow past its CPU slots";
  }
  return "";
}

class OneBusyCpuTest : public testing::TestWithParam<OneCpuCase> {};

TEST_P(OneBusyCpuTest, StartsWorkersAsTheCacheCallsFor) {
  const OneCpuCase& c = GetParam();
  ::umask(022);
  TempDir src, dst;
  c.make(src / "tree");
  if (c.cache == Cache::warm) {
    (void)describeTree(src.path());  // every file and inode read once: all cached
  } else {
    dropPages(src.path(), c.cache);
    if (HasFatalFailure()) return;
    // One file tells (read no other: reading brings the pages back).
    if (anyPageCached(src / c.sample)) {
      GTEST_SKIP() << "the source's pages cannot be dropped on the file system of " << src.path()
                   << " (a tmpfs?): its reads never wait on a disk, and the pool has no reason to grow";
    }
  }
  const ChildEnd end = runInChild([&] { return copyOnOneBusyCpu(src.path(), dst.path(), c); });
  ASSERT_EQ(failureOf(end), "");
  EXPECT_EQ(copyDifferences(src.path(), dst.path(), {"tree"}, thisRunner()), "");
}

INSTANTIATE_TEST_SUITE_P(OneCpu, OneBusyCpuTest, testing::ValuesIn(kOneCpuCases), nameOf);

// =================================================================================
// Reading ahead. A worker whose files wait on a disk opens the regular files of its run
// at once and starts their reads (posix_fadvise WILLNEED), with the descriptors its plan
// leaves beside the threads' own. A seccomp gate sees each such call and the file it
// names: in a cold copy whose plan has room, there are some; where the plan has none, or
// the cache is warm (the worker never waits on the disk), there are none; and a batch
// never has more of its files read ahead than the plan's share. Links and a pipe lie
// among the files, so batches mix kinds: a descriptor opened ahead and handed to the wrong
// entry copies another file's data, which the copy oracle compares. Each copy runs under
// the descriptor limit its plan was made for.

struct ReadAheadCase {
  const char* name;
  Cache cache;
  std::uint64_t descriptors;  // the limit the plan is made for, and the copy runs under
  size_t readAhead;           // what the plan must give
  bool readsAhead;            // whether the copy must start a read ahead
};

// On one CPU with eight threads: 96 descriptors for two threads and 4 for each of six
// more leave the limit less 120, and a quarter of that is shared by the eight threads
// for reading ahead: 32 left give one each, 31 none, 96 three.
const ReadAheadCase kReadAheadCases[] = {
    {"ColdRoomForABatchEach", Cache::cold, 376, 8, true},
    {"ColdRoomForThreeEach", Cache::cold, 216, 3, true},
    {"ColdRoomForOneEach", Cache::cold, 152, 1, true},
    {"ColdNoRoom", Cache::cold, 151, 0, false},
    {"WarmNever", Cache::warm, 376, 8, false},
};

// Calls asking to read ahead that a warm copy may make: none but for a worker taken
// for waiting on the disk by a chance pair of sleeps in a row (a lock, the journal),
// which reads one run ahead and is back at a slot after its first file; twice at most.
constexpr int kWarmReadAheadCalls = 2 * static_cast<int>(kBatchLength);

// makeSmallFiles, with four links and a named pipe among the files of each directory.
void makeSmallFilesAmongOthers(const std::string& root) {
  makeSmallFiles(root);
  for (int d = 0; d < 12; ++d) {
    const std::string dir = root + "/s" + std::to_string(d);
    for (int l = 0; l < 4; ++l) makeLink("f" + std::to_string(l), dir + "/link" + std::to_string(l));
    makeFifo(dir + "/pipe");
  }
}

// The files of tree (directories of entries that are not directories) that a copy on
// plan may open ahead: the first plan.readAhead regular files of each batch, a batch being
// the next batchLength entries of a directory in listing order.
std::set<std::string> filesOpenedAheadAtMost(const std::string& tree, const CopyPlan& plan) {
  std::set<std::string> may;
  for (const std::string& sub : subdirectories(tree)) {
    const std::string dir = tree + "/" + sub;
    std::vector<std::string> entries;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    for (size_t run = 0; run < entries.size(); run += plan.batchLength) {
      size_t files = 0;
      for (size_t i = run; i < std::min(run + plan.batchLength, entries.size()) && files < plan.readAhead; ++i) {
        struct stat st {};
        if (::lstat((dir + "/" + entries[i]).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          may.insert(dir + "/" + entries[i]);
          ++files;
        }
      }
    }
  }
  return may;
}

// Copies tree below src to dst on plan under RLIMIT_NOFILE: the descriptors open now
// below it, and descriptors more. Each call asking to read ahead is seen by the gate,
// with the file it names. Runs in the child.
std::string copyWatchingReadAhead(const std::string& src, const std::string& dst, const CopyPlan& plan,
                                  std::uint64_t descriptors, bool readsAhead) {
  char* real = ::realpath(src.c_str(), nullptr);
  if (!real) return "realpath failed";
  const std::string tree = std::string(real) + "/tree";
  std::free(real);
  const std::set<std::string> may = filesOpenedAheadAtMost(tree, plan);
  int calls = 0;
  std::vector<std::string> beyondTheShare;  // files read ahead that the plan's share leaves out
  SyscallGate gate({.syscalls = {SYS_fadvise64}, .args = {{3, POSIX_FADV_WILLNEED}}, .holdEach = true},
                   [&](const HeldCall& call) {
                     ++calls;
                     // The caller waits for the answer: the descriptor is still its.
                     const std::string fd =
                         "/proc/" + std::to_string(call.pid()) + "/fd/" + std::to_string(static_cast<int>(call.arg(0)));
                     char path[PATH_MAX];
                     const ssize_t n = ::readlink(fd.c_str(), path, sizeof path);
                     const std::string file = n > 0 ? std::string(path, static_cast<size_t>(n)) : fd + " (unreadable)";
                     if (!may.contains(file) && beyondTheShare.size() < 5) beyondTheShare.push_back(file);
                   });
  gate.installer()();
  const UniqueFd srcFd(openRoot(src));
  const UniqueFd dstFd(openRoot(dst));
  if (!srcFd.valid() || !dstFd.valid()) return "cannot open the roots";
  const DescriptorLimit set = leaveDescriptorsFree(descriptors);
  if (!set.error.empty()) return "setting the limit: " + set.error;
  TreeCopier copier(createCopyOptions(), readMaker(), plan, Claim::runsOwn);
  auto r = copier.copy(srcFd.get(), src, dstFd.get(), dst, "tree");
  auto modes = copier.finish();
  (void)gate.finish();
  const std::string under = " (under RLIMIT_NOFILE " + std::to_string(set.limit) + ")";
  if (!gate.problem().empty()) return "the gate: " + gate.problem();
  if (!r) return r.error().text() + under;
  if (!modes) return modes.error().text() + under;
  const std::string share = ", with " + std::to_string(plan.readAhead) + " files of a batch to open ahead at most" + under;
  if (readsAhead && calls == 0) return "no read ahead was started" + share;
  if (!readsAhead && calls > kWarmReadAheadCalls) {
    return std::to_string(calls) + " reads ahead were started, more than " + std::to_string(kWarmReadAheadCalls) + share;
  }
  if (!beyondTheShare.empty()) {
    std::string files;
    for (const std::string& f : beyondTheShare) files += " " + f;
    return "read ahead beyond the first files of their runs:" + files + share;
  }
  return "";
}

class ReadAheadTest : public testing::TestWithParam<ReadAheadCase> {};

TEST_P(ReadAheadTest, OnlyWhereTheDiskIsReadAndTheDescriptorsAllow) {
  if (!isRoot()) GTEST_SKIP() << "needs root (a seccomp filter without no_new_privs)";
  const ReadAheadCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
  // Every call many times slower and the runtime's own locks: cached files there look
  // slow and slept over, which says nothing of this program's warm copy.
  if (c.cache == Cache::warm) GTEST_SKIP() << "a ThreadSanitizer build's timing is not the program's";
#endif
  const CopyPlan plan = planCopy({.affinityCpus = 1, .quota = std::nullopt, .descriptorLimit = c.descriptors}, 8);
  ASSERT_EQ(plan.threads, 8);
  ASSERT_TRUE(plan.watchesDisk());
  ASSERT_EQ(plan.readAhead, c.readAhead) << "with " << c.descriptors << " descriptors";
  ::umask(022);
  TempDir src, dst;
  makeSmallFilesAmongOthers(src / "tree");
  if (c.cache == Cache::warm) {
    (void)describeTree(src.path());  // every file and inode read once: all cached
  } else {
    dropPages(src.path(), c.cache);
    if (HasFatalFailure()) return;
    if (anyPageCached(src / "tree/s0/f0")) {
      GTEST_SKIP() << "the source's pages cannot be dropped on the file system of " << src.path()
                   << " (a tmpfs?): its reads never wait on a disk";
    }
  }
  const ChildEnd end =
      runInChild([&] { return copyWatchingReadAhead(src.path(), dst.path(), plan, c.descriptors, c.readsAhead); });
  ASSERT_EQ(failureOf(end), "");
  EXPECT_EQ(copyDifferences(src.path(), dst.path(), {"tree"}, thisRunner()), "");
}

INSTANTIATE_TEST_SUITE_P(Plans, ReadAheadTest, testing::ValuesIn(kReadAheadCases), nameOf);

// =================================================================================
// The first failure of a list entry with many failing entries. The target is a tmpfs
// of 64 KiB; the first list entry holds 200 files of 16 KiB, of which four fit at most.
// The rest fail, root or not, on whichever threads are copying them. The run's result
// is exactly one "error copying <src>: <reason>" whose reason names one of them, and the
// entries listed after it are not begun: their directories and empty files would fit.
// One thread copies entry after entry and stops at the first that fails: the reason
// must name exactly that one, the only file begun and not whole, even where a later
// failure follows it (a directory is done only after its entries, and a gate makes
// reading the first one's ACL fail).

constexpr const char* kSmallTarget = "size=64k,mode=0755";

void makeTooLargeForTheTarget(const std::string& root) {
  for (int d = 0; d < 10; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    makeDir(dir);
    for (int f = 0; f < 20; ++f) writeFile(dir + "/f" + std::to_string(f), patternContent(16 << 10, d * 20 + f));
  }
}

// Names at the top of dir, sorted.
std::vector<std::string> topNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The files of makeTooLargeForTheTarget below tree in dst that are there and shorter
// than in src: begun, and not copied whole.
std::vector<std::string> filesNotWhole(const std::string& src, const std::string& dst) {
  std::vector<std::string> rels;
  for (int d = 0; d < 10; ++d) {
    for (int f = 0; f < 20; ++f) {
      const std::string rel = "tree/d" + std::to_string(d) + "/f" + std::to_string(f);
      struct stat from {}, to {};
      if (::lstat((src + "/" + rel).c_str(), &from) == 0 && ::lstat((dst + "/" + rel).c_str(), &to) == 0 &&
          to.st_size < from.st_size) {
        rels.push_back(rel);
      }
    }
  }
  return rels;
}

// What is wrong with the error text of a copy of "tree" from src into the full target
// dst, and with the target: "" when the text is one line for tree naming an entry of
// tree whose copy is not whole (with one thread, the only file begun and not whole),
// and the target holds tree alone. Runs in the child, where the target is mounted.
std::string firstFailureProblems(const std::string& text, const std::string& src, const std::string& dst,
                                 bool oneThread) {
  const std::string prefix = "error copying " + src + "/tree: ";
  const std::string suffix = ": no space left on device";
  if (text.find('\n') != std::string::npos) return "more than one line: " + text;
  if (text.rfind(prefix, 0) != 0 || text.size() < prefix.size() + suffix.size() ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "not the first entry's target running out of space: " + text;
  }
  // "<operation> <path>", the path below either root's tree.
  const std::string reason = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  const size_t sp = reason.find(' ');
  const std::string path = sp == std::string::npos ? "" : reason.substr(sp + 1);
  std::string rel;
  for (const std::string& root : {src, dst}) {
    if (path.rfind(root + "/tree/", 0) == 0) rel = path.substr(root.size() + 1);
  }
  if (rel.empty()) return "the reason names no entry of the first entry's tree: " + text;
  struct stat from {}, to {};
  if (::lstat((src + "/" + rel).c_str(), &from) != 0 || !S_ISREG(from.st_mode) || from.st_size == 0) {
    return "the reason names no file of the tree's: " + text;
  }
  if (::lstat((dst + "/" + rel).c_str(), &to) == 0 && to.st_size >= from.st_size) {
    return "the reason names a file that was copied whole: " + text;
  }
  if (oneThread) {
    for (const std::string& other : filesNotWhole(src, dst)) {
      if (other != rel) return "one thread began " + other + " and did not copy it whole, yet the reason is: " + text;
    }
  }
  if (const auto names = topNames(dst); names != std::vector<std::string>{"tree"}) {
    std::string got;
    for (const auto& n : names) got += " " + n;
    return "the target's top holds" + got + ": the entries after the failing one were copied";
  }
  return "";
}

struct FirstFailureCase {
  const char* name;
  int maxConcurrentFiles;  // the plan's threads, the calling one counted
  // The files are 0600, so directories alone read their access ACLs, and reading the
  // first one's fails (EIO): a second failure, after the first.
  bool laterAclFailure = false;
};

const FirstFailureCase kFirstFailureCases[] = {
    {"OneThread", 1},
    {"TwoThreads", 2},
    {"TwentyThreads", 20},
    {"OneThreadThenADirectorysAcl", 1, true},
};

class FirstFailureTest : public testing::TestWithParam<FirstFailureCase> {};

TEST_P(FirstFailureTest, IsTheRunsOneErrorAndNothingAfterItIsCopied) {
  if (!isRoot()) GTEST_SKIP() << "needs root (a small tmpfs as the target, in a mount namespace of its own)";
  const FirstFailureCase& c = GetParam();
  ::umask(022);
  TempDir src, dst, out;
  makeTooLargeForTheTarget(src / "tree");
  // Directories, empty files and a link: they would fit in the full target.
  makeDir(src / "later/sub");
  writeFile(src / "later/empty", "");
  writeFile(src / "later/sub/empty", "");
  makeLink("empty", src / "later/link");
  writeFile(src / "later-file", "");
  if (c.laterAclFailure) {
    for (int d = 0; d < 10; ++d) {
      for (int f = 0; f < 20; ++f) {
        const std::string file = src / "tree/d" + std::to_string(d) + "/f" + std::to_string(f);
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0) << file;
      }
    }
  }
  const ComponentList list{"tree", "later", "later-file"};
  const ChildEnd end = runInChild([&]() -> std::string {
    const int outFd = ::open((out / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd < 0 || ::dup2(outFd, STDOUT_FILENO) < 0) return "setup: cannot send standard output to a file";
    ::close(outFd);
    if (auto e = mountPrivateTmpfs(dst.path(), kSmallTarget); !e.empty()) return "setup: " + e;
    raiseDescriptorLimit();
    CopySettings settings = createCopyOptions();
    settings.maxConcurrentFiles = c.maxConcurrentFiles;
    if (const int threads = planForThisProcess(settings.maxConcurrentFiles).threads; threads != c.maxConcurrentFiles) {
      return "setup: the plan has " + std::to_string(threads) + " threads, not " + std::to_string(c.maxConcurrentFiles);
    }
    std::optional<SyscallGate> gate;
    if (c.laterAclFailure) {
      gate.emplace(GateRule{.syscalls = {SYS_fgetxattr}, .path = "system.posix_acl_access", .refuseErrno = EIO},
                   [] {});
      gate->installer()();
    }
    auto r = copyFiles(src.path(), dst.path(), list, settings);
    if (gate && !gate->finish()) return "no directory's ACL was read " + gate->problem();
    if (r) return "the copy succeeded into a target of " + std::string(kSmallTarget);
    return firstFailureProblems(r.error().text(), src.path(), dst.path(), c.maxConcurrentFiles == 1);
  });
  ASSERT_EQ(failureOf(end), "");
  // No line after the first: the run ended at its failure.
  EXPECT_EQ(readFile(out / "stdout"), "Copying files from " + src.path() + " to " + dst.path() + "\n");
}

INSTANTIATE_TEST_SUITE_P(Plans, FirstFailureTest, testing::ValuesIn(kFirstFailureCases), nameOf);

}  // namespace
}  // namespace ovx::test
