// The test harness itself: the fake script server and the registry fakes behave as the call-flow
// tests rely on.
#include <gtest/gtest.h>

#include "FsmDoubles.h"
#include "PbxTestClock.h"
#include "ServiceFakes.h"

using namespace PBXCtl;
using PbxTest::HubDouble;
using PbxTest::ScriptedFsm;

namespace {

// Registration happens while the namespace-scope constant is initialised, before main runs the
// tests, and googletest then owns the environment and deletes it. The tests below count on it:
// they move time with advance and runUntilIdle, so a delay such as the 2000 ms before a voice call
// connects is stepped through to the exact millisecond.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

TEST(Harness, ScriptServerRecordsRequestsAndAnswers) {
  HubDouble hub;
  PbxTest::FakeScriptServer script;
  auto* fsm = new ScriptedFsm(&hub);
  fsm->Result(ActionId::ActionOnDial, 1);  // Idle --Dial--> Resolved: the script owns the call
  fsm->QueueEvent(new SPBXCtlDialEvt(nullptr), true);
  // The busy query answers the script synchronously, as the real action does.
  fsm->Script(ActionId::ActionOnScrIsUserBusy, [&](SPBXCtlEvt&) {
    // The answer lives on the stack, so the fake server has to take what it needs during the
    // ProcessFSM call; script.fed is read long after this event is gone.
    SPBXCtlScriptIsBusyDoneEvt done(nullptr);
    done.result = VkTCL::ResultBusy;
    // An accepted answer becomes action result 0, a refused one 1.
    return script.ProcessFSM(done) ? 0 : 1;
  });
  script.Request(*fsm, new SPBXCtlScriptIsBusyReqEvt(nullptr));
  // Refusing changes what ProcessFSM returns, not what is recorded: an answer given from here on
  // still lands in script.fed, which is why two entries are expected below.
  script.accept = false;
  script.Request(*fsm, new SPBXCtlScriptIsBusyReqEvt(nullptr));
  // Queued work has to finish before the lists are compared.
  PbxTest::runUntilIdle();
  EXPECT_EQ(script.requests, (std::vector<int>{EvScrIsBusy, EvScrIsBusy}));
  ASSERT_EQ(script.fed.size(), 2u);
  EXPECT_EQ(script.fed[0].id, EvScrIsBusyDone);
  EXPECT_EQ(fsm->GetState(), 4);
  SPBXCtlDialEvt notScript(nullptr);
  EXPECT_FALSE(script.ProcessFSM(notScript));  // ids below 22 are refused
  fsm->Stop();
  // A non-empty report is the wanted result: stopping the state machine does not count as deleting
  // the hub, and the check has to say so. Each finding ends with a newline, so the whole string
  // can be compared.
  EXPECT_EQ(PbxTest::EndCheck({&hub}), "hub 1234 not deleted\n");
}

TEST(Harness, RegistryFakesInstallAndReset) {
  {
    // The fakes are in the registry for as long as this object lives. The inner block ends that
    // life early, so the checks after it can see the pointers reset.
    PbxTest::ServiceFakes fakes;
    auto& s = PBXServices();
    ASSERT_NE(s.holdMusic, nullptr);
    VkTCL::SMediaChannelInfo in, out;
    EXPECT_EQ(s.holdMusic->PlayHoldFile(0, nullptr, in, out, false), 0);
    s.holdMusic->StopHoldFile(nullptr);
    EXPECT_EQ(fakes.holdMusic.log, (std::vector<std::string>{"play 0", "stop"}));
    // Play and stop were both called with a null call, and the pair must leave no listener behind.
    EXPECT_TRUE(fakes.holdMusic.listeners.empty());

    // CreateVoxMail hands over ownership, hence the unique_ptr. What was sent is counted in the
    // fake service and not in the mail object.
    std::unique_ptr<SVoxMailItf> mail(s.mail->CreateVoxMail());
    mail->AddRecipient("a@example.org");
    EXPECT_TRUE(mail->Send());
    EXPECT_EQ(fakes.mail.sent.size(), 1u);
    // Without SMTP the service gives out no mail object at all, so a caller has to test for null
    // before adding recipients.
    fakes.mail.smtp = false;
    EXPECT_EQ(s.mail->CreateVoxMail(), nullptr);

    std::wstring path, mime;
    // The sixth argument decides the outcome here: 0 is answered with 1 for failure, 3 with 0 for
    // success. On success the path is the input name with the extension appended, so m.wav becomes
    // m.wav.mp3 and does not lose its .wav.
    EXPECT_EQ(s.compressor->CompressFile(L"m.wav", L"", L"", L"", L"", 0, path, mime), 1);
    EXPECT_EQ(s.compressor->CompressFile(L"m.wav", L"", L"", L"", L"", 3, path, mime), 0);
    EXPECT_EQ(path, L"m.wav.mp3");
    EXPECT_EQ(s.alertTone->DefaultAlertToneFile(), L"alert.wav");
  }
  // Leaving the block destroyed the fakes, and the registry must not keep pointers to them.
  EXPECT_EQ(PBXServices().holdMusic, nullptr);
  EXPECT_EQ(PBXServices().mail, nullptr);
}

}  // namespace

