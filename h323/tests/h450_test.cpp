// Supplementary services: the APDU builders and the dispatcher's routing on a connection of its own,
// then hold, transfer and names between endpoints on loopback addresses, each call's test connection
// handing received H.450 content to its dispatcher and deciding hold, retrieve and transfer requests
// as the integration layer does.
#include "CommandRun.h"
#include "H323TestSupport.h"
#include "FreePort.h"
#include "asn/H4502.h"
#include "asn/H4508.h"
#include "h323/H323Capability.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Listener.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "h323/H450Services.h"
#include "h323/H450xDispatcher.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using H323Test::H323Traced;
using H323Test::Octets;
using Clock = std::chrono::steady_clock;

ThreadTest::TestProcess* g_process = nullptr;
const auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process));


template <class T>
T& Choose(SAsnChoice& choice, unsigned index) {
  choice.SetTag(index, AsnContextSpecific);
  return static_cast<T&>(choice.GetObject());
}

bool Eventually(const std::function<bool()>& condition) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The ROS APDUs of a PDU as lines: "invoke <opcode> id=<id>", "result id=<id>", "error id=<id>
// code=<code>", "reject id=<id> problem=<kind>/<value>"; undecodable entries as "undecodable".
std::vector<std::string> DescribeApdus(const H323SignalPDU& pdu, std::map<unsigned, Octets>* results = nullptr,
                                       std::map<unsigned, Octets>* arguments = nullptr) {
  std::vector<std::string> lines;
  const auto& entries = pdu.h323_uu_pdu.h4501SupplementaryService;
  for (size_t i = 0; i < entries.GetSize(); ++i) {
    H4501_SupplementaryService service(16, AsnUniversal);
    if (!static_cast<const SAsnOctetString&>(entries[i]).DecodeSubType(service) ||
        service.serviceApdu.GetObjectPtr() == nullptr) {
      lines.push_back("undecodable");
      continue;
    }
    const auto& ros = static_cast<const H4501_ArrayOf_ROS&>(service.serviceApdu.GetObject());
    for (size_t j = 0; j < ros.GetSize(); ++j) {
      const auto& apdu = static_cast<const X880_ROS&>(ros[j]);
      std::ostringstream line;
      switch (apdu.GetTag()) {
        case X880_ROS::e_invoke: {
          const auto& invoke = static_cast<const X880_Invoke&>(apdu.GetObject());
          line << "invoke " << invoke.opcode.GetAsInteger().GetSignedValue() << " id=" << invoke.invokeId.GetValue();
          if (arguments && invoke.HasOptionalField(X880_Invoke::e_argument))
            (*arguments)[invoke.invokeId.GetValue()] = invoke.argument.GetValue();
          break;
        }
        case X880_ROS::e_returnResult: {
          const auto& result = static_cast<const X880_ReturnResult&>(apdu.GetObject());
          line << "result id=" << result.invokeId.GetValue();
          if (results && result.HasOptionalField(X880_ReturnResult::e_result))
            (*results)[result.invokeId.GetValue()] = result.result.result.GetValue();
          break;
        }
        case X880_ROS::e_returnError: {
          const auto& error = static_cast<const X880_ReturnError&>(apdu.GetObject());
          line << "error id=" << error.invokeId.GetValue() << " code=" << error.errorCode.GetAsInteger().GetSignedValue();
          break;
        }
        case X880_ROS::e_reject: {
          const auto& reject = static_cast<const X880_Reject&>(apdu.GetObject());
          line << "reject id=" << reject.invokeId.GetValue() << " problem=" << reject.problem.GetTag() << "/"
               << static_cast<const SAsnInteger&>(reject.problem.GetObject()).GetSignedValue();
          break;
        }
      }
      lines.push_back(line.str());
    }
  }
  return lines;
}

// ---- The builders and the dispatcher on a connection without a signalling channel -------------------

struct Routed {
  std::vector<std::string> lines;
};

// Records the invokes a code reaches; answers as the test says.
class RecordingHandler : public H450xHandler {
public:
  RecordingHandler(H323Connection& connection, H450xDispatcher& dispatcher, Routed& routed, int opcode, bool answer)
      : H450xHandler(connection, dispatcher), routed(routed), answer(answer) {
    dispatcher.AddOpcodeHandler(opcode, this);
  }
  bool OnReceivedInvoke(int opcode, unsigned invokeId, int linkedId, const SAsnOctetString* argument) override {
    routed.lines.push_back("invoke " + std::to_string(opcode) + " id=" + std::to_string(invokeId) +
                           " linked=" + std::to_string(linkedId) + (argument ? " arg" : ""));
    return answer;
  }
  bool OnReceivedReturnResult(const X880_ReturnResult& result) override {
    routed.lines.push_back("result id=" + std::to_string(result.invokeId.GetValue()));
    return true;
  }
  bool OnReceivedReturnError(int code, const X880_ReturnError&) override {
    routed.lines.push_back("error " + std::to_string(code));
    return false;
  }
  bool OnReceivedReject(int kind, int value) override {
    routed.lines.push_back("reject " + std::to_string(kind) + "/" + std::to_string(value));
    return true;
  }

private:
  Routed& routed;
  bool answer;
};

Octets Encode(const H4501_SupplementaryService& service) {
  SAsnOctetString octets;
  EXPECT_TRUE(octets.EncodeSubType(service));
  return octets.GetValue();
}

// One SupplementaryService holding the APDUs, with an interpretationApdu unless it is negative.
Octets Service(const std::vector<H450ServiceAPDU>& apdus, int interpretation = -1) {
  H4501_SupplementaryService service(16, AsnUniversal);
  if (interpretation >= 0) {
    service.IncludeOptionalField(H4501_SupplementaryService::e_interpretationApdu);
    service.interpretationApdu.SetTag(unsigned(interpretation), AsnContextSpecific);
  }
  auto& ros = Choose<H4501_ArrayOf_ROS>(service.serviceApdu, 0);
  ros.SetSize(apdus.size());
  for (size_t i = 0; i < apdus.size(); ++i) static_cast<X880_ROS&>(ros[i]) = apdus[i];
  return Encode(service);
}

H450ServiceAPDU Invoke(unsigned id, int opcode, const Octets& argument = {}, int linkedId = -1) {
  H450ServiceAPDU apdu;
  X880_Invoke& invoke = apdu.BuildInvoke(id, opcode);
  if (!argument.empty()) {
    invoke.IncludeOptionalField(X880_Invoke::e_argument);
    invoke.argument = argument;
  }
  if (linkedId >= 0) {
    invoke.IncludeOptionalField(X880_Invoke::e_linkedId);
    invoke.linkedId.SetValue(unsigned(linkedId));
  }
  return apdu;
}

