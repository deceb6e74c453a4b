// The H.323 leg of the control layer: its signals reach the connection's handlers, a disconnect's call
// result becomes the Release Complete's cause or reason, and StartCall answers busy-information and
// notification calls itself and places every other call.
#include "ConnectionTestSupport.h"

#include "EndpointTestSupport.h"
#include "FreePort.h"
#include "TclFakes.h"
#include "h323/H323Listener.h"
#include "h323integration/SH323GkServer.h"
#include "VkTCL/InfoMessage.h"
#include "asn/AOC.h"
#include "velklib/String.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

using namespace ConnTest;

namespace {

// A hub that records the answers the leg gives the control side.
class RecordingHub : public TclTest::FakeHub {
public:
  using FakeHub::FakeHub;
  int OnBusyInfo(VkTCL::STclCall*, int state) override {
    busyInfos.push_back(state);
    return 0;
  }
  int OnDisconnect(VkTCL::STclCall* call, VkTCL::CallResult result, bool late, unsigned cause) override {
    disconnects.push_back(result);
    lateDisconnects.push_back(late);
    return FakeHub::OnDisconnect(call, result, late, cause);
  }
  // "tones", "recording" or "dtmf" with the action.
  int OnInfoMessage(VkTCL::STclCall*, VkTCL::SBaseInfoMessage* message) override {
    if (auto* tones = dynamic_cast<VkTCL::SMediaSwitchInfoMessage*>(message))
      infoMessages.emplace_back("tones", tones->GetAction());
    else if (auto* recording = dynamic_cast<VkTCL::SRecordingInfoMessage*>(message))
      infoMessages.emplace_back("recording", recording->GetAction());
    else if (auto* dtmf = dynamic_cast<VkTCL::SDTMFInfoMessage*>(message))
      infoMessages.emplace_back("dtmf", dtmf->GetAction());
    return 0;
  }
  int OnChargingInfo(VkTCL::STclCall*, const std::wstring& currency, unsigned count, double amount) override {
    charges.push_back(Tools::ToNarrowString(currency) + " " + std::to_string(count) + " " + std::to_string(amount));
    return 0;
  }
  int OnTonesAvailable(VkTCL::STclCall*, Tools::SObject*) override {
    ++tones;
    return 0;
  }
  int OnCallProceeding(VkTCL::STclCall*, VkTCL::SAddressParams*) override {
    ++proceedings;
    return 0;
  }
  std::vector<int> busyInfos;
  std::vector<VkTCL::CallResult> disconnects;
  std::vector<bool> lateDisconnects;
  std::vector<std::pair<std::string, int>> infoMessages;
  int proceedings = 0;
  int tones = 0;
  std::vector<std::string> charges;
};

class BaseCallFixture : public ConnectionFixture {
protected:
  // A device on the heap, as the legs hold counted references on theirs; the fixture keeps one.
  TclTest::FakeDevice* NewDevice(int type, const Tools::SIpAddress& address) {
    auto* device = new TclTest::FakeDevice(type, address);
    device->IncRef(__FILE__, __LINE__);
    devices.push_back(device);
    return device;
  }

  void SetUp() override {
    ConnectionFixture::SetUp();
    endpoint->Configure();
    SetH323Endpoint(endpoint);
  }
  void TearDown() override {
    for (SH323BaseCall* call : calls) {
      call->Detach();
      call->DecRef(__FILE__, __LINE__);
    }
    SetH323Endpoint(nullptr);
    ConnectionFixture::TearDown();
    for (TclTest::FakeDevice* device : devices) device->DecRef(__FILE__, __LINE__);
  }
  // A new process endpoint initialised for the role (its capability table is Initialise's); false with
  // the trace when it would not start.
  bool InitialiseEndpoint(int serviceType, uint16_t callSignalingPort = 0) {
    SetH323Endpoint(nullptr);
    delete endpoint;
    endpoint = new TestEndpoint;
    SetH323Endpoint(endpoint);
    SH323InitialiseParam param;
    param.serviceType = serviceType;
    param.callSignalingPort = callSignalingPort;
    param.versionText = L"6.20.0.73";
    return endpoint->Initialise(&param);
  }
  // A leg (one reference held here) bound to a new recording connection both ways.
  SH323BaseCall* BoundCall(RecordingConnection*& connection, VkTCL::SDevice* device = nullptr) {
    auto* call = new SH323BaseCall(device, 40 + int(calls.size()));
    call->IncRef(__FILE__, __LINE__);
    calls.push_back(call);
    connection = NewConnection(unsigned(calls.size()));
    call->SetConnection(connection);
    connection->SetBaseCall(call);
    return call;
  }
  std::vector<SH323BaseCall*> calls;
  std::vector<TclTest::FakeDevice*> devices;
};

}  // namespace

