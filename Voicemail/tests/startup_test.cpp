// The start-up wiring this library registers: the voice-call endpoint at the PBX endpoint for the
// voicemail device type and in the PBX services, with the service host's file lookup; the audio-file
// compressor for the boxes and the call control; the media control with the start-up's port manager.
#include "VoiceCallFixtures.h"

#include "PBXControl/PBXEndpoint.h"
#include "seam/Services.h"
#include "media/files/AudiofileCompressor.h"
#include "media/files/ProcessCompressor.h"
#include "media/engine/MediaControl.h"
#include "media/rtp/RtpUdp.h"
#include "seam/StartupSeam.h"

#include "velklib/RtpPort.h"

#include <filesystem>
#include <fstream>

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment());

// A service host whose file lookup knows one name.
class Host : public Srv::IServiceHost {
public:
  bool IsStopPending() const override { return stopPending; }
  bool IsStopping() const override { return false; }
  std::wstring ProgramFileName() const override { return L"tarvosrv"; }
  std::wstring FileVersionText() const override { return L"1.0"; }
  unsigned TraceModule() const override { return 0; }
  bool GetFile(const std::wstring& pattern, int scope, int userId, const std::vector<std::wstring>& categories,
                std::wstring& path) const override {
    asked = pattern + L"/" + std::to_wstring(scope) + L"/" + std::to_wstring(userId) + L"/" +
            std::to_wstring(categories.size());
    if (pattern != L"welcome.wav") return false;
    path = L"/data/welcome.wav";
    return true;
  }
  bool stopPending = false;
  mutable std::wstring asked;
};

class Startup : public ::testing::Test {
protected:
  void SetUp() override {
    context.host = &host;
    pbx = new PBXCtl::SPBXEndpoint();
    pbx->IncRef(__FILE__, __LINE__);
    PBXCtl::SetPBXEndpoint(pbx);
  }
  void TearDown() override {
    PBXCtl::SetPBXEndpoint(nullptr);
    pbx->DecRef(__FILE__, __LINE__);
    PbxTest::runUntilIdle();
  }
  Srv::SComponentHooks Hooks(Srv::SComponentGroup group) {
    Srv::SComponentHooks hooks = Srv::GetComponentHooks(group);
    EXPECT_TRUE(hooks.create && hooks.release) << Srv::ComponentName(group) << " registers its hooks";
    return hooks;
  }

  Host host;
  Srv::SStartupContext context;
  PBXCtl::SPBXEndpoint* pbx = nullptr;
};

TEST_F(Startup, VoiceCallEndpointServesTheVoicemailDeviceType) {
  Srv::SComponentHooks hooks = Hooks(Srv::SComponentGroup::Voicemail);
  ASSERT_EQ(hooks.create(context), S_OK);
  auto* device = CallTest::NewVoicemailDevice(1);
  VkTCL::SBaseEndpoint* endpoint = pbx->GetBaseEndpoint(device);
  ASSERT_NE(dynamic_cast<Voicemail::SVoiceCallEndpt*>(endpoint), nullptr);
  ASSERT_NE(static_cast<Voicemail::SVoiceCallEndpt*>(endpoint)->GetVoxCall(), nullptr) << "initialised";
  ASSERT_NE(PBXCtl::PBXServices().voiceCalls, nullptr);
  ASSERT_NE(PBXCtl::PBXServices().mediaControl, nullptr) << "scripts read audio-file lengths through it";

  // A leg to the device is a voice call, and the call control finds it behind the leg.
  VkTCL::SBaseCall* call = nullptr;
  ASSERT_EQ(endpoint->OutgoingCall(device, &call, 0x39), 0);
  auto* leg = new TclTest::FakeLeg(call);
  VK_INCREF(leg);
  PBXCtl::SVoiceCallItf* found = PBXCtl::PBXServices().voiceCalls->VoiceCallOf(leg);
  EXPECT_EQ(found, dynamic_cast<PBXCtl::SVoiceCallItf*>(call));
  EXPECT_EQ(PBXCtl::PBXServices().voiceCalls->VoiceCallOf(nullptr), nullptr);

  // Sound files are found through the host.
  std::wstring path;
  EXPECT_TRUE(Voicemail::FindFile(L"welcome.wav", 3, 7, {L"a", L"b"}, path));
  EXPECT_EQ(path, L"/data/welcome.wav");
  EXPECT_EQ(host.asked, L"welcome.wav/3/7/2");
  EXPECT_FALSE(Voicemail::FindFile(L"other.wav", 3, 7, {}, path));

  leg->SetBaseCall(nullptr);
  VK_DECREF(leg);
  VK_DECREF(call);
  hooks.release();
  EXPECT_EQ(PBXCtl::PBXServices().voiceCalls, nullptr);
  EXPECT_EQ(PBXCtl::PBXServices().mediaControl, nullptr);
  EXPECT_EQ(pbx->GetBaseEndpoint(device), nullptr);
  EXPECT_FALSE(Voicemail::FindFile(L"welcome.wav", 3, 7, {}, path)) << "no lookup without the host";
  VK_DECREF(device);
}

