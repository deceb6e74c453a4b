// The H.323 endpoint on its own: what its settings make of it (a hive per case, checked by its trace
// lines and its capability table), the admission check, the address mappings, the gatekeeper
// server's devices at the gatekeeper core over a store of the test's own, and the gatekeeper client's
// reconnection between two of our RAS servers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cwchar>
#include <functional>
#include <iomanip>
#include <list>
#include <map>
#include <tuple>

#include "EndpointTestSupport.h"
#include "FakeGatekeeper.h"
#include "H323TestPhone.h"
#include "IncomingLegSupport.h"
#include "TclFakes.h"
#include "VkTCL/Device.h"
#include "h323/H323Capability.h"
#include "h323/H323GSM0610.h"
#include "h323/H323Listener.h"
#include "h323/H323T38.h"
#include "h323/H323Connection.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323GkServer.h"

using namespace h323itest;

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// The table's entries in order: "u", "A", "723", "729", "729A", "GSM", "T38/<mode>", "UI".
std::vector<std::string> TableNames(const H323Capabilities& table) {
  std::vector<std::string> names;
  // The casts are tried in turn and the first match names the entry. The annex A type is asked for
  // before plain G.729, so an object that is both is called "729A". An unknown type becomes "?"
  // and fails the comparison instead of being dropped.
  for (const H323Capability* cap : table.GetTable()) {
    if (auto* g711 = dynamic_cast<const H323_G711Capability*>(cap))
      names.push_back(g711->GetLaw() == H323_G711Capability::muLaw ? "u" : "A");
    else if (dynamic_cast<const H323_G7231Capability*>(cap))
      names.push_back("723");
    else if (dynamic_cast<const H323_G729ACapability*>(cap))
      names.push_back("729A");
    else if (dynamic_cast<const H323_G729Capability*>(cap))
      names.push_back("729");
    else if (dynamic_cast<const H323_GSM0610Capability*>(cap))
      names.push_back("GSM");
    else if (auto* t38 = dynamic_cast<const H323_T38Capability*>(cap))
      names.push_back("T38/" + std::to_string(int(t38->GetMode())));
    else if (dynamic_cast<const H323_UserInputCapability*>(cap))
      names.push_back("UI");
    else
      names.push_back("?");
  }
  return names;
}

// A server endpoint initialised over the settings of the case, at free ports unless the case sets them.
struct Initialised {
  std::unique_ptr<SH323Endpoint> endpoint = std::make_unique<SH323Endpoint>();
  bool ok = false;
  // A copy of what Initialise traced, made as soon as it returned. Lines written later, for
  // instance by Enable or by a request, are not in it and have to be looked for in Capture().
  std::string trace;

  // Initialises at once, so the settings of a case must be in place before this object is made.
  // The result is kept in `ok` and not checked here, since some tests expect a failure.
  explicit Initialised(int serviceType = SH323Endpoint::ServiceServer, int conversion = 0, uint16_t port = 0,
                       const wchar_t* version = L"6.20.0.73") {
    SH323InitialiseParam param;
    param.serviceType = serviceType;
    param.codecConversionMode = conversion;
    // With 0 the signalling port is left to the settings; the link manager test passes a real port
    // here.
    param.callSignalingPort = port;
    param.versionText = version;
    // Leaves nothing of earlier endpoints in the capture, so that the copy below belongs to this
    // run.
    Capture().Clear();
    ok = endpoint->Initialise(&param);
    trace = Capture().Text();
  }
  ~Initialised() {
    // Runs after a failed Initialise too, and a second time in the tests that call CleanUp
    // themselves, so CleanUp has to bear both.
    endpoint->CleanUp();
    endpoint.reset();
  }
  bool Has(const std::string& text) const { return trace.find(text) != std::string::npos; }
};

// Has to follow ClearSettings, which would drop these ports again, and to precede the settings of
// the case, which may replace one of them. The ports are free at the moment of asking; they are
// not reserved.
void FreeServerPorts() {
  SetNumber("H323CallSignalingPort", uint32_t(ThreadTest::FreePort()));
  SetNumber("H323RasPort", uint32_t(ThreadTest::FreePort()));
  SetNumber("H323RasMulticastPort", uint32_t(ThreadTest::FreePort()));
}

// ---- Settings -------------------------------------------------------------------------------------------

