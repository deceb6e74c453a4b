// What a leg writes and reads: the two cause mappings, the user-agent classes, the INVITE list, the
// fields of its requests and responses, the own address and the caller's identity, and the
// addressing of an INVITE for each kind of device.
#include <set>
#include <thread>
#include <vector>

#include "CallTestSupport.h"

namespace {

using namespace calltest;
namespace St = VkSIP::CallState;

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Environment());

class CallMessages : public CallFixture {
public:
  // An outgoing leg, not started, with its dialog data of a confirmed call to the fixture's phone.
  VkSIPCall* DialogLeg() {
    VkSIPCall* leg = OutgoingIdle();
    VkSIPCallProbe::SetDialog(*leg, "<sip:100@pbx.example>", "<sip:200@pbx.example>", "<sip:100@192.0.2.10:5062>",
                              "ltag", "rtag");
    return leg;
  }
  static sipstack::SipMessage Invite(uint32_t cseq, const std::string& branch = "") {
    Request r;
    r.cseq = cseq;
    r.branch = branch.empty() ? "z9hG4bK-" + std::to_string(cseq) : branch;
    return sipstack::SipMessage::parse(r.Text());
  }
};

TEST_F(CallMessages, DisconnectCausesMapToStatusCodes) {
  VkSIPCall* leg = DialogLeg();
  const std::vector<std::pair<VkTCL::CallResult, int>> table = {
      {VkTCL::ResultBusy, 486},           {VkTCL::ResultReject, 603},
      {VkTCL::ResultNoAnswer, 504},       {VkTCL::ResultScriptActionTimeout, 504},
      {VkTCL::ResultUnknownNumber, 404},  {VkTCL::ResultUnreachable, 480},
      {VkTCL::ResultNetworkCongestion, 503}, {VkTCL::ResultCallIgnored, 408},
      {VkTCL::ResultPermissionDenied, 403}, {VkTCL::ResultIncompatibleDestination, 488},
      {VkTCL::ResultNumberChanged, 410},  {VkTCL::ResultNoChannelAvailable, 600},
      {VkTCL::ResultCallDisconnected, 500}, {VkTCL::ResultFailure, 500},
      {VkTCL::ResultSuccess, 500},        {static_cast<VkTCL::CallResult>(77), 500}};
  for (const auto& [cause, status] : table) {
    int mapped = 0;
    VkSIPCallProbe::MapDisc(*leg, cause, mapped);
    EXPECT_EQ(mapped, status) << VkTCL::CallResultName(cause);
  }
}

TEST_F(CallMessages, StatusCodesMapToCausesAndTheTablesAreNotInverse) {
  VkSIPCall* leg = DialogLeg();
  const std::vector<std::pair<int, VkTCL::CallResult>> table = {
      {300, VkTCL::ResultUnreachable},  {302, VkTCL::ResultUnreachable},    {480, VkTCL::ResultUnreachable},
      {503, VkTCL::ResultUnreachable},  {400, VkTCL::ResultFailure},        {487, VkTCL::ResultFailure},
      {500, VkTCL::ResultFailure},      {606, VkTCL::ResultFailure},        {401, VkTCL::ResultPermissionDenied},
      {407, VkTCL::ResultPermissionDenied}, {403, VkTCL::ResultPermissionDenied}, {404, VkTCL::ResultUnknownNumber},
      {604, VkTCL::ResultUnknownNumber}, {408, VkTCL::ResultCallIgnored},    {410, VkTCL::ResultNumberChanged},
      {484, VkTCL::ResultBadFormatAddress}, {414, VkTCL::ResultBadFormatAddress}, {486, VkTCL::ResultBusy},
      {488, VkTCL::ResultIncompatibleDestination}, {504, VkTCL::ResultNoAnswer}, {600, VkTCL::ResultNoChannelAvailable},
      {603, VkTCL::ResultReject},       {699, VkTCL::ResultNoChannelAvailable}, {499, VkTCL::ResultFailure}, {599, VkTCL::ResultFailure},
      {700, VkTCL::ResultCallDisconnected}};
  Trace().Clear();
  for (const auto& [status, cause] : table) {
    VkTCL::CallResult mapped = VkTCL::ResultSuccess;
    VkSIPCallProbe::MapResp(*leg, status, mapped);
    EXPECT_EQ(mapped, cause) << status;
  }
  EXPECT_TRUE(Trace().Contains("() No disconnect cause mapping for SIP response '699 UNKNOWN'"));
  // There and back: the causes the server sends come back as themselves, 503 as unreachable and
  // 500 as a failure.
  for (VkTCL::CallResult cause : {VkTCL::ResultBusy, VkTCL::ResultReject, VkTCL::ResultNoAnswer,
                                  VkTCL::ResultUnknownNumber, VkTCL::ResultUnreachable, VkTCL::ResultCallIgnored,
                                  VkTCL::ResultPermissionDenied,
                                  VkTCL::ResultIncompatibleDestination, VkTCL::ResultNumberChanged,
                                  VkTCL::ResultNoChannelAvailable, VkTCL::ResultNetworkCongestion,
                                  VkTCL::ResultCallDisconnected}) {
    int status = 0;
    VkTCL::CallResult back = VkTCL::ResultSuccess;
    VkSIPCallProbe::MapDisc(*leg, cause, status);
    VkSIPCallProbe::MapResp(*leg, status, back);
    const VkTCL::CallResult expected = cause == VkTCL::ResultNetworkCongestion ? VkTCL::ResultUnreachable
                                       : cause == VkTCL::ResultCallDisconnected ? VkTCL::ResultFailure
                                                                                : cause;
    EXPECT_EQ(back, expected) << VkTCL::CallResultName(cause);
  }
}

