// The release binary runs from an image that holds nothing else: a root with only the
// binary, /opt/session-components and /mnt/init; no /etc, /proc, /dev or shared
// libraries. As root, as an unprivileged user, and with the name-service files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "support/cases.h"
#include "support/elf.h"
#include "support/expected_copy.h"
#include "support/output.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

using test::PrintTo;

// The static build under test: OVX_TEST_RELEASE_BINARY when set, else this build's binary.
std::string releaseBinary() {
  if (const char* p = std::getenv("OVX_TEST_RELEASE_BINARY"); p && *p) return p;
  return programPath();
}

struct EmptyImageCase {
  const char* name;
  bool asRoot;
  bool withNss;
};

constexpr EmptyImageCase kCases[] = {
    {"Root", true, false},
    {"Unprivileged", false, false},
    {"UnprivilegedWithNameService", false, true},
};

class EmptyImage : public ::testing::TestWithParam<EmptyImageCase> {
 protected:
  void SetUp() override {
    if (!isRoot()) {
      GTEST_SKIP() << "the sandbox needs root";
    }
    binary_ = releaseBinary();
    const ElfLinkage elf = readElfLinkage(binary_);
    ASSERT_EQ(elf.problem, "") << binary_ << " is not a 64-bit ELF file";
    if (!elf.isStatic()) {
      // A program meant to be static that is not is this suite's failure, not a reason to skip it.
      const char* release = std::getenv("OVX_TEST_RELEASE_BINARY");
      ASSERT_FALSE(kProgramBuiltStatic || (release && *release))
          << binary_ << " is meant to be static but is dynamically linked: " << elf.dynamicParts();
      GTEST_SKIP() << binary_ << " is dynamically linked (" << elf.dynamicParts() << ") and cannot run from an "
                   << "empty image; build with -DOVX_STATIC=ON or set OVX_TEST_RELEASE_BINARY to the static build";
    }
  }
  std::string binary_;
};

TEST_P(EmptyImage, CopiesTheSessionAndPrintsItsLines) {
  const EmptyImageCase& c = GetParam();
  TempDir src, dst;
  makeSampleTree(src.path());
  if (!c.asRoot) {
    ASSERT_EQ(::chown(dst.path().c_str(), kNobody, kNogroup), 0);
  }
  const auto srcBefore = describeTree(src.path());

  RunOptions o{.source = src.path(), .target = dst.path(), .env = {{"OVX_SESSION_TYPE", "sorrel"}}};
  if (c.withNss) {
    o.env["BRAMMOCK_NSS_SERVER_ADDRESS"] = "https://ovx.example:8443";
    o.env["BRAMMOCK_NSS_USER_TOKEN"] = "tok-3141\n";
  }
  if (!c.asRoot) {
    o.uid = kNobody;
    o.gid = kNogroup;
  }
  o.binary = binary_;
  o.emptyRoot = true;
  o.umask = 022;
  o.timeoutSeconds = 60;
  RunResult r = runInSandbox(o);

  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_EQ(shapeOf(r.out), successShape("", c.withNss ? "https://ovx.example:8443" : ""));

  auto list = getFilesToCopy("sorrel", "", buildArch);
  ASSERT_TRUE(list);
  // The name-service stage changed bin and added nss; everything else is the copy.
  const std::vector<std::string> later = c.withNss ? std::vector<std::string>{"bin", "nss"} : std::vector<std::string>{};
  // Without /proc a pipe's ACL is read by getxattrat; where there is none, the pipe gets
  // the owner's bits alone.
  CopyRunner runner = c.asRoot ? kRootRunner : kNobodyRunner;
  runner.pipesOwnerOnly = !haveGetxattrat();
  EXPECT_EQ(differences(withoutPaths(expectedCopy(srcBefore, *list, runner), later),
                        withoutPaths(describeTree(dst.path()), later)),
            "");
  EXPECT_TRUE(exists(dst / "bin/sorrel-session-run"));
  EXPECT_FALSE(exists(dst / "bin/telvix-server"));
  EXPECT_FALSE(exists(dst / "ovx-session-init"));
  if (!c.asRoot) {
    EXPECT_EQ(lstatOf(dst / "web/index.html").st_uid, kNobody);
    EXPECT_EQ(lstatOf(dst / "langrt").st_uid, kNobody);
  }
  if (c.withNss) {
    EXPECT_EQ(readFile(dst / "nss/user-token"), "tok-3141\n");
    EXPECT_EQ(readFile(dst / "nss/brammock-nss.conf"),
              "server-address=https://ovx.example:8443\n"
              "user-token-path=/usr/lib/vantor-server/nss/user-token\n"
              "verify-ssl-certs=1\n"
              "disable-enumeration=1\n"
              "cache-enabled=0\n");
    EXPECT_EQ(lstatOf(dst / "bin").st_mode & 07777, 02775u);
    EXPECT_EQ(lstatOf(dst / "bin/sorrel-session-run").st_mode & 07777, 0775u);
  } else {
    EXPECT_FALSE(exists(dst / "nss"));
  }
  EXPECT_EQ(describeTree(src.path()), srcBefore);
}

INSTANTIATE_TEST_SUITE_P(Runs, EmptyImage, ::testing::ValuesIn(kCases),
                         nameOf);

// The root really is empty: a dynamically linked program finds no loader there.
TEST(EmptyImageRoot, HasNoSharedLibraries) {
  if (!isRoot()) {
    GTEST_SKIP() << "the sandbox needs root";
  }
  const std::string dynamic = "/bin/true";
  const ElfLinkage elf = readElfLinkage(dynamic);
  if (!elf.problem.empty() || elf.interpreter.empty()) {
    GTEST_SKIP() << dynamic << " is not a dynamically linked ELF program here";
  }
  TempDir src, dst;
  try {
    RunResult r = runInSandbox({.source = src.path(),
                                .target = dst.path(),
                                .env = {{"OVX_SESSION_TYPE", "sorrel"}},
                                .binary = dynamic,
                                .emptyRoot = true,
                                .timeoutSeconds = 60});
    ADD_FAILURE() << "a dynamically linked program ran in the empty root: status " << r.exitStatus << "\n" << r.out;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("sandbox: exec: No such file or directory"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace ovx::test