TEST_F(BaseCallFixture, ADisconnectClearsWithTheCauseOrReasonOfItsCallResult) {
  constexpr unsigned kNone = SAsnChoice::NoIndex;
  constexpr unsigned kBadFormat = 8, kNoPermission = 5;
  // Cause and reason of each call result, not late and late.
  struct Expected {
    unsigned cause, reason, lateCause, lateReason;
    const char* text;
  };
  const Expected normal{16, kNone, 16, kNone, ") -> Clear call (cause=NormalCallClearing)"};
  std::map<int, Expected> table = {
      {VkTCL::ResultFailure, {41, kNone, 41, kNone, ") -> Clear call (cause=TemporaryFailure)"}},
      {VkTCL::ResultBusy, {17, kNone, 17, kNone, ") -> Clear call (cause=UserBusy)"}},
      {VkTCL::ResultReject, {21, kNone, 21, kNone, ") -> Clear call (cause=CallRejected)"}},
      {VkTCL::ResultNoAnswer, {19, kNone, 19, kNone, ") -> Clear call (cause=NoAnswerFromUser)"}},
      {VkTCL::ResultUnknownNumber, {1, kNone, 1, kNone, ") -> Clear call (cause=UnallocatedNumber)"}},
      {VkTCL::ResultUnreachable, {20, kNone, 20, kNone, ") -> Clear call (cause=SubscriberAbsent)"}},
      {VkTCL::ResultNetworkCongestion, {42, kNone, 42, kNone, ") -> Clear call (cause=NetworkCongestion)"}},
      {VkTCL::ResultBadFormatAddress, {0, kBadFormat, 28, kNone, ") -> Clear call (reason=badFormatAddress)"}},
      {VkTCL::ResultCallIgnored, {18, kNone, 18, kNone, ") -> Clear call (cause=NoUserResponding)"}},
      {VkTCL::ResultPermissionDenied, {0, kNoPermission, 63, kNone, ") -> Clear call (reason=NoPermission)"}},
      {VkTCL::ResultIncompatibleDestination, {88, kNone, 88, kNone, ") -> Clear call (cause=IncompatibleDestination)"}},
      {VkTCL::ResultNumberChanged, {22, kNone, 22, kNone, ") -> Clear call (cause=NumberChanged)"}},
      {VkTCL::ResultNoChannelAvailable, {34, kNone, 34, kNone, ") -> Clear call (cause=NoChannelAvailable)"}},
  };
  RecordingConnection* connection = nullptr;
  SH323BaseCall* call = BoundCall(connection);
  for (int value = 0; value <= 29; ++value) {
    const auto result = static_cast<VkTCL::CallResult>(value);
    const Expected& expected = table.count(value) ? table.at(value) : normal;
    for (bool late : {false, true}) {
      SCOPED_TRACE(std::to_string(value) + (late ? " late" : ""));
      trace.Clear();
      connection->disconnects.clear();
      EXPECT_EQ(call->SignalDisconnect(result, late, 0), 0);
      ASSERT_EQ(connection->disconnects.size(), 1u);
      const RecordingConnection::Disconnect& seen = connection->disconnects[0];
      EXPECT_EQ(seen.result, result);
      EXPECT_EQ(seen.late, late);
      EXPECT_EQ(seen.cause, late ? expected.lateCause : expected.cause);
      EXPECT_EQ(seen.reason, late ? expected.lateReason : expected.reason);
      if (!late) {
        EXPECT_TRUE(trace.Contains(std::string("B RECV VkTCL SignalDisconnect(") + VkTCL::CallResultName(value) +
                                   expected.text))
            << trace.Text();
      }
    }
  }
  // An external cause wins, masked to seven bits, whatever the result.
  for (auto result : {VkTCL::ResultBusy, VkTCL::ResultBadFormatAddress}) {
    connection->disconnects.clear();
    EXPECT_EQ(call->SignalDisconnect(result, false, 0x90), 0);
    ASSERT_EQ(connection->disconnects.size(), 1u);
    EXPECT_EQ(connection->disconnects[0].cause, 16u);
    EXPECT_EQ(connection->disconnects[0].reason, kNone);
    EXPECT_EQ(connection->disconnects[0].external, 0x90u);
  }
  EXPECT_TRUE(trace.Contains("B RECV VkTCL SignalDisconnect(Q.931 cause="));
}

TEST_F(BaseCallFixture, ADisconnectWithoutAConnectionOrDuringShutdownIsAnsweredAndSkipped) {
  RecordingConnection* connection = nullptr;
  SH323BaseCall* call = BoundCall(connection);

  // A failing handler makes the answer 1.
  connection->answer = false;
  EXPECT_EQ(call->SignalDisconnect(VkTCL::ResultBusy, false, 0), 1);
  EXPECT_TRUE(trace.Contains("B Error at HandleSignalDisconnect()!"));

  // During the endpoint's clean-up the connection is neither touched nor let go.
  endpoint->shutdownInProgress = true;
  connection->disconnects.clear();
  EXPECT_EQ(call->SignalDisconnect(VkTCL::ResultBusy, false, 0), 0);
  EXPECT_TRUE(connection->disconnects.empty());
  EXPECT_TRUE(trace.Contains(
      "B RECV VkTCL SignalDisconnect(ResultBusy) -> Ignoring it because shutdown is already in progress!"));
  SH323Connection* still = call->GetConnection();
  EXPECT_EQ(still, connection);
  if (still) still->DecRef(__FILE__, __LINE__);
  endpoint->shutdownInProgress = false;

  // Without a connection the leg lets its control side go.
  auto* bare = new SH323BaseCall(NewDevice(VkTCL::DeviceType::H323Client, Tools::SIpAddress(0u)), 9);
  bare->IncRef(__FILE__, __LINE__);
  auto* leg = new TclTest::FakeLeg(bare);
  auto* hub = new RecordingHub(leg);
  hub->IncRef(__FILE__, __LINE__);
  ASSERT_NE(bare->GetTclCall(), nullptr);
  EXPECT_EQ(bare->SignalDisconnect(VkTCL::ResultBusy, false, 0), 0);
  EXPECT_TRUE(trace.Contains("B RECV VkTCL SignalDisconnect(ResultBusy) -> Ignoring it because no H323Connection available!"));
  EXPECT_EQ(bare->GetTclCall(), nullptr);
  bare->DecRef(__FILE__, __LINE__);
  hub->OnRemoveCall(leg);
  hub->DecRef(__FILE__, __LINE__);
}

TEST_F(BaseCallFixture, SignalsReachTheirHandlersWhileAConnectionIsAttached) {
  RecordingConnection* connection = nullptr;
  SH323BaseCall* call = BoundCall(connection);
  VkTCL::SAddressParams address;
  address.SetAddress(L"4711");

  EXPECT_EQ(call->SignalAlerting(&address, 0, 0, 0, true), 0);
  EXPECT_EQ(connection->alertings, 1);
  EXPECT_TRUE(connection->lastRedirected);
  EXPECT_TRUE(trace.Contains("B RECV VkTCL SignalAlerting(4711)"));

  connection->answer = false;
  EXPECT_EQ(call->SignalAlerting(&address, 0, 0, 0, false), 1);
  EXPECT_TRUE(trace.Contains("B Error at HandleSignalAlerting!"));
  // A connect without media refuses with its error line.
  EXPECT_EQ(call->SignalConnect(nullptr, false, false, nullptr), 1);
  EXPECT_TRUE(trace.Contains("B Error at HandleSignalConnect!"));
  // Call proceeding on the server answers fast start first.
  EXPECT_FALSE(connection->AnsweredFastStart);
  EXPECT_EQ(call->SignalCallProceeding(&address, false), 1);
  EXPECT_TRUE(connection->AnsweredFastStart);
  // An info message needs a message.
  EXPECT_EQ(call->SignalInfoMessage(nullptr), 1);

  // Once detached every signal answers 1 without a line; the other signals stay not implemented.
  call->Detach();
  trace.Clear();
  EXPECT_EQ(call->SignalAlerting(&address, 0, 0, 0, false), 1);
  EXPECT_EQ(call->SignalDial(&address), 1);
  EXPECT_EQ(call->SignalChargingInfo(L"EUR", 3, 0.5), 1);
  EXPECT_EQ(connection->alertings, 2);
  EXPECT_EQ(trace.Text(), "");
  EXPECT_EQ(call->SignalHold(0), VkTCL::TclNotImpl);
  EXPECT_EQ(SH323BaseCall::ResultToString(4), "Direct call not possible");
  EXPECT_EQ(SH323BaseCall::ResultToString(9), "Unknown error <9>");
}

