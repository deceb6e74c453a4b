// The endpoint's message-summary, dialog-info, resource-list and presence bodies: what goes in
// for each user status, what comes out of received NOTIFYs and SUBSCRIBEs, and the
// multipart/related presence lists in both directions.
#include <gtest/gtest.h>

#include <regex>

#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPResourceUserData.h"
#include "sipstack/DialogInfo.h"
#include "sipstack/MessageWaitingContents.h"
#include "sipstack/MultipartMixedContents.h"
#include "sipstack/Pidf.h"
#include "sipstack/ResourceList.h"
#include "sipstack/Rlmi.h"
#include "sipstack/SipMessage.h"
#include "sipstack/XPidf.h"

using namespace VkSIP;
using sipstack::Data;
using sipstack::SipMessage;
using Status = std::pair<uint32_t, int32_t>;

namespace {

// A received request of `method` with `headers` and a body of `type` (none when empty).
SipMessage Received(const std::string& method, const std::string& type, const std::string& body,
                    const std::string& headers = "", long contentLength = -1) {
  // The tests lean on these values: the From tag ft1 comes back as the dialog or tuple id, and the
  // watcher address as the entity. Whole header lines belong in `headers`, each ending in CRLF,
  // because the next header is appended straight after them.
  std::string text = method + " sip:watcher@example.com SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK776asdhds\r\n"
                              "From: <sip:server@example.com>;tag=ft1\r\n"
                              "To: <sip:watcher@example.com>\r\n"
                              "Call-ID: c1@example.com\r\n"
                              "CSeq: 1 " + method + "\r\n" + headers;
  // An empty type leaves out the Content-Type line only; Content-Length and the blank line that
  // ends the headers are still written.
  if (!type.empty()) text += "Content-Type: " + type + "\r\n";
  // A negative contentLength stands for the real size of the body. An explicit value is written as
  // it is, so passing 0 with a full body announces a length that does not match the bytes that
  // follow.
  text += "Content-Length: " + std::to_string(contentLength < 0 ? long(body.size()) : contentLength) + "\r\n\r\n" + body;
  return SipMessage::parse(text);
}

// What a peer receives when the endpoint's body goes out in a NOTIFY.
SipMessage OverTheWire(const sipstack::Contents& body) {
  // The body is encoded to text and parsed again, so the getters under test work on a parsed
  // message and not on the object that the endpoint filled.
  SipMessage m;
  m.makeRequest(sipstack::NOTIFY, sipstack::Uri("sip:watcher@example.com"));
  m.addHeader("Via", "SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1");
  m.addHeader("From", "<sip:server@example.com>;tag=1");
  m.addHeader("To", "<sip:watcher@example.com>;tag=2");
  m.addHeader("Call-ID", "c@h");
  m.addHeader("CSeq", "2 NOTIFY");
  m.setContents(&body);
  return SipMessage::parse(m.encode());
}

// The instance id is derived from the user id, so id 3 gives "i3", and the list test can tell it
// from a tuple id. The user part of the address also serves as the resource name.
ResourceUserData User(int id, int status, const std::string& user, const std::string& cid) {
  ResourceUserData d;
  d.UserId = id;
  d.Status = status;
  d.Resource.uri = sipstack::Uri("sip:" + user + "@example.com");
  d.Resource.name = user;
  // The cid is stored bare, without angle brackets; those appear only in the Content-ID header of
  // the matching part.
  d.Resource.instance = {"i" + std::to_string(id), "active", cid};
  return d;
}

// GoogleTest constructs the fixture anew for each test, so an endpoint never carries state from
// one test into the next.
class BodiesTest : public ::testing::Test {
protected:
  VkSIPEndpoint ep;
};

}  // namespace

