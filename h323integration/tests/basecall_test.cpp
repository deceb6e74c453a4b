// The H.323 leg of the control layer: its signals reach the connection's handlers, a disconnect's call
// result becomes the Release Complete's cause or reason, and StartCall answers busy-information and
// notification calls itself and places every other call.
#include "ConnectionTestSupport.h"

#include "TclFakes.h"

#include <map>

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
    return FakeHub::OnDisconnect(call, result, late, cause);
  }
  std::vector<int> busyInfos;
  std::vector<VkTCL::CallResult> disconnects;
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
      {VkTCL::ResultUnreachable, {3, kNone, 3, kNone, ") -> Clear call (cause=NoRouteToDestination)"}},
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
  // A handler that does not exist yet refuses with its error line.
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