TEST_F(BaseCallFixture, ACallMutexSetOnTheLegIsTheConnectionsToo) {
  RecordingConnection* connection = nullptr;
  SH323BaseCall* call = BoundCall(connection);
  EXPECT_EQ(call->PeekRefMutex(), connection->PeekRefMutex());
  auto* joined = new Tools::SRefMutex(this, __FILE__, __LINE__);
  call->SetRefMutex(joined, __FILE__, __LINE__);
  EXPECT_EQ(connection->PeekRefMutex(), joined);
  joined->DecRef(__FILE__, __LINE__);
}

TEST_F(BaseCallFixture, BusyInformationAndNotificationsAreAnsweredWithoutSignalling) {
  struct Case {
    VkTCL::CallType type;
    std::vector<int> busyInfos;
    std::vector<VkTCL::CallResult> disconnects;
    const char* trace;
  } cases[] = {
      {VkTCL::CallType::BusyInfoReq, {0}, {}, "B Confirm 'BusyInfoReq' with 'free' for H.323 endpoints"},
      {VkTCL::CallType::Notification, {}, {VkTCL::ResultCallDisconnected}, "B Discard 'CallNotification' for H.323 endpoint"},
  };
  for (const Case& c : cases) {
    auto* call = new SH323BaseCall(NewDevice(VkTCL::DeviceType::H323Client, Tools::SIpAddress(127, 0, 0, 1, 1720)), 11);
    call->IncRef(__FILE__, __LINE__);
    auto* leg = new TclTest::FakeLeg(call);
    auto* hub = new RecordingHub(leg);
    hub->IncRef(__FILE__, __LINE__);
    VkTCL::SMediaChannelInfoList offer(true, false, false);
    EXPECT_EQ(call->StartCall(1, c.type, &offer), 0);
    EXPECT_EQ(hub->busyInfos, c.busyInfos);
    EXPECT_EQ(hub->disconnects, c.disconnects);
    EXPECT_TRUE(trace.Contains(c.trace));
    EXPECT_EQ(call->GetTclCall(), nullptr);
    EXPECT_EQ(endpoint->GetConnectionCount(), 0u);
    call->DecRef(__FILE__, __LINE__);
    hub->OnRemoveCall(leg);  // a leg that sent no disconnect is still the hub's
    hub->DecRef(__FILE__, __LINE__);
  }
}

TEST_F(BaseCallFixture, ADeviceWithoutAnAddressGetsNoCall) {
  auto* call = new SH323BaseCall(NewDevice(VkTCL::DeviceType::H323Client, Tools::SIpAddress()), 12);
  call->IncRef(__FILE__, __LINE__);
  VkTCL::SMediaChannelInfoList offer(true, false, false);
  EXPECT_EQ(call->StartCall(1, VkTCL::CallType::Normal, &offer), 1);
  EXPECT_TRUE(trace.Contains("B IP address of device not initialised!"));
  EXPECT_EQ(endpoint->GetConnectionCount(), 0u);
  SH323Connection* none = call->GetConnection();
  EXPECT_EQ(none, nullptr);
  call->DecRef(__FILE__, __LINE__);
}

// ---- Calls placed to a registered phone ------------------------------------------------------------------