TEST_F(BodiesTest, MessageSummaryBuiltAndRead) {
  // The count is written twice, as new and as old messages: 3 gives "3/3". With 0 the flag turns
  // to "no" and the Voice-Message line is left out altogether.
  struct Case {
    unsigned count;
    const char* text;
  } cases[] = {
      {0, "Messages-Waiting: no\r\nMessage-Account: sip:alice@vm.example.com\r\n"},
      {2, "Messages-Waiting: yes\r\nMessage-Account: sip:alice@vm.example.com\r\nVoice-Message: 2/2\r\n"},
      {3, "Messages-Waiting: yes\r\nMessage-Account: sip:alice@vm.example.com\r\nVoice-Message: 3/3\r\n"},
  };
  for (const Case& c : cases) {
    sipstack::MessageWaitingContents body;
    EXPECT_TRUE(ep.SetMWIContent(c.count, sipstack::Uri("sip:alice@vm.example.com"), body));
    // The whole text is compared, so the order of the lines, the spacing and the final CRLF are
    // all fixed by this check.
    EXPECT_EQ(body.getBodyData(), c.text) << c.count;
  }

  // RFC 3842, section 6.
  const std::string rfc =
      "Messages-Waiting: yes\r\nMessage-Account: sip:alice@vmail.example.com\r\nVoice-Message: 2/8 (0/2)\r\n";
  sipstack::MessageWaitingContents got;
  ASSERT_TRUE(ep.GetMWIContent(Received("NOTIFY", "application/simple-message-summary", rfc), got));
  EXPECT_TRUE(got.hasMessages());
  EXPECT_EQ(got.account().getAor(), "alice@vmail.example.com");
  const auto& voice = got.header(sipstack::MessageWaitingContents::Voice);
  EXPECT_EQ(voice.newCount, 2u);
  EXPECT_EQ(voice.oldCount, 8u);
  // The urgent pair counts as present because the parentheses are there, even though its first
  // number is 0: "(0/2)" means no new and two old urgent messages.
  EXPECT_TRUE(voice.hasUrgent);
  EXPECT_EQ(voice.urgentOldCount, 2u);

  // Refusals: wrong type, Content-Length 0 with the right type, no flag, no body class.
  sipstack::MessageWaitingContents none;
  // This is the same text that was accepted above, so only the content type can cause the refusal.
  EXPECT_FALSE(ep.GetMWIContent(Received("NOTIFY", "application/pidf+xml", rfc), none));
  EXPECT_FALSE(ep.GetMWIContent(Received("NOTIFY", "application/simple-message-summary", ""), none));
  // The Voice-Message line is well formed, but without a Messages-Waiting line the body is
  // refused.
  EXPECT_FALSE(ep.GetMWIContent(
      Received("NOTIFY", "application/simple-message-summary", "Voice-Message: 1/0\r\n"), none));
}

TEST_F(BodiesTest, DialogInfoFollowsTheUserStatus) {
  // Statuses 3 and 5 both give "confirmed" and 4 gives "early". The others, including the unknown
  // 9, still make a valid document and return true; it just holds no dialog.
  struct Case {
    int status;
    const char* state;  // null: no dialog
  } cases[] = {{0, nullptr}, {1, nullptr}, {2, nullptr}, {3, "confirmed"}, {4, "early"}, {5, "confirmed"}, {9, nullptr}};
  for (const Case& c : cases) {
    sipstack::DialogInfo body;
    // Status pairs the user id with the status, so 7 is the user here. The version is the largest
    // 32-bit unsigned value, which would come out as a negative number if it passed through a
    // signed 32-bit type.
    ASSERT_TRUE(ep.CreateDialogContent(body, sipstack::Uri("sip:bob@example.com"), "d1", Status(7, c.status), nullptr,
                                       4294967295u));
    EXPECT_EQ(body.version(), "4294967295");
    EXPECT_EQ(body.state(), "full");
    EXPECT_EQ(body.entity().getAor(), "bob@example.com");
    // This has to be an ASSERT: the block below indexes dialogs()[0], which is undefined on an
    // empty list.
    ASSERT_EQ(body.numDialogs(), c.state ? 1u : 0u) << c.status;
    if (c.state) {
      EXPECT_EQ(body.dialogs()[0].state, c.state);
      EXPECT_EQ(body.dialogs()[0].id, "d1");
    }
  }

  // An empty dialog id asks the endpoint to make one: eight lowercase hex digits, different for
  // each call even when all other arguments are equal.
  sipstack::DialogInfo one, two, tagged;
  ep.CreateDialogContent(one, sipstack::Uri("sip:bob@example.com"), "", Status(7, 3), nullptr, 0);
  ep.CreateDialogContent(two, sipstack::Uri("sip:bob@example.com"), "", Status(7, 3), nullptr, 0);
  EXPECT_TRUE(std::regex_match(one.dialogs()[0].id, std::regex("[0-9a-f]{8}")));
  EXPECT_NE(one.dialogs()[0].id, two.dialogs()[0].id);
  // The search text also pins the indentation, the CRLF line ends and the state element directly
  // following the dialog tag.
  EXPECT_NE(one.getBodyData().find("  <dialog id=\"" + one.dialogs()[0].id + "\">\r\n    <state>confirmed</state>\r\n"),
            std::string::npos);

  // This overload takes a request in place of an address and an id, and the dialog id is then the
  // request's From tag.
  ep.CreateDialogContent(tagged, Received("SUBSCRIBE", "", ""), Status(7, 4), nullptr, 1);
  EXPECT_EQ(tagged.entity().getAor(), "watcher@example.com");
  EXPECT_EQ(tagged.dialogs().at(0).id, "ft1");

  sipstack::DialogInfo got;
  ASSERT_TRUE(ep.GetDialogContent(OverTheWire(tagged), got));
  Data state;
  EXPECT_TRUE(got.GetFirstDialogState(&state));
  EXPECT_EQ(state, "early");
}

