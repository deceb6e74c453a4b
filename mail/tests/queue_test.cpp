// The mail queue and its sender thread against aiosmtpd: the folder scan, delivery through the PBX's
// mail slot (hostile caller data included), retries with the warning mail, the give-up mail and the
// Undeliverable folder, the time limit, a server that is down, and queued files that wait for the
// next start. The queue's minute is shortened so that the test sees its clocks run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>
#include <set>

#include "MailTestSupport.h"
#include "SmtpFixture.h"
#include "mail/MailManager.h"
#include "mail/PbxMail.h"
#include "mail/SmtpClient.h"
#include "mail/VoxMail.h"
#include "velklib/EventLog.h"
#include "velklib/String.h"

namespace {

using namespace Mail;
using MailTest::SmtpServer;
namespace fs = std::filesystem;

constexpr int64_t kMinuteMs = 100;

class QueueTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder = MailTest::TestFolder();
    queue = folder / "queue";
    fs::create_directories(queue);
    MailManager::SetMinuteLength(kMinuteMs);
    MailTest::SetOption("TimeBetweenMailTransactions", 0u);
    MailTest::SetOption("MinutesBetweenMailRetrys", 2u);
    MailTest::SetOption("MinutesBeforeMailWarning", 2880u);
    MailTest::SetOption("HoursBeforeMailGiveup", 168u);
    MailTest::SetOption("SMTPTimeout", 5u);
    Tools::SetEventLogSink([this](const Tools::SEventLogRecord& r) {
      std::lock_guard<std::mutex> guard(eventLock);
      events.push_back(r);
    });
  }
  void TearDown() override {
    manager.reset();
    Tools::SetEventLogSink({});
    MailManager::SetMinuteLength(60000);
  }
  void Start(int port) {
    manager = std::make_unique<MailManager>(queue.string(), "127.0.0.1", port, false);
    CSmtpClient* client = manager->GetSmtpClient();
    client->SetAccountData("", "", "pbx@example.org");
    client->UseSecureConnection(false);
    ASSERT_TRUE(manager->StartMailManagerThread());
  }
  // A mail from alice to bob through the PBX's mail slot, as the call hub fills it.
  bool Queue(const std::string& subject = "Voicemail from Anna") {
    SMailManagerAdapter slot(*manager);
    std::unique_ptr<PBXCtl::SVoxMailItf> mail(slot.CreateVoxMail());
    mail->SetSender("alice@example.org");
    mail->AddRecipient("bob@example.org");
    mail->SetSubject(subject);
    mail->SetText("You have a new voicemail.");
    return mail->Send();
  }
  std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    return names;
  }
  std::vector<Tools::SEventLogRecord> Events() {
    std::lock_guard<std::mutex> guard(eventLock);
    return events;
  }

  fs::path folder, queue;
  std::unique_ptr<MailManager> manager;
  std::mutex eventLock;
  std::vector<Tools::SEventLogRecord> events;
};

TEST_F(QueueTest, TheFolderScanQueuesOnlyQueueFiles) {
  MailTest::TraceLines trace;
  manager = std::make_unique<MailManager>(queue.string(), "127.0.0.1", 25, false);
  manager->ReadMailDirectory();  // an empty folder leaves the queue as it is
  manager->NotifyNewMail(Tools::ToWideString((queue / "q0.tmp").string()));
  manager->ReadMailDirectory();
  ASSERT_EQ(manager->QueuedFiles().size(), 1u);
  for (const char* name : {"q1A2B.tmp", "qX.TMP", "Q1.tmp", "x.tmp", "qabc.txt"}) MailTest::WriteText(queue / name, "");
  fs::create_directories(queue / "Undeliverable");
  manager->ReadMailDirectory();
  std::set<std::string> queued;
  for (const std::wstring& path : manager->QueuedFiles()) queued.insert(fs::path(Tools::ToNarrowString(path)).filename());
  EXPECT_EQ(queued, (std::set<std::string>{"q1A2B.tmp", "qX.TMP"}));
  for (const char* name : {"Q1.tmp", "x.tmp", "qabc.txt"})
    EXPECT_TRUE(trace.Contains("() invalid file in mail queue folder, ignored. (" + std::string(name) + ")")) << name;
  EXPECT_FALSE(trace.Contains("(Undeliverable)"));
  EXPECT_TRUE(trace.Contains("() removed mail file from queue: "));
}