namespace {

// Carol, whose phone registers by her H.323 alias; her number is 203.
const char* const kSeed =
    "INSERT INTO Locations (LocationID, Name, IsDefault) VALUES (1, 'Main', 1);\n"
    "INSERT INTO Users (UserID, Name, H323Alias, LocationID, CodecG711, CodecG729, CodecT38, Locked) VALUES"
    " (20, 'carol', 'carol.h323', 1, 1, 1, 1, 0);\n"
    "INSERT INTO InternalNumbers (Number, UserID, Position) VALUES ('203', 20, 0);\n";

// What the phone read: when each Setup arrived, the H.245 session ends, and the cause and reason of
// each Release Complete.
struct PhoneLog {
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> setups;
  std::vector<H323SignalPDU> setupPdus;
  std::vector<std::pair<unsigned, unsigned>> releases;  // Q.931 cause (0 for none), reason alternative
  int endSessions = 0;
  size_t Setups() {
    std::lock_guard<std::mutex> guard(lock);
    return setups.size();
  }
  size_t Releases() {
    std::lock_guard<std::mutex> guard(lock);
    return releases.size();
  }
};

// The phone's side of a call: it takes the Setup without answering, or refuses it.
class PhoneConnection : public H323Connection {
public:
  PhoneConnection(H323EndPoint& endpoint, unsigned callReference, const std::string& token, Tools::SRefMutex* mutex,
                  PhoneLog& log, bool refuse)
      : H323Connection(endpoint, callReference, token, mutex), log(log), refuse(refuse) {}
  bool OnRecvSigSetup(H323SignalPDU& setup) override {
    std::lock_guard<std::mutex> guard(log.lock);
    log.setups.push_back(std::chrono::steady_clock::now());
    log.setupPdus.push_back(setup);
    return !refuse;
  }
  // The end of the H.245 session comes first; the phone notes it and keeps the call until the
  // Release Complete.
  bool OnH245Command(const H323ControlPDU& pdu) override {
    const auto* command = dynamic_cast<const H245_CommandMessage*>(pdu.GetObjectPtr());
    if (command == nullptr || command->GetTag() != H245_CommandMessage::e_endSessionCommand) return H323Connection::OnH245Command(pdu);
    std::lock_guard<std::mutex> guard(log.lock);
    ++log.endSessions;
    return true;
  }
  bool OnRelComplete(H323SignalPDU& pdu) override {
    unsigned cause = 0;
    pdu.GetQ931().GetCause(cause);
    unsigned reason = SAsnChoice::NoIndex;
    const auto* body = dynamic_cast<const H225_ReleaseComplete_UUIE*>(pdu.h323_uu_pdu.h323_message_body.GetObjectPtr());
    if (body != nullptr && body->HasOptionalField(H225_ReleaseComplete_UUIE::e_reason)) reason = body->reason.GetTag();
    std::lock_guard<std::mutex> guard(log.lock);
    log.releases.emplace_back(cause, reason);
    return H323Connection::OnRelComplete(pdu);
  }

private:
  PhoneLog& log;
  bool refuse;
};

class Phone : public H323EndPoint {
public:
  // Deletions on pool threads call our overrides: they end before this object goes.
  ~Phone() override {
    ClearAllCalls(H323Connection::LocalTermination);
    while (GetPendingDeletions() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  H323Connection* CreateConnection(unsigned callReference, const std::string& token, unsigned,
                                   Tools::SRefMutex* mutex) override {
    return new PhoneConnection(*this, callReference, token, mutex, log, refuse);
  }
  PhoneLog log;
  bool refuse = true;
};

// The server's endpoint initialised at free ports, and carol's phone listening and registered there.
class PlacedCalls : public BaseCallFixture {
protected:
  void SetUp() override {
    BaseCallFixture::SetUp();
    static h323itest::GkStore* store = new h323itest::GkStore("basecall", kSeed);  // stays with the process's core
    core = store->gk;
    h323itest::ClearSettings();
    const int rasPort = ThreadTest::FreePort();
    h323itest::SetNumber("H323CallSignalingPort", uint32_t(ThreadTest::FreePort()));
    h323itest::SetNumber("H323RasPort", uint32_t(rasPort));
    h323itest::SetNumber("H323RasMulticastPort", uint32_t(ThreadTest::FreePort()));
    ASSERT_TRUE(InitialiseEndpoint(SH323Endpoint::ServiceServer)) << trace.Text();
    ASSERT_TRUE(endpoint->Enable()) << trace.Text();
    endpoint->GetGkServer()->SetGatekeeperCore(core);

    const uint16_t phonePort = uint16_t(ThreadTest::FreePort());
    listener = std::make_unique<H323ListenerTCP>(&phone, Tools::SInAddr(127, 0, 0, 1), phonePort);
    ASSERT_TRUE(phone.StartListener(listener.get()));
    h323itest::RasPeer ras(&phone);
    H323RasPDU reply;
    ASSERT_TRUE(ras.Send(h323itest::BuildRrq(phone, ras, {{"carol.h323"}, 60, false, "", phonePort}, 1),
                         "ip:127.0.0.1:" + std::to_string(rasPort)));
    ASSERT_TRUE(ras.ReceiveKind(reply, h323itest::RCF)) << trace.Text();
    ASSERT_TRUE(WaitUntil([&] {
      core->GetDevicesForUserId(20, &devices, false, true);
      return !devices.empty();
    }));
  }
  void TearDown() override {
    for (VkTCL::SDevice* held : devices) held->DecRef(__FILE__, __LINE__);
    if (listener) listener->Close();
    if (endpoint) endpoint->CleanUp();
    BaseCallFixture::TearDown();
  }

  // A leg the control layer asked for, with a call mutex of its own, started under that mutex with
  // the offer; `whileHeld` runs before the mutex is given back.
  SH323BaseCall* Place(const VkTCL::SMediaChannelInfoList& offer, int& result,
                       const std::function<void()>& whileHeld = {},
                       const std::function<void(SH323BaseCall*)>& beforeStart = {}) {
    VkTCL::SBaseCall* leg = nullptr;
    EXPECT_EQ(endpoint->OutgoingCall(*devices.begin(), &leg, 77), 0);
    auto* call = dynamic_cast<SH323BaseCall*>(leg);
    if (call == nullptr) return nullptr;
    calls.push_back(call);
    auto* mutex = new Tools::SRefMutex(this, __FILE__, __LINE__);
    call->SetRefMutex(mutex, __FILE__, __LINE__);
    mutex->DecRef(__FILE__, __LINE__);
    if (beforeStart) beforeStart(call);
    Tools::SRefMutexLock lock(*call, __FILE__, __LINE__);
    result = call->StartCall(5, VkTCL::CallType::Normal, const_cast<VkTCL::SMediaChannelInfoList*>(&offer));
    if (whileHeld) whileHeld();
    return call;
  }

  VkGk::SGatekeeperImpl* core = nullptr;
  Phone phone;
  std::unique_ptr<H323ListenerTCP> listener;
  VkTCL::SDeviceSet devices;
};

}  // namespace

TEST_F(PlacedCalls, AFaxOnlyCallToAPhoneAddsG711AndItsSetupFollowsStartCall) {
  ASSERT_EQ((*devices.begin())->GetDeviceType(), VkTCL::DeviceType::H323Client);
  VkTCL::SMediaChannelInfoList offer;
  offer.Add(VkTCL::SMediaChannelInfo(VkTCL::EmptyMediaAddress(), 0, VkTCL::CodecType::T38, 0, -1));
  int result = -1;
  std::chrono::steady_clock::time_point returned;
  SH323BaseCall* call = Place(offer, result, [&] {
    // Nothing reaches the phone while the control layer still holds the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(phone.log.Setups(), 0u);
    returned = std::chrono::steady_clock::now();
  });
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(result, 0) << trace.Text();
  SH323Connection* connection = call->GetConnection();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->GetCallToken().rfind("ip:localhost/", 0), 0u) << connection->GetCallToken();
  EXPECT_EQ(call->m_DestAlias, L"carol.h323");
  // The fax offer goes out with G.711 mu-law at 20 ms beside it, and the fax is opened again later.
  const VkTCL::SMediaChannelInfoList& media = connection->m_LocalMediaInfoList;
  ASSERT_EQ(media.Size(), 2u);
  EXPECT_EQ(media[0].codec, VkTCL::CodecType::T38);
  EXPECT_EQ(media[1].codec, VkTCL::CodecType::G711u);
  EXPECT_EQ(media[1].packetTime, 20u);
  EXPECT_TRUE(connection->IsDoingT38StreamSwitch);
  EXPECT_TRUE(connection->m_bReopenT38Later);
  EXPECT_TRUE(connection->m_bOverlapSending);
  EXPECT_EQ(AlternativeSet(connection->GetLocalCapabilities(), 0), (std::vector<unsigned>{12, 3}));
  EXPECT_TRUE(trace.Contains("B Doing simulation of T.38 stream switching similar to H.323 Annex D chapter D.5"));
  connection->DecRef(__FILE__, __LINE__);

