// The gatekeeper RAS server on loopback addresses: RAS messages built with our PDU classes go to the
// server from UDP peers, the replies are read back, and a recording server subclass shows which
// upper-layer hooks ran. Then the registered endpoint list on its own, the server's limits against
// floods and spoofed sources, bad datagrams, and a live capture read by the network analyser.
#include "H323TestSupport.h"
#include "ServerH221Code.h"
#include "h323/H323EndPoint.h"
#include "h323/H323EpIndex.h"
#include "h323/H323GkServer.h"
#include "h323/H323Listener.h"
#include "h323/H323PDU.h"
#include "h323/H323RemoteEndpoint.h"
#include "h323/H323Transport.h"
#include "h323/VelkH225NonStandardData.h"
#include "CommandRun.h"
#include "FreePort.h"
#include "velklib/Admission.h"
#include "velklib/NetInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using namespace H323Test;
using Clock = std::chrono::steady_clock;


// RAS choice tags and reject reasons, short.
constexpr unsigned GRQ = H225_RasMessage::e_gatekeeperRequest, GCF = H225_RasMessage::e_gatekeeperConfirm,
                   RRQ = H225_RasMessage::e_registrationRequest, RCF = H225_RasMessage::e_registrationConfirm,
                   RRJ = H225_RasMessage::e_registrationReject, URQ = H225_RasMessage::e_unregistrationRequest,
                   UCF = H225_RasMessage::e_unregistrationConfirm, URJ = H225_RasMessage::e_unregistrationReject,
                   ACF = H225_RasMessage::e_admissionConfirm, ARJ = H225_RasMessage::e_admissionReject,
                   BRQ = H225_RasMessage::e_bandwidthRequest, BCF = H225_RasMessage::e_bandwidthConfirm,
                   BRJ = H225_RasMessage::e_bandwidthReject, DCF = H225_RasMessage::e_disengageConfirm,
                   DRJ = H225_RasMessage::e_disengageReject, LRQ = H225_RasMessage::e_locationRequest,
                   LRJ = H225_RasMessage::e_locationReject, UMR = H225_RasMessage::e_unknownMessageResponse,
                   RIP = H225_RasMessage::e_requestInProgress;
constexpr unsigned DuplicateAlias = H225_RegistrationRejectReason::e_duplicateAlias,
                   InvalidAlias = H225_RegistrationRejectReason::e_invalidAlias,
                   FullRegistrationRequired = H225_RegistrationRejectReason::e_fullRegistrationRequired;

// The upper layer's counted object of a registration.
struct Handle : Tools::SRefCnt {
  static std::atomic<int> alive;
  Handle() { ++alive; }
  ~Handle() override { --alive; }
};
std::atomic<int> Handle::alive{0};

// Records the hooks in the order they ran; answers registrations with `registerAnswer` and
// admissions with `admit`.
class RecordingGk : public H323GkServer {
public:
  using H323GkServer::H323GkServer;
  // The reader threads call our hooks: they stop before this object goes.
  ~RecordingGk() override { Shutdown(); }

  int OnRegisterRemoteEp(const Tools::SIpAddress&, H323GkAliases& aliases, Tools::SRefCnt*& handle, int terminalType,
                         int codecs, const std::wstring& product, int faxChannels) override {
    Record("register");
    if (holdRegister) {
      inRegister = true;
      while (holdRegister) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      inRegister = false;
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      lastTerminalType = terminalType;
      lastCodecs = codecs;
      lastProduct = std::string(product.begin(), product.end());
      lastFaxChannels = faxChannels;
    }
    if (registerAnswer != 0) return registerAnswer;
    if (!aliases.rrqH323Aliases.empty()) aliases.regH323Alias = aliases.rrqH323Aliases.front();
    aliases.regE164Aliases = aliases.rrqE164Aliases;
    if (handle == nullptr) {
      handle = new Handle;
      handle->IncRef(__FILE__, __LINE__);
    }
    return 0;
  }
  bool OnKeepAliveRegister(H323RemoteEndpoint&) override { return Record("keepalive"), true; }
  // With clearAliases, like the server's device layer, the release takes the aliases with it.
  bool OnReleaseRemoteEp(const Tools::SIpAddress&, H323GkAliases& aliases, Tools::SRefCnt*&, int) override {
    if (holdRelease) {
      inRelease = true;
      while (holdRelease) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      inRelease = false;
    }
    if (clearAliases) aliases = H323GkAliases();
    return Record("release"), true;
  }
  std::atomic<bool> clearAliases{false};
  bool OnAdmissionRequest(H323GkAliases&, Tools::SRefCnt*, int) override { return Record("admission"), admit.load(); }
  // Places at the door new calls' admission requests may take (any number by default).
  bool AdmitNewCallAhead(uint32_t) override {
    int free = placesAhead.load();
    while (free > 0 && !placesAhead.compare_exchange_weak(free, free - 1)) {
    }
    return free > 0;
  }
  void WithdrawNewCallAhead(uint32_t) override { ++placesAhead; }
  std::atomic<int> placesAhead{1 << 30};
  bool OnDisengageRequest(H323GkAliases&, Tools::SRefCnt*, int) override { return Record("disengage"), true; }
  void OnSendURQ(H323RasPDU&) override { Record("urq"); }
  bool OnReceiveGRQ(RasPDU& pdu) override {
    while (holdDiscovery) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return H323GkServer::OnReceiveGRQ(pdu);
  }

  void Record(const std::string& what) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(what);
  }
  std::string Calls() {
    std::lock_guard<std::mutex> guard(lock);
    std::string text;
    for (const auto& call : calls) text += (text.empty() ? "" : " ") + call;
    return text;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> guard(lock);
    calls.clear();
  }

  std::atomic<int> registerAnswer{0};
  // While set, a registration waits in the hook (with whatever locks its caller holds).
  std::atomic<bool> holdRegister{false};
  // While set, a GRQ waits in its handler (the queue fills behind it).
  std::atomic<bool> holdDiscovery{false};
  std::atomic<bool> inRegister{false};
  // While set, a release (an expiry's among them) waits in the hook.
  std::atomic<bool> holdRelease{false};
  std::atomic<bool> inRelease{false};
  std::atomic<bool> admit{true};
  std::mutex lock;
  std::vector<std::string> calls;
  int lastTerminalType = 0, lastCodecs = 0, lastFaxChannels = 0;
  std::string lastProduct;
};

// A RAS peer: a UDP socket on a loopback address of its own.
class RasPeer {
public:
  RasPeer(H323EndPoint* endpoint, const Tools::SInAddr& ip) : udp(endpoint, ip, 0, false) {}

  bool Send(const H323RasPDU& pdu, const std::string& to) {
    return udp.SetRemoteAddress(to) && udp.Connect() && pdu.Write(udp) == H323RasPDU::WriteOk;
  }
  bool SendRaw(const Octets& octets, const std::string& to) {
    return udp.SetRemoteAddress(to) && udp.Connect() && udp.WritePDU(Bytes(octets));
  }
  // The next message within the time, or false.
  bool Receive(H323RasPDU& pdu, int milliseconds = 5000) {
    udp.SetReadTimeout(milliseconds);
    return pdu.Read(udp) == H323RasPDU::ReadOk;
  }
  // The next message of the kind, others skipped.
  bool ReceiveKind(H323RasPDU& pdu, unsigned tag, int milliseconds = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (Receive(pdu, int(std::max<long>(left, 1))) && pdu.GetObjectPtr() != nullptr && pdu.GetTag() == tag)
        return true;
    }
    return false;
  }
  // Nothing arrives within the time.
  bool Silent(int milliseconds = 400) {
    H323RasPDU pdu;
    return !Receive(pdu, milliseconds);
  }
  std::string Address() const { return "ip:" + udp.GetLocalIp().AsString() + ":" + std::to_string(udp.GetLocalPort()); }
  const Tools::SInAddr& Ip() const { return udp.GetLocalIp(); }
  unsigned short Port() const { return udp.GetLocalPort(); }

  H323TransportUDP udp;
};

struct RrqSpec {
  RrqSpec(std::vector<std::string> aliases = {"alice"}, int ttl = -1, bool keepAlive = false,
          std::string identifier = "", std::string product = "", std::string version = "", bool gateway = false)
      : aliases(std::move(aliases)), ttl(ttl), keepAlive(keepAlive), identifier(std::move(identifier)),
        product(std::move(product)), version(std::move(version)), gateway(gateway) {}

  std::vector<std::string> aliases;
  int ttl;  // -1: none
  bool keepAlive;
  std::string identifier;
  std::string product;
  std::string version;
  bool gateway;
  bool callSignal = true;
  // The call signalling port; 0: the peer's own RAS port (so its responses match it).
  unsigned short callSignalPort = 1720;
};

// An IPv6 address: a transport address that is no IPv4 address.
void NotIp(H225_TransportAddress& address) {
  address.SetTag(H225_TransportAddress::e_ip6Address, AsnDefaultTagClass);
  auto& ip6 = static_cast<H225_TransportAddress_ip6Address&>(address.GetObject());
  ip6.ip.SetValue(Octets(16, 0x20));
  ip6.port.SetValue(1719);
}

template <class T>
const T& As(const H323RasPDU& pdu) {
  return static_cast<const T&>(pdu.GetObject());
}

class RasServerTest : public H323Traced {
protected:
  void SetUp() override {
    H323Traced::SetUp();
    Tools::TraceSetModuleLevel(Tools::TraceDebug3, GetH323Module()->gatekeeper);
    static std::atomic<int> counter{0};
    // A loopback network of this test's own: 127.63.<n>.0/24.
    net = (unsigned(::getpid()) * 7 + unsigned(counter++)) % 200 + 20;
    endpoint.rasRequestTimeout = Tools::STimeInterval(400);
    server = std::make_unique<RecordingGk>(&endpoint, Tools::SIpAddress(Ip(1), 0), Tools::SIpAddress(Ip(1), 0), true);
    server->registrationGrace = Tools::STimeInterval(0);
    server->restartDelay = Tools::STimeInterval(300);
    ASSERT_TRUE(server->StartRasChannels());
    aliveBefore = Handle::alive;
  }
  void TearDown() override {
    server.reset();
    H323Traced::TearDown();
  }

  Tools::SInAddr Ip(unsigned host) const { return Tools::SInAddr(127, 63, (unsigned char)net, (unsigned char)host); }
  std::string ServerAddress() const {
    return "ip:" + Ip(1).AsString() + ":" + std::to_string(server->GetUnicastTransport()->GetLocalPort());
  }
  std::unique_ptr<RasPeer> Peer(unsigned host) { return std::make_unique<RasPeer>(&endpoint, Ip(host)); }

