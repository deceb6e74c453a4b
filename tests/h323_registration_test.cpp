// H.323 phones (tarvo-h323phone) register at the running server: discovery and registration with the
// user's numbers in the confirm, lightweight renewals under a short time to live, unregistration on
// quit, the expiry of a phone killed outright (the server's URQ, its devices released), requests from
// a foreign host naming carol's endpoint, and carol's registration renewed after it expired. Every
// test's traffic is captured and read by tshark: no frame malformed, none with an expert error.
#include <gtest/gtest.h>

#include "H323PhoneSupport.h"
#include "asn/H225.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"

namespace {

using namespace h323e2e;

constexpr int kTtlSeconds = 2;
// The server keeps a registration 10 s beyond its time to live before it asks the phone (URQ): the
// tests that wait for an expiry take that long.
constexpr int kExpirySeconds = kTtlSeconds + 10 + 4;

// One server for the program; the phones ask a short registration time to live.
class H323RegistrationE2E : public H323ServerTest {
public:
  static void SetUpTestSuite() { StartServer({{"SH323", 4}, {"H323Gk", 4}}); }

protected:
  static bool WaitForTrace(const std::string& text, int seconds = 10) { return server->WaitForTrace(text, seconds); }
  static size_t TraceCount(const std::string& text) { return Count(Trace(), text); }
  static bool WaitForCount(const std::string& text, size_t count, int seconds = 10) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (TraceCount(text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static std::string Registered(const std::string& ip, const std::string& alias) {
    return "() Device " + ip + " with H.323 alias '" + alias + "' registered at gatekeeper server.";
  }
  static std::string Unregistered(const std::string& ip, const std::string& alias) {
    return "() Device " + ip + " with alias '" + alias + "' unregistered at gatekeeper server.";
  }
  static std::unique_ptr<H323Phone> ShortLived(const std::string& alias, const std::string& ip) {
    return Phone(alias, ip, {"--ttl", std::to_string(kTtlSeconds)});
  }
};

TEST_F(H323RegistrationE2E, RegistersWithItsNumbersRenewsLightweightAndQuitUnregisters) {
  const std::string ip = "127.0.0.21";
  Capture({ip});
  auto carol = ShortLived("carol.h323", ip);
  const std::string registered = carol->WaitFor("registered ", 15);
  ASSERT_FALSE(registered.empty()) << carol->Events() << Trace();
  EXPECT_TRUE(WaitForTrace(Registered(ip, "carol.h323"))) << Trace();
  // Renewals at 3/4 of the time to live, each a lightweight RRQ; the registration outlives several.
  const std::string renewal = "()It is a lightweight RRQ from endpoint with alias 'carol.h323' and IP " + ip;
  EXPECT_TRUE(WaitForCount(renewal, 2, 3 * kTtlSeconds)) << Trace();
  EXPECT_EQ(TraceCount(Unregistered(ip, "carol.h323")), 0u);
  EXPECT_EQ(TraceCount(Registered(ip, "carol.h323")), 1u);

  EXPECT_EQ(carol->Quit(), 0) << carol->Events();
  EXPECT_FALSE(carol->WaitFor("unregistered", 0).empty()) << carol->Events();
  EXPECT_TRUE(WaitForTrace(Unregistered(ip, "carol.h323"))) << Trace();

  // On the wire: GRQ/GCF, RRQ/RCF with her number 203, lightweight RRQs (keepAlive) confirmed, URQ/UCF.
  // One line a message: its kind, the digits it lists, its keepAlive flag.
  const std::string messages = "\n" +
      Fields("h225.RasMessage", "-E occurrence=a -e h225.RasMessage -e h225.dialledDigits -e h225.keepAlive");
  for (const char* kind : {"0\t", "1\t", "3\t", "4\t", "6\t", "7\t"})
    EXPECT_NE(messages.find(std::string("\n") + kind), std::string::npos) << kind << " in\n" << messages;
  EXPECT_NE(messages.find("\n4\t203"), std::string::npos) << messages;
  const size_t keepAlive = Count(messages, "\n3\t\t1\n") + Count(messages, "\n3\t\tTrue\n");
  EXPECT_GE(keepAlive, 2u) << messages;
}

TEST_F(H323RegistrationE2E, APhoneKilledOutrightExpiresAndItsDevicesAreReleased) {
  const std::string ip = "127.0.0.22";
  Capture({ip});
  auto dave = ShortLived("dave.h323", ip);
  ASSERT_FALSE(dave->WaitFor("registered ", 15).empty()) << dave->Events() << Trace();
  ASSERT_TRUE(WaitForTrace(Registered(ip, "dave.h323"))) << Trace();
  dave->Kill();
  EXPECT_TRUE(WaitForTrace("() Registration timeout - sent URQ to endpoint with H.323 alias 'dave.h323'",
                           kExpirySeconds))
      << Trace();
  EXPECT_TRUE(WaitForTrace(Unregistered(ip, "dave.h323"), 2)) << Trace();
  // The server's URQ went to the phone's RAS address.
  const std::string urqs = Fields("h225.unregistrationRequest_element and ip.dst == " + ip, "-e ip.src");
  EXPECT_NE(urqs.find("127.0.0.1"), std::string::npos) << urqs;
}

// erin's alias is hers on one host at a time: a second phone registering it from another host is
// refused (duplicateAlias) and gets no device, and the first phone's calls go on as before.
TEST_F(H323RegistrationE2E, TheSameAliasFromASecondHostIsRefusedWhileTheFirstHoldsIt) {
  const std::string first = "127.0.0.24", second = "127.0.0.25";
  Capture({first, second});
  auto erin = Phone("erin.h323", first);
  ASSERT_FALSE(erin->WaitFor("registered ", 15).empty()) << erin->Events() << Trace();
  ASSERT_TRUE(WaitForTrace(Registered(first, "erin.h323"))) << Trace();

  auto other = Phone("erin.h323", second);
  EXPECT_TRUE(WaitForTrace("() Alias 'erin.h323' is registered already by the device at " + first +
                           " -> refusing device " + second, 15))
      << Trace();
  const std::string rejects = Fields("h225.registrationReject_element and ip.dst == " + second, "-e h225.rejectReason");
  EXPECT_NE(rejects.find("4"), std::string::npos) << "duplicateAlias: " << rejects;
  EXPECT_TRUE(other->WaitFor("registered ", 1).empty()) << other->Events();
  // The refused phone says why, in the gatekeeper's words.
  const fs::path errors = server->home / ("erin.h323-" + second + ".err");
  bool told = false;
  for (int i = 0; i < 100 && !told; ++i) {
    told = ReadFile(errors).find("failed: the gatekeeper rejected alias erin.h323 (duplicateAlias)") != std::string::npos;
    if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(told) << ReadFile(errors);
  EXPECT_EQ(TraceCount(Registered(second, "erin.h323")), 0u) << Trace();
  EXPECT_EQ(erin->Quit(), 0) << erin->Events();
}

// A RAS peer on an address of its own, built on the stack's transport and messages.
class ForeignHost {
public:
  explicit ForeignHost(const Tools::SInAddr& address) : udp(&endpoint, address, 0, false) {}
  bool Send(const H323RasPDU& pdu, int port) {
    return udp.SetRemoteAddress(H323TransportAddr("ip:127.0.0.1:" + std::to_string(port))) && udp.Connect() &&
           pdu.Write(udp) == H323RasPDU::WriteOk;
  }
  // The tag of the next reply, -1 when none came within the time.
  int Reply(int milliseconds = 3000) {
    H323RasPDU pdu;
    udp.SetReadTimeout(milliseconds);
    return pdu.Read(udp) == H323RasPDU::ReadOk && pdu.GetObjectPtr() != nullptr ? int(pdu.GetTag()) : -1;
  }

  H323EndPoint endpoint;
  H323TransportUDP udp;
};

TEST_F(H323RegistrationE2E, RequestsNamingCarolFromAnotherHostChangeNothingAndARenewalAfterExpiryRestoresHer) {
  const std::string ip = "127.0.0.23";
  const std::string foreignIp = "127.0.0.9";
  Capture({ip, foreignIp});
  auto carol = ShortLived("carol.h323", ip);
  const std::string registered = carol->WaitFor("registered ", 15);
  ASSERT_FALSE(registered.empty()) << carol->Events() << Trace();
  const std::string id = registered.substr(std::string("registered ").size());
  ASSERT_TRUE(WaitForTrace(Registered(ip, "carol.h323"))) << Trace();

  CreateH323Module(0);
  ForeignHost foreign(Tools::SInAddr(127, 0, 0, 9));
  // An unregistration naming her endpoint: refused (URJ), her registration stays.
  H323RasPDU urq;
  auto& unregistration = urq.BuildUnregistrationRequest(901);
  unregistration.IncludeOptionalField(H225_UnregistrationRequest::e_endpointIdentifier);
  unregistration.endpointIdentifier.SetValue(id);
  unregistration.callSignalAddress.SetSize(1);
  H323SetTransportAddress(static_cast<H225_TransportAddress&>(unregistration.callSignalAddress[0]),
                          Tools::SInAddr(127, 0, 0, 9), 1720);
  ASSERT_TRUE(foreign.Send(urq, server->rasPort));
  EXPECT_EQ(foreign.Reply(), 8) << "URJ";
  // An admission naming her endpoint: refused (ARJ).
  H323RasPDU arq;
  auto& admission = arq.BuildAdmissionRequest(902);
  admission.callType.SetTag(0, AsnDefaultTagClass);
  admission.endpointIdentifier.SetValue(id);
  admission.srcInfo.SetSize(1);
  H323SetAliasAddress("carol.h323", static_cast<H225_AliasAddress&>(admission.srcInfo[0]));
  admission.IncludeOptionalField(H225_AdmissionRequest::e_destinationInfo);
  admission.destinationInfo.SetSize(1);
  H323SetAliasAddress("204", static_cast<H225_AliasAddress&>(admission.destinationInfo[0]));
  admission.bandWidth.SetValue(1280);
  admission.callReferenceValue.SetValue(77);
  admission.conferenceID.SetValue(std::vector<unsigned char>(16, 0x42));
  admission.IncludeOptionalField(H225_AdmissionRequest::e_callIdentifier);
  admission.callIdentifier.guid.SetValue(std::vector<unsigned char>(16, 0x43));
  ASSERT_TRUE(foreign.Send(arq, server->rasPort));
  EXPECT_EQ(foreign.Reply(), 11) << "ARJ";
  // She is still registered: renewals go on, nothing was released.
  const std::string renewal = "()It is a lightweight RRQ from endpoint with alias 'carol.h323' and IP " + ip;
  const size_t renewals = TraceCount(renewal);
  EXPECT_TRUE(WaitForCount(renewal, renewals + 1, 2 * kTtlSeconds)) << Trace();
  EXPECT_EQ(TraceCount(Unregistered(ip, "carol.h323")), 0u) << Trace();

  // Her phone stops answering; the registration expires and her devices go.
  carol->Signal(SIGSTOP);
  EXPECT_TRUE(WaitForTrace(Unregistered(ip, "carol.h323"), kExpirySeconds)) << Trace();
  // It wakes and renews: her devices come back.
  carol->Signal(SIGCONT);
  EXPECT_TRUE(WaitForCount(Registered(ip, "carol.h323"), 2, 3 * kTtlSeconds)) << Trace() << carol->Events();
  EXPECT_EQ(carol->Quit(), 0) << carol->Events();
}

// The gatekeeper goes away (the server killed outright) while a phone registers, calls, rings or
// talks, in each way of placing the call: the phone survives it, says so on its standard error
// without a crash, and still quits at once when told.
struct SGoneCase {
  const char* name;
  const char* mode;   // the call's way ("" no call)
  const char* until;  // the caller's event the server is killed after ("" before registering, "sent" as it calls)
};

class H323GatekeeperGoneE2E : public ::testing::TestWithParam<SGoneCase> {
protected:
  void SetUp() override {
    server.traces = {{"SH323", 4}, {"H323Gk", 4}};
    server.SetUp();
  }
  void TearDown() override { server.TearDown(); }
  std::unique_ptr<H323Phone> Phone(const std::string& alias, const std::string& ip,
                                   const std::vector<std::string>& extra = {}) {
    return std::make_unique<H323Phone>(alias, ip, server.rasPort, extra,
                                       (server.home / (alias + "-" + ip + ".err")).string());
  }
  H323ServerTest::Server server;
};

TEST_P(H323GatekeeperGoneE2E, ThePhoneSurvivesAndQuitsPromptly) {
  const SGoneCase& c = GetParam();
  std::unique_ptr<H323Phone> carol, dave;
  if (*c.until == '\0') {
    // No server ever answers: the phone keeps asking.
    carol = Phone("carol.h323", "127.0.0.161");
    std::this_thread::sleep_for(std::chrono::seconds(2));
  } else {
    server.StartServer();
    ASSERT_TRUE(server.WaitForTrace("() Started H.323 RAS channel handlers")) << server.Trace();
    carol = Phone("carol.h323", "127.0.0.161");
    dave = Phone("dave.h323", "127.0.0.162", {"--answer", std::string(c.until) == "connected" ? "auto" : "manual"});
    ASSERT_FALSE(carol->WaitFor("registered ", 15).empty()) << carol->Events() << server.Trace();
    ASSERT_FALSE(dave->WaitFor("registered ", 15).empty()) << dave->Events() << server.Trace();
    if (*c.mode != '\0') {
      ASSERT_TRUE(carol->Send(std::string("call 204 ") + c.mode));
      if (std::string(c.until) != "sent") {
        ASSERT_FALSE(carol->WaitFor(std::string(c.until) + " 1", 10).empty()) << carol->Events() << server.Trace();
      }
    }
    ::kill(server.server, SIGKILL);
    WaitExit(server.server, std::chrono::seconds(10));
    server.server = -1;
    // What the phones do once their gatekeeper is gone: calls that end, renewals and requests unanswered.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (*c.mode != '\0') {
      ASSERT_TRUE(carol->Send(std::string("call 204 ") + c.mode));
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }
  for (H323Phone* phone : {carol.get(), dave.get()}) {
    if (!phone) continue;
    const auto start = std::chrono::steady_clock::now();
    const int code = phone->Quit(10);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string errors = ReadFile(server.home / (phone->alias + "-" + phone->address + ".err"));
    EXPECT_NE(code, -1) << phone->alias << " did not quit\n" << phone->Events() << errors;
    EXPECT_LT(took, std::chrono::seconds(2)) << phone->alias << "\n" << phone->Events() << errors;
    EXPECT_EQ(errors.find("Violation"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, H323GatekeeperGoneE2E,
                         ::testing::Values(SGoneCase{"WhileRegistering", "", ""},
                                           SGoneCase{"Registered", "", "registered"},
                                           SGoneCase{"CallingFastStart", "fast", "sent"},
                                           SGoneCase{"CallingH245", "h245", "sent"},
                                           SGoneCase{"RingingFastStart", "fast", "alerting"},
                                           SGoneCase{"RingingTunnel", "tunnel", "alerting"},
                                           SGoneCase{"RingingH245", "h245", "alerting"},
                                           SGoneCase{"TalkingFastStart", "fast", "connected"},
                                           SGoneCase{"TalkingH245", "h245", "connected"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