  // The Setup reaches the phone's registered port once the call thread has the call.
  ASSERT_TRUE(WaitUntil([&] { return phone.log.Setups() == 1; })) << trace.Text();
  std::lock_guard<std::mutex> guard(phone.log.lock);
  EXPECT_GE(phone.log.setups[0], returned);
}

// Fast start proposes where the phone sends its media: only an offer with the caller's media address
// has any to propose; codecs alone (a caller without fast start) make a Setup without fast start.
TEST_F(PlacedCalls, TheSetupProposesFastStartOnlyWithTheCallersMediaAddress) {
  VkTCL::SMediaChannelInfoList known;
  known.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(127, 0, 0, 9, 7000), 7001, VkTCL::CodecType::G711u, 20));
  const struct {
    const char* name;
    VkTCL::SMediaChannelInfoList offer;
    bool fastStart;
  } cases[] = {{"the caller's media known", known, true},
               {"codecs only", VkTCL::SMediaChannelInfoList(true, true, false), false}};
  phone.refuse = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = phone.log.Setups();
    int result = -1;
    SH323BaseCall* call = Place(c.offer, result);
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(result, 0) << trace.Text();
    ASSERT_TRUE(WaitUntil([&] { return phone.log.Setups() == before + 1; })) << trace.Text();
    {
      std::lock_guard<std::mutex> guard(phone.log.lock);
      const auto& setup =
          static_cast<const H225_Setup_UUIE&>(phone.log.setupPdus.back().h323_uu_pdu.h323_message_body.GetObject());
      EXPECT_EQ(setup.HasOptionalField(H225_Setup_UUIE::e_fastStart), c.fastStart);
      EXPECT_EQ(setup.fastStart.GetSize() > 0, c.fastStart);
    }
    Tools::SRefMutexLock lock(*call, __FILE__, __LINE__);
    call->Detach();
  }
  EXPECT_TRUE(trace.Contains("B No media address of the other side yet -> Setup without fast start."));
}

TEST_F(PlacedCalls, TheReleaseCarriesTheCauseOrReasonOfTheDisconnect) {
  phone.refuse = false;
  struct Case {
    VkTCL::CallResult result;
    unsigned cause;
    unsigned reason;
    const char* trace;
  } cases[] = {
      {VkTCL::ResultBusy, 17, SAsnChoice::NoIndex, ", cause=17='"},
      {VkTCL::ResultBadFormatAddress, 0, 8, ", reason=badFormatAddress)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(VkTCL::CallResultName(c.result));
    const size_t before = phone.log.Releases();
    int result = -1;
    SH323BaseCall* call = Place(VkTCL::SMediaChannelInfoList(true, false, false), result);
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(result, 0) << trace.Text();
    ASSERT_TRUE(WaitUntil([&] { return phone.log.Setups() == before + 1; }));
    SH323Connection* connection = call->GetConnection();
    ASSERT_NE(connection, nullptr);
    const unsigned callReference = connection->GetCallReference();
    connection->DecRef(__FILE__, __LINE__);
    // The disconnect clears the call with the stored cause or reason and lets the connection go.
    EXPECT_EQ(call->SignalDisconnect(c.result, false, 0), 0);
    EXPECT_EQ(call->GetConnection(), nullptr);
    EXPECT_TRUE(WaitUntil([&] {
      return trace.Contains("B SEND H.225 ReleaseComplete (callRef=" + std::to_string(callReference) + c.trace);
    })) << trace.Text();
    ASSERT_TRUE(WaitUntil([&] { return phone.log.Releases() == before + 1; })) << trace.Text();
    std::lock_guard<std::mutex> guard(phone.log.lock);
    EXPECT_EQ(phone.log.releases.back(), std::make_pair(c.cause, c.reason));
    EXPECT_EQ(size_t(phone.log.endSessions), before + 1);
  }
}

TEST_F(BaseCallFixture, AGatewayPassesAFaxOnlyOfferOnUnchanged) {
  Phone phone;
  const uint16_t phonePort = uint16_t(ThreadTest::FreePort());
  auto listener = std::make_unique<H323ListenerTCP>(&phone, Tools::SInAddr(127, 0, 0, 1), phonePort);
  ASSERT_TRUE(phone.StartListener(listener.get()));
  h323itest::ClearSettings();
  ASSERT_TRUE(InitialiseEndpoint(SH323Endpoint::ServiceGateway, uint16_t(ThreadTest::FreePort()))) << trace.Text();
  ASSERT_FALSE(endpoint->IsRunningOnServer());
  auto* call = new SH323BaseCall(NewDevice(VkTCL::DeviceType::H323Client, Tools::SIpAddress(127, 0, 0, 1, phonePort)), 13);
  call->IncRef(__FILE__, __LINE__);
  calls.push_back(call);
  auto* mutex = new Tools::SRefMutex(this, __FILE__, __LINE__);
  call->SetRefMutex(mutex, __FILE__, __LINE__);
  mutex->DecRef(__FILE__, __LINE__);
  VkTCL::SMediaChannelInfoList offer;
  offer.Add(VkTCL::SMediaChannelInfo(VkTCL::EmptyMediaAddress(), 0, VkTCL::CodecType::T38, 0, -1));
  {
    Tools::SRefMutexLock lock(*call, __FILE__, __LINE__);
    EXPECT_EQ(call->StartCall(5, VkTCL::CallType::Normal, &offer), 0) << trace.Text();
  }
  SH323Connection* connection = call->GetConnection();
  ASSERT_NE(connection, nullptr);
  ASSERT_EQ(connection->m_LocalMediaInfoList.Size(), 1u);
  EXPECT_EQ(connection->m_LocalMediaInfoList[0].codec, VkTCL::CodecType::T38);
  EXPECT_FALSE(connection->IsDoingT38StreamSwitch);
  EXPECT_FALSE(connection->m_bReopenT38Later);
  connection->DecRef(__FILE__, __LINE__);
  // Without a gatekeeper server the Setup goes to the device's own address and port.
  EXPECT_TRUE(WaitUntil([&] { return phone.log.Setups() == 1; })) << trace.Text();
  listener->Close();
  endpoint->CleanUp();
}

// ---- The Setup of a placed call ----------------------------------------------------------------------

namespace {

// A hub whose other party is the caller a test gives, and which may prefer the redirecting party.
class PartiesHub : public TclTest::FakeHub {
public:
  using FakeHub::FakeHub;
  int OnGetPeerAddress(VkTCL::STclCall*, VkTCL::SAddressParams& out) override {
    out = caller;
    return 0;
  }
  bool OnPreferRedirFrom(VkTCL::STclCall*) override { return preferRedirecting; }
  VkTCL::SAddressParams caller;
  bool preferRedirecting = false;
};

VkTCL::SAddressParams Party(const wchar_t* number, const wchar_t* name, int presentation = 0, bool complete = true) {
  VkTCL::SAddressParams party(number, complete);
  party.SetName(name);
  party.SetPresInd(presentation);
  return party;
}

// "t:text" per alias: t the alternative (0 dialedDigits, 1 h323-ID).
std::vector<std::string> Aliases(const H225_ArrayOf_AliasAddress& list) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < list.GetSize(); ++i) {
    const auto& alias = static_cast<const H225_AliasAddress&>(list[i]);
    texts.push_back(std::to_string(alias.GetTag()) + ":" + H323GetAliasAddressString(alias));
  }
  return texts;
}

}  // namespace

