// The CDR manager: the one object through which call detail records are made, tracked and written.
// It hands out the server's call ids (and keeps them in the store), keeps the records of
// running calls in its tables and counts the active calls, and sends committed records by
// "LogCDRMode" nowhere, to the CDR text file or to the database writer. It has a recursive lock of
// its own (not the gatekeeper's: every call creates, looks up and commits records, and none of that
// needs the gatekeeper's tables), taken before any record's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "Gatekeeper/Cdr.h"
#include "Gatekeeper/CdrWriter.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Timer.h"

namespace VkGk {

class SGatekeeperImpl;

// Active calls by call id, each a copy of its record, ascending.
using SCDRSnapshot = std::map<uint32_t, SCDR>;

// Results: 0 success, 1 failure, 2 invalid argument; others where named.
class SCDRManager : public Tools::SObject {
public:
  virtual int Init(const std::wstring& connection) = 0;
  // `path` null: the store's "CDRFileFolder". `mode` -1: the store's "LogCDRMode", 0 off, other values
  // the text file. `maxLength` -1: the store's "MaxCDRFileSize" (unchanged when that is null).
  virtual int Init(const std::wstring* path, int mode, int maxLength) = 0;
  virtual int UnsupportedObjectQuery(void* object, void** out, int, int) = 0;
  virtual int CreateCDR(int origEntityType, int origEntityId, SCDR** out, uint32_t callId, void* connection) = 0;
  virtual int CommitCDR(SCDR* cdr, bool retain) = 0;
  virtual int DeleteCDR(SCDR* cdr) = 0;
  virtual int CleanupCDRfId(int userId) = 0;
  virtual int IsCDRInactive(SCDR* cdr) = 0;
  virtual int GetActiveCDRs(SCDRSnapshot& out) = 0;
  virtual int GetActCallCounters(uint32_t& activeInternal, uint32_t& activeExternal, uint32_t& maxInternal,
                                 uint32_t& maxExternal) = 0;
  virtual bool IsDBWriterActive() = 0;
  virtual int GetDBConnection(std::wstring& out) = 0;
  virtual int UnsupportedStringCall(std::wstring) = 0;
  virtual int CancelCDR(uint32_t callId) = 0;
  virtual int WriteCDR(SCDR* cdr) = 0;
  virtual int TestDBConnection(const std::wstring& connection, std::wstring& errorText) = 0;
  virtual int SetDigitsToHide(int count) = 0;
  virtual int ChgCDROrigEID(SCDR* cdr, int32_t id, int32_t entityType) = 0;
  virtual int ChgCDRDestEID(SCDR* cdr, int32_t id, int32_t entityType) = 0;
  virtual int ChgCDROrigDivrt(SCDR* cdr) = 0;
  virtual int CDRIsDiversion(SCDR* cdr) = 0;
  virtual int CDRTransferred(SCDR* cdr, int32_t id) = 0;
  virtual void RecalcActCallC() = 0;
  // A record reached the connected state: counted once among the connected calls, until it ends.
  virtual void CountConnected(SCDR* cdr) = 0;
  virtual Tools::SMutex* GetLock() = 0;

  int GetDBConnectionText(std::wstring& out) { return GetDBConnection(out); }
};

// While the database of "LogCDRMode" 2 cannot be reached, committed records go to the CDR file of
// "CDRFileFolder" (the hand-back file of a writer that fails) and the manager tries the database
// again, first after kCdrDbRetryFirstMs, then after twice the last wait, up to kCdrDbRetryMaxMs.
inline constexpr int kCdrDbRetryFirstMs = 5000;
inline constexpr int kCdrDbRetryMaxMs = 300000;

// While the server runs, the store's "LastCallId" lies up to this many ids ahead of the last one
// handed out, so that no id goes out twice across a crash; a clean stop stores the exact last id.
inline constexpr uint32_t kCallIdBlock = 10000;

class SCDRManagerImpl : public SCDRManager {
public:
  VK_NOTIFIER(SCDRManagerImpl, OnDelayedLastCallIdWrite);
  VK_NOTIFIER(SCDRManagerImpl, OnDbRetry);

  // `gatekeeper` null: the process's gatekeeper, whose number clean-up the records use.
  explicit SCDRManagerImpl(const std::wstring& versionText, SGatekeeperImpl* gatekeeper = nullptr);
  ~SCDRManagerImpl() override;
  SCDRManagerImpl(const SCDRManagerImpl&) = delete;
  SCDRManagerImpl& operator=(const SCDRManagerImpl&) = delete;

