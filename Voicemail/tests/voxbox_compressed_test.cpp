// A server whose "CompressionCodec" names the compressed codec (written in capitals): the box offers
// the compressed family too, while a G.729 caller still gets G.729 on payload type 18, never the file
// codec.
#include "VoxBoxFixtures.h"

#include "RtpTestSupport.h"

#include "media_settings/CompressionCodec.h"

using namespace VoxTest;
using Voicemail::VoxBox;
namespace Codec = VkTCL::CodecTypes;

namespace {

class CompressedEnvironment : public BoxEnvironment {
public:
  void SetUp() override {
    ThreadTest::PrepareSettingsFolder();
    ThreadTest::SetMachineString("General", "CompressionCodec", "COMPRESSED");
    BoxEnvironment::SetUp();
  }
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new CompressedEnvironment());

TEST(VoxBoxCompressed, OffersTheCompressedFamilyAndKeepsG729OnTheWire) {
  ASSERT_EQ(VkMedia::GetDefaultCompressionCodec(), "COMPRESSED");
  PortRange ports(8);
  BoxHolder box;
  VkTCL::SMediaChannelInfoList offer;
  ASSERT_EQ(box->GetMCInfoByCodec(Channel(Codec::Undefined), offer), 0);
  ASSERT_EQ(offer.Size(), 3u);
  EXPECT_EQ(int(offer[0].codec), int(Codec::G711u));
  EXPECT_EQ(int(offer[1].codec), int(Codec::G729));
  EXPECT_EQ(int(offer[2].codec), int(Codec::G7231));
  EXPECT_EQ(offer[2].packetTime, 30u);
  EXPECT_EQ(box->GetFamilyFormat(VoxBox::Compressed).GetCoding(), Media::SAudioDataFormat::LowBndw);

  // What a G.729 caller receives: payload type 18, 10 bytes per 10 ms.
  const std::string tone = (Folder("compressed") / "tone.wav").string();
  ASSERT_EQ(Shell("sox -n -r 8000 -c 1 -b 16 '" + tone + "' synth 1 sine 440 && echo ok"), "ok\n");
  RtpTest::Peer caller;
  ASSERT_EQ(box->SetRemoteMediaChInfo(Channel(Codec::G729, caller.port, 20)), 0);
  EXPECT_EQ(box->GetFamilyFormat(VoxBox::G729).GetCoding(), Media::SAudioDataFormat::G729a);
  Owner owner;
  ASSERT_EQ(box->StartPlaying(Tools::ToWideString(tone), 0, 0, 0, owner.Notifier()), VoxBox::Ok);
  const std::vector<uint8_t> packet = caller.Receive(2000);
  ASSERT_GE(packet.size(), 12u);
  EXPECT_EQ(packet[1] & 0x7F, 18);
  EXPECT_EQ(packet.size() - 12, 20u);
  EXPECT_EQ(box->Stop(false), VoxBox::Ok);
  EXPECT_EQ(owner.WaitFor(1, 1000), VoxBox::PlayEnded);
  std::filesystem::remove_all(Folder("compressed").parent_path());
}

}  // namespace
