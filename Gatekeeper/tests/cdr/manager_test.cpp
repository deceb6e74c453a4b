// The CDR manager: configuration by mode, call ids and their store write, the database writer it
// owns, and the records a writer hands back.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "CdrFixture.h"
#include "ThreadTestSupport.h"

namespace cdrtest {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new gktest::GkEnvironment);

// A database writer that keeps copies of what it is given and, when it ends, hands them back to the
// manager as the real writer does with the records it could not store.
struct FakeWriter : SCDRWriter {
  static inline SCDRWriterResult initResult = CDRWriterSuccess;
  static inline int made = 0;
  static inline std::vector<std::wstring> inits;
  static inline std::atomic<int> initDelayMs{0};  // a connection test that takes this long
  static inline std::atomic<int> initsStarted{0};
  std::vector<std::unique_ptr<SCDR>> queued;

  static SCDRWriter* Make() {
    ++made;
    return new FakeWriter;
  }
  ~FakeWriter() override {
    for (auto& cdr : queued) cdr->GetManager()->WriteCDR(cdr.get());
  }
  SCDRWriterResult Init(const std::wstring& connection) override {
    ++initsStarted;
    std::this_thread::sleep_for(std::chrono::milliseconds(initDelayMs.load()));
    inits.push_back(connection);
    return initResult;
  }
  SCDRWriterResult QueueCDR(SCDR* cdr) override {
    queued.push_back(std::make_unique<SCDR>(*cdr));
    return CDRWriterSuccess;
  }
  SCDRWriterResult TestDBConn(const std::wstring& connection, std::wstring& error) override {
    if (connection == L"good") return CDRWriterSuccess;
    error = L"unreachable";
    return CDRWriterDatabaseAccessError;
  }
};

struct StandbyRole : SServerRole {
  bool IsStandbyRole() const override { return true; }
  bool IsActive() const override { return true; }
};

class ManagerTest : public CdrTest {
protected:
  void SetUp() override {
    CdrTest::SetUp();
    FakeWriter::initResult = CDRWriterSuccess;
    FakeWriter::made = 0;
    FakeWriter::inits.clear();
    FakeWriter::initDelayMs = 0;
    FakeWriter::initsStarted = 0;
    SCDRManagerImpl::SetWriterFactory(&FakeWriter::Make);
  }
  std::string Query(const std::string& sql) { return Shell("sqlite3 " + paths.database + " \"" + sql + "\""); }
};

TEST_F(ManagerTest, TextModeFromTheStore) {
  SetGlobal("LogCDRMode = 1, CDRFileFolder = '/srv/cdr/calls.txt', LastCDRFileId = 7, MaxCDRFileSize = 5000,"
            " HiddenCDRNumberDigits = 255");
  StartManager();
  EXPECT_EQ(manager->GetMode(), 1);
  EXPECT_EQ(manager->GetCurrentFileName(), L"/srv/cdr/calls7.txt");
  EXPECT_EQ(manager->GetMaxFileLength(), 5000u);
  EXPECT_EQ(SCDR::GetDigitsToHide(), -1) << "255 hides all";
  EXPECT_NE(Trace().find("() CDR to text file"), std::string::npos);

  const std::wstring noExtension = L"/srv/cdr/calls";
  EXPECT_EQ(manager->Init(&noExtension, 1, -1), 0);
  EXPECT_EQ(manager->GetCurrentFileName(), L"/srv/cdr/calls7");

  const std::wstring relative = L"cdr\\calls.txt";
  EXPECT_EQ(manager->Init(&relative, 1, -1), 1);
  EXPECT_EQ(manager->GetMode(), 0) << "writing off";
  EXPECT_NE(Trace().find("() CDR path not local, won't use it. (cdr\\calls.txt)"), std::string::npos);
}

