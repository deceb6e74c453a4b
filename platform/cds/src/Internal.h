// Inside of the configuration store: record layouts, the SQLite connection, records and collections.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ChangeReader.h"
#include "KeptReads.h"
#include "cds/Manager.h"

namespace SConfigStore::Detail {

// Connection: a text that may carry a password (a database connection text): held encrypted like a
// Secret, read back in the clear, shown with its password masked.
enum class Kind { Int, Bool, Text, Real, Byte, Time, Guid, Secret, CdrMode, Connection };

inline bool Encrypted(Kind kind) { return kind == Kind::Secret || kind == Kind::Connection; }

// A field value in memory: null, an integer (also bools, times in ms), a real or a text.
using Value = std::variant<std::monostate, int64_t, double, std::wstring>;

struct ColumnDef {
  std::string name;
  Kind kind;
};

struct TableDef;
struct EntryData;

struct SubDef {
  const TableDef& (*table)();
  std::string parentColumn;
};

// A local index of a collection: the normalised keys under which a record is found.
struct IndexDef {
  std::string name;
  std::function<std::vector<std::wstring>(const EntryData&)> keys;
  std::function<std::wstring(const std::wstring&)> normalise;
};

struct TableDef {
  std::string storeName;  // name in change notifications and for tools ("Users", "Port")
  std::string sqlName;    // SQLite table; empty for records that only queries produce
  std::vector<ColumnDef> columns;  // column 0 is the key of stored records
  bool rowVersion = false;
  std::vector<SubDef> subs;
  std::vector<IndexDef> indexes;
  std::string orderBy;      // order of records read as a sub-collection
  std::string nameColumn;   // column used by name filters (FilterCopyFrom, ExecuteNameFilter)
  std::vector<std::string> numberColumns;  // FilterCopyFrom also takes records whose number begins with the text

