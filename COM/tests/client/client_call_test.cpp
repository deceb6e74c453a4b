// The client call: requests of a client reach the call layer with the values it expects (and nothing
// reaches it when a request is refused), signals of the call layer reach the client as events in their
// order with the mapped values, and a call to a client device is announced through its phone, whose
// failed announcement ends the call (or answers busy) and logs a dead client off.
#include "COM/ClCall.h"
#include "ClientTestSupport.h"
#include "VkTCL/TclCall.h"
#include "VkTCL/TclCallHub.h"

namespace {

using namespace ClientTest;
using VkTCL::SAddressParams;
using VkTCL::SMediaChannelInfo;
using VkTCL::SMediaChannelInfoList;

// A hub that writes every request of its legs into a log ("Hold 3", "Disconnect 10" ...) and answers
// with the value the test sets for that request (0 unless set).
class RecordingHub : public TclTest::FakeHub {
public:
  explicit RecordingHub(VkTCL::STclCall* first) : FakeHub(first) {}

  int Note(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    log.push_back(line);
    const std::string name = line.substr(0, line.find(' '));
    auto it = answers.find(name);
    return it == answers.end() ? 0 : it->second;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> guard(lock);
    return log;
  }

  int OnDial(VkTCL::STclCall*, SAddressParams* number) override {
    return Note("Dial " + Tools::WideToUtf8(number->GetAddress()));
  }
  int OnDirectCall(VkTCL::STclCall*) override { return Note("DirectCall"); }
  int OnMediaInfo(VkTCL::STclCall*, int, SMediaChannelInfoList* list, bool) override {
    std::string line = "MediaInfo";
    for (const SMediaChannelInfo& c : list->GetChannels())
      line += " " + std::to_string(c.codec) + "/" + std::to_string(c.packetTime) + "@" + c.address.AsString() + "+" +
              std::to_string(c.rtcpPort);
    return Note(line);
  }
  int OnHold(VkTCL::STclCall*, int music) override { return Note("Hold " + std::to_string(music)); }
  int OnActivate(VkTCL::STclCall*, SMediaChannelInfo* c) override {
    return Note("Activate " + std::to_string(c->codec) + "/" + std::to_string(c->packetTime) + "@" + c->address.AsString());
  }
  int OnConnect(VkTCL::STclCall*, SMediaChannelInfo* c) override {
    return Note("Connect " + std::to_string(c->codec) + "@" + c->address.AsString());
  }
  int OnDisconnect(VkTCL::STclCall* call, VkTCL::CallResult result, bool late, unsigned cause) override {
    Note("Disconnect " + std::to_string(result));
    return FakeHub::OnDisconnect(call, result, late, cause);
  }
  int OnBusyInfo(VkTCL::STclCall*, int value) override { return Note("BusyInfo " + std::to_string(value)); }
  int OnTransfer(VkTCL::STclCall*, VkTCL::STclCall* target, int) override {
    return Note(std::string("Transfer ") + (target ? "leg" : "none"));
  }
  int OnJoinConference(VkTCL::STclCall*, VkTCL::STclCall* other) override {
    return Note(std::string("JoinConference ") + (other ? "leg" : "none"));
  }
  int OnDeflect(VkTCL::STclCall*, SAddressParams* target) override {
    return Note("Deflect " + Tools::WideToUtf8(target->GetAddress()));
  }
  int OnAlerting(VkTCL::STclCall*, SAddressParams* address, int secondary, int entityId, VkTCL::EntityType type) override {
    return Note("Alerting " + Tools::WideToUtf8(address->GetAddress()) + "," + Tools::WideToUtf8(address->GetName()) + "," +
                std::to_string(secondary) + "," + std::to_string(entityId) + "," + std::to_string(type));
  }
  int OnCallbackRequest(VkTCL::STclCall*, int type) override { return Note("CallbackRequest " + std::to_string(type)); }
  int OnInfoMessage(VkTCL::STclCall*, VkTCL::SBaseInfoMessage* message) override {
    if (auto* cti = dynamic_cast<VkTCL::SCTIInfoMessage*>(message)) return Note("CTI " + Tools::WideToUtf8(cti->GetText()));
    if (dynamic_cast<VkTCL::SMediaSwitchInfoMessage*>(message)) return Note("MediaSwitch");
    return Note("InfoMessage");
  }
  int OnSetOwnAddress(VkTCL::STclCall*, SAddressParams* address) override {
    Note("SetOwnAddress " + Tools::WideToUtf8(address->GetAddress()) + "," + Tools::WideToUtf8(address->GetName()) +
         (address->IsPresRestricted() ? ",restricted" : ""));
    own = *address;
    return 0;
  }
  int OnGetPeerAddress(VkTCL::STclCall*, SAddressParams& out) override {
    out = peer;
    return 0;
  }
  int OnGetDestEntity(VkTCL::STclCall*, int& type, int& id) override {
    type = 1;
    id = 77;
    return 0;
  }
  int OnGetOrigEntity(VkTCL::STclCall*, int& type, int& id) override {
    type = 1;
    id = 5;
    return 0;
  }