  H323RasPDU BuildRrq(RasPeer& peer, const RrqSpec& spec, unsigned seq = 1) {
    H323RasPDU pdu;
    auto& rrq = pdu.BuildRegistrationRequest(seq);
    if (spec.callSignal) {
      rrq.callSignalAddress.SetSize(1);
      H323SetTransportAddress(static_cast<H225_TransportAddress&>(rrq.callSignalAddress[0]), peer.Ip(),
                              spec.callSignalPort ? spec.callSignalPort : peer.Port());
    }
    rrq.rasAddress.SetSize(1);
    H323SetTransportAddress(static_cast<H225_TransportAddress&>(rrq.rasAddress[0]), peer.Ip(), peer.Port());
    endpoint.SetEndpointTypeInfo(rrq.terminalType, "");
    if (spec.gateway) {
      rrq.terminalType.RemoveOptionalField(H225_EndpointType::e_terminal);
      rrq.terminalType.IncludeOptionalField(H225_EndpointType::e_gateway);
    }
    endpoint.SetVendorIdentifierInfo(rrq.endpointVendor);
    if (!spec.product.empty()) {
      rrq.endpointVendor.IncludeOptionalField(H225_VendorIdentifier::e_productId);
      rrq.endpointVendor.productId.SetValue(Octets(spec.product.begin(), spec.product.end()));
    }
    if (!spec.version.empty()) {
      rrq.endpointVendor.IncludeOptionalField(H225_VendorIdentifier::e_versionId);
      rrq.endpointVendor.versionId.SetValue(Octets(spec.version.begin(), spec.version.end()));
    }
    if (!spec.aliases.empty()) {
      rrq.IncludeOptionalField(H225_RegistrationRequest::e_terminalAlias);
      rrq.terminalAlias.SetSize(spec.aliases.size());
      for (size_t i = 0; i < spec.aliases.size(); ++i)
        H323SetAliasAddress(spec.aliases[i], static_cast<H225_AliasAddress&>(rrq.terminalAlias[i]));
    }
    if (spec.ttl >= 0) {
      rrq.IncludeOptionalField(H225_RegistrationRequest::e_timeToLive);
      rrq.timeToLive.SetValue(unsigned(spec.ttl));
    }
    if (spec.keepAlive) {
      rrq.IncludeOptionalField(H225_RegistrationRequest::e_keepAlive);
      rrq.keepAlive.SetValue(true);
    }
    if (!spec.identifier.empty()) {
      rrq.IncludeOptionalField(H225_RegistrationRequest::e_endpointIdentifier);
      rrq.endpointIdentifier.SetValue(spec.identifier);
    }
    return pdu;
  }

  // Sends an RRQ and returns the reply (RCF or RRJ), failing the test without one.
  H323RasPDU Register(RasPeer& peer, const RrqSpec& spec, unsigned seq = 1) {
    H323RasPDU reply;
    EXPECT_TRUE(peer.Send(BuildRrq(peer, spec, seq), ServerAddress()));
    EXPECT_TRUE(peer.Receive(reply)) << "no reply to the RRQ";
    return reply;
  }
  std::string RegisterId(RasPeer& peer, const RrqSpec& spec) {
    const H323RasPDU reply = Register(peer, spec);
    if (reply.GetObjectPtr() == nullptr || reply.GetTag() != RCF) return "";
    return As<H225_RegistrationConfirm>(reply).endpointIdentifier.GetAsString();
  }

  H323RasPDU BuildArq(const std::string& identifier, unsigned bandwidth, const Octets& callId, unsigned seq = 7) {
    H323RasPDU pdu;
    auto& arq = pdu.BuildAdmissionRequest(seq);
    arq.endpointIdentifier.SetValue(identifier);
    arq.bandWidth.SetValue(bandwidth);
    arq.callReferenceValue.SetValue(5);
    arq.conferenceID.SetValue(H323GenerateGUID());
    arq.srcInfo.SetSize(1);
    H323SetAliasAddress("alice", static_cast<H225_AliasAddress&>(arq.srcInfo[0]));
    arq.IncludeOptionalField(H225_AdmissionRequest::e_callIdentifier);
    arq.callIdentifier.guid.SetValue(callId);
    return pdu;
  }

  // The media settings' default compression codec, as the server hands it to its endpoint.
  std::string compressionCodec = "g729a";
  H323EndPoint endpoint{[this] {
    H323EndPoint::Options options = ServerH221Code();
    options.defaultCompressionCodec = [this] { return compressionCodec; };
    return options;
  }()};
  std::unique_ptr<RecordingGk> server;
  unsigned net = 20;
  int aliveBefore = 0;
};

// Suites of their own, so that each stays short.
class RasExpiryTest : public RasServerTest {};
class RasLimitsTest : public RasServerTest {};
class RasCaptureTest : public RasServerTest {};

// ---- Discovery and registration -------------------------------------------------------------------

TEST_F(RasServerTest, DiscoveryIsConfirmedToTheRequestersSource) {
  auto peer = Peer(2);
  H323RasPDU grq;
  H323SetTransportAddress(grq.BuildGatekeeperRequest(3).rasAddress, peer->Ip(), peer->Port());
  ASSERT_TRUE(peer->Send(grq, ServerAddress()));
  H323RasPDU reply;
  ASSERT_TRUE(peer->ReceiveKind(reply, GCF));
  const auto& gcf = As<H225_GatekeeperConfirm>(reply);
  EXPECT_EQ(gcf.requestSeqNum.GetValue(), 3u);
  EXPECT_TRUE(gcf.HasOptionalField(H225_GatekeeperConfirm::e_gatekeeperIdentifier));
  EXPECT_EQ(gcf.gatekeeperIdentifier.GetAsString(), server->GetGatekeeperIdentifier());
  EXPECT_EQ(std::string(H323TransportAddr(gcf.rasAddress)), ServerAddress());

  // The rasAddress written inside is the sender's word only: the answer goes where the request came
  // from, never to a host it names.
  auto named = Peer(3);
  H323RasPDU other;
  H323SetTransportAddress(other.BuildGatekeeperRequest(4).rasAddress, named->Ip(), named->Port());
  ASSERT_TRUE(peer->Send(other, ServerAddress()));
  ASSERT_TRUE(peer->ReceiveKind(reply, GCF));
  EXPECT_EQ(As<H225_GatekeeperConfirm>(reply).requestSeqNum.GetValue(), 4u);
  EXPECT_TRUE(named->Silent());
  H323RasPDU notIp;
  NotIp(notIp.BuildGatekeeperRequest(5).rasAddress);
  ASSERT_TRUE(peer->Send(notIp, ServerAddress()));
  ASSERT_TRUE(peer->ReceiveKind(reply, GCF));
  EXPECT_EQ(As<H225_GatekeeperConfirm>(reply).requestSeqNum.GetValue(), 5u);
}

// A terminal adapter is given the compressed codec only when the settings' default codec is one.
TEST_F(RasServerTest, TerminalAdapterCodecsFollowTheDefaultCompressionCodec) {
  const struct {
    const char* codec;
    int codecs;
  } cases[] = {{"g729a", 3}, {"Compressed", 3 | 8}, {"lbr", 3 | 8}, {"", 3}};
  unsigned host = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    compressionCodec = c.codec;
    auto peer = Peer(host);
    const RrqSpec spec({"ta" + std::to_string(host++)}, 60, false, "", "HiNet TA 1100", "1.5.3.25");
    ASSERT_EQ(Register(*peer, spec).GetTag(), unsigned(RCF));
    EXPECT_EQ(server->lastCodecs, c.codecs);
  }
}

TEST_F(RasServerTest, FullRegistrationsAreConfirmedWithTheirTimeToLive) {
  endpoint.terminalAdapterTTL = 60;
  struct Case {
    const char* what;
    RrqSpec spec;
    uint32_t ttl;
    int codecs;
    std::string product;
  } cases[] = {
      {"no timeToLive", {{"alice", "201"}}, 120, 83, ""},
      {"timeToLive 300", {{"bob"}, 300}, 300, 83, ""},
      {"TA 1100 1.5.3.24, TTL 60", {{"ta"}, 60, false, "", "HiNet TA 1100", "1.5.3.24"}, 180, 3, "hinet ta 1100"},
      {"TA 1100 other version", {{"ta2"}, 60, false, "", "HiNet TA 1100", "1.5.3.25"}, 60, 3, "hinet ta 1100"},
      {"multi-cell base station", {{"ipbs"}, 300, false, "", "Ascom IP-DECT", "4.1"}, 120, 19, "ipbs1; 4.1"},
      {"DECT first match wins", {{"dect"}, 300, false, "", "x DECT MC ascom ip", "2"}, 300, 3, "dectmc; 2"},
      {"gateway", {{"gw"}, 200, false, "", "", "", true}, 200, 83 | 4, ""},
  };
  unsigned host = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = Peer(host++);
    const H323RasPDU reply = Register(*peer, c.spec);
    ASSERT_EQ(reply.GetTag(), unsigned(RCF));
    const auto& rcf = As<H225_RegistrationConfirm>(reply);
    EXPECT_EQ(rcf.requestSeqNum.GetValue(), 1u);
    EXPECT_FALSE(rcf.endpointIdentifier.GetAsString().empty());
    ASSERT_TRUE(rcf.HasOptionalField(H225_RegistrationConfirm::e_timeToLive));
    EXPECT_EQ(rcf.timeToLive.GetValue(), c.ttl);
    EXPECT_TRUE(rcf.HasOptionalField(H225_RegistrationConfirm::e_nonStandardData));  // our non-standard data
    ASSERT_TRUE(rcf.HasOptionalField(H225_RegistrationConfirm::e_terminalAlias));
    EXPECT_EQ(H323GetAliasAddressString(static_cast<const H225_AliasAddress&>(rcf.terminalAlias[0])),
              c.spec.aliases.front());
    EXPECT_EQ(rcf.terminalAlias.GetSize(), c.spec.aliases.size());
    EXPECT_EQ(server->lastCodecs, c.codecs);
    EXPECT_EQ(server->lastProduct, c.product);
    EXPECT_EQ(server->lastTerminalType, c.spec.gateway ? 60 : 50);
  }
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), std::size(cases));
  EXPECT_EQ(Handle::alive, aliveBefore + int(std::size(cases)));
}