  int ColumnIndex(std::string_view name) const;  // -1 when unknown (any letter case)
  bool IntKey() const { return !columns.empty() && columns[0].kind == Kind::Int; }
};

const TableDef& UserTable();
const TableDef& InternalNumberTable();
const TableDef& MobileNumberTable();
const TableDef& ParallelCallNumberTable();
const TableDef& NTAccountTable();
const TableDef& SignalRelationTable();
const TableDef& LocationTable();
const TableDef& PublicAccessPrefixTable();
const TableDef& GroupTable();
const TableDef& GroupMemberTable();
const TableDef& PortTable();
const TableDef& PortPublicNumberTable();
const TableDef& PortNumberRangeTable();
const TableDef& PortLineOutTable();
const TableDef& TrunkGroupTable();
const TableDef& TrunkGroupPortTable();
const TableDef& RoutingRecordTable();
const TableDef& NumberProfileTable();
const TableDef& NumberReplacementTable();
const TableDef& GlobalConfigTable();
const TableDef& PhoneBookTable();
const TableDef& FirmwareTable();
const TableDef& FileTable();
// The value of column `c` of table `t` as it goes into the database (secrets encrypted, MAC
// addresses and ids normalised).
Value StoredValue(Store& store, const TableDef& t, const ColumnDef& c, const Value& v);
const TableDef& CurrentUserDeviceTable();
const TableDef& CurrentPortDeviceTable();
const TableDef& PhoneCallTable();
const TableDef& RedialItemTable();
const TableDef& CallbackRequestTable();
const TableDef& LcrRateTable();
const TableDef& IntrusionNumberTable();
const TableDef& NumberMappingTable();
const TableDef& RoutedNumberMatchTable();
const TableDef& PortSelectionTable();
const TableDef& NumberOwnerTable();
const TableDef& NamesByNumberTable();
const TableDef& PBXPhoneBookListTable();
const TableDef& ParsedReplacementTable();
const TableDef& ValueListItemTable();

// All stored tables (for the schema check, the seal of clear secrets and the dump).
const std::vector<const TableDef*>& StoredTables();
const TableDef* FindTableByStoreName(std::string_view name);

// The trace module of the store.
unsigned TraceModule();

// ---- texts --------------------------------------------------------------------------------------
std::wstring LowerAscii(const std::wstring& s);
bool EqualsNoCase(const std::wstring& a, const std::wstring& b);
std::wstring NormaliseMac(const std::wstring& s);  // "00-11-22-AA-BB-CC", empty when not a MAC address
std::wstring ValueText(const Value& v);

// ---- secrets ------------------------------------------------------------------------------------
class Crypto {
public:
  // Reads the key file (64 hexadecimal digits); raises CMException when it is missing, unreadable,
  // readable by others or malformed. With create set, a missing key file is made (0600) first.
  static std::shared_ptr<Crypto> Load(const std::string& keyPath, bool create);
  std::string Encrypt(const std::wstring& clear, const std::string& context) const;
  std::wstring Decrypt(const std::string& stored, const std::string& context) const;
  std::string BlindIndex(const std::wstring& clear) const;  // keyed hash for lookups and uniqueness
  std::string KeyCheck() const;
  static bool IsCiphertext(const std::string& stored);

private:
  uint8_t encKey_[32] = {};
  uint8_t idxKey_[32] = {};
  uint8_t checkKey_[32] = {};
};

// ---- the database -------------------------------------------------------------------------------
class Backend;
class Cursor;
struct Store;

// The store's lock, held around every use of the database. On a single connection (SQLite) one thread
// holds it at a time; on a pool of connections (PostgreSQL) every thread that holds it is lent a
// connection of its own for as long as it does, so readers do not wait for each other. A thread that
// takes it again only counts.
class StoreMutex {
public:
  explicit StoreMutex(Store& store) : store_(store) {}
  StoreMutex(const StoreMutex&) = delete;
  StoreMutex& operator=(const StoreMutex&) = delete;
  void lock();
  void unlock();
  // Chosen before the first use.
  void SetPooled(bool on) { pooled_ = on; }
  bool HeldHere() const;
  // The nesting of transactions of the calling thread, which holds the lock.
  int& TxDepth();
  // Waits until no thread holds the lock and keeps every other thread out (closing the store).
  std::unique_lock<std::shared_mutex> Exclusive() { return std::unique_lock<std::shared_mutex>(gate_); }

private:
  Store& store_;
  bool pooled_ = false;
  std::shared_mutex gate_;
};

struct Store;

// Writes of the store's volatile state (the current devices and their sign of life, the users'
// phone-call and redial lists) leave the caller's path: they are queued and a background thread
// writes them in one transaction per batch, at the latest kFlushPeriod after they were queued, with
// the journal synced lazily. A crash loses at most that much of them; every other write stays
// durable when it returns. A statement of this connection that names one of their tables (or the
// change log they feed) first writes what is queued, so the store's own readers always see them.
class DeferredWrites {
public:
  static constexpr std::chrono::milliseconds kFlushPeriod{200};
  static constexpr size_t kBatchWake = 1000;    // a queue this long wakes the writer at once
  static constexpr size_t kQueueLimit = 50000;  // beyond it the caller writes the queue itself

  explicit DeferredWrites(Store& store) : store_(store) {}
  DeferredWrites(const DeferredWrites&) = delete;
  DeferredWrites& operator=(const DeferredWrites&) = delete;
  ~DeferredWrites() { Stop(); }

  void Queue(std::string sql, std::vector<Value> binds);
  // Writes what is queued now on the calling thread (under the store's lock).
  void Flush();
  bool Pending() const { return pending_.load(std::memory_order_acquire); }
  // Ends the background thread; what is still queued is left for the next Flush.
  void Stop();

  // Whether a statement reads or writes what the queue holds.
  static bool Touches(const std::string& sql);

private:
  struct Item {
    std::string sql;
    std::vector<Value> binds;
  };
  void Run();
  void WriteBatch(std::vector<Item>& batch);
  // Returns batch[from...] to the front of the queue.
  void PutBack(std::vector<Item>& batch, size_t from);