void SetEntries(H323SignalPDU& pdu, const std::vector<Octets>& entries) {
  pdu.h323_uu_pdu.IncludeOptionalField(H225_H323_UU_PDU::e_h4501SupplementaryService);
  pdu.h323_uu_pdu.h4501SupplementaryService.SetSize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    static_cast<SAsnOctetString&>(pdu.h323_uu_pdu.h4501SupplementaryService[i]) = entries[i];
}

class H450Test : public H323Traced {};

// A connection held by a counted reference: a call identity lookup counts it up and down again.
struct HeldConnection {
  HeldConnection(H323EndPoint& endpoint, unsigned callReference)
      : connection(new H323Connection(endpoint, callReference, "ip:localhost/" + std::to_string(callReference))) {
    connection->IncRef(__FILE__, __LINE__);
  }
  // Delete gives back what Init made (the negotiators hold the connection too), as the endpoint does.
  ~HeldConnection() {
    connection->Delete();
    connection->DecRef(__FILE__, __LINE__);
  }
  H323Connection& operator*() const { return *connection; }
  H323Connection* operator->() const { return connection; }
  H323Connection* connection;
};

TEST_F(H450Test, DispatcherRoutesInvokesByCodeAndAnswersByInvokeId) {
  H323EndPoint endpoint;
  HeldConnection held(endpoint, 1);
  H323Connection& connection = *held;
  H450xDispatcher dispatcher(connection);
  Routed routed;
  RecordingHandler first(connection, dispatcher, routed, 500, true);
  RecordingHandler second(connection, dispatcher, routed, 501, false);
  // A code keeps its first handler; a null handler is not listed.
  dispatcher.AddOpcodeHandler(501, &first);
  dispatcher.AddOpcodeHandler(502, nullptr);
  EXPECT_EQ(dispatcher.GetHandlers(), (std::vector<H450xHandler*>{&first, &second}));

  // Two entries, one invoke each: both dispatched in order, the second decides.
  H323SignalPDU pdu;
  SetEntries(pdu, {Service({Invoke(7, 500, {1, 2}, 3)}), Service({Invoke(8, 501)})});
  EXPECT_FALSE(dispatcher.HandlePDU(pdu));
  EXPECT_EQ(routed.lines, (std::vector<std::string>{"invoke 500 id=7 linked=3 arg", "invoke 501 id=8 linked=-1"}));

  // Answers go to the handler awaiting that invoke id; an answer for no invoke is dropped (true).
  routed.lines.clear();
  second.SetCurrentInvokeId(9);
  H450ServiceAPDU result, error, reject, stray;
  result.BuildReturnResult(9);
  error.BuildReturnError(9, 1006);
  Choose<SAsnInteger>(reject.BuildReject(9).problem, 2).SetValue(1);
  stray.BuildReturnResult(77);
  SetEntries(pdu, {Service({result, stray, reject}), Octets{0xff}, Service({error})});
  EXPECT_FALSE(dispatcher.HandlePDU(pdu));  // the return error is last and its handler says false
  EXPECT_EQ(routed.lines, (std::vector<std::string>{"result id=9", "reject 2/1", "error 1006"}));
  EXPECT_TRUE(trace.Contains("H4501\tInvalid supplementary service PDU decode:"));
  SetEntries(pdu, {Service({stray})});
  EXPECT_TRUE(dispatcher.HandlePDU(pdu));
  EXPECT_EQ(routed.lines.size(), 3u);
  EXPECT_TRUE(dispatcher.HandlePDU(H323SignalPDU()));
}

TEST_F(H450Test, UnrecognisedInvokesFollowTheInterpretationApdu) {
  H323EndPoint endpoint;
  HeldConnection held(endpoint, 1);
  H323Connection& connection = *held;
  ASSERT_TRUE(connection.Init());
  H450ServiceAPDU global;
  X880_Invoke& invoke = global.BuildInvoke(5, 0);
  invoke.opcode.SetTag(X880_Code::e_global, AsnContextSpecific);
  static_cast<SAsnObjectId&>(invoke.opcode.GetObject()) = "1.2.3";
  struct Case {
    int interpretation;
    bool result;
  };
  // Without a channel the reject cannot go out; the two-endpoint test sees it on the wire.
  for (const Case& c : {Case{-1, true}, Case{0, true}, Case{1, false}, Case{2, true}}) {
    for (const H450ServiceAPDU& apdu : {Invoke(4, 99), global}) {
      H323SignalPDU pdu;
      SetEntries(pdu, {Service({apdu}, c.interpretation)});
      EXPECT_EQ(connection.GetH450Dispatcher()->HandlePDU(pdu), c.result) << c.interpretation;
    }
  }
  EXPECT_TRUE(trace.Contains("() Invoke of unsupported local opcode:"));
  EXPECT_TRUE(trace.Contains("() Invoke of unsupported global opcode:"));
}

TEST_F(H450Test, InvokeIdsRunFromOneAndWrapAfter65535) {
  H323EndPoint endpoint;
  HeldConnection held(endpoint, 1);
  H323Connection& connection = *held;
  ASSERT_TRUE(connection.Init());
  H450xDispatcher& dispatcher = *connection.GetH450Dispatcher();
  // The first invoke of a call carries 1, whichever service sends it.
  H323SignalPDU setup;
  connection.GetH4508Handler()->AttachToSetup(setup, "Al");
  EXPECT_EQ(connection.GetH4508Handler()->GetCurrentInvokeId(), 1u);
  EXPECT_EQ(DescribeApdus(setup), (std::vector<std::string>{"invoke 0 id=1"}));
  EXPECT_EQ(dispatcher.GetNextInvokeId(), 2u);
  while (dispatcher.GetNextInvokeId() != 65534) {
  }
  EXPECT_EQ(dispatcher.GetNextInvokeId(), 65535u);
  EXPECT_EQ(dispatcher.GetNextInvokeId(), 1u);
  EXPECT_EQ(dispatcher.GetNextInvokeId(), 2u);
}

