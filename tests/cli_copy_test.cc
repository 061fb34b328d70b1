// The copy stage of the real program: its exact lines, full runs of every session type
// compared entry by entry with the source, and the faults that end a run (a missing
// entry, a full or read-only target, unreadable sources, data-path errors injected with
// strace) with their exact messages; refused kernel copies fall back to exact copies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "support/cases.h"
#include "support/expected_copy.h"
#include "support/output.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

using test::PrintTo;

const std::string kCopyingLine = std::string(kCopyingFromTo) + "\n";

// Owners, modes, sizes, contents and both times to the nanosecond.
constexpr DescribeOptions kEverything{.owner = true, .mtime = true, .atime = true};

ComponentList listFor(const std::string& type, bool depsOnly) {
  auto [full, deps] = buildSessionDeps(buildArch);
  return depsOnly ? deps.at(type) : full.at(type);
}

// The sample tree grown with what a real image holds: set-id and read-only entries,
// sticky and set-group-ID directories, a large file, links out of the tree, a socket and
// a device node, nameless owners and times to the nanosecond, some before 1970.
// Everything stays readable by others, so that an unprivileged run can copy it all.
void makeSourceTree(const std::string& root) {
  makeSampleTree(root);
  writeFile(root + "/langrt/bin/helper", "#!/bin/sh\n", 04755);
  makeDir(root + "/langrt/lib/extra/deep/er/still", 0755);
  writeFile(root + "/langrt/lib/extra/deep/er/still/f", "deep");
  ::chmod((root + "/langrt/lib/extra/deep").c_str(), 0555);
  makeDir(root + "/assets/shared", 0755);
  writeFile(root + "/assets/shared/cache", "c", 0666);
  ::chmod((root + "/assets/shared").c_str(), 01777);
  makeDir(root + "/web/group", 0755);
  writeFile(root + "/web/group/g", "g", 02755);
  ::chmod((root + "/web/group").c_str(), 02755);
  writeFile(root + "/web/static/bundle.js", patternContent(3 << 20, 1), 0644);
  writeFile(root + "/web/empty", "", 0604);
  makeLink("/etc/hostname", root + "/web/outside");
  makeLink("../index.html", root + "/web/static/index-link");
  writeFile(root + "/addons/theme/style.css", patternContent(70000, 2), 0444);
  ::chmod((root + "/addons/theme").c_str(), 0555);
  ::chmod((root + "/web-debugmaps").c_str(), 0555);
  // Neither is copied, and neither is mentioned.
  makeSocket(root + "/addons/ctl.sock");
  if (isRoot()) {
    if (::mknod((root + "/web/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) ADD_FAILURE() << "mknod";
    chownTree(root, 4242, 4343);
  }
  // Distinct times, deepest entries first; every third one before 1970.
  std::vector<std::string> lines = describeTree(root, {.owner = false, .mtime = false});
  long long i = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it, ++i) {
    const std::string rel = it->substr(0, it->find(' '));
    const long long sec = i % 3 == 0 ? -86400 * (i + 1) : 978307200 + 86400 * i;
    setTimes(root + "/" + rel, sec + 7, (i * 7919 + 1) % 1000000000, sec, (i * 104729 + 3) % 1000000000);
  }
}

// The source as the program will see it. Reading it moves its access times once
// (relatime); describe it twice so the times described are the ones it reads.
std::vector<std::string> settledSource(const std::string& src) {
  (void)describeTree(src, kEverything);
  return describeTree(src, kEverything);
}

// ---------------------------------------------------------------------------------
// Full runs of every session type, as root and as nobody: the exact lines, and the
// target compared with the source entry by entry.

struct SessionCase {
  const char* name;
  const char* type;
  bool depsOnly;
};

const SessionCase kSessions[] = {
    {"Sorrel", "sorrel", false}, {"Telvix", "telvix", false}, {"TelvixDepsOnly", "telvix", true},
    {"Vantor", "vantor", false}, {"Dravel", "dravel", false}, {"Freeform", "freeform", false},
};

struct SessionParam {
  SessionCase session;
  bool asRoot;
};

std::vector<SessionParam> sessionParams() {
  std::vector<SessionParam> out;
  for (const auto& s : kSessions) {
    out.push_back({s, true});
    out.push_back({s, false});
  }
  return out;
}

// Listings and failures show a case by its name, never by its bytes.
void PrintTo(const SessionParam& p, std::ostream* os) { *os << p.session.name << (p.asRoot ? "AsRoot" : "AsNobody"); }
class CliCopySessionTest : public testing::TestWithParam<SessionParam> {};

TEST_P(CliCopySessionTest, TargetMatchesTheSourceEntryByEntry) {
  if (!isRoot()) GTEST_SKIP() << "needs root (mount namespace, owners, runs as uid 65534)";
  const SessionCase& s = GetParam().session;
  const bool asRoot = GetParam().asRoot;
  TempDir src, dst;
  makeSourceTree(src.path());
  if (!asRoot) {
    ASSERT_EQ(::chown(dst.path().c_str(), kNobody, kNogroup), 0);
  }
  const auto before = settledSource(src.path());

  auto env = sessionEnv(s.type);
  if (s.depsOnly) env["OVX_DEPS_ONLY"] = "1";
  RunOptions o{.source = src.path(), .target = dst.path(), .env = env, .umask = 002};
  if (!asRoot) {
    o.uid = kNobody;
    o.gid = kNogroup;
  }
  RunResult r = runInSandbox(o);
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(shapeOf(r.out), successShape(s.depsOnly ? s.type : ""));

  const CopyRunner runner = asRoot ? CopyRunner{.umask = 002} : CopyRunner{kNobody, kNogroup, 002};
  EXPECT_EQ(differences(expectedCopy(before, listFor(s.type, s.depsOnly), runner, kEverything),
                        describeTree(dst.path(), kEverything)),
            "");
}

INSTANTIATE_TEST_SUITE_P(CliCopy, CliCopySessionTest, testing::ValuesIn(sessionParams()),
                         [](const testing::TestParamInfo<SessionParam>& i) {
                           return std::string(i.param.session.name) + (i.param.asRoot ? "AsRoot" : "AsNobody");
                         });

// ---------------------------------------------------------------------------------
// Faults: status 1, the copying line, then exactly the failure.

struct FaultCase {
  const char* name;
  std::string error;  // the last line printed
  std::function<void(const std::string& src)> prepare = nullptr;
  std::function<void(RunOptions&)> options = nullptr;
  bool asNobody = false;
  bool needsStrace = false;
  // Checks on the host target afterwards (bindDir), or on what afterRun printed.
  std::function<void(const std::string& dst, const RunResult& r)> after = nullptr;
};

// strace failing the named calls (";"-separated inject rules), on every thread; with a
// path, only the calls that touch it.
std::vector<std::string> injecting(const std::string& rules, const std::string& onlyPath = "") {
  std::vector<std::string> w = {"strace", "-f", "-qq", "-o", "/dev/null"};
  if (!onlyPath.empty()) {
    w.push_back("-P");
    w.push_back(onlyPath);
  }
  std::istringstream in(rules);
  for (std::string one; std::getline(in, one, ';');) {
    w.push_back("-e");
    w.push_back("inject=" + one);
  }
  return w;
}

// The environment of a traced run: a leak checker built into the program cannot work
// under ptrace, and would turn a good run into a failure.
std::map<std::string, std::string> tracedEnv(const std::string& type) {
  auto env = sessionEnv(type);
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  return env;
}

void makeExecutableBig(const std::string& src) {
  writeFile(src + "/bin/sorrel-session-run", patternContent(1 << 20, 3), 04755);
}

const std::string kFirstEntry = "/opt/session-components/bin/sorrel-session-run";
const std::string kFirstTarget = "/mnt/init/bin/sorrel-session-run";

void expectModeInSandbox(const RunResult& r, const std::string& want) { EXPECT_EQ(r.afterOut, want) << r.err; }

const FaultCase kFaults[] = {
    {.name = "MissingListEntry",
     .error = "error copying /opt/session-components/bin/distro-a: lstat /opt/session-components/bin/distro-a: "
              "no such file or directory",
     .prepare = [](const std::string& src) { ASSERT_EQ(::unlink((src + "/bin/distro-a").c_str()), 0); },
     .after =
         [](const std::string& dst, const RunResult&) {
           // Entries before it stay; none after it is copied.
           EXPECT_TRUE(exists(dst + "/bin/git-credential-ovx"));
           EXPECT_FALSE(exists(dst + "/bin/distro-b"));
           EXPECT_FALSE(exists(dst + "/langrt"));
         }},
    {.name = "TargetOutOfSpace",
     .error = "error copying " + kFirstEntry + ": write " + kFirstTarget + ": no space left on device",
     .prepare = makeExecutableBig,
     .options =
         [](RunOptions& o) {
           o.layout = TargetLayout::tmpfs;
           o.tmpfsOptions = "size=64k,mode=0755";
           o.afterRun = "stat -c %a " + kFirstTarget;
         },
     // Half-written: the runner's alone, never the final execute or set-id bits.
     .after = [](const std::string&, const RunResult& r) { expectModeInSandbox(r, "600\n"); }},
    {.name = "TargetOutOfInodes",
     .error = "error copying /opt/session-components/addons: mkdir /mnt/init/addons: no space left on device",
     .options =
         [](RunOptions& o) {
           o.layout = TargetLayout::tmpfs;
           o.tmpfsOptions = "nr_inodes=3,mode=0755";
           o.afterRun = "cd /mnt/init && find . | sort && cat bin/sorrel-session-run";
         },
     .after =
         [](const std::string&, const RunResult& r) {
           EXPECT_EQ(r.afterOut, ".\n./bin\n./bin/sorrel-session-run\n#!/bin/sh\necho sorrel-session-run\n");
         }},
    // A file below a list entry, in a directory the run made, is created with its final
    // mode; failing half-way, it goes back to the runner's alone all the same.
    {.name = "TargetOutOfSpaceInATree",
     .error = "error copying /opt/session-components/addons: write /mnt/init/addons/theme/big: no space left on "
              "device",
     .prepare = [](const std::string& src) { writeFile(src + "/addons/theme/big", patternContent(2 << 20, 5), 0755); },
     .options =
         [](RunOptions& o) {
           o.layout = TargetLayout::tmpfs;
           o.tmpfsOptions = "size=1m,mode=0755";
           o.afterRun = "stat -c %a /mnt/init/addons/theme/big";
         },
     .after = [](const std::string&, const RunResult& r) { expectModeInSandbox(r, "600\n"); }},
    // The same after its data: its times refused.
    {.name = "TimesRefusedInATree",
     .error = "error copying /opt/session-components/addons: utimes /mnt/init/addons/theme/package.json: "
              "input/output error",
     .options =
         [](RunOptions& o) {
           o.wrapper = injecting("utimensat:error=EIO", "/mnt/init/addons/theme/package.json");
           o.afterRun = "stat -c %a /mnt/init/addons/theme/package.json";
         },
     .needsStrace = true,
     .after = [](const std::string&, const RunResult& r) { expectModeInSandbox(r, "600\n"); }},
    // A first entry that cannot be read leaves the volume empty: the source is opened
    // before any directory is made for it, so a rerun once it is mended finds the
    // volume empty.
    {.name = "UnreadableFirstEntryAsNobody",
     .error = "error copying " + kFirstEntry + ": open " + kFirstEntry + ": permission denied",
     .prepare = [](const std::string& src) { ::chmod((src + "/bin/sorrel-session-run").c_str(), 0700); },
     .asNobody = true,
     .after = [](const std::string& dst, const RunResult&) { EXPECT_EQ(describeTree(dst), std::vector<std::string>{}); }},
    {.name = "ReadOnlyTarget",
     .error = "error copying " + kFirstEntry + ": mkdir /mnt/init/bin: read-only file system",
     .options = [](RunOptions& o) { o.targetReadOnly = true; },
     .after = [](const std::string& dst, const RunResult&) { EXPECT_FALSE(exists(dst + "/bin")); }},
    {.name = "UnreadableFileAsNobody",
     .error = "error copying /opt/session-components/addons: open "
              "/opt/session-components/addons/theme/secret: permission denied",
     .prepare =
         [](const std::string& src) {
           ::chmod((src + "/addons/theme").c_str(), 0755);
           writeFile(src + "/addons/theme/secret", "s", 0600);
           ::chmod((src + "/addons/theme").c_str(), 0555);
           ::chmod((src + "/addons").c_str(), 0555);
         },
     .asNobody = true,
     .after =
         [](const std::string& dst, const RunResult&) {
           EXPECT_EQ(lstatOf(dst + "/addons/theme").st_mode & 07777, 0555u);
           EXPECT_EQ(lstatOf(dst + "/addons").st_mode & 07777, 0555u);
           EXPECT_FALSE(exists(dst + "/addons/theme/secret"));
           EXPECT_FALSE(exists(dst + "/bin/git-credential-ovx"));
         }},
    {.name = "UnreadableDirectoryAsNobody",
     .error = "error copying /opt/session-components/addons: open /opt/session-components/addons/locked: "
              "permission denied",
     .prepare =
         [](const std::string& src) {
           makeDir(src + "/addons/locked", 0755);
           writeFile(src + "/addons/locked/inside", "i");
           ::chmod((src + "/addons/locked").c_str(), 0700);
           ::chmod((src + "/addons").c_str(), 0555);
         },
     .asNobody = true,
     .after =
         [](const std::string& dst, const RunResult&) {
           EXPECT_EQ(lstatOf(dst + "/addons/locked").st_mode & 07777, 0700u);
           EXPECT_EQ(lstatOf(dst + "/addons").st_mode & 07777, 0555u);
           EXPECT_FALSE(exists(dst + "/addons/locked/inside"));
         }},
    {.name = "CopyFileRangeNoSpace",
     .error = "error copying " + kFirstEntry + ": write " + kFirstTarget + ": no space left on device",
     .prepare = makeExecutableBig,
     .options = [](RunOptions& o) { o.wrapper = injecting("copy_file_range:error=ENOSPC"); },
     .needsStrace = true,
     .after = [](const std::string& dst,
                 const RunResult&) { EXPECT_EQ(lstatOf(dst + "/bin/sorrel-session-run").st_mode & 07777, 0600u); }},
    {.name = "CopyFileRangeIoError",
     .error = "error copying " + kFirstEntry + ": write " + kFirstTarget + ": input/output error",
     .options = [](RunOptions& o) { o.wrapper = injecting("copy_file_range:error=EIO"); },
     .needsStrace = true},
    {.name = "CopyFileRangeQuota",
     .error = "error copying " + kFirstEntry + ": write " + kFirstTarget + ": disk quota exceeded",
     .options = [](RunOptions& o) { o.wrapper = injecting("copy_file_range:error=EDQUOT"); },
     .needsStrace = true},
    // Onto a tmpfs the kernel refuses copy_file_range (EXDEV) and sendfile carries the data.
    {.name = "SendfileNoSpaceOntoTmpfs",
     .error = "error copying " + kFirstEntry + ": write " + kFirstTarget + ": no space left on device",
     .prepare = makeExecutableBig,
     .options =
         [](RunOptions& o) {
           o.layout = TargetLayout::tmpfs;
           o.wrapper = injecting("sendfile:error=ENOSPC");
           o.afterRun = "stat -c %a " + kFirstTarget;
         },
     .needsStrace = true,
     .after = [](const std::string&, const RunResult& r) { expectModeInSandbox(r, "600\n"); }},
    {.name = "SendfileIoErrorOntoTmpfs",
     .error = "error copying " + kFirstEntry + ": write " + kFirstTarget + ": input/output error",
     .options =
         [](RunOptions& o) {
           o.layout = TargetLayout::tmpfs;
           o.wrapper = injecting("sendfile:error=EIO");
         },
     .needsStrace = true},
    // Both kernel copies refused: plain writes, whose failure is reported the same way
    // (only the target file's writes fail, not the program's lines).
    {.name = "WriteNoSpaceAfterFallback",
     .error = "error copying " + kFirstEntry + ": write " + kFirstTarget + ": no space left on device",
     .options =
         [](RunOptions& o) {
           o.wrapper = injecting("copy_file_range:error=EXDEV;sendfile:error=EINVAL;write:error=ENOSPC", kFirstTarget);
         },
     .needsStrace = true},
};

class CliCopyFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(CliCopyFaultTest, EndsWithTheExactMessageAndStatus1) {
  if (!isRoot()) GTEST_SKIP() << "needs root (mount namespace, runs as uid 65534)";
  const FaultCase& c = GetParam();
  if (c.needsStrace && !haveStrace()) GTEST_SKIP() << "strace is not installed";
  TempDir src, dst;
  makeSampleTree(src.path());
  if (c.prepare) c.prepare(src.path());
  RunOptions o{.source = src.path(), .target = dst.path(), .env = sessionEnv("sorrel")};
  if (c.asNobody) {
    ASSERT_EQ(::chown(dst.path().c_str(), kNobody, kNogroup), 0);
    o.uid = kNobody;
    o.gid = kNogroup;
  }
  if (c.options) c.options(o);
  if (!o.wrapper.empty()) o.env = tracedEnv("sorrel");
  RunResult r = runInSandbox(o);
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_EQ(r.out, kCopyingLine + c.error + "\n") << r.err;
  if (c.after) c.after(dst.path(), r);
}

INSTANTIATE_TEST_SUITE_P(CliCopy, CliCopyFaultTest, testing::ValuesIn(kFaults),
                         nameOf);

// Too deep for the descriptor limit: one error line naming the directory or file that
// could not be opened, status 1, and every directory made on the way down still ends
// read-only. Under 96 descriptors the calling thread copies alone; above, workers copy
// beside it, and one thread may take the last descriptor just after another made a
// directory.
TEST(CliCopyLimits, RunningOutOfDescriptorsIsOneErrorLine) {
  if (!isRoot()) GTEST_SKIP() << "needs root (mount namespace)";
  TempDir src;
  makeSampleTree(src.path());
  std::vector<std::string> dirs;
  std::string dir = src / "addons/deep";
  for (int level = 0; level < 150; ++level, dir += "/d") {
    makeDir(dir);
    writeFile(dir + "/f", "f");
    dirs.push_back(dir);
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::chmod(it->c_str(), 0555);

  for (rlim_t nofile : {32, 33, 64, 65, 100, 128, 160, 200}) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(nofile));
    TempDir dst;
    RunResult r =
        runInSandbox({.source = src.path(), .target = dst.path(), .env = sessionEnv("sorrel"), .nofile = nofile});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex(kCopyingLine + "error copying /opt/session-components/addons: open "
                                                          "/(opt/session-components|mnt/init)/addons/deep(/d)+(/f)?: "
                                                          "too many open files\\n")))
        << r.out;
    int made = 0;
    for (std::string d = dst / "addons/deep"; exists(d); d += "/d", ++made) {
      EXPECT_EQ(lstatOf(d).st_mode & 07777, 0555u) << d << "\n" << r.out;
    }
    EXPECT_GT(made, 3);
    EXPECT_LT(made, 150);
  }
}

