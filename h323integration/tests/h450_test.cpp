// Hold, retrieve and transfer asked by a phone with supplementary services: what the control layer is
// asked, what goes back to the phone (H.245, and the answer to its transfer request on the call
// signalling), and which calls are given up.
#include "LegTestSupport.h"

#include "asn/H4501.h"
#include "asn/H4502.h"
#include "h323/H245Negotiator.h"
#include "h323/H323Transport.h"
#include "h323/H323TransportAddr.h"
#include "h323/H450Services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace ConnTest;

namespace {

// A hub that answers hold and transfer requests as the test says and counts them.
class ServiceHub : public TclTest::FakeHub {
public:
  using FakeHub::FakeHub;
  int OnHold(VkTCL::STclCall*, int music) override {
    holds.push_back(music);
    return holdAnswer;
  }
  int OnTransfer(VkTCL::STclCall* call, VkTCL::STclCall* target, int a) override {
    FakeHub::OnTransfer(call, target, a);
    ++transfers;
    return transferAnswer;
  }
  std::vector<int> holds;
  int holdAnswer = 0;
  int transfers = 0;
  int transferAnswer = 0;
};

// The phone's end of a connection's call signalling: the messages the connection writes arrive here.
class PhoneEnd {
public:
  PhoneEnd(H323EndPoint& endpoint, H323Connection& connection) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const unsigned short port = ntohs(address.sin_port);
    auto* transport = new H323TransportTCP(&endpoint, Tools::SInAddr(127, 0, 0, 1), port);
    EXPECT_TRUE(transport->SetRemoteAddress(H323TransportAddr("ip:127.0.0.1:" + std::to_string(port))));
    EXPECT_TRUE(transport->Connect());
    fd = ::accept(listener, nullptr, nullptr);
    connection.AttachSignalChannel(transport);
  }
  ~PhoneEnd() {
    ::close(fd);
    ::close(listener);
  }
  // The ROS APDUs of the next message within the time ("invoke <opcode>", "result", "error <code>"),
  // empty when none came.
  std::vector<std::string> NextApdus(int milliseconds = 2000) {
    unsigned char header[4];
    if (!Read(header, 4, milliseconds) || header[0] != 3) return {};
    const size_t length = size_t(header[2] << 8 | header[3]);
    Tools::SByteArray octets(int(length - 4));
    H323SignalPDU pdu;
    if (!Read(octets.GetPointer(), length - 4, milliseconds) || !pdu.ProcessReadData(octets)) return {};
    std::vector<std::string> lines;
    const auto& entries = pdu.h323_uu_pdu.h4501SupplementaryService;
    for (size_t i = 0; i < entries.GetSize(); ++i) {
      H4501_SupplementaryService service(16, AsnUniversal);
      if (!static_cast<const SAsnOctetString&>(entries[i]).DecodeSubType(service)) continue;
      const auto& ros = static_cast<const H4501_ArrayOf_ROS&>(service.serviceApdu.GetObject());
      for (size_t j = 0; j < ros.GetSize(); ++j) {
        const auto& apdu = static_cast<const X880_ROS&>(ros[j]);
        if (apdu.GetTag() == X880_ROS::e_invoke)
          lines.push_back("invoke " + std::to_string(static_cast<const X880_Invoke&>(apdu.GetObject())
                                                         .opcode.GetAsInteger()
                                                         .GetSignedValue()));
        else if (apdu.GetTag() == X880_ROS::e_returnResult)
          lines.push_back("result");
        else if (apdu.GetTag() == X880_ROS::e_returnError)
          lines.push_back("error " + std::to_string(static_cast<const X880_ReturnError&>(apdu.GetObject())
                                                        .errorCode.GetAsInteger()
                                                        .GetSignedValue()));
      }
    }
    return lines;
  }

private:
  bool Read(unsigned char* buffer, size_t length, int milliseconds) {
    for (size_t done = 0; done < length;) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, milliseconds) <= 0) return false;
      const ssize_t n = ::recv(fd, buffer + done, length - done, 0);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  int listener = -1;
  int fd = -1;
};