TEST_F(PlacedCalls, TheSetupPresentsTheCallerTheRedirectingPartyAndTheCalledNumber) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    VkTCL::SAddressParams caller, redirecting, called;
    bool preferRedirecting, octet3a;
    // Q.931: calling number, its presentation (0 allowed, 1 restricted, 9 without octet 3a), display,
    // called number (empty: none) and sending complete.
    std::string callingNumber;
    unsigned presentation;
    std::string display, calledNumber;
    bool sendingComplete;
    // H.225.0 (numbers as E.164 party numbers): sourceAddress, presentationIndicator, destinationAddress, additionalSourceAddresses.
    V source;
    unsigned presentationTag;
    V destination, additional;
  } cases[] = {
      {"plain caller", Party(L"204", L"Dave"), {}, Party(L"203", L""), false, true,
       "204", 9, "Dave", "203", true, V{"1:Dave", "5:PublicParty:204"}, 0, V{"1:carol.h323", "5:PublicParty:203"}, V{}},
      {"restricted caller", Party(L"204", L"Dave", 1), {}, Party(L"203", L""), false, true,
       "204", 1, "", "203", true, V{"5:PublicParty:204"}, 1, V{"1:carol.h323", "5:PublicParty:203"}, V{}},
      {"restricted caller without octet 3a", Party(L"204", L"Dave", 1), {}, Party(L"203", L""), false, false,
       "204", 9, "", "203", true, V{"5:PublicParty:204"}, 1, V{"1:carol.h323", "5:PublicParty:203"}, V{}},
      {"redirected call", Party(L"204", L"Dave"), Party(L"205", L"Erin"), Party(L"20", L"", 0, false), false, true,
       "204", 9, "Dave", "20", false, V{"1:Dave", "5:PublicParty:204"}, 0, V{"1:carol.h323", "5:PublicParty:20"}, V{"0:205", "1:Erin"}},
      {"redirecting party preferred", Party(L"204", L"Dave"), Party(L"205", L"Erin"), Party(L"203", L""), true, true,
       "205", 9, "Erin", "203", true, V{"1:Erin", "5:PublicParty:205"}, 0, V{"1:carol.h323", "5:PublicParty:203"}, V{"0:204", "1:Dave"}},
      {"restricted redirecting party", Party(L"204", L"Dave"), Party(L"205", L"Erin", 1), Party(L"203", L""), false,
       true, "204", 9, "Dave", "203", true, V{"1:Dave", "5:PublicParty:204"}, 0, V{"1:carol.h323", "5:PublicParty:203"}, V{}},
  };
  phone.refuse = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint->useOctet3a = c.octet3a;
    const size_t before = phone.log.Setups();
    int result = -1;
    PartiesHub* hub = nullptr;
    VkTCL::STclCall* leg = nullptr;
    SH323BaseCall* call = Place(VkTCL::SMediaChannelInfoList(true, false, false), result, {}, [&](SH323BaseCall* placed) {
      leg = new TclTest::FakeLeg(placed);
      hub = new PartiesHub(leg);
      hub->IncRef(__FILE__, __LINE__);
      hub->caller = c.caller;
      hub->preferRedirecting = c.preferRedirecting;
      leg->SetCalledAddress(c.called);
      if (!c.redirecting.IsEmpty()) leg->SetRedirAddress(c.redirecting);
    });
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(result, 0) << trace.Text();
    ASSERT_TRUE(WaitUntil([&] { return phone.log.Setups() == before + 1; })) << trace.Text();
    H323SignalPDU setupPdu;
    {
      std::lock_guard<std::mutex> guard(phone.log.lock);
      setupPdu = phone.log.setupPdus.back();
    }
    const Q931& q931 = setupPdu.GetQ931();
    std::string digits;
    unsigned plan = 0, presentation = 0;
    ASSERT_TRUE(q931.GetCallingPartyNumber(digits, &plan, nullptr, &presentation, nullptr, 9, 9));
    EXPECT_EQ(digits, c.callingNumber);
    EXPECT_EQ(plan, 1u);
    EXPECT_EQ(presentation, c.presentation);
    EXPECT_EQ(q931.GetDisplayName(), c.display);
    std::string called;
    EXPECT_EQ(q931.GetCalledPartyNumber(called), !c.calledNumber.empty());
    EXPECT_EQ(called, c.calledNumber);
    EXPECT_EQ(q931.HasIE(Q931::SendingCompleteIE), c.sendingComplete);
    const auto& setup = static_cast<const H225_Setup_UUIE&>(setupPdu.h323_uu_pdu.h323_message_body.GetObject());
    EXPECT_EQ(Aliases(setup.sourceAddress), c.source);
    EXPECT_EQ(setup.presentationIndicator.GetTag(), c.presentationTag);
    EXPECT_EQ(Aliases(setup.destinationAddress), c.destination);
    EXPECT_EQ(setup.canOverlapSend.GetValue(), !c.sendingComplete);
    V additional;
    for (size_t i = 0; i < setup.additionalSourceAddresses.GetSize(); ++i) {
      const auto& entry = static_cast<const H225_ExtendedAliasAddress&>(setup.additionalSourceAddresses[i]);
      additional.push_back(std::to_string(entry.address.GetTag()) + ":" + H323GetAliasAddressString(entry.address));
    }
    EXPECT_EQ(additional, c.additional);
    // Our record of the call type rides along, and the Setup says where it came from.
    EXPECT_TRUE(setupPdu.h323_uu_pdu.HasOptionalField(H225_H323_UU_PDU::e_nonStandardData));
    EXPECT_TRUE(setup.HasOptionalField(H225_Setup_UUIE::e_sourceCallSignalAddress));
    EXPECT_TRUE(trace.Contains("B SEND H.225 Setup")) << trace.Text();
    if (!c.octet3a) {
      EXPECT_TRUE(trace.Contains("B Cannot suppress calling party number because octet 3a is disabled!"));
    }
    {
      // The refused call's Release Complete may still be handled on the connection's thread, which
      // detaches the leg under the call's lock as well.
      Tools::SRefMutexLock lock(*call, __FILE__, __LINE__);
      call->Detach();
    }
    hub->OnRemoveCall(leg);
    hub->DecRef(__FILE__, __LINE__);
  }
}

