// End-to-end runs of the real program in a private mount namespace: the session type
// and deps-only switch, every target failure, and a full run of each session type with
// its exact console lines and the copied paths.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "support/cases.h"
#include "support/catalogue_lists.h"
#include "support/expected_copy.h"
#include "support/output.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

using test::PrintTo;

// Runs the real program in a sandbox and compares its exit status, both output streams and the
// target tree with what each case expects. Two tables drive the parameterised tests: a success row
// is checked for the shape of its lines and the copied paths, a failure row for its exact output
// and an unchanged target. Both tables go through envWith, which keeps an unset variable apart
// from an empty one. Source and target are prepared before the sandbox starts, and the tests that
// use it are skipped without root. Duration parsing is tested on its own first, with no run at
// all.
const bool kAmd64 = buildArch == "amd64";

// Results are whole nanoseconds. For "2m3.0004s" that is 120 s plus 3.0004 s, so 123.0004 s or
// 123'000'400'000 ns.
TEST(ParseDuration, ReadsTheFormsTheProgramPrints) {
  EXPECT_EQ(parseDuration("999ns"), 999);
  // The escape is the micro sign U+00B5, not the Greek letter mu, which looks the same but is
  // another character.
  EXPECT_EQ(parseDuration("1.5\u00b5s"), 1500);
  EXPECT_EQ(parseDuration("1.234567ms"), 1234567);
  EXPECT_EQ(parseDuration("2m3.0004s"), 123'000'400'000);
  EXPECT_EQ(parseDuration("1h0m5s"), 3605'000'000'000);
  // From here on the input must be refused although its meaning may be clear, because each
  // duration has one accepted spelling: no trailing zero in the fraction (1.5s), the larger unit
  // once it is reached (1500ms is 1.5s), and no skipped minutes (1h0m5s). The last one has no
  // unit.
  EXPECT_EQ(parseDuration("1.50s"), std::nullopt);
  EXPECT_EQ(parseDuration("1500ms"), std::nullopt);
  EXPECT_EQ(parseDuration("1h5s"), std::nullopt);
  EXPECT_EQ(parseDuration("12"), std::nullopt);
}

// A nullopt leaves the variable out of the environment, while an empty string sets it to nothing.
// The failure table needs both, as TypeUnset and TypeEmpty are separate cases.
std::map<std::string, std::string> envWith(const std::optional<std::string>& type,
                                           const std::optional<std::string>& depsOnly) {
  std::map<std::string, std::string> env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  // This tests whether the optional holds a value, not whether the string has text, so "" is still
  // passed on.
  if (type) env["OVX_SESSION_TYPE"] = *type;
  if (depsOnly) env["OVX_DEPS_ONLY"] = *depsOnly;
  return env;
}

// The fields type, depsOnly and asNobody shape the run. The field depsList is the expected outcome
// and is written out by hand, so that a row can set the variable and still expect the full list.
struct SuccessCase {
  const char* name;
  const char* type;
  std::optional<std::string> depsOnly;
  bool depsList;  // the deps-only list is chosen and announced
  bool asNobody = false;
};

// Only telvix with exactly "1" expects the deps-only list. The value "true" counts as off, and
// sorrel and freeform with "1" get their full list with no announcement.
const SuccessCase kSuccessCases[] = {
    {"Sorrel", "sorrel", std::nullopt, false},
    {"Telvix", "telvix", std::nullopt, false},
    {"TelvixDepsOnly", "telvix", "1", true},
    {"TelvixDepsOnlyTrueIsOff", "telvix", "true", false},
    {"Vantor", "vantor", std::nullopt, false},
    {"Dravel", "dravel", std::nullopt, false},
    {"Freeform", "freeform", std::nullopt, false},
    {"SorrelDepsOnlyIgnored", "sorrel", "1", false},
    {"FreeformDepsOnlyIgnored", "freeform", "1", false},
    {"SorrelAsNobody", "sorrel", std::nullopt, false, true},
    {"TelvixDepsOnlyAsNobody", "telvix", "1", true, true},
    {"FreeformAsNobody", "freeform", std::nullopt, false, true},
};

class SessionRunTest : public testing::TestWithParam<SuccessCase> {};

TEST_P(SessionRunTest, PrintsTheLinesInOrderAndCopiesTheTypesList) {
  const SuccessCase& c = GetParam();
  if (!isRoot()) GTEST_SKIP() << "the sandbox needs root";
  TempDir src, dst;
  makeSampleTree(src.path());
  RunOptions opts{.source = src.path(), .target = dst.path(), .env = envWith(c.type, c.depsOnly)};
  if (c.asNobody) {
    // The target must belong to the user the program runs as, or the unprivileged copy could not
    // write into it.
    chownTree(dst.path(), kNobody, kNogroup);
    opts.uid = kNobody;
    opts.gid = kNogroup;
  }
  const RunResult r = runInSandbox(opts);
  // Stops here on failure, since the line and tree checks below only make sense for a completed
  // run.
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("\n")) << r.out;

  std::vector<int64_t> durations;
  // The type is handed over only when the deps-only line is due: "telvix" for TelvixDepsOnly, but
  // "" for SorrelDepsOnlyIgnored, where the variable is set and no such line may appear. The
  // durations are collected in the order they are printed, the copy's first and the whole
  // program's second.
  EXPECT_EQ(shapeOf(r.out, &durations), successShape(c.depsList ? c.type : "")) << r.out;
  // The total covers the copy.
  ASSERT_EQ(durations.size(), 2u);
  // Equality is allowed, as the two printed times may come out the same.
  EXPECT_GE(durations[1], durations[0]) << r.out;

  // An empty list would leave nothing to hold the copy against, so the next line rules that out
  // before the comparison.
  const std::vector<std::string> list = c.depsList ? expectedDepsOnly(c.type, kAmd64) : expectedFull(c.type, kAmd64);
  ASSERT_FALSE(list.empty());
  // The result is a text of differences, empty when the copy matches. The runner given here has to
  // agree with the user set in opts above.
  EXPECT_EQ(copyDifferences(src.path(), dst.path(), list, c.asNobody ? kNobodyRunner : kRootRunner), "");
}

INSTANTIATE_TEST_SUITE_P(Cli, SessionRunTest, testing::ValuesIn(kSuccessCases), nameOf);

TEST(SessionRun, FreeformCopiesOnlyTheChainToItsProbe) {
  if (!isRoot()) GTEST_SKIP() << "the sandbox needs root";
  TempDir src, dst;
  makeSampleTree(src.path());
  const RunResult r = runInSandbox({.source = src.path(), .target = dst.path(), .env = sessionEnv("freeform")});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  // Each described line is cut at its first space, which leaves the path relative to
  // telvix-server. Comparing the whole list means that a sibling copied by mistake fails the test
  // as surely as a missing parent.
  std::vector<std::string> underServer;
  for (const auto& l : describeTree(dst / "bin/telvix-server", {.owner = false, .mtime = false})) {
    underServer.push_back(l.substr(0, l.find(' ')));
  }
  EXPECT_EQ(underServer, (std::vector<std::string>{
                             "builtin",
                             "builtin/extensions",
                             "builtin/extensions/telvix-kernels",
                             "builtin/extensions/telvix-kernels/probe-kit",
                             "builtin/extensions/telvix-kernels/probe-kit/envprobe",
                         }));
  // The listing above kept paths only, so the content of the one file at the end of the chain is
  // checked separately.
  EXPECT_EQ(readFile(dst / "bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit/envprobe"), "probe\n");
}

TEST(SessionRun, TargetLinkedToAnEmptyDirectoryIsFilledThroughTheLink) {
  if (!isRoot()) GTEST_SKIP() << "the sandbox needs root";
  TempDir src, dst;
  makeSampleTree(src.path());
  const RunResult r = runInSandbox(
      {.source = src.path(), .target = dst.path(), .layout = TargetLayout::linkToDir, .env = sessionEnv("vantor")});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(shapeOf(r.out), successShape()) << r.out;
  // The comparison looks into the real directory behind the link, so files that landed anywhere
  // else would count as missing.
  EXPECT_EQ(copyDifferences(src.path(), dst.path(), expectedFull("vantor", kAmd64), kRootRunner), "");
}

TEST(SessionRun, ArgumentsChangeNothing) {
  if (!isRoot()) GTEST_SKIP() << "the sandbox needs root";
  TempDir src;
  makeSampleTree(src.path());
  // The empty set comes first and serves as the baseline. The last set names another type than the
  // environment does, and the output must still announce telvix.
  const std::vector<std::vector<std::string>> argSets = {
      {},
      {"--help"},
      {"-h", "--version", "telvix", "/tmp"},
      {""},
      {"--deps-only", "OVX_SESSION_TYPE=vantor"},
  };
  std::optional<std::vector<std::string>> firstTree;
  for (const auto& args : argSets) {
    // Each run needs a fresh target, because the program refuses one that already has entries. The
    // source is shared.
    TempDir dst;
    const RunResult r = runInSandbox(
        {.source = src.path(), .target = dst.path(), .env = envWith("telvix", "1"), .args = args});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(shapeOf(r.out), successShape("telvix")) << r.out;
    // Modification times are left out, so only paths, types, modes and owners can make two runs
    // differ.
    const auto tree = describeTree(dst.path(), {.owner = true, .mtime = false});
    if (!firstTree) {
      firstTree = tree;
    } else {
      EXPECT_EQ(tree, *firstTree) << "args: " << testing::PrintToString(args);
    }
  }
}

// How the target looks before a failing run, beyond RunOptions::layout.
enum class Fill { none, file, hiddenFile, emptySubdir, unreadable };

// The variables, arguments and user describe the run, while layout and fill describe the target it
// meets.
struct FailCase {
  const char* name;
  std::optional<std::string> type;
  std::optional<std::string> depsOnly;
  TargetLayout layout;
  Fill fill;
  std::vector<std::string> args;
  bool asNobody;
  const char* want;  // the whole output
};

// The rows also pin the order of the checks. Telvix with "1" prints only the unknown-type line, so
// the type is judged before deps-only mode is announced, and that line in turn precedes any target
// failure. The rejected value is printed untrimmed: for " " the message ends in two spaces, its
// own and the value's.
const FailCase kFailCases[] = {
    {"TypeUnset", std::nullopt, std::nullopt, TargetLayout::bindDir, Fill::none, {}, false,
     "OVX_SESSION_TYPE environment variable is not set\n"},
    {"TypeEmpty", "", std::nullopt, TargetLayout::bindDir, Fill::none, {}, false,
     "OVX_SESSION_TYPE environment variable is not set\n"},
    {"TypeEmptyWithDepsOnly", "", "1", TargetLayout::bindDir, Fill::none, {}, false,
     "OVX_SESSION_TYPE environment variable is not set\n"},
    {"TypeUnsetTypeGivenAsArgument", std::nullopt, std::nullopt, TargetLayout::bindDir, Fill::none,
     {"sorrel"}, false, "OVX_SESSION_TYPE environment variable is not set\n"},
    {"TypeUnsetTypeGivenAsAssignment", std::nullopt, std::nullopt, TargetLayout::bindDir, Fill::none,
     {"OVX_SESSION_TYPE=sorrel"}, false, "OVX_SESSION_TYPE environment variable is not set\n"},
    {"TypeUnsetAsNobody", std::nullopt, std::nullopt, TargetLayout::bindDir, Fill::none, {}, true,
     "OVX_SESSION_TYPE environment variable is not set\n"},
    {"TypeSingleSpace", " ", std::nullopt, TargetLayout::bindDir, Fill::none, {}, false,
     "unknown session type:  \n"},
    {"TypeCapitalised", "Telvix", std::nullopt, TargetLayout::bindDir, Fill::none, {}, false,
     "unknown session type: Telvix\n"},
    {"TypeTrailingSpace", "telvix ", std::nullopt, TargetLayout::bindDir, Fill::none, {}, false,
     "unknown session type: telvix \n"},
    {"TypeCapitalisedWithDepsOnly", "Telvix", "1", TargetLayout::bindDir, Fill::none, {}, false,
     "unknown session type: Telvix\n"},
    {"TypeUnknown", "jupyter", std::nullopt, TargetLayout::bindDir, Fill::none, {}, false,
     "unknown session type: jupyter\n"},
    {"TypeUnknownWithArguments", "jupyter", std::nullopt, TargetLayout::bindDir, Fill::none,
     {"sorrel", "--type", "telvix"}, false, "unknown session type: jupyter\n"},
    // The catalogue is asked before the target is looked at.
    {"TypeUnknownTargetAbsent", "nope", std::nullopt, TargetLayout::absent, Fill::none, {}, false,
     "unknown session type: nope\n"},

    {"TargetAbsent", "sorrel", std::nullopt, TargetLayout::absent, Fill::none, {}, false,
     "cannot find the copy target /mnt/init\n"},
    {"TargetAbsentWithArguments", "sorrel", std::nullopt, TargetLayout::absent, Fill::none, {"/tmp"}, false,
     "cannot find the copy target /mnt/init\n"},
    {"TargetRegularFile", "sorrel", std::nullopt, TargetLayout::regularFile, Fill::none, {}, false,
     "error checking if target directory is empty: readdirent /mnt/init: not a directory\n"},
    // A pipe with no writer gives its line at once, as the kinds above do; never a wait.
    {"TargetNamedPipe", "sorrel", std::nullopt, TargetLayout::namedPipe, Fill::none, {}, false,
     "error checking if target directory is empty: readdirent /mnt/init: not a directory\n"},
    {"TargetLinkToNamedPipe", "sorrel", std::nullopt, TargetLayout::linkToPipe, Fill::none, {}, false,
     "error checking if target directory is empty: readdirent /mnt/init: not a directory\n"},
    {"TargetNamedPipeAsNobody", "sorrel", std::nullopt, TargetLayout::namedPipe, Fill::none, {}, true,
     "error checking if target directory is empty: readdirent /mnt/init: not a directory\n"},
    {"TargetDanglingLink", "dravel", std::nullopt, TargetLayout::danglingLink, Fill::none, {}, false,
     "cannot find the copy target /mnt/init\n"},
    {"TargetNotEmpty", "sorrel", std::nullopt, TargetLayout::bindDir, Fill::file, {}, false,
     "target directory /mnt/init is not empty\n"},
    {"TargetHiddenFileOnly", "vantor", std::nullopt, TargetLayout::bindDir, Fill::hiddenFile, {}, false,
     "target directory /mnt/init is not empty\n"},
    {"TargetEmptySubdirOnly", "freeform", std::nullopt, TargetLayout::bindDir, Fill::emptySubdir, {}, false,
     "target directory /mnt/init is not empty\n"},
    {"TargetLinkToNonEmptyDir", "sorrel", std::nullopt, TargetLayout::linkToDir, Fill::hiddenFile, {}, false,
     "target directory /mnt/init is not empty\n"},
    {"TargetUnreadableAsNobody", "sorrel", std::nullopt, TargetLayout::bindDir, Fill::unreadable, {}, true,
     "error checking if target directory is empty: open /mnt/init: permission denied\n"},

    // A failure after the deps-only line: that line, then the failure alone.
    {"DepsOnlyThenTargetNotEmpty", "telvix", "1", TargetLayout::bindDir, Fill::hiddenFile, {}, false,
     "deps-only mode active for session type telvix\ntarget directory /mnt/init is not empty\n"},
    {"DepsOnlyThenTargetAbsent", "telvix", "1", TargetLayout::absent, Fill::none, {}, false,
     "deps-only mode active for session type telvix\ncannot find the copy target /mnt/init\n"},
    {"DepsOnlyThenTargetRegularFile", "telvix", "1", TargetLayout::regularFile, Fill::none, {}, false,
     "deps-only mode active for session type telvix\n"
     "error checking if target directory is empty: readdirent /mnt/init: not a directory\n"},
    {"DepsOnlyThenTargetUnreadableAsNobody", "telvix", "1", TargetLayout::bindDir, Fill::unreadable, {}, true,
     "deps-only mode active for session type telvix\n"
     "error checking if target directory is empty: open /mnt/init: permission denied\n"},
};

class FailedRunTest : public testing::TestWithParam<FailCase> {};

TEST_P(FailedRunTest, PrintsTheFailureLastAndExitsWithOne) {
  const FailCase& c = GetParam();
  if (!isRoot()) GTEST_SKIP() << "the sandbox needs root";
  TempDir src, dst;
  makeSampleTree(src.path());
  switch (c.fill) {
    case Fill::none: break;
    case Fill::file: writeFile(dst / "stale", "from an earlier run\n"); break;
    case Fill::hiddenFile: writeFile(dst / ".keep", ""); break;
    case Fill::emptySubdir: makeDir(dst / "sub"); break;
    // Root owns this directory, so mode 0700 shuts out nobody. Root itself would get past the
    // mode, which is why the rows using this fill set asNobody.
    case Fill::unreadable: ::chmod(dst.path().c_str(), 0700); break;
  }
  // Taken after the fill and before the run, so the prepared entry is part of the expected state.
  const auto before = describeTree(dst.path());
  RunOptions opts{.source = src.path(),
                  .target = dst.path(),
                  .layout = c.layout,
                  .env = envWith(c.type, c.depsOnly),
                  .args = c.args,
                  .timeoutSeconds = 30};
  // Unlike in the success test, the target is not handed to nobody, as the unreadable case depends
  // on root keeping it.
  if (c.asNobody) {
    opts.uid = kNobody;
    opts.gid = kNogroup;
  }
  const RunResult r = runInSandbox(opts);
  // Checked first, so that a program stuck on the pipe is reported as a hang with its output so
  // far, and not merely as a wrong exit status.
  ASSERT_FALSE(r.timedOut) << "no end after " << opts.timeoutSeconds << "s; output so far:\n" << r.out;
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  // The whole text is compared, so an extra line before or after the failure is an error too.
  EXPECT_EQ(r.out, c.want);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(describeTree(dst.path()), before) << "a failed check must leave the target alone";
}

INSTANTIATE_TEST_SUITE_P(Cli, FailedRunTest, testing::ValuesIn(kFailCases), nameOf);

}  // namespace
}  // namespace ovx::test
