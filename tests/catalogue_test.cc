// The catalogue: exact lists of every type on both kinds of architecture, the deps-only
// switch, unknown types, and lists that never share storage.
#include "catalogue/catalogue.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <ostream>
#include <string>

#include "support/cases.h"
#include "support/catalogue_lists.h"

namespace ovx {
namespace {

using test::nameOf;
using test::PrintTo;

using test::expectedDepsOnly;
using test::expectedFull;

// Runs fn with fd 1 sent to a temporary file and returns what was written there.
std::string capturedStdout(const std::function<void()>& fn) {
  // Text buffered earlier has to reach the real stdout first, or it would land in the temporary
  // file and be taken for fn's output.
  std::fflush(stdout);
  char tmpl[] = "/tmp/ovx-stdout-XXXXXX";
  // mkstemp writes the chosen name into the array, which is why it is not a pointer to a literal.
  // The file is unlinked at once and lives on through its descriptor, so nothing stays in /tmp.
  int tmp = ::mkstemp(tmpl);
  if (tmp < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(tmpl);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(tmp, STDOUT_FILENO);
  fn();
  // Flushed while fd 1 still points at the file; after the switch back the buffered text would go
  // to the real stdout and the capture would miss it.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // The temporary descriptor shares its offset with the redirected fd 1, so it stands at the end
  // of the output and has to be rewound before reading.
  std::string out;
  char buf[4096];
  ssize_t n;
  ::lseek(tmp, 0, SEEK_SET);
  while ((n = ::read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(tmp);
  return out;
}

struct TypeCase {
  const char* name;
  const char* type;
  const char* arch;
  // Written out by hand as a check on expectedFull, so a mistake made both there and in the
  // catalogue still shows as a wrong count.
  size_t length;
};

// Every type but freeform has two entries more on amd64 than elsewhere, for example 19 against 17
// for sorrel; freeform has 3 on both.
const TypeCase kTypeCases[] = {
    {"SorrelAmd64", "sorrel", "amd64", 19},      {"SorrelArm64", "sorrel", "arm64", 17},
    {"TelvixAmd64", "telvix", "amd64", 20},      {"TelvixArm64", "telvix", "arm64", 18},
    {"VantorAmd64", "vantor", "amd64", 20},      {"VantorArm64", "vantor", "arm64", 18},
    {"DravelAmd64", "dravel", "amd64", 20},      {"DravelArm64", "dravel", "arm64", 18},
    {"FreeformAmd64", "freeform", "amd64", 3},   {"FreeformArm64", "freeform", "arm64", 3},
    // Only the exact name "amd64" counts as x86-64.
    {"SorrelX86_64Name", "sorrel", "x86_64", 17}, {"SorrelUpperCaseAmd64", "sorrel", "AMD64", 17},
    {"TelvixEmptyArch", "telvix", "", 18},
};

class FullListTest : public testing::TestWithParam<TypeCase> {};

TEST_P(FullListTest, GetFilesToCopyReturnsTheExactListSilently) {
  const TypeCase& c = GetParam();
  const bool amd64 = std::string(c.arch) == "amd64";
  // The optional gives the lambda an empty place to build the result in. Below, *r is the Result,
  // so the assertion tests the call's success and not whether the optional is filled.
  std::optional<Result<ComponentList>> r;
  const std::string out = capturedStdout([&] { r.emplace(getFilesToCopy(c.type, "", c.arch)); });
  ASSERT_TRUE(*r) << r->error().text();
  EXPECT_EQ(r->value(), expectedFull(c.type, amd64));
  EXPECT_EQ(r->value().size(), c.length);
  EXPECT_EQ(out, "");
}

TEST_P(FullListTest, BuildSessionDepsHoldsTheSameList) {
  const TypeCase& c = GetParam();
  auto [full, deps] = buildSessionDeps(c.arch);
  // Checked first because at() throws for a missing key.
  ASSERT_TRUE(full.contains(c.type));
  EXPECT_EQ(full.at(c.type), expectedFull(c.type, std::string(c.arch) == "amd64"));
}

TEST_P(FullListTest, EveryListEndsWithTheSharedComponents) {
  const auto r = getFilesToCopy(GetParam().type, "", GetParam().arch);
  ASSERT_TRUE(r);
  // With fewer than two entries, size() - 2 would wrap around and index far outside the list.
  ASSERT_GE(r->size(), 2u);
  EXPECT_EQ((*r)[r->size() - 2], "bin/ovx-supervisor");
  EXPECT_EQ((*r)[r->size() - 1], "bin/ovx-inspector");
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FullListTest, testing::ValuesIn(kTypeCases), nameOf);

TEST(Catalogue, MapsHoldExactlyTheKnownTypes) {
  for (const char* arch : {"amd64", "arm64"}) {
    auto [full, deps] = buildSessionDeps(arch);
    // Sets compare the keys without depending on the order in which the maps yield them.
    std::set<std::string> fullKeys, depsKeys;
    for (const auto& [k, v] : full) fullKeys.insert(k);
    for (const auto& [k, v] : deps) depsKeys.insert(k);
    EXPECT_EQ(fullKeys, (std::set<std::string>{"dravel", "freeform", "sorrel", "telvix", "vantor"})) << arch;
    EXPECT_EQ(depsKeys, (std::set<std::string>{"telvix"})) << arch;
    EXPECT_EQ(deps.at("telvix"), expectedDepsOnly("telvix", std::string(arch) == "amd64")) << arch;
  }
}

TEST(Catalogue, FullTelvixIsTheServerFollowedByTheDepsOnlyList) {
  auto [full, deps] = buildSessionDeps("amd64");
  // The server comes first and the 19 deps-only entries follow, which makes the 20 of the full
  // list.
  ComponentList expected = {"bin/telvix-server"};
  expected.insert(expected.end(), deps.at("telvix").begin(), deps.at("telvix").end());
  EXPECT_EQ(full.at("telvix"), expected);
}

TEST(Catalogue, FreeformIsTheSameOnEveryArchitecture) {
  // Any name other than "amd64" takes the other branch, so an architecture without rows of its own
  // serves as the second side.
  EXPECT_EQ(buildSessionDeps("amd64").first.at("freeform"), buildSessionDeps("riscv64").first.at("freeform"));
}

TEST(Catalogue, BuildArchIsTheBuildsProcessor) {
#if defined(__x86_64__)
  EXPECT_EQ(buildArch, "amd64");
#else
  EXPECT_NE(buildArch, "amd64");
  EXPECT_FALSE(buildArch.empty());
#endif
}

struct DepsCase {
  const char* name;
  const char* type;
  const char* depsOnly;
  bool depsListChosen;
};

// The telvix rows surround "1" with near misses, so trimming, parsing as a number or accepting
// words such as "true" would each fail one. The other types have no deps-only list, and even an
// exact "1" leaves them with the full one.
const DepsCase kDepsCases[] = {
    {"TelvixOne", "telvix", "1", true},
    {"TelvixEmpty", "telvix", "", false},
    {"TelvixTrue", "telvix", "true", false},
    {"TelvixYes", "telvix", "yes", false},
    {"TelvixZeroOne", "telvix", "01", false},
    {"TelvixSpaceOne", "telvix", " 1", false},
    {"TelvixOneSpace", "telvix", "1 ", false},
    {"TelvixOneNewline", "telvix", "1\n", false},
    {"TelvixZero", "telvix", "0", false},
    {"TelvixEleven", "telvix", "11", false},
    {"TelvixPlusOne", "telvix", "+1", false},
    {"SorrelOne", "sorrel", "1", false},
    {"VantorOne", "vantor", "1", false},
    {"DravelOne", "dravel", "1", false},
    {"FreeformOne", "freeform", "1", false},
};

class DepsOnlyTest : public testing::TestWithParam<DepsCase> {};

TEST_P(DepsOnlyTest, OnlyExactlyOneChoosesTheDepsOnlyListAndSaysSo) {
  const DepsCase& c = GetParam();
  for (const char* arch : {"amd64", "arm64"}) {
    const bool amd64 = std::string(arch) == "amd64";
    std::optional<Result<ComponentList>> r;
    const std::string out = capturedStdout([&] { r.emplace(getFilesToCopy(c.type, c.depsOnly, arch)); });
    ASSERT_TRUE(*r) << r->error().text();
    if (c.depsListChosen) {
      EXPECT_EQ(r->value(), expectedDepsOnly(c.type, amd64)) << arch;
      // One entry fewer than the full list, which has 20 and 18: only the server is left out.
      EXPECT_EQ(r->value().size(), amd64 ? 19u : 17u) << arch;
      // The whole output is compared, so the notice must appear once, end in a newline and have
      // nothing around it.
      EXPECT_EQ(out, std::string("deps-only mode active for session type ") + c.type + "\n") << arch;
    } else {
      EXPECT_EQ(r->value(), expectedFull(c.type, amd64)) << arch;
      EXPECT_EQ(out, "") << arch;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, DepsOnlyTest, testing::ValuesIn(kDepsCases), nameOf);

TEST(DepsOnly, TelvixOffGivesTheFull20EntryListOnAmd64) {
  const auto r = getFilesToCopy("telvix", "true", "amd64");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 20u);
  EXPECT_EQ(r->front(), "bin/telvix-server");
}

struct UnknownCase {
  const char* name;
  // A std::string and not a const char*, so that a type can hold a NUL.
  std::string type;
};

const UnknownCase kUnknownCases[] = {
    {"CapitalT", "Telvix"},
    {"AllCapitals", "TELVIX"},
    {"TrailingSpace", "telvix "},
    {"LeadingSpace", " telvix"},
    {"TrailingNewline", "telvix\n"},
    {"SingleSpace", " "},
    {"Empty", ""},
    {"NotAType", "jupyter"},
    {"ArchitectureName", "amd64"},
    {"SharedComponentName", "bin/ovx-supervisor"},
    {"EmbeddedNul", std::string("telvix\0x", 8)},
};

class UnknownTypeTest : public testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownTypeTest, FailsWithTheTypeExactlyAsReceived) {
  const UnknownCase& c = GetParam();
  // Both settings are tried, since the deps-only notice must not be printed for a type that turns
  // out to be unknown.
  for (const char* depsOnly : {"", "1"}) {
    std::optional<Result<ComponentList>> r;
    const std::string out = capturedStdout([&] { r.emplace(getFilesToCopy(c.type, depsOnly, "amd64")); });
    ASSERT_FALSE(*r) << "deps-only \"" << depsOnly << "\"";
    EXPECT_EQ(r->error().text(), "unknown session type: " + c.type);
    EXPECT_EQ(out, "") << "nothing is printed before the failure";
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, UnknownTypeTest, testing::ValuesIn(kUnknownCases), nameOf);

TEST(SeparateCopies, ChangingOneListLeavesEveryOtherUntouched) {
  auto [full, deps] = buildSessionDeps("amd64");
  // Bound by reference, so the writes reach the lists in the map and not copies of them.
  for (auto& [type, list] : full) {
    list.front() = "changed";
    list.back() = "changed";
    list.push_back("extra");
  }
  // The deps-only telvix list is the tail of the full one, and every type shares the common tail.
  EXPECT_EQ(deps.at("telvix"), expectedDepsOnly("telvix", true));
  deps.at("telvix").clear();
  // The full list now has 21 entries, with the first, the twentieth and the added last one
  // changed. Leaving out one at the front and two at the back keeps the 18 untouched ones, which
  // match the expected 20 without their first and last.
  ComponentList telvixTail(full.at("telvix").begin() + 1, full.at("telvix").end() - 2);
  const ComponentList want = expectedFull("telvix", true);
  ComponentList wantTail(want.begin() + 1, want.end() - 1);
  EXPECT_EQ(telvixTail, wantTail);
}

TEST(SeparateCopies, SiblingListsDoNotShareTheCommonTail) {
  auto [full, deps] = buildSessionDeps("amd64");
  full.at("sorrel")[5] = "changed";  // an entry of the common tail
  full.at("freeform")[1] = "changed";  // an entry of the shared components
  for (const char* type : {"telvix", "vantor", "dravel"}) EXPECT_EQ(full.at(type), expectedFull(type, true)) << type;
  EXPECT_EQ(deps.at("telvix"), expectedDepsOnly("telvix", true));
}

TEST(SeparateCopies, EachCallBuildsAfresh) {
  {
    auto [full, deps] = buildSessionDeps("amd64");
    // Cleared, erased and extended in turn, so a second call that reused any of this storage would
    // show it.
    full.at("vantor").clear();
    full.erase("dravel");
    deps.at("telvix").push_back("extra");
  }
  auto [full, deps] = buildSessionDeps("amd64");
  EXPECT_EQ(full.at("vantor"), expectedFull("vantor", true));
  EXPECT_EQ(full.at("dravel"), expectedFull("dravel", true));
  EXPECT_EQ(deps.at("telvix"), expectedDepsOnly("telvix", true));
}

TEST(SeparateCopies, ChangingAReturnedListDoesNotChangeTheNextCall) {
  auto first = getFilesToCopy("telvix", "1", "amd64");
  ASSERT_TRUE(first);
  // Replaces the whole list by a single entry, so reuse in either of the next two calls could not
  // go unnoticed.
  first->assign(1, "changed");
  auto again = getFilesToCopy("telvix", "", "amd64");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, expectedFull("telvix", true));
  auto deps = getFilesToCopy("telvix", "1", "amd64");
  ASSERT_TRUE(deps);
  EXPECT_EQ(*deps, expectedDepsOnly("telvix", true));
}

TEST(SeparateCopies, ArchitecturesDoNotLeakIntoEachOther) {
  (void)buildSessionDeps("amd64");
  // The two checks and the call before them run amd64, arm64, amd64, so a list kept from the
  // previous architecture would fail in either direction.
  EXPECT_EQ(buildSessionDeps("arm64").first.at("sorrel"), expectedFull("sorrel", false));
  EXPECT_EQ(buildSessionDeps("amd64").first.at("sorrel"), expectedFull("sorrel", true));
}

}  // namespace
}  // namespace ovx
