// The SQLite store's journal: commits copy nothing into the database file themselves; the journal's
// pages are copied by a thread of the store's own, and the journal is written again from its head. A
// durable write waits for the disk after the store's lock, not under it.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../src/Backend.h"
#include "StoreFixture.h"

namespace cdstest {
namespace {

using Detail::Backend;

// The default file system of SQLite with the writes to main database files held while they are held
// (in the journal's mode only a checkpoint writes the database file, so a held write is a checkpoint
// waiting for its disk), or the syncs of journal files (a commit waiting for its disk). The threads
// that tried either are recorded.
class HeldFiles {
public:
  enum class What { Nothing, DatabaseWrites, JournalSyncs };

  HeldFiles() {
    real = sqlite3_vfs_find(nullptr);
    vfs = *real;
    vfs.zName = "held-database-writes";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    vfs.xOpen = &Open;
    vfs.pNext = nullptr;
    methods.iVersion = 3;
    methods.xClose = [](sqlite3_file* f) { return Call(f, &sqlite3_io_methods::xClose); };
    methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return Call(f, &sqlite3_io_methods::xRead, b, n, o); };
    methods.xWrite = &Write;
    methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return Call(f, &sqlite3_io_methods::xTruncate, n); };
    methods.xSync = &Sync;
    methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return Call(f, &sqlite3_io_methods::xFileSize, n); };
    methods.xLock = [](sqlite3_file* f, int l) { return Call(f, &sqlite3_io_methods::xLock, l); };
    methods.xUnlock = [](sqlite3_file* f, int l) { return Call(f, &sqlite3_io_methods::xUnlock, l); };
    methods.xCheckReservedLock = [](sqlite3_file* f, int* r) { return Call(f, &sqlite3_io_methods::xCheckReservedLock, r); };
    methods.xFileControl = [](sqlite3_file* f, int op, void* a) { return Call(f, &sqlite3_io_methods::xFileControl, op, a); };
    methods.xSectorSize = [](sqlite3_file* f) { return Call(f, &sqlite3_io_methods::xSectorSize); };
    methods.xDeviceCharacteristics = [](sqlite3_file* f) { return Call(f, &sqlite3_io_methods::xDeviceCharacteristics); };
    methods.xShmMap = [](sqlite3_file* f, int r, int s, int e, void volatile** p) { return Call(f, &sqlite3_io_methods::xShmMap, r, s, e, p); };
    methods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return Call(f, &sqlite3_io_methods::xShmLock, o, n, fl); };
    methods.xShmBarrier = [](sqlite3_file* f) { Inner(f)->pMethods->xShmBarrier(Inner(f)); };
    methods.xShmUnmap = [](sqlite3_file* f, int d) { return Call(f, &sqlite3_io_methods::xShmUnmap, d); };
    methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return Call(f, &sqlite3_io_methods::xFetch, o, n, p); };
    methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return Call(f, &sqlite3_io_methods::xUnfetch, o, p); };
    self = this;
    sqlite3_vfs_register(&vfs, 1);
  }
  ~HeldFiles() {
    Release();
    sqlite3_vfs_unregister(&vfs);
    sqlite3_vfs_register(real, 1);
    self = nullptr;
  }

  void Hold(What what) {
    std::lock_guard<std::mutex> g(m);
    hold = what;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(m);
      hold = What::Nothing;
    }
    released.notify_all();
  }
  // The threads that tried what is held since the last call.
  std::set<std::thread::id> TakeWriters() {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(writers, {});
  }

private:
  struct File {
    sqlite3_file base;
    What kind;  // what of this file can be held
  };
  static sqlite3_file* Inner(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1); }
  template <class Method, class... Args>
  static int Call(sqlite3_file* f, Method method, Args... args) {
    return (Inner(f)->pMethods->*method)(Inner(f), args...);
  }
  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    file->kind = (flags & SQLITE_OPEN_MAIN_DB) ? What::DatabaseWrites
                 : (flags & SQLITE_OPEN_WAL)   ? What::JournalSyncs
                                               : What::Nothing;
    Inner(f)->pMethods = nullptr;
    const int rc = self->real->xOpen(self->real, name, Inner(f), flags, outFlags);
    if (Inner(f)->pMethods) file->base.pMethods = &self->methods;
    return rc;
  }
  static void Wait(sqlite3_file* f, What what) {
    if (reinterpret_cast<File*>(f)->kind != what) return;
    std::unique_lock<std::mutex> g(self->m);
    if (self->hold != what) return;
    self->writers.insert(std::this_thread::get_id());
    self->released.wait(g, [what] { return self->hold != what; });
  }
  static int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    Wait(f, What::DatabaseWrites);
    return Call(f, &sqlite3_io_methods::xWrite, b, n, o);
  }
  static int Sync(sqlite3_file* f, int flags) {
    Wait(f, What::JournalSyncs);
    return Call(f, &sqlite3_io_methods::xSync, flags);
  }

  static inline HeldFiles* self = nullptr;
  sqlite3_vfs* real;
  sqlite3_vfs vfs{};
  sqlite3_io_methods methods{};
  std::mutex m;
  std::condition_variable released;
  What hold = What::Nothing;
  std::set<std::thread::id> writers;
};

class JournalTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (OnPostgres()) GTEST_SKIP() << "a property of the SQLite store file";
    folder = TestFolder();
    fs::remove_all(folder);
    fs::create_directories(folder);
    path = folder + "/journal.db";
    std::ofstream(path).close();  // the store opens only a file that is there
    db = Detail::OpenSqliteBackend(path, false, 5000);
    db->Exec("PRAGMA journal_mode = WAL");
    db->Exec("PRAGMA synchronous = NORMAL");  // commits need not wait for the disk here
    db->Exec("CREATE TABLE t (x BLOB)");
  }
  void TearDown() override {
    if (db) db->Close();
  }

  // Commits of 64 KiB each (16 pages and more of the journal), one transaction each.
  void Commit(int count) {
    const std::vector<unsigned char> blob(64 * 1024, 7);
    for (int i = 0; i < count; ++i) {
      db->Begin();
      std::unique_ptr<Detail::Cursor> insert = db->Prepare("INSERT INTO t VALUES (?)");
      insert->BindBlob(1, blob);
      insert->Step();
      db->Release("INSERT INTO t VALUES (?)", std::move(insert));
      db->Commit();
    }
  }
  uintmax_t Size(const std::string& file) { return fs::exists(file) ? fs::file_size(file) : 0; }

  HeldFiles held;  // before the connection, which it outlives
  std::string folder, path;
  std::unique_ptr<Backend> db;
};

TEST_F(JournalTest, CommitsDoNotWaitForTheCheckpointWhichCopiesTheJournalOnAThreadOfItsOwn) {
  // Past SQLite's threshold of 1,000 journal pages, with every write of the database file held.
  held.Hold(HeldFiles::What::DatabaseWrites);
  auto writes = std::async(std::launch::async, [this] {
    Commit(80);
    return std::this_thread::get_id();
  });
  const bool returned = writes.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a commit waits for the checkpoint's writes";
  held.Release();
  const std::thread::id committer = writes.get();
  EXPECT_EQ(held.TakeWriters().count(committer), 0u) << "the committing thread checkpointed";
  const uintmax_t journal = Size(path + "-wal");
  EXPECT_GT(journal, 1000u * 4096u);

  // The checkpoint copies the whole journal into the database file...
  for (int i = 0; i < 600 && Size(path) < 80u * 64u * 1024u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(Size(path), 80u * 64u * 1024u);
  // ...so that the next commits write the journal again from its head: it grows no further. (A
  // checkpoint of another connection finds nothing left to copy once the store's own has finished.)
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // A connection finds the journal only once it has read the file: before, its checkpoint does
  // nothing and gives both counts as -1. While the store's own checkpoint still runs, this one is
  // refused (SQLITE_BUSY, both counts -1 as well): only a checkpoint that ran and found every frame
  // copied says the store's has finished.
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA schema_version", nullptr, nullptr, nullptr), SQLITE_OK);
  int frames = -1, copied = -2, result = SQLITE_BUSY;
  for (int i = 0; i < 600 && (result != SQLITE_OK || frames != copied || frames <= 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    result = sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  }
  sqlite3_close(other);
  EXPECT_EQ(result, SQLITE_OK);
  EXPECT_EQ(frames, copied);
  EXPECT_GT(frames, 0);
  Commit(40);
  EXPECT_EQ(Size(path + "-wal"), journal);
}

class DurableWriteTest : public StoreTest {
protected:
  void SetUp() override {
    if (OnPostgres()) GTEST_SKIP() << "a property of the SQLite store file";
    StoreTest::SetUp();
  }
  HeldFiles held;  // before the store, which it outlives
};

TEST_F(DurableWriteTest, ReadersOfTheStoreDoNotWaitForAWritersDisk) {
  CreateDemo();
  CMLibManager m = Manager();
  CMGlobalConfigItems items = m.GetGlobalConfigItems();
  items.WriteGlobalConfigItem(L"CDR", L"LastCallId", L"Server", L"1000");
  // Whatever syncs the journal now waits; a writer that did so under the store's lock would keep
  // every reader out meanwhile.
  held.Hold(HeldFiles::What::JournalSyncs);
  auto write = std::async(std::launch::async, [&] { items.WriteGlobalConfigItem(L"CDR", L"LastCallId", L"Server", L"2000"); });
  for (int i = 0; i < 600 && held.TakeWriters().empty() && write.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
       ++i) {
  }
  auto read = std::async(std::launch::async, [&] {
    return m.GetGlobalConfigItems().ReadGlobalConfigItem(L"CDR", L"LastCallId", L"Server", L"");
  });
  const bool readerGotIn = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(readerGotIn) << "a reader waits for a writer's disk";
  held.Release();
  write.get();
  EXPECT_EQ(read.get(), L"2000");
  EXPECT_EQ(Scalar(paths.database, "SELECT Value FROM GlobalConfigItems WHERE Name = 'LastCallId'"), "2000");
}

}  // namespace
}  // namespace cdstest