  Store& store_;
  std::mutex m_;
  std::condition_variable wake_;
  std::vector<Item> queue_;
  std::atomic<bool> pending_{false};
  bool stop_ = false;
  std::mutex flushMu_;                   // one batch written at a time
  std::atomic<std::thread::id> flusher_;  // the thread writing a batch: its own statements do not flush again
  int synchronous_ = -1;   // SQLite's journal sync level of the connection, read once
  std::thread thread_;
};

// One routing record as the routed-number search reads it with its trunk group's name.
struct RoutingRow {
  int64_t id = 0, trunkGroupId = 0;
  std::wstring trunkGroupName, filter;
  int64_t matchType = 0;
  std::wstring prefix, publicAccessPrefix;
  std::optional<std::wstring> portAccessPrefix;
  int64_t permissionLevel = 0, position = 0;
};

// The pairs of users (the one asked to call back, the one asking) with callback requests between
// them; `complete` is false when there were too many to keep, and then every pair may have some.
struct CallbackPeers {
  bool complete = true;
  std::set<std::pair<int64_t, int64_t>> pairs;
  bool MayHave(int64_t a, int64_t b) const { return !complete || pairs.count({a, b}) != 0 || pairs.count({b, a}) != 0; }
};

// The script files a script name leads to through its include lines, and the names not found.
struct ScriptFileList {
  std::vector<std::shared_ptr<EntryData>> files;
  std::vector<std::wstring> missing;
};

struct Store {
  std::unique_ptr<Backend> db;
  StoreMutex mu{*this};
  int busyTimeoutMs = 0;
  // Records with clear values that the last sealing could not reach (locked by another connection).
  std::atomic<size_t> sealOwed{0};
  std::shared_ptr<Crypto> crypto;
  std::string path;
  bool readOnly = false;
  std::atomic<uint64_t> calls{0};
  std::mutex generationMutex;
  uint64_t generation = 1, othersMark = 0, ownMark = 0;
  // Rows written by this connection that no kept read depends on, counted under the store's lock:
  // the background writer's batches of volatile state, and the global configuration items.
  std::atomic<uint64_t> unkeptRows{0};
  bool marked = false;
  std::mutex hookMutex;
  std::function<void(std::string_view)> hook;

  // ReadOnly writes nothing: a store its owner made read-only (no owner write permission) is read
  // without creating the journal's side files, so nothing is left behind.
  enum class Mode { OpenExisting, Create, ReadOnly };
  // The hook is the test hook of Call; it is in place while an older store is upgraded.
  static std::shared_ptr<Store> Open(const std::string& database, const std::string& keyPath, Mode mode,
                                     int busyTimeoutMs, std::function<void(std::string_view)> hook = {});
  ~Store();
  // Checkpoints the journal and closes the connection; later use raises CMException. Waits for the
  // operation running on another thread.
  void Close();

  // Counts one store operation and runs the test hook (which may throw).
  void Call(std::string_view operation);
  void Exec(const std::string& sql);
  int64_t Changes() const;
  int64_t LastInsertId(const std::string& table, const std::string& keyColumn);
  bool IsPostgres() const;
  Backend& Db();  // raises CMException once closed

  // A number that moves on whenever the database may have changed since it was last taken: a write
  // of this connection or a commit of any other connection or process. The background writer's
  // batches of volatile state (devices, call lists) and this connection's writes of global
  // configuration items (the last call id, once a second while calls start) do not move it: nothing
  // kept by generation may come from those tables. 0 when it cannot tell (a
  // PostgreSQL pool, a store that cannot be read, or inside a transaction of the calling thread,
  // whose reads may still roll back): nothing may then be kept. Takes the store's lock.
  uint64_t Generation();

  // Reads that the calls of a busy server repeat, kept by generation (see KeptReads).
  // By script name and user; the users without files of their own (not among the owners) share user 0.
  KeptReads<std::pair<std::wstring, int>, std::shared_ptr<const ScriptFileList>, 4096> scriptFileLists;
  KeptReads<int, std::shared_ptr<const std::set<int64_t>>> scriptOwners;
  KeptReads<int, std::shared_ptr<const std::vector<RoutingRow>>> routingRows;
  KeptReads<int64_t, int, 16384> callPermissions;
  KeptReads<int, std::shared_ptr<const CallbackPeers>, 1> callbackPeers;