TEST_F(CallMessages, DevicesAreIdentifiedByTheFirstPieceOfTheirUserAgent) {
  const std::vector<std::pair<std::string, int>> table = {
      {"User-Agent: CSCO/7\r\n", 1},
      {"User-Agent: CSCOX/7\r\n", 0},
      {"User-Agent: ALL7950 v1.2\r\n", 2},
      {"User-Agent: Audiocodes-Sip-Gateway-MP-114/v.5.00A\r\n", 3},
      {"User-Agent: Grandstream GXP2000 1.1.6.16\r\n", 4},
      {"Server: Grandstream HT-502\r\n", 4},
      {"User-Agent: /CSCO\r\n", 0},
      {"", 0}};
  for (const auto& [header, kind] : table) {
    VkSIPCall* leg = DialogLeg();
    Request r;
    r.extra = header;
    VkSIPCallProbe::Identify(*leg, sipstack::SipMessage::parse(r.Text()));
    EXPECT_EQ(VkSIPCallProbe::DeviceKind(*leg), kind) << header;
  }
  // The first classification sticks.
  VkSIPCall* leg = DialogLeg();
  Request cisco, other;
  cisco.extra = "User-Agent: CSCO/7\r\n";
  other.extra = "User-Agent: Grandstream X\r\n";
  VkSIPCallProbe::Identify(*leg, sipstack::SipMessage::parse(cisco.Text()));
  VkSIPCallProbe::Identify(*leg, sipstack::SipMessage::parse(other.Text()));
  EXPECT_EQ(VkSIPCallProbe::DeviceKind(*leg), 1);
}

// ---- the INVITE list ------------------------------------------------------------------------------

TEST_F(CallMessages, TheInviteListKeepsOneEntryPerCSeqAndTheGreatestIsTheLast) {
  VkSIPCall* leg = DialogLeg();
  EXPECT_TRUE(VkSIPCallProbe::AddInvite(*leg, Invite(5, "z9hG4bK-a")));
  EXPECT_TRUE(VkSIPCallProbe::AddInvite(*leg, Invite(5, "z9hG4bK-b")));
  EXPECT_EQ(VkSIPCallProbe::InviteCSeqs(*leg), std::vector<uint32_t>{5});
  EXPECT_EQ(VkSIPCallProbe::LastInvite(*leg)->header(sipstack::h_Vias).front().branch(), "z9hG4bK-b");
  EXPECT_TRUE(VkSIPCallProbe::AddInvite(*leg, Invite(9)));
  EXPECT_TRUE(VkSIPCallProbe::AddInvite(*leg, Invite(4)));
  EXPECT_EQ(VkSIPCallProbe::LastInvite(*leg)->header(sipstack::h_CSeq).sequence(), 9u);
  EXPECT_FALSE(VkSIPCallProbe::EraseInvite(*leg, 8));
  EXPECT_EQ(VkSIPCallProbe::InviteCSeqs(*leg), (std::vector<uint32_t>{4, 5, 9}));
  // A confirmed dialog keeps only the newest INVITE, and nothing is sent for the others.
  VkSIPCallProbe::SetDialogConfirmed(*leg, true);
  EXPECT_TRUE(VkSIPCallProbe::AddInvite(*leg, Invite(7)));
  EXPECT_EQ(VkSIPCallProbe::InviteCSeqs(*leg), std::vector<uint32_t>{7});
  EXPECT_TRUE(endpoint->Take().empty());
  // An INVITE without CSeq never enters the list.
  sipstack::SipMessage bare = Invite(11);
  bare.remove(sipstack::h_CSeq);
  EXPECT_FALSE(VkSIPCallProbe::AddInvite(*leg, bare));
  EXPECT_EQ(VkSIPCallProbe::InviteCSeqs(*leg), std::vector<uint32_t>{7});
}

