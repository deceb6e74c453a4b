// Desktop clients of the running server over its COM listener, each a Python client (client_wire.py) of
// its own Unix account: alice and bob log on by account, carol watches both and sees them log on and
// off; a killed client and a silent one are logged off; PIN logons lock a MAC out after wrong PINs; a
// logon by MAC alone is refused outside the phone-controller group.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>

#include <map>

#include "PhoneTestSupport.h"
#include "ServerTestSupport.h"

namespace {

using namespace e2e;
using servertest::RunningServer;

// Accounts of the system that stand for the users' desktop logins (alice, bob, carol).
constexpr uid_t kAliceUid = 1, kBobUid = 2, kCarolUid = 3;

class ClientComServer : public RunningServer {
protected:
  void SetUp() override {
    // A silent client is dead after 30 announced seconds times this many milliseconds.
    options.emplace_back("COMClientAliveScale", 100);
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
  void StartWithAccounts() {
    // The users' accounts, and carol sees bob too.
    const fs::path seed = home / "accounts.sql";
    std::ofstream(seed) << "DELETE FROM UserNTAccounts;\nINSERT INTO UserNTAccounts (Account, UserID) VALUES ('S-1-22-1-"
                        << kAliceUid << "', 1), ('S-1-22-1-" << kBobUid << "', 2), ('S-1-22-1-" << kCarolUid
                        << "', 3);\nINSERT INTO SignalRelations (SenderUserID, ReceiverUserID, SignalType) VALUES (2, 3, 1);\n";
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
  int Finish(pid_t pid) {
    const int code = WaitExit(pid, std::chrono::seconds(30));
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

  // alice's client is killed: her user is logged off once its connection is gone.
  kill(alice, SIGKILL);
  Finish(alice);
  EXPECT_TRUE(WaitForLine("carol", "status 1 1")) << Output("carol") << Trace();
  // bob's client-alive timer (three announced intervals, at least 90 s, here shortened to 3 s) logs him
  // off while his connection stays open.
  EXPECT_TRUE(WaitForLine("carol", "status 2 1")) << Output("carol") << Trace();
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

}  // namespace