  SAddressParams peer, own;
  std::map<std::string, int> answers;

private:
  std::mutex lock;
  std::vector<std::string> log;
};

// The PBX: every leg announced to it becomes the first leg of a hub of its own.
class TestPbx : public VkTCL::STclEndpoint {
public:
  ~TestPbx() override { Clear(); }
  int IncomingCall(VkTCL::SBaseCall* call) override { return Attach(call); }
  int Attach(VkTCL::SBaseCall* call) {
    auto* leg = new TclTest::FakeLeg(call);
    auto* hub = new RecordingHub(leg);
    VK_INCREF(hub);
    std::lock_guard<std::mutex> guard(lock);
    hubs.push_back(hub);
    return 0;
  }
  RecordingHub* Last() {
    std::lock_guard<std::mutex> guard(lock);
    return hubs.empty() ? nullptr : hubs.back();
  }
  void Clear() {
    std::vector<RecordingHub*> old;
    {
      std::lock_guard<std::mutex> guard(lock);
      old.swap(hubs);
    }
    for (RecordingHub* hub : old) {
      hub->RemoveAllCalls();
      VK_DECREF(hub);
    }
  }

private:
  std::mutex lock;
  std::vector<RecordingHub*> hubs;
};

// A sink that also keeps the call object of each IncomingCall event it receives.
class CallSink : public Com::SComObjectNoLock<ICl7Event> {
public:
  explicit CallSink(SinkLog& log) : log(log) {}
  HRESULT OnEvent(const SClEventRecord* record) override {
    if (record->type == SClETIncomingCall && record->callObject) {
      std::lock_guard<std::mutex> guard(lock);
      calls.push_back(record->callObject);
    }
    log.Add(SSeen{7, record->type, std::vector<uint32_t>(record->words, record->words + SClEventRecord::Words),
                  std::vector<std::wstring>(record->texts, record->texts + SClEventRecord::Words)});
    return log.answer.load();
  }
  Com::SComPtr<IClCall> Call(size_t i) {
    std::lock_guard<std::mutex> guard(lock);
    Com::SComPtr<IClCall> call;
    if (i < calls.size()) calls[i]->QueryInterface(IClCall::Iid, call.PutVoid());
    return call;
  }
  SinkLog& log;

private:
  std::mutex lock;
  std::vector<Com::SComPtr<IUnknown>> calls;
};

SMediaChannelInfo Channel(int codec, const char* ip, unsigned short port, uint32_t frame = 20) {
  Tools::SIpAddress address(ip);
  address.SetPort(port);
  return SMediaChannelInfo(address, static_cast<uint16_t>(port + 1), codec, frame);
}

const SClAudioAddress kAudio{Tools::SIpAddress("10.0.0.9").GetRawAddress(), 4000, 4001};
const SClMediaInfo kThreeCodecs[] = {{SClG711a, 20}, {SClG729, 20}, {SClG711u, 30}};

class ClientCall : public ClientFixture {
protected:
  void SetUp() override {
    ClientFixture::SetUp();
    SClPhone::SetDeadClientPause(1);
    endpoint->SetTclEndpoint(&pbx);
    gk.accounts[ProcessAccount()] = 1;
    phone = NewPhone();
    ASSERT_EQ(Logon(phone.Get()), S_OK);
  }
  void TearDown() override {
    pbx.Clear();
    if (phone) phone->LogOff(1);
    phone = nullptr;
    ClientFixture::TearDown();
  }
  // A call the client places, with a sink of its own on the call.
  Com::SComPtr<IClCall> Placed(SinkLog& log) {
    Com::SComPtr<IUnknown> object;
    EXPECT_EQ(phone->CreateCall(IClCall::Iid, object.Put()), S_OK);
    Com::SComPtr<IClCall> call;
    if (object) object->QueryInterface(IClCall::Iid, call.PutVoid());
    if (call) {
      uint32_t cookie = 0;
      EXPECT_EQ(call->SetEventInterface(ICl7Event::Iid, static_cast<ICl7Event*>(Com::MakeObject<Sink7>(log).Get()), &cookie),
                S_OK);
    }
    return call;
  }
  static SClCall* Impl(IClCall* call) { return dynamic_cast<SClCall*>(call); }