TEST_F(CallMessages, SupersededInvitesAreCancelledInCSeqOrder) {
  struct Case {
    std::string operation;
    std::vector<uint32_t> cancelled, kept;
  };
  const std::vector<Case> cases = {
      {"previous", {1, 2}, {3}}, {"diff 2", {1, 3}, {2}}, {"diff 8", {1, 2, 3}, {}}, {"all", {1, 2, 3}, {}}};
  for (const Case& c : cases) {
    VkSIPCall* leg = DialogLeg();
    for (uint32_t n : {1u, 2u, 3u}) VkSIPCallProbe::AddInvite(*leg, Invite(n));
    endpoint->Take();
    bool done = false;
    if (c.operation == "previous") done = VkSIPCallProbe::CancelOnlyPrevInvites(*leg);
    if (c.operation == "diff 2") done = VkSIPCallProbe::CancelInvWithDiffCSeq(*leg, 2);
    if (c.operation == "diff 8") done = VkSIPCallProbe::CancelInvWithDiffCSeq(*leg, 8);
    if (c.operation == "all") done = VkSIPCallProbe::CancelAllInvites(*leg);
    EXPECT_TRUE(done) << c.operation;
    std::vector<uint32_t> cancelled;
    for (const auto& m : endpoint->Take()) {
      ASSERT_EQ(Kind(m), "CANCEL");
      cancelled.push_back(m.header(sipstack::h_CSeq).sequence());
      // The CANCEL names the INVITE's transaction.
      EXPECT_EQ(m.header(sipstack::h_Vias).front().branch(), "z9hG4bK-" + std::to_string(cancelled.back()));
    }
    EXPECT_EQ(cancelled, c.cancelled) << c.operation;
    EXPECT_EQ(VkSIPCallProbe::InviteCSeqs(*leg), c.kept) << c.operation;
  }
  // Nothing to cancel, nothing to answer: true and false without a message.
  VkSIPCall* leg = DialogLeg();
  VkSIPCallProbe::AddInvite(*leg, Invite(1));
  EXPECT_TRUE(VkSIPCallProbe::CancelOnlyPrevInvites(*leg));
  VkSIPCallProbe::EraseInvite(*leg, 1);
  EXPECT_TRUE(VkSIPCallProbe::CancelAllInvites(*leg));
  EXPECT_FALSE(VkSIPCallProbe::Send484ToLastInvite(*leg));
  EXPECT_TRUE(endpoint->Take().empty());
}

TEST(CallCodecs, KeepCommonCodecsKeepsTheOfferedOrder) {
  auto list = [](std::initializer_list<VkTCL::CodecType> codecs) {
    VkTCL::SMediaChannelInfoList l;
    uint16_t port = 4000;
    for (auto c : codecs) l.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(10, 0, 0, 1, port += 2), 0, c, 20));
    return l;
  };
  VkTCL::SMediaChannelInfoList result;
  VkSIPCall::KeepCommonCodecs(result, list({VkTCL::CodecType::G711a, VkTCL::CodecType::G711u}),
                              list({VkTCL::CodecType::G711u, VkTCL::CodecType::G729, VkTCL::CodecType::G711a}));
  ASSERT_EQ(result.Size(), 2u);
  EXPECT_EQ(result[0].codec, VkTCL::CodecType::G711u);
  EXPECT_EQ(result[0].address.GetPort(), 4002);  // the values are the offer's
  EXPECT_EQ(result[1].codec, VkTCL::CodecType::G711a);
  VkSIPCall::KeepCommonCodecs(result, list({VkTCL::CodecType::G729}), list({VkTCL::CodecType::G711u}));
  EXPECT_TRUE(result.Empty());
}

