// The elapsed-time text of progress lines: every unit, its boundaries and fractions.
#include "common/duration_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "support/cases.h"

namespace ovx {
namespace {

using test::nameOf;
using test::PrintTo;

// Each constant counts nanoseconds and builds on the one before, so the products are computed in
// 64 bits. That matters from kM up: kH is 3,600,000,000,000, far beyond a 32-bit int.
constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kS = 1000 * kMs;
constexpr int64_t kM = 60 * kS;
constexpr int64_t kH = 60 * kM;

// PrintTo is brought into this same namespace by a using-declaration, which lets gtest find it by
// argument-dependent lookup when it prints a case. Moving the struct to another namespace would
// break that link.
struct DurationCase {
  // gtest accepts only unique parameter names made of letters, digits and underscores, so
  // Example1_5us has an underscore where the text has a point.
  const char* name;
  int64_t ns;
  const char* want;
};

// Inputs are sums of units so that the expected text can be checked by eye: 2 * kM + 3 * kS + 400
// * kUs is 123.0004 seconds, hence 2m3.0004s. There are no negative inputs here.
const DurationCase kCases[] = {
    {"Zero", 0, "0s"},
    {"OneNanosecond", 1, "1ns"},
    {"WholeNanoseconds", 42, "42ns"},

    // The documented examples.
    {"Example999ns", 999, "999ns"},
    {"Example1_5us", 1500, "1.5\u00b5s"},
    {"Example250ms", 250 * kMs, "250ms"},
    {"Example1_234567ms", 1234567, "1.234567ms"},
    {"Example1_5s", 1500 * kMs, "1.5s"},
    {"Example1m0s", kM, "1m0s"},
    {"Example2m3_0004s", 2 * kM + 3 * kS + 400 * kUs, "2m3.0004s"},
    {"Example1h0m5s", kH + 5 * kS, "1h0m5s"},

    // Each unit starts exactly at its boundary; one nanosecond below stays in the smaller unit.
    {"ExactlyOneMicrosecond", kUs, "1\u00b5s"},
    {"JustBelowOneMicrosecond", kUs - 1, "999ns"},
    {"ExactlyOneMillisecond", kMs, "1ms"},
    {"JustBelowOneMillisecond", kMs - 1, "999.999\u00b5s"},
    {"ExactlyOneSecond", kS, "1s"},
    {"JustBelowOneSecond", kS - 1, "999.999999ms"},
    {"ExactlyOneMinute", kM, "1m0s"},
    {"JustBelowOneMinute", kM - 1, "59.999999999s"},
    {"ExactlyOneHour", kH, "1h0m0s"},
    {"JustBelowOneHour", kH - 1, "59m59.999999999s"},

    // Fractions: shown to the nanosecond, trailing zeros and a bare point dropped.
    {"MicrosecondsSmallestFraction", 1001, "1.001\u00b5s"},
    {"MicrosecondsTrailingZerosDropped", 1010, "1.01\u00b5s"},
    {"MicrosecondsWhole", 17 * kUs, "17\u00b5s"},
    {"MillisecondsSmallestFraction", kMs + 1, "1.000001ms"},
    {"MillisecondsTrailingZerosDropped", 12 * kMs + 300 * kUs, "12.3ms"},
    {"MillisecondsWhole", 999 * kMs, "999ms"},
    {"SecondsSmallestFraction", kS + 1, "1.000000001s"},
    {"SecondsTrailingZerosDropped", 7 * kS + 120 * kMs, "7.12s"},
    {"SecondsWhole", 59 * kS, "59s"},
    {"MinutesSmallestFraction", kM + 1, "1m0.000000001s"},
    {"MinutesWholeSeconds", 10 * kM + 7 * kS, "10m7s"},
    {"MinutesAndFraction", 59 * kM + 59 * kS + 500 * kMs, "59m59.5s"},
    {"HoursShowZeroMinutes", 2 * kH + 250 * kMs, "2h0m0.25s"},
    {"HoursAllParts", 3 * kH + 25 * kM + 45 * kS + 6 * kMs, "3h25m45.006s"},
    {"HoursSmallestFraction", kH + 1, "1h0m0.000000001s"},
    {"HoursBeyondADay", 100 * kH + kM, "100h1m0s"},
    {"Largest", std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
};

class DurationTextTest : public testing::TestWithParam<DurationCase> {};

TEST_P(DurationTextTest, PrintsTheDurationInItsUnit) {
  // The raw count is streamed so that a failure also shows the input in plain nanoseconds.
  EXPECT_EQ(formatDuration(std::chrono::nanoseconds(GetParam().ns)), GetParam().want) << GetParam().ns << "ns";
}

INSTANTIATE_TEST_SUITE_P(Durations, DurationTextTest, testing::ValuesIn(kCases), nameOf);

TEST(DurationText, MicroSignIsU00B5NotGreekMu) {
  // U+00B5 is C2 B5 in UTF-8; the Greek letter U+03BC (CE BC) would look the same.
  EXPECT_EQ(formatDuration(std::chrono::microseconds(3)), "3\xC2\xB5s");
}

// Hours plus seconds has the common type seconds, here 3605, so this passes a coarser duration
// than the nanoseconds used in the table.
TEST(DurationText, AcceptsAnyChronoDuration) {
  EXPECT_EQ(formatDuration(std::chrono::hours(1) + std::chrono::seconds(5)), "1h0m5s");
  EXPECT_EQ(formatDuration(std::chrono::milliseconds(250)), "250ms");
}

}  // namespace
}  // namespace ovx
