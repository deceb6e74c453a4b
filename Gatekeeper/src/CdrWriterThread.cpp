// The CDR database writer's thread: its queue of record copies, the batches it writes, the connection
// test, and the traces and event-log entries of what fails.
#include <iomanip>
#include <sstream>

#include "GkInternal.h"
#include "Gatekeeper/CdrManager.h"
#include "Gatekeeper/CdrWriterImpl.h"
#include "VkTCL/SettingNames.h"
#include "com/HResult.h"
#include "service_base/ConnectionText.h"
#include "velklib/Config.h"
#include "velklib/EventLog.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace VkGk {

using SCDRWriterThread = SCDRWriterImpl::SCDRWriterThread;
using Internal::N;

#define WRT_TRACE(level, name, message) VK_TRACE((level), traceModule, this, 0, (name), message)

namespace {

// Connection texts and error texts as trace lines and events show them: never with a password.
std::string Masked(const std::wstring& text) { return N(Srv::MaskConnectionPasswords(text)); }

std::wstring Hex(uint32_t value) {
  std::wostringstream out;
  out << std::uppercase << std::hex << value;
  return out.str();
}

// The code and text of a failure no error record describes.
std::wstring CodeText(uint32_t code) {
  return Hex(code) + L" " + Com::GetErrorTextW(static_cast<HRESULT>(code));
}

uint32_t FirstCode(const CdrDb::SDbConnection& db) {
  return db.Errors().empty() ? CdrDb::kErrorFail : db.Errors().front().number;
}

}  // namespace

void ReportCdrDbEvent(unsigned id, unsigned short type, const std::wstring* text, unsigned module) {
  try {
    Tools::SEventLog log;
    log.NewEvent(id, type, 1);
    if (text) log.AddString(Srv::MaskConnectionPasswords(*text));
    log.Report();
  } catch (const Tools::SEventLogException& e) {
    VK_TRACE(Tools::TraceError, module, nullptr, 0, "SCDRWriterThread",
             "() event log not available (error " << e.GetError() << "), event " << std::hex << id << " not written");
  }
}

SCDRWriterThread::SCDRWriterThread()
    : Tools::SThread(1, OwnerDeletes, PriorityNormal), traceModule(CdrWriterTraceModule()) {}

SCDRWriterThread::~SCDRWriterThread() = default;

std::wstring SCDRWriterThread::TableName() {
  Tools::SWaitAndSignal guard(queueMutex);
  return tableName.empty() ? std::wstring(kDefaultCdrTable) : tableName;
}

// ---- the owner's side -----------------------------------------------------------------------------

SCDRWriterResult SCDRWriterThread::Init(const std::wstring& connection) {
  WRT_TRACE(Tools::TraceInfo3, "SCDRWriterThread::Init", "() szDBConn=" << Masked(connection));
  SCDRWriterResult result = CDRWriterFailure;
  if (!connection.empty()) {
    Tools::SConfig options(Tools::SConfig::SourceRegistry);
    std::wstring table = Tools::Utf8ToWide(options.GetStringWithDefault(VkTCL::Setting::Cdr::CDRDBTable, ""));
    if (table.empty()) table = kDefaultCdrTable;
    {
      Tools::SWaitAndSignal guard(queueMutex);
      connectionString = connection;
      tableName = table;
    }
    // The connection test without the queue's lock: records may be queued meanwhile.
    std::wstring error;
    if (TestDBConn(connectionString, error) != CDRWriterSuccess) {
      WRT_TRACE(Tools::TraceError, "SCDRWriterThread::Init", "() init failed, err: " << Masked(error));
      ReportCdrDbEvent(kEventCdrDbAccessFailed, Tools::EventLogWarningType, &error, traceModule);
      result = CDRWriterDatabaseAccessError;
    } else {
      const std::wstring started =
          L"call detail records are written to the database " + connection + L", table " + table;
      ReportCdrDbEvent(kEventCdrDbWriterStarted, Tools::EventLogInformationType, &started, traceModule);
      result = CDRWriterSuccess;
    }
  }
  if (!started.exchange(true)) Resume();
  return result;
}

