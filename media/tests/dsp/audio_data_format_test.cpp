#include "media/AudioDataFormat.h"

#include <gtest/gtest.h>

using namespace Media;

TEST(AudioDataFormat, DerivedFramingByCoding) {
  struct {
    int samples, coding, bits;
    int eSamples, eBits, eBytes, eMs;
  } cases[] = {
      {20, SAudioDataFormat::Linear, 16, 40, 16, 80, 5},
      {160, SAudioDataFormat::Linear, 16, 160, 16, 320, 20},
      {160, SAudioDataFormat::ALaw, 16, 160, 8, 160, 20},
      {40, SAudioDataFormat::G729a, 16, 80, 16, 10, 10},
      {320, SAudioDataFormat::Gsm610, 16, 320, 0, 65, 40},
      {80, SAudioDataFormat::Gsm610, 16, 80, 0, 65, 10},
      {160, SAudioDataFormat::LowBndw, 16, 240, 16, 24, 30},
      {80, SAudioDataFormat::Speex, 16, 160, 16, 20, 20},
  };
  for (const auto& c : cases) {
    const SAudioDataFormat f(c.samples, c.coding, 8000, c.bits);
    EXPECT_EQ(f.GetSamplesPerFrame(), c.eSamples) << SAudioDataFormat::CodingName(c.coding);
    EXPECT_EQ(f.GetBitsPerSample(), c.eBits) << SAudioDataFormat::CodingName(c.coding);
    EXPECT_EQ(f.GetBytesPerFrame(), c.eBytes) << SAudioDataFormat::CodingName(c.coding);
    EXPECT_EQ(f.GetFrameLength(), c.eMs) << SAudioDataFormat::CodingName(c.coding);
  }
  EXPECT_STREQ(SAudioDataFormat::CodingName(42), "Unkown");
  SAudioDataFormat copy;
  copy = SAudioDataFormat(240, SAudioDataFormat::ULaw, 8000, 8);
  EXPECT_EQ(copy.GetBytesPerFrame(), 240);
}