// ---------------------------------------------------------------------------------
// A refused kernel copy falls back to another way, never to a different file.

struct FallbackCase {
  const char* name;
  const char* inject;
};

const FallbackCase kFallbacks[] = {
    {"CrossDevice", "copy_file_range:error=EXDEV"},
    {"NotImplemented", "copy_file_range:error=ENOSYS"},
    {"NotSupported", "copy_file_range:error=EOPNOTSUPP"},
    {"Invalid", "copy_file_range:error=EINVAL"},
    {"NothingCopied", "copy_file_range:retval=0"},
    {"SendfileRefusedToo", "copy_file_range:error=EXDEV;sendfile:error=EINVAL"},
};

class CliCopyFallbackTest : public testing::TestWithParam<FallbackCase> {};

TEST_P(CliCopyFallbackTest, CopiesEveryByte) {
  if (!isRoot()) GTEST_SKIP() << "needs root (mount namespace, owners)";
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  TempDir src, dst;
  makeSourceTree(src.path());
  const auto before = settledSource(src.path());
  RunResult r = runInSandbox({.source = src.path(),
                              .target = dst.path(),
                              .env = tracedEnv("sorrel"),
                              .wrapper = injecting(GetParam().inject)});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(differences(expectedCopy(before, listFor("sorrel", false), kRootRunner, kEverything),
                        describeTree(dst.path(), kEverything)),
            "");
}

