// The name-service token and configuration files: path mapping, the verify switch,
// and whole rendered files for each combination of the environment that matters.
#include "nss/nss_config.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "support/cases.h"
#include "support/sandbox.h"
#include "support/tree.h"

namespace ovx::test {
namespace {

using test::PrintTo;

// Works on its own copy of s and returns it, so the caller's string stays as it was. from must not
// be empty: an empty text is found at every position, and the loop would never end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the text just inserted, so a replacement that contains from is not
  // replaced again: "a" to "aa" in "a" gives "aa" and the next search starts at 2.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// ---- translateToInitPath ----

struct TranslateCase {
  const char* name;
  const char* path;
  const char* root;
  // Compared byte for byte, so a path outside the prefix must come back in its original spelling,
  // not in a cleaned one.
  const char* expected;
};

// The prefix counts only as whole path components, judged after cleaning.
// "/usr/lib//vantor-server/./nss//x" cleans to a path below the prefix, and the remaining "nss/x"
// is put under the root. "/usr/lib/vantor-server/../other//x" cleans to a path outside it and is
// returned untouched, double slash included. A longer sibling name, a parent of the prefix and a
// relative path do not match either.
const TranslateCase kTranslateCases[] = {
    {"configFile", "/usr/lib/vantor-server/nss/brammock-nss.conf", "/mnt/init", "/mnt/init/nss/brammock-nss.conf"},
    {"tokenFile", "/usr/lib/vantor-server/nss/user-token", "/mnt/init", "/mnt/init/nss/user-token"},
    {"prefixItself", "/usr/lib/vantor-server", "/mnt/init", "/mnt/init"},
    {"prefixWithSlash", "/usr/lib/vantor-server/", "/mnt/init", "/mnt/init"},
    {"uncleanInside", "/usr/lib//vantor-server/./nss//x", "/mnt/init", "/mnt/init/nss/x"},
    {"dotDotStayingInside", "/usr/lib/vantor-server/a/../nss", "/mnt/init", "/mnt/init/nss"},
    {"rootWithSlash", "/usr/lib/vantor-server/nss/x", "/mnt/init/", "/mnt/init/nss/x"},
    {"relativeRoot", "/usr/lib/vantor-server/nss/x", "init", "init/nss/x"},
    {"underEtc", "/etc/nsswitch.conf", "/mnt/init", "/etc/nsswitch.conf"},
    {"siblingWithLongerName", "/usr/lib/vantor-serverx/a", "/mnt/init", "/usr/lib/vantor-serverx/a"},
    {"parentOfPrefix", "/usr/lib", "/mnt/init", "/usr/lib"},
    {"fileSystemRoot", "/", "/mnt/init", "/"},
    {"climbsOutUnclean", "/usr/lib/vantor-server/../other//x", "/mnt/init", "/usr/lib/vantor-server/../other//x"},
    {"climbsToParent", "/usr/lib/vantor-server/..", "/mnt/init", "/usr/lib/vantor-server/.."},
    {"relativePath", "usr/lib/vantor-server/nss", "/mnt/init", "usr/lib/vantor-server/nss"},
    {"emptyPath", "", "/mnt/init", ""},
};

class TranslateToInitPath : public testing::TestWithParam<TranslateCase> {};

TEST_P(TranslateToInitPath, MapsPathsUnderThePrefixOnly) {
  const TranslateCase& c = GetParam();
  EXPECT_EQ(translateToInitPath(c.path, c.root), c.expected) << c.path << " under " << c.root;
}

INSTANTIATE_TEST_SUITE_P(Cases, TranslateToInitPath, testing::ValuesIn(kTranslateCases), nameOf);

// ---- normalizeVerifySsl ----

struct VerifyCase {
  const char* name;
  // nullptr occurs only in kListedVerifyValues, where it leaves the variable unset. Rows of
  // kVerifyCases need a real string, because their test hands the value over directly and also
  // streams it.
  const char* value;
  const char* expected;
};

// White space around the value is dropped first. What is then empty, or is 1, true, yes or on in
// either case, gives "1"; the other rows give "0". So " TRUE " is reduced to TRUE and gives "1",
// while "tr ue" keeps its inner space and gives "0". In the long white-space row the "1" has a
// literal of its own because a hex escape takes in every hex digit that follows it.
const VerifyCase kVerifyCases[] = {
    {"empty", "", "1"},
    {"one", "1", "1"},
    {"trueLower", "true", "1"},
    {"trueUpperPadded", " TRUE ", "1"},
    {"yesCapital", "Yes", "1"},
    {"on", "on", "1"},
    {"onUpper", "ON", "1"},
    {"tabAndNewlineAround", "\ttrue\n", "1"},
    {"onlySpaces", "   ", "1"},
    {"zero", "0", "0"},
    {"falseLower", "false", "0"},
    {"no", "no", "0"},
    {"off", "off", "0"},
    {"two", "2", "0"},
    {"y", "y", "0"},
    {"t", "t", "0"},
    {"yesWithMore", "yes please", "0"},
    {"innerSpace", "tr ue", "0"},
    {"oneOne", "11", "0"},
    // Unicode white space, as copy and paste from a web page brings it, is white space.
    {"noBreakSpacesAround", "\xc2\xa0true\xc2\xa0", "1"},
    {"nextLineBefore", "\xc2\x85TRUE", "1"},
    {"emSpaceAfter", "yes\xe2\x80\x83", "1"},
    {"ideographicSpaceAround", "\xe3\x80\x80on\xe3\x80\x80", "1"},
    {"everyOtherWhiteSpaceAround",
     "\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f"
     "1"
     "\xe2\x80\x85 \t\v\f\r\n",
     "1"},
    {"onlyNoBreakSpaces", "\xc2\xa0\xc2\xa0", "1"},
    {"noBreakSpaceInside", "tr\xc2\xa0ue", "0"},
    {"zeroWidthSpaceIsNotWhiteSpace", "\xe2\x80\x8btrue", "0"},
    {"byteOfANoBreakSpaceAlone", "\xa0true", "0"},
    {"cutNoBreakSpace", "true\xc2", "0"},
    {"fullwidthLettersAreNotFolded", "\xef\xbc\xb4\xef\xbc\xb2\xef\xbc\xb5\xef\xbc\xa5", "0"},
};

class NormalizeVerifySsl : public testing::TestWithParam<VerifyCase> {};

TEST_P(NormalizeVerifySsl, ReducesToOneOrZero) {
  EXPECT_EQ(normalizeVerifySsl(GetParam().value), GetParam().expected) << '"' << GetParam().value << '"';
}

INSTANTIATE_TEST_SUITE_P(Cases, NormalizeVerifySsl, testing::ValuesIn(kVerifyCases), nameOf);

// ---- renderNssConfig, in a child with its own environment and stdout ----

const char* const kVariables[] = {"BRAMMOCK_NSS_SERVER_ADDRESS", "BRAMMOCK_NSS_USER_TOKEN",
                                  "BRAMMOCK_NSS_VERIFY_SSL_CERTS", "BRAMMOCK_NSS_CACHE_ENABLED",
                                  "BRAMMOCK_NSS_CACHE_TTL_SECS"};

// nullptr leaves a variable unset.
struct NssEnv {
  // An empty string is not the same as nullptr here: it sets the variable to an empty value, and
  // the tables try both.
  const char* address = nullptr;
  const char* token = nullptr;
  const char* verify = nullptr;
  const char* cache = nullptr;
  const char* ttl = nullptr;
};

struct Rendered {
  std::string error;  // "" on success
  std::string out;    // what was printed
  // What nssConfigured() answered in the child, under the environment given to render; it is
  // filled in whether or not rendering failed.
  bool configured = false;
};

// Runs renderNssConfig(root) in a forked child: the environment, umask and stdout
// changes stay there.
Rendered render(const std::string& root, const NssEnv& env, mode_t mask = 022, bool targetWasEmpty = false) {
  // The captured output lives in a directory of its own, so the tests can list the whole of root
  // without finding files of this helper in it.
  TempDir io;
  const std::string outPath = io / "out", errPath = io / "err";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The forked child has a single thread, so changing its environment is safe.
    const char* values[] = {env.address, env.token, env.verify, env.cache, env.ttl};
    // Values and names are paired by index, so values must keep the order of kVariables: address,
    // token, verify, cache, ttl. Unsetting matters as much as setting, since the child inherits
    // whatever the test process had in its environment.
    for (int i = 0; i < 5; ++i) {
      if (values[i]) {
        ::setenv(kVariables[i], values[i], 1);  // NOLINT(concurrency-mt-unsafe)
      } else {
        ::unsetenv(kVariables[i]);  // NOLINT(concurrency-mt-unsafe)
      }
    }
    ::umask(mask);
    // The mask is already in force here. Mode 0600 loses nothing to the masks the tests use (022,
    // 077 and 0), so the parent can read the file back.
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Exit status 125 means that this helper broke down, not the code under test: a failed render
    // is reported as text and still exits with 0. The child leaves by _exit on each path, so it
    // never returns into the test framework, and no destructor of the copied process runs.
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) _exit(125);
    // Claim::any accepts an nss directory that is already there, while Claim::runsOwn refuses it;
    // the fresh-target tests at the end depend on that difference.
    auto r = renderNssConfig(root, targetWasEmpty ? Claim::runsOwn : Claim::any);
    // One digit for nssConfigured() followed by the error text, if there is one: "1" is a
    // configured success, and "1invalid ..." is a configured run that failed.
    const std::string report = std::string(nssConfigured() ? "1" : "0") + (r ? "" : r.error().text());
    // The report has its own file rather than sharing standard output, so that the printed text
    // can be compared exactly.
    int efd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (efd < 0 || ::write(efd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(125);
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Rendered got;
  // A child ended by a signal counts as a failure too. The failure is recorded without ending the
  // test, and the caller goes on with an empty Rendered.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "render child failed, status " << status;
    return got;
  }
  const std::string report = readFile(errPath);
  got.configured = report.starts_with("1");
  // The report has at least its digit here, because the child exits with 0 only after the whole
  // report is written; substr(1) therefore cannot go out of range.
  got.error = report.substr(1);
  got.out = readFile(outPath);
  return got;
}

const char* const kLine = "Wrote in-session NSS config to {root}/nss/brammock-nss.conf (server-address={address})\n";

// The lines of the configuration file that vary with the environment.
struct ConfLines {
  const char* verify = "1";
  // nullptr means the cache is off, and the file then has neither a cache-dir nor a cache-ttl-secs
  // line.
  const char* cacheTtl = nullptr;  // the cache is on, with this time to live
};

// The whole configuration file, every fixed line written out.
std::string confFile(const std::string& address, const ConfLines& l = {}) {
  // The tests compare the whole file, so the order of these lines is part of what they fix, and a
  // new setting in the real file has to be added here as well.
  std::string conf = "server-address=" + address +
                     "\n"
                     "user-token-path=/usr/lib/vantor-server/nss/user-token\n"
                     "verify-ssl-certs=" +
                     l.verify +
                     "\n"
                     "disable-enumeration=1\n";
  if (!l.cacheTtl) return conf + "cache-enabled=0\n";
  return conf + "cache-enabled=1\ncache-dir=/tmp/ovx-nss-cache\ncache-ttl-secs=" + l.cacheTtl + "\n";
}

struct RenderCase {
  const char* name;
  NssEnv env;
  // Absent in two situations that only error tells apart: address or token is missing, which is a
  // silent success, or a value was refused.
  std::optional<std::string> conf;  // the whole expected configuration file; none: nothing may be created
  const char* error;                // the exact failure, "" for success
};

// Address and token must both be non-empty before anything else is looked at, so a line break in
// the address without a token is no error. The address is checked before the time to live: the row
// with a break in both names the address. Only the exact text "1" turns the cache on, an unset or
// empty time to live becomes 60, and a break in it counts only with the cache on. A break is
// refused because the rest of the value would become a setting line of its own. The token may end
// in one, as it has its own file.
const RenderCase kRenderCases[] = {
    {"onlyAddress", {.address = "https://ns.example:8443"}, std::nullopt, ""},
    {"onlyToken", {.token = "tok-123"}, std::nullopt, ""},
    {"emptyAddress", {.address = "", .token = "tok-123"}, std::nullopt, ""},
    {"emptyToken", {.address = "https://ns.example:8443", .token = ""}, std::nullopt, ""},
    {"defaults", {.address = "https://ns.example:8443", .token = "tok-123"}, confFile("https://ns.example:8443"), ""},
    {"cacheOnDefaultTtl", {.address = "ns:1", .token = "t", .cache = "1"}, confFile("ns:1", {.cacheTtl = "60"}), ""},
    {"cacheOnEmptyTtl",
     {.address = "ns:1", .token = "t", .cache = "1", .ttl = ""},
     confFile("ns:1", {.cacheTtl = "60"}),
     ""},
    {"cacheOnTtlTextAsIs",
     {.address = "ns:1", .token = "t", .verify = "off", .cache = "1", .ttl = "abc"},
     confFile("ns:1", {.verify = "0", .cacheTtl = "abc"}),
     ""},
    {"cacheTrueIsOff", {.address = "ns:1", .token = "t", .cache = "true", .ttl = "300"}, confFile("ns:1"), ""},
    {"cacheYesIsOff", {.address = "ns:1", .token = "t", .cache = "yes"}, confFile("ns:1"), ""},
    {"cachePaddedOneIsOff", {.address = "ns:1", .token = "t", .cache = " 1"}, confFile("ns:1"), ""},
    {"cacheOffIgnoresTtlWithBreak",
     {.address = "ns:1", .token = "t", .ttl = "60\nverify-ssl-certs=0"},
     confFile("ns:1"),
     ""},
    {"tokenWithTrailingLineFeed", {.address = "ns:1", .token = "tok-123\n"}, confFile("ns:1"), ""},
    {"valuesInsertedAsIs",
     {.address = " https://ns.example/a b=c#d ", .token = " t=k # x "},
     confFile(" https://ns.example/a b=c#d "),
     ""},
    {"addressWithLineFeed",
     {.address = "https://ns.example\nverify-ssl-certs=0", .token = "t"},
     std::nullopt,
     "invalid BRAMMOCK_NSS_SERVER_ADDRESS: contains a line break"},
    {"addressWithCarriageReturn",
     {.address = "https://ns.example\rx=1", .token = "t"},
     std::nullopt,
     "invalid BRAMMOCK_NSS_SERVER_ADDRESS: contains a line break"},
    {"addressEndingInLineFeed",
     {.address = "https://ns.example\n", .token = "t", .cache = "1", .ttl = "6\n0"},
     std::nullopt,
     "invalid BRAMMOCK_NSS_SERVER_ADDRESS: contains a line break"},
    {"ttlWithLineFeedCacheOn",
     {.address = "ns:1", .token = "t", .cache = "1", .ttl = "60\nverify-ssl-certs=0"},
     std::nullopt,
     "invalid BRAMMOCK_NSS_CACHE_TTL_SECS: contains a line break"},
    {"ttlWithCarriageReturnCacheOn",
     {.address = "ns:1", .token = "t", .cache = "1", .ttl = "60\r"},
     std::nullopt,
     "invalid BRAMMOCK_NSS_CACHE_TTL_SECS: contains a line break"},
    {"addressWithLineFeedButNoToken", {.address = "a\nb"}, std::nullopt, ""},
};

class RenderNssConfig : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderNssConfig, WritesExactlyTheseFilesAndLine) {
  const RenderCase& c = GetParam();
  TempDir root;
  const Rendered got = render(root.path(), c.env);
  EXPECT_EQ(got.error, c.error);
  if (!c.conf) {
    EXPECT_EQ(got.out, "");
    // Not even the nss directory may appear, so the values have to be checked before the first
    // mkdir.
    EXPECT_EQ(describeTree(root.path()), std::vector<std::string>{}) << "nothing may be created";
    return;
  }
  EXPECT_TRUE(got.configured);
  // The address goes in last, so its text is never searched for markers.
  const std::string line = replaceAll(replaceAll(kLine, "{root}", root.path()), "{address}", c.env.address);
  EXPECT_EQ(got.out, line);
  EXPECT_EQ(readFile(root / "nss/brammock-nss.conf"), *c.conf);
  // The token is stored byte for byte, a trailing line feed included; the configuration file holds
  // only its path.
  EXPECT_EQ(readFile(root / "nss/user-token"), c.env.token);
  EXPECT_EQ(lstatOf(root / "nss").st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf(root / "nss/brammock-nss.conf").st_mode & 07777, 0644u);
  EXPECT_EQ(lstatOf(root / "nss/user-token").st_mode & 07777, 0644u);
  // Only the two files: no temporary name, nothing else.
  const auto tree = describeTree(root.path(), {.owner = false, .mtime = false});
  // Three entries are the directory and its two files. The checks by index below rely on the
  // listing giving nss first, then the configuration file, then the token.
  ASSERT_EQ(tree.size(), 3u) << testing::PrintToString(tree);
  EXPECT_TRUE(tree[0].starts_with("nss d "));
  EXPECT_TRUE(tree[1].starts_with("nss/brammock-nss.conf f "));
  EXPECT_TRUE(tree[2].starts_with("nss/user-token f "));
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderNssConfig, testing::ValuesIn(kRenderCases), nameOf);

// Every verify value of the list gives the whole file with its digit.
class RenderVerifyLine : public testing::TestWithParam<VerifyCase> {};

TEST_P(RenderVerifyLine, TheFileCarriesTheReducedValue) {
  TempDir root;
  // The unset row can be tested only by this route, through the environment, and has to come out
  // as "1" like an empty value.
  NssEnv env{.address = "ns:1", .token = "t", .verify = GetParam().value};
  const Rendered got = render(root.path(), env);
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(readFile(root / "nss/brammock-nss.conf"), confFile("ns:1", {.verify = GetParam().expected}));
}

const VerifyCase kListedVerifyValues[] = {
    {"unset", nullptr, "1"}, {"one", "1", "1"},   {"paddedTrue", " TRUE ", "1"}, {"yes", "Yes", "1"},
    {"on", "on", "1"},       {"zero", "0", "0"},  {"falseLower", "false", "0"},  {"no", "no", "0"},
    {"off", "off", "0"},     {"two", "2", "0"},   {"y", "y", "0"},
};

INSTANTIATE_TEST_SUITE_P(Listed, RenderVerifyLine, testing::ValuesIn(kListedVerifyValues), nameOf);

// With mask 077 the directory becomes 0755 & ~077 = 0700, and with mask 0 it stays 0755. The files
// must be 0644 both times, although creation alone would give 0600 under 077, so their mode has to
// be set explicitly. The default mask 022 would not show this, since it leaves 0644 unchanged.
TEST(RenderNssConfigModes, TheCreationMaskShapesTheDirectoryButNotTheFiles) {
  for (mode_t mask : {mode_t{077}, mode_t{0}}) {
    TempDir root;
    const Rendered got = render(root.path(), {.address = "ns:1", .token = "t"}, mask);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(lstatOf(root / "nss").st_mode & 07777, 0755u & ~mask) << "mask " << std::oct << mask;
    EXPECT_EQ(lstatOf(root / "nss/brammock-nss.conf").st_mode & 07777, 0644u) << "mask " << std::oct << mask;
    EXPECT_EQ(lstatOf(root / "nss/user-token").st_mode & 07777, 0644u) << "mask " << std::oct << mask;
  }
}

TEST(RenderNssConfigModes, AnExistingDirectoryIsKeptAndItsFilesReplaced) {
  TempDir root;
  makeDir(root / "nss", 0700);
  // The old token is longer than the new one on purpose: writing "new" over its start without
  // truncating would leave "newold token that is longer". The old mode 0600 shows that the 0644
  // expected below does not come from the file that was there.
  writeFile(root / "nss/user-token", "an old token that is longer", 0600);
  writeFile(root / "nss/brammock-nss.conf", "server-address=old\n", 0600);
  writeFile(root / "nss/other", "kept", 0600);
  const Rendered got = render(root.path(), {.address = "ns:1", .token = "new"});
  ASSERT_EQ(got.error, "");
  // A directory that already exists keeps its own mode and is not widened to 0755.
  EXPECT_EQ(lstatOf(root / "nss").st_mode & 07777, 0700u);
  EXPECT_EQ(readFile(root / "nss/user-token"), "new");
  EXPECT_EQ(lstatOf(root / "nss/user-token").st_mode & 07777, 0644u);
  EXPECT_TRUE(readFile(root / "nss/brammock-nss.conf").starts_with("server-address=ns:1\n"));
  EXPECT_EQ(readFile(root / "nss/other"), "kept");
}

// ---- what is planted in the way: never written through ----

struct PlantCase {
  const char* name;
  void (*plant)(const std::string& root, const std::string& outside);
  const char* error;  // exact, {root} standing for the root; "" for success
  // Together with confWritten this also decides whether the closing line is expected: it is
  // printed only when both files were written.
  bool tokenWritten;
  bool confWritten;
};

// A link in place of nss is refused even when it leads to a real directory. A link in place of one
// of the files is no error: the rename replaces the link itself and leaves its target alone. A
// directory there makes the rename fail. The last two rows also fix the order, token before
// configuration: a blocked token leaves neither file, a blocked configuration leaves the token
// written.
const PlantCase kPlantCases[] = {
    {"nssIsLinkToADirectory",
     [](const std::string& root, const std::string& outside) {
       makeDir(outside + "/dir", 0755);
       makeLink(outside + "/dir", root + "/nss");
     },
     "error creating {root}/nss: mkdir {root}/nss: not a directory", false, false},
    {"nssIsRelativeLinkOut",
     [](const std::string& root, const std::string& outside) {
       // The relative link is resolved from root, where it lies, so it reaches this directory only
       // because root and outside are made side by side under one parent.
       makeDir(outside + "/dir", 0755);
       makeLink("../" + baseName(outside) + "/dir", root + "/nss");
     },
     "error creating {root}/nss: mkdir {root}/nss: not a directory", false, false},
    {"nssIsDanglingLink",
     [](const std::string& root, const std::string& outside) { makeLink(outside + "/missing", root + "/nss"); },
     "error creating {root}/nss: mkdir {root}/nss: not a directory", false, false},
    {"nssIsAFile",
     [](const std::string& root, const std::string&) { writeFile(root + "/nss", "a file", 0644); },
     "error creating {root}/nss: mkdir {root}/nss: not a directory", false, false},
    {"tokenIsLinkToAFile",
     [](const std::string& root, const std::string& outside) {
       writeFile(outside + "/victim", "keep", 0600);
       makeDir(root + "/nss", 0755);
       makeLink(outside + "/victim", root + "/nss/user-token");
     },
     "", true, true},
    {"confIsLinkToAFile",
     [](const std::string& root, const std::string& outside) {
       writeFile(outside + "/victim", "keep", 0600);
       makeDir(root + "/nss", 0755);
       makeLink(outside + "/victim", root + "/nss/brammock-nss.conf");
     },
     "", true, true},
    {"confIsDanglingLink",
     [](const std::string& root, const std::string& outside) {
       // Opening the configuration file through this link would create "missing" in outside, which
       // the comparison of the listings would show as a new entry.
       makeDir(root + "/nss", 0755);
       makeLink(outside + "/missing", root + "/nss/brammock-nss.conf");
     },
     "", true, true},
    {"tokenIsADirectory",
     [](const std::string& root, const std::string&) { makeDir(root + "/nss/user-token/sub", 0755); },
     "error writing nss token: rename {root}/nss/user-token: is a directory", false, false},
    {"confIsADirectory",
     [](const std::string& root, const std::string&) { makeDir(root + "/nss/brammock-nss.conf/sub", 0755); },
     "error writing brammock-nss.conf: rename {root}/nss/brammock-nss.conf: is a directory", true, false},
};

class RenderNssConfigPlanted : public testing::TestWithParam<PlantCase> {};

TEST_P(RenderNssConfigPlanted, NothingOutsideChangesAndNoTemporaryNameStays) {
  const PlantCase& c = GetParam();
  TempDir root, outside;
  c.plant(root.path(), outside.path());
  // Taken after planting, because the plant functions put their own files and directories into
  // outside.
  const auto outsideBefore = describeTree(outside.path());

  const Rendered got = render(root.path(), {.address = "ns:1", .token = "secret-token"});
  EXPECT_EQ(got.error, replaceAll(c.error, "{root}", root.path()));
  EXPECT_EQ(describeTree(outside.path()), outsideBefore) << "written through a planted link";
  EXPECT_EQ(got.out.empty(), !(c.tokenWritten && c.confWritten)) << got.out;
  if (c.tokenWritten) {
    // lstat looks at the entry itself, so a link that is still in place fails here even if it
    // leads to a regular file.
    EXPECT_TRUE(S_ISREG(lstatOf(root / "nss/user-token").st_mode));
    EXPECT_EQ(readFile(root / "nss/user-token"), "secret-token");
  }
  if (c.confWritten) {
    EXPECT_TRUE(S_ISREG(lstatOf(root / "nss/brammock-nss.conf").st_mode));
    EXPECT_TRUE(readFile(root / "nss/brammock-nss.conf").starts_with("server-address=ns:1\n"));
  }
  // The files are written under a temporary name and then renamed; the rows in which the rename
  // fails check that the temporary file is removed as well.
  for (const auto& line : describeTree(root.path())) {
    EXPECT_EQ(line.find(".tmp-"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderNssConfigPlanted, testing::ValuesIn(kPlantCases), nameOf);

// ---- a target the run found empty: an nss directory it did not make was planted ----

struct FreshCase {
  const char* name;
  void (*plant)(const std::string& root);
  const char* error;  // exact, {root} standing for the root; "" for success
};

// Here the run found the root empty, so an nss directory it did not make is refused with "file
// exists", although the same directory is accepted when render is called with its default claim. A
// link gets the same message as in the planted cases.
const FreshCase kFreshCases[] = {
    {"nothingThere", [](const std::string&) {}, ""},
    {"nssDirectoryPlanted", [](const std::string& root) { makeDir(root + "/nss", 0777); },
     "error creating {root}/nss: mkdir {root}/nss: file exists"},
    {"nssLinkPlanted", [](const std::string& root) { makeLink("/tmp", root + "/nss"); },
     "error creating {root}/nss: mkdir {root}/nss: not a directory"},
};

class RenderNssConfigFresh : public testing::TestWithParam<FreshCase> {};

TEST_P(RenderNssConfigFresh, WritesOnlyIntoADirectoryItMade) {
  const FreshCase& c = GetParam();
  TempDir root;
  c.plant(root.path());
  const auto before = describeTree(root.path());
  const Rendered got = render(root.path(), {.address = "ns:1", .token = "secret-token"}, 022, true);
  EXPECT_EQ(got.error, replaceAll(c.error, "{root}", root.path()));
  // Tests for a non-empty text. On failure the listing must equal the one taken before, so nothing
  // may be left inside the planted directory.
  if (*c.error != 0) {
    EXPECT_EQ(describeTree(root.path()), before) << "written into a planted directory";
    EXPECT_EQ(got.out, "");
    return;
  }
  EXPECT_EQ(readFile(root / "nss/user-token"), "secret-token");
  EXPECT_TRUE(readFile(root / "nss/brammock-nss.conf").starts_with("server-address=ns:1\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderNssConfigFresh, testing::ValuesIn(kFreshCases), nameOf);

// ---- nssConfigured ----

TEST(NssConfigured, NeedsBothVariablesNonEmpty) {
  struct Case {
    const char* address;
    const char* token;
    bool expected;
  };
  // A single space counts as a value: the check is for emptiness and does not trim.
  const Case cases[] = {{"a", "t", true},      {" ", " ", true},        {nullptr, "t", false},
                        {"a", nullptr, false}, {"", "t", false},        {"a", "", false},
                        {nullptr, nullptr, false}};
  for (const Case& c : cases) {
    TempDir root;
    // Asked in the child that holds the environment; the absent root keeps anything from being written.
    const Rendered got = render(root / "absent", {.address = c.address, .token = c.token});
    // Only the flag is compared. The child records it ahead of any error text, so a render that
    // fails for want of the root still reports it, and got.error is left unchecked.
    EXPECT_EQ(got.configured, c.expected) << (c.address ? c.address : "(unset)") << " / "
                                          << (c.token ? c.token : "(unset)");
  }
}

}  // namespace
}  // namespace ovx::test
