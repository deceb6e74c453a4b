// The mail manager's start-up hook on the demo store: the queue folder below the home, the manager in
// the PBX's mail slot, the client set from the global configuration before the thread runs, a change
// of the SMTP settings reaching the running thread, and the teardown.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "CacheFixture.h"
#include "MailTestSupport.h"
#include "SmtpFixture.h"
#include "mail/MailManager.h"
#include "mail/SmtpClient.h"
#include "seam/Services.h"
#include "seam/StartupSeam.h"

namespace {

namespace fs = std::filesystem;
using MailTest::SmtpServer;

// The tests drive the mail manager through its three component hooks, create, reinit and release,
// with this host standing in for the service. Settings are written to the store, read by the cache
// and taken over by a hook, so a change needs a forced cache read before reinit. Mails enter
// through the PBX's mail slot, as a caller in the PBX would send them, and their arrival is
// checked at local SMTP servers. The context points to the host, which must therefore live as long
// as the hooks are in use.
class FakeHost : public Srv::IServiceHost {
public:
  bool IsStopPending() const override { return stopPending; }
  bool IsStopping() const override { return false; }
  std::wstring ProgramFileName() const override { return L"tarvosrv"; }
  std::wstring FileVersionText() const override { return L"1.0"; }
  unsigned TraceModule() const override { return Tools::TraceRegisterModule("SrvService", Tools::TraceInfo3); }
  // Tests flip this directly. While it is true, create gives up with E_ABORT.
  bool stopPending = false;
};

class MailSeamTest : public cachetest::CacheTest {
protected:
  void SetUp() override {
    CacheTest::SetUp();
    Tools::TraceSetModuleLevel(Tools::TraceInfo3, host.TraceModule());
    // The length is static and outlives the test, so TearDown puts 60000 back. With 100 the
    // manager's minute is 600 times shorter.
    Mail::MailManager::SetMinuteLength(100);
    MailTest::SetOption("TimeBetweenMailTransactions", 0u);
    context.host = &host;
    hooks = Srv::GetComponentHooks(Srv::SComponentGroup::MailManager);
    ASSERT_TRUE(hooks.create && hooks.reinit && hooks.release);
    folder = MailTest::TestFolder();
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, so the hook may be unset. The first test has already
    // released the manager by now, so release must bear a second call. It comes before the base
    // teardown, while the store is still there.
    if (hooks.release) hooks.release();
    Mail::MailManager::SetMinuteLength(60000);
    CacheTest::TearDown();
  }
  // This changes the store only. A cache that is already loaded keeps the old values until
  // GetGlbCfg(true) is called.
  void UseServer(int port) {
    ExecOther("UPDATE GlobalConfig SET MailServer = '127.0.0.1', SmtpPort = " + std::to_string(port) +
              ", SmtpWithTls = 0, UseSMTPAuthentication = 0, VoiceMailSenderAddress = 'voicemail@tarvo.local'"
              " WHERE GlobalConfigID = 1");
  }
  // False means that the slot is empty or Send failed. The caller owns the mail that CreateVoxMail
  // returns, hence the unique_ptr. True does not prove delivery, so the tests wait at the server
  // as well.
  bool Voicemail(const std::string& subject) {
    PBXCtl::SMailManagerItf* slot = PBXCtl::PBXServices().mail;
    if (!slot) return false;
    std::unique_ptr<PBXCtl::SVoxMailItf> mail(slot->CreateVoxMail());
    mail->SetSender("voicemail@tarvo.local");
    mail->AddRecipient("bob@example.org");
    mail->SetSubject(subject);
    mail->SetText("text");
    return mail->Send();
  }

