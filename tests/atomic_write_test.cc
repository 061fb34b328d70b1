// writeFileAtomic on real directories: exact modes, whole replacement, and no
// temporary name left behind whichever step fails.
#include "nss/atomic_write.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "support/cases.h"
#include "support/child.h"
#include "support/sandbox.h"
#include "support/syscall_gate.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

using test::PrintTo;

using namespace std::string_view_literals;

// Every name below dir, depth first, sorted, separated by spaces.
std::string listing(const std::string& dir, const std::string& rel = "") {
  // The names are collected and the directory closed before any recursion, so one directory at a
  // time is open however deep the tree is.
  std::vector<std::string> names;
  const std::string path = rel.empty() ? dir : dir + "/" + rel;
  // A directory that cannot be opened lists as empty, the same as one with nothing in it.
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // readdir gives no fixed order, and the tests compare the result with literal strings.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    std::string r = rel;
    if (!r.empty()) r += '/';
    r += n;
    if (!out.empty()) out += ' ';
    out += r;
    struct stat st {};
    // lstat does not follow links, so a link to a directory is listed as a plain name and nothing
    // behind it is entered.
    if (::lstat(joinPath({dir, r}).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // Children come right after their parent with the path from the top: a directory f holding
      // keep gives "f f/keep".
      std::string below = listing(dir, r);
      if (!below.empty()) out.append(" ").append(below);
    }
  }
  return out;
}

std::string escapeRegex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // In the replacement, $& stands for the matched character, so each special one gets a backslash
  // in front: "/tmp/a.b" becomes "/tmp/a\.b" and its dot matches only a dot.
  return std::regex_replace(s, special, R"(\$&)");
}

