// The server object of the running server over its COM listener: created by ProgID by the Python
// client, as root (an administrator) and as an ordinary account (through setpriv).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PhoneTestSupport.h"
#include "ServerTestSupport.h"
#include "SmtpFixture.h"

namespace {

using namespace e2e;
using servertest::RunningServer;

const std::string kAdminKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvo\\General\\CurrentVersion\\Options";
const std::string kAdminGroupSid = "S-1-22-2-4242";

class AdminComServer : public RunningServer {
protected:
  SRun Tool(const std::vector<std::string>& argv) {
    fs::create_directories(home / "client");
    return e2e::Run(argv, home / "client");
  }
  // The script's checks as `role` with its argument, through `prefix` (empty: as root).
  SRun Client(const std::string& role, const std::vector<std::string>& prefix, const std::string& argument = kAdminGroupSid) {
    std::vector<std::string> argv = prefix;
    for (const std::string& word : {std::string(TARVO_PYTHON), std::string(TARVO_ADMIN_WIRE), std::string(TARVO_CLIENT_DIR),
                                     (home / "run" / "com.sock").string(), role, argument})
      argv.push_back(word);
    return Tool(argv);
  }
  static SippPhone::SOptions Plays(const SUser& user, int sipPort, const char* scenario, std::map<std::string, std::string> keys,
                                   std::map<std::string, std::string> fill = {}) {
    SippPhone::SOptions o;
    o.scenario = scenario;
    o.user = user.name;
    o.password = user.password;
    o.sipPort = sipPort;
    o.keys = std::move(keys);
    o.fill = std::move(fill);
    return o;
  }
  // A real call: alice calls bob, who answers. The call hub writes bob's phone-call list and alice's
  // redial list; the administrator reads them over the wire and clears them, and the store's rows go.
  void CallAndClearLists() {
    const fs::path phones = home / "phones";
    const int aliceSip = FreePort(), bobSip = FreePort();
    EXPECT_EQ(RegisterPhone(phones, port, kBob.name, kBob.password, bobSip), 0) << Trace();
    EXPECT_EQ(RegisterPhone(phones, port, kAlice.name, kAlice.password, aliceSip), 0) << Trace();
    RtpListener atAlice, atBob;
    SippPhone bob(phones, port), alice(phones, port);
    bob.Start(Plays(kBob, bobSip, "uas_answer.xml", {{"rtpport", std::to_string(atBob.Port())}}));
    const SippPhone::SOptions call =
        Plays(kAlice, aliceSip, "uac_call.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}});
    const int code = alice.Run(call);
    EXPECT_EQ(code, 0) << alice.Report() << Trace();
    EXPECT_EQ(bob.Wait(), 0) << bob.Report();
    if (code != 0) return;
    // The rows of a store table (the dump's lines after its header).
    auto rows = [&](const char* what) {
      const std::string out = Tool({kBin + "/tarvo-cds", "dump", what}).out;
      return std::count(out.begin(), out.end(), '\n') - 1;
    };
    SRun lists = Client("lists", {});
    EXPECT_EQ(lists.exitCode, 0) << lists.out << lists.err;
    // The deletions follow the background writer's queue.
    for (int i = 0; i < 100 && (rows("phonecalls") > 0 || rows("redialitems") > 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rows("phonecalls"), 0) << Tool({kBin + "/tarvo-cds", "dump", "phonecalls"}).out;
    EXPECT_EQ(rows("redialitems"), 0) << Tool({kBin + "/tarvo-cds", "dump", "redialitems"}).out;
  }
};

// A server that traces its calls' hubs, whose lines name each call's CDR id.
class AdminComServerCalls : public AdminComServer {
public:
  AdminComServerCalls() { traces = {{"SrvPBXCtl", 6}}; }

  // alice calls bob, who answers; neither hangs up. Once their media flows the administrator cancels
  // the call by the id its CDR got: both phones get the server's BYE and the call's CDR is written.
  void CancelARunningCall() {
    const fs::path phones = home / "phones";
    const int aliceSip = FreePort(), bobSip = FreePort();
    ASSERT_EQ(RegisterPhone(phones, port, kBob.name, kBob.password, bobSip), 0) << Trace();
    ASSERT_EQ(RegisterPhone(phones, port, kAlice.name, kAlice.password, aliceSip), 0) << Trace();
    const size_t mark = Trace().size();
    RtpListener atAlice, atBob;
    SippPhone bob(phones, port), alice(phones, port);
    bob.Start(Plays(kBob, bobSip, "uas_answer.xml", {{"rtpport", std::to_string(atBob.Port())}}));
    alice.Start(Plays(kAlice, aliceSip, "uac_media.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}},
                      {{"MEDIA", ""}}));
    for (int i = 0; i < 200 && atAlice.From(bob.MediaPort()) < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(atAlice.From(bob.MediaPort()), 10) << bob.Report() << alice.Report() << Trace();
    // The call's id: the first record the call's hub made.
    const std::string marker = "() created cdr: \"";
    std::string trace = Trace();
    for (int i = 0; i < 100 && trace.find(marker, mark) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      trace = Trace();
    }
    const size_t at = trace.find(marker, mark);
    ASSERT_NE(at, std::string::npos) << trace.substr(mark);
    const std::string callId = trace.substr(at + marker.size(), trace.find('"', at + marker.size()) - at - marker.size());
    ASSERT_FALSE(callId.empty());
    ASSERT_TRUE(std::all_of(callId.begin(), callId.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) << callId;

    const SRun cancel = Client("cancel", {}, callId);
    EXPECT_EQ(cancel.exitCode, 0) << cancel.out << cancel.err;
    EXPECT_EQ(alice.Wait(), 0) << alice.Report() << Trace();
    EXPECT_EQ(bob.Wait(), 0) << bob.Report();
    EXPECT_NE(Trace().find("(" + callId + ") try to cancel the call.", mark), std::string::npos) << Trace().substr(mark);
    // The CDR names the call by the id it was cancelled with.
    const fs::path cdr = home / "cdr" / "TarvoCDR0.txt";
    const std::string line = "\n\"" + callId + "\",\"201\",";
    for (int i = 0; i < 200 && ReadFile(cdr).find(line) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(ReadFile(cdr).find(line), std::string::npos) << ReadFile(cdr);
    // The ended call cancelled again: answered alike, the server traces that it has no such call.
    const SRun again = Client("cancel", {}, callId);
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_NE(Trace().find("(" + callId + ") call not found", mark), std::string::npos) << Trace().substr(mark);
  }
};

TEST_F(AdminComServer, AdministratorAndOrdinaryAccountSeeTheServerObject) {
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct group* nogroup = getgrgid(nobody->pw_gid);
  ASSERT_NE(nogroup, nullptr);
  // The administrators' group, and the socket opened to the ordinary account's group.
  ASSERT_EQ(Tool({kBin + "/tarvo-settings", "set", kAdminKey, "AdminGroupSID", "\"" + kAdminGroupSid + "\""}).exitCode, 0);
  ASSERT_EQ(Tool({kBin + "/tarvo-settings", "set", servertest::kKey + "Options", "ComSocketGroup",
                  "\"" + std::string(nogroup->gr_name) + "\""}).exitCode, 0);
  // A realm and hold music of the test's own, for the attribute records to show.
  ASSERT_EQ(Tool({kBin + "/tarvo-cds", "set-global", "DefaultSIPRealm", "wire.realm"}).exitCode, 0);
  // (--force: the store holds no music.wav; the records show the name as set.)
  ASSERT_EQ(Tool({kBin + "/tarvo-cds", "set-global", "--force", "HoldMusicFile", "music.wav"}).exitCode, 0);
  // The desk phones' firmware server; its password goes in through standard input.
  for (const auto& [name, value] : {std::pair{"FTPServerName", "fw.wire.example.org"}, {"FTPUserName", "phones"},
                                    {"FTPFirmwarePath", "/m688"}, {"FirmwareUpdateEnabled", "1"}})
    ASSERT_EQ(Tool({kBin + "/tarvo-cds", "set-global", name, value}).exitCode, 0) << name;
  {
    fs::create_directories(home / "client");
    std::ofstream(home / "client" / "fwpw.txt") << "wire-fw-secret\n";
    ASSERT_EQ(RunTool(kBin + "/tarvo-cds set-global FTPPassword - < " + (home / "client" / "fwpw.txt").string()), 0);
  }
  StartServer();
  const fs::path socket = home / "run" / "com.sock";
  for (int i = 0; i < 300 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(socket)) << Trace();
  // The ordinary account reaches the socket through the test's folders.
  for (fs::path p = socket.parent_path(); p != p.root_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);

  SRun admin = Client("admin", {});
  EXPECT_EQ(admin.exitCode, 0) << admin.out << admin.err;
  SRun user = Client("user", {"/usr/bin/setpriv", "--reuid", std::to_string(nobody->pw_uid), "--regid",
                              std::to_string(nobody->pw_gid), "--clear-groups"});
  EXPECT_EQ(user.exitCode, 0) << user.out << user.err;
  // The test mail's server, a CDR folder to check and a CDR database that works.
  MailTest::SmtpServer smtp(home / "smtp", {});
  ASSERT_GT(smtp.Port(), 0);
  fs::create_directories(home / "cdrcheck");
  const fs::path cdrDb = home / "cdrcheck" / "cdr.db";
  ASSERT_EQ(Tool({kBin + "/tarvo-cds", "cdrdb-init", cdrDb.string()}).exitCode, 0);
  // The server attribute records of every version, for both; the realm they give is the challenge's.
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid", std::to_string(nobody->pw_uid), "--regid",
                                             std::to_string(nobody->pw_gid), "--clear-groups"};
  for (const auto& [role, prefix] : {std::pair{std::string("admin"), std::vector<std::string>{}}, std::pair{std::string("user"), asNobody}}) {
    std::vector<std::string> argv = prefix;
    for (const std::string& word : {std::string(TARVO_PYTHON), std::string(TARVO_SERVER_WIRE),
                                     std::string(TARVO_CLIENT_DIR), socket.string(), role, std::to_string(port),
                                     std::string("wire.realm"), std::string("music.wav"), kAlice.password,
                                     std::to_string(smtp.Port()), (home / "cdrcheck").string(), "sqlite:" + cdrDb.string(),
                                     "postgresql://cdr:wire-secret@127.0.0.1:" + std::to_string(FreePort()) + "/cdr?connect_timeout=2"})
      argv.push_back(word);
    SRun attributes = Tool(argv);
    EXPECT_EQ(attributes.exitCode, 0) << role << ": " << attributes.out << attributes.err;
  }
  // The server's phone books, lists and firmware settings, for both.
  for (const auto& [role, prefix] : {std::pair{std::string("admin"), std::vector<std::string>{}}, std::pair{std::string("user"), asNobody}}) {
    std::vector<std::string> argv = prefix;
    for (const std::string& word : {std::string(TARVO_PYTHON), std::string(TARVO_SERVER_LISTS_WIRE),
                                     std::string(TARVO_CLIENT_DIR), socket.string(), role})
      argv.push_back(word);
    SRun lists = Tool(argv);
    EXPECT_EQ(lists.exitCode, 0) << role << ": " << lists.out << lists.err;
  }
  // The firmware password lies sealed in the store and shows in no trace.
  SRun sealed = Tool({TARVO_PYTHON, "-c",
                      "import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("
                      "'SELECT FTPPassword FROM GlobalConfig').fetchone()[0])",
                      (home / "cds" / "store.db").string()});
  EXPECT_EQ(sealed.out.rfind("enc1:", 0), 0u) << sealed.out << sealed.err;
  EXPECT_EQ(Trace().find("wire-fw-secret"), std::string::npos);
  // The administrator's test mail reached the mail server; the database's password shows nowhere.
  ASSERT_TRUE(smtp.WaitForMails(1)) << smtp.LogText();
  const std::string mail = ReadFile(smtp.Mails()[0]);
  EXPECT_NE(mail.find("This is a MIME encapsulated multipart message-"), std::string::npos) << mail;
  EXPECT_NE(mail.find("admin@wire.example.org"), std::string::npos) << mail;
  EXPECT_EQ(Trace().find("wire-secret"), std::string::npos);
  // alice, changed by the administrator, still registers her phone.
  EXPECT_EQ(RegisterPhone(home / "phones", port, kAlice.name, kAlice.password, FreePort()), 0) << Trace();
  // Both clients let their objects go; the server runs on until it is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Trace().find("Service is stopping"), std::string::npos);

  // The administrator's changes of alice and the user added over the wire are in the store.
  SRun users = Tool({kBin + "/tarvo-cds", "dump", "users", "--all"});
  EXPECT_EQ(users.exitCode, 0) << users.err;
  EXPECT_NE(users.out.find("alice@wire.example.org"), std::string::npos) << users.out;
  EXPECT_NE(users.out.find("changed over the wire"), std::string::npos) << users.out;
  EXPECT_NE(users.out.find("wireuser"), std::string::npos) << users.out;
  // alice's phone book as the administrator left it: added, edited, one deleted.
  SRun book = Tool({kBin + "/tarvo-cds", "dump", "phonebook"});
  EXPECT_EQ(book.exitCode, 0) << book.err;
  for (const char* kept : {"Wire Anna", "0893333", "Wire Tom", "Wirelda"})
    EXPECT_NE(book.out.find(kept), std::string::npos) << kept << "\n" << book.out;
  for (const char* gone : {"0891111", "100% wire"}) EXPECT_EQ(book.out.find(gone), std::string::npos) << gone;

  // Test mails through a mail server that never greets: of eight at once two are tried and end at
  // their deadline, the others are answered busy; the administrator's next call is answered meanwhile.
  {
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 16), 0);  // connections are taken by the kernel and never served
    socklen_t length = sizeof address;
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<std::string> argv;
    for (const std::string& word : {std::string(TARVO_PYTHON), std::string(TARVO_ADMIN_WIRE), std::string(TARVO_CLIENT_DIR),
                                     socket.string(), std::string("silent"), std::to_string(ntohs(address.sin_port))})
      argv.push_back(word);
    fs::create_directories(home / "client");
    const pid_t mails = Spawn(argv, (home / "client" / "silent.err").string(), (home / "client" / "silent.txt").string());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto start = std::chrono::steady_clock::now();
    const SRun root = Tool({kBin + "/tarvo-comctl", "--socket", socket.string(), "call", "TarvoSrv.SClPBX", "CheckAdminRights"});
    EXPECT_EQ(root.exitCode, 0) << root.out << root.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(WaitExit(mails, std::chrono::seconds(120)), 0) << ReadFile(home / "client" / "silent.txt");
    EXPECT_NE(ReadFile(home / "client" / "silent.txt").find("silent 2 failed, 6 busy"), std::string::npos)
        << ReadFile(home / "client" / "silent.txt") << ReadFile(home / "client" / "silent.err");
    close(silent);
  }

  // The descriptor the administrator installed was stored.
  EXPECT_EQ(Tool({kBin + "/tarvo-settings", "get", servertest::kKey + "Options", "asd"}).exitCode, 0);
  Stop(server, std::chrono::seconds(20));
  // Each refusal of the ordinary account left its audit-failure event (CheckAdminRights, the three
  // administrator methods and the seven actions on the whole server, the running hold-music level among
  // them, for both ProgIDs, the two readings
  // of the firmware settings and the three changes of the editable phone book); the administrator left
  // none.
  const std::string errors = ReadFile(home / "stderr.txt");
  size_t events = 0;
  for (size_t at = errors.find("event 0xC1023012 type 16 category 1: "); at != std::string::npos;
       at = errors.find("event 0xC1023012 type 16 category 1: ", at + 1))
    ++events;
  EXPECT_EQ(events, 27u) << errors;
  EXPECT_NE(errors.find(std::string("\\nobody")), std::string::npos) << errors;
}

// The phones call in the server's own domain: a server of its own, with the demo's realm.
TEST_F(AdminComServerCalls, ListsOfARealCallReadAndClearedAndARunningCallCancelledOverTheWire) {
  StartServer();
  const fs::path socket = home / "run" / "com.sock";
  for (int i = 0; i < 300 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(socket)) << Trace();
  CallAndClearLists();
  CancelARunningCall();
}

}  // namespace