  TestPbx pbx;
  Com::SComPtr<SClPhone> phone;
};

TEST_F(ClientCall, PlacedCallDialsOffersMediaAndHearsItsOwnHangUp) {
  SinkLog& log = LastingSinkLog();
  Com::SComPtr<IClCall> call = Placed(log);
  ASSERT_TRUE(call);
  RecordingHub* hub = pbx.Last();
  ASSERT_NE(hub, nullptr) << "the call reached the PBX as a new call";

  // After a media request for G.729 only that codec is offered, the next offer has all three.
  SMediaChannelInfo request = Channel(VkTCL::CodecType::G729, "0.0.0.0", 0);
  EXPECT_EQ(Impl(call.Get())->SignalMediaInfoReq(&request), 0);
  EXPECT_EQ(call->SetAudioAddress(kAudio, 3, kThreeCodecs), S_OK);
  EXPECT_EQ(call->SetAudioAddress(kAudio, 3, kThreeCodecs), S_OK);
  EXPECT_EQ(call->SetAudioAddress(kAudio, 0, kThreeCodecs), E_INVALIDARG);
  EXPECT_EQ(call->Dial(nullptr, 0) , S_OK);
  const std::wstring first = L"12", more = L"34";
  EXPECT_EQ(call->Dial(&first, 0), S_OK);
  EXPECT_EQ(call->Dial(&more, 1), S_OK);
  EXPECT_EQ(call->Disconnect(), S_OK);
  ASSERT_TRUE(log.WaitFor(5));
  const std::vector<std::string> expected{"MediaInfo 4/20@10.0.0.9:4000+4001",
                                          "MediaInfo 1/20@10.0.0.9:4000+4001 4/20@10.0.0.9:4000+4001 2/30@10.0.0.9:4000+4001",
                                          "Dial ", "Dial 12", "DirectCall", "Dial 34", "Disconnect 20"};
  EXPECT_EQ(hub->Log(), expected);
  const std::vector<SSeen> events = log.Events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].type, SClETCallMediaReq);
  EXPECT_EQ(events[1].type, SClETCallDialAck);
  EXPECT_EQ(events[2].texts[0], L"12");
  EXPECT_EQ(events[3].texts[0], L"1234");
  EXPECT_EQ(events[4].type, SClETCallDisconnected);
  EXPECT_EQ(events[4].words[0], 0u);
  // After the end: requests that need the call layer fail, the hang-up is still told to the client.
  EXPECT_EQ(call->Hold(0), E_FAIL);
  EXPECT_EQ(call->Disconnect(), S_OK);
  EXPECT_TRUE(log.WaitFor(6));
}