TEST_F(H450Test, NamesCarryAClosingZeroByteWithinFiftyOctets) {
  H323EndPoint endpoint;
  HeldConnection held(endpoint, 1);
  H323Connection& connection = *held;
  ASSERT_TRUE(connection.Init());
  struct Case {
    std::string name;
    std::string octets;
  };
  const std::string longName(60, 'x');
  for (const Case& c : {Case{"", std::string(1, '\0')}, Case{"Anna", std::string("Anna", 5)},
                        Case{longName.substr(0, 49), longName.substr(0, 49) + '\0'},
                        Case{longName, longName.substr(0, 49) + '\0'}}) {
    H323SignalPDU pdu;
    // A second APDU attached to the same PDU replaces the first.
    connection.GetH4508Handler()->AttachToSetup(pdu, "first");
    connection.GetH4508Handler()->AttachToConnect(pdu, c.name);
    std::map<unsigned, Octets> arguments;
    const auto lines = DescribeApdus(pdu, nullptr, &arguments);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("invoke 2 ", 0), 0u) << lines[0];
    ASSERT_EQ(arguments.size(), 1u);
    H4508_NameIdentificationArg argument(16, AsnUniversal);
    SAsnOctetString encoded;
    encoded = arguments.begin()->second;
    ASSERT_TRUE(encoded.DecodeSubType(argument)) << c.name;
    ASSERT_EQ(argument.name.GetTag(), H4508_Name::e_namePresentationAllowed);
    auto& allowed = static_cast<SAsnChoice&>(argument.name.GetObject());
    ASSERT_EQ(allowed.GetTag(), H4508_NamePresentationAllowed::e_simpleName);
    EXPECT_EQ(static_cast<SAsnOctetString&>(allowed.GetObject()).GetAsString(), c.octets) << c.name;
  }
}

// Every service code with no argument, a garbage one, and answers for no invoke: handled, traced.
TEST_F(H450Test, InvokesWithoutOrWithGarbageArgumentsAndStrayAnswers) {
  H323EndPoint endpoint;
  HeldConnection held(endpoint, 1);
  H323Connection& connection = *held;
  ASSERT_TRUE(connection.Init());
  connection.GetH4504Handler()->retrievePause = 0;
  unsigned id = 1;
  for (int opcode : {0, 7, 8, 9, 10, 11, 12, 13, 14, 101, 102, 103, 104}) {
    for (const Octets& argument : {Octets{}, Octets{0xff, 0xff, 0xff, 0xff, 0x01}}) {
      H323SignalPDU pdu;
      SetEntries(pdu, {Service({Invoke(id++, opcode, argument)})});
      EXPECT_TRUE(connection.GetH450Dispatcher()->HandlePDU(pdu)) << opcode;
    }
  }
  EXPECT_TRUE(trace.Contains("H4501\tInvalid supplementary service argument:"));
  EXPECT_TRUE(trace.Contains("() Received a CallTransferInitiate APDU without rerouting number!"));
  EXPECT_TRUE(trace.Contains("() Received hold request in base class!"));
  // The identify handed out an identity; it goes when the connection's identities are forgotten.
  H323Connection* found = endpoint.FindCallIdentity("0");
  EXPECT_EQ(found, &connection);
  if (found) found->DecRef(__FILE__, __LINE__);
  endpoint.RemoveCallIdentities(&connection);
  EXPECT_EQ(endpoint.FindCallIdentity("0"), nullptr);

  H450ServiceAPDU result, error, reject;
  result.BuildReturnResult(4242);
  error.BuildReturnError(4242, 1006);
  reject.BuildReject(4242);
  H323SignalPDU pdu;
  SetEntries(pdu, {Service({result, error, reject})});
  EXPECT_TRUE(connection.GetH450Dispatcher()->HandlePDU(pdu));
  connection.Delete();
  EXPECT_EQ(connection.GetH450Dispatcher(), nullptr);
}

TEST_F(H450Test, CallIdentitiesAreEndpointWideOnePerConnectionSkippingThoseInUse) {
  H323EndPoint endpoint;
  EXPECT_EQ(endpoint.callIdentityRange, 8192u);  // at most four digits
  endpoint.callIdentityRange = 4;
  std::vector<std::unique_ptr<HeldConnection>> held;
  for (unsigned i = 1; i <= 5; ++i) held.push_back(std::make_unique<HeldConnection>(endpoint, i));
  auto add = [&](size_t i) { return endpoint.AddCallIdentity(**held[i]); };
  EXPECT_EQ(add(0), "0");
  // Asked again, a connection keeps the identity it holds: it cannot take the table.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(add(0), "0");
  EXPECT_EQ(add(1), "1");
  EXPECT_EQ(add(2), "2");
  EXPECT_EQ(add(3), "3");
  EXPECT_EQ(endpoint.GetCallIdentityCount(), 4u);
  // Every identity held: none for the fifth.
  EXPECT_EQ(add(4), "");
  // One given back is handed out again, the counter going round.
  endpoint.RemoveCallIdentity("2");
  EXPECT_EQ(add(4), "2");
  endpoint.RemoveCallIdentities(&**held[1]);
  EXPECT_EQ(add(1), "1");
  H323Connection* found = endpoint.FindCallIdentity("0");
  EXPECT_EQ(found, held[0]->connection);
  if (found) found->DecRef(__FILE__, __LINE__);
  // A connection's identity goes with the connection.
  held.clear();
  EXPECT_EQ(endpoint.GetCallIdentityCount(), 0u);
  EXPECT_EQ(endpoint.FindCallIdentity("0"), nullptr);
}

// ---- Three endpoints on loopback --------------------------------------------------------------------

struct Entry {
  char side;
  std::string token;
  std::string text;
};

// What every side's connections saw, in order.
struct Log {
  std::mutex lock;
  std::vector<Entry> entries;
  std::map<unsigned, Octets> results;
  std::map<unsigned, Octets> arguments;

  void Add(char side, const std::string& token, const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    entries.push_back({side, token, text});
  }
  void AddApdus(char side, const std::string& token, const H323SignalPDU& pdu) {
    std::lock_guard<std::mutex> guard(lock);
    for (const std::string& line : DescribeApdus(pdu, &results, &arguments)) entries.push_back({side, token, line});
  }
  // The token of the n-th entry (from 0) of the side with the text, empty while there is none.
  std::string Find(char side, const std::string& text, size_t n = 0) {
    std::lock_guard<std::mutex> guard(lock);
    for (const Entry& entry : entries)
      if (entry.side == side && entry.text == text && n-- == 0) return entry.token;
    return std::string();
  }
  bool Has(char side, const std::string& text, const std::string& token = std::string()) {
    std::lock_guard<std::mutex> guard(lock);
    for (const Entry& entry : entries)
      if (entry.side == side && entry.text == text && (token.empty() || entry.token == token)) return true;
    return false;
  }
  size_t Count(char side, const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    size_t count = 0;
    for (const Entry& entry : entries) count += entry.side == side && entry.text == text;
    return count;
  }
  // The text of the side's first entry that starts with the prefix.
  std::string Starting(char side, const std::string& prefix) {
    std::lock_guard<std::mutex> guard(lock);
    for (const Entry& entry : entries)
      if (entry.side == side && entry.text.rfind(prefix, 0) == 0) return entry.text;
    return std::string();
  }
};

