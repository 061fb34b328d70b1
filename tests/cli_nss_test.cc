// Full runs of the real program with the name-service variables: the two files, the
// relaxed bin tree, the console lines in order, and the token kept out of the output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iomanip>
#include <map>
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

constexpr const char* kToken = "tok-5f3a9c-do-not-print\n";
constexpr const char* kAddress = "https://ns.example:8443/nss";

// "<rel> <type> <mode>" for every entry below dir.
std::vector<std::string> modesBelow(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& line : describeTree(dir, {.owner = false, .mtime = false})) {
    size_t a = line.find(' ');
    size_t b = line.find(' ', a + 1);
    out.push_back(line.substr(0, line.find(' ', b + 1)));
  }
  return out;
}

// What the telvix list's copy must hold below bin, from the source and the list alone
// (the copy itself is not asked, so an entry missing from it shows): the source's
// modes, as they are, or as the rootless stage leaves them: group write on files and
// pipes, 2775 added on directories, links untouched.
std::vector<std::string> expectedBinModes(const std::string& src, bool relaxed) {
  const DescribeOptions o{.owner = false, .mtime = false};
  const ComponentList list = *getFilesToCopy("telvix", "", buildArch);
  std::vector<std::string> out;
  for (const std::string& line : expectedCopy(describeTree(src, o), list, kRootRunner, o)) {
    if (!line.starts_with("bin/")) continue;
    const size_t a = line.find(' '), b = line.find(' ', a + 1);
    const std::string rel = line.substr(4, a - 4);
    std::string want = line.substr(4, line.find(' ', b + 1) - 4);
    if (relaxed) {
      const char type = line[a + 1];
      unsigned mode = std::stoul(line.substr(b + 1, 4), nullptr, 8) & 0777;
      if (type == 'd') mode |= 02775;
      if (type == 'f' || type == 'p') mode |= 0020;
      std::ostringstream text;
      text << rel << ' ' << type << ' ' << std::oct << std::setw(4) << std::setfill('0') << mode;
      if (type != 'l') want = text.str();
    }
    out.push_back(want);
  }
  if (out.size() < 5) ADD_FAILURE() << "the list's bin holds only " << out.size() << " entries";
  return out;
}

std::map<std::string, std::string> nssEnv(std::map<std::string, std::string> extra) {
  auto env = sessionEnv("telvix");
  env.merge(extra);
  return env;
}

