// SIP links in-process: the outgoing registration at a peer's registrar (challenge, refresh, removal,
// refusals), the link registries and device lookups, and a line manager's subscriptions at a peer
// notifier with the NOTIFYs handed to the control side.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "RegistrarTestSupport.h"
#include "VkSIP/VkSIPActReg.h"
#include "VkSIP/VkSIPActSubscr.h"
#include "VkSIP/VkSIPLink.h"
#include "VkSIP/VkSIPResourceUserData.h"
#include "sipstack/MultipartMixedContents.h"
#include "velklib/Home.h"

namespace {

using namespace regtest;
using VkSIP::VkSIPLink;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ManualEnvironment);

class Links : public RegistrarTest {
protected:
  Links() { serviceType = 3; }
  ~Links() override {
    for (LinkConfig* c : {&config, &ranges, &second, &third}) VK_DECREF(c);
  }
  void SetUp() override {
    RegistrarTest::SetUp();
    SetNumber("MaxSipPresenceSubscriptionSize", 2);
    VkTCL::SSIPSettings& s = config.settings;
    s.linkUserId = L"tarvo-link";
    s.authUserName = L"tarvo-link";
    s.authPassword = L"link-pw";
    s.sipDomain = L"peer.test";
    s.registrarHost = s.proxyHost = L"127.0.0.1";
    s.registrarPort = s.proxyPort = peer.port;
  }
  void TearDown() override {
    for (VkSIPLink* link : links) {
      link->SetTclDevice(nullptr);
      VK_DECREF(link);
    }
    RegistrarTest::TearDown();
  }
  VkSIPLink* MakeLink(int type, VkTCL::SEntityConfig* entity = nullptr) {
    VkTCL::SDevice* device = nullptr;
    VkTCL::SBaseEndpoint::SLinkDeviceParam p;
    p.deviceType = type;
    p.remoteAddress = Tools::SIpAddress(127, 0, 0, 1, static_cast<unsigned short>(peer.port));
    p.name = L"peer";
    p.localAddress = Tools::SInAddr(127, 0, 0, 1);
    p.config = entity ? entity : &config;
    p.device = &device;
    EXPECT_EQ(endpoint.CreateLinkDevice(p), 0);
    auto* link = static_cast<VkSIPLink*>(device);
    link->SetTclDevice(&control);
    links.push_back(link);
    return link;
  }
  Sip Challenge(const Sip& request, const std::string& challenge = "Digest realm=\"peer.test\", nonce=\"abc\"",
                int code = 401) {
    peer.Answer(request, code, code == 401 ? "Unauthorized" : "Proxy Authentication Required", port,
                std::string(code == 401 ? "WWW-Authenticate: " : "Proxy-Authenticate: ") + challenge + "\r\n");
    return peer.Request(request.Method());
  }

