// Standard output is the program's only report: a line it cannot write ends the run with
// status 1 (never a signal, never 0 with the line lost), and the failure is reported on
// the same output when that still works.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <regex>
#include <thread>
#include <utility>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/output.h"
#include "support/sandbox.h"
#include "support/syscall_gate.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

using test::PrintTo;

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

// The writes the program tried on standard output, as strace shows them (escaped, "\n"
// for a line feed), each with its result ("-1 ENOSPC (...)").
std::vector<std::pair<std::string, std::string>> stdoutWrites(const std::string& trace) {
  static const std::regex kWrite(R"re(^(?:\d+ +)?write\(1, "((?:[^"\\]|\\.)*)", \d+\) += (.*)$)re");
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : splitLines(trace)) {
    std::smatch m;
    if (std::regex_match(line, m, kWrite)) out.emplace_back(m[1], m[2]);
  }
  return out;
}

// A run of the case with standard output broken. Under strace when trace names a file
// for its log: what the program tried to write goes nowhere, and strace shows it.
RunResult runBroken(const BrokenCase& c, const StdoutFixture& fx, const std::string& trace) {
  RunOptions o = fx.options(c.asNobody, sessionEnv("sorrel"));
  if (c.sink == Sink::devFull) {
    o.stdoutPath = "/dev/full";
  } else {
    o.closeStdoutPipe = true;
  }
  if (!trace.empty()) {
    ::chmod(fx.out.path().c_str(), 0777);
    o.wrapper = {"strace", "-f", "-qq", "-s", "4096", "-e", "trace=write", "-e", "signal=none", "-o", trace};
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";  // no leak checker under ptrace
  }
  o.timeoutSeconds = 60;
  return runInSandbox(o);
}

// Status 1, no signal, nothing on standard error: the program as it runs, no tracer.
TEST_P(BrokenStdoutTest, EndsWithStatusOneAndNoSignal) {
  if (!isRoot()) GTEST_SKIP() << "the sandbox needs root";
  const BrokenCase& c = GetParam();
  StdoutFixture fx(c.asNobody);
  if (c.runFails) writeFile(fx.dst / "left-over", "x");
  const RunResult r = runBroken(c, fx, "");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal, 0) << "killed by a signal (SIGPIPE not ignored?)";
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "") << "nothing goes to standard error, not even when standard output is gone";
}

// The same run under strace, which shows the writes that went nowhere.
TEST_P(BrokenStdoutTest, TriesOnlyTheFirstLineAndItsFailure) {
  if (!isRoot()) GTEST_SKIP() << "the sandbox needs root";
  if (!haveStrace()) {
    GTEST_SKIP() << "strace is not installed: the writes tried on the broken output cannot be seen, so they are "
                    "not checked";
  }
  const BrokenCase& c = GetParam();
  StdoutFixture fx(c.asNobody);
  if (c.runFails) writeFile(fx.dst / "left-over", "x");
  const std::string trace = fx.out / "trace";
  const RunResult r = runBroken(c, fx, trace);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal, 0) << "killed by a signal (SIGPIPE not ignored?)";
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "") << "nothing goes to standard error, not even when standard output is gone";
  // The first line, refused. A run that would go on fails there and tries its failure
  // once on the same output; a run that was failing anyway has nothing more to say.
  const std::string reason = c.sink == Sink::devFull ? "no space left on device" : "broken pipe";
  const std::string result = c.sink == Sink::devFull ? "-1 ENOSPC" : "-1 EPIPE";
  std::vector<std::string> want = {c.runFails ? "target directory /mnt/init is not empty\\n"
                                              : std::string(kCopyingFromTo) + "\\n"};
  if (!c.runFails) want.push_back("write /dev/stdout: " + reason + "\\n");
  std::vector<std::string> tried;
  for (const auto& [text, got] : stdoutWrites(readFile(trace))) {
    tried.push_back(text);
    EXPECT_TRUE(got.starts_with(result)) << text << " = " << got;
  }
  EXPECT_EQ(tried, want);
}

INSTANTIATE_TEST_SUITE_P(Stdout, BrokenStdoutTest, testing::ValuesIn(kBrokenCases), nameOf);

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

INSTANTIATE_TEST_SUITE_P(Stdout, FailingLineTest, testing::ValuesIn(kLineCases), nameOf);

// A standard output that a caller opened non-blocking and that is full: the program
// waits until it can write and cuts no line. The pipe is full before the program starts,
// so its first write finds no room; the gate holds its wait (poll) and only then does
// the reader start to drain. A program that does not wait never gets drained in time.
struct FullPipeCase {
  const char* name;
  bool asNobody;
  bool nss;
};

const FullPipeCase kFullPipeCases[] = {
    {"Root", false, false},
    {"UnprivilegedWithNameService", true, true},
};

class FullNonBlockingStdoutTest : public testing::TestWithParam<FullPipeCase> {};

TEST_P(FullNonBlockingStdoutTest, IsWaitedForAndNoLineIsCut) {
  if (!isRoot()) GTEST_SKIP() << "the sandbox needs root";
  const FullPipeCase& c = GetParam();
  constexpr long kPoll = 7, kPpoll = 271;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  size_t filler = 0;
  for (ssize_t n; (n = ::write(p[1], "#", 1)) == 1;) ++filler;
  ASSERT_EQ(errno, EAGAIN);

  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::string got;
  std::thread reader([&] {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return go; });
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;) {
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
  });
  auto startReading = [&] {
    std::lock_guard lk(mu);
    go = true;
    cv.notify_all();
  };
  SyscallGate gate({.syscalls = {kPoll, kPpoll}}, startReading);

  StdoutFixture fx(c.asNobody);
  auto env = sessionEnv("sorrel");
  if (c.nss) {
    env["BRAMMOCK_NSS_SERVER_ADDRESS"] = kNssAddress;
    env["BRAMMOCK_NSS_USER_TOKEN"] = "secret-token";
  }
  RunOptions o = fx.options(c.asNobody, env);
  o.stdoutFd = p[1];
  o.beforeExec = gate.installer();
  o.timeoutSeconds = 60;
  const RunResult r = runInSandbox(o);
  const bool waited = gate.finish();
  startReading();  // whatever happened, the pipe is drained now
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_TRUE(waited) << "the program never waited for room " << gate.problem();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitStatus, 0) << got.substr(std::min(filler, got.size()));
  EXPECT_EQ(r.err, "");
  ASSERT_GE(got.size(), filler);
  EXPECT_EQ(got.substr(0, filler), std::string(filler, '#'));
  EXPECT_EQ(shapeOf(got.substr(filler)), successShape("", c.nss ? kNssAddress : ""));
}

INSTANTIATE_TEST_SUITE_P(Stdout, FullNonBlockingStdoutTest, testing::ValuesIn(kFullPipeCases), nameOf);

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
