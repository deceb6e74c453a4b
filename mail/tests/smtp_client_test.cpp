// The SMTP client against aiosmtpd: STARTTLS with a verified certificate, each authentication
// mechanism, and the failures that must deliver nothing; against a scripted server: reply parsing,
// lines too long, a server that never answers, how a session ends, and when a session is reused.
#include <gtest/gtest.h>

#include "MailTestSupport.h"
#include "ScriptedServer.h"
#include "SmtpFixture.h"
#include "mail/Base64.h"
#include "mail/MailSmtp.h"
#include "mail/SmtpClient.h"
#include "service_base/MailTexts.h"

namespace {

using namespace Mail;
using MailTest::SmtpServer;
namespace fs = std::filesystem;
namespace T = Srv::Mail;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "pw-Secret-42";

class SmtpClientTest : public ::testing::Test {
protected:
  void SetUp() override { folder = MailTest::TestFolder(); }

  // A client for `server` with the test's account; TLS required when `tls`.
  std::unique_ptr<CSmtpClient> Client(const SmtpServer& server, bool tls) {
    auto client = std::make_unique<CSmtpClient>("SMTPClient", 3, 898);
    client->SetServer("localhost", static_cast<unsigned>(server.Port()));
    client->SetCAFile(server.CaFile());
    client->UseSecureConnection(tls);
    client->SetAccountData(kUser, kPassword, "alice@example.org");
    client->SetTimeout(10);
    return client;
  }
  // Writes a small mail for the client and replays it; true when the server took it.
  bool Deliver(CSmtpClient& client, bool* transient = nullptr) {
    CMailSmtp mail(&client, nullptr);
    mail.SetSender("alice@example.org");
    mail.AddTo("bob@example.org");
    mail.SetSubject("Test");
    mail.SetText("Hello Bob.");
    const std::string path = (folder / ("q" + std::to_string(++files) + ".tmp")).string();
    EXPECT_TRUE(mail.WriteToFile(path));
    bool t = false;
    const bool sent = CMailSmtp(&client, nullptr).SendFromFile(path, t);
    if (transient) *transient = t;
    return sent;
  }