#include "FakeGatekeeper.h"
#include "TclFakes.h"

namespace {

TEST(Harness, GatekeeperResolvesFromItsTableIntoTheRealBlock) {
  PbxTest::FakeGatekeeper gk;
  auto* phone = new TclTest::FakeDevice(VkTCL::DeviceType::SIPClient);
  // This is the test's own reference, given back in the last statement, so the device outlives the
  // route table's use of it and both parameter blocks that list it.
  VK_INCREF(phone);
  // A route holds the result to return, the device and the resolved address. A failing route such
  // as 200 carries a null device.
  gk.routes[L"100"] = {VkTCL::ResolveResults::Success, phone, L"100"};
  gk.routes[L"200"] = {VkTCL::ResolveResults::UserUnregistered, nullptr, L""};

  // The block comes back with a reference that belongs to the caller, which is why it is released
  // below without a matching VK_INCREF.
  VkTCL::SResolveAddressParams* params = gk.CreateResolveAddrParams(7, nullptr, __FILE__, __LINE__);
  params->SetCalledAddress(VkTCL::SAddressParams(L"100", true));
  EXPECT_EQ(gk.ResolveAddress(params, nullptr), VkTCL::ResolveResults::Success);
  ASSERT_EQ(params->GetRslvdDevs().size(), 1u);
  EXPECT_EQ(params->GetRslvdDevs()[0].GetDevice(), phone);
  // Passing an existing block as the template carries its resolved devices over: the copy lists
  // one device before it has been resolved itself.
  VkTCL::SResolveAddressParams* copy = gk.CreateResolveAddrParams(7, params, __FILE__, __LINE__);
  EXPECT_EQ(copy->GetRslvdDevs().size(), 1u);
  copy->SetCalledAddress(VkTCL::SAddressParams(L"200", true));
  EXPECT_EQ(gk.ResolveAddress(copy, nullptr), VkTCL::ResolveResults::UserUnregistered);
  // 999 has no entry in routes, unlike 200, whose entry names a failure. The two cases must give
  // different results.
  copy->SetCalledAddress(VkTCL::SAddressParams(L"999", true));
  EXPECT_EQ(gk.ResolveAddress(copy, nullptr), VkTCL::ResolveResults::NoResolution);
  VK_DECREF(copy);
  VK_DECREF(params);

  auto* leg = reinterpret_cast<VkTCL::STclCall*>(0x10);  // the books only compare leg pointers
  gk.SetActiveCallForUserId(5, leg, phone, true, false, 0);
  EXPECT_TRUE(gk.HasUserIdActiveCalls(5, nullptr, 0));
  // Removal uses the same user, leg and device as the entry. Afterwards the user's entry must be
  // gone from activeCalls, not merely left with no legs.
  gk.RemoveActiveCallForUserId(5, leg, phone, false, 0);
  EXPECT_FALSE(gk.HasUserIdActiveCalls(5, nullptr, 0));
  EXPECT_TRUE(gk.activeCalls.empty());
  VK_DECREF(phone);
}

}  // namespace

#include "FakeLegs.h"

