// The Setup of an incoming H.323 call on a connection whose signalling transport a test holds the
// other end of: what goes back on the wire, which calls get a leg, the caller found at the gatekeeper,
// the peers worked around, the parties, media and number the control layer receives; the separate
// H.245 channel and the fast-start answers.
#include "FakeGatekeeper.h"
#include "H245TestMessages.h"
#include "IncomingLegSupport.h"
#include "LegTestSupport.h"

#include "asn/H225.h"
#include "asn/H245.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H323Transport.h"
#include "h323/H323TransportAddr.h"
#include "velklib/Admission.h"
#include "velklib/Socket.h"
#include "velklib/String.h"
#include "velklib/Thread.h"
#include "velklib/ThreadCreation.h"

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

using namespace ConnTest;
namespace Codec = VkTCL::CodecTypes;

namespace {


// The gatekeeper core's answers about callers.
class Gatekeeper : public PbxTest::FakeGatekeeper {
public:
  // Tells the connection whether the gatekeeper core is at its call limit. The refusal cases set
  // the flag after the connection exists, so the limit is met while the Setup is handled.
  bool CallLimitExceeded() override { return limitExceeded; }
  // Notes the alias asked for, then hands out the configured devices or the configured error. The
  // set belongs to the caller and receives one counted reference per device.
  int ResolveH323Alias(const std::wstring& alias, VkTCL::SDeviceSet* devices, int) override {
    resolvedAlias = alias;
    // An error leaves the caller's set untouched and no references are handed out, so an asker
    // that gets a nonzero result has nothing to release.
    if (resolveResult != 0) return resolveResult;
    for (VkTCL::SDevice* device : resolves) {
      // The reference goes to the asker along with the pointer. PickCallingDevice is tested
      // further down with devices counted in the same way: it gives back the references of the
      // devices it passes over.
      device->IncRef(__FILE__, __LINE__);
      devices->insert(device);
    }
    return 0;
  }
  bool limitExceeded = false;
  int resolveResult = 0;
  std::vector<VkTCL::SDevice*> resolves;
  std::wstring resolvedAlias;
};

// A connection asking the test's gatekeeper and store about its caller.
class SetupConnection : public RecordingConnection {
public:
  using RecordingConnection::RecordingConnection;
  using H323Connection::fastStartState;
  using H323Connection::remoteCapabilities;

  VkTCL::SGatekeeper* GetGatekeeperCore() const override { return gatekeeper; }
  bool HasGkServer() const override { return gkServer; }
  // Stands for the admission the gatekeeper would have on record for this call. An empty answer
  // means there is none, and the Setup is then refused before an alias is resolved.
  std::string FindAliasByCallId(const std::vector<unsigned char>& identifier, const std::vector<std::string>& numbers,
                                const Tools::SIpAddress&) override {
    askedIdentifier = identifier;
    askedNumbers = numbers;
    return alias;
  }
  // Gives the same answer for any alias and address, so a test that sees the flag unset on a leg
  // knows the peer was not recognised as one to ask about.
  bool FindDDiscEPByH323Alias(const std::string&, const Tools::SIpAddress&) override { return delayedDisconnect; }
  // Keeps the user id before it may throw, so a test can check who was asked about even when the
  // store fails. The exception has to be caught by the Setup handling: the fax test expects the
  // call to go on.
  int ReadUserFaxType(int userId) override {
    askedUser = userId;
    if (storeFails) throw std::runtime_error("store unreachable");
    return faxType;
  }

  // Null until Incoming() points it at the fixture's gatekeeper. That object outlives the handling
  // of the Setup, and the pointer is not counted.
  Gatekeeper* gatekeeper = nullptr;
  bool gkServer = true;
  // Matches the first source alias that Setup() writes, and is the name the refusal traces quote.
  std::string alias = "alice.h323";
  bool delayedDisconnect = false;
  int faxType = 0;
  bool storeFails = false;
  std::vector<unsigned char> askedIdentifier;
  std::vector<std::string> askedNumbers;
  int askedUser = 0;
};

using IncomingTest::Pbx;

// Encodes the channel proposal to the octets that one fastStart element carries. The encoding must
// be completed before the bytes are read, or the last partly filled octet could be missing.
std::vector<unsigned char> Encoded(const H245_OpenLogicalChannel& olc) {
  SPerStream stream;
  olc.Encode(stream);
  stream.CompleteEncoding();
  return std::vector<unsigned char>(stream.begin(), stream.end());
}

// A caller's proposal for our transmitting side: A-law to its media address 10.0.0.7:<port>.
std::vector<unsigned char> ReverseProposal(unsigned number, unsigned audioTag, unsigned short port) {
  H323ControlPDU pdu;
  H245_OpenLogicalChannel& olc = pdu.BuildOpenLogicalChannel(number);
  // The forward direction is declared empty, since in this form of proposal the media is described
  // by the reverse parameters alone. A real data type here would make it a proposal of what the
  // caller sends.
  olc.forwardLogicalChannelParameters.dataType.SetTag(H245_DataType::e_nullData, AsnDefaultTagClass);
  olc.forwardLogicalChannelParameters.multiplexParameters.SetTag(
      H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_none, AsnDefaultTagClass);
  olc.IncludeOptionalField(H245_OpenLogicalChannel::e_reverseLogicalChannelParameters);
  auto& reverse = olc.reverseLogicalChannelParameters;
  auto& audio = Pick<H245_AudioCapability>(reverse.dataType, H245_DataType::e_audioData);
  audio.SetTag(audioTag, AsnDefaultTagClass);
  // Setting the tag comes first because it creates the object the choice holds. The reference cast
  // throws if the chosen audio type does not hold a plain integer, so audioTag must be one of the
  // G.711 kind.
  dynamic_cast<SAsnInteger&>(audio.GetObject()) = 20;
  reverse.IncludeOptionalField(H245_OpenLogicalChannel_reverseLogicalChannelParameters::e_multiplexParameters);
  auto& h2250 = Pick<H245_H2250LogicalChannelParameters>(
      reverse.multiplexParameters,
      H245_OpenLogicalChannel_reverseLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters);
  h2250.sessionID = 1;
  h2250.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaChannel);
  SetIpAddress(h2250.mediaChannel, 7, port);
  h2250.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel);
  SetIpAddress(h2250.mediaControlChannel, 7, port + 1);
  return Encoded(olc);
}