  fs::path folder;
  int files = 0;
};

TEST_F(SmtpClientTest, StartTlsAndCramMd5Deliver) {
  MailTest::TraceLines trace;
  SmtpServer server(folder / "smtp", {.tls = true, .requireStartTls = true, .user = kUser, .password = kPassword});
  auto client = Client(server, true);
  ASSERT_TRUE(Deliver(*client)) << client->GetLastError() << "\n" << server.LogText();
  ASSERT_TRUE(server.WaitForMails(1));
  EXPECT_EQ(server.Commands("STARTTLS").size(), 1u);
  EXPECT_EQ(server.Commands("AUTH"), std::vector<std::string>{"CRAM-MD5 ok"});  // the digest checked by Python's hmac
  EXPECT_EQ(server.Commands("MAIL"), std::vector<std::string>{"alice@example.org authenticated tls"});
  ASSERT_EQ(server.Commands("RCPT").size(), 1u);
  EXPECT_TRUE(server.Commands("RCPT")[0].starts_with("bob@example.org 250 "));
  EXPECT_TRUE(trace.Contains("SSL session established."));
  EXPECT_TRUE(trace.Contains("Secure SSL connection established using TLSv1."));
  // The session stays open for the next mail: no second handshake.
  ASSERT_TRUE(Deliver(*client));
  EXPECT_EQ(server.Commands("STARTTLS").size(), 1u);
  client->Disconnect();
  EXPECT_FALSE(trace.Contains(kPassword));
}

TEST_F(SmtpClientTest, PlainAndLoginAfterTlsDeliver) {
  struct Case {
    std::vector<std::string> exclude;
    std::string mechanism;
  };
  for (const Case& c : {Case{{"CRAM-MD5"}, "PLAIN"}, Case{{"CRAM-MD5", "PLAIN"}, "LOGIN"}}) {
    MailTest::TraceLines trace;
    SmtpServer server(folder / ("smtp-" + c.mechanism),
                      {.tls = true, .requireStartTls = true, .user = kUser, .password = kPassword, .exclude = c.exclude});
    auto client = Client(server, true);
    ASSERT_TRUE(Deliver(*client)) << client->GetLastError() << "\n" << server.LogText();
    EXPECT_EQ(server.Commands("AUTH"), std::vector<std::string>{c.mechanism + " ok"});
    client->Disconnect();
    // Neither the password nor its base64 form reaches the trace.
    const std::string plain = std::string(kUser) + '\0' + kUser + '\0' + kPassword;
    for (const std::string& secret : {std::string(kPassword), CBase64String().Encode(kPassword), CBase64String().Encode(plain)})
      EXPECT_FALSE(trace.Contains(secret)) << c.mechanism << ": " << secret;
    EXPECT_TRUE(trace.Contains(c.mechanism == "PLAIN" ? "BASE64<alice<NULL>alice<NULL>************>" : "BASE64<************>"));
  }
}

TEST_F(SmtpClientTest, FailuresDeliverNothing) {
  struct Case {
    const char* what;
    SmtpServer::Options server;
    bool tls;
    std::string password;
    std::string error;
    std::string failure = {};  // what the client says failed, beyond the error
  };
  const std::vector<Case> cases = {
      {"certificate of another host", {.tls = true, .certificateName = "otherhost", .user = kUser, .password = kPassword},
       true, kPassword, T::ErrTls, "(certificate verification: hostname mismatch)"},
      {"no STARTTLS while TLS is required", {.user = kUser, .password = kPassword, .authWithoutTls = true}, true, kPassword,
       T::ErrNoStartTls},
      {"535 to AUTH", {.tls = true, .user = kUser, .password = kPassword}, true, "wrong", T::ErrAuthParametersRefused},
      {"plain text after the 220 to STARTTLS", {.tls = true, .user = kUser, .password = kPassword, .injectAfterStartTls = true},
       true, kPassword, T::ErrTls},
      {"PLAIN and LOGIN only, without TLS",
       {.user = kUser, .password = kPassword, .authWithoutTls = true, .exclude = {"CRAM-MD5"}}, false, kPassword,
       T::ErrNoAuthMechanism},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MailTest::TraceLines trace;
    SmtpServer server(folder / ("smtp" + std::to_string(++n)), c.server);
    auto client = Client(server, c.tls);
    client->SetAccountData(kUser, c.password, "alice@example.org");
    bool transient = false;
    EXPECT_FALSE(Deliver(*client, &transient));
    EXPECT_EQ(client->GetLastError(), c.error) << server.LogText();
    EXPECT_NE(client->GetLastFailure().find(c.failure), std::string::npos) << client->GetLastFailure();
    EXPECT_TRUE(server.Mails().empty());
    EXPECT_TRUE(server.Commands("MAIL").empty()) << server.LogText();
    EXPECT_TRUE(transient);  // refused before the mail was offered: the mail itself stays worth a retry
    if (c.server.injectAfterStartTls) {
      EXPECT_TRUE(trace.Contains("bytes after its STARTTLS reply, before the TLS handshake."));
    }
  }
}

TEST_F(SmtpClientTest, ClearTextAuthenticationOnlyWhenAllowed) {
  SmtpServer server(folder / "smtp", {.user = kUser, .password = kPassword, .authWithoutTls = true, .exclude = {"CRAM-MD5"}});
  auto client = Client(server, false);
  EXPECT_FALSE(Deliver(*client));
  client->AllowClearTextAuthentication(true);
  ASSERT_TRUE(Deliver(*client)) << client->GetLastError();
  EXPECT_EQ(server.Commands("MAIL"), std::vector<std::string>{"alice@example.org authenticated plain"});
  // CRAM-MD5 never sends the password: it needs no permission.
  SmtpServer cram(folder / "cram", {.user = kUser, .password = kPassword, .authWithoutTls = true});
  auto cramClient = Client(cram, false);
  ASSERT_TRUE(Deliver(*cramClient)) << cramClient->GetLastError();
  EXPECT_EQ(cram.Commands("AUTH"), std::vector<std::string>{"CRAM-MD5 ok"});
}

// A client connected to a scripted server, without the SMTP dialogue.
class RawReplyTest : public ::testing::Test {
protected:
  bool Read(const std::string& greeting, std::string& reply) {
    server = std::make_unique<MailTest::ScriptedServer>(greeting, MailTest::ScriptedServer::Rules{});
    client = std::make_unique<CSmtpClient>("SMTPClient", 4, 898);
    client->SetPort(static_cast<unsigned short>(server->Port()));
    client->SetReadTimeout(1000);
    EXPECT_TRUE(client->Tools::STCPSocket::Connect(std::string("127.0.0.1")));
    return client->ReadResponse(reply);
  }
  std::unique_ptr<MailTest::ScriptedServer> server;
  std::unique_ptr<CSmtpClient> client;
};

TEST_F(RawReplyTest, RepliesAreReadWholeOrRefused) {
  struct Case {
    std::string sent;
    bool ok;
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"220\r\n", true, "220", ""},
      {"220-\r\n220 ready\r\n", true, "220-\n220 ready", ""},
      {"250-relay\r\n250-AUTH LOGIN PLAIN\r\n250 STARTTLS\r\n", true, "250-relay\n250-AUTH LOGIN PLAIN\n250 STARTTLS", ""},
      {"250 OK\n", true, "250 OK", ""},
      {"2x0 ready\r\n", false, "", T::ErrResponseCorrupt},
      {"22\r\n", false, "", ""},
      {std::string(4096, 'x'), false, "", T::ErrLineTooLong},
      {"250 " + std::string(5000, 'y') + "\r\n", false, "", T::ErrLineTooLong},
      {"250-first\r\n", false, "", T::ErrSocketRead},  // the last line never comes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 40));
    std::string reply;
    const bool read = Read(c.sent, reply);
    EXPECT_EQ(read, c.ok);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(client->GetLastError(), c.error);
  }
  std::string list, name;
  ASSERT_TRUE(client->GetServerAuthMethods("250-relay\n250-AUTH LOGIN PLAIN\n250 STARTTLS", list));
  EXPECT_EQ(list, "LOGIN PLAIN");
  ASSERT_TRUE(client->GetServerAuthMethods("250-AUTH=LOGIN CRAM-MD5\n250 OK", list));
  EXPECT_EQ(list, "LOGIN CRAM-MD5");
  EXPECT_TRUE(client->SelectAuthMechanism(list, name));
  EXPECT_EQ(name, "CRAM-MD5");
  EXPECT_FALSE(client->SelectAuthMechanism("DIGEST-MD5", name));
  EXPECT_FALSE(client->SelectAuthMechanism("LOGIN PLAIN", name));  // not over a connection without TLS
  client->AllowClearTextAuthentication(true);
  EXPECT_TRUE(client->SelectAuthMechanism("LOGIN PLAIN", name));
  EXPECT_EQ(name, "PLAIN");
  for (const auto& [reply, code] : std::vector<std::pair<std::string, std::string>>{
           {"250-first line", "250"}, {"250 OK", "250"}, {"2500 x", ""}, {"25", ""}, {"451", "451"}}) {
    std::string got;
    CSmtpClient::GetReplyCode(reply, got);
    EXPECT_EQ(got, code) << reply;
  }
  EXPECT_TRUE(CSmtpClient::IsTransientNegativeReply("451 later"));
  EXPECT_FALSE(CSmtpClient::IsTransientNegativeReply("550 no"));
  EXPECT_TRUE(CSmtpClient::IsPositiveReply("354 go on"));
}