TEST_F(ManagerTest, RelativeFolderLiesUnderTheHomeAndDigitsComeFromTheStore) {
  SetGlobal("LogCDRMode = 1, CDRFileFolder = 'cdr/TarvoCDR.txt', LastCDRFileId = 0, HiddenCDRNumberDigits = 127");
  StartManager();
  EXPECT_EQ(manager->GetCurrentFileName(), Tools::ToWideString(Tools::Plat::HomeFolder() + "/cdr/TarvoCDR0.txt"));
  EXPECT_EQ(SCDR::GetDigitsToHide(), 127);
  SetGlobal("CDRFileFolder = NULL");
  cache->GetGlbCfg(true);
  EXPECT_EQ(manager->Init(nullptr, 1, -1), 1) << "no folder";
  EXPECT_EQ(manager->GetMode(), 0);
}

TEST_F(ManagerTest, ThreeCallIdsInOneSecondGiveOneStoreWrite) {
  StartManager();
  ResetCalls();
  for (int i = 0; i < 3; ++i) NewCdr();
  EXPECT_EQ(manager->GetLastCallId(), 3u);
  EXPECT_TRUE(manager->IsLastCallIdWritePending());
  ThreadTest::ManualTicks::Advance(999);
  RunTimers();
  EXPECT_EQ(Calls("WriteGlobalConfigItem"), 0);
  ThreadTest::ManualTicks::Advance(1);
  RunTimers();
  EXPECT_EQ(Calls("WriteGlobalConfigItem"), 1);
  EXPECT_FALSE(manager->IsLastCallIdWritePending());
  EXPECT_EQ(Query("SELECT Value FROM GlobalConfigItems WHERE ServerName = 'Server' AND Name = 'LastCallId';"),
            std::to_string(3 + kCallIdBlock) + "\n");
  EXPECT_NE(Trace().find("() updated last callid (Server) to " + std::to_string(3 + kCallIdBlock)), std::string::npos);
  ASSERT_EQ(manager->Init(nullptr, -1, -1), 0);
  EXPECT_EQ(manager->GetLastCallId(), 3u) << "the stored value ahead is no id handed out";

  NewCdr();
  delete manager;  // a pending write is not lost at the end
  manager = nullptr;
  EXPECT_EQ(Query("SELECT Value FROM GlobalConfigItems WHERE ServerName = 'Server' AND Name = 'LastCallId';"),
            "4\n");
}

// Ids going out fast enough to use up the stored value ahead within the second: the delayed write
// comes at once, on the timer's thread, so that no call waits for the store.
TEST_F(ManagerTest, FastCallIdsBringTheDelayedWriteForward) {
  StartManager();  // stores 1 + kCallIdBlock
  ResetCalls();
  for (uint32_t i = 0; i < kCallIdBlock / 2 + 2; ++i) manager->NextCallId();
  EXPECT_EQ(Calls("WriteGlobalConfigItem"), 0);
  ThreadTest::ManualTicks::Advance(1);
  RunTimers();
  EXPECT_EQ(Calls("WriteGlobalConfigItem"), 1);
  EXPECT_EQ(Query("SELECT Value FROM GlobalConfigItems WHERE ServerName = 'Server' AND Name = 'LastCallId';"),
            std::to_string(kCallIdBlock / 2 + 2 + kCallIdBlock) + "\n");
}

TEST_F(ManagerTest, StandbyServerKeepsItsOwnLastCallId) {
  ExecOther("INSERT INTO GlobalConfigItems (ServerName, GroupName, Name, Value) VALUES"
            " ('Server', 'GlobalConfig', 'LastCallId', '100'),"
            " ('StandbyServer', 'GlobalConfig', 'LastCallId', '500');");
  StandbyRole role;
  SetServerRole(&role);
  StartManager();
  EXPECT_EQ(manager->GetLastCallId(), 500u);
  EXPECT_NE(Trace().find("() last callId (StandbyServer): 500"), std::string::npos);
  EXPECT_EQ(NewCdr()->GetCallId(), 501u);
  ThreadTest::ManualTicks::Advance(1000);
  RunTimers();
  EXPECT_EQ(Query("SELECT ServerName || '=' || Value FROM GlobalConfigItems WHERE Name = 'LastCallId' ORDER BY 1;"),
            "Server=100\nStandbyServer=" + std::to_string(501 + kCallIdBlock) + "\n");
  SetServerRole(nullptr);
  ASSERT_EQ(manager->Init(nullptr, -1, -1), 0);
  EXPECT_EQ(manager->GetLastCallId(), 501u) << "a running server never goes back to a stored value";
}