// The caller's proposal of what it sends us.
std::vector<unsigned char> ForwardProposal(unsigned number, unsigned audioTag) {
  const H323ControlPDU pdu = OpenLogicalChannel(number, audioTag, 20, OlcControl::Unicast);
  return Encoded(OlcOf(pdu));
}

// Replaces whatever the list held: it is resized to the number of texts and each entry is written
// again. A test can thus cut the two aliases of Setup() down to one.
void SetAliases(H225_ArrayOf_AliasAddress& list, const std::vector<std::string>& texts) {
  list.SetSize(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) H323SetAliasAddress(texts[i], static_cast<H225_AliasAddress&>(list[i]));
}

// Fixes the alias type to an H.323 identifier instead of leaving the choice to
// H323SetAliasAddress. The tag must be set before the text, as it creates the string object that
// is then filled.
void SetH323Id(const std::string& text, H225_AliasAddress& alias) {
  alias.SetTag(H225_AliasAddress::e_h323_ID, AsnDefaultTagClass);
  alias.GetAsBmpString().SetValue(text);
}

// A thread object the tests make only to see its creation refused.
class IdleThread : public Tools::SThread {
public:
  // The owner deletes the object, so it can live on a test's stack. Should the thread be created
  // after all, Main returns at once.
  IdleThread() : Tools::SThread(1, OwnerDeletes, PriorityNormal) {}
  void Main() override {}
};

// Gives the Setup body inside the message itself, so changes made through it are what the
// connection later reads. The cast throws when the message is not a Setup.
H225_Setup_UUIE& BodyOf(H323SignalPDU& pdu) {
  return dynamic_cast<H225_Setup_UUIE&>(pdu.h323_uu_pdu.h323_message_body.GetObject());
}

// Joins a connection under test to a fake control layer, a fake gatekeeper and a real loopback
// socket. A test calls Incoming(), shapes the message from Setup(), hands it to OnRecvSigSetup()
// and then reads the wire through Next() and the control layer's side through pbx.hub. Each
// Incoming() replaces `peer`, so Next() reads from the newest connection.
class IncomingSetup : public LegFixture {
protected:
  void SetUp() override {
    // The base fixture goes first, because the endpoint used on the next line comes from it.
    LegFixture::SetUp();
    endpoint->SetTclEndpoint(&pbx);
    // alice's phone, registered from where the test's transport connects, with a user logged on.
    phone = new TclTest::FakeDevice(VkTCL::DeviceType::H323Client, Tools::SIpAddress(127, 0, 0, 1, 1720));
    phone->IncRef(__FILE__, __LINE__);
    phone->entityType_ = VkTCL::EntityType::Client;
    // A nonzero id means a user is logged on. It is also the id the fax lookup must ask about, and
    // the test of failures sets it to 0 to get a phone with nobody on it.
    phone->entityId_ = 20;
    VkTCL::SMediaChannelInfoList media;
    // A single A-law entry, so a slow-start call that falls back to the phone's media ends up with
    // a list of exactly one.
    media.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(127, 0, 0, 1, 6000), 6001, Codec::G711a, 20));
    phone->SetSupportedMIList(media);
    devices.push_back(phone);
    gatekeeper.resolves = {phone};
  }
  void TearDown() override {
    // The control layer's side lets go first, then legs still tied to their connections are
    // detached, and the base fixture cleans up last, when nothing of this fixture uses its
    // endpoint any more.
    pbx.Release();
    for (SetupConnection* connection : incoming)
      if (SH323BaseCall* call = connection->GetBaseCall()) {
        // GetBaseCall returned a counted reference, so the pointer stays valid through Detach even
        // if the connection drops its own, and it is given back right after.
        call->Detach();
        call->DecRef(__FILE__, __LINE__);
      }
    peer.reset();
    LegFixture::TearDown();
  }

  // A connection of the service type whose signalling transport the test's peer holds the other end of.
  SetupConnection* Incoming(int serviceType = SH323Endpoint::ServiceServer) {
    // The type is a setting of the endpoint, not of the connection, and stays there for later
    // calls. It is therefore written each time, before the new connection can look at it.
    endpoint->serviceType = serviceType;
    auto* mutex = new Tools::SRefMutex(this, __FILE__, __LINE__);
    auto* connection = new SetupConnection(*endpoint, 5, "ip:localhost/5", mutex);
    // Drops the creator's reference. From here on the mutex lives by the references that others,
    // such as the connection, hold on it.
    mutex->DecRef(__FILE__, __LINE__);
    // The count for the entry in `connections`. The entry in `incoming` is a plain pointer of the
    // exact type and carries no count of its own.
    connection->IncRef(__FILE__, __LINE__);
    EXPECT_TRUE(connection->Init());
    connections.push_back(connection);
    incoming.push_back(connection);
    connection->gatekeeper = &gatekeeper;

    Tools::STCPSocket listener;
    // Port 0 lets the system choose a free port, which GetPort() then gives to the connecting
    // side. Tests running side by side do not collide this way.
    EXPECT_TRUE(listener.Listen(Tools::SInAddr(127, 0, 0, 1), 5, 0));
    listener.SetReadTimeout(5000);
    peer = std::make_unique<H323TransportTCP>(nullptr);
    EXPECT_TRUE(peer->SetRemoteAddress("ip:127.0.0.1:" + std::to_string(listener.GetPort())));
    // One thread can play both ends: on a listening socket the system completes the TCP handshake
    // by itself, so Connect returns before Accept has been called.
    EXPECT_TRUE(peer->Connect());
    auto* accepted = new Tools::STCPSocket;
    EXPECT_TRUE(accepted->Accept(listener));
    auto* transport = new H323TransportTCP(endpoint);
    // The accepted socket is handed to the transport and the transport to the connection. The test
    // deletes neither of them.
    EXPECT_TRUE(transport->Open(accepted));
    connection->AttachSignalChannel(transport);
    return connection;
  }

  // A Setup from alice (201) to 300, as her phone builds it.
  H323SignalPDU Setup(SetupConnection& connection, bool canOverlapSend = false, bool sendingComplete = false,
                      const std::string& called = "300", const std::string& display = "") {
    // The calling number 201 goes into the Q.931 element here and again into the source aliases
    // below, so a test can take one away and see the other used. An empty `called` stands for a
    // caller that has dialled nothing yet.
    H323SignalPDU pdu;
    H225_Setup_UUIE& setup = pdu.BuildSetup(connection, 5, "201", called, display, canOverlapSend, false,
                                            sendingComplete, false);
    // Optional fields count as present only once they are included. Filling the list alone would
    // leave the aliases out of the message.
    setup.IncludeOptionalField(H225_Setup_UUIE::e_sourceAddress);
    SetAliases(setup.sourceAddress, {"alice.h323", "201"});
    return pdu;
  }

  // The next message the connection wrote, within the time.
  bool Next(H323SignalPDU& pdu, int milliseconds = 2000) {
    // The timeout is set on every call, because a short wait for silence must not carry over to a
    // later read. False covers both silence and a message that could not be read, and a test
    // expecting nothing waits the full time.
    peer->SetReadTimeout(milliseconds);
    return pdu.Read(*peer);
  }
  // Returns a borrowed pointer, or null when the connection has no leg. It is valid while the
  // connection holds the leg, so tests use it before pbx.Release() and do not keep it for the next
  // case.
  SH323BaseCall* LegOf(SetupConnection& connection) {
    SH323BaseCall* call = connection.GetBaseCall();
    if (call != nullptr) call->DecRef(__FILE__, __LINE__);  // the connection keeps its own
    return call;
  }

  // Its hub is null until a call has reached the control layer. Tests that run several calls
  // release it after each one, so that the counts of dials and media belong to one call.
  Pbx pbx;
  Gatekeeper gatekeeper;
  TclTest::FakeDevice* phone = nullptr;
  std::vector<SetupConnection*> incoming;
  std::unique_ptr<H323TransportTCP> peer;
};

}  // namespace

