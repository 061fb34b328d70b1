// A full run of the real program on the sample tree, as root and as an unprivileged user.
#include <gtest/gtest.h>
#include <unistd.h>

#include "catalogue/catalogue.h"
#include "support/expected_copy.h"
#include "support/output.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

// Durations differ from run to run, so the output is matched only up to "Copy operation took " and
// from the completion line to "Program took ". The two trees compared whole must match in every
// detail that describeTree records.
TEST(E2eSmoke, SorrelRunCopiesTheSampleTreeAndPrintsItsLines) {
  TempDir src, dst;
  makeSampleTree(src.path());
  RunResult r = runInSandbox({.source = src.path(), .target = dst.path(), .env = sessionEnv("sorrel")});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Copying files from /opt/session-components to /mnt/init\nCopy operation took "))
      << r.out;
  EXPECT_NE(r.out.find("\nCopy operation completed.\nProgram took "), std::string::npos) << r.out;
  EXPECT_EQ(describeTree(src.path() + "/web"), describeTree(dst.path() + "/web"));
  EXPECT_EQ(describeTree(src.path() + "/langrt"), describeTree(dst.path() + "/langrt"));
  // The run copies a selected list, not the whole source, so another session type's server must
  // not appear.
  EXPECT_FALSE(exists(dst / "bin/telvix-server"));
}

TEST(E2eSmoke, UnprivilegedSorrelRunCopiesTheSampleTreeAsItsOwnUser) {
  TempDir src, dst;
  makeSampleTree(src.path());
  // The program creates its entries as nobody, so that user must own the target first; otherwise
  // its first mkdir is refused.
  chownTree(dst.path(), kNobody, kNogroup);
  RunResult r = runInSandbox(
      {.source = src.path(), .target = dst.path(), .env = sessionEnv("sorrel"), .uid = kNobody, .gid = kNogroup});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(shapeOf(r.out), successShape());
  EXPECT_EQ(r.err, "");
  // kNobodyRunner makes the expected copy that of an unprivileged run.
  EXPECT_EQ(copyDifferences(src.path(), dst.path(), *getFilesToCopy("sorrel", "", buildArch), kNobodyRunner), "");
  EXPECT_EQ(lstatOf(dst / "web/index.html").st_uid, kNobody);
}

}  // namespace
}  // namespace ovx::test