TEST_F(Startup, CompressorServesTheBoxesAndTheCallControl) {
  Srv::SComponentHooks hooks = Hooks(Srv::SComponentGroup::AudioCompressor);
  ASSERT_TRUE(hooks.shutdown);
  const std::string folder = ::testing::TempDir() + "compressor-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  context.programFolder = Tools::ToWideString(folder);
  ASSERT_EQ(hooks.create(context), S_OK);
  Media::SAudiofileCompressor* shared = Media::AcquireProcessCompressor();
  ASSERT_NE(shared, nullptr);
  shared->DecRef(__FILE__, __LINE__);
  ASSERT_NE(PBXCtl::PBXServices().compressor, nullptr);

  // A recording compressed for a voicemail mail with the built-in mu-law codec (3).
  const std::string wav = folder + "/message.wav";
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 '" + wav + "' synth 1 sine 440").c_str()), 0);
  std::wstring compressed, mime;
  EXPECT_EQ(PBXCtl::PBXServices().compressor->CompressFile(Tools::ToWideString(wav), L"t", L"a", L"d", L"c", 3,
                                                             compressed, mime),
            0);
  EXPECT_FALSE(compressed.empty());
  EXPECT_EQ(mime, L"audio/wav");
  if (!compressed.empty()) std::filesystem::remove(Tools::ToNarrowString(compressed));
  // A script's uncompressed copy: a plain WAV file needs none, a file of no known codec has none.
  std::wstring uncompressed;
  EXPECT_EQ(PBXCtl::PBXServices().compressor->DecompressFile(Tools::ToWideString(wav), uncompressed, 7), 1);
  EXPECT_EQ(PBXCtl::PBXServices().compressor->DecompressFile(Tools::ToWideString(folder + "/x.unknown"), uncompressed, 7), 2);

  hooks.shutdown();
  hooks.release();
  EXPECT_EQ(Media::AcquireProcessCompressor(), nullptr);
  EXPECT_EQ(PBXCtl::PBXServices().compressor, nullptr);
  PbxTest::runUntilIdle();
  std::filesystem::remove_all(folder);
}

TEST_F(Startup, MediaEngineTakesThePortManager) {
  Srv::SComponentHooks hooks = Hooks(Srv::SComponentGroup::MediaEngine);
  Tools::SPortMgr ports(40000, 40099, 40000, 40099, false, false, Tools::SInAddr(0, 0, 0, 0));
  context.portManager = &ports;
  ASSERT_EQ(hooks.create(context), S_OK);
  EXPECT_EQ(&Media::SRtpUdp::PortManager(), &ports);
  EXPECT_NE(Media::SMediaControl::Instance(), nullptr);
  hooks.release();
  EXPECT_NE(&Media::SRtpUdp::PortManager(), &ports) << "let go before the start-up deletes it";
  EXPECT_EQ(Media::SMediaControl::Instance(), nullptr);
}

}  // namespace