// ---- requests and responses -----------------------------------------------------------------------

TEST_F(CallMessages, RequestsCountTheirCSeqAndAckAndCancelRepeatIt) {
  VkSIPCall* leg = DialogLeg();
  auto cseq = [&](sipstack::MethodTypes m) {
    auto r = VkSIPCallProbe::MakeRequest(*leg, m);
    return r ? r->header(sipstack::h_CSeq).sequence() : 0u;
  };
  EXPECT_EQ(cseq(sipstack::INVITE), 1u);
  EXPECT_EQ(cseq(sipstack::ACK), 1u);
  EXPECT_EQ(cseq(sipstack::CANCEL), 1u);
  EXPECT_EQ(cseq(sipstack::BYE), 2u);
  VkSIPCallProbe::SetLocalCSeq(*leg, 2147483647);
  EXPECT_EQ(cseq(sipstack::ACK), 2147483647u);
  EXPECT_EQ(cseq(sipstack::INFO), 1u);
  // An ACK made for a given number carries it and counts nothing; 0 means the current one.
  VkSIPCallProbe::SendAck(*leg, 42);
  VkSIPCallProbe::SendAck(*leg, 0);
  const auto sent = endpoint->Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header(sipstack::h_CSeq).sequence(), 42u);
  EXPECT_EQ(sent[1].header(sipstack::h_CSeq).sequence(), 1u);
}

// Requests made on two threads at once (a hold from the control layer while the leg's queue sends)
// never share a number, across the wrap as well.
TEST_F(CallMessages, CSeqNumbersCountedOnTwoThreadsAreAllDifferent) {
  VkSIPCall* leg = DialogLeg();
  VkSIPCallProbe::SetLocalCSeq(*leg, 2147483647 - 1000);
  constexpr int kEach = 1000;
  std::vector<int> first, second;
  std::thread other([&] {
    for (int i = 0; i < kEach; ++i) first.push_back(VkSIPCallProbe::IncrCSeq(*leg));
  });
  for (int i = 0; i < kEach; ++i) second.push_back(VkSIPCallProbe::IncrCSeq(*leg));
  other.join();
  std::set<int> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  EXPECT_EQ(all.size(), 2u * kEach);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 2147483647);
}

TEST_F(CallMessages, ARequestOfTheDialogCarriesItsTargetTagsRoutesAndContact) {
  VkSIPCall* leg = DialogLeg();
  auto contacts = binding->GetContacts();
  contacts.emplace_back("<sip:100@192.0.2.11:5064>");
  binding->SetContactsForTest(contacts);
  binding->SetTransportTypeForTest(2);
  VkSIPCallProbe::SetRouteSet(*leg, {"<sip:p1.example;lr>", "<sip:p2.example;lr>"});
  auto bye = VkSIPCallProbe::MakeRequest(*leg, sipstack::BYE);
  ASSERT_TRUE(bye);
  // The first registered Contact is the target; To stays the dialog's.
  EXPECT_EQ(bye->header(sipstack::h_RequestLine).uri().getAor(), "100@192.0.2.10:5062");
  EXPECT_EQ(bye->header(sipstack::h_To).uri().getAor(), "100@pbx.example");
  EXPECT_EQ(bye->header(sipstack::h_To).param(sipstack::p_tag), "rtag");
  EXPECT_EQ(bye->header(sipstack::h_From).param(sipstack::p_tag), "ltag");
  EXPECT_EQ(Header(*bye, "Route"), "<sip:p1.example;lr>, <sip:p2.example;lr>");
  EXPECT_EQ(bye->header(sipstack::h_Contacts).size(), 1u);
  EXPECT_EQ(bye->header(sipstack::h_Contacts).front().uri().getAor(), "200@127.0.0.1:" +
                                                                          std::to_string(endpoint->GetSipListenerPort()));
  EXPECT_EQ(bye->header(sipstack::h_MaxForwards).value(), 70u);
  EXPECT_FALSE(bye->exists(sipstack::h_Supporteds));  // no session timer configured
  // A device that registered over TCP keeps transport=tcp on the leg's target.
  auto info = VkSIPCallProbe::MakeRequest(*leg, sipstack::INFO);
  EXPECT_TRUE(info);
  device->SetEndpointData(nullptr);
  auto direct = VkSIPCallProbe::MakeRequest(*leg, sipstack::INFO);
  device->SetEndpointData(binding);
  EXPECT_EQ(direct->header(sipstack::h_RequestLine).uri().param(sipstack::p_transport), "tcp");
  // Without the user's configuration no request can be made.
  manager.config = nullptr;
  VkSIPCall* bare = DialogLeg();
  EXPECT_FALSE(VkSIPCallProbe::MakeRequest(*bare, sipstack::BYE));
  manager.config = config;
}