TEST(H323EndpointSettings, EachSettingShowsInTheTraceAndTheCapabilityTable) {
  // `texts` and `numbers` become settings before the endpoint is made. `table` is the exact
  // capability table in preference order, `traces` must occur and `absent` must not. The rows
  // differ from "defaults" in the few settings they name, so a changed default shows in many rows
  // at once.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::pair<std::string, uint32_t>> numbers;
    // The general T.38 word goes before the endpoint's own mode: TCPBI there beats UDP here. An
    // unknown general word means UDP, even if the own mode says TCPBI. The one exception is an own
    // "no" in any letter case, which switches T.38 off against a general mode.
    std::string generalT38;
    int conversion;
    std::vector<std::string> table;
    std::vector<std::string> traces;
    std::vector<std::string> absent;
    // May be empty, for rows whose table and trace lines say enough.
    std::function<void(SH323Endpoint&)> check;
  };
  const Case cases[] = {
      {"defaults", {}, {}, "", 0, {"u", "729A", "T38/0", "UI"},
       {"() Initializing H.323 endpoint on server...", "() Maximum percentage thread pool usage for H.323 ARQ messages: 90",
        "() Use 'Early H.245': Yes", "() Use octet 3a in calling party number IE: Yes", "() Use H.225 FastStart: Yes",
        "() Use H.245 Tunneling: Yes", "() Use G.711 u-Law: Yes", "() Use G.711 A-Law: No", "() Use G.723: No",
        "() Use G.729: Yes", "() Use G.729AnnexA: Yes", "() Use GSM Full Rate: No", "() Use T.38: Yes, UDP",
        "() Use callIdentifier to resolve H.323 client: Yes",
        "() Use registration workaround for Siemens TA 1100: No", "() Use RAS registration TTL: 0 seconds",
        "() T.38 parameter mapping H.323 <-> VkTCL is disabled.", "() Configured capabilities (in preference order):",
        "() Started gatekeeper server on ", "() H.323 endpoint initialization finished."},
       {},
       [](SH323Endpoint& e) {
         // Defaults of the server role: a limit of 90 percent, terminal type 120, and a retry
         // interval of 10 s, which is the registration time to live of 0 plus 10 s.
         EXPECT_EQ(e.GetARQThreadPoolLimit(), 90);
         EXPECT_EQ(e.terminalType, 120);
         EXPECT_EQ(e.GetRetryInterval().GetMilliseconds(), 10000);
         EXPECT_TRUE(e.UseEarlyH245() && e.UseOctet3a() && e.UseFastStart() && e.UseH245Tunneling());
         EXPECT_TRUE(e.useCallIdentifier);
         EXPECT_NE(e.GetGkServer(), nullptr);
       }},
      {"ARQ limit 100 kept", {}, {{"H323MaxPercentThreadPoolUsageARQ", 100}}, "", 0, {"u", "729A", "T38/0", "UI"},
       {"usage for H.323 ARQ messages: 100"}, {}, [](SH323Endpoint& e) { EXPECT_EQ(e.GetARQThreadPoolLimit(), 100); }},
      {"ARQ limit 101 is none", {}, {{"H323MaxPercentThreadPoolUsageARQ", 101}}, "", 0, {"u", "729A", "T38/0", "UI"},
       {"usage for H.323 ARQ messages: -1"}, {}, [](SH323Endpoint& e) { EXPECT_EQ(e.GetARQThreadPoolLimit(), -1); }},
      {"ARQ limit 0 kept", {}, {{"H323MaxPercentThreadPoolUsageARQ", 0}}, "", 0, {"u", "729A", "T38/0", "UI"},
       {"usage for H.323 ARQ messages: 0"}, {}, [](SH323Endpoint& e) { EXPECT_EQ(e.GetARQThreadPoolLimit(), 0); }},
      {"signalling options off, in any letter case",
       {{"H323UseEarlyH245", "no"}, {"H323UseOctet3aCallingPartyNo", "NO"}, {"H323UseH225FastStart", "No"},
        {"H323UseH245Tunneling", "off"}, {"H323UseCallIdentifier", "nein"}},
       {}, "", 0, {"u", "729A", "T38/0", "UI"},
       {"() Use 'Early H.245': No", "() Use octet 3a in calling party number IE: No", "() Use H.225 FastStart: No",
        "() Use H.245 Tunneling: No", "() Use callIdentifier to resolve H.323 client: No"},
       {},
       [](SH323Endpoint& e) {
         // The five switches were turned off with "no", "NO", "No", "off" and "nein", so the
         // letter case does not matter and "no" is not the one word that switches off.
         EXPECT_FALSE(e.UseEarlyH245() || e.UseOctet3a() || e.UseFastStart() || e.UseH245Tunneling());
         EXPECT_FALSE(e.useCallIdentifier);
       }},
      {"every codec, plain G.729",
       {{"H323UseG711ALaw", "yes"}, {"H323UseG723", "Yes"}, {"H323UseG729AnnexA", "No"}, {"H323UseGsmFullRate", "YES"}},
       {}, "", 0, {"u", "A", "723", "729", "GSM", "T38/0", "UI"}, {"() Use GSM Full Rate: Yes"}, {}, nullptr},
      {"no G.711 u-Law", {{"H323UseG711uLaw", "No"}}, {}, "", 0, {"729A", "T38/0", "UI"}, {}, {}, nullptr},
      {"conversion: G.723.1 in place of G.729", {{"H323UseG729", "Yes"}}, {}, "", 1, {"u", "723", "T38/0", "UI"},
       {"() Using internal conversion, take H.323 G.723 instead of G.729"}, {}, nullptr},
      {"general TCPBI over own UDP", {{"H323T38Mode", "UDP"}}, {}, "TCPBI", 0, {"u", "729A", "T38/2", "UI"},
       {"() Use T.38: Yes, TCP bi-directional (general)"}, {}, nullptr},
      {"general TCP", {}, {}, "tcp", 0, {"u", "729A", "T38/1", "UI"},
       {"() Use T.38: Yes, TCP unidirectional (general)"}, {}, nullptr},
      {"own no overrides general UDP", {{"H323T38Mode", "nO"}}, {{"UseT38ParameterMapping", 1}}, "UDP", 0,
       {"u", "729A", "UI"}, {"() Use T.38: No (overwrites general: 'UDP')"}, {"T.38 parameter mapping"},
       [](SH323Endpoint& e) { EXPECT_FALSE(e.UseT38ParameterMapping()); }},
      {"unknown general word with own TCPBI", {{"H323T38Mode", "TCPBI"}}, {}, "FAST", 0, {"u", "729A", "T38/0", "UI"},
       {"() Use T.38: Yes, UDP (general default)"}, {}, nullptr},
      {"own TCPUNI", {{"H323T38Mode", "tcpuni"}}, {}, "", 0, {"u", "729A", "T38/1", "UI"},
       {"() Use T.38: Yes, TCP unidirectional"}, {}, nullptr},
      {"own NO", {{"H323T38Mode", "NO"}}, {}, "", 0, {"u", "729A", "UI"}, {"() Use T.38: No"}, {}, nullptr},
      {"parameter mapping on", {}, {{"UseT38ParameterMapping", 7}}, "", 0, {"u", "729A", "T38/0", "UI"},
       {"() T.38 parameter mapping H.323 <-> VkTCL is enabled."}, {},
       [](SH323Endpoint& e) { EXPECT_TRUE(e.UseT38ParameterMapping()); }},
      {"TTLs", {{"H323RasRegistrationTTLSeconds", "50"}, {"H323TA1100RegisterTTLSeconds", "30"}}, {}, "", 0,
       {"u", "729A", "T38/0", "UI"},
       {"() Use RAS registration TTL: 50 seconds", "() Use registration workaround for Siemens TA 1100: Yes (30 seconds TTL)"},
       {},
       [](SH323Endpoint& e) {
         // 50 s time to live plus 10 s give the 60,000 ms. In the row after this one "5O" is no
         // number and is ignored, so the interval falls back to 10,000 ms.
         EXPECT_EQ(e.GetRetryInterval().GetMilliseconds(), 60000);
         EXPECT_EQ(e.registrationTimeToLive, 50u);
         EXPECT_EQ(e.terminalAdapterTTL, 30u);
       }},
      {"TTLs that are no numbers", {{"H323RasRegistrationTTLSeconds", "5O"}, {"H323TA1100RegisterTTLSeconds", "-3"}},
       {}, "", 0, {"u", "729A", "T38/0", "UI"},
       {"'5O' is not a number, ignored", "'-3' is not a number, 0 taken", "() Use RAS registration TTL: 0 seconds",
        "() Use registration workaround for Siemens TA 1100: No"},
       {}, [](SH323Endpoint& e) { EXPECT_EQ(e.GetRetryInterval().GetMilliseconds(), 10000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearSettings();
    // Before the row's own settings, so that a row could still choose a port itself.
    FreeServerPorts();
    for (const auto& [name, value] : c.texts) SetText(name, value);
    for (const auto& [name, value] : c.numbers) SetNumber(name, value);
    // The same kind of setting as the endpoint's own, but stored in the section "General", which
    // is what makes the two compete.
    if (!c.generalT38.empty()) SetText("T38Mode", c.generalT38, "General");
    Initialised init(SH323Endpoint::ServiceServer, c.conversion);
    ASSERT_TRUE(init.ok) << init.trace;
    EXPECT_EQ(TableNames(init.endpoint->capabilities), c.table);
    for (const std::string& text : c.traces) EXPECT_TRUE(init.Has(text)) << text << "\n" << init.trace;
    for (const std::string& text : c.absent) EXPECT_FALSE(init.Has(text)) << text;
    // The table printed as configured, entry by entry.
    std::ostringstream printed;
    // The same output operator prints the table here, and the whole text must follow the heading
    // in the trace. That ties the traced table to the real one, entry by entry and in order.
    printed << std::setprecision(2) << init.endpoint->capabilities;
    EXPECT_TRUE(init.Has("() Configured capabilities (in preference order):\n" + printed.str()));
    // Calling an empty std::function throws, so rows without a check are passed over.
    if (c.check) c.check(*init.endpoint);
  }
}

// The version is an octet string of at least one octet: an empty text leaves it out rather than making
// every message that carries our vendor impossible to encode.
TEST(H323EndpointSettings, TheVendorCarriesTheVersionTextOnlyWhenThereIsOne) {
  // The two versions go through the same steps, and the message must be encodable and decodable
  // with and without the optional field.
  for (const wchar_t* version : {L"6.20.0.73", L""}) {
    ClearSettings();
    FreeServerPorts();
    Initialised init(SH323Endpoint::ServiceServer, 0, 0, version);
    ASSERT_TRUE(init.ok) << init.trace;
    H225_VendorIdentifier vendor(16, 0);
    init.endpoint->SetVendorIdentifierInfo(vendor);
    // The field must be present exactly when the text is not empty.
    EXPECT_EQ(vendor.HasOptionalField(H225_VendorIdentifier::e_versionId), *version != 0);
    if (*version != 0) {
      EXPECT_EQ(vendor.versionId.GetValue().size(), std::wcslen(version));
    }
    SPerStream stream;
    vendor.Encode(stream);
    // Finishes the encoding before the octets are copied out for the decoder.
    stream.CompleteEncoding();
    H225_VendorIdentifier decoded(16, 0);
    SPerStream in(std::vector<unsigned char>(stream.begin(), stream.end()));
    EXPECT_TRUE(decoded.Decode(in));
  }
}

TEST(H323EndpointSettings, PortsAndRolesAndTheirFailures) {
  // A port outside 1..65535 means the standard port (which may be taken on this machine).
  for (uint32_t port : {0u, 70000u}) {
    // One value below and one above the valid range. Both must be replaced by the standard port
    // instead of being cut down to 16 bits.
    ClearSettings();
    FreeServerPorts();
    SetNumber("H323CallSignalingPort", port);
    Initialised init;
    // Accepts the line of a successful start as well as that of a failed one, because another
    // program may hold 1720. For that reason `ok` is not checked: what counts is the port that was
    // tried.
    EXPECT_TRUE(init.Has("port: 1720") || init.Has("port on 1720")) << init.trace;
  }
  // A gateway searches from 2000 up; the ports held here are skipped.
  {
    ClearSettings();
    std::vector<int> held;
    for (int port : {2000, 2001}) {
      // The result of the bind is not looked at. If another program already holds 2000 or 2001,
      // the port is just as occupied and the search has to pass it all the same.
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(s, 1);
      held.push_back(s);
    }
    Initialised gateway(SH323Endpoint::ServiceGateway);
    ASSERT_TRUE(gateway.ok) << gateway.trace;
    const unsigned short port = gateway.endpoint->GetCallSignalingListener()->GetListenerPort();
    // Above both held ports, and within the range the search is expected to stay in.
    EXPECT_GT(port, 2001);
    EXPECT_LE(port, 3000);
    EXPECT_TRUE(gateway.Has("() Initializing H.323 endpoint on gateway..."));
    // Neither the thread-pool limit nor a gatekeeper server is set up for the gateway role, so
    // their trace line and object must be missing.
    EXPECT_FALSE(gateway.Has("ARQ messages")) << "the limit belongs to the server";
    EXPECT_EQ(gateway.endpoint->GetGkServer(), nullptr);
    EXPECT_EQ(gateway.endpoint->terminalType, 60);
    // Held until here so that the ports stay occupied during the whole search.
    for (int s : held) ::close(s);
  }
  // The link manager offers G.723.1 by default, at the port it is given.
  {
    ClearSettings();
    // Handed over as a parameter instead of a setting, which is the way this role gets its port.
    const uint16_t port = uint16_t(ThreadTest::FreePort());
    Initialised link(SH323Endpoint::ServiceLinkManager, 0, port);
    ASSERT_TRUE(link.ok) << link.trace;
    EXPECT_EQ(link.endpoint->GetCallSignalingListener()->GetListenerPort(), port);
    // Compared with the server's default table there is "723" in addition, between u-law and
    // G.729A.
    EXPECT_EQ(TableNames(link.endpoint->capabilities), (std::vector<std::string>{"u", "723", "729A", "T38/0", "UI"}));
    EXPECT_EQ(link.endpoint->registrationTimeToLive, 60u);
    // The role brings its own time to live of 60 s, and the usual 10 s on top give 70,000 ms.
    EXPECT_EQ(link.endpoint->GetRetryInterval().GetMilliseconds(), 70000);
  }
  // Failures: an unknown role, a RAS port or a call-signalling port that is taken.
  {
    ClearSettings();
    // One of the three roles used above would succeed; 4 is none of them, and Initialise has to
    // refuse it before it opens anything that matters here.
    Initialised unknown(4);
    EXPECT_FALSE(unknown.ok);
    EXPECT_TRUE(unknown.Has("() Unknown service type!"));
  }
  for (const char* which : {"H323RasPort", "H323RasMulticastPort"}) {
    ClearSettings();
    FreeServerPorts();
    const int taken = ThreadTest::FreePort();
    // Set after FreeServerPorts and therefore replaces the free port for this one channel, while
    // the other two ports stay usable. So the failure can be put down to the port named in the
    // text.
    SetNumber(which, uint32_t(taken));
    // A datagram socket, as RAS runs over UDP; a TCP socket on the same number would not be in the
    // way.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(taken));
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Initialised init;
    EXPECT_FALSE(init.ok);
    // The two channels fail with different texts. The port number is appended, which proves that
    // the setting reached the bind.
    const std::string text = std::string(which) == "H323RasPort" ? "() Could not listen on RAS UDP port "
                                                                 : "() Could not listen on RAS multicast UDP port ";
    EXPECT_TRUE(init.Has(text + std::to_string(taken))) << init.trace;
    ::close(s);
  }
  {
    ClearSettings();
    FreeServerPorts();
    const int taken = ThreadTest::FreePort();
    SetNumber("H323CallSignalingPort", uint32_t(taken));
    // This time a stream socket that listens, since call signalling runs over TCP. It stays open
    // until the failed endpoint has been checked.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(taken));
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(s, 1);
    Initialised init;
    EXPECT_FALSE(init.ok);
    EXPECT_TRUE(init.Has("() Could not open H.323 call signaling listener port on " + std::to_string(taken)));
    ::close(s);
  }
}

// ---- Admission -------------------------------------------------------------------------------------------

TEST(H323EndpointAdmission, ThreadPoolLimitDecidesForGatewaysAndLinks) {
  ClearSettings();
  // The comparison includes the limit: 90 at 90 percent is admitted, 91 is not. A limit of 0 still
  // admits at 0 percent and refuses at 1. The setting 1000 is out of range and therefore no limit,
  // so that even 100 percent is admitted.
  struct Case {
    uint32_t limit;  // setting; 1000 gives none
    int usage;
    bool admitted;
  } cases[] = {{100, 100, true}, {1000, 100, true}, {0, 0, true}, {0, 1, false},
               {90, 90, true},   {90, 91, false},   {50, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " at " + std::to_string(c.usage) + "%");
    ClearSettings();
    FreeServerPorts();
    SetNumber("H323MaxPercentThreadPoolUsageARQ", c.limit);
    Initialised init;
    ASSERT_TRUE(init.ok) << init.trace;
    // Replaces the measured load by the number of the row. The lambda refers to `c`, which lives
    // longer than the endpoint of this round.
    init.endpoint->SetUsageProbe([&] { return c.usage; });
    EXPECT_EQ(init.endpoint->CheckThrdPoolIfARQsCBA(), c.admitted);
    // The gatekeeper asks only for gateways (60) and links (120); a terminal is always admitted.
    H323GkAliases aliases;
    aliases.regH323Alias = "gw";
    // The same decision as seen through the gatekeeper server. Types 60 and 120 follow the limit,
    // while type 50 is admitted even in the rows that refuse.
    EXPECT_EQ(init.endpoint->GetGkServer()->OnAdmissionRequest(aliases, nullptr, 60), c.admitted);
    EXPECT_EQ(init.endpoint->GetGkServer()->OnAdmissionRequest(aliases, nullptr, 120), c.admitted);
    EXPECT_TRUE(init.endpoint->GetGkServer()->OnAdmissionRequest(aliases, nullptr, 50));
    // The text prints the limit as set. The row with 1000 never gets here, as it admits.
    if (!c.admitted) {
      EXPECT_TRUE(Capture().Contains("() Thread pool usage does NOT allow new H.323 calls (usage=" +
                                     std::to_string(c.usage) + "%, max=" + std::to_string(c.limit) + "%)"));
    }
  }
}

// ---- Address mapping ------------------------------------------------------------------------------------

VkTCL::SAddressParams Address(const std::wstring& text, int type, int plan, int numType = 0) {
  // A shorthand for the tables below, with the number type left at 0 unless a row cares about it.
  VkTCL::SAddressParams address;
  address.SetAddress(text);
  address.SetAddressType(type);
  address.SetNumPlan(plan);
  address.SetNumType(numType);
  return address;
}

// "<alias kind>/<party kind>/<type of number>:<digits>" of an alias.
std::string Describe(const H225_AliasAddress& alias) {
  std::ostringstream out;
  out << alias.GetTag();
  if (alias.GetTag() == H225_AliasAddress::e_partyNumber) {
    // The casts without a check rest on the tag read just before: it decides which object the
    // choice holds.
    const auto& party = static_cast<const H225_PartyNumber&>(alias.GetObject());
    out << "/" << party.GetTag();
    if (party.GetTag() == H225_PartyNumber::e_e164Number) {
      const auto& e164 = static_cast<const H225_PublicPartyNumber&>(party.GetObject());
      out << "/" << e164.publicTypeOfNumber.GetTag() << ":" << e164.publicNumberDigits.GetValue();
    } else if (party.GetTag() == H225_PartyNumber::e_privateNumber) {
      const auto& priv = static_cast<const H225_PrivatePartyNumber&>(party.GetObject());
      out << "/" << priv.privateTypeOfNumber.GetTag() << ":" << priv.privateNumberDigits.GetValue();
    } else {
      // Reached for party numbers other than the public and the private one. They are read as
      // plain strings, so a row using a kind that is built differently must not come here.
      out << ":" << static_cast<const SAsnConstrainedString&>(party.GetObject()).GetValue();
    }
  } else {
    out << ":" << static_cast<const SAsnConstrainedString&>(alias.GetObject()).GetValue();
  }
  return out.str();
}

TEST(H323AddressMapping, AddressesBecomeAliasesAndBack) {
  SH323Endpoint endpoint;
  // The way back is not an exact inverse. "123" with address type 1 returns as "+123", and number
  // type 6 returns as 0, while types 1 and 4 survive. A -1 means that the mapping back did not
  // write the field.
  struct Case {
    VkTCL::SAddressParams address;
    std::string alias;
    // What the alias maps back to: address, address type, plan (-1 untouched), number type (-1 untouched).
    std::wstring back;
    int backType, backPlan, backNumType;
  } cases[] = {
      {Address(L"ann@example.org", 2, 1), "4:ann@example.org", L"ann@example.org", 2, -1, -1},
      {Address(L"123", 1, 1), "5/3/5:123", L"+123", 1, 1, -1},
      {Address(L"#42", 5, 1), "5/3/3:#42", L"#42", 5, -1, -1},
      {Address(L"77", 3, 3), "0:77", L"77", 3, 3, -1},
      {Address(L"0301234", 3, 2), "5/4:0301234", L"0301234", 3, 2, -1},
      {Address(L"49301234", 3, 1, 1), "5/0/1:49301234", L"49301234", 3, 1, 1},
      {Address(L"301234", 3, 1, 4), "5/0/4:301234", L"301234", 3, 1, 4},
      {Address(L"301234", 3, 1, 6), "5/0/0:301234", L"301234", 3, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    H225_AliasAddress alias(0, AsnDefaultTagClass);
    endpoint.MapAddressToAlias(c.address, alias);
    EXPECT_EQ(Describe(alias), c.alias);
    VkTCL::SAddressParams back;
    // Markers outside the values used in the rows. A field that still holds -1 afterwards was left
    // alone by the mapping.
    back.SetNumPlan(-1);
    back.SetNumType(-1);
    endpoint.MapAliasToAddress(alias, back);
    EXPECT_EQ(back.GetAddress(), c.back);
    EXPECT_EQ(back.GetAddressType(), c.backType);
    EXPECT_EQ(back.GetNumPlan(), c.backPlan);
    EXPECT_EQ(back.GetNumType(), c.backNumType);
  }
  // A private number: "#" and one more character keeps its form; anything else becomes a private plan.
  for (const auto& [digits, type, plan] : {std::tuple{"#", 3, 3}, std::tuple{"555", 3, 3}}) {
    // "#" alone is the edge: "#42" in the table above keeps address type 5, but a lone "#" falls
    // under the private plan, just as "555" does.
    H225_AliasAddress alias(0, AsnDefaultTagClass);
    endpoint.MapAddressToAlias(Address(Tools::ToWideString(digits), 5, 1), alias);
    VkTCL::SAddressParams back;
    endpoint.MapAliasToAddress(alias, back);
    EXPECT_EQ(back.GetAddressType(), type) << digits;
    EXPECT_EQ(back.GetNumPlan(), plan) << digits;
  }
  // An h323-ID carries no number: the parameters stay as they were.
  H225_AliasAddress h323Id(0, AsnDefaultTagClass);
  H323SetAliasAddress("carol.h323", h323Id);
  // Makes sure that the text really became an h323-ID. Had it been taken as a number, the checks
  // below would test something else.
  ASSERT_EQ(h323Id.GetTag(), 1u);
  // Filled with values unlike the defaults, so that both an overwrite and a reset would be
  // noticed.
  VkTCL::SAddressParams untouched = Address(L"keep", 3, 2, 4);
  endpoint.MapAliasToAddress(h323Id, untouched);
  EXPECT_EQ(untouched.GetAddress(), L"keep");
  EXPECT_EQ(untouched.GetNumPlan(), 2);
  EXPECT_EQ(untouched.GetNumType(), 4);
}

TEST(H323AddressMapping, PartyNumberFieldsAndSipUris) {
  SH323Endpoint endpoint;
  // The number type sits in the upper half of `typeBits`: 0x10, 0x20 and 0x30 give 1, 2 and 3,
  // 0xC0 gives 4, while 0x50 falls back to 0. Plans 8 and 9 become 2 and 3. Presentation 32 and 64
  // become 1 and 2, and 5, which has neither bit, gives 0; screening 7 gives 3.
  struct Party {
    int plan, typeBits, presentation, screening;
    int numType, numPlan, presInd, scrInd;
  } parties[] = {
      {1, 0x10, 0, 0, 1, 1, 0, 0},      {8, 0x20, 32, 1, 2, 2, 1, 1},   {9, 0x30, 64, 2, 3, 3, 2, 2},
      {1, 0xC0, 5, 3, 4, 1, 0, 3},      {0, 0x50, 0, 7, 0, 1, 0, 3},    {1, 0x00, -1, -1, 0, 1, 9, 9},
  };
  for (const Party& p : parties) {
    SCOPED_TRACE(std::to_string(p.plan) + "/" + std::to_string(p.typeBits));
    VkTCL::SAddressParams address;
    // Both are preset to 9 because the last row passes -1 for presentation and screening, which
    // means "not given" and must leave them as they are.
    address.SetPresInd(9);
    address.SetScrInd(9);
    endpoint.MapPartyNumberToAddress(address, "0301234", p.plan, p.typeBits, p.presentation, p.screening);
    EXPECT_EQ(address.GetAddress(), L"0301234");
    EXPECT_EQ(address.GetNumType(), p.numType);
    EXPECT_EQ(address.GetNumPlan(), p.numPlan);
    EXPECT_EQ(address.GetPresInd(), p.presInd);
    EXPECT_EQ(address.GetScrInd(), p.scrInd);
  }
  // The scheme is compared with its letter case, so "SIP:" is refused. An empty user part is valid
  // and gives an empty text. A port after the host does no harm, but a second colon in front of
  // the @ makes the call fail.
  struct Uri {
    std::wstring uri;
    bool ok;
    std::wstring user;
    std::string trace;
  } uris[] = {
      {L"sip:ann@example.org", true, L"ann", "User part from SIP URI: 'ann'"},
      {L"sip:ann@example.org:5060", true, L"ann", "User part from SIP URI: 'ann'"},
      {L"sip:@example.org", true, L"", "User part from SIP URI: ''"},
      {L"sip:ann:secret@example.org", false, L"", "No user info part in SIP URI (no @)!"},
      {L"SIP:ann@example.org", false, L"", "No valid SIP URI!"},
      {L"sip:example.org", false, L"", "No user info part in SIP URI (no @)!"},
      {L"tel:+49301234", false, L"", "No valid SIP URI!"},
  };
  for (const Uri& u : uris) {
    SCOPED_TRACE(Tools::ToNarrowString(u.uri));
    // On a failure the output has to keep this text, so a caller's value survives a bad URI.
    std::wstring user = L"untouched";
    Capture().Clear();
    EXPECT_EQ(endpoint.GetUserPartFromSipUri(u.uri, user), u.ok);
    EXPECT_EQ(user, u.ok ? u.user : L"untouched");
    EXPECT_TRUE(Capture().Contains(u.trace)) << Capture().Text();
  }
}

// ---- Devices at the gatekeeper core ---------------------------------------------------------------------

// Users with H.323 aliases (one of them E.164-like, two of them mixed), a fax user, a locked user, a
// gateway and a link.
const char* const kSeed =
    "INSERT INTO Locations (LocationID, Name, IsDefault) VALUES (1, 'Main', 1);\n"
    "UPDATE GlobalConfig SET SIPAuthMode = 0, DefaultSIPRealm = 'test.local';\n"
    "INSERT INTO NumberFormatProfiles (NumberFormatProfileID, ProfileID, Name) VALUES (1, 'PBXUser', 'Users'),"
    " (2, 'MEMUser', 'Mobile');\n"
    "INSERT INTO Users (UserID, Name, H323Alias, LocationID, CodecG711, CodecG729, CodecT38, Locked) VALUES"
    " (10, 'ann', 'ann.h323', 1, 1, 1, 1, 0), (11, 'ben', '212', 1, 1, 1, 0, 0),"
    " (12, 'mix', 'mix.h323700', 1, 1, 1, 0, 0), (13, 'mox', 'mix.h323701', 1, 1, 1, 0, 0),"
    " (14, 'fax', 'fax.h323', 1, 0, 0, 1, 0), (15, 'locked', 'locked.h323', 1, 1, 1, 0, 1);\n"
    "INSERT INTO InternalNumbers (Number, UserID, Position) VALUES ('210', 10, 0), ('211', 10, 1), ('212', 11, 0),"
    " ('700', 12, 0), ('701', 13, 0), ('280', 14, 0);\n"
    "INSERT INTO Port (PortID, Name, Enabled, PortBundleType, LocationID) VALUES (1, 'gw1', 1, 0, 1),"
    " (2, 'link1', 1, 0, 1);\n";

// One store for the program, made on first use and gone with the program's environment.
GkStore*& SharedStore() {
  // Returned as a reference to the pointer, so that the environment below can delete the store and
  // set the same pointer back to null.
  static GkStore* store = nullptr;
  if (!store) store = new GkStore("gkdevices", kSeed);
  return store;
}
// GoogleTest tears environments down in reverse order of their registration. This one is
// registered after the general one at the top, so the store goes while the general one is still in
// place.
class StoreEnvironment : public ::testing::Environment {
public:
  void TearDown() override {
    delete SharedStore();
    // A pointer left behind would be handed out again by SharedStore; null makes a later call
    // build a new store.
    SharedStore() = nullptr;
  }
};
::testing::Environment* const storeEnvironment = ::testing::AddGlobalTestEnvironment(new StoreEnvironment);

class H323GkDevices : public ::testing::Test {
protected:
  void SetUp() override {
    store = SharedStore();
    ClearSettings();
    // The server is constructed but no RAS channel is started, so the tests call its registration
    // methods directly and need no free port.
    server = std::make_unique<SH323GkServer>(&endpoint, Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), 0),
                                             Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), 0), true);
    // Needed before the first registration, because that is where the devices come from.
    server->SetGatekeeperCore(store->gk);
    Capture().Clear();
  }
  void TearDown() override {
    for (auto& [aliases, handle] : registered) {
      // A null handle means that the registration failed or that the test has already released it.
      if (!handle) continue;
      // The devices are released first and the handle is dropped after that, since the release
      // needs the handler behind it.
      server->OnReleaseRemoteEp(address, *aliases, handle, 50);
      handle->DecRef(__FILE__, __LINE__);
    }
    registered.clear();
    // Last, because the handlers are made for this server and work with it until they are gone.
    server.reset();
  }

  // One registration as the registered-endpoint list makes it; the handle is released after the test.
  int Register(H323GkAliases& aliases, int terminalType, int codecs = 0x4F, int fax = 0, const std::wstring& product = L"") {
    // Has to be null on the way in: a handle that is already set makes the call a renewal, as the
    // test of renewals shows.
    Tools::SRefCnt* handle = nullptr;
    const int result = server->OnRegisterRemoteEp(address, aliases, handle, terminalType, codecs, product, fax);
    // A rule for callers: a handle comes back exactly when the result is 0, so a failed
    // registration leaves nothing to release.
    EXPECT_EQ(handle != nullptr, result == 0);
    // Stores the address of the caller's aliases, which TearDown uses again. They must live that
    // long, in `keep` for instance, or the test has to release the handle and set it to null.
    registered.emplace_back(&aliases, handle);
    return result;
  }
  std::list<VkTCL::SDevice*> Devices(size_t index = 0) {
    // The handle is known by its reference-counted base class. The cast finds the handler behind
    // it, and gives null for a null handle, which leads to the empty list.
    auto* handler = dynamic_cast<SH323GkServer::GkDeviceHandler*>(registered.at(index).second);
    return handler ? handler->GetDevices() : std::list<VkTCL::SDevice*>{};
  }

  // Shared by the whole program and not owned by the fixture, so what one test registers has to be
  // released before the next one starts.
  GkStore* store = nullptr;
  // Declared in front of the server, which keeps a pointer to it, and so destroyed after it.
  SH323Endpoint endpoint;
  std::unique_ptr<SH323GkServer> server;
  Tools::SIpAddress address{Tools::SInAddr(127, 0, 0, 1), 1720};
  // The aliases of a registration with its handle. A reference taken to an entry stays good only
  // until the next Register, which may move the entries.
  std::vector<std::pair<H323GkAliases*, Tools::SRefCnt*>> registered;
  // Owns aliases that have to outlive the body of a test. The pointers in `registered` stay valid
  // when this vector grows, because the objects are held through unique_ptr.
  std::vector<std::unique_ptr<H323GkAliases>> keep;
};