TEST_F(RasServerTest, RenewalsAndRefusals) {
  auto alice = Peer(2);
  const std::string id = RegisterId(*alice, {{"alice"}, 60});
  ASSERT_FALSE(id.empty());
  server->ClearCalls();

  struct Case {
    const char* what;
    unsigned peer;
    RrqSpec spec;
    int answer;       // of the upper layer
    unsigned tag;     // reply
    unsigned reason;  // of an RRJ
    const char* hooks;
  } cases[] = {
      {"lightweight renewal", 2, {{}, 60, true, id}, 0, RCF, 0, "keepalive"},
      {"follow-up full RRQ", 2, {{"alice"}, 60}, 0, RCF, 0, "keepalive"},
      {"keep-alive of an unknown address", 3, {{}, 60, true}, 0, RRJ, FullRegistrationRequired, ""},
      {"identifier of another address", 3, {{}, 60, true, id}, 0, RRJ, FullRegistrationRequired, ""},
      {"keep-alive without timeToLive", 2, {{"alice"}, -1, true}, 0, RRJ, DuplicateAlias, ""},
      {"alias the upper layer has", 4, {{"alice"}, 60}, 6, RRJ, DuplicateAlias, "register"},
      {"no alias", 5, {{}, 60}, 0, RRJ, InvalidAlias, ""},
      {"upper layer refuses", 6, {{"carol"}, 60}, 1, RRJ, InvalidAlias, "register"},
  };
  std::map<unsigned, std::unique_ptr<RasPeer>> peers;
  peers[2] = std::move(alice);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!peers[c.peer]) peers[c.peer] = Peer(c.peer);
    server->registerAnswer = c.answer;
    ASSERT_TRUE(peers[c.peer]->Silent(50));
    server->ClearCalls();
    const H323RasPDU reply = Register(*peers[c.peer], c.spec);
    ASSERT_EQ(reply.GetTag(), c.tag);
    if (c.tag == RRJ) {
      EXPECT_EQ(As<H225_RegistrationReject>(reply).rejectReason.GetTag(), c.reason);
    } else {
      EXPECT_EQ(As<H225_RegistrationConfirm>(reply).endpointIdentifier.GetAsString(), id);
      EXPECT_EQ(As<H225_RegistrationConfirm>(reply).HasOptionalField(H225_RegistrationConfirm::e_terminalAlias),
                !c.spec.keepAlive);
    }
    EXPECT_TRUE(WaitUntil([&] { return server->Calls() == c.hooks; }, 5)) << server->Calls();
  }
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 1u);
  // A refused address is answered again: its registration in progress was forgotten.
  server->registerAnswer = 0;
  EXPECT_EQ(Register(*peers[6], {{"carol"}, 60}).GetTag(), unsigned(RCF));
}

// A phone registers the host it sends from, a gateway the addresses it announces (another interface
// of its own). The forced unregistration of an alias at one address leaves the same alias registered
// from another port of the host.
TEST_F(RasServerTest, APhoneRegistersItsOwnHostAndIsUnregisteredAtItsOwnAddress) {
  constexpr unsigned InvalidCallSignalAddress = 2, InvalidRasAddress = 3;
  auto peer = Peer(2);
  const struct {
    const char* what;
    bool gateway, otherRas, otherSignal;
    unsigned tag, reason;
  } cases[] = {
      {"phone naming another host's call signalling address", false, false, true, RRJ, InvalidCallSignalAddress},
      {"phone naming another host's RAS address", false, true, false, RRJ, InvalidRasAddress},
      {"phone naming another host for both", false, true, true, RRJ, InvalidRasAddress},
      {"gateway announcing another interface", true, false, true, RCF, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    H323RasPDU pdu = BuildRrq(*peer, RrqSpec({c.gateway ? "gw" : "alice"}, 60, false, "", "", "", c.gateway));
    auto& rrq = static_cast<H225_RegistrationRequest&>(pdu.GetObject());
    if (c.otherSignal)
      H323SetTransportAddress(static_cast<H225_TransportAddress&>(rrq.callSignalAddress[0]), Ip(9), 1720);
    if (c.otherRas) H323SetTransportAddress(static_cast<H225_TransportAddress&>(rrq.rasAddress[0]), Ip(9), peer->Port());
    ASSERT_TRUE(peer->Send(pdu, ServerAddress()));
    H323RasPDU reply;
    ASSERT_TRUE(peer->Receive(reply));
    ASSERT_EQ(reply.GetTag(), c.tag);
    if (c.tag == RRJ) {
      EXPECT_EQ(As<H225_RegistrationReject>(reply).rejectReason.GetTag(), c.reason);
    }
  }
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 1u) << "the gateway only";

  auto first = Peer(3), second = Peer(3);
  RrqSpec bob({"bob"}, 60);
  bob.callSignalPort = 0;
  ASSERT_EQ(Register(*first, bob).GetTag(), unsigned(RCF));
  ASSERT_EQ(Register(*second, bob).GetTag(), unsigned(RCF));
  server->UnregisterEndpointsByAlias("bob", Tools::SIpAddress(Ip(3), first->Port()));
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 2u) << "the gateway and bob's second registration";
}

TEST_F(RasExpiryTest, AnExpiredRegistrationIsUnregisteredTwiceThenReleased) {
  auto peer = Peer(2);
  // The peer answers from its call signalling address, so its responses match.
  RrqSpec spec{{"alice"}, 1};
  spec.callSignalPort = 0;
  server->clearAliases = true;
  ASSERT_FALSE(RegisterId(*peer, spec).empty());
  server->ClearCalls();
  H323RasPDU first, second;
  ASSERT_TRUE(peer->ReceiveKind(first, URQ, 8000));
  const auto firstAt = Clock::now();
  EXPECT_EQ(As<H225_UnregistrationRequest>(first).reason.GetTag(), H225_UnregRequestReason::e_ttlExpired);
  ASSERT_TRUE(peer->ReceiveKind(second, URQ, 5000));
  EXPECT_GE(Clock::now() - firstAt, std::chrono::milliseconds(300));
  EXPECT_EQ(As<H225_UnregistrationRequest>(second).requestSeqNum.GetValue(),
            As<H225_UnregistrationRequest>(first).requestSeqNum.GetValue());
  ASSERT_TRUE(WaitUntil([&] { return server->GetRegisteredEndpoints().GetSize() == 0; }));
  // Released at the upper layer when it ran out and again when it is erased (the second release comes
  // just after the erasure).
  EXPECT_TRUE(WaitUntil([&] { return server->Calls() == "release urq release"; }, 5)) << server->Calls();
  EXPECT_TRUE(WaitUntil([&] { return Handle::alive == aliveBefore; }));
  // The traces name the endpoint as it was registered, also after its release.
  EXPECT_TRUE(trace.WaitFor("() Registration timeout - sent URQ to endpoint with H.323 alias 'alice'"));
  EXPECT_TRUE(trace.WaitFor("() Unregistration failed - force release of endpoint with H.323 alias 'alice'"));

  // Another one answers the first URQ: the UCF erases it at once.
  auto bob = Peer(3);
  RrqSpec bobSpec{{"bob"}, 1};
  bobSpec.callSignalPort = 0;
  ASSERT_FALSE(RegisterId(*bob, bobSpec).empty());
  H323RasPDU urq;
  ASSERT_TRUE(bob->ReceiveKind(urq, URQ, 8000));
  H323RasPDU ucf;
  ucf.BuildUnregistrationConfirm(unsigned(As<H225_UnregistrationRequest>(urq).requestSeqNum.GetValue()));
  ASSERT_TRUE(bob->Send(ucf, ServerAddress()));
  EXPECT_TRUE(WaitUntil([&] { return server->GetRegisteredEndpoints().GetSize() == 0; }));
  EXPECT_TRUE(bob->Silent(700));  // no second URQ
}

// The phone renews just as its registration runs out: the renewal waits for the expiry under way
// and registers the devices again, where it was refused while the expiry had the registration off
// its timer list.
TEST_F(RasExpiryTest, ARenewalDuringTheExpiryIsConfirmedAndRegistersAgain) {
  auto peer = Peer(2);
  RrqSpec spec{{"alice"}, 1};
  spec.callSignalPort = 0;
  const std::string id = RegisterId(*peer, spec);
  ASSERT_FALSE(id.empty());
  server->holdRelease = true;
  ASSERT_TRUE(WaitUntil([&] { return server->inRelease.load(); }, 10)) << "the registration did not run out";
  server->ClearCalls();
  RrqSpec renewal{{}, 60, true, id};
  renewal.callSignalPort = 0;
  ASSERT_TRUE(peer->Send(BuildRrq(*peer, renewal, 2), ServerAddress()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the renewal reaches the server meanwhile
  server->holdRelease = false;
  H323RasPDU reply;
  ASSERT_TRUE(peer->ReceiveKind(reply, RCF, 5000)) << server->Calls();
  EXPECT_EQ(As<H225_RegistrationConfirm>(reply).endpointIdentifier.GetAsString(), id);
  EXPECT_TRUE(WaitUntil([&] { return server->Calls() == "release urq register keepalive"; }, 5)) << server->Calls();
  // Registered for its new minute: no more URQs, nothing erased.
  H323RasPDU urq;
  EXPECT_FALSE(peer->ReceiveKind(urq, URQ, 1500));
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 1u);
}

TEST_F(RasExpiryTest, AnExpiryBroughtBeforeEveryOtherStillComesOnTime) {
  // alice's expiry, a minute away, is what the timeout thread sleeps for.
  auto alice = Peer(2);
  ASSERT_FALSE(RegisterId(*alice, {{"alice"}, 60}).empty());
  // bob renews for one second; carol registers for one second: each is expired within moments.
  auto bob = Peer(3);
  RrqSpec bobSpec{{"bob"}, 60};
  bobSpec.callSignalPort = 0;
  const std::string bobId = RegisterId(*bob, bobSpec);
  ASSERT_FALSE(bobId.empty());
  ASSERT_TRUE(bob->Silent(200));
  RrqSpec renewal{{}, 1, true, bobId};
  renewal.callSignalPort = 0;
  ASSERT_EQ(Register(*bob, renewal).GetTag(), unsigned(RCF));
  H323RasPDU urq;
  EXPECT_TRUE(bob->ReceiveKind(urq, URQ, 4000)) << "no URQ after the shortened renewal";

  auto carol = Peer(4);
  RrqSpec carolSpec{{"carol"}, 1};
  carolSpec.callSignalPort = 0;
  ASSERT_FALSE(RegisterId(*carol, carolSpec).empty());
  EXPECT_TRUE(carol->ReceiveKind(urq, URQ, 4000)) << "no URQ after the short registration";
  EXPECT_TRUE(alice->Silent(50));
}

TEST_F(RasServerTest, UnregistrationByTheEndpointAndNotByAnotherAddress) {
  auto alice = Peer(2);
  const std::string id = RegisterId(*alice, {{"alice"}, 60});
  ASSERT_FALSE(id.empty());
  H323RasPDU urq;
  auto& request = urq.BuildUnregistrationRequest(9);
  request.IncludeOptionalField(H225_UnregistrationRequest::e_endpointIdentifier);
  request.endpointIdentifier.SetValue(id);

  // The same request from elsewhere unregisters nobody.
  auto mallory = Peer(3);
  ASSERT_TRUE(mallory->Send(urq, ServerAddress()));
  H323RasPDU reply;
  ASSERT_TRUE(mallory->Receive(reply));
  ASSERT_EQ(reply.GetTag(), unsigned(URJ));
  EXPECT_EQ(As<H225_UnregistrationReject>(reply).rejectReason.GetTag(),
            H225_UnregRejectReason::e_notCurrentlyRegistered);
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 1u);

  server->ClearCalls();
  ASSERT_TRUE(alice->Send(urq, ServerAddress()));
  ASSERT_TRUE(alice->Receive(reply));
  ASSERT_EQ(reply.GetTag(), unsigned(UCF));
  EXPECT_EQ(As<H225_UnregistrationConfirm>(reply).requestSeqNum.GetValue(), 9u);
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 0u);
  EXPECT_EQ(server->Calls(), "release");
  EXPECT_TRUE(WaitUntil([&] { return Handle::alive == aliveBefore; }));
}

