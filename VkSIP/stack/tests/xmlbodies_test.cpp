// The XML bodies of SUBSCRIBE and NOTIFY: exact encodings, the RFC example documents, namespace
// prefixes, escaping, and hostile documents (DTDs, entities, size, broken text).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "sipstack/BaseException.h"
#include "sipstack/DialogInfo.h"
#include "sipstack/MultipartMixedContents.h"
#include "sipstack/Pidf.h"
#include "sipstack/ResourceList.h"
#include "sipstack/Rlmi.h"
#include "sipstack/XPidf.h"

using namespace sipstack;

namespace {

// The expected encodings are built from this constant, while the prefix cases and the hand-written
// presence document below spell the same URI out. A change of the namespace has to be made in
// those literals too.
const char* const kNs = "http://schemas.tarvo.net/presence/";

// Writes a body from its fields by calling encodeParsed directly, so it works for bodies filled in
// by code as well as for ones that were parsed. The text is collected in a fresh string, so a
// comparison with it covers the whole output.
template <class T>
std::string encoded(const T& body) {
  std::string out;
  body.encodeParsed(out);
  return out;
}

// A received body of class T, parsed now.
template <class T>
T received(const std::string& text) {
  // Construction just takes the text and the content type and does not parse: the hostile tests
  // rely on that by constructing outside EXPECT_THROW.
  T body{Data(text), T::getStaticType()};
  // Forces the parse here, so a ParseException leaves this helper and fails the calling test at
  // once instead of surfacing at some later accessor.
  body.checkParsed();
  return body;
}

// RFC 3863, section 6 (the example presence document).
const char* const kRfc3863 =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"\n"
    "    xmlns:im=\"urn:ietf:params:xml:ns:pidf:im\"\n"
    "    xmlns:myex=\"http://id.example.com/presence/\"\n"
    "    entity=\"pres:someone@example.com\">\n"
    "  <tuple id=\"bs35r9\">\n"
    "    <status>\n"
    "      <basic>open</basic>\n"
    "      <im:im>busy</im:im>\n"
    "      <myex:location>home</myex:location>\n"
    "    </status>\n"
    "    <contact priority=\"0.8\">im:someone@mobilecarrier.net</contact>\n"
    "    <note xml:lang=\"en\">Don't Disturb Please!</note>\n"
    "    <note xml:lang=\"fr\">Ne derangez pas, s'il vous plait</note>\n"
    "    <timestamp>2001-10-27T16:49:29Z</timestamp>\n"
    "  </tuple>\n"
    "  <tuple id=\"eg92n8\">\n"
    "    <status>\n"
    "      <basic>open</basic>\n"
    "    </status>\n"
    "    <contact priority=\"1.0\">mailto:someone@example.com</contact>\n"
    "  </tuple>\n"
    "  <note>I'll be in Tokyo next week</note>\n"
    "</presence>\n";

// RFC 4826, section 3.3.
const char* const kRfc4826 =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"\n"
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
    " <list name=\"friends\">\n"
    "  <entry uri=\"sip:bill@example.com\">\n"
    "   <display-name>Bill Doe</display-name>\n"
    "  </entry>\n"
    "  <entry-ref ref=\"resource-lists/users/sip:bill@example.com/index/~~/resource-lists/list%5b@name=%22list1%22%5d/"
    "entry%5b@uri=%22sip:petri@example.com%22%5d\"/>\n"
    "  <list name=\"close-friends\">\n"
    "   <display-name>Close Friends</display-name>\n"
    "   <entry uri=\"sip:joe@example.com\">\n"
    "    <display-name>Joe Smith</display-name>\n"
    "   </entry>\n"
    "   <entry uri=\"sip:nancy@example.com\">\n"
    "    <display-name>Nancy Gross</display-name>\n"
    "   </entry>\n"
    "   <external anchor=\"http://xcap.example.org/resource-lists/users/sip:a@example.org/index/~~/resource-lists/"
    "list%5b@name=%22mkting%22%5d\">\n"
    "     <display-name>Marketing</display-name>\n"
    "    </external>\n"
    "  </list>\n"
    "  <entry uri=\"sip:alice@example.com\"/>\n"
    " </list>\n"
    "</resource-lists>\n";

// RFC 4662, section 6.5 (the first NOTIFY body of the example flow, CR LF line ends).
std::string Rfc4662Body() {
  // One array element is one line of the message. The two dashes before the boundary mark a
  // delimiter and the two more after the last one close the multipart; the boundary parameter set
  // in the test has neither.
  const char* lines[] = {
      "--50UBfW7LSCVLtggUPe5z",
      "Content-Transfer-Encoding: binary",
      "Content-ID: <nXYxAE@pres.vancouver.example.com>",
      "Content-Type: application/rlmi+xml;charset=\"UTF-8\"",
      "",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
      "<list xmlns=\"urn:ietf:params:xml:ns:rlmi\"",
      "      uri=\"sip:adam-friends@pres.vancouver.example.com\"",
      "      version=\"1\" fullState=\"true\">",
      "  <name xml:lang=\"en\">Buddy List at COM</name>",
      "  <name xml:lang=\"de\">Liste der Freunde an COM</name>",
      "  <resource uri=\"sip:bob@vancouver.example.com\">",
      "    <name>Bob Smith</name>",
      "    <instance id=\"juwigmtboe\" state=\"active\"",
      "              cid=\"bUZBsM@pres.vancouver.example.com\"/>",
      "  </resource>",
      "  <resource uri=\"sip:dave@vancouver.example.com\">",
      "    <name>Dave Jones</name>",
      "    <instance id=\"hqzsuxtfyq\" state=\"active\"",
      "              cid=\"ZvSvkz@pres.vancouver.example.com\"/>",
      "  </resource>",
      "  <resource uri=\"sip:ed@dallas.example.net\">",
      "    <name>Ed at NET</name>",
      "  </resource>",
      "  <resource uri=\"sip:adam-friends@stockholm.example.org\">",
      "    <name xml:lang=\"en\">My Friends at ORG</name>",
      "    <name xml:lang=\"de\">Meine Freunde an ORG</name>",
      "  </resource>",
      "</list>",
      "",
      "--50UBfW7LSCVLtggUPe5z",
      "Content-Transfer-Encoding: binary",
      "Content-ID: <bUZBsM@pres.vancouver.example.com>",
      "Content-Type: application/pidf+xml;charset=\"UTF-8\"",
      "",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
      "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"",
      "    entity=\"sip:bob@vancouver.example.com\">",
      "  <tuple id=\"sg89ae\">",
      "    <status>",
      "      <basic>open</basic>",
      "    </status>",
      "    <contact priority=\"1.0\">sip:bob@vancouver.example.com</contact>",
      "  </tuple>",
      "</presence>",
      "",
      "--50UBfW7LSCVLtggUPe5z",
      "Content-Transfer-Encoding: binary",
      "Content-ID: <ZvSvkz@pres.vancouver.example.com>",
      "Content-Type: application/pidf+xml;charset=\"UTF-8\"",
      "",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
      "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"",
      "    entity=\"sip:dave@vancouver.example.com\">",
      "  <tuple id=\"slie74\">",
      "    <status>",
      "      <basic>closed</basic>",
      "    </status>",
      "  </tuple>",
      "</presence>",
      "",
      "--50UBfW7LSCVLtggUPe5z--",
  };
  std::string body;
  // MIME headers and delimiter lines end in CR LF, so the line end is added in one place here,
  // unlike the other example documents, whose literals carry a bare LF.
  for (const char* l : lines) body += std::string(l) + "\r\n";
  return body;
}

// RFC 4235, section 4.2 (the second example document).
const char* const kRfc4235 =
    "<?xml version=\"1.0\"?>\n"
    "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\"\n"
    "             version=\"1\"\n"
    "             state=\"full\"\n"
    "             entity=\"sip:alice@example.com\">\n"
    "  <dialog id=\"as7d900as8\" call-id=\"a84b4c76e66710\"\n"
    "          local-tag=\"1928301774\" remote-tag=\"456887766\"\n"
    "          direction=\"initiator\">\n"
    "    <state>confirmed</state>\n"
    "    <duration>274</duration>\n"
    "    <local>\n"
    "      <identity display=\"Alice\">sip:alice@example.com</identity>\n"
    "      <target uri=\"sip:alice@pc33.example.com\">\n"
    "        <param pname=\"+sip.rendering\" pval=\"yes\"/>\n"
    "      </target>\n"
    "    </local>\n"
    "    <remote>\n"
    "      <identity display=\"Bob\">sip:bob@example.org</identity>\n"
    "      <target uri=\"sip:bobster@phone21.example.org\"/>\n"
    "    </remote>\n"
    "  </dialog>\n"
    "</dialog-info>\n";

}  // namespace