  // Starts SIPp as the peer at `sippPort` with `scenario`, once it listens; the thread ends with SIPp.
  std::thread StartSipp(const std::string& name, const std::string& scenario, int sippPort, int& result) {
    const std::string file = Tools::Plat::HomeFolder() + "/" + name + ".xml";
    std::ofstream(file) << scenario;
    const std::string command = "timeout 90 sipp -sf " + file + " -i 127.0.0.1 -p " + std::to_string(sippPort) +
                                " -m 1 -nostdin -trace_msg -message_file " + Tools::Plat::HomeFolder() + "/" + name + ".log -trace_err -error_file " + Tools::Plat::HomeFolder() + "/" + name +
                                ".err >/dev/null 2>&1";
    result = -1;
    std::thread sipp([command, &result] { result = std::system(command.c_str()); });
    // SIPp may take seconds to start on a loaded machine; a request sent before it listens is lost.
    for (int i = 0; i < 3000 && !ThreadTest::PortTaken(sippPort); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return sipp;
  }
  static VkTCL::SResourceUserList Users(std::initializer_list<const wchar_t*> uris) {
    VkTCL::SResourceUserList list;
    for (const wchar_t* u : uris) list.emplace_back(u);
    return list;
  }
  // A registered link unregisters at the peer.
  void Unregister(VkSIPLink* link) {
    ASSERT_EQ(link->UnregisterLink(), 0);
    peer.Answer(peer.Request("REGISTER"), 200, "OK", port);
    EXPECT_TRUE(peer.Quiet());
    EXPECT_EQ(control.Take(), std::vector<std::string>{"unregistered 0"});
  }
  // Runs queued work until `done` holds or a minute passed (SIPp on a loaded machine).
  void RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      Tools::SThreadPool::RunQueuedItems();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The links' configurations: the test's references go with the fixture, the links' with them.
  LinkConfig& config = *new LinkConfig;
  LinkConfig& ranges = *new LinkConfig;
  LinkConfig& second = *new LinkConfig;
  LinkConfig& third = *new LinkConfig;
  ControlDevice control;
  Phone peer;
  std::vector<VkSIPLink*> links;
};

TEST_F(Links, RegistrationAnswersTheChallengeRefreshesAndEnds) {
  VkSIPLink* link = MakeLink(VkTCL::DeviceTypes::SIPLink);
  ASSERT_EQ(link->RegisterLink(), 0);
  const Sip first = peer.Request("REGISTER");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.text.substr(0, first.text.find("\r\n")), "REGISTER sip:127.0.0.1:" + std::to_string(peer.port) + " SIP/2.0");
  EXPECT_EQ(first.Header("To"), "<sip:tarvo-link@peer.test>");
  EXPECT_NE(first.Header("Contact").find("sip:tarvo-link@127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_EQ(first.Header("Expires"), "120");
  EXPECT_FALSE(Sip::Param(first.Header("From"), "tag").empty());

  const Sip answer = Challenge(first);
  const std::string auth = answer.Header("Authorization");
  EXPECT_EQ(Sip::Param(auth, "algorithm"), "MD5");
  const std::string uri = "127.0.0.1:" + std::to_string(peer.port);
  EXPECT_EQ(Sip::Param(auth, "uri"), uri);
  EXPECT_EQ(Sip::Param(auth, "response"),
            sipstack::Helper::makeResponseMD5("tarvo-link", "link-pw", "peer.test", "REGISTER", uri, "abc"));
  EXPECT_EQ(answer.Header("Call-ID"), first.Header("Call-ID"));
  EXPECT_NE(answer.Header("CSeq"), first.Header("CSeq"));

  // The Contact's expires beats the Expires header; the refresh comes at nine tenths of it.
  peer.Answer(answer, 200, "OK", port,
              "Contact: <sip:tarvo-link@127.0.0.1:" + std::to_string(port) + ">;expires=60\r\nExpires: 3600\r\n");
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(control.Take(), std::vector<std::string>{"registered"});
  EXPECT_EQ(link->GetRegistration()->GetExpiry(), 60u);
  // An incoming request for the registered address of record finds the link.
  VkTCL::SDevice* found = endpoint.GetDeviceByRequestUri(sipstack::Uri("sip:tarvo-link@peer.test"));
  EXPECT_EQ(found, link);
  if (found) VK_DECREF(found);

  Advance(53000);
  EXPECT_TRUE(peer.Quiet());
  Advance(1500);
  const Sip refresh = peer.Request("REGISTER");
  ASSERT_FALSE(refresh.empty());
  EXPECT_EQ(refresh.Header("Expires"), "60");
  peer.Answer(refresh, 200, "OK", port, "Expires: 300\r\n");
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(link->GetRegistration()->GetExpiry(), 60u) << "a refresh keeps the period";

  ASSERT_EQ(link->UnregisterLink(), 0);
  const Sip removal = peer.Request("REGISTER");
  EXPECT_EQ(removal.Header("Expires"), "0");
  const Sip removalAuth = Challenge(removal);
  EXPECT_EQ(removalAuth.Header("Expires"), "0");
  peer.Answer(removalAuth, 200, "OK", port);
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(control.Take(), (std::vector<std::string>{"registered", "unregistered 0"}));
  EXPECT_EQ(link->GetRegistration()->GetStateForTest(), VkSIP::VkSIPActReg::Unregistered);
}

TEST_F(Links, RefusedRegistrationsReportWhy) {
  struct Case {
    const char* what;
    std::function<void(const Sip&)> respond;
    std::vector<std::string> events;
  } const cases[] = {
      {"403 with warning 399 in capitals",
       [this](const Sip& r) {
         peer.Answer(r, 403, "Forbidden", port, "Warning: 399 peer \"ACCESS DENIED\"\r\n");
       },
       {"error 5 403 Forbidden", "unregistered 0"}},
      {"403 with another warning code",
       [this](const Sip& r) { peer.Answer(r, 403, "Forbidden", port, "Warning: 300 peer \"access denied\"\r\n"); },
       {"error 1 403 Forbidden", "unregistered 0"}},
      {"a second challenge after credentials",
       [this](const Sip& r) {
         const Sip again = Challenge(r);
         peer.Answer(again, 401, "Unauthorized", port, "WWW-Authenticate: Digest realm=\"peer.test\", nonce=\"n2\"\r\n");
       },
       {"error 1 401 Unauthorized", "unregistered 0"}},
      {"a SHA-256 challenge is not answered",
       [this](const Sip& r) {
         peer.Answer(r, 401, "Unauthorized", port,
                       "WWW-Authenticate: Digest realm=\"peer.test\", nonce=\"n\", algorithm=SHA-256\r\n");
       },
       {"unregistered 0"}},
  };
  VkSIPLink* link = MakeLink(VkTCL::DeviceTypes::SIPLink);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(link->RegisterLink(), 0);
    const Sip request = peer.Request("REGISTER");
    ASSERT_FALSE(request.empty());
    c.respond(request);
    EXPECT_TRUE(peer.Quiet());
    EXPECT_EQ(control.Take(), c.events);
    EXPECT_EQ(link->GetRegistration()->GetStateForTest(), VkSIP::VkSIPActReg::Unregistered);
  }
  // A 302 or 202 is no answer to a REGISTER (refused, the registration waits on); a 100 is dropped.
  ASSERT_EQ(link->RegisterLink(), 0);
  const Sip request = peer.Request("REGISTER");
  for (int code : {302, 202, 100}) {
    const std::string text = "SIP/2.0 " + std::to_string(code) + " Whatever\r\nVia: " + request.Header("Via") +
                             "\r\nFrom: " + request.Header("From") + "\r\nTo: " + request.Header("To") +
                             "\r\nCall-ID: " + request.Header("Call-ID") + "\r\nCSeq: " + request.Header("CSeq") +
                             "\r\nContent-Length: 0\r\n\r\n";
    auto* holder = new VkSIP::VkSIPMessage(new sipstack::SipMessage(sipstack::SipMessage::parse(text)));
    VK_INCREF(holder);
    EXPECT_EQ(endpoint.ForwardRespToActReg(holder), code == 100) << code;
    VK_DECREF(holder);
    Tools::SThreadPool::RunQueuedItems();
    EXPECT_EQ(link->GetRegistration()->GetStateForTest(), VkSIP::VkSIPActReg::UnregisteredRegisterSent) << code;
  }
  // A 407 is answered with Proxy-Authorization.
  const Sip proxied = Challenge(request, "Digest realm=\"peer.test\", nonce=\"p\"", 407);
  EXPECT_FALSE(proxied.Header("Proxy-Authorization").empty());
  EXPECT_TRUE(proxied.Header("Authorization").empty());
  peer.Answer(proxied, 500, "Server Error", port);
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(link->GetRegistration()->GetStateForTest(), VkSIP::VkSIPActReg::Unregistered);
}

// Grants that name no period for the registered contact give the endpoint's default; a registrar's
// 423 makes the next registrations ask for its Min-Expires and take it as the least period granted.
TEST_F(Links, GrantsWithoutAPeriodAndTooBriefIntervals) {
  VkSIPLink* link = MakeLink(VkTCL::DeviceTypes::SIPLink);
  const std::string port = std::to_string(this->port);
  const struct {
    const char* what;
    std::string headers;
  } grants[] = {
      {"no Contact and no Expires", ""},
      {"Expires 0", "Expires: 0\r\n"},
      {"only another contact has a period", "Contact: <sip:someone@192.0.2.5:5060>;expires=30\r\n"},
  };
  for (const auto& grant : grants) {
    SCOPED_TRACE(grant.what);
    ASSERT_EQ(link->RegisterLink(), 0);
    const Sip request = peer.Request("REGISTER");
    ASSERT_FALSE(request.empty());
    peer.Answer(request, 200, "OK", this->port, grant.headers);
    EXPECT_TRUE(peer.Quiet());
    EXPECT_EQ(control.Take(), std::vector<std::string>{"registered"});
    EXPECT_EQ(link->GetRegistration()->GetExpiry(), 120u);
    Unregister(link);
  }

  ASSERT_EQ(link->RegisterLink(), 0);
  const Sip brief = peer.Request("REGISTER");
  EXPECT_EQ(brief.Header("Expires"), "120");
  peer.Answer(brief, 423, "Interval Too Brief", this->port, "Min-Expires: 7200\r\n");
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(control.Take(), (std::vector<std::string>{"error 1 423 Interval Too Brief", "unregistered 0"}));
  ASSERT_EQ(link->RegisterLink(), 0);
  const Sip again = peer.Request("REGISTER");
  EXPECT_EQ(again.Header("Expires"), "7200");
  EXPECT_NE(again.Header("Contact").find("sip:tarvo-link@127.0.0.1:" + port), std::string::npos);
  peer.Answer(again, 200, "OK", this->port, "Expires: 7200\r\n");
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(control.Take(), std::vector<std::string>{"registered"});
  EXPECT_EQ(link->GetRegistration()->GetExpiry(), 7200u);
  Unregister(link);
  // Once told, a grant without a period is taken as the registrar's least, not the briefer default.
  ASSERT_EQ(link->RegisterLink(), 0);
  const Sip later = peer.Request("REGISTER");
  EXPECT_EQ(later.Header("Expires"), "7200");
  peer.Answer(later, 200, "OK", this->port, "Expires: 0\r\n");
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(control.Take(), std::vector<std::string>{"registered"});
  EXPECT_EQ(link->GetRegistration()->GetExpiry(), 7200u);
  Unregister(link);
}

// The server takes calls from a link as the link manager does: from the peer its link registered at,
// by the contact it registered and by the address of record.
class ServerLinks : public Links {
protected:
  ServerLinks() { serviceType = 1; }
};

TEST_F(ServerLinks, AServerFindsItsRegisteredLinkForThePeersRequests) {
  VkSIPLink* link = MakeLink(VkTCL::DeviceTypes::SIPLink);
  ASSERT_EQ(link->RegisterLink(), 0);
  peer.Answer(peer.Request("REGISTER"), 200, "OK", port);
  EXPECT_TRUE(peer.Quiet());
  ASSERT_EQ(control.Take(), std::vector<std::string>{"registered"});
  const std::string contact = "sip:tarvo-link@127.0.0.1:" + std::to_string(port);
  for (VkTCL::SDevice* found : {endpoint.GetDeviceByRequestUri(sipstack::Uri(contact)),
                                endpoint.GetDeviceByToUri(sipstack::Uri("sip:tarvo-link@peer.test"))}) {
    EXPECT_EQ(found, link);
    if (found) VK_DECREF(found);
  }
  EXPECT_EQ(endpoint.GetDeviceByRequestUri(sipstack::Uri("sip:someone@127.0.0.1")), nullptr);
  Unregister(link);
  // The link stands for its trunk.
  int type = 0, id = 0;
  EXPECT_EQ(link->GetRegisteredEntity(type, id), 1) << "a configuration without trunk";
  LinkConfig trunk(4);
  VkSIPLink* other = MakeLink(VkTCL::DeviceTypes::SIPLinkNoReg, &trunk);
  EXPECT_EQ(other->GetRegisteredEntity(type, id), 0);
  EXPECT_EQ(type, VkTCL::EntityType::Trunk);
  EXPECT_EQ(id, 4);
  for (auto it = links.begin(); it != links.end();)
    if (*it == other) {
      other->SetTclDevice(nullptr);
      VK_DECREF(other);
      it = links.erase(it);
    } else {
      ++it;
    }
}

// The registrar is SIPp: it challenges, checks the answer with verifyauth and grants the period.
TEST_F(Links, RegistersAtASippRegistrar) {
  if (CommandOutput("command -v sipp").empty()) GTEST_SKIP() << "sipp is not installed";
  const std::string scenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="registrar">
  <recv request="REGISTER"/>
  <send><![CDATA[
SIP/2.0 401 Unauthorized
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01
[last_Call-ID:]
[last_CSeq:]
WWW-Authenticate: Digest realm="peer.test", nonce="sipp-nonce-1"
Content-Length: 0

]]></send>
  <recv request="REGISTER"><action><verifyauth assign_to="valid" username="tarvo-link" password="link-pw"/></action></recv>
  <nop hide="true" test="valid" next="good"/>
  <send next="end"><![CDATA[
SIP/2.0 403 Forbidden
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <label id="good"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01
[last_Call-ID:]
[last_CSeq:]
Expires: 30
Content-Length: 0

]]></send>
  <recv request="REGISTER"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <label id="end"/>
</scenario>
)";
  const int sippPort = FreePort();
  config.settings.registrarPort = config.settings.proxyPort = sippPort;
  int sippResult = -1;
  std::thread sipp = StartSipp("registrar", scenario, sippPort, sippResult);
  VkSIPLink* link = MakeLink(VkTCL::DeviceTypes::SIPLink);
  ASSERT_EQ(link->RegisterLink(), 0);
  RunUntil([&] { return !control.events.empty(); });
  EXPECT_EQ(control.Take(), std::vector<std::string>{"registered"}) << Trace().Text();
  EXPECT_EQ(link->GetRegistration()->GetExpiry(), 30u);
  ASSERT_EQ(link->UnregisterLink(), 0);
  RunUntil([&] { return !control.events.empty(); });
  EXPECT_EQ(control.Take(), std::vector<std::string>{"unregistered 0"});
  sipp.join();
  EXPECT_EQ(sippResult, 0) << "SIPp saw the scenario through";
}

