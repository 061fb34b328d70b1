// Standard output is the program's only report: a line it cannot write ends the run with
// status 1 (never a signal, never 0 with the line lost), and the failure is reported on
// the same output when that still works.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/output.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

// The sample components, and a target the run's user can write (root's or nobody's).
class StdoutFixture {
 public:
  explicit StdoutFixture(bool asNobody) {
    makeSampleTree(src.path());
    if (asNobody) chownTree(dst.path(), kNobody, kNogroup);
  }
  RunOptions options(bool asNobody, std::map<std::string, std::string> env) const {
    RunOptions o{.source = src.path(), .target = dst.path(), .env = std::move(env)};
    if (asNobody) {
      o.uid = kNobody;
      o.gid = kNogroup;
    }
    return o;
  }
  TempDir src, dst, out;
};

enum class Sink { devFull, closedPipe };

struct BrokenCase {
  const char* name;
  bool runFails;  // the target already holds a file: the run would fail at the target check
  Sink sink;
  bool asNobody;
};

const BrokenCase kBrokenCases[] = {
    {"SuccessToDevFull", false, Sink::devFull, false},
    {"SuccessToClosedPipe", false, Sink::closedPipe, false},
    {"FailureToDevFull", true, Sink::devFull, false},
    {"FailureToClosedPipe", true, Sink::closedPipe, false},
    {"UnprivilegedSuccessToDevFull", false, Sink::devFull, true},
    {"UnprivilegedSuccessToClosedPipe", false, Sink::closedPipe, true},
    {"UnprivilegedFailureToClosedPipe", true, Sink::closedPipe, true},
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }  // its name, never its bytes
class BrokenStdoutTest : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenStdoutTest, EndsWithStatusOneAndNoSignal) {
  if (!isRoot()) GTEST_SKIP() << "the sandbox needs root";
  const BrokenCase& c = GetParam();
  StdoutFixture fx(c.asNobody);
  if (c.runFails) writeFile(fx.dst / "left-over", "x");
  RunOptions o = fx.options(c.asNobody, sessionEnv("sorrel"));
  if (c.sink == Sink::devFull) {
    o.stdoutPath = "/dev/full";
  } else {
    o.closeStdoutPipe = true;
  }
  o.timeoutSeconds = 60;
  const RunResult r = runInSandbox(o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal, 0) << "killed by a signal (SIGPIPE not ignored?)";
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "") << "nothing goes to standard error, not even when standard output is gone";
}

INSTANTIATE_TEST_SUITE_P(Stdout, BrokenStdoutTest, testing::ValuesIn(kBrokenCases), nameOf<BrokenCase>);

constexpr const char* kNssAddress = "names.example:8443";

// One write to standard output fails (strace injects EIO into the write of the named
// line, each line being one write), all others work: every line is checked, not only
// the last one, and the failure is reported in its place.
struct LineCase {
  const char* name;
  bool nss;             // the name-service variables are set
  bool depsOnly;        // telvix with OVX_DEPS_ONLY=1 instead of sorrel
  std::string failing;  // the line whose write fails, durations as "<d>"
};

const LineCase kLineCases[] = {
    {"CopyingLine", false, false, kCopyingFromTo},
    {"CopyTookLine", false, false, "Copy operation took <d>"},
    {"CopyCompletedLine", false, false, "Copy operation completed."},
    {"ProgramTookLine", false, false, "Program took <d>"},
    {"NssLine", true, false,
     "Wrote in-session NSS config to /mnt/init/nss/brammock-nss.conf (server-address=" + std::string(kNssAddress) + ")"},
    {"DepsOnlyLine", false, true, "deps-only mode active for session type telvix"},
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }  // its name, never its bytes
class FailingLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(FailingLineTest, AnyUnwritableLineEndsTheRunWithStatusOne) {
  if (!isRoot()) GTEST_SKIP() << "the sandbox needs root";
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  const LineCase& c = GetParam();
  // The lines of the whole run; the failing one's place is the number of its write.
  std::vector<std::string> want = successShape(c.depsOnly ? "telvix" : "", c.nss ? kNssAddress : "");
  const auto failing = std::find(want.begin(), want.end(), c.failing);
  ASSERT_NE(failing, want.end()) << "a complete run does not print " << c.failing;
  const size_t failingWrite = static_cast<size_t>(failing - want.begin()) + 1;
  want.erase(failing, want.end());
  want.push_back("write /dev/stdout: input/output error");

  StdoutFixture fx(false);
  const std::string outFile = fx.out / "stdout";
  writeFile(outFile, "");
  auto env = sessionEnv(c.depsOnly ? "telvix" : "sorrel");
  if (c.depsOnly) env["OVX_DEPS_ONLY"] = "1";
  if (c.nss) {
    env["BRAMMOCK_NSS_SERVER_ADDRESS"] = kNssAddress;
    env["BRAMMOCK_NSS_USER_TOKEN"] = "secret-token";
  }
  RunOptions o = fx.options(false, env);
  o.stdoutPath = outFile;
  o.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-P", outFile, "-e", "trace=write",
               "-e", "inject=write:error=EIO:when=" + std::to_string(failingWrite)};
  o.timeoutSeconds = 120;
  const RunResult r = runInSandbox(o);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitStatus, 1) << r.err;

  EXPECT_EQ(shapeOf(readFile(outFile)), want);
}

INSTANTIATE_TEST_SUITE_P(Stdout, FailingLineTest, testing::ValuesIn(kLineCases), nameOf<LineCase>);

// With nothing in the way the same runs end with status 0: the failures above come
// from standard output alone.
TEST(StdoutControl, TheSameRunToAFileSucceeds) {
  if (!isRoot()) GTEST_SKIP() << "the sandbox needs root";
  StdoutFixture fx(false);
  const std::string outFile = fx.out / "stdout";
  writeFile(outFile, "");
  RunOptions o = fx.options(false, sessionEnv("sorrel"));
  o.stdoutPath = outFile;
  const RunResult r = runInSandbox(o);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(shapeOf(readFile(outFile)), successShape());
}

}  // namespace
}  // namespace ovx::test
