// The companding checked against an independent G.711 implementation, for every input.
#include "codecs/G711.h"

#include <gtest/gtest.h>

#ifdef TARVO_HAVE_SPANDSP
#include <cstdint>
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#endif

using namespace Codecs;

#ifndef TARVO_HAVE_SPANDSP
TEST(G711Reference, ReferenceLibraryInstalled) {
  FAIL() << "the reference G.711 library is missing: install libspandsp-dev (scripts/setup.sh) and "
            "configure again";
}
#else

TEST(G711Reference, ULawIdenticalForEveryInputAndCode) {
  for (int i = -32768; i <= 32767; ++i) ASSERT_EQ(LinearToULaw(static_cast<int16_t>(i)), linear_to_ulaw(i)) << i;
  for (int c = 0; c < 256; ++c) ASSERT_EQ(ULawToLinear(static_cast<uint8_t>(c)), ulaw_to_linear(static_cast<uint8_t>(c))) << c;
}

// Negative inputs are quantised by magnitude here, so the lower edge of each negative interval lands
// one interval further from zero than in the standard: exactly those inputs differ.
TEST(G711Reference, ALawEncodeDiffersOnlyAtNegativeIntervalEdges) {
  int differing = 0;
  for (int i = -32768; i <= 32767; ++i) {
    const uint8_t ours = LinearToALaw(static_cast<int16_t>(i));
    const uint8_t ref = linear_to_alaw(i);
    if (ours == ref) continue;
    ++differing;
    ASSERT_LT(i, 0) << i;
    ASSERT_EQ(ALawToLinear(ours), i) << "differs away from an interval edge at " << i;
  }
  EXPECT_EQ(differing, 127);
  EXPECT_EQ(LinearToALaw(-16), 0x54);
  EXPECT_EQ(linear_to_alaw(-16), 0x55);
}

TEST(G711Reference, ALawExpandsToTheReferenceLessHalfAStepTowardZero) {
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<uint8_t>(c);
    const int segment = ((code ^ 0x55) >> 4) & 7;
    const int halfStep = segment < 2 ? 8 : 8 << (segment - 1);
    const int ref = alaw_to_linear(code);
    ASSERT_EQ(ALawToLinear(code), ref > 0 ? ref - halfStep : ref + halfStep) << c;
  }
}
#endif
