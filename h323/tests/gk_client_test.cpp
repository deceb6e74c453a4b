// The gatekeeper client against our own gatekeeper server on loopback addresses: discovery,
// registration of plain, gateway and fax clients, lightweight renewals at three quarters of the
// time to live, admission before a call's Setup and disengage at its end, unregistration both ways,
// a server that goes and comes back, a RAS socket closed under the client, and stray replies.
#include "CommandRun.h"
#include "H323TestSupport.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Gatekeeper.h"
#include "h323/H323GkServer.h"
#include "h323/H323Listener.h"
#include "h323/H323PDU.h"
#include "velklib/Admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sched.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace H323Test;
using Clock = std::chrono::steady_clock;

ThreadTest::TestProcess* g_process = nullptr;
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(g_process));


// A list of what happened, shared by the server, the endpoints and the connections.
struct Events {
  std::mutex lock;
  std::vector<std::string> lines;
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(line);
  }
  int Count(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    return int(std::count(lines.begin(), lines.end(), line));
  }
  std::string Text() {
    std::lock_guard<std::mutex> guard(lock);
    std::string text;
    for (const auto& line : lines) text += line + "; ";
    return text;
  }
};

// Registers what its RRQs name and admits every call.
class Server : public H323GkServer {
public:
  Server(H323EndPoint* endpoint, const Tools::SIpAddress& address, Events& events, unsigned short discoveryPort = 0)
      : H323GkServer(endpoint, address, Tools::SIpAddress(address.GetAddress(), discoveryPort), true),
        events(events) {}
  ~Server() override { Shutdown(); }

  int OnRegisterRemoteEp(const Tools::SIpAddress&, H323GkAliases& aliases, Tools::SRefCnt*&, int terminalType,
                         int, const std::wstring&, int faxChannels) override {
    if (!aliases.rrqH323Aliases.empty()) aliases.regH323Alias = aliases.rrqH323Aliases.front();
    aliases.regE164Aliases = aliases.rrqE164Aliases;
    events.Add("register " + aliases.regH323Alias + " type " + std::to_string(terminalType) + " fax " +
               std::to_string(faxChannels));
    return 0;
  }
  bool OnKeepAliveRegister(H323RemoteEndpoint& remote) override {
    events.Add("keepalive " + remote.aliases.regH323Alias);
    return true;
  }
  bool OnReceiveURQ(RasPDU& pdu) override {
    if (beforeUrq) beforeUrq();
    return H323GkServer::OnReceiveURQ(pdu);
  }
  bool OnAdmissionRequest(H323GkAliases& aliases, Tools::SRefCnt*, int) override {
    events.Add("admission " + aliases.regH323Alias);
    return admit;
  }
  bool OnDisengageRequest(H323GkAliases& aliases, Tools::SRefCnt*, int) override {
    events.Add("disengage " + aliases.regH323Alias);
    return true;
  }

  Events& events;
  std::atomic<bool> admit{true};
  // Runs on the RAS thread before a URQ is handled: what the client does meanwhile crosses it.
  std::function<void()> beforeUrq;
};

class Connection : public H323Connection {
public:
  Connection(H323EndPoint& endpoint, unsigned callReference, const std::string& token, Tools::SRefMutex* mutex,
             Events& events, char side)
      : H323Connection(endpoint, callReference, token, mutex), events(events), side(side) {}
  bool OnOutgoingCall(H323SignalPDU&) override {
    events.Add(std::string(1, side) + " Connect");
    return true;
  }
  AnswerCallResponse OnAnswerCall(const std::string&, H323SignalPDU&, H323SignalPDU&) override {
    events.Add(std::string(1, side) + " Setup");
    return AnswerCallNow;
  }
  void CleanUpOnTermination() override {
    if (GetAdmissionRejectReason() >= 0)
      events.Add(std::string(1, side) + " admission rejected " + std::to_string(GetAdmissionRejectReason()));
    H323Connection::CleanUpOnTermination();
  }

private:
  Events& events;
  char side;
};

