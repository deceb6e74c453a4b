// The running server killed (SIGKILL) while phones keep refreshing their registrations. What it had
// acknowledged before stays: a user the administrator added, a password the administrator changed
// and the CDR of a finished call are there when it starts again, and its devices' signs of life lag
// the last refresh it answered by at most a second.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "PhoneTestSupport.h"
#include "RobustnessSupport.h"
#include "ServerTestSupport.h"
#include "sipstack/Helper.h"

namespace {

using namespace e2e;
using servertest::RunningServer;
using Clock = std::chrono::system_clock;

int64_t UnixMilliseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A phone on a loopback port of its own that registers with digest, as phones do: the same Call-ID
// for all its rounds, the CSeq counting up, a challenge answered.
class DigestPhone {
public:
  // `localPort` 0: a free one. An answer is waited for `answerMs`.
  DigestPhone(SUser user, int serverPort, int localPort = 0, int answerMs = 3000)
      : socket_(localPort), user_(std::move(user)), server_(serverPort),
        callId_(user_.name + std::to_string(socket_.Port()) + "@127.0.0.1"), answerMs_(answerMs) {}

  // One round: the REGISTER, and when challenged the same with the answer. The final status, 0 when
  // none came.
  int Register(const std::string& password) {
    std::string answer = Send("");
    if (StatusOf(answer) != 401) return StatusOf(answer);
    const std::string challenge = Header(answer, "WWW-Authenticate");
    auto param = [&](const std::string& name) {
      const size_t at = challenge.find(name + "=\"");
      if (at == std::string::npos) return std::string();
      const size_t from = at + name.size() + 2;
      return challenge.substr(from, challenge.find('"', from) - from);
    };
    const std::string realm = param("realm"), nonce = param("nonce"), uri = "sip:tarvo.local";
    const std::string response =
        sipstack::Helper::makeResponseMD5(user_.name, password, realm, "REGISTER", uri, nonce);
    return StatusOf(Send("Digest username=\"" + user_.name + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                         "\", uri=\"" + uri + "\", response=\"" + response + "\", algorithm=MD5"));
  }

private:
  // The request with `authorization` (none when empty); the final answer to it, "" when none came.
  std::string Send(const std::string& authorization) {
    const int cseq = ++cseq_;
    const std::string port = std::to_string(socket_.Port());
    socket_.Send("REGISTER sip:tarvo.local SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK" +
                     std::to_string(cseq) + "x" + callId_.substr(0, callId_.find('@')) + "\r\nFrom: <sip:" +
                     user_.name + "@tarvo.local>;tag=r" + port + "\r\nTo: <sip:" + user_.name +
                     "@tarvo.local>\r\nCall-ID: " + callId_ + "\r\nCSeq: " + std::to_string(cseq) +
                     " REGISTER\r\nContact: <sip:" + user_.name + "@127.0.0.1:" + port +
                     ">\r\nExpires: 300\r\nMax-Forwards: 70\r\n" +
                     (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") +
                     "Content-Length: 0\r\n\r\n",
                 server_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerMs_);
    while (std::chrono::steady_clock::now() < end)
      if (std::optional<std::string> answer = socket_.Receive(100))
        if (StatusOf(*answer) >= 200 && std::atoi(Header(*answer, "CSeq").c_str()) == cseq) return *answer;
    return "";
  }

  SipSocket socket_;
  SUser user_;
  int server_;
  std::string callId_;
  int answerMs_;
  int cseq_ = 0;
};

// Phones that register round after round, each on a thread of its own, until they are stopped.
class Refreshers {
public:
  struct SPhone {
    std::string name;
    std::atomic<int> rounds{0};            // answered with 200
    std::atomic<int> refused{0};           // the last answer other than 200
    std::atomic<int64_t> lastAnswered{0};  // when the last 200 came, Unix milliseconds
  };