TEST_F(Links, RegistriesAndLookupsOfLinks) {
  ranges.settings.recognisedUris.push_back({L"100", L"199", L"peer.test"});
  second.settings.proxyHost = L" 10.0.0.5 ";
  second.settings.proxyPort = 5060;
  third.settings.proxyHost = L"10.0.0.5";
  third.settings.proxyPort = 5070;
  VkSIPLink* recognised = MakeLink(VkTCL::DeviceTypes::SIPLinkNoReg, &ranges);
  VkSIPLink* noReg1 = MakeLink(VkTCL::DeviceTypes::SIPLinkNoReg, &second);
  VkSIPLink* noReg2 = MakeLink(VkTCL::DeviceTypes::SIPLinkNoReg, &third);
  for (VkSIPLink* l : {recognised, noReg1, noReg2}) EXPECT_EQ(l->RegisterLink(), 0);
  EXPECT_EQ(VkSIPLink::PeerKey(second.settings), L"10.0.0.5:5060");

  struct Case {
    const char* what;
    std::function<VkTCL::SDevice*()> lookup;
    VkTCL::SDevice* expected;
  };
  const Case cases[] = {
      {"range contains 1000", [&] { return endpoint.GetDeviceByToUri(sipstack::Uri("sip:1000@peer.test")); }, recognised},
      {"range contains 15", [&] { return endpoint.GetDeviceByToUri(sipstack::Uri("sip:15@peer.test")); }, recognised},
      {"range lacks 2", [&] { return endpoint.GetDeviceByToUri(sipstack::Uri("sip:2@peer.test")); }, nullptr},
      {"host in other case", [&] { return endpoint.GetDeviceByToUri(sipstack::Uri("sip:150@Peer.test")); }, nullptr},
      {"exact key", [&] { return endpoint.GetSIPLinkNoRegDev(L"10.0.0.5:5070"); }, noReg2},
      {"address only, lower key", [&] { return endpoint.GetSIPLinkNoRegDev(L"10.0.0.5:5062"); }, noReg1},
      {"other address", [&] { return endpoint.GetSIPLinkNoRegDev(L"10.0.0.6:5060"); }, nullptr},
      {"no public link", [&] { return endpoint.GetPublicDevice(); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VkTCL::SDevice* d = c.lookup();
    EXPECT_EQ(d, c.expected);
    if (d) VK_DECREF(d);
  }

  // Public links in turn; a removed one no longer counts.
  VkSIPLink* a = MakeLink(VkTCL::DeviceTypes::SIPLinkPub);
  VkSIPLink* b = MakeLink(VkTCL::DeviceTypes::SIPLinkPub);
  a->RegisterLink();
  b->RegisterLink();
  VkTCL::SDevice* low = std::min<VkTCL::SDevice*>(a, b);
  VkTCL::SDevice* high = std::max<VkTCL::SDevice*>(a, b);
  std::vector<VkTCL::SDevice*> turns;
  for (int i = 0; i < 3; ++i) turns.push_back(endpoint.GetPublicDevice());
  EXPECT_EQ(turns, (std::vector<VkTCL::SDevice*>{low, high, low}));
  static_cast<VkSIPLink*>(high)->UnregisterLink();
  turns.push_back(endpoint.GetPublicDevice());
  turns.push_back(endpoint.GetPublicDevice());
  EXPECT_EQ(turns[3], low);
  EXPECT_EQ(turns[4], low);
  for (VkTCL::SDevice* d : turns) VK_DECREF(d);

  // Unregistered, a link's recognised URIs leave with it.
  recognised->UnregisterLink();
  VkTCL::SDevice* gone = endpoint.GetDeviceByToUri(sipstack::Uri("sip:150@peer.test"));
  EXPECT_EQ(gone, nullptr);
  noReg1->UnregisterLink();
  noReg2->UnregisterLink();
  // Lookups of another service: a link manager does not look for phones.
  Phone phone;
  EXPECT_EQ(endpoint.GetDevice(sipstack::Uri("sip:alice@tarvo.test"), Tools::SIpAddress(127, 0, 0, 1, 5060),
                               sipstack::SipMessage()),
            nullptr);
}

// A line manager watches remote users through the peer, which acts as notifier.
class LineManager : public Links {
protected:
  void SetUp() override {
    Links::SetUp();
    config.settings.useResourceList = true;
    config.settings.resourceListUri = L"buddies@peer.test";
    link = MakeLink(VkTCL::DeviceTypes::SIPLineMgr);
  }
  void TearDown() override {
    endpoint.UnsubAllActSubscrByDev(link);
    for (Sip s = peer.Request("SUBSCRIBE", 300); !s.empty(); s = peer.Request("SUBSCRIBE", 300))
      peer.Answer(s, 200, "OK", port, "Expires: 0\r\n");
    Advance(11000);  // unsubscribing ends after 10 s without a terminating NOTIFY
    Links::TearDown();
  }
  // The resource lists of the SUBSCRIBEs that come now, in order.
  std::vector<std::string> Batches() {
    std::vector<std::string> batches;
    for (Sip s = peer.Request("SUBSCRIBE", 500); !s.empty(); s = peer.Request("SUBSCRIBE", 300)) {
      subscribes.push_back(s);
      std::string users;
      const std::string body = s.Body();
      for (size_t at = body.find("uri=\"sip:"); at != std::string::npos; at = body.find("uri=\"sip:", at + 1))
        users += body.substr(at + 9, body.find('@', at) - at - 9);
      batches.push_back(users);
    }
    return batches;
  }
  // A NOTIFY of the peer in the dialog of a SUBSCRIBE; the server's answer.
  Sip Notify(const Sip& subscribe, const std::string& state, const std::string& type, const std::string& body,
             const std::string& extra = "", int ms = 3000) {
    const int n = ++notifies;
    const std::string text = "NOTIFY sip:tarvo-link@127.0.0.1:" + std::to_string(port) +
                             " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port) +
                             ";branch=z9hG4bK-n" + std::to_string(n) + "\r\nMax-Forwards: 70\r\nFrom: " +
                             subscribe.Header("To") + ";tag=peer\r\nTo: " + subscribe.Header("From") +
                             "\r\nCall-ID: " + subscribe.Header("Call-ID") + "\r\nCSeq: " + std::to_string(n) +
                             " NOTIFY\r\nEvent: " + subscribe.Header("Event") + "\r\nSubscription-State: " + state +
                             "\r\n" + (type.empty() ? std::string() : "Content-Type: " + type + "\r\n") + extra +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    peer.Send(port, text);
    return peer.Final(ms);
  }

  VkSIPLink* link = nullptr;
  std::vector<Sip> subscribes;
  int notifies = 0;
};

TEST_F(LineManager, PresenceBatchesFollowTheWatchedUsers) {
  ASSERT_EQ(link->StartSubscription(1, Users({L"a@peer.test", L"b@peer.test", L"c@peer.test", L"d@peer.test",
                                              L"e@peer.test"})),
            0);
  EXPECT_EQ(Batches(), (std::vector<std::string>{"ab", "cd", "e"}));
  const Sip& first = subscribes.front();
  EXPECT_EQ(first.Header("To"), "<sip:buddies@peer.test>");
  EXPECT_EQ(first.Header("Require"), "recipient-list-subscribe");
  EXPECT_EQ(first.Header("Supported"), "eventlist");
  std::string accept;
  for (const std::string& a : first.Headers("Accept")) accept += (accept.empty() ? "" : ", ") + a;
  EXPECT_EQ(accept, "application/rlmi+xml, application/pidf+xml, multipart/related");
  for (const Sip& s : subscribes) peer.Answer(s, 200, "OK", port, "Expires: 100\r\n");
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(control.Take(), std::vector<std::string>(3, "subscription 0")) << Trace().Text();

  // A stop ends every batch and subscribes the rest anew; start and stop together likewise.
  subscribes.clear();
  ASSERT_EQ(link->StopSubscription(1, Users({L"b@peer.test"})), 0);
  std::vector<std::string> batches = Batches();
  std::vector<std::string> ends;
  std::string watched;
  size_t newBatches = 0;
  for (size_t i = 0; i < subscribes.size(); ++i) {
    if (subscribes[i].Header("Expires") == "0") {
      ends.push_back(batches[i]);
      continue;
    }
    EXPECT_LE(batches[i].size(), 2u);
    watched += batches[i];
    ++newBatches;
  }
  std::sort(watched.begin(), watched.end());
  EXPECT_EQ(watched, "acde") << "all but b";
  EXPECT_EQ(newBatches, 2u) << "two at a time";
  EXPECT_EQ(ends.size(), 3u);
  for (const Sip& s : subscribes) peer.Answer(s, 200, "OK", port, "Expires: 100\r\n");
  EXPECT_TRUE(peer.Quiet());
}

TEST_F(LineManager, NotifiesReachTheControlSide) {
  ASSERT_EQ(link->StartSubscription(1, Users({L"a@peer.test", L"b@peer.test"})), 0);
  ASSERT_EQ(Batches().size(), 1u);
  const Sip subscribe = subscribes.front();
  peer.Answer(subscribe, 200, "OK", port, "Expires: 100\r\n");
  EXPECT_TRUE(peer.Quiet());
  control.Take();

  // A list NOTIFY: RLMI and one PIDF part per user, as the server itself writes them.
  VkSIP::ResourceUserDataMap users;
  for (const char* u : {"a", "b"}) {
    VkSIP::ResourceUserData d;
    d.UserId = u[0] == 'a' ? 7 : 8;
    d.Status = u[0] == 'a' ? VkTCL::UserStatus::Active : VkTCL::UserStatus::LoggedOff;
    d.Resource.uri = sipstack::Uri(std::string("sip:") + u + "@peer.test");
    d.Resource.instance = {u, "active", std::string(u) + "@cid"};
    users.insert(Tools::ToWideString(u), d);
  }
  sipstack::MultipartRelatedContents body;
  ASSERT_TRUE(endpoint.CreatePidfMultiRelCont(body, users, sipstack::Uri("sip:buddies@peer.test"), 0, true));
  const std::string type = body.getType().toData() + ";type=\"application/rlmi+xml\"";
  EXPECT_EQ(Notify(subscribe, "active", type, body.getBodyData()).Code(), 200);
  EXPECT_EQ(control.Take(), std::vector<std::string>{"presence a@peer.test=3/7 b@peer.test=1/8"});

  // "Terminated" in capitals ends nothing; a NOTIFY without list in list mode is not answered and
  // ends the subscription.
  EXPECT_EQ(Notify(subscribe, "Terminated", type, body.getBodyData()).Code(), 200);
  EXPECT_EQ(endpoint.GetActSubscrCount(), 1u);
  EXPECT_EQ(Notify(subscribe, "active", "", "", "", 500).Code(), 0);
  EXPECT_EQ(endpoint.GetActSubscrCount(), 0u);
  control.Take();

  // "terminated" ends a subscription and tells the control side; later NOTIFYs find none.
  subscribes.clear();
  ASSERT_EQ(link->StartSubscription(1, Users({L"a@peer.test"})), 0);
  ASSERT_EQ(Batches().size(), 1u);
  peer.Answer(subscribes.front(), 200, "OK", port, "Expires: 100\r\n");
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(Notify(subscribes.front(), "terminated;reason=noresource", type, body.getBodyData()).Code(), 200);
  EXPECT_EQ(control.Take().back(), "subscription 7");
  EXPECT_EQ(endpoint.GetActSubscrCount(), 0u);
  const Sip unknown = Notify(subscribes.front(), "active", type, body.getBodyData());
  EXPECT_EQ(unknown.text.substr(0, unknown.text.find("\r\n")), "SIP/2.0 481 Subscription does not exist");
}

TEST_F(LineManager, SingleSubscriptionsReadEveryBody) {
  config.settings.useResourceList = false;
  struct Case {
    const char* what;
    int kind;
    std::string type, body, extra, event;
  } const cases[] = {
      {"PIDF with two tuples", 1, "application/pidf+xml",
       "<?xml version=\"1.0\"?><presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"pres:a@peer.test\">"
       "<tuple id=\"1\"><status><basic>open</basic></status></tuple>"
       "<tuple id=\"2\"><status><basic>closed</basic></status></tuple></presence>",
       "", "presence a@peer.test=2/0 a@peer.test=1/0"},
      {"dialog-info without dialog", 2, "application/dialog-info+xml",
       "<?xml version=\"1.0\"?><dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"0\" "
       "state=\"full\" entity=\"sip:a@peer.test\"></dialog-info>",
       "", "presence a@peer.test=2/0"},
      {"message summary with urgent messages", 3, "application/simple-message-summary",
       "Messages-Waiting: yes\r\nVoice-Message: 2/8 (1/0)\r\n", "", "mwi a@peer.test=3"},
      {"x-tarvo data change and logoff", 4, "", "", "X-TARVOUserDataChange: 32\r\nX-TARVOUserLogoff: 1\r\n",
       "info 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    subscribes.clear();
    ASSERT_EQ(link->StartSubscription(c.kind, Users({L"a@peer.test"})), 0);
    ASSERT_EQ(Batches().size(), 1u);
    EXPECT_TRUE(subscribes.front().Body().empty()) << "a single subscription carries no list";
    peer.Answer(subscribes.front(), 200, "OK", port, "Expires: 100\r\n");
    EXPECT_TRUE(peer.Quiet());
    control.Take();
    EXPECT_EQ(Notify(subscribes.front(), "active", c.type, c.body, c.extra).Code(), 200);
    const std::vector<std::string> events = control.Take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), c.event);
    if (c.kind == 4) {
      EXPECT_EQ(events.back(), "unregistered 1");
    }
    endpoint.UnsubAllActSubscrByDev(link);
    const Sip end = peer.Request("SUBSCRIBE");
    EXPECT_EQ(end.Header("Expires"), "0");
    peer.Answer(end, 200, "OK", port, "Expires: 0\r\n");
    EXPECT_EQ(Notify(end, "terminated", "", "").Code(), 200);
    EXPECT_EQ(endpoint.GetActSubscrCount(), 0u);
  }
}

TEST_F(LineManager, RefusalsWaitTheirRetryAfter) {
  ASSERT_EQ(link->StartSubscription(2, Users({L"a@peer.test"})), 0);
  ASSERT_EQ(Batches().size(), 1u);
  Sip request = subscribes.front();
  struct Case {
    std::string retryAfter;
    int waitSeconds;
  } const cases[] = {{"30", 30}, {"0", 60}, {"301", 60}, {"", 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    peer.Answer(request, 503, "Busy", port, c.retryAfter.empty() ? "" : "Retry-After: " + c.retryAfter + "\r\n");
    EXPECT_TRUE(peer.Quiet());
    Advance(static_cast<uint32_t>(c.waitSeconds) * 1000 - 1000);
    EXPECT_TRUE(peer.Request("SUBSCRIBE", 100).empty()) << "too early";
    Advance(1500);
    request = peer.Request("SUBSCRIBE");
    ASSERT_FALSE(request.empty());
  }
  // A challenge is answered once, without the digest's opaque value and with the registrar's uri.
  const Sip answered = Challenge(request, "Digest realm=\"peer.test\", nonce=\"s1\", opaque=\"o\"");
  const std::string auth = answered.Header("Authorization");
  EXPECT_EQ(Sip::Param(auth, "uri"), "tarvo-link@127.0.0.1:" + std::to_string(peer.port));
  EXPECT_EQ(auth.find("opaque"), std::string::npos);
  peer.Answer(answered, 200, "OK", port, "Expires: 100\r\n");
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(control.Take(), std::vector<std::string>{"subscription 0"});
  // The refresh comes at nine tenths of the granted period.
  Advance(89000);
  EXPECT_TRUE(peer.Request("SUBSCRIBE", 100).empty());
  Advance(1500);
  const Sip refresh = peer.Request("SUBSCRIBE");
  EXPECT_EQ(refresh.Header("Expires"), "100");
  peer.Answer(refresh, 200, "OK", port, "Expires: 100\r\n");
  EXPECT_TRUE(peer.Quiet());
}

// The notifier is SIPp: it accepts a line manager's subscription, sends one NOTIFY of the package, and
// ends the subscription with a terminating NOTIFY of the last state when the link unsubscribes.
const char* const kNotifier = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="notifier">
  <recv request="SUBSCRIBE">
    <action>
      <ereg regexp="[^ ].*" search_in="hdr" header="From:" assign_to="from"/>
      <ereg regexp="[^ ].*" search_in="hdr" header="To:" assign_to="to"/>
      <ereg regexp="[^ ].*" search_in="hdr" header="Event:" assign_to="event"/>
      <ereg regexp="sip:[^>]*" search_in="hdr" header="Contact:" assign_to="contact"/>
    </action>
  </recv>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=notifier
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:notifier@[local_ip]:[local_port]>
Expires: 100
Content-Length: 0

]]></send>
  <send><![CDATA[
NOTIFY [$contact] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: [$to];tag=notifier
To: [$from]
Call-ID: [call_id]
CSeq: 1 NOTIFY
Max-Forwards: 70
Contact: <sip:notifier@[local_ip]:[local_port]>
Event: [$event]
Subscription-State: active;expires=100
Content-Type: @TYPE@
Content-Length: [len]

@BODY@
]]></send>
  <recv response="200"/>
  <recv request="SUBSCRIBE"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Expires: 0