TEST_F(CallMessages, ResponsesCarryTheLocalTagExceptA100AndA2xxOneContactWithoutUser) {
  VkSIPCall* leg = DialogLeg();
  const sipstack::SipMessage invite = Invite(1);
  for (int code : {100, 180, 200, 486}) VkSIPCallProbe::SendResponse(*leg, invite, code);
  const auto sent = endpoint->Take();
  ASSERT_EQ(Kinds(sent), (std::vector<std::string>{"100", "180", "200", "486"}));
  EXPECT_FALSE(sent[0].header(sipstack::h_To).exists(sipstack::p_tag));
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].header(sipstack::h_To).param(sipstack::p_tag), "ltag");
  ASSERT_EQ(sent[2].header(sipstack::h_Contacts).size(), 1u);
  EXPECT_TRUE(sent[2].header(sipstack::h_Contacts).front().uri().user().empty());
  EXPECT_FALSE(Header(sent[3], "Allow").empty());
  EXPECT_FALSE(Header(sent[3], "User-Agent").empty());
}

TEST_F(CallMessages, TheOwnAddressFollowsTheDeviceKind) {
  struct Case {
    int type;
    bool velkPhone;
    std::wstring number;
    bool restricted;
    std::string expected;  // the hub's record, "" when nothing is set
  };
  const std::vector<Case> cases = {
      {VkTCL::DeviceType::SIPClient, false, L"555", true, "OwnAddress 200 restricted"},
      {VkTCL::DeviceType::SIPClient, true, L"", false, "OwnAddress 200"},
      {VkTCL::DeviceType::SIPGateway, false, L"555", true, "OwnAddress  restricted"},
      {VkTCL::DeviceType::SIPGateway, false, L"555", false, "OwnAddress 555"},
      {VkTCL::DeviceType::SIPLink, false, L"555", false, "OwnAddress 555"},
      {VkTCL::DeviceType::SIPLineMgr, false, L"555", false, ""},
  };
  for (const Case& c : cases) {
    device->type = c.type;
    binding->SetVelkPhoneForTest(c.velkPhone);
    VkSIPCall* leg = DialogLeg();
    Hub()->Take();
    VkTCL::SAddressParams address(c.number, false);
    address.SetPresRestricted(c.restricted);
    EXPECT_TRUE(VkSIPCallProbe::SetMyOwnAddress(*leg, address));
    const auto log = Hub()->Take();
    EXPECT_EQ(log.empty() ? std::string() : log.front(), c.expected) << c.type;
  }
  // A user without internal numbers gets no own address on a plain SIP phone, and it is no error.
  device->type = VkTCL::DeviceType::SIPClient;
  binding->SetVelkPhoneForTest(false);
  config->numbers.clear();
  VkSIPCall* leg = DialogLeg();
  Hub()->Take();
  EXPECT_TRUE(VkSIPCallProbe::SetMyOwnAddress(*leg, VkTCL::SAddressParams(L"555", false)));
  EXPECT_TRUE(Hub()->Take().empty());
}

TEST_F(CallMessages, TheCallersIdentityComesFromPrivacyIdentityHeadersOrFrom) {
  struct Case {
    std::string extra;
    std::string display;
    std::wstring number;
    bool restricted;
  };
  const std::vector<Case> cases = {
      {"", "Alice", L"sip:100@192.0.2.10", false},
      {"Privacy: id\r\n", "Alice", L"sip:100@192.0.2.10", true},
      {"Privacy: none\r\n", "Anonymous", L"sip:100@192.0.2.10", false},
      {"", "ANONYMOUS caller", L"sip:100@192.0.2.10", true},
      {"P-Preferred-Identity: <sip:555@pbx.example;user=phone>\r\n", "Alice", L"555", false},
  };
  VkSIPCall* leg = DialogLeg();
  for (const Case& c : cases) {
    Request r;
    r.extra = c.extra;
    std::string text = r.Text();
    const size_t at = text.find("\"Alice\"");
    text.replace(at, 7, "\"" + c.display + "\"");
    VkTCL::SAddressParams address;
    VkSIPCallProbe::GetAddressFromRequest(*leg, sipstack::SipMessage::parse(text), address);
    EXPECT_EQ(address.GetAddress(), c.number) << c.extra << c.display;
    EXPECT_EQ(address.IsPresRestricted(), c.restricted) << c.extra << c.display;
  }
}

