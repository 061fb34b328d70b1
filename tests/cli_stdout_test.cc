// Standard output is the program's only report: a line it cannot write ends the run with
// status 1 (never a signal, never 0 with the line lost), and the failure is reported on
// the same output when that still works.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

bool isRoot() { return ::geteuid() == 0; }
bool haveStrace() { return std::system("command -v strace >/dev/null 2>&1") == 0; }

std::vector<std::string> splitLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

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

// One write to standard output fails (strace injects EIO into the n-th write to the
// output file), all others work: every line is checked, not only the last one, and
// the failure is reported in its place.
struct LineCase {
  const char* name;
  bool nss;                          // the name-service variables are set
  bool depsOnly;                     // telvix with OVX_DEPS_ONLY=1 instead of sorrel
  int failingWrite;                  // 1-based
  std::vector<const char*> before;   // the lines printed before it (their start)
};

const LineCase kLineCases[] = {
    {"CopyingLine", false, false, 1, {}},
    {"CopyTookLine", false, false, 2, {"Copying files from "}},
    {"CopyCompletedLine", false, false, 3, {"Copying files from ", "Copy operation took "}},
    {"ProgramTookLine", false, false, 4,
     {"Copying files from ", "Copy operation took ", "Copy operation completed."}},
    {"NssLine", true, false, 4, {"Copying files from ", "Copy operation took ", "Copy operation completed."}},
    {"DepsOnlyLine", false, true, 1, {}},
};

std::string lineCaseName(const testing::TestParamInfo<LineCase>& info) { return info.param.name; }

class FailingLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(FailingLineTest, AnyUnwritableLineEndsTheRunWithStatusOne) {
  if (!isRoot()) GTEST_SKIP() << "the sandbox needs root";
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  const LineCase& c = GetParam();
  StdoutFixture fx(false);
  const std::string outFile = fx.out / "stdout";
  writeFile(outFile, "");
  auto env = sessionEnv(c.depsOnly ? "telvix" : "sorrel");
  if (c.depsOnly) env["OVX_DEPS_ONLY"] = "1";
  if (c.nss) {
    env["BRAMMOCK_NSS_SERVER_ADDRESS"] = "names.example:8443";
    env["BRAMMOCK_NSS_USER_TOKEN"] = "secret-token";
  }
  RunOptions o = fx.options(false, env);
  o.stdoutPath = outFile;
  o.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-P", outFile, "-e", "trace=write",
               "-e", "inject=write:error=EIO:when=" + std::to_string(c.failingWrite)};
  o.timeoutSeconds = 120;
  const RunResult r = runInSandbox(o);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitStatus, 1) << r.err;

  const std::vector<std::string> lines = splitLines(readFile(outFile));
  ASSERT_EQ(lines.size(), c.before.size() + 1) << readFile(outFile);
  for (size_t i = 0; i < c.before.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(c.before[i])) << "line " << i + 1 << ": " << lines[i];
  }
  EXPECT_EQ(lines.back(), "write /dev/stdout: input/output error");
}

INSTANTIATE_TEST_SUITE_P(Stdout, FailingLineTest, testing::ValuesIn(kLineCases), lineCaseName);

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
  const std::vector<std::string> lines = splitLines(readFile(outFile));
  ASSERT_EQ(lines.size(), 4u) << readFile(outFile);
  EXPECT_TRUE(lines[3].starts_with("Program took ")) << lines[3];
}

}  // namespace
}  // namespace ovx::test