namespace {

TEST(Harness, LegsLogTheirSignalsAndRingOnVirtualTime) {
  auto* device = new TclTest::FakeDevice();
  VK_INCREF(device);
  auto* call = new PbxTest::LoggingCall(device);
  VK_INCREF(call);
  // The delays and answer switches are set before StartCall, from which both times are measured.
  call->ringAfterMs = 100;
  call->answerAfterMs = 300;
  call->answerMediaInfoReq = true;
  call->confirmLateDisconnect = true;
  VkTCL::SMediaChannelInfoList media(true, false, false);
  call->StartCall(1, VkTCL::CallType{}, &media);
  call->SignalMediaInfoReq(nullptr);
  VkTCL::SAddressParams digits(L"5", false);
  call->SignalDial(&digits);
  call->SignalCBReqDone(1, VkTCL::ResultFailure, 0);
  // One millisecond short of the ring time, to show that the leg does not ring early.
  PbxTest::advance(99);
  EXPECT_EQ(call->rang, 0);
  PbxTest::advance(1);
  EXPECT_EQ(call->rang, 1);
  EXPECT_EQ(call->answered, 0);
  // The clock now stands at 99 + 1 + 200 = 300 ms. The answer is therefore timed from the start of
  // the call; counted from the ringing it would come at 400 ms and this check would fail.
  PbxTest::advance(200);
  EXPECT_EQ(call->answered, 1);
  call->SignalDisconnect(VkTCL::ResultCallDisconnected, true, 0);
  // The log holds the signals sent to the leg with their arguments, results as numbers:
  // ResultFailure reads 1 and ResultCallDisconnected 20. The true passed to SignalDisconnect shows
  // as "late". Ringing and answering are counted in rang and answered instead.
  EXPECT_EQ(call->log, (std::vector<std::string>{"StartCall", "SignalMediaInfoReq", "SignalDial 5",
                                                  "SignalCBReqDone 1 1 0", "SignalDisconnect 20 late"}));
  VK_DECREF(call);
  VK_DECREF(device);
}

}  // namespace

#include "FakeEndpoints.h"
#include "PbxHarness.h"