  DeferredWrites deferred{*this};
};

// While one lives, the rows this connection writes count among the store's unkept rows: they leave
// its generation where it was (see Store::Generation).
class UnkeptRows {
public:
  explicit UnkeptRows(Store& store);
  ~UnkeptRows();
  UnkeptRows(const UnkeptRows&) = delete;
  UnkeptRows& operator=(const UnkeptRows&) = delete;

private:
  Store& store_;
  const uint64_t before_;
};

class Stmt {
public:
  Stmt(Store& store, const std::string& sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& Bind(int index, const Value& v);
  Stmt& BindInt(int index, int64_t v);
  Stmt& BindText(int index, const std::wstring& v);
  Stmt& BindUtf8(int index, const std::string& v);
  Stmt& BindNull(int index);
  Stmt& BindBlob(int index, const std::vector<unsigned char>& v);
  bool Step();  // true: a row is there; raises on errors
  void Run() { while (Step()) {} }
  void Reset();
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Real(int col) const;
  std::wstring Text(int col) const;
  std::string Utf8(int col) const;
  std::vector<unsigned char> Blob(int col) const;

private:
  Store& store_;
  // Held for the statement's life, so that closing the store never finalizes a statement in use.
  std::unique_lock<StoreMutex> lock_;
  std::unique_ptr<Cursor> s_;
  std::string sql_;
};

// Outermost level begins an immediate transaction and commits; nested levels join it. Destroyed
// without Commit, the whole transaction rolls back.
class Transaction {
public:
  explicit Transaction(Store& store);
  ~Transaction();
  void Commit();

private:
  Store& store_;
  std::lock_guard<StoreMutex> lock_;
  bool done_ = false;
  bool outer_ = false;
};

// ---- records and collections --------------------------------------------------------------------
struct CollectionData;

struct EntryData {
  const TableDef* table = nullptr;
  std::shared_ptr<Store> store;
  mutable std::mutex m;
  std::vector<Value> values;
  int64_t rowVersion = 0;
  bool stored = false;
  std::chrono::steady_clock::time_point loadedAt = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<CollectionData>> subs;
  bool dirty = false;  // changed in memory since it was read or written
  // Sub-collections to be written whole with the record: index -> the new records.
  std::map<size_t, std::shared_ptr<CollectionData>> replacedSubs;
  std::vector<bool> changed;  // per column: set since it was read or written (a write sends only these)
  bool relationsLoaded = false;
  std::map<int, std::vector<int>> destinations;  // signal type -> receiving users
  std::map<int, std::vector<int>> senders;       // signal type -> sending users

  explicit EntryData(const TableDef& t);
  int64_t Key() const;  // integer key (0 for text keys or a new record)
  Value Get(int col) const;
  void Set(int col, Value v);
  std::shared_ptr<EntryData> Copy() const;
};

struct CollectionData {
  const TableDef* table = nullptr;
  mutable std::mutex m;
  std::vector<std::shared_ptr<EntryData>> items;
  std::unordered_map<int64_t, size_t> byKey;
  std::map<std::string, std::unordered_map<std::wstring, std::shared_ptr<EntryData>>> indexes;
  int cursor = -1;
  // The notification system of a user cache.
  std::weak_ptr<LibManagerData> notifyManager;
  std::shared_ptr<InterestData> notifyInterest;

  explicit CollectionData(const TableDef& t) : table(&t) {}
  // Adds a record or replaces the one with the same key (in place).
  void Put(const std::shared_ptr<EntryData>& e);
  bool RemoveKey(int64_t key);
  void Clear();
  std::shared_ptr<EntryData> Find(int64_t key) const;
  std::shared_ptr<EntryData> FindIndexed(const std::string& index, const std::wstring& key) const;
  std::vector<std::shared_ptr<EntryData>> Snapshot() const;

private:
  void IndexAdd(const std::shared_ptr<EntryData>& e);
  void IndexRemove(const std::shared_ptr<EntryData>& e);
};

// Reading and writing records.
std::vector<std::shared_ptr<EntryData>> LoadRecords(const std::shared_ptr<Store>& store, const TableDef& t,
                                                    const std::string& where,
                                                    const std::vector<Value>& binds, bool withSubs = true,
                                                    const std::string& order = std::string());
std::shared_ptr<EntryData> LoadOne(const std::shared_ptr<Store>& store, const TableDef& t, int64_t key);
void ReloadRecord(EntryData& e);  // raises CMException when the record is gone
void WriteRecord(EntryData& e);
void DeleteRecord(EntryData& e);
void LoadRelations(Store& store, EntryData& user);
std::shared_ptr<EntryData> NewRecord(const TableDef& t, std::shared_ptr<Store> store = nullptr);

// ---- library manager, facades, enumerations, interests ------------------------------------------
struct Change {
  int64_t seq;
  std::wstring table;
  int entryId;
  bool deleted;
  CMSDateTime at;
};

struct InterestData {
  mutable std::mutex m;
  std::wstring table;
  bool hasTable = false;
  int entryId = 0;
  int subscriber = 0;
  std::vector<CMDBChangedMessageEvaluator> evaluators;
  std::function<void(const Change&)> before;  // keeps a collection current before the evaluators run
};

class PollerThread;

struct LibManagerData : std::enable_shared_from_this<LibManagerData> {
  mutable std::mutex m;
  std::wstring baseUrl = L"localhost";
  std::string keyPath;
  int baseProtocol = 0;
  int authenticationMode = 0;
  bool pooling = false;
  bool clientTimeout = false;
  int busyTimeoutMs = -1;
  bool pollingEnabled = false;
  int pollSeconds = 5;
  int userEnumMax = 0, userEnumMin = 0, phoneBookEnumMax = 0, groupEnumMax = 0, groupEnumMin = 0;
  std::shared_ptr<Store> store;
  std::function<void(std::string_view)> hook;
  std::vector<std::shared_ptr<InterestData>> interests;
  std::vector<std::shared_ptr<EnumData>> enumPool;
  std::vector<std::unique_ptr<PollerThread>> retired;