// The same string serves as the expected output and as the input to read back, so writer and
// reader are held to one layout. A layout change has to keep both halves passing.
TEST(ResourceListBody, EncodesTheLayoutAndReadsItBack) {
  ResourceList list;
  list.entries().push_back({Uri("sip:alice@example.com"), "17"});
  // With no user id the attribute is left out entirely rather than written with an empty value,
  // and it reads back as an empty userid. The explicit port checks that the URI is written and
  // parsed whole, not just its user and host.
  list.entries().push_back({Uri("sip:bob@example.com:5070"), ""});
  // The leading std::string makes the joins with kNs string additions; two character pointers
  // could not be added.
  const std::string expected = std::string(
                                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                   "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"\r\n"
                                   "                xmlns:tarvo=\"") +
                               kNs +
                               "\"\r\n"
                               "                xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\r\n"
                               "  <list>\r\n"
                               "    <entry uri=\"sip:alice@example.com\" tarvo:userid=\"17\" />\r\n"
                               "    <entry uri=\"sip:bob@example.com:5070\" />\r\n"
                               "  </list>\r\n"
                               "</resource-lists>\r\n";
  EXPECT_EQ(encoded(list), expected);
  // For a body built in code, the public accessor has to give exactly the text that encodeParsed
  // writes.
  EXPECT_EQ(list.getBodyData(), expected);

  auto back = received<ResourceList>(expected);
  ASSERT_EQ(back.numEntries(), 2u);
  EXPECT_EQ(back.entries()[0].uri.getAor(), "alice@example.com");
  EXPECT_EQ(back.entries()[0].userid, "17");
  EXPECT_EQ(back.entries()[1].uri.port(), 5070);
  EXPECT_EQ(back.entries()[1].userid, "");
}