// A mail is queued once it is whole: a scan while it is written passes it over, and the writer's own
// announcement after a scan found it does not queue it twice.
TEST_F(QueueTest, AMailIsQueuedWholeAndOnce) {
  manager = std::make_unique<MailManager>(queue.string(), "127.0.0.1", 25, false);
  manager->GetSmtpClient()->SetAccountData("", "", "pbx@example.org");
  // The attachment comes through a pipe, so the test decides when the writer may finish.
  const fs::path pipe = folder / "attachment";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::promise<void> finish;
  auto feeder = std::async(std::launch::async, [&] {
    std::ofstream out(pipe);
    finish.get_future().wait();
    out << "recorded words";
  });
  SMailManagerAdapter slot(*manager);
  std::unique_ptr<PBXCtl::SVoxMailItf> mail(slot.CreateVoxMail());
  mail->SetSender("alice@example.org");
  mail->AddRecipient("bob@example.org");
  mail->SetSubject("Voicemail");
  mail->SetText("Attached.");
  mail->AddAttachment("text/plain", pipe.string(), "words.txt");
  auto sent = std::async(std::launch::async, [&] { return mail->Send(); });
  ASSERT_TRUE(MailTest::Eventually([&] { return !FilesIn(queue).empty(); }));
  manager->ReadMailDirectory();
  EXPECT_TRUE(manager->QueuedFiles().empty());
  finish.set_value();
  feeder.get();
  ASSERT_TRUE(sent.get());
  const std::vector<std::wstring> queued = manager->QueuedFiles();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(FilesIn(queue), std::vector<std::string>{fs::path(Tools::ToNarrowString(queued[0])).filename().string()});
  EXPECT_NE(MailTest::ReadText(Tools::ToNarrowString(queued[0])).find("cmVjb3JkZWQgd29yZHM="), std::string::npos);
  // Found by a scan before its announcement: still one entry.
  manager->ReadMailDirectory();
  manager->NotifyNewMail(queued[0]);
  EXPECT_EQ(manager->QueuedFiles().size(), 1u);
}

TEST_F(QueueTest, AVoicemailThroughThePbxSlotArrivesWithoutInjectedHeadersOrRecipients) {
  SmtpServer server(folder / "smtp", {});
  Start(server.Port());
  std::string wave = "RIFF....WAVEfmt ";
  for (int i = 0; i < 20000; ++i) wave += static_cast<char>(i * 7);
  MailTest::WriteText(folder / "rec.wav", wave);
  SMailManagerAdapter slot(*manager);
  EXPECT_EQ(slot.MimeTypeForExtension("wav"), "audio/wav");
  std::unique_ptr<PBXCtl::SVoxMailItf> mail(slot.CreateVoxMail());
  mail->SetSender("voicemail@example.org");
  mail->SetReplyTo("alice@example.org");
  mail->AddRecipient("bob@example.org");
  mail->AddRecipient("bob@example.org\r\nRCPT TO:<x@evil>");
  mail->AddBcc("carol@example.org>\r\nBcc: x@evil");
  mail->SetDate(Tools::STime().AsString(0));
  mail->SetSubject("Voicemail from Anna\r\nBcc: x@evil");
  mail->SetSubject("Voicemail from Anna (201)");
  mail->SetText("preamble");
  mail->AddBodyPart("You have a new voicemail.", "");
  mail->AddAttachment("audio/wav", (folder / "rec.wav").string(), "Voicemail-201-Anna.wav");
  mail->SetVoicemailData(L"201\r\nRCPT TO:<x@evil>", L"Anna\r\nBcc: x@evil", L"Fri, 01 Mar 2024 14:05:09 +0100", 95500);
  mail->SetCalledNumber(L"202");
  mail->SetCallId(4711);
  ASSERT_TRUE(mail->Send()) << mail->GetLastError();
  fs::remove(folder / "rec.wav");  // the recording may go as soon as the mail is queued
  ASSERT_TRUE(server.WaitForMails(1)) << server.LogText();
  const auto parsed = MailTest::ParseMail(server.Mails()[0], folder / "attachment.bin");
  EXPECT_EQ(parsed.Header("Subject"), "Voicemail from Anna (201)");
  EXPECT_EQ(parsed.Header("To"), "bob@example.org");
  EXPECT_EQ(parsed.Header("Reply-To"), "alice@example.org");
  EXPECT_EQ(parsed.Header("X-TarvoVoicemailCalledNumber"), "\"202\"");
  EXPECT_EQ(parsed.Header("X-TarvoVoicemailDate"), "Fri, 01 Mar 2024 14:05:09 +0100");
  EXPECT_EQ(parsed.Header("X-TarvoVoicemailLength"), "01:35");
  EXPECT_EQ(parsed.Header("X-TarvoCallId"), "\"4711\"");
  EXPECT_EQ(parsed.Header("X-TarvoVoicemailSender"), "<none>");  // number and name were refused
  EXPECT_TRUE(parsed.All("Bcc").empty());
  for (const auto& [name, value] : parsed.headers) EXPECT_EQ(value.find("evil"), std::string::npos) << name;
  EXPECT_EQ(parsed.defects, 0);
  EXPECT_EQ(MailTest::ReadText(folder / "attachment.bin"), wave);
  ASSERT_EQ(parsed.parts.size(), 2u);
  EXPECT_EQ(parsed.parts[1][0], "audio/wav");
  EXPECT_EQ(parsed.parts[1][1], "Voicemail-201-Anna.wav");
  ASSERT_EQ(server.Commands("RCPT").size(), 1u);
  EXPECT_TRUE(server.Commands("RCPT")[0].starts_with("bob@example.org 250")) << server.LogText();
  ASSERT_TRUE(MailTest::Eventually([&] { return FilesIn(queue).empty() && manager->QueuedFiles().empty(); }));
}

