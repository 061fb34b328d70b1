// The rootless permission stage on real trees: modes in and out, links left alone,
// lexical order, and the first refused change ending the walk.
#include "volume/permissions.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

using test::PrintTo;

// The mask removes the file type bits but keeps setuid, setgid and sticky, so a value such as
// 02775 can be compared whole.
mode_t modeOf(const std::string& path) { return lstatOf(path).st_mode & 07777; }

// readlink adds no terminating zero, so the string is built from the returned length. A failed
// call gives a marker text, which makes the caller's comparison fail with something readable.
std::string linkText(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "(not a link)" : std::string(buf, static_cast<size_t>(n));
}

// "<rel> <type> <mode>" for every entry below dir.
std::vector<std::string> modesBelow(const std::string& dir) {
  std::vector<std::string> out;
  // Each line is cut at its third space, which keeps the path, the type and the mode. Without a
  // third space the search gives npos and substr keeps the whole line. A space in an entry's name
  // would shift the cut, so the trees here use names without spaces.
  for (const std::string& line : describeTree(dir, {.owner = false, .mtime = false})) {
    size_t a = line.find(' ');
    size_t b = line.find(' ', a + 1);
    size_t c = line.find(' ', b + 1);
    out.push_back(line.substr(0, c));
  }
  return out;
}

// ---- modes in and out ----

enum class Kind { file, dir, fifo };

struct ModeCase {
  const char* name;
  Kind kind;
  mode_t in;
  mode_t out;
};

// Files and fifos gain group write (0020) and lose the special bits: 04755 becomes 0755, then
// 0775. Directories gain 0775 and setgid and lose setuid and sticky: 0700 becomes 02775, and 01777
// becomes 02777. Bits for others that were already set stay set, which is why 0777 ends as 02777
// and not 02775.
const ModeCase kModeCases[] = {
    {"file0755", Kind::file, 0755, 0775},
    {"file0444", Kind::file, 0444, 0464},
    {"file0700", Kind::file, 0700, 0720},
    {"file0644", Kind::file, 0644, 0664},
    {"file0000", Kind::file, 0000, 0020},
    {"fileAlreadyGroupWritable", Kind::file, 0664, 0664},
    {"fileSetuid4755", Kind::file, 04755, 0775},
    {"fileSetgid2755", Kind::file, 02755, 0775},
    {"fileAllSpecialBits7777", Kind::file, 07777, 0777},
    {"dir0700", Kind::dir, 0700, 02775},
    {"dir0755", Kind::dir, 0755, 02775},
    {"dirSticky1777", Kind::dir, 01777, 02777},
    {"dir0000", Kind::dir, 0000, 02775},
    {"dir0555", Kind::dir, 0555, 02775},
    {"dir0777", Kind::dir, 0777, 02777},
    {"dirAlreadySetgid2700", Kind::dir, 02700, 02775},
    {"dirSetuid4755", Kind::dir, 04755, 02775},
    {"fifo0644", Kind::fifo, 0644, 0664},
    {"fifo0600", Kind::fifo, 0600, 0620},
};

class RelaxModes : public testing::TestWithParam<ModeCase> {};