std::vector<int> Codecs(const VkTCL::SDevice* device) {
  std::vector<int> codecs;
  for (const auto& channel : device->GetSupportedMIList().GetChannels()) codecs.push_back(channel.codec);
  return codecs;
}

TEST_F(H323GkDevices, EachKindOfEndpointBecomesItsDevices) {
  // The expected outcome of one registration. H.323 aliases are tried, then E.164 aliases, and for
  // users the mixed form as well, an H.323 alias with an E.164 alias appended: "mix.h323" and
  // "700" make "mix.h323700", which the seed has as a user. Duplicates are kept, so "212" appears
  // twice in the second row.
  struct Case {
    const char* name;
    int terminalType;
    int fax;
    std::vector<std::string> h323, e164;
    std::string mixedSetting;
    int result;
    std::vector<int> deviceTypes;
    std::string regH323;
    std::vector<std::string> regE164, regMixed;
    std::vector<std::string> traces;
  } cases[] = {
      {"user by its H.323 alias", 50, 0, {"ann.h323"}, {"999"}, "", 0, {2}, "ann.h323", {"210", "211"}, {},
       {"() Device 127.0.0.1 with H.323 alias 'ann.h323' registered at gatekeeper server.",
        "(10) owns 2 internal number(s)", "() Register user device 127.0.0.1 successful."}},
      {"user by its E.164 alias", 50, 0, {"nobody.h323"}, {"212"}, "", 0, {2}, "212", {"212", "212"}, {},
       {"() Cannot register device 127.0.0.1 with H.323 alias 'nobody.h323' at gatekeeper server (",
        "() Device 127.0.0.1 with E.164 alias '212' registered at gatekeeper server."}},
      {"fax with two channels", 50, 2, {"fax.h323"}, {}, "", 0, {2}, "fax.h323", {"280"}, {},
       {"() Fax device 127.0.0.1 with H.323 alias 'fax.h323' registered at gatekeeper server.",
        "() Register Fax device 127.0.0.1 successful."}},
      {"gateway, its fax channels ignored", 60, 4, {"nogw", "gw1"}, {}, "", 0, {3}, "gw1", {}, {},
       {"() Cannot register trunk device with IP 127.0.0.1 and H.323 alias 'nogw' at gatekeeper server, result= ",
        "() Trunk device with IP 127.0.0.1 and H.323 alias 'gw1' registered at gatekeeper server.",
        "() Register gateway device 127.0.0.1 successful."}},
      {"link", 120, 0, {"link1"}, {}, "", 0, {7}, "link1", {}, {}, {"() Register link device 127.0.0.1 successful."}},
      {"gateway whose every alias fails", 60, 0, {"nogw"}, {"0"}, "", 1, {}, "", {}, {},
       {"() No matching alias to register gateway device 127.0.0.1 at gatekeeper server.",
        "() Register gateway device 127.0.0.1 failed!"}},
      {"mixed aliases, one device each", 50, 0, {"mix.h323"}, {"700", "701"}, "", 0, {2, 2}, "", {"700", "701"},
       {"mix.h323700", "mix.h323701"},
       {"() Device 127.0.0.1 with mixed alias 'mix.h323700' registered at gatekeeper server.",
        "() Register of 2 mixed alias device(s) was successful!", "() Releasing last device..."}},
      {"mixed aliases switched off", 50, 0, {"mix.h323"}, {"700"}, "no", 1, {}, "", {}, {},
       {"() No matching alias to register user device 127.0.0.1 at gatekeeper server and no mixed alias registration."}},
      {"locked user", 50, 0, {"locked.h323"}, {}, "", 1, {}, "", {}, {},
       {"() No matching alias to register user device 127.0.0.1 at gatekeeper server."}},
      {"no aliases at all", 50, 0, {}, {}, "", 1, {}, "", {}, {}, {"() Register user device 127.0.0.1 failed!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearSettings();
    // Set in the one row that names it; the other rows run with the default, under which mixed
    // aliases are tried.
    if (!c.mixedSetting.empty()) SetText("H323UseMixedAliases", c.mixedSetting);
    Capture().Clear();
    // The E.164 aliases come first in this constructor, the other way round than in the rows. Both
    // are lists of strings, so a swap would compile.
    auto aliases = std::make_unique<H323GkAliases>(c.e164, c.h323);
    EXPECT_EQ(Register(*aliases, c.terminalType, 0x4F, c.fax), c.result);
    std::vector<int> types;
    for (VkTCL::SDevice* device : Devices(registered.size() - 1)) {
      types.push_back(device->GetDeviceType());
      // The fax count matters for terminal type 50 alone: the gateway row passes 4 and must still
      // get an ordinary device.
      EXPECT_EQ(device->IsFaxDevice(), c.terminalType == 50 && c.fax > 0);
      // A device in the handler's list must be found by the reverse look-up too.
      EXPECT_FALSE(server->GetH323AliasByDev(device).empty());
    }
    EXPECT_EQ(types, c.deviceTypes);
    EXPECT_EQ(aliases->regH323Alias, c.regH323);
    EXPECT_EQ(aliases->regE164Aliases, c.regE164);
    EXPECT_EQ(aliases->regMixedAliases, c.regMixed);
    for (const std::string& text : c.traces) EXPECT_TRUE(Capture().Contains(text)) << text << "\n" << Capture().Text();
    // Released at once, so that the next case meets no earlier login.
    auto& [held, handle] = registered.back();
    if (handle) {
      EXPECT_TRUE(server->OnReleaseRemoteEp(address, *held, handle, c.terminalType));
      // The handler is still alive here, held by the handle, but owns no device any more.
      EXPECT_TRUE(Devices(registered.size() - 1).empty());
      // The release also empties what the registration had filled in, so that a later one starts
      // from nothing.
      EXPECT_TRUE(held->regE164Aliases.empty() && held->regH323Alias.empty() && held->regMixedAliases.empty());
      handle->DecRef(__FILE__, __LINE__);
      handle = nullptr;
    }
    // The entry in `registered` keeps pointing at these aliases until TearDown clears it.
    keep.push_back(std::move(aliases));
  }
}

TEST_F(H323GkDevices, CodecBitsFilterTheUsersMediaList) {
  // The bits follow from comparing the rows: 0x03 keeps A-law and u-law, 0x12 keeps u-law and
  // G.729, so 0x02 is u-law, 0x01 A-law and 0x10 G.729; 0x40 alone keeps T.38. The mask 0x4F is a
  // case of its own: it lacks 0x10, and still the list stays as the user has it, G.729 included.
  struct Case {
    int codecs;
    std::vector<int> kept;  // codecs that remain (of G.711 A, u, G.729, T.38)
  } cases[] = {{0x03, {VkTCL::CodecTypes::G711a, VkTCL::CodecTypes::G711u}},
               {0x12, {VkTCL::CodecTypes::G711u, VkTCL::CodecTypes::G729}},
               {0x40, {VkTCL::CodecTypes::T38}},
               {0x4F, {}}};
  std::vector<int> full;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codecs);
    H323GkAliases aliases({}, {"ann.h323"});
    ASSERT_EQ(Register(aliases, 50, c.codecs), 0);
    const std::vector<int> codecs = Codecs(Devices(registered.size() - 1).front());
    // No filter applies to this mask, so the check is that the user's codecs are there. The rows
    // below check the opposite, that nothing outside the mask is left.
    if (c.codecs == 0x4F) {
      // Untouched: the user's own list with G.711, G.729 and T.38.
      for (int codec : {int(VkTCL::CodecTypes::G711u), int(VkTCL::CodecTypes::G729), int(VkTCL::CodecTypes::T38)})
        EXPECT_NE(std::find(codecs.begin(), codecs.end(), codec), codecs.end()) << codec;
    } else {
      for (int codec : codecs) {
        // Codecs for which no bit is known to the filter are passed over, since the mask says
        // nothing about them.
        const bool inMask = codec == VkTCL::CodecTypes::G711a || codec == VkTCL::CodecTypes::G711u ||
                            codec == VkTCL::CodecTypes::G7231 || codec == VkTCL::CodecTypes::G729 ||
                            codec == VkTCL::CodecTypes::GSMFullRate || codec == VkTCL::CodecTypes::T38;
        if (inMask) {
          EXPECT_NE(std::find(c.kept.begin(), c.kept.end(), codec), c.kept.end()) << codec;
        }
      }
    }
    // The aliases are local to this round, so the handle has to be released and set to null before
    // they go out of scope.
    auto& [held, handle] = registered.back();
    server->OnReleaseRemoteEp(address, *held, handle, 50);
    handle->DecRef(__FILE__, __LINE__);
    handle = nullptr;
  }
}