TEST_F(ClientCall, RequestsReachTheCallLayerWithTheirMappedValues) {
  struct Case {
    const char* what;
    std::function<HRESULT(IClCall*, IClCall* other)> request;
    HRESULT expected;
    std::vector<std::string> log;  // the hub's lines after the media offer
  };
  const std::wstring target = L"300";
  SClEvntCallAlerting alerting;
  alerting.m_Info = 1;
  alerting.m_AlertedNumber = L"201";
  alerting.m_AlertedName = L"Alice";
  const Case cases[] = {
      {"hold", [](IClCall* c, IClCall*) { return c->Hold(3); }, S_OK, {"Hold 3"}},
      {"reject ignore", [](IClCall* c, IClCall*) { return c->Reject(SClRRIgnore); }, S_OK, {"Disconnect 10"}},
      {"reject busy", [](IClCall* c, IClCall*) { return c->Reject(SClRRBusy); }, S_OK, {"Disconnect 2"}},
      {"reject 7", [](IClCall* c, IClCall*) { return c->Reject(7); }, S_OK, {"Disconnect 3"}},
      {"busy", [](IClCall* c, IClCall*) { return c->BusyInfo(SClBIBusy); }, S_OK, {"BusyInfo 2"}},
      {"busy 5", [](IClCall* c, IClCall*) { return c->BusyInfo(5); }, S_OK, {"BusyInfo 1"}},
      {"free", [](IClCall* c, IClCall*) { return c->BusyInfo(SClBIFree); }, S_OK, {"BusyInfo 0"}},
      {"transfer wrong riid", [](IClCall* c, IClCall* o) { return c->Transfer(IClEvent::Iid, o); }, E_INVALIDARG, {}},
      {"transfer", [](IClCall* c, IClCall* o) { return c->Transfer(IClCall::Iid, o); }, S_OK, {"Transfer leg"}},
      {"conference", [](IClCall* c, IClCall* o) { return c->JoinConference(IClCall::Iid, o); }, S_OK, {"JoinConference leg"}},
      {"callback 3", [](IClCall* c, IClCall*) { return Com::SComPtr<ICl7Call>(dynamic_cast<SClCall*>(c))->RequestCallback(3); },
       E_INVALIDARG, {}},
      {"callback 2", [](IClCall* c, IClCall*) { return Com::SComPtr<ICl7Call>(dynamic_cast<SClCall*>(c))->RequestCallback(2); },
       S_OK, {"CallbackRequest 2"}},
      {"details", [](IClCall* c, IClCall*) { return c->GetCallDetails(nullptr); }, E_NOTIMPL, {}},
      {"forward", [&](IClCall* c, IClCall*) { return c->Forward(&target); }, S_OK, {"Deflect 300"}},
      {"direct", [](IClCall* c, IClCall*) { return c->DirectCall(); }, S_OK, {"DirectCall"}},
      {"alert", [&](IClCall* c, IClCall*) { return c->Alert(alerting); }, S_OK,
       {"SetOwnAddress ,Alice", "Alerting 201,Alice,1,1,1"}},
      {"suppress twice", [](IClCall* c, IClCall*) {
         auto* call = dynamic_cast<SClCall*>(c);
         call->SuppressNumber(1);
         return call->SuppressNumber(1);
       }, S_OK, {"SetOwnAddress ,,restricted"}},
      {"activate without the peer's codec", [](IClCall* c, IClCall*) {
         const SClMediaInfo g711u[] = {{SClG711u, 20}};
         return c->Activate(kAudio, 1, g711u);
       }, E_INVALIDARG, {}},
      {"activate", [](IClCall* c, IClCall*) { return c->Activate(kAudio, 3, kThreeCodecs); }, S_OK,
       {"Activate 4/20@10.0.0.9:4000"}},
      {"accept", [](IClCall* c, IClCall*) { return c->Accept(); }, S_OK, {"Connect 4@10.0.0.9:4000"}},
      {"stop media", [](IClCall* c, IClCall*) { return dynamic_cast<SClCall*>(c)->StopMedia(); }, S_OK, {"MediaSwitch"}},
      {"message", [](IClCall* c, IClCall*) {
         const std::wstring text = L"hello";
         return dynamic_cast<SClCall*>(c)->SendMessage(nullptr, 0, nullptr, 0, &text);
       }, S_OK, {"CTI hello"}},
  };
  for (const Case& c : cases) {
    SinkLog& log = LastingSinkLog();
    Com::SComPtr<IClCall> other = Placed(log);
    Com::SComPtr<IClCall> call = Placed(log);
    ASSERT_TRUE(call && other) << c.what;
    RecordingHub* hub = pbx.Last();
    ASSERT_EQ(call->SetAudioAddress(kAudio, 3, kThreeCodecs), S_OK) << c.what;
    SMediaChannelInfo peer = Channel(VkTCL::CodecType::G729, "10.0.0.1", 5000);
    ASSERT_EQ(Impl(call.Get())->SignalConnect(&peer, false, false, nullptr), 0) << c.what;
    EXPECT_EQ(c.request(call.Get(), other.Get()), c.expected) << c.what;
    std::vector<std::string> lines = hub->Log();
    lines.erase(lines.begin());  // the media offer
    EXPECT_EQ(lines, c.log) << c.what;
    call->Disconnect();
    other->Disconnect();
  }
}

