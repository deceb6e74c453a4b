// The RTP frame: header fields as they stand on the wire, and received packets with CSRCs, an
// extension and padding.
#include "media/dtmf/RtpDataFrame.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Media;

TEST(RtpDataFrame, HeaderFields) {
  SRtpDataFrame f(160);
  EXPECT_EQ(f.GetHeaderSize(), 12u);
  EXPECT_EQ(f.GetPacketSize(), 172u);
  f.SetMarker(true);
  f.SetPayloadType(0x1ff);  // only the low 7 bits
  EXPECT_TRUE(f.GetMarker());
  EXPECT_EQ(f.GetPayloadType(), 0x7f);
  f.SetPayloadType(101);
  EXPECT_TRUE(f.GetMarker());
  f.SetSequenceNumber(0xabcd);
  f.SetTimestamp(0x01020304);
  f.SetSyncSource(0xdeadbeef);
  const std::vector<uint8_t> header(f.GetPointer(), f.GetPointer() + 12);
  EXPECT_EQ(header, (std::vector<uint8_t>{0x80, 0x80 | 101, 0xab, 0xcd, 1, 2, 3, 4, 0xde, 0xad, 0xbe, 0xef}));
  f.SetMarker(false);
  EXPECT_EQ(f.GetPayloadType(), 101);
  EXPECT_FALSE(f.GetMarker());

  f.GetPayloadPtr()[0] = 9;
  f.SetPayloadSize(4);
  f.SetPayloadSize(300);  // grows with zeros
  EXPECT_EQ(f.GetPayloadPtr()[0], 9);
  EXPECT_EQ(f.GetPayloadPtr()[299], 0);
  EXPECT_EQ(f.GetPacketSize(), 312u);
}

TEST(RtpDataFrame, ReceivedPackets) {
  // Two CSRCs, an extension of one word, 3 payload bytes and 2 bytes of padding.
  const std::vector<uint8_t> full = {0xb2, 0x60, 0, 7, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3,
                                     0xbe, 0xde, 0, 1, 0xaa, 0xbb, 0xcc, 0xdd, 5, 6, 7, 0, 2};
  SRtpDataFrame f;
  ASSERT_TRUE(f.SetPacket(full.data(), full.size()));
  EXPECT_EQ(f.GetHeaderSize(), 28u);
  EXPECT_EQ(f.GetPayloadSize(), 3u);
  EXPECT_EQ(f.GetPayloadPtr()[0], 5);
  EXPECT_EQ(f.GetPayloadType(), 0x60);
  EXPECT_EQ(f.GetSequenceNumber(), 7);
  EXPECT_EQ(f.GetTimestamp(), 9u);
  EXPECT_EQ(f.GetContribSrcCount(), 2);
  EXPECT_TRUE(f.GetExtension());

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"short", {0x80, 0, 0, 1}},
      {"version 1", {0x40, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"CSRCs missing", {0x81, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"extension head missing", {0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"extension longer than the packet", {0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2, 3, 4}},
      {"padding longer than the payload", {0xa0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9}},
      {"padding of 0", {0xa0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(f.SetPacket(c.bytes.data(), c.bytes.size())) << c.name;
    EXPECT_EQ(f.GetPayloadSize(), 3u) << c.name;  // unchanged
  }
  EXPECT_FALSE(f.SetPacket(nullptr, 12));
  const std::vector<uint8_t> bare = {0x80, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(f.SetPacket(bare.data(), bare.size()));
  EXPECT_EQ(f.GetPayloadSize(), 0u);
}