Content-Length: 0

]]></send>
  <send><![CDATA[
NOTIFY [$contact] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: [$to];tag=notifier
To: [$from]
Call-ID: [call_id]
CSeq: 2 NOTIFY
Max-Forwards: 70
Event: [$event]
Subscription-State: terminated
Content-Type: @TYPE@
Content-Length: [len]

@BODY@
]]></send>
  <recv response="200"/>
</scenario>
)";

TEST_F(Links, LineManagerSubscriptionsAtASippNotifier) {
  if (CommandOutput("command -v sipp").empty()) GTEST_SKIP() << "sipp is not installed";
  VkSIP::ResourceUserDataMap users;
  for (const char* u : {"a", "b"}) {
    VkSIP::ResourceUserData d;
    d.UserId = u[0] == 'a' ? 7 : 8;
    d.Status = u[0] == 'a' ? VkTCL::UserStatus::Active : VkTCL::UserStatus::LoggedOff;
    d.Resource.uri = sipstack::Uri(std::string("sip:") + u + "@peer.test");
    d.Resource.instance = {u, "active", std::string(u) + "@cid"};
    users.insert(Tools::ToWideString(u), d);
  }
  sipstack::MultipartRelatedContents list;
  ASSERT_TRUE(endpoint.CreatePidfMultiRelCont(list, users, sipstack::Uri("sip:buddies@peer.test"), 0, true));
  struct Case {
    const char* what;
    int kind;
    bool useList;
    std::string type, body, event;
  } const cases[] = {
      {"a resource list: RLMI and a PIDF part per user", 1, true,
       list.getType().toData() + ";type=\"application/rlmi+xml\"", list.getBodyData(),
       "presence a@peer.test=3/7 b@peer.test=1/8"},
      {"PIDF", 1, false, "application/pidf+xml",
       "<?xml version=\"1.0\"?><presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"pres:a@peer.test\">"
       "<tuple id=\"1\"><status><basic>closed</basic></status></tuple></presence>",
       "presence a@peer.test=1/0"},
      {"dialog-info", 2, false, "application/dialog-info+xml",
       "<?xml version=\"1.0\"?><dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"0\" "
       "state=\"full\" entity=\"sip:a@peer.test\"></dialog-info>",
       "presence a@peer.test=2/0"},
      {"message summary", 3, false, "application/simple-message-summary",
       "Messages-Waiting: yes\r\nVoice-Message: 4/8\r\n", "mwi a@peer.test=4"},
  };
  const int sippPort = FreePort();
  config.settings.registrarPort = config.settings.proxyPort = sippPort;
  config.settings.resourceListUri = L"buddies@peer.test";
  VkSIPLink* link = MakeLink(VkTCL::DeviceTypes::SIPLineMgr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config.settings.useResourceList = c.useList;
    std::string scenario = kNotifier;
    std::string body = c.body;
    for (size_t at = body.find("\r\n"); at != std::string::npos; at = body.find("\r\n", at)) body.erase(at, 1);
    for (size_t at = scenario.find("@TYPE@"); at != std::string::npos; at = scenario.find("@TYPE@", at))
      scenario.replace(at, 6, c.type);
    for (size_t at = scenario.find("@BODY@"); at != std::string::npos; at = scenario.find("@BODY@", at))
      scenario.replace(at, 6, body);
    int sippResult = -1;
    std::thread sipp = StartSipp("notifier-" + std::to_string(c.kind) + (c.useList ? "-list" : ""), scenario, sippPort, sippResult);
    ASSERT_EQ(link->StartSubscription(c.kind, c.useList ? Users({L"a@peer.test", L"b@peer.test"}) : Users({L"a@peer.test"})),
              0);
    RunUntil([&] { return control.events.size() >= 2; });
    EXPECT_EQ(control.Take(), (std::vector<std::string>{"subscription 0", c.event})) << Trace().Text();
    endpoint.UnsubAllActSubscrByDev(link);
    RunUntil([&] { return endpoint.GetActSubscrCount() == 0; });
    EXPECT_EQ(endpoint.GetActSubscrCount(), 0u);
    sipp.join();
    EXPECT_EQ(sippResult, 0) << "SIPp saw the scenario through";
    control.Take();
  }
}

}  // namespace
