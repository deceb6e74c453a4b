// Mail objects and the queue files they write: the lines of the format, the envelope, the header and
// body encodings, the MIME parts, values that would add header lines or recipients, and the
// voicemail mail's own header lines and its queueing.
#include <gtest/gtest.h>

#include "MailTestSupport.h"
#include "SmtpFixture.h"
#include "mail/MailManager.h"
#include "mail/MailSmtp.h"
#include "mail/SmtpClient.h"
#include "mail/VoxMail.h"
#include "velklib/File.h"
#include "velklib/Process.h"

namespace {

using namespace Mail;
namespace fs = std::filesystem;

class MailFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder = MailTest::TestFolder();
    client.SetAccountData("account", "account-secret", "pbx@example.org");
  }
  // The file without its Message-ID line, which every mail has once, right after DATA and Date.
  std::string Write(CMailSmtp& mail, const std::string& name = "q1.tmp") {
    const std::string path = (folder / name).string();
    EXPECT_TRUE(mail.WriteToFile(path)) << mail.GetLastError();
    std::string text = MailTest::ReadText(path);
    const size_t at = text.find("\r\nMessage-ID: <");
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return text;
    const size_t end = text.find("\r\n", at + 2);
    messageId = text.substr(at + 14, end - at - 14);
    EXPECT_EQ(text.find("Message-ID:", end), std::string::npos) << text;
    return text.erase(at, end - at);
  }
  static std::string Mailer() {
    Tools::SProcess* process = Tools::SProcess::Instance();
    return "X-Mailer: " + process->GetName() + " " + process->GetVersionString(true) + "\r\n";
  }

  fs::path folder;
  CSmtpClient client{"SMTPClient", 1, 898};
  std::string messageId;  // of the last Write
};