TEST(ResourceListBody, ReadsRfc4826AndUserIdsUnderAnyDeclaredPrefix) {
  // Bill and Alice are direct entries of the outer list, with an entry-ref and a nested list
  // between them. Joe and Nancy sit in the nested list, so Alice is at index 1, not 3.
  auto rfc = received<ResourceList>(kRfc4826);
  // Entries of nested lists, entry-refs and externals are not ours.
  ASSERT_EQ(rfc.numEntries(), 2u);
  EXPECT_EQ(rfc.entries()[0].uri.getAor(), "bill@example.com");
  EXPECT_EQ(rfc.entries()[1].uri.getAor(), "alice@example.com");

  // The declaration goes into the root element and the attribute name onto the entry, whose value
  // is 42 in every case. The expected text is therefore 42 when the prefix resolves to the right
  // namespace and empty when it does not. The first case shows that the prefix x is as good as
  // tarvo: the namespace decides, not the spelling.
  struct Case {
    const char* declaration;
    const char* attribute;
    const char* expected;
  } cases[] = {
      {" xmlns:x=\"http://schemas.tarvo.net/presence/\"", "x:userid", "42"},
      {" xmlns:tarvo=\"http://schemas.tarvo.net/presence/\"", "tarvo:userid", "42"},
      {"", "tarvo:userid", ""},                                       // not declared: not read
      {" xmlns:tarvo=\"http://other.example/presence/\"", "tarvo:userid", ""},  // another namespace
  };
  for (const Case& c : cases) {
    std::string text = std::string("<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"") + c.declaration +
                       "><list><entry uri=\"sip:u@h\" " + c.attribute + "=\"42\"/></list></resource-lists>";
    auto list = received<ResourceList>(text);
    // An attribute that is not recognised must not cost the entry itself. ASSERT leaves the test
    // at the first failure, so the message carries the declaration to tell which case it was.
    ASSERT_EQ(list.numEntries(), 1u) << c.declaration;
    EXPECT_EQ(list.entries()[0].userid, c.expected) << c.declaration;
  }
}

// Checks which parts of a resource are optional in the output. The id of the instance governs the
// whole instance element, while an empty name or cid drops just itself.
TEST(RlmiBody, EncodesTheSevenLineExampleAndTheFullLayout) {
  Rlmi rlmi;
  rlmi.uri() = Uri("sip:list@example.com");
  rlmi.version() = "3";
  rlmi.fullState() = "true";
  // The state and cid set here do not appear in the expected text, because an instance is written
  // only if it has an id. The empty name leaves out the name element as well.
  rlmi.resources().push_back({Uri("sip:bob@example.com"), "", {"", "active", "cid1"}});  // no id: no instance
  EXPECT_EQ(encoded(rlmi),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<list xmlns=\"urn:ietf:params:xml:ns:rlmi\"\r\n"
            "      uri=\"sip:list@example.com\"\r\n"
            "      version=\"3\" fullState=\"true\">\r\n"
            "  <resource uri=\"sip:bob@example.com\">\r\n"
            "  </resource>\r\n"
            "</list>\r\n");

  // The resource is replaced in place, so index 0 now has a name and an instance id but no cid.
  // Its name holds an ampersand, quotes and angle brackets to exercise escaping.
  rlmi.resources()[0] = {Uri("sip:bob@example.com"), "Bob & \"Co\" <x>", {"i1", "active", ""}};
  rlmi.resources().push_back({Uri("sip:carol@example.com"), "", {"i2", "terminated", "c2@h"}});
  const std::string text = encoded(rlmi);
  // The two lines are searched for as one string, which also pins their order and that nothing
  // stands between them. The instance tag closes right after state, as the cid is empty.
  EXPECT_NE(text.find("    <name>Bob &amp; &quot;Co&quot; &lt;x&gt;</name>\r\n"
                      "    <instance id=\"i1\" state=\"active\"/>\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("    <instance id=\"i2\" state=\"terminated\" cid=\"c2@h\"/>\r\n"), std::string::npos);

  auto back = received<Rlmi>(text);
  EXPECT_EQ(back.version(), "3");
  EXPECT_EQ(back.fullState(), "true");
  ASSERT_EQ(back.numResources(), 2u);
  // The reader has undone the escaping: the field holds the plain characters again, not the
  // entities.
  EXPECT_EQ(back.resources()[0].name, "Bob & \"Co\" <x>");
  EXPECT_EQ(back.resources()[1].instance.cid, "c2@h");
}

// A resource keeps a single instance, into which successive instance elements are merged. The
// second element sets id and state and has no cid, so c1 from the first one remains. Code that
// takes the cid as belonging to the latest instance must know this.
TEST(RlmiBody, LaterInstanceOverwritesOnlyWhatItSets) {
  auto rlmi = received<Rlmi>(
      "<list xmlns=\"urn:ietf:params:xml:ns:rlmi\" uri=\"sip:l@h\" version=\"1\" fullState=\"false\">"
      "<resource uri=\"sip:a@h\"><instance id=\"1\" state=\"active\" cid=\"c1\"/>"
      "<instance id=\"2\" state=\"pending\"/></resource></list>");
  ASSERT_EQ(rlmi.numResources(), 1u);
  EXPECT_EQ(rlmi.resources()[0].instance.id, "2");
  EXPECT_EQ(rlmi.resources()[0].instance.state, "pending");
  EXPECT_EQ(rlmi.resources()[0].instance.cid, "c1");
}

TEST(RlmiBody, Rfc4662MultipartSplitsIntoPartsWithContentIds) {
  Mime type("multipart", "related");
  // Without this parameter the body could not be split: it has to match the delimiter lines of the
  // body, less their leading dashes.
  type.param(p_boundary) = "50UBfW7LSCVLtggUPe5z";
  // The class of the result follows from the type given here, and the same happens for the parts
  // from their own Content-Type headers. The casts below check those choices: a wrong class gives
  // null, and ASSERT_NE stops the test before the pointer is used.
  auto body = Contents::createContents(type, Data(Rfc4662Body()));
  auto* related = dynamic_cast<MultipartRelatedContents*>(body.get());
  ASSERT_NE(related, nullptr);
  // The parts are read through a const view of the body, which is why the casts below are to
  // pointers to const.
  const auto& parts = std::as_const(*related).parts();
  ASSERT_EQ(parts.size(), 3u);

  auto* rlmi = dynamic_cast<const Rlmi*>(parts[0].get());
  ASSERT_NE(rlmi, nullptr);
  EXPECT_EQ(rlmi->uri().getAor(), "adam-friends@pres.vancouver.example.com");
  EXPECT_EQ(rlmi->version(), "1");
  // Four resources, though just two of them have an instance: one without it is still listed.
  ASSERT_EQ(rlmi->numResources(), 4u);
  EXPECT_EQ(rlmi->resources()[0].name, "Bob Smith");
  // The cid attribute has no angle brackets, while the Content-ID header of the matching part,
  // compared below, keeps them. Code that looks up a part by cid has to allow for that difference.
  EXPECT_EQ(rlmi->resources()[0].instance.cid, "bUZBsM@pres.vancouver.example.com");
  EXPECT_EQ(rlmi->resources()[1].instance.id, "hqzsuxtfyq");
  // The third resource has no instance element, so its id stays empty, which is how a caller can
  // tell.
  EXPECT_EQ(rlmi->resources()[2].instance.id, "");
  // This resource has an English name followed by a German one. There is a single name field and
  // the later element overwrites it, whatever its language.
  EXPECT_EQ(rlmi->resources()[3].name, "Meine Freunde an ORG");

  const char* cids[] = {"<bUZBsM@pres.vancouver.example.com>", "<ZvSvkz@pres.vancouver.example.com>"};
  const bool open[] = {true, false};
  for (int i = 0; i < 2; ++i) {
    // Part 0 is the list itself, so presence document i is part i + 1: Bob's open tuple is part 1
    // and Dave's closed one is part 2.
    auto* pidf = dynamic_cast<const Pidf*>(parts[size_t(i) + 1].get());
    ASSERT_NE(pidf, nullptr);
    EXPECT_EQ(pidf->header(h_ContentID).value(), cids[i]);
    ASSERT_EQ(pidf->numTuples(), 1u);
    EXPECT_EQ(pidf->tuples()[0].status, open[i]);
  }
}

// One tuple with most fields set and one nearly bare show between them what is written and what is
// left out. The comparison is exact, down to the blank before the closing bracket of a tuple tag
// that has an id but no further attributes.
TEST(PidfBody, EncodesTheLayout) {
  Pidf pidf;
  pidf.entity() = Uri("pres:alice@example.com");
  Pidf::Tuple t;
  t.status = true;
  t.userstatus = "Logged on";
  t.userid = "7";
  t.id = "0a1b2c3d";
  t.contact = "sip:alice@example.com";
  t.contactPriority = 0.5f;
  t.timestamp = "2026-01-02T03:04:05Z";
  pidf.tuples().push_back(t);
  // The status is not set here and is written as closed, so a new tuple starts out as closed. The
  // empty contact, timestamp and user fields produce no elements.
  Pidf::Tuple bare;
  bare.id = "x";
  // Additional attributes follow the id in the tuple tag, in the order of their keys, and take the
  // place of the blank seen in the first tuple.
  bare.attributes = {{"a", "1"}, {"b", "2"}};
  pidf.tuples().push_back(bare);
  EXPECT_EQ(encoded(pidf), std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                       "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"\r\n"
                                       "          xmlns:tarvo=\"") +
                               kNs +
                               "\"\r\n"
                               "          entity=\"pres:alice@example.com\">\r\n"
                               "  <tuple id=\"0a1b2c3d\" >\r\n"
                               "     <status>\r\n"
                               "        <basic>open</basic>\r\n"
                               "        <tarvo:userstatus>Logged on</tarvo:userstatus>\r\n"
                               "        <tarvo:userid>7</tarvo:userid>\r\n"
                               "     </status>\r\n"
                               "     <contact priority=\"0.5\">sip:alice@example.com</contact>\r\n"
                               "     <timestamp>2026-01-02T03:04:05Z</timestamp>\r\n"
                               "  </tuple>\r\n"
                               "  <tuple id=\"x\" a=\"1\" b=\"2\">\r\n"
                               "     <status>\r\n"
                               "        <basic>closed</basic>\r\n"
                               "     </status>\r\n"
                               "  </tuple>\r\n"
                               "</presence>\r\n");
}

