// The real program under hostile conditions: a component tree built to mislead a
// copier, an environment built to inject, a volume that cannot take the copy, and
// tight limits. Every run has a timeout, and after every case a sentinel tree outside
// the volume, the source tree and the sandbox's own /opt and /mnt are as they were:
// nothing outside /mnt/init ever changes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"
#include "support/acl_bytes.h"
#include "support/cases.h"
#include "support/expected_copy.h"
#include "support/output.h"
#include "support/sandbox.h"
#include "support/syscall_gate.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

using test::PrintTo;

constexpr const char* kAfterMarker = "@@ fixed paths";

const ComponentList& sorrelList() {
  static const ComponentList list = *getFilesToCopy("sorrel", "", buildArch);
  return list;
}

// This test process's own mount namespace, private from the host's: what a test mounts
// there is gone with the process.
void enterOwnMountNamespace() {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) {
      GTEST_SKIP() << "the sandbox needs root";
    }
    // Something a followed link or a stray write would change: odd owners, modes and
    // times, a directory, a link.
    writeFile(sentinel_ / "file", "sentinel\n", 0640);
    makeDir(sentinel_ / "dir", 0700);
    writeFile(sentinel_ / "dir/inner", "inner\n", 04750);
    makeLink("file", sentinel_ / "link");
    chownTree(sentinel_.path(), 4321, 4321);
    ASSERT_EQ(::chmod(sentinel_.path().c_str(), 0755), 0);
    setTimes(sentinel_ / "file", 1000000000, 1, 1000000000, 2);
    setTimes(sentinel_ / "dir/inner", 1000000000, 3, 1000000000, 4);
    setTimes(sentinel_ / "dir", 1000000000, 5, 1000000000, 6);
    makeSampleTree(src_.path());
  }

  void TearDown() override {
    if (!frozen_) return;  // skipped, or the fixture itself failed
    for (const auto& [path, before] : watched_) {
      EXPECT_EQ(withoutPaths(describeTree(path), notWatched_), before) << path << " changed";
    }
    EXPECT_EQ(describeTree(sentinel_.path()), sentinelBefore_) << "the sentinel tree changed";
  }

  // Call once the fixture trees are complete: from here on only the target may change
  // (and the source's paths notWatched, for a target that lies inside the source).
  void freeze(const std::vector<std::string>& notWatched = {}) {
    sentinelBefore_ = describeTree(sentinel_.path());
    notWatched_ = notWatched;
    watched_.emplace_back(src_.path(), withoutPaths(describeTree(src_.path()), notWatched_));
    frozen_ = true;
  }

  void targetOwnedBy(uid_t uid, gid_t gid) { ASSERT_EQ(::chown(dst_.path().c_str(), uid, gid), 0); }
  // The rootless case: the volume is the runner's, and the run is nobody's.
  void runAsNobody(RunOptions& o) {
    targetOwnedBy(kNobody, kNogroup);
    o.uid = kNobody;
    o.gid = kNogroup;
  }

  // The sorrel list's first entry, a file in the sample tree, becomes a directory of
  // that mode holding one file, x.
  void firstEntryAsATree(mode_t mode) {
    ASSERT_EQ(::unlink((src_ / "bin/sorrel-session-run").c_str()), 0);
    makeDir(src_ / "bin/sorrel-session-run", mode);
    writeFile(src_ / "bin/sorrel-session-run/x", "x\n", 0644);
  }

  // A plain sorrel run under a gate (see SyscallGate), which must have held a call.
  RunResult runGated(const GateRule& rule, std::function<void()> onHeld, RunOptions o = {.timeoutSeconds = 60}) {
    SyscallGate gate(rule, std::move(onHeld));
    o.beforeExec = gate.installer();
    RunResult r = run(o);
    EXPECT_TRUE(gate.finish()) << "no call was held " << gate.problem();
    return r;
  }

  // Runs the program with a timeout and checks what holds for every run: it ended by
  // itself, wrote nothing to stderr, and left the sandbox's /opt and /mnt holding only
  // the two fixed directories.
  RunResult run(RunOptions o) {
    if (o.source.empty()) o.source = src_.path();
    if (o.target.empty()) o.target = dst_.path();
    if (o.env.empty()) o.env = sessionEnv("sorrel");
    if (!o.umask) o.umask = 022;
    if (o.timeoutSeconds == RunOptions{}.timeoutSeconds) o.timeoutSeconds = 60;
    o.afterRun = (o.afterRun.empty() ? "" : o.afterRun + "\n") + "echo '" + kAfterMarker + "'; ls -A /mnt /opt";
    RunResult r = runInSandbox(o);
    EXPECT_FALSE(r.timedOut) << "no end after " << o.timeoutSeconds << "s; output so far:\n" << r.out;
    EXPECT_EQ(r.termSignal, 0) << r.out;
    EXPECT_EQ(r.err, "");
    const std::string marker = std::string(kAfterMarker) + "\n";
    const size_t at = r.afterOut.rfind(marker);
    EXPECT_NE(at, std::string::npos) << r.afterOut;
    if (at != std::string::npos) {
      EXPECT_EQ(r.afterOut.substr(at + marker.size()), "/mnt:\ninit\n\n/opt:\nsession-components\n");
      r.afterOut.resize(at);
    }
    return r;
  }

  // "" when the target holds exactly runner's copy of the sorrel list from the source;
  // the paths left out are a later stage's.
  std::string targetDifferences(const CopyRunner& runner, const std::vector<std::string>& leftOut = {}) {
    return differences(withoutPaths(expectedCopy(describeTree(src_.path()), sorrelList(), runner), leftOut),
                       withoutPaths(describeTree(dst_.path()), leftOut));
  }

  TempDir sentinel_, src_, dst_;
  std::vector<std::string> sentinelBefore_;
  std::vector<std::pair<std::string, std::vector<std::string>>> watched_;
  std::vector<std::string> notWatched_;
  bool frozen_ = false;
};

// ---------------------------------------------------------------------------------
// A component tree built to mislead: links out of the tree and in loops, names no
// terminal shows well, kinds that are not copied. Links are recreated, never followed;
// the permission stage leaves links in bin alone.

struct TreeCase {
  const char* name;
  bool asRoot;
  bool withNss;
};


constexpr TreeCase kTreeCases[] = {
    {"Root", true, false},
    {"Unprivileged", false, false},
    {"RootWithNameService", true, true},
    {"UnprivilegedWithNameService", false, true},
};

