// Phones on the real server: baresip, SIPp and sipsak register with digest, watch each other's
// status, watch a resource list, and send MESSAGE requests.
#include <gtest/gtest.h>

#include "BaresipSupport.h"
#include "ServerTestSupport.h"
#include "SipTestSupport.h"

namespace {

using namespace servertest;

// Runs real SIP clients against a server that each test starts on loopback, and judges the result
// by the messages in their logs. Sipp writes a scenario to a file, runs it to its end and returns
// the exit code with the log; Messages and Count then pick out what the checks need. Baresip
// phones run alongside, and their growing output is polled with WaitFor. Server options and extra
// users are put in place before StartServer, and a phone must hold its binding before a test
// expects anything to reach it.
class ServerRegistrar : public RunningServer {
protected:
  // When a tool is missing the skip returns from here, so the base is not set up and the test body
  // does not run.
  void SetUp() override {
    if (Which("baresip").empty() || Which("sipp").empty() || Which("sipsak").empty())
      GTEST_SKIP() << "baresip, sipp and sipsak are needed";
    RunningServer::SetUp();
  }
  // Runs a SIPp scenario as a phone at 127.0.0.1:`localPort`; its exit code and message log.
  std::pair<int, std::string> Sipp(const std::string& name, const std::string& scenario, int localPort) {
    // The files are named after the scenario, so runs within one test need different names to keep
    // their logs apart.
    const fs::path file = home / (name + ".xml"), log = home / (name + ".log");
    std::ofstream(file) << scenario;
    // SIPp makes a single call and exits with 0 only if it went through as written. A scenario
    // that waits for a message that never comes is ended by timeout, which also gives a non-zero
    // code.
    const int code = RunTool("timeout 10 sipp -sf " + file.string() + " -i 127.0.0.1 -p " + std::to_string(localPort) +
                             " -m 1 -nostdin -trace_msg -message_file " + log.string() + " -trace_err -error_file " +
                             (home / (name + ".err")).string() + " 127.0.0.1:" + std::to_string(port) +
                             " >/dev/null 2>&1");
    // Read only after SIPp has ended, so the log is complete.
    return {code, ReadFile(log)};
  }
};

// The first REGISTER carries no credentials, in order to draw the 401. auth="true" keeps that
// challenge, and the authentication keyword in the second request computes the digest from it.
// Both share the Call-ID while CSeq goes from 1 to 2. The 3600 seconds are only a request; the
// test checks that the server grants 120.
const char* const kRegister = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="register">
<send retrans="500"><![CDATA[
REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:alice@[remote_ip]>;tag=[pid]SIPpTag00[call_number]
To: <sip:alice@[remote_ip]>
Call-ID: [call_id]
CSeq: 1 REGISTER
Contact: <sip:alice@[local_ip]:[local_port]>
Expires: 3600
Max-Forwards: 70
Content-Length: 0

]]></send>
<recv response="100" optional="true"/>
<recv response="401" auth="true"/>
<send retrans="500"><![CDATA[
REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:alice@[remote_ip]>;tag=[pid]SIPpTag00[call_number]
To: <sip:alice@[remote_ip]>
Call-ID: [call_id]
CSeq: 2 REGISTER
Contact: <sip:alice@[local_ip]:[local_port]>
[authentication username=alice password=alice-demo-pw]
Expires: 3600
Max-Forwards: 70
Content-Length: 0

]]></send>
<recv response="100" optional="true"/>
<recv response="200"/>
</scenario>
)";

// A fragment to append once for each NOTIFY expected. The last_ keywords copy the headers of the
// request just received, which is what ties the answer to it.
const char* const kAnswerNotify = R"(<recv request="NOTIFY"/>
<send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
)";