class ServiceEndPoint;

// The call transfer a placed call's Setup carries: callTransferSetup for `identity` and then CT-T4
// for the transferred call under `token`.
struct PendingTransfer {
  std::string token;
  std::string identity;
};

class ServiceConnection : public H323Connection {
public:
  ServiceConnection(ServiceEndPoint& endpoint, unsigned callReference, const std::string& token,
                    Tools::SRefMutex* mutex, PendingTransfer transfer);
  bool HandleSignalPDU(H323SignalPDU& pdu) override;
  bool OnSendSignalSetup(H323SignalPDU& setup) override;
  AnswerCallResponse OnAnswerCall(const std::string& name, H323SignalPDU& setup, H323SignalPDU& connect) override;
  bool OnOutgoingCall(H323SignalPDU& connect) override;
  bool OnReceivedHoldReq() override;
  bool OnReceivedActReq() override;
  bool OnReceivedCTRequest(H323Connection& other) override;
  void CleanUpOnTermination() override;

private:
  ServiceEndPoint& owner;
  PendingTransfer transfer;
};

class ServiceEndPoint : public H323EndPoint {
public:
  ServiceEndPoint(Log& log, char side, const Tools::SInAddr& address) : log(log), side(side), address(address) {
    clearRoundInterval = Tools::STimeInterval(20);
    // The calls open H.245 as well, and a capability set needs at least one entry.
    SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw, 0, 20, 20));
  }
  // Signalling threads and deletions call our overrides: they end before this object goes.
  ~ServiceEndPoint() override { ClearAllCalls(H323Connection::LocalTermination); }
  H323Connection* CreateConnection(unsigned callReference, const std::string& token, unsigned,
                                   Tools::SRefMutex* mutex) override {
    PendingTransfer transfer;
    {
      std::lock_guard<std::mutex> guard(transferLock);
      if (token.rfind("ip:localhost/", 0) == 0) std::swap(transfer, pendingTransfer);
    }
    auto* connection = new ServiceConnection(*this, callReference, token, mutex, transfer);
    connection->Init();
    return connection;
  }
  // The transferred endpoint's new call to the rerouting address, its Setup carrying callTransferSetup.
  H323Connection* SetupTransfer(const std::string& token, const std::string& callIdentity,
                                const std::string& remoteParty, std::string& newToken, void*) override {
    log.Add(side, token, "transfer " + callIdentity + " to " + remoteParty);
    {
      std::lock_guard<std::mutex> guard(transferLock);
      pendingTransfer = PendingTransfer{token, callIdentity};
    }
    newToken = MakeCall(remoteParty, address);
    return FindConnection(newToken);  // its reference goes to the caller
  }

  Log& log;
  char side;
  Tools::SInAddr address;
  unsigned short port = 0;  // its listener's, once it listens
  std::string callingName, connectedName;
  bool acceptTransfer = true;
  bool passH450 = true;
  std::mutex transferLock;
  PendingTransfer pendingTransfer;
};

ServiceConnection::ServiceConnection(ServiceEndPoint& endpoint, unsigned callReference, const std::string& token,
                                     Tools::SRefMutex* mutex, PendingTransfer transfer)
    : H323Connection(endpoint, callReference, token, mutex), owner(endpoint), transfer(std::move(transfer)) {}

bool ServiceConnection::HandleSignalPDU(H323SignalPDU& pdu) {
  if (pdu.h323_uu_pdu.HasOptionalField(H225_H323_UU_PDU::e_h4501SupplementaryService)) {
    owner.log.AddApdus(owner.side, GetCallToken(), pdu);
    if (owner.passH450 && !GetH450Dispatcher()->HandlePDU(pdu)) return false;
  }
  return H323Connection::HandleSignalPDU(pdu);
}

bool ServiceConnection::OnSendSignalSetup(H323SignalPDU& setup) {
  if (!owner.callingName.empty()) GetH4508Handler()->AttachToSetup(setup, owner.callingName);
  if (!transfer.identity.empty()) {
    H450ServiceAPDU apdu;
    const unsigned id = GetH450Dispatcher()->GetNextInvokeId();
    H4502_CTSetupArg argument(16, AsnUniversal);
    argument.callIdentity.SetString(transfer.identity);
    H450ServiceAPDU::SetArgument(apdu.BuildInvoke(id, H4502Handler::CallTransferSetup), argument);
    apdu.AttachSupplSrvAPDU(setup);
    GetH4502Handler()->SetCurrentInvokeId(id);
    AwaitSetupResponse(transfer.token, transfer.identity);
  }
  return true;
}

H323Connection::AnswerCallResponse ServiceConnection::OnAnswerCall(const std::string&, H323SignalPDU&,
                                                                   H323SignalPDU& connect) {
  if (!owner.connectedName.empty()) GetH4508Handler()->AttachToConnect(connect, owner.connectedName);
  owner.log.Add(owner.side, GetCallToken(), "answered");
  return AnswerCallNow;
}

bool ServiceConnection::OnOutgoingCall(H323SignalPDU&) {
  owner.log.Add(owner.side, GetCallToken(), "connected");
  return true;
}

bool ServiceConnection::OnReceivedHoldReq() {
  owner.log.Add(owner.side, GetCallToken(), "hold");
  return GetH4504Handler()->HoldCall(false);
}

bool ServiceConnection::OnReceivedActReq() {
  owner.log.Add(owner.side, GetCallToken(), "retrieve");
  return GetH4504Handler()->RetrieveCall(false);
}

bool ServiceConnection::OnReceivedCTRequest(H323Connection& other) {
  owner.log.Add(owner.side, GetCallToken(), "transfer request");
  return owner.acceptTransfer && &other != this;
}

void ServiceConnection::CleanUpOnTermination() {
  H323Connection::CleanUpOnTermination();
  owner.log.Add(owner.side, GetCallToken(), "cleared");
}

