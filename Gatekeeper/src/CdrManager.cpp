// The CDR manager object: its configuration by mode, the database writer it owns, the call ids and
// their store writes.
#include "Gatekeeper/CdrManager.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_set>

#include "Gatekeeper/CdrFile.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "Gatekeeper/GkServices.h"
#include "GkInternal.h"
#include "VkTCL/PerfObjects.h"
#include "VkTCL/SettingNames.h"
#include "service_base/ConnectionText.h"
#include "velklib/String.h"

namespace VkGk {

namespace {

// The last call id handed out in this process. While the server runs the store holds a value ahead of
// it, so that a restart after a crash never hands out an id again: before an id beyond
// `reservedCallId` goes out, the store gets that id plus kCallIdBlock; the delayed write a second
// after ids went out moves that value on, so that a write on a call's own path is rare. A clean stop
// stores the exact last id.
std::atomic<uint32_t> lastCallId{0};
std::mutex reserveMutex;                   // held across a reservation's store write
std::wstring reservedServer;               // the server name the reservation is stored under; empty: none
std::atomic<uint32_t> reservedCallId{0};  // ids up to this one go out without a store write
std::atomic<SCDRManagerImpl::WriterFactory> writerFactory{nullptr};
std::atomic<SCDRManagerImpl*> processManager{nullptr};
// Every manager alive, so that a writer thread that outlived its owner finds out whether the manager
// of a late record still exists (and keeps it alive while it writes).
std::mutex liveManagersMutex;
std::unordered_set<SCDRManagerImpl*> liveManagers;

constexpr wchar_t kGroup[] = L"GlobalConfig";
constexpr wchar_t kLastCallId[] = L"LastCallId";

uint32_t Ahead(uint32_t id) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{id} + kCallIdBlock, 0xFFFFFFFFull));
}

std::string Masked(const std::wstring& connection) { return Internal::N(Srv::MaskConnectionPasswords(connection)); }

std::string TableName() {
  std::string table = Internal::OptionString(VkTCL::Setting::Cdr::CDRDBTable, "");
  return table.empty() ? std::string("TarvoCDR") : table;
}

// The CDR values of the global configuration, every one null when the store cannot be read.
struct SCdrSettings {
  bool read = false;
  int logMode = 0;
  bool folderSet = false;
  std::wstring folder;
  bool maxSet = false;
  int maxLength = 0;
  int fileId = 0;
  bool connectionSet = false;
  std::wstring connection;
  int hiddenDigits = 0;
  int64_t lastCallId = -1;
};

SCdrSettings ReadSettings(const void* object) {
  SCdrSettings s;
  try {
    SConfigStore::CMGlobalConfigEntry cfg = Internal::Cds().GetGlbCfg(false);
    s.logMode = cfg.get_IsLogCDRModeNull() ? 0 : static_cast<int>(cfg.get_LogCDRMode());
    s.folderSet = !cfg.get_IsCDRFileFolderNull();
    if (s.folderSet) s.folder = cfg.get_CDRFileFolder();
    s.maxSet = !cfg.get_IsMaxCDRFileSizeNull();
    if (s.maxSet) s.maxLength = cfg.get_MaxCDRFileSize();
    s.fileId = cfg.get_IsLastCDRFileIdNull() ? 0 : cfg.get_LastCDRFileId();
    s.connectionSet = !cfg.get_IsCDRDBConnNull();
    if (s.connectionSet) s.connection = cfg.get_CDRDBConn();
    s.hiddenDigits = cfg.get_IsHiddenCDRNumberDigitsNull() ? 0 : cfg.get_HiddenCDRNumberDigits();
    if (!cfg.get_IsLastCallIdNull()) s.lastCallId = static_cast<uint32_t>(cfg.get_LastCallId());
    s.read = true;
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceError, SCDR::TraceModule(), object, 0, "SCDRManagerImpl::Init",
             "() global configuration not readable: " << Internal::N(e.get_Message()));
  }
  return s;
}

}  // namespace

#define MGR_TRACE(level, name, message) VK_TRACE((level), SCDR::TraceModule(), this, 0, (name), message)

unsigned SCDRManagerImpl::TraceModule() { return SCDR::TraceModule(); }