TEST_F(H323GkDevices, RenewalsExpiriesAndTheAliasOfADevice) {
  // Kept in the fixture because this test ends while the endpoint is still registered: TearDown
  // releases it and needs the aliases for that.
  H323GkAliases& aliases = *keep.emplace_back(std::make_unique<H323GkAliases>(std::vector<std::string>{},
                                                                             std::vector<std::string>{"ann.h323"}));
  ASSERT_EQ(Register(aliases, 50), 0);
  // A reference to the stored handle, so that TearDown works with whatever the calls below leave
  // in it. No further Register may follow in this test.
  Tools::SRefCnt*& handle = registered.back().second;
  VkTCL::SDevice* device = Devices().front();
  EXPECT_EQ(server->GetH323AliasByDev(device), L"ann.h323");
  // A renewal of a known endpoint only renews its devices.
  EXPECT_EQ(server->OnRegisterRemoteEp(address, aliases, handle, 50, 0x4F, L"", 0), 0);
  EXPECT_TRUE(Capture().Contains(") already registered at upper layer"));
  EXPECT_EQ(Devices().size(), 1u);
  // The expiry releases them; the handler stays, empty.
  EXPECT_TRUE(server->OnReleaseRemoteEp(address, aliases, handle, 50));
  EXPECT_TRUE(Capture().Contains("() Device 127.0.0.1 with alias 'ann.h323' unregistered at gatekeeper server."));
  EXPECT_TRUE(Devices().empty());
  Capture().Clear();
  EXPECT_TRUE(server->GetH323AliasByDev(device).empty());
  EXPECT_TRUE(Capture().Contains("() device NOT found!"));
  // A renewal after the expiry registers the devices again, so a confirmed endpoint has them.
  EXPECT_EQ(server->OnRegisterRemoteEp(address, aliases, handle, 50, 0x4F, L"", 0), 0);
  ASSERT_EQ(Devices().size(), 1u);
  EXPECT_EQ(aliases.regH323Alias, "ann.h323");
  EXPECT_EQ(server->GetH323AliasByDev(Devices().front()), L"ann.h323");
  // Bad pointers are refused with their texts.
  Capture().Clear();
  EXPECT_TRUE(server->GetH323AliasByDev(nullptr).empty());
  // A variable is needed, because the handle is passed by reference.
  Tools::SRefCnt* none = nullptr;
  EXPECT_FALSE(server->OnReleaseRemoteEp(address, aliases, none, 50));
  EXPECT_TRUE(Capture().Contains("() Invalid device pointer!"));
  EXPECT_TRUE(Capture().Contains("() Invalid pointer to GkDeviceHandler object!"));
}