// A (transferred), B (transferring) and C (transferred-to), each answering on a free port of its own
// address 127.62.<process>.<first + 0, 1, 2> (not 1720, which a server on this host may hold on every
// address).
struct ThreeEndpoints {
  // CT-T4 (10 s as shipped) is longer here, so that on a loaded machine a transfer's steps never race
  // it; the tests of its expiry set their own.
  explicit ThreeEndpoints(unsigned char first)
      : a(log, 'A', Address(first)), b(log, 'B', Address(first + 1)), c(log, 'C', Address(first + 2)) {
    for (ServiceEndPoint* endpoint : {&a, &b, &c}) endpoint->callTransferTimeouts[3] = Tools::STimeInterval(0, 120);
  }
  ~ThreeEndpoints() {
    for (auto& listener : listeners) listener->Close();
  }
  static unsigned char Net() { return ThreadTest::LoopbackNet(62); }
  static Tools::SInAddr Address(unsigned char host) { return Tools::SInAddr(127, 62, Net(), host); }
  static std::string Url(const ServiceEndPoint& to) {
    return "ip:" + to.address.AsString() + ":" + std::to_string(to.port);
  }

  bool Listen() {
    for (ServiceEndPoint* endpoint : {&a, &b, &c}) {
      listeners.push_back(std::make_unique<H323ListenerTCP>(endpoint, endpoint->address, 0));
      if (!endpoint->StartListener(listeners.back().get())) return false;
      endpoint->port = listeners.back()->GetListenerPort();
    }
    return true;
  }
  // A connected call: the caller's and the answerer's tokens; empty texts when it did not connect.
  std::pair<std::string, std::string> Call(ServiceEndPoint& from, ServiceEndPoint& to) {
    const size_t answered = log.Count(to.side, "answered");
    const size_t connected = log.Count(from.side, "connected");
    const std::string token = from.MakeCall(Url(to), from.address);
    if (token.empty() || !Eventually([&] {
          return log.Count(to.side, "answered") > answered && log.Count(from.side, "connected") > connected;
        }))
      return {};
    return {token, log.Find(to.side, "answered", answered)};
  }

  Log log;
  ServiceEndPoint a, b, c;
  std::vector<std::unique_ptr<H323ListenerTCP>> listeners;
};

// Sends an invoke built here on the call under the token; its invoke id (0 when nothing went out).
unsigned SendInvoke(H323EndPoint& endpoint, const std::string& token, int opcode, const SAsnObject* argument = nullptr,
                    int interpretation = -1) {
  H323Connection* connection = endpoint.FindConnection(token);
  if (connection == nullptr) return 0;
  const unsigned id = connection->GetH450Dispatcher()->GetNextInvokeId();
  H450ServiceAPDU apdu;
  X880_Invoke& invoke = apdu.BuildInvoke(id, opcode);
  if (argument) H450ServiceAPDU::SetArgument(invoke, *argument);
  bool sent;
  if (interpretation < 0) {
    sent = apdu.SendInFacility(*connection);
  } else {
    H323SignalPDU facility;
    facility.BuildFacility(*connection, true);
    SetEntries(facility, {Service({apdu}, interpretation)});
    sent = connection->WriteSignalPDU(facility);
  }
  connection->DecRef(__FILE__, __LINE__);
  return sent ? id : 0;
}

bool SendResult(H323EndPoint& endpoint, const std::string& token, unsigned invokeId) {
  H323Connection* connection = endpoint.FindConnection(token);
  if (connection == nullptr) return false;
  H450ServiceAPDU apdu;
  apdu.BuildReturnResult(invokeId);
  const bool sent = apdu.SendInFacility(*connection);
  connection->DecRef(__FILE__, __LINE__);
  return sent;
}

template <class Call>
bool WithConnection(H323EndPoint& endpoint, const std::string& token, Call call) {
  H323Connection* connection = endpoint.FindConnection(token);
  if (connection == nullptr) return false;
  const bool result = call(*connection);
  connection->DecRef(__FILE__, __LINE__);
  return result;
}

// callTransferIdentify from B on the call to C; the identity C's result carries.
std::string Identify(ThreeEndpoints& net, const std::string& consultation) {
  const unsigned id = SendInvoke(net.b, consultation, H4502Handler::CallTransferIdentify);
  const std::string line = "result id=" + std::to_string(id);
  if (id == 0 || !Eventually([&] { return net.log.Has('B', line, consultation); })) return "?";
  Octets octets;
  {
    std::lock_guard<std::mutex> guard(net.log.lock);
    octets = net.log.results[id];
  }
  SAsnOctetString encoded;
  encoded = octets;
  H4502_CTIdentifyRes result(16, AsnUniversal);
  if (!encoded.DecodeSubType(result)) return "undecodable";
  return result.callIdentity.GetValue();
}

H4502_CTInitiateArg InitiateArgument(const std::string& identity, const ServiceEndPoint& to) {
  H4502_CTInitiateArg argument(16, AsnUniversal);
  argument.callIdentity.SetString(identity);
  argument.reroutingNumber.destinationAddress.SetSize(1);
  auto& alias = static_cast<H225_AliasAddress&>(argument.reroutingNumber.destinationAddress[0]);
  H323TransportAddr(ThreeEndpoints::Url(to)).SetPDU(Choose<H225_TransportAddress>(alias, 3));
  return argument;
}

