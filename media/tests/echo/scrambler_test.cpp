// The payload scrambler: its key streams, the sequence arithmetic its peers share, and the keys it
// refuses.
#include "media/dtmf/RtpDataFrame.h"
#include "media/dtmf/Scrambler.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace Media;

namespace {

const std::vector<uint8_t> kA = {0x01, 0x80, 0xff, 0x5a, 0x33};
const std::vector<uint8_t> kB = {0x81, 0x0f, 0x00, 0xc3, 0x96};

uint8_t Rotl(uint8_t b, int n) { return uint8_t((b << n) | (b >> (8 - n))); }

SRtpDataFrame Zeros(uint16_t seq, size_t size) {
  SRtpDataFrame f(size);
  f.SetSequenceNumber(seq);
  return f;
}

// The key stream is what a payload of zeros turns into.
std::vector<uint8_t> Stream(SScrambler& s, uint16_t seq, size_t size) {
  SRtpDataFrame f = Zeros(seq, size);
  EXPECT_TRUE(s.Scramble(f));
  return {f.GetPayloadPtr(), f.GetPayloadPtr() + size};
}

std::vector<uint8_t> Expected(int rotation, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t k = 0; k < size; ++k) out[k] = uint8_t((rotation ? Rotl(kB[k % 5], rotation) : kB[k % 5]) ^ kA[k % 5]);
  return out;
}

}  // namespace

TEST(Scrambler, KeyStreams) {
  struct Case {
    uint16_t start;
    uint8_t divisor;
    uint16_t seq;
    int rotation;  // of key B's bytes, in bits
  } cases[] = {
      {0, 1, 0, 0},      {0, 1, 9, 1},       {0, 1, 7, 7},      {0, 1, 8, 0},
      {0, 3, 5, 1},      {10, 2, 9 + 1, 0},  {10, 2, 14, 2},
      // Below the start: 65535 - 100 - 99 = 65336, step 21778 with divisor 3 (across the wrap it
      // would be 65535, step 21845, rotation 5).
      {100, 3, 99, 2},   {100, 1, 99, 0},
  };
  for (const auto& c : cases) {
    auto s = SScrambler::Create(c.start, c.divisor, kA, kB);
    ASSERT_TRUE(s);
    // Twice the key and a bit: the stream starts again after as many bytes as the key has.
    EXPECT_EQ(Stream(*s, c.seq, 13), Expected(c.rotation, 13)) << c.start << "/" << int(c.divisor) << " seq " << c.seq;
  }
}

// Two ends with the same material restore any payload, whatever order the packets come in, and
// scrambling twice with one scrambler restores it too.
TEST(Scrambler, SelfInverseInAnyOrder) {
  std::mt19937 rng(5);
  std::vector<uint8_t> a(256), b(256);
  for (auto& v : a) v = uint8_t(rng());
  for (auto& v : b) v = uint8_t(rng());
  for (uint16_t start : {uint16_t(0), uint16_t(100), uint16_t(60000)}) {
    auto sender = SScrambler::Create(start, 7, a, b);
    auto receiver = SScrambler::Create(start, 7, a, b);
    ASSERT_TRUE(sender && receiver);
    for (int i = 0; i < 500; ++i) {
      SRtpDataFrame f(1 + rng() % 400);
      f.SetSequenceNumber(uint16_t(rng()));
      for (size_t k = 0; k < f.GetPayloadSize(); ++k) f.GetPayloadPtr()[k] = uint8_t(rng());
      const std::vector<uint8_t> original(f.GetPayloadPtr(), f.GetPayloadPtr() + f.GetPayloadSize());
      sender->Scramble(f);
      EXPECT_NE(std::vector<uint8_t>(f.GetPayloadPtr(), f.GetPayloadPtr() + f.GetPayloadSize()), original);
      if (i % 2) {
        receiver->Scramble(f);
      } else {
        sender->Scramble(f);
      }
      ASSERT_EQ(std::vector<uint8_t>(f.GetPayloadPtr(), f.GetPayloadPtr() + f.GetPayloadSize()), original)
          << "start " << start << " seq " << f.GetSequenceNumber();
    }
  }
}

TEST(Scrambler, PayloadTypeOnTheWire) {
  auto s = SScrambler::Create(0, 1, kA, kB);
  ASSERT_TRUE(s);
  for (bool marker : {false, true}) {
    SRtpDataFrame f = Zeros(3, 10);
    f.SetPayloadType(8);
    f.SetMarker(marker);
    s->ScrambleOutgoing(f);
    EXPECT_EQ(f.GetPayloadType(), 120);
    EXPECT_EQ(f.GetMarker(), marker);
    EXPECT_NE(f.GetPayloadPtr()[0], 0);
    EXPECT_TRUE(s->DescrambleIncoming(f));
    EXPECT_EQ(f.GetPayloadPtr()[0], 0);
  }
  SRtpDataFrame plain = Zeros(3, 10);
  plain.SetPayloadType(0);
  EXPECT_FALSE(s->DescrambleIncoming(plain));
  EXPECT_EQ(plain.GetPayloadPtr()[0], 0);
}

TEST(Scrambler, RefusesKeysOutsideTheModel) {
  const std::vector<uint8_t> k256(256, 7), k257(257, 7);
  struct Case {
    std::vector<uint8_t> a, b;
    uint8_t divisor;
    bool accepted;
  } cases[] = {
      {kA, kB, 1, true},        {k256, k256, 255, true},  {{1, 2}, {3, 4, 5}, 1, true},
      {{1, 2, 3}, {3, 4}, 1, false}, {k257, k257, 1, false}, {kA, k257, 1, false},
      {{}, kB, 1, false},       {kA, {}, 1, false},        {kA, kB, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SScrambler::Create(0, c.divisor, c.a, c.b) != nullptr, c.accepted)
        << c.a.size() << "/" << c.b.size() << " divisor " << int(c.divisor);
  }
}