  FakeHost host;
  Srv::SStartupContext context;
  Srv::SComponentHooks hooks;
  fs::path folder;
};

TEST_F(MailSeamTest, TheManagerFollowsTheStoresSmtpSettings) {
  // Two servers on different ports show by the place of arrival which settings were in force for a
  // mail.
  SmtpServer first(folder / "first", {}), second(folder / "second", {});
  UseServer(first.Port());
  Start();
  ASSERT_EQ(hooks.create(context), S_OK) << Trace();
  Mail::MailManager* manager = Mail::GetMailManager();
  ASSERT_NE(manager, nullptr);
  ASSERT_NE(PBXCtl::PBXServices().mail, nullptr);
  EXPECT_TRUE(manager->IsThreadRunning());
  const std::string queue = manager->GetQueueFolder();
  EXPECT_TRUE(queue.starts_with(Tools::Plat::HomeFolder() + "/")) << queue;
  EXPECT_TRUE(queue.ends_with("/MailQueue/")) << queue;
  struct stat st {};
  ASSERT_EQ(::stat((queue + "Undeliverable").c_str(), &st), 0);
  // The mask leaves the permission bits only: the folder for undeliverable mail is open to its
  // owner and to nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Mail::CSmtpClient* client = manager->GetSmtpClient();
  EXPECT_EQ(client->GetServerPort(), static_cast<unsigned>(first.Port()));
  EXPECT_EQ(client->GetSenderAddress(), "voicemail@tarvo.local");
  EXPECT_FALSE(client->IsSecureConnectionRequired());

  ASSERT_TRUE(Voicemail("to the first"));
  ASSERT_TRUE(first.WaitForMails(1)) << first.LogText() << Trace();

  // A change of the server's port: the thread is stopped, the client set anew and the thread started.
  UseServer(second.Port());
  // The forced read must come before reinit, which would otherwise still find the first server's
  // port in the cache.
  cache->GetGlbCfg(true);
  ASSERT_EQ(hooks.reinit(context), S_OK);
  EXPECT_NE(Trace().find("() SMTP server port: " + std::to_string(first.Port()) + " -> " + std::to_string(second.Port()) + "."),
            std::string::npos)
      << Trace();
  EXPECT_NE(Trace().find("() mail manager stopped."), std::string::npos);
  EXPECT_NE(Trace().find("() mail manager re-started."), std::string::npos);
  // The restart keeps the same manager object, so pointers to it stay valid. The client pointer
  // taken above is used again further down as well.
  EXPECT_EQ(Mail::GetMailManager(), manager);
  ASSERT_TRUE(Voicemail("to the second"));
  ASSERT_TRUE(second.WaitForMails(1)) << second.LogText();
  // Still one mail here, so the second did not go to the old server too.
  EXPECT_EQ(first.Mails().size(), 1u);

  // No change: nothing is restarted. The password is never traced.
  ExecOther("UPDATE GlobalConfig SET SMTPPassword = 'smtp-secret' WHERE GlobalConfigID = 1");
  cache->GetGlbCfg(true);
  ASSERT_EQ(hooks.reinit(context), S_OK);
  EXPECT_NE(Trace().find("() SMTP password: 'XXXX'."), std::string::npos);
  EXPECT_EQ(Trace().find("smtp-secret"), std::string::npos);
  // Although the trace shows a mask, the client has the new password. It is compared inside the
  // client instead of being read out.
  EXPECT_TRUE(client->AccountPasswordIs("smtp-secret"));

  hooks.release();
  EXPECT_EQ(Mail::GetMailManager(), nullptr);
  EXPECT_EQ(PBXCtl::PBXServices().mail, nullptr);
}

TEST_F(MailSeamTest, NullValuesTakeTheirDefaultsAndAPendingStopAborts) {
  ExecOther("UPDATE GlobalConfig SET MailServer = NULL, SmtpPort = NULL, SmtpWithTls = NULL,"
            " UseSMTPAuthentication = NULL WHERE GlobalConfigID = 1");
  Start();
  host.stopPending = true;
  // An aborted create must leave no manager behind, and the same context must work for the next
  // try once the stop is withdrawn.
  EXPECT_EQ(hooks.create(context), E_ABORT);
  EXPECT_EQ(Mail::GetMailManager(), nullptr);
  host.stopPending = false;
  ASSERT_EQ(hooks.create(context), S_OK);
  Mail::CSmtpClient* client = Mail::GetMailManager()->GetSmtpClient();
  // NULL is not read as zero: the port becomes 25, and both secure connection and authentication
  // are switched on.
  EXPECT_EQ(client->GetServerPort(), 25u);
  EXPECT_TRUE(client->IsSecureConnectionRequired());
  EXPECT_TRUE(client->IsAuthenticationEnabled());
}

}  // namespace