TEST(PidfBody, ReadsRfc3863AndTheServersOwnElements) {
  auto rfc = received<Pidf>(kRfc3863);
  EXPECT_EQ(rfc.entity().scheme(), "pres");
  EXPECT_EQ(rfc.entity().getAor(), "someone@example.com");
  ASSERT_EQ(rfc.numTuples(), 2u);
  const auto& t0 = rfc.tuples()[0];
  EXPECT_EQ(t0.id, "bs35r9");
  EXPECT_TRUE(t0.status);
  EXPECT_EQ(t0.contact, "im:someone@mobilecarrier.net");
  // The text 0.8 has no exact binary value, so the comparison allows for rounding.
  EXPECT_FLOAT_EQ(t0.contactPriority, 0.8f);
  EXPECT_EQ(t0.timestamp, "2001-10-27T16:49:29Z");
  // The tuple has an English note and then a French one, and the last one read is kept. The note
  // about Tokyo belongs to the presence element, not to a tuple, and does not get in here.
  EXPECT_EQ(t0.note, "Ne derangez pas, s'il vous plait");
  // The id has its own field and is not repeated among the additional attributes, or it would be
  // written twice on encoding.
  EXPECT_TRUE(t0.attributes.empty());
  EXPECT_EQ(rfc.tuples()[1].contact, "mailto:someone@example.com");

  // Prefix, capitalised basic, extra tuple attributes.
  auto own = received<Pidf>(
      "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:p=\"http://schemas.tarvo.net/presence/\" "
      "entity=\"pres:a@h\"><tuple id=\"t\" z=\"26\" q=\"17\"><status><basic>Open</basic>"
      "<p:userstatus>Active</p:userstatus><p:userid>12</p:userid></status></tuple></presence>");
  ASSERT_EQ(own.numTuples(), 1u);
  // The comparison with open is case sensitive: the document says Open, so the tuple reads as
  // closed without being an error.
  EXPECT_FALSE(own.tuples()[0].status);
  EXPECT_EQ(own.tuples()[0].userstatus, "Active");
  EXPECT_EQ(own.tuples()[0].userid, "12");
  // The document gives z before q, but the map sorts by key. The order of arrival is lost, and the
  // encoding that follows writes q first.
  EXPECT_EQ(own.tuples()[0].attributes, (std::map<Data, Data>{{"q", "17"}, {"z", "26"}}));
  EXPECT_NE(encoded(own).find("<tuple id=\"t\" q=\"17\" z=\"26\">"), std::string::npos);

  // The trace form prints the status as a number and an empty contact as a bare label.
  std::ostringstream trace;
  trace << own.tuples()[0];
  EXPECT_EQ(trace.str(), "Tuple [ status=0 userstatus=Active userid=12 id=t contact= attributes=[q -> 17, z -> 26] ]");
}