// A kill leaves the store as it is at that moment: the server started again hands out only ids above
// every one handed out before, whether the kill came before the delayed write, after it, or right
// after a burst of calls took the first id beyond the value stored ahead.
TEST_F(ManagerTest, AfterAKillNoCallIdGoesOutAgain) {
  const std::string where = " FROM GlobalConfigItems WHERE ServerName = 'Server' AND Name = 'LastCallId'";
  const auto stored = [&] {
    return static_cast<uint32_t>(std::strtoul(Query("SELECT Value" + where + ";").c_str(), nullptr, 10));
  };
  StartManager();
  enum Until { ThreeIds, ThreeIdsAndTheDelayedWrite, OneBeyondTheStoredValue };
  for (Until until : {ThreeIds, ThreeIdsAndTheDelayedWrite, OneBeyondTheStoredValue}) {
    SCOPED_TRACE(until);
    uint32_t highest = 0;
    if (until == OneBeyondTheStoredValue) {
      const uint32_t ahead = stored();
      while (highest <= ahead) highest = manager->NextCallId();
    } else {
      for (int i = 0; i < 3; ++i) highest = manager->NextCallId();
    }
    if (until == ThreeIdsAndTheDelayedWrite) {
      ThreadTest::ManualTicks::Advance(1000);
      RunTimers();
    }
    const uint32_t atKill = stored();
    delete manager;  // its clean stop is undone below: a kill has none
    manager = nullptr;
    ExecOther("UPDATE GlobalConfigItems SET Value = '" + std::to_string(atKill) + "'" +
              where.substr(where.find(" WHERE")) + ";");
    SCDRManagerImpl::ResetLastCallIdForTests(0);  // the new process
    manager = new SCDRManagerImpl(L"Tarvo 1.0", gk);
    const uint32_t first = NewCdr()->GetCallId();
    EXPECT_GT(first, highest);
    EXPECT_LE(first, highest + kCallIdBlock + 1) << "a gap of one block at most";
  }
}

TEST_F(ManagerTest, DatabaseModeQueuesToTheWriterAndFailuresAreMasked) {
  SetGlobal("LogCDRMode = 2, CDRDBConn = 'sqlite:cdr/cdr.db'");
  StartManager();
  EXPECT_EQ(manager->GetMode(), 2);
  EXPECT_TRUE(manager->IsDBWriterActive());
  std::wstring connection;
  EXPECT_EQ(manager->GetDBConnectionText(connection), 0);
  EXPECT_EQ(connection, L"sqlite:cdr/cdr.db");
  SCDR* cdr = NewCdr();
  cdr->SetEndTime(Tools::STime());
  EXPECT_EQ(manager->CommitCDR(cdr, false), 2);

  FakeWriter::initResult = CDRWriterDatabaseAccessError;
  EXPECT_EQ(manager->Init(L"Provider=x;Password=secret;Data Source=y"), 0);
  EXPECT_EQ(manager->GetMode(), 2) << "database mode without a writer";
  EXPECT_FALSE(manager->IsDBWriterActive());
  EXPECT_NE(Trace().find("() Could not init CDR writer, error DatabaseAccessError"), std::string::npos);
  EXPECT_NE(Trace().find("Password=xxx"), std::string::npos);
  EXPECT_EQ(Trace().find("secret"), std::string::npos) << "the password in no trace line";

  EXPECT_EQ(manager->Init(L""), 0);
  EXPECT_EQ(manager->GetMode(), 0);
  EXPECT_NE(Trace().find("() no db connection configured. Stop CDR database writer"), std::string::npos);

  std::wstring error;
  const int madeBefore = FakeWriter::made;
  EXPECT_EQ(manager->TestDBConnection(L"good", error), 0);
  EXPECT_EQ(manager->TestDBConnection(L"bad", error), 1);
  EXPECT_EQ(error, L"unreachable");
  EXPECT_EQ(FakeWriter::made, madeBefore + 2) << "a writer of its own for each test";
}