void SCDRManagerImpl::SetWriterFactory(WriterFactory factory) { writerFactory.store(factory); }
void SCDRManagerImpl::ResetLastCallIdForTests(uint32_t value) {
  std::lock_guard<std::mutex> lock(reserveMutex);
  reservedServer.clear();
  reservedCallId.store(0);
  lastCallId.store(value);
}

SCDRManagerImpl::SCDRManagerImpl(const std::wstring& versionText, SGatekeeperImpl* gatekeeperImpl)
    : versionText(versionText), gatekeeper(gatekeeperImpl ? gatekeeperImpl : GetGatekeeper()) {
  if (gatekeeper) VK_INCREF(gatekeeper);  // the member's, given back by the destructor
  MGR_TRACE(Tools::TraceInfo3, "SCDRManagerImpl::SCDRManagerImpl", "()");
  {
    std::lock_guard<std::mutex> live(liveManagersMutex);
    liveManagers.insert(this);
  }
  lastCallIdTimer.SetNotifier(Tools::SNotifier(new OnDelayedLastCallIdWrite_SNotifier(this)));
  dbRetryTimer.SetNotifier(Tools::SNotifier(new OnDbRetry_SNotifier(this)));
  (void)Init(nullptr, -1, -1);
}

SCDRManagerImpl::~SCDRManagerImpl() {
  {
    std::lock_guard<std::mutex> live(liveManagersMutex);
    liveManagers.erase(this);
  }
  lastCallIdTimer.Stop(true);
  dbRetryTimer.Stop(true);
  SaveLastCallId();
  // A record the writer's thread may still be inserting after the wait has no manager to go back to:
  // the thread gets the file it would have gone to.
  std::wstring lateFile;
  {
    SGuard guard(*this);
    if (writer && (!currentFileName.empty() || UseHandBackFile())) lateFile = currentFileName;
  }
  if (writer && !lateFile.empty()) writer->SetLateFile(lateFile, versionText);
  DropWriter(std::move(writer));
  DropWriter(std::move(lostWriter));
  {
    SGuard guard(*this);
    // The tables' references go with the manager; a record still held elsewhere lives on.
    for (SCDR* cdr : retained) VK_DECREF(cdr);
    for (SCDR* cdr : active) VK_DECREF(cdr);
    for (auto& entry : perUser) VK_DECREF(entry.second);
    for (auto& entry : perTrunk) VK_DECREF(entry.second);
    retained.clear();
    {
      std::lock_guard<std::mutex> members(activeLock);
      active.clear();
    }
    counted.clear();
    perUser.clear();
    perTrunk.clear();
  }
  MGR_TRACE(Tools::TraceInfo3, "SCDRMgrImpl::~SCDRMgrImpl", "()");
  if (gatekeeper) VK_DECREF(gatekeeper);
}

// ---- configuration --------------------------------------------------------------------------------

int SCDRManagerImpl::Init(const std::wstring* path, int newMode, int maxLength) {
  constexpr const char* kName = "SCDRManagerImpl::Init";
  std::unique_ptr<SCDRWriter> dropped;
  bool pathUnusable = false;
  std::wstring connect;
  {
    SGuard guard(*this);
    MGR_TRACE(Tools::TraceInfo3, kName, "()");
    const SCdrSettings s = ReadSettings(this);

    mode = newMode == -1 ? s.logMode : newMode == 0 ? 0 : 1;

    std::wstring usePath;
    if (path && !path->empty()) {
      // Only a path of this machine's file system: an absolute one.
      if ((*path)[0] == L'/') {
        usePath = *path;
      } else {
        MGR_TRACE(Tools::TraceInfo3, kName, "() CDR path not local, won't use it. (" << Internal::N(*path) << ")");
        pathUnusable = true;
      }
    } else if (s.folderSet) {
      usePath = ResolveCDRPath(s.folder);
    } else {
      pathUnusable = true;
    }

    if (maxLength != -1)
      maxFileLength = static_cast<uint32_t>(maxLength);
    else if (s.maxSet)
      maxFileLength = static_cast<uint32_t>(s.maxLength);

    SyncLastCallId(s.lastCallId, kName);

    if (mode == 1) {
      if (pathUnusable) {
        mode = 0;
      } else {
        fileIndex = s.fileId;
        if (!usePath.empty()) {
          cdrPath = usePath;
          currentFileName = ComposeCDRFileName(cdrPath, fileIndex);
        }
      }
    } else if (mode == 2) {
      if (!s.connectionSet)
        mode = 0;
      else if (InitConnection(s.connection, dropped))
        connect = s.connection;
    }
    if ((mode == 0 || mode == 1) && writer) dropped = std::move(writer);
    if (mode != 2 && dbRetryWaitMs != 0) {
      dbRetryTimer.Stop(false);
      dbRetryWaitMs = 0;
    }

    SCDR::SetDigitsToHide(s.hiddenDigits >= 128 ? -1 : s.hiddenDigits);

    TraceWriting(kName);
  }
  DropWriter(std::move(dropped));
  // The first call then finds its id reserved already.
  ReserveNextCallId(kName);
  if (!connect.empty()) ConnectWriter(connect);
  return pathUnusable ? 1 : 0;
}