// A Facility carrying one invoke of the operation, with the argument when one is given.
H323SignalPDU InvokeIn(H323Connection& connection, int opcode, const SAsnObject* argument = nullptr) {
  H450ServiceAPDU apdu;
  X880_Invoke& invoke = apdu.BuildInvoke(7, opcode);
  if (argument != nullptr) {
    EXPECT_TRUE(H450ServiceAPDU::SetArgument(invoke, *argument));
  }
  H323SignalPDU facility;
  facility.BuildFacility(connection, true);
  apdu.AttachSupplSrvAPDU(facility);
  return facility;
}

// A transfer request naming the party by an alias.
H4502_CTInitiateArg InitiateTo(const std::string& alias) {
  H4502_CTInitiateArg argument(16, AsnUniversal);
  if (!alias.empty()) {
    argument.reroutingNumber.destinationAddress.SetSize(1);
    H323SetAliasAddress(alias, static_cast<H225_AliasAddress&>(argument.reroutingNumber.destinationAddress[0]));
  }
  return argument;
}

std::vector<std::string> Names(const std::vector<H323ControlPDU>& written) {
  std::vector<std::string> names;
  for (const H323ControlPDU& pdu : written) names.push_back(SH323Connection::H245MessageName(pdu));
  return names;
}

class H450Test : public LegFixture {
protected:
  void TearDown() override {
    // Calls still in the endpoint's table end there while the endpoint is whole.
    endpoint->ClearAllCalls(H323Connection::LocalTermination);
    LegFixture::TearDown();
  }
  // A leg whose connection is in the endpoint's table (where the phone's other calls are searched),
  // on the device of an earlier leg when given; a retrieve reaches it without the stack's pause.
  RecordingConnection* Call(bool incoming, TclTest::FakeDevice* device = nullptr) {
    RecordingConnection* connection = Leg(incoming, VkTCL::EntityType::Unknown, 0, device);
    EXPECT_TRUE(endpoint->AddConnection(connection));
    connection->GetH4504Handler()->retrievePause = 0;
    return connection;
  }
  // The control layer's side behind the leg of `calls[index]`.
  ServiceHub& Hub(size_t index) {
    auto* leg = new TclTest::FakeLeg(calls.at(index));
    auto* hub = new ServiceHub(leg);
    hub->IncRef(__FILE__, __LINE__);
    hubs.emplace_back(leg, hub);
    return *hub;
  }
  // Waits until the endpoint has deleted the cleared connection.
  void WaitForDeletion(RecordingConnection* connection) {
    ASSERT_TRUE(WaitUntil([&] {
      SH323Connection* found = dynamic_cast<SH323Connection*>(endpoint->FindConnection(connection->GetCallToken()));
      if (found != nullptr) found->DecRef(__FILE__, __LINE__);
      // Read under the call's lock the deletion clears it with.
      connection->Lock();
      const bool cleared = connection->GetH450Dispatcher() == nullptr;
      connection->Unlock();
      return found == nullptr && cleared && endpoint->GetPendingDeletions() == 0;
    }));
  }
  // The phones' ends of the signalling, closed after every call ended.
  std::vector<std::unique_ptr<PhoneEnd>> phones;
};