SCDRWriterResult SCDRWriterThread::QueueCDR(SCDR* cdr) {
  if (!cdr) return CDRWriterFailure;
  VK_TRACE(Tools::TraceInfo3, traceModule, cdr->GetConnection(), 0, "SCDRWriterThread::QueueCDR",
           "() queue CDR " << *cdr);
  auto copy = std::make_unique<SCDR>(*cdr);
  {
    Tools::SWaitAndSignal guard(queueMutex);
    queue.push_back(SQueued{std::move(copy), cdr->GetConnection(), nextSerial++});
  }
  event.Signal();
  return CDRWriterSuccess;
}

void SCDRWriterThread::SetLateFile(const std::wstring& file, const std::wstring& versionText) {
  Tools::SWaitAndSignal guard(queueMutex);
  lateFile = file;
  lateVersion = versionText;
}

bool SCDRWriterThread::Finish(int waitMs) {
  finish.store(true);
  event.Signal();
  return WaitForTermination(Tools::STimeInterval(waitMs));
}

std::deque<SCDRWriterThread::SQueued> SCDRWriterThread::TakeQueue(bool& oneInFlight) {
  Tools::SWaitAndSignal guard(queueMutex);
  abandoned.store(true);
  std::deque<SQueued> taken = std::move(queue);
  queue.clear();
  // The head the thread is inserting stays with it (it holds a copy of its own).
  oneInFlight = inserting && !taken.empty() && taken.front().serial == insertingSerial;
  if (oneInFlight) taken.pop_front();
  return taken;
}

size_t SCDRWriterThread::QueuedCount() {
  Tools::SWaitAndSignal guard(queueMutex);
  return queue.size();
}

// ---- the connection -------------------------------------------------------------------------------

std::wstring SCDRWriterThread::CollectDBErrors(const CdrDb::SDbConnection& db) {
  std::wstring text;
  for (const CdrDb::SDbError& e : db.Errors()) {
    if (!text.empty()) text += L"\n";
    text += Hex(e.number) + L" " + e.description;
  }
  return text;
}

void SCDRWriterThread::TraceDBErrors(const CdrDb::SDbConnection& db, const char* message) {
  try {
    for (const CdrDb::SDbError& e : db.Errors()) {
      if (e.nativeError == 8153) continue;  // a warning that NULLs were left out of an aggregate
      std::ostringstream fields;
      fields << N(Hex(e.number)) << ", " << Masked(e.description) << ", Source:    "
             << (e.source.empty() ? "<unknown>" : N(e.source)) << ", SQLState:  "
             << (e.sqlState.empty() ? "<none>" : N(e.sqlState)) << ", NativeErr: " << e.nativeError;
      if (message)
        WRT_TRACE(Tools::TraceInfo, "SCDRWriterThread::TraceDBErrors", "() " << message << "  Error: " << fields.str());
      else
        WRT_TRACE(Tools::TraceInfo, "SCDRWriterThread::TraceDBErrors", "() Database Error:  " << fields.str());
    }
  } catch (...) {
    WRT_TRACE(Tools::TraceInfo, "SCDRWriterThread::TraceDBErrors", "() exception during db error trace message generation");
  }
}

int SCDRWriterThread::OpenDBConn(CdrDb::SDbConnection& db, const std::wstring& connection, std::wstring& lastError) {
  constexpr const char* kName = "SCDRWriterThread::OpenDBConn";
  WRT_TRACE(Tools::TraceInfo3, kName, "()");
  std::wstring text = connection;
  if (text.empty()) {
    Tools::SWaitAndSignal guard(queueMutex);
    text = connectionString;
  }
  std::wstring error;
  try {
    if (db.Open(text)) {
      WRT_TRACE(Tools::TraceInfo3, kName, "() success");
      return 0;
    }
    lastError = CollectDBErrors(db);
    error = lastError.empty() ? CodeText(FirstCode(db)) : lastError;
    WRT_TRACE(Tools::TraceError, kName, "() db connection failed, err: " << Masked(error));
  } catch (const Tools::SStructuredException& e) {
    error = Tools::Utf8ToWide(e.GetDescription());
    WRT_TRACE(Tools::TraceFatal, kName, "() " << e.GetDescription());
  } catch (...) {
    lastError = CollectDBErrors(db);
    error = lastError.empty() ? L"<unknown error>" : lastError;
    WRT_TRACE(Tools::TraceError, kName, "() db connection failed, err: " << Masked(error));
  }
  if (lastError.empty()) lastError = error;
  ReportCdrDbEvent(kEventCdrDbAccessFailed, Tools::EventLogWarningType, &error, traceModule);
  return 1;
}