// Init's steps under the manager's lock: the running call id against the stored one (`entryValue`
// when nothing is stored under the server's name), and the trace line of what is written where.
void SCDRManagerImpl::SyncLastCallId(int64_t entryValue, const char* function) {
  const std::wstring server = ServerName();
  int64_t stored = ReadLastCallId(server);
  if (stored == -1) stored = entryValue;  // nothing under the server's name: the entry's value
  {
    std::lock_guard<std::mutex> lock(reserveMutex);
    // The store may hold this process's own reservation: no id went out beyond the last one yet.
    const bool ours = server == reservedServer && stored >= 0 && stored <= int64_t{reservedCallId.load()};
    // Otherwise it may lag the running value: a running server never goes back to it.
    if (!ours && stored > static_cast<int64_t>(lastCallId.load())) lastCallId.store(static_cast<uint32_t>(stored));
    // A reservation under another name covers nothing here.
    if (!reservedServer.empty() && server != reservedServer) reservedCallId.store(0);
  }
  MGR_TRACE(Tools::TraceInfo3, function, "() last callId (" << Internal::N(server) << "): " << lastCallId.load());
}

void SCDRManagerImpl::TraceWriting(const char* function) {
  if (mode == 1) {
    MGR_TRACE(Tools::TraceInfo, function,
              "() CDR to text file\nCDR file:           " << Internal::N(cdrPath)
                                                          << "\nCDR file idx:       " << fileIndex
                                                          << "\nMax CDR file len:   " << maxFileLength
                                                          << "\nNum digits to hide: " << SCDR::GetDigitsToHide());
  } else if (mode == 2) {
    MGR_TRACE(Tools::TraceInfo, function,
              "() writing cdr into database\nDBConn:             "
                  << Masked(dbConnection) << "\nDBTable:            " << TableName()
                  << "\nNum digits to hide: " << SCDR::GetDigitsToHide());
  } else {
    MGR_TRACE(Tools::TraceInfo, function, "() CDR writing off");
  }
}

int SCDRManagerImpl::Init(const std::wstring& connection) {
  std::unique_ptr<SCDRWriter> dropped;
  bool connect;
  {
    SGuard guard(*this);
    connect = InitConnection(connection, dropped);
  }
  DropWriter(std::move(dropped));
  if (connect) ConnectWriter(connection);
  return 0;
}

bool SCDRManagerImpl::InitConnection(const std::wstring& connection, std::unique_ptr<SCDRWriter>& dropped) {
  dbConnection = connection;
  if (connection.empty()) {
    MGR_TRACE(Tools::TraceError, "VkGk::SCDRManagerImpl::Init",
              "() no db connection configured. Stop CDR database writer");
    if (writer) dropped = std::move(writer);
    dbRetryTimer.Stop(false);
    dbRetryWaitMs = 0;
    mode = 0;
    return false;
  }
  // Until the new writer is connected the records go to the current writer, or without one to the file.
  mode = 2;
  return true;
}

void SCDRManagerImpl::ConnectWriter(const std::wstring& connection) {
  WriterFactory factory = writerFactory.load();
  std::unique_ptr<SCDRWriter> fresh(factory ? factory() : CreateCDRWriter());
  if (fresh) fresh->SetLostHandler(&SCDRManagerImpl::OnWriterLost);
  const SCDRWriterResult result = fresh ? fresh->Init(connection) : CDRWriterOutOfMemory;
  std::unique_ptr<SCDRWriter> dropped, old;
  {
    SGuard guard(*this);
    if (mode != 2 || dbConnection != connection) {
      dropped = std::move(fresh);  // the settings changed meanwhile
    } else if (result == CDRWriterSuccess) {
      old = std::move(writer);
      writer = std::move(fresh);
      dbRetryTimer.Stop(false);
      dbRetryWaitMs = 0;
    } else {
      MGR_TRACE(Tools::TraceError, "SCDRManagerImpl::Init",
                "() Could not init CDR writer, error " << result << "\nDBConn: " << Masked(connection)
                                                       << "\nDBTable: " << TableName());
      dropped = std::move(fresh);
      old = std::move(writer);
      StartDbRetry(kCdrDbRetryFirstMs);
    }
  }
  DropWriter(std::move(old));
  DropWriter(std::move(dropped));
}