  int Init(const std::wstring& connection) override;
  int Init(const std::wstring* path, int mode, int maxLength) override;
  int UnsupportedObjectQuery(void* object, void** out, int, int) override;
  int CreateCDR(int origEntityType, int origEntityId, SCDR** out, uint32_t callId, void* connection) override;
  int CommitCDR(SCDR* cdr, bool retain) override;
  int DeleteCDR(SCDR* cdr) override;
  int CleanupCDRfId(int userId) override;
  int IsCDRInactive(SCDR* cdr) override;
  int GetActiveCDRs(SCDRSnapshot& out) override;
  int GetActCallCounters(uint32_t& activeInternal, uint32_t& activeExternal, uint32_t& maxInternal,
                         uint32_t& maxExternal) override;
  bool IsDBWriterActive() override;
  int GetDBConnection(std::wstring& out) override;
  int UnsupportedStringCall(std::wstring) override { return 3; }
  int CancelCDR(uint32_t callId) override;
  int WriteCDR(SCDR* cdr) override;
  int TestDBConnection(const std::wstring& connection, std::wstring& errorText) override;
  int SetDigitsToHide(int count) override;
  int ChgCDROrigEID(SCDR* cdr, int32_t id, int32_t entityType) override;
  int ChgCDRDestEID(SCDR* cdr, int32_t id, int32_t entityType) override;
  int ChgCDROrigDivrt(SCDR* cdr) override;
  int CDRIsDiversion(SCDR* cdr) override;
  int CDRTransferred(SCDR* cdr, int32_t id) override;
  void RecalcActCallC() override;
  void CountConnected(SCDR* cdr) override;
  Tools::SMutex* GetLock() override { return &managerLock; }
  virtual void OnDlyLCallIdWrt();

  // ---- call ids ----
  uint32_t NextCallId();
  uint32_t GetLastCallId();

  // ---- state seen by the writers, the tests and the benchmark ----
  int GetMode();
  std::wstring GetCurrentFileName();
  int GetFileIndex();
  uint32_t GetMaxFileLength();
  const std::wstring& GetVersionText() const { return versionText; }
  SGatekeeperImpl* GetGatekeeperImpl() const { return gatekeeper; }
  bool IsLastCallIdWritePending();
  size_t ActiveCount();
  size_t RetainedCount();
  // Entries (id -> record) of the per-user or per-trunk table under `id`.
  size_t EntityEntries(bool trunk, int32_t id);

  // A record whose insert failed after its writer's owner stopped waiting for the writer thread: to the
  // file of its manager when that manager still lives, else appended to `file` (the file the manager
  // named before it went), else to the trace. `owner` names the call in the trace.
  static void WriteLateCDR(SCDR* cdr, const void* owner, const std::wstring& file = {},
                           const std::wstring& versionText = {});
  // Appends one record to a CDR file (its header first when the file is new); false when it failed.
  static bool AppendCDRLine(const std::wstring& file, const std::wstring& versionText, const SCDR& cdr);
  // A writer's thread found the database out of reach: its manager lets go of it and tries again later.
  static void OnWriterLost(SCDRWriter* lost);

  // Where database writers come from (null: CreateCDRWriter); lets tests stand in a writer.
  using WriterFactory = SCDRWriter* (*)();
  static void SetWriterFactory(WriterFactory factory);

  // The last call id given out in this process (kept across managers, as the process keeps it); the
  // store's reservation is forgotten, as by a new process.
  static void ResetLastCallIdForTests(uint32_t value);

  static unsigned TraceModule();

private:
  // The manager's lock for a scope.
  class SGuard {
  public:
    explicit SGuard(SCDRManagerImpl& manager) : guard(manager.managerLock) {}

  private:
    Tools::SWaitAndSignal guard;
  };
  enum class Side { Orig, Dest };