// A URQ whose identifier names nobody, from the address of a registered endpoint, unregisters that
// endpoint; from an address nobody registered it is refused.
TEST_F(RasServerTest, AnUrqWithAnUnknownIdentifierUnregistersTheEndpointAtItsAddress) {
  auto alice = Peer(2);
  RrqSpec spec{{"alice"}, 60};
  spec.callSignalPort = 0;
  ASSERT_FALSE(RegisterId(*alice, spec).empty());
  H323RasPDU urq;
  auto& request = urq.BuildUnregistrationRequest(9);
  request.IncludeOptionalField(H225_UnregistrationRequest::e_endpointIdentifier);
  request.endpointIdentifier.SetValue("nobody");
  struct Case {
    const char* what;
    RasPeer* from;
    unsigned answer;
    size_t registered;
  };
  auto mallory = Peer(3);
  for (const Case& c : {Case{"from an address nobody registered", mallory.get(), URJ, 1},
                        Case{"from the endpoint's address", alice.get(), UCF, 0}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.from->Send(urq, ServerAddress()));
    H323RasPDU reply;
    ASSERT_TRUE(c.from->Receive(reply));
    EXPECT_EQ(reply.GetTag(), c.answer);
    EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), c.registered);
  }
}

// ---- Admission, bandwidth, disengage, location, other kinds ----------------------------------------

// The calls an endpoint has admitted are bounded: the oldest goes when it holds the most, and one
// whose Setup never came goes after its lifetime; one whose Setup came stays.
TEST_F(RasServerTest, AdmittedCallsAreBoundedPerEndpointAndForgottenWhenTheyNeverCome) {
  endpoint.useCallIdentifier = true;
  H323RegisteredEPList& list = server->GetRegisteredEndpoints();
  list.maxCallKeys = 3;
  list.callKeyLifetime = Tools::STimeInterval(2000);
  auto alice = Peer(2);
  const std::string id = RegisterId(*alice, {{"alice"}, 60});
  ASSERT_FALSE(id.empty());
  auto admit = [&](const Octets& call) {
    H323RasPDU reply;
    return alice->Send(BuildArq(id, 640, call), ServerAddress()) && alice->Receive(reply) && reply.GetTag() == ACF;
  };
  std::vector<Octets> calls;
  for (int i = 0; i < 5; ++i) {
    calls.push_back(H323GenerateGUID());
    ASSERT_TRUE(admit(calls.back())) << i;
  }
  H323RemoteEndpoint* remote = list.FindEpByEpId(id);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->GetCallKeyCount(), 3u);
  EXPECT_EQ(server->FindAliasByCallId(calls[1], {}), "");
  EXPECT_EQ(server->FindAliasByCallId(calls[4], {}), "alice");  // its Setup came
  EXPECT_EQ(trace.Count(" forgotten at 3 admitted calls"), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  calls.push_back(H323GenerateGUID());
  ASSERT_TRUE(admit(calls.back()));
  EXPECT_EQ(remote->GetCallKeyCount(), 2u);
  EXPECT_EQ(server->FindAliasByCallId(calls[3], {}), "");
  EXPECT_EQ(server->FindAliasByCallId(calls[4], {}), "alice");
  EXPECT_EQ(server->FindAliasByCallId(calls[5], {}), "alice");
  remote->DecRef(__FILE__, __LINE__);
}

// Whoever else on a phone's host names the phone in ARQs (another port of its address) cannot push
// out the calls the phone asked for from its RAS address, nor those whose Setup came: at the bound
// the keys asked from elsewhere go first; the bound still holds.
TEST_F(RasServerTest, ArqsInAnEndpointsNameKeepItsOwnCallsAtTheBound) {
  endpoint.useCallIdentifier = true;
  H323RegisteredEPList& list = server->GetRegisteredEndpoints();
  list.maxCallKeys = 4;
  auto alice = Peer(2);
  RasPeer spoofer(&endpoint, alice->Ip());
  const std::string id = RegisterId(*alice, {{"alice"}, 60});
  ASSERT_FALSE(id.empty());
  // Each ACF goes back to whoever asked, never to alice for another: receiving it means the key was added.
  auto admit = [&](RasPeer& from, const Octets& call) {
    H323RasPDU reply;
    return from.Send(BuildArq(id, 640, call), ServerAddress()) && from.ReceiveKind(reply, ACF);
  };
  H323RemoteEndpoint* remote = list.FindEpByEpId(id);
  ASSERT_NE(remote, nullptr);
  // Whether the key is held (a look-up by call key would count as its Setup).
  auto held = [&](const Octets& call) { return remote->CountCallKey(call) == 1; };
  const Octets asked = H323GenerateGUID(), reached = H323GenerateGUID(), alsoAsked = H323GenerateGUID();
  ASSERT_TRUE(admit(spoofer, reached));
  ASSERT_EQ(server->FindAliasByCallId(reached, {}), "alice");  // its Setup came
  ASSERT_TRUE(admit(*alice, asked));
  std::vector<Octets> flood;
  for (int i = 0; i < 12; ++i) {
    flood.push_back(H323GenerateGUID());
    ASSERT_TRUE(admit(spoofer, flood.back())) << i;
    if (i == 5) {
      ASSERT_TRUE(admit(*alice, alsoAsked));
    }
  }
  EXPECT_EQ(remote->GetCallKeyCount(), 4u);
  EXPECT_TRUE(alice->Silent()) << "an answer to the spoofer's request reached alice";
  EXPECT_TRUE(held(asked));
  EXPECT_TRUE(held(alsoAsked));
  EXPECT_TRUE(held(reached));
  EXPECT_TRUE(held(flood.back()));
  EXPECT_FALSE(held(flood[10]));
  EXPECT_GE(trace.Count(" forgotten at 4 admitted calls"), 1u);

  // With none asked from elsewhere left, the oldest not reached goes; with none of those, the oldest.
  const Octets next = H323GenerateGUID(), last = H323GenerateGUID();
  ASSERT_TRUE(admit(*alice, next));
  EXPECT_FALSE(held(flood.back()));
  ASSERT_TRUE(admit(*alice, last));
  EXPECT_FALSE(held(asked));
  EXPECT_TRUE(held(alsoAsked));
  for (const Octets& call : {alsoAsked, next, last}) EXPECT_EQ(server->FindAliasByCallId(call, {}), "alice");
  ASSERT_TRUE(admit(spoofer, H323GenerateGUID()));
  EXPECT_FALSE(held(reached));
  EXPECT_EQ(remote->GetCallKeyCount(), 4u);
  remote->DecRef(__FILE__, __LINE__);
}

// Two phones' admissions may name one call: a callee's names the call it answers, and identifiers of
// different makers can meet. The Setup's own host tells whose call it is.
TEST_F(RasServerTest, ASetupIsTheCallOfThePhoneOnTheHostItCameFrom) {
  endpoint.useCallIdentifier = true;
  auto alice = Peer(2), bob = Peer(3);
  const std::string aliceId = RegisterId(*alice, {{"alice"}, 60}), bobId = RegisterId(*bob, {{"bob"}, 60});
  ASSERT_FALSE(aliceId.empty());
  ASSERT_FALSE(bobId.empty());
  const Octets call = H323GenerateGUID();
  for (auto [peer, id] : {std::pair{alice.get(), aliceId}, std::pair{bob.get(), bobId}}) {
    H323RasPDU reply;
    ASSERT_TRUE(peer->Send(BuildArq(id, 640, call), ServerAddress()) && peer->ReceiveKind(reply, ACF));
  }
  const Tools::SIpAddress fromAlice(alice->Ip(), 40000), fromBob(bob->Ip(), 40002), fromElsewhere(Ip(9), 40004);
  EXPECT_EQ(server->FindAliasByCallId(call, {}, &fromBob), "bob");
  EXPECT_EQ(server->FindAliasByCallId(call, {}, &fromAlice), "alice");
  // From a host where neither is registered, the first holder as before.
  EXPECT_EQ(server->FindAliasByCallId(call, {}, &fromElsewhere), server->FindAliasByCallId(call, {}));
}