void SCDRManagerImpl::StartDbRetry(int waitMs) {
  dbRetryWaitMs = waitMs;
  MGR_TRACE(Tools::TraceWarning, "SCDRManagerImpl::Init",
            "() CDR database not reachable: CDRs go to the CDR file, next attempt in " << waitMs / 1000 << " s");
  dbRetryTimer = waitMs;
}

void SCDRManagerImpl::OnDbRetry() {
  constexpr const char* kName = "SCDRManagerImpl::OnDbRetry";
  std::wstring connection;
  std::unique_ptr<SCDRWriter> lost;
  {
    SGuard guard(*this);
    lost = std::move(lostWriter);
    if (mode == 2 && !writer && dbRetryWaitMs != 0) connection = dbConnection;
  }
  DropWriter(std::move(lost));
  if (connection.empty()) return;
  // The connection test may take a while: outside the lock, on a writer of its own.
  WriterFactory factory = writerFactory.load();
  std::unique_ptr<SCDRWriter> fresh(factory ? factory() : CreateCDRWriter());
  if (fresh) fresh->SetLostHandler(&SCDRManagerImpl::OnWriterLost);
  const SCDRWriterResult result = fresh ? fresh->Init(connection) : CDRWriterOutOfMemory;
  std::unique_ptr<SCDRWriter> dropped;
  {
    SGuard guard(*this);
    const bool wanted = mode == 2 && !writer && dbRetryWaitMs != 0 && dbConnection == connection;
    if (wanted && result == CDRWriterSuccess) {
      writer = std::move(fresh);
      dbRetryWaitMs = 0;
      dbDownAnnounced = false;
      MGR_TRACE(Tools::TraceWarning, kName, "() CDR database reached again: CDRs go to the database");
    } else {
      dropped = std::move(fresh);
      if (wanted) StartDbRetry(std::min(dbRetryWaitMs * 2, kCdrDbRetryMaxMs));
    }
  }
  DropWriter(std::move(dropped));
}

void SCDRManagerImpl::WriteLateCDR(SCDR* cdr, const void* owner, const std::wstring& file,
                                   const std::wstring& versionText) {
  if (!cdr) return;
  {
    std::lock_guard<std::mutex> live(liveManagersMutex);
    for (SCDRManagerImpl* manager : liveManagers)
      if (static_cast<SCDRManager*>(manager) == cdr->GetManager()) {
        if (manager->WriteCDRFile(cdr, true) == 0) return;
        break;
      }
  }
  if (!file.empty() && AppendCDRLine(file, versionText, *cdr)) {
    VK_TRACE(Tools::TraceWarning, SCDR::TraceModule(), owner, 0, "SCDRManagerImpl::WriteLateCDR",
             "() CDR the database refused after its manager ended, written to " << Internal::N(file) << ": " << *cdr);
    return;
  }
  VK_TRACE(Tools::TraceError, SCDR::TraceModule(), owner, 0, "SCDRManagerImpl::WriteLateCDR",
           "() CDR the database refused after its writer was given up, not written: " << *cdr);
}

void SCDRManagerImpl::OnWriterLost(SCDRWriter* lost) {
  std::lock_guard<std::mutex> live(liveManagersMutex);
  for (SCDRManagerImpl* manager : liveManagers) {
    SGuard guard(*manager);
    if (manager->writer.get() != lost) continue;
    VK_TRACE(Tools::TraceError, SCDR::TraceModule(), manager, 0, "SCDRManagerImpl::OnWriterLost",
             "() the CDR database writer cannot reach the database");
    // Its thread called and still runs: the writer is deleted later, outside the lock.
    manager->lostWriter = std::move(manager->writer);
    manager->StartDbRetry(kCdrDbRetryFirstMs);
    return;
  }
}

