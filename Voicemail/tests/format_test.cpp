// The audio format's configured compression codec is matched without regard to case, as
// administrators write it.
#include "media/AudioDataFormat.h"

#include <gtest/gtest.h>

using Media::SAudioDataFormat;

namespace {

TEST(AudioDataFormat, ConfiguredCodecNamesInAnyCase) {
  struct Case {
    const char* name;
    int coding, samples, bytes, speexQuality;
  };
  const Case cases[] = {
      {"G729A", SAudioDataFormat::G729a, 160, 20, 4},
      {"G.729", SAudioDataFormat::G729a, 160, 20, 4},
      {"COMP", SAudioDataFormat::LowBndw, 240, 24, 4},
      {"LB", SAudioDataFormat::LowBndw, 240, 24, 4},
      {"G.723.1", SAudioDataFormat::LowBndw, 240, 24, 4},
      {"SPEEX6", SAudioDataFormat::G729a, 160, 20, 6},
      {"None", SAudioDataFormat::G729a, 160, 20, 4},
  };
  for (const Case& c : cases) {
    SAudioDataFormat format;
    format.SetFormat(SAudioDataFormat::G729a, 160, 8000, 16, c.name);
    EXPECT_EQ(format.GetCoding(), c.coding) << c.name;
    EXPECT_EQ(format.GetSamplesPerFrame(), c.samples) << c.name;
    EXPECT_EQ(format.GetSpeexQuality(), c.speexQuality) << c.name;
    EXPECT_EQ(format.GetBytesPerFrame(), c.bytes) << c.name;
  }
}

}  // namespace