TEST_P(RelaxModes, EntryEndsWithTheRelaxedMode) {
  const ModeCase& c = GetParam();
  TempDir root;
  makeDir(root / "bin", 0755);
  const std::string entry = root / "bin/entry";
  switch (c.kind) {
    case Kind::file:
      writeFile(entry, "#!/bin/sh\n", c.in);
      break;
    case Kind::dir:
      // The directory is filled while its mode is 0755 and gets the mode under test afterwards,
      // since with 0000 or 0555 an ordinary user could no longer create the inner file.
      makeDir(entry, 0755);
      writeFile(entry + "/inside", "x", 0644);
      ASSERT_EQ(::chmod(entry.c_str(), c.in), 0);
      break;
    case Kind::fifo:
      makeFifo(entry, c.in);
      break;
  }
  // Stops the case if the starting mode did not take effect, for example because a special bit was
  // dropped. Otherwise a wrong fixture could look like a wrong result.
  ASSERT_EQ(modeOf(entry), c.in) << "fixture";

  auto r = relaxBinPermissionsForRootless(root.path());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(modeOf(entry), c.out) << std::oct << "got " << modeOf(entry) << ", want " << c.out;
  // The bin directory started at 0755 and follows the same rule as the directories below it.
  EXPECT_EQ(modeOf(root / "bin"), 02775u);
  if (c.kind == Kind::dir) {
    EXPECT_EQ(modeOf(entry + "/inside"), 0664u) << "the walk must go below a directory";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RelaxModes, testing::ValuesIn(kModeCases), nameOf);

TEST(Relax, BinItselfAndEveryLevelBelowChangeAndNothingOutsideBin) {
  TempDir root;
  makeDir(root / "bin/a/b", 0755);
  writeFile(root / "bin/a/b/f", "f", 0640);
  writeFile(root / "bin/top", "t", 0500);
  ASSERT_EQ(::chmod((root / "bin/a/b").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((root / "bin").c_str(), 0700), 0);
  makeDir(root / "lib/sub", 0755);
  writeFile(root / "lib/sub/g", "g", 0644);
  // The name starts with "bin" but is a sibling, so a walk that matched by text prefix would turn
  // its 0755 into 0775 and be caught.
  writeFile(root / "binary", "b", 0755);
  const mode_t rootMode = modeOf(root.path());
  const auto libBefore = describeTree(root / "lib");
  const auto binaryBefore = modeOf(root / "binary");

  auto r = relaxBinPermissionsForRootless(root.path());
  ASSERT_TRUE(r) << r.error().text();
  // The files keep their own bits and gain only group write: 0640 becomes 0660 and 0500 becomes
  // 0520. Directories at both levels reach 02775 from different starting modes.
  EXPECT_EQ(modesBelow(root / "bin"),
            (std::vector<std::string>{"a d 2775", "a/b d 2775", "a/b/f f 0660", "top f 0520"}));
  EXPECT_EQ(modeOf(root / "bin"), 02775u);
  EXPECT_EQ(describeTree(root / "lib"), libBefore);
  EXPECT_EQ(modeOf(root / "binary"), binaryBefore);
  EXPECT_EQ(modeOf(root.path()), rootMode);
}

// ---- what sits at bin itself ----

enum class BinKind { absent, danglingLink, linkToOutsideDir, regularFile };

// A zero in the last field selects the check that the whole root is unchanged, so it cannot also
// stand for an expected mode of 0000.
struct BinCase {
  const char* name;
  BinKind kind;
  mode_t fileModeAfter;  // for a regular file; 0 when the whole tree must stay as it was
};

const BinCase kBinCases[] = {
    {"noBin", BinKind::absent, 0},
    {"danglingLink", BinKind::danglingLink, 0},
    {"linkToADirectoryOutside", BinKind::linkToOutsideDir, 0},
    {"regularFile", BinKind::regularFile, 0664},
};

class RelaxBinRoot : public testing::TestWithParam<BinCase> {};

// Success is expected in every row: a bin that is absent or is a link is nothing to do, not an
// error. A regular file named bin is relaxed like any other file, from 0644 to 0664.
TEST_P(RelaxBinRoot, SucceedsAndChangesOnlyWhatIsThere) {
  const BinCase& c = GetParam();
  TempDir root, outside;
  makeDir(root / "lib", 0755);
  writeFile(root / "lib/tool", "t", 0755);
  // These modes differ from their relaxed forms (0700 against 02775, 0644 against 0664), so
  // following the bin link would show up in the snapshot of the outside tree.
  makeDir(outside / "dir", 0700);
  writeFile(outside / "dir/f", "f", 0644);
  switch (c.kind) {
    case BinKind::absent:
      break;
    case BinKind::danglingLink:
      makeLink(outside / "missing", root / "bin");
      break;
    case BinKind::linkToOutsideDir:
      makeLink(outside / "dir", root / "bin");
      break;
    case BinKind::regularFile:
      writeFile(root / "bin", "not a directory", 0644);
      break;
  }
  // Both snapshots are taken after the fixture is complete, so the link or file placed at bin is
  // part of what must stay the same.
  const auto rootBefore = describeTree(root.path());
  const auto outsideBefore = describeTree(outside.path());

  auto r = relaxBinPermissionsForRootless(root.path());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(describeTree(outside.path()), outsideBefore);
  if (c.fileModeAfter == 0) {
    EXPECT_EQ(describeTree(root.path()), rootBefore);
  } else {
    EXPECT_EQ(modeOf(root / "bin"), c.fileModeAfter);
    EXPECT_EQ(modeOf(root / "lib/tool"), 0755u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RelaxBinRoot, testing::ValuesIn(kBinCases), nameOf);

// ---- links inside bin: visited, not followed, not changed ----

TEST(Relax, LinksAreLeftAsTheyWereAndTheWalkGoesOnAfterThem) {
  TempDir root, outside;
  // The link targets all have modes that relaxing would alter, so a change made through a link
  // cannot go unnoticed. The file reached by the relative link, for one, would go from 0600 to
  // 0620.
  writeFile(outside / "victim", "v", 0644);
  makeDir(outside / "dir", 0700);
  writeFile(outside / "dir/f", "f", 0600);
  writeFile(root / "keep", "k", 0600);
  makeDir(root / "bin", 0755);
  makeLink(outside / "victim", root / "bin/absolute");
  makeLink("../keep", root / "bin/relative");
  makeLink("no-such-file", root / "bin/dangling");
  makeLink(outside / "dir", root / "bin/dirlink");
  // This name sorts after all the links, so its change to 0775 proves that the walk went on past
  // them.
  writeFile(root / "bin/z-last", "z", 0755);
  const auto outsideBefore = describeTree(outside.path());

  auto r = relaxBinPermissionsForRootless(root.path());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(describeTree(outside.path()), outsideBefore);
  EXPECT_EQ(modeOf(root / "keep"), 0600u) << "changed through a relative link";
  // Linux reports 0777 for a symbolic link whatever its target, so the links show that value both
  // before and after.
  EXPECT_EQ(modesBelow(root / "bin"), (std::vector<std::string>{"absolute l 0777", "dangling l 0777", "dirlink l 0777",
                                                                "relative l 0777", "z-last f 0775"}));
  EXPECT_EQ(linkText(root / "bin/absolute"), outside / "victim");
  EXPECT_EQ(linkText(root / "bin/relative"), "../keep");
  EXPECT_EQ(linkText(root / "bin/dangling"), "no-such-file");
  EXPECT_EQ(linkText(root / "bin/dirlink"), outside / "dir");
  // A call that opened the dangling link with creation enabled would have made this file.
  EXPECT_FALSE(exists(root / "bin/no-such-file"));
}

// ---- as an unprivileged user: unreadable directories, refused changes ----

TEST(RelaxUnprivileged, UnreadableDirectoriesOfTheRunnerAreChangedThenListed) {
  // Handing the tree to another user needs root, while the walk itself must run without it,
  // because root ignores the directory modes that this test depends on.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare the tree";
  TempDir root;
  makeDir(root / "bin/closed", 0755);
  makeDir(root / "bin/write-only", 0755);
  writeFile(root / "bin/closed/f", "f", 0600);
  writeFile(root / "bin/write-only/g", "g", 0644);
  chownTree(root / "bin", kNobody, kNogroup);
  ASSERT_EQ(::chmod((root / "bin/closed").c_str(), 0000), 0);
  // Mode 0300 allows entering and writing but not listing, whereas 0000 allows none of these. An
  // owner may still chmod such a directory, so the walk succeeds only if it changes each directory
  // before it reads it.
  ASSERT_EQ(::chmod((root / "bin/write-only").c_str(), 0300), 0);
  ASSERT_EQ(::chmod((root / "bin").c_str(), 0000), 0);

  const std::string& r = root.path();
  // The callback's result becomes the exit status, so success arrives here as 0 and a refused
  // change as 1.
  int status = runAs(kNobody, kNogroup, [&] { return relaxBinPermissionsForRootless(r) ? 0 : 1; });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(modeOf(root / "bin"), 02775u);
  EXPECT_EQ(modesBelow(root / "bin"),
            (std::vector<std::string>{"closed d 2775", "closed/f f 0620", "write-only d 2775", "write-only/g f 0664"}));
}

// Names the entry that is given back to root, which the unprivileged walk therefore may not
// change.
enum class Blocker { file, directory, bin };

// The after list shows the state below bin once the walk has stopped: relaxed modes before the
// blocker, starting modes from the blocker on.
struct StopCase {
  const char* name;
  Blocker blocker;
  const char* error;  // {root} stands for the root
  std::vector<std::string> after;
};

// Lexical order: "B" < "a1" < "a2" < "d" (then "d/x") < "m" < "z1" < "z2" (then "z2/y").
const StopCase kStopCases[] = {
    {"refusedFile",
     Blocker::file,
     "chmod {root}/bin/m: operation not permitted",
     {"B f 0664", "a1 f 0664", "a2 f 0664", "d d 2775", "d/x f 0664", "m f 0644", "z1 f 0644", "z2 d 0755",
      "z2/y f 0644"}},
    {"refusedDirectory",
     Blocker::directory,
     "chmod {root}/bin/m: operation not permitted",
     {"B f 0664", "a1 f 0664", "a2 f 0664", "d d 2775", "d/x f 0664", "m d 0755", "m/inner f 0644", "z1 f 0644",
      "z2 d 0755", "z2/y f 0644"}},
    {"refusedBin",
     Blocker::bin,
     "chmod {root}/bin: operation not permitted",
     {"B f 0644", "a1 f 0644", "a2 f 0644", "d d 0755", "d/x f 0644", "m f 0644", "z1 f 0644", "z2 d 0755",
      "z2/y f 0644"}},
};

class RelaxStops : public testing::TestWithParam<StopCase> {};

// Only the owner or a privileged process may chmod an entry, so a root-owned entry inside a tree
// owned by kNobody gives a refusal at a known place. With m refused, "d/x" is already 0664 while
// "z1" is still 0644. For a refused directory, "m/inner" also stays 0644, because a directory is
// changed before its contents are visited.
TEST_P(RelaxStops, TheFirstRefusedChangeEndsTheWalkInLexicalOrder) {
  const StopCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir root;
  const std::string bin = root / "bin";
  makeDir(bin, 0755);
  // Created out of order, so that listing order alone would not match.
  makeDir(bin + "/z2", 0755);
  writeFile(bin + "/z2/y", "y", 0644);
  if (c.blocker == Blocker::directory) {
    makeDir(bin + "/m", 0755);
    writeFile(bin + "/m/inner", "i", 0644);
  } else {
    writeFile(bin + "/m", "m", 0644);
  }
  writeFile(bin + "/a2", "a", 0644);
  writeFile(bin + "/B", "b", 0644);
  writeFile(bin + "/z1", "z", 0644);
  makeDir(bin + "/d", 0755);
  writeFile(bin + "/d/x", "x", 0644);
  writeFile(bin + "/a1", "a", 0644);
  // The whole tree is given away first and the blocker is taken back after that; in the other
  // order the recursive change would hand the blocker over too.
  chownTree(bin, kNobody, kNogroup);
  if (c.blocker == Blocker::bin) {
    ASSERT_EQ(::chown(bin.c_str(), 0, 0), 0);
  } else {
    ASSERT_EQ(::chown((bin + "/m").c_str(), 0, 0), 0);
  }

  // The exit status has room for a small number only, so the error text travels through a pipe. A
  // short or failed write makes the callback return 1, which the status check after the read
  // reports.
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const std::string& r = root.path();
  int status = runAs(kNobody, kNogroup, [&] {
    auto result = relaxBinPermissionsForRootless(r);
    const std::string text = result ? "success" : result.error().text();
    return ::write(pipeFds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  });
  ::close(pipeFds[1]);
  // One read is enough, since the message is short and was written before runAs returned. The
  // parent closes its own write end first, so an empty pipe gives end of file and does not block.
  std::string text(4096, '\0');
  ssize_t n = ::read(pipeFds[0], text.data(), text.size());
  ::close(pipeFds[0]);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  ASSERT_EQ(status, 0);

  std::string expected = c.error;
  // The temporary root differs from run to run, so it is put in for the 6 characters of "{root}".
  // Every row must contain that marker, because replace throws when find returns npos.
  expected.replace(expected.find("{root}"), 6, root.path());
  EXPECT_EQ(text, expected);
  EXPECT_EQ(modesBelow(bin), c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelaxStops, testing::ValuesIn(kStopCases), nameOf);

// ---- depth costs no stack ----

// A bin tree 4000 levels deep (d/d/d/...), a file at the bottom, walked on a thread with
// a 256 KiB stack: the walk keeps its path on the heap, so only descriptors bound the
// depth. In a child, which a crash or a hang (60 s) ends without ending the test.
TEST(RelaxDepth, AChainDeeperThanTheStackIsWalkedToTheBottom) {
  constexpr int kDepth = 4000;
  TempDir root;
  makeDir(root / "bin", 0755);
  {
    // The chain is built relative to an open directory, since 4000 levels of "d/" make about 8000
    // bytes of path and Linux accepts 4096 in one call. Each parent is closed once its child is
    // open, so building needs no more than two of these descriptors at a time.
    int fd = ::open((root / "bin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
    }
    const int f = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    ::close(fd);
  }
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on each path, so it never returns into the test, where it would
  // run the destructor of root and delete the tree that the parent still has to check.
  if (pid == 0) {
    ::close(p[0]);
    ::alarm(60);
    // The walk may hold a descriptor for each level, so the limit is set to 4256: the depth plus
    // 256 for the rest. If the limit cannot be set, the child exits with 3 and writes nothing.
    rlimit rl{kDepth + 256, kDepth + 256};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
    // Carries the root into the thread and the result text out of it. The text is read only after
    // pthread_join, so the two threads never use it at the same time.
    struct Walk {
      std::string root, text;
    } walk{root.path(), ""};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256 << 10 is 262144 bytes, or about 65 bytes for each of the 4000 levels. A walk that called
    // itself once per level would overrun this stack well before the bottom.
    pthread_attr_setstacksize(&attr, 256 << 10);
    pthread_t t;
    auto body = [](void* arg) -> void* {
      auto* w = static_cast<Walk*>(arg);
      auto r = relaxBinPermissionsForRootless(w->root);
      w->text = r ? "ok" : r.error().text();
      return nullptr;
    };
    if (::pthread_create(&t, &attr, body, &walk) != 0) _exit(4);
    ::pthread_join(t, nullptr);
    (void)!::write(p[1], walk.text.data(), walk.text.size());
    _exit(0);
  }
  ::close(p[1]);
  std::string text;
  char buf[4096];
  // Reads until end of file, which comes when the child has ended, because the parent has already
  // closed its own write end. Reading before waitpid also means that the child cannot hang on a
  // full pipe.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This tells a normal exit from death by a signal, such as a stack overflow or the alarm. The
  // early exits with 3 or 4 pass here but leave the text empty, so the comparison with "ok"
  // catches them.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(text, "ok");
  // The bottom is relaxed, and every level on the way: bin and each of its kDepth
  // directories, walked down one level at a time (the path exceeds PATH_MAX).
  int cur = ::open((root / "bin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cur, 0);
  struct stat st {};
  int checked = 0, wrong = 0, firstWrong = -1;
  mode_t firstWrongMode = 0;
  // Level 0 is bin and level 4000 the deepest directory, so 4001 are checked. Wrong modes are
  // counted and just the first is remembered, which gives one message where a check per level
  // could give thousands.
  for (int level = 0;; ++level) {
    ASSERT_EQ(::fstat(cur, &st), 0) << "level " << level;
    ++checked;
    if ((st.st_mode & 07777) != 02775u) {
      if (wrong++ == 0) {
        firstWrong = level;
        firstWrongMode = st.st_mode & 07777;
      }
    }
    // Leaving before the next open keeps cur on the deepest directory, which the check of the
    // bottom file below still needs.
    if (level == kDepth) break;
    const int next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    ASSERT_GE(next, 0) << "level " << level + 1;
    cur = next;
  }
  EXPECT_EQ(checked, kDepth + 1);
  EXPECT_EQ(wrong, 0) << wrong << " of " << kDepth + 1 << " directories are not 02775; the first is " << firstWrong
                      << " levels below bin, mode " << std::oct << firstWrongMode;
  ASSERT_EQ(::fstatat(cur, "bottom", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  ::close(cur);
  // removeTree goes by path, which this depth exceeds.
  EXPECT_EQ(std::system(("rm -rf " + root.path() + "/bin").c_str()), 0);
}

}  // namespace
}  // namespace ovx::test