TEST_F(H323GkDevices, HostileRegistrationsStayBoundedAndLeaveNoDevice) {
  struct Case {
    const char* name;
    // Numbers of aliases to generate. In the second row they allow 100 times 100, that is 10,000
    // combinations, of which 64 may be tried.
    size_t h323, e164;
    int fax;
    int result;
    const char* trace;
  } cases[] = {
      {"1,000 unknown H.323 aliases", 1000, 0, 0, 1, "() No matching alias to register user device 127.0.0.1 at gatekeeper server."},
      {"100 x 100 unknown mixed aliases", 100, 100, 0, 1, "stopped after 64 combinations"},
      {"255 fax channels, unknown aliases", 3, 3, 255, 1, "() No matching alias to register user device 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture().Clear();
    std::vector<std::string> h323, e164;
    // These names and the numbers from 9000 up match nothing in the seed, so each attempt at the
    // core is refused.
    for (size_t i = 0; i < c.h323; ++i) h323.push_back("x" + std::to_string(i) + ".h323");
    for (size_t i = 0; i < c.e164; ++i) e164.push_back(std::to_string(9000 + i));
    auto aliases = std::make_unique<H323GkAliases>(e164, h323);
    EXPECT_EQ(Register(*aliases, 50, 0x4F, c.fax), c.result);
    EXPECT_TRUE(Capture().Contains(c.trace)) << Capture().Text().substr(0, 4000);
    // Upper bound for the log-on attempts traced: one per plain alias plus the 64 combinations.
    // For the second row that is 264 instead of more than 10,000.
    EXPECT_LE(Capture().Count("() Cannot register device 127.0.0.1 with H.323 alias 'x"), c.h323 + c.e164 + 64);
    EXPECT_TRUE(aliases->regE164Aliases.empty() && aliases->regMixedAliases.empty());
    keep.push_back(std::move(aliases));
  }
  // A store that cannot answer for a user: traced, the registration goes on.
  auto* handler = new SH323GkServer::GkDeviceHandler(server.get());
  H323GkAliases aliases;
  Capture().Clear();
  // A user without numbers is not a failure: the method returns true, and a registration would go
  // on. Two texts are accepted, since the store may answer with nothing or with an error.
  EXPECT_TRUE(handler->GetUserNumbers(424242, aliases));
  EXPECT_TRUE(Capture().Contains("(424242) NO internal numbers found!") ||
              Capture().Contains("() could not retrieve internal numbers for user Id=424242, CDSErr= "))
      << Capture().Text();
  // An id of 0 is different: it names no user, and the method returns false. The mixed phase below
  // uses this to make an attempt fail half-way.
  EXPECT_FALSE(handler->GetUserNumbers(0, aliases));
  EXPECT_TRUE(Capture().Contains("() Invalid user Id!"));
  // The handler was created without a handle to hold it, so it is given up through its reference
  // count: one reference taken and dropped again.
  handler->IncRef(__FILE__, __LINE__);
  handler->DecRef(__FILE__, __LINE__);
}

// ---- A failing mixed phase, against a scripted gatekeeper core -------------------------------------------

// A device whose alias registrations answer as scripted: the alias's user id, or a refusal for one
// not in the script; releases are counted.
class ScriptedDevice : public TclTest::FakeDevice {
public:
  ScriptedDevice(const std::map<std::string, int>& users) : FakeDevice(VkTCL::DeviceTypes::H323Client), users(users) {}
  int RegisterAlias(const std::wstring& alias, int& entityType, int& entityId) override {
    auto found = users.find(Tools::ToNarrowString(alias));
    // An alias that is not in the script is refused as the real core would refuse an unknown one,
    // and the output values stay unwritten.
    if (found == users.end()) return VkTCL::RegisterResults::AccessDenied;
    entityType = VkTCL::EntityTypes::Client;
    entityId = found->second;
    return VkTCL::RegisterResults::Success;
  }
  int Release(int, int) override {
    ++released;
    return 0;
  }
  // A reference to the core's script, not a copy, so the devices must not be used after the core
  // is gone.
  const std::map<std::string, int>& users;
  int released = 0;
};

// A core that hands out scripted devices, refusing any beyond `limit`, and keeps what was given back.
class ScriptedCore : public PbxTest::FakeGatekeeper {
public:
  int RegisterDevice(int, Tools::SIpAddress, VkTCL::SDevice** out, bool) override {
    // Beyond the limit the output pointer is left alone and a non-zero result tells the caller
    // that there is no device.
    if (int(made.size()) >= limit) return 1;
    auto* device = new ScriptedDevice(users);
    // Two references because two parties hold the device: the core drops its own in ReleaseDevice,
    // the caller the other one itself.
    device->IncRef(__FILE__, __LINE__);  // the core's
    device->IncRef(__FILE__, __LINE__);  // the caller's
    made.push_back(device);
    *out = device;
    return 0;
  }
  int ReleaseDevice(VkTCL::SDevice* device) override {
    // Noted before the reference is dropped, since the device may be gone afterwards. The list
    // serves for counting and is not followed.
    released.push_back(device);
    device->DecRef(__FILE__, __LINE__);
    return 0;
  }
  // Devices handed out less devices given back. It counts calls, so a device given back twice
  // would distort it.
  size_t Held() const { return made.size() - released.size(); }

  std::map<std::string, int> users;
  // High enough to be no limit unless a case sets a lower one.
  int limit = 1000;
  std::vector<ScriptedDevice*> made;
  std::vector<VkTCL::SDevice*> released;
};

TEST(H323GkMixedPhase, AFailureReleasesEveryDeviceTheAttemptRegisteredAndARefusedDeviceEndsIt) {
  ClearSettings();
  // The plain aliases "m", "700" and "701" are in no script, so each case gets to the mixed phase,
  // which tries "m700" and "m701". In the second case the core gives out a single device, which
  // must therefore serve the plain attempts and then "m700". One success is enough for the result
  // 0.
  struct Case {
    const char* name;
    std::map<std::string, int> users;
    int limit;
    int result;
    size_t kept;  // devices still registered afterwards
    const char* trace;
  } cases[] = {
      // The second mixed alias logs on user id 0: the store has no numbers for it, the attempt fails.
      {"a failure after one registered mixed alias", {{"m700", 12}, {"m701", 0}}, 1000, 1, 0,
       "() Could not get user extensions for user of device 127.0.0.1 with mixed alias 'm701' !"},
      // No device for the second mixed alias: the phase ends with what it has.
      {"the core refuses the next device", {{"m700", 12}, {"m701", 13}}, 1, 0, 1,
       "() Register of 1 mixed alias device(s) was successful!"},
      {"both mixed aliases", {{"m700", 12}, {"m701", 13}}, 1000, 0, 2,
       "() Register of 2 mixed alias device(s) was successful!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the endpoint and the server, so it outlives both; the server holds its
    // address.
    ScriptedCore core;
    core.users = c.users;
    core.limit = c.limit;
    SH323Endpoint endpoint;
    SH323GkServer server(&endpoint, Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), 0),
                         Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), 0), true);
    server.SetGatekeeperCore(&core);
    Capture().Clear();
    H323GkAliases aliases({"700", "701"}, {"m"});
    Tools::SRefCnt* handle = nullptr;
    // Called directly and not through the fixture's helper, because this test has a core of its
    // own.
    EXPECT_EQ(server.OnRegisterRemoteEp(Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), 1720), aliases, handle, 50, 0x4F,
                                        L"", 0),
              c.result);
    EXPECT_TRUE(Capture().Contains(c.trace)) << Capture().Text();
    // The main check. After a failure no device may remain at the core, not even the one that
    // "m700" had already logged on. After a success the count equals the mixed aliases registered,
    // so a spare device has been given back too.
    EXPECT_EQ(core.Held(), c.kept) << "devices registered at the core";
    if (c.result != 0) {
      EXPECT_EQ(handle, nullptr);
      EXPECT_TRUE(aliases.regMixedAliases.empty());
    }
    // A successful case is taken down by hand: the release must bring the core back to no devices,
    // and then the handle goes.
    if (handle) {
      server.OnReleaseRemoteEp(Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), 1720), aliases, handle, 50);
      EXPECT_EQ(core.Held(), 0u);
      handle->DecRef(__FILE__, __LINE__);
    }
  }
}