// A SUBSCRIBE of alice for the presence of a list of users.
std::string WatchList(const std::vector<std::string>& users) {
  // The same entries go into both SUBSCRIBE requests, since the one with credentials must repeat
  // the whole body. SIPp replaces remote_ip inside them when it sends, and computes len from the
  // finished body.
  std::string entries;
  for (const std::string& u : users) entries += "<entry uri=\"sip:" + u + "@[remote_ip]\"/>\n";
  // The scenario is returned without its closing tag so that the caller can append NOTIFY steps.
  // The server challenges a SUBSCRIBE with 407, unlike the 401 for REGISTER, and waiting for the
  // wrong code would fail the call.
  return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="watch a list">
<send retrans="500"><![CDATA[
SUBSCRIBE sip:buddies@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:alice@[remote_ip]>;tag=[pid]SIPpTag01[call_number]
To: <sip:buddies@[remote_ip]>
Call-ID: [call_id]
CSeq: 1 SUBSCRIBE
Contact: <sip:alice@[local_ip]:[local_port]>
Event: presence
Accept: application/pidf+xml, application/rlmi+xml, multipart/related
Supported: eventlist
Expires: 600
Max-Forwards: 70
Content-Type: application/resource-lists+xml
Content-Length: [len]

<?xml version="1.0" encoding="UTF-8"?>
<resource-lists xmlns="urn:ietf:params:xml:ns:resource-lists"><list>
)" + entries + R"(</list></resource-lists>
]]></send>
<recv response="100" optional="true"/>
<recv response="407" auth="true"/>
<send retrans="500"><![CDATA[
SUBSCRIBE sip:buddies@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:alice@[remote_ip]>;tag=[pid]SIPpTag01[call_number]
To: <sip:buddies@[remote_ip]>
Call-ID: [call_id]
CSeq: 2 SUBSCRIBE
Contact: <sip:alice@[local_ip]:[local_port]>
[authentication username=alice password=alice-demo-pw]
Event: presence
Accept: application/pidf+xml, application/rlmi+xml, multipart/related
Supported: eventlist
Expires: 600
Max-Forwards: 70
Content-Type: application/resource-lists+xml
Content-Length: [len]

<?xml version="1.0" encoding="UTF-8"?>
<resource-lists xmlns="urn:ietf:params:xml:ns:resource-lists"><list>
)" + entries + R"(</list></resource-lists>
]]></send>
<recv response="200"/>
)";
}

// The body and the two user id headers are the same in both requests, as only the second, with
// credentials, is accepted. The test later looks for these ids and the dial text in what bob's
// phone receives.
const char* const kCtiMessage = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="cti message">
<send retrans="500"><![CDATA[
MESSAGE sip:bob@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: "Alice" <sip:alice@[remote_ip]>;tag=[pid]SIPpTag02[call_number]
To: "Bob" <sip:bob@[remote_ip]>
Call-ID: [call_id]
CSeq: 1 MESSAGE
Max-Forwards: 70
X-TARVOOrigUserID: 1
X-TARVODestUserID: 2
Content-Type: application/x-tarvocti+xml
Content-Length: [len]

<cti>dial 202</cti>
]]></send>
<recv response="100" optional="true"/>
<recv response="407" auth="true"/>
<send retrans="500"><![CDATA[
MESSAGE sip:bob@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: "Alice" <sip:alice@[remote_ip]>;tag=[pid]SIPpTag02[call_number]
To: "Bob" <sip:bob@[remote_ip]>
Call-ID: [call_id]
CSeq: 2 MESSAGE
[authentication username=alice password=alice-demo-pw]
Max-Forwards: 70
X-TARVOOrigUserID: 1
X-TARVODestUserID: 2
Content-Type: application/x-tarvocti+xml
Content-Length: [len]

<cti>dial 202</cti>
]]></send>
<recv response="200"/>
</scenario>
)";

// alice's baresip watches bob; bob's baresip comes and goes. alice keeps her binding by refreshing it
// within the short period the server grants.
class ServerRegistrarShortPeriod : public ServerRegistrar {
protected:
  // Set in the constructor, so the option is there before the test body calls StartServer. The
  // value comes back in the answers as Expires: 1.
  ServerRegistrarShortPeriod() { options.emplace_back("SIPRegisterExpires", 1); }
};