// Round trip of characters that XML treats specially. Escaping the markup alone is not enough: a
// parser turns a literal CR LF in text into LF, and literal line ends and tabs in an attribute
// into blanks. These have to be written as character references to come back unchanged.
TEST(PidfBody, EscapedValuesReadBackUnchanged) {
  Pidf pidf;
  pidf.entity() = Uri("pres:a@example.com");
  Pidf::Tuple t;
  t.id = "a\"b";
  t.note = "Tom & Jerry <\"quoted\"> 'single'\r\n\tend";
  t.contact = "sip:a@example.com?x=<y>&z";
  t.contactPriority = 1;
  t.attributes["k"] = "v&\"<\r\n\t>";
  pidf.tuples().push_back(t);
  const std::string text = encoded(pidf);
  // A bare ampersand would make the document ill-formed, so its absence is checked on the text
  // before anything is read back.
  EXPECT_EQ(text.find("Tom & Jerry"), std::string::npos);
  // A whole number is written without a decimal part: 1, not 1.0.
  EXPECT_NE(text.find("<contact priority=\"1\">"), std::string::npos);
  auto back = received<Pidf>(text);
  ASSERT_EQ(back.numTuples(), 1u);
  EXPECT_EQ(back.tuples()[0].id, t.id);
  EXPECT_EQ(back.tuples()[0].note, t.note);
  EXPECT_EQ(back.tuples()[0].contact, t.contact);
  EXPECT_EQ(back.tuples()[0].attributes, t.attributes);
}

