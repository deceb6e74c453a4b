// Queue files replayed over an SMTP session: the exact transaction, the configured sender for a
// mail without one, refusals that are worth a retry and those that are not, files that are cut or
// hold no data, reading a file back for the notices, overwriting an old file's password, and the
// direct send without a file.
#include <gtest/gtest.h>

#include "MailTestSupport.h"
#include "ScriptedServer.h"
#include "SmtpFixture.h"
#include "mail/MailSmtp.h"
#include "mail/SmtpClient.h"
#include "service_base/MailTexts.h"

namespace {

using namespace Mail;
using MailTest::SmtpServer;
namespace fs = std::filesystem;
namespace T = Srv::Mail;

// These tests put queue files into a folder and send them with a CMailSmtp through a real
// CSmtpClient to a server on this machine, then check what the server got, the error text and the
// transient flag. The flag is an out-parameter, and the tests that check it first set it to the
// opposite of the expected value, so an untouched flag fails. A client keeps its session between
// sends, so what one send leaves behind can matter to the next. Texts are mostly written by hand,
// which allows files that CMailSmtp itself would not write.
class ReplayTest : public ::testing::Test {
protected:
  void SetUp() override { folder = MailTest::TestFolder(); }
  // The connection is plain and has no account name or password. The third account value is the
  // configured sender, which the control line test expects in MAIL FROM, and the local host name
  // is what EHLO must carry.
  void Point(CSmtpClient& client, int port) {
    client.SetServer("127.0.0.1", static_cast<unsigned>(port));
    client.UseSecureConnection(false);
    client.SetAccountData("", "", "pbx@example.org");
    client.SetLocalHost("tarvo.test");
    client.SetTimeout(5);
  }
  // The counter gives each file of a test its own name, q1.tmp, then q2.tmp, so a later file does
  // not overwrite an earlier one. The text is passed on as given, so callers write the CRLF line
  // ends themselves.
  std::string File(const std::string& text) {
    const std::string path = (folder / ("q" + std::to_string(++files) + ".tmp")).string();
    MailTest::WriteText(path, text);
    return path;
  }
  fs::path folder;
  int files = 0;
};

// Each command is paired with its reply. In the EHLO reply the hyphen after 250 announces a
// further line and the blank marks the last one. The entry for the dot line answers the end of the
// mail data, after 354 has let the client send it.
const MailTest::ScriptedServer::Rules kAccepting = {{"EHLO", "250-scripted\r\n250 OK\r\n"}, {"MAIL", "250 OK\r\n"},
                                                    {"RCPT", "250 OK\r\n"},         {"DATA", "354 go on\r\n"},
                                                    {".\r\n", "250 queued\r\n"},    {"QUIT", "221 bye\r\n"}};

TEST_F(ReplayTest, AQueueFileIsReplayedAsItsTransaction) {
  MailTest::ScriptedServer server("220 scripted\r\n", kAccepting);
  CSmtpClient client("SMTPClient", 1, 898);
  Point(client, server.Port());
  CMailSmtp mail(&client, nullptr);
  mail.SetSender("alice@example.org");
  mail.AddTo("bob@example.org");
  mail.AddTo("carol@example.org");
  mail.SetSubject("Dots");
  // The second line is a lone dot, which would end the data phase early if it were sent as it is.
  // On the wire it must become two dots, and .hidden must become ..hidden.
  mail.SetText("first\n.\n.hidden\nlast");
  const std::string path = (folder / "q1.tmp").string();
  ASSERT_TRUE(mail.WriteToFile(path));
  bool transient = true;
  // A second object does the replay, so the recipients and the subject checked below can only come
  // from the file, not from what was set on the first mail.
  CMailSmtp replay(&client, nullptr);
  ASSERT_TRUE(replay.SendFromFile(path, transient)) << client.GetLastError();
  EXPECT_FALSE(transient);
  EXPECT_EQ(replay.GetRecipients(), "bob@example.org carol@example.org");
  EXPECT_EQ(replay.GetSubject(), "Dots");
  // The record is polled until the closing dot line is in it, and only then copied, so the checks
  // below see the whole transaction.
  ASSERT_TRUE(MailTest::Eventually([&] { return server.Received().ends_with("\r\n.\r\n"); }));
  const std::string got = server.Received();
  // The file's envelope lines keep their blank; on the wire there is none (RFC 5321 4.1.1.2).
  EXPECT_TRUE(got.starts_with("EHLO tarvo.test\r\nMAIL FROM:<alice@example.org>\r\nRCPT TO:<bob@example.org>\r\n"
                              "RCPT TO:<carol@example.org>\r\nDATA\r\nMessage-ID: <"))
      << got;
  EXPECT_NE(got.find(">\r\nFrom: alice@example.org\r\nSubject: Dots\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\nfirst\r\n..\r\n..hidden\r\nlast\r\n.\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("QUIT"), std::string::npos);  // the session stays open for the next mail
}

TEST_F(ReplayTest, TheControlLineDecidesAboutTheConfiguredSender) {
  struct Case {
    std::string control;
    std::string mailFrom;
  };
  // All three files have an empty sender. The bare control line and system_generated let the
  // configured address take its place, while a line with just a USERNAME keeps the empty sender as
  // it is.
  for (const Case& c : {Case{"# ", "MAIL FROM:<pbx@example.org>\r\n"}, Case{"#  USERNAME=bob", "MAIL FROM:<>\r\n"},
                        Case{"# system_generated", "MAIL FROM:<pbx@example.org>\r\n"}}) {
    // Server and client are new for each case, so the record holds this case's MAIL FROM only and
    // no match can come from an earlier round.
    MailTest::ScriptedServer server("220 scripted\r\n", kAccepting);
    CSmtpClient client("SMTPClient", 1, 898);
    Point(client, server.Port());
    bool transient = false;
    const std::string path = File(c.control + "\r\nMAIL FROM: <>\r\nRCPT TO: <bob@example.org>\r\nDATA\r\nSubject: s\r\n\r\nbody\r\n");
    ASSERT_TRUE(CMailSmtp(&client, nullptr).SendFromFile(path, transient)) << c.control;
    EXPECT_NE(server.Received().find(c.mailFrom), std::string::npos) << c.control << "\n" << server.Received();
    // A file of before mails carried a Message-ID gets one, in its header.
    EXPECT_NE(server.Received().find("DATA\r\nSubject: s\r\nMessage-ID: <"), std::string::npos) << server.Received();
    client.Disconnect();
  }
}

TEST_F(ReplayTest, RefusalsTellWhetherARetryIsWorthIt) {
  SmtpServer server(folder / "smtp", {});
  CSmtpClient client("SMTPClient", 1, 898);
  Point(client, server.Port());
  // One file and one client serve all the cases and the final send, so a refusal must leave the
  // file readable and the client usable.
  const std::string path = File("# \r\nMAIL FROM: <alice@example.org>\r\nRCPT TO: <bob@example.org>\r\nDATA\r\n"
                                "Subject: s\r\n\r\nbody\r\n");
  struct Case {
    std::string control;
    bool transient;
    std::string error;
  };
  // 4xx and a connection lost in the data phase are worth another try; 5xx is not.
  for (const Case& c : {Case{"rcpt=451", true, T::ErrCommandRefused}, Case{"rcpt=550", false, T::ErrCommandRefused},
                        Case{"data=drop", true, T::ErrSocketRead}}) {
    server.Control(c.control);
    // Starting from the wrong value proves that SendFromFile sets the flag on each of these
    // failures.
    bool transient = !c.transient;
    EXPECT_FALSE(CMailSmtp(&client, nullptr).SendFromFile(path, transient)) << c.control;
    EXPECT_EQ(transient, c.transient) << c.control;
    // 451 and 550 give the same error text, so a caller can tell them apart by the transient flag
    // only.
    EXPECT_EQ(client.GetLastError(), c.error) << c.control;
  }
  EXPECT_TRUE(server.Mails().empty());
  server.Control("");
  bool transient = true;
  // The last case lost its connection, so this send also shows that the client opens a new one
  // without being told to.
  ASSERT_TRUE(CMailSmtp(&client, nullptr).SendFromFile(path, transient)) << client.GetLastError();
  EXPECT_TRUE(server.WaitForMails(1));
}

TEST_F(ReplayTest, FilesWithoutDataOrCutShortAreNotSent) {
  MailTest::TraceLines trace;
  SmtpServer server(folder / "smtp", {});
  CSmtpClient client("SMTPClient", 1, 898);
  Point(client, server.Port());
  bool transient = true;
  // The DATA line is there but nothing follows it. That counts as having no data section, with the
  // same error as the entirely empty file below.
  const std::string noData = File("# \r\nMAIL FROM: <alice@example.org>\r\nRCPT TO: <bob@example.org>\r\nDATA\r\n");
  EXPECT_FALSE(CMailSmtp(&client, nullptr).SendFromFile(noData, transient));
  EXPECT_FALSE(transient);
  EXPECT_EQ(client.GetLastError(), T::ErrNoDataSection);
  EXPECT_TRUE(trace.Contains("Mail file did not contain DATA section."));
  EXPECT_FALSE(CMailSmtp(&client, nullptr).SendFromFile(File(""), transient));
  EXPECT_EQ(client.GetLastError(), T::ErrNoDataSection);
  // The multipart text opens boundary xyz1 but never reaches the closing --xyz1-- line, and its
  // base64 stops in the middle of a group: UklGRj has six characters, where groups have four.
  const std::string cut = File("# \r\nMAIL FROM: <alice@example.org>\r\nRCPT TO: <bob@example.org>\r\nDATA\r\n"
                               "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"xyz1\"\r\n\r\ntext\r\n"
                               "\r\n--xyz1\r\nContent-Type: audio/wav\r\nContent-Transfer-Encoding: base64\r\n\r\nUklGRj");
  EXPECT_FALSE(CMailSmtp(&client, nullptr).SendFromFile(cut, transient));
  EXPECT_FALSE(transient);
  EXPECT_EQ(client.GetLastError(), "mail file is incomplete.");
  EXPECT_FALSE(CMailSmtp(&client, nullptr).SendFromFile((folder / "missing.tmp").string(), transient));
  EXPECT_EQ(client.GetLastError(), T::ErrOpenMailFile);
  // Absence is checked next, so the server gets time to log anything that arrives late. The empty
  // DATA list shows that the cut file was refused before its data phase began.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(server.Mails().empty());
  EXPECT_TRUE(server.Commands("DATA").empty()) << server.LogText();
}

TEST_F(ReplayTest, AFileIsReadBackForTheNotices) {
  CSmtpClient client("SMTPClient", 1, 898);
  std::string text = "# system_generated USERNAME=bob\r\nMAIL FROM: <alice@example.org>\r\nRCPT TO: <bob@example.org>\r\n"
                     "RCPT TO: <carol@example.org>\r\nDATA\r\nFrom: alice@example.org\r\nSubject: Report\r\n";
  for (int i = 0; i < 20; ++i) text += "line " + std::to_string(i) + "\r\n";
  CMailSmtp mail(&client, nullptr);
  const std::string cited = mail.ReadFirstLinesFromFile(File(text), 15);
  EXPECT_TRUE(mail.systemGenerated);
  EXPECT_EQ(mail.GetUserName(), "bob");
  EXPECT_EQ(mail.GetSender(), "<alice@example.org>");
  // Reading back keeps the brackets and the blank before each address, and the joining blank makes
  // two between them. SendFromFile, by contrast, yields bare addresses with one blank.
  EXPECT_EQ(mail.GetRecipients(), " <bob@example.org>  <carol@example.org>");
  EXPECT_EQ(mail.GetSubject(), "Report");
  EXPECT_TRUE(cited.starts_with("From: alice@example.org\nSubject: Report\nline 0\n"));
  EXPECT_TRUE(cited.ends_with("line 12\n")) << cited;
}

TEST_F(ReplayTest, APasswordOfAnOlderFileIsOverwritten) {
  const std::string rest = "\r\nMAIL FROM: <alice@example.org>\r\nDATA\r\nbody\r\n";
  // The short password is padded with blanks. The whole field is masked, so the 16 asterisks do
  // not tell how long the password was, and the rest of the file must stay as it was.
  const std::string old = File("# USERNAME=bob PASSWORD=abc             " + rest);
  ASSERT_TRUE(CMailSmtp::RemovePasswordFromFile(old));
  EXPECT_EQ(MailTest::ReadText(old), "# USERNAME=bob PASSWORD=" + std::string(16, '*') + rest);
  // A control line without a password is a success too, and the file must come out unchanged.
  const std::string none = File("#  USERNAME=bob" + rest);
  ASSERT_TRUE(CMailSmtp::RemovePasswordFromFile(none));
  EXPECT_EQ(MailTest::ReadText(none), "#  USERNAME=bob" + rest);
}

TEST_F(ReplayTest, DirectSendTakesTextPartsOnly) {
  SmtpServer server(folder / "smtp", {});
  CSmtpClient client("SMTPClient", 1, 898);
  Point(client, server.Port());
  CMailSmtp mail(&client, nullptr);
  mail.SetSender("alice@example.org");
  mail.AddTo("bob@example.org");
  mail.SetSubject("Test mail");
  mail.SetText(".starts with a dot");
  mail.AddBodyPart("<html><b>Mail delivery works.</b></html>", "");
  bool transient = true;
  ASSERT_TRUE(mail.Send(transient)) << client.GetLastError() << server.LogText();
  ASSERT_TRUE(server.WaitForMails(1));
  const MailTest::SParsedMail parsed = MailTest::ParseMail(server.Mails()[0]);
  EXPECT_EQ(parsed.Header("Subject"), "Test mail");
  ASSERT_EQ(parsed.parts.size(), 1u);
  EXPECT_EQ(parsed.parts[0][0], "text/html");
  EXPECT_EQ(parsed.defects, 0);

  Tools::SFile source((folder / "none").string(), Tools::FileModeRead);
  CMailSmtp attached(&client, nullptr);
  attached.SetSender("alice@example.org");
  attached.AddTo("bob@example.org");
  attached.AddAttachment("audio/wav", 1, &source, "a.wav");
  // With the session closed, a further send would need a new EHLO. The count of one below, left by
  // the first mail, therefore proves that the attachment was refused without connecting.
  client.Disconnect();
  EXPECT_FALSE(attached.Send(transient));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.Commands("EHLO").size(), 1u);  // refused before connecting
  // A dot is doubled at the start of the text and after a line feed, with or without a carriage
  // return before it: .a and .b on two lines become ..a and ..b. A dot inside a line, as in a.b,
  // stays single.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {".a\n.b", "..a\n..b"}, {"x\n.\n", "x\n..\n"}, {"\r\n.x\r\n", "\r\n..x\r\n"}, {"a.b", "a.b"}})
    EXPECT_EQ(CMailSmtp::StuffDots(in), out) << in;
}

}  // namespace