// ---- addressing of an INVITE ----------------------------------------------------------------------

class Addressing : public CallMessages {
public:
  // The INVITE a leg towards a device of `type` sends for `calling` to `called`.
  std::unique_ptr<sipstack::SipMessage> InviteFor(int type, const VkTCL::SAddressParams& calling,
                                                  const std::wstring& called) {
    device->type = type;
    // Only registered devices have a binding.
    device->SetEndpointData(VkSIPCall::IsRegisteredDeviceType(type) ? binding : nullptr);
    tcl.peer = calling;
    VkSIPCall* leg = OutgoingIdle();
    VkSIPCallProbe::SetCalledAddress(*leg, VkTCL::SAddressParams(called, true));
    leg->VkTCL::SBaseCall::SetCalledAddress(VkTCL::SAddressParams(called, true));
    endpoint->Take();
    VkTCL::SMediaChannelInfoList offer;
    offer.Add(VkTCL::SMediaChannelInfo(Tools::SIpAddress(198, 51, 100, 7, 6000), 6001, VkTCL::CodecType::G711u, 20));
    if (!VkSIPCallProbe::SendInvite(*leg, offer)) return nullptr;
    const auto sent = endpoint->Take();
    return sent.empty() ? nullptr : std::make_unique<sipstack::SipMessage>(sent.back());
  }
  static VkTCL::SAddressParams Caller(const std::wstring& number, bool restricted, const std::wstring& name = L"Bob") {
    VkTCL::SAddressParams a(number, true);
    a.SetName(name);
    a.SetPresRestricted(restricted);
    return a;
  }
};

TEST_F(Addressing, RegisteredDevicesAreAddressedByTheirRegistration) {
  struct Case {
    int type;
    std::string manufacturer;
    VkTCL::SAddressParams calling;
    std::string from, to, identity, privacy, requestUser;
  };
  const std::vector<Case> cases = {
      // A phone hears the caller in the identity headers and is addressed from its own identity.
      {VkTCL::DeviceType::Phone, "", Caller(L"200", true), "sip:100@pbx.example", "sip:100@pbx.example",
       "\"Bob\" <sip:200@pbx.example;user=phone>", "id", "100"},
      {VkTCL::DeviceType::PCClient, "", Caller(L"200", false), "sip:100@pbx.example", "sip:100@pbx.example",
       "\"Bob\" <sip:200@pbx.example;user=phone>", "", "100"},
      // A SIP client has the caller in From.
      {VkTCL::DeviceType::SIPClient, "", Caller(L"200", false), "\"Bob\" <sip:200@pbx.example;user=phone>",
       "sip:100@pbx.example", "", "", "100"},
      {VkTCL::DeviceType::SIPClient, "", Caller(L"200", true), "\"Anonymous\" <sip:anonymous@anonymous.invalid>",
       "sip:100@pbx.example", "", "", "100"},
      {VkTCL::DeviceType::SIPClient, "Thomson", Caller(L"200", false), "\"Bob\" <sip:200@pbx.example;user=phone>",
       "sip:100@pbx.example", "", "", "100"},
      // A gateway gets the called number in To.
      {VkTCL::DeviceType::SIPGateway, "", Caller(L"200", false), "sip:100@pbx.example",
       "sip:0301234@pbx.example;user=phone", "\"Bob\" <sip:200@pbx.example;user=phone>", "", "100"},
      {VkTCL::DeviceType::SIPGateway, "VoiceBlue", Caller(L"200", false), "sip:100@pbx.example",
       "sip:0301234@192.0.2.10;user=phone", "\"Bob\" <sip:200@pbx.example;user=phone>", "", "0301234"},
  };
  for (const Case& c : cases) {
    binding->manufacturer = Tools::ToWideString(c.manufacturer);
    binding->SetContactsForTest({});  // the target is then the device's own address
    auto invite = InviteFor(c.type, c.calling, L"0301234");
    ASSERT_TRUE(invite) << c.type;
    sipstack::NameAddr from = invite->header(sipstack::h_From), to = invite->header(sipstack::h_To);
    from.remove(sipstack::p_tag);
    const auto text = [](const sipstack::NameAddr& a) {
      return a.displayName().empty() ? std::string(a.uri().toData()) : std::string(a.toData());
    };
    EXPECT_EQ(text(from), c.from) << c.type << c.manufacturer;
    EXPECT_EQ(text(to), c.to) << c.type << c.manufacturer;
    EXPECT_EQ(Header(*invite, "P-Preferred-Identity"), c.identity) << c.type;
    EXPECT_EQ(Header(*invite, "Privacy"), c.privacy) << c.type;
    EXPECT_EQ(invite->header(sipstack::h_RequestLine).uri().user(), c.requestUser) << c.type << c.manufacturer;
    EXPECT_EQ(invite->header(sipstack::h_RequestLine).uri().host(), "192.0.2.10");
  }
}