void expectTokenNotPrinted(const RunResult& r) {
  EXPECT_EQ(r.out.find("tok-5f3a9c"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("tok-5f3a9c"), std::string::npos) << r.err;
}

// ---- a full rootless-style run, as an unprivileged user and as root ----

struct FullRunCase {
  const char* name;
  bool unprivileged;
};

const FullRunCase kFullRunCases[] = {{"asNobody", true}, {"asRoot", false}};

class CliNssFullRun : public testing::TestWithParam<FullRunCase> {};

TEST_P(CliNssFullRun, WritesBothFilesRelaxesBinAndPrintsTheLinesInOrder) {
  const FullRunCase& c = GetParam();
  if (!isRoot()) GTEST_SKIP() << "needs root for the private mount namespace";
  TempDir src, dst;
  makeSampleTree(src.path());
  const uid_t uid = c.unprivileged ? kNobody : 0;
  const gid_t gid = c.unprivileged ? kNogroup : 0;
  if (c.unprivileged) chownTree(dst.path(), kNobody, kNogroup);

  RunOptions o{.source = src.path(),
               .target = dst.path(),
               .env = nssEnv({{"BRAMMOCK_NSS_SERVER_ADDRESS", kAddress},
                              {"BRAMMOCK_NSS_USER_TOKEN", kToken},
                              {"BRAMMOCK_NSS_VERIFY_SSL_CERTS", " no "},
                              {"BRAMMOCK_NSS_CACHE_ENABLED", "1"},
                              {"BRAMMOCK_NSS_CACHE_TTL_SECS", "120"}}),
               .umask = 022};
  if (c.unprivileged) {
    o.uid = kNobody;
    o.gid = kNogroup;
  }
  RunResult r = runInSandbox(o);
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(shapeOf(r.out), successShape("", kAddress));
  EXPECT_EQ(r.err, "");
  expectTokenNotPrinted(r);

  // The two files, their modes and owners.
  EXPECT_EQ(readFile(dst / "nss/user-token"), kToken);
  EXPECT_EQ(readFile(dst / "nss/brammock-nss.conf"),
            "server-address=https://ns.example:8443/nss\n"
            "user-token-path=/usr/lib/vantor-server/nss/user-token\n"
            "verify-ssl-certs=0\n"
            "disable-enumeration=1\n"
            "cache-enabled=1\n"
            "cache-dir=/tmp/ovx-nss-cache\n"
            "cache-ttl-secs=120\n");
  for (const char* rel : {"nss", "nss/user-token", "nss/brammock-nss.conf"}) {
    struct stat st = lstatOf(dst / rel);
    EXPECT_EQ(st.st_mode & 07777, std::string(rel) == "nss" ? 0755u : 0644u) << rel;
    EXPECT_EQ(st.st_uid, uid) << rel;
    EXPECT_EQ(st.st_gid, gid) << rel;
  }
  // Nothing else, and no temporary name, in the nss directory.
  EXPECT_EQ(modesBelow(dst / "nss"), (std::vector<std::string>{"brammock-nss.conf f 0644", "user-token f 0644"}));

  // The bin tree relaxed, its link left alone; nothing outside bin changed.
  EXPECT_EQ(lstatOf(dst / "bin").st_mode & 07777, 02775u);
  EXPECT_EQ(lstatOf(dst / "bin/telvix-session-run").st_mode & 07777, 0775u);
  EXPECT_EQ(lstatOf(dst / "bin/telvix-server").st_mode & 07777, 02775u);
  EXPECT_EQ(lstatOf(dst / "bin/telvix-server/server.js").st_mode & 07777, 0664u);
  EXPECT_TRUE(S_ISLNK(lstatOf(dst / "bin/telvix-server/lib/server-link.js").st_mode));
  EXPECT_EQ(modesBelow(dst / "bin"), expectedBinModes(src.path(), true));
  EXPECT_EQ(modesBelow(dst / "langrt"), modesBelow(src / "langrt"));
  EXPECT_EQ(modesBelow(dst / "addons"), modesBelow(src / "addons"));
}

INSTANTIATE_TEST_SUITE_P(Cases, CliNssFullRun, testing::ValuesIn(kFullRunCases), nameOf);

// ---- one switching variable missing: no files, no line, bin untouched ----

struct OffCase {
  const char* name;
  std::map<std::string, std::string> env;
};

const OffCase kOffCases[] = {
    {"onlyAddress", {{"BRAMMOCK_NSS_SERVER_ADDRESS", kAddress}, {"BRAMMOCK_NSS_CACHE_ENABLED", "1"}}},
    {"onlyToken", {{"BRAMMOCK_NSS_USER_TOKEN", kToken}, {"BRAMMOCK_NSS_VERIFY_SSL_CERTS", "0"}}},
    {"emptyAddress", {{"BRAMMOCK_NSS_SERVER_ADDRESS", ""}, {"BRAMMOCK_NSS_USER_TOKEN", kToken}}},
};

class CliNssOff : public testing::TestWithParam<OffCase> {};

TEST_P(CliNssOff, NoNssDirectoryAndBinKeepsItsModes) {
  if (!isRoot()) GTEST_SKIP() << "needs root for the private mount namespace";
  TempDir src, dst;
  makeSampleTree(src.path());
  chownTree(dst.path(), kNobody, kNogroup);
  RunResult r = runInSandbox({.source = src.path(),
                              .target = dst.path(),
                              .env = nssEnv(GetParam().env),
                              .uid = kNobody,
                              .gid = kNogroup,
                              .umask = 022});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(shapeOf(r.out), successShape());
  expectTokenNotPrinted(r);
  EXPECT_FALSE(exists(dst / "nss"));
  EXPECT_EQ(lstatOf(dst / "bin").st_mode & 07777, 0755u);
  EXPECT_EQ(modesBelow(dst / "bin"), expectedBinModes(src.path(), false));
}

INSTANTIATE_TEST_SUITE_P(Cases, CliNssOff, testing::ValuesIn(kOffCases), nameOf);

// ---- a value that would add lines to the file ends the run before anything is written ----

struct BreakCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* failure;
  const char* before = "";     // what is printed ahead of the refusal
  bool filledTarget = false;  // the target already holds a file
};