// Runs fn in a forked child and hands back the text it returned.
std::string inChild(const std::function<std::string()>& fn) {
  // The pipe carries the text, because memory the child writes after the fork is not seen by the
  // parent.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string s;
    // An exception must not leave this block: it would unwind into the test runner's code in the
    // forked copy. Its message becomes the report instead, and the parent's comparison then fails
    // with that text.
    try {
      s = fn();
    } catch (const std::exception& e) {
      s = std::string("exception: ") + e.what();
    }
    // write may accept only part of the text, so the loop goes on from the bytes already taken.
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(p[1], s.data() + done, s.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // whose pending output would otherwise appear twice.
    _exit(0);
  }
  ::close(p[1]);
  // The read loop ends when no write end is left open, which is why the parent closes its own
  // first. Reading comes before waitpid, since a child blocked on a full pipe would never exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// The umask belongs to the whole process, so a test that changes it has to put it back for those
// that follow. The destructor does so even when a failed ASSERT returns early.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// ---- successful writes: content byte for byte and the exact mode ----

struct WriteCase {
  const char* name;
  // A view made with the sv suffix knows its length, so a NUL inside the content counts as a byte
  // instead of ending it.
  std::string_view content;
  mode_t mode;
  mode_t umask;
};

// The masks are chosen to take bits from the requested mode. With umask 077 a file merely created
// with 0644 would end as 0600, and with 0777 one asking for 0755 would end with no bits, so the
// exact mode must survive the mask.
const WriteCase kWriteCases[] = {
    {"configText", "server-address=x\ncache-enabled=0\n"sv, 0644, 022},
    {"emptyContent", ""sv, 0644, 022},
    {"maskOwnerOnly", "data"sv, 0644, 077},
    {"maskEverything", "data"sv, 0755, 0777},
    {"privateModeWithNoMask", "secret"sv, 0600, 0},
    {"readOnlyMode", "x"sv, 0444, 022},
    {"bytesWithNulAndBreaks", "a\0b\r\n\xff\n"sv, 0640, 022},
};

class AtomicWriteModes : public testing::TestWithParam<WriteCase> {};

TEST_P(AtomicWriteModes, FileHasTheContentAndExactlyTheRequestedMode) {
  const WriteCase& c = GetParam();
  TempDir dir;
  // Declared outside the block so that the result outlives the mask, which is back to its old
  // value before the checks run.
  Result<void> r;
  {
    UmaskScope mask(c.umask);
    r = writeFileAtomic(dir / "file", c.content, c.mode);
  }
  ASSERT_TRUE(r) << r.error().text();
  struct stat st = lstatOf(dir / "file");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 includes the set-id and sticky bits, so an unexpected one fails the test too.
  EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(readFile(dir / "file"), std::string(c.content));
  EXPECT_EQ(listing(dir.path()), "file");
}

INSTANTIATE_TEST_SUITE_P(Cases, AtomicWriteModes, testing::ValuesIn(kWriteCases), nameOf);

// ---- replacement ----

TEST(AtomicWrite, ReplacesAnExistingFileAsAWholeWithoutItsOldMode) {
  TempDir dir;
  // The old content is longer and the old mode wider than the new ones, so leftover bytes or
  // permissions would show.
  writeFile(dir / "f", "old content that is longer than the new one", 0777);
  // The second hard link keeps the old inode alive after the replacement. Its content can then
  // still be read, and its number cannot be given to the new file, which the inode comparison
  // below relies on.
  ASSERT_EQ(::link((dir / "f").c_str(), (dir / "f-alias").c_str()), 0);
  const ino_t oldInode = lstatOf(dir / "f").st_ino;

  UmaskScope mask(022);
  auto r = writeFileAtomic(dir / "f", "new", 0640);
  ASSERT_TRUE(r) << r.error().text();

  struct stat st = lstatOf(dir / "f");
  EXPECT_EQ(readFile(dir / "f"), "new");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(st.st_ino, oldInode) << "written in place instead of replaced";
  // The old file itself was never opened for writing.
  EXPECT_EQ(readFile(dir / "f-alias"), "old content that is longer than the new one");
  EXPECT_EQ(lstatOf(dir / "f-alias").st_mode & 07777, 0777u);
  EXPECT_EQ(listing(dir.path()), "f f-alias");
}

TEST(AtomicWrite, AnExistingFileOfAnotherOwnerEndsOwnedByTheWriter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir dir;
  writeFile(dir / "by-root", "old", 0666);
  ASSERT_EQ(::chown((dir / "by-root").c_str(), 1234, 1234), 0);
  auto r = writeFileAtomic(dir / "by-root", "new", 0644);
  ASSERT_TRUE(r) << r.error().text();
  // A new file takes the owner of the process that made it, so 1234 disappears with the replaced
  // inode.
  EXPECT_EQ(lstatOf(dir / "by-root").st_uid, 0u);
  EXPECT_EQ(lstatOf(dir / "by-root").st_gid, ::getegid());

  // An unprivileged writer replaces a root-owned read-only file in its own directory.
  makeDir(dir / "home", 0755);
  writeFile(dir / "home/by-user", "old", 0444);
  // Only the directory changes hands; the file stays root's with mode 0444. Renaming over a name
  // needs write permission on the directory, not on the file being replaced.
  ASSERT_EQ(::chown((dir / "home").c_str(), kNobody, kNogroup), 0);
  const std::string target = dir / "home/by-user";
  int status = runAs(kNobody, kNogroup, [&] {
    ::umask(022);
    return writeFileAtomic(target, "new", 0644) ? 0 : 1;
  });
  ASSERT_EQ(status, 0);
  struct stat st = lstatOf(target);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNogroup);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(listing(dir / "home"), "by-user");
}

// ---- a link planted at the final name is replaced, never written through ----

enum class Planted { linkToFile, danglingLink, linkToDir };

struct LinkCase {
  const char* name;
  Planted planted;
};

const LinkCase kLinkCases[] = {
    {"linkToFileOutside", Planted::linkToFile},
    {"danglingLink", Planted::danglingLink},
    {"linkToDirectoryOutside", Planted::linkToDir},
};

