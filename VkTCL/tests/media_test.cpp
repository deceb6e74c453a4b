#include "VkTCL/MediaInfo.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace VkTCL;

namespace {

Tools::SIpAddress Ip(unsigned char last, unsigned short port) {
  return Tools::SIpAddress(192, 0, 2, last, port);
}

TEST(CodecType, PrintsNamesAndUnknownValues) {
  const struct {
    int codec;
    const char* name;
  } cases[] = {{0, "undefined"}, {1, "G711a"}, {2, "G711u"},  {3, "comp"},        {4, "G729"},
               {5, "GSMfullrate"}, {6, "T.38"}, {9, "unknown <9>"}, {-2, "unknown <-2>"}};
  for (const auto& c : cases) {
    std::ostringstream narrow;
    WriteCodecType(narrow, c.codec);
    EXPECT_EQ(narrow.str(), c.name);
    std::wostringstream wide;
    WriteCodecType(wide, c.codec);
    EXPECT_EQ(wide.str(), std::wstring(c.name, c.name + std::string(c.name).size()));
  }
}

TEST(MediaInfoT38, DefaultsAndPrint) {
  SMediaInfoT38 t38;
  std::ostringstream out;
  t38.PrintOn(out);
  EXPECT_EQ(out.str(),
            "UDP|v=0|RateMgmt=transferredTCF|MaxBitRate=144|FillBitRemoval=0|TranscodJBIG=0|"
            "TranscodMMR=0|UDPMaxBufSize=200|UDPMaxDatagrSize=72|UDPErrCorr=Redundancy");

  t38.Transport = 7;
  t38.Version = 2;
  t38.RateMgmt = 0;
  t38.FillBitRemoval = true;
  t38.UDPErrCorr = 0;
  std::ostringstream changed;
  t38.PrintOn(changed);
  EXPECT_EQ(changed.str(),
            "Transport=UNKNOWN|v=2|RateMgmt=localTCF|MaxBitRate=144|FillBitRemoval=1|TranscodJBIG=0|"
            "TranscodMMR=0|UDPMaxBufSize=200|UDPMaxDatagrSize=72|UDPErrCorr=FEC");
  t38.RateMgmt = 5;
  t38.UDPErrCorr = 5;
  std::ostringstream unknown;
  t38.PrintOn(unknown);
  EXPECT_NE(unknown.str().find("|RateMgmt=UNKNOWN|"), std::string::npos);
  EXPECT_NE(unknown.str().find("|UDPErrCorr=UNKNOWN"), std::string::npos);
}

TEST(MediaChannelInfo, CompareIgnoresOnlyTheT38Parameters) {
  const SMediaChannelInfo base(Ip(1, 4000), 4001, CodecType::G711u, 20, 101);
  SMediaInfoT38 otherT38;
  otherT38.MaxBitRate = 96;
  EXPECT_EQ(base.Compare(SMediaChannelInfo(Ip(1, 4000), 4001, CodecType::G711u, 20, 101, otherT38)), 0);

  const SMediaChannelInfo different[] = {
      SMediaChannelInfo(Ip(2, 4000), 4001, CodecType::G711u, 20, 101),
      SMediaChannelInfo(Ip(1, 4002), 4001, CodecType::G711u, 20, 101),
      SMediaChannelInfo(Ip(1, 4000), 4003, CodecType::G711u, 20, 101),
      SMediaChannelInfo(Ip(1, 4000), 4001, CodecType::G729, 20, 101),
      SMediaChannelInfo(Ip(1, 4000), 4001, CodecType::G711u, 30, 101),
      SMediaChannelInfo(Ip(1, 4000), 4001, CodecType::G711u, 20, 96),
  };
  for (const SMediaChannelInfo& other : different) {
    EXPECT_EQ(base.Compare(other), -1);
    EXPECT_EQ(other.Compare(base), -1);
  }
}

TEST(MediaChannelInfo, DefaultChannelHasNoAddress) {
  SMediaChannelInfo channel;
  EXPECT_FALSE(channel.HasAddress());
  EXPECT_EQ(channel.codec, CodecType::Undefined);
  EXPECT_EQ(channel.eventPayloadType, -1);
  EXPECT_EQ(channel.t38.MaxBitRate, 144u);
}

TEST(MediaChannelInfo, PrintsInDecimalAndLeavesTheStreamHexadecimal) {
  const SMediaChannelInfo channel(Ip(10, 4000), 4001, CodecType::G729, 20, 101);
  std::wostringstream wide;
  wide << std::hex << channel << 255;
  EXPECT_EQ(wide.str(), L"IP: 192.0.2.10|4000|4001|G729|20|101ff");

  std::ostringstream narrow;
  narrow << channel << 255;
  EXPECT_EQ(narrow.str(), "IP: 192.0.2.10|4000|4001|G729|20|101ff");
}

TEST(MediaChannelInfoList, CodecOnlyListsStayInvalid) {
  SMediaChannelInfoList list(true, true, false);
  EXPECT_FALSE(list.IsValid());
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(list[0].codec, CodecType::G711u);
  EXPECT_EQ(list[1].codec, CodecType::G729);
  list.Add(SMediaChannelInfo(EmptyMediaAddress(), 0, CodecType::T38));
  EXPECT_FALSE(list.IsValid());

  std::wostringstream out;
  out << SMediaChannelInfoList(true, true, false);
  EXPECT_EQ(out.str(), L"G711u G729 ");
  std::ostringstream none;
  none << SMediaChannelInfoList();
  EXPECT_EQ(none.str(), "");

  SMediaChannelInfoList all(true, true, true);
  ASSERT_EQ(all.Size(), 3u);
  EXPECT_EQ(all[2].codec, CodecType::T38);
}

TEST(MediaChannelInfoList, AddressedChannelMakesTheListValidAndPrintsIndexed) {
  SMediaChannelInfoList list;
  list.Add(SMediaChannelInfo(Ip(1, 5000), 5001, CodecType::G711a, 20, 0));
  list.Add(SMediaChannelInfo(EmptyMediaAddress(), 0, CodecType::G729, 30, 101));
  EXPECT_TRUE(list.IsValid());
  std::ostringstream out;
  WriteMCIList(out, list);
  EXPECT_EQ(out.str(), "[0: IP: 192.0.2.1|5000|5001|G711a|20|0][1: IP: 0.0.0.0|0|0|G729|30|101]");

  SMediaChannelInfoList copy(list);
  EXPECT_TRUE(copy.IsValid());
  copy.Clear();
  EXPECT_FALSE(copy.IsValid());
  EXPECT_TRUE(copy.Empty());
}

TEST(MediaChannelInfoList, FindRemoveAndInsert) {
  SMediaChannelInfoList list;
  list.Add(SMediaChannelInfo(Ip(1, 5000), 0, CodecType::G711u, 20));
  list.Add(SMediaChannelInfo(Ip(2, 5002), 0, CodecType::G729, 20));
  list.Add(SMediaChannelInfo(Ip(3, 5004), 0, CodecType::G711u, 30));

  SMediaChannelInfo found(Ip(9, 9), 9, CodecType::T38);
  EXPECT_FALSE(list.FindCodec(CodecType::T38, found));
  EXPECT_EQ(found.address.GetPort(), 9);  // untouched
  EXPECT_TRUE(list.FindByCodec(CodecType::G711u, found));
  EXPECT_EQ(found.packetTime, 20u);  // the first of its codec

  EXPECT_TRUE(list.RemoveChannel(CodecType::G711u));
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(list[0].codec, CodecType::G729);
  EXPECT_EQ(list[1].packetTime, 30u);
  EXPECT_FALSE(list.RemoveChannel(CodecType::GSMFullRate));

  list.InsertFront(SMediaChannelInfo(Ip(4, 5006), 0, CodecType::T38));
  EXPECT_EQ(list.Front().codec, CodecType::T38);
  EXPECT_TRUE(list.Remove(1));
  EXPECT_FALSE(list.Remove(5));
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(list[1].codec, CodecType::G711u);
}

}  // namespace