TEST_F(RasServerTest, CallRequestsOfRegisteredAndUnknownEndpoints) {
  endpoint.useCallIdentifier = true;
  auto* listener = new H323ListenerTCP(&endpoint, Ip(1), 0);
  ASSERT_TRUE(endpoint.StartListener(listener));
  auto alice = Peer(2);
  const std::string id = RegisterId(*alice, {{"alice"}, 60});
  ASSERT_FALSE(id.empty());
  server->ClearCalls();
  const Octets callId = H323GenerateGUID();

  struct Case {
    const char* what;
    unsigned requested, confirmed;
  } bandwidths[] = {{"below the minimum", 640, 1280}, {"above it", 5000, 5000}};
  for (const auto& c : bandwidths) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(alice->Send(BuildArq(id, c.requested, callId), ServerAddress()));
    H323RasPDU reply;
    ASSERT_TRUE(alice->Receive(reply));
    ASSERT_EQ(reply.GetTag(), unsigned(ACF));
    const auto& acf = As<H225_AdmissionConfirm>(reply);
    EXPECT_EQ(acf.bandWidth.GetValue(), c.confirmed);
    EXPECT_EQ(acf.callModel.GetTag(), H225_CallModel::e_gatekeeperRouted);
    EXPECT_EQ(std::string(H323TransportAddr(acf.destCallSignalAddress)),
              "ip:" + Ip(1).AsString() + ":" + std::to_string(listener->GetListenerPort()));
  }
  EXPECT_EQ(server->FindAliasByCallId(callId, {}), "alice");

  // A refused admission, a spoofed one and an unknown caller add no call key.
  auto mallory = Peer(3);
  struct Refused {
    const char* what;
    RasPeer* from;
    std::string identifier;
    bool admit;
    unsigned reason;
  } refusals[] = {{"upper layer refuses", alice.get(), id, false, 2},
                  {"another address names the endpoint", mallory.get(), id, true, 4},
                  {"unknown caller", mallory.get(), "nobody", true, 4}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    server->admit = r.admit;
    ASSERT_TRUE(r.from->Send(BuildArq(r.identifier, 640, H323GenerateGUID()), ServerAddress()));
    H323RasPDU reply;
    ASSERT_TRUE(r.from->Receive(reply));
    ASSERT_EQ(reply.GetTag(), unsigned(ARJ));
    EXPECT_EQ(As<H225_AdmissionReject>(reply).rejectReason.GetTag(), r.reason);
  }
  server->admit = true;

  // Bandwidth: confirmed unchanged for the endpoint, refused for anyone else.
  H323RasPDU brq;
  brq.SetTag(BRQ, AsnDefaultTagClass);
  auto& bandwidth = static_cast<H225_BandwidthRequest&>(brq.GetObject());
  bandwidth.requestSeqNum.SetValue(11);
  bandwidth.endpointIdentifier.SetValue(id);
  bandwidth.conferenceID.SetValue(H323GenerateGUID());
  bandwidth.bandWidth.SetValue(3000);
  bandwidth.IncludeOptionalField(H225_BandwidthRequest::e_callIdentifier);
  bandwidth.callIdentifier.guid.SetValue(callId);
  H323RasPDU reply;
  ASSERT_TRUE(alice->Send(brq, ServerAddress()));
  ASSERT_TRUE(alice->Receive(reply));
  ASSERT_EQ(reply.GetTag(), unsigned(BCF));
  EXPECT_EQ(As<H225_BandwidthConfirm>(reply).bandWidth.GetValue(), 3000u);
  ASSERT_TRUE(mallory->Send(brq, ServerAddress()));
  ASSERT_TRUE(mallory->Receive(reply));
  EXPECT_EQ(reply.GetTag(), unsigned(BRJ));

  // Disengage: the spoofed one is refused and removes nothing; the endpoint's removes both keys.
  H323RasPDU drq;
  auto& disengage = drq.BuildDisengageRequest(12);
  disengage.endpointIdentifier.SetValue(id);
  disengage.conferenceID.SetValue(H323GenerateGUID());
  disengage.callReferenceValue.SetValue(5);
  disengage.IncludeOptionalField(H225_DisengageRequest::e_callIdentifier);
  disengage.callIdentifier.guid.SetValue(callId);
  ASSERT_TRUE(mallory->Send(drq, ServerAddress()));
  ASSERT_TRUE(mallory->Receive(reply));
  ASSERT_EQ(reply.GetTag(), unsigned(DRJ));
  EXPECT_EQ(server->FindAliasByCallId(callId, {}), "alice");
  server->ClearCalls();
  ASSERT_TRUE(alice->Send(drq, ServerAddress()));
  ASSERT_TRUE(alice->Receive(reply));
  ASSERT_EQ(reply.GetTag(), unsigned(DCF));
  EXPECT_EQ(server->FindAliasByCallId(callId, {}), "");
  EXPECT_EQ(server->Calls(), "disengage");

  // Location requests are refused even for a registered alias.
  H323RasPDU lrq;
  {
    auto& l = static_cast<H225_LocationRequest&>((lrq.SetTag(LRQ, AsnDefaultTagClass), lrq.GetObject()));
    l.requestSeqNum.SetValue(13);
    l.destinationInfo.SetSize(1);
    H323SetAliasAddress("alice", static_cast<H225_AliasAddress&>(l.destinationInfo[0]));
    H323SetTransportAddress(l.replyAddress, mallory->Ip(), mallory->Port());
  }
  ASSERT_TRUE(mallory->Send(lrq, ServerAddress()));
  ASSERT_TRUE(mallory->Receive(reply));
  ASSERT_EQ(reply.GetTag(), unsigned(LRJ));
  EXPECT_EQ(As<H225_LocationReject>(reply).rejectReason.GetTag(), H225_LocationRejectReason::e_invalidPermission);

  // A kind without a handler gets an UnknownMessageResponse; that one is never answered.
  H323RasPDU sci;
  sci.SetTag(H225_RasMessage::e_serviceControlIndication, AsnDefaultTagClass);
  ASSERT_NE(sci.GetObjectPtr(), nullptr);
  ASSERT_TRUE(mallory->Send(sci, ServerAddress()));
  ASSERT_TRUE(mallory->Receive(reply));
  EXPECT_EQ(reply.GetTag(), unsigned(UMR));
  ASSERT_TRUE(mallory->Send(reply, ServerAddress()));
  EXPECT_TRUE(mallory->Silent());
  EXPECT_TRUE(trace.WaitFor("UnknownMessageResponse from "));
  server.reset();
  listener->Close();
  delete listener;
}

// While the server's door would refuse a call, an admission request that opens one is rejected where
// it is read (resourceUnavailable), before anything is looked up for it. The answering side of a call
// the server routed is part of a call already admitted, and a server that does not route the calls
// carries none: both are answered as ever. The Setup of a call confirmed with a place kept is known as
// admitted ahead until it comes.
TEST_F(RasServerTest, RequestsThatOpenCallsMeetTheDoorWhereTheyAreRead) {
  endpoint.useCallIdentifier = true;
  struct Case {
    const char* what;
    bool routed;
    int places;  // free at the door
    bool answerCall, admit;
    unsigned tag;
    int reason;      // of the reject; -1 for a confirm
    bool hook;       // the upper layer heard of it
    bool atTheDoor;  // counted as refused at the door
    int placesAfter;
    bool ahead;  // its Setup is of a call admitted ahead
  } cases[] = {{"a place free", true, 1, false, true, ACF, -1, true, false, 0, true},
               {"door closed", true, 0, false, true, ARJ, 7, false, true, 0, false},
               {"door closed, the answering side", true, 0, true, true, ACF, -1, true, false, 0, false},
               // The place taken where the request was read goes back with the reject.
               {"a place taken, the request denied", true, 1, false, false, ARJ, 2, true, false, 1, false},
               {"door closed, calls not routed", false, 0, false, true, ARJ, 0, true, false, 0, false}};  // no address to give
  uint64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.routed) {
      server.reset();
      server = std::make_unique<RecordingGk>(&endpoint, Tools::SIpAddress(Ip(1), 0), Tools::SIpAddress(Ip(1), 0), false);
      ASSERT_TRUE(server->StartRasChannels());
      refused = 0;
    }
    auto alice = Peer(2);
    const std::string id = RegisterId(*alice, {{"alice"}, 60});
    ASSERT_FALSE(id.empty());
    server->ClearCalls();
    server->placesAhead = c.places;
    server->admit = c.admit;
    const Octets call = H323GenerateGUID();
    H323RasPDU arq = BuildArq(id, 640, call, 9);
    static_cast<H225_AdmissionRequest&>(arq.GetObject()).answerCall.SetValue(c.answerCall);
    ASSERT_TRUE(alice->Send(arq, ServerAddress()));
    H323RasPDU reply;
    ASSERT_TRUE(alice->Receive(reply));
    ASSERT_EQ(reply.GetTag(), c.tag);
    if (c.reason >= 0) {
      EXPECT_EQ(As<H225_AdmissionReject>(reply).rejectReason.GetTag(), unsigned(c.reason));
      EXPECT_EQ(As<H225_AdmissionReject>(reply).requestSeqNum.GetValue(), 9u);
    }
    EXPECT_EQ(server->Calls().find("admission") != std::string::npos, c.hook) << server->Calls();
    if (c.atTheDoor) ++refused;
    EXPECT_EQ(server->GetRefusedAtTheDoor(), refused);
    EXPECT_EQ(server->placesAhead.load(), c.placesAfter);
    H225_Setup_UUIE setup(16, 0);
    setup.conferenceID.SetValue(H323GenerateGUID());
    setup.IncludeOptionalField(H225_Setup_UUIE::e_callIdentifier);
    setup.callIdentifier.guid.SetValue(call);
    EXPECT_EQ(server->SetupAdmittedAhead(setup), c.ahead);
    if (c.ahead) {
      EXPECT_EQ(server->FindAliasByCallId(call, {}), "alice");  // its Setup came
      EXPECT_FALSE(server->SetupAdmittedAhead(setup));
    }
  }

  // Requests read back to back with one place left: the first takes it where it is read, before
  // either is confirmed, and the second is rejected there.
  server.reset();
  server = std::make_unique<RecordingGk>(&endpoint, Tools::SIpAddress(Ip(1), 0), Tools::SIpAddress(Ip(1), 0), true);
  ASSERT_TRUE(server->StartRasChannels());
  auto bob = Peer(3);
  const std::string bobId = RegisterId(*bob, {{"bob"}, 60});
  ASSERT_FALSE(bobId.empty());
  server->placesAhead = 1;
  ASSERT_TRUE(bob->Send(BuildArq(bobId, 640, H323GenerateGUID(), 21), ServerAddress()));
  ASSERT_TRUE(bob->Send(BuildArq(bobId, 640, H323GenerateGUID(), 22), ServerAddress()));
  std::map<unsigned, unsigned> answers;  // sequence number -> tag
  for (int i = 0; i < 2; ++i) {
    H323RasPDU reply;
    ASSERT_TRUE(bob->Receive(reply));
    answers[reply.GetTag() == ACF ? unsigned(As<H225_AdmissionConfirm>(reply).requestSeqNum.GetValue())
                                  : unsigned(As<H225_AdmissionReject>(reply).requestSeqNum.GetValue())] = reply.GetTag();
  }
  EXPECT_EQ(answers[21], unsigned(ACF));
  EXPECT_EQ(answers[22], unsigned(ARJ));
  EXPECT_EQ(server->placesAhead.load(), 0);
}

// A server bound to every interface (as the PBX runs it) has no address of its own: the admission
// names the interface that reaches the caller, never 0.0.0.0.
TEST_F(RasServerTest, AServerOnEveryInterfaceSendsTheCallToAnAddressTheCallerReaches) {
  server.reset();
  server = std::make_unique<RecordingGk>(&endpoint, Tools::SIpAddress(Tools::SInAddr(0, 0, 0, 0), 0),
                                         Tools::SIpAddress(Ip(1), 0), true);
  ASSERT_TRUE(server->StartRasChannels());
  auto* listener = new H323ListenerTCP(&endpoint, Tools::SInAddr(0, 0, 0, 0), 0);
  ASSERT_TRUE(endpoint.StartListener(listener));
  auto alice = Peer(2);
  const std::string id = RegisterId(*alice, {{"alice"}, 60});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(alice->Send(BuildArq(id, 640, H323GenerateGUID()), ServerAddress()));
  H323RasPDU reply;
  ASSERT_TRUE(alice->Receive(reply));
  ASSERT_EQ(reply.GetTag(), unsigned(ACF));
  const std::string port = std::to_string(listener->GetListenerPort());
  EXPECT_EQ(std::string(H323TransportAddr(As<H225_AdmissionConfirm>(reply).destCallSignalAddress)),
            "ip:127.0.0.1:" + port);

  // A caller on the host's own outside address is reached from that address; admissions for the two
  // callers in turn each get their own answer, whichever of the gatekeeper's threads asks the kernel.
  std::vector<Tools::SInAddr> own;
  Tools::LocalAddresses(own);
  const auto outside = std::find_if(own.begin(), own.end(), [](const Tools::SInAddr& a) { return a.IsSet() && a.GetByte(0) != 127; });
  if (outside != own.end()) {
    auto erin = std::make_unique<RasPeer>(&endpoint, *outside);
    const std::string erinId = RegisterId(*erin, {{"erin"}, 60});
    ASSERT_FALSE(erinId.empty());
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(round);
      for (auto [peer, peerId, expected] : {std::tuple{erin.get(), erinId, outside->AsString()},
                                            std::tuple{alice.get(), id, std::string("127.0.0.1")}}) {
        ASSERT_TRUE(peer->Send(BuildArq(peerId, 640, H323GenerateGUID()), ServerAddress()));
        ASSERT_TRUE(peer->Receive(reply));
        ASSERT_EQ(reply.GetTag(), unsigned(ACF));
        EXPECT_EQ(std::string(H323TransportAddr(As<H225_AdmissionConfirm>(reply).destCallSignalAddress)),
                  "ip:" + expected + ":" + port);
      }
    }
  }
  server.reset();
  listener->Close();
  delete listener;
}