// ---- RAS of the running gatekeeper server ---------------------------------------------------------------

// The server role initialised at free ports with its RAS channels running over the shared store.
class H323RasServer : public ::testing::Test {
protected:
  void SetUp() override {
    store = SharedStore();
    ClearSettings();
    FreeServerPorts();
    // Initialises the server role from the settings just made; the RAS channels start with Enable
    // further down.
    init = std::make_unique<Initialised>();
    ASSERT_TRUE(init->ok) << init->trace;
    gk = init->endpoint->GetGkServer();
    // Between Initialise, which creates the server, and Enable, after which requests can arrive
    // and need the core.
    gk->SetGatekeeperCore(store->gk);
    // Without a grace period a registration expires as soon as its time to live is over, which
    // keeps the expiry test within its wait of ten seconds.
    gk->registrationGrace = Tools::STimeInterval(0);
    ASSERT_TRUE(init->endpoint->Enable());
    EXPECT_TRUE(Capture().Contains("() Started H.323 RAS channel handlers"));
  }
  void TearDown() override { init.reset(); }
  // Where the peers send to. The port is asked from the endpoint because it is a different one in
  // each test.
  std::string Ras() const { return "ip:127.0.0.1:" + std::to_string(init->endpoint->GetRasPort()); }

  GkStore* store = nullptr;
  std::unique_ptr<Initialised> init;
  SH323GkServer* gk = nullptr;
  // A plain stack endpoint for the peers, apart from the endpoint under test.
  H323EndPoint stack;
};