// ---- The peer's call-signalling messages -------------------------------------------------------------

namespace {

// A leg bound to a connection and to a recording hub; the hub is given back at the end.
struct SignalledLeg {
  RecordingConnection* connection = nullptr;
  SH323BaseCall* call = nullptr;
  TclTest::FakeLeg* leg = nullptr;
  RecordingHub* hub = nullptr;
};

// A Q.931 message of the type with the elements as raw octets (identifier, length, contents).
H323SignalPDU RawMessage(unsigned type, const std::vector<unsigned char>& elements) {
  std::vector<unsigned char> octets{0x08, 0x02, 0x00, 0x01, static_cast<unsigned char>(type)};
  octets.insert(octets.end(), elements.begin(), elements.end());
  H323SignalPDU pdu;
  EXPECT_TRUE(pdu.GetQ931().Decode(octets.data(), octets.size()));
  return pdu;
}

}  // namespace

class ReceivedSignals : public BaseCallFixture {
protected:
  SignalledLeg Leg() {
    SignalledLeg leg;
    leg.call = BoundCall(leg.connection, NewDevice(VkTCL::DeviceType::H323Client, Tools::SIpAddress(127, 0, 0, 1, 1720)));
    leg.call->IsIncoming = false;
    leg.leg = new TclTest::FakeLeg(leg.call);
    leg.hub = new RecordingHub(leg.leg);
    leg.hub->IncRef(__FILE__, __LINE__);
    hubs.emplace_back(leg.hub, leg.leg);
    return leg;
  }
  void TearDown() override {
    for (auto& [hub, leg] : hubs) {
      hub->OnRemoveCall(leg);
      hub->DecRef(__FILE__, __LINE__);
    }
    BaseCallFixture::TearDown();
  }
  std::vector<std::pair<RecordingHub*, TclTest::FakeLeg*>> hubs;
};