TEST_F(SmtpClientTest, AServerThatNeverAnswersTimesOut) {
  SmtpServer server(folder / "smtp", {.silent = true});
  CSmtpClient client("SMTPClient", 5, 898);
  client.SetServer("127.0.0.1", static_cast<unsigned>(server.Port()));
  client.UseSecureConnection(false);
  client.SetTimeout(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.ConnectWithAccountData());
  EXPECT_EQ(client.GetLastError(), T::ErrNoServerReady);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Only a 334 challenge goes on with an AUTH exchange and only 235 ends it well: a LOGIN server that
// ignores the initial response and asks again, or one answering AUTH with anything else, gets no
// further credentials and no mail command inside the exchange.
TEST_F(SmtpClientTest, AuthGoesOnOnlyOnChallengesAndSucceedsOnlyOn235) {
  struct Case {
    const char* what;
    MailTest::ScriptedServer::Rules rules;
    std::string error;
  };
  const std::string ehlo = "250-scripted\r\n250 AUTH LOGIN\r\n";
  const std::vector<Case> cases = {
      {"LOGIN asked again after the initial response",
       {{"EHLO", ehlo}, {"AUTH", "334 VXNlcm5hbWU6\r\n"}, {"QUIT", "221 bye\r\n"}, {"", "334 UGFzc3dvcmQ6\r\n"}},
       T::ErrAuthParametersRefused},
      {"AUTH answered with 250",
       {{"EHLO", ehlo}, {"AUTH", "250 fine\r\n"}, {"QUIT", "221 bye\r\n"}, {"", "250 OK\r\n"}},
       T::ErrAuthRefused},
      {"the credentials answered with 250, not 235",
       {{"EHLO", ehlo}, {"AUTH", "334 UGFzc3dvcmQ6\r\n"}, {"QUIT", "221 bye\r\n"}, {"", "250 OK\r\n"}},
       T::ErrAuthParametersRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MailTest::ScriptedServer server("220 ready\r\n", c.rules);
    CSmtpClient client("SMTPClient", 7, 898);
    client.SetServer("127.0.0.1", static_cast<unsigned>(server.Port()));
    client.UseSecureConnection(false);
    client.AllowClearTextAuthentication(true);
    client.SetTimeout(2);
    EXPECT_FALSE(client.Connect(kUser, kPassword));
    EXPECT_EQ(client.GetLastError(), c.error);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.Received().find("MAIL FROM"), std::string::npos) << server.Received();
    if (c.error == T::ErrAuthRefused) {  // the password goes only in answer to a challenge
      EXPECT_EQ(server.Received().find(CBase64String().Encode(kPassword)), std::string::npos) << server.Received();
    }
  }
}

// The server's decoded AUTH challenge goes into the trace as the protocol trace shows bytes: a NUL or a
// line end of the server's makes no trace line of its own.
TEST_F(SmtpClientTest, TheDecodedChallengeIsTracedEscaped) {
  MailTest::TraceLines trace;
  const std::string challenge = CBase64String().Encode(std::string("User\0name:\r\n17 00:00:00.000 forged line", 39));
  MailTest::ScriptedServer server("220 ready\r\n", {{"EHLO", "250-scripted\r\n250 AUTH LOGIN\r\n"},
                                                     {"AUTH", "334 " + challenge + "\r\n"},
                                                     {"QUIT", "221 bye\r\n"},
                                                     {"", "535 no\r\n"}});
  CSmtpClient client("SMTPClient", 9, 898);
  client.SetServer("127.0.0.1", static_cast<unsigned>(server.Port()));
  client.UseSecureConnection(false);
  client.AllowClearTextAuthentication(true);
  client.SetTimeout(2);
  EXPECT_FALSE(client.Connect(kUser, kPassword));
  EXPECT_TRUE(trace.Contains("SMTP server: challenge [User_name:<CR><LF>17 00:00:00.000 forged line]")) << trace.Text();
  EXPECT_EQ(trace.Text().find("\n17 00:00:00.000 forged line"), std::string::npos) << trace.Text();
}

// An open session is reused only for the server it was made with: a new server setting reaches it.
TEST_F(SmtpClientTest, ASessionIsReusedOnlyForItsOwnServer) {
  const MailTest::ScriptedServer::Rules rules = {{"EHLO", "250-scripted\r\n250 OK\r\n"}, {"QUIT", "221 bye\r\n"}};
  MailTest::ScriptedServer before("220 old relay\r\n", rules), after("220 new relay\r\n", rules);
  CSmtpClient client("SMTPClient", 8, 898);
  client.SetServer("127.0.0.1", static_cast<unsigned>(before.Port()));
  client.UseSecureConnection(false);
  client.SetTimeout(5);
  ASSERT_TRUE(client.Connect("", ""));
  client.SetServer("127.0.0.1", static_cast<unsigned>(after.Port()));
  ASSERT_TRUE(client.Connect("", ""));
  EXPECT_EQ(after.Connections(), 1);
  EXPECT_EQ(before.Connections(), 1);
  EXPECT_TRUE(MailTest::Eventually([&] { return before.Received().ends_with("QUIT\r\n"); }));
  client.Disconnect();
}

TEST_F(SmtpClientTest, SessionsEndAsTheirStateAsks) {
  MailTest::TraceLines trace;
  MailTest::ScriptedServer server("220 ready\r\n", {{"EHLO", "250-scripted\r\n250 OK\r\n"},
                                                    {"MAIL", "250 OK\r\n"},
                                                    {"RCPT", "250 OK\r\n"},
                                                    {"DATA", "354 go on\r\n"},
                                                    {"QUIT", "221 bye\r\n"}});
  CSmtpClient client("SMTPClient", 6, 898);
  client.SetServer("127.0.0.1", static_cast<unsigned>(server.Port()));
  client.UseSecureConnection(false);
  client.SetTimeout(5);
  ASSERT_TRUE(client.Connect("", ""));
  ASSERT_TRUE(client.Connect("", ""));  // reused: nothing sent
  EXPECT_EQ(server.Connections(), 1);
  std::string reply;
  ASSERT_TRUE(client.SendCmdAndGetResponse("MAIL FROM: <a@x.org>\r\n", "MAIL", reply));
  ASSERT_TRUE(client.SendCmdAndGetResponse("RCPT TO: <b@x.org>\r\n", "RCPT", reply));
  ASSERT_TRUE(client.SendCmdAndGetResponse("DATA\r\n", "DATA", reply));
  client.SetInData(true);
  ASSERT_TRUE(client.WriteString("Subject: cut\r\n\r\npart of a mail\r\n"));
  client.Disconnect();
  // A cut data phase is closed without an end-of-data line (and so without QUIT).
  ASSERT_TRUE(MailTest::Eventually([&] { return server.Received().ends_with("part of a mail\r\n"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(server.Received().ends_with("part of a mail\r\n")) << server.Received();
  // A new session ends with QUIT alone.
  ASSERT_TRUE(client.Connect("", ""));
  client.Disconnect();
  ASSERT_TRUE(MailTest::Eventually([&] { return server.Received().ends_with("QUIT\r\n"); }));
  EXPECT_EQ(server.Connections(), 2);
  // Account data without authentication: no identity is kept, so every connect is a new session.
  client.UseAuthentication(false);
  ASSERT_TRUE(client.Connect("u", "p"));
  ASSERT_TRUE(client.Connect("u", "p"));
  EXPECT_TRUE(trace.Contains("Reestablishing connection because connection parameters changed."));
  client.Disconnect();
  EXPECT_TRUE(MailTest::Eventually([&] { return server.Connections() == 4; }));
  // The protocol trace shows line ends and replaces other controls.
  EXPECT_TRUE(trace.Contains("SMTP server: 220 ready<CR><LF>"));
}

}  // namespace
