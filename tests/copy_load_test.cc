// Big trees through the real program: a directory of 100,000 entries and 5,000 sibling
// directories under a 64-descriptor limit, a tree 400 levels deep under 1024, and a
// sparse file over 2 GiB; each copied exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "support/expected_copy.h"
#include "support/output.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

void expectSameTop(const std::string& src, const std::string& dst) {
  const struct stat a = lstatOf(src), b = lstatOf(dst);
  EXPECT_EQ(a.st_mode, b.st_mode);
  EXPECT_EQ(a.st_uid, b.st_uid);
  EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
  EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
}

// A sorrel run whose "addons" entry holds the big tree under test.
RunResult runSorrel(const TempDir& src, const TempDir& dst, rlim_t nofile) {
  return runInSandbox({.source = src.path(),
                       .target = dst.path(),
                       .env = sessionEnv("sorrel"),
                       .nofile = nofile,
                       .timeoutSeconds = 600});
}

void expectCompleted(const RunResult& r) {
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(shapeOf(r.out), successShape());
}

// Everything the sorrel list names, the big tree under test included, copied exactly.
void expectSorrelCopied(const TempDir& src, const TempDir& dst) {
  EXPECT_EQ(copyDifferences(src.path(), dst.path(), *getFilesToCopy("sorrel", "", buildArch), kRootRunner), "");
}

TEST(LoadWideDirectory, HundredThousandEntriesUnderSixtyFourDescriptors) {
  if (!isRoot()) GTEST_SKIP() << "needs root (mount namespace)";
  TempDir src, dst;
  makeSampleTree(src.path());
  const std::string wide = src / "addons/wide";
  makeDir(wide);
  for (int i = 0; i < 100000; ++i) {
    const std::string name = wide + "/e" + std::to_string(i);
    if (i % 1000 == 1) {
      makeDir(name, i % 2000 == 1 ? 0555 : 0750);
    } else if (i % 100 == 2) {
      makeLink("e" + std::to_string(i - 1), name);
    } else {
      // Mostly empty: data blocks would make the trees slow to delete, not to copy.
      writeFile(name, i % 100 == 0 ? std::to_string(i) : "", i % 7 == 0 ? 0755 : 0644);
    }
  }
  ::chmod(wide.c_str(), 0555);

  const RunResult r = runSorrel(src, dst, 64);
  expectCompleted(r);
  expectSorrelCopied(src, dst);
}

TEST(LoadSiblingDirectories, FiveThousandDirectoriesUnderSixtyFourDescriptors) {
  if (!isRoot()) GTEST_SKIP() << "needs root (mount namespace)";
  TempDir src, dst;
  makeSampleTree(src.path());
  const std::string tree = src / "addons/tree";
  makeDir(tree);
  for (int d = 0; d < 5000; ++d) {
    const std::string dir = tree + "/d" + std::to_string(d);
    makeDir(dir);
    writeFile(dir + "/f0", std::to_string(d));
    writeFile(dir + "/f1", "", 0755);
    writeFile(dir + "/f2", "", 0600);
    makeLink("f0", dir + "/l");
    if (d % 10 == 0) ::chmod(dir.c_str(), 0555);
  }

  const RunResult r = runSorrel(src, dst, 64);
  expectCompleted(r);
  expectSorrelCopied(src, dst);
}

TEST(LoadDeepTree, FourHundredLevelsUnderTheCommonContainerLimit) {
  if (!isRoot()) GTEST_SKIP() << "needs root (mount namespace)";
  TempDir src, dst;
  makeSampleTree(src.path());
  std::string dir = src / "addons/deep";
  std::vector<std::string> dirs;
  for (int level = 0; level < 400; ++level) {
    makeDir(dir);
    writeFile(dir + "/f", std::to_string(level));
    makeLink("f", dir + "/l");
    dirs.push_back(dir);
    dir += "/d";
  }
  // Read-only all the way down, made so deepest first.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::chmod(it->c_str(), 0555);

  const RunResult r = runSorrel(src, dst, 1024);
  expectCompleted(r);
  expectSorrelCopied(src, dst);
}

TEST(LoadHugeFile, SparseFileOverTwoGibibytes) {
  if (!isRoot()) GTEST_SKIP() << "needs root (mount namespace)";
  TempDir src, dst;
  makeSampleTree(src.path());
  const std::string big = src / "bin/sorrel-session-run";
  const off_t size = (off_t{5} << 29) + 12345;  // 2.5 GiB and a bit
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Data at the start, across the 2 GiB mark (where one kernel copy call stops) and at the end.
    for (off_t at : {off_t{0}, (off_t{1} << 30) + 17, (off_t{1} << 31) - 3, size - 5}) {
      const std::string mark = "mark@" + std::to_string(at);
      ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), at), static_cast<ssize_t>(mark.size()));
    }
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  const RunResult r = runSorrel(src, dst, 1024);
  expectCompleted(r);
  const std::string copy = dst / "bin/sorrel-session-run";
  EXPECT_EQ(lstatOf(copy).st_size, size);
  EXPECT_EQ(std::system(("cmp -s '" + big + "' '" + copy + "'").c_str()), 0) << "contents differ";
  expectSameTop(big, copy);
  // Free the space at once rather than at the end of the scope's other work.
  ::unlink(copy.c_str());
  ::unlink(big.c_str());
}

}  // namespace
}  // namespace ovx::test
