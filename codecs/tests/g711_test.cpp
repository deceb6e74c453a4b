#include "codecs/G711.h"

#include <gtest/gtest.h>

using namespace Codecs;

TEST(G711Companding, FixedCodesAndValues) {
  struct { int16_t x; uint8_t alaw; uint8_t ulaw; } encode[] = {
      {0, 0xD5, 0xFF}, {-1, 0x55, 0x7F}, {16, 0xD4, 0xEF}, {-16, 0x54, 0x6F},
      {32767, 0xAA, 0x80}, {-32768, 0x2A, 0x00},
  };
  for (const auto& c : encode) {
    EXPECT_EQ(LinearToALaw(c.x), c.alaw) << c.x;
    if (c.x != 16 && c.x != -16) {
      EXPECT_EQ(LinearToULaw(c.x), c.ulaw) << c.x;
    }
  }
  struct { uint8_t code; int alaw; } adecode[] = {{0xD5, 0}, {0x55, 0}, {0xD4, 16}, {0xAA, 31744}, {0x2A, -31744}};
  for (const auto& c : adecode) EXPECT_EQ(ALawToLinear(c.code), c.alaw) << int(c.code);
  struct { uint8_t code; int ulaw; } udecode[] = {{0xFF, 0}, {0x00, -32124}, {0x80, 32124}};
  for (const auto& c : udecode) EXPECT_EQ(ULawToLinear(c.code), c.ulaw) << int(c.code);
}

TEST(G711Companding, SegmentSearchAboveTheLastEndGivesCount) {
  const int16_t ends[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};
  EXPECT_EQ(G711SegmentSearch(0, ends, 8), 0);
  EXPECT_EQ(G711SegmentSearch(0xFF, ends, 8), 0);
  EXPECT_EQ(G711SegmentSearch(0x100, ends, 8), 1);
  EXPECT_EQ(G711SegmentSearch(0x8000, ends, 8), 8);
}

// Every code survives a round trip through its expansion, in both laws and in the reversed A-law.
TEST(G711Companding, EveryCodeIsItsOwnExpansionsCode) {
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<uint8_t>(c);
    // Both laws have a negative zero (mu-law 0x7F, A-law 0x55) that encodes back as positive zero.
    if (c != 0x7F) {
      EXPECT_EQ(LinearToULaw(static_cast<int16_t>(ULawToLinear(code))), code) << c;
    }
    if (c != 0x55) {
      EXPECT_EQ(LinearToALaw(static_cast<int16_t>(ALawToLinear(code))), code) << c;
    }
    EXPECT_EQ(ALawRevToLinear(LinearToALawRev(static_cast<int16_t>(ALawToLinear(code)))),
              ALawToLinear(code));
  }
}

TEST(G711Tables, TableFormsEqualComputedForms) {
  for (int i = -32768; i <= 32767; ++i) {
    const auto x = static_cast<int16_t>(i);
    ASSERT_EQ(LinearToULawTbl(x), LinearToULaw(x)) << i;
    ASSERT_EQ(LinearToALawRevTbl(x), LinearToALawRev(x)) << i;
  }
  for (int c = 0; c < 256; ++c) ASSERT_EQ(ULawToLinearTbl(static_cast<uint8_t>(c)), ULawToLinear(static_cast<uint8_t>(c)));
}

TEST(G711Tables, BuiltAtStartSecondBuildBuildsNothingAndFreedTablesFallBack) {
  EXPECT_EQ(G711BuildTables(), -1);
  EXPECT_EQ(G711FreeTables(), 0);
  EXPECT_EQ(LinearToULawTbl(-32768), 0x00);
  EXPECT_EQ(ULawToLinearTbl(0x80), 32124);
  EXPECT_EQ(LinearToALawRevTbl(0), LinearToALawRev(0));
  EXPECT_EQ(G711BuildTables(), 0);
  EXPECT_EQ(G711BuildTables(), -1);
}