INSTANTIATE_TEST_SUITE_P(CliCopy, CliCopyFallbackTest, testing::ValuesIn(kFallbacks),
                         nameOf);

// Onto a tmpfs the kernel itself refuses copy_file_range: the target is described
// inside the sandbox and compared with the copy expected from the source.
TEST(CliCopyTmpfs, AFullRunOntoTmpfsMatchesTheSource) {
  if (!isRoot()) GTEST_SKIP() << "needs root (mount namespace, owners)";
  TempDir src;
  makeSourceTree(src.path());
  const auto before = settledSource(src.path());
  // The source holds big files and its nameless owners, or the comparison shows little.
  ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const std::string& l) {
    return l.starts_with("web/static/bundle.js f 0644 4242:4343 3145728 ");
  }));
  RunResult r = runInSandbox({.source = src.path(),
                              .layout = TargetLayout::tmpfs,
                              .tmpfsOptions = "mode=0755",
                              .env = sessionEnv("sorrel"),
                              .describeTarget = kEverything});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(differences(expectedCopy(before, listFor("sorrel", false), kRootRunner, kEverything), r.target), "")
      << r.err;
}


// ---------------------------------------------------------------------------------
// What the process may use: a low descriptor limit, one CPU, a small stack under a deep
// tree. Each run is checked against the copy oracle, or ends with one line and status 1.