// A connection test that waits for an unanswering database host holds neither the manager's lock
// (the gatekeeper's) nor the writer's queue: calls and registrations go on meanwhile.
TEST_F(ManagerTest, ASlowConnectionTestBlocksNobody) {
  SetGlobal("LogCDRMode = 2, CDRDBConn = 'sqlite:cdr/cdr.db'");
  StartManager();
  FakeWriter::initDelayMs = 2000;
  FakeWriter::initsStarted = 0;
  std::thread settingsChange([&] { manager->Init(L"sqlite:cdr/other.db"); });
  ASSERT_TRUE(ThreadTest::WaitUntil([] { return FakeWriter::initsStarted.load() > 0; }));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(manager->GetMode(), 2);
  SCDR* cdr = NewCdr();
  cdr->SetEndTime(Tools::STime());
  manager->CommitCDR(cdr, false);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  settingsChange.join();
  EXPECT_TRUE(manager->IsDBWriterActive());
  std::wstring connection;
  manager->GetDBConnectionText(connection);
  EXPECT_EQ(connection, L"sqlite:cdr/other.db");
}

TEST_F(ManagerTest, RecordsHandedBackGoToTheConfiguredFile) {
  SetGlobal("LogCDRMode = 2, CDRDBConn = 'sqlite:cdr/cdr.db', CDRFileFolder = '" + folder + "/back.txt'");
  StartManager();
  SCDR* cdr = NewCdr();
  cdr->SetOrigName(L"queued");
  cdr->SetEndTime(Tools::STime());
  manager->CommitCDR(cdr, false);
  ASSERT_EQ(manager->Init(nullptr, 0, -1), 0);  // writing off: the writer ends and gives its record back
  EXPECT_NE(ReadAll(File("back0.txt")).find("\"queued\""), std::string::npos);

}

TEST_F(ManagerTest, RecordsHandedBackWithoutAFileAreTraced) {
  SetGlobal("LogCDRMode = 2, CDRDBConn = 'sqlite:cdr/cdr.db', CDRFileFolder = NULL");
  StartManager();
  Tools::TraceSetModuleLevel(Tools::TraceError, SCDR::TraceModule());
  SCDR* cdr = NewCdr();
  cdr->SetOrigName(L"queued");
  cdr->SetEndTime(Tools::STime());
  manager->CommitCDR(cdr, false);
  const uint32_t id = cdr->GetCallId();
  delete manager;  // the writer ends with the manager and gives its record back
  manager = nullptr;
  EXPECT_NE(Trace().find("no CDR file for a queued CDR: \"" + std::to_string(id) + "\""), std::string::npos) << Trace();
}

TEST_F(ManagerTest, SmallOperations) {
  StartManager();
  int object = 0;
  void* out = nullptr;
  EXPECT_EQ(manager->UnsupportedObjectQuery(&object, nullptr, 0, 0), 2);
  EXPECT_EQ(manager->UnsupportedObjectQuery(nullptr, &out, 0, 0), 1);
  EXPECT_EQ(manager->UnsupportedObjectQuery(&object, &out, 0, 0), 3);
  EXPECT_EQ(manager->UnsupportedStringCall(L"x"), 3);
}

// Every call makes, looks up and commits records: none of that waits while a registration or a
// resolution holds the gatekeeper's lock.
TEST_F(ManagerTest, RecordsDoNotWaitForTheGatekeepersLock) {
  StartWithFile();
  const std::optional<bool> done = RunWhileTheGatekeeperIsLocked([&] {
    SCDR* cdr = NewCdr(VkTCL::EntityTypes::Client, 1);
    if (!cdr || manager->IsCDRInactive(cdr) != 0) return false;
    cdr->SetDestIdAndEntityType(2, VkTCL::EntityTypes::Client);
    cdr->SetState(CDRStateConnected);
    cdr->SetEndTime(Tools::STime());
    manager->CommitCDR(cdr, false);
    return manager->IsCDRInactive(cdr) == 1;
  });
  ASSERT_TRUE(done.has_value()) << "the record's steps waited for the gatekeeper's lock";
  EXPECT_TRUE(*done);
  EXPECT_EQ(manager->ActiveCount(), 0u);
  EXPECT_NE(ReadAll(File("calls0.txt")).find("\r\n"), std::string::npos) << "the record reached the file";
}

}  // namespace
}  // namespace cdrtest