namespace {

using PbxTest::LoggingCall;
using PbxTest::PbxHarness;
using PbxTest::VoiceCallLeg;
using VkTCL::DeviceType;

// The PBX side of the protocol tests: a hub that records what its legs report.
class RecordingHub : public TclTest::FakeHub {
public:
  using FakeHub::FakeHub;
  // These overrides replace the base hub's handling: the report is noted and answered with 0, so
  // the leg carries on as if the PBX had accepted it.
  int OnAlerting(VkTCL::STclCall*, VkTCL::SAddressParams*, int, int, VkTCL::EntityType) override {
    return Note("alerting");
  }
  int OnMediaInfo(VkTCL::STclCall*, int, VkTCL::SMediaChannelInfoList*, bool) override { return Note("media"); }
  int OnConnect(VkTCL::STclCall*, VkTCL::SMediaChannelInfo*) override { return Note("connect"); }
  int OnPlayVoiceMsgDone(VkTCL::STclCall*, VkTCL::CallResult result) override {
    return Note("played " + std::to_string(result));
  }
  int OnGetDTMFInfoDone(VkTCL::STclCall*, const std::wstring& digits, VkTCL::CallResult) override {
    // Each wide character is narrowed on its own, which is enough for DTMF digits but would garble
    // text outside ASCII.
    return Note("digits " + std::string(digits.begin(), digits.end()));
  }
  // Reports of all legs in this hub share one list in order of arrival, so a test that adds a
  // second leg clears it first.
  std::vector<std::string> heard;

private:
  int Note(const std::string& what) {
    heard.push_back(what);
    return 0;
  }
};

TEST(Harness, EndpointsMakeLoggingLegsAndTheEndCheckNamesAttachedOnes) {
  PbxHarness h;
  TclTest::FakePbxEndpoint pbx;
  // Attaching links the harness's phone and voice protocols to the PBX endpoint. Calls placed by
  // phones then create hubs in pbx, and pbx.OutgoingCall can find a protocol for a device type.
  h.Attach(pbx);
  auto* alice = h.gk.AddDevice(1);
  auto* bob = h.gk.AddDevice(2, DeviceType::H323Client);
  auto* mailbox = h.gk.AddDevice(0, DeviceType::Voicemail);

  LoggingCall* in = h.phones.PlaceCall(alice);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(pbx.hubs.size(), 1u);
  TclTest::FakeHub* hub = pbx.hubs[0];
  // Asking for the report in the middle of the test shows that it catches a live leg. The
  // connection id is read from the leg because it is not fixed.
  EXPECT_EQ(h.EndReport(), "phones: leg " + std::to_string(in->GetConnectionId()) +
                               " of device type 10 still attached\n");

  // The hook runs on a new outgoing leg before OutgoingCall returns, so the leg is armed before
  // anybody can start it.
  h.phones.armOutgoing = [](LoggingCall& leg) { leg.answerAfterMs = 500; };
  VkTCL::SBaseCall* out = nullptr;
  // A successful OutgoingCall leaves the caller a reference in out, released at the end of the
  // test. The H.323 device is served by the same phones endpoint as the SIP one.
  ASSERT_EQ(pbx.OutgoingCall(hub, bob, &out, 0), 0);
  ASSERT_EQ(h.phones.outgoing.size(), 1u);
  EXPECT_EQ(out, h.phones.outgoing[0]);
  EXPECT_EQ(h.phones.outgoing[0]->answerAfterMs, 500);
  VkTCL::SBaseCall* voice = nullptr;
  ASSERT_EQ(pbx.OutgoingCall(hub, mailbox, &voice, 0), 0);
  // The device type alone chooses the kind of leg: the same call with a voicemail device yields a
  // voice leg, kept in the voice endpoint's list.
  EXPECT_NE(dynamic_cast<VoiceCallLeg*>(voice), nullptr);
  EXPECT_EQ(h.voice.voiceCalls.size(), 1u);

  TclTest::FakeDevice unknown(99);
  VkTCL::SBaseCall* none = nullptr;
  EXPECT_EQ(pbx.OutgoingCall(hub, &unknown, &none, 0), 1);  // no protocol serves the type
  h.phones.outgoingAnswer = 7;
  EXPECT_EQ(pbx.OutgoingCall(hub, bob, &none, 0), 7);  // the protocol's own refusal passes through
  // A refused call leaves the pointer untouched, so there is nothing to release.
  EXPECT_EQ(none, nullptr);

  in->Disconnect(VkTCL::ResultCallDisconnected);  // the hub lets the leg go
  VK_DECREF(out);
  VK_DECREF(voice);
  EXPECT_EQ(h.EndReport(), "");
}

TEST(Harness, VoiceCallLegAlertsConnectsThenReportsEachRequestDone) {
  PbxHarness h;
  TclTest::FakePbxEndpoint pbx;
  h.Attach(pbx);
  auto* caller = new LoggingCall(h.gk.AddDevice(1));
  auto* hub = new RecordingHub(new TclTest::FakeLeg(caller));
  VK_INCREF(hub);
  VkTCL::SBaseCall* out = nullptr;
  ASSERT_EQ(pbx.OutgoingCall(hub, h.gk.AddDevice(0, DeviceType::Voicemail), &out, 0), 0);
  auto* voice = static_cast<VoiceCallLeg*>(out);
  // These digits are what the leg will report when asked for DTMF input, so they are set before
  // that request.
  voice->digits = L"42";
  // The leg joins the hub before it is started, because StartCall already sends reports.
  hub->AddOutgoingCall(new TclTest::FakeLeg(voice), VkTCL::EntityType::Unknown, 0);

  VkTCL::SMediaChannelInfoList two(true, true, false), one(true, false, false);
  // An offer of two codecs is refused with 3, while a single one is accepted. The refused start is
  // logged but reports nothing: alerting appears once in the list below.
  EXPECT_EQ(voice->StartCall(1, VkTCL::CallType{}, &two), 3);
  EXPECT_EQ(voice->StartCall(1, VkTCL::CallType{}, &one), 0);
  // The leg is not connected yet, so the request is logged and kept; no "played" is heard until
  // the PBX has confirmed the connect.
  voice->SignalPlayVoiceMsg(L"welcome.wav", 0, 0, 0, 0, 0);
  EXPECT_EQ(hub->heard, (std::vector<std::string>{"alerting", "media"}));
  // Together with the next step this pins the alerting time to exactly 2000 ms.
  PbxTest::advance(1999);
  EXPECT_FALSE(voice->connected);
  PbxTest::advance(1);
  EXPECT_TRUE(voice->connected);
  voice->SignalConnect(nullptr, false, false, nullptr);  // the PBX's answer starts the request
  voice->SignalGetDTMFInfo(L"", 0, 0, 0, L"", 0, 0, 0);   // connected: runs at once
  EXPECT_EQ(hub->heard, (std::vector<std::string>{"alerting", "media", "connect", "played 0", "digits 42"}));
  EXPECT_EQ(voice->log, (std::vector<std::string>{"StartCall refused", "StartCall", "SignalPlayVoiceMsg welcome.wav",
                                                   "SignalConnect", "SignalGetDTMFInfo "}));

  // Told to skip alerting, a voice call connects at the first request.
  h.voice.skipAlerting = true;
  VkTCL::SBaseCall* quick = nullptr;
  // devices.back() is the voicemail device added above. Adding another device in between would
  // make this call a different one.
  ASSERT_EQ(pbx.OutgoingCall(hub, h.gk.devices.back(), &quick, 0), 0);
  hub->AddOutgoingCall(new TclTest::FakeLeg(quick), VkTCL::EntityType::Unknown, 0);
  hub->heard.clear();
  static_cast<VoiceCallLeg*>(quick)->SignalRecVoiceMsg(10, 3);
  // RecordingHub has no override for a finished recording, so the connect is the one report that
  // can show here.
  EXPECT_EQ(hub->heard, (std::vector<std::string>{"connect"}));

  // The legs are disconnected and taken out of the hub before the references go; a leg still
  // attached would appear in the end report.
  hub->DisconnectAll(VkTCL::ResultCallDisconnected, false);
  hub->RemoveAllCalls();
  VK_DECREF(hub);
  VK_DECREF(out);
  VK_DECREF(quick);
  EXPECT_EQ(h.EndReport(), "");
}

TEST(Harness, GatekeeperBooksCountChannelsAndFindDevicesByEntity) {
  PbxTest::FakeGatekeeper gk;
  auto* phone = gk.AddDevice(7);
  auto* trunk = gk.AddDevice(3, DeviceType::SIPGateway, VkTCL::EntityType::Trunk);
  auto* anonymous = gk.AddDevice(0);
  // The limit covers both directions together: after one inbound channel, the outbound request
  // below is refused although no outbound channel is in use.
  phone->limit = 1;
  int n = 0;
  EXPECT_EQ(phone->IncrChannelCount(n, true, 0), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(phone->IncrChannelCount(n, false, 0), 1);  // at its limit
  // A device with entity id 0 belongs to nobody whose channels could be counted, and gets 3,
  // distinct from the 1 for a full device.
  EXPECT_EQ(anonymous->IncrChannelCount(n, true, 0), 3);
  EXPECT_EQ(trunk->DecrChannelCount(n, false, 0), 1);  // nothing to give back
  auto* leg = reinterpret_cast<VkTCL::STclCall*>(0x20);
  gk.SetActiveCallForUserId(7, leg, phone, true, false, 0);
  EXPECT_EQ(gk.OpenBooks(), "device of entity 7: 1 inbound, 0 outbound channel(s)\nactive call of user 7 (leg 0x20)\n");

  VkTCL::SDeviceSet found;
  // The device set is filled with an additional reference on the device it returns. That makes the
  // count 2, and the caller has to give its share back.
  EXPECT_EQ(gk.GetDevicesForEntity(VkTCL::EntityType::Trunk, 3, &found, true), 0);
  EXPECT_EQ(found, VkTCL::SDeviceSet{trunk});
  EXPECT_EQ(trunk->GetRefCount(), 2);  // the caller's reference
  VK_DECREF(trunk);

  // The channel is returned in the direction it was taken, inbound. Channels and active calls are
  // separate books, so both must be cleared before OpenBooks is empty.
  EXPECT_EQ(phone->DecrChannelCount(n, true, 0), 0);
  gk.RemoveActiveCallForUserId(7, leg, phone, false, 0);
  EXPECT_EQ(gk.OpenBooks(), "");
}

TEST(Harness, EndCheckNamesEveryLeftoverUnderItsProbe) {
  PbxHarness h;
  HubDouble hub;
  auto* fsm = new ScriptedFsm(&hub);
  fsm->Result(ActionId::ActionOnDial, 0);  // Idle --Dial--> InResolve, 30 s
  fsm->QueueEvent(new SPBXCtlDialEvt(nullptr), true);
  // The probe reads this flag by reference, so clearing it later empties the probe's answer
  // without registering a new one.
  bool listed = true;
  // The probe is stored now and evaluated on each EndReport, so it sees the state of that moment.
  h.check.HubList([&] {
    std::vector<std::string> out;
    if (listed) {
      out.push_back("hub 1234 still listed");
      if (hub.fsm) for (auto& line : PbxTest::RunningTimerLines(*hub.fsm, "hub 1234")) out.push_back(line);
    }
    return out;
  });
  int n = 0;
  h.gk.AddDevice(5)->IncrChannelCount(n, false, 0);
  // Each line starts with the name of its probe. The running timer is the 30 s one of the
  // InResolve state, and nothing here advances the clock to let it expire.
  EXPECT_EQ(h.EndReport(), "gatekeeper books: device of entity 5: 0 inbound, 1 outbound channel(s)\n"
                           "hub list: hub 1234 still listed\n"
                           "hub list: hub 1234: state timer running\n");
  h.gk.devices[0]->DecrChannelCount(n, false, 0);
  // Stopping the machine ends its state timer.
  fsm->Stop();
  listed = false;
  EXPECT_EQ(h.EndReport(), "");
}

TEST(Harness, RealStoreAndCdrManagerWorkInTheTestsFolder) {
  PbxHarness h;
  PbxTest::PbxBackends& b = h.Backends();
  // Backends has put its own store into the service registry, so code that goes through the
  // registry and this test see the same data.
  EXPECT_EQ(PBXServices().configCache, &b.Store());
  EXPECT_EQ(b.Store().GetUsrNameByID(2, false), L"bob");

  VkGk::SCDR* cdr = nullptr;
  ASSERT_EQ(b.Cdrs().CreateCDR(VkTCL::EntityType::Client, 1, &cdr, 0, nullptr), 0);
  ASSERT_NE(cdr, nullptr);
  VK_INCREF(cdr);  // as the call hub holds it
  // The id is read while the reference is held; after the release below the record may no longer
  // exist.
  const uint32_t callId = cdr->GetCallId();
  b.Cdrs().CommitCDR(cdr, false);
  VK_DECREF(cdr);
  // The row is looked up after pending work has run, since committing need not write it at once.
  PbxTest::runUntilIdle();
  auto rows = b.CdrRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["CallId"], std::to_string(callId));
  EXPECT_EQ(rows[0]["Costs"], "0.00");

  // One injected concurrency exception, then the write goes through.
  SConfigStore::STarvoServer::CMUserEntry bob = b.Store().GetUsrID(2, false);
  SConfigStore::STarvoServer::CMTarvoServerFacade facade = b.Store().GetServerFacade();
  // The failure is armed by method name and used up by the next call, so the repeat with identical
  // arguments succeeds. The time is taken once so that both attempts describe the same phone call.
  b.FailNext("AddPhoneCall");
  const auto at = SConfigStore::CMSDateTime::Now();
  EXPECT_THROW(bob.AddPhoneCall(facade, 77, L"201", L"Alice", SConfigStore::STarvoServer::Accepted, at, L"202", L"Bob"),
               SConfigStore::CMSDBConcurrencyException);
  bob.AddPhoneCall(facade, 77, L"201", L"Alice", SConfigStore::STarvoServer::Accepted, at, L"202", L"Bob");
  const std::string dump = b.Dump("phonecalls");
  EXPECT_NE(dump.find("77"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Alice"), std::string::npos) << dump;
  EXPECT_EQ(h.EndReport(), "");
}

}  // namespace