// Makes levels directories "d" below dir, one inside the other, each with a file "f",
// directory by directory (the path grows past PATH_MAX).
void makeDeepChain(const std::string& dir, int levels) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << "level " << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(next, 0);
    const int f = ::openat(next, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, "f", 1), 1);
    ::close(f);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

// Runs the program with a 1 MiB stack, as a small container's limit may be.
const std::vector<std::string> kSmallStack = {"/bin/sh", "-c", "ulimit -s 1024 && exec \"$0\" \"$@\""};

struct ResourceCase {
  const char* name;
  std::vector<std::string> wrapper;
  std::optional<rlim_t> nofile;
  int deepLevels;  // a chain this deep below addons/deep; 0 for none
  bool fits;       // the copy completes; otherwise one line, running out of descriptors
};

const ResourceCase kResourceCases[] = {
    {"ThirtyTwoDescriptors", {}, 32, 0, true},
    {"OneCpu", {"taskset", "-c", "0"}, std::nullopt, 0, true},
    {"OneCpuThirtyTwoDescriptors", {"taskset", "-c", "0"}, 32, 0, true},
    // Depth costs no stack: only descriptors, two a level.
    {"ThreeThousandLevelsOnASmallStack", kSmallStack, 8192, 3000, true},
    {"ThreeThousandLevelsOutOfDescriptorsOnASmallStack", kSmallStack, 1024, 3000, false},
};