  std::mutex pollMutex;
  ChangeReader changeLog;  // the read position in the change log (under pollMutex once opened)
  unsigned pollCount = 0;
  uint64_t nextSealMs = 0;  // when records left in clear (locked at the start) are sealed next
  std::function<int64_t()> clock;  // ms since 1970 for the log's pruning; a test's own, or the system's
  std::unique_ptr<PollerThread> poller;

  bool readOnly = false;
  bool closed = false;

  ~LibManagerData();
  std::shared_ptr<Store> GetStore();  // opens on first use; raises CMException (also once closed)
  void Close();
  // wait false: skip this poll when another thread is polling right now.
  int Poll(bool wait = true);
  void UpdatePoller();
  void StopPoller();
  bool StoreUnreachable();
};

struct FacadeData {
  std::shared_ptr<Store> store;
  std::weak_ptr<LibManagerData> manager;
};

struct EnumData {
  const TableDef* table = nullptr;
  std::shared_ptr<Store> store;
  std::weak_ptr<LibManagerData> manager;
  std::shared_ptr<CollectionData> primary;
  int cursor = -1;
  std::mutex m;
};

std::shared_ptr<FacadeData> CheckedFacade(const std::shared_ptr<FacadeData>& f);

// A phone-call entry takes the state of its call's callback request, and a request writes the state
// into the entries there are: on PostgreSQL the two are written by different connections, so each
// takes the user's turn first (a lock of its transaction), and neither misses the other's rows.
void TakeCallListTurn(Store& store, int64_t userId);

// Seals clear secrets (written by seed scripts or by hand) and normalises MAC addresses. Each value
// is replaced only where it is still the one read, so a value written meanwhile stays. AllOrFail (a
// seed script's own rows) raises on the first failure; Tidy (opening a store) skips rows another
// connection holds locked and rows that cannot be sealed (traced), and returns how many it could not
// reach now (to seal later).
enum class SealMode { AllOrFail, Tidy };
size_t SealRecords(Store& store, SealMode mode = SealMode::AllOrFail);
// How long sealing waits for a SQLite store another program is writing.
inline constexpr int kTidyBusyMs = 200;
std::string SchemaSql();
std::string CallListsSql();
std::string LcrRatesSql();
std::string IntrusionNumbersSql();
// The change-log triggers of every table, or of the tables named.
std::string TriggerSql(std::initializer_list<std::string_view> onlyTables = {});
extern const int kSchemaVersion;
// The change log's transaction id: on PostgreSQL the writing transaction's (a default, so that rows
// written by hand have it too), unset on SQLite.
inline constexpr char kChangeTxIdColumn[] = "TxId INTEGER";
inline constexpr char kChangeTxIdIndex[] = "CREATE INDEX ChangeLog_TxId ON ChangeLog(TxId);\n";

// What the change log records of a table's writes: the triggers of both back ends are made from it.
struct LogTarget {
  const char* sqlTable;
  const char* name;      // table name in the change notification
  const char* idColumn;  // entry id of the notification ("0" for none, "rowid" for the row number)
  bool root;             // a record of its own (deleted flag, row version)
  const char* keyColumn; // key of the SQL table (row version update)
  const char* when;      // extra condition ("" for none), on the record X
};
const std::vector<LogTarget>& LogTargets();

// One step from a schema version to the next: the SQL that upgrades a store in place, and the
// temporary views through which a store opened for reading only is read as if it were upgraded.
struct SchemaUpgrade {
  int from;
  std::string upgradeSql;
  std::string readViewsSql;
  std::vector<std::string> newTables;  // tables the step creates (their change-log triggers)
};
const std::vector<SchemaUpgrade>& SchemaUpgrades();

}  // namespace SConfigStore::Detail