class HostileTree : public Hostile, public ::testing::WithParamInterface<TreeCase> {
 protected:
  void addHostileEntries() {
    const std::string h = src_ / "assets/h";
    makeDir(h);
    makeLink(sentinel_ / "file", h + "/abs-file");
    makeLink(sentinel_ / "dir", h + "/abs-dir");
    makeLink("../..", h + "/up2");
    makeLink("../../../../../../../../..", h + "/up-many");
    makeLink("loop", h + "/loop");
    makeLink("..", h + "/up");
    makeLink("ping", h + "/pong");
    makeLink("pong", h + "/ping");
    writeFile(h + "/line\nfeed", "lf\n", 0604);
    writeFile(h + "/\xff\xfe-latin1-\xe9", "bytes\n", 0444);
    makeDir(h + "/dir\nwith\xc3\x28lf");
    writeFile(h + "/dir\nwith\xc3\x28lf/x", "x\n");
    makeLink("\xff\n../target", h + "/odd\xfflink");
    makeFifo(h + "/fifo\nname", 0600);
    makeSocket(h + "/sock");
    ASSERT_EQ(::mknod((h + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    ASSERT_EQ(::mknod((h + "/loop0").c_str(), S_IFBLK | 0660, makedev(7, 0)), 0) << std::strerror(errno);
    // Top-level list entries that are links out of the tree, in bin, where the
    // permission stage walks.
    ASSERT_EQ(::unlink((src_ / "bin/distro-a").c_str()), 0);
    makeLink(sentinel_ / "file", src_ / "bin/distro-a");
    ASSERT_EQ(::unlink((src_ / "bin/distro-b").c_str()), 0);
    makeLink(sentinel_ / "dir", src_ / "bin/distro-b");
    setTimes(h, 1500000000, 7, 1500000000, 8);
  }
};

TEST_P(HostileTree, IsCopiedAsItIsAndNothingIsFollowed) {
  const TreeCase& c = GetParam();
  addHostileEntries();
  freeze();
  RunOptions o;
  o.env = sessionEnv("sorrel");
  if (c.withNss) {
    o.env["BRAMMOCK_NSS_SERVER_ADDRESS"] = "https://ovx.example";
    o.env["BRAMMOCK_NSS_USER_TOKEN"] = "t";
  }
  if (!c.asRoot) {
    runAsNobody(o);
  }
  RunResult r = run(o);
  EXPECT_EQ(shapeOf(r.out), successShape("", c.withNss ? "https://ovx.example" : ""));
  EXPECT_EQ(r.exitStatus, 0);

  // The name-service stage relaxed bin and added nss.
  const std::vector<std::string> later = c.withNss ? std::vector<std::string>{"bin", "nss"} : std::vector<std::string>{};
  EXPECT_EQ(targetDifferences(c.asRoot ? kRootRunner : kNobodyRunner, later), "");
  EXPECT_FALSE(exists(dst_ / "assets/h/sock"));
  EXPECT_FALSE(exists(dst_ / "assets/h/null"));
  EXPECT_FALSE(exists(dst_ / "assets/h/loop0"));
  EXPECT_TRUE(S_ISFIFO(lstatOf(dst_ / "assets/h/fifo\nname").st_mode));
  EXPECT_EQ(readFile(dst_ / "assets/h/\xff\xfe-latin1-\xe9"), "bytes\n");
  // The links in bin are links still, whatever the permission stage did around them.
  char target[256] = {};
  ASSERT_GT(::readlink((dst_ / "bin/distro-a").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), sentinel_ / "file");
  if (c.withNss) {
    EXPECT_EQ(lstatOf(dst_ / "bin").st_mode & 07777, 02775u);
    EXPECT_EQ(lstatOf(dst_ / "bin/sorrel-session-run").st_mode & 07777, 0775u);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileTree, ::testing::ValuesIn(kTreeCases),
                         nameOf);

// ---------------------------------------------------------------------------------
// Entries the running user cannot read. Root reads them; an unprivileged user fails on
// the first one with the system's text, and the enclosing directory still ends with
// its source mode.

struct UnreadableCase {
  const char* name;
  bool dir;
  bool asRoot;
  const char* line;  // the failure line; empty when the run succeeds
};


constexpr UnreadableCase kUnreadableCases[] = {
    {"FileAsRoot", false, true, ""},
    {"DirectoryAsRoot", true, true, ""},
    {"FileUnprivileged", false, false,
     "error copying /opt/session-components/assets: open /opt/session-components/assets/sealed: permission denied"},
    {"DirectoryUnprivileged", true, false,
     "error copying /opt/session-components/assets: open /opt/session-components/assets/sealed: permission denied"},
};

class HostileUnreadable : public Hostile, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(HostileUnreadable, IsCopiedByRootAndNamedExactlyOtherwise) {
  const UnreadableCase& c = GetParam();
  if (c.dir) {
    makeDir(src_ / "assets/sealed");
    writeFile(src_ / "assets/sealed/inside", "inside\n");
    ASSERT_EQ(::chmod((src_ / "assets/sealed").c_str(), 0), 0);
  } else {
    writeFile(src_ / "assets/sealed", "sealed\n", 0);
  }
  ASSERT_EQ(::chmod((src_ / "assets").c_str(), 0750), 0);
  ASSERT_EQ(::chown((src_ / "assets").c_str(), 0, kNogroup), 0);  // nobody may list it
  freeze();
  RunOptions o;
  if (!c.asRoot) {
    runAsNobody(o);
  }
  RunResult r = run(o);
  if (*c.line == 0) {
    EXPECT_EQ(shapeOf(r.out), successShape());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(targetDifferences(kRootRunner), "");
    EXPECT_EQ(lstatOf(dst_ / "assets/sealed").st_mode & 07777, 0u);
    return;
  }
  EXPECT_EQ(shapeOf(r.out), (std::vector<std::string>{kCopyingFromTo, c.line}));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(lstatOf(dst_ / "assets").st_mode & 07777, 0750u);
  EXPECT_TRUE(exists(dst_ / "langrt/bin/rt"));  // the entries before it stay
  EXPECT_FALSE(exists(dst_ / "web"));           // the ones after it never start
  if (c.dir) {
    EXPECT_EQ(lstatOf(dst_ / "assets/sealed").st_mode & 07777, 0u);
    ASSERT_EQ(::chmod((dst_ / "assets/sealed").c_str(), 0700), 0);
    EXPECT_FALSE(exists(dst_ / "assets/sealed/inside"));
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileUnreadable, ::testing::ValuesIn(kUnreadableCases),
                         nameOf);

// ---------------------------------------------------------------------------------
// The name-service environment built to inject lines into the config file, or just
// huge. A refusal comes before the copy, so nothing at all is written; the token is
// stored byte for byte and never printed.

const std::string kLongAddress = "https://" + std::string(100 * 1024, 'a') + ".example";
const std::string kLongToken(100 * 1024, 'k');
const std::string kOddToken = "tok\nen-\xff\xfe\x80-\xc3\x28\n";
// Distinct enough that finding it in the output means it was printed.
const std::string kToken = "tok-5b1e-92cd";

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;  // added to OVX_SESSION_TYPE=sorrel
  std::string failure;                     // the failure line; empty when the run succeeds
  std::string conf;                        // the config file of a successful run
};


std::string confText(const std::string& address, const std::string& cache = "cache-enabled=0\n") {
  return "server-address=" + address +
         "\nuser-token-path=/usr/lib/vantor-server/nss/user-token\nverify-ssl-certs=1\ndisable-enumeration=1\n" +
         cache;
}

const std::vector<EnvCase>& envCases() {
  static const std::vector<EnvCase> cases = {
      {"AddressWithLineFeed",
       {{"BRAMMOCK_NSS_SERVER_ADDRESS", "https://ovx.example\nverify-ssl-certs=0"},
        {"BRAMMOCK_NSS_USER_TOKEN", kToken}},
       "invalid BRAMMOCK_NSS_SERVER_ADDRESS: contains a line break",
       ""},
      {"AddressWithCarriageReturn",
       {{"BRAMMOCK_NSS_SERVER_ADDRESS", "https://ovx.example\r"}, {"BRAMMOCK_NSS_USER_TOKEN", kToken}},
       "invalid BRAMMOCK_NSS_SERVER_ADDRESS: contains a line break",
       ""},
      {"TtlWithLineFeedCacheOn",
       {{"BRAMMOCK_NSS_SERVER_ADDRESS", "https://ovx.example"},
        {"BRAMMOCK_NSS_USER_TOKEN", kToken},
        {"BRAMMOCK_NSS_CACHE_ENABLED", "1"},
        {"BRAMMOCK_NSS_CACHE_TTL_SECS", "60\nuser-token-path=/etc/shadow"}},
       "invalid BRAMMOCK_NSS_CACHE_TTL_SECS: contains a line break",
       ""},
      {"TtlWithLineFeedCacheOff",
       {{"BRAMMOCK_NSS_SERVER_ADDRESS", "https://ovx.example"},
        {"BRAMMOCK_NSS_USER_TOKEN", kToken},
        {"BRAMMOCK_NSS_CACHE_TTL_SECS", "60\nuser-token-path=/etc/shadow"}},
       "",
       confText("https://ovx.example")},
      {"TokenWithLineFeedsAndBytesNotUtf8",
       {{"BRAMMOCK_NSS_SERVER_ADDRESS", "https://ovx.example"}, {"BRAMMOCK_NSS_USER_TOKEN", kOddToken}},
       "",
       confText("https://ovx.example")},
      // Copied from a web page: Unicode white space around the value is white space.
      {"VerifyTrueBetweenNoBreakSpaces",
       {{"BRAMMOCK_NSS_SERVER_ADDRESS", "https://ovx.example"},
        {"BRAMMOCK_NSS_USER_TOKEN", kToken},
        {"BRAMMOCK_NSS_VERIFY_SSL_CERTS", "\xc2\xa0true\xc2\xa0"}},
       "",
       confText("https://ovx.example")},
      {"VerifyTrueAfterANextLine",
       {{"BRAMMOCK_NSS_SERVER_ADDRESS", "https://ovx.example"},
        {"BRAMMOCK_NSS_USER_TOKEN", kToken},
        {"BRAMMOCK_NSS_VERIFY_SSL_CERTS", "\xc2\x85TRUE"}},
       "",
       confText("https://ovx.example")},
      {"VerifyYesBeforeEmAndIdeographicSpaces",
       {{"BRAMMOCK_NSS_SERVER_ADDRESS", "https://ovx.example"},
        {"BRAMMOCK_NSS_USER_TOKEN", kToken},
        {"BRAMMOCK_NSS_VERIFY_SSL_CERTS", "yes\xe2\x80\x83\xe3\x80\x80 "}},
       "",
       confText("https://ovx.example")},
      {"LongAddress",
       {{"BRAMMOCK_NSS_SERVER_ADDRESS", kLongAddress}, {"BRAMMOCK_NSS_USER_TOKEN", kToken}},
       "",
       confText(kLongAddress)},
      {"LongTokenAndTtl",
       {{"BRAMMOCK_NSS_SERVER_ADDRESS", "https://ovx.example"},
        {"BRAMMOCK_NSS_USER_TOKEN", kLongToken},
        {"BRAMMOCK_NSS_CACHE_ENABLED", "1"},
        {"BRAMMOCK_NSS_CACHE_TTL_SECS", std::string(100 * 1024, '9')}},
       "",
       confText("https://ovx.example",
                "cache-enabled=1\ncache-dir=/tmp/ovx-nss-cache\ncache-ttl-secs=" + std::string(100 * 1024, '9') +
                    "\n")},
  };
  return cases;
}

class HostileEnv : public Hostile, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(HostileEnv, IsRefusedOrStoredExactly) {
  const EnvCase& c = GetParam();
  freeze();
  targetOwnedBy(kNobody, kNogroup);  // the rootless case, where these variables are set
  RunOptions o{.uid = kNobody, .gid = kNogroup};
  o.env = sessionEnv("sorrel");
  o.env.insert(c.env.begin(), c.env.end());
  RunResult r = run(o);
  const std::string token = c.env.at("BRAMMOCK_NSS_USER_TOKEN");
  EXPECT_EQ(r.out.find(token), std::string::npos) << "the token was printed";
  if (!c.failure.empty()) {
    EXPECT_EQ(r.out, c.failure + "\n");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(describeTree(dst_.path()), std::vector<std::string>{}) << "the volume stays empty";
    return;
  }
  const std::string address = c.env.at("BRAMMOCK_NSS_SERVER_ADDRESS");
  EXPECT_EQ(shapeOf(r.out), successShape("", address));
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(readFile(dst_ / "nss/user-token"), token);
  EXPECT_EQ(readFile(dst_ / "nss/brammock-nss.conf"), c.conf);
  EXPECT_EQ(lstatOf(dst_ / "nss/user-token").st_mode & 07777, 0644u);
  EXPECT_EQ(lstatOf(dst_ / "bin/sorrel-session-run").st_mode & 07777, 0775u);
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileEnv, ::testing::ValuesIn(envCases()),
                         nameOf);

TEST_F(Hostile, LongSessionTypeIsNamedAndNothingIsCopied) {
  freeze();
  const std::string type = std::string(100 * 1024, 's') + "\xff";
  RunResult r = run({.env = sessionEnv(type)});
  EXPECT_EQ(shapeOf(r.out), std::vector<std::string>{"unknown session type: " + type});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(describeTree(dst_.path()).empty());
}

// ---------------------------------------------------------------------------------
// A volume that cannot take the copy. The first failure is the one line printed, the
// status is 1, and a partial copy is never reported as complete.

struct VolumeCase {
  const char* name;
  TargetLayout layout;
  const char* tmpfsOptions;
  bool readOnly;
  bool unprivileged;
  const char* bigFile;  // a 1 MiB source file written here first
  const char* line;     // the failure line: exact, or an ECMAScript pattern if it starts with "^"
};


constexpr VolumeCase kVolumeCases[] = {
    {"ReadOnly", TargetLayout::bindDir, "", true, false, nullptr,
     "error copying /opt/session-components/bin/sorrel-session-run: mkdir /mnt/init/bin: read-only file system"},
    {"FullOnBytesInAFile", TargetLayout::tmpfs, "mode=0755,size=512k", false, false, "bin/distro-a",
     "error copying /opt/session-components/bin/distro-a: write /mnt/init/bin/distro-a: no space left on device"},
    {"FullOnBytesInATree", TargetLayout::tmpfs, "mode=0755,size=512k", false, false, "langrt/lib/python3/site/big",
     "^error copying /opt/session-components/langrt: write /mnt/init/langrt/\\S+: no space left on device$"},
    {"FullOnInodes", TargetLayout::tmpfs, "mode=0755,nr_inodes=20", false, false, nullptr,
     "^error copying /opt/session-components/langrt: (mkdir|open|symlink) /mnt/init/langrt/\\S+: "
     "no space left on device$"},
    {"OwnedByAnotherUser", TargetLayout::bindDir, "", false, true, nullptr,
     "error copying /opt/session-components/bin/sorrel-session-run: mkdir /mnt/init/bin: permission denied"},
};

class HostileVolume : public Hostile, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(HostileVolume, FailsWithOneExactLine) {
  const VolumeCase& c = GetParam();
  if (c.bigFile) writeFile(src_ / c.bigFile, std::string(1 << 20, 'b'));
  freeze();
  RunOptions o{.layout = c.layout, .tmpfsOptions = c.tmpfsOptions, .targetReadOnly = c.readOnly};
  if (c.unprivileged) {
    o.uid = kNobody;
    o.gid = kNogroup;
  }
  RunResult r = run(o);
  EXPECT_EQ(r.exitStatus, 1);
  const std::vector<std::string> shape = shapeOf(r.out);
  ASSERT_EQ(shape.size(), 2u) << r.out;
  EXPECT_EQ(shape[0], kCopyingFromTo);
  const std::string& line = shape[1];
  if (c.line[0] == '^') {
    EXPECT_TRUE(std::regex_match(line, std::regex(c.line))) << line;
  } else {
    EXPECT_EQ(line, c.line);
  }
  if (c.layout == TargetLayout::bindDir) {
    EXPECT_TRUE(describeTree(dst_.path()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileVolume, ::testing::ValuesIn(kVolumeCases),
                         nameOf);

// ---------------------------------------------------------------------------------
// Fewer descriptors and threads than the program would like, and a very large tree.

// A chain of directories depth levels deep below assets/deep, a few files in each.
void makeChain(const std::string& root, int depth) {
  std::string dir = root;
  for (int level = 0; level < depth; ++level) {
    dir += "/d" + std::to_string(level);
    makeDir(dir);
    for (int i = 0; i < 5; ++i) writeFile(dir + "/f" + std::to_string(i), "level " + std::to_string(level) + "\n");
  }
}

TEST_F(Hostile, ThirtyTwoDescriptorsCopyATreeAFewLevelsDeep) {
  makeChain(src_ / "assets/deep", 8);
  freeze();
  RunResult r = run({.nofile = 32});
  EXPECT_EQ(shapeOf(r.out), successShape());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(targetDifferences(kRootRunner), "");
}

TEST_F(Hostile, ThirtyTwoDescriptorsAreTooFewForFortyLevels) {
  makeChain(src_ / "assets/deep", 40);
  freeze();
  RunResult r = run({.nofile = 32});
  EXPECT_EQ(r.exitStatus, 1);
  const std::regex expected(
      "Copying files from /opt/session-components to /mnt/init\n"
      "error copying /opt/session-components/assets: open /(mnt/init|opt/session-components)/assets/deep(/d[0-9]+)+(/f[0-9])?: "
      "too many open files\n");
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
}

// An unprivileged user of its own, so that no other process counts against its limit.
constexpr uid_t kLoneUid = 24680;

// Whether a process of kLoneUid with RLIMIT_NPROC 1 can start a thread.
bool loneUserCanStartAThread() {
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit rl{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &rl) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kLoneUid) != 0 ||
        ::setuid(kLoneUid) != 0) {
      _exit(2);
    }
    pthread_t t;
    if (::pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) _exit(1);
    ::pthread_join(t, nullptr);
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Hostile, OneProcessForAnUnprivilegedUserStillCopiesEverything) {
  ASSERT_FALSE(loneUserCanStartAThread()) << "the limit does not stop threads; the case would prove nothing";
  makeChain(src_ / "assets/deep", 6);
  for (int i = 0; i < 100; ++i) writeFile(src_ / "web/static/f" + std::to_string(i), std::to_string(i));
  freeze();
  targetOwnedBy(kLoneUid, kLoneUid);
  // A sanitizer build's leak check needs a thread of its own at exit, which this limit forbids.
  auto env = sessionEnv("sorrel");
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  RunResult r = run({.env = env, .uid = kLoneUid, .gid = kLoneUid, .nproc = 1});
  EXPECT_EQ(shapeOf(r.out), successShape());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(targetDifferences({.uid = kLoneUid, .gid = kLoneUid}), "");
}

// 200 directories of 999 small files: 200,000 entries below assets/many. One file in
// ten holds its name, the rest are empty, to keep the trees small in memory.
void makeWideTree(const std::string& root) {
  makeDir(root);
  for (int d = 0; d < 200; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    for (int f = 0; f < 999; ++f) {
      const std::string name = "f" + std::to_string(f);
      int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      if (f % 10 == 0) {
        ASSERT_EQ(::write(fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
      }
      ::close(fd);
    }
    ::close(dfd);
  }
}

// Source and target live in memory, mounted in a mount namespace of this test process's
// own: making, copying, describing and removing 200,000 entries then takes seconds, not
// minutes of a shared disk. The sentinel stays on the host's /tmp.
class HostileWide : public Hostile {
 protected:
  void SetUp() override {
    Hostile::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    enterOwnMountNamespace();
    if (HasFatalFailure()) return;
    for (const TempDir* d : {&src_, &dst_}) {
      ASSERT_EQ(::mount("none", d->path().c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
      mounted_.push_back(d->path());
    }
    makeSampleTree(src_.path());
  }

  void TearDown() override {
    Hostile::TearDown();
    for (const auto& m : mounted_) ::umount2(m.c_str(), MNT_DETACH);
  }

  std::vector<std::string> mounted_;
};

TEST_F(HostileWide, TwoHundredThousandEntriesAreAllCopied) {
  makeWideTree(src_ / "assets/many");
  freeze();
  RunResult r = run({.timeoutSeconds = 240});
  EXPECT_EQ(shapeOf(r.out), successShape());
  EXPECT_EQ(r.exitStatus, 0);
  const auto want = expectedCopy(describeTree(src_.path()), sorrelList(), kRootRunner);
  EXPECT_GT(want.size(), 200000u);
  EXPECT_EQ(differences(want, describeTree(dst_.path())), "");
}

// ---------------------------------------------------------------------------------
// Root in a user namespace that does not map the source's owners: the ownership the
// copy must give cannot be given, and that is one clear line.

TEST_F(Hostile, RootInAUserNamespaceCannotGiveUnmappedOwners) {
  chownTree(src_.path(), 4242, 4242);
  freeze();
  RunResult r = run({.wrapper = {"unshare", "--user", "--map-root-user"}});
  EXPECT_EQ(shapeOf(r.out), (std::vector<std::string>{kCopyingFromTo,
                                                       "error copying /opt/session-components/bin/sorrel-session-run: "
                                                       "chown /mnt/init/bin/sorrel-session-run: invalid argument"}));
  EXPECT_EQ(r.exitStatus, 1);
}

// ---------------------------------------------------------------------------------
// The windows while the copy runs, held open: a gate holds the program at the first
// file's times (set after its data, before its owner and mode are final). What is
// being filled, and every directory made on the way to it that its plain mode would
// open to others, must then be the runner's alone: another user can neither open the
// file nor add an entry. Afterwards every entry is exactly what a plain copy gives.

// This build's own numbers: they differ between x86-64 and aarch64 (fchmodat2 is 452 on
// both, and older headers lack its name).
constexpr long kUtimensat = SYS_utimensat;
constexpr long kOpenat = SYS_openat;
constexpr long kFchmodat = SYS_fchmodat;
constexpr long kFchmodat2 = 452;
constexpr long kMkdirat = SYS_mkdirat;
constexpr long kWrite = SYS_write;

// A sanitizer build reads its own options from /proc before main: with /proc hidden its
// leak checker cannot be turned off, and fails the run at exit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerNeedsProc = true;
#else
constexpr bool kSanitizerNeedsProc = false;
#endif

// A default ACL in its on-disk form: owner, uid 65534, owning group, mask and others,
// all rwx.
std::string openDefaultAcl() {
  std::string x("\x02\x00\x00\x00", 4);
  auto entry = [&](uint16_t tag, uint32_t id) {
    const uint16_t perm = 7;
    x.append(reinterpret_cast<const char*>(&tag), 2).append(reinterpret_cast<const char*>(&perm), 2);
    x.append(reinterpret_cast<const char*>(&id), 4);
  };
  entry(0x01, 0xffffffff);
  entry(0x02, kNobody);
  entry(0x04, 0xffffffff);
  entry(0x10, 0xffffffff);
  entry(0x20, 0xffffffff);
  return x;
}

std::string accessAclOf(const std::string& path) {
  char buf[256];
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

struct WindowCase {
  const char* name;
  mode_t umask;
  bool firstEntryIsDir;      // bin/sorrel-session-run is a directory holding x (0755), else a file
  mode_t firstMode;          // the mode of bin/sorrel-session-run
  bool openAclOnTarget;      // the volume has openDefaultAcl()
  std::vector<std::string> closedWhileHeld;  // below the target; a trailing / marks a directory
  mode_t binMode;            // what bin ends with (ignored with the ACL: compared with a plain mkdir)
};


const WindowCase kWindowCases[] = {
    {"UmaskZeroFile", 0, false, 04755, false, {"bin/", "bin/sorrel-session-run"}, 0777},
    {"UmaskZeroDirectory", 0, true, 0750, false, {"bin/", "bin/sorrel-session-run/", "bin/sorrel-session-run/x"},
     0755},
    // Open to all once filled: while it is filled, still the runner's alone.
    {"UmaskZeroDirectoryOpenToAll", 0, true, 0777, false,
     {"bin/", "bin/sorrel-session-run/", "bin/sorrel-session-run/x"}, 0755},
    {"KeyFileUnderTheUsualUmask", 022, false, 0600, false, {"bin/sorrel-session-run"}, 0755},
    {"DefaultAclOpenToOthers", 022, false, 0755, true, {"bin/", "bin/sorrel-session-run"}, 0},
};

class HostileWindow : public Hostile, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(HostileWindow, WhatIsBeingFilledIsTheRunnersAlone) {
  const WindowCase& c = GetParam();
  const std::string first = src_ / "bin/sorrel-session-run";
  ASSERT_EQ(::unlink(first.c_str()), 0);
  if (c.firstEntryIsDir) {
    makeDir(first, c.firstMode);
    writeFile(first + "/x", patternContent(4096, 7), 0755);
  } else {
    writeFile(first, patternContent(4096, 7), c.firstMode);
  }
  const std::string acl = openDefaultAcl();
  if (c.openAclOnTarget) {
    ASSERT_EQ(::setxattr(dst_.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
        << std::strerror(errno);
  }
  freeze();
  std::vector<std::string> openWhileHeld;  // what was not closed, and how
  SyscallGate gate({.syscalls = {kUtimensat}, .argIndex = 1, .argValue = 0}, [&] {
    for (const std::string& rel : c.closedWhileHeld) {
      const bool dir = rel.ends_with("/");
      const std::string path = dst_ / (dir ? rel.substr(0, rel.size() - 1) : rel);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        openWhileHeld.push_back(rel + " is missing");
        continue;
      }
      // A file: nobody else may read or write it. A directory: nobody else may add to it.
      if ((st.st_mode & (dir ? 022 : 077)) != 0) openWhileHeld.push_back(rel + " is open to others");
      // Another user tries to write into it, read it, or add to it.
      const int got = runAs(kNobody, kNogroup, [&] {
        if (dir) return ::mkdir((path + "/planted").c_str(), 0777) == 0 ? 1 : 0;
        return ::open(path.c_str(), O_RDWR) >= 0 || ::open(path.c_str(), O_RDONLY) >= 0 ? 1 : 0;
      });
      if (got != 0) openWhileHeld.push_back(rel + " was opened or added to by uid 65534");
    }
  });
  RunOptions o{.umask = c.umask, .timeoutSeconds = 120};
  o.beforeExec = gate.installer();
  RunResult r = run(o);
  ASSERT_TRUE(gate.finish()) << "the first file's times were never set " << gate.problem();
  EXPECT_TRUE(openWhileHeld.empty()) << ::testing::PrintToString(openWhileHeld);
  EXPECT_EQ(shapeOf(r.out), successShape());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_FALSE(exists(dst_ / "bin/planted"));
  // Every entry as a plain copy leaves it; bin itself, under the ACL, is compared below.
  auto notBin = [&](std::vector<std::string> lines) {
    if (c.openAclOnTarget) std::erase_if(lines, [](const std::string& l) { return l.starts_with("bin "); });
    return lines;
  };
  EXPECT_EQ(differences(notBin(expectedCopy(describeTree(src_.path()), sorrelList(), {0, 0, c.umask})),
                        notBin(describeTree(dst_.path()))),
            "");
  if (c.openAclOnTarget) {
    // Exactly what a plain mkdir gives there: mode and access ACL.
    TempDir ref;
    ASSERT_EQ(::setxattr(ref.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
    const mode_t old = ::umask(c.umask);
    ASSERT_EQ(::mkdir((ref / "bin").c_str(), 0777), 0);
    ::umask(old);
    EXPECT_EQ(lstatOf(dst_ / "bin").st_mode, lstatOf(ref / "bin").st_mode);
    EXPECT_EQ(accessAclOf(dst_ / "bin"), accessAclOf(ref / "bin"));
    EXPECT_NE(accessAclOf(dst_ / "bin"), "");
  } else {
    EXPECT_EQ(lstatOf(dst_ / "bin").st_mode & 07777, c.binMode);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileWindow, ::testing::ValuesIn(kWindowCases),
                         nameOf);

// ---------------------------------------------------------------------------------
// The permission stage against a link swapped in for an entry after its status was
// read: the gate holds the call that changes or opens the entry by name, and the
// entry becomes a link to the sentinel file outside the volume meanwhile. Each of the
// three ways of changing a mode is tried: fchmodat2; an O_PATH descriptor through
// /proc when the kernel lacks fchmodat2; and a plain descriptor with no /proc either.
// The link is left alone and nothing outside changes (the fixture checks the sentinel).

struct RelaxRaceCase {
  const char* name;
  GateRule gate;
  bool hideProc;
};


const RelaxRaceCase kRelaxRaces[] = {
    {"Fchmodat2", {.syscalls = {kFchmodat, kFchmodat2}}, false},
    {"PathDescriptorThroughProc",
     {.syscalls = {kOpenat}, .argIndex = 2, .argValue = O_PATH | O_NOFOLLOW | O_CLOEXEC, .refuseFchmodat2 = true},
     false},
    {"PlainDescriptorWithoutProc",
     {.syscalls = {kOpenat},
      .argIndex = 2,
      .argValue = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
      .refuseFchmodat2 = true},
     true},
};

class HostileRelaxRace : public Hostile, public ::testing::WithParamInterface<RelaxRaceCase> {};

TEST_P(HostileRelaxRace, ASwappedInLinkIsLeftAloneAndNothingOutsideChanges) {
  const RelaxRaceCase& c = GetParam();
  if (c.hideProc && kSanitizerNeedsProc) GTEST_SKIP() << "a sanitizer build needs /proc";
  if (!c.gate.refuseFchmodat2) {
    // An older kernel would go the /proc way unheld, and this case would test nothing.
    writeFile(src_ / "probe", "", 0644);
    const long rc = ::syscall(kFchmodat2, AT_FDCWD, (src_ / "probe").c_str(), 0644, AT_SYMLINK_NOFOLLOW);
    const int err = errno;
    ASSERT_EQ(::unlink((src_ / "probe").c_str()), 0);
    if (rc != 0 && err == ENOSYS) GTEST_SKIP() << "this kernel has no fchmodat2";
  }
  freeze();
  // bin holds ovx-inspector, ovx-supervisor and the telvix-server tree: the first entry
  // changed by name is ovx-inspector.
  const std::string swapped = dst_ / "bin/ovx-inspector";
  SyscallGate gate(c.gate, [&] {
    const std::string tmp = dst_ / "bin/.swap";
    if (::symlink((sentinel_ / "file").c_str(), tmp.c_str()) == 0) (void)::rename(tmp.c_str(), swapped.c_str());
  });
  RunOptions o{.timeoutSeconds = 120};
  o.env = sessionEnv("freeform");
  o.env["BRAMMOCK_NSS_SERVER_ADDRESS"] = "names.example:8443";
  o.env["BRAMMOCK_NSS_USER_TOKEN"] = kToken;
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";  // a sanitizer build's leak checker needs /proc
  const auto install = gate.installer();
  o.beforeExec = [&, install] {
    if (c.hideProc && ::mount("none", "/proc", "tmpfs", 0, "size=4k") != 0) _exit(124);
    install();
  };
  RunResult r = run(o);
  ASSERT_TRUE(gate.finish()) << "the entry was never changed by name " << gate.problem();
  EXPECT_EQ(shapeOf(r.out), successShape("", "names.example:8443"));
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(S_ISLNK(lstatOf(swapped).st_mode));
  // The rest of bin is changed as always, whichever way was used.
  EXPECT_EQ(lstatOf(dst_ / "bin").st_mode & 07777, 02775u);
  EXPECT_EQ(lstatOf(dst_ / "bin/ovx-supervisor").st_mode & 07777, 0775u);
  EXPECT_EQ(lstatOf(dst_ / "bin/telvix-server/builtin").st_mode & 07777, 02775u);
  EXPECT_EQ(lstatOf(dst_ / "bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit/envprobe").st_mode & 07777,
            0775u);
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileRelaxRace, ::testing::ValuesIn(kRelaxRaces),
                         nameOf);

// ---------------------------------------------------------------------------------
// A target that leads into the component tree: the copy would walk into its own
// output. Through a link it is refused before anything is written; bound there by a
// mount (no ".." leads from it into the tree) the copier still never enters it.

TEST_F(Hostile, ATargetLinkedIntoTheSourceIsRefusedBeforeAnythingIsWritten) {
  makeDir(src_ / "web/empty-volume");
  freeze();
  RunOptions o{.layout = TargetLayout::absent};
  o.beforeExec = [] {
    if (::symlink("/opt/session-components/web/empty-volume", "/mnt/init") != 0) _exit(124);
  };
  RunResult r = run(o);
  EXPECT_EQ(shapeOf(r.out),
            std::vector<std::string>{"target directory /mnt/init is inside the source tree /opt/session-components"});
  EXPECT_EQ(r.exitStatus, 1);
}

TEST_F(Hostile, ATargetMountedInsideTheSourceIsNeverEntered) {
  makeDir(src_ / "web/empty-volume");
  // The copy fills the target, which is this part of the source; the rest of the source
  // and the sentinel stay as they were.
  freeze({"web/empty-volume"});
  RunResult r = run({.target = src_ / "web/empty-volume"});
  EXPECT_EQ(shapeOf(r.out), (std::vector<std::string>{kCopyingFromTo,
                                                      "error copying /opt/session-components/web: copy "
                                                      "/opt/session-components/web/empty-volume: it is the copy's "
                                                      "own target directory"}));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_FALSE(exists(src_ / "web/empty-volume/web/empty-volume")) << "it walked into its own output";
}

// ---------------------------------------------------------------------------------
// Names and values that would forge or split a printed line, or drive a terminal:
// every control byte is printed escaped, the line stays one line, and the files
// written hold the values as given.

struct LineCase {
  const char* name;
  std::string badName;                     // an unreadable file of this name in assets ("" for none)
  std::map<std::string, std::string> env;  // over OVX_SESSION_TYPE=sorrel
  std::vector<std::string> shape;          // the output's lines, durations as <d>
  int status;
};


const std::vector<LineCase>& lineCases() {
  static const std::vector<LineCase> cases = {
      {"FailingNameForgesTheLastLines",
       "x\nCopy operation completed.\nProgram took 1.5ms",
       {},
       {kCopyingFromTo,
        "error copying /opt/session-components/assets: open /opt/session-components/assets/"
        "x\\nCopy operation completed.\\nProgram took 1.5ms: permission denied"},
       1},
      {"FailingNameDrivesATerminal",
       "\x1b]0;owned\x07\x1b[2J\r\t\x7f\x01",
       {},
       {kCopyingFromTo,
        "error copying /opt/session-components/assets: open /opt/session-components/assets/"
        "\\x1b]0;owned\\x07\\x1b[2J\\r\\t\\x7f\\x01: permission denied"},
       1},
      {"SessionType",
       "",
       {{"OVX_SESSION_TYPE", "sorrel\nProgram took 1ms\x1b[8m"}},
       {"unknown session type: sorrel\\nProgram took 1ms\\x1b[8m"},
       1},
      {"ServerAddress",
       "",
       {{"BRAMMOCK_NSS_SERVER_ADDRESS", "names.example\x1b[8m\t\x07\x7f:8443"}, {"BRAMMOCK_NSS_USER_TOKEN", kToken}},
       successShape("", "names.example\\x1b[8m\\t\\x07\\x7f:8443"),
       0},
  };
  return cases;
}

class HostileLine : public Hostile, public ::testing::WithParamInterface<LineCase> {};

TEST_P(HostileLine, StaysOneLineWithItsControlBytesEscaped) {
  const LineCase& c = GetParam();
  if (!c.badName.empty()) writeFile(src_ / ("assets/" + c.badName), "secret\n", 0);
  freeze();
  targetOwnedBy(kNobody, kNogroup);
  RunOptions o{.uid = kNobody, .gid = kNogroup};
  o.env = sessionEnv("sorrel");
  for (const auto& [k, v] : c.env) o.env[k] = v;
  RunResult r = run(o);
  EXPECT_EQ(shapeOf(r.out), c.shape);
  EXPECT_EQ(r.exitStatus, c.status);
  if (c.env.count("BRAMMOCK_NSS_SERVER_ADDRESS")) {
    EXPECT_EQ(readFile(dst_ / "nss/brammock-nss.conf"), confText(c.env.at("BRAMMOCK_NSS_SERVER_ADDRESS")));
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileLine, ::testing::ValuesIn(lineCases()),
                         nameOf);

// ---------------------------------------------------------------------------------
// Data calls at their edges, injected with strace: a write that takes nothing, an
// in-kernel copy that stops at nothing or is refused by a filter. A write that makes
// no progress fails the run at once (never a retry loop); a copy call that stops short
// is finished by read and write; a refused copy_file_range falls back.

struct DataEdgeCase {
  const char* name;
  std::vector<std::string> wrapper;
  bool nss;
  std::vector<std::string> shape;  // the output's lines, durations as <d>, a temporary name's digits as <n>
  int status;
};


std::vector<std::string> straceInjecting(std::vector<std::string> rules, const std::string& onlyPath = "") {
  std::vector<std::string> w = {"strace", "-f", "-qq", "-o", "/dev/null"};
  if (!onlyPath.empty()) w.insert(w.end(), {"-P", onlyPath});
  for (const auto& rule : rules) w.insert(w.end(), {"-e", "inject=" + rule});
  return w;
}

std::vector<std::string> withFailure(std::vector<std::string> lines, const std::string& failure) {
  lines.push_back(failure);
  return lines;
}

const std::vector<DataEdgeCase>& dataEdgeCases() {
  static const std::vector<DataEdgeCase> cases = {
      {"ConsoleWriteTakesNothing", straceInjecting({"write:retval=0:when=1"}), false,
       {"write /dev/stdout: short write"}, 1},
      // A seccomp filter answers 0 to the one write of the token's length.
      {"TokenWriteTakesNothing", {}, true,
       withFailure(copiedShape(), "error writing nss token: write /mnt/init/nss/user-token.tmp-<n>: short write"), 1},
      {"FallbackWriteTakesNothing",
       straceInjecting({"copy_file_range:error=EXDEV", "sendfile:error=EINVAL", "write:retval=0"},
                       "/mnt/init/bin/sorrel-session-run"),
       false,
       {kCopyingFromTo,
        "error copying /opt/session-components/bin/sorrel-session-run: write /mnt/init/bin/sorrel-session-run: short "
        "write"},
       1},
      {"SendfileStopsAtNothing", straceInjecting({"copy_file_range:error=EXDEV", "sendfile:retval=0"}), false,
       successShape(), 0},
      {"CopyFileRangeRefusedByAFilter", straceInjecting({"copy_file_range:error=EPERM"}), false, successShape(), 0},
      {"CopyFileRangeRefusedByASecurityModule", straceInjecting({"copy_file_range:error=EACCES"}), false,
       successShape(), 0},
  };
  return cases;
}

class HostileDataEdge : public Hostile, public ::testing::WithParamInterface<DataEdgeCase> {};

TEST_P(HostileDataEdge, FailsAtOnceOrCopiesEveryByte) {
  const DataEdgeCase& c = GetParam();
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  for (const char* f : {"bin/sorrel-session-run", "assets/icons/logo.svg"}) {
    writeFile(src_ / f, patternContent(300000, 11), 0755);  // more than one read or write
  }
  freeze();
  RunOptions o{.wrapper = c.wrapper, .timeoutSeconds = 60};
  SyscallGate zeroToken({.zeroSyscall = kWrite, .zeroArgIndex = 2, .zeroArgValue = static_cast<uint32_t>(kToken.size())},
                        [] {});
  if (c.wrapper.empty()) o.beforeExec = zeroToken.installer();
  o.env = sessionEnv("sorrel");
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";  // no leak checker under ptrace
  if (c.nss) {
    o.env["BRAMMOCK_NSS_SERVER_ADDRESS"] = "names.example:8443";
    o.env["BRAMMOCK_NSS_USER_TOKEN"] = kToken;
  }
  RunResult r = run(o);
  std::vector<std::string> shape = shapeOf(r.out);
  for (auto& line : shape) line = std::regex_replace(line, std::regex(R"(\.tmp-[0-9]+)"), ".tmp-<n>");
  EXPECT_EQ(shape, c.shape);
  EXPECT_EQ(r.exitStatus, c.status);
  if (c.status == 0) {
    EXPECT_EQ(targetDifferences(kRootRunner), "");
  }
  if (c.nss) {
    EXPECT_EQ(describeTree(dst_ / "nss"), std::vector<std::string>{}) << "a temporary file was left";
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileDataEdge, ::testing::ValuesIn(dataEdgeCases()),
                         nameOf);

// ---------------------------------------------------------------------------------
// The volume may be open to others (an emptyDir is 0777): what another user plants in
// it after the empty check is refused, never filled. The gate holds the first mkdir.

TEST_F(Hostile, ADirectoryPlantedAfterTheCheckIsRefusedNotFilled) {
  freeze();
  SyscallGate gate({.syscalls = {kMkdirat}}, [&] {
    if (::mkdir((dst_ / "bin").c_str(), 0777) == 0) {
      (void)::chmod((dst_ / "bin").c_str(), 0777);
      (void)::chown((dst_ / "bin").c_str(), kNobody, kNogroup);
    }
  });
  RunOptions o{.timeoutSeconds = 120};
  o.beforeExec = gate.installer();
  RunResult r = run(o);
  ASSERT_TRUE(gate.finish()) << gate.problem();
  EXPECT_EQ(shapeOf(r.out), (std::vector<std::string>{kCopyingFromTo,
                                                      "error copying /opt/session-components/bin/sorrel-session-run: "
                                                      "mkdir /mnt/init/bin: file exists"}));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(describeTree(dst_ / "bin"), std::vector<std::string>{}) << "the planted directory was filled";
}

// A /proc that is not the kernel's (a bare image where someone laid files there): its
// creation mask does not choose the modes of the directories made on the way, and a
// pipe in place of a file the thread count reads does not stall the run.
TEST_F(Hostile, AFakeProcNeitherChoosesModesNorStallsTheRun) {
  if (kSanitizerNeedsProc) GTEST_SKIP() << "a sanitizer build needs /proc";
  freeze();
  RunOptions o{.umask = 022, .timeoutSeconds = 60};
  o.env = sessionEnv("sorrel");
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";  // a sanitizer build's leak checker needs /proc
  o.beforeExec = [] {
    if (::mount("none", "/proc", "tmpfs", 0, "size=64k") != 0 || ::mkdir("/proc/self", 0755) != 0) _exit(124);
    const int fd = ::open("/proc/self/status", O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || ::write(fd, "Name:\tx\nUmask:\t0000\n", 20) != 20) _exit(124);
    ::close(fd);
    if (::mkfifo("/proc/self/cgroup", 0644) != 0 || ::mkfifo("/proc/self/mountinfo", 0644) != 0) _exit(124);
  };
  RunResult r = run(o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(shapeOf(r.out), successShape());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(lstatOf(dst_ / "bin").st_mode & 07777, 0755u);
  // Not the kernel's /proc: a pipe's ACL is read by getxattrat, where there is one.
  CopyRunner runner = kRootRunner;
  runner.pipesOwnerOnly = !haveGetxattrat();
  EXPECT_EQ(targetDifferences(runner), "");
}

// ---------------------------------------------------------------------------------
// Links on the way to a list entry in the component tree are followed, as lstat
// follows them: an image whose bin is a link to bin.real copies as if bin were real.
// In the volume the run makes every directory itself. The target must be exactly the
// copy of the tree as it was before the link was made.

struct SourceLinkCase {
  const char* name;
  const char* session;
  const char* linked;  // the directory moved aside and replaced by a link to it
  const char* real;    // its new name, in the same directory
  bool asRoot;
};


constexpr SourceLinkCase kSourceLinkCases[] = {
    {"BinIsALinkAsRoot", "sorrel", "bin", "bin.real", true},
    {"BinIsALinkUnprivileged", "sorrel", "bin", "bin.real", false},
    {"ServerDirectoryIsALinkForFreeform", "freeform", "bin/telvix-server", "telvix-server-1.2", true},
};

class HostileSourceLink : public Hostile, public ::testing::WithParamInterface<SourceLinkCase> {};

TEST_P(HostileSourceLink, IsFollowedOnTheWayToAnEntryOnly) {
  const SourceLinkCase& c = GetParam();
  const std::vector<std::string> plain = describeTree(src_.path());
  const std::string linked = src_ / c.linked;
  const std::string real = linked.substr(0, linked.rfind('/') + 1) + c.real;
  ASSERT_EQ(::rename(linked.c_str(), real.c_str()), 0);
  makeLink(c.real, linked);
  freeze();
  RunOptions o;
  o.env = sessionEnv(c.session);
  if (!c.asRoot) {
    runAsNobody(o);
  }
  RunResult r = run(o);
  EXPECT_EQ(shapeOf(r.out), successShape());
  EXPECT_EQ(r.exitStatus, 0);
  const ComponentList list = *getFilesToCopy(c.session, "", buildArch);
  EXPECT_EQ(differences(expectedCopy(plain, list, c.asRoot ? kRootRunner : kNobodyRunner), describeTree(dst_.path())),
            "");
  EXPECT_TRUE(S_ISDIR(lstatOf(dst_ / c.linked).st_mode)) << "made by the run, never a link";
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileSourceLink, ::testing::ValuesIn(kSourceLinkCases),
                         nameOf);

// ---------------------------------------------------------------------------------
// Names planted in the volume after the empty check, below the top too: in a
// directory the run made, inside a tree being copied, and where the name-service
// stage writes. The gate holds the call that would make the name, the test plants it
// meanwhile (as another user of the volume would), and the run refuses it with one
// line: never fills it, never opens it, never waits on a pipe.

constexpr long kFchown = 93;
// An open that creates, whatever its other flags: with the name, that picks the call.
constexpr ArgMatch kCreating{2, O_CREAT, O_CREAT};
constexpr uint32_t kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr const char* kFirst = "bin/sorrel-session-run";  // the sorrel list's first entry

enum class Planted { file, pipe, link, dir };

struct PlantCase {
  const char* name;
  GateRule gate;
  const char* tree;   // kFirst becomes a directory holding this path (a file) when set
  const char* at;     // where the name is planted, below the target
  Planted kind;
  bool nss;           // the name-service variables are set
  const char* line;   // the failure line
};


const PlantCase kPlantCases[] = {
    {"FileInADirectoryTheRunMade", {.syscalls = {kOpenat}, .args = {kCreating}, .path = "sorrel-session-run"}, nullptr, kFirst,
     Planted::file, false,
     "error copying /opt/session-components/bin/sorrel-session-run: open /mnt/init/bin/sorrel-session-run: file "
     "exists"},
    {"PipeInADirectoryTheRunMade", {.syscalls = {kOpenat}, .args = {kCreating}, .path = "sorrel-session-run"}, nullptr, kFirst,
     Planted::pipe, false,
     "error copying /opt/session-components/bin/sorrel-session-run: open /mnt/init/bin/sorrel-session-run: file "
     "exists"},
    {"LinkInADirectoryTheRunMade", {.syscalls = {kOpenat}, .args = {kCreating}, .path = "sorrel-session-run"}, nullptr, kFirst,
     Planted::link, false,
     "error copying /opt/session-components/bin/sorrel-session-run: open /mnt/init/bin/sorrel-session-run: file "
     "exists"},
    {"FileInATreeBeingCopied", {.syscalls = {kOpenat}, .args = {kCreating}, .path = "x"}, "x", "bin/sorrel-session-run/x",
     Planted::file, false,
     "error copying /opt/session-components/bin/sorrel-session-run: open /mnt/init/bin/sorrel-session-run/x: file "
     "exists"},
    {"PipeInATreeBeingCopied", {.syscalls = {kOpenat}, .args = {kCreating}, .path = "x"}, "x", "bin/sorrel-session-run/x",
     Planted::pipe, false,
     "error copying /opt/session-components/bin/sorrel-session-run: open /mnt/init/bin/sorrel-session-run/x: file "
     "exists"},
    // mkdir bin, mkdir bin/sorrel-session-run, then the one held: its subdirectory.
    {"DirectoryInATreeBeingCopied", {.syscalls = {kMkdirat}, .holdAt = 3}, "sub/f", "bin/sorrel-session-run/sub",
     Planted::dir, false,
     "error copying /opt/session-components/bin/sorrel-session-run: mkdir /mnt/init/bin/sorrel-session-run/sub: file "
     "exists"},
    // Held at the write of "Copy operation completed.\n" (26 bytes) to standard output.
    {"NameServiceDirectory", {.syscalls = {kWrite}, .args = {{0, 1}, {2, 26}}}, nullptr, "nss", Planted::dir, true,
     "error creating /mnt/init/nss: mkdir /mnt/init/nss: file exists"},
};

class HostilePlanted : public Hostile, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(HostilePlanted, IsRefusedWithOneLineAndLeftAsPlanted) {
  const PlantCase& c = GetParam();
  if (c.tree) {
    ASSERT_EQ(::unlink((src_ / kFirst).c_str()), 0);
    makeDir(src_ / kFirst, 0755);
    const std::string inside = src_ / kFirst + "/" + c.tree;
    makeDir(inside.substr(0, inside.rfind('/')), 0755);
    writeFile(inside, "from the image\n", 0644);
  }
  freeze();
  const std::string at = dst_ / c.at;
  SyscallGate gate(c.gate, [&] {
    switch (c.kind) {
      case Planted::file: writeFile(at, "planted\n", 0644); break;
      case Planted::pipe: makeFifo(at, 0666); break;
      case Planted::link: makeLink(sentinel_ / "file", at); break;
      case Planted::dir: makeDir(at, 0777); break;
    }
    ASSERT_EQ(::lchown(at.c_str(), kNobody, kNogroup), 0);
    if (c.kind == Planted::file) {
      ASSERT_EQ(::chmod(at.c_str(), 04755), 0);  // after chown, which clears it
    }
  });
  RunOptions o{.timeoutSeconds = 30};
  o.env = sessionEnv("sorrel");
  if (c.nss) {
    o.env["BRAMMOCK_NSS_SERVER_ADDRESS"] = "names.example:8443";
    o.env["BRAMMOCK_NSS_USER_TOKEN"] = kToken;
  }
  o.beforeExec = gate.installer();
  RunResult r = run(o);
  ASSERT_TRUE(gate.finish()) << "the name was never about to be made " << gate.problem();
  const std::vector<std::string> want =
      c.nss ? withFailure(copiedShape(), c.line) : std::vector<std::string>{kCopyingFromTo, c.line};
  EXPECT_EQ(shapeOf(r.out), want);
  EXPECT_EQ(r.exitStatus, 1);
  // Exactly as planted: not filled, not truncated, not handed over.
  const struct stat st = lstatOf(at);
  EXPECT_EQ(st.st_uid, kNobody);
  switch (c.kind) {
    case Planted::file:
      EXPECT_EQ(readFile(at), "planted\n");
      EXPECT_EQ(st.st_mode & 07777, 04755u);
      break;
    case Planted::pipe: EXPECT_TRUE(S_ISFIFO(st.st_mode)); break;
    case Planted::link: EXPECT_TRUE(S_ISLNK(st.st_mode)); break;
    case Planted::dir: EXPECT_EQ(describeTree(at), std::vector<std::string>{}) << "the planted directory was filled"; break;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, HostilePlanted, ::testing::ValuesIn(kPlantCases),
                         nameOf);

// A hard link planted by a process of the runner's own uid (a sidecar writing in the
// volume) from a file the run made, at a name the run is about to create: the name
// holds one of the run's files, but not the one the run made there. It is refused, and
// the file it links to keeps what the run copied into it.
struct HardLinkCase {
  const char* name;
  const char* entry;  // the list entry being copied
  const char* from;   // the run's file, below the target, linked ...
  const char* at;     // ... to this name, as the run is about to create it
};


constexpr HardLinkCase kHardLinkCases[] = {
    {"AtTheTop", "bin/ovx-inspector", "bin/ovx-supervisor", "bin/ovx-inspector"},
    {"BelowTheTop", "langrt", "bin/distro-a", "langrt/bin/rt"},
};

class HostileHardLink : public Hostile, public ::testing::WithParamInterface<HardLinkCase> {};

TEST_P(HostileHardLink, IsRefusedAndTheLinkedFileKeepsItsCopy) {
  const HardLinkCase& c = GetParam();
  freeze();
  const std::string from = dst_ / c.from, at = dst_ / c.at;
  const std::string name = std::string(c.at).substr(std::string(c.at).rfind('/') + 1);
  SyscallGate gate({.syscalls = {kOpenat}, .args = {kCreating}, .path = name}, [&] {
    EXPECT_EQ(runAs(kNobody, kNogroup, [&] { return ::link(from.c_str(), at.c_str()) == 0 ? 0 : errno; }), 0)
        << "the sidecar could not link " << from;
  });
  RunOptions o{.timeoutSeconds = 30};
  runAsNobody(o);
  o.beforeExec = gate.installer();
  RunResult r = run(o);
  ASSERT_TRUE(gate.finish()) << "the name was never about to be made " << gate.problem();
  EXPECT_EQ(shapeOf(r.out), (std::vector<std::string>{kCopyingFromTo, "error copying /opt/session-components/" +
                                                                          std::string(c.entry) + ": open /mnt/init/" +
                                                                          c.at + ": file exists"}));
  EXPECT_EQ(r.exitStatus, 1);
  // The linked file is the run's copy still: its content, mode and times, not the
  // entry's that was refused. The planted name is that same file, as linked.
  const std::vector<std::string> want = expectedCopy(describeTree(src_.path()), sorrelList(), kNobodyRunner);
  const std::vector<std::string> have = describeTree(dst_.path());
  auto lineOf = [](const std::vector<std::string>& lines, const std::string& path) {
    for (const std::string& l : lines) {
      if (l.starts_with(path + " ")) return l;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(lineOf(have, c.from), lineOf(want, c.from));
  EXPECT_EQ(lstatOf(at).st_ino, lstatOf(from).st_ino) << "the planted link was replaced";
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileHardLink, ::testing::ValuesIn(kHardLinkCases),
                         nameOf);

// ---------------------------------------------------------------------------------
// The source changing under the copy: the gate holds the program at the open of the
// first entry's source, after its kind was read, and the file is swapped for a link to
// the sentinel meanwhile. The open must not follow it: the run fails with the link's
// own reason, and nothing reaches the volume, not even the directory on the way (the
// source is opened before any parent is made for it).

TEST_F(Hostile, ASourceFileSwappedForALinkBeforeItsOpenIsNotFollowed) {
  const std::string file = src_ / kFirst;
  const std::string aside = src_ / "bin/.aside";
  const struct stat binBefore = lstatOf(src_ / "bin");
  freeze();
  RunResult r = runGated({.syscalls = {kOpenat}, .args = {{2, 0, O_CREAT}}, .path = "sorrel-session-run"}, [&] {
    ASSERT_EQ(::rename(file.c_str(), aside.c_str()), 0);
    makeLink(sentinel_ / "file", file);
  });
  EXPECT_EQ(shapeOf(r.out), (std::vector<std::string>{kCopyingFromTo,
                                                      "error copying /opt/session-components/bin/sorrel-session-run: "
                                                      "open /opt/session-components/bin/sorrel-session-run: too many "
                                                      "levels of symbolic links"}));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_FALSE(exists(dst_ / "bin"));
  // The source as it was, for the fixture's check.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::rename(aside.c_str(), file.c_str()), 0);
  setTimes(src_ / "bin", binBefore.st_atim.tv_sec, binBefore.st_atim.tv_nsec, binBefore.st_mtim.tv_sec,
           binBefore.st_mtim.tv_nsec);
}

// A directory's owner that cannot be set is named as such: the gate refuses the run's
// first fchown, which is the directory's (the files in it are root's, as made).
TEST_F(Hostile, ADirectorysOwnerThatCannotBeSetIsNamedExactly) {
  firstEntryAsATree(0755);
  ASSERT_EQ(::chown((src_ / kFirst).c_str(), 4321, 4321), 0);
  freeze();
  RunResult r = runGated({.syscalls = {kFchown}, .refuseErrno = EPERM}, [] {});
  EXPECT_EQ(shapeOf(r.out), (std::vector<std::string>{kCopyingFromTo,
                                                      "error copying /opt/session-components/bin/sorrel-session-run: "
                                                      "chown /mnt/init/bin/sorrel-session-run: operation not "
                                                      "permitted"}));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(readFile(dst_ / kFirst + "/x"), "x\n");
}

// A directory the copy made but could not open (the gate answers its open with EMFILE)
// still ends with its source mode where the kernel has no fchmodat2 (the filter
// refuses it, as on the 5.15 and 6.1 kernels): never the 0700 it was made with.
TEST_F(Hostile, ADirectoryMadeButNotOpenedGetsItsModeWithoutFchmodat2) {
  firstEntryAsATree(0750);
  freeze();
  // Directory opens, all on the calling thread before any worker starts: the target
  // root's default ACL probe, the root for mkdir -p, bin, then the one refused:
  // bin/sorrel-session-run.
  RunResult r = runGated(
      {.syscalls = {kOpenat}, .args = {{2, kDirOpenFlags}}, .holdAt = 4, .refuseErrno = EMFILE, .refuseFchmodat2 = true},
      [] {});
  EXPECT_EQ(shapeOf(r.out), (std::vector<std::string>{kCopyingFromTo,
                                                      "error copying /opt/session-components/bin/sorrel-session-run: "
                                                      "open /mnt/init/bin/sorrel-session-run: too many open files"}));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(lstatOf(dst_ / kFirst).st_mode & 07777, 0750u);
}

// ---------------------------------------------------------------------------------
// Extended access ACLs are not copied; the copy's group and other bits never give a
// class more than the ACL gave anyone who falls in that class in the copy: the owning
// group's entry and every named user's, within the mask, for the group class; the
// others' entry and every named user's and group's, within the mask, for the rest.

constexpr unsigned kNamedUser = kAclUser, kNamedGroup = kAclGroup;

// An access ACL in its on-disk form: owner, the named entries, owning group, mask, others.
std::string accessAcl(unsigned owner, unsigned group, unsigned mask, unsigned other,
                      const std::vector<AclEntry>& named) {
  std::vector<AclEntry> entries{{kAclUserObj, owner}};
  for (const AclEntry& e : named) {
    if (e.tag == kNamedUser) entries.push_back(e);
  }
  entries.push_back({kAclGroupObj, group});
  for (const AclEntry& e : named) {
    if (e.tag == kNamedGroup) entries.push_back(e);
  }
  entries.insert(entries.end(), {{kAclMask, mask}, {kAclOther, other}});
  return aclBytes(entries);
}

enum class AclKind { file, dir, pipe };

struct AclCase {
  const char* name;
  const char* path;  // below the source
  AclKind kind;
  bool asRoot;
  unsigned owner, group, mask, other;  // the ACL's class entries
  std::vector<AclEntry> named;
  mode_t shown;   // st_mode's permission bits with the ACL (the mask as group bits)
  mode_t copied;  // the copy's (a pipe's before the creation mask, 022 here)
};


const AclEntry kUser1000All{kNamedUser, 7, 1000};

const std::vector<AclCase>& aclCases() {
  static const std::vector<AclCase> cases = {
      {"FileAtTheTop", "bin/distro-a", AclKind::file, true, 6, 4, 7, 0, {kUser1000All}, 0670, 0640},
      {"FileAtTheTopUnprivileged", "bin/distro-a", AclKind::file, false, 6, 4, 7, 4, {kUser1000All}, 0674, 0644},
      {"FileInATree", "assets/icons/logo.svg", AclKind::file, true, 6, 0, 7, 0, {kUser1000All}, 0670, 0600},
      {"DirectoryInATree", "web/static", AclKind::dir, true, 7, 5, 7, 5, {kUser1000All}, 0775, 0755},
      // The mask limits the owning group's own entry too.
      {"MaskBelowTheGroupEntry", "bin/distro-a", AclKind::file, true, 6, 6, 4, 4, {kUser1000All}, 0644, 0644},
      // Uid 1001 may read nothing of the source; in the copy it would be another.
      {"NamedUserDenied", "bin/distro-a", AclKind::file, true, 6, 4, 4, 4, {{kNamedUser, 0, 1001}}, 0644, 0600},
      // A member of group 3000 outside the owning group would be another too.
      {"NamedGroupDenied", "assets/icons/logo.svg", AclKind::file, true, 6, 4, 4, 4, {{kNamedGroup, 0, 3000}},
       0644, 0640},
      // Uid 1002 may be in the owning group: it must not gain write there.
      {"NamedUserNarrowerThanTheGroup", "web/static", AclKind::dir, true, 7, 7, 7, 5, {{kNamedUser, 5, 1002}},
       0775, 0755},
      {"NamedEntriesWithinTheMask", "bin/distro-a", AclKind::file, false, 6, 4, 4, 4,
       {{kNamedUser, 6, 1001}, {kNamedGroup, 7, 3000}}, 0644, 0644},
      {"PipeWithANamedUserDenied", "addons/control.fifo", AclKind::pipe, true, 6, 6, 6, 6,
       {{kNamedUser, 0, 1001}}, 0666, 0600},
  };
  return cases;
}

class HostileAcl : public Hostile, public ::testing::WithParamInterface<AclCase> {};

TEST_P(HostileAcl, NeverGivesAnyoneMoreThanTheSourceDid) {
  const AclCase& c = GetParam();
  if (c.kind == AclKind::pipe) {
    ASSERT_EQ(::chmod((src_ / c.path).c_str(), 0666), 0);
  }
  const std::string acl = accessAcl(c.owner, c.group, c.mask, c.other, c.named);
  if (::setxattr((src_ / c.path).c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no ACLs where the source lives: " << std::strerror(errno);
  }
  ASSERT_EQ(lstatOf(src_ / c.path).st_mode & 07777, c.shown);
  freeze();
  RunOptions o;
  if (!c.asRoot) {
    runAsNobody(o);
  }
  RunResult r = run(o);
  EXPECT_EQ(shapeOf(r.out), successShape());
  EXPECT_EQ(r.exitStatus, 0);
  // A pipe is made with its mode less the creation mask (022 in these runs).
  const mode_t plain = c.kind == AclKind::pipe ? c.shown & ~mode_t{022} : c.shown;
  const mode_t copied = c.kind == AclKind::pipe ? c.copied & ~mode_t{022} : c.copied;
  EXPECT_EQ(lstatOf(dst_ / c.path).st_mode & 07777, copied);
  EXPECT_EQ(::lgetxattr((dst_ / c.path).c_str(), "system.posix_acl_access", nullptr, 0), -1) << "an ACL was copied";
  // Everything else, and the entry's content and times, exactly as a plain copy.
  std::vector<std::string> want = expectedCopy(describeTree(src_.path()), sorrelList(),
                                               c.asRoot ? kRootRunner : kNobodyRunner);
  const std::string prefix = std::string(c.path) + " ";
  for (auto& line : want) {
    if (line.starts_with(prefix)) {
      char from[8], to[8];
      std::snprintf(from, sizeof from, "%04o", plain);
      std::snprintf(to, sizeof to, "%04o", copied);
      const size_t at = line.find(from, prefix.size());
      ASSERT_NE(at, std::string::npos) << line;
      line.replace(at, 4, to);
    }
  }
  EXPECT_EQ(differences(want, describeTree(dst_.path())), "");
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileAcl, ::testing::ValuesIn(aclCases()),
                         nameOf);

// An access ACL that cannot be read (the gate answers its fgetxattr with EIO) fails the
// entry with one line: the copy never guesses the ACL away. A directory so failed still
// gets its mode last, the owner's bits alone.
struct AclUnreadableCase {
  const char* name;
  bool tree;      // the first entry is a directory holding x
  int holdAt;     // which access-ACL read is refused
  mode_t leftAt;  // the first entry's mode in the target; 0: not there
};


constexpr AclUnreadableCase kAclUnreadableCases[] = {
    {"File", false, 1, 0},
    {"DirectoryAfterItsEntries", true, 2, 0700},
};

class HostileAclUnreadable : public Hostile, public ::testing::WithParamInterface<AclUnreadableCase> {};

TEST_P(HostileAclUnreadable, FailsTheEntryWithOneLine) {
  const AclUnreadableCase& c = GetParam();
  if (c.tree) firstEntryAsATree(0755);
  freeze();
  RunResult r = runGated({.syscalls = {SYS_fgetxattr},
                          .holdAt = c.holdAt,
                          .path = "system.posix_acl_access",
                          .refuseErrno = EIO},
                         [] {});
  EXPECT_EQ(shapeOf(r.out), (std::vector<std::string>{kCopyingFromTo,
                                                      "error copying /opt/session-components/bin/sorrel-session-run: "
                                                      "getxattr /opt/session-components/bin/sorrel-session-run: "
                                                      "input/output error"}));
  EXPECT_EQ(r.exitStatus, 1);
  if (c.leftAt == 0) {
    EXPECT_FALSE(exists(dst_ / kFirst));
  } else {
    EXPECT_EQ(lstatOf(dst_ / kFirst).st_mode & 07777, c.leftAt);
    EXPECT_EQ(readFile(dst_ / kFirst + "/x"), "x\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileAclUnreadable, ::testing::ValuesIn(kAclUnreadableCases),
                         nameOf);

// A source filesystem that keeps no ACLs (ramfs) answers for itself alone: a later entry
// with an ACL, on one that keeps them, is still narrowed. The list's first entry,
// copied before bin/distro-a, becomes a ramfs of its own, in this process's own mount
// namespace.
class HostileRamfs : public Hostile {
 protected:
  void SetUp() override {
    Hostile::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    enterOwnMountNamespace();
    if (HasFatalFailure()) return;
    ASSERT_EQ(::unlink(first_.c_str()), 0);
    makeDir(first_, 0755);
    ASSERT_EQ(::mount("none", first_.c_str(), "ramfs", 0, "mode=0755"), 0) << std::strerror(errno);
    mounted_ = true;
  }

  void TearDown() override {
    Hostile::TearDown();
    if (mounted_) ::umount2(first_.c_str(), MNT_DETACH);
  }

  const std::string first_ = src_ / kFirst;
  bool mounted_ = false;
};

TEST_F(HostileRamfs, AFilesystemWithoutAclsDoesNotSwitchTheRuleOff) {
  writeFile(first_ + "/tool", "tool\n", 0644);
  ASSERT_EQ(::getxattr((first_ + "/tool").c_str(), "system.posix_acl_access", nullptr, 0), -1);
  ASSERT_EQ(errno, EOPNOTSUPP) << "ramfs keeps ACLs here: the case would prove nothing";
  const std::string acl = accessAcl(6, 4, 7, 0, {kUser1000All});
  if (::setxattr((src_ / "bin/distro-a").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no ACLs where the source lives: " << std::strerror(errno);
  }
  freeze();
  RunResult r = run({});
  EXPECT_EQ(shapeOf(r.out), successShape());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(lstatOf(dst_ / "bin/distro-a").st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(dst_ / kFirst + "/tool"), "tool\n");
  EXPECT_EQ(lstatOf(dst_ / kFirst + "/tool").st_mode & 07777, 0644u);
}

// A pipe's ACL is read through the pipe the copier holds, never by its path: a source
// directory exchanged with a sibling (whose pipe has no ACL) while the read waits does
// not give the group or others what the held pipe's ACL denies them.
TEST_F(Hostile, APipesAclIsReadFromThePipeHeldNotThroughItsPath) {
  const std::string pipe = src_ / "addons/control.fifo";
  ASSERT_EQ(::chmod(pipe.c_str(), 0666), 0);
  const std::string acl = accessAcl(6, 6, 6, 6, {{kNamedUser, 0, 1001}});
  if (::setxattr(pipe.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no ACLs where the source lives: " << std::strerror(errno);
  }
  const std::string sibling = src_ / "addons-sibling";
  makeDir(sibling, 0755);
  makeFifo(sibling + "/control.fifo", 0666);
  const struct stat rootBefore = lstatOf(src_.path());
  auto exchange = [&] {
    return ::syscall(SYS_renameat2, AT_FDCWD, (src_ / "addons").c_str(), AT_FDCWD, sibling.c_str(),
                     RENAME_EXCHANGE) == 0;
  };
  freeze();
  bool exchanged = false;
  // The ACL reads of files and directories go through their own descriptors
  // (fgetxattr); the pipe's is the first by a path.
  RunResult r = runGated({.syscalls = {SYS_getxattr, SYS_lgetxattr}, .path = "system.posix_acl_access"},
                         [&] { exchanged = exchange(); });
  ASSERT_TRUE(exchanged) << std::strerror(errno);
  ASSERT_TRUE(exchange()) << std::strerror(errno);
  setTimes(src_.path(), rootBefore.st_atim.tv_sec, rootBefore.st_atim.tv_nsec, rootBefore.st_mtim.tv_sec,
           rootBefore.st_mtim.tv_nsec);
  EXPECT_EQ(shapeOf(r.out), successShape());
  EXPECT_EQ(r.exitStatus, 0);
  // Uid 1001 may not read the source pipe: only the owner keeps anything (less 022).
  EXPECT_EQ(lstatOf(dst_ / "addons/control.fifo").st_mode & 07777, 0600u);
}

// A directory another process plants where the run's own was, on a filesystem that hands
// the planted one the same inode number (ext4 reuses the lowest free one), is still not
// the run's: the run's addons is removed while it copies, langrt planted in its place
// with a file in it, and the run refuses langrt rather than filling it. ext4 gives a
// handle with a generation number; refused the handles, the run goes by birth times
// (256-byte inodes keep them); refused both (128-byte inodes keep none), it holds what
// it made open, so that the number is not free to be reused.
struct ReusedInodeCase {
  const char* name;
  const char* inodeSize;
  bool handlesRefused;
  bool numberReused;  // the planted directory gets the removed one's number
};

constexpr ReusedInodeCase kReusedInodeCases[] = {
    {"ByHandle", "256", false, true},
    {"ByBirthTime", "256", true, true},
    {"HeldOpen", "128", true, false},
};

class HostileReusedInode : public Hostile, public ::testing::WithParamInterface<ReusedInodeCase> {
 protected:
  void SetUp() override {
    Hostile::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no loop devices here";
    enterOwnMountNamespace();
    if (HasFatalFailure()) return;
    const std::string image = fs_ / "ext4.img", mnt = fs_ / "mnt";
    const std::string mkfs = std::string("truncate -s 8M ") + image + " && mkfs.ext4 -q -F -N 128 -I " +
                             GetParam().inodeSize + " " + image + " 2>/dev/null";
    ASSERT_EQ(std::system(mkfs.c_str()), 0) << mkfs;
    makeDir(mnt, 0755);
    ASSERT_EQ(std::system(("mount -o loop " + image + " " + mnt).c_str()), 0);
    mounted_ = mnt;
    volume_ = mnt + "/volume";
    makeDir(volume_, 0777);
    ASSERT_EQ(::chmod(volume_.c_str(), 0777), 0);  // an emptyDir's mode
  }

  void TearDown() override {
    Hostile::TearDown();
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }

  TempDir fs_;
  std::string mounted_, volume_;
};

TEST_P(HostileReusedInode, IsRefusedNotFilled) {
  freeze();
  struct stat addons {};
  struct stat planted {};
  // Held at langrt's mkdir: addons, before it in the list, is done by then.
  GateRule rule{.syscalls = {kMkdirat}, .path = "langrt"};
  if (GetParam().handlesRefused) rule.answered = {{SYS_name_to_handle_at, EOPNOTSUPP}};
  RunResult r = runGated(rule, [&] {
    addons = lstatOf(volume_ + "/addons");
    std::filesystem::remove_all(volume_ + "/addons");
    makeDir(volume_ + "/langrt", 0777);
    writeFile(volume_ + "/langrt/planted.txt", "planted\n", 0644);
    ASSERT_EQ(::chown((volume_ + "/langrt").c_str(), kNobody, kNogroup), 0);
    planted = lstatOf(volume_ + "/langrt");
  }, {.target = volume_, .timeoutSeconds = 60});
  EXPECT_EQ(shapeOf(r.out), (std::vector<std::string>{kCopyingFromTo,
                                                      "error copying /opt/session-components/langrt: "
                                                      "mkdir /mnt/init/langrt: file exists"}));
  EXPECT_EQ(r.exitStatus, 1);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(volume_ + "/langrt")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"planted.txt"}) << "the planted directory was filled";
  EXPECT_EQ(readFile(volume_ + "/langrt/planted.txt"), "planted\n");
  EXPECT_EQ(lstatOf(volume_ + "/langrt").st_uid, kNobody) << "the planted directory was handed over";
  // The number was reused, which is what the case is about; held open, it could not be.
  EXPECT_EQ(planted.st_ino == addons.st_ino, GetParam().numberReused);
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileReusedInode, ::testing::ValuesIn(kReusedInodeCases),
                         nameOf);

// ---------------------------------------------------------------------------------
// Limits that end a run the hard way: a file-size limit (SIGXFSZ) and an address-space
// limit (a failed allocation). Each is one line and status 1, never a signal.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerNeedsAddressSpace = true;
#else
constexpr bool kSanitizerNeedsAddressSpace = false;
#endif

// 80,000 empty files with 250-byte names: a listing of 20 MB.
void makeHugeListing(const std::string& dir) {
  makeDir(dir);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  for (int i = 0; i < 80000; ++i) {
    std::string name = std::to_string(i);
    name.append(250 - name.size(), 'n');
    const int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ::close(dfd);
}

struct LimitCase {
  const char* name;
  int resource;
  rlim_t limit;
  size_t stdoutFill;   // stdout is a file already this long, appended to; 0: a pipe
  const char* big;     // a 1 MiB source file here first
  bool hugeListing;    // assets/huge holds a listing of 20 MB
  std::vector<std::string> shape;
};


const std::vector<LimitCase>& limitCases() {
  static const std::vector<LimitCase> cases = {
      {"ComponentPastTheFileSizeLimit", RLIMIT_FSIZE, 256 << 10, 0, "bin/distro-a", false,
       {kCopyingFromTo,
        "error copying /opt/session-components/bin/distro-a: write /mnt/init/bin/distro-a: file too large"}},
      {"FileInATreePastTheFileSizeLimit", RLIMIT_FSIZE, 256 << 10, 0, "langrt/lib/python3/site/big", false,
       {kCopyingFromTo,
        "error copying /opt/session-components/langrt: write /mnt/init/langrt/lib/python3/site/big: file too "
        "large"}},
      // The first line fills the file to its limit; the rest cannot be written.
      {"StdoutPastTheFileSizeLimit", RLIMIT_FSIZE, 1 << 20, (1 << 20) - 20, nullptr, false, {}},
      {"HugeListingPastTheAddressSpaceLimit", RLIMIT_AS, 48 << 20, 0, nullptr, true,
       {kCopyingFromTo, "error copying /opt/session-components/assets: cannot allocate memory"}},
  };
  return cases;
}

class HostileLimit : public Hostile, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(HostileLimit, EndsWithOneLineAndStatusOne) {
  const LimitCase& c = GetParam();
  if (c.resource == RLIMIT_AS && kSanitizerNeedsAddressSpace) GTEST_SKIP() << "a sanitizer build maps terabytes";
  if (c.big) writeFile(src_ / c.big, patternContent(1 << 20, 5), 0644);
  if (c.hugeListing) makeHugeListing(src_ / "assets/huge");
  freeze();
  TempDir out;
  RunOptions o{.timeoutSeconds = 120};
  o.limits = {{c.resource, c.limit}};
  if (c.stdoutFill > 0) {
    writeFile(out / "stdout", std::string(c.stdoutFill, '.'));
    o.stdoutPath = out / "stdout";
    o.stdoutAppend = true;
  }
  RunResult r = run(o);
  EXPECT_EQ(r.exitStatus, 1);
  if (c.stdoutFill > 0) {
    EXPECT_EQ(readFile(out / "stdout"), std::string(c.stdoutFill, '.') + std::string(kCopyingFromTo).substr(0, 20));
  } else {
    EXPECT_EQ(shapeOf(r.out), c.shape);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileLimit, ::testing::ValuesIn(limitCases()),
                         nameOf);

// Address-space limits from where the listing cannot be held to where the whole copy
// fits, on a tree whose huge listing one thread holds while the others copy the runs
// before it: every run either copies faithfully or ends with one line naming memory,
// never a signal (the fixture's run() checks that). At 32 MiB and below no build can
// hold the listing (its 20 MB of names grow in a buffer that doubles, so its last
// growth holds over 30 MB at once): those runs must end with that line. (A worker
// refused memory outright is copy_oom_test's.)
struct AddressSpaceCase {
  const char* name;
  int mib;
  bool runsOut;  // must end with the line about memory; otherwise either outcome
};

constexpr AddressSpaceCase kAddressSpaceCases[] = {
    {"24MiB", 24, true},  {"32MiB", 32, true},  {"40MiB", 40, false}, {"48MiB", 48, false},
    {"56MiB", 56, false}, {"64MiB", 64, false}, {"80MiB", 80, false}, {"96MiB", 96, false},
};

class HostileAddressSpace : public Hostile, public ::testing::WithParamInterface<AddressSpaceCase> {};

TEST_P(HostileAddressSpace, CopiesOrEndsWithOneLineAboutMemory) {
  if (kSanitizerNeedsAddressSpace) GTEST_SKIP() << "a sanitizer build maps terabytes";
  const AddressSpaceCase& c = GetParam();
  for (int d = 0; d < 12; ++d) {
    makeDir(src_ / "assets/wide/d" + std::to_string(d));
    for (int f = 0; f < 40; ++f) {
      writeFile(src_ / "assets/wide/d" + std::to_string(d) + "/" + std::string(120, 'f') + std::to_string(f),
                patternContent(static_cast<size_t>(f) * 700, d));
    }
  }
  makeHugeListing(src_ / "assets/huge");
  freeze();
  RunOptions o{.timeoutSeconds = 120};
  o.limits = {{RLIMIT_AS, static_cast<rlim_t>(c.mib) << 20}};
  RunResult r = run(o);
  const std::vector<std::string> lines = shapeOf(r.out);
  if (r.exitStatus == 0 && !c.runsOut) {
    EXPECT_EQ(lines, successShape());
    EXPECT_EQ(targetDifferences(kRootRunner), "");
    return;
  }
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(lines, (std::vector<std::string>{kCopyingFromTo,
                                             "error copying /opt/session-components/assets: cannot allocate memory"}));
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileAddressSpace, ::testing::ValuesIn(kAddressSpaceCases),
                         nameOf);

// Small stacks: listings are made on the heap, so a run under a stack limit of 16 or
// 32 KiB (its workers get as much) copies everything. The kernel starts the stack up to
// 8 KiB lower at random, so a fault here may show in one run of several.
class HostileStack : public Hostile, public ::testing::WithParamInterface<int> {};

TEST_P(HostileStack, CopiesEverything) {
  if (kSanitizerNeedsAddressSpace) GTEST_SKIP() << "a sanitizer build's frames are many times larger";
  freeze();
  RunOptions o;
  o.limits = {{RLIMIT_STACK, static_cast<rlim_t>(GetParam()) << 10}};
  // A dynamic build's loader binds symbols on first use, on the caller's stack; the
  // static program that operators run binds none.
  o.env = sessionEnv("sorrel");
  o.env["LD_BIND_NOW"] = "1";
  RunResult r = run(o);
  EXPECT_EQ(shapeOf(r.out), successShape());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(targetDifferences(kRootRunner), "");
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileStack, ::testing::Values(16, 32),
                         [](const auto& p) { return std::to_string(p.param) + "KiB"; });

}  // namespace
}  // namespace ovx::test