TEST_F(ServerRegistrarShortPeriod, PhonesRegisterRefreshAndSeeEachOthersStatus) {
  StartServer();
  Baresip alice(home / "alice", "127.0.0.5", port, "alice", "alice-demo-pw", "bob");
  // Each phone has a loopback address of its own, so a request can be traced to its phone by
  // address alone.
  Baresip bob(home / "bob", "127.0.0.6", port, "bob", "bob-demo-pw");
  alice.Start(10);
  ASSERT_TRUE(alice.WaitFor("[1 binding]")) << alice.Output();
  // Alice has to see bob logged off before he starts; otherwise there would be no change from
  // Offline to Online to report.
  ASSERT_TRUE(alice.WaitFor("<tarvo:userstatus>Logged off</tarvo:userstatus>")) << alice.Output();
  bob.Start(1);
  EXPECT_TRUE(alice.WaitFor("changed status from Offline to Online")) << alice.Output();
  EXPECT_TRUE(bob.Finish(10));
  EXPECT_TRUE(alice.WaitFor("changed status from Online to Offline")) << alice.Output();

  // Counts the 200 answers whose CSeq names REGISTER and which grant one second both in the
  // Expires header and on the contact. Answers to alice's SUBSCRIBE are left out that way.
  const auto granted = [&] {
    int n = 0;
    for (const std::string& m : Messages(alice.Output(), "SIP/2.0 200 OK"))
      if (m.find(" REGISTER\r\n") != std::string::npos && m.find("\r\nExpires: 1\r\n") != std::string::npos &&
          m.find(";expires=1\r\n") != std::string::npos)
        ++n;
    return n;
  };
  // Polls for at most 100 times 50 ms, five seconds, and stops at the third grant. With a period
  // of one second that leaves room for the refreshes.
  for (int i = 0; i < 100 && granted() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string log = alice.Output();
  EXPECT_GE(granted(), 3) << "the first registration and at least two refreshes\n" << log;
  // Every refresh proves the password: this phone does not repeat its last answer, so each is
  // challenged and answered.
  EXPECT_GE(Count(log, "\r\nAuthorization: Digest "), static_cast<size_t>(granted())) << log;
}

class ServerRegistrarLists : public ServerRegistrar {
protected:
  // Five bodies per NOTIFY split the twelve watched users into three messages.
  ServerRegistrarLists() { options.emplace_back("MaxSipPresenceNotifyBodies", 5); }
};

TEST_F(ServerRegistrarLists, SippRegistersWatchesAListAndReachesAnotherPhone) {
  // Twelve watched users: bob, carol and ten more, added to the store in one run of the tool (one run
  // per user would double the test's time).
  std::vector<std::string> watched = {"bob", "carol"};
  std::string seed = "INSERT INTO Users (Name, ShortName, SIPUserID, SIPUserName) VALUES ";
  for (int i = 1; i <= 10; ++i) {
    const std::string name = "watch" + std::to_string(i);
    // Only the first row goes without a leading comma, so the ten rows form one INSERT statement.
    seed += (i > 1 ? ", ('" : "('") + name + "', '" + name + "', '" + name + "', '" + name + "')";
    watched.push_back(name);
  }
  std::ofstream(home / "watched.sql") << seed << ";\n";
  // The users are loaded while the server is not yet running, so it finds them in the store when
  // it starts.
  ASSERT_EQ(RunTool(kBin + "/tarvo-cds load " + (home / "watched.sql").string() + " >/dev/null"), 0);
  StartServer();
  Baresip bob(home / "bob", "127.0.0.6", port, "bob", "bob-demo-pw");
  bob.Start(8);
  // Bob's binding must exist before alice subscribes, as the first NOTIFY is expected to show him
  // as open.
  ASSERT_TRUE(bob.WaitFor("[1 binding]")) << bob.Output();
  // All three SIPp runs use this port. The contact registered in the first run therefore stays the
  // address of the phone in the later ones.
  const int local = siptest::FreePort();

  const auto [registered, registerLog] = Sipp("register", kRegister, local);
  ASSERT_EQ(registered, 0) << registerLog;
  const std::vector<std::string> challenges = Messages(registerLog, "SIP/2.0 401");
  // Exactly one challenge means that the first digest answer was accepted.
  ASSERT_EQ(challenges.size(), 1u) << registerLog;
  EXPECT_NE(challenges[0].find("WWW-Authenticate: Digest algorithm=MD5,realm=\"tarvo.local\",nonce=\""),
            std::string::npos)
      << challenges[0];
  const std::vector<std::string> granted = Messages(registerLog, "SIP/2.0 200");
  ASSERT_EQ(granted.size(), 1u) << registerLog;
  EXPECT_NE(granted[0].find("Contact: <sip:alice@127.0.0.1:" + std::to_string(local) + ">;expires=120"),
            std::string::npos)
      << granted[0];
  EXPECT_NE(granted[0].find("Expires: 120"), std::string::npos) << granted[0];

  // Twelve watched users in batches of five, each batch the next version of the list.
  std::string watch = WatchList(watched);
  // One answer for each batch, 5 + 5 + 2. With fewer steps SIPp would end before the last NOTIFY,
  // with more it would wait until the timeout.
  for (int i = 0; i < 3; ++i) watch += kAnswerNotify;
  const auto [subscribed, watchLog] = Sipp("watch", watch + "</scenario>\n", local);
  EXPECT_EQ(subscribed, 0) << watchLog;
  const std::vector<std::string> notifies = Messages(watchLog, "NOTIFY ");
  ASSERT_EQ(notifies.size(), 3u) << watchLog;
  const size_t parts[] = {5, 5, 2};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Count(notifies[i], "Content-Type: application/pidf+xml"), parts[i]);
    // Versions start at 0 and rise by one per batch, so the index is also the expected version.
    EXPECT_NE(notifies[i].find("version=\"" + std::to_string(i) + "\""), std::string::npos) << notifies[i];
    EXPECT_NE(notifies[i].find("Subscription-State: active"), std::string::npos);
  }
  // bob, registered and allowed to be seen by alice, is open; carol, who lets alice see nothing, is not.
  const std::string& first = notifies[0];
  // Bob is first in the list and so in the first batch. The text is cut from his entity to the end
  // of his presence document, so that another user's open status cannot pass for his.
  const std::string bobPart = first.substr(first.find("entity=\"pres:bob@"));
  EXPECT_NE(bobPart.substr(0, bobPart.find("</presence>")).find("<basic>open</basic>"), std::string::npos) << first;
  EXPECT_NE(first.find("<tarvo:userstatus>Unavailable</tarvo:userstatus>"), std::string::npos) << first;

  // A CTI message from alice's phone reaches bob's phone through the control side.
  const auto [sent, messageLog] = Sipp("message", kCtiMessage, local);
  EXPECT_EQ(sent, 0) << messageLog;
  // Delivery to bob runs separately from the 200 that alice gets, so his output is awaited before
  // it is searched.
  ASSERT_TRUE(bob.WaitFor("<cti>dial 202</cti>")) << bob.Output();
  // The request line carries bob's own address from his binding, not the server address alice sent
  // to.
  const std::vector<std::string> delivered = Messages(bob.Output(), "MESSAGE sip:bob@127.0.0.6:");
  ASSERT_EQ(delivered.size(), 1u) << bob.Output();
  // Alice sent the type without a charset, so this parameter was added on the way through the
  // server.
  EXPECT_NE(delivered[0].find("Content-Type: application/x-tarvocti+xml;charset=utf-8"), std::string::npos);
  EXPECT_NE(delivered[0].find("X-TARVOOrigUserID: 1"), std::string::npos) << delivered[0];
  EXPECT_NE(delivered[0].find("X-TARVODestUserID: 2"), std::string::npos) << delivered[0];
}