TEST_F(QueueTest, ATransientRefusalIsRetriedAndItsSenderWarnedOnce) {
  MailTest::SetOption("MinutesBeforeMailWarning", 5u);
  SmtpServer server(folder / "smtp", {});
  server.Control("rcpt=450 bob@example.org");
  Start(server.Port());
  ASSERT_TRUE(Queue());
  // Tried at once, then at every retry interval; the warning goes to the sender after 5 minutes.
  ASSERT_TRUE(MailTest::Eventually([&] { return server.Mails().size() >= 1; })) << server.LogText();
  const auto warning = MailTest::ParseMail(server.Mails()[0]);
  EXPECT_EQ(warning.Header("Subject"), "warning: could not send mail for some time, will keep on trying");
  EXPECT_EQ(warning.Header("To"), "alice@example.org");
  EXPECT_EQ(warning.Header("From"), "pbx@example.org");
  EXPECT_NE(warning.Header("Date"), "<none>");
  EXPECT_NE(warning.text.find("this is an automaticly created warning message."), std::string::npos) << warning.text;
  EXPECT_NE(warning.text.find("\nThe server said:\n450 try again later\n"), std::string::npos) << warning.text;
  EXPECT_NE(warning.text.find("Your mail (just the first lines):\n"), std::string::npos);
  EXPECT_NE(warning.text.find("Subject: Voicemail from Anna"), std::string::npos);
  // The first retry came after the retry interval (later ones may follow a new file's wake-up at once).
  std::vector<double> tries;
  for (const std::string& line : server.Commands("RCPT"))
    if (line.starts_with("bob@example.org 450 ")) tries.push_back(std::stod(line.substr(line.rfind(' ') + 1)));
  ASSERT_GE(tries.size(), 2u);
  EXPECT_GE(tries[1] - tries[0], 2 * kMinuteMs / 1000.0 * 0.9);
  EXPECT_EQ(FilesIn(queue).size(), 1u);
  // Later retries warn no more; once the server takes it, the mail goes and its file with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(8 * kMinuteMs));
  EXPECT_EQ(server.Mails().size(), 1u);
  server.Control("");
  ASSERT_TRUE(server.WaitForMails(2));
  EXPECT_EQ(MailTest::ParseMail(server.Mails()[1]).Header("Subject"), "Voicemail from Anna");
  ASSERT_TRUE(MailTest::Eventually([&] { return FilesIn(queue).empty(); }));
}