class EndPoint : public H323EndPoint {
public:
  EndPoint(Events& events, char side, const std::string& alias) : events(events), side(side), alias(alias) {}
  H323Connection* CreateConnection(unsigned callReference, const std::string& token, unsigned,
                                   Tools::SRefMutex* mutex) override {
    auto* connection = new Connection(*this, callReference, token, mutex, events, side);
    connection->SetEndpointTypeHint(alias);
    return connection;
  }
  bool OnGKRegLost(H323Gatekeeper::Client* client) override {
    events.Add("lost " + client->info.alias);
    return true;
  }
  bool OnGKRegDone(H323Gatekeeper::Client* client) override {
    events.Add("done " + client->info.alias);
    return true;
  }

  Events& events;
  char side;
  std::string alias;
};

class GkClientTest : public H323Traced {
protected:
  void SetUp() override {
    H323Traced::SetUp();
    Tools::TraceSetModuleLevel(Tools::TraceDebug3, GetH323Module()->gatekeeper);
    static std::atomic<int> counter{0};
    net = (unsigned(::getpid()) * 11 + unsigned(counter++)) % 200 + 20;
    for (EndPoint* endpoint : {&gkSide, &clientSide}) {
      endpoint->rasRequestTimeout = Tools::STimeInterval(500);
      endpoint->gatekeeperDiscoveryTimeout = Tools::STimeInterval(0, 1);
      endpoint->gatekeeperDiscoveryRetries = 1;
      endpoint->registrationTimeToLive = 2;
      endpoint->registrationThreadPeriod = 1;
      endpoint->useCallIdentifier = true;
    }
    gkListener = std::make_unique<H323ListenerTCP>(&gkSide, Ip(1), 0);
    ASSERT_TRUE(gkSide.StartListener(gkListener.get()));
    // A suite may have given the client its listener (where its RAS is: a phone registers its own host).
    if (!clientListener) {
      clientListener = std::make_unique<H323ListenerTCP>(&clientSide, Ip(2), 0);
      ASSERT_TRUE(clientSide.StartListener(clientListener.get()));
    }
    StartServer(0);
  }
  void TearDown() override {
    if (client) {
      client->UnregisterAllClients(-1);
      client->DecRef(__FILE__, __LINE__);
      client = nullptr;
    }
    clientSide.RemoveMainGatekeeper(-1);
    server.reset();
    if (clientListener) clientListener->Close();
    if (gkListener) gkListener->Close();
    H323Traced::TearDown();
  }

  void StartServer(unsigned short port) {
    server = std::make_unique<Server>(&gkSide, Tools::SIpAddress(Ip(1), port), events);
    ASSERT_TRUE(server->StartRasChannels());
  }
  Tools::SInAddr Ip(unsigned host) const { return Tools::SInAddr(127, 64, (unsigned char)net, (unsigned char)host); }
  unsigned short ServerPort() const { return server->GetUnicastTransport()->GetLocalPort(); }
  std::string ServerAddress() const { return "ip:" + Ip(1).AsString() + ":" + std::to_string(ServerPort()); }
  // A discovered client of the client side.
  H323Gatekeeper* Discovered() {
    client = clientSide.CreateGatekeeper(Ip(2));
    EXPECT_TRUE(client->Discover(ServerAddress()));
    return client;
  }
  int StateOf(const std::string& alias) {
    H323Gatekeeper::Client* found = client->FindClientByAlias(alias);
    if (found == nullptr) return -1;
    const int state = found->state;
    found->DecRef(__FILE__, __LINE__);
    return state;
  }

  // Registered, possibly with a renewal under way.
  bool IsRegistered(const std::string& alias) {
    const int state = StateOf(alias);
    return state == H323Gatekeeper::Registered || state == H323Gatekeeper::KeepAliveOutstanding;
  }

  Events events;
  EndPoint gkSide{events, 'B', ""};
  EndPoint clientSide{events, 'A', "gw"};
  std::unique_ptr<H323ListenerTCP> gkListener, clientListener;
  std::unique_ptr<Server> server;
  H323Gatekeeper* client = nullptr;
  unsigned net = 20;
};