TEST_F(H323RasServer, AnExpiryReleasesTheDevicesAndARenewalRegistersThemAgain) {
  RasPeer peer(&stack);
  H323RasPDU reply;
  // Registers with a time to live of one second, so that the expiry below happens by itself.
  ASSERT_TRUE(peer.Send(BuildRrq(stack, peer, {{"ann.h323"}, 1, false, "", 1720}, 1), Ras()));
  ASSERT_TRUE(peer.ReceiveKind(reply, RCF)) << Capture().Text();
  // Assigned by the server and needed in what follows: the renewals carry no alias, so this is
  // what ties them to the registration.
  const std::string id = As<H225_RegistrationConfirm>(reply).endpointIdentifier.GetAsString();
  const std::string registeredLine = "() Device 127.0.0.1 with H.323 alias 'ann.h323' registered at gatekeeper server.";
  const std::string releasedLine = "() Device 127.0.0.1 with alias 'ann.h323' unregistered at gatekeeper server.";
  EXPECT_EQ(Capture().Count(registeredLine), 1u);
  // No renewal within the time to live: the devices go, the registration stays listed as expired.
  ASSERT_TRUE(Capture().WaitFor(releasedLine, 1, 10)) << Capture().Text();
  // The phone renews: it is confirmed and has its device again.
  ASSERT_TRUE(peer.Send(BuildRrq(stack, peer, {{}, 60, true, id, 1720}, 2), Ras()));
  ASSERT_TRUE(peer.ReceiveKind(reply, RCF));
  // The second occurrence counts from the start of the capture. It shows that the confirmation is
  // backed by a device again and is not just an answer.
  EXPECT_TRUE(Capture().WaitFor(registeredLine, 2, 10)) << Capture().Text();
  // A plain renewal while registered only renews.
  ASSERT_TRUE(peer.Send(BuildRrq(stack, peer, {{}, 60, true, id, 1720}, 3), Ras()));
  ASSERT_TRUE(peer.ReceiveKind(reply, RCF));
  // Still two: with its device in place, the renewal must not log on once more.
  EXPECT_EQ(Capture().Count(registeredLine), 2u);
  const H323RasPDU urq = BuildUrq(peer, id, 1720, 4);
  ASSERT_TRUE(peer.Send(urq, Ras()));
  ASSERT_TRUE(peer.ReceiveKind(reply, UCF));
  // The second release belongs to the unregistration; the first one was the expiry.
  EXPECT_TRUE(Capture().WaitFor(releasedLine, 2, 10));
}

// The test phone registers as a stack endpoint does (discovery, registration, lightweight renewal,
// unregistration): its device comes and goes with it.
TEST_F(H323RasServer, TheTestPhoneRegistersRenewsAndUnregisters) {
  H323IntegrationTest::H323TestPhone phone("ann.h323", Tools::SInAddr(127, 0, 0, 1));
  ASSERT_TRUE(phone.Listen());
  const std::string registeredLine = "() Device 127.0.0.1 with H.323 alias 'ann.h323' registered at gatekeeper server.";
  const std::string releasedLine = "() Device 127.0.0.1 with alias 'ann.h323' unregistered at gatekeeper server.";
  ASSERT_TRUE(phone.Register(Ras())) << Capture().Text();
  EXPECT_TRUE(Capture().WaitFor(registeredLine, 1, 10)) << Capture().Text();
  VkTCL::SDeviceSet devices;
  // User 10 is "ann" in the seed. This asks the core itself, so the device is proven to be there
  // and not just traced.
  store->gk->GetDevicesForUser(10, &devices, false);
  EXPECT_EQ(devices.size(), 1u);
  // The search adds a reference for every device in its result, and they have to be given back, or
  // the device would outlive its unregistration.
  for (VkTCL::SDevice* device : devices) device->DecRef(__FILE__, __LINE__);
  ASSERT_TRUE(phone.Renew());
  // Unlike the renewal after an expiry, this one finds the device in place and adds no second
  // line.
  EXPECT_EQ(Capture().Count(registeredLine), 1u);
  ASSERT_TRUE(phone.Unregister());
  EXPECT_TRUE(Capture().WaitFor(releasedLine, 1, 10)) << Capture().Text();
}

// A phone calls the gateway: its Setup, answered with Call Proceeding, becomes a leg without a device
// carrying the phone's number, and the dialled number follows, complete.
TEST(H323IncomingCalls, APhonesSetupBecomesALegWithItsNumbers) {
  ClearSettings();
  Initialised gateway(SH323Endpoint::ServiceGateway);
  ASSERT_TRUE(gateway.ok) << gateway.trace;
  // Declared after the gateway that will call it, so it is destroyed first; Release at the end
  // hands back what it holds before that.
  IncomingTest::Pbx pbx;
  // Has to be set before the phone calls, because the incoming Setup is passed on to it.
  ASSERT_EQ(gateway.endpoint->SetTclEndpoint(&pbx), 0);
  {
    H323IntegrationTest::H323TestPhone phone("ann.h323", Tools::SInAddr(127, 0, 0, 1));
    // These two names return in the checks below: the first as the leg's own address, the second
    // as the number dialled.
    phone.firstName = "210";
    phone.secondName = "212";
    ASSERT_TRUE(phone.Listen());
    const int id =
        phone.Call("ip:127.0.0.1:" + std::to_string(gateway.endpoint->GetCallSignalingListener()->GetListenerPort()),
                   H323IntegrationTest::H323TestPhone::CallMode::Tunnelled);
    ASSERT_NE(id, 0);
    // The handler's last line follows the Dial.
    ASSERT_TRUE(Capture().WaitFor(" No active fast start channels!", 1, 10)) << Capture().Text();
    EXPECT_TRUE(Capture().Contains(" SEND VkTCL Dial(212, sendingComplete=true)"));
    EXPECT_TRUE(Capture().Contains("A SEND H.225 Call Proceeding"));
    EXPECT_TRUE(Capture().Contains("A Incoming H.323 call from IP (127.0.0.1) at gateway..."));
    // Filled in when the leg reaches the control layer. Everything after this reads through it,
    // hence the assertion.
    ASSERT_NE(pbx.hub, nullptr);
    VkTCL::SAddressParams own;
    ASSERT_EQ(pbx.call->GetOwnAddress(own), 0);
    EXPECT_EQ(own.GetAddress(), L"210");
    // At a gateway the caller is known by its number alone, with no device behind it.
    EXPECT_EQ(pbx.call->GetDevice(), nullptr);
    ASSERT_EQ(pbx.hub->dials.size(), 1u);
    EXPECT_EQ(pbx.hub->dials[0].GetAddress(), L"212");
    // The Setup brought the whole number, so the one dial is marked as complete and no further
    // digits are waited for.
    EXPECT_TRUE(pbx.hub->dials[0].GetComplete());
    phone.Hangup(id);
    // The hang-up runs on other threads. The phone must have no connection left when it goes out
    // of scope at the end of this block.
    EXPECT_TRUE(ThreadTest::WaitUntil([&] { return phone.GetConnectionCount() == 0; }));
  }
  pbx.Release();
}

// The registered phone is called at the port it registered: the Setup arrives there, under a token of
// a placed call.
TEST_F(H323RasServer, AnOutgoingCallReachesThePortTheDeviceRegistered) {
  SH323Endpoint& endpoint = *init->endpoint;
  // The phone's call-signalling port: a listening socket of the test.
  const int phonePort = ThreadTest::FreePort();
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bound to the loopback address and listening before the phone registers. The system completes
  // connections to a listening socket by itself, so the call below can connect although accept
  // comes later.
  const sockaddr_in a = ThreadTest::Loopback(phonePort);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  RasPeer peer(&stack);
  H323RasPDU reply;
  // Registers the port of the test's socket as the signalling address; the call has to find its
  // way there from the alias alone.
  ASSERT_TRUE(peer.Send(BuildRrq(stack, peer, {{"ann.h323"}, 60, false, "", uint16_t(phonePort)}, 1), Ras()));
  ASSERT_TRUE(peer.ReceiveKind(reply, RCF)) << Capture().Text();
  VkTCL::SDeviceSet devices;
  store->gk->GetDevicesForUser(10, &devices, false);
  ASSERT_EQ(devices.size(), 1u);
  VkTCL::SDevice* device = *devices.begin();  // with a reference of the search
  const std::string id = As<H225_RegistrationConfirm>(reply).endpointIdentifier.GetAsString();

  // A new leg for the control layer; a slot that already holds one is refused.
  VkTCL::SBaseCall* leg = nullptr;
  ASSERT_EQ(endpoint.OutgoingCall(device, &leg, 7), 0);
  ASSERT_NE(leg, nullptr);
  VkTCL::SBaseCall* again = leg;
  // The slot still holds the first leg. The second request has to fail and leave the pointer as it
  // is, or the first leg would be lost.
  EXPECT_EQ(endpoint.OutgoingCall(device, &again, 8), 1);
  EXPECT_EQ(again, leg);
  EXPECT_TRUE(Capture().Contains("() Base call already exists!"));
  auto* call = dynamic_cast<SH323BaseCall*>(leg);
  ASSERT_NE(call, nullptr);
  ASSERT_EQ(endpoint.PrepareCall(call), 0);

  // Gives an address without a port; the port has to be found from the registration.
  VkTCL::SAddressParams called(L"127.0.0.1", true);
  ASSERT_TRUE(endpoint.MakeOutgoingCall(called, call)) << Capture().Text();
  // The alias was not passed in by the caller: it was looked up from the leg's device.
  EXPECT_EQ(call->m_DestAlias, L"ann.h323");
  EXPECT_TRUE(Capture().Contains("() Found call signalling port " + std::to_string(phonePort) +
                                 " for endpoint with H.323 alias 'ann.h323' and IP address 127.0.0.1"));
  std::vector<H323Connection*> connections = endpoint.GetConnections();
  ASSERT_EQ(connections.size(), 1u);
  // Searching backwards from position 0 matches at the very start alone, so this is a test for the
  // prefix.
  EXPECT_EQ(connections[0]->GetCallToken().rfind("ip:localhost/", 0), 0u) << connections[0]->GetCallToken();
  // The list comes with a reference for each connection, which would otherwise keep the call
  // alive.
  for (H323Connection* connection : connections) connection->DecRef(__FILE__, __LINE__);
  // The Setup: a TPKT frame with a Q.931 Setup.
  timeval limit{10, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const int phone = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(phone, 0);
  ::setsockopt(phone, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Nine octets are just enough: four of the TPKT header, the protocol discriminator, the length
  // of the call reference, up to two octets of reference, and the message type. With a length of 2
  // the type stands at index 8, the last one.
  unsigned char head[9] = {};
  // MSG_WAITALL because a stream may deliver the start of the message in pieces; the receive
  // timeout ends the wait if nothing arrives.
  ASSERT_EQ(::recv(phone, head, sizeof head, MSG_WAITALL), ssize_t(sizeof head));
  EXPECT_EQ(head[0], 3) << "TPKT";
  EXPECT_EQ(head[4], 0x08) << "Q.931";
  const unsigned referenceLength = head[5];
  // Checked before the index below is formed: a longer reference would read past the nine octets.
  ASSERT_LE(referenceLength, 2u);
  unsigned char type = head[6 + referenceLength];
  EXPECT_EQ(type, 0x05) << "Setup";
  ::close(phone);
  ::close(listener);
  // The placed call ends first, then the leg is detached from it, and its last reference here goes
  // after that.
  endpoint.ClearAllCalls(H323Connection::LocalTermination);
  call->Detach();
  call->DecRef(__FILE__, __LINE__);

  // A device this server never registered has no alias: nothing is placed.
  Capture().Clear();
  VkTCL::SDevice* stranger = nullptr;
  // Registered at the core directly, without RAS, so the gatekeeper server has no alias on record
  // for it.
  ASSERT_EQ(store->gk->RegisterDevice(VkTCL::DeviceTypes::H323Client, Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), 0),
                                      &stranger, false),
            0);
  VkTCL::SBaseCall* other = nullptr;
  // Creating and preparing the leg still works; the missing alias is noticed when the call is
  // placed.
  ASSERT_EQ(endpoint.OutgoingCall(stranger, &other, 9), 0);
  ASSERT_EQ(endpoint.PrepareCall(other), 0);
  EXPECT_FALSE(endpoint.MakeOutgoingCall(called, dynamic_cast<SH323BaseCall*>(other)));
  EXPECT_TRUE(Capture().Contains("() No H.323 alias found in base calls device!"));
  // The refusal must come before a connection is made, so there is nothing to clear.
  EXPECT_EQ(endpoint.GetConnectionCount(), 0u);
  other->DecRef(__FILE__, __LINE__);
  // Gives the device back to the core, and the next line drops the reference that RegisterDevice
  // handed to the caller.
  store->gk->ReleaseDevice(stranger);
  stranger->DecRef(__FILE__, __LINE__);

  // The phone leaves.
  const H323RasPDU urq = BuildUrq(peer, id, uint16_t(phonePort), 2);
  ASSERT_TRUE(peer.Send(urq, Ras()));
  EXPECT_TRUE(peer.ReceiveKind(reply, UCF));
  // The reference from the search is kept until the phone has unregistered, so the device stays
  // valid throughout the test.
  device->DecRef(__FILE__, __LINE__);
}