TEST_F(ClientCall, RefusedDialReachesNobody) {
  SinkLog& log = LastingSinkLog();
  Com::SComPtr<IClCall> call = Placed(log);
  ASSERT_TRUE(call);
  const std::wstring number = L"200";
  endpoint->usage = 90;  // above the call limit of 75 %
  EXPECT_EQ(call->Dial(&number, 0), HRESULT_FROM_WIN32(170));
  Com::SComPtr<IUnknown> second;
  EXPECT_EQ(phone->CreateCall(IClCall::Iid, second.Put()), HRESULT_FROM_WIN32(170));
  endpoint->usage = 0;
  EXPECT_TRUE(pbx.Last()->Log().empty());
  // The call layer refuses the number: E_FAIL and no acknowledgement.
  pbx.Last()->answers["Dial"] = 7;
  EXPECT_EQ(call->Dial(&number, 0), E_FAIL);
  // Requests in the wrong state: answering without an offer of media, activating with a frame size of
  // 0 for the peer's codec.
  EXPECT_EQ(call->Accept(), E_FAIL);
  SMediaChannelInfo peer = Channel(VkTCL::CodecType::G711a, "10.0.0.1", 5000);
  ASSERT_EQ(Impl(call.Get())->SignalConnect(&peer, false, false, nullptr), 0);
  const SClMediaInfo noFrames[] = {{SClG711a, 0}};
  EXPECT_EQ(call->Activate(kAudio, 1, noFrames), E_INVALIDARG);
  EXPECT_EQ(pbx.Last()->Log(), std::vector<std::string>{"Dial 200"}) << "only the refused dial reached the PBX";
  // Wrong interface, missing out pointer, no logon.
  EXPECT_EQ(phone->CreateCall(IClEvent::Iid, second.Put()), E_INVALIDARG);
  EXPECT_EQ(phone->CreateCall(IClCall::Iid, nullptr), E_POINTER);
  Com::SComPtr<SClPhone> idle = NewPhone();
  EXPECT_EQ(idle->CreateCall(IClCall::Iid, second.Put()), E_FAIL);
  ASSERT_TRUE(log.WaitFor(1));
  WaitForIdlePool();
  ASSERT_EQ(log.Events().size(), 1u) << "no acknowledgement of a refused dial";
  EXPECT_EQ(log.Events()[0].type, SClETCallConnected);
}