TEST_F(ServerRegistrar, SipsakRegistersWithItsPasswordOnlyAndPlainTextIsRefused) {
  StartServer();
  const std::string target = " -s sip:carol@127.0.0.1:" + std::to_string(port) + " 2>&1";
  EXPECT_EQ(RunTool("timeout 10 sipsak -U -i -u carol -a carol-demo-pw" + target + " >/dev/null"), 0);
  // A wrong answer earns a fresh challenge, never the binding.
  const std::string refused = CommandOutput("timeout 10 sipsak -U -i -vv -u carol -a wrong-pw" + target + "; echo rc=$?");
  EXPECT_EQ(refused.find("rc=0"), std::string::npos) << refused;
  EXPECT_NE(refused.find("SIP/2.0 401 Unauthorized"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("SIP/2.0 200"), std::string::npos) << refused;

  // The MESSAGE sipsak's -M mode sends, from a file: -M itself crashes on any answer but 200.
  const fs::path message = home / "message.txt";
  // The file has no Via, as sipsak puts its own in front. Content-Length 5 is the length of
  // "hello".
  std::ofstream(message) << "MESSAGE sip:bob@127.0.0.1 SIP/2.0\r\nFrom: <sip:carol@127.0.0.1>;tag=m1\r\n"
                            "To: <sip:bob@127.0.0.1>\r\nCall-ID: plain-1@sipsak\r\nCSeq: 1 MESSAGE\r\nMax-Forwards: 70\r\n"
                            "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
  const std::string answer = CommandOutput("timeout 10 sipsak -vv -f " + message.string() + target);
  const std::vector<std::string> replies = Messages(answer, "SIP/2.0 405 Method Not Allowed");
  ASSERT_FALSE(replies.empty()) << answer;
  // A 405 has to name the methods that are allowed; only the start of that list is pinned here.
  EXPECT_NE(replies[0].find("Allow: REGISTER, INVITE"), std::string::npos) << replies[0];
}

}  // namespace
