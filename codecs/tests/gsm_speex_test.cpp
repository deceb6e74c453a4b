/*
 * Tests the GSM and Speex codecs through their C-style state functions: create a state, feed it
 * blocks or frames in order, free it. GSM is held to exact equality with sox, which the first test
 * runs through temporary files, while Speex is measured by signal-to-noise ratio after its decoder
 * delay has been lined up. The other two tests cover null states, failed allocations, out-of-range
 * settings and random input. Blocks go through one state in sequence, because both codecs carry
 * history from one to the next.
 */
#include "codecs/CodecTesting.h"
#include "codecs/Gsm.h"
#include "codecs/Speex.h"

#include "CodecTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace Codecs;
using namespace CodecTest;

namespace {

// The bytes of a WAV file's data chunk.
std::vector<uint8_t> DataChunk(const std::vector<uint8_t>& wav) {
  // Chunks start after the 12-byte RIFF header, each with a 4-byte id and a 4-byte little-endian
  // size, copied here straight into a native integer.
  for (size_t i = 12; i + 8 <= wav.size();) {
    uint32_t size = 0;
    std::memcpy(&size, &wav[i + 4], 4);
    if (std::memcmp(&wav[i], "data", 4) == 0) {
      // The end is clamped to the file, so a size field larger than what follows yields the bytes
      // present.
      return std::vector<uint8_t>(wav.begin() + std::ptrdiff_t(i + 8),
                                  wav.begin() + std::ptrdiff_t(std::min(wav.size(), i + 8 + size)));
    }
    // Chunks are padded to even length and the size leaves the pad out: a 5-byte chunk at 12 puts
    // the next at 12 + 8 + 5 + 1 = 26.
    i += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace

// A WAV-packed GSM file made by another program: its blocks decode here as that program decodes
// them, and our encoder writes the same blocks from the same samples.
TEST(Gsm, WavBlocksMatchAnotherProgram) {
  ASSERT_TRUE(Shell("command -v sox")) << "sox is missing: install it (scripts/setup.sh)";
  auto speech = Speech();
  // Drops the incomplete last block, so that sample and block counts correspond exactly in the
  // comparisons below.
  speech.resize(speech.size() / GsmBlockSamples * GsmBlockSamples);
  const std::string raw = Temp("speech.raw"), gsm = Temp("gsm.wav"), decoded = Temp("gsm.raw");
  WriteSamples(raw, speech);
  ASSERT_TRUE(Shell("sox -t raw -r 8000 -e signed -b 16 -c 1 " + raw + " -e gsm-full-rate " + gsm));
  ASSERT_TRUE(Shell("sox " + gsm + " -e signed -b 16 -t raw " + decoded));
  auto blocks = DataChunk(ReadBytes(gsm));
  ASSERT_GE(blocks.size(), speech.size() / GsmBlockSamples * GsmBlockBytes);
  blocks.resize(speech.size() / GsmBlockSamples * GsmBlockBytes);  // the chunk may end in a pad byte
  const auto theirs = ReadSamples(decoded);

  GsmCoderState* dec = GsmAllocState();
  GsmCoderState* enc = GsmAllocState();
  ASSERT_TRUE(dec && enc);
  std::vector<int16_t> ours;
  std::vector<uint8_t> encoded;
  for (size_t b = 0; b < blocks.size() / GsmBlockBytes; ++b) {
    int16_t samples[GsmBlockSamples];
    // Decodes sox's block, not our own encoding, so an encoder error cannot hide a decoder error
    // or the reverse.
    ASSERT_EQ(GsmDecode(dec, &blocks[b * GsmBlockBytes], samples), 1);
    ours.insert(ours.end(), samples, samples + GsmBlockSamples);
    uint8_t block[GsmBlockBytes];
    ASSERT_EQ(GsmEncode(enc, &speech[b * GsmBlockSamples], block), 1);
    encoded.insert(encoded.end(), block, block + GsmBlockBytes);
  }
  // Exact equality is a fair demand because GSM full rate is specified bit for bit.
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(encoded, blocks);
  std::printf("GSM: %zu blocks decode as the other program decodes them; %.1f dB SNR against the input\n",
              blocks.size() / GsmBlockBytes, SnrDb(speech, ours));
  CodecFreeState(dec);
  CodecFreeState(enc);
  for (const auto& f : {raw, gsm, decoded}) std::filesystem::remove(f);
}

TEST(Gsm, MissingStateAndAllocationFailure) {
  CodecFailAllocationAfter(0);
  EXPECT_EQ(GsmAllocState(), nullptr);
  // The failure setting outlasts the call it was made for, so it is reset before anything else
  // allocates.
  CodecFailAllocationAfter(-1);
  int16_t samples[GsmBlockSamples];
  uint8_t block[GsmBlockBytes];
  std::memset(block, 0x55, sizeof block);
  EXPECT_EQ(GsmEncode(nullptr, samples, block), 0);
  EXPECT_EQ(GsmDecode(nullptr, block, samples), 0);
  // A failed decode must still write silence: samples was never initialised before that call.
  EXPECT_EQ(samples[0], 0);
  CodecFreeState(static_cast<GsmCoderState*>(nullptr));
}

TEST(Speex, RoundTripAtEveryQuality) {
  auto speech = Speech();
  speech.resize(std::min<size_t>(speech.size() / SpeexFrameSamples, 150) * SpeexFrameSamples);
  ASSERT_FALSE(speech.empty());
  int delay = -1;
  double snr[11] = {};
  // Quality 10 has to come first: the delay is measured on its output, the closest to the input,
  // and reused for the rest.
  for (int quality : {10, 8, 4, 1, 0}) {
    SpeexEncoderState* enc = SpeexEncoderCreate(quality, -1);
    SpeexDecoderState* dec = SpeexDecoderCreate();
    ASSERT_TRUE(enc && dec);
    EXPECT_EQ(SpeexEncoderFrameSize(enc), SpeexFrameSamples);
    EXPECT_EQ(SpeexDecoderFrameSize(dec), SpeexFrameSamples);
    std::vector<int16_t> out;
    for (size_t f = 0; f < speech.size() / SpeexFrameSamples; ++f) {
      uint8_t bytes[SpeexMaxFrameBytes];
      const int n = SpeexEncode(enc, &speech[f * SpeexFrameSamples], bytes, SpeexMaxFrameBytes);
      ASSERT_EQ(n, SpeexBytesPerFrame(quality)) << "quality " << quality << " frame " << f;
      int16_t samples[SpeexFrameSamples];
      ASSERT_EQ(SpeexDecode(dec, bytes, n, samples), 1);
      out.insert(out.end(), samples, samples + SpeexFrameSamples);
    }
    // The decoder lags the input by a fixed delay, found once.
    if (delay < 0) {
      double best = -100;
      for (int lag = 0; lag < 200; lag += 1) {
        // Skipping lag samples sets out[lag] against speech[0]. This snr is a local that hides the
        // array of results.
        const double snr = SnrDb(speech, std::vector<int16_t>(out.begin() + lag, out.end()));
        // The strict comparison keeps the smallest lag on a tie.
        if (snr > best) {
          best = snr;
          delay = lag;
        }
      }
    }
    snr[quality] = SnrDb(speech, std::vector<int16_t>(out.begin() + delay, out.end()));
    std::printf("Speex narrowband quality %2d: %2d bytes per frame, %.1f dB SNR (decoder delay %d samples)\n", quality,
                SpeexBytesPerFrame(quality), snr[quality], delay);
    CodecFreeState(enc);
    CodecFreeState(dec);
  }
  // A waveform measure of a perceptual coder: low, but it grows with the bit rate.
  EXPECT_GT(snr[10], 3.0);
  EXPECT_GT(snr[10], snr[1]);
}

TEST(Speex, LimitsAndBadInput) {
  // An out-of-range quality still gives a size, not an error; 62 is also what the encoder created
  // with 12 writes below.
  EXPECT_EQ(SpeexBytesPerFrame(12), 62);
  EXPECT_EQ(SpeexBytesPerFrame(-1), 6);
  SpeexEncoderState* enc = SpeexEncoderCreate(12, 0);  // quality 10, complexity 1
  ASSERT_NE(enc, nullptr);
  int16_t in[SpeexFrameSamples] = {}, out[SpeexFrameSamples];
  uint8_t bytes[SpeexMaxFrameBytes];
  EXPECT_EQ(SpeexEncode(enc, in, bytes, SpeexMaxFrameBytes), 62);
  EXPECT_EQ(SpeexEncode(nullptr, in, bytes, SpeexMaxFrameBytes), -1);
  SpeexDecoderState* dec = SpeexDecoderCreate();
  ASSERT_NE(dec, nullptr);
  // The fixed seed repeats the same bytes on every run, so a failure can be reproduced.
  std::mt19937 rng(17);
  for (int f = 0; f < 300; ++f) {
    // Lengths run from 0 to 79, empty frames included, and one decoder takes them all, so whatever
    // state garbage leaves behind is exercised too.
    const int n = int(rng() % 80);
    for (int i = 0; i < n; ++i) bytes[i] = uint8_t(rng());
    ASSERT_EQ(SpeexDecode(dec, bytes, n, out), 1);
  }
  // No data at all counts as a decodable frame and returns 1; only the missing state below returns
  // 0.
  EXPECT_EQ(SpeexDecode(dec, nullptr, 0, out), 1);
  CodecFailAllocationAfter(0);
  EXPECT_EQ(SpeexDecoderCreate(), nullptr);
  CodecFailAllocationAfter(-1);
  EXPECT_EQ(SpeexDecode(nullptr, bytes, 10, out), 0);
  CodecFreeState(enc);
  CodecFreeState(dec);
  CodecFreeState(static_cast<SpeexEncoderState*>(nullptr));
}