class AtomicWriteOverLink : public testing::TestWithParam<LinkCase> {};

TEST_P(AtomicWriteOverLink, TheLinkIsReplacedAndItsTargetUntouched) {
  // The link's target lives in a second directory, so changes to it are compared separately from
  // the names left in the first.
  TempDir dir, outside;
  switch (GetParam().planted) {
    case Planted::linkToFile:
      writeFile(outside / "victim", "keep", 0600);
      makeLink(outside / "victim", dir / "f");
      break;
    case Planted::danglingLink:
      // The victim is never created here. Writing through the link would create it, and the tree
      // outside would no longer match its snapshot.
      makeLink(outside / "victim", dir / "f");
      break;
    case Planted::linkToDir:
      makeDir(outside / "victim", 0700);
      makeLink(outside / "victim", dir / "f");
      break;
  }
  const auto before = describeTree(outside.path());

  auto r = writeFileAtomic(dir / "f", "new", 0644);
  ASSERT_TRUE(r) << r.error().text();
  // lstat looks at the name itself; stat would follow a surviving link and report its target as a
  // regular file.
  struct stat st = lstatOf(dir / "f");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(dir / "f"), "new");
  EXPECT_EQ(describeTree(outside.path()), before);
  EXPECT_EQ(listing(dir.path()), "f");
}

INSTANTIATE_TEST_SUITE_P(Cases, AtomicWriteOverLink, testing::ValuesIn(kLinkCases), nameOf);

// ---- failures: the system's text, and nothing left behind ----

struct FailureCase {
  const char* name;
  const char* tmpfsOptions;  // a tmpfs mounted over the directory first; nullptr for none
  // Runs after the mount and before privileges are dropped, so it can prepare files inside the
  // tmpfs as root.
  void (*setup)(const std::string& dir);
  const char* rel;
  size_t contentSize;
  bool asNobody;
  const char* expected;  // a regular expression; {dir} stands for the directory
  const char* after;     // listing of the directory afterwards
  const char* keptF;     // what f still holds afterwards, when it existed before
};

// Each row stops the write at a different step. With nr_inodes=1 the root of the tmpfs uses the
// only inode, so the create fails. A size of 4k or 8k cannot hold 65536 bytes, so the write fails
// after the create. A directory at the final name lets everything succeed up to the rename. In the
// last two kinds the temporary file already exists and has to be removed.
const FailureCase kFailureCases[] = {
    {"missingDirectory", nullptr, nullptr, "missing/f", 10, false,
     R"(open {dir}/missing/f\.tmp-\*: no such file or directory)", "", nullptr},
    {"directoryNotWritable", nullptr, nullptr, "f", 10, true, R"(open {dir}/f\.tmp-[0-9]+: permission denied)", "",
     nullptr},
    {"noInodeLeft", "nr_inodes=1", nullptr, "f", 10, false, R"(open {dir}/f\.tmp-[0-9]+: no space left on device)", "",
     nullptr},
    {"finalNameIsADirectory", nullptr,
     [](const std::string& dir) {
       makeDir(dir + "/f", 0755);
       writeFile(dir + "/f/keep", "k");
     },
     "f", 10, false, R"(rename {dir}/f: is a directory)", "f f/keep", nullptr},
    {"diskFull", "size=4k", nullptr, "f", 65536, false, R"(write {dir}/f\.tmp-[0-9]+: no space left on device)", "",
     nullptr},
    {"diskFullOverAnExistingFile", "size=8k", [](const std::string& dir) { writeFile(dir + "/f", "old"); }, "f",
     65536, false, R"(write {dir}/f\.tmp-[0-9]+: no space left on device)", "f", "old"},
};

class AtomicWriteFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(AtomicWriteFailure, ReturnsTheSystemTextAndLeavesNoTemporaryName) {
  const FailureCase& c = GetParam();
  if ((c.tmpfsOptions || c.asNobody) && ::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string& d = dir.path();
  // In a child: the tmpfs stays private to it, and it may drop its privileges.
  const std::string report = inChild([&]() -> std::string {
    if (c.tmpfsOptions) {
      // The mount comes before the setup because it would hide whatever was put in the directory
      // earlier.
      if (auto e = mountPrivateTmpfs(d, c.tmpfsOptions); !e.empty()) return "setup: " + e;
    }
    if (c.setup) c.setup(d);
    // The group goes first: once the user id is no longer root, the process may not change its
    // group freely.
    if (c.asNobody && (::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)) return "setup: cannot drop privileges";
    ::umask(022);
    auto r = writeFileAtomic(d + "/" + c.rel, std::string(c.contentSize, 'x'), 0644);
    // Three parts separated by newlines: the outcome, the listing and what f holds. The file's
    // content comes last, so it runs to the end of the report whatever it contains.
    return (r ? "success" : r.error().text()) + "\n" + listing(d) + "\n" + (c.keptF ? readFile(d + "/f") : "");
  });
  const size_t nl1 = report.find('\n');
  // A report from a failed setup has no newline, so both positions become npos and the assertion
  // below prints it whole.
  const size_t nl2 = nl1 == std::string::npos ? nl1 : report.find('\n', nl1 + 1);
  ASSERT_NE(nl2, std::string::npos) << report;
  const std::string text = report.substr(0, nl1);
  // The directory is known only at run time, so it is put into the pattern here, escaped. For
  // /tmp/x, "open {dir}/f" becomes "open /tmp/x/f".
  const std::string pattern = std::regex_replace(c.expected, std::regex(R"(\{dir\})"), escapeRegex(d));
  // regex_match has to cover the whole text, so words added before or after the message fail as
  // well.
  EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << "got:      " << text << "\nexpected: " << pattern;
  EXPECT_EQ(report.substr(nl1 + 1, nl2 - nl1 - 1), c.after);
  if (c.keptF) {
    EXPECT_EQ(report.substr(nl2 + 1), c.keptF) << "the file being replaced must stay as it was";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AtomicWriteFailure, testing::ValuesIn(kFailureCases), nameOf);

// ---- a temporary name taken between its draw and its creation ----

// The exclusive create of the temporary file is held; while it waits, something is
// planted at that very name. The create then finds it taken: the write must go on
// under a fresh name and leave the planted entry exactly as it was.
enum class Squatter { file, linkToFileOutside, directory };

struct CollisionCase {
  const char* name;
  Squatter squatter;
};

const CollisionCase kCollisionCases[] = {
    {"File", Squatter::file},
    {"LinkToAFileOutside", Squatter::linkToFileOutside},
    {"Directory", Squatter::directory},
};

class AtomicWriteCollision : public testing::TestWithParam<CollisionCase> {};

TEST_P(AtomicWriteCollision, ATakenTemporaryNameIsLeftAloneAndAnotherDrawn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a seccomp filter without no_new_privs)";
  const CollisionCase& c = GetParam();
  TempDir dir, outside;
  writeFile(outside / "victim", "keep", 0600);
  const auto outsideBefore = describeTree(outside.path());
  // The gate's callback fills these two; the test reads them only after gate.finish().
  std::string held;
  std::vector<std::string> plantedBefore;
  const uint32_t exclusive = O_CREAT | O_EXCL;
  // Argument 2 of openat is its flags. The call is held when both O_CREAT and O_EXCL are set,
  // which picks out the exclusive create and lets ordinary opens pass.
  SyscallGate gate({.syscalls = {SYS_openat}, .args = {{2, exclusive, exclusive}}}, [&](const HeldCall& call) {
    held = call.stringArg(1).value_or("(unreadable)");
    // The expected name has no directory part, since the create is made relative to an open
    // directory. For another name nothing is planted, and the assertions on held and plantedBefore
    // fail afterwards.
    if (!std::regex_match(held, std::regex(R"(f\.tmp-[0-9]+)"))) return;
    switch (c.squatter) {
      case Squatter::file:
        writeFile(dir / held, "planted", 0640);
        break;
      case Squatter::linkToFileOutside:
        makeLink(outside / "victim", dir / held);
        break;
      case Squatter::directory:
        makeDir(dir / held, 0700);
        writeFile(dir / held + "/inside", "planted", 0600);
        break;
    }
    // Taken while the create is still held, so the snapshot has the planted entry but not yet
    // anything the write makes.
    plantedBefore = describeTree(dir.path());
  });
  const auto install = gate.installer();
  const std::string report = inChild([&]() -> std::string {
    // Installed inside the child, so the parent's own file creation in the callback does not run
    // into the filter.
    install();
    ::umask(022);
    auto r = writeFileAtomic(dir / "f", "new", 0644);
    return r ? "success" : r.error().text();
  });
  ASSERT_TRUE(gate.finish()) << "the temporary file was never created " << gate.problem();
  ASSERT_TRUE(std::regex_match(held, std::regex(R"(f\.tmp-[0-9]+)"))) << "held a create of " << held;
  ASSERT_FALSE(plantedBefore.empty());
  ASSERT_EQ(report, "success");
  EXPECT_EQ(readFile(dir / "f"), "new");
  EXPECT_EQ(lstatOf(dir / "f").st_mode & 07777, 0644u);
  // The planted entry, its name, type, mode and content, as it was planted; no other name.
  std::vector<std::string> after = describeTree(dir.path());
  // Drops the line of the finished file only. The planted name starts with "f." and not "f ", so
  // its line stays in the comparison.
  std::erase_if(after, [](const std::string& line) { return line.starts_with("f "); });
  EXPECT_EQ(after, plantedBefore);
  EXPECT_EQ(listing(dir.path()), "f " + held + (c.squatter == Squatter::directory ? " " + held + "/inside" : ""));
  EXPECT_EQ(describeTree(outside.path()), outsideBefore);
}

INSTANTIATE_TEST_SUITE_P(Collisions, AtomicWriteCollision, testing::ValuesIn(kCollisionCases),
                         nameOf);

// ---- several writes into one directory ----

TEST(AtomicWrite, RepeatedWritesOfTwoFilesLeaveOnlyTheTwoNames) {
  TempDir dir;
  // Each round replaces the files of the round before, so a temporary name left by any of the 40
  // writes would show in the listing, and the last content is number 19.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(writeFileAtomic(dir / "user-token", "token-" + std::to_string(i), 0644));
    ASSERT_TRUE(writeFileAtomic(dir / "brammock-nss.conf", "conf-" + std::to_string(i), 0644));
  }
  EXPECT_EQ(listing(dir.path()), "brammock-nss.conf user-token");
  EXPECT_EQ(readFile(dir / "user-token"), "token-19");
  EXPECT_EQ(readFile(dir / "brammock-nss.conf"), "conf-19");
}

TEST(AtomicWrite, TheAtFormWritesIntoTheOpenDirectoryNotItsPath) {
  TempDir dir;
  makeDir(dir / "nss", 0755);
  // An O_PATH descriptor serves as the base for openat and renameat but cannot be read from, so
  // the write has to manage with that much.
  int fd = ::open((dir / "nss").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The directory moves after it was opened; a path-based writer would fail or write elsewhere.
  ASSERT_EQ(::rename((dir / "nss").c_str(), (dir / "moved").c_str()), 0);
  // The path passed along no longer exists, so success shows that the descriptor decides where the
  // file goes.
  auto r = writeFileAtomicAt(fd, dir / "nss", "user-token", "tok", 0644);
  ::close(fd);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(dir / "moved/user-token"), "tok");
  EXPECT_EQ(listing(dir.path()), "moved moved/user-token");
}

}  // namespace
}  // namespace ovx::test
