// The CPU quota: cgroup files parsed strictly, anything malformed refused; and read from
// fixture trees laid out like /proc and /sys, as root and as nobody, a deep cgroup path
// included.
#include "volume/cgroup_quota.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/cases.h"
#include "support/child.h"
#include "support/sandbox.h"
#include "support/tree.h"
#include "volume/copy_plan.h"

namespace ovx {

// Checks how a CPU quota is obtained: parseCpuMax is given text directly, readCpuBudget a root
// directory holding cgroup and mount files. Both halves run from a table whose cases pair an input
// with the quota wanted, and a single parameterized body compares the two. For the second half,
// small builders return lists of relative paths and contents, which the test body writes below a
// temporary directory before reading. An empty optional stands both for no limit and for refused
// input, so a case cannot tell those two apart.
void PrintTo(const CpuQuota& q, std::ostream* os) { *os << q.quotaUs << "/" << q.periodUs; }

namespace test {
namespace {

using test::PrintTo;

// ---------------------------------------------------------------------------------
// cpu.max, parsed strictly.

struct ParseCase {
  const char* name;
  // A std::string, not a C string, so that a case can hold a NUL byte: "Binary" passes its length,
  // 11, because the text would otherwise end after "15".
  std::string text;
  std::optional<CpuQuota> want;
};

// The accepted form is two positive decimal numbers with exactly one space between them and at
// most one line feed after them. "150000 100000" allows 150000 us of CPU time in every 100000 us,
// one and a half CPUs. A quota of "max" is no limit, hence none.
const ParseCase kParseCases[] = {
    {"Max", "max 100000\n", std::nullopt},
    {"OneAndAHalf", "150000 100000\n", CpuQuota{150000, 100000}},
    {"NoLineFeed", "50000 100000", CpuQuota{50000, 100000}},
    {"Empty", "", std::nullopt},
    {"LineFeedOnly", "\n", std::nullopt},
    {"MaxAlone", "max\n", std::nullopt},
    {"QuotaAlone", "150000\n", std::nullopt},
    {"TwoSpaces", "150000  100000\n", std::nullopt},
    {"LeadingSpace", " 150000 100000\n", std::nullopt},
    {"Tab", "150000\t100000\n", std::nullopt},
    {"TwoLineFeeds", "150000 100000\n\n", std::nullopt},
    {"ThirdField", "150000 100000 7\n", std::nullopt},
    {"Negative", "-1 100000\n", std::nullopt},
    {"Plus", "+5000 100000\n", std::nullopt},
    {"ZeroQuota", "0 100000\n", std::nullopt},
    {"ZeroPeriod", "5000 0\n", std::nullopt},
    {"Fraction", "1.5 1\n", std::nullopt},
    {"Exponent", "15e4 100000\n", std::nullopt},
    {"Overflow", "99999999999999999999999 100000\n", std::nullopt},
    {"MaxWithBadPeriod", "max x\n", std::nullopt},
    {"Binary", std::string("15\0 100000\n", 11), std::nullopt},
};

class ParseCpuMaxTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCpuMaxTest, ReadsAQuotaOrNone) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(parseCpuMax(c.text), c.want);
}

// The last argument generates the instance names; gtest needs them unique within the suite and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(CpuMax, ParseCpuMaxTest, testing::ValuesIn(kParseCases), nameOf);

// ---------------------------------------------------------------------------------
// The quota read from fixture trees laid out as /proc and /sys would be.

using Files = std::vector<std::pair<std::string, std::string>>;  // path below the root, content

// One line of /proc/self/mountinfo.
std::string mountLine(const std::string& root, const std::string& mountPoint, const std::string& fsType,
                      const std::string& superOptions) {
  // The root field is the directory of the file system that appears at the mount point. "shared:9"
  // is an optional field, absent from the ext4 lines below, so the file system type can only be
  // found after the lone "-". The type is written twice, the second time as the mount source.
  return "35 24 0:30 " + root + " " + mountPoint + " rw,nosuid,nodev,noexec,relatime shared:9 - " + fsType + " " +
         fsType + " " + superOptions + "\n";
}

// These strings must stay above kReadCases: globals in one source file are constructed from top to
// bottom, and that table copies them while it is being built.
const std::string kV2Mount = mountLine("/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate");
// Several hierarchies at once: the cpu one is neither the first cgroup mount nor the only one, so
// it has to be picked by its options. The cgroup2 mount beside it holds no quota.
const std::string kV1Mounts = "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n" +
                              mountLine("/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory") +
                              mountLine("/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct") +
                              mountLine("/", "/sys/fs/cgroup/unified", "cgroup2", "rw");
const std::string kV2Pod = "0::/kubepods/pod1/ctr\n";
// No leading slash, since fixture paths are relative to the temporary root; the trailing one lets
// a file name be appended.
const std::string kV2PodDir = "sys/fs/cgroup/kubepods/pod1/ctr/";

// A v2 cgroup at the root of its namespace with this cpu.max.
Files v2Root(const std::string& cpuMax) {
  return {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/cpu.max", cpuMax}};
}

// A v1 cpu cgroup with these quota and period files.
Files v1(const std::string& quota, const std::string& period) {
  // The cgroup path equals the root of the mount, /docker/abc, so nothing is left of it below the
  // mount point and both files lie directly in cpu,cpuacct. The memory, systemd and "0::" lines
  // are there to be passed over.
  return {{"proc/self/cgroup", "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n0::/\n"},
          {"proc/self/mountinfo", "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n" +
                                      mountLine("/docker/abc", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct")},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", quota},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", period}};
}

// A v2 cgroup levels deep ("/c/c/.../c"), a loose quota at the top and a tight one
// at the bottom: every level is reached, one below the other.
Files deepV2(int levels) {
  // Both strings grow together: path is what the kernel would report, dir the same place below the
  // fixture root. At 1800 levels path has 3600 characters, still under the 4096 limit.
  std::string path, dir = "sys/fs/cgroup";
  for (int i = 0; i < levels; ++i) {
    path += "/c";
    dir += "/c";
  }
  // The levels between have no cpu.max, which must not count as a refusal. Only a reader that gets
  // to the bottom finds 70000; one that stops early reports 400000.
  return {{"proc/self/cgroup", "0::" + path + "\n"},
          {"proc/self/mountinfo", kV2Mount},
          {"sys/fs/cgroup/cpu.max", "400000 100000\n"},
          {dir + "/cpu.max", "70000 100000\n"}};
}

// A cgroup path longer than the kernel prints (PATH_MAX) is not read at all.
Files overlongV2() {
  // Each step adds 13 characters: 315 of them make 4095, so the loop goes round once more and ends
  // at 4108.
  std::string path;
  while (path.size() <= 4096) path += "/cgroup-level";
  // The quota at the mount point is valid, so a result of none shows that the reader did not fall
  // back to it.
  return {{"proc/self/cgroup", "0::" + path + "\n"},
          {"proc/self/mountinfo", kV2Mount},
          {"sys/fs/cgroup/cpu.max", "100000 100000\n"}};
}

struct ReadCase {
  const char* name;
  Files files;
  // The tightest quota on the way from the cgroup up to the mount point. Periods are 100000
  // wherever a quota is wanted, so the smaller quotaUs is the tighter.
  std::optional<CpuQuota> want;
};

// A cgroup path is taken relative to the mount's root: /kubepods/pod1/ctr under the root
// /kubepods/pod1 leaves /ctr, where 300000 loses to the 100000 at the mount point. In mountinfo
// \040 is an octal escape for a space, while \09 is no valid escape. Most refusal cases keep a
// good quota in place, so that only the malformed part can explain the empty result.
const ReadCase kReadCases[] = {
    {"V2Quota", v2Root("150000 100000\n"), CpuQuota{150000, 100000}},
    {"V2Max", v2Root("max 100000\n"), std::nullopt},
    {"V2NestedContainerLimit",
     {{"proc/self/cgroup", kV2Pod},
      {"proc/self/mountinfo", kV2Mount},
      {kV2PodDir + "cpu.max", "50000 100000\n"},
      {"sys/fs/cgroup/kubepods/pod1/cpu.max", "200000 100000\n"},
      {"sys/fs/cgroup/kubepods/cpu.max", "max 100000\n"}},
     CpuQuota{50000, 100000}},
    {"V2NestedPodLimitAbove",
     {{"proc/self/cgroup", kV2Pod},
      {"proc/self/mountinfo", kV2Mount},
      {kV2PodDir + "cpu.max", "max 100000\n"},
      {"sys/fs/cgroup/kubepods/pod1/cpu.max", "200000 100000\n"},
      {"sys/fs/cgroup/kubepods/cpu.max", "max 100000\n"}},
     CpuQuota{200000, 100000}},
    {"V2NestedBelowTheMountRoot",
     {{"proc/self/cgroup", kV2Pod},
      {"proc/self/mountinfo", mountLine("/kubepods/pod1", "/sys/fs/cgroup", "cgroup2", "rw")},
      {"sys/fs/cgroup/ctr/cpu.max", "300000 100000\n"},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     CpuQuota{100000, 100000}},
    {"V2OutsideTheMountRootReadsTheMountPoint",
     {{"proc/self/cgroup", "0::/system.slice/other\n"},
      {"proc/self/mountinfo", mountLine("/kubepods/pod1", "/sys/fs/cgroup", "cgroup2", "rw")},
      {"sys/fs/cgroup/cpu.max", "250000 100000\n"}},
     CpuQuota{250000, 100000}},
    {"V2EscapedMountPoint",
     {{"proc/self/cgroup", "0::/\n"},
      {"proc/self/mountinfo", mountLine("/", "/sys/fs/cgroup\\040x", "cgroup2", "rw")},
      {"sys/fs/cgroup x/cpu.max", "120000 100000\n"}},
     CpuQuota{120000, 100000}},
    {"V1Quota", v1("50000\n", "100000\n"), CpuQuota{50000, 100000}},
    {"V1NoLimit", v1("-1\n", "100000\n"), std::nullopt},
    {"V1Nested",
     {{"proc/self/cgroup", "4:cpu,cpuacct:/kubepods/pod1/ctr\n"},
      {"proc/self/mountinfo", kV1Mounts},
      {"sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/ctr/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/ctr/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/cpu.cfs_quota_us", "400000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/cpu.cfs_period_us", "100000\n"}},
     CpuQuota{400000, 100000}},
    {"NoProc", {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, std::nullopt},
    {"NoSys", {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}}, std::nullopt},
    {"NoMountinfo", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, std::nullopt},
    {"GarbageCpuMax", v2Root("150000 100000 1\n"), std::nullopt},
    {"OversizedCpuMax", v2Root(std::string(100, '0') + "150000 100000\n"), std::nullopt},
    {"GarbageCgroupLine",
     {{"proc/self/cgroup", "no colons here\n"},
      {"proc/self/mountinfo", kV2Mount},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     std::nullopt},
    {"CgroupPathClimbs",
     {{"proc/self/cgroup", "0::/../..\n"},
      {"proc/self/mountinfo", kV2Mount},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     std::nullopt},
    {"CgroupPathClimbsOutOfTheMountRoot",
     {{"proc/self/cgroup", "0::/../other\n"},
      {"proc/self/mountinfo", mountLine("/kubepods/pod1", "/sys/fs/cgroup", "cgroup2", "rw")},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     std::nullopt},
    {"RelativeCgroupPath",
     {{"proc/self/cgroup", "0::kubepods\n"},
      {"proc/self/mountinfo", kV2Mount},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     std::nullopt},
    {"GarbageMountinfo",
     {{"proc/self/cgroup", "0::/\n"},
      {"proc/self/mountinfo", "not a mount line\n"},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     std::nullopt},
    {"BadEscapeInMountinfo",
     {{"proc/self/cgroup", "0::/\n"},
      {"proc/self/mountinfo", mountLine("/", "/sys/fs/cgroup\\09", "cgroup2", "rw")},
      {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     std::nullopt},
    {"V2DeepPathReadsTheBottom", deepV2(1800), CpuQuota{70000, 100000}},
    {"V2PathLongerThanTheKernelPrints", overlongV2(), std::nullopt},
    {"V1GarbageQuota", v1("--1\n", "100000\n"), std::nullopt},
    {"V1ZeroPeriod", v1("50000\n", "0\n"), std::nullopt},
    {"V1SpaceAfterQuota", v1("50000 \n", "100000\n"), std::nullopt},
};

class ReadCpuBudgetTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadCpuBudgetTest, ReadsTheTightestQuotaOrNone) {
  const ReadCase& c = GetParam();
  TempDir root;
  for (const auto& [rel, content] : c.files) {
    const std::string path = root / rel;
    // The parent directories come first, as a file cannot be created without them; in the deep
    // case that is the whole chain.
    makeDir(path.substr(0, path.rfind('/')));
    writeFile(path, content);
  }
  EXPECT_EQ(readCpuBudget(root.path()).quota, c.want);
  // A trailing slash on the root, which doubles the slash in joined paths, must not change the
  // answer.
  EXPECT_EQ(readCpuBudget(root.path() + "/").quota, c.want);
  // Only root can change to another user, so for others the test ends here, passed.
  if (::geteuid() != 0) return;
  // Nothing here needs privilege: the same as nobody.
  EXPECT_EQ(inChild([&] {
              // Groups and gid go before the uid, because after setuid the process no longer has
              // the right to change them. The child keeps this from the test process, which could
              // not become root again. Status 2 means the switch failed, 1 a wrong quota.
              if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) return 2;
              return readCpuBudget(root.path()).quota == c.want ? 0 : 1;
            }),
            0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReadCpuBudgetTest, testing::ValuesIn(kReadCases), nameOf);

}  // namespace
}  // namespace test
}  // namespace ovx