// Suites of their own, so that each stays short.
class GkClientRecoveryTest : public GkClientTest {};

TEST_F(GkClientTest, DiscoveryAndRegistrationOfEachKindWithRenewals) {
  Discovered();
  EXPECT_EQ(client->GetGatekeeperRasAddress(), ServerAddress());
  EXPECT_EQ(client->masterRequestTimeout.GetSeconds(), 6);

  struct Case {
    const char* alias;
    int trunkId, faxChannels;
    const char* registered;
  } cases[] = {{"plain", 0, 0, "register plain type 50 fax 0"},
               {"gw", 7, 0, "register gw type 50 fax 0"},
               {"fax", 0, 2, "register fax type 50 fax 2"}};
  const auto registeredAt = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    ASSERT_TRUE(client->RegistrationReq(c.alias, false, c.trunkId, c.faxChannels, false));
    EXPECT_EQ(events.Count(c.registered), 1) << events.Text();
    EXPECT_TRUE(IsRegistered(c.alias));
  }
  EXPECT_EQ(events.Count("done gw"), 1);  // gateway clients only
  EXPECT_EQ(events.Count("done plain"), 0);
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 3u);
  EXPECT_EQ(client->GetGatekeeperIdentifier(), server->GetGatekeeperIdentifier());
  EXPECT_TRUE(client->AreAllClientsReg());

  // A time to live of 2 s renews after 1 s (three quarters, whole seconds), by lightweight RRQs.
  ASSERT_TRUE(WaitUntil([&] { return events.Count("keepalive plain") >= 2; }, 10)) << events.Text();
  EXPECT_GE(Clock::now() - registeredAt, std::chrono::milliseconds(1500));
  EXPECT_TRUE(trace.WaitFor("It is a lightweight RRQ from endpoint with alias 'fax'"));
  EXPECT_TRUE(IsRegistered("gw"));

  // A second registration of a known alias keeps its client and sends its identifier.
  ASSERT_TRUE(client->RegistrationReq("GW", false, 0, 0, false));
  EXPECT_EQ(client->GetClientCount(), 3u);
  EXPECT_EQ(events.Count("register gw type 50 fax 0"), 1);

  EXPECT_TRUE(client->UnregisterAllClients(0));
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 0u);
  EXPECT_EQ(client->GetClientCount(), 0u);
}

TEST_F(GkClientTest, ACallIsAdmittedBeforeItsSetupAndDisengagedAtItsEnd) {
  ASSERT_TRUE(clientSide.SetGatekeeper(ServerAddress(), "gw", Ip(2), false, 0, 0));
  // The Setup goes where the confirm routes it: the gatekeeper's own listener, not the dialled address.
  const std::string token = clientSide.MakeCall("ip:" + Ip(9).AsString() + ":1720", Ip(2));
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(WaitUntil([&] { return events.Count("A Connect") == 1; })) << events.Text();
  EXPECT_EQ(events.Count("admission gw"), 1);
  EXPECT_EQ(events.Count("B Setup"), 1);
  EXPECT_TRUE(clientSide.ClearCall(token, H323Connection::LocalTermination));
  ASSERT_TRUE(WaitUntil([&] { return events.Count("disengage gw") == 1; })) << events.Text();
  EXPECT_TRUE(clientSide.RemoveMainGatekeeper(0));
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 0u);
}