SCDRWriterResult SCDRWriterThread::TestDBConn(const std::wstring& connection, std::wstring& errorText) {
  constexpr const char* kName = "SCDRWriterThread::TestDBConn";
  WRT_TRACE(Tools::TraceInfo3, kName, "() szDBConn=" << Masked(connection));
  const std::wstring table = TableName();
  CdrDb::SDbConnection db;
  std::wstring lastError;
  if (OpenDBConn(db, connection, lastError) != 0) {
    errorText = lastError;
    return CDRWriterFailure;
  }
  // Each step's failure is the database's, described by its error records.
  auto failed = [&]() {
    const std::wstring collected = CollectDBErrors(db);
    errorText = collected.empty() ? CodeText(FirstCode(db)) : collected;
    WRT_TRACE(Tools::TraceError, kName, "() test failed, err: " << Masked(errorText));
    db.Close();
    return CDRWriterDatabaseAccessError;
  };
  try {
    WRT_TRACE(Tools::TraceInfo3, kName, "() try to open recordset " << N(table));
    std::unique_ptr<CdrDb::SDbTable> rs = db.OpenTable(table);
    if (!rs) return failed();
    WRT_TRACE(Tools::TraceInfo3, kName, "() recordset " << N(table) << " successfully opened");
    if (!rs->Insert({CdrDb::SDbValue::Integer(4711)})) return failed();
    WRT_TRACE(Tools::TraceInfo3, kName, "() recordset " << N(table) << ", test data written");
    rs.reset();
    WRT_TRACE(Tools::TraceInfo3, kName, "() recordset " << N(table) << " closed");
    const std::string quoted = CdrDb::QuoteIdentifier(Tools::WideToUtf8(table));
    if (!db.Execute(L"Delete from " + Tools::Utf8ToWide(quoted) + L" where callid=4711 and OriginationNumber is null"))
      return failed();
    WRT_TRACE(Tools::TraceInfo3, kName, "() recordset " << N(table) << ", test data deleted");
  } catch (const Tools::SStructuredException& e) {
    errorText = Tools::Utf8ToWide(e.GetDescription());
    WRT_TRACE(Tools::TraceFatal, kName, "() " << e.GetDescription());
    return CDRWriterDatabaseAccessError;
  } catch (...) {
    const std::wstring collected = CollectDBErrors(db);
    errorText = collected.empty() ? Com::GetErrorTextW(E_FAIL) : collected;
    WRT_TRACE(Tools::TraceError, kName, "() recordset open failed, err: " << Masked(errorText));
    return CDRWriterDatabaseAccessError;
  }
  db.Close();
  return CDRWriterSuccess;
}

// ---- the thread -----------------------------------------------------------------------------------

void SCDRWriterThread::CheckAddNewFailure(const CdrDb::SDbConnection& db, SCDRRec& rec) {
  if (!db.Errors().empty()) TraceDBErrors(db, "CDR writing failed");
  for (size_t i = 0;; ++i) {
    uint32_t status = 0;
    int ordinal = 0;
    if (!rec.GetFieldStatus(i, status, ordinal)) break;
    if (status != CdrDb::kStatusOk && status != CdrDb::kStatusIsNull && status != 8 && status != 15)
      throw SDbFieldException(__FILE__, __LINE__, status, ordinal);
  }
}

