// The lexical path helpers: tables of rooted, unrooted, "." / ".." and separator cases.
#include "common/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/cases.h"

namespace ovx {
namespace {

using test::nameOf;
using test::PrintTo;

// Rows use plain C strings, and gtest compares want with the std::string result by content. The
// name becomes part of the test name through nameOf, and gtest needs those names to be unique
// within a table and made of letters, digits or underscores.
struct CleanCase {
  const char* name;
  const char* in;
  const char* want;
};

// A ".." cancels the nearest kept name before it. With no name left it is kept in an unrooted path
// but dropped at the root, so "a/../../b" gives "../b" while "/../a" gives "/a". In the Mixed row,
// b and then a are cancelled by the two "..", which leaves "/c/d". An element such as "..." or
// "..b" is an ordinary name, so matching must be on whole elements.
const CleanCase kCleanCases[] = {
    {"Empty", "", "."},
    {"Dot", ".", "."},
    {"DotSlash", "./", "."},
    {"Root", "/", "/"},
    {"RepeatedRoot", "///", "/"},
    {"Plain", "a/b/c", "a/b/c"},
    {"RootedPlain", "/a/b", "/a/b"},
    {"RepeatedSeparators", "a//b///c", "a/b/c"},
    {"TrailingSlash", "a/b/", "a/b"},
    {"RootedTrailingSlashes", "/a/b//", "/a/b"},
    {"DotElements", "./a/./b/.", "a/b"},
    {"NameThenParentCancels", "a/b/../c", "a/c"},
    {"AllCancelled", "a/b/../..", "."},
    {"ClimbsOutUnrooted", "a/../../b", "../b"},
    {"LeadingParentsKept", "../../a", "../../a"},
    {"ParentOnly", "..", ".."},
    {"ParentsOfParentsKept", "../..", "../.."},
    {"ParentAtRootDropped", "/../a", "/a"},
    {"ManyParentsAtRootDropped", "/a/../../..", "/"},
    {"DotsInsideNamesKept", "a/.../..b/b..", "a/.../..b/b.."},
    {"HiddenName", "/mnt/init/.hidden", "/mnt/init/.hidden"},
    {"Mixed", "//a/./b/../../c//d/", "/c/d"},
};

class CleanPathTest : public testing::TestWithParam<CleanCase> {};

// The expected text goes through the same helper again on the second pass, so each want must
// itself be in clean form.
TEST_P(CleanPathTest, GivesTheShortestLexicalForm) {
  const CleanCase& c = GetParam();
  EXPECT_EQ(cleanPath(c.in), c.want) << "cleanPath(\"" << c.in << "\")";
  // Cleaning is idempotent.
  EXPECT_EQ(cleanPath(cleanPath(c.in)), c.want);
}

INSTANTIATE_TEST_SUITE_P(Paths, CleanPathTest, testing::ValuesIn(kCleanCases), nameOf);

// The elements sit in a vector so that rows can differ in length, and the test body turns them
// back into a braced list.
struct JoinCase {
  const char* name;
  std::vector<const char*> elems;
  const char* want;
};

// Empty elements are skipped before cleaning, and a join with nothing left gives "", unlike
// cleanPath(""), which gives ".". A later element that starts with "/" does not restart the path:
// "a" and "/b" give "a/b". Cleaning runs over the whole joined text, so "/mnt/init" with
// "../../../etc" loses both names, drops the third ".." at the root and ends as "/etc".
const JoinCase kJoinCases[] = {
    {"RootAndEntry", {"/mnt/init", "bin/sorrel-session-run"}, "/mnt/init/bin/sorrel-session-run"},
    {"ThreeElements", {"a", "b", "c"}, "a/b/c"},
    {"SeparatorsAtTheSeams", {"/opt/", "/session-components/", "/web/"}, "/opt/session-components/web"},
    {"EmptyElementsSkipped", {"", "a", "", "b", ""}, "a/b"},
    {"AllEmpty", {"", ""}, ""},
    {"NoElements", {}, ""},
    {"SingleElementCleaned", {"a//b/./"}, "a/b"},
    {"RootAlone", {"/"}, "/"},
    {"RootAndName", {"/", "a"}, "/a"},
    {"RootAndEmpty", {"/", ""}, "/"},
    {"EmptyThenRooted", {"", "/a"}, "/a"},
    {"LaterRootedElementIsNotAReset", {"a", "/b"}, "a/b"},
    {"ParentCancelsName", {"a", "..", "b"}, "b"},
    {"ParentClimbsOutOfRoot", {"/mnt/init", "../../../etc"}, "/etc"},
    {"ParentClimbsOutUnrooted", {"a", "../../b"}, "../b"},
    {"DotsDrop", {".", "a", ".", "b"}, "a/b"},
    {"AllDots", {".", "."}, "."},
    {"EqualToParent", {"a", ".."}, "."},
};

class JoinPathTest : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinPathTest, JoinsNonEmptyElementsAndCleans) {
  const JoinCase& c = GetParam();
  std::string got;
  // A braced list has its length fixed when it is compiled, so a vector whose size is known only
  // at run time cannot be spread into one. Each length that the table uses has its own call here.
  switch (c.elems.size()) {
    case 0: got = joinPath({}); break;
    case 1: got = joinPath({c.elems[0]}); break;
    case 2: got = joinPath({c.elems[0], c.elems[1]}); break;
    case 3: got = joinPath({c.elems[0], c.elems[1], c.elems[2]}); break;
    case 4: got = joinPath({c.elems[0], c.elems[1], c.elems[2], c.elems[3]}); break;
    case 5: got = joinPath({c.elems[0], c.elems[1], c.elems[2], c.elems[3], c.elems[4]}); break;
    // FAIL returns from the test at once, so a row with six or more elements is reported here and
    // not compared with an empty result. Such a row needs another case above.
    default: FAIL() << "table case has too many elements";
  }
  EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(Paths, JoinPathTest, testing::ValuesIn(kJoinCases), nameOf);

// One input carries both expected halves, so the parent and the base of a path are kept side by
// side.
struct SplitCase {
  const char* name;
  const char* in;
  const char* parent;
  const char* base;
};

// The parent is cleaned after the last element is cut off: "a/./b/../c/d" loses "d", and
// "a/./b/../c" then becomes "a/c". The base ignores trailing separators although the parent does
// not, so for "a/b/" the two halves are "a/b" and "b", and joining them does not give the input
// back. Root is its own parent and its own base, and an empty path gives "." for both.
const SplitCase kSplitCases[] = {
    {"BareName", "envprobe", ".", "envprobe"},
    {"TwoElements", "bin/tolvar", "bin", "tolvar"},
    {"Deep", "bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit/envprobe",
     "bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit", "envprobe"},
    {"Rooted", "/mnt/init", "/mnt", "init"},
    {"UnderRoot", "/mnt", "/", "mnt"},
    {"Root", "/", "/", "/"},
    {"RepeatedRoot", "//", "/", "/"},
    {"Empty", "", ".", "."},
    {"Dot", ".", ".", "."},
    {"Parent", "..", ".", ".."},
    {"DotSlashName", "./a", ".", "a"},
    {"ParentSlashName", "../a", "..", "a"},
    {"RepeatedSeparators", "//a//b", "/a", "b"},
    {"ParentOfUncleanIsCleaned", "a/./b/../c/d", "a/c", "d"},
    // A trailing "/" leaves an empty last element: the parent is the whole path.
    {"TrailingSlash", "a/b/", "a/b", "b"},
    {"TrailingSlashes", "/a/b//", "/a/b", "b"},
    {"HiddenName", "/mnt/init/.hidden", "/mnt/init", ".hidden"},
};

class SplitTest : public testing::TestWithParam<SplitCase> {};

// This test and the next share the fixture, so every row runs once for each helper and a failure
// shows which half is wrong.
TEST_P(SplitTest, ParentDirIsEverythingBeforeTheLastElementCleaned) {
  EXPECT_EQ(parentDir(GetParam().in), GetParam().parent) << "parentDir(\"" << GetParam().in << "\")";
}

TEST_P(SplitTest, BaseNameIsTheLastElement) {
  EXPECT_EQ(baseName(GetParam().in), GetParam().base) << "baseName(\"" << GetParam().in << "\")";
}

INSTANTIATE_TEST_SUITE_P(Paths, SplitTest, testing::ValuesIn(kSplitCases), nameOf);

// The want field is an optional, so a missing answer stays distinct from ".", which means that
// both paths are the same place.
struct RelCase {
  const char* name;
  const char* base;
  const char* target;
  std::optional<std::string> want;  // nothing: no lexical relative path exists
};

// Both paths are cleaned, their common leading elements are dropped, and each name left in the
// base costs one "..". From "/a/b" to "/a/bc" only "a" is shared, which gives "../bc". From "a/b"
// to "../c" nothing is shared, so two ".." precede the target's own and give "../../../c". No
// answer exists when just one path is rooted, or when the base still has a ".." after the common
// part, because the name of the directory to go back down into is unknown: "../../a" to "../b" is
// such a pair.
const RelCase kRelCases[] = {
    {"Equal", "/usr/lib/vantor-server", "/usr/lib/vantor-server", "."},
    {"EqualAfterCleaning", "/usr/lib/vantor-server/", "/usr//lib/./vantor-server", "."},
    {"EqualUnrooted", "a/b", "a/b/", "."},
    {"EqualDots", ".", "", "."},
    {"Below", "/usr/lib/vantor-server", "/usr/lib/vantor-server/nss/user-token", "nss/user-token"},
    {"BelowRoot", "/", "/etc/passwd", "etc/passwd"},
    {"ToRoot", "/usr/lib", "/", "../.."},
    {"Sibling", "/usr/lib/vantor-server", "/usr/lib/vantor-server2/x", "../vantor-server2/x"},
    {"NamePrefixIsNotAParent", "/a/b", "/a/bc", "../bc"},
    {"Outside", "/usr/lib/vantor-server", "/etc/ssl/certs", "../../../etc/ssl/certs"},
    {"Above", "/a/b/c", "/a", "../.."},
    {"ParentInTargetCleanedFirst", "/a/b", "/a/b/../c", "../c"},
    {"ParentInBaseCleanedFirst", "/a/x/../b", "/a/b/c", "c"},
    {"UnrootedBelow", "a", "a/b/c", "b/c"},
    {"UnrootedSibling", "a/b", "a/c", "../c"},
    {"FromDot", ".", "a/b", "a/b"},
    {"ToDot", "a/b", ".", "../.."},
    {"TargetClimbsOut", "a/b", "../c", "../../../c"},
    {"BothClimbOutTogether", "../a", "../b", "../b"},
    {"RootedBaseUnrootedTarget", "/usr/lib", "usr/lib/x", std::nullopt},
    {"UnrootedBaseRootedTarget", "usr/lib", "/usr/lib/x", std::nullopt},
    {"DotBaseRootedTarget", ".", "/a", std::nullopt},
    {"BaseClimbsOut", "..", "a", std::nullopt},
    {"BaseClimbsOutFurther", "../a", "b", std::nullopt},
    {"BaseClimbsOutAfterCommonParents", "../../a", "../b", std::nullopt},
};

class RelativePathTest : public testing::TestWithParam<RelCase> {};

TEST_P(RelativePathTest, IsLexicalFromBaseToTarget) {
  const RelCase& c = GetParam();
  EXPECT_EQ(relativePath(c.base, c.target), c.want)
      << "relativePath(\"" << c.base << "\", \"" << c.target << "\")";
  // Joined to the base, the answer leads back to the target.
  if (c.want) {
    // The target is cleaned as well because several rows spell it in a longer form. For "../a" and
    // "../b" the join is "../a/../b", which cleans to "../b".
    EXPECT_EQ(cleanPath(joinPath({c.base, *c.want})), cleanPath(c.target));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RelativePathTest, testing::ValuesIn(kRelCases), nameOf);

}  // namespace
}  // namespace ovx
