// The tree copier under each shape of its plan: the walker alone, fixed pools, and the
// pool that starts workers while others wait on a disk, each with the source's pages
// cached, half dropped, dropped for every second directory or all dropped, checked
// against the copy oracle; the threads it starts, counted while it still holds them,
// against the plan. And the setting that bounds the files in flight reaching the plan:
// with one, no thread starts. Every copy runs in a child with a deadline, so one that
// hangs fails its case, saying so.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/cases.h"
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

// Directories of small files, a few large ones, links, a pipe, read-only parts: enough
// runs for every worker, and files that take a while to read when not cached.
void makeBusyTree(const std::string& root) {
  makeDir(root);
  for (int d = 0; d < 12; ++d) {
    const std::string dir = root + "/dir" + std::to_string(d);
    makeDir(dir + "/sub");
    for (int f = 0; f < 40; ++f) {
      writeFile(dir + "/f" + std::to_string(f), patternContent(100 + 97 * static_cast<size_t>(f * d), f + d));
    }
    for (int f = 0; f < 10; ++f) writeFile(dir + "/sub/g" + std::to_string(f), patternContent(5000, f));
    makeLink("f1", dir + "/link");
    if (d % 4 == 0) ::chmod((dir + "/sub").c_str(), 0555);
  }
  for (int f = 0; f < 4; ++f) writeFile(root + "/big" + std::to_string(f), patternContent(size_t{3} << 20, f));
  makeFifo(root + "/pipe");
}

enum class Cache { warm, half, patchy, cold };

// Whether the file at path (below the test's root) has its pages dropped: every file
// (cold), every second one (half), or those of every second directory (patchy: a
// worker meets runs of cold files, then runs of cached ones, and its slot goes and
// comes back).
bool dropped(const std::string& path, Cache cache, size_t& i) {
  switch (cache) {
    case Cache::warm: return false;
    case Cache::half: return i++ % 2 == 0;
    case Cache::patchy: {
      const size_t at = path.find("/dir");
      return at != std::string::npos && (path[at + 4] - '0') % 2 == 0;
    }
    case Cache::cold: return true;
  }
  return false;
}