class CliCopyResourceTest : public testing::TestWithParam<ResourceCase> {};

TEST_P(CliCopyResourceTest, CopiesExactlyOrSaysWhyInOneLine) {
  if (!isRoot()) GTEST_SKIP() << "needs root (mount namespace, owners)";
  const ResourceCase& c = GetParam();
  TempDir src, dst;
  makeSourceTree(src.path());
  if (c.deepLevels > 0) {
    makeDir(src / "addons/deep");
    makeDeepChain(src / "addons/deep", c.deepLevels);
  }
  const auto before = settledSource(src.path());
  RunResult r = runInSandbox({.source = src.path(),
                              .target = dst.path(),
                              .env = sessionEnv("sorrel"),
                              .wrapper = c.wrapper,
                              .nofile = c.nofile,
                              .timeoutSeconds = 120});
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.termSignal, 0) << r.out << r.err;
  if (!c.fits) {
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(kCopyingLine + "error copying /opt/session-components/addons: "
                                                                  "open /(opt/session-components|mnt/init)/addons/"
                                                                  "deep(/d)+(/f)?: too many open files\\n")))
        << r.out.substr(0, 400);
    return;
  }
  ASSERT_EQ(r.exitStatus, 0) << r.out.substr(0, 400) << r.err;
  EXPECT_EQ(differences(expectedCopy(before, listFor("sorrel", false), kRootRunner, kEverything),
                        describeTree(dst.path(), kEverything)),
            "");
}

INSTANTIATE_TEST_SUITE_P(CliCopy, CliCopyResourceTest, testing::ValuesIn(kResourceCases),
                         nameOf);

}  // namespace
}  // namespace ovx::test
