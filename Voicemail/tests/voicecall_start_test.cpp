// The voice-call leg from its creation to its first offer: the device type, the caller's channel list,
// the user logged on at the voicemail device (looked up in a configuration store of the test's own),
// the own address shown to the caller, the T.38 and loopback callers.
#include "VoiceCallFixtures.h"

#include "cds/Admin.h"
#include "config/CDSManager.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"

#include <filesystem>

using namespace CallTest;
using Voicemail::SVoiceCall;

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment());

namespace Admin = SConfigStore::Admin;

class VoiceCallStart : public ::testing::Test {
protected:
  void SetUp() override {
    UseTestFiles();
    trace.Attach();
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, Voicemail::TraceModule());
    // A store of this test's own: the demo users, and users whose short names spell the mailbox user
    // that never alerts.
    folder = Admin::TarvoHome() + "/t/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    Tools::SConfig config(Tools::SConfig::SourceRegistry);
    ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::User, config.GetSectionKey(),
                                      Tools::Plat::MakeDwordValue(L"DBPollingInterval", 0)));
    paths = Admin::StorePaths{folder + "/store.db", Admin::DefaultPaths().key};
    Admin::CreateStore(paths);
    Admin::LoadSeed(paths, Admin::DemoSeed(), "demo.sql");
    Admin::LoadSeed(paths,
                    "INSERT INTO Users (UserID, Name, ShortName, DisplayName, LocationID) VALUES "
                    "(70, 'mailbox one', 'memu', 'Mailbox', 1), (71, 'mailbox two', 'MEMU', 'Mailbox', 1), "
                    "(72, 'mailbox three', 'MeMu', 'Mailbox', 1), (73, 'memo user', 'memus', 'Memo', 1);",
                    "mailboxes.sql");
    cache = std::make_unique<CDS::SCDSManager>();
    cache->Initialize(L"file:" + SConfigStore::FromUtf8(paths.database));
    cache->InitDatabase();
    factory = new FakeFactory();
    endpoint.SetVoxCall(factory);
  }
  void TearDown() override {
    for (auto& [call, device] : calls) {
      call->SignalScriptFinished(0, 0);
      VK_DECREF(call);
      VK_DECREF(device);
    }
    PbxTest::runUntilIdle();
    cache.reset();
    trace.Detach();
    EXPECT_EQ(FakeBox::live, 0);
    if (!HasFailure()) std::filesystem::remove_all(folder);
  }

  // A new leg to a voicemail device where `userId` is logged on (0: nobody).
  SVoiceCall* NewCall(int userId) {
    TclTest::FakeDevice* device = NewVoicemailDevice(userId);
    VkTCL::SBaseCall* out = nullptr;
    EXPECT_EQ(endpoint.OutgoingCall(device, &out, 0x39), 0);
    auto* call = static_cast<SVoiceCall*>(out);
    calls.emplace_back(call, device);
    factory->last = nullptr;
    return call;
  }

  Voicemail::SVoiceCallEndpt endpoint;
  FakeFactory* factory = nullptr;
  std::vector<std::pair<SVoiceCall*, TclTest::FakeDevice*>> calls;
  std::string folder;
  Admin::StorePaths paths;
  std::unique_ptr<CDS::SCDSManager> cache;
  ThreadTest::TraceCapture trace;
};

TEST_F(VoiceCallStart, OnlyVoicemailDevicesGetAVoiceCall) {
  auto* phone = new TclTest::FakeDevice(VkTCL::DeviceTypes::SIPClient);
  VK_INCREF(phone);
  VkTCL::SBaseCall* out = reinterpret_cast<VkTCL::SBaseCall*>(1);
  EXPECT_EQ(endpoint.OutgoingCall(phone, &out, 0x39), 3);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(endpoint.OutgoingCall(nullptr, &out, 0x39), 3);
  VK_DECREF(phone);
}