  void OnDelayedLastCallIdWrite() { OnDlyLCallIdWrt(); }
  // The retry timer: a new writer for the database; kept when it reaches it.
  void OnDbRetry();
  // Under the lock: the database is out of reach; its records go to the file until a retry succeeds.
  void StartDbRetry(int waitMs);
  // Under the lock: the trace line and the one event saying that the records go to the file.
  void AnnounceHandBack();
  int ChangeEntity(SCDR* cdr, int32_t id, int32_t entityType, Side side);
  // Removes (id -> cdr) from the table of the type and drops that reference; `what` ends the trace.
  void EraseEntry(SCDR* cdr, int32_t id, int32_t entityType, const char* function, const char* what);
  int Delete(SCDR* cdr, bool retain, const char* function);
  void PublishCounters();
  // Counts an active record among the connected calls, internal or external as it is now. Caller holds
  // the guard.
  void AddToCounters(SCDR* cdr);
  // Init's steps under the lock: the running call id set from the store's, and the trace of the mode.
  void SyncLastCallId(int64_t entryValue, const char* function);
  void TraceWriting(const char* function);
  // Deletes a writer outside the lock: its thread may hand queued records back to WriteCDR.
  void DropWriter(std::unique_ptr<SCDRWriter> dropped);
  // Under the lock: database mode with `connection`; true when a writer is to be connected (ConnectWriter).
  bool InitConnection(const std::wstring& connection, std::unique_ptr<SCDRWriter>& dropped);
  // Outside the lock (the connection test may take a while): a new writer for `connection`, taken
  // when it reaches the database and the settings still want it.
  void ConnectWriter(const std::wstring& connection);
  // Gives handed-back records a file from "CDRFileFolder" when none is current; false without one.
  bool UseHandBackFile();
  // The stored last call id of the server name; -1 when there is none, -2 when the store failed.
  int64_t ReadLastCallId(const std::wstring& server);
  // Unless the store covers `id` already, stores `id` plus kCallIdBlock (traced under `function`)
  // before returning; threads that need ids meanwhile wait for that write.
  void ReserveCallIds(uint32_t id, const char* function);
  void ReserveNextCallId(const char* function);
  // The clean stop: the exact last id to the store when a reservation or a delayed write stands.
  void SaveLastCallId();
  // "LastCallId" of `server` to the store; false (traced) when the store failed.
  bool WriteLastCallId(const char* function, const std::wstring& server, uint32_t value);
  std::wstring ServerName() const;
  std::wstring ComposeFileName(int index) const;
  void RollOver(bool tooLong, uint64_t oldLength);
  // WriteCDR; `handBack`: the record comes from the database side and goes to the file of
  // "CDRFileFolder" when no other file is current.
  int WriteCDRFile(SCDR* cdr, bool handBack);

  using SCDRSet = std::unordered_set<SCDR*>;
  using SCDRTable = std::unordered_multimap<int32_t, SCDR*>;

  // Changed under the manager's lock and activeLock (inner, a leaf), read under either: whether a
  // record is still active is asked many times a call and must not wait for a commit's file write.
  SCDRSet active;
  std::mutex activeLock;
  // The active records among the connected-call counters, each with the counter it went to (true:
  // external), so that its end takes back what its connect added.
  std::unordered_map<SCDR*, bool> counted;
  SCDRSet retained;
  SCDRTable perUser;
  SCDRTable perTrunk;
  Tools::STimer lastCallIdTimer;
  bool writePending = false;
  bool writeSoon = false;  // the delayed write was brought forward: the reservation runs short
  std::wstring cdrPath;
  std::wstring currentFileName;
  int fileIndex = 0;
  uint32_t maxFileLength = 0;
  int mode = 0;
  std::wstring versionText;
  uint32_t activeInternal = 0;
  uint32_t activeExternal = 0;
  uint32_t maxInternal = 0;
  uint32_t maxExternal = 0;
  std::unique_ptr<SCDRWriter> writer;
  std::unique_ptr<SCDRWriter> lostWriter;  // given up by its thread, deleted at the next retry
  std::atomic<bool> handingBack{false};
  Tools::STimer dbRetryTimer;
  int dbRetryWaitMs = 0;       // 0 while the database is reached (or not wanted)
  bool dbDownAnnounced = false;  // the event saying where the records go was written
  std::wstring dbConnection;
  SGatekeeperImpl* gatekeeper = nullptr;
  Tools::SMutex managerLock;
};

// The process's CDR manager (null while there is none). CreateCDRManager makes it once.
SCDRManagerImpl* CreateCDRManager(const std::wstring& versionText);
SCDRManagerImpl* GetCDRManager();
// Forgets and deletes the process's manager (teardown).
void ReleaseCDRManager();

}  // namespace VkGk