TEST_F(H450Test, ARemoteHoldAsksTheControlLayerAndFailsWithItsAnswer) {
  struct Case {
    const char* name;
    bool hub;
    int answer;
    bool result;
    const char* trace;
  } cases[] = {
      {"accepted", true, 0, true, nullptr},
      {"refused", true, 3, false, "A Error at Hold: Invalid argument"},
      {"no control-side leg", false, 0, false, "A Error at Hold: Failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    RecordingConnection* connection = Leg(true);
    ServiceHub* hub = c.hub ? &Hub(calls.size() - 1) : nullptr;
    if (hub) hub->holdAnswer = c.answer;
    // The stack decodes the invoke and asks the connection; the answer to the phone follows later.
    H323SignalPDU facility = InvokeIn(*connection, H4504Handler::RemoteHold);
    EXPECT_TRUE(connection->HandleSignalPDU(facility));
    EXPECT_TRUE(trace.Contains("A 'Hold' requested from remote side"));
    EXPECT_EQ(connection->OnReceivedHoldReq(), c.result);
    if (hub) {
      EXPECT_EQ(hub->holds, (std::vector<int>{0, 0})) << "without hold music";
    }
    if (c.trace) {
      EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
    }
    EXPECT_EQ(connection->m_HoldState, NoHold) << "the control layer's acknowledge moves it";
    EXPECT_TRUE(connection->written.empty());
  }
}

TEST_F(H450Test, ARemoteRetrieveSendsTheFullSetAndAMasterSlaveDeterminationAndArmsTheHoldTimer) {
  struct Case {
    const char* name;
    int32_t state;
    bool timerRunning;
  } cases[] = {
      {"held by the phone", OnRemoteHoldPassive, false},
      {"while the hold still closes channels", WaitCLCRmtHoldPassive, true},
      {"without any hold", NoHold, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    RecordingConnection* connection = Call(true);
    // The call's first capability exchange is done: only a reset lets a new set go out.
    ASSERT_TRUE(connection->GetCapabilityExchange()->Start());
    connection->written.clear();
    connection->m_HoldState = c.state;
    if (c.timerRunning) connection->StartHoldTimer(60000);
    const int references = connection->GetRefCount();

    H323SignalPDU facility = InvokeIn(*connection, H4504Handler::RemoteRetrieve);
    EXPECT_TRUE(connection->HandleSignalPDU(facility));
    EXPECT_EQ(Names(connection->written),
              (std::vector<std::string>{"TerminalCapabilitySet", "MasterSlaveDetermination"}));
    EXPECT_EQ(connection->m_HoldState, StartedRmtActPassive);
    EXPECT_TRUE(trace.Contains("A Started MasterSlaveDetermination on H.450.4 remoteCallRetrieve.")) << trace.Text();
    // One run of the hold timer holds one reference: a running one was restarted, not doubled.
    EXPECT_EQ(connection->GetRefCount(), references + (c.timerRunning ? 0 : 1));
    EXPECT_TRUE(connection->StopHoldTimer());
    EXPECT_FALSE(trace.Contains("TERMINATE secondary call")) << "the phone has no other call";
  }
}

TEST_F(H450Test, ARetrieveGivesUpTheRingingSecondCallOfThePhoneAndKeepsAConnectedOne) {
  struct Case {
    H323Connection::CallStates secondState;
    bool cancelled;
  } cases[] = {{H323Connection::AwaitingSignalConnect, true}, {H323Connection::EstablishedConnection, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ToString(c.secondState));
    trace.Clear();
    RecordingConnection* held = Call(true);
    RecordingConnection* second = Call(false, devices.back());
    second->SetConnectionState(c.secondState);
    Call(true);  // another phone's call stays out of it

    EXPECT_TRUE(held->OnReceivedActReq());
    EXPECT_TRUE(trace.Contains("A() found secondary call: " + second->GetCallToken())) << trace.Text();
    EXPECT_EQ(trace.Contains("A() TERMINATE secondary call: " + second->GetCallToken()), c.cancelled);
    if (c.cancelled) {
      WaitForDeletion(second);
      ASSERT_FALSE(second->cleanups.empty());
      EXPECT_EQ(second->cleanups.front(), VkTCL::ResultCallCanceled);
      EXPECT_TRUE(second->m_bCleared);
    } else {
      EXPECT_TRUE(second->cleanups.empty());
      EXPECT_FALSE(second->m_bCleared);
    }
    EXPECT_TRUE(held->cleanups.empty());
    EXPECT_EQ(held->m_HoldState, StartedRmtActPassive);
    EXPECT_TRUE(held->StopHoldTimer());
  }
}

TEST_F(H450Test, ARetrieveWhoseCapabilitySetCannotBeSentLeavesTheHoldAsItWas) {
  RecordingConnection* connection = Leg(true);
  connection->recordControl = false;  // no H.245 channel and no signalling channel to tunnel in
  connection->m_HoldState = OnRemoteHoldPassive;
  const int references = connection->GetRefCount();
  EXPECT_FALSE(connection->OnReceivedActReq());
  EXPECT_TRUE(trace.Contains("A Could not send TerminalCapabilitySet!")) << trace.Text();
  EXPECT_FALSE(trace.Contains("MasterSlaveDetermination on"));
  EXPECT_EQ(connection->m_HoldState, OnRemoteHoldPassive);
  EXPECT_EQ(connection->GetRefCount(), references) << "no hold timer started";
}

TEST_F(H450Test, ATransferRequestIsCarriedOutOrAnsweredWithAnErrorOnTheCallSignalling) {
  struct Case {
    const char* name;
    bool consultation;  // the phone has a connected second call
    int answer;         // the control layer's answer to the transfer
    std::vector<std::string> sentBack;
    const char* trace;
  } cases[] = {
      {"joined", true, 0, {}, "A 'CallTransfer' requested, transferingC "},
      {"refused by the control layer", true, 3, {"error 1008"}, "A Error at Transfer: Invalid argument"},
      {"naming nobody, without a second call", false, 0, {"error 1008"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.Clear();
    RecordingConnection* primary = Call(true);
    ServiceHub& primaryHub = Hub(calls.size() - 1);
    PhoneEnd& phone = *phones.emplace_back(std::make_unique<PhoneEnd>(*endpoint, *primary));
    RecordingConnection* consultation = nullptr;
    ServiceHub* consultationHub = nullptr;
    if (c.consultation) {
      consultation = Call(false, devices.back());
      consultation->SetConnectionState(H323Connection::EstablishedConnection);
      consultationHub = &Hub(calls.size() - 1);
      consultationHub->transferAnswer = c.answer;
    }
    const H4502_CTInitiateArg initiate = InitiateTo(c.consultation ? "203" : "");
    H323SignalPDU facility = InvokeIn(*primary, H4502Handler::CallTransferInitiate, &initiate);
    EXPECT_TRUE(primary->HandleSignalPDU(facility));
    EXPECT_EQ(phone.NextApdus(c.sentBack.empty() ? 300 : 5000), c.sentBack);
    if (c.consultation) {
      // The consultation call's leg asks for the primary call's far end.
      EXPECT_EQ(consultationHub->transfers, 1);
      EXPECT_EQ(consultationHub->transferTarget, hubs[hubs.size() - 2].first);
      EXPECT_TRUE(consultation->cleanups.empty());
      EXPECT_FALSE(consultation->m_bDelayedBlindTransfer);
    }
    if (c.trace) {
      EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
    }
    EXPECT_EQ(primaryHub.transfers, 0);
    EXPECT_TRUE(primary->cleanups.empty());
    EXPECT_FALSE(primary->m_bCleared);
  }
}

// The consultation call comes back with a reference of the caller's own: a clear of that call while
// the transfer is decided cannot delete it under the caller.
TEST_F(H450Test, TheTransfersConsultationCallComesBackCounted) {
  RecordingConnection* primary = Call(true);
  RecordingConnection* consultation = Call(false, devices.back());
  std::string token;
  EXPECT_EQ(endpoint->SetupTransfer(consultation->GetCallToken(), "", "", token, nullptr), primary)
      << "the other call of the device";
  primary->DecRef(__FILE__, __LINE__);
  const int before = consultation->GetRefCount();
  H323Connection* found = endpoint->SetupTransfer(primary->GetCallToken(), "", "", token, nullptr);
  ASSERT_EQ(found, consultation);
  EXPECT_EQ(consultation->GetRefCount(), before + 1);
  found->DecRef(__FILE__, __LINE__);
  EXPECT_EQ(consultation->GetRefCount(), before);
}

TEST_F(H450Test, ATransferNeedsAServerCallWithALegToTransferTo) {
  RecordingConnection* primary = Leg(true);
  auto* stranger = new H323Connection(*endpoint, 90, "ip:localhost/90");
  stranger->IncRef(__FILE__, __LINE__);
  EXPECT_FALSE(primary->OnReceivedCTRequest(*stranger));
  EXPECT_TRUE(trace.Contains("A invalid TransferredTo call!"));
  stranger->DecRef(__FILE__, __LINE__);
  RecordingConnection* consultation = Leg(false);
  consultation->SetConnectionState(H323Connection::EstablishedConnection);
  consultation->SetBaseCall(nullptr);
  EXPECT_FALSE(primary->OnReceivedCTRequest(*consultation));
  EXPECT_TRUE(trace.Contains("A invalid base call!"));
  EXPECT_TRUE(primary->cleanups.empty() && consultation->cleanups.empty());
}

TEST_F(H450Test, ATransferToARingingCallWaitsForItsAnswerAndItsTimerGivesUpBothCalls) {
  RecordingConnection* primary = Leg(true);
  RecordingConnection* first = Leg(false);
  Hub(calls.size() - 1);
  RecordingConnection* second = Leg(false);
  Hub(calls.size() - 1);
  for (size_t index : {1u, 2u}) ASSERT_EQ(CallOf(index)->SetCalledAddress(VkTCL::SAddressParams(L"203", true)), 0);
  const int references = primary->GetRefCount();
  const int firstReferences = first->GetRefCount();

  EXPECT_TRUE(primary->OnReceivedCTRequest(*first));
  EXPECT_TRUE(trace.Contains("A() consultation call not yet connected -> delay transfer!"));
  EXPECT_TRUE(primary->m_bDelayedBlindTransfer && first->m_bDelayedBlindTransfer);
  SH323Connection* partner = first->GetTransferredConnection();
  EXPECT_EQ(partner, primary);
  if (partner) partner->DecRef(__FILE__, __LINE__);
  EXPECT_EQ(primary->GetRefCount(), references + 2) << "the timer's run and the partner's link";

  // A second request for another ringing call unlinks the first one; the timer starts anew.
  primary->m_DelayedTransferWaitMs = 20;
  EXPECT_TRUE(primary->OnReceivedCTRequest(*second));
  EXPECT_FALSE(first->m_bDelayedBlindTransfer);
  partner = first->GetTransferredConnection();
  EXPECT_EQ(partner, nullptr);
  EXPECT_EQ(first->GetRefCount(), firstReferences);
  EXPECT_TRUE(second->m_bDelayedBlindTransfer);

  // Nobody answered in time: both calls of the transfer end, the first ringing call stays.
  ASSERT_TRUE(trace.WaitFor("A Timeout while 'blind' call transfer -> cancel call!"));
  // Its last steps let the leg go and hand the timer's reference to the endpoint.
  ASSERT_TRUE(WaitUntil([&] {
    SH323BaseCall* call = primary->GetBaseCall();
    if (call != nullptr) call->DecRef(__FILE__, __LINE__);
    return call == nullptr;
  }));
  SH323Connection* stillHeld = CallOf(0)->GetConnection();
  const int legReference = stillHeld != nullptr ? 1 : 0;
  if (stillHeld != nullptr) stillHeld->DecRef(__FILE__, __LINE__);
  ASSERT_TRUE(WaitUntil([&] { return primary->GetRefCount() == references - 1 + legReference; }));
  EXPECT_FALSE(second->m_bDelayedBlindTransfer);
  for (RecordingConnection* connection : {primary, second}) {
    EXPECT_EQ(connection->cleanups, std::vector<VkTCL::CallResult>{VkTCL::ResultCallCanceled});
    EXPECT_TRUE(connection->m_bCleared);
  }
  EXPECT_TRUE(first->cleanups.empty());
  EXPECT_FALSE(first->m_bCleared);
  EXPECT_EQ(primary->GetConnectionState(), H323Connection::NoConnectionActive);
}

TEST_F(H450Test, ATransferToACallWithoutANumberCancelsBothCalls) {
  RecordingConnection* primary = Leg(true);
  RecordingConnection* consultation = Leg(false);
  Hub(calls.size() - 1);  // nothing dialled yet
  consultation->SetConnectionState(H323Connection::AwaitingSignalConnect);
  EXPECT_TRUE(primary->OnReceivedCTRequest(*consultation));
  EXPECT_TRUE(trace.Contains("A() consultation call NOT available -> cancel connection!"));
  for (RecordingConnection* connection : {primary, consultation}) {
    EXPECT_EQ(connection->cleanups, std::vector<VkTCL::CallResult>{VkTCL::ResultCallCanceled});
    EXPECT_TRUE(connection->m_bCleared);
    EXPECT_FALSE(connection->m_bDelayedBlindTransfer);
  }
  EXPECT_EQ(primary->GetConnectionState(), H323Connection::NoConnectionActive);
}

}  // namespace