// The first atom has a full address and a bare one, the second a postal text in place of
// addresses. The layout includes the DOCTYPE, which this format needs when it is read.
TEST(XPidfBody, EncodesTheLayoutAndReadsItBack) {
  XPidf x;
  x.presentity() = Uri("sip:alice@example.com");
  XPidf::Atom atom;
  atom.id = "1234abcd";
  XPidf::Address a;
  a.uri = Uri("sip:alice@example.com");
  a.priority = 0.5f;
  a.status = "open";
  a.substatus = "online";
  a.feature = "voicemail";
  a.feature2 = "attendant";
  a.note = "R&D";
  atom.addresses.push_back(a);
  // With nothing but a URI set, the address element is written empty and without a priority.
  XPidf::Address plain;
  plain.uri = Uri("sip:bob@example.com");
  atom.addresses.push_back(plain);
  x.atoms().push_back(atom);
  XPidf::Atom postal;
  postal.id = "p";
  postal.expires = "3600";
  postal.postal = "Main Street 1";
  postal.addresses.push_back(a);  // a postal atom writes no addresses
  x.atoms().push_back(postal);
  const std::string expected =
      "<?xml version=\"1.0\"?>\r\n"
      "<!DOCTYPE presence\r\n"
      "   PUBLIC \"-//IETF//DTD RFCxxxx XPIDF 1.0//EN\" \"xpidf.dtd\">\r\n"
      "<presence>\r\n"
      "  <presentity uri=\"sip:alice@example.com\" />\r\n"
      "  <atom atomid=\"1234abcd\">\r\n"
      "    <address uri=\"sip:alice@example.com\" priority=\"0.5\">\r\n"
      "      <status status=\"open\" />\r\n"
      "      <msnsubstatus substatus=\"online\" />\r\n"
      "      <feature feature=\"voicemail\" />\r\n"
      "      <feature feature=\"attendant\" />\r\n"
      "      <note>R&amp;D</note>\r\n"
      "    </address>\r\n"
      "    <address uri=\"sip:bob@example.com\">\r\n"
      "    </address>\r\n"
      "  </atom>\r\n"
      "  <atom atomid=\"p\" expires=\"3600\">\r\n"
      "    <postal>Main Street 1</postal>\r\n"
      "  </atom>\r\n"
      "</presence>\r\n";
  EXPECT_EQ(encoded(x), expected);

  auto back = received<XPidf>(expected);
  EXPECT_EQ(back.presentity().getAor(), "alice@example.com");
  ASSERT_EQ(back.numAtoms(), 2u);
  ASSERT_EQ(back.atoms()[0].addresses.size(), 2u);
  const auto& b = back.atoms()[0].addresses[0];
  EXPECT_FLOAT_EQ(b.priority, 0.5f);
  EXPECT_EQ(b.substatus, "online");
  EXPECT_EQ(b.note, "R&D");
  // A priority of 0 stands for none given: the writer leaves it out, and the reader leaves the
  // field at 0 when the attribute is absent. An explicit 0 therefore cannot be told from a missing
  // one.
  EXPECT_EQ(back.atoms()[0].addresses[1].priority, 0.0f);
  EXPECT_EQ(back.atoms()[1].postal, "Main Street 1");
  // Encoding the parsed body again must give the same text, which also covers fields not compared
  // one by one, such as the expiry of the second atom.
  EXPECT_EQ(encoded(back), expected);
}