TEST_F(BodiesTest, ResourceListBuiltFromAddressesOfRecord) {
  sipstack::ResourceList body;
  // Characters that may not stand in a SIP user part are percent-encoded from their UTF-8 bytes: a
  // space becomes %20, and U+00F6, the bytes C3 B6, becomes %C3%B6. The number of each pair is
  // written as the entry's userid.
  ASSERT_TRUE(ep.CreateResourceListCont(body, {{L"alice smith@example.com", 12}, {L"b\u00f6b@example.com", 13}}));
  ASSERT_EQ(body.numEntries(), 2u);
  EXPECT_EQ(body.entries()[0].uri.user(), "alice%20smith");
  EXPECT_EQ(body.entries()[0].userid, "12");
  EXPECT_EQ(body.entries()[1].uri.user(), "b%C3%B6b");

  sipstack::ResourceList got;
  ASSERT_TRUE(ep.GetResourceListContent(OverTheWire(body), got));
  ASSERT_EQ(got.numEntries(), 2u);
  EXPECT_EQ(got.entries()[1].userid, "13");

  // An address needs exactly one '@'. The entry before the bad one stays in the body, so after a
  // false result the caller must not take the list as empty or complete.
  for (const wchar_t* bad : {L"no-at-sign", L"a@b@c"}) {
    sipstack::ResourceList partial;
    EXPECT_FALSE(ep.CreateResourceListCont(partial, {{L"ok@example.com", 1}, {bad, 2}}));
    EXPECT_EQ(partial.numEntries(), 1u);
  }
  // A body that is not XML, or holds an invalid URI, is no resource list.
  EXPECT_FALSE(ep.GetResourceListContent(Received("SUBSCRIBE", "application/resource-lists+xml", "<resource-lists"), got));
  // The XML is well formed here, so the refusal comes from the uri value alone.
  EXPECT_FALSE(ep.GetResourceListContent(
      Received("SUBSCRIBE", "application/resource-lists+xml",
               "<resource-lists><list><entry uri=\"not a uri\"/></list></resource-lists>"),
      got));
}