// ---- The gatekeeper client of a gateway against two of our RAS servers -------------------------------------

// One of our RAS servers on 127.0.0.1 at a free port.
struct OurGatekeeper {
  // Declared in front of the server that is built on it, so that it is destroyed after it.
  SH323Endpoint owner;
  std::unique_ptr<SH323GkServer> server;
  // Chosen before the constructor's body runs, which uses it for the RAS address.
  int port = ThreadTest::FreePort();

  explicit OurGatekeeper(GkStore& store) {
    server = std::make_unique<SH323GkServer>(&owner, Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), uint16_t(port)),
                                             Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), 0), true);
    server->SetGatekeeperCore(store.gk);
    // A check that goes on after a failure, because the fatal ones return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(server->StartRasChannels());
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(H323GatekeeperClient, AGatewayRegistersAtTheFallbackThenAlternatesAndRetries) {
  GkStore* store = SharedStore();
  ClearSettings();
  auto fallback = std::make_unique<OurGatekeeper>(*store);
  // A port that was free a moment ago and on which nothing is started, so requests to it stay
  // without an answer.
  const std::string unreachable = "127.0.0.1:" + std::to_string(ThreadTest::FreePort());
  // Copied, since the gatekeeper object is destroyed half-way while its address is still needed.
  const std::string fallbackAddress = fallback->Address();
  {
    Initialised gateway(SH323Endpoint::ServiceGateway);
    ASSERT_TRUE(gateway.ok) << gateway.trace;
    SH323Endpoint& endpoint = *gateway.endpoint;
    // Short limits of 200 ms, one retry and an interval of one second let several failed attempts
    // fit into the waits of ten seconds below.
    endpoint.rasRequestTimeout = Tools::STimeInterval(200);
    endpoint.gatekeeperDiscoveryTimeout = Tools::STimeInterval(200);
    endpoint.gatekeeperDiscoveryRetries = 1;
    endpoint.SetRetryInterval(Tools::STimeInterval(0, 1));
    // The main gatekeeper comes first, the fallback second.
    endpoint.SetGatekeeperAddresses(unreachable, fallbackAddress);
    // The seed knows "gw1" as an enabled port, which is why the fallback accepts the gateway as a
    // trunk.
    endpoint.AddAlias(1, "gw1");
    Capture().Clear();
    // The first reconnection goes to the fallback gatekeeper, which takes the gateway as a trunk.
    EXPECT_TRUE(endpoint.OnGKRegLost(nullptr));
    ASSERT_TRUE(Capture().WaitFor("() Registration to GK '" + fallbackAddress + "' established!", 1, 10))
        << Capture().Text();
    EXPECT_TRUE(Capture().Contains("() No valid GK available -> setup new connection to GK: " + fallbackAddress));
    EXPECT_TRUE(Capture().Contains("() Trunk device with IP 127.0.0.1 and H.323 alias 'gw1' registered at gatekeeper server."));
    // The fallback goes away: the re-registration fails, the main one is tried after the interval, then the
    // two alternate, each attempt as soon as the other has failed.
    fallback.reset();
    // Necessary for the order checked below: the lines of the first connection to the fallback
    // would otherwise be found in place of the new ones.
    Capture().Clear();
    H323Gatekeeper* current = endpoint.GetGatekeeper();
    ASSERT_NE(current, nullptr);
    H323Gatekeeper::Client* client = current->FindClientByAlias("gw1");
    // The look-up of the gatekeeper and that of its client each return a reference. The first is
    // given back as soon as the client is found.
    current->DecRef(__FILE__, __LINE__);
    ASSERT_NE(client, nullptr);
    // Reports the connection as broken, which starts with a new registration at the current
    // gatekeeper before any switch.
    EXPECT_TRUE(endpoint.GKConBroken(client));
    client->DecRef(__FILE__, __LINE__);
    ASSERT_TRUE(Capture().WaitFor("() Reregister to current gatekeeper failed -> switch to main GK '" + unreachable + "'",
                                  1, 10))
        << Capture().Text();
    ASSERT_TRUE(Capture().WaitFor("() No valid GK available -> setup new connection to GK: " + fallbackAddress, 1, 10))
        << Capture().Text();
    // One copy for the positions below, since the alternation goes on and the capture keeps
    // growing.
    const std::string text = Capture().Text();
    // A line that is missing gives npos, the largest value, and then fails the comparison in which
    // it stands on the left. The first and the last line have been waited for, so they are
    // present.
    const size_t reregister = text.find("() Reregister to current gatekeeper failed");
    const size_t toMain = text.find("() No valid GK available -> setup new connection to GK: " + unreachable);
    const size_t switched = text.find("() Setup new connection to current gatekeeper failed -> switch to alternativ GK '" +
                                      fallbackAddress + "'");
    const size_t toFallback = text.find("() No valid GK available -> setup new connection to GK: " + fallbackAddress);
    EXPECT_LT(reregister, toMain);
    EXPECT_LT(toMain, switched);
    EXPECT_LT(switched, toFallback);
    EXPECT_NE(switched, std::string::npos);
    // The stop ends the reconnection work at once.
    endpoint.CleanUp();
  }
}

// Without a fallback gatekeeper the main one is retried every interval, which the trace prints.
TEST(H323GatekeeperClient, WithoutAFallbackTheMainGatekeeperIsRetriedEveryInterval) {
  ClearSettings();
  const std::string unreachable = "127.0.0.1:" + std::to_string(ThreadTest::FreePort());
  {
    Initialised gateway(SH323Endpoint::ServiceGateway);
    ASSERT_TRUE(gateway.ok) << gateway.trace;
    SH323Endpoint& endpoint = *gateway.endpoint;
    EXPECT_EQ(endpoint.GetRetryInterval().GetMilliseconds(), 10000) << "time to live 0 + 10 s";
    endpoint.rasRequestTimeout = Tools::STimeInterval(200);
    endpoint.gatekeeperDiscoveryTimeout = Tools::STimeInterval(200);
    endpoint.gatekeeperDiscoveryRetries = 1;
    endpoint.SetRetryInterval(Tools::STimeInterval(0, 1));
    // The same dead address in both places makes the first attempt, which goes to the fallback,
    // fail and lead on to the main one.
    endpoint.SetGatekeeperAddresses(unreachable, unreachable);
    Capture().Clear();
    EXPECT_TRUE(endpoint.OnGKRegLost(nullptr));
    // The first attempt (at the fallback address) fails: the main gatekeeper is next; then the address
    // of the fallback is dropped, so the main one is retried after each interval.
    ASSERT_TRUE(Capture().WaitFor("switch to main GK '" + unreachable + "'", 1, 10)) << Capture().Text();
    // Changed while the endpoint is at work, after the switch has been seen. From here on there is
    // nothing to alternate with.
    endpoint.SetGatekeeperAddresses(unreachable, "");
    // Two occurrences are asked for: one would show that a retry is planned, the second that it
    // took place, failed and was planned again.
    ASSERT_TRUE(Capture().WaitFor("() Setup new connection to gatekeeper failed -> automatic retry in 1 seconds at GK '" +
                                      unreachable + "'",
                                  2, 10))
        << Capture().Text();
    endpoint.CleanUp();
  }
  // An endpoint that was not initialised still has the time to live of the stack, 300 s, and with
  // the 10 s on top 310,000 ms; the initialised gateway above had 0 s and so 10,000 ms.
  EXPECT_EQ(SH323Endpoint().GetRetryInterval().GetMilliseconds(), 310000) << "the stack's time to live + 10 s";
}

}  // namespace