  Refreshers(const std::vector<SUser>& users, int serverPort) : phones_(users.size()) {
    for (size_t i = 0; i < users.size(); ++i) {
      phones_[i].name = users[i].name;
      threads_.emplace_back([this, user = users[i], serverPort, &phone = phones_[i]] {
        // A round not answered within a second is silence: the server was killed, or is slow.
        DigestPhone digest(user, serverPort, 0, 1000);
        while (!stop_) {
          const int status = digest.Register(user.password);
          if (status == 200) {
            phone.lastAnswered = UnixMilliseconds(Clock::now());
            ++phone.rounds;
          } else if (status != 0) {
            phone.refused = status;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
  }
  ~Refreshers() { Stop(); }
  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  const std::vector<SPhone>& Phones() const { return phones_; }

private:
  std::vector<SPhone> phones_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

const SUser kCarol{"carol", "carol-demo-pw", "203"}, kDave{"dave", "dave-demo-pw", "204"},
    kErin{"erin", "erin-demo-pw", "205"}, kFax{"fax", "fax-demo-pw", "208"};
const int kErinsId = 5;

class ServerKill : public RunningServer {
public:
  // All the test's phones come from 127.0.0.1, and every round of a refresh leaves its transactions
  // open for their wait time. The store is polled at the server's default pace, not the tests'
  // second: each poll writes the queued signs of life as well.
  ServerKill() { options = {{"SIPMaxServerTransactionsPerSource", 20000}, {"DBPollingInterval", 5}}; }

protected:
  // The latest sign of life of each user's current devices in the store, in Unix milliseconds.
  std::map<std::string, int64_t> SignsOfLife() {
    const SRun query = e2e::Run({TARVO_PYTHON, "-c",
                                 "import sqlite3, sys\n"
                                 "for name, at in sqlite3.connect(sys.argv[1]).execute("
                                 "'SELECT u.Name, MAX(d.SignOfLife) FROM CurrentUserDevices d JOIN Users u"
                                 " ON u.UserID = d.UserID GROUP BY u.Name'): print(name, at)",
                                 (home / "cds" / "store.db").string()},
                                home);
    EXPECT_EQ(query.exitCode, 0) << query.err;
    std::map<std::string, int64_t> at;
    std::istringstream lines(query.out);
    std::string name;
    int64_t milliseconds = 0;
    while (lines >> name >> milliseconds) at[name] = milliseconds;
    return at;
  }
};

TEST_F(ServerKill, WhatTheServerAcknowledgedOutlivesAKillUnderLoad) {
  StartServer();
  Refreshers refreshers({kCarol, kDave, kFax}, port);
  const fs::path socket = home / "run" / "com.sock";
  for (int i = 0; i < 300 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Meanwhile the administrator adds a user and changes erin's password; the client ends once the
  // server has taken both.
  const std::string erinsNewPassword = "erin-changed-pw";
  const SUser frank{"frank", "frank-new-pw", ""};
  const pid_t admin = Spawn({TARVO_PYTHON, TARVO_USER_ADMIN, TARVO_CLIENT_DIR, socket.string(), frank.name,
                             frank.password, std::to_string(kErinsId), erinsNewPassword},
                            (home / "admin-err.txt").string(), (home / "admin-out.txt").string());

  // And alice calls bob, who answers: the call's CDR is due when it ends.
  const fs::path phones = home / "phones";
  const int aliceSip = FreePort(), bobSip = FreePort();
  ASSERT_EQ(DigestPhone(kBob, port, bobSip).Register(kBob.password), 200) << Trace();
  ASSERT_EQ(DigestPhone(kAlice, port, aliceSip).Register(kAlice.password), 200) << Trace();
  {
    RtpListener atAlice, atBob;
    SippPhone bob(phones, port), alice(phones, port);
    auto plays = [](const SUser& user, int sipPort, const char* scenario, std::map<std::string, std::string> keys) {
      SippPhone::SOptions o;
      o.scenario = scenario;
      o.user = user.name;
      o.password = user.password;
      o.sipPort = sipPort;
      o.keys = std::move(keys);
      return o;
    };
    bob.Start(plays(kBob, bobSip, "uas_answer.xml", {{"rtpport", std::to_string(atBob.Port())}}));
    SippPhone::SOptions caller =
        plays(kAlice, aliceSip, "uac_talk.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}});
    caller.fill = {{"TALK_MS", "200"}};
    ASSERT_EQ(alice.Run(caller), 0) << alice.Report() << Trace();
    EXPECT_EQ(bob.Wait(), 0) << bob.Report();
  }

  ASSERT_EQ(WaitExit(admin, std::chrono::seconds(30)), 0)
      << ReadFile(home / "admin-out.txt") << ReadFile(home / "admin-err.txt") << Trace();

  // The refreshes go on alone for a second, then the server is killed in their midst.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  kill(server, SIGKILL);
  WaitExit(server, std::chrono::seconds(10));
  server = -1;
  refreshers.Stop();

  // Of the signs of life only the last second may be missing.
  const std::map<std::string, int64_t> signs = SignsOfLife();
  for (const Refreshers::SPhone& phone : refreshers.Phones()) {
    SCOPED_TRACE(phone.name);
    EXPECT_GT(phone.rounds, 5);
    EXPECT_EQ(phone.refused, 0);
    ASSERT_TRUE(signs.count(phone.name)) << "no current device in the store";
    EXPECT_GE(signs.at(phone.name), phone.lastAnswered - 1000)
        << "the last refresh was answered " << phone.lastAnswered - signs.at(phone.name)
        << " ms after the stored sign of life";
  }
  // The finished call's CDR was written.
  bool cdr = false;
  for (const auto& record : servertest::CdrRecords(home))
    cdr = cdr || (record.size() > 3 && record[1] == kAlice.number && record[3] == kBob.number);
  EXPECT_TRUE(cdr) << ReadFile(home / "cdr" / "TarvoCDR0.txt");

  // Started again on the same home: the added user registers, erin only with her new password.
  fs::rename(home / "trace.txt", home / "trace-killed.txt");
  StartServer();
  EXPECT_EQ(DigestPhone(frank, port).Register(frank.password), 200) << Trace();
  EXPECT_NE(DigestPhone(kErin, port).Register(kErin.password), 200);
  EXPECT_EQ(DigestPhone(kErin, port).Register(erinsNewPassword), 200) << Trace();
}

}  // namespace