TEST_F(GkClientTest, TheGatekeeperRefusesACallAndClearsAnother) {
  ASSERT_TRUE(clientSide.SetGatekeeper(ServerAddress(), "gw", Ip(2), false, 0, 0));
  // A rejected admission stops the call before its Setup.
  server->admit = false;
  const std::string refused = clientSide.MakeCall("ip:" + Ip(9).AsString() + ":1720", Ip(2));
  ASSERT_TRUE(trace.WaitFor("() Gatekeeper refused admission."));
  ASSERT_TRUE(trace.WaitFor("() Connection " + refused + " terminated."));
  EXPECT_EQ(events.Count("B Setup"), 0);
  EXPECT_EQ(events.Count("A admission rejected 2"), 1) << "requestDenied, kept with the call";
  // Nothing was admitted, so nothing is disengaged.
  EXPECT_EQ(events.Count("disengage gw"), 0);
  // While the server's door is closed the request is rejected as it is read, before the upper layer
  // hears of it: resourceUnavailable.
  server->admit = true;
  const int asked = events.Count("admission gw");
  {
    struct ClosedDoor {
      ClosedDoor() { Tools::SAdmission::Process().SetClosed(true); }
      ~ClosedDoor() { Tools::SAdmission::Process().SetClosed(false); }
    } closed;
    ASSERT_FALSE(clientSide.MakeCall("ip:" + Ip(9).AsString() + ":1720", Ip(2)).empty());
    ASSERT_TRUE(WaitUntil([&] { return events.Count("A admission rejected 7") == 1; })) << events.Text();
  }
  EXPECT_EQ(events.Count("admission gw"), asked);
  EXPECT_EQ(events.Count("B Setup"), 0);
  EXPECT_EQ(server->GetRefusedAtTheDoor(), 1u);
  // A disengage request of the gatekeeper names the call by its call identifier.
  server->admit = true;
  const std::string token = clientSide.MakeCall("ip:" + Ip(9).AsString() + ":1720", Ip(2));
  ASSERT_TRUE(WaitUntil([&] { return events.Count("A Connect") == 1; })) << events.Text();
  const int disengaged = events.Count("disengage gw");
  H323Connection* connection = clientSide.FindConnection(token);
  ASSERT_NE(connection, nullptr);
  H323Gatekeeper* gatekeeper = clientSide.GetGatekeeper();
  ASSERT_NE(gatekeeper, nullptr);
  const std::string clientRas =
      "ip:" + Ip(2).AsString() + ":" + std::to_string(gatekeeper->GetTransport()->GetLocalPort());
  gatekeeper->DecRef(__FILE__, __LINE__);
  // A bandwidth request of the gatekeeper becomes the call's bandwidth account (it has no channels
  // that use more).
  H323RasPDU brq;
  brq.SetTag(H225_RasMessage::e_bandwidthRequest, AsnDefaultTagClass);
  auto& bandwidth = static_cast<H225_BandwidthRequest&>(brq.GetObject());
  bandwidth.requestSeqNum.SetValue(76);
  bandwidth.endpointIdentifier.SetValue(std::string("x"));
  bandwidth.conferenceID.SetValue(connection->GetConferenceIdentifier());
  bandwidth.bandWidth.SetValue(2000);
  bandwidth.IncludeOptionalField(H225_BandwidthRequest::e_callIdentifier);
  bandwidth.callIdentifier.guid.SetValue(connection->GetCallIdentifier());
  ASSERT_TRUE(server->SendRasPdu(clientRas, brq));
  ASSERT_TRUE(trace.WaitFor("() SEND RAS BandwidthConfirm to "));
  EXPECT_EQ(connection->GetBandwidthAvailable(), 2000u);
  H323RasPDU drq;
  auto& request = drq.BuildDisengageRequest(77);
  request.endpointIdentifier.SetValue(std::string("x"));
  request.conferenceID.SetValue(connection->GetConferenceIdentifier());
  request.IncludeOptionalField(H225_DisengageRequest::e_callIdentifier);
  request.callIdentifier.guid.SetValue(connection->GetCallIdentifier());
  connection->DecRef(__FILE__, __LINE__);
  ASSERT_TRUE(server->SendRasPdu(clientRas, drq));
  ASSERT_TRUE(WaitUntil([&] { return clientSide.GetConnectionCount() == 0; })) << events.Text();
  EXPECT_TRUE(trace.WaitFor("() SEND RAS DisengageConfirm to "));
  ASSERT_TRUE(trace.WaitFor("() Connection " + token + " terminated."));
  // Cleared by the gatekeeper: no disengage request of its own.
  EXPECT_EQ(events.Count("disengage gw"), disengaged);
  EXPECT_TRUE(clientSide.RemoveMainGatekeeper(0));
}