TEST_F(QueueTest, APermanentRefusalGivesUpAtOnce) {
  MailTest::TraceLines trace;
  SmtpServer server(folder / "smtp", {});
  server.Control("rcpt=550 bob@example.org");
  // A file of an older version, with the account's password in its control line.
  MailTest::WriteText(queue / "qOLD1.tmp", "# USERNAME=pbx PASSWORD=oldsecret       \r\nMAIL FROM: <alice@example.org>\r\n"
                                           "RCPT TO: <bob@example.org>\r\nDATA\r\nSubject: Hello\r\n\r\nHi Bob\r\n");
  Start(server.Port());
  ASSERT_TRUE(server.WaitForMails(1)) << server.LogText();
  const auto notice = MailTest::ParseMail(server.Mails()[0]);
  EXPECT_EQ(notice.Header("Subject"), "Mail delivery failure, i give up.");
  EXPECT_EQ(notice.Header("To"), "alice@example.org");
  EXPECT_EQ(notice.Header("From"), "pbx@example.org");
  EXPECT_NE(notice.Header("Date"), "<none>");
  EXPECT_NE(notice.text.find("I am sorry, but I am not able to deliver your mail, so I gave up."), std::string::npos);
  EXPECT_NE(notice.text.find("550 no such user"), std::string::npos) << notice.text;
  const fs::path moved = queue / "Undeliverable" / "qOLD1.tmp";
  ASSERT_TRUE(MailTest::Eventually([&] { return fs::exists(moved); }));
  EXPECT_FALSE(fs::exists(queue / "qOLD1.tmp"));
  const std::string kept = MailTest::ReadText(moved);
  EXPECT_EQ(kept.find("oldsecret"), std::string::npos);
  EXPECT_TRUE(kept.starts_with("# USERNAME=pbx PASSWORD=" + std::string(16, '*') + "\r\n")) << kept;
  ASSERT_TRUE(MailTest::Eventually([&] {
    for (const auto& e : Events())
      if (e.eventId == 0xC102020A && !e.strings.empty() && Tools::ToNarrowString(e.strings[0]) == moved.string()) return true;
    return false;
  }));
  EXPECT_TRUE(trace.Contains(" Mail file moved to '" + moved.string() + "'. I gave up."));
  // The give-up mail is the server's own: no notice about a notice.
  EXPECT_TRUE(MailTest::Eventually([&] { return FilesIn(queue).empty(); }));
  EXPECT_EQ(server.Mails().size(), 1u);
}

TEST_F(QueueTest, BrokenQueueFilesAreMovedAsideAndTheQueueGoesOn) {
  MailTest::TraceLines trace;
  SmtpServer server(folder / "smtp", {});
  const std::string envelope = "# \r\nMAIL FROM: <alice@example.org>\r\nRCPT TO: <bob@example.org>\r\nDATA\r\n";
  MailTest::WriteText(queue / "qA1.tmp", "# \r\nMAIL FROM: <alice@example.org>\r\n");  // cut before DATA
  MailTest::WriteText(queue / "qA2.tmp", envelope + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                                                    "boundary=\"xyz7\"\r\n\r\n\r\n--xyz7\r\nContent-Type: audio/wav\r\n\r\nUkl");
  // A control line edited into garbage: it is no account data.
  MailTest::WriteText(queue / "qA3.tmp", std::string("\x01\xFF garbage", 11) + envelope.substr(2) + "Subject: fine\r\n\r\nok\r\n");
  Start(server.Port());
  // An attachment that went before the mail was written leaves its part empty; the mail still goes.
  SMailManagerAdapter slot(*manager);
  std::unique_ptr<PBXCtl::SVoxMailItf> mail(slot.CreateVoxMail());
  mail->SetSender("alice@example.org");
  mail->AddRecipient("bob@example.org");
  mail->SetSubject("no recording");
  mail->AddAttachment("audio/wav", (folder / "gone.wav").string(), "gone.wav");
  ASSERT_TRUE(mail->Send());
  ASSERT_TRUE(MailTest::Eventually([&] { return FilesIn(queue / "Undeliverable").size() == 2; })) << trace.Text();
  std::set<std::string> moved;
  for (const std::string& name : FilesIn(queue / "Undeliverable")) moved.insert(name);
  EXPECT_EQ(moved, (std::set<std::string>{"qA1.tmp", "qA2.tmp"}));
  // The two good mails, and the failure mail of each broken one to its sender.
  ASSERT_TRUE(server.WaitForMails(4)) << server.LogText();
  std::multiset<std::string> subjects;
  for (const fs::path& m : server.Mails()) subjects.insert(MailTest::ParseMail(m).Header("Subject"));
  EXPECT_EQ(subjects, (std::multiset<std::string>{"fine", "no recording", "Mail delivery failure, i give up.",
                                                  "Mail delivery failure, i give up."}));
  EXPECT_TRUE(trace.Contains("Mail file did not contain DATA section."));
  EXPECT_TRUE(trace.Contains("is incomplete, not sent."));
  EXPECT_TRUE(MailTest::Eventually([&] { return FilesIn(queue).empty(); }));
}

