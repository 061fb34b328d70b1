// The ACL's on-disk form read back, and the mode a copy that drops the ACL keeps: no
// class may get more than the ACL gave anyone who falls in that class in the copy.
#include "volume/acl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/acl_bytes.h"
#include "support/cases.h"

namespace ovx::test {
namespace {

using test::PrintTo;

constexpr unsigned kUserObj = kAclUserObj, kUser = kAclUser, kGroupObj = kAclGroupObj, kGroup = kAclGroup,
                   kMask = kAclMask, kOther = kAclOther;
using Entry = AclEntry;

// The bytes go into a vector because parseAcl is handed a data pointer and a length. The version
// defaults to 2, which parseAcl reads; the last test passes 1 to get a header it refuses.
std::vector<unsigned char> onDisk(const std::vector<Entry>& entries, unsigned version = 2) {
  const std::string b = aclBytes(entries, version);
  return {b.begin(), b.end()};
}

struct NarrowCase {
  const char* name;
  // An entry is a tag, its permission bits and, for a named user or group, the id.
  std::vector<Entry> acl;
  mode_t mode;  // as st_mode shows it with the ACL: the mask as the group bits
  mode_t copied;
};

const std::vector<NarrowCase>& narrowCases() {
  // The expected modes follow one rule. The group bits keep what the group entry, the mask and all
  // named users allow together; the other bits keep what each named user and group also has
  // through the mask. NamedGroupLimitedByTheMask: others get 6 & (6 & 4) = 4, so 0646 becomes
  // 0644. EveryNamedUserCounts: the named users leave 7 & 1 = 1, so 0775 becomes 0711.
  static const std::vector<NarrowCase> cases = {
      {"MinimalAclIsTheModeItself", {{kUserObj, 6}, {kGroupObj, 4}, {kOther, 4}}, 0644, 0644},
      {"GroupEntryWithinTheMask", {{kUserObj, 6}, {kGroupObj, 6}, {kMask, 4}, {kOther, 4}}, 0644, 0644},
      {"GroupEntryBelowTheMask", {{kUserObj, 6}, {kGroupObj, 0}, {kMask, 4}, {kOther, 4}}, 0644, 0604},
      {"NamedUserDeniedTakesGroupAndOther",
       {{kUserObj, 6}, {kUser, 0, 1001}, {kGroupObj, 4}, {kMask, 4}, {kOther, 4}}, 0644, 0600},
      {"NamedGroupDeniedTakesOtherOnly",
       {{kUserObj, 6}, {kGroupObj, 4}, {kGroup, 0, 3000}, {kMask, 4}, {kOther, 4}}, 0644, 0640},
      {"NamedUserNarrowerThanTheGroup",
       {{kUserObj, 7}, {kUser, 5, 1002}, {kGroupObj, 7}, {kMask, 7}, {kOther, 5}}, 0775, 0755},
      // The mask limits a named group too: others keep what it allows through the mask.
      {"NamedGroupLimitedByTheMask",
       {{kUserObj, 6}, {kGroupObj, 4}, {kGroup, 6, 3000}, {kMask, 4}, {kOther, 6}}, 0646, 0644},
      {"NamedEntriesCountWithinTheMask",
       {{kUserObj, 6}, {kUser, 6, 1001}, {kGroupObj, 4}, {kGroup, 7, 3000}, {kMask, 4}, {kOther, 4}}, 0644, 0644},
      {"EveryNamedUserCounts",
       {{kUserObj, 7}, {kUser, 7, 1001}, {kUser, 1, 1002}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}}, 0775, 0711},
      {"EmptyMaskLeavesOthersNothingWhereNamedEntriesAreDenied",
       {{kUserObj, 6}, {kUser, 4, 1001}, {kGroupObj, 4}, {kMask, 0}, {kOther, 4}}, 0604, 0600},
      {"SetIdAndStickyBitsStay", {{kUserObj, 7}, {kUser, 0, 1001}, {kGroupObj, 5}, {kMask, 5}, {kOther, 5}}, 07755,
       07700},
      {"OwnerClassKept", {{kUserObj, 5}, {kUser, 0, 1001}, {kGroupObj, 5}, {kMask, 5}, {kOther, 5}}, 0555, 0500},
  };
  return cases;
}

class NarrowToAcl : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(NarrowToAcl, GivesNoClassMoreThanTheAclDid) {
  const NarrowCase& c = GetParam();
  const std::vector<unsigned char> raw = onDisk(c.acl);
  const std::optional<AclPerms> acl = parseAcl(raw.data(), raw.size());
  // The next line dereferences the optional, so a refused ACL has to end the test here.
  ASSERT_TRUE(acl.has_value());
  EXPECT_EQ(narrowToAcl(c.mode, *acl), c.copied);
}

// gtest needs the generated names to be unique within the suite and made of letters, digits and
// underscores, which limits what a case may be called.
INSTANTIATE_TEST_SUITE_P(Acls, NarrowToAcl, ::testing::ValuesIn(narrowCases()), nameOf);

TEST(ParseAcl, ReadsEveryTagAndAndsTheNamedOnes) {
  // Two entries of each named kind with different bits make the AND visible: 6 & 3 = 2 for the
  // users, a value neither entry has, and 4 & 5 = 4 for the groups.
  const auto raw = onDisk({{kUserObj, 7},
                           {kUser, 6, 1},
                           {kUser, 3, 2},
                           {kGroupObj, 5},
                           {kGroup, 4, 3},
                           {kGroup, 5, 4},
                           {kMask, 7},
                           {kOther, 1}});
  const auto acl = parseAcl(raw.data(), raw.size());
  ASSERT_TRUE(acl.has_value());
  EXPECT_EQ(acl->user, 7);
  EXPECT_EQ(acl->namedUsers, 2);
  EXPECT_EQ(acl->group, 5);
  EXPECT_EQ(acl->namedGroups, 4);
  EXPECT_EQ(acl->mask, 7);
  EXPECT_EQ(acl->other, 1);
}

TEST(ParseAcl, NamedEntriesAbsentAreMinusOne) {
  const auto raw = onDisk({{kUserObj, 6}, {kGroupObj, 4}, {kOther, 4}});
  const auto acl = parseAcl(raw.data(), raw.size());
  ASSERT_TRUE(acl.has_value());
  // Minus one keeps an absent entry apart from 0, which is a present entry that grants nothing and
  // takes bits away from the classes it limits.
  EXPECT_EQ(acl->namedUsers, -1);
  EXPECT_EQ(acl->namedGroups, -1);
  EXPECT_EQ(acl->mask, -1);
}

TEST(ParseAcl, RefusesWhatIsNoAcl) {
  const auto good = onDisk({{kUserObj, 6}, {kGroupObj, 4}, {kOther, 4}});
  EXPECT_FALSE(parseAcl(good.data(), 3).has_value()) << "shorter than the header";
  // One byte less leaves the last entry incomplete while the header and the other entries are
  // still whole.
  EXPECT_FALSE(parseAcl(good.data(), good.size() - 1).has_value()) << "a cut entry";
  const auto v1 = onDisk({{kUserObj, 6}}, 1);
  EXPECT_FALSE(parseAcl(v1.data(), v1.size()).has_value()) << "another version";
}

}  // namespace
}  // namespace ovx::test
