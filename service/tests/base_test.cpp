// Trace tags, the resource texts, the wildcard match, the masking of connection texts and the XML
// error handler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include "service/ProgramInfo.h"
#include "service/SettingNames.h"
#include "service_base/ConnectionText.h"
#include "service_base/ResourceTexts.h"
#include "service_base/WildcardMatch.h"
#include "service_base/XMLParserErrorHandler.h"
#include "ServiceTestSupport.h"
#include "velklib/Resource.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace {

TEST(Constants, TraceTagsAreTenCharactersPaddedWithBlanks) {
  const char* tags[] = {Srv::TraceTag::Service,        Srv::TraceTag::ComApi,
                        Srv::TraceTag::PathHelper,     VkTCL::TraceTag::Gatekeeper,
                        VkTCL::TraceTag::StatusIndication, VkTCL::TraceTag::GatekeeperAddress,
                        VkTCL::TraceTag::Cdr,          VkTCL::TraceTag::CdrWriter,
                        VkTCL::TraceTag::Lcr,
                        VkTCL::TraceTag::Script,       VkTCL::TraceTag::ScriptApi,
                        VkTCL::TraceTag::ScriptCache,  VkTCL::TraceTag::HoldMusic,
                        VkTCL::TraceTag::VoiceMail,    VkTCL::TraceTag::WavCompressor};
  // Only the length is compared, and the failure text puts the tag in quotes so that missing or
  // surplus trailing blanks can be seen.
  for (const char* tag : tags) EXPECT_EQ(std::string(tag).size(), 10u) << '"' << tag << '"';
}

// The shipped catalogue is the one the program asks for and has every text the program loads.
TEST(ResourceTexts, ShippedCatalogueFillsEveryText) {
  // The version is read from the program's own version block rather than written here, so program
  // and catalogue have to agree. Both steps are ASSERTs because filling the texts makes sense only
  // with a loaded catalogue, and FillResourceTexts has to come after the load.
  std::wstring version;
  ASSERT_TRUE(Srv::VersionBlock::QueryString(L"\\StringFileInfo\\040904b0\\ResourceVersion", version));
  std::wstring path = Tools::ToWideString(TARVO_SERVICE_RES_FILE);
  ASSERT_EQ(Tools::LoadResourceLibrary(Tools::ToNarrowString(version), path, std::string(), false), Tools::ResourceLoaded);
  Srv::Res::FillResourceTexts();

  // Pointers to the global strings, not copies. A text added to Srv::Res has to be added here too,
  // otherwise nothing notices when the catalogue lacks it.
  const std::wstring* texts[] = {
      &Srv::Res::DefaultAlertToneFile, &Srv::Res::ProductFileVersionsQuery, &Srv::Res::ScriptMailNoCaller,
      &Srv::Res::ScriptMailUnknownCaller, &Srv::Res::VoicemailMailText, &Srv::Res::TestMailSubject,
      &Srv::Res::TestMailBody, &Srv::Res::CalendarAccessProgId, &Srv::Res::CdrScriptDestination,
      &Srv::Res::CdrState0, &Srv::Res::CdrState1, &Srv::Res::CdrState2, &Srv::Res::CdrState3, &Srv::Res::CdrState4,
      &Srv::Res::CdrStateUnknown, &Srv::Res::CdrEmptyColumn1, &Srv::Res::CdrEmptyColumn2,
      &Srv::Res::LastRecordedMessagePrefix, &Srv::Res::CdrConferenceText, &Srv::Res::Codec1Name,
      &Srv::Res::Codec1Description, &Srv::Res::Codec2Name, &Srv::Res::Codec2Description, &Srv::Res::Codec3Name,
      &Srv::Res::Codec3Description, &Srv::Res::CodecListFile, &Srv::Res::CodecListText1, &Srv::Res::CodecListText2,
      &Srv::Res::DataShareName, &Srv::Res::ServerFolderName, &Srv::Res::UserDataFolderName,
      &Srv::Res::WelcomeMessageCategory};
  for (const std::wstring* text : texts) EXPECT_FALSE(text->empty());
  EXPECT_FALSE(Srv::Res::OemFolderName.empty());
  // These two are fetched by id through the narrow GetResourceString, not from a variable that
  // FillResourceTexts sets.
  EXPECT_FALSE(Tools::GetResourceString(Srv::Res::IdCompanyName).empty());
  EXPECT_FALSE(Tools::GetResourceString(Srv::Res::IdMailQueueFolder).empty());

  // The CDR states by their numbers.
  const struct {
    // The ids do not run in step with the states: 0 and 1 give 140 and 141, but 2 gives 139, and 3
    // and 4 go on with 142 and 143. Numbers outside 0 to 4 share 144, which the rows 5 and -1
    // check on both sides of the range.
    int state;
    unsigned id;
  } states[] = {{0, 140}, {1, 141}, {2, 139}, {3, 142}, {4, 143}, {5, 144}, {-1, 144}};
  for (const auto& s : states) EXPECT_EQ(Srv::Res::CdrStateText(s.state), Tools::GetResourceStringW(s.id)) << s.state;
}

