// The growth rule: the decision after each file, and which files are slow enough to ask
// the kernel about.
#include "volume/growth_rule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "support/cases.h"

namespace ovx::test {
namespace {

using test::PrintTo;

// ---------------------------------------------------------------------------------
// The decision after each file: a worker's files in order, each slept over or
// not, and where the worker's slot goes after each. hasSlot is moved as the pool moves
// it; the rest is afterFile's own.

struct WatchCase {
  const char* name;
  bool startsWithSlot;
  const char* files;  // one letter a file: s slept over it, a stayed awake
  const char* moves;  // after each: k keep, g give the slot up, c claim one
};

const WatchCase kWatchCases[] = {
    // A warm cache: one sleep now and then (a lock, a journal commit) moves nothing.
    {"AwakeKeepsItsSlot", true, "aaaaaaaaaaaa", "kkkkkkkkkkkk"},
    {"OneSleepAloneKeepsTheSlot", true, "asaasaaaasa", "kkkkkkkkkkk"},
    {"SleepsApartKeepTheSlot", true, "sasasasas", "kkkkkkkkk"},
    // A cold disk: two in a row give the slot up; asleep without one, nothing moves.
    {"TwoInARowGiveTheSlotUp", true, "ss", "kg"},
    {"ThenCopiesWithoutASlot", true, "sssssss", "kgkkkkk"},
    // Back to cached data: eight awake in a row claim a slot, not seven.
    {"EightAwakeClaimAgain", true, "ssaaaaaaaa", "kgkkkkkkkc"},
    {"SevenAwakeAreNotEnough", true, "ssaaaaaaas", "kgkkkkkkkk"},
    {"AnySleepRestartsTheStreak", true, "ssaaaasaaaaaaaa", "kgkkkkkkkkkkkkc"},
    // Claimed again, the count of sleeps starts afresh.
    {"AfterAClaimTwoMoreToGiveUp", true, "ssaaaaaaaasass", "kgkkkkkkkckkkg"},
    // A worker with no slot that is not waiting on a disk claims one at its first file.
    {"NoSlotNotWaitingClaims", false, "a", "c"},
};

class AfterFileTest : public testing::TestWithParam<WatchCase> {};

TEST_P(AfterFileTest, MovesTheSlot) {
  const WatchCase& c = GetParam();
  ASSERT_EQ(std::strlen(c.files), std::strlen(c.moves));
  DiskWaits w;
  w.hasSlot = c.startsWithSlot;
  std::string got;
  for (const char* f = c.files; *f; ++f) {
    const SlotMove m = afterFile(w, *f == 's');
    got += m == SlotMove::keep ? 'k' : m == SlotMove::giveUp ? 'g' : 'c';
    if (m == SlotMove::giveUp) {
      EXPECT_TRUE(w.hasSlot) << "gave up a slot it did not hold, at file " << (f - c.files);
      EXPECT_TRUE(w.waitsOnDisk);
      w.hasSlot = false;
    } else if (m == SlotMove::claim) {
      EXPECT_FALSE(w.hasSlot) << "claimed a slot it held, at file " << (f - c.files);
      EXPECT_FALSE(w.waitsOnDisk);
      w.hasSlot = true;
    }
  }
  EXPECT_EQ(got, c.moves);
}

INSTANTIATE_TEST_SUITE_P(Decisions, AfterFileTest, testing::ValuesIn(kWatchCases), nameOf);

struct SlowCase {
  const char* name;
  std::uint64_t tookNs, bytes;
  bool slow;
};

const SlowCase kSlowCases[] = {
    {"CachedSmallFile", 20'000, 4096, false},
    {"AtTheThreshold", 48'000, 0, false},
    {"ColdSmallFile", 120'000, 4096, true},
    {"JustOverWithNoData", 48'001, 0, true},
    // One nanosecond a byte: 8 MB copied from the cache in 4 ms is not slow, in 12 ms it is.
    {"CachedLargeFile", 4'000'000, 8'000'000, false},
    {"ColdLargeFile", 12'000'000, 8'000'000, true},
    {"HugeSizeNeverOverflows", 1'000'000, ~std::uint64_t{0}, false},
};

class IsSlowFileTest : public testing::TestWithParam<SlowCase> {};

TEST_P(IsSlowFileTest, AsksOnlyAboutSlowFiles) {
  const SlowCase& c = GetParam();
  EXPECT_EQ(isSlowFile(c.tookNs, c.bytes), c.slow);
}

INSTANTIATE_TEST_SUITE_P(Threshold, IsSlowFileTest, testing::ValuesIn(kSlowCases), nameOf);

}  // namespace
}  // namespace ovx::test