// Writes the tree's pages out, then drops them for some files (see dropped), as a
// node under memory pressure would have.
void dropPages(const std::string& root, Cache cache) {
  if (cache == Cache::warm) return;
  const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  ASSERT_EQ(::syncfs(rootFd), 0);
  ::close(rootFd);
  size_t i = 0;
  for (const std::string& line : describeTree(root, {.owner = false, .mtime = false})) {
    const size_t sp = line.find(' ');
    if (line.compare(sp, 3, " f ") != 0 || !dropped(line.substr(0, sp), cache, i)) continue;
    const int fd = ::open((root + "/" + line.substr(0, sp)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0) << line;
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
  }
}

// ---------------------------------------------------------------------------------
// A copy in a child with a deadline. This process starts no thread of its own, so the
// child is forked from a single-threaded process (ThreadSanitizer's condition for a
// fork it can follow); the child's copy starts the threads, and the child _exits with
// its verdict, written back through a pipe.

// Far beyond any copy here (about a second; under 4 s with ThreadSanitizer), far below
// ctest's 900 s.
constexpr int kDeadlineSeconds = 60;

struct ChildEnd {
  bool hung = false;
  bool reaped = false;
  int status = 0;    // as waitpid gives it
  std::string said;  // what the child wrote back: "" when all was well
};

// Runs body in a forked child: body's text is the verdict ("" for success). A child
// still running at the deadline is killed.
ChildEnd runInChild(const std::function<std::string()>& body) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {.status = -1, .said = "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return {.status = -1, .said = "fork failed"};
  }
  if (pid == 0) {
    ::close(p[0]);
    const std::string said = body();
    for (size_t done = 0; done < said.size();) {
      const ssize_t n = ::write(p[1], said.data() + done, said.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(said.empty() ? 0 : 1);
  }
  ::close(p[1]);
  ChildEnd end;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
  // The pipe ends when the child does: every one of its threads goes with it.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      end.hung = true;
      break;
    }
    pollfd pfd{p[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) break;
    char buf[4096];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) {
      end.said.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(p[0]);
  if (end.hung) ::kill(pid, SIGKILL);
  end.reaped = ::waitpid(pid, &end.status, 0) == pid;
  return end;
}

// "" for a child that exited with status 0; else how it ended, and what it said.
std::string failureOf(const ChildEnd& e) {
  if (e.hung) {
    return "hung: the copy had not ended after " + std::to_string(kDeadlineSeconds) + " s, and was killed";
  }
  if (!e.reaped) return "no child to wait for: " + e.said;
  if (WIFSIGNALED(e.status)) return "ended by signal " + std::string(::strsignal(WTERMSIG(e.status))) + " " + e.said;
  if (!WIFEXITED(e.status)) return "ended with status " + std::to_string(e.status);
  if (WEXITSTATUS(e.status) == 0) return "";
  // 66: ThreadSanitizer's exit status, its report on standard error.
  return "exited with status " + std::to_string(WEXITSTATUS(e.status)) + ": " + e.said;
}

// The threads of the calling process, as /proc lists them.
std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  return ids;
}

// The threads the process has before a copy. A runtime may start a helper of its own
// with the first new thread (ThreadSanitizer does): one thread started and joined here
// brings it in, so that a count taken after the copy adds the copy's threads alone. A
// joined thread may stay listed for a moment; it is waited for until it is gone.
std::optional<size_t> threadsBeforeCopy() {
  std::atomic<pid_t> probe{0};
  std::thread([&] { probe = ::gettid(); }).join();
  for (int i = 0; i < 10000; ++i) {
    const std::vector<pid_t> ids = threadIds();
    if (std::find(ids.begin(), ids.end(), probe.load()) == ids.end()) return ids.size();
    ::usleep(1000);
  }
  return std::nullopt;
}

// Copies tree from src to dst with a TreeCopier on plan, and counts its threads after
// the copy, while the copier still holds them: never more workers than the plan's; all
// of them where every worker copies at once (none waits on a disk without a CPU slot,
// so the pool starts them all at its start); and all of them when mustReachBound says
// the copy grows the pool that far. The text of what went wrong, "" when nothing did.
// Runs in the child.
std::string copyAndCountThreads(const std::string& src, const std::string& dst, const CopyPlan& plan,
                                bool mustReachBound) {
  const UniqueFd srcFd(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd dstFd(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!srcFd.valid() || !dstFd.valid()) return "cannot open the roots";
  const std::optional<size_t> before = threadsBeforeCopy();
  if (!before) return "a joined thread stayed listed in /proc/self/task";
  TreeCopier copier(createCopyOptions(), readMaker(), plan, Claim::any);
  auto r = copier.copy(srcFd.get(), src, dstFd.get(), dst, "tree");
  auto modes = copier.finish();
  if (!r) return r.error().text();
  if (!modes) return modes.error().text();
  const size_t after = threadIds().size();
  const int started = static_cast<int>(after) - static_cast<int>(*before);
  const std::string counts = "started " + std::to_string(started) + " threads beside the walker; the plan (" +
                             std::to_string(plan.threads) + " threads, " + std::to_string(plan.cpuWorkers) +
                             " copying cached data at once) allows " + std::to_string(plan.workers());
  if (started > plan.workers()) return counts;
  if (!plan.probesCache() && started != plan.workers()) return counts + ", all started at once";
  if (mustReachBound && started != plan.workers()) return counts + ", and this copy must reach them all";
  return "";
}

struct PlanShape {
  const char* name;
  CopyPlan plan;
};

const CopyPlan kPlenty = planCopy({.affinityCpus = 2, .quota = std::nullopt, .descriptorLimit = 1024}, 20);

const PlanShape kShapes[] = {
    {"WalkerAlone", planFixedCopy(1, 20)},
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

// Whether any page of the file is in the page cache. A tmpfs keeps every page: there
// nothing can be dropped, and no read waits on a disk.
bool anyPageCached(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat st {};
  void* map = ::fstat(fd, &st) == 0 && st.st_size > 0
                  ? ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
  ::close(fd);
  if (map == MAP_FAILED) return true;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> resident((static_cast<size_t>(st.st_size) + static_cast<size_t>(page) - 1) /
                                      static_cast<size_t>(page));
  const bool any = ::mincore(map, static_cast<size_t>(st.st_size), resident.data()) != 0 ||
                   std::any_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
  ::munmap(map, static_cast<size_t>(st.st_size));
  return any;
}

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
  ASSERT_TRUE(c.plan.probesCache()) << "a plan whose pool does not grow";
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

INSTANTIATE_TEST_SUITE_P(Growth, PoolGrowthTest, testing::ValuesIn(kGrowthCases), nameOf<GrowthCase>);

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

INSTANTIATE_TEST_SUITE_P(InFlight, MaxConcurrentFilesTest, testing::ValuesIn(kInFlightCases), nameOf<InFlightCase>);

}  // namespace
}  // namespace ovx::test