void SCDRManagerImpl::DropWriter(std::unique_ptr<SCDRWriter> dropped) {
  if (!dropped) return;
  handingBack.store(true);
  dropped.reset();
  handingBack.store(false);
}

bool SCDRManagerImpl::UseHandBackFile() {
  const SCdrSettings s = ReadSettings(this);
  if (!s.folderSet || s.folder.empty()) return false;
  cdrPath = ResolveCDRPath(s.folder);
  fileIndex = s.fileId;
  currentFileName = ComposeCDRFileName(cdrPath, fileIndex);
  return true;
}

bool SCDRManagerImpl::IsDBWriterActive() {
  SGuard guard(*this);
  return writer != nullptr;
}

int SCDRManagerImpl::GetDBConnection(std::wstring& out) {
  SGuard guard(*this);
  out = dbConnection;
  return 0;
}

int SCDRManagerImpl::TestDBConnection(const std::wstring& connection, std::wstring& errorText) {
  WriterFactory factory = writerFactory.load();
  std::unique_ptr<SCDRWriter> test(factory ? factory() : CreateCDRWriter());
  if (!test) return 4;
  (void)test->Init(std::wstring());
  const SCDRWriterResult result = test->TestDBConn(connection, errorText);
  return result == CDRWriterSuccess ? 0 : 1;
}

int SCDRManagerImpl::SetDigitsToHide(int count) {
  if (count < -1) return 2;
  SCDR::SetDigitsToHide(count);
  return 0;
}

int SCDRManagerImpl::UnsupportedObjectQuery(void* object, void** out, int, int) {
  if (!out) return 2;
  if (!object) return 1;
  return 3;
}

int SCDRManagerImpl::GetMode() {
  SGuard guard(*this);
  return mode;
}

std::wstring SCDRManagerImpl::GetCurrentFileName() {
  SGuard guard(*this);
  return currentFileName;
}

int SCDRManagerImpl::GetFileIndex() {
  SGuard guard(*this);
  return fileIndex;
}

uint32_t SCDRManagerImpl::GetMaxFileLength() {
  SGuard guard(*this);
  return maxFileLength;
}

// ---- call ids -------------------------------------------------------------------------------------

std::wstring SCDRManagerImpl::ServerName() const {
  SServerRole* role = GetServerRole();
  return role && role->IsStandbyRole() ? L"StandbyServer" : L"Server";
}

int64_t SCDRManagerImpl::ReadLastCallId(const std::wstring& server) {
  constexpr const char* kName = "SCDRManagerImpl::Init";
  for (int round = 0; round < 2; ++round) {
    try {
      SConfigStore::CMGlobalConfigItems items = Internal::Cds().GetLibManager().GetGlobalConfigItems();
      const std::wstring text = items.ReadGlobalConfigItem(kGroup, kLastCallId, server, L"");
      items.FreeForReuse();
      if (text.empty()) return -1;
      wchar_t* end = nullptr;
      const unsigned long long value = std::wcstoull(text.c_str(), &end, 10);
      if (end == text.c_str() || *end != L'\0' || value > 0xFFFFFFFFull) return -1;
      return static_cast<int64_t>(value);
    } catch (const SConfigStore::CMSDBConcurrencyException& e) {
      MGR_TRACE(Tools::TraceWarning, kName,
                "() Exception: " << Internal::N(e.get_Message()) << (round == 1 ? " retrying" : ""));
    } catch (const SConfigStore::CMException& e) {
      MGR_TRACE(Tools::TraceWarning, kName, "() Exception: " << Internal::N(e.get_Message()));
      return -2;
    }
  }
  return -2;
}

uint32_t SCDRManagerImpl::NextCallId() {
  // Where the caller holds no lock, a reservation's store write happens before the manager's lock.
  ReserveNextCallId("SCDRManagerImpl::NextCallId");
  SGuard guard(*this);
  const uint32_t id = lastCallId.fetch_add(1) + 1;
  // Other threads may have taken the reserved ids meanwhile: the store covers this one before it goes out.
  ReserveCallIds(id, "SCDRManagerImpl::NextCallId");
  if (!writePending) {
    writePending = true;
    lastCallIdTimer = 1000;
  } else if (!writeSoon && reservedCallId.load() - id < kCallIdBlock / 2) {
    // Ids go out fast enough to use up the reservation before the second is over: the delayed write
    // moves it on now, on the timer's thread, rather than a call waiting for the store later.
    writeSoon = true;
    lastCallIdTimer = 1;
  }
  if (std::atomic<uint32_t>* started = GlobalPerfCounter(4)) started->fetch_add(1);
  return id;
}

