// The running server on a configuration store in PostgreSQL (a server of the test's own): SIPp phones
// register with digest and call each other; a password changed with psql reaches the server at once;
// the database stopped and started under the running server; two servers' homes on one database.
#include <gtest/gtest.h>

#include <thread>

#include "PgTestFixture.h"
#include "PhoneTestSupport.h"
#include "ServerTestSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

class PgStoreE2E : public RunningServer {
public:
  static void SetUpTestSuite() { cdrdbtest::PgSuite::Start(); }
  static void TearDownTestSuite() { cdrdbtest::PgSuite::Stop(); }

  void SetUp() override {
    CDRDB_REQUIRE_PG();
    traces = {{"SrvCDS", 6}, {"CfgStore", 4}};
    RunningServer::SetUp();
    phones = home / "phones";
    // A database per test, the demo loaded into it by the tool. The password comes from a password
    // file beside the key (libpq's own), so the setting holds none.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    database = "e2e_" + std::to_string(++databases) + "_" + std::to_string(getpid());
    std::string out;
    ASSERT_EQ(Pg().Psql("-c", "CREATE DATABASE " + database, out), 0) << out << info->name();
    const fs::path passfile = home / "cds" / "pgpass";
    std::ofstream(passfile) << "*:*:*:tarvo:" << Pg().Password() << "\n";
    fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    store = "postgresql://tarvo@/" + database + "?host=" + Pg().Folder() + "&passfile=" + passfile.string();
    Settings({{"ConfigStoreConnection", "\"" + store + "\""}});
    ASSERT_EQ(RunTool(kBin + "/tarvo-cds init --demo >/dev/null"), 0);
  }

  static cdrdbtest::PgTestServer& Pg() { return cdrdbtest::PgSuite::Server(); }

  // Writes values of the server's Options (each given as it stands in a .reg file).
  void Settings(const std::vector<std::pair<std::string, std::string>>& values) {
    const fs::path file = home / "more-settings.reg";
    std::ofstream out(file);
    out << "Windows Registry Editor Version 5.00\n\n[" << kKey << "Options]\n";
    for (const auto& [name, value] : values) out << "\"" << name << "\"=" << value << "\n";
    out.close();
    ASSERT_EQ(RunTool(kBin + "/tarvo-settings import " + file.string() + " >/dev/null"), 0);
  }

  int Register(const std::string& user, const std::string& password) {
    return RegisterPhone(phones, port, user, password, FreePort());
  }

  int Psql(const std::string& sql) {
    std::string out;
    const std::string uri = "postgresql://tarvo:" + Pg().Password() + "@/" + database + "?host=" + Pg().Folder();
    return Pg().Run({Pg().Bin() + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", uri, "-c", sql}, out);
  }

  size_t Count(const std::string& text) {
    const std::string trace = Trace();
    size_t n = 0;
    for (size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1)) ++n;
    return n;
  }

  static inline int databases = 0;
  std::string database;
  std::string store;
  fs::path phones;
};

TEST_F(PgStoreE2E, PhonesRegisterWithDigestAndCallEachOther) {
  StartServer();
  EXPECT_NE(Trace().find("() configuration store postgresql://tarvo@/" + database), std::string::npos) << Trace();
  const int bobPort = FreePort(), alicePort = FreePort();
  ASSERT_EQ(RegisterPhone(phones, port, kBob.name, kBob.password, bobPort), 0) << Trace();
  ASSERT_EQ(RegisterPhone(phones, port, kAlice.name, kAlice.password, alicePort), 0) << Trace();
  EXPECT_NE(Register(kAlice.name, "wrong-password"), 0);

  SippPhone bob(phones, port), alice(phones, port);
  RtpListener atAlice, atBob;
  SippPhone::SOptions b{}, a{};
  b.user = kBob.name, b.password = kBob.password, b.sipPort = bobPort, b.scenario = "uas_answer.xml";
  b.keys = {{"rtpport", std::to_string(atBob.Port())}};
  a.user = kAlice.name, a.password = kAlice.password, a.sipPort = alicePort, a.scenario = "uac_call.xml";
  a.keys = {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}};
  bob.Start(b);
  ASSERT_EQ(alice.Run(a), 0) << alice.Report() << Trace();
  ASSERT_EQ(bob.Wait(), 0) << bob.Report();
  EXPECT_GE(atBob.From(alice.MediaPort()), 100) << atBob.Describe();
}