TEST(ResourceTexts, CatalogueOfAnotherVersionIsRefused) {
  // The same file that loads in the test above, so the version passed in is the only reason for
  // the refusal.
  std::wstring path = Tools::ToWideString(TARVO_SERVICE_RES_FILE);
  EXPECT_EQ(Tools::LoadResourceLibrary("6.20.72", path, std::string(), false), Tools::ResourceVersionMismatch);
}

TEST(WildcardMatch, Table) {
  const struct {
    // The rows *ab on aab and *bc on bbc need the matcher to go back. With * taking nothing, a
    // matches the first a, then b meets the second a and fails; the star has to take one character
    // more before ab fits. A matcher that gives up at the first mismatch fails these rows.
    const wchar_t* pattern;
    const wchar_t* text;
    bool match;
  } cases[] = {
      {L"", L"", true},          {L"*", L"", true},           {L"***", L"", true},
      {L"?", L"", false},        {L"", L"a", false},          {L"abc", L"abc", true},
      {L"abc", L"ABC", false},   {L"abc", L"abcd", false},    {L"a?c", L"abc", true},
      {L"a?c", L"ac", false},    {L"a*c", L"ac", true},       {L"a*c", L"abbbc", true},
      {L"a*c", L"abcd", false},  {L"*ab", L"aab", true},      {L"*bc", L"bbc", true},
      {L"a*b*c", L"aXbYbZc", true}, {L"a*b*c", L"aXbYbZ", false}, {L"*?", L"", false},
      {L"*?", L"x", true},       {L"a*", L"a", true},         {L"0049*", L"004930123", true},
      {L"0049???", L"00491234", false}, {L"unc*.wav", L"unc1A2B.wav", true}, {L"unc*.wav", L"cmp1A2B.wav", false},
      {L"*.wav", L"x.wav.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << "'" << c.pattern << "' / '" << c.text << "'";
}

// Three forms are covered: semicolon lists, blank separated lists and postgresql URLs. The key is
// found in either case and with blanks around the equals sign, which stay as they were. It must be
// the whole name, so MyPassword is kept. In a URL the part between the user's colon and the @ is
// masked, and a URL with a user alone is returned unchanged.
TEST(ConnectionText, PasswordsAreMasked) {
  const struct {
    // Where the value ends depends on its form. In Pwd={a;b}};c} the doubled brace is part of the
    // value and the single one closes it, so neither inner semicolon ends it. Quotes work alike,
    // with \' as part of the value. An unquoted value in a semicolon list may contain blanks (my
    // secret words), while in the host=db form a blank ends it.
    const char* text;
    const char* masked;
  } cases[] = {
      {"Provider=SQLOLEDB;Data Source=db;User ID=sa;Password=geheim;",
       "Provider=SQLOLEDB;Data Source=db;User ID=sa;Password=xxx;"},
      {"Driver={PostgreSQL};Server=h;Uid=u;Pwd={a;b}};c};Database=cdr", "Driver={PostgreSQL};Server=h;Uid=u;Pwd=xxx;Database=cdr"},
      {"PWD = 'x;y'; uid=a", "PWD = xxx; uid=a"},
      {"Password=my secret words;Mode=ReadWrite", "Password=xxx;Mode=ReadWrite"},
      {"host=db user=cdr password=s3cr3t dbname=cdr", "host=db user=cdr password=xxx dbname=cdr"},
      {"host=db password = 'a b\\' c' dbname=x", "host=db password = xxx dbname=x"},
      {"postgresql://cdr:s3cr3t@db:5432/cdr?sslmode=require", "postgresql://cdr:xxx@db:5432/cdr?sslmode=require"},
      {"postgresql://cdr@db/cdr", "postgresql://cdr@db/cdr"},
      {"file:/var/lib/tarvo/cdr.db", "file:/var/lib/tarvo/cdr.db"},
      {"Data Source=/x/cdr.db;MyPassword=kept", "Data Source=/x/cdr.db;MyPassword=kept"},
      {"", ""},
  };
  // The explicit std::string picks the narrow overload; the line below covers the wide one with
  // letters outside ASCII.
  for (const auto& c : cases) EXPECT_EQ(Srv::MaskConnectionPasswords(std::string(c.text)), c.masked) << c.text;
  EXPECT_EQ(Srv::MaskConnectionPasswords(std::wstring(L"Pwd=\u00e4\u00f6;x=1")), L"Pwd=xxx;x=1");
}

// ---- the XML error handler ------------------------------------------------------------------------

class XmlTest : public ::testing::Test {
protected:
  // Xerces must be initialized before its parsers or XMLString are used, and Terminate must come
  // after the last of its objects is gone. The parsers are local to Parse and the exceptions are
  // temporaries, so none of them outlives the suite.
  static void SetUpTestSuite() { xercesc::XMLPlatformUtils::Initialize(); }
  static void TearDownTestSuite() { xercesc::XMLPlatformUtils::Terminate(); }

  // Sends the trace into the fixture's stream and registers a module at level 2, the level at
  // which the handler writes its lines. Tests that look into the stream depend on both.
  void SetUp() override {
    Tools::TraceInit();
    Tools::TraceSetStream(&trace);
    module = Tools::TraceRegisterModule("XmlTest", 2);
  }
  // The stream is a member of the fixture, so the trace must let go of it before the fixture is
  // destroyed; otherwise later trace output would go to a dead object.
  void TearDown() override { Tools::TraceSetStream(nullptr); }

  // The folder is made on the first call and then kept, so the files of one test lie side by side
  // and can refer to each other.
  std::string WriteFile(const std::string& name, const std::string& text) {
    if (folder.empty()) folder = svctest::TestFolder();
    return svctest::WriteFile(folder + "/" + name, text);
  }

  // Parses a file with the server's settings; the document element's text, empty when none.
  std::string Parse(const std::string& path, SXMLParserErrorHandler& handler) {
    xercesc::XercesDOMParser parser;
    SetSafeParserOptions(parser);
    parser.setErrorHandler(&handler);
    parser.parse(path.c_str());
    xercesc::DOMDocument* doc = parser.getDocument();
    if (!doc || !doc->getDocumentElement()) return std::string();
    return Tools::ToNarrowString(XmlToWide(doc->getDocumentElement()->getTextContent()));
  }

  // Builds an exception as the parser would throw it, so handler methods can be called without a
  // file. The exception copies message and system id, which is why both transcoded strings can be
  // released before it is returned.
  static xercesc::SAXParseException Problem(const char* text, const char* file, int line, int column) {
    XMLCh* message = xercesc::XMLString::transcode(text);
    XMLCh* system = xercesc::XMLString::transcode(file);
    xercesc::SAXParseException e(message, nullptr, system, line, column);
    xercesc::XMLString::release(&message);
    xercesc::XMLString::release(&system);
    return e;
  }

  std::ostringstream trace;
  unsigned module = 0;
  std::string folder;
};

TEST_F(XmlTest, BrokenFileGivesFileLineAndColumn) {
  // The end tag that does not fit stands in the fourth line of the text, which is where the
  // expected line number comes from.
  const std::string path = WriteFile("broken.xml", "<?xml version=\"1.0\"?>\n<list>\n  <codec>\n    <id>7</name>\n</list>\n");
  SXMLParserErrorHandler handler(module);
  Parse(path, handler);
  EXPECT_TRUE(handler.HasErrors());

  const std::wstring message = handler.GetMessage();
  // Finding the text at position 0 makes this a prefix check. It is an ASSERT because the next
  // line cuts at fixed positions.
  ASSERT_EQ(message.rfind(L"Line 4, char ", 0), 0u) << Tools::ToNarrowString(message);
  const std::string column = Tools::ToNarrowString(message.substr(13, message.find(L':') - 13));
  const std::string text = trace.str();
  EXPECT_NE(text.find("SXMLParserErrorHandler::HandleError"), std::string::npos) << text;
  EXPECT_NE(text.find("() File " + path), std::string::npos) << text;
  EXPECT_NE(text.find("~Error at line 4, char " + column + ": "), std::string::npos) << text;
}

TEST_F(XmlTest, WarningsAndErrorsAreCollectedLineByLine) {
  SXMLParserErrorHandler handler(module);
  handler.warning(Problem("first", "a.xml", 1, 2));
  handler.warning(Problem("second", "a.xml", 3, 7));
  // Warnings are collected but do not count as errors. Messages are joined by a line break, with
  // none after the last.
  EXPECT_FALSE(handler.HasErrors());
  EXPECT_EQ(handler.GetMessage(), L"Line 1, char 2: first\nLine 3, char 7: second");
  EXPECT_NE(trace.str().find("~Warning at line 3, char 7: second"), std::string::npos) << trace.str();

  SXMLParserErrorHandler fatal(module);
  fatal.fatalError(Problem("bad", "b.xml", 3, 7));
  EXPECT_TRUE(fatal.HasErrors());
  EXPECT_EQ(fatal.GetMessage(), L"Line 3, char 7: bad");

  // A module below level 2 gets no line; the messages are still collected.
  Tools::TraceSetModuleLevel(1, module);
  trace.str("");
  SXMLParserErrorHandler quiet(module);
  quiet.error(Problem("quiet", "c.xml", 5, 1));
  EXPECT_TRUE(quiet.HasErrors());
  EXPECT_EQ(quiet.GetMessage(), L"Line 5, char 1: quiet");
  EXPECT_EQ(trace.str(), "");
  // The level is kept by the trace library, not by the fixture, so it is put back by hand.
  Tools::TraceSetModuleLevel(2, module);
}

TEST_F(XmlTest, ExternalEntitiesAndDtdsAreNotRead) {
  // Both targets really exist and hold a marker text, so a parser that followed the reference
  // would bring the marker into the result. One document names the file as an entity, the other
  // names a DTD that would define the entity.
  const std::string secret = WriteFile("secret.txt", "SECRET-CONTENT");
  const std::string dtd = WriteFile("outside.dtd", "<!ENTITY fromdtd \"DTD-CONTENT\">");
  const std::string entity =
      WriteFile("entity.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]>\n<r>&x;</r>\n");
  const std::string external =
      WriteFile("external.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE r SYSTEM \"file://" + dtd + "\">\n<r>&fromdtd;</r>\n");

  SXMLParserErrorHandler first(module);
  // The check is for the marker alone, so it does not matter whether the parser reports an error
  // or leaves the reference unresolved.
  EXPECT_EQ(Parse(entity, first).find("SECRET-CONTENT"), std::string::npos);
  SXMLParserErrorHandler second(module);
  EXPECT_EQ(Parse(external, second).find("DTD-CONTENT"), std::string::npos);
}

TEST(XmlText, Utf16IsWidened) {
  // D83D and DE00 form one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. The DC00 after b
  // has no high half before it and becomes the replacement character FFFD.
  const XMLCh text[] = {u'a', 0xD83D, 0xDE00, u'b', 0xDC00, 0};
  EXPECT_EQ(XmlToWide(text), std::wstring(L"a\U0001F600b\uFFFD"));
  // A null pointer is accepted, as DOM getters may return one.
  EXPECT_EQ(XmlToWide(nullptr), L"");
}

}  // namespace