// ---- Threads, limits and bad input ----------------------------------------------------------------

TEST_F(RasLimitsTest, AReaderWhoseSocketIsClosedFromOutsideComesBack) {
  const std::string address = ServerAddress();
  server->GetUnicastTransport()->Close();
  ASSERT_TRUE(trace.WaitFor("() Stopped H.323 RAS server thread"));
  ASSERT_TRUE(trace.WaitFor("() RAS thread restarted"));
  EXPECT_EQ(ServerAddress(), address);
  auto peer = Peer(2);
  H323RasPDU grq;
  H323SetTransportAddress(grq.BuildGatekeeperRequest(1).rasAddress, peer->Ip(), peer->Port());
  H323RasPDU reply;
  ASSERT_TRUE(WaitUntil([&] { return peer->Send(grq, address) && peer->Receive(reply, 500); }));
  EXPECT_EQ(reply.GetTag(), unsigned(GCF));
}

TEST_F(RasLimitsTest, AFloodFromOneSourceStaysBoundedAndTheServerAnswersAfterwards) {
  // Warnings only: the flood is to outrun the server, not its trace.
  for (unsigned handle : {GetH323Module()->gatekeeper, GetH323Module()->ras, GetH323Module()->stack})
    Tools::TraceSetModuleLevel(Tools::TraceWarning, handle);
  auto flooder = Peer(2);
  H323RasPDU grq;
  // Replies go to a third address: they too are limited.
  H323SetTransportAddress(grq.BuildGatekeeperRequest(1).rasAddress, Ip(9), 1719);
  std::vector<unsigned char> octets;
  ASSERT_EQ(grq.PrepareWriteData(octets), H323RasPDU::WriteOk);
  size_t maxQueued = 0;
  for (int i = 0; i < 5000; ++i) {
    flooder->SendRaw(octets, ServerAddress());
    if (i % 50 == 0) {
      maxQueued = std::max(maxQueued, server->GetQueuedCount());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // What the socket delivers faster than the reader takes is lost in the kernel; the queue's own
  // limits are shown by handing it 5,000 messages of one source at once.
  const uint64_t droppedBefore = server->GetDroppedCount();
  const auto floodStart = Clock::now();
  for (int i = 0; i < 5000; ++i) {
    auto* pdu = new H323GkServer::RasPDU;
    pdu->pdu = grq;
    pdu->source = Tools::SIpAddress(Ip(7), 1719);
    pdu->sourceText = "ip:" + Ip(7).AsString() + ":1719";
    pdu->IncRef(__FILE__, __LINE__);
    server->Enqueue(pdu);
    if (i % 50 == 0) maxQueued = std::max(maxQueued, server->GetQueuedCount());
  }
  EXPECT_LE(maxQueued, H323GkServer::MaxQueuedDatagrams);
  // At most 1,000 a second were taken: each second begun lets in a thousand more.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - floodStart).count() + 2;
  EXPECT_GE(int64_t(server->GetDroppedCount() - droppedBefore), 5000 - 1000 * int64_t(seconds));
  ASSERT_TRUE(WaitUntil([&] { return server->GetQueuedCount() == 0; }));
  if (server->GetDroppedCount() > droppedBefore) {
    EXPECT_TRUE(trace.WaitFor("RAS message(s) (queue full, source over its rate or datagram too large)"));
  }
  // Another source is answered at once, the flooder once its second is over.
  for (unsigned host : {3u, 2u}) {
    auto peer = host == 2 ? std::move(flooder) : Peer(host);
    H323RasPDU ask;
    H323SetTransportAddress(ask.BuildGatekeeperRequest(2).rasAddress, peer->Ip(), peer->Port());
    H323RasPDU reply;
    EXPECT_TRUE(WaitUntil([&] { return peer->Send(ask, ServerAddress()) && peer->ReceiveKind(reply, GCF, 300); }))
        << host;
  }
}

TEST_F(RasLimitsTest, BadDatagramsAreDroppedAndTheServerGoesOn) {
  auto peer = Peer(2);
  // Garbage from an address of its own: what happens to decode as some other kind is answered there.
  auto junk = Peer(5);
  Octets big(10000, 0xa5), huge(65507, 0xff);
  for (const Octets& octets : {Octets{}, Octets{0x00}, Octets{0xff, 0xff, 0xff}, big, huge})
    junk->SendRaw(octets, ServerAddress());
  EXPECT_TRUE(trace.WaitFor("() Decode error - discarding RAS message!"));

  // An RRQ with 1,000 aliases, one without call signalling address, one whose rasAddress is no IP
  // address, and confirms and progress for requests never sent.
  RrqSpec many{{}, 60};
  for (int i = 0; i < 1000; ++i) many.aliases.push_back("a" + std::to_string(i));
  H323RasPDU reply = Register(*peer, many);
  EXPECT_EQ(reply.GetTag(), unsigned(RCF));
  RrqSpec noSignal{{"x"}, 60};
  noSignal.callSignal = false;
  auto other = Peer(3);
  ASSERT_TRUE(other->Send(BuildRrq(*other, noSignal), ServerAddress()));
  EXPECT_TRUE(other->Silent());
  H323RasPDU noIp = BuildRrq(*other, {{"y"}, 60});
  NotIp(static_cast<H225_TransportAddress&>(static_cast<H225_RegistrationRequest&>(noIp.GetObject()).rasAddress[0]));
  ASSERT_TRUE(other->Send(noIp, ServerAddress()));
  EXPECT_TRUE(other->Silent());
  std::vector<H323RasPDU> unasked(5);
  unasked[0].BuildUnregistrationConfirm(100);
  unasked[1].BuildBandwidthConfirm(101, 1280);
  unasked[2].BuildDisengageConfirm(102);
  unasked[3].BuildLocationReject(103, 1);
  unasked[4].SetTag(RIP, AsnDefaultTagClass);
  auto& rip = static_cast<H225_RequestInProgress&>(unasked[4].GetObject());
  rip.requestSeqNum.SetValue(104);
  rip.delay.SetValue(1000);
  for (const H323RasPDU& response : unasked) ASSERT_TRUE(peer->Send(response, ServerAddress()));
  EXPECT_TRUE(peer->Silent());
  EXPECT_EQ(server->GetRegisteredEndpoints().GetSize(), 1u);

  H323RasPDU grq;
  H323SetTransportAddress(grq.BuildGatekeeperRequest(5).rasAddress, peer->Ip(), peer->Port());
  ASSERT_TRUE(peer->Send(grq, ServerAddress()));
  EXPECT_TRUE(peer->ReceiveKind(reply, GCF));
}

// An RRQ naming a thousand aliases registers with the first few of each kind, traced once a minute for
// its source; a trace line names only the first few of an endpoint's aliases.
TEST_F(RasLimitsTest, AnRrqOfAThousandAliasesIsCutToTheFirstFew) {
  auto peer = Peer(2);
  RrqSpec many{{}, 60};
  for (int i = 0; i < 1000; ++i) many.aliases.push_back(i % 2 ? "a" + std::to_string(i) : std::to_string(100000 + i));
  std::string id;
  for (unsigned seq = 1; seq <= 2; ++seq) {
    const H323RasPDU reply = Register(*peer, many, seq);
    ASSERT_EQ(reply.GetTag(), unsigned(RCF));
    id = As<H225_RegistrationConfirm>(reply).endpointIdentifier.GetAsString();
  }
  H323RemoteEndpoint* remote = server->GetRegisteredEndpoints().FindEpByEpId(id);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->aliases.rrqE164Aliases.size(), H323GkServer::MaxRrqAliases);
  EXPECT_EQ(remote->aliases.rrqH323Aliases.size(), H323GkServer::MaxRrqAliases);
  EXPECT_EQ(remote->aliases.rrqH323Aliases.front(), "a1");
  EXPECT_EQ(trace.Count("500 E.164 and 500 H.323 aliases; only the first 16 of each are taken"), 1u);
  std::ostringstream dump;
  dump << remote->aliases;
  EXPECT_EQ(dump.str().find("'a9'"), std::string::npos) << dump.str();
  EXPECT_NE(dump.str().find("'a7', (12 more)"), std::string::npos) << dump.str();
  remote->DecRef(__FILE__, __LINE__);
}

// A source over its rate is dropped before its datagrams are decoded.
TEST_F(RasLimitsTest, ASourceOverItsRateCostsNoDecoding) {
  server->GetSourceLimit().limit = 5;
  auto junk = Peer(5);
  const std::string undecodable = "() Decode error - discarding RAS message!";
  const size_t decodedBefore = trace.Count(undecodable);
  const uint64_t droppedBefore = server->GetDroppedCount();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(junk->SendRaw(Octets{0xff, 0xff, 0xff}, ServerAddress()));
  ASSERT_TRUE(WaitUntil([&] {
    return trace.Count(undecodable) - decodedBefore + (server->GetDroppedCount() - droppedBefore) >= 100;
  }));
  EXPECT_LE(trace.Count(undecodable) - decodedBefore, 15u);
}

// What one source has decoded in a second is bounded by its octets: RRQs of hundreds of aliases
// beyond it are dropped unread. Datagrams larger than any RAS message are dropped too, all of these
// traced summed: no line of their own, and the reader goes on.
TEST_F(RasLimitsTest, LargeRequestsOfOneSourceAreBoundedByTheirOctets) {
  auto peer = Peer(6);
  RrqSpec many{{}, 60};
  for (int i = 0; i < 600; ++i) many.aliases.push_back(std::to_string(100000 + i));
  Octets octets;
  ASSERT_EQ(BuildRrq(*peer, many).PrepareWriteData(octets), H323RasPDU::WriteOk);
  const uint64_t fit = H323GkServer::MaxDecodedOctetsPerSource / octets.size() + 1;
  const uint64_t droppedBefore = server->GetDroppedCount();
  // Sent within a second, or across the end of one: beyond two seconds' octets in any case.
  for (uint64_t i = 0; i < 3 * fit; ++i) ASSERT_TRUE(peer->SendRaw(octets, ServerAddress()));
  EXPECT_TRUE(WaitUntil([&] { return server->GetDroppedCount() - droppedBefore >= fit; }))
      << server->GetDroppedCount() - droppedBefore << " of " << 3 * fit << " dropped";

  auto junk = Peer(7);
  const size_t readErrors = trace.Count("() Read error"), failures = trace.Count("Read on RAS channel failed");
  const uint64_t before = server->GetDroppedCount();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(junk->SendRaw(Octets(20000, 0xff), ServerAddress()));
  EXPECT_TRUE(WaitUntil([&] { return server->GetDroppedCount() - before >= 5; }));
  EXPECT_EQ(trace.Count("() Read error"), readErrors);
  EXPECT_EQ(trace.Count("Read on RAS channel failed"), failures);
  H323RasPDU grq;
  H323SetTransportAddress(grq.BuildGatekeeperRequest(9).rasAddress, junk->Ip(), junk->Port());
  ASSERT_TRUE(junk->Send(grq, ServerAddress()));
  H323RasPDU reply;
  EXPECT_TRUE(junk->ReceiveKind(reply, GCF));
}

// The queue of received messages is bounded by their octets too: a few large datagrams fill it.
TEST_F(RasLimitsTest, TheQueueHoldsABoundedNumberOfOctets) {
  H323RasPDU grq;
  H323SetTransportAddress(grq.BuildGatekeeperRequest(1).rasAddress, Ip(9), 1719);
  server->holdDiscovery = true;
  const uint64_t droppedBefore = server->GetDroppedCount();
  size_t most = 0;
  for (int i = 0; i < 300; ++i) {
    auto* pdu = new H323GkServer::RasPDU;
    pdu->pdu = grq;
    pdu->source = Tools::SIpAddress(Ip(10 + unsigned(i % 200)), 1719);
    pdu->sourceText = "ip:" + pdu->source.AddressAsString() + ":1719";
    pdu->octets = 10000;
    pdu->IncRef(__FILE__, __LINE__);
    server->Enqueue(pdu);
    most = std::max(most, server->GetQueuedOctets());
  }
  EXPECT_LE(most, H323GkServer::MaxQueuedOctets);
  EXPECT_GT(server->GetDroppedCount(), droppedBefore);
  server->holdDiscovery = false;
  EXPECT_TRUE(WaitUntil([&] { return server->GetQueuedCount() == 0 && server->GetQueuedOctets() == 0; }));
}

// ---- The registered endpoint list on its own ------------------------------------------------------

class RegisteredListTest : public RasServerTest {
protected:
  H323RemoteEndpoint* Make(const std::string& alias, const Tools::SIpAddress& at, uint32_t ttl = 60) {
    auto* remote = new H323RemoteEndpoint(server.get(), at, "ip:" + at.AddressAsString() + ":" + std::to_string(at.GetPort()),
                                          "ip:" + at.AddressAsString() + ":1719", {}, {alias}, ttl, 50, L"", 83,
                                          false, false, 0);
    remote->IncRef(__FILE__, __LINE__);
    return remote;
  }
};

TEST_F(RegisteredListTest, SearchesInsertionAndTheTimerSet) {
  H323RegisteredEPList& list = server->GetRegisteredEndpoints();
  const Tools::SIpAddress here(Ip(2), 1720), there(Ip(3), 1720);
  H323RemoteEndpoint* alice = Make("Alice", here);
  H323RemoteEndpoint* zero = Make("zero", there, 0);
  ASSERT_EQ(list.Insert(here, alice), 0);
  EXPECT_EQ(list.Insert(here, alice), 0);  // already there: unchanged
  ASSERT_EQ(list.Insert(there, zero), 0);
  EXPECT_EQ(list.GetSize(), 2u);
  EXPECT_EQ(list.GetTimerCount(), 1u);  // time to live 0 never runs out

  struct Case {
    const char* alias;
    Tools::SIpAddress address;
    bool check;
    H323RemoteEndpoint* expected;
  } cases[] = {
      {"ALICE", here, false, alice}, {"alice", there, true, nullptr}, {"alice", here, true, alice},
      {"zero", here, false, zero},   {"nobody", here, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    H323RemoteEndpoint* found = list.FindEpByAlias(c.alias, c.address, c.check, true);
    EXPECT_EQ(found, c.expected);
    if (found) found->DecRef(__FILE__, __LINE__);
  }
  // The RRQ alias that the upper layer did not register is not searched.
  zero->aliases.regH323Alias.clear();
  list.Reindex(zero);
  EXPECT_EQ(list.FindEpByAlias("zero", there, false, false), nullptr);
  H323RemoteEndpoint* byTsap = list.FindEpByTsap(there);
  EXPECT_EQ(byTsap, zero);
  if (byTsap) byTsap->DecRef(__FILE__, __LINE__);
  EXPECT_EQ(list.FindPortByH323Alias("alice", here), 1720);
  EXPECT_EQ(list.FindPortByH323Alias("alice", there), 0);

  // Two equal ticks stay two entries.
  zero->expiryTick = alice->expiryTick;
  EXPECT_TRUE(list.AddEPRegTimerList(zero));
  EXPECT_EQ(list.GetTimerCount(), 2u);
  EXPECT_TRUE(list.RemEPRegTimerList(zero, false));

  server->ClearCalls();
  EXPECT_FALSE(list.Erase("no such endpoint"));
  EXPECT_EQ(server->Calls(), "");
  EXPECT_TRUE(list.Erase(alice->endpointIdentifier));
  EXPECT_EQ(server->Calls(), "release");
  EXPECT_EQ(list.GetTimerCount(), 0u);
  alice->DecRef(__FILE__, __LINE__);
  zero->DecRef(__FILE__, __LINE__);
}

TEST_F(RegisteredListTest, AnExpiryStillRunningIsLookedAtAgainEverySecond) {
  H323RegisteredEPList& list = server->GetRegisteredEndpoints();
  const Tools::SIpAddress here(Ip(2), 1720);
  H323RemoteEndpoint* alice = Make("alice", here);
  ASSERT_EQ(list.Insert(here, alice), 0);
  // Run out a second ago while its expiry work item is still busy.
  ASSERT_TRUE(list.RemEPRegTimerList(alice, false));
  alice->expiryTick = Tools::STimeInterval::Now() - Tools::STimeInterval(1000);
  alice->busy.Wait();
  server->ClearCalls();
  ASSERT_TRUE(list.AddEPRegTimerList(alice));
  const std::string timedOut = "(" + alice->endpointIdentifier + ") EP registration timed out";
  ASSERT_TRUE(trace.WaitFor(timedOut, 1));
  // The list's changes above may each have woken the time-out thread: those looks come at once. Two
  // looks after them are a second apart: the thread came back by itself and left it in the set.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t seen = trace.Count(timedOut);
  ASSERT_TRUE(trace.WaitFor(timedOut, seen + 1));
  const auto first = Clock::now();
  ASSERT_TRUE(trace.WaitFor(timedOut, seen + 2));
  EXPECT_GE(Clock::now() - first, std::chrono::milliseconds(900));
  EXPECT_TRUE(trace.Contains("() negative timeout interval calculated!"));
  Tools::STimeInterval interval;
  list.ProcRegTimerList(interval);
  EXPECT_EQ(interval.GetMilliseconds(), 1000);
  EXPECT_EQ(list.GetTimerCount(), 1u);
  EXPECT_EQ(server->Calls(), "");

  // Once the earlier item is done, the next look hands the expiry on.
  alice->busy.Signal();
  EXPECT_TRUE(WaitUntil([&] { return server->Calls().rfind("release", 0) == 0; }, 10)) << server->Calls();
  alice->DecRef(__FILE__, __LINE__);
}

TEST_F(RegisteredListTest, ATimeOutThreadThatCannotStopIsReplacedAfterTheStopLimit) {
  H323RegisteredEPList& list = server->GetRegisteredEndpoints();
  server->stopLimit = Tools::STimeInterval(300);
  const Tools::SIpAddress here(Ip(2), 1720), there(Ip(3), 1720);
  H323RemoteEndpoint* alice = Make("alice", here);
  H323RemoteEndpoint* bob = Make("bob", there);
  ASSERT_EQ(list.Insert(here, alice), 0);
  ASSERT_EQ(list.Insert(there, bob), 0);
  // Bob runs out in 1.5 s, which the time-out thread waits for; meanwhile alice's renewal after her
  // expiry asks the upper layer again with the timer list locked, and the upper layer does not
  // answer: from bob's expiry on, the thread waits for the list.
  ASSERT_TRUE(list.RemEPRegTimerList(bob, false));
  const auto bobRunsOut = Clock::now() + std::chrono::milliseconds(1500);
  bob->expiryTick = Tools::STimeInterval::Now() + Tools::STimeInterval(1500);
  ASSERT_TRUE(list.AddEPRegTimerList(bob));
  alice->state = H323RemoteEndpoint::Expired;
  server->holdRegister = true;
  std::thread renewal([&] { list.UpdateEPRegTimer(alice, 60); });
  ASSERT_TRUE(WaitUntil([&] { return server->inRegister.load(); }));
  if (Clock::now() > bobRunsOut - std::chrono::milliseconds(200)) {
    server->holdRegister = false;
    renewal.join();
    alice->DecRef(__FILE__, __LINE__);
    bob->DecRef(__FILE__, __LINE__);
    GTEST_SKIP() << "the renewal took more than a second to start";
  }
  while (Clock::now() < bobRunsOut + std::chrono::milliseconds(300))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const auto before = Clock::now();
  server->OnThreadShutdown(H323GkServer::TimeoutThread);
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(250));
  EXPECT_TRUE(trace.Contains("() RAS timeout thread did not stop within 300 ms"));
  EXPECT_TRUE(trace.Contains("() RAS timeout thread restarted"));

  // Once the upper layer answers, the old thread ends; the new one hands bob's expiry on.
  server->holdRegister = false;
  renewal.join();
  EXPECT_TRUE(WaitUntil([&] { return server->Calls().find("release") != std::string::npos; }, 10))
      << server->Calls();
  EXPECT_EQ(alice->state, int(H323RemoteEndpoint::Active));
  alice->DecRef(__FILE__, __LINE__);
  bob->DecRef(__FILE__, __LINE__);
}

// The index against a standard multimap under random additions and removals of a few keys, each
// naming several endpoints, so that runs of neighbouring slots form, wrap round the table's end, grow
// it and close again.
template <class Key>
void ExpectIndexLikeMultimap(const std::vector<Key>& keys) {
  std::mt19937 random(62);
  auto endpoint = [](int n) { return reinterpret_cast<H323RemoteEndpoint*>(uintptr_t(16 * (n + 1))); };
  H323EpIndexOf<Key> index;
  std::multimap<Key, H323RemoteEndpoint*> model;
  for (int step = 0; step < 2000; ++step) {
    const Key& key = keys[random() % keys.size()];
    H323RemoteEndpoint* value = endpoint(int(random() % 5));
    auto entry = model.end();
    for (auto it = model.lower_bound(key); it != model.upper_bound(key); ++it)
      if (it->second == value) entry = it;
    if (random() % 3 != 0) {
      if (entry != model.end()) continue;  // a key names an endpoint once, as the list indexes it
      index.Add(key, value);
      model.emplace(key, value);
    } else {
      ASSERT_EQ(index.Remove(key, value), entry != model.end()) << step;
      if (entry != model.end()) model.erase(entry);
    }
    ASSERT_EQ(index.Size(), model.size()) << step;
    for (const Key& each : keys) {
      std::multiset<H323RemoteEndpoint*> expected, found;
      for (auto it = model.lower_bound(each); it != model.upper_bound(each); ++it) expected.insert(it->second);
      index.FindIf(each, [&](H323RemoteEndpoint* e) { return found.insert(e), false; });
      ASSERT_EQ(found, expected) << step << " " << ::testing::PrintToString(each);
    }
  }
  EXPECT_EQ(index.FindIf(keys[0], [](H323RemoteEndpoint*) { return false; }), nullptr);
  // Taken out one by one as a shutdown does.
  while (H323RemoteEndpoint* any = index.Any()) {
    auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.second == any; });
    ASSERT_NE(it, model.end());
    ASSERT_TRUE(index.Remove(it->first, any));
    model.erase(it);
  }
  EXPECT_TRUE(model.empty());
  EXPECT_TRUE(index.Empty());
}