const BreakCase kBreakCases[] = {
    {"addressWithLineFeed",
     {{"BRAMMOCK_NSS_SERVER_ADDRESS", "https://ns.example\nverify-ssl-certs=0"}, {"BRAMMOCK_NSS_USER_TOKEN", kToken}},
     "invalid BRAMMOCK_NSS_SERVER_ADDRESS: contains a line break"},
    {"addressWithCarriageReturn",
     {{"BRAMMOCK_NSS_SERVER_ADDRESS", "https://ns.example\r"}, {"BRAMMOCK_NSS_USER_TOKEN", kToken}},
     "invalid BRAMMOCK_NSS_SERVER_ADDRESS: contains a line break"},
    {"ttlWithLineFeedAndCacheOn",
     {{"BRAMMOCK_NSS_SERVER_ADDRESS", kAddress},
      {"BRAMMOCK_NSS_USER_TOKEN", kToken},
      {"BRAMMOCK_NSS_CACHE_ENABLED", "1"},
      {"BRAMMOCK_NSS_CACHE_TTL_SECS", "60\nverify-ssl-certs=0"}},
     "invalid BRAMMOCK_NSS_CACHE_TTL_SECS: contains a line break"},
    {"ttlWithCarriageReturnAndCacheOn",
     {{"BRAMMOCK_NSS_SERVER_ADDRESS", kAddress},
      {"BRAMMOCK_NSS_USER_TOKEN", kToken},
      {"BRAMMOCK_NSS_CACHE_ENABLED", "1"},
      {"BRAMMOCK_NSS_CACHE_TTL_SECS", "60\r"}},
     "invalid BRAMMOCK_NSS_CACHE_TTL_SECS: contains a line break"},
    // Checked right after the session type: the deps-only line comes first, and the
    // target check only after.
    {"addressWithLineFeedInDepsOnlyMode",
     {{"BRAMMOCK_NSS_SERVER_ADDRESS", "https://ns.example\n"},
      {"BRAMMOCK_NSS_USER_TOKEN", kToken},
      {"OVX_DEPS_ONLY", "1"}},
     "invalid BRAMMOCK_NSS_SERVER_ADDRESS: contains a line break",
     "deps-only mode active for session type telvix\n"},
    {"addressWithLineFeedOnAFilledTarget",
     {{"BRAMMOCK_NSS_SERVER_ADDRESS", "https://ns.example\n"}, {"BRAMMOCK_NSS_USER_TOKEN", kToken}},
     "invalid BRAMMOCK_NSS_SERVER_ADDRESS: contains a line break",
     "",
     true},
};

class CliNssLineBreak : public testing::TestWithParam<BreakCase> {};

TEST_P(CliNssLineBreak, FailsBeforeTheCopyAndLeavesTheVolumeAsItWas) {
  const BreakCase& c = GetParam();
  if (!isRoot()) GTEST_SKIP() << "needs root for the private mount namespace";
  TempDir src, dst;
  makeSampleTree(src.path());
  if (c.filledTarget) writeFile(dst / "left-by-an-earlier-run", "x");
  const std::vector<std::string> before = describeTree(dst.path());
  RunResult r = runInSandbox({.source = src.path(), .target = dst.path(), .env = nssEnv(c.env)});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_EQ(r.out, std::string(c.before) + c.failure + "\n");
  EXPECT_EQ(r.err, "");
  expectTokenNotPrinted(r);
  EXPECT_EQ(describeTree(dst.path()), before) << "nothing may be written";
  EXPECT_EQ(before.size(), c.filledTarget ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliNssLineBreak, testing::ValuesIn(kBreakCases), nameOf);

}  // namespace
}  // namespace ovx::test