void SCDRWriterThread::WriteBatch(CdrDb::SDbConnection& db, CdrDb::SDbTable& table) {
  constexpr const char* kName = "SCDRWriterThread::Main";
  SCDRRec rec;
  for (;;) {
    std::unique_ptr<SCDR> head;
    const void* owner = nullptr;
    uint64_t serial = 0;
    {
      Tools::SWaitAndSignal guard(queueMutex);
      if (queue.empty() || abandoned.load()) return;
      head = std::make_unique<SCDR>(*queue.front().cdr);
      owner = queue.front().owner;
      serial = queue.front().serial;
      inserting = true;
      insertingSerial = serial;
    }
    VK_TRACE(Tools::TraceInfo3, traceModule, owner, 0, kName, "() write CDR" << *head);
    rec.Fill(*head);
    const bool inserted = table.Insert(rec.Values(), &rec.Status());
    bool late = false;
    std::wstring file, version;
    {
      Tools::SWaitAndSignal guard(queueMutex);
      inserting = false;
      // After the owner stopped waiting this record was no longer in the queue it took.
      late = abandoned.load();
      file = lateFile;
      version = lateVersion;
      if (inserted && !late && !queue.empty() && queue.front().serial == serial) queue.pop_front();
    }
    if (!inserted) {
      try {
        CheckAddNewFailure(db, rec);
      } catch (const SDbFieldException&) {
      }
      if (late) SCDRManagerImpl::WriteLateCDR(head.get(), owner, file, version);
      return;
    }
  }
}

void SCDRWriterThread::GiveUpDatabase() {
  if (!lostHandler || abandoned.load()) return;
  // The owner lets go of this writer first, so that nothing new is queued behind the records taken.
  lostHandler(lostOwner);
  bool oneInFlight = false;
  std::deque<SQueued> left = TakeQueue(oneInFlight);
  if (left.empty()) return;
  WRT_TRACE(Tools::TraceError, "SCDRWriterThread::Main", "() database not reachable, write queued CDRs into file.");
  for (SQueued& item : left) SCDRManagerImpl::WriteLateCDR(item.cdr.get(), item.owner);
}

void SCDRWriterThread::Main() {
  constexpr const char* kName = "SCDRWriterThread::Main";
  WRT_TRACE(Tools::TraceInfo3, kName, "() start");
  while (!finish.load()) {
    event.Wait();
    {
      Tools::SWaitAndSignal guard(queueMutex);
      if (queue.empty() || abandoned.load()) continue;
    }
    CdrDb::SDbConnection db;
    std::wstring lastError;
    busy.store(true);
    // Cleared when the connection is closed at the end of this round, whichever way it ends.
    struct SIdle {
      std::atomic<bool>& busy;
      ~SIdle() { busy.store(false); }
    };
    SIdle idle{busy};
    if (OpenDBConn(db, std::wstring(), lastError) != 0) {
      GiveUpDatabase();
      continue;
    }
    try {
      std::unique_ptr<CdrDb::SDbTable> table = db.OpenTable(TableName());
      if (!table || !table->Bind(28)) {
        const std::wstring collected = CollectDBErrors(db);
        const std::wstring error = collected + L", " + CodeText(FirstCode(db));
        WRT_TRACE(Tools::TraceError, kName, "() recordset open failed:" << Masked(error));
        ReportCdrDbEvent(kEventCdrDbAccessFailed, Tools::EventLogWarningType, &error, traceModule);
        GiveUpDatabase();
        continue;
      }
      WRT_TRACE(Tools::TraceInfo3, kName, "() rs opened.");
      if (finish.load()) {
        WRT_TRACE(Tools::TraceInfo3, kName, "() finish flag set, exit");
        break;
      }
      WriteBatch(db, *table);
    } catch (const Tools::SStructuredException& e) {
      WRT_TRACE(Tools::TraceError, kName, "() recordset open failed, err: " << Masked(CollectDBErrors(db)));
      WRT_TRACE(Tools::TraceFatal, kName, "() " << e.GetDescription());
    } catch (...) {
      WRT_TRACE(Tools::TraceError, kName, "() db connection failed, err: " << Masked(CollectDBErrors(db)));
    }
  }
  WRT_TRACE(Tools::TraceInfo3, kName, "() done.");
}

}  // namespace VkGk