// An address has two feature slots. They fill in document order, and the third feature is dropped
// without an error or an overwrite.
TEST(XPidfBody, KeepsTwoFeaturesAndNeedsTheDoctype) {
  const std::string address =
      "<presence><atom atomid=\"a\"><address uri=\"sip:u@h\"><feature feature=\"f1\"/><feature feature=\"f2\"/>"
      "<feature feature=\"f3\"/><status status=\"inuse\"/></address></atom></presence>";
  auto x = received<XPidf>("<?xml version=\"1.0\"?>\n<!DOCTYPE presence PUBLIC \"-//IETF//DTD RFCxxxx XPIDF 1.0//EN\" "
                           "\"xpidf.dtd\">\n" +
                           address);
  ASSERT_EQ(x.numAtoms(), 1u);
  const auto& a = x.atoms()[0].addresses.at(0);
  EXPECT_EQ(a.feature, "f1");
  EXPECT_EQ(a.feature2, "f2");
  EXPECT_EQ(a.status, "inuse");

  // The same markup without its DOCTYPE gives an empty body, not an exception: received would have
  // let one through. A caller must not take the absence of an error for the presence of atoms.
  EXPECT_EQ(received<XPidf>(address).numAtoms(), 0u);
  // A DOCTYPE that names another root element is treated the same way.
  EXPECT_EQ(received<XPidf>("<!DOCTYPE other><other/>").numAtoms(), 0u);
}

TEST(DialogInfoBody, EncodesTheLayoutAndReadsRfc4235) {
  DialogInfo info;
  // The version is kept as text, so the largest 32-bit unsigned value passes through without a
  // conversion that could overflow a signed integer.
  info.version() = "4294967295";
  info.state() = "full";
  info.entity() = Uri("sip:alice@example.com");
  // The fields are filled by position: id, call id, local tag, remote tag, direction, state, event
  // and code. Reordering the struct's members would silently move these values, as they are all
  // text.
  info.dialogs().push_back({"d1", "", "", "", "", "confirmed", "", ""});
  // The state text is empty, yet the element is written, since event and code are attributes on
  // it. The ampersand checks escaping in an attribute.
  info.dialogs().push_back({"d2", "c&2", "l", "r", "recipient", "", "rejected", "486"});
  EXPECT_EQ(encoded(info),
            "<?xml version=\"1.0\"?>\r\n"
            "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\"\r\n"
            "             version=\"4294967295\" state=\"full\"\r\n"
            "             entity=\"sip:alice@example.com\">\r\n"
            "  <dialog id=\"d1\">\r\n"
            "    <state>confirmed</state>\r\n"
            "  </dialog>\r\n"
            "  <dialog id=\"d2\" call-id=\"c&amp;2\" local-tag=\"l\" remote-tag=\"r\" direction=\"recipient\">\r\n"
            "    <state event=\"rejected\" code=\"486\"></state>\r\n"
            "  </dialog>\r\n"
            "</dialog-info>\r\n");

  auto rfc = received<DialogInfo>(kRfc4235);
  EXPECT_EQ(rfc.version(), "1");
  EXPECT_EQ(rfc.state(), "full");
  EXPECT_EQ(rfc.entity().getAor(), "alice@example.com");
  // The duration, local and remote elements inside the dialog are passed over without disturbing
  // the fields around them.
  ASSERT_EQ(rfc.numDialogs(), 1u);
  const auto& d = rfc.dialogs()[0];
  EXPECT_EQ(d.callId, "a84b4c76e66710");
  EXPECT_EQ(d.remoteTag, "456887766");
  EXPECT_EQ(d.direction, "initiator");
  Data state;
  // Returns whether there is a state and, if given a pointer, stores it there; the calls below
  // leave the pointer out and use the result alone.
  EXPECT_TRUE(rfc.GetFirstDialogState(&state));
  EXPECT_EQ(state, "confirmed");
  std::ostringstream trace;
  trace << d;
  EXPECT_EQ(trace.str(), "Dialog [ id=as7d900as8 state=confirmed ]");

  // Two ways of having no state: no dialog at all, and a dialog whose state element is empty. Both
  // give false rather than an empty state reported as found.
  const char* noState[] = {
      "<dialog-info version=\"1\" state=\"full\" entity=\"sip:a@h\"/>",
      "<dialog-info version=\"1\" state=\"full\" entity=\"sip:a@h\"><dialog id=\"x\"><state/></dialog></dialog-info>",
  };
  for (const char* text : noState) EXPECT_FALSE(received<DialogInfo>(text).GetFirstDialogState()) << text;
}