// A mail's age counts from when its file was written, not from the latest start: one queued long
// ago meets its time limit at the first refusal after a restart.
TEST_F(QueueTest, TheTimeLimitCountsFromTheQueueFile) {
  MailTest::SetOption("HoursBeforeMailGiveup", 2u);
  MailTest::SetOption("MinutesBetweenMailRetrys", 10u);
  SmtpServer server(folder / "smtp", {});
  server.Control("rcpt=450 bob@example.org");
  manager = std::make_unique<MailManager>(queue.string(), "127.0.0.1", server.Port(), false);
  manager->GetSmtpClient()->SetAccountData("", "", "pbx@example.org");
  ASSERT_TRUE(Queue());
  manager.reset();
  const std::vector<std::string> files = FilesIn(queue);
  ASSERT_EQ(files.size(), 1u);
  // Written three of the queue's hours ago (its minute is 100 ms here).
  fs::last_write_time(queue / files[0], fs::file_time_type::clock::now() - std::chrono::seconds(18));
  Start(server.Port());
  ASSERT_TRUE(server.WaitForMails(1, 5)) << server.LogText();
  EXPECT_EQ(MailTest::ParseMail(server.Mails()[0]).Header("Subject"), "Mail delivery failure, i give up.");
}

// New mail wakes the queue at once, but a deferred mail waits for its own retry time: a server that
// defers is not asked again for it on every new voicemail.
TEST_F(QueueTest, NewMailDoesNotRetryDeferredMailEarly) {
  MailTest::SetOption("MinutesBetweenMailRetrys", 100u);  // 10 s at the test's minute
  SmtpServer server(folder / "smtp", {});
  server.Control("rcpt=450 bob@example.org");
  Start(server.Port());
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(Queue("Voicemail " + std::to_string(n)));
    ASSERT_TRUE(MailTest::Eventually([&] { return server.Commands("RCPT").size() >= n; })) << server.LogText();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.Commands("RCPT").size(), 3u) << server.LogText();
  EXPECT_EQ(manager->QueuedFiles().size(), 3u);
}

TEST_F(QueueTest, TheTimeLimitEndsTheRetries) {
  MailTest::SetOption("HoursBeforeMailGiveup", 1u);
  MailTest::SetOption("MinutesBetweenMailRetrys", 10u);
  MailManager::SetMinuteLength(20);
  SmtpServer server(folder / "smtp", {});
  server.Control("rcpt=450 bob@example.org");
  Start(server.Port());
  ASSERT_TRUE(Queue());
  ASSERT_TRUE(server.WaitForMails(1, 20)) << server.LogText();
  const auto notice = MailTest::ParseMail(server.Mails()[0]);
  EXPECT_EQ(notice.Header("Subject"), "Mail delivery failure, i give up.");
  EXPECT_NE(notice.text.find("I reached the maximum time limit"), std::string::npos) << notice.text;
  ASSERT_TRUE(MailTest::Eventually([&] { return FilesIn(queue / "Undeliverable").size() == 1; }));
}

