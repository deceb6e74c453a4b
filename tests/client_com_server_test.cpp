// Desktop clients of the running server over its COM listener, each a Python client (client_wire.py) of
// its own Unix account: alice and bob log on by account, carol watches both and sees them log on and
// off; a killed client and a silent one are logged off; PIN logons lock a MAC out after wrong PINs; a
// logon by MAC alone is refused outside the phone-controller group. alice's client places a call to a
// SIP phone and answers one from it, with the media at an address of its own, joins two calls, hands a
// call to a ringing one (a blind transfer) and asks for a conference, while dave's client watches her
// status change with each call; a client whose sink never answers an incoming call loses the call and its
// logon once the wire's deadline has passed.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "PhoneTestSupport.h"
#include "ServerTestSupport.h"

namespace {

using namespace e2e;
using servertest::RunningServer;

// Accounts of the system that stand for the users' desktop logins (alice, bob, carol, dave).
constexpr uid_t kAliceUid = 1, kBobUid = 2, kCarolUid = 3, kDaveUid = 4;

class ClientComServer : public RunningServer {
protected:
  void SetUp() override {
    // A silent client is dead after 30 announced seconds times this many milliseconds.
    options.emplace_back("COMClientAliveScale", 100);
    // A sink that keeps an event waiting this long has not answered (10 s by default).
    options.emplace_back("ComClientCallDeadline", 2500);
    // The clients' accounts reach the socket through the group of "nobody".
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    group = nobody->pw_gid;
    struct group* nogroup = getgrgid(group);
    ASSERT_NE(nogroup, nullptr);
    textOptions.emplace_back("ComSocketGroup", nogroup->gr_name);
    RunningServer::SetUp();
  }
  // The client as the account `uid` (in the socket's group); its output lines go to `name`.txt.
  pid_t Client(const std::string& name, uid_t uid, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid", std::to_string(uid), "--regid", std::to_string(group),
                                  "--clear-groups", TARVO_PYTHON, TARVO_CLIENT_WIRE, TARVO_CLIENT_DIR,
                                  (home / "run" / "com.sock").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, (home / (name + ".err")).string(), (home / (name + ".txt")).string());
  }
  std::string Output(const std::string& name) { return ReadFile(home / (name + ".txt")); }
  // Waits (up to 30 s) until the client printed `line` after the lines an earlier wait found.
  bool WaitForLine(const std::string& name, const std::string& line) {
    size_t& from = seen[name];
    for (int i = 0; i < 600; ++i) {
      const std::string out = "\n" + Output(name);
      const size_t at = out.find("\n" + line + "\n", from);
      if (at != std::string::npos) {
        from = at + line.size() + 1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits (up to 30 s) until the client printed each of `lines`, in any order, after the lines an
  // earlier wait found; a later wait looks after the last of them.
  bool WaitForLinesInAnyOrder(const std::string& name, const std::vector<std::string>& lines) {
    size_t& from = seen[name];
    for (int i = 0; i < 600; ++i) {
      const std::string out = "\n" + Output(name);
      size_t last = from;
      bool all = true;
      for (const std::string& line : lines) {
        const size_t at = out.find("\n" + line + "\n", from);
        if (at == std::string::npos) {
          all = false;
          break;
        }
        last = std::max(last, at + line.size() + 1);
      }
      if (all) {
        from = last;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool HasLine(const std::string& name, const std::string& line) {
    return ("\n" + Output(name)).find("\n" + line + "\n") != std::string::npos;
  }
  // The lines appear in this order (others between them).
  bool InOrder(const std::string& name, const std::vector<std::string>& lines) {
    const std::string out = "\n" + Output(name);
    size_t at = 0;
    for (const std::string& line : lines) {
      at = out.find("\n" + line + "\n", at);
      if (at == std::string::npos) return false;
      at += line.size() + 1;
    }
    return true;
  }
  void StartWithAccounts() {
    // The users' accounts; carol sees bob's status too, dave alice's.
    const fs::path seed = home / "accounts.sql";
    std::ofstream(seed) << "DELETE FROM UserNTAccounts;\nINSERT INTO UserNTAccounts (Account, UserID) VALUES ('S-1-22-1-"
                        << kAliceUid << "', 1), ('S-1-22-1-" << kBobUid << "', 2), ('S-1-22-1-" << kCarolUid
                        << "', 3), ('S-1-22-1-" << kDaveUid << "', 4);\nINSERT INTO SignalRelations (SenderUserID, ReceiverUserID, SignalType) VALUES (2, 3, 1), (1, 4, 1);\n";
    ASSERT_EQ(RunTool(kBin + "/tarvo-cds load " + seed.string() + " >/dev/null"), 0);
    StartServer();
    const fs::path socket = home / "run" / "com.sock";
    for (int i = 0; i < 300 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(socket)) << Trace();
    for (fs::path p = socket.parent_path(); p != p.root_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  void TearDown() override {
    for (pid_t& pid : clients) Stop(pid, std::chrono::seconds(5));
    RunningServer::TearDown();
  }
  // Waits for a client that ends by itself; it is then no longer one to stop.
  int Finish(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const int code = WaitExit(pid, limit);
    for (pid_t& p : clients)
      if (p == pid) p = -1;
    return code;
  }

  gid_t group = 0;
  std::vector<pid_t> clients;
  std::map<std::string, size_t> seen;
};

TEST_F(ClientComServer, LogonsWatchedByAnotherClientAndDeadClientsLoggedOff) {
  ASSERT_NO_FATAL_FAILURE(StartWithAccounts());
  clients.push_back(Client("carol", kCarolUid, {"watch", "3", "201", "202"}));
  ASSERT_TRUE(WaitForLine("carol", "logged-on 3")) << Output("carol") << ReadFile(home / "carol.err");
  // Nobody is logged on yet.
  ASSERT_TRUE(WaitForLine("carol", "status 1 1")) << Output("carol");
  ASSERT_TRUE(WaitForLine("carol", "status 2 1")) << Output("carol");

  pid_t alice = Client("alice", kAliceUid, {"logon", "1", "1"});
  clients.push_back(alice);
  ASSERT_TRUE(WaitForLine("alice", "logged-on 1")) << Output("alice") << ReadFile(home / "alice.err");
  EXPECT_TRUE(WaitForLine("carol", "status 1 2")) << Output("carol");
  // bob announces a keep-alive interval once, then falls silent while his connection stays open.
  clients.push_back(Client("bob", kBobUid, {"logon", "2", "1", "silent"}));
  ASSERT_TRUE(WaitForLine("bob", "logged-on 2")) << Output("bob") << ReadFile(home / "bob.err");
  EXPECT_TRUE(WaitForLine("carol", "status 2 2")) << Output("carol");

  // alice's client is killed: her user is logged off once its connection is gone. bob's client-alive
  // timer (three announced intervals, at least 90 s, here shortened to 3 s) logs him off while his
  // connection stays open; on a busy machine that may come first.
  kill(alice, SIGKILL);
  Finish(alice);
  EXPECT_TRUE(WaitForLinesInAnyOrder("carol", {"status 1 1", "status 2 1"})) << Output("carol") << Trace();
}

TEST_F(ClientComServer, PinLockOutAndMacLogonRefusedOutsideTheGroup) {
  ASSERT_NO_FATAL_FAILURE(StartWithAccounts());
  pid_t pin = Client("pin", kCarolUid, {"pin", "1", "4711", "0000", "00-0b-82-00-00-01"});
  clients.push_back(pin);
  EXPECT_EQ(Finish(pin), 0) << ReadFile(home / "pin.err");
  const std::string out = Output("pin");
  EXPECT_NE(out.find("pin-right 0x00000000\npin-logoff 0x00000000\n"), std::string::npos) << out;
  // Five wrong PINs are answered as wrong; from then on the MAC waits, the right PIN included.
  size_t refused = 0;
  for (size_t at = out.find("pin-wrong 0x80070005"); at != std::string::npos; at = out.find("pin-wrong 0x80070005", at + 1))
    ++refused;
  EXPECT_EQ(refused, 7u) << out;
  EXPECT_NE(out.find("pin-locked 0x80070005"), std::string::npos) << out;
  // The PIN is never traced.
  EXPECT_EQ(Trace().find("4711"), std::string::npos);

  pid_t mac = Client("mac", kBobUid, {"mac", "00-0B-82-12-34-56"});
  clients.push_back(mac);
  EXPECT_EQ(Finish(mac), 0) << ReadFile(home / "mac.err");
  EXPECT_NE(Output("mac").find("mac 0x80070005"), std::string::npos) << Output("mac");
}

// Guessing a PIN from ever new connections and MACs logs nobody on: the guesser's account waits, and
// its guesses count against it alone (nothing is written to the store), so bob still logs on with his
// own PIN from his own account. While the guesser waits, a right and a wrong PIN take the same time.
// One account logs on a few phones at most. A stop tells a logged-on client ServerDown before its
// connection closes.
TEST_F(ClientComServer, PinGuessesManyPhonesAndTheStopAsOneAccountSeesThem) {
  ASSERT_NO_FATAL_FAILURE(StartWithAccounts());
  // 10,000 guesses over the 20 PINs around alice's and bob's (4711, 4712), 500 times each.
  pid_t guesser = Client("guess", kCarolUid, {"guess", "10000", "4700", "20"});
  clients.push_back(guesser);
  EXPECT_EQ(Finish(guesser, std::chrono::seconds(180)), 0) << ReadFile(home / "guess.err");
  const std::string guessed = Output("guess");
  EXPECT_NE(guessed.find("guessed 0x80070005=10000\n"), std::string::npos) << guessed;
  const SRun count = e2e::Run({TARVO_PYTHON, "-c",
                               "import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("
                               "'SELECT COUNT(*) FROM Users WHERE NumFailedPINAuth IS NOT NULL').fetchone()[0])",
                               (home / "cds" / "store.db").string()},
                              home);
  EXPECT_EQ(count.out, "0\n") << count.err;
  pid_t own = Client("own", kBobUid, {"pin-once", "4712", "00-0b-82-77-00-02", "2"});
  clients.push_back(own);
  EXPECT_EQ(Finish(own), 0) << ReadFile(home / "own.err");
  EXPECT_NE(Output("own").find("pin-once 0x00000000\n"), std::string::npos) << Output("own") << Trace();

  // Locked out, carol's right and wrong PINs are refused alike; their median answer times lie within
  // 0.1 ms of each other.
  pid_t timing = Client("timing", kCarolUid, {"timing", "4711", "0815", "300", "00-0b-82-77-00-03"});
  clients.push_back(timing);
  EXPECT_EQ(Finish(timing, std::chrono::seconds(120)), 0) << ReadFile(home / "timing.err");
  const std::string timed = Output("timing");
  EXPECT_NE(timed.find("timing-answers 0x80070005\n"), std::string::npos) << timed;
  int right = 0, wrong = 0;
  ASSERT_EQ(std::sscanf(timed.c_str() + std::min(timed.size(), timed.find("timing ")), "timing %d %d", &right, &wrong), 2)
      << timed;
  EXPECT_LT(std::abs(right - wrong), 100) << timed;

  pid_t many = Client("many", kBobUid, {"many", "2", "40"});
  clients.push_back(many);
  EXPECT_EQ(Finish(many), 0) << ReadFile(home / "many.err");
  EXPECT_NE(Output("many").find("many 16 of 40\nmany-refused 0x80070005\n"), std::string::npos) << Output("many");

  // The phone book shows dave who is logged on where a signal relation lets him see it: alice's state
  // (her client above logged on and off again), not bob's.
  pid_t book = Client("book", kDaveUid, {"book"});
  clients.push_back(book);
  EXPECT_EQ(Finish(book), 0) << ReadFile(home / "book.err");
  EXPECT_NE(Output("book").find("book Alice Archer 0\n"), std::string::npos) << Output("book");
  EXPECT_NE(Output("book").find("book Bob Baker 3\n"), std::string::npos) << Output("book");

  // tarvo-comctl alone as a client: alice's phone logs on, her call's events come to its sink.
  const fs::path script = home / "comctl-session.txt";
  std::ofstream(script) << "# alice's desktop client\n"
                           "create phone TarvoSrv.SClPhone\n"
                           "call phone LogonUser [\"\", 16777343, \"{F8E55282-4C00-11D3-80BC-00105A653379}\", 0]\n"
                           "call phone SetEventInterface [\"{F8E552FB-4C00-11D3-80BC-00105A653379}\", \"$sink\"]\n"
                           "call phone CreateCall [\"{F8E55283-4C00-11D3-80BC-00105A653379}\"] -> call\n"
                           "call call SetEventInterface [\"{F8E5541F-4C00-11D3-80BC-00105A653379}\", \"$sink\"]\n"
                           "call call Dial [\"205\", 0]\n"
                           "wait 3\n"
                           "release call\n"
                           "call phone LogOff [1]\n";
  fs::permissions(script, fs::perms::others_read, fs::perm_options::add);
  const SRun session = e2e::Run({"/usr/bin/setpriv", "--reuid", std::to_string(kAliceUid), "--regid", std::to_string(group),
                                 "--clear-groups", kBin + "/tarvo-comctl", "--socket", (home / "run" / "com.sock").string(),
                                 "--script", script.string()},
                                home);
  EXPECT_EQ(session.exitCode, 0) << session.out << session.err;
  EXPECT_NE(session.out.find("{\"args\":[{"), std::string::npos) << session.out;
  EXPECT_NE(session.out.find("\"sink\":2}"), std::string::npos) << session.out;

  clients.push_back(Client("alice", kAliceUid, {"logon", "1", "30"}));
  ASSERT_TRUE(WaitForLine("alice", "advised")) << Output("alice") << Trace();
  Stop(server, std::chrono::seconds(20));
  EXPECT_TRUE(WaitForLine("alice", "event ServerDown")) << Output("alice");
}

const SUser kCarol{"carol", "carol-demo-pw", "203"};

// Registers a user's SIP phone (SIPp) from a port of its own; the options it plays with from there.
SippPhone::SOptions PhoneAt(const SUser& user, const fs::path& folder, int serverPort, const std::string& scenario,
                            std::map<std::string, std::string> keys) {
  SippPhone::SOptions o;
  o.user = user.name;
  o.password = user.password;
  o.sipPort = FreePort();
  o.scenario = scenario;
  o.keys = std::move(keys);
  EXPECT_EQ(RegisterPhone(folder, serverPort, user.name, user.password, o.sipPort), 0);
  return o;
}
SippPhone::SOptions BobAt(const fs::path& folder, int serverPort, const std::string& scenario,
                          std::map<std::string, std::string> keys) {
  return PhoneAt(kBob, folder, serverPort, scenario, std::move(keys));
}
// A phone that rings ("RING" ms), answers with PCMU at `rtpPort` and takes re-INVITEs until the BYE;
// each run of the options answers from the one port registered here.
SippPhone::SOptions HeldAt(const SUser& user, const fs::path& folder, int serverPort, int rtpPort) {
  SippPhone::SOptions o = PhoneAt(user, folder, serverPort, "uas_held.xml", {{"rtpport", std::to_string(rtpPort)}});
  o.fill = {{"PT", "0"}, {"RTPMAP", "PCMU/8000"}, {"RING", "1"}};
  return o;
}
// The INVITEs a phone received.
size_t Invites(const SippPhone& phone) {
  size_t n = 0;
  for (const std::string& line : phone.StartLines()) n += line.rfind("INVITE ", 0) == 0;
  return n;
}

TEST_F(ClientComServer, ClientPlacesACallToASipPhoneAndAnswersOneFromIt) {
  ASSERT_NO_FATAL_FAILURE(StartWithAccounts());
  // dave's client watches alice's status from before her logon.
  clients.push_back(Client("dave", kDaveUid, {"watch", "4", kAlice.number}));
  ASSERT_TRUE(WaitForLine("dave", "status 1 1")) << Output("dave") << ReadFile(home / "dave.err");
  const fs::path phones = home / "phones";
  const fs::path gates = home / "gates";
  fs::create_directories(gates);
  fs::permissions(gates, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  SippPhone bob(phones, port);
  RtpListener atBob, atAlice;
  const SippPhone::SOptions held = HeldAt(kBob, phones, port, atBob.Port());
  SippPhone::SOptions o = held;
  bob.Start(o);
  clients.push_back(Client("alice", kAliceUid, {"calls", "1", kBob.number, std::to_string(atAlice.Port()), kBob.number,
                                               kCarol.number, gates.string()}));

  // alice dials bob: her call's events in their order, her hang-up reaches bob as a BYE.
  ASSERT_TRUE(WaitForLine("alice", "waiting")) << Output("alice") << ReadFile(home / "alice.err") << Trace();
  // A number that is not hers is not presented.
  for (const char* line : {"create 0x00000000", "call1 advise 0x00000000", "offer 0x00000000", "caller-foreign 0x80070005",
                           "caller-public 0x00000000", "caller 0x00000000",
                           "dial 0x00000000", "hold 0x00000000", "held 0", "activate 0x00000000", "hangup 0x00000000"})
    EXPECT_TRUE(HasLine("alice", line)) << line << "\n" << Output("alice");
  EXPECT_TRUE(InOrder("alice", {"call1 CallDialAck", "call1 CallAlerting", "call1 CallConnected", "call1 CallHold",
                                 "call1 CallConnected", "active", "call1 CallDisconnected"}))
      << Output("alice");
  ASSERT_EQ(bob.Wait(), 0) << bob.Report();
  // The call, the hold, the hold naming the music's address (unless the resumption came first) and
  // the resumption.
  EXPECT_GE(Invites(bob), 3u) << bob.Report();
  EXPECT_LE(Invites(bob), 4u) << bob.Report();
  // The watcher saw alice log on, become active with her call and free again once she hung up.
  for (const char* line : {"status 1 2", "status 1 3", "status 1 2"})
    EXPECT_TRUE(WaitForLine("dave", line)) << line << "\n" << Output("dave") << Trace();

  // bob calls alice's number: her client is told, answers, and bob hangs up after 3 s of media.
  o.scenario = "uac_call.xml";
  o.keys = {{"callee", kAlice.number}, {"rtpport", std::to_string(atBob.Port())}};
  bob.Start(o);
  ASSERT_TRUE(WaitForLine("alice", "done")) << Output("alice") << ReadFile(home / "alice.err") << Trace();
  for (const char* line : {"incoming 202", "call2 advise 0x00000000", "alert 0x00000000", "accept 0x00000000"})
    EXPECT_TRUE(HasLine("alice", line)) << line << "\n" << Output("alice");
  EXPECT_TRUE(InOrder("alice", {"incoming 202", "call2 CallDisconnected", "done"})) << Output("alice");
  ASSERT_EQ(bob.Wait(), 0) << bob.Report();
  const std::vector<std::string> start = bob.StartLines();
  EXPECT_NE(std::find(start.begin(), start.end(), "SIP/2.0 200 OK"), start.end()) << bob.Report();
  // The media bob sent reached the address alice's client gave.
  EXPECT_GE(atAlice.From(bob.MediaPort()), 50) << atAlice.Describe();
  EXPECT_TRUE(WaitForLine("dave", "status 1 3")) << Output("dave");
  EXPECT_TRUE(WaitForLine("dave", "status 1 2")) << Output("dave");

  // Both calls are recorded.
  const fs::path cdr = home / "cdr" / "TarvoCDR0.txt";
  auto calls = [&] {
    size_t n = 0;
    std::istringstream in(ReadFile(cdr));
    for (std::string line; std::getline(in, line);)
      if (line.find("\"201\"") != std::string::npos || line.find(",201,") != std::string::npos) ++n;
    return n;
  };
  for (int i = 0; i < 200 && calls() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls(), 2u) << ReadFile(cdr);

  // alice calls bob and carol and joins the two calls: her legs end, the phones are connected to each
  // other (each sees a re-INVITE for the other's media).
  SippPhone carol(phones, port);
  RtpListener atCarol;
  // Waits (up to 20 s) until the server offered bob carol's media and carol bob's.
  auto offered = [](SippPhone& phone, const RtpListener& media) {
    return phone.Messages().find("m=audio " + std::to_string(media.Port()) + " ") != std::string::npos;
  };
  auto connected = [&] {
    for (int i = 0; i < 200; ++i) {
      if (offered(bob, atCarol) && offered(carol, atBob)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  SippPhone::SOptions c = HeldAt(kCarol, phones, port, atCarol.Port());
  // Starts both phones (carol rings `ringMs`), opens alice's gate `gate` and waits for her `line`.
  auto step = [&](int ringMs, const char* gate, const char* line) {
    c.fill["RING"] = std::to_string(ringMs);
    carol.Start(c);
    bob.Start(held);
    std::ofstream(gates / gate).flush();
    return WaitForLine("alice", line);
  };
  ASSERT_TRUE(step(1, "transfer", "transferred")) << Output("alice") << ReadFile(home / "alice.err") << Trace();
  EXPECT_TRUE(HasLine("alice", "transfer 0x00000000")) << Output("alice");
  EXPECT_TRUE(connected()) << bob.Report() << carol.Report();
  bob.Kill();
  carol.Kill();

  // A blind transfer: alice transfers her call to carol, still ringing, to her call with bob. Both of
  // alice's calls end at her client before carol answers; carol's phone goes on ringing, answers and
  // is joined with bob, each offered the other's media.
  ASSERT_TRUE(step(3000, "blind", "blind-transferred")) << Output("alice") << ReadFile(home / "alice.err") << Trace();
  EXPECT_TRUE(InOrder("alice", {"call5 CallConnected", "call6 CallDialAck", "call6 CallAlerting",
                                 "blind-transfer 0x00000000"}))
      << Output("alice");
  EXPECT_FALSE(HasLine("alice", "call6 CallConnected")) << "the transfer came before carol answered\n" << Output("alice");
  auto answered = [&] {
    const std::vector<std::string> lines = carol.StartLines();
    return std::find(lines.begin(), lines.end(), "SIP/2.0 200 OK") != lines.end();
  };
  for (int i = 0; i < 200 && !answered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(answered()) << carol.Report();
  EXPECT_TRUE(connected()) << bob.Report() << carol.Report() << Trace();
  bob.Kill();
  carol.Kill();

  // A conference of alice's calls with bob and carol: the call layer has no conference bridge, so the
  // request is refused and both calls go on until alice hangs them up (each phone sees its BYE).
  ASSERT_TRUE(step(1, "conference", "conference-ended")) << Output("alice") << ReadFile(home / "alice.err") << Trace();
  EXPECT_TRUE(HasLine("alice", "conference 0x80004005")) << Output("alice");
  EXPECT_TRUE(InOrder("alice", {"call7 CallConnected", "call8 CallConnected", "conference 0x80004005",
                                 "call7 CallDisconnected", "call8 CallDisconnected", "conference-ended"}))
      << Output("alice");
  EXPECT_EQ(bob.Wait(), 0) << bob.Report();
  EXPECT_EQ(carol.Wait(), 0) << carol.Report();
}

// The README's client session, as written: alice's desktop client gives its audio address (a call's
// routing script connects only a caller whose media it knows), dials 202, and bob's phone rings until
// the session ends.
TEST_F(ClientComServer, TheReadmeSessionRingsTheCalledPhone) {
  ASSERT_NO_FATAL_FAILURE(StartWithAccounts());
  SippPhone bob(home / "sipp", port);
  bob.Start(BobAt(home / "sipp", port, "uas_ring.xml", {{"rtpport", std::to_string(FreePort())}}));
  const fs::path script = home / "readme-session.txt";
  std::ofstream(script) << "create phone TarvoSrv.SClPhone\n"
                           "call phone LogonUser [\"\", 16777343, \"{F8E55282-4C00-11D3-80BC-00105A653379}\", 0]\n"
                           "call phone SetEventInterface [\"{F8E552FB-4C00-11D3-80BC-00105A653379}\", \"$sink\"]\n"
                           "call phone CreateCall [\"{F8E55283-4C00-11D3-80BC-00105A653379}\"] -> call\n"
                           "call call SetEventInterface [\"{F8E5541F-4C00-11D3-80BC-00105A653379}\", \"$sink\"]\n"
                           "call call SetAudioAddress [{\"ipAddress\": 16777343, \"port\": 40000, \"controlPort\": 40001}, 1, "
                           "[{\"codec\": 2, \"frameSize\": 20}]]\n"
                           "call call Dial [\"202\", 0]\n"
                           "wait 20\n";
  fs::permissions(script, fs::perms::others_read, fs::perm_options::add);
  const SRun session = e2e::Run({"/usr/bin/setpriv", "--reuid", std::to_string(kAliceUid), "--regid", std::to_string(group),
                                 "--clear-groups", kBin + "/tarvo-comctl", "--socket", (home / "run" / "com.sock").string(),
                                 "--script", script.string()},
                                home);
  EXPECT_EQ(session.exitCode, 0) << session.out << session.err;
  // bob's phone rang and heard the caller give up when the session ended.
  EXPECT_EQ(bob.Wait(30), 0) << bob.Report() << session.out << Trace();
  EXPECT_EQ(Messages(bob.Messages(), "INVITE ").size(), 1u) << bob.Report();
  EXPECT_EQ(Trace().find("due internal failure"), std::string::npos) << Trace();
}

TEST_F(ClientComServer, ASinkThatNeverAnswersLosesTheIncomingCallAndItsLogon) {
  ASSERT_NO_FATAL_FAILURE(StartWithAccounts());
  const fs::path phones = home / "phones";
  clients.push_back(Client("alice", kAliceUid, {"deaf", "1"}));
  ASSERT_TRUE(WaitForLine("alice", "deaf")) << Output("alice") << ReadFile(home / "alice.err");
  SippPhone bob(phones, port);
  RtpListener atBob;
  bob.Start(BobAt(phones, port, "uac_call.xml", {{"callee", kAlice.number}, {"rtpport", std::to_string(atBob.Port())}}));
  ASSERT_TRUE(WaitForLine("alice", "incoming-unanswered")) << Output("alice") << Trace();
  // Past the deadline the client counts as dead: its user is logged off and the call ends.
  bool loggedOff = false;
  for (int i = 0; i < 600 && !loggedOff; ++i) {
    loggedOff = Output("alice").find("\nnot-logged-in ") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(loggedOff) << Output("alice") << Trace();
  EXPECT_NE(bob.Wait(), 0) << "the call was never answered\n" << bob.Report();
}

}  // namespace
