// The console's line escaping: control bytes are written visibly, everything else as is.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "common/console.h"
#include "support/cases.h"

namespace ovx::test {
namespace {

using test::PrintTo;

struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

// The control-byte input gives its length, 5, because its leading NUL would otherwise end the
// string at once. A backslash passes unescaped, so a real line break and a typed \n come out
// alike.
const EscapeCase kEscapeCases[] = {
    {"PlainTextUnchanged", "Copy operation took 1.5µs", "Copy operation took 1.5µs"},
    {"LineBreaksAndTab", "a\nb\rc\td", "a\\nb\\rc\\td"},
    {"OtherControlBytesAsLowerCaseHex", std::string("\x00\x01\x07\x1b\x1f", 5), "\\x00\\x01\\x07\\x1b\\x1f"},
    {"Delete", "\x7f", "\\x7f"},
    {"SpaceAndTildeStay", " ~", " ~"},
    {"BackslashStays", "a\\nb", "a\\nb"},
    {"BytesAboveAsciiStay", "\x80\xff\xc3\x28\xe9", "\x80\xff\xc3\x28\xe9"},
    {"Empty", "", ""},
};

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, WritesControlBytesVisiblyAndNothingElseChanges) {
  EXPECT_EQ(escapeControlBytes(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Console, EscapeTest, testing::ValuesIn(kEscapeCases), nameOf);

TEST(EscapeAll, EveryByteBelowSpaceAndDeleteBecomesOneEscapeAndNoOtherByteChanges) {
  // An int counter can reach 256 and end the loop; an unsigned char would wrap to 0.
  for (int b = 0; b < 256; ++b) {
    // Built by count, so byte 0 gives a string of one NUL, not an empty one.
    const std::string in(1, static_cast<char>(b));
    const std::string out = escapeControlBytes(in);
    if (b < 0x20 || b == 0x7f) {
      char hex[8];
      // Two digits, zero-padded: 7 gives \x07, four characters and the terminator, which fit in
      // hex.
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      const std::string want = b == '\n' ? "\\n" : b == '\r' ? "\\r" : b == '\t' ? "\\t" : hex;
      EXPECT_EQ(out, want) << b;
    } else {
      EXPECT_EQ(out, in) << b;
    }
  }
}

}  // namespace
}  // namespace ovx::test