uint32_t SCDRManagerImpl::GetLastCallId() {
  SGuard guard(*this);
  return lastCallId.load();
}

bool SCDRManagerImpl::IsLastCallIdWritePending() {
  SGuard guard(*this);
  return writePending;
}

void SCDRManagerImpl::ReserveNextCallId(const char* function) { ReserveCallIds(lastCallId.load() + 1, function); }

void SCDRManagerImpl::ReserveCallIds(uint32_t id, const char* function) {
  if (id <= reservedCallId.load()) return;
  std::lock_guard<std::mutex> lock(reserveMutex);
  if (id <= reservedCallId.load()) return;  // another thread reserved meanwhile
  const std::wstring server = ServerName();
  const uint32_t value = Ahead(std::max(id, lastCallId.load()));
  (void)WriteLastCallId(function, server, value);
  // Taken even when the store failed (traced): the ids go out regardless, and a write tried on every
  // call would hold each one up while the store fails. The delayed write tries again a second later.
  reservedServer = server;
  reservedCallId.store(value);
}

void SCDRManagerImpl::OnDlyLCallIdWrt() {
  constexpr const char* kName = "SCDRManagerImpl::OnDlyLCallIdWrt";
  {
    SGuard guard(*this);
    writePending = false;
    writeSoon = false;
  }
  std::lock_guard<std::mutex> lock(reserveMutex);
  const std::wstring server = ServerName();
  const uint32_t value = Ahead(lastCallId.load());
  if (!WriteLastCallId(kName, server, value)) return;
  reservedServer = server;
  if (value > reservedCallId.load()) reservedCallId.store(value);
}

void SCDRManagerImpl::SaveLastCallId() {
  bool pending;
  {
    SGuard guard(*this);
    pending = writePending;
    writePending = false;
    writeSoon = false;
  }
  std::lock_guard<std::mutex> lock(reserveMutex);
  if (!pending && reservedServer.empty()) return;
  // Ids handed out from here on make a new reservation: this write ends the current one. Cleared
  // before the last id is read, so that an id taken after the read sees it.
  reservedCallId.store(0);
  const uint32_t value = lastCallId.load();
  const std::wstring server = reservedServer.empty() ? ServerName() : reservedServer;
  reservedServer.clear();
  (void)WriteLastCallId("SCDRManagerImpl::OnDlyLCallIdWrt", server, value);
}

bool SCDRManagerImpl::WriteLastCallId(const char* function, const std::wstring& server, uint32_t value) {
  for (int round = 0; round < 2; ++round) {
    try {
      SConfigStore::CMGlobalConfigItems items = Internal::Cds().GetLibManager().GetGlobalConfigItems();
      items.WriteGlobalConfigItem(kGroup, kLastCallId, server, std::to_wstring(value));
      items.FreeForReuse();
      MGR_TRACE(Tools::TraceInfo3, function, "() updated last callid (" << Internal::N(server) << ") to " << value);
      return true;
    } catch (const SConfigStore::CMSDBConcurrencyException& e) {
      MGR_TRACE(Tools::TraceWarning, function,
                "() Exception: " << Internal::N(e.get_Message()) << (round == 1 ? " retrying" : ""));
    } catch (const SConfigStore::CMException& e) {
      MGR_TRACE(Tools::TraceError, function, "() failed to update last callID, err=" << Internal::N(e.get_Message()));
      return false;
    }
  }
  return false;
}

// ---- the process's manager ------------------------------------------------------------------------

SCDRManagerImpl* CreateCDRManager(const std::wstring& versionText) {
  if (SCDRManagerImpl* existing = processManager.load()) return existing;
  auto* manager = new (std::nothrow) SCDRManagerImpl(versionText);
  SCDRManagerImpl* expected = nullptr;
  if (manager && !processManager.compare_exchange_strong(expected, manager)) {
    delete manager;
    return expected;
  }
  return manager;
}

SCDRManagerImpl* GetCDRManager() { return processManager.load(); }

void ReleaseCDRManager() { delete processManager.exchange(nullptr); }

}  // namespace VkGk