TEST_F(ClientCall, SignalsBecomeEventsInOrderWithMappedValues) {
  SinkLog& log = LastingSinkLog();
  Com::SComPtr<IClCall> call = Placed(log);
  ASSERT_TRUE(call);
  SClCall* leg = Impl(call.Get());
  RecordingHub* hub = pbx.Last();
  hub->peer = SAddressParams(L"201", true);
  hub->peer.SetName(L"Bob");

  SMediaChannelInfoList none, one, early;
  one.Add(Channel(VkTCL::CodecType::G711u, "10.0.0.2", 6000));
  early.Add(Channel(VkTCL::CodecType::G711a, "10.0.0.3", 7000));
  EXPECT_EQ(leg->SignalMediaInfo(&none, false), 1);
  EXPECT_EQ(leg->SignalMediaInfo(&early, true), 0);  // early media: no event, nothing stored
  EXPECT_EQ(leg->PeerChannel().codec, VkTCL::CodecType::Undefined);
  SAddressParams alerted(L"201", true);
  alerted.SetName(L"Bob");
  alerted.SetPresRestricted(true);
  EXPECT_EQ(leg->SignalAlerting(&alerted, 1, 0, 0, true), 0);
  SMediaChannelInfo tones = Channel(VkTCL::CodecType::G729, "10.0.0.4", 8000);
  EXPECT_EQ(leg->SignalTonesAvailable(&tones), 0);
  EXPECT_EQ(leg->SignalMediaInfo(&one, false), 0);
  SMediaChannelInfo connected = Channel(VkTCL::CodecType::G729, "10.0.0.5", 9000);
  EXPECT_EQ(leg->SignalConnect(&connected, false, false, nullptr), 0);
  EXPECT_EQ(leg->SignalHoldAck(VkTCL::ResultCallAlreadyOnHold, nullptr), 0);
  EXPECT_EQ(leg->SignalHoldAck(VkTCL::ResultFailure, nullptr), 0);
  EXPECT_EQ(leg->SignalChargingInfo(L"EUR", 3, 0.125), 0);
  EXPECT_EQ(leg->SignalChargingInfo(L"EUR", 0, 0.125), 0);
  SAddressParams transfer(L"300", true);
  transfer.SetName(L"Carol");
  EXPECT_EQ(leg->SignalTransferInfo(&transfer), 0);
  VkTCL::SCTIInfoMessage cti(nullptr, L"from", Tools::SIpAddress("10.1.1.1"), L"to", Tools::SIpAddress("10.2.2.2"), L"text");
  VkTCL::SDTMFInfoMessage dtmf;
  EXPECT_EQ(leg->SignalInfoMessage(&cti), 0);
  EXPECT_EQ(leg->SignalInfoMessage(&dtmf), 1);
  SAddressParams digits(L"5", true);
  EXPECT_EQ(leg->SignalDial(&digits), 0);
  EXPECT_EQ(leg->SignalCBReqDone(2, VkTCL::ResultFailure, 9), 0);
  EXPECT_EQ(leg->SignalDirectCall(VkTCL::CallType::Supervisor), 0);
  EXPECT_EQ(leg->SignalActivateAck(VkTCL::ResultSuccess, &connected), 0);
  EXPECT_EQ(leg->SignalActivateAck(VkTCL::ResultReject, &connected), 0);
  EXPECT_EQ(leg->SignalDisconnect(VkTCL::ResultBusy, true, 17), 0);
  // Signals a client call does not take.
  EXPECT_EQ(leg->SignalHold(0), 2);
  EXPECT_EQ(leg->SignalTransfer(nullptr), 2);
  EXPECT_EQ(leg->SignalDeflect(nullptr), 2);
  EXPECT_EQ(leg->SignalRecVoiceMsg(1, 1), 2);
  EXPECT_EQ(leg->SignalCallProceeding(nullptr, false), 2);

  ASSERT_TRUE(log.WaitFor(16));
  const std::vector<SSeen> e = log.Events();
  ASSERT_EQ(e.size(), 16u);
  auto w = [&](size_t i, size_t offset) { return e[i].words[SClWord(offset)]; };
  auto t = [&](size_t i, size_t offset) { return e[i].texts[SClWord(offset)]; };
  const int32_t types[] = {SClETCallAlerting, SClETCallConnected, SClETCallConnected, SClETCallConnected,
                           SClETCallHold, SClETCallHold, SClETCallChargInfo, SClETCallChargInfo,
                           SClETTransferInfo, SClETInfoMsg, SClETDTMFDial, SClETCBReqConf, SClETIncomingCall,
                           SClETCallConnected, SClETCallDisconnected, SClETCallDisconnected};
  for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].type, types[i]) << i;
  // Alerting of a restricted party: the number without the name.
  EXPECT_EQ(w(0, 4), 1u);
  EXPECT_EQ(t(0, 8), L"201");
  EXPECT_EQ(t(0, 12), L"");
  EXPECT_EQ(w(0, 16), 1u);
  // Early media (with the peer), the media of the connect, then the connect itself.
  EXPECT_EQ(w(1, 4), 1u);
  EXPECT_EQ(w(1, 12), 8000u);
  EXPECT_EQ(t(1, 28), L"201");
  EXPECT_EQ(t(1, 24), L"Bob");
  EXPECT_EQ(w(2, 4), 0u);
  EXPECT_EQ(w(2, 8), Tools::SIpAddress("10.0.0.2").GetRawAddress());
  EXPECT_EQ(w(2, 12), 6000u);
  EXPECT_EQ(w(2, 16), 6001u);
  EXPECT_EQ(w(2, 20), static_cast<uint32_t>(SClG711u));
  EXPECT_EQ(t(2, 28), L"");
  EXPECT_EQ(w(3, 12), 9000u);
  EXPECT_EQ(w(3, 20), static_cast<uint32_t>(SClG729));
  EXPECT_EQ(w(3, 44), 77u);
  EXPECT_EQ(t(3, 28), L"201");
  EXPECT_EQ(leg->PeerChannel().address.GetPort(), 9000);
  // Hold acknowledgements, charges, transfer, CTI text, digits, callback.
  EXPECT_EQ(w(4, 4), 1u);
  EXPECT_EQ(w(5, 4), 2u);
  EXPECT_EQ(t(6, 4), L"EUR 0.38");
  EXPECT_EQ(t(7, 4), L"EUR 0.00");
  EXPECT_EQ(t(8, 4), L"300");
  EXPECT_EQ(t(8, 8), L"Carol");
  EXPECT_EQ(t(9, 4), L"from");
  EXPECT_EQ(w(9, 8), Tools::SIpAddress("10.1.1.1").GetRawAddress());
  EXPECT_EQ(t(9, 20), L"text");
  EXPECT_EQ(t(10, 4), L"5");
  EXPECT_EQ(w(11, 4), 2u);
  EXPECT_EQ(w(11, 8), 1u);
  EXPECT_EQ(w(11, 12), 9u);
  EXPECT_EQ(w(12, 4), 3u);  // a direct call: the call type alone
  // A successful activation connects again, a refused one ends the call.
  EXPECT_EQ(w(14, 4), 2u);
  EXPECT_EQ(w(15, 4), 0x80000001u);
}

