// The tree copier under each shape of its plan: the walker alone, fixed pools, and the
// pool that starts workers while others wait on a disk, each with the source's pages
// cached, half dropped, dropped for every second directory or all dropped, checked
// against the copy oracle. And the setting that bounds the files in flight reaching
// the plan: with one, no thread starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <ostream>
#include <string>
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

TEST_P(CopyConcurrencyTest, CopiesExactlyAsTheOracleSays) {
  if (!isRoot()) GTEST_SKIP() << "needs root (owners)";
  const ShapeParam& p = GetParam();
  ::umask(022);
  TempDir src, dst;
  makeBusyTree(src / "tree");
  dropPages(src.path(), p.cache);
  const UniqueFd srcFd(::open(src.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd dstFd(::open(dst.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(srcFd.valid() && dstFd.valid());
  {
    TreeCopier copier(createCopyOptions(), readMaker(), p.shape.plan, false);
    auto r = copier.copy(srcFd.get(), src.path(), dstFd.get(), dst.path(), "tree");
    auto opened = copier.finish(false);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(opened) << opened.error().text();
  }
  EXPECT_EQ(copyDifferences(src.path(), dst.path(), {"tree"}, kRootRunner), "");
}

std::string shapeName(const testing::TestParamInfo<ShapeParam>& info) {
  return std::string(info.param.shape.name) + cacheName(info.param.cache);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CopyConcurrencyTest, testing::ValuesIn(shapeParams()), shapeName);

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

void PrintTo(const InFlightCase& c, std::ostream* os) { *os << c.name; }  // its name, never its bytes
class MaxConcurrentFilesTest : public testing::TestWithParam<InFlightCase> {};

TEST_P(MaxConcurrentFilesTest, ReachesThePlan) {
  const InFlightCase& c = GetParam();
  ::umask(022);
  TempDir src, dst;
  makeBusyTree(src / "tree");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!denyThreads()) ::_exit(3);
    CopySettings s = createCopyOptions();
    s.maxConcurrentFiles = c.maxConcurrentFiles;
    ::_exit(copyTree(src.path(), dst.path(), "tree", s) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (c.startsAThread) {
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSYS);
    return;
  }
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const CopyRunner runner{::geteuid(), ::getegid(), 022};
  EXPECT_EQ(copyDifferences(src.path(), dst.path(), {"tree"}, runner), "");
}

INSTANTIATE_TEST_SUITE_P(InFlight, MaxConcurrentFilesTest, testing::ValuesIn(kInFlightCases), nameOf<InFlightCase>);

}  // namespace
}  // namespace ovx::test