TEST_F(MailFileTest, APlainMailIsItsSmtpTransactionLineByLine) {
  CMailSmtp mail(&client, nullptr);
  ASSERT_TRUE(mail.SetSender("alice@example.org"));
  ASSERT_TRUE(mail.AddTo("bob@example.org"));
  ASSERT_TRUE(mail.SetSubject("Lunch at noon"));
  ASSERT_TRUE(mail.SetText("See you."));
  EXPECT_EQ(Write(mail), "# \r\nMAIL FROM: <alice@example.org>\r\nRCPT TO: <bob@example.org>\r\nDATA\r\n"
                         "From: alice@example.org\r\nSubject: Lunch at noon\r\nTo: bob@example.org\r\n" +
                             Mailer() + "\r\nSee you.\r\n");
  // Unique, at the sender's domain, and the same each time the mail is written.
  const std::string first = messageId;
  EXPECT_TRUE(first.ends_with("@example.org>")) << first;
  Write(mail, "q1b.tmp");
  EXPECT_EQ(messageId, first);
  CMailSmtp other(&client, nullptr);
  ASSERT_TRUE(other.SetSender("alice@example.org"));
  ASSERT_TRUE(other.AddTo("bob@example.org"));
  Write(other, "q1c.tmp");
  EXPECT_NE(messageId, first);
  EXPECT_EQ(fs::status(folder / "q1.tmp").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(MailFileTest, EnvelopeHeadersAndAccountLine) {
  CMailSmtp mail(&client, nullptr);
  ASSERT_TRUE(mail.SetSender("<pbx@example.org>"));
  EXPECT_FALSE(mail.SetSender("other@example.org"));  // the first sender stays
  ASSERT_TRUE(mail.AddTo("bob@example.org"));
  ASSERT_TRUE(mail.AddCc(" <carol@example.org> "));
  ASSERT_TRUE(mail.AddBcc("dave@example.org"));
  ASSERT_TRUE(mail.AddTo(""));  // nothing to add
  ASSERT_TRUE(mail.SetReplyTo("Bob Baker <bob@example.org>"));
  ASSERT_TRUE(mail.SetDate("Fri, 01 Mar 2024 14:05:09 +0100"));
  const std::string file = Write(mail);
  // The configured sender's mail names the configured account, never its password.
  EXPECT_EQ(file.substr(0, file.find("\r\n")), "#  USERNAME=account");
  EXPECT_EQ(file.find("account-secret"), std::string::npos);
  EXPECT_EQ(file.find("PASSWORD"), std::string::npos);
  EXPECT_NE(file.find("MAIL FROM: <pbx@example.org>\r\nRCPT TO: <bob@example.org>\r\nRCPT TO: <carol@example.org>\r\n"
                      "RCPT TO: <dave@example.org>\r\nDATA\r\nDate: Fri, 01 Mar 2024 14:05:09 +0100\r\n"
                      "From: pbx@example.org\r\nReply-To: Bob Baker <bob@example.org>\r\nTo: bob@example.org\r\n"
                      "Cc: carol@example.org\r\nX-Mailer"),
            std::string::npos)
      << file;
  EXPECT_EQ(mail.GetRecipients(), "bob@example.org carol@example.org dave@example.org");

  CMailSmtp notice(&client, nullptr);
  notice.systemGenerated = true;
  ASSERT_TRUE(notice.AddTo("alice@example.org"));
  EXPECT_EQ(Write(notice, "q2.tmp").substr(0, 40), "# system_generated\r\nMAIL FROM: <>\r\nRCPT ");
}

TEST_F(MailFileTest, HeaderWordsAndBodiesAreEncoded) {
  struct Case {
    std::string text;
    int mode;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"Gr\xFC\xDF" "e aus K\xF6ln", CMail::HeaderMode, "=?iso-8859-1?q?Gr=FC=DFe?= aus =?iso-8859-1?q?K=F6ln?="},
      {"Grüße aus Köln", CMail::HeaderMode, "=?iso-8859-1?q?Gr=FC=DFe?= aus =?iso-8859-1?q?K=F6ln?="},
      {"Grüße Köln", CMail::HeaderMode, "=?iso-8859-1?q?Gr=FC=DFe?==?iso-8859-1?q?=20K=F6ln?="},
      {"Is it 5?", CMail::HeaderMode, "Is it =?iso-8859-1?q?5=3F?="},
      {"snake_case a=b", CMail::HeaderMode, "=?iso-8859-1?q?snake=5Fcase?==?iso-8859-1?q?=20a=3Db?="},
      {"Привет", CMail::HeaderMode, "=?utf-8?q?=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82?="},
      {"plain words stay  ", CMail::HeaderMode, "plain words stay"},
      {"a=b\r\nc", CMail::BodyMode, "a=3Db\r\nc"},
      {"end  \r\n\r\n", CMail::BodyMode, "end"},
  };
  for (const Case& c : cases) EXPECT_EQ(CMail::EncodeText(c.text, c.mode), c.encoded) << c.text;
  EXPECT_EQ(CMail::FormatAddress("Jörg Müller <jm@example.org>"), "=?iso-8859-1?q?J=F6rg=20M=FCller=20?=<jm@example.org>");
  EXPECT_EQ(CMail::FormatAddress("Bob <bob@example.org>"), "Bob <bob@example.org>");
  EXPECT_EQ(CMail::FormatAddress("bob@example.org"), "bob@example.org");
  EXPECT_EQ(CMail::LookupContentType(".wav"), "audio/wav");
  EXPECT_EQ(CMail::LookupContentType("wav"), "audio/wav");
  EXPECT_EQ(CMail::LookupContentType("jpe"), "image/jpeg");
  EXPECT_EQ(CMail::LookupContentType("exe"), "");
}

// Lines stay within the mail's limits: quoted-printable ones at 76 characters by soft line breaks
// (never inside an escape), plain text at the 998 octets SMTP carries.
TEST_F(MailFileTest, LongLinesAreBrokenWithinTheLimits) {
  const std::string a74(74, 'a');
  struct Case {
    std::string text;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {std::string(100, 'a'), std::string(75, 'a') + "=\r\n" + std::string(25, 'a')},
      {a74 + "\xE9" "b", a74 + "=\r\n=E9b"},
      {std::string(76, 'a') + "\r\nb", std::string(76, 'a') + "\r\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(CMail::EncodeText(c.text, CMail::BodyMode), c.encoded) << c.text;

  std::string words;
  while (words.size() < 3000) words += "word ";
  std::string wrapped = CMail::WrapLongLines(words + "\r\n" + std::string(1200, 'x'));
  size_t start = 0, lines = 0;
  for (size_t end; (end = wrapped.find("\r\n", start)) != std::string::npos; start = end + 2, ++lines)
    EXPECT_LE(end - start, 998u);
  EXPECT_LE(wrapped.size() - start, 998u);
  EXPECT_EQ(lines, 5u);  // 3000 bytes of words in four lines, then the unbroken run in two
  std::string joined = wrapped;
  for (size_t at; (at = joined.find("\r\n")) != std::string::npos;) joined.erase(at, 2);
  EXPECT_EQ(joined.size() + 3, words.size() + std::string(1200, 'x').size());  // only the blanks that broke lines
}

TEST_F(MailFileTest, PartsHaveTheirHeadersAndContent) {
  const std::string data = (folder / "rec.wav").string();
  MailTest::WriteText(data, "RIFF1234");
  Tools::SFile source(data, Tools::FileModeRead);
  CMailSmtp mail(&client, nullptr);
  mail.SetSender("pbx@example.org");
  mail.AddTo("bob@example.org");
  mail.SetText("preamble");
  ASSERT_TRUE(mail.AddBodyPart("<html>hi</html>", ""));
  ASSERT_TRUE(mail.AddBodyPart("Grüße=1", ""));
  ASSERT_TRUE(mail.AddBodyPart("notes", "notes.txt"));
  ASSERT_TRUE(mail.AddAttachment("audio/wav", 1, &source, "Voicemail-201.wav"));
  ASSERT_TRUE(mail.AddAttachment("audio/wav", 1, &source, "Anruf von Jörg \"x\".wav"));
  const std::string b = mail.GetBoundary();
  const std::string file = Write(mail);
  EXPECT_NE(file.find("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\npreamble\r\n"
                      "\r\n--" + b + "\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                      "<html>hi</html>\r\n"
                      "\r\n--" + b + "\r\nContent-Type: text/plain; charset=\"iso-8859-1\"\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=FC=DFe=3D1\r\n"
                      "\r\n--" + b + "\r\nContent-Disposition: attachment; filename=\"notes.txt\"\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n\r\nnotes\r\n"
                      "\r\n--" + b + "\r\nContent-Type: audio/wav; name=\"Voicemail-201.wav\"\r\n"
                      "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"Voicemail-201.wav\"\r\n"
                      "\r\nUklGRjEyMzQ=\r\n--" + b + "\r\n"),
            std::string::npos)
      << file;
  // A name outside the plain alphabet travels RFC 2231-encoded; the second part found the source at its end.
  EXPECT_NE(file.find("Content-Type: audio/wav; name*=utf-8''Anruf%20von%20J%C3%B6rg%20%22x%22.wav\r\n"), std::string::npos);
  EXPECT_TRUE(file.ends_with("\r\n--" + b + "--\r\n")) << file;
  // Writing took the parts: a second file has no MIME lines; another mail has another boundary.
  EXPECT_EQ(Write(mail, "q2.tmp").find("MIME-Version"), std::string::npos);
  CMailSmtp other(&client, nullptr);
  EXPECT_NE(other.GetBoundary(), b);
  EXPECT_EQ(mail.GetBoundary(), b);
}

TEST_F(MailFileTest, ValuesThatWouldAddHeadersOrRecipientsAreRefused) {
  MailTest::TraceLines trace;
  CMailSmtp mail(&client, nullptr);
  EXPECT_FALSE(mail.SetSender("alice@example.org\r\nRCPT TO:<x@evil>"));
  EXPECT_FALSE(mail.SetSender("alice at example"));
  EXPECT_TRUE(mail.SetSender("alice@example.org"));
  for (const char* bad : {"bob@example.org\r\nBcc: x@evil", "bob@example.org>\r\nRCPT TO:<x@evil", "Bob <bob@x.org>",
                          "bob@@x.org", "bob@x..org", "bob@-x.org", ".bob@x.org", "bob\0@x.org", "b ob@x.org"}) {
    EXPECT_FALSE(mail.AddTo(bad)) << bad;
    EXPECT_FALSE(mail.AddBcc(bad)) << bad;
  }
  for (const char* good : {"bob@example.org", "\"b o\"@example.org", "x+y@[127.0.0.1]", "z@[IPv6:::1]"})
    EXPECT_TRUE(mail.AddTo(good)) << good;
  EXPECT_FALSE(mail.SetSubject("Hi\r\nBcc: x@evil"));
  EXPECT_FALSE(mail.SetSubject(std::string("Hi\0Bcc", 6)));
  EXPECT_FALSE(mail.SetDate("today\nBcc: x@evil"));
  EXPECT_FALSE(mail.SetReplyTo("r@example.org\r\nBcc: x@evil"));
  EXPECT_FALSE(mail.SetFrom("Evil <e@x.org>\nBcc: x@evil"));
  EXPECT_FALSE(mail.AddAttachment("audio/wav\r\nBcc: x@evil", 1, nullptr, "a.wav"));
  EXPECT_FALSE(mail.AddAttachment("audio/wav", 1, nullptr, "a.wav\r\nBcc: x@evil"));
  EXPECT_FALSE(mail.AddBodyPart("text", "n\r\nBcc: x@evil"));
  EXPECT_TRUE(mail.SetText("Line one\r\n.\r\nthe end"));
  const std::string file = Write(mail);
  EXPECT_EQ(file.find("evil"), std::string::npos) << file;
  EXPECT_EQ(file.find("\r\nBcc:"), std::string::npos);
  EXPECT_TRUE(trace.Contains("refused: 'Hi\\x0D\\x0ABcc: x@evil' is no valid value."));
}

TEST_F(MailFileTest, AMailWithoutRecipientTouchesNoFile) {
  const std::string path = (folder / "q9.tmp").string();
  MailTest::WriteText(path, "untouched");
  CMailSmtp mail(&client, nullptr);
  mail.SetSender("alice@example.org");
  // The sending thread's last error and reply of its session stay as they were: a call thread that
  // writes a mail meanwhile neither clears nor replaces them.
  client.SetLastError("the session's error", false);
  EXPECT_FALSE(mail.WriteToFile(path));
  EXPECT_EQ(mail.GetLastError(), "No mail recipient specified.");
  EXPECT_EQ(client.GetLastError(), "the session's error");
  EXPECT_EQ(MailTest::ReadText(path), "untouched");
  CMailSmtp written(&client, nullptr);
  written.SetSender("alice@example.org");
  written.AddTo("bob@example.org");
  Write(written, "q10.tmp");
  EXPECT_EQ(client.GetLastError(), "the session's error");
}

class VoxMailTest : public MailFileTest {
protected:
  void SetUp() override {
    MailFileTest::SetUp();
    manager = std::make_unique<MailManager>((folder / "queue").string(), "127.0.0.1", 25, false);
    fs::create_directories(folder / "queue");
  }
  std::unique_ptr<CVoxMail> NewMail() {
    std::unique_ptr<CVoxMail> mail(manager->CreateVoxMail(nullptr));
    mail->SetSender("pbx@example.org");
    mail->AddTo("bob@example.org");
    return mail;
  }
  std::unique_ptr<MailManager> manager;
};

TEST_F(VoxMailTest, VoicemailFieldsBecomeHeaderLines) {
  struct Case {
    std::string number, name, called;
    int64_t ms;
    uint32_t callId;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"+49891234", "Anna", "202", 95500, 17,
       "X-TarvoVoicemailSender: Number:\"+49891234\" User:\"Anna\"\r\nX-TarvoVoicemailCalledNumber: \"202\"\r\n"
       "X-TarvoVoicemailDate: Fri, 01 Mar 2024\r\nX-TarvoVoicemailLength: 01:35\r\nX-TarvoCallId: \"17\"\r\n"},
      {"", "Anna", "", 0, 0, "X-TarvoVoicemailSender:  User:\"Anna\"\r\nX-TarvoVoicemailDate: Fri, 01 Mar 2024\r\n"},
      {"201", "", "", 59999, 0, "X-TarvoVoicemailSender: Number:\"201\"\r\nX-TarvoVoicemailDate: Fri, 01 Mar 2024\r\n"
                                 "X-TarvoVoicemailLength: 00:59\r\n"},
      {"sip:201@pbx", "Jörg", "", 60000, 0,
       "X-TarvoVoicemailSender: Number:\"sip:201@pbx\" User:\"=?iso-8859-1?q?J=F6rg?=\"\r\n"
       "X-TarvoVoicemailDate: Fri, 01 Mar 2024\r\nX-TarvoVoicemailLength: 01:00\r\n"},
      {"2\"01", "a\"b", "", 6000000, 0,
       "X-TarvoVoicemailSender: Number:\"=?iso-8859-1?q?2=2201?=\" User:\"=?iso-8859-1?q?a=22b?=\"\r\n"
       "X-TarvoVoicemailDate: Fri, 01 Mar 2024\r\nX-TarvoVoicemailLength: 100:00\r\n"},
      // line breaks refused: the values are left out
      {"201\r\nRCPT TO:<x@evil>", "Anna\r\nBcc: x@evil", "202\nBcc: y@evil", 1000, 0,
       "X-TarvoVoicemailDate: Fri, 01 Mar 2024\r\nX-TarvoVoicemailLength: 00:01\r\n"},
  };
  for (const Case& c : cases) {
    CVoxMail mail(manager.get(), nullptr);
    mail.SetVoicemailData(c.number, c.name, std::string("Fri, 01 Mar 2024"), Tools::STimeInterval(c.ms));
    mail.SetCalledNumber(c.called);
    mail.SetCallId(c.callId);
    EXPECT_EQ(mail.AdditionalHeaderLines(), c.lines) << c.name;
  }
  // The date of a time is rendered as the mail's Date header is.
  CVoxMail dated(manager.get(), nullptr);
  const Tools::STime when(9, 5, 14, 1, 3, 2024);
  dated.SetVoicemailData("1", "", when, Tools::STimeInterval(0));
  EXPECT_NE(dated.AdditionalHeaderLines().find("X-TarvoVoicemailDate: " + when.AsString(0) + "\r\n"), std::string::npos);
}

TEST_F(VoxMailTest, SendQueuesExactlyOneFile) {
  MailTest::TraceLines trace;
  auto mail = NewMail();
  mail->SetVoicemailData("201", "Alice", std::string("now"), Tools::STimeInterval(3000));
  bool transient = true;
  ASSERT_TRUE(mail->Send(transient));
  EXPECT_FALSE(transient);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder / "queue")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_EQ(name[0], 'q');
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
  ASSERT_FALSE(manager->QueuedFiles().empty());
  EXPECT_EQ(Tools::ToNarrowString(manager->QueuedFiles().back()), files[0].string());
  EXPECT_NE(MailTest::ReadText(files[0]).find("X-TarvoVoicemailSender: Number:\"201\" User:\"Alice\"\r\n"), std::string::npos);
  EXPECT_TRUE(trace.Contains("Created mail file " + files[0].string() + "."));
}

TEST_F(VoxMailTest, MailsThatCannotBeQueuedLeaveNoFile) {
  MailTest::TraceLines trace;
  bool transient = false;
  std::unique_ptr<CVoxMail> anonymous(manager->CreateVoxMail(nullptr));
  anonymous->AddTo("bob@example.org");
  EXPECT_FALSE(anonymous->Send(transient));
  EXPECT_TRUE(trace.Contains("No originator specified for non-system-generated mail."));
  std::unique_ptr<CVoxMail> system(manager->CreateVoxMail(nullptr));
  system->systemGenerated = true;
  system->SetAccountData("u", "p");
  system->AddTo("bob@example.org");
  EXPECT_FALSE(system->Send(transient));
  EXPECT_TRUE(trace.Contains("No originator specified for mail on authenticated connection (username/password present)."));
  std::unique_ptr<CVoxMail> nobody(manager->CreateVoxMail(nullptr));
  nobody->SetSender("pbx@example.org");
  EXPECT_FALSE(nobody->Send(transient));
  EXPECT_EQ(nobody->GetLastError(), "No mail recipient specified.");
  EXPECT_TRUE(fs::is_empty(folder / "queue"));
  EXPECT_TRUE(manager->QueuedFiles().empty());
}

}  // namespace