TEST(ClientCallMapping, ValuesBetweenClientAndCallLayer) {
  const std::pair<int, uint32_t> reasons[] = {
      {0, 0},  {1, 0},  {2, 1},   {3, 2},   {4, 6},   {5, 7},   {6, 8},   {7, 9},   {8, 0},  {9, 4},  {10, 10},
      {11, 14}, {12, 18}, {13, 11}, {14, 12}, {15, 0}, {16, 6},  {17, 12}, {18, 0},  {19, 13}, {20, 0}, {21, 0},
      {22, 17}, {23, 16}, {24, 15}, {25, 0},  {26, 3}, {27, 0},  {28, 4},  {29, 0},  {-1, 0}};
  for (auto [result, reason] : reasons) EXPECT_EQ(SClCall::ToClientReason(result, false), reason) << result;
  EXPECT_EQ(SClCall::ToClientReason(VkTCL::ResultCallIgnored, false), 0u);
  EXPECT_EQ(SClCall::ToClientReason(VkTCL::ResultBusy, true), 0x80000001u);
  for (auto [codec, client] : std::vector<std::pair<int, int32_t>>{{0, 5}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 5}})
    EXPECT_EQ(SClCall::ToClientCodec(codec), client) << codec;
  for (auto [client, codec] : std::vector<std::pair<int32_t, int>>{{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 1}})
    EXPECT_EQ(SClCall::ToTclCodec(client), codec) << client;
  for (auto [type, client] : std::vector<std::pair<int, int32_t>>{{0, 0}, {1, 1}, {4, 4}, {5, 5}, {6, 0}})
    EXPECT_EQ(SClCall::ToClientCallType(type), client) << type;
  // The compression codec: G.729 shows as "comp" with 30 ms frames only under the exact name.
  const SMediaChannelInfo g729 = Channel(VkTCL::CodecType::G729, "10.0.0.1", 5000, 20);
  EXPECT_EQ(SClCall::Substituted(g729, "comp").codec, VkTCL::CodecType::G7231);
  EXPECT_EQ(SClCall::Substituted(g729, "comp").packetTime, 30u);
  EXPECT_EQ(SClCall::Substituted(g729, "Comp").codec, VkTCL::CodecType::G729);
  EXPECT_EQ(SClCall::Substituted(g729, "Comp").packetTime, 20u);
}

class ClientIncomingCall : public ClientCall {
protected:
  // The PBX calls the phone's device: the client endpoint's leg, attached to a hub of its own.
  SClCall* Offer(int startValue, VkTCL::CallType type, const SAddressParams& caller, size_t channels = 1) {
    VkTCL::SBaseCall* leg = nullptr;
    EXPECT_EQ(endpoint->OutgoingCall(phone->GetDevice(), &leg, 4711), 0);
    if (!leg) return nullptr;
    endpoint->PrepareCall(leg);
    pbx.Attach(leg);
    VK_DECREF(leg);  // the hub's leg holds the call layer's reference now
    pbx.Last()->peer = caller;
    SMediaChannelInfoList list;
    list.Add(Channel(VkTCL::CodecType::G729, "10.0.0.7", 5000));
    if (channels > 1) list.Add(Channel(VkTCL::CodecType::G711a, "10.0.0.7", 5002));
    started = leg->StartCall(startValue, type, &list);
    return dynamic_cast<SClCall*>(leg);
  }
  Com::SComPtr<CallSink> Advise(SinkLog& log) {
    Com::SComPtr<CallSink> sink = Com::MakeObject<CallSink>(log);
    uint32_t cookie = 0;
    EXPECT_EQ(phone->SetEventInterface(ICl7Event::Iid, static_cast<ICl7Event*>(sink.Get()), &cookie), S_OK);
    return sink;
  }
  int started = -1;
};

TEST_F(ClientIncomingCall, AnnouncedThroughThePhoneAndAnswered) {
  SinkLog& log = LastingSinkLog();
  Com::SComPtr<CallSink> sink = Advise(log);
  SAddressParams caller(L"301", true);
  caller.SetName(L"Carol");
  SClCall* leg = Offer(42, VkTCL::CallType::Normal, caller, 2);
  ASSERT_NE(leg, nullptr);
  EXPECT_EQ(started, 0);
  ASSERT_TRUE(log.WaitFor(1));
  SSeen incoming = log.Events()[0];
  EXPECT_EQ(incoming.type, SClETIncomingCall);
  EXPECT_EQ(incoming.words[SClWord(8)], 42u);
  EXPECT_EQ(incoming.texts[SClWord(20)], L"301");
  EXPECT_EQ(incoming.texts[SClWord(24)], L"Carol");
  EXPECT_EQ(incoming.words[SClWord(48)], 5u);
  EXPECT_EQ(incoming.words[SClWord(52)], 77u);
  // The first of the caller's channels is the one to answer.
  EXPECT_EQ(leg->PeerChannel().address.GetPort(), 5000);
  Com::SComPtr<IClCall> call = sink->Call(0);
  ASSERT_TRUE(call);
  EXPECT_EQ(dynamic_cast<SClCall*>(call.Get()), leg);
  SinkLog& callLog = LastingSinkLog();
  uint32_t cookie = 0;
  ASSERT_EQ(call->SetEventInterface(ICl7Event::Iid, static_cast<ICl7Event*>(Com::MakeObject<Sink7>(callLog).Get()), &cookie),
            S_OK);
  SClEvntCallAlerting ringing;
  EXPECT_EQ(call->Alert(ringing), S_OK);
  EXPECT_EQ(call->SetAudioAddress(kAudio, 3, kThreeCodecs), S_OK);
  EXPECT_EQ(call->Accept(), S_OK);
  const std::vector<std::string> expected{"Alerting ,,0,1,1", "MediaInfo 1/20@10.0.0.9:4000+4001 4/20@10.0.0.9:4000+4001 2/30@10.0.0.9:4000+4001",
                                          "Connect 4@10.0.0.9:4000"};
  EXPECT_EQ(pbx.Last()->Log(), expected);
  // The caller hangs up.
  EXPECT_EQ(leg->SignalDisconnect(VkTCL::ResultOriginatorDisconnected, false, 0), 0);
  ASSERT_TRUE(callLog.WaitFor(1));
  EXPECT_EQ(callLog.Events()[0].type, SClETCallDisconnected);
}