TEST(EpIndex, FindsWhatAMultimapFindsThroughAdditionsAndRemovals) {
  std::vector<std::string> aliases;
  std::vector<uint64_t> addresses;  // as the list keys them: the IPv4 address above the port
  for (unsigned k = 0; k < 40; ++k) {
    aliases.push_back("key" + std::to_string(k));
    addresses.push_back((uint64_t(0x7f3f0a00 + k % 4) << 16) | (2000 + k / 4));
  }
  ExpectIndexLikeMultimap(aliases);
  ExpectIndexLikeMultimap(addresses);
}

TEST_F(RegisteredListTest, MixedAliasesAndTheAliasOfACall) {
  H323RegisteredEPList& list = server->GetRegisteredEndpoints();
  const Tools::SIpAddress here(Ip(2), 1720);
  H323RemoteEndpoint* desk = Make("desk", here);
  desk->aliases.rrqE164Aliases = {"201"};
  ASSERT_EQ(list.Insert(here, desk), 0);
  EXPECT_FALSE(list.HasMixedAliases());
  desk->aliases.regMixedAliases = {"desk201", "Desk202"};
  list.Reindex(desk);
  EXPECT_TRUE(list.HasMixedAliases());
  for (const char* alias : {"DESK201", "desk202", "desk"}) {
    H323RemoteEndpoint* found = list.FindEpByAlias(alias, here, true, true);
    EXPECT_EQ(found, desk) << alias;
    if (found) found->DecRef(__FILE__, __LINE__);
  }
  const Octets call = H323GenerateGUID();
  list.AddCallKey(desk, call, true);
  list.AddCallKey(desk, call, true);
  EXPECT_EQ(desk->CountCallKey(call), 2u);
  // A call admitted ahead is one until its place at the door lapses.
  const Octets ahead = H323GenerateGUID();
  list.AddCallKey(desk, ahead, true, true);
  const int64_t now = Tools::STimeInterval::Now().GetMilliseconds();
  EXPECT_TRUE(list.AdmittedAhead(ahead, now));
  EXPECT_FALSE(list.AdmittedAhead(ahead, now + Tools::SAdmission::kPromiseMs));
  EXPECT_FALSE(list.AdmittedAhead(call, now)) << "no place kept";
  EXPECT_EQ(list.RemoveCallKey(desk, ahead), 1u);
  // The mixed alias that is the RRQ's H.323 alias joined to one of the numbers of the call.
  EXPECT_EQ(list.FindAliasByCallId(call, {"999", "201"}), "desk201");
  EXPECT_EQ(list.FindAliasByCallId(call, {"999"}), "");
  EXPECT_EQ(list.FindAliasByCallId(H323GenerateGUID(), {"201"}), "");
  EXPECT_EQ(list.RemoveCallKey(desk, call), 2u);
  EXPECT_EQ(list.FindAliasByCallId(call, {"201"}), "");
  EXPECT_TRUE(list.Erase(desk->endpointIdentifier));
  EXPECT_FALSE(list.HasMixedAliases());
  desk->DecRef(__FILE__, __LINE__);
}

