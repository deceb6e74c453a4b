// Requests of phones and links beyond REGISTER and SUBSCRIBE: which device a new request is charged
// to, MESSAGE in both directions, and the info messages the control side hands to a SIP device.
#include <gtest/gtest.h>

#include "RegistrarTestSupport.h"
#include "VkSIP/VkSIPLink.h"

namespace {

using namespace regtest;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ManualEnvironment);

class Requests : public RegistrarTest {
protected:
  void SetUp() override {
    RegistrarTest::SetUp();
    gk.registerResult = 0;
    Register r;
    phone.Send(port, r.Text(phone, port));
    ASSERT_EQ(phone.Final().Code(), 200);
    device = gk.Last();
  }
  // A request as `from` sends it, with the identity of the registered phone in its headers.
  sipstack::SipMessage Invite(const Phone& from) {
    const std::string text = "INVITE sip:bob@tarvo.test SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                             std::to_string(phone.port) + ";branch=z9hG4bK-i\r\nFrom: <sip:alice@tarvo.test>;tag=1\r\n"
                             "To: <sip:bob@tarvo.test>\r\nCall-ID: i1\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@127.0.0.1:" +
                             std::to_string(phone.port) + ">\r\nContent-Length: 0\r\n\r\n";
    sipstack::SipMessage m = sipstack::SipMessage::parse(text);
    m.setSource(sipstack::Tuple(sipstack::Data(from.ip), from.port, sipstack::UDP));
    return m;
  }
  std::string Message(const Phone& from, const std::string& type, const std::string& body, const std::string& extra,
                      const std::string& callId) {
    return "MESSAGE sip:bob@tarvo.test SIP/2.0\r\nVia: SIP/2.0/UDP " + from.ip + ":" + std::to_string(from.port) +
           ";branch=z9hG4bK-" + callId + "\r\nFrom: \"Alice A\" <sip:alice@tarvo.test>;tag=1\r\nTo: \"Bob\" "
           "<sip:bob@tarvo.test>\r\nCall-ID: " + callId + "\r\nCSeq: 1 MESSAGE\r\nContact: <sip:alice@" + phone.ip + ":" +
           std::to_string(phone.port) + ">\r\n" + (type.empty() ? "" : "Content-Type: " + type + "\r\n") + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  Phone phone;
  SipDevice* device = nullptr;
};

TEST_F(Requests, ANewRequestIsChargedToTheDeviceItComesFrom) {
  Phone elsewhere("127.0.0.2");
  auto* gateway = new SipDevice(VkTCL::DeviceTypes::SIPGateway, Tools::SIpAddress(127, 0, 0, 2, 5060), &gk);
  VK_INCREF(gateway);
  LinkConfig config;
  VkTCL::SDevice* created = nullptr;
  VkTCL::SBaseEndpoint::SLinkDeviceParam p;
  p.deviceType = VkTCL::DeviceTypes::SIPLinkPub;
  p.config = &config;
  p.device = &created;
  ASSERT_EQ(endpoint.CreateLinkDevice(p), 0);
  auto* publicLink = static_cast<VkSIP::VkSIPLink*>(created);
  struct Case {
    const char* what;
    std::function<void()> before;
    const Phone* from;
    VkTCL::SDevice* expected;
  } const cases[] = {
      {"the phone from the host it registered from", nullptr, &phone, device},
      {"the phone's headers from another host and no one else", nullptr, &elsewhere, nullptr},
      {"a SIP gateway logged in from that host", [&] { gk.gateways.push_back(gateway); }, &elsewhere, gateway},
      {"a public link when the rest fail", [&] {
         gk.gateways.clear();
         publicLink->RegisterLink();
       },
       &elsewhere, publicLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    const sipstack::SipMessage invite = Invite(*c.from);
    const Tools::SIpAddress address(127, 0, 0, c.from == &phone ? 1 : 2, static_cast<unsigned short>(c.from->port));
    VkTCL::SDevice* found = endpoint.GetDeviceForInvite(invite, invite.header(sipstack::h_From).uri(), address);
    EXPECT_EQ(found, c.expected);
    if (found) VK_DECREF(found);
  }
  publicLink->UnregisterLink();
  VK_DECREF(publicLink);
  VK_DECREF(gateway);
}

TEST_F(Requests, MessagesReachTheControlSideOnlyFromKnownDevices) {
  Phone stranger("127.0.0.2");
  struct Case {
    const char* what;
    Phone* from;
    std::string type, body, extra;
    int code;
    std::string delivered;  // "" for nothing
  } const cases[] = {
      {"CTI from the registered phone", &phone, "application/x-tarvocti+xml", "<cti>hi</cti>",
       "X-TARVOOrigIP: 10.0.0.1\r\nX-TARVODestIP: 10.0.0.2:5060\r\nX-TARVOOrigUserID: 7\r\nX-TARVODestUserID: 9\r\n",
       200, "CTI <cti>hi</cti> Alice A 10.0.0.1:0 7 Bob 10.0.0.2:5060 9"},
      {"IM in other letter case, without user IDs", &phone, "Application/X-TARVOIM+XML", "C:\\path \\x",
       "", 200, "IM C:\\path \\x Alice A 0.0.0.0:0 0 Bob 0.0.0.0:0 0"},
      {"CTI without body", &phone, "application/x-tarvocti+xml", "", "", 200, ""},
      {"plain text", &phone, "text/plain", "hello", "", 405, ""},
      {"CTI from a host that registered nothing", &stranger, "application/x-tarvocti+xml", "<cti/>", "", 403, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tcl.infoMessages.clear();
    const Sip answer =
        SendAnswering407(*c.from, port, Message(*c.from, c.type, c.body, c.extra, "m" + std::to_string(++n)), "alice",
                         "alice-pw");
    EXPECT_EQ(answer.Code(), c.code) << answer.text;
    if (c.code == 405) {
      EXPECT_FALSE(answer.Header("Allow").empty());
    }
    if (c.code == 200) {
      EXPECT_TRUE(answer.Header("Contact").empty());
    }
    EXPECT_EQ(tcl.infoMessages, c.delivered.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.delivered});
  }
}

TEST_F(Requests, InfoMessagesTowardsADevice) {
  auto* cti = new VkTCL::SCTIInfoMessage(nullptr, L"Carol", Tools::SIpAddress(10, 0, 0, 3, 0), L"Alice",
                                         Tools::SIpAddress(10, 0, 0, 1, 0), L"<cti>\u00e4</cti>");
  VK_INCREF(cti);
  cti->SetFromData(3);
  cti->SetToData(1);
  EXPECT_EQ(endpoint.SignalInfoMessage(device, cti), 0);
  const Sip message = phone.Request("MESSAGE");
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(message.text.substr(0, message.text.find("\r\n")),
            "MESSAGE sip:alice@127.0.0.1:" + std::to_string(phone.port) + " SIP/2.0");
  EXPECT_EQ(message.Header("To"), "\"Alice\" <sip:alice@127.0.0.1>");
  EXPECT_NE(message.Header("From").find("\"Carol\" <sip:alice@tarvo.test>;tag="), std::string::npos)
      << message.Header("From");
  EXPECT_EQ(message.Header("Content-Type"), "application/x-tarvocti+xml;charset=utf-8");
  EXPECT_EQ(message.Header("X-TARVOOrigIP"), "10.0.0.3");
  EXPECT_EQ(message.Header("X-TARVODestIP"), "10.0.0.1");
  EXPECT_EQ(message.Header("X-TARVOOrigUserID"), "3");
  EXPECT_EQ(message.Header("X-TARVODestUserID"), "1");
  EXPECT_EQ(message.Body(), "<cti>\xc3\xa4</cti>");
  phone.Answer(message, 200, "OK", port);

  // Without user IDs the headers are left out; a SIP link sends to its registrar.
  cti->SetFromData(0);
  cti->SetToData(0);
  LinkConfig config;
  config.settings.linkUserId = L"tarvo-link";
  config.settings.sipDomain = L"peer.test";
  config.settings.registrarHost = L"127.0.0.1";
  config.settings.registrarPort = phone.port;
  VkTCL::SDevice* created = nullptr;
  VkTCL::SBaseEndpoint::SLinkDeviceParam p;
  p.deviceType = VkTCL::DeviceTypes::SIPLinkPub;
  p.localAddress = Tools::SInAddr(127, 0, 0, 1);
  p.config = &config;
  p.device = &created;
  ASSERT_EQ(endpoint.CreateLinkDevice(p), 0);
  auto* link = static_cast<VkSIP::VkSIPLink*>(created);
  EXPECT_EQ(link->SignalInfoMessage(cti), 0);
  const Sip viaLink = phone.Request("MESSAGE");
  EXPECT_EQ(viaLink.text.substr(0, viaLink.text.find("\r\n")),
            "MESSAGE sip:tarvo-link@127.0.0.1:" + std::to_string(phone.port) + " SIP/2.0");
  EXPECT_EQ(viaLink.Header("To"), "\"Alice\" <sip:tarvo-link@peer.test>");
  EXPECT_TRUE(viaLink.Header("X-TARVOOrigUserID").empty());
  EXPECT_TRUE(viaLink.Header("X-TARVODestUserID").empty());
  phone.Answer(viaLink, 200, "OK", port);
  VK_DECREF(link);

  // Other kinds of info message are not for a SIP device; nor is anything for one without binding.
  auto* dtmf = new VkTCL::SDTMFInfoMessage();
  VK_INCREF(dtmf);
  EXPECT_EQ(endpoint.SignalInfoMessage(device, dtmf), 1);
  EXPECT_TRUE(Trace().Contains("() Unknown info message type!"));
  VK_DECREF(dtmf);
  SipDevice other(VkTCL::DeviceTypes::SIPClient, Tools::SIpAddress(127, 0, 0, 9, 5060), &gk);
  EXPECT_EQ(endpoint.SignalInfoMessage(&other, cti), 1);
  VK_DECREF(cti);
}

}  // namespace
