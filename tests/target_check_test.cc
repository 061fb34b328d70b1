// The target check over real directories: every row of its failure table, as root and
// as an unprivileged user, with the exact messages.
#include "volume/target_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "support/cases.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx {
namespace {

using test::nameOf;
using test::PrintTo;

using test::TempDir;

const std::string kCheckPrefix = "error checking if target directory is empty: ";

// What validateTargetDir says: "" for success, else the error text.
std::string checkText(const std::string& path) {
  Result<void> r = validateTargetDir(path);
  return r ? std::string() : r.error().text();
}

// checkText run in a child as uid/gid 65534 (or root), which a check that hangs does not
// outlive: after 20 s it is killed. The text comes back through a pipe.
std::string checkTextInChild(const std::string& path, bool asNobody) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  // Without asNobody the ids stay the current ones, so an unprivileged run checks as its own user.
  const uid_t uid = asNobody ? test::kNobody : ::geteuid();
  const gid_t gid = asNobody ? test::kNogroup : ::getegid();
  const int status = test::runAs(uid, gid, [&] {
    ::alarm(20);
    ::close(p[0]);
    const std::string text = checkText(path);
    // The parent reads after the child has ended, so the text has to fit into the pipe's buffer,
    // as a message with one path does. A short write becomes a failure status.
    return ::write(p[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  });
  ::close(p[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  // A child that failed or was killed yields a text that matches no row's want, so a hang shows up
  // as a failed comparison.
  if (status != 0) return "child failed with status " + std::to_string(status);
  return text;
}

// Lays out the case below dir and returns the path to check.
using Layout = std::function<std::string(const TempDir& dir)>;

// The path is known once the layout has run in its fresh directory, so want is a template that
// fill() completes.
struct CheckCase {
  const char* name;
  Layout layout;
  // The expected text with "%p" standing for the checked path; "" for success.
  const char* want;
  bool asNobody = false;
};

std::string fill(const char* want, const std::string& path) {
  std::string out = want;
  // Replaces the first %p; the rows have one at most. With the path /t/init, "open %p: x" becomes
  // "open /t/init: x", and an empty want stays empty.
  if (size_t at = out.find("%p"); at != std::string::npos) out.replace(at, 2, path);
  return out;
}

std::string emptyDir(const TempDir& d) {
  test::makeDir(d / "init");
  return d / "init";
}

// The expected texts tell three failures apart. A path that does not exist gets the cannot-find
// text, one that cannot be opened gets "open", and one that opens but is no directory gets
// "readdirent". A directory with an entry of whatever type is not empty.
const CheckCase kCases[] = {
    {"EmptyDirectory", emptyDir, ""},
    {"LinkToEmptyDirectory",
     [](const TempDir& d) {
       test::makeDir(d / "real");
       test::makeLink("real", d / "init");
       return d / "init";
     },
     ""},
    {"LinkChainToEmptyDirectory",
     [](const TempDir& d) {
       test::makeDir(d / "real");
       test::makeLink("real", d / "hop");
       test::makeLink(d / "hop", d / "init");
       return d / "init";
     },
     ""},
    {"EmptyDirectoryWithTrailingSlash",
     [](const TempDir& d) {
       test::makeDir(d / "init");
       return d / "init/";
     },
     ""},
    {"Missing", [](const TempDir& d) { return d / "init"; }, "cannot find the copy target %p"},
    {"MissingParent", [](const TempDir& d) { return d / "no/such/init"; }, "cannot find the copy target %p"},
    {"DanglingLink",
     [](const TempDir& d) {
       // The link itself exists, so the expected text comes from following it to a name that does
       // not.
       test::makeLink("no-such-dir", d / "init");
       return d / "init";
     },
     "cannot find the copy target %p"},
    {"RegularFile",
     [](const TempDir& d) {
       test::writeFile(d / "init", "");
       return d / "init";
     },
     "error checking if target directory is empty: readdirent %p: not a directory"},
    {"LinkToRegularFile",
     [](const TempDir& d) {
       test::writeFile(d / "file", "data");
       test::makeLink("file", d / "init");
       return d / "init";
     },
     "error checking if target directory is empty: readdirent %p: not a directory"},
    {"ComponentAboveIsAFile",
     [](const TempDir& d) {
       // A file in the middle of the path gives ENOTDIR instead of ENOENT, so this is an open
       // failure and not a missing target.
       test::writeFile(d / "mnt", "");
       return d / "mnt/init";
     },
     "error checking if target directory is empty: open %p: not a directory"},
    {"LinkLoop",
     [](const TempDir& d) {
       test::makeLink("b", d / "init");
       test::makeLink("init", d / "b");
       return d / "init";
     },
     "error checking if target directory is empty: open %p: too many levels of symbolic links"},
    {"HiddenFileOnly",
     [](const TempDir& d) {
       test::writeFile(emptyDir(d) + "/.keep", "");
       return d / "init";
     },
     "target directory %p is not empty"},
    {"EmptySubdirectoryOnly",
     [](const TempDir& d) {
       test::makeDir(emptyDir(d) + "/sub");
       return d / "init";
     },
     "target directory %p is not empty"},
    {"DanglingLinkInside",
     [](const TempDir& d) {
       // The entry counts by its name; a check that followed it would find nothing there.
       test::makeLink("gone", emptyDir(d) + "/link");
       return d / "init";
     },
     "target directory %p is not empty"},
    {"NamedPipeInside",
     [](const TempDir& d) {
       test::makeFifo(emptyDir(d) + "/fifo");
       return d / "init";
     },
     "target directory %p is not empty"},
    {"ManyEntries",
     [](const TempDir& d) {
       const std::string dir = emptyDir(d);
       // Names of 27 to 30 characters give some 110 KB of directory records on Linux, more than a
       // 64 KB buffer takes in one listing call.
       for (int i = 0; i < 2000; ++i) test::writeFile(dir + "/entry-with-a-longish-name-" + std::to_string(i), "");
       return dir;
     },
     "target directory %p is not empty"},
    {"LinkToNonEmptyDirectory",
     [](const TempDir& d) {
       test::makeDir(d / "real");
       test::writeFile(d / "real/.hidden", "");
       test::makeLink("real", d / "init");
       return d / "init";
     },
     "target directory %p is not empty"},
    {"EntriesEmptiedAgain",
     [](const TempDir& d) {
       const std::string dir = emptyDir(d);
       // The directory has been written to but holds no entry by the time of the check, so its
       // past must not count.
       test::writeFile(dir + "/gone", "");
       ::unlink((dir + "/gone").c_str());
       return dir;
     },
     ""},

    // A named pipe with no writer: one line at once, as for a file; the open never waits.
    {"NamedPipe",
     [](const TempDir& d) {
       // Opening a FIFO for reading normally waits for a writer; a check that did so would be
       // ended by the alarm in checkTextInChild.
       test::makeFifo(d / "init");
       return d / "init";
     },
     "error checking if target directory is empty: readdirent %p: not a directory"},
    {"LinkToNamedPipe",
     [](const TempDir& d) {
       test::makeFifo(d / "pipe");
       test::makeLink("pipe", d / "init");
       return d / "init";
     },
     "error checking if target directory is empty: readdirent %p: not a directory"},
    {"NobodyNamedPipe",
     [](const TempDir& d) {
       // Readable by all, so the expected refusal is about the type and not about permission.
       test::makeFifo(d / "init", 0666);
       return d / "init";
     },
     "error checking if target directory is empty: readdirent %p: not a directory", true},

    // As uid 65534, against directories owned by root.
    {"NobodyEmptyDirectory", emptyDir, "", true},
    {"NobodyUnreadableDirectory",
     [](const TempDir& d) {
       // A status read needs no permission on the directory itself, so it is found; the open for
       // reading is what uid 65534 may not do.
       test::makeDir(d / "init", 0700);
       return d / "init";
     },
     "error checking if target directory is empty: open %p: permission denied", true},
    {"NobodySearchOnlyDirectory",
     [](const TempDir& d) {
       // Search without read lets names inside be reached but not listed, so the entry x stays
       // unseen and the open fails.
       test::makeDir(d / "init", 0711);
       test::writeFile(d / "init/x", "");
       return d / "init";
     },
     "error checking if target directory is empty: open %p: permission denied", true},
    // The status read fails with "permission denied", not "no such file": the open reports it.
    {"NobodyBelowUnsearchableParent",
     [](const TempDir& d) {
       test::makeDir(d / "mnt/init");
       ::chmod((d / "mnt").c_str(), 0700);
       return d / "mnt/init";
     },
     "error checking if target directory is empty: open %p: permission denied", true},
    {"NobodyMissingBelowUnsearchableParent",
     [](const TempDir& d) {
       // init does not exist, yet the text is the same as in the row before: without search
       // permission on mnt the two cannot be told apart.
       test::makeDir(d / "mnt", 0700);
       return d / "mnt/init";
     },
     "error checking if target directory is empty: open %p: permission denied", true},
    {"NobodyReadOnlyNonEmptyDirectory",
     [](const TempDir& d) {
       test::makeDir(d / "init", 0555);
       // Root may still add sub to a directory without write permission; uid 65534 may list it and
       // finds that entry.
       test::makeDir(d / "init/sub", 0755);
       return d / "init";
     },
     "target directory %p is not empty", true},
};

class TargetCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(TargetCheckTest, ValidateTargetDirGivesTheExactResultAndChangesNothing) {
  const CheckCase& c = GetParam();
  if (c.asNobody && ::geteuid() != 0) GTEST_SKIP() << "needs root to switch to uid 65534";
  TempDir dir;
  const std::string path = c.layout(dir);
  // Taken after the layout. Modification times are compared too, so even a probe file made and
  // removed again in the checked directory would show; access times are left out, since listing a
  // directory may change them.
  const auto before = test::describeTree(dir.path());
  EXPECT_EQ(checkTextInChild(path, c.asNobody), fill(c.want, path));
  EXPECT_EQ(test::describeTree(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(TargetCheck, TargetCheckTest, testing::ValuesIn(kCases), nameOf);

TEST(IsDirEmpty, EmptyDirectoryHasNoEntries) {
  TempDir dir;
  auto [empty, err] = isDirEmpty(dir.path());
  EXPECT_TRUE(empty);
  // The message reads through err just when the expectation fails, which means that it holds a
  // value.
  EXPECT_FALSE(err.has_value()) << err->text();
}

TEST(IsDirEmpty, HiddenEntryCounts) {
  TempDir dir;
  test::writeFile(dir / ".a", "");
  auto [empty, err] = isDirEmpty(dir.path());
  // Not empty is a plain answer: empty is false and there is no error. A failure gives false too,
  // so a caller has to look at both.
  EXPECT_FALSE(empty);
  EXPECT_FALSE(err.has_value()) << err->text();
}

TEST(IsDirEmpty, MissingPathIsAnOpenFailure) {
  TempDir dir;
  auto [empty, err] = isDirEmpty(dir / "missing");
  EXPECT_FALSE(empty);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "open " + dir.path() + "/missing: no such file or directory");
}

TEST(IsDirEmpty, RegularFileIsAListingFailure) {
  TempDir dir;
  test::writeFile(dir / "f", "content");
  auto [empty, err] = isDirEmpty(dir / "f");
  EXPECT_FALSE(empty);
  ASSERT_TRUE(err.has_value());
  // The same wording as in the table's rows, without the prefix about the target directory.
  EXPECT_EQ(err->text(), "readdirent " + dir.path() + "/f: not a directory");
}

TEST(IsDirEmpty, LeavesNoDescriptorOpen) {
  TempDir dir;
  test::writeFile(dir / "f", "");
  test::makeDir(dir / "d");
  auto countFds = [] {
    int n = 0;
    // F_GETFD fails on a descriptor that is not open, so this adds 1 for each open one below 1024.
    for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
    return n;
  };
  const int before = countFds();
  // Fifty rounds make a leak plain: one descriptor lost per round on a single path would raise the
  // count by 50.
  for (int i = 0; i < 50; ++i) {
    (void)isDirEmpty(dir.path());    // not empty
    (void)isDirEmpty(dir / "d");     // empty
    (void)isDirEmpty(dir / "f");     // listing fails
    (void)isDirEmpty(dir / "none");  // open fails
    (void)validateTargetDir(dir.path());
  }
  EXPECT_EQ(countFds(), before);
}

}  // namespace
}  // namespace ovx