class LoopbackCapture {
public:
  explicit LoopbackCapture(const std::string& name)
      : pcap(::testing::TempDir() + std::to_string(::getpid()) + "_" + name) {}
  ~LoopbackCapture() {
    Stop();
    std::filesystem::remove(pcap);
  }
  // False when dumpcap is missing or wrote nothing.
  bool Start() {
    if (TestSupport::RunCommand("command -v dumpcap").code != 0) return false;
    std::filesystem::remove(pcap);
    const std::string filter = "net 127.62." + std::to_string(ThreeEndpoints::Net()) + ".0/24";
    pid = ::fork();
    if (pid == 0) {
      ::execlp("dumpcap", "dumpcap", "-q", "-i", "lo", "-f", filter.c_str(), "-w", pcap.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) return false;
    const bool started = Eventually([&] {
      std::error_code error;
      return std::filesystem::file_size(pcap, error) > 0 && !error;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return started;
  }
  void Stop() {
    if (pid <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  // Every frame dissects without a malformed mark.
  void ExpectClean() const {
    const auto all = TestSupport::RunCommand("(tshark -r " + pcap + H323Test::kTsharkStreamOrder + " -T fields -e _ws.malformed 2>/dev/null)");
    ASSERT_EQ(all.code, 0) << all.output;
    EXPECT_EQ(all.output.find_first_not_of('\n'), std::string::npos) << "malformed frames:\n" << all.output;
  }
  TestSupport::CommandOutcome Fields(const std::string& filter, const std::string& fields) const {
    return TestSupport::RunCommand("(tshark -r " + pcap + H323Test::kTsharkStreamOrder + " -Y '" + filter + "' -T fields -E aggregator=, " + fields +
                                   " 2>/dev/null)");
  }
  const std::string pcap;

private:
  pid_t pid = -1;
};

std::string SimpleName(const std::string& text) {
  std::string hex;
  char cell[3];
  for (unsigned char c : text) {
    std::snprintf(cell, sizeof cell, "%02x", c);
    hex += cell;
  }
  return hex + "00";
}

TEST_F(H450Test, HoldAndRetrieveReachTheConnectionAndRemoteOnesAreAnswered) {
  ThreeEndpoints net(1);
  ASSERT_TRUE(net.Listen());
  const auto [caller, answerer] = net.Call(net.a, net.b);
  ASSERT_FALSE(answerer.empty());

  ASSERT_TRUE(WithConnection(net.a, caller, [](H323Connection& c) { return c.GetH4504Handler()->HoldCall(true); }));
  ASSERT_TRUE(trace.WaitFor("() Received a holdNotific Invoke APDU from the remote endpoint."));
  ASSERT_TRUE(
      WithConnection(net.a, caller, [](H323Connection& c) { return c.GetH4504Handler()->RetrieveCall(true); }));
  ASSERT_TRUE(trace.WaitFor("() Received a retrieveNotific Invoke APDU from the remote endpoint."));
  EXPECT_EQ(net.log.Starting('B', "invoke 101"), "invoke 101 id=1");
  EXPECT_EQ(net.log.Starting('B', "invoke 102"), "invoke 102 id=2");
  EXPECT_FALSE(net.log.Has('B', "hold"));

  // remoteHold and remoteRetrieve reach the connection, which answers each with a return result.
  const unsigned hold = SendInvoke(net.a, caller, H4504Handler::RemoteHold);
  ASSERT_TRUE(Eventually([&] { return net.log.Has('A', "result id=" + std::to_string(hold), caller); }));
  EXPECT_TRUE(net.log.Has('B', "hold", answerer));
  const auto sent = Clock::now();
  const unsigned retrieve = SendInvoke(net.a, caller, H4504Handler::RemoteRetrieve);
  ASSERT_TRUE(Eventually([&] { return net.log.Has('B', "retrieve", answerer); }));
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(450));
  ASSERT_TRUE(Eventually([&] { return net.log.Has('A', "result id=" + std::to_string(retrieve), caller); }));
  EXPECT_EQ(hold, 3u);
  EXPECT_EQ(retrieve, 4u);
  EXPECT_TRUE(net.a.ClearCall(caller, H323Connection::LocalTermination));
  ASSERT_TRUE(Eventually([&] { return net.log.Has('B', "cleared"); }));
}

TEST_F(H450Test, UnknownOpcodesUnderEachInterpretationApduAndBadInvokesOnACall) {
  ThreeEndpoints net(5);
  ASSERT_TRUE(net.Listen());
  const auto [caller, answerer] = net.Call(net.a, net.b);
  ASSERT_FALSE(answerer.empty());
  // Discarded: nothing comes back; the hold notification sent after it is still taken.
  const unsigned discarded = SendInvoke(net.a, caller, 99, nullptr, 0);
  const unsigned absent = SendInvoke(net.a, caller, 98);
  ASSERT_TRUE(WithConnection(net.a, caller, [](H323Connection& c) { return c.GetH4504Handler()->HoldCall(true); }));
  ASSERT_TRUE(trace.WaitFor("() Received a holdNotific Invoke APDU from the remote endpoint."));
  // Rejected: a reject with problem invoke/unrecognizedOperation; the call goes on.
  const unsigned rejected = SendInvoke(net.a, caller, 97, nullptr, 2);
  ASSERT_TRUE(Eventually(
      [&] { return net.log.Has('A', "reject id=" + std::to_string(rejected) + " problem=1/1", caller); }));
  EXPECT_FALSE(net.log.Has('A', "reject id=" + std::to_string(discarded) + " problem=1/1"));
  EXPECT_FALSE(net.log.Has('A', "reject id=" + std::to_string(absent) + " problem=1/1"));
  EXPECT_FALSE(net.log.Has('B', "cleared"));

  // Invokes without or with garbage arguments and a result for no invoke: return errors where the
  // service asks for an argument, nothing else; the call goes on.
  SAsnOctetString garbage;
  garbage = Octets{0xff, 0xff, 0xff, 0xff};
  const unsigned bareInitiate = SendInvoke(net.a, caller, H4502Handler::CallTransferInitiate);
  const unsigned bareSetup = SendInvoke(net.a, caller, H4502Handler::CallTransferSetup);
  SendInvoke(net.a, caller, H4502Handler::CallTransferUpdate);
  SendInvoke(net.a, caller, H4502Handler::CallTransferActive, &garbage);
  ASSERT_TRUE(SendResult(net.a, caller, 4242));
  ASSERT_TRUE(Eventually([&] { return net.log.Has('A', "error id=" + std::to_string(bareSetup) + " code=1005"); }));
  EXPECT_TRUE(net.log.Has('A', "error id=" + std::to_string(bareInitiate) + " code=1004"));
  EXPECT_TRUE(net.log.Has('A', "error id=0 code=1008"));
  EXPECT_TRUE(trace.WaitFor("H4501\tInvalid supplementary service argument:"));
  EXPECT_FALSE(net.log.Has('B', "cleared"));
  // Clear the call: the same reject, then the call ends.
  const unsigned cleared = SendInvoke(net.a, caller, 96, nullptr, 1);
  ASSERT_TRUE(Eventually(
      [&] { return net.log.Has('A', "reject id=" + std::to_string(cleared) + " problem=1/1", caller); }));
  ASSERT_TRUE(Eventually([&] { return net.log.Has('B', "cleared") && net.log.Has('A', "cleared"); }));
}

TEST_F(H450Test, ConsultationTransferClearsTheConsultationAndThePrimaryCall) {
  LoopbackCapture capture("h450_transfer.pcapng");
  ASSERT_TRUE(capture.Start()) << "dumpcap did not capture";
  ThreeEndpoints net(9);
  ASSERT_TRUE(net.Listen());
  const auto [primaryA, primaryB] = net.Call(net.a, net.b);
  const auto [consultationB, consultationC] = net.Call(net.b, net.c);
  ASSERT_FALSE(primaryB.empty());
  ASSERT_FALSE(consultationC.empty());

  const std::string identity = Identify(net, consultationB);
  EXPECT_EQ(identity, "0");
  const H4502_CTInitiateArg initiate = InitiateArgument(identity, net.c);
  const unsigned initiateId = SendInvoke(net.b, primaryB, H4502Handler::CallTransferInitiate, &initiate);
  ASSERT_NE(initiateId, 0u);

  // A places the new call to C; its Setup carries callTransferSetup, which clears B's consultation call.
  ASSERT_TRUE(Eventually([&] { return net.log.Has('A', "transfer request", primaryA); }));
  EXPECT_TRUE(net.log.Has('A', "transfer 0 to " + ThreeEndpoints::Url(net.c), primaryA));
  ASSERT_TRUE(Eventually([&] { return net.log.Has('C', "cleared", consultationC); }));
  ASSERT_TRUE(Eventually([&] { return net.log.Has('B', "cleared", consultationB); }));
  EXPECT_TRUE(trace.Contains("H450.2\tConsultation Transfer successful, clearing secondary call"));
  const std::string setupLine = net.log.Starting('C', "invoke 10 ");
  ASSERT_FALSE(setupLine.empty());
  const std::string transferredC = net.log.Find('C', setupLine);
  ASSERT_TRUE(Eventually([&] { return net.log.Count('C', "answered") == 2; }));
  EXPECT_EQ(net.log.Find('C', "answered", 1), transferredC);
  EXPECT_EQ(net.c.FindCallIdentity(identity), nullptr);

  // C's return result ends the transfer: A clears the primary call, B sees it end.
  ASSERT_TRUE(SendResult(net.c, transferredC, unsigned(std::stoul(setupLine.substr(setupLine.find("id=") + 3)))));
  ASSERT_TRUE(Eventually([&] { return net.log.Has('B', "cleared", primaryB) && net.log.Has('A', "cleared", primaryA); }));
  EXPECT_TRUE(trace.Contains("H4502\tStopping timer CT-T4"));
  EXPECT_FALSE(net.log.Has('C', "cleared", transferredC));
  EXPECT_EQ(net.a.GetConnectionCount(), 1u);
  EXPECT_FALSE(net.log.Has('B', "error id=" + std::to_string(initiateId) + " code=1008"));

  // On the wire: the identify's result with the identity, the initiate and the Setup naming it.
  capture.Stop();
  capture.ExpectClean();
  const auto rows = capture.Fields("h450", "-e q931.message_type -e h450.ros.local -e h450.ros.invokeId "
                                           "-e h450.2.callIdentity");
  ASSERT_EQ(rows.code, 0) << rows.output;
  for (const char* row : {"0x62\t7\t1\t0\n", "0x62\t9\t1\t0\n", "0x05\t10\t1\t0\n", "0x62\t\t1\t\n"})
    EXPECT_NE(rows.output.find(row), std::string::npos) << row << rows.output;
  if (!HasFailure()) H323Test::KeepCapture(capture.pcap, "h450_transfer.pcapng");
}

TEST_F(H450Test, TwoTransfersAtOnceClearTheirOwnConsultationCalls) {
  ThreeEndpoints net(13);
  ASSERT_TRUE(net.Listen());
  const auto [first, firstC] = net.Call(net.b, net.c);
  const auto [second, secondC] = net.Call(net.b, net.c);
  const auto [third, thirdC] = net.Call(net.b, net.c);
  ASSERT_FALSE(firstC.empty());
  ASSERT_FALSE(secondC.empty());
  ASSERT_FALSE(thirdC.empty());
  // One counter for the whole endpoint: each consultation call has an identity of its own.
  const std::string firstIdentity = Identify(net, first);
  const std::string secondIdentity = Identify(net, second);
  const std::string thirdIdentity = Identify(net, third);
  EXPECT_EQ(std::set<std::string>({firstIdentity, secondIdentity, thirdIdentity}).size(), 3u);

  // The third call ends: its identity is gone with it.
  EXPECT_TRUE(net.b.ClearCall(third, H323Connection::LocalTermination));
  ASSERT_TRUE(Eventually([&] { return net.log.Has('C', "cleared", thirdC); }));
  EXPECT_EQ(net.c.FindCallIdentity(thirdIdentity), nullptr);

  // Two transferred calls arrive, the second's Setup first: each clears its own consultation call.
  std::string tokens[3];
  const std::string identities[3] = {secondIdentity, firstIdentity, thirdIdentity};
  for (int i = 0; i < 3; ++i) {
    {
      std::lock_guard<std::mutex> guard(net.a.transferLock);
      net.a.pendingTransfer = PendingTransfer{"ip:localhost/9999", identities[i]};
    }
    tokens[i] = net.a.MakeCall(ThreeEndpoints::Url(net.c), net.a.address);
    ASSERT_FALSE(tokens[i].empty());
  }
  ASSERT_TRUE(Eventually([&] { return net.log.Has('C', "cleared", secondC) && net.log.Has('C', "cleared", firstC); }));
  ASSERT_TRUE(Eventually([&] { return net.log.Has('B', "cleared", second) && net.log.Has('B', "cleared", first); }));
  // The ended call's identity is unknown: return error 1005 to the Setup's invoke.
  ASSERT_TRUE(Eventually([&] { return net.log.Has('A', "error id=1 code=1005", tokens[2]); }));
  EXPECT_FALSE(net.log.Has('A', "error id=1 code=1005", tokens[0]));
  EXPECT_FALSE(net.log.Has('A', "error id=1 code=1005", tokens[1]));
}

// Identifies asked again on a call get its one identity; once none is left, the identify on another
// call gets a return error (notAvailable), not an empty identity.
TEST_F(H450Test, IdentifiesTakeOneIdentityAndNoneLeftIsAReturnError) {
  ThreeEndpoints net(29);
  net.c.callIdentityRange = 1;
  ASSERT_TRUE(net.Listen());
  const auto [first, firstC] = net.Call(net.b, net.c);
  const auto [second, secondC] = net.Call(net.b, net.c);
  ASSERT_FALSE(firstC.empty());
  ASSERT_FALSE(secondC.empty());
  EXPECT_EQ(Identify(net, first), "0");
  EXPECT_EQ(Identify(net, first), "0");
  EXPECT_EQ(net.c.GetCallIdentityCount(), 1u);
  const unsigned id = SendInvoke(net.b, second, H4502Handler::CallTransferIdentify);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(Eventually([&] { return net.log.Has('B', "error id=" + std::to_string(id) + " code=3", second); }));
  EXPECT_FALSE(net.log.Has('B', "result id=" + std::to_string(id), second));
  // The first call ends: its identity goes, and the second call's next identify gets it.
  EXPECT_TRUE(net.b.ClearCall(first, H323Connection::LocalTermination));
  ASSERT_TRUE(Eventually([&] { return net.log.Has('C', "cleared", firstC); }));
  EXPECT_EQ(Identify(net, second), "0");
}

TEST_F(H450Test, CtT4ExpiryClearsTheNewCallAndSendsReturnError1006) {
  ThreeEndpoints net(17);
  ASSERT_TRUE(net.Listen());
  net.a.callTransferTimeouts[3] = Tools::STimeInterval(300);
  net.c.passH450 = false;  // C leaves callTransferSetup unanswered
  const auto [primaryA, primaryB] = net.Call(net.a, net.b);
  ASSERT_FALSE(primaryB.empty());
  const H4502_CTInitiateArg initiate = InitiateArgument("42", net.c);
  const unsigned initiateId = SendInvoke(net.b, primaryB, H4502Handler::CallTransferInitiate, &initiate);
  ASSERT_NE(initiateId, 0u);
  ASSERT_TRUE(Eventually([&] { return net.log.Has('B', "error id=" + std::to_string(initiateId) + " code=1006"); }));
  EXPECT_TRUE(trace.Contains("H4502\tTimer CT-T4 has expired on the Transferred Endpoint awaiting a response to a "
                             "callTransferSetup APDU."));
  ASSERT_TRUE(Eventually([&] { return net.log.Has('C', "cleared"); }));
  EXPECT_FALSE(net.log.Has('B', "cleared", primaryB));

  // A refused transfer is answered with 1008.
  net.a.acceptTransfer = false;
  net.c.passH450 = true;
  const unsigned refusedId = SendInvoke(net.b, primaryB, H4502Handler::CallTransferInitiate, &initiate);
  ASSERT_TRUE(Eventually([&] { return net.log.Has('B', "error id=" + std::to_string(refusedId) + " code=1008"); }));
  // Without an argument: 1004, then the transfer is still attempted (and refused again).
  const unsigned bareId = SendInvoke(net.b, primaryB, H4502Handler::CallTransferInitiate);
  ASSERT_TRUE(Eventually([&] { return net.log.Has('B', "error id=" + std::to_string(bareId) + " code=1004"); }));
  ASSERT_TRUE(Eventually([&] { return net.log.Has('B', "error id=0 code=1008"); }));
}

// A refused transfer is answered once. Its new call still runs, and when CT-T4 ends it no second
// error goes to the transferring side: not under the id of an invoke that came in meanwhile, nor id 0.
TEST_F(H450Test, ATransferRefusedIsAnsweredOnceThoughItsNewCallFailsLater) {
  ThreeEndpoints net(25);
  ASSERT_TRUE(net.Listen());
  net.a.callTransferTimeouts[3] = Tools::STimeInterval(1000);
  net.a.acceptTransfer = false;
  net.c.passH450 = false;  // C leaves callTransferSetup unanswered: CT-T4 ends the new call
  const auto [primaryA, primaryB] = net.Call(net.a, net.b);
  ASSERT_FALSE(primaryB.empty());
  const H4502_CTInitiateArg initiate = InitiateArgument("42", net.c);
  const unsigned refusedId = SendInvoke(net.b, primaryB, H4502Handler::CallTransferInitiate, &initiate);
  ASSERT_TRUE(Eventually([&] { return net.log.Has('B', "error id=" + std::to_string(refusedId) + " code=1008"); }));
  // An invoke A answers while the new call waits.
  const unsigned identifyId = SendInvoke(net.b, primaryB, H4502Handler::CallTransferIdentify);
  ASSERT_TRUE(Eventually([&] { return net.log.Has('B', "result id=" + std::to_string(identifyId)); }));

  ASSERT_TRUE(Eventually([&] { return net.log.Has('C', "cleared"); }));
  // Answered after anything A sent on expiry, on the same connection.
  const unsigned laterId = SendInvoke(net.b, primaryB, H4502Handler::CallTransferIdentify);
  ASSERT_TRUE(Eventually([&] { return net.log.Has('B', "result id=" + std::to_string(laterId)); }));
  std::vector<std::string> errors;
  {
    std::lock_guard<std::mutex> guard(net.log.lock);
    for (const Entry& entry : net.log.entries)
      if (entry.side == 'B' && entry.text.rfind("error ", 0) == 0) errors.push_back(entry.text);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"error id=" + std::to_string(refusedId) + " code=1008"});
}

TEST_F(H450Test, CallingAndConnectedNamesInSetupAndConnectAsTheAnalyserReadsThem) {
  LoopbackCapture capture("h450_names.pcapng");
  ASSERT_TRUE(capture.Start()) << "dumpcap did not capture";
  {
    ThreeEndpoints net(21);
    ASSERT_TRUE(net.Listen());
    net.a.callingName = "Alice Caller";
    net.b.connectedName = "Bob";
    const auto [caller, answerer] = net.Call(net.a, net.b);
    ASSERT_FALSE(answerer.empty());
    // The names reach the other side as name identification invokes with the first invoke id.
    EXPECT_TRUE(net.log.Has('B', "invoke 0 id=1", answerer));
    EXPECT_TRUE(net.log.Has('A', "invoke 2 id=1", caller));
    ASSERT_TRUE(WithConnection(net.a, caller, [](H323Connection& c) { return c.GetH4504Handler()->HoldCall(true); }));
    ASSERT_TRUE(trace.WaitFor("() Received a holdNotific Invoke APDU from the remote endpoint."));
    EXPECT_TRUE(net.a.ClearCall(caller, H323Connection::LocalTermination));
    ASSERT_TRUE(Eventually([&] { return net.log.Has('B', "cleared"); }));
  }
  capture.Stop();
  capture.ExpectClean();
  const auto names = capture.Fields("h450", "-e q931.message_type -e h450.ros.local -e h450.ros.invokeId "
                                            "-e h450.8.simpleName");
  ASSERT_EQ(names.code, 0) << names.output;
  EXPECT_NE(names.output.find("0x05\t0\t1\t" + SimpleName("Alice Caller")), std::string::npos) << names.output;
  EXPECT_NE(names.output.find("0x07\t2\t1\t" + SimpleName("Bob")), std::string::npos) << names.output;
  EXPECT_NE(names.output.find("0x62\t101\t2\t"), std::string::npos) << names.output;
  if (!HasFailure()) H323Test::KeepCapture(capture.pcap, "h450_names.pcapng");
}

}  // namespace