TEST_F(QueueTest, QueuedMailWaitsForTheServerAndForTheNextStart) {
  MailTest::TraceLines trace;
  int port = 0;
  {
    SmtpServer server(folder / "smtp", {});
    port = server.Port();
  }
  // The server is down: the pass ends and the file stays as it is.
  Start(port);
  ASSERT_TRUE(Queue("first"));
  ASSERT_TRUE(trace.WaitFor("Could not connect to SMTP server \"127.0.0.1\"."));
  EXPECT_EQ(FilesIn(queue).size(), 1u);
  // Stopped with the file queued; started again while the server is back: it goes.
  manager.reset();
  EXPECT_EQ(FilesIn(queue).size(), 1u);
  SmtpServer server(folder / "smtp2", {.port = port});
  Start(port);
  ASSERT_TRUE(server.WaitForMails(1)) << server.LogText();
  EXPECT_EQ(MailTest::ParseMail(server.Mails()[0]).Header("Subject"), "first");
  ASSERT_TRUE(MailTest::Eventually([&] { return FilesIn(queue).empty(); }));
}

// A session refused before any mail is offered (here a wrong password) counts for every mail it
// holds up: its sender is warned after the warning time and the mail is given up at the time limit,
// both notices naming the queue's sender and their date.
TEST_F(QueueTest, ASessionRefusedAtConnectWarnsAndGivesUpInTime) {
  MailTest::SetOption("MinutesBeforeMailWarning", 3u);
  MailTest::SetOption("HoursBeforeMailGiveup", 1u);  // 6 s at the test's minute
  MailTest::SetOption("SMTPAllowClearTextAuth", 1u);
  SmtpServer server(folder / "smtp", {.user = "pbx", .password = "right", .authWithoutTls = true});
  manager = std::make_unique<MailManager>(queue.string(), "127.0.0.1", server.Port(), false);
  manager->GetSmtpClient()->SetAccountData("pbx", "wrong", "pbx@example.org");
  manager->GetSmtpClient()->UseSecureConnection(false);
  ASSERT_TRUE(manager->StartMailManagerThread());
  ASSERT_TRUE(Queue("held up"));
  ASSERT_TRUE(MailTest::Eventually([&] { return FilesIn(queue / "Undeliverable").size() >= 1; }, 30)) << server.LogText();
  manager.reset();
  EXPECT_TRUE(server.Mails().empty());
  // The original given up; the warning and the give-up notice written for alice (the server never
  // took them either: they wait in the queue or were given up in their turn).
  std::map<std::string, std::string> bySubject;
  for (const fs::path& dir : {queue, queue / "Undeliverable"})
    for (const std::string& name : FilesIn(dir)) {
      const std::string text = MailTest::ReadText(dir / name);
      const size_t at = text.find("\r\nSubject: ");
      if (at != std::string::npos) bySubject[text.substr(at + 11, text.find("\r\n", at + 2) - at - 11)] = text;
    }
  ASSERT_EQ(bySubject.size(), 3u) << ::testing::PrintToString(bySubject);
  EXPECT_TRUE(bySubject.count("held up"));
  for (const char* subject : {"warning: could not send mail for some time, will keep on trying",
                              "Mail delivery failure, i give up."}) {
    ASSERT_TRUE(bySubject.count(subject)) << subject;
    const std::string& notice = bySubject[subject];
    EXPECT_NE(notice.find("\r\nRCPT TO: <alice@example.org>"), std::string::npos) << notice;
    EXPECT_NE(notice.find("\r\nFrom: pbx@example.org\r\n"), std::string::npos) << notice;
    EXPECT_NE(notice.find("\r\nDate: "), std::string::npos) << notice;
    EXPECT_NE(notice.find("535"), std::string::npos) << "the server's refusal is quoted";
  }
}

TEST_F(QueueTest, ASessionPerMailAndAnUnreachableServerKeepTheMail) {
  MailTest::SetOption("CreateNewSessionForEachMail", 1u);
  int port = 0;
  {
    SmtpServer server(folder / "smtp", {});
    port = server.Port();
  }
  MailTest::TraceLines trace;
  Start(port);
  ASSERT_TRUE(Queue("kept"));
  ASSERT_TRUE(trace.WaitFor("I will try again later.", 2));
  EXPECT_EQ(FilesIn(queue).size(), 1u);
  EXPECT_TRUE(FilesIn(queue / "Undeliverable").empty());
  SmtpServer server(folder / "smtp2", {.port = port});
  ASSERT_TRUE(server.WaitForMails(1)) << server.LogText();
}

}  // namespace