TEST_F(RegisteredListTest, ACallHeldByTwoEndpointsNamesTheFirstInTheMapsOrder) {
  H323RegisteredEPList& list = server->GetRegisteredEndpoints();
  const Tools::SIpAddress hereA(Ip(2), 1720), hereB(Ip(3), 1720);
  H323RemoteEndpoint* a = Make("epa", hereA);
  H323RemoteEndpoint* b = Make("epb", hereB);
  ASSERT_EQ(list.Insert(hereA, a), 0);
  ASSERT_EQ(list.Insert(hereB, b), 0);
  for (H323RemoteEndpoint* endpoint : {a, b}) endpoint->aliases.regH323Alias = endpoint->aliases.rrqH323Aliases[0];
  // The list's dump walks the map in its order.
  const auto firstInMap = [&] {
    std::ostringstream dump;
    dump << list;
    return dump.str().find(a->endpointIdentifier) < dump.str().find(b->endpointIdentifier) ? a : b;
  };
  H323RemoteEndpoint* first = firstInMap();
  H323RemoteEndpoint* second = first == a ? b : a;
  const Octets call = H323GenerateGUID();
  // The second's key added first, so that the order of the additions cannot give the answer.
  list.AddCallKey(second, call, true);
  list.AddCallKey(first, call, true);
  EXPECT_EQ(list.FindAliasByCallId(call, {"201"}), first->aliases.regH323Alias);

  // A first holder whose mixed aliases match none of the numbers gives way to the next.
  const std::string mixed = first->aliases.rrqH323Aliases[0] + "777";
  first->aliases.regMixedAliases = {mixed};
  EXPECT_EQ(list.FindAliasByCallId(call, {"201"}), second->aliases.regH323Alias);
  EXPECT_EQ(list.FindAliasByCallId(call, {"201", "777"}), mixed);
  first->aliases.regMixedAliases.clear();

  // Out of the map, an endpoint is out of the search, also for a key it adds meanwhile; inserted
  // again, its keys count in the map's order.
  EXPECT_EQ(list.RemoveCallKey(first, call), 1u);
  EXPECT_TRUE(list.Erase(first->endpointIdentifier));
  list.AddCallKey(first, call, true);
  EXPECT_EQ(list.FindAliasByCallId(call, {}), second->aliases.regH323Alias);
  EXPECT_EQ(list.RemoveCallKey(second, call), 1u);
  EXPECT_EQ(list.FindAliasByCallId(call, {}), "");
  list.AddCallKey(second, call, true);
  ASSERT_EQ(list.Insert(first == a ? hereA : hereB, first), 0);
  EXPECT_EQ(list.FindAliasByCallId(call, {}), firstInMap()->aliases.regH323Alias);
  EXPECT_TRUE(list.Erase(a->endpointIdentifier));
  EXPECT_TRUE(list.Erase(b->endpointIdentifier));
  EXPECT_EQ(list.FindAliasByCallId(call, {}), "");
  a->DecRef(__FILE__, __LINE__);
  b->DecRef(__FILE__, __LINE__);
}

TEST_F(RasServerTest, SequenceNumbersSkipZero) {
  unsigned last = 0;
  for (int i = 0; i < 65536; ++i) last = server->NextSequenceNumber();
  EXPECT_EQ(last, 1u);
}

// ---- A live capture -------------------------------------------------------------------------------

TEST_F(RasCaptureTest, ACapturedExchangeDissectsCleanWithItsResponseTimes) {
  ASSERT_EQ(TestSupport::RunCommand("command -v dumpcap").code, 0) << "dumpcap is missing";
  // RAS on a port of this process's own, which the analyser is told to read as RAS: the standard
  // port may be held on every address by a server beside the test.
  server.reset();
  const int rasPort = ThreadTest::FreePort();
  server = std::make_unique<RecordingGk>(&endpoint, Tools::SIpAddress(Ip(1), static_cast<unsigned short>(rasPort)),
                                         Tools::SIpAddress(Ip(1), 0), true);
  ASSERT_TRUE(server->StartRasChannels());
  LoopbackCapture capture("ras.pcapng", "net " + Ip(0).AsString() + "/24 and udp");
  const std::string& pcap = capture.path;
  {
    auto alice = Peer(2);
    H323RasPDU reply, grq;
    H323SetTransportAddress(grq.BuildGatekeeperRequest(1).rasAddress, alice->Ip(), alice->Port());
    EXPECT_TRUE(capture.started && alice->Send(grq, ServerAddress()) && alice->Receive(reply));
    const std::string id = RegisterId(*alice, {{"alice", "201"}, 60});
    EXPECT_TRUE(alice->Send(BuildRrq(*alice, {{}, 60, true, id}, 2), ServerAddress()) && alice->Receive(reply));
    EXPECT_TRUE(alice->Send(BuildArq(id, 640, H323GenerateGUID()), ServerAddress()) && alice->Receive(reply));
    H323RasPDU urq;
    auto& request = urq.BuildUnregistrationRequest(9);
    request.IncludeOptionalField(H225_UnregistrationRequest::e_endpointIdentifier);
    request.endpointIdentifier.SetValue(id);
    EXPECT_TRUE(alice->Send(urq, ServerAddress()) && alice->Receive(reply));
  }
  capture.Stop();
  ASSERT_FALSE(HasFailure());

  const std::string asRas = " -d udp.port==" + std::to_string(rasPort) + ",h225";
  const auto frames = TestSupport::RunCommand("(tshark -r " + pcap + asRas +
                                              " -T fields -e h225.RasMessage -e _ws.malformed -e _ws.expert.severity"
                                              " 2>/dev/null)");
  ASSERT_EQ(frames.code, 0) << frames.output;
  std::vector<std::string> kinds;
  std::istringstream lines(frames.output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream split(line);
    for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
    cells.resize(3);
    EXPECT_TRUE(cells[1].empty()) << "malformed: " << line;
    EXPECT_EQ(cells[2].find("8388608"), std::string::npos) << line;
    kinds.push_back(cells[0]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"0", "1", "3", "4", "3", "4", "9", "10", "6", "7"})) << frames.output;
  const auto rtd = TestSupport::RunCommand("(tshark -r " + pcap + asRas + " -q -z h225_ras,rtd 2>/dev/null)");
  // Each kind with its number of answered requests and none left open.
  for (const char* line : {"Gatekeeper     |       1    |", "Registration   |       2    |",
                           "UnRegistration |       1    |", "Admission      |       1    |"})
    EXPECT_NE(rtd.output.find(line), std::string::npos) << line << "\n" << rtd.output;
  std::istringstream rows(rtd.output);
  for (std::string row; std::getline(rows, row);)
    if (row.find("msec") != std::string::npos) {
      std::vector<std::string> cells;
      std::istringstream split(row);
      for (std::string cell; std::getline(split, cell, '|');) cells.push_back(cell);
      ASSERT_GE(cells.size(), 8u) << row;
      EXPECT_EQ(cells[7].find_first_not_of(" 0"), std::string::npos) << "open requests: " << row;
    }
  if (!HasFailure()) H323Test::KeepCapture(pcap, "h323_ras.pcapng");
}

}  // namespace