TEST_F(GkClientTest, UnregistrationBothWays) {
  Discovered();
  ASSERT_TRUE(client->RegistrationReq("alice", false, 0, 0, false));
  ASSERT_TRUE(client->RegistrationReq("bob", false, 0, 0, false));
  ASSERT_TRUE(client->UnregistrationReq("alice", 0));
  EXPECT_EQ(StateOf("alice"), H323Gatekeeper::Unregistered);
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 1u);

  // Only the registration at the address named goes: the same alias elsewhere is another phone.
  const unsigned short signalling = clientListener->GetListenerPort();
  server->UnregisterEndpointsByAlias("bob", Tools::SIpAddress(Ip(3), signalling));
  server->UnregisterEndpointsByAlias("bob", Tools::SIpAddress(Ip(2), static_cast<unsigned short>(signalling + 1)));
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 1u);
  EXPECT_TRUE(IsRegistered("bob"));
  server->UnregisterEndpointsByAlias("bob", Tools::SIpAddress(Ip(2), signalling));
  ASSERT_TRUE(WaitUntil([&] { return events.Count("lost bob") == 1; })) << events.Text();
  EXPECT_EQ(StateOf("bob"), H323Gatekeeper::Lost);
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 0u);
}

// The renewal timer runs out while our URQ waits for its answer: the renewal is not sent, or its
// sequence number would hide the UCF and its RRJ would report the registration lost after all.
TEST_F(GkClientTest, AnExpiryDuringAnUnregistrationNeitherRenewsNorReportsTheRegistrationLost) {
  Discovered();
  ASSERT_TRUE(client->RegistrationReq("alice", false, 0, 0, false));
  H323Gatekeeper::Client* alice = client->FindClientByAlias("alice");
  ASSERT_NE(alice, nullptr);
  std::thread expiry;
  std::atomic<bool> expired{false};
  server->beforeUrq = [&] {
    const unsigned urq = alice->lastSequence;
    expiry = std::thread([&] {
      alice->Expired();
      expired = true;
    });
    // Until the expiry is done with, or its renewal has gone out and waits for the server.
    WaitUntil([&] { return expired || alice->lastSequence != urq; });
  };
  const bool unregistered = client->UnregistrationReq("alice", 0);
  server->beforeUrq = nullptr;
  if (expiry.joinable()) expiry.join();
  alice->DecRef(__FILE__, __LINE__);
  EXPECT_TRUE(unregistered);
  EXPECT_EQ(StateOf("alice"), H323Gatekeeper::Unregistered);
  EXPECT_EQ(events.Count("lost alice"), 0) << events.Text();
  EXPECT_EQ(events.Count("keepalive alice"), 0) << events.Text();
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 0u);
}

TEST_F(GkClientRecoveryTest, AServerThatGoesIsFoundAgainOnceItIsBack) {
  Discovered();
  ASSERT_TRUE(client->RegistrationReq("alice", false, 0, 0, false));
  const unsigned short port = ServerPort();
  client->masterRequestTimeout = Tools::STimeInterval(0, 2);  // nobody will answer for a while
  server.reset();  // its shutdown unregisters everyone
  ASSERT_TRUE(WaitUntil([&] { return events.Count("lost alice") == 1; })) << events.Text();
  EXPECT_FALSE(client->RegClientAgain("alice", false, true));  // nobody answers
  StartServer(port);
  ASSERT_TRUE(client->RegClientAgain("alice", false, true));
  EXPECT_TRUE(IsRegistered("alice"));
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 1u);
}

TEST_F(GkClientRecoveryTest, AClosedRasSocketIsReplacedAndEveryAliasRegisteredAgain) {
  Discovered();
  ASSERT_TRUE(client->RegistrationReq("alice", false, 0, 0, false));
  ASSERT_TRUE(client->RegistrationReq("bob", false, 0, 0, false));
  client->GetTransport()->Close();
  ASSERT_TRUE(trace.WaitFor("() Stopped RAS thread"));
  ASSERT_TRUE(trace.WaitFor("() Started GK registration thread"));
  ASSERT_TRUE(WaitUntil([&] {
    return trace.Text().find("Follow up RRQ from endpoint with alias 'bob'") != std::string::npos &&
           trace.Text().find("Follow up RRQ from endpoint with alias 'alice'") != std::string::npos;
  }));
  EXPECT_TRUE(WaitUntil([&] { return client->AreAllClientsReg() && !client->IsRasChannelInvalid(); }));
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 2u);
}