// ---- Calls refused before a leg exists ----------------------------------------------------------------

TEST_F(IncomingSetup, RefusedCallsGetNoLegAndOnlyTheCallLimitAndOverloadAnswerAtOnce) {
  // The reason is checked in two places. With a release cause it is read from the message on the
  // wire. With cause 0 and a reason, as for an alias not resolved, the wire stays silent and the
  // reason is already set on the connection. NoIndex means no reason is checked.
  struct Case {
    const char* name;
    std::function<void(SetupConnection&, H225_Setup_UUIE&)> prepare;
    const char* trace;
    unsigned releaseCause;  // 0: nothing on the wire
    unsigned reason;        // of the Release Complete written, or of the one the clear will write
  } cases[] = {
      {"supplementary service only",
       [](SetupConnection&, H225_Setup_UUIE& setup) {
         setup.conferenceGoal.SetTag(H225_Setup_UUIE_conferenceGoal::e_callIndependentSupplementaryService,
                                     AsnDefaultTagClass);
       },
       "A Rejecting received Setup including 'conferenceGoal = callIndependentSupplementaryService'", 0,
       SAsnChoice::NoIndex},
      {"call limit", [this](SetupConnection&, H225_Setup_UUIE&) { gatekeeper.limitExceeded = true; },
       "CallLimitExceeded - reject call", 34, 9},
      // Overload: switching equipment congestion, gateway resources.
      {"a thread could not be made just now",
       [](SetupConnection&, H225_Setup_UUIE&) {
         // IdleThread uses up the one refusal before the Setup is handled. The call is thus turned
         // away because a creation has just failed elsewhere, not because a thread of its own
         // could not be made.
         Tools::FailThreadCreationsForTest(1);
         IdleThread refused;
         EXPECT_FALSE(refused.HasThread());
       },
       "Server overloaded (threads cannot be made) - reject call", 42, 7},
      {"the server's door closed", [](SetupConnection&, H225_Setup_UUIE&) { Tools::SAdmission::Process().SetClosed(true); },
       "Server overloaded (the server is stopping) - reject call", 42, 7},
      {"no gatekeeper server", [](SetupConnection& c, H225_Setup_UUIE&) { c.gkServer = false; },
       "A No valid H.323 Gatekeeper server -> cannot resolve client at gatekeeper -> cleanup call!", 0,
       SAsnChoice::NoIndex},
      {"no admission with the identifier", [](SetupConnection& c, H225_Setup_UUIE&) { c.alias.clear(); },
       "A Cannot find H.323 alias for identifier '", 0, SAsnChoice::NoIndex},
      {"alias not resolved", [this](SetupConnection&, H225_Setup_UUIE&) { gatekeeper.resolveResult = 1; },
       "A Cannot resolve H.323 client (127.0.0.1) with alias \"alice.h323\" at gatekeeper! Error: ", 0, 5},
      {"alias without devices", [this](SetupConnection&, H225_Setup_UUIE&) { gatekeeper.resolves.clear(); },
       ", #devices: 0", 0, 5},
      {"device elsewhere",
       [this](SetupConnection&, H225_Setup_UUIE&) { phone->ip = Tools::SIpAddress(10, 1, 1, 1, 1720); },
       "A Cannot get H.323 device!", 0, SAsnChoice::NoIndex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the gatekeeper, the phone and settings that live outside the fixture, so
    // each starts from a working state. If the overload or the closed door were still in force,
    // the later cases would be refused for that and never reach their own reason.
    gatekeeper.limitExceeded = false;
    Tools::FailThreadCreationsForTest(0);
    Tools::SAdmission::Process().SetClosed(false);
    gatekeeper.resolveResult = 0;
    gatekeeper.resolves = {phone};
    phone->ip = Tools::SIpAddress(127, 0, 0, 1, 1720);
    SetupConnection& connection = *Incoming();
    H323SignalPDU pdu = Setup(connection);
    // Runs after the connection and the message are built, so a forced thread failure or a closed
    // door meets the handling of the Setup and not the preparation of the test.
    c.prepare(connection, BodyOf(pdu));
    trace.Clear();
    EXPECT_FALSE(connection.OnRecvSigSetup(pdu));
    EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
    EXPECT_EQ(LegOf(connection), nullptr);
    // The control layer must not have heard of the call at all: the refusal comes before it is
    // asked.
    EXPECT_EQ(pbx.hub, nullptr);
    H323SignalPDU answer;
    const bool answered = Next(answer, 300);
    EXPECT_EQ(answered, c.releaseCause != 0);
    if (answered) {
      EXPECT_EQ(answer.GetQ931().GetMessageType(), unsigned(Q931::ReleaseCompleteMsg));
      unsigned cause = 0;
      EXPECT_TRUE(answer.GetQ931().GetCause(cause));
      EXPECT_EQ(cause, c.releaseCause);
      const auto& body = dynamic_cast<const H225_ReleaseComplete_UUIE&>(answer.h323_uu_pdu.h323_message_body.GetObject());
      // The reason is optional in a Release Complete, so its presence is asserted before the tag
      // is read.
      ASSERT_TRUE(body.HasOptionalField(H225_ReleaseComplete_UUIE::e_reason));
      EXPECT_EQ(body.reason.GetTag(), c.reason);
      // The Release Complete went out: the clear of the connection sends no second one.
      connection.ClearConnection();
      EXPECT_FALSE(Next(answer, 200));
    } else if (c.reason != SAsnChoice::NoIndex) {
      EXPECT_EQ(connection.GetReleaseCompleteReason().GetTag(), c.reason);
    }
  }
  // The setting would outlast this test, so it is put back before others run.
  Tools::FailThreadCreationsForTest(0);
}

// Calls PickCallingDevice directly, so the address rules can be tried without a Setup for each
// combination.
TEST_F(IncomingSetup, TheCallerIsTheDeviceAtItsAddressAndTheAscomMayCallFromAnywhere) {
  SetupConnection& connection = *Incoming();
  auto device = [&](unsigned char last, unsigned short port) {
    auto* made = new TclTest::FakeDevice(VkTCL::DeviceType::H323Client, Tools::SIpAddress(10, 0, 0, last, port));
    made->IncRef(__FILE__, __LINE__);
    devices.push_back(made);
    return made;
  };
  // a and a2 have the same address and port, b differs from a by its port and c by its address.
  // Each case differs from its neighbours in just one of these points.
  TclTest::FakeDevice* a = device(1, 1720);
  TclTest::FakeDevice* b = device(1, 1721);
  TclTest::FakeDevice* c = device(2, 1720);
  TclTest::FakeDevice* a2 = device(1, 1720);
  // A single device needs only the right address, and with anyAddress not even that. Several
  // devices must match address and port, whatever anyAddress says: for a on 1720 and b on 1721, a
  // source port of 0 fits neither and the result is null. When two match, as a and a2 do, the
  // later one wins.
  struct Case {
    const char* name;
    std::vector<TclTest::FakeDevice*> resolved;
    Tools::SIpAddress source;
    bool anyAddress;
    TclTest::FakeDevice* chosen;
  } cases[] = {
      {"one device, same address, other port", {a}, Tools::SIpAddress(10, 0, 0, 1, 0), false, a},
      {"one device elsewhere", {c}, Tools::SIpAddress(10, 0, 0, 1, 1720), false, nullptr},
      {"one device elsewhere, any address", {c}, Tools::SIpAddress(10, 0, 0, 1, 1720), true, c},
      {"several: address and port", {a, b, c}, Tools::SIpAddress(10, 0, 0, 1, 1721), false, b},
      {"several: the port decides", {a, b}, Tools::SIpAddress(10, 0, 0, 1, 0), true, nullptr},
      {"several matching: the last", {a, a2}, Tools::SIpAddress(10, 0, 0, 1, 1720), false, a2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<VkTCL::SDevice*> resolved;
    for (TclTest::FakeDevice* d : k.resolved) {
      d->IncRef(__FILE__, __LINE__);  // the references the resolution handed out
      resolved.push_back(d);
    }
    VkTCL::SDevice* chosen = connection.PickCallingDevice(resolved, k.source, "alice.h323", k.anyAddress);
    EXPECT_EQ(chosen, k.chosen);
    // Only the chosen device keeps the reference it came with.
    if (chosen != nullptr) chosen->DecRef(__FILE__, __LINE__);
  }
}

// ---- The first answer, the peers worked around ------------------------------------------------------------

TEST_F(IncomingSetup, TheFirstAnswerFollowsOverlapAndServiceType) {
  // Overlap needs a caller that can send more digits and has not marked the number complete. The
  // first row meets both conditions and gets a Setup Acknowledge with no dial. The second is
  // marked complete, so the empty number is dialled at once and nothing is written. In the gateway
  // rows a Call Proceeding goes out before the dial.
  struct Case {
    int service;
    bool canOverlapSend, sendingComplete;
    int answer;  // the message type written, -1 none
    bool overlapSending;
    int dials;   // with no called number at all
  } cases[] = {
      {SH323Endpoint::ServiceServer, true, false, Q931::SetupAckMsg, true, 0},
      {SH323Endpoint::ServiceServer, true, true, -1, false, 1},
      {SH323Endpoint::ServiceServer, false, false, -1, false, 1},
      {SH323Endpoint::ServiceGateway, false, false, Q931::CallProceedingMsg, false, 1},
      {SH323Endpoint::ServiceGateway, true, true, Q931::CallProceedingMsg, false, 1},
      {SH323Endpoint::ServiceLinkManager, true, false, Q931::SetupAckMsg, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.service) + (c.canOverlapSend ? " overlap" : "") + (c.sendingComplete ? " complete" : ""));
    SetupConnection& connection = *Incoming(c.service);
    H323SignalPDU pdu = Setup(connection, c.canOverlapSend, c.sendingComplete, "");
    trace.Clear();
    ASSERT_TRUE(connection.OnRecvSigSetup(pdu)) << trace.Text();
    H323SignalPDU answer;
    const bool answered = Next(answer, 300);
    // Silence is turned into -1, so rows with and without an answer share one comparison and a
    // failure shows which message came.
    EXPECT_EQ(answered ? int(answer.GetQ931().GetMessageType()) : -1, c.answer);
    EXPECT_EQ(connection.m_bOverlapSending, c.overlapSending);
    EXPECT_EQ(connection.m_bCallProceedingSent, c.answer == Q931::CallProceedingMsg);
    ASSERT_NE(pbx.hub, nullptr);
    ASSERT_EQ(int(pbx.hub->dials.size()), c.dials);
    if (c.dials == 1) {
      // With no called number a dial is still made, carrying an empty address marked complete. The
      // control layer learns in this way that no more digits will follow.
      EXPECT_TRUE(pbx.hub->dials[0].GetAddress().empty());
      EXPECT_EQ(pbx.hub->dials[0].GetComplete(), !c.overlapSending);
    } else {
      EXPECT_TRUE(trace.Contains(" Not sending VkTCL Dial(). No destination found (overlapped sending=true)."));
    }
    SH323BaseCall* call = LegOf(connection);
    ASSERT_NE(call, nullptr);
    EXPECT_TRUE(call->IsIncoming);
    // The caller is matched to a registered phone on the server type only. Gateway and link
    // manager calls get a leg without a device.
    EXPECT_EQ(call->GetDevice(), c.service == SH323Endpoint::ServiceServer ? phone : nullptr);
    pbx.Release();
  }
}

TEST_F(IncomingSetup, KnownVendorsAreWorkedAroundOnlyOnAServerWithOverlap) {
  // A workaround changes the dialling too. With overlap, Ascom and the innovaphones get their
  // empty number dialled at once, through relComp or delayedDisconnect. XCAPI has neither flag
  // set, so its count of dials stays 0. Without overlap no flag is set, and the one dial is the
  // ordinary one.
  struct Case {
    const char* name;
    unsigned manufacturer;
    const char* product;
    bool overlap;
    bool preventUII, preventLateDisconnect, relComp, delayedDisconnect;
    const char* trace;
  } cases[] = {
      {"innovaphone", 0x81, "IP 200", true, true, false, false, true,
       "A Setup from innovaphone -> prevent forwarding UII messages until Connect is received!"},
      {"innovaphone IP21", 0x81, "innovaphone 21 v9", true, true, false, false, true, "A Setup from innovaphone IP21"},
      {"XCAPI", 0x810A, "", true, false, true, false, false, "A Setup from TE-Systems XCAPI -> prevent late disconnect!"},
      {"Ascom", 0x8100, "", true, false, false, true, false, "A Setup from Ascom IPBS1 -> use delayed disconnect!"},
      {"innovaphone without overlap", 0x81, "", false, false, false, false, false, ""},
      {"Ascom without overlap", 0x8100, "", false, false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupConnection& connection = *Incoming();
    connection.delayedDisconnect = true;  // the gatekeeper server's record, asked only for innovaphones
    H323SignalPDU pdu = Setup(connection, c.overlap, false, "", "201");
    H225_VendorIdentifier& vendor = BodyOf(pdu).sourceInfo.vendor;
    BodyOf(pdu).sourceInfo.IncludeOptionalField(H225_EndpointType::e_vendor);
    vendor.vendor.t35CountryCode = 4;
    vendor.vendor.t35Extension = 0;
    vendor.vendor.manufacturerCode = c.manufacturer;
    if (*c.product != '\0') {
      // The product text goes in without a closing zero. It tells two devices of one manufacturer
      // apart: both innovaphone rows use code 0x81, and only the product leads to the IP21 trace.
      vendor.IncludeOptionalField(H225_VendorIdentifier::e_productId);
      vendor.productId.SetValue(std::vector<unsigned char>(c.product, c.product + std::strlen(c.product)));
    }
    trace.Clear();
    ASSERT_TRUE(connection.OnRecvSigSetup(pdu)) << trace.Text();
    EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
    EXPECT_EQ(connection.m_bPreventUIIForwarding, c.preventUII);
    EXPECT_EQ(connection.m_bPreventLateDisconnect, c.preventLateDisconnect);
    SH323BaseCall* call = LegOf(connection);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->IsRelCompWorkaround, c.relComp);
    EXPECT_EQ(call->IsDelayedDisconnect, c.delayedDisconnect);
    // Those peers get the empty number at once even while overlap receiving holds others back.
    EXPECT_EQ(pbx.hub->dials.size(), !c.overlap || c.relComp || c.delayedDisconnect ? 1u : 0u);
    pbx.Release();
  }
}

// ---- Parties, media, number --------------------------------------------------------------------------------

TEST_F(IncomingSetup, ThePartiesReachTheLegInOrderBeforeTheNumber) {
  // A gateway leg has no device behind it, so the parties checked here can come from the message
  // alone.
  SetupConnection& connection = *Incoming(SH323Endpoint::ServiceGateway);
  H323SignalPDU pdu = Setup(connection, false, false, "", "Alice");
  H225_Setup_UUIE& setup = BodyOf(pdu);
  setup.IncludeOptionalField(H225_Setup_UUIE::e_presentationIndicator);
  setup.presentationIndicator.SetTag(H225_PresentationIndicator::e_presentationRestricted, AsnDefaultTagClass);
  setup.IncludeOptionalField(H225_Setup_UUIE::e_destinationAddress);
  // The called element is empty, so the number has to be found here. The entry that is a name
  // becomes m_DestAlias, and the one made of digits is what gets dialled.
  SetAliases(setup.destinationAddress, {"gw.trunk", "300"});
  setup.IncludeOptionalField(H225_Setup_UUIE::e_additionalSourceAddresses);
  // The redirecting party is put together from two entries: the number from the first, the name
  // from the second. The name is written with a fixed alias type so that it cannot be taken for a
  // number.
  setup.additionalSourceAddresses.SetSize(2);
  H323SetAliasAddress("555", static_cast<H225_ExtendedAliasAddress&>(setup.additionalSourceAddresses[0]).address);
  SetH323Id("Bob", static_cast<H225_ExtendedAliasAddress&>(setup.additionalSourceAddresses[1]).address);
  ASSERT_TRUE(connection.OnRecvSigSetup(pdu)) << trace.Text();

  SH323BaseCall* call = LegOf(connection);
  ASSERT_NE(call, nullptr);
  VkTCL::SAddressParams own, redirecting;
  // Zero means the address was filled in. It is asserted, because the checks that follow would
  // otherwise compare an untouched object.
  ASSERT_EQ(call->GetOwnAddress(own), 0);
  EXPECT_EQ(own.GetAddress(), L"201");
  EXPECT_EQ(own.GetName(), L"Alice");
  EXPECT_TRUE(own.IsPresRestricted());
  ASSERT_EQ(call->GetRedirAddress(redirecting), 0);
  EXPECT_EQ(redirecting.GetAddress(), L"555");
  EXPECT_EQ(redirecting.GetName(), L"Bob");
  EXPECT_EQ(connection.m_DestAlias, "gw.trunk");
  ASSERT_EQ(pbx.hub->dials.size(), 1u);
  EXPECT_EQ(pbx.hub->dials[0].GetAddress(), L"300");
  EXPECT_TRUE(pbx.hub->dials[0].GetComplete());
  EXPECT_EQ(connection.GetRemoteDisplayName(), "Alice");
}

TEST_F(IncomingSetup, TheCallingNumberFallsBackToTheQ931ElementAndANameMustDifferFromIt) {
  // In the second row the aliases hold no number, so 201 has to come from the calling element that
  // Setup() always writes. In the third the display text equals the number, and the leg gets an
  // empty name rather than the number twice.
  struct Case {
    const char* name;
    std::vector<std::string> sourceAliases;
    const char* display;
    const wchar_t* address;
    const wchar_t* nameSeen;
  } cases[] = {
      {"alias", {"alice.h323", "201"}, "Alice", L"201", L"Alice"},
      {"element", {"alice.h323"}, "Alice", L"201", L"Alice"},
      {"display repeats the number", {"201"}, "201", L"201", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupConnection& connection = *Incoming(SH323Endpoint::ServiceGateway);
    H323SignalPDU pdu = Setup(connection, false, false, "300", c.display);
    // Overwrites the two aliases Setup() put in. The Q.931 element keeps its 201, which is what
    // the fallback is measured against.
    SetAliases(BodyOf(pdu).sourceAddress, c.sourceAliases);
    ASSERT_TRUE(connection.OnRecvSigSetup(pdu)) << trace.Text();
    VkTCL::SAddressParams own;
    ASSERT_EQ(LegOf(connection)->GetOwnAddress(own), 0);
    EXPECT_EQ(own.GetAddress(), c.address);
    EXPECT_EQ(own.GetName(), c.nameSeen);
    pbx.Release();
  }
}

TEST_F(IncomingSetup, FastStartProposalsBecomeTheLegsMediaAndUndecodableOnesAreSkipped) {
  struct Case {
    const char* name;
    bool fastStartSetting;
    const char* product;  // of the caller's vendor
    size_t channels;
    const char* trace;
    bool refusalTraced;  // the proposal of a codec the server lacks
  } cases[] = {
      {"taken", true, "", 2, "A Accepted 2 fast start channels.", true},
      {"setting off", false, "", 0, "A Setup has fast start entries but fast start is disabled!", false},
      {"adapter that mishandles it", true, "HiNet LP 2100", 0,
       "A Setup from Siemens LP 2100 (1.0) -> prevent using fast start!", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written for every case before the connection is made, since the endpoint keeps the setting
    // of the case before.
    endpoint->useFastStart = c.fastStartSetting;
    SetupConnection& connection = *Incoming();
    H323SignalPDU pdu = Setup(connection);
    H225_Setup_UUIE& setup = BodyOf(pdu);
    setup.IncludeOptionalField(H225_Setup_UUIE::e_fastStart);
    // Ten elements that do not decode stand in front of the real ones. Of the 13 in all, proposals
    // 1 and 2 are taken and 3 is refused for its codec, so the trace says 2: a bad element neither
    // stops the search nor counts as a channel.
    std::vector<std::vector<unsigned char>> elements(10, std::vector<unsigned char>{0xFF, 0x13, 0x00});
    elements.push_back(ForwardProposal(1, H245_AudioCapability::e_g711Alaw64k));
    elements.push_back(ReverseProposal(2, H245_AudioCapability::e_g711Alaw64k, 7000));
    // G.722: not one of the server's codecs
    elements.push_back(ForwardProposal(3, H245_AudioCapability::e_g722_64k));
    setup.fastStart.SetSize(elements.size());
    // The list must have its full size before the elements are written, as each one is filled in
    // place.
    for (size_t i = 0; i < elements.size(); ++i) static_cast<SAsnOctetString&>(setup.fastStart[i]).SetValue(elements[i]);
    if (*c.product != '\0') {
      auto& vendor = setup.sourceInfo.vendor;
      setup.sourceInfo.IncludeOptionalField(H225_EndpointType::e_vendor);
      vendor.IncludeOptionalField(H225_VendorIdentifier::e_productId);
      // Here the terminating zero is part of the identifier, as in the version below. The expected
      // trace shows the plain texts followed by more words, so the zeros must not end up in it.
      std::vector<unsigned char> id(c.product, c.product + std::strlen(c.product) + 1);
      vendor.productId.SetValue(id);
      vendor.IncludeOptionalField(H225_VendorIdentifier::e_versionId);
      vendor.versionId.SetValue(std::vector<unsigned char>{'1', '.', '0', 0});
    }
    // An H.245 address with fast start starts no channel.
    setup.IncludeOptionalField(H225_Setup_UUIE::e_h245Address);
    H323TransportAddr::SetIpAddress(setup.h245Address, Tools::SInAddr(127, 0, 0, 1), 1);
    trace.Clear();
    ASSERT_TRUE(connection.OnRecvSigSetup(pdu)) << trace.Text();
    EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
    EXPECT_EQ(trace.Contains("A Not taking fast start proposal 3 (audioData): unknown data type (cause 4)"),
              c.refusalTraced)
        << trace.Text();
    EXPECT_EQ(connection.fastStartChannels.size(), c.channels);
    SH323BaseCall* call = LegOf(connection);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->UsesFastStart, c.channels > 0);
    if (c.channels > 0) {
      // Channels are opened but the caller has not been answered yet: the state says that a
      // fast-start response is still due.
      EXPECT_EQ(connection.fastStartState, H323Connection::FastStartResponse);
      // The caller's receive address is what our side sends to.
      ASSERT_EQ(pbx.hub->mediaInfos.size(), 1u);
      ASSERT_EQ(pbx.hub->mediaInfos[0].Size(), 1u);
      EXPECT_EQ(pbx.hub->mediaInfos[0][0].address, Tools::SIpAddress(10, 0, 0, 7, 7000));
      EXPECT_EQ(pbx.hub->mediaInfos[0][0].codec, Codec::G711a);
      EXPECT_FALSE(connection.m_bEarlyH245);
    } else {
      // Slow start: the phone's default media.
      EXPECT_TRUE(pbx.hub->mediaInfos.empty());
      VkTCL::SMediaChannelInfoList own;
      EXPECT_EQ(call->GetMCIList(own), 0);
      // This is the phone's single supported entry from SetUp, taken over because no proposal
      // supplied any media.
      EXPECT_EQ(connection.m_LocalMediaInfoList.Size(), 1u);
      EXPECT_TRUE(connection.m_bEarlyH245);
      EXPECT_TRUE(trace.Contains(" Found H.245 address in Setup. H.245 control channel will be started later."));
    }
    pbx.Release();
  }
}

TEST_F(IncomingSetup, AFaxUserWithoutAT38ProposalGoesSlowStartWithoutTunnelling) {
  // Only fax type 2 that was actually read causes the switch. The last row has type 2 configured
  // as well, but the store throws first, and the call then goes on like one of an ordinary user.
  struct Case {
    const char* name;
    int faxType;
    bool storeFails;
    bool switching;
  } cases[] = {{"fax type 2", 2, false, true}, {"other fax type", 1, false, false}, {"store down", 2, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupConnection& connection = *Incoming();
    connection.faxType = c.faxType;
    connection.storeFails = c.storeFails;
    H323SignalPDU pdu = Setup(connection);
    H225_Setup_UUIE& setup = BodyOf(pdu);
    setup.IncludeOptionalField(H225_Setup_UUIE::e_fastStart);
    setup.fastStart.SetSize(1);
    // The one proposal is A-law, which would be taken for a normal user. Its absence from the
    // channels therefore shows the switch at work and not an unusable proposal.
    static_cast<SAsnOctetString&>(setup.fastStart[0]).SetValue(ReverseProposal(2, H245_AudioCapability::e_g711Alaw64k, 7000));
    trace.Clear();
    ASSERT_TRUE(connection.OnRecvSigSetup(pdu)) << trace.Text();
    // The id is that of the user logged on at the phone found for the caller, so the lookup
    // depends on the device having been picked first.
    EXPECT_EQ(connection.askedUser, 20);
    EXPECT_EQ(connection.IsDoingT38StreamSwitch, c.switching);
    // The switch turns off tunnelling together with fast start, while the other rows keep both.
    EXPECT_EQ(connection.IsH245Tunnelling(), !c.switching);
    EXPECT_EQ(connection.fastStartState,
              c.switching ? H323Connection::FastStartDisabled : H323Connection::FastStartResponse);
    EXPECT_EQ(connection.fastStartChannels.empty(), c.switching);
    EXPECT_EQ(LegOf(connection)->UsesFastStart, !c.switching);
    EXPECT_EQ(pbx.hub->mediaInfos.size(), c.switching ? 0u : 1u);
    EXPECT_EQ(trace.Contains(" failed to retrieve user from CDS: store unreachable"), c.storeFails);
    pbx.Release();
  }
}

// Unlike the refusals above, these calls have got far enough for a cleanup with a result, and the
// comparison with a list of one entry catches a missing cleanup as well as a second one.
TEST_F(IncomingSetup, FailuresAfterTheLegExistsEndItOnce) {
  struct Case {
    const char* name;
    std::function<void(SetupConnection&)> prepare;
    const char* trace;
  } cases[] = {
      {"control layer refuses the call", [this](SetupConnection&) { pbx.refuse = 1; }, " Error at IncomingCall! Error: "},
      {"nobody logged on", [this](SetupConnection&) { phone->entityId_ = 0; }, " no registered device available!!"},
      {"device media not mappable",
       [this](SetupConnection&) {
         // An undefined codec has no H.323 capability to map to. The loop does not put the phone's
         // media back, so this case has to stay the last one.
         VkTCL::SMediaChannelInfoList bad;
         bad.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(127, 0, 0, 1, 6000), 6001, Codec::Undefined, 20));
         phone->SetSupportedMIList(bad);
       },
       " to H.323 capabilities -> Cleanup connection!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the first two cases change. Without it the refusal or the empty phone would hide
    // the failure the next case is about.
    pbx.refuse = 0;
    phone->entityId_ = 20;
    SetupConnection& connection = *Incoming();
    c.prepare(connection);
    H323SignalPDU pdu = Setup(connection);
    trace.Clear();
    EXPECT_FALSE(connection.OnRecvSigSetup(pdu));
    EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
    EXPECT_EQ(connection.cleanups, std::vector<VkTCL::CallResult>{VkTCL::ResultFailure});
    // The hub may be missing, depending on how far the call got. Where there is one, no number may
    // have been dialled on it.
    if (pbx.hub != nullptr) {
      EXPECT_TRUE(pbx.hub->dials.empty());
    }
    pbx.Release();
  }
}

// ---- The separate H.245 channel and fast-start answers ------------------------------------------------------

TEST_F(IncomingSetup, AnH245ChannelIsConnectedOnlyWhenNeeded) {
  // Nothing accepts on this socket. The system completes the handshake for a listening port, which
  // is enough for the connection's side to count as connected.
  Tools::STCPSocket h245;
  ASSERT_TRUE(h245.Listen(Tools::SInAddr(127, 0, 0, 1), 5, 0));
  // `started` is the return value and `channel` tells whether a separate connection exists. They
  // differ in the tunnelled row: the call succeeds although no channel is opened, because H.245
  // travels in the call signalling.
  struct Case {
    const char* name;
    bool leg, tunnelling, ip, listening;
    bool started, channel;
    const char* trace;
  } cases[] = {
      {"not IPv4", true, false, false, true, false, false, " Connect of H245 failed: Unsupported transport"},
      {"no leg", false, false, true, true, false, false, " Base call pointer is zero!"},
      {"tunnelled", true, true, true, true, true, false, " H.245 Tunneling: 1"},
      {"connected", true, false, true, true, true, true, " H.245 Tunneling: 0"},
      {"nobody listens", true, false, true, false, false, false, " Connect of H245 failed: "},
  };
  unsigned reference = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // NewConnection gives a bare connection without a base call, and needs a call reference of its
    // own. Leg() supplies the connection together with its leg.
    RecordingConnection* connection = c.leg ? Leg(true) : NewConnection(reference++);
    connection->SetH245Tunnelling(c.tunnelling);
    H225_TransportAddress address(0, AsnUniversal);
    if (c.ip) {
      // The listening rows use the port the system chose. The other one uses port 1, where the
      // test expects no listener and the connect has to fail.
      H323TransportAddr::SetIpAddress(address, Tools::SInAddr(127, 0, 0, 1), c.listening ? h245.GetPort() : 1);
    } else {
      address.SetTag(H225_TransportAddress::e_ip6Address, AsnDefaultTagClass);
    }
    trace.Clear();
    EXPECT_EQ(connection->StartCtrlChannel(address), c.started) << trace.Text();
    EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
    EXPECT_EQ(connection->GetSeparateControlChannel() != nullptr, c.channel);
    if (c.channel) {
      // An open channel stays the one in use.
      EXPECT_TRUE(connection->StartCtrlChannel(address));
      // Closes the channel at the end of the case, while the listener of this test is still there.
      connection->GetSeparateControlChannel()->Close();
    }
  }
}

TEST_F(IncomingSetup, AFurtherFastStartAnswerKeepsTheChannelsAndMapsTheFarSidesMedia) {
  RecordingConnection* connection = Leg(false);
  H323Capability* aLaw = connection->GetLocalCapabilities().FindCapability6(H323Capability::Audio, 1);
  ASSERT_NE(aLaw, nullptr);
  auto* tx = new FakeChannel(*connection, *aLaw, H323Channel::IsTransmitter, 1, 20, Tools::SIpAddress(10, 0, 0, 5, 4000));
  auto* rx = new FakeChannel(*connection, *aLaw, H323Channel::IsReceiver, 1, 20);
  // The flag of a channel number tells which side opened the channel: false for ours, true for the
  // far side. It keeps the two number ranges apart.
  tx->SetNumber(H323ChannelNumber(1, false));
  rx->SetNumber(H323ChannelNumber(2, true));
  connection->GetLogicalChannels()->AddChannel(*tx);
  connection->GetLogicalChannels()->AddChannel(*rx);
  // Cleared by hand, so that a later true can only have been set by the handling under test.
  CallOf(0)->UsesFastStart = false;

  // A 56k A-law proposal matches no local capability: no channel takes new addresses.
  H225_ArrayOf_SAsnOctetString answer(0, AsnUniversal);
  answer.SetSize(1);
  static_cast<SAsnOctetString&>(answer[0]).SetValue(ReverseProposal(9, H245_AudioCapability::e_g711Alaw56k, 8000));
  // Without proposals of ours waiting, an answer before any was acknowledged goes to the stack's
  // handling, which takes it.
  EXPECT_TRUE(connection->HandleFastStartAcknowledge(answer)) << trace.Text();
  EXPECT_FALSE(trace.Contains(" Check fast start channels again!"));
  // Turns the same answer into a further one. Handled before this state it went to the stack, now
  // it takes the path that looks at the existing channels again.
  connection->SetFastStartState(H323Connection::FastStartAcknowledged);
  // The first handling may have set the flag, so it is cleared again before the second.
  CallOf(0)->UsesFastStart = false;
  const Tools::SIpAddress before = tx->GetMediaAddress();
  trace.Clear();
  EXPECT_TRUE(connection->HandleFastStartAcknowledge(answer)) << trace.Text();
  EXPECT_TRUE(trace.Contains(" Check fast start channels again!"));
  // Still the two channels added above: the proposal in the answer neither opened a new one nor
  // replaced one.
  EXPECT_EQ(connection->GetLogicalChannels()->GetSize(), 2u);
  EXPECT_EQ(tx->GetMediaAddress(), before);
  // The address comes from the existing transmitting channel and not from the answer, which
  // offered port 8000.
  EXPECT_EQ(connection->m_MediaChannelInfoB.address, Tools::SIpAddress(10, 0, 0, 5, 4000));
  EXPECT_TRUE(CallOf(0)->UsesFastStart);

  // A second transmitting channel is not mapped over the first; the leg's flag stays.
  auto* tx2 = new FakeChannel(*connection, *aLaw, H323Channel::IsTransmitter, 1, 20, Tools::SIpAddress(10, 0, 0, 6, 4100));
  tx2->SetNumber(H323ChannelNumber(3, false));
  connection->GetLogicalChannels()->AddChannel(*tx2);
  CallOf(0)->UsesFastStart = false;
  // The test does not assume in which order the channels are stored. It searches the list from the
  // front for the first transmitter, since the mapping is expected to keep that one.
  H323Channel* first = nullptr;
  for (size_t i = 0; first == nullptr && i < connection->GetLogicalChannels()->GetSize(); ++i) {
    H323Channel* channel = connection->GetLogicalChannels()->GetChannelAt(i);
    if (channel->GetDirection() == H323Channel::IsTransmitter) first = channel;
  }
  ASSERT_NE(first, nullptr);
  trace.Clear();
  EXPECT_TRUE(connection->HandleFastStartAcknowledge(answer));
  EXPECT_TRUE(trace.Contains(" Already mapped media info of logical channel!"));
  // The first transmitter's address stays and the second is only traced as already mapped. In that
  // case the leg's flag is not set, unlike in the run with a single transmitter.
  EXPECT_EQ(connection->m_MediaChannelInfoB.address, first->GetMediaAddress());
  EXPECT_FALSE(CallOf(0)->UsesFastStart);

}