TEST_F(VoiceCallStart, RefusedStartsCreateNoBox) {
  struct Case {
    const char* name;
    int userId;
    size_t channels;
    int expected;
  };
  for (const Case& c : {Case{"no channel", 1, 0, 3}, Case{"two channels", 1, 2, 3}, Case{"nobody logged on", 0, 1, 1}}) {
    SVoiceCall* call = NewCall(c.userId);
    VkTCL::SMediaChannelInfoList list;
    for (size_t i = 0; i < c.channels; ++i) list.Add(CallerChannel());
    EXPECT_EQ(call->StartCall(0, VkTCL::CallTypes::Normal, &list), c.expected) << c.name;
    EXPECT_EQ(factory->last, nullptr) << c.name;
    EXPECT_EQ(call->GetVoxBox(), nullptr) << c.name;
  }
  EXPECT_EQ(trace.Count("() media channel info list contains more then ONE entry -> abort call!"), 2u);
  // Without a box every request is answered with its failure.
  SVoiceCall* call = calls.back().first;
  EXPECT_EQ(call->SignalPlayVoiceMsg(L"hello.wav", 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(call->SignalRecVoiceMsg(1000, 0), 1);
  EXPECT_TRUE(trace.Contains("() no vox box!"));
  VkTCL::SMediaChannelInfoList sink;
  EXPECT_EQ(call->GetDataSinkMInfo(sink), 1);
}

TEST_F(VoiceCallStart, MailboxUserNeverAlertsWhateverTheCase) {
  for (int user : {70, 71, 72, 73, 1}) {
    SVoiceCall* call = NewCall(user);
    VkTCL::SMediaChannelInfoList list = OneChannel(CallerChannel());
    ASSERT_EQ(call->StartCall(0, VkTCL::CallTypes::Normal, &list), 0) << user;
    EXPECT_EQ(call->skipAlerting, user >= 70 && user <= 72) << user;
    EXPECT_EQ(call->GetUserId(), user);
  }
  EXPECT_TRUE(trace.Contains(") userID: 71, skip alerting=YES"));
  EXPECT_TRUE(trace.Contains(") userID: 1, skip alerting=no"));
}

TEST_F(VoiceCallStart, OwnAddressNamesTheCallRouting) {
  auto* leg = new TclTest::FakeLeg(NewCall(1));
  auto* hub = new RecordingHub(leg);
  VK_INCREF(hub);
  SVoiceCall* call = calls.back().first;
  VkTCL::SMediaChannelInfoList list = OneChannel(CallerChannel());
  ASSERT_EQ(call->StartCall(0, VkTCL::CallTypes::Normal, &list), 0);
  EXPECT_EQ(hub->ownName, "(call routing) alice") << "no name in the called address: the user's";

  SVoiceCall* named = NewCall(2);
  auto* namedLeg = new TclTest::FakeLeg(named);
  auto* namedHub = new RecordingHub(namedLeg);
  VK_INCREF(namedHub);
  VkTCL::SAddressParams called(L"202", true);
  called.SetName(L"Bob Baker");
  named->SetCalledAddress(called);
  ASSERT_EQ(named->StartCall(0, VkTCL::CallTypes::Normal, &list), 0);
  EXPECT_EQ(namedHub->ownName, "(call routing) Bob Baker");

  for (auto [l, h] : {std::pair{leg, hub}, std::pair{namedLeg, namedHub}}) {
    VK_INCREF(l);
    h->OnRemoveCall(l);
    VK_DECREF(l);
    VK_DECREF(h);
  }
}

TEST_F(VoiceCallStart, T38CallerGetsNoMedia) {
  SVoiceCall* call = NewCall(1);
  VkTCL::SMediaChannelInfoList list =
      OneChannel(VkTCL::SMediaChannelInfo(Tools::SIpAddress(Tools::SInAddr(10, 2, 2, 2), 40000), 40001, Codec::T38, 20, -1));
  EXPECT_EQ(call->StartCall(0, VkTCL::CallTypes::Normal, &list), 0);
  ASSERT_NE(factory->last, nullptr);
  EXPECT_TRUE(factory->last->Take().empty()) << "no sockets, no remote media, no offer";
  EXPECT_EQ(call->GetLocalChannels().Size(), 0u);
  EXPECT_FALSE(call->IsRemoteMediaSet());
}

// A caller at 0.0.0.0, or at the placeholder 127.0.0.1 without a port, is not applied at the start: the
// media comes with the next connect or media change, and a play asked for before fails with its
// success report.
TEST_F(VoiceCallStart, PlaceholderOrNullCallerIsAppliedLater) {
  VkTCL::SMediaChannelInfo placeholder = CallerChannel(Tools::SInAddr(127, 0, 0, 1));
  placeholder.address.SetPort(0);
  for (const VkTCL::SMediaChannelInfo& channel : {CallerChannel(Tools::SInAddr(0, 0, 0, 0)), placeholder}) {
    SVoiceCall* call = NewCall(1);
    auto* leg = new TclTest::FakeLeg(call);
    auto* hub = new RecordingHub(leg);
    VK_INCREF(hub);
    call->skipAlerting = true;
    VkTCL::SMediaChannelInfoList list = OneChannel(channel);
    ASSERT_EQ(call->StartCall(0, VkTCL::CallTypes::Normal, &list), 0);
    FakeBox* box = factory->last;
    EXPECT_EQ(box->Take(), (std::vector<std::string>{"Sockets", "Offer 2"}));
    EXPECT_FALSE(call->IsRemoteMediaSet());
    EXPECT_EQ(call->SignalPlayVoiceMsg(L"hello.wav", 0, 0, 0, 0, 0), 1);
    EXPECT_TRUE(trace.Contains("(/sounds/hello.wav) no media info set -> fail voice action!"));
    EXPECT_EQ(hub->Take(0).back(), "PlayDone 0@" + std::to_string(Tools::GetTickCount32()));
    VkTCL::SMediaChannelInfoList update = OneChannel(
        VkTCL::SMediaChannelInfo(Tools::SIpAddress(Tools::SInAddr(10, 3, 3, 3), 41002), 41003, Codec::G711u, 20, -1));
    EXPECT_EQ(call->SignalMediaInfo(&update, false), 0);
    EXPECT_EQ(box->Take(), (std::vector<std::string>{"SetRemote 41002", "Offer 2"}));
    EXPECT_TRUE(call->IsRemoteMediaSet());
    // The same media again changes nothing; an empty list is refused.
    EXPECT_EQ(call->SignalMediaInfo(&update, false), 0);
    EXPECT_TRUE(box->Take().empty());
    VkTCL::SMediaChannelInfoList empty;
    EXPECT_EQ(call->SignalMediaInfo(&empty, false), 1);
    EXPECT_TRUE(trace.Contains("() empty media channel info list -> ignored"));
    VK_INCREF(leg);
    hub->OnRemoveCall(leg);
    VK_DECREF(leg);
    VK_DECREF(hub);
  }
}

// A phone on the server's own host announces 127.0.0.1 with its port: it hears what the call plays.
TEST_F(VoiceCallStart, CallerOnTheServersHostIsAppliedAtTheStart) {
  SVoiceCall* call = NewCall(1);
  auto* leg = new TclTest::FakeLeg(call);
  auto* hub = new RecordingHub(leg);
  VK_INCREF(hub);
  call->skipAlerting = true;
  VkTCL::SMediaChannelInfoList list = OneChannel(CallerChannel(Tools::SInAddr(127, 0, 0, 1)));
  ASSERT_EQ(call->StartCall(0, VkTCL::CallTypes::Normal, &list), 0);
  EXPECT_EQ(factory->last->Take(), (std::vector<std::string>{"Sockets", "SetRemote 40000", "Offer 2"}));
  EXPECT_TRUE(call->IsRemoteMediaSet());
  EXPECT_EQ(call->SignalPlayVoiceMsg(L"hello.wav", 0, 0, 0, 0, 0), 0);
  EXPECT_FALSE(trace.Contains("no media info set"));
  VK_INCREF(leg);
  hub->OnRemoveCall(leg);
  VK_DECREF(leg);
  VK_DECREF(hub);
}

TEST_F(VoiceCallStart, OfTwoNewChannelsTheOneOfTheCodecInUseIsTaken) {
  SVoiceCall* call = NewCall(1);
  VkTCL::SMediaChannelInfoList list = OneChannel(CallerChannel());
  ASSERT_EQ(call->StartCall(0, VkTCL::CallTypes::Normal, &list), 0);
  FakeBox* box = factory->last;
  box->Take();
  VkTCL::SMediaChannelInfoList update;
  update.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(Tools::SInAddr(10, 3, 3, 3), 41000), 41001, Codec::G729, 20, -1));
  update.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(Tools::SInAddr(10, 3, 3, 3), 41002), 41003, Codec::G711u, 20, -1));
  EXPECT_EQ(call->SignalMediaInfo(&update, false), 0);
  EXPECT_TRUE(trace.Contains("() MORE than one media channel information available -> use "));
  EXPECT_EQ(box->Take(), (std::vector<std::string>{"SetRemote 41002", "Offer 2"}));
  EXPECT_EQ(call->GetRemoteChannel().address.GetPort(), 41002);
}

}  // namespace