// The server polls only once a minute here: the change arrives through the database's notification.
TEST_F(PgStoreE2E, APasswordChangedWithPsqlReachesTheServerWithinASecond) {
  Settings({{"DBPollingInterval", "dword:0000003c"}});
  StartServer();
  ASSERT_EQ(Register(kAlice.name, kAlice.password), 0) << Trace();
  ASSERT_EQ(Psql("UPDATE Users SET SIPPassword = 'changed-by-psql' WHERE Name = 'alice'"), 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Register(kAlice.name, "changed-by-psql"), 0) << Trace();
  EXPECT_NE(Register(kAlice.name, kAlice.password), 0);
}

// A password written in clear with psql, then changed in a transaction that stays open (25 s) while
// a writing command of the tool runs and the server starts: neither waits for its lock, and once it
// commits, the new password is the one the server accepts, sealed by the server's next poll.
TEST_F(PgStoreE2E, APasswordChangedInAnOpenTransactionWinsAndTheStartDoesNotWaitForIt) {
  Settings({{"DBPollingInterval", "dword:00000001"}});
  ASSERT_EQ(Psql("UPDATE Users SET SIPPassword = 'old-clear' WHERE Name = 'alice'"), 0);
  int held = -1;
  std::thread open([&] {
    held = Psql("BEGIN; UPDATE Users SET SIPPassword = 'new-clear' WHERE Name = 'alice'; SELECT pg_sleep(25); COMMIT;");
  });
  const std::string uri = "postgresql://tarvo:" + Pg().Password() + "@/" + database + "?host=" + Pg().Folder();
  bool holding = false;
  for (int i = 0; i < 100 && !holding; ++i) {
    std::string out;
    Pg().Run({Pg().Bin() + "/psql", "-X", "-q", "-t", "-A", "-d", uri, "-c",
              "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(25)%' AND pid <> pg_backend_pid()"},
             out);
    holding = out.find('1') == 0;
    if (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(holding);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunTool(kBin + "/tarvo-cds set-global MaxCDRFileSize 2048 >/dev/null 2>&1"), 0);
  StartServer();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "a lock of another session held the start";
  open.join();
  ASSERT_EQ(held, 0);
  bool accepted = false;
  for (int i = 0; i < 20 && !accepted; ++i) {
    accepted = Register(kAlice.name, "new-clear") == 0;
    if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(accepted) << Trace();
  EXPECT_NE(Register(kAlice.name, "old-clear"), 0);
  std::string stored;
  for (int i = 0; i < 50 && stored.rfind("enc1:", 0) != 0; ++i) {
    Pg().Run({Pg().Bin() + "/psql", "-X", "-q", "-t", "-A", "-d", uri, "-c",
              "SELECT SIPPassword FROM Users WHERE Name = 'alice'"},
             stored);
    if (stored.rfind("enc1:", 0) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << stored;
  EXPECT_EQ(Register(kAlice.name, "new-clear"), 0) << Trace();
}

// Two administrators' changes committed out of the order of their change numbers: alice's change takes
// its number first and commits last. The running server takes both.
TEST_F(PgStoreE2E, AChangeCommittedAfterALaterOneReachesTheServer) {
  Settings({{"DBPollingInterval", "dword:00000001"}});
  StartServer();
  ASSERT_EQ(Register(kAlice.name, kAlice.password), 0) << Trace();
  ASSERT_EQ(Register(kBob.name, kBob.password), 0) << Trace();
  int first = -1;
  std::thread slow([&] {
    first = Psql("BEGIN; UPDATE Users SET SIPPassword = 'alice-late' WHERE Name = 'alice'; SELECT pg_sleep(4); COMMIT;");
  });
  // The slow transaction has taken its number once it sleeps.
  const std::string uri = "postgresql://tarvo:" + Pg().Password() + "@/" + database + "?host=" + Pg().Folder();
  bool sleeping = false;
  for (int i = 0; i < 100 && !sleeping; ++i) {
    std::string out;
    Pg().Run({Pg().Bin() + "/psql", "-X", "-q", "-t", "-A", "-d", uri, "-c",
              "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%pg_sleep(4)%' "
              "AND pid <> pg_backend_pid()"},
             out);
    sleeping = out.find('1') == 0;
    if (!sleeping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(sleeping);
  ASSERT_EQ(Psql("UPDATE Users SET SIPPassword = 'bob-early' WHERE Name = 'bob'"), 0);
  bool bobSeen = false;
  for (int i = 0; i < 20 && !bobSeen; ++i) {
    bobSeen = Register(kBob.name, "bob-early") == 0;
    if (!bobSeen) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(bobSeen) << Trace();
  slow.join();
  ASSERT_EQ(first, 0);
  bool aliceSeen = false;
  for (int i = 0; i < 20 && !aliceSeen; ++i) {
    aliceSeen = Register(kAlice.name, "alice-late") == 0;
    if (!aliceSeen) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(aliceSeen) << "the change committed late was skipped\n" << Trace();
}

// While the database is down the server keeps running: phones it knows register from its user cache,
// what needs the database fails with the reason, and the trace says it once. When the database is
// back, the connection is opened again: a user added then registers without a restart.
TEST_F(PgStoreE2E, TheDatabaseStoppedAndStartedUnderTheRunningServer) {
  StartServer();
  ASSERT_EQ(Register(kBob.name, kBob.password), 0) << Trace();
  std::string why;
  ASSERT_TRUE(Pg().Halt(why)) << why;
  EXPECT_NE(RunTool(kBin + "/tarvo-cds dump users >/dev/null 2>&1"), 0);
  const std::string refused = CommandOutput(kBin + "/tarvo-cds dump users 2>&1");
  EXPECT_NE(refused.find("cannot open the configuration store postgresql://tarvo@/" + database), std::string::npos)
      << refused;
  EXPECT_EQ(Register(kBob.name, kBob.password), 0) << "from the cache";
  std::this_thread::sleep_for(std::chrono::seconds(3));  // polls in vain, once a second
  EXPECT_EQ(::kill(server, 0), 0) << "the server ended";
  EXPECT_EQ(Count("is unreachable: "), 1u) << Trace();

  ASSERT_TRUE(Pg().Resume(why)) << why;
  ASSERT_EQ(RunTool("echo frank-pw | " + kBin + "/tarvo-cds add-user frank --sip-user frank --sip-password - "
                    "--number 206 --location 1 >/dev/null"),
            0);
  int code = -1;
  for (int attempt = 0; attempt < 20 && code != 0; ++attempt) {
    code = Register("frank", "frank-pw");
    if (code != 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(code, 0) << Trace();
  EXPECT_NE(Trace().find("is reachable again"), std::string::npos);
  EXPECT_EQ(::kill(server, 0), 0);
}

// A second server's home: its own settings naming the same database and a copy of the same key.
TEST_F(PgStoreE2E, TwoHomesOnOneDatabaseSeeEachOthersUsers) {
  StartServer();
  const fs::path first = home;
  const fs::path second = first.string() + "-second";
  fs::remove_all(second);
  fs::create_directories(second / "cds");
  fs::permissions(second / "cds", fs::perms::owner_all, fs::perm_options::replace);
  fs::copy_file(first / "cds" / "store.key", second / "cds" / "store.key");
  fs::copy_file(first / "cds" / "pgpass", second / "cds" / "pgpass");
  fs::copy(first / "settings", second / "settings", fs::copy_options::recursive);
  const std::string inFirst = "TARVO_HOME=" + first.string() + " TARVO_SETTINGS_DIR=" + (first / "settings").string() + " ";
  const std::string inSecond = "TARVO_HOME=" + second.string() + " TARVO_SETTINGS_DIR=" + (second / "settings").string() + " ";

  ASSERT_EQ(RunTool("echo frank-pw | " + inSecond + kBin + "/tarvo-cds add-user frank --sip-user frank --sip-password - "
                    "--number 206 --location 1 >/dev/null"),
            0);
  ASSERT_EQ(RunTool(inFirst + kBin + "/tarvo-cds add-user gina --number 207 >/dev/null"), 0);
  for (const std::string& in : {inFirst, inSecond}) {
    const std::string users = CommandOutput(in + kBin + "/tarvo-cds dump users");
    EXPECT_NE(users.find("frank"), std::string::npos) << users;
    EXPECT_NE(users.find("gina"), std::string::npos) << users;
  }
  // The running server (of the first home) takes the user the second home added.
  int code = -1;
  for (int attempt = 0; attempt < 10 && code != 0; ++attempt) {
    code = Register("frank", "frank-pw");
    if (code != 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(code, 0) << Trace();
  fs::remove_all(second);
}

}  // namespace