// Every parser refuses or survives what a hostile or broken peer sends: a ParseException or a
// partial body, never a crash, a file read or unbounded work.
TEST(XmlBodiesHostile, BrokenTextAndBadUrisAreParseErrors) {
  // A little over 1 MiB of blanks in a well-formed element, so broken markup is not what gets it
  // refused.
  const std::string huge = "<presence>" + std::string(1 << 20, ' ') + "</presence>";
  std::string deep;
  // 5000 levels of nesting in just 15000 bytes: here the depth is the danger, as a parser that
  // recurses without a limit could run out of stack.
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  const std::string cases[] = {
      "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"pres:a@h\"><tuple id=\"1\"><status>",  // truncated
      "",
      "not xml at all",
      huge,
      deep,
      "<presence entity=\"not a uri\"/>",
  };
  for (const std::string& text : cases) {
    Pidf pidf{Data(text), Pidf::getStaticType()};
    // The message is cut to 60 characters so that a failure does not print the megabyte case in
    // full.
    EXPECT_THROW(pidf.checkParsed(), ParseException) << text.substr(0, 60);
  }
  // An invalid URI stops the reading where it stands; what came before stays.
  ResourceList list{Data("<resource-lists><list><entry uri=\"sip:a@h\"/><entry uri=\"::bad\"/></list></resource-lists>"),
                    ResourceList::getStaticType()};
  EXPECT_THROW(list.checkParsed(), ParseException);
  // A scheme with nothing after it is not a valid URI, and a resource's bad URI fails the body
  // although the list's own URI was good.
  Rlmi rlmi{Data("<list uri=\"sip:l@h\" version=\"1\"><resource uri=\"sip:\"/></list>"), Rlmi::getStaticType()};
  EXPECT_THROW(rlmi.checkParsed(), ParseException);
}

TEST(XmlBodiesHostile, NoDtdOrExternalEntityIsLoadedAndEntityBombsStop) {
  // mkstemp writes the unique name over the six X characters, so this must be a writable array and
  // not a pointer to a literal. Afterwards it holds the path that the documents below refer to.
  char dtdPath[] = "/tmp/xmlbodies_dtdXXXXXX";
  int fd = mkstemp(dtdPath);
  ASSERT_GE(fd, 0);
  // Loading this would fail the parse; reading it as an entity would show the word.
  const std::string poison = "SECRET <!ELEMENT broken";
  ASSERT_EQ(write(fd, poison.data(), poison.size()), ssize_t(poison.size()));
  close(fd);

  // The external DTD is named but must not be opened. Reading the presentity also shows that a
  // DOCTYPE with a different identifier is accepted as long as it names the presence root.
  auto x = received<XPidf>(std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE presence SYSTEM \"") + dtdPath +
                           "\">\n<presence><presentity uri=\"sip:a@h\"/></presence>");
  EXPECT_EQ(x.presentity().getAor(), "a@h");
  // The same with a network location, which is from a range reserved for documentation, so no real
  // host is contacted even if the parser did try.
  x = received<XPidf>(std::string("<!DOCTYPE presence PUBLIC \"-//x//EN\" \"http://192.0.2.1/xpidf.dtd\">") +
                      "<presence><atom atomid=\"z\"/></presence>");
  EXPECT_EQ(x.numAtoms(), 1u);

  auto d = received<DialogInfo>(std::string("<!DOCTYPE dialog-info [<!ENTITY x SYSTEM \"file://") + dtdPath +
                                "\">]><dialog-info version=\"1\"><dialog id=\"1\"><state>&x;</state></dialog>"
                                "</dialog-info>");
  // What the state holds instead is left open; the check is that no file content leaked into it.
  // The dialog must still be there, since at(0) throws on an empty list.
  EXPECT_EQ(d.dialogs().at(0).state.find("SECRET"), std::string::npos);
  // The file has to exist until the last document that names it has been parsed, or the checks
  // would pass merely because there was nothing to load.
  std::remove(dtdPath);

  // Each level names the one before ten times: 10^9 letters when expanded.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE dialog-info [<!ENTITY a \"aaaaaaaaaa\">";
  // Nine levels above a, which is ten letters: b stands for 100, c for 1000, and so on up to j.
  // The definitions take only a few hundred bytes, so a limit on the size of the input would not
  // stop this one.
  for (char c = 'b'; c <= 'j'; ++c) {
    // The subtraction yields an int, and the cast turns it back into the letter of the level
    // below.
    std::string ref = std::string("&") + char(c - 1) + ";";
    std::string value;
    for (int i = 0; i < 10; ++i) value += ref;
    bomb += std::string("<!ENTITY ") + c + " \"" + value + "\">";
  }
  // The reference stands in an attribute the parser reads, so the top level really is asked for;
  // unused definitions would prove nothing.
  bomb += "]><dialog-info version=\"&j;\"/>";
  auto start = std::chrono::steady_clock::now();
  DialogInfo info{Data(bomb), DialogInfo::getStaticType()};
  EXPECT_THROW(info.checkParsed(), ParseException);
  // An exception alone could also come after a long expansion. The time limit shows that the
  // parser gave up early; the steady clock keeps changes of the system time out of the
  // measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}