TEST_F(ClientIncomingCall, RestrictedCallerIsAnnouncedWithoutNumberOrName) {
  SinkLog& log = LastingSinkLog();
  Com::SComPtr<CallSink> sink = Advise(log);
  SAddressParams caller(L"301", true);
  caller.SetName(L"Carol");
  caller.SetPresRestricted(true);
  ASSERT_NE(Offer(1, VkTCL::CallType::Normal, caller), nullptr);
  ASSERT_TRUE(log.WaitFor(1));
  const SSeen incoming = log.Events()[0];
  EXPECT_EQ(incoming.texts[SClWord(20)], L"");
  EXPECT_EQ(incoming.texts[SClWord(24)], L"");
}

TEST_F(ClientIncomingCall, StartFailsWithoutAPhoneAndKeepsNoReference) {
  // The device's phone is gone (its cookie revoked): the start fails and only the call layer holds
  // the call.
  VkTCL::SDevice* device = phone->GetDevice();
  const int cookie = device->GetEndpointValue();
  device->SetEndpointValue(0);
  SClCall* leg = Offer(1, VkTCL::CallType::Normal, SAddressParams(L"301", true));
  device->SetEndpointValue(cookie);
  ASSERT_NE(leg, nullptr);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(leg->SClCallComBase::GetRefCount(), 1u);
  // Without media the start fails as well.
  VkTCL::SBaseCall* bare = nullptr;
  ASSERT_EQ(endpoint->OutgoingCall(device, &bare, 1), 0);
  SMediaChannelInfoList empty;
  EXPECT_EQ(bare->StartCall(1, VkTCL::CallType::Normal, &empty), 1);
  EXPECT_EQ(dynamic_cast<SClCall*>(bare)->SClCallComBase::GetRefCount(), 1u);
  VK_DECREF(bare);
  EXPECT_EQ(endpoint->OutgoingCall(nullptr, &bare, 1), E_INVALIDARG);
}

TEST_F(ClientIncomingCall, UndeliveredAnnouncementEndsTheCallOrAnswersBusy) {
  struct Case {
    const char* what;
    bool sink;
    HRESULT answer;
    VkTCL::CallType type;
    std::string request;
    bool loggedOff;
  };
  const Case cases[] = {
      {"no sink", false, S_OK, VkTCL::CallType::Normal, "Disconnect 10", false},
      {"busy inquiry without sink", false, S_OK, VkTCL::CallType::BusyInfoReq, "BusyInfo 2", false},
      {"dead client", true, RPC_E_DISCONNECTED, VkTCL::CallType::Normal, "Disconnect 10", true},
  };
  for (const Case& c : cases) {
    if (!phone->GetDevice()) {
      ASSERT_EQ(Logon(phone.Get()), S_OK) << c.what;
    }
    SinkLog& log = LastingSinkLog();
    log.answer = c.answer;
    Com::SComPtr<CallSink> sink;
    if (c.sink) sink = Advise(log);
    SClCall* leg = Offer(1, c.type, SAddressParams(L"301", true));
    ASSERT_NE(leg, nullptr) << c.what;
    RecordingHub* hub = pbx.Last();
    EXPECT_TRUE(Eventually([&] { return !hub->Log().empty(); })) << c.what;
    WaitForIdlePool();
    EXPECT_EQ(hub->Log(), std::vector<std::string>{c.request}) << c.what;
    EXPECT_EQ(phone->GetDevice() == nullptr, c.loggedOff) << c.what;
    pbx.Clear();
  }
}

}  // namespace