TEST_F(GkClientTest, StrayRepliesAndMessagesFromElsewhereChangeNothing) {
  Discovered();
  ASSERT_TRUE(client->RegistrationReq("alice", false, 0, 0, false));
  const std::string clientRas = "ip:" + Ip(2).AsString() + ":" + std::to_string(client->GetTransport()->GetLocalPort());
  // From the gatekeeper: confirms and progress for requests never sent.
  std::vector<H323RasPDU> stray(4);
  stray[0].BuildUnregistrationConfirm(4000);
  stray[1].BuildAdmissionConfirm(4001, 1280);
  stray[2].BuildDisengageConfirm(4002);
  stray[3].SetTag(H225_RasMessage::e_requestInProgress, AsnDefaultTagClass);
  static_cast<H225_RequestInProgress&>(stray[3].GetObject()).requestSeqNum.SetValue(4003);
  static_cast<H225_RequestInProgress&>(stray[3].GetObject()).delay.SetValue(100);
  for (const auto& pdu : stray) ASSERT_TRUE(server->SendRasPdu(clientRas, pdu));
  ASSERT_TRUE(trace.WaitFor("() Received unknown sequence number 4003"));
  // A URQ for the client from another address is not the gatekeeper's.
  H323TransportUDP other(&gkSide, Ip(3), 0, false);
  H323RasPDU urq;
  auto& request = urq.BuildUnregistrationRequest(9);
  request.IncludeOptionalField(H225_UnregistrationRequest::e_endpointAlias);
  request.endpointAlias.SetSize(1);
  H323SetAliasAddress("alice", static_cast<H225_AliasAddress&>(request.endpointAlias[0]));
  ASSERT_TRUE(other.SetRemoteAddress(clientRas) && other.Connect());
  ASSERT_EQ(urq.Write(other), H323RasPDU::WriteOk);
  ASSERT_TRUE(trace.WaitFor("ignored: the gatekeeper is"));
  EXPECT_TRUE(IsRegistered("alice"));
  EXPECT_EQ(events.Count("lost alice"), 0);
  // A message kind beyond those of a client's handlers is answered as unknown.
  H323RasPDU sci;
  sci.SetTag(H225_RasMessage::e_serviceControlIndication, AsnDefaultTagClass);
  ASSERT_TRUE(server->SendRasPdu(clientRas, sci));
  EXPECT_TRUE(trace.WaitFor("() SEND RAS UnknownMessageResponse to "));
}

// ---- Discovery by broadcast and by multicast, between two network namespaces ----------------------

