// A resolution of clients and trunks at once placed through secondary call hubs: one for the clients,
// one per trunk; and a failure half-way, after which the hubs already made ring nobody.
#include <gtest/gtest.h>

#include <memory>

#include "CallFixture.h"

using namespace PBXCtl;
using PbxTest::LoggingCall;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

class ResolutionTest : public PbxTest::CallFixture {
protected:
  void SetUp() override {
    CallFixture::SetUp();
    OpenCall(true);
  }
  void TearDown() override {
    // The hub has no running connect-to here to end them, so its legs and connector calls are
    // released the way the end of one would.
    if (hub) {
      Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
      hub->DiscAllBut2DecrCC(hub->GetOriginatingLeg(), nullptr, VkTCL::ResultCallCanceled, 0, false, true, true);
    }
    PbxTest::runUntilIdle();
    HangUp();
    CallFixture::TearDown();
  }
  // Resolves to `devices` at once (clients and trunks) and hands them to the secondary hubs.
  int Place(const std::vector<VkTCL::SDevice*>& devices, bool& usedVoiceMedia) {
    Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
    VkTCL::SResolveAddressParams* p = hub->resolveParams;
    VkTCL::SResolveAddressParams::SResolvedDeviceList list;
    for (VkTCL::SDevice* d : devices) list.emplace_back(d, VkTCL::SAddressParams(L"999", true), false);
    p->SetRslvdDevs(list);
    p->SetRslvdIntAndTrunk(true);
    p->SetRslvdMediaInfo(VkTCL::SMediaChannelInfo(Tools::SIpAddress(), 0, VkTCL::CodecTypes::G711u));
    p->SetOrigMediaInfo(caller->media);
    p->SetCallingAddress(VkTCL::SAddressParams(L"201", true));
    hub->dialledAddress = VkTCL::SAddressParams(L"999", true);
    return hub->GetFSM()->InternalHdlResDev(p, usedVoiceMedia);
  }
};

TEST_F(ResolutionTest, ClientsShareOneSecondaryHubAndEachTrunkHasItsOwn) {
  std::vector<VkTCL::SDevice*> devices{Phone(2), Gateway(1), Phone(3), Phone(4), Gateway(2)};
  bool usedVoiceMedia = false;
  EXPECT_EQ(Place(devices, usedVoiceMedia), 0);
  EXPECT_FALSE(usedVoiceMedia);  // no voice call here: the trunks are offered the caller's media
  PbxTest::runUntilIdle();
  EXPECT_EQ(endpoint->HubCount(), 4u);
  EXPECT_EQ(h.phones.outgoing.size(), 5u);
  EXPECT_EQ(hub->resolvedDevices, devices);
  EXPECT_EQ(hub->GetConnectorCalls().size(), 3u);
  EXPECT_TRUE(capture.Contains("address resolution returned mixed entity types -> create own call hub for each entity type"));
}

TEST_F(ResolutionTest, OnlyTrunksMakeNoClientHub) {
  bool usedVoiceMedia = false;
  EXPECT_EQ(Place({Gateway(1), Gateway(2)}, usedVoiceMedia), 0);
  PbxTest::runUntilIdle();
  EXPECT_EQ(endpoint->HubCount(), 3u);
  EXPECT_EQ(h.phones.outgoing.size(), 2u);
}

TEST_F(ResolutionTest, AFailureCancelsTheSecondaryHubsAlreadyMade) {
  // The voice call, whose media the trunks would take, cannot receive the call's codec.
  PbxTest::CountingDevice* mailbox = h.gk.AddDevice(1, VkTCL::DeviceTypes::Voicemail);
  mailbox->media = VkTCL::SMediaChannelInfoList(true, false, false);
  SPBXCall* voiceLeg = nullptr;
  {
    Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
    hub->SetScriptDevice(mailbox);
    hub->hubMediaInfo = VkTCL::SMediaChannelInfo(Tools::SIpAddress(), 0, VkTCL::CodecTypes::G711u);
    int result = -1;
    voiceLeg = hub->GetFSM()->GetVoiceCall(result, true, VkTCL::SMediaChannelInfoList());
    ASSERT_NE(voiceLeg, nullptr) << result << capture.Text();
  }
  auto voice = std::make_unique<PbxTest::FakeVoiceCall>();
  voice->media = VkTCL::SMediaChannelInfoList(false, false, true);
  h.services.voiceCalls.calls.emplace_back(voiceLeg, std::move(voice));
  bool usedVoiceMedia = false;
  PbxTest::CountingDevice* bob = Phone(2);
  EXPECT_EQ(Place({bob, Gateway(1)}, usedVoiceMedia), 1);
  VK_DECREF(voiceLeg);
  PbxTest::runUntilIdle();
  EXPECT_EQ(endpoint->HubCount(), 1u);  // the client hub was cancelled
  ASSERT_EQ(h.phones.outgoing.size(), 1u);
  EXPECT_EQ(h.phones.outgoing[0]->GetDevice(), bob);
  EXPECT_TRUE(Has(h.phones.outgoing[0]->log, "SignalDisconnect 26"));
}

}  // namespace