TEST_F(BodiesTest, StatusMappingsBothWays) {
  // Values outside 0 to 5 give false and empty strings. Status 5 has no PIDF name but still counts
  // as open, and in XPIDF it looks the same as 3 and 4. Likewise 0 and 1 share "closed", so XPIDF
  // cannot carry the difference.
  struct Case {
    int status;
    bool basic;
    const char* userstatus;
    const char* xstatus;
    const char* substatus;
  } cases[] = {
      {0, false, "Unavailable", "closed", "offline"}, {1, false, "Logged off", "closed", "offline"},
      {2, true, "Logged on", "open", "online"},       {3, true, "Active", "inuse", "busy"},
      {4, true, "Alerting", "inuse", "busy"},         {5, true, "", "inuse", "busy"},
      {6, false, "", "", ""},                         {-1, false, "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VkSIPEndpoint::PidfBasicForStatus(c.status), c.basic) << c.status;
    EXPECT_EQ(VkSIPEndpoint::PidfUserStatusForStatus(c.status), c.userstatus) << c.status;
    EXPECT_EQ(VkSIPEndpoint::XPidfStatusForStatus(c.status), c.xstatus) << c.status;
    EXPECT_EQ(VkSIPEndpoint::XPidfSubstatusForStatus(c.status), c.substatus) << c.status;
  }

  // Received: the names exactly (so "logged on" is 0 and "Unavailable" is 0), basic without a
  // name, XPIDF status without case ("inactive" reads as logged on).
  struct Back {
    const char* userstatus;
    // Where a known name is present it decides alone: "Logged on" gives 2 although basic is
    // closed, and "Logged off" gives 1 although it is open.
    bool has;
    bool open;
    int status;
  } back[] = {{"Logged on", true, false, 2}, {"Logged off", true, true, 1}, {"Active", true, false, 3},
              {"Alerting", true, false, 4},  {"logged on", true, true, 0},  {"Unavailable", true, true, 0},
              {"", false, true, 2},          {"", false, false, 1}};
  // The call takes `open` before `has`, the reverse of the table's order. Both are bool, so
  // swapping them would compile without a warning.
  for (const Back& b : back)
    EXPECT_EQ(VkSIPEndpoint::StatusFromPidfTuple(b.userstatus, b.open, b.has), b.status) << b.userstatus;
  // "busy" is a substatus word, so in the place of a status it is unknown and gives 0.
  const std::pair<const char*, int> xback[] = {{"open", 2}, {"INUSE", 3}, {"inactive", 2}, {"Closed", 1}, {"busy", 0}};
  for (auto& [text, status] : xback) EXPECT_EQ(VkSIPEndpoint::StatusFromXPidfStatus(text), status) << text;
}

TEST_F(BodiesTest, PresenceDocumentsForOneUser) {
  sipstack::Pidf pidf;
  // Both calls fill the same document: each adds its own tuple, while the entity is a single value
  // that the second call replaces.
  ASSERT_TRUE(ep.CreatePidfContent(pidf, Received("SUBSCRIBE", "", ""), Status(42, 5)));
  ASSERT_TRUE(ep.CreatePidfContent(pidf, sipstack::Uri("sip:bob@example.com:5070"), "", Status(43, 2)));
  EXPECT_EQ(pidf.entity().scheme(), "pres");
  EXPECT_EQ(pidf.entity().getAor(), "bob@example.com:5070");  // the last call sets it
  ASSERT_EQ(pidf.numTuples(), 2u);
  const auto& first = pidf.tuples()[0];
  EXPECT_EQ(first.id, "ft1");
  EXPECT_TRUE(first.status);
  EXPECT_EQ(first.userstatus, "");
  EXPECT_EQ(first.userid, "42");
  EXPECT_EQ(first.contact, "sip:watcher@example.com");
  EXPECT_FLOAT_EQ(first.contactPriority, 0.5f);
  EXPECT_TRUE(std::regex_match(first.timestamp, std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z")))
      << first.timestamp;
  // The second call passed an empty id, so its tuple gets a generated one, in the same form as a
  // generated dialog id.
  EXPECT_TRUE(std::regex_match(pidf.tuples()[1].id, std::regex("[0-9a-f]{8}")));

  // Without a To header: no entity, no contact.
  sipstack::Pidf anonymous;
  SipMessage noTo = Received("SUBSCRIBE", "", "");
  noTo.remove(sipstack::h_To);
  ep.CreatePidfContent(anonymous, noTo, Status(1, 2));
  EXPECT_TRUE(anonymous.entity().empty());
  EXPECT_EQ(anonymous.tuples().at(0).contact, "");
  // The entity attribute is still written when there is no address, only with an empty value.
  EXPECT_NE(anonymous.getBodyData().find("entity=\"\""), std::string::npos);

  sipstack::XPidf xpidf;
  ASSERT_TRUE(ep.CreateXPidfContent(xpidf, sipstack::Uri("sip:carol@example.com"), "atom1", Status(9, 4)));
  const auto& address = xpidf.atoms().at(0).addresses.at(0);
  EXPECT_EQ(xpidf.atoms()[0].id, "atom1");
  EXPECT_EQ(address.status, "inuse");
  EXPECT_EQ(address.substatus, "busy");
  EXPECT_NE(xpidf.getBodyData().find("<address uri=\"sip:carol@example.com\" priority=\"0.5\">"), std::string::npos);

  sipstack::Pidf gotPidf;
  sipstack::XPidf gotXPidf;
  ASSERT_TRUE(ep.GetPidfContent(OverTheWire(pidf), gotPidf));
  EXPECT_EQ(gotPidf.numTuples(), 2u);
  ASSERT_TRUE(ep.GetXPidfContent(OverTheWire(xpidf), gotXPidf));
  EXPECT_EQ(gotXPidf.atoms().at(0).addresses.at(0).substatus, "busy");
  EXPECT_FALSE(ep.GetPidfContent(OverTheWire(xpidf), gotPidf));
  // The type and the text are right, but the announced length is 0, so there is no body to read.
  // The empty headers argument is there only to reach contentLength.
  EXPECT_FALSE(ep.GetPidfContent(Received("NOTIFY", "application/pidf+xml", pidf.getBodyData(), "", 0), gotPidf));
}

TEST_F(BodiesTest, PresenceListOfThreeUsersGivesFourPartsAndReadsBack) {
  ResourceUserDataMap users;
  // The insertion order is neither alphabetical nor by user id, so the checks below show that the
  // map and the bodies made from it keep the order of insertion.
  users.insert(L"carol", User(3, 3, "carol", "c3@example.com"));
  users.insert(L"alice", User(1, 2, "alice", "c1@example.com"));
  users.insert(L"bob", User(2, 0, "bob", "c2@example.com"));

  for (bool xml : {false, true}) {
    sipstack::MultipartRelatedContents body;
    const sipstack::Uri list("sip:buddies@example.com");
    ASSERT_TRUE(xml ? ep.CreateXPidfMultRelCont(body, users, list, 4294967295u, false)
                    : ep.CreatePidfMultiRelCont(body, users, list, 4294967295u, false));
    const auto& parts = std::as_const(body).parts();
    ASSERT_EQ(parts.size(), 4u);
    // The RLMI part comes first, so the presence part of resource i is found at index i + 1.
    auto* rlmi = dynamic_cast<const sipstack::Rlmi*>(parts[0].get());
    ASSERT_NE(rlmi, nullptr);
    EXPECT_EQ(rlmi->version(), "4294967295");
    // The last argument of the create call is written as fullState.
    EXPECT_EQ(rlmi->fullState(), "false");
    EXPECT_FALSE(rlmi->exists(sipstack::h_ContentID));
    const char* order[] = {"carol", "alice", "bob"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(rlmi->resources()[i].uri.user(), order[i]);
      EXPECT_EQ(parts[i + 1]->header(sipstack::h_ContentID).value(), "<" + std::string(rlmi->resources()[i].instance.cid) + ">");
      EXPECT_EQ(parts[i + 1]->header(sipstack::h_ContentTransferEncoding).value(), "binary");
    }
    if (!xml) {
      auto* carol = dynamic_cast<const sipstack::Pidf*>(parts[1].get());
      ASSERT_NE(carol, nullptr);
      EXPECT_EQ(carol->entity().getAor(), "carol@example.com");
      EXPECT_EQ(carol->tuples().at(0).userstatus, "Active");
      EXPECT_NE(carol->tuples().at(0).id, "i3");  // a fresh tuple id, never the instance id
    }

    // The same body as a watcher receives it fills the map.
    ResourceUserDataMap got;
    // Bob is already known, with status 4 and another cid. Reading the list must overwrite his
    // status and leave his place and resource alone, while carol and alice are added as new
    // entries.
    got.insert(L"bob", User(2, 4, "bob", "old"));
    ASSERT_TRUE(ep.GetMultipartRelContent(OverTheWire(body), got)) << xml;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.begin()->first, L"bob");  // an update keeps its place and its resource
    EXPECT_EQ(got.find(L"bob")->Status, xml ? 1 : 0);  // XPIDF "closed" cannot tell unavailable from logged off
    EXPECT_EQ(got.find(L"bob")->Resource.instance.cid, "old");
    EXPECT_EQ(got.find(L"carol")->Status, 3);
    EXPECT_EQ(got.find(L"alice")->Status, 2);
    EXPECT_EQ(got.find(L"alice")->UserId, xml ? 0 : 1);  // XPIDF carries no user id
    EXPECT_EQ(got.find(L"carol")->Resource.name, "carol");
  }

  sipstack::MultipartRelatedContents single;
  // A user with id 0 is refused, and so is an empty map below. Neither call may leave a part
  // behind: the same body is filled afterwards and must then hold exactly two parts, the RLMI and
  // eve's presence.
  EXPECT_FALSE(ep.CreatePidfMultiRelCont(single, User(0, 2, "x", "c"), sipstack::Uri("sip:l@h"), 1, true));
  EXPECT_TRUE(std::as_const(single).parts().empty());
  EXPECT_FALSE(ep.CreateXPidfMultRelCont(single, ResourceUserDataMap(), sipstack::Uri("sip:l@h"), 1, true));
  ASSERT_TRUE(ep.CreatePidfMultiRelCont(single, User(5, 4, "eve", "c5"), sipstack::Uri("sip:l@h"), 1, true));
  EXPECT_EQ(std::as_const(single).parts().size(), 2u);
}

TEST_F(BodiesTest, ReceivedPresenceListsThatAreRefusedOrPartlyUsed) {
  // Of the three resources only ann can be used: the second address has no user part, and no body
  // part carries dan's cid.
  const std::string rlmi =
      "<list xmlns=\"urn:ietf:params:xml:ns:rlmi\" uri=\"sip:l@h\" version=\"1\" fullState=\"true\">"
      "<resource uri=\"sip:ann@h\"><instance id=\"1\" state=\"active\" cid=\"a@h\"/></resource>"
      "<resource uri=\"sip:h\"><instance id=\"2\" state=\"active\" cid=\"b@h\"/></resource>"
      "<resource uri=\"sip:dan@h\"><instance id=\"3\" state=\"active\" cid=\"none@h\"/></resource></list>";
  // Without a name, "closed" reads as status 1, whereas "inuse" in the XPIDF text reads as 3. The
  // status found for ann therefore tells which of the two parts was used.
  const std::string pidf =
      "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"pres:ann@h\"><tuple id=\"t\"><status>"
      "<basic>closed</basic></status></tuple></presence>";
  const std::string xpidf =
      "<!DOCTYPE presence><presence><atom atomid=\"x\"><address uri=\"sip:ann@h\"><status status=\"inuse\"/>"
      "</address></atom></presence>";
  // The cid is written exactly as given, so a test can send it with or without angle brackets. The
  // good body does both, and the bare form must match too.
  auto part = [](const char* type, const std::string& cid, const std::string& text) {
    return "--B\r\nContent-Type: " + std::string(type) + "\r\n" + (cid.empty() ? "" : "Content-ID: " + cid + "\r\n") +
           "\r\n" + text + "\r\n";
  };
  // No resource refers to this part, and its type is not a presence format; it must not disturb
  // the reading of the others.
  const std::string dialog = "<dialog-info version=\"1\" state=\"full\" entity=\"sip:ann@h\"/>";
  const std::string good = part("application/rlmi+xml", "", rlmi) + part("application/dialog-info+xml", "<d@h>", dialog) +
                           part("application/xpidf+xml", "<a@h>", xpidf) + part("application/pidf+xml", "a@h", pidf) +
                           "--B--\r\n";
  ResourceUserDataMap users;
  ASSERT_TRUE(ep.GetMultipartRelContent(Received("NOTIFY", "multipart/related;boundary=B", good), users));
  ASSERT_EQ(users.size(), 1u);  // the empty user and the unmatched cid are passed over
  EXPECT_EQ(users.find(L"ann")->Status, 1);  // the PIDF part wins over the XPIDF one

  // Each entry pairs a content type with a body. The broken XML keeps the first 60 characters of
  // the list, which end inside its opening tag, in the middle of the version attribute's name.
  const std::string cases[][2] = {
      {"multipart/related;boundary=B", part("application/rlmi+xml", "", rlmi) + part("application/rlmi+xml", "", rlmi) +
                                           "--B--\r\n"},                                     // two RLMI parts
      {"multipart/related;boundary=B", part("application/pidf+xml", "<a@h>", pidf) + "--B--\r\n"},  // no RLMI
      {"multipart/related;boundary=B", part("application/rlmi+xml", "", rlmi)},                    // no closing boundary
      {"multipart/related", good},                                                                  // no boundary
      {"multipart/related;boundary=B", part("application/rlmi+xml", "", rlmi.substr(0, 60)) + "--B--\r\n"},  // broken XML
      {"multipart/mixed;boundary=B", good},                                                          // wrong type
  };
  for (const auto& c : cases) {
    ResourceUserDataMap none;
    EXPECT_FALSE(ep.GetMultipartRelContent(Received("NOTIFY", c[0], c[1]), none)) << c[0] << "\n" << c[1];
    // A refused body must leave the caller's map untouched, even in the last case, where the parts
    // themselves are good and only the outer type is wrong.
    EXPECT_TRUE(none.empty());
  }
}