// Two namespaces joined by a veth pair (10.163.<n>.1 for the gatekeeper, .2 for the client), each
// with a route for the multicast group; made and removed by the test (it needs root).
class GkDiscoveryTest : public GkClientTest {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "discovery between network namespaces needs root";
    const std::string id = std::to_string(::getpid() % 100000);
    gkNs = "gk63a" + id;
    clientNs = "gk63b" + id;
    subnet = "10.163." + std::to_string(::getpid() % 250);
    const std::string linkA = "g" + id + "a", linkB = "g" + id + "b";
    for (const std::string& command :
         {"ip netns add " + gkNs, "ip netns add " + clientNs,
          "ip link add " + linkA + " netns " + gkNs + " type veth peer name " + linkB + " netns " + clientNs,
          "ip -n " + gkNs + " addr add " + subnet + ".1/24 dev " + linkA,
          "ip -n " + clientNs + " addr add " + subnet + ".2/24 dev " + linkB, "ip -n " + gkNs + " link set " + linkA + " up",
          "ip -n " + clientNs + " link set " + linkB + " up", "ip -n " + gkNs + " route add 224.0.0.0/4 dev " + linkA,
          "ip -n " + clientNs + " route add 224.0.0.0/4 dev " + linkB})
      ASSERT_EQ(TestSupport::RunCommand(command + " 2>&1").code, 0) << command;
    // The client's call signalling listens in its namespace, on the address its RAS messages come from.
    InNamespace(clientNs, [&] {
      clientListener = std::make_unique<H323ListenerTCP>(&clientSide, At(2), 0);
      EXPECT_TRUE(clientSide.StartListener(clientListener.get()));
    });
    GkClientTest::SetUp();
    // The gatekeeper of the other namespace listens on every address there, on the standard ports.
    InNamespace(gkNs, [&] {
      nsServer = std::make_unique<Server>(&gkSide, Tools::SIpAddress(Tools::SInAddr(0, 0, 0, 0), 1719), events, 1718);
    });
    ASSERT_TRUE(nsServer);
    InNamespace(gkNs, [&] { multicastStarted = nsServer->StartRasChannels(); });
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    nsServer.reset();
    GkClientTest::TearDown();
    for (const std::string& ns : {gkNs, clientNs}) TestSupport::RunCommand("ip netns delete " + ns + " 2>&1");
  }
  // Runs `body` on a thread inside the namespace: the sockets it makes live there.
  static void InNamespace(const std::string& ns, const std::function<void()>& body) {
    std::thread thread([&] {
      const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (entered)
        body();
      else
        ADD_FAILURE() << "cannot enter the network namespace " << ns;
    });
    thread.join();
  }
  Tools::SInAddr At(int host) const {
    Tools::SInAddr address;
    address.FromString(subnet + "." + std::to_string(host));
    return address;
  }

  std::string gkNs, clientNs, subnet;
  std::unique_ptr<Server> nsServer;
  bool multicastStarted = false;
};

TEST_F(GkDiscoveryTest, ABroadcastGrqFindsTheGatekeeperAndTheClientRegisters) {
  ASSERT_TRUE(multicastStarted);
  InNamespace(clientNs, [&] {
    client = clientSide.CreateGatekeeper(At(2));
    EXPECT_TRUE(client->Discover(""));
  });
  EXPECT_TRUE(trace.WaitFor("() SEND RAS GatekeeperRequest to 255.255.255.255:1719"));
  EXPECT_EQ(client->GetGatekeeperRasAddress(), "ip:" + At(1).AsString() + ":1719");
  ASSERT_TRUE(client->RegistrationReq("alice", false, 0, 0, false));
  EXPECT_EQ(nsServer->GetRegisteredEndpoints().GetSize(), 1u);
  EXPECT_TRUE(client->UnregisterAllClients(0));
}

TEST_F(GkDiscoveryTest, AGrqToTheMulticastGroupIsAnsweredFromTheRasPort) {
  ASSERT_TRUE(multicastStarted);
  std::unique_ptr<H323TransportUDP> peer;
  InNamespace(clientNs, [&] { peer = std::make_unique<H323TransportUDP>(&clientSide, At(2), 0, false); });
  H323RasPDU grq;
  H323SetTransportAddress(grq.BuildGatekeeperRequest(5).rasAddress, At(2), peer->GetLocalPort());
  ASSERT_TRUE(peer->SetRemoteAddress("ip:224.0.1.41:1718") && peer->Connect());
  ASSERT_EQ(grq.Write(*peer), H323RasPDU::WriteOk);
  H323RasPDU reply;
  peer->SetReadTimeout(5000);
  ASSERT_EQ(reply.Read(*peer), H323RasPDU::ReadOk);
  ASSERT_EQ(reply.GetTag(), H225_RasMessage::e_gatekeeperConfirm);
  Tools::SInAddr from;
  unsigned short port = 0;
  peer->GetLastReceiveAddress(from, port);
  EXPECT_EQ(port, 1719);  // through the unicast socket
  EXPECT_TRUE(trace.WaitFor("() RECV RAS GRQ from "));
  peer->CloseAndWait();
}

}  // namespace