TEST_F(Addressing, SipLinksTakeTheirSettingsAndClipMode) {
  config->hasSettings = true;
  config->settings.proxyHost = L"proxy.example";
  config->settings.sipDomain = L"carrier.example";
  config->settings.linkUserId = L"trunk1";
  struct Case {
    int clipMode, proxyPort;
    VkTCL::SAddressParams calling;
    std::string from, identity, requestUri;
  };
  const std::vector<Case> cases = {
      {4, 5060, Caller(L"200", false), "\"Bob\" <sip:trunk1@carrier.example>", "", "sip:0301234@proxy.example"},
      {1, 5060, Caller(L"200", false), "\"Bob\" <sip:200@carrier.example;user=phone>", "", "sip:0301234@proxy.example"},
      {2, 5070, Caller(L"200", false), "\"200\" <sip:trunk1@carrier.example>", "", "sip:0301234@proxy.example:5070"},
      {3, 5060, Caller(L"200", true), "\"Anonymous\" <sip:trunk1@carrier.example>",
       "\"Bob\" <sip:200@carrier.example;user=phone>", "sip:0301234@proxy.example"},
  };
  for (const Case& c : cases) {
    config->settings.clipMode = c.clipMode;
    config->settings.proxyPort = c.proxyPort;
    auto invite = InviteFor(VkTCL::DeviceType::SIPLink, c.calling, L"0301234");
    ASSERT_TRUE(invite) << c.clipMode;
    sipstack::NameAddr from = invite->header(sipstack::h_From);
    from.remove(sipstack::p_tag);
    EXPECT_EQ(std::string(from.toData()), c.from) << c.clipMode;
    EXPECT_EQ(Header(*invite, "P-Preferred-Identity"), c.identity) << c.clipMode;
    EXPECT_EQ(std::string(invite->header(sipstack::h_RequestLine).uri().toData()), c.requestUri) << c.clipMode;
    EXPECT_EQ(invite->header(sipstack::h_To).uri().getAor(), "0301234@carrier.example");
  }
}

TEST_F(Addressing, APublicLinkCallsSipAddressesAndLooksNumbersUpInEnum) {
  EXPECT_EQ(VkSIPCall::EnumQueryNames({"e164.arpa", "e164.org"}, L"+49 (30) 12"),
            (std::vector<std::string>{"2.1.0.3.9.4.e164.arpa", "2.1.0.3.9.4.e164.org"}));
  auto invite = InviteFor(VkTCL::DeviceType::SIPLinkPub, Caller(L"200", false), L"sip:bob@example.org");
  ASSERT_TRUE(invite);
  EXPECT_EQ(std::string(invite->header(sipstack::h_RequestLine).uri().toData()), "sip:bob@example.org");
  EXPECT_EQ(invite->header(sipstack::h_From).uri().user(), "200");
  EXPECT_EQ(invite->header(sipstack::h_From).uri().host(), "127.0.0.1");
  // A number without digits needs no query: the call ends unreachable at once.
  Hub()->Take();
  Trace().Clear();
  EXPECT_FALSE(InviteFor(VkTCL::DeviceType::SIPLinkPub, Caller(L"200", false), L"+()"));
  EXPECT_TRUE(Trace().Contains("() no digits in called party number:+()"));
  EXPECT_FALSE(Trace().Contains("Query DNS ENUM name"));
  const auto log = Hub()->Take();
  EXPECT_NE(std::find(log.begin(), log.end(), "Disconnect ResultUnreachable"), log.end());
}

}  // namespace