TEST_F(ReceivedSignals, AReleaseCompleteDisconnectsTheLegOnceWithItsCauseOrReason) {
  struct Case {
    const char* name;
    unsigned cause;     // 0: none
    int reason;         // -1: none
    bool workaround;    // the peer releases without cause and reason
    bool fromControl;   // the control layer disconnected first
    std::vector<VkTCL::CallResult> expected;
  } cases[] = {
      {"user busy", 17, -1, false, false, {VkTCL::ResultBusy}},
      {"unallocated number", 1, -1, false, false, {VkTCL::ResultUnknownNumber}},
      {"reason unreachable", 0, 2, false, false, {VkTCL::ResultUnknownNumber}},
      {"neither", 0, -1, false, false, {VkTCL::ResultCallDisconnected}},
      {"neither, workaround peer", 0, -1, true, false, {VkTCL::ResultUnreachable}},
      {"after the control layer's disconnect", 16, -1, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalledLeg leg = Leg();
    leg.call->IsRelCompWorkaround = c.workaround;
    leg.connection->m_bDisconnectFromVkTCL = c.fromControl;
    H323SignalPDU release;
    H225_ReleaseCompleteReason reason(0, AsnUniversal);
    if (c.reason >= 0) reason.SetTag(unsigned(c.reason), AsnDefaultTagClass);
    release.BuildReleaseComplete(*leg.connection, reason, c.cause);
    EXPECT_TRUE(leg.connection->OnRelComplete(release));
    EXPECT_EQ(leg.hub->disconnects, c.expected);
    // A second one finds the disconnect sent.
    EXPECT_TRUE(leg.connection->OnRelComplete(release));
    EXPECT_EQ(leg.hub->disconnects, c.expected);
  }
}

TEST_F(ReceivedSignals, InformationDialsItsDigitsAndIgnoresWhatIsNoNumber) {
  struct Case {
    const char* name;
    std::vector<unsigned char> elements;
    const wchar_t* dialled;  // null: nothing dialled
    int numberType;
    const char* trace;
  } cases[] = {
      {"called party number", {0x70, 0x04, 0x81, '1', '2', '3'}, L"123", 0, "B SEND VkTCL Dial(123)"},
      {"national called party number", {0x70, 0x04, 0xA1, '1', '2', '3'}, L"123", 2, "B SEND VkTCL Dial(123)"},
      {"keypad ending in NUL", {0x2C, 0x03, '4', '5', 0x00}, L"45", 0, "B Removed null termination in keypad facility: \"45\""},
      {"keypad with letters", {0x2C, 0x02, '4', 'a'}, nullptr, -1, "B Called party number \"4a\" is not a E.164 number!"},
      {"neither", {}, nullptr, -1, "B Neither called party number nor keypad facility IE in H.225 Information!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalledLeg leg = Leg();
    trace.Clear();
    H323SignalPDU information = RawMessage(Q931::InformationMsg, c.elements);
    EXPECT_TRUE(leg.connection->OnReceivedInformation(information));
    EXPECT_EQ(leg.hub->requests, c.dialled ? 1 : 0);
    EXPECT_EQ(leg.hub->lastDialled, c.dialled ? c.dialled : L"");
    EXPECT_EQ(leg.hub->lastDialledType, c.numberType);
    EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
  }
}

TEST_F(ReceivedSignals, NotifyCodesBecomeInfoMessagesOfTheirKindAndAction) {
  using Messages = std::vector<std::pair<std::string, int>>;
  const std::map<unsigned, Messages> table = {
      {120, {{"tones", 0}}}, {121, {{"tones", 1}}}, {122, {{"recording", 1}}}, {123, {{"recording", 0}}},
      {124, {{"recording", 2}}}, {125, {}}, {126, {{"dtmf", 1}}}, {127, {{"dtmf", 0}}}, {100, {}},
  };
  for (const auto& [code, expected] : table) {
    SCOPED_TRACE(code);
    SignalledLeg leg = Leg();
    H323SignalPDU notify = RawMessage(Q931::NotifyMsg, {0x27, 0x01, static_cast<unsigned char>(0x80 | code)});
    EXPECT_TRUE(leg.connection->OnReceivedNotify(notify));
    EXPECT_EQ(leg.hub->infoMessages, expected);
  }
}

TEST_F(ReceivedSignals, AProgressWithACauseIsALateDisconnect) {
  SignalledLeg leg = Leg();
  H323SignalPDU progress = RawMessage(Q931::ProgressMsg, {0x08, 0x02, 0x80, 0x80 | 17});
  EXPECT_TRUE(leg.connection->OnRecvProgress(progress));
  EXPECT_EQ(leg.hub->disconnects, (std::vector<VkTCL::CallResult>{VkTCL::ResultBusy}));
  EXPECT_EQ(leg.hub->lateDisconnects, (std::vector<bool>{true}));
  EXPECT_EQ(leg.connection->GetQ931Cause(), 17u);
}

TEST_F(ReceivedSignals, CallProceedingStopsQueuingDigitsAndAConnectWhileShuttingDownIsRefused) {
  SignalledLeg leg = Leg();
  leg.connection->m_bQueueDialDigits = true;
  leg.connection->m_DialNumberQueue = L"12";
  H323SignalPDU proceeding = RawMessage(Q931::CallProceedingMsg, {});
  EXPECT_TRUE(leg.connection->OnRecvCallProc(proceeding));
  EXPECT_EQ(leg.hub->proceedings, 1);
  EXPECT_FALSE(leg.connection->m_bQueueDialDigits);
  EXPECT_TRUE(leg.connection->m_DialNumberQueue.empty());
  EXPECT_TRUE(leg.connection->m_bPeerAnswered);

  leg.connection->SetConnectionState(H323Connection::ShuttingDownConnection);
  H323SignalPDU connect = RawMessage(Q931::ConnectMsg, {});
  EXPECT_FALSE(leg.connection->OnRecvSigConnect(connect));
  EXPECT_EQ(leg.hub->requests, 0);
  EXPECT_TRUE(leg.hub->disconnects.empty());
}

TEST_F(ReceivedSignals, AChargeInAFacilityReachesTheLegAndOtherContentsDoNot) {
  SignalledLeg leg = Leg();
  std::vector<unsigned char> charge;
  SAOC aoc(1);
  ASSERT_TRUE(aoc.EncodeAOC(charge, 33, L"EUR", 1, 2.5));
  // Two and a half euros travel as 2500 thousandths; contents that are no charge are not forwarded.
  for (const auto& contents : {charge, std::vector<unsigned char>{0x91, 0xA1, 0x03, 0x02, 0x01, 0x07}}) {
    H323SignalPDU facility;
    Tools::SByteArray bytes(int(contents.size()));
    for (size_t i = 0; i < contents.size(); ++i) bytes[int(i)] = contents[i];
    facility.BuildFacilityWithIE(*leg.connection, true, bytes);
    EXPECT_TRUE(leg.connection->OnRecvFacility(facility)) << trace.Text();
  }
  EXPECT_EQ(leg.hub->charges, (std::vector<std::string>{"EUR 2500 0.001000"})) << trace.Text();
}

TEST_F(ReceivedSignals, InBandTonesOfAnAlertingAreAnnouncedOnlyWithAKnownCodecAndNoFaxSwitch) {
  struct Case {
    const char* name;
    VkTCL::CodecType codec;
    bool t38Switch;
    int tones;
  } cases[] = {
      {"known codec", VkTCL::CodecType::G711a, false, 1},
      {"codec undefined", VkTCL::CodecType::Undefined, false, 0},
      {"T.38 switch", VkTCL::CodecType::G711a, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalledLeg leg = Leg();
    leg.connection->m_MediaChannelInfoB.codec = c.codec;
    leg.connection->IsDoingT38StreamSwitch = c.t38Switch;
    H323SignalPDU alerting;
    Q931::ProgressIndicator inband;
    inband.present = true;
    inband.description = 8;
    alerting.BuildAlerting(*leg.connection, 1, {}, inband);
    leg.connection->OnRecvAlerting(alerting);
    EXPECT_EQ(leg.hub->tones, c.tones);
    EXPECT_TRUE(leg.connection->m_bAlertingReceived);
    EXPECT_TRUE(leg.connection->m_bPeerAnswered);
  }
}

TEST_F(PlacedCalls, APhoneThatCannotBeReachedLosesItsRegistrationAndTheLegEnds) {
  listener->Close();
  int result = -1;
  SH323BaseCall* call = Place(VkTCL::SMediaChannelInfoList(true, false, false), result);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(result, 0) << trace.Text();
  EXPECT_TRUE(WaitUntil([&] {
    return trace.Contains("B Could not connect H.323 terminal with alias 'carol.h323' -> force unregistration!");
  })) << trace.Text();
  // The leg lets its connection go; carol's phone is no longer registered.
  EXPECT_TRUE(WaitUntil([&] {
    SH323Connection* connection = call->GetConnection();
    if (connection != nullptr) connection->DecRef(__FILE__, __LINE__);
    return connection == nullptr;
  })) << trace.Text();
  EXPECT_EQ(phone.log.Setups(), 0u);
  EXPECT_TRUE(WaitUntil([&] {
    return endpoint->GetGkServer()->FindPortByH323Alias("carol.h323", (*devices.begin())->GetIPAddress()) == 0;
  }));
}
