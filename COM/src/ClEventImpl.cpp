/*
 * Queues a client's events and delivers them on a pool thread to the event interface the client
 * registered. Registering and releasing a sink travel through the same queue as the events, so
 * they take effect exactly in the order of the calls. The first entry into an idle queue schedules
 * one work item, which holds a reference on the object and drains the queue. For each event it
 * fetches the sink from the global interface table, converts the record to what the sink's version
 * knows and calls it. The queue lock guards the queue and the pending mark, the delivery lock the
 * sinks; where both are needed, the delivery lock is taken first.
 */
#include "COM/ClEventImpl.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <vector>

#include "COM/ClientTables.h"
#include "com/AccessCheck.h"
#include "com/GlobalInterfaceTable.h"
#include "velklib/Check.h"
#include "velklib/Config.h"
#include "velklib/String.h"
#include "velklib/Utf8.h"

namespace {

// Indexed by the event type's number, so the order must follow the SClET constants.
// SClEventTypeString takes SClETSetEvtItf as the last valid index; a type added behind it needs a
// name here and a new bound there.
const char* const kEventNames[] = {"IncomingCall",   "UserDataChanged", "CallDialAck",        "CallAlerting",
                                   "CallConnected",  "CallChargInfo",   "CallDisconnected",   "CallHold",
                                   "CallDetails",    "CallConferenceInfo", "ServerDown",      "CallMediaReq",
                                   "ForcedLogOff",   "StatusIndication", "TransferInfo",      "MediaInfo",
                                   "TransferAck",    "InfoMsg",         "CBReqConf",          "DTMFDial",
                                   "RelEvtItf",      "SetEvtItf"};

std::string Hex(HRESULT hr) {
  std::ostringstream text;
  text << std::hex << static_cast<uint32_t>(hr);
  return text.str();
}

// Interface identifiers print as the sink's interface name.
const char* SinkName(int version) {
  switch (version) {
    case 1: return "IClEvent";
    case 2: return "ICl2Event";
    case 3: return "ICl3Event";
    case 7: return "ICl7Event";
  }
  return "?";
}

// Runs of separators count as one.
std::vector<Tools::SWString> Split(const std::wstring& text, wchar_t separator) {
  return Tools::SWString(text).Tokenize(Tools::SWString(std::wstring(1, separator)), false);
}

// With start position 0, rfind can match only at the very beginning, so the text is not searched
// any further.
bool StartsWith(const std::wstring& text, const std::wstring& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

const char* SClEventTypeString(int32_t type) {
  return type >= 0 && type <= SClETSetEvtItf ? kEventNames[type] : "<unknown>";
}

namespace ClientCom {
HRESULT CreateEventImpl(REFIID iid, void** out) { return Com::CreateObjectInstance<SClEventImpl>(nullptr, iid, out); }
}  // namespace ClientCom

#define EVT_TRACE(level, name, message) \
  VK_TRACE(level, ::AdminCom::TraceModule(), m_Connection, 0, "SClEventImpl::" name, message)

SClEventImpl::SClEventImpl() {
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  const int lower = options.GetNumValue("LowerProxySecurity", -1);
  // A missing option (-1) and 0 both leave the switch off. Any other number sets it, and
  // SetEventInterface then leaves the proxy's security settings alone for all clients.
  m_bKeepProxySecurity = lower != 0 && lower != -1;
  EVT_TRACE(Tools::TraceInfo3, "SClEventImpl", "()");
}

namespace {
// Events queued and not yet handed to their sinks, over all event objects.
std::atomic<size_t> g_undelivered{0};
}  // namespace

size_t SClEventImpl::UndeliveredEvents() { return g_undelivered.load(); }

// A scheduled work item holds a reference, so no delivery can be under way here. Entries still
// queued are taken off the global count, which would otherwise stay too high, and sinks still
// registered are revoked from the interface table.
SClEventImpl::~SClEventImpl() {
  std::lock_guard<std::recursive_mutex> guard(m_DeliveryLock);
  {
    std::lock_guard<std::mutex> queued(m_QueueLock);
    g_undelivered -= m_Queue.size();
  }
  if (!m_Sinks.empty()) {
    EVT_TRACE(Tools::TraceInfo3, "~SClEventImpl", "() IClEvent interfaces registered, we release them now");
    for (const auto& [cookie, sink] : m_Sinks)
      if (sink.cookie) CoRevItfFromGlb(sink.cookie);
  }
  m_Sinks.clear();
  EVT_TRACE(Tools::TraceInfo3, "~SClEventImpl", "()");
}

// Gives 0 for an interface that is not an event sink, which SetEventInterface refuses. SinkIid is
// the way back, and the two must list the same pairs.
int SClEventImpl::SinkVersion(REFIID riid) {
  if (riid == IClEvent::Iid) return 1;
  if (riid == ICl2Event::Iid) return 2;
  if (riid == ICl3Event::Iid) return 3;
  if (riid == ICl7Event::Iid) return 7;
  return 0;
}

IID SClEventImpl::SinkIid(int version) {
  switch (version) {
    case 1: return IClEvent::Iid;
    case 2: return ICl2Event::Iid;
    case 3: return ICl3Event::Iid;
    case 7: return ICl7Event::Iid;
  }
  return IID_IUnknown;
}

// Returns the record as a sink of the given version may see it, or nothing when the event type is
// newer than that interface. The cut-off relies on the type numbers rising with the versions. The
// full record is left untouched, since InternalFireEvent converts it anew for each sink and hands
// the original to the notifier.
std::optional<SClEventRecord> SClEventImpl::Convert(const SClEventRecord& full, int version) {
  const int32_t type = full.type;
  if (type < 0 || type > SClETSetEvtItf) return std::nullopt;
  if (version == 7) {
    if (type > SClETDTMFDial) return std::nullopt;
    return full;
  }
  // An unknown version gets -1, and as types start at 0, such a sink receives nothing.
  const int32_t last = version == 3 ? SClETTransferAck : version == 2 ? SClETStatusIndication
                       : version == 1 ? SClETForcedLogOff : -1;
  if (type > last) return std::nullopt;
  SClEventRecord out = full;
  // The 48-byte records end at offset 44: the last two words are not theirs.
  for (size_t offset : {48u, 52u}) {
    out.words[SClWord(offset)] = 0;
    out.texts[SClWord(offset)].clear();
    out.hasText[SClWord(offset)] = false;
  }
  if (type == SClETCallConnected) out.SetWord(44, 0);
  if (type == SClETUserDataChanged && version <= 2) out.SetWord(4, 0);
  if (version == 1) {
    // Version 1 gets 3 in place of values above 11: 11 stays, 12 becomes 3. The comparison is
    // signed, so negative values pass unchanged.
    if (type == SClETCallDisconnected && static_cast<int32_t>(out.Word(4)) > 11) out.SetWord(4, 3);
    if (type == SClETIncomingCall) {
      // Its own 44-byte shape: call type, start value, call object, caller number and name, called
      // number, redirected flag, redirecting number and name.
      SClEventRecord one;
      one.type = type;
      one.SetWord(4, full.Word(4) == 1 ? 0 : full.Word(4));
      one.SetWord(8, full.Word(8));
      one.callObject = full.callObject;
      one.callIid = full.callIid;
      // The smaller record has no place for the word at offset 32, so the fields close up: 20, 24
      // and 28 move down by four bytes to 16, 20 and 24, and 36, 40 and 44 by eight to 28, 32 and
      // 36.
      one.SetText(16, full.texts[SClWord(20)]);
      one.SetText(20, full.texts[SClWord(24)]);
      one.SetText(24, full.texts[SClWord(28)]);
      one.SetWord(28, full.Word(36));
      one.SetText(32, full.texts[SClWord(40)]);
      one.SetText(36, full.texts[SClWord(44)]);
      return one;
    }
  }
  return out;
}

// Decides from the client's identification text whether its proxy keeps its security settings. The
// text is lowered first, so the prefixes here must be written in lower case. A client without an
// identification, or with one that fits none of the forms below, gets false.
bool SClEventImpl::KeepsProxySecurity(const std::wstring* clientId) {
  if (!clientId) return false;
  const std::wstring id = Tools::ToLowerW(*clientId);
  if (StartsWith(id, L"phonemgr") || StartsWith(id, L"lorvida")) return true;
  const std::vector<Tools::SWString> slashParts = Split(id, L'/');
  // "20.1/a/b" has three parts and qualifies; "20.1/a" has two and does not.
  if (slashParts.size() == 3 && StartsWith(slashParts[0], L"20")) return true;
  if (!StartsWith(id, L"dexor.exe")) return false;
  const std::vector<Tools::SWString> parts = Split(id, L';');
  if (parts.size() < 2) return false;
  // The second part has to read "windows" and a version: "windows 10" keeps the settings, "windows
  // 98" and "windows me" do not.
  const std::vector<Tools::SWString> words = Split(parts[1], L' ');
  if (words.size() < 2 || words[0] != L"windows") return false;
  std::wstring version = words[1];
  // The words were cut at blanks only, so a tab can still be part of one; a version of nothing but
  // tabs ends up empty and is turned down.
  version.erase(std::remove_if(version.begin(), version.end(), [](wchar_t c) { return c == L' ' || c == L'\t'; }),
                version.end());
  if (version.empty() || StartsWith(version, L"9") || StartsWith(version, L"me")) return false;
  return true;
}

HRESULT SClEventImpl::SetConnection(const void* connection) {
  m_Connection = connection;
  return S_OK;
}

HRESULT SClEventImpl::SetAlwaysLowerProxySec(int32_t flag) {
  m_bAlwaysLower = flag != 0;
  return S_OK;
}

// Success means that the sink is registered and its activation queued, not that it is active
// already. Events queued earlier still go to the previous sink; when delivery reaches the queued
// record, IntSetEventItf puts the new one in its place. The cookie is written only on success and
// is what ReleaseEventInterface expects.
HRESULT SClEventImpl::SetEventInterface(REFIID riid, IUnknown* sink, const std::wstring* clientId, uint32_t* cookie) {
  static const char* const kName = "SClEventImpl::SetEventInterface";
  return AdminCom::RunMethod(m_Connection, kName, {}, [&]() -> HRESULT {
    const int version = SinkVersion(riid);
    if (!version || !sink || !cookie) Com::IssueError(E_INVALIDARG);
    // The always-lower flag outranks the client's identification.
    const bool lower = m_bAlwaysLower || !KeepsProxySecurity(clientId);
    const std::string id = clientId ? Tools::WideToUtf8(*clientId) : std::string();
    if (lower)
      EVT_TRACE(Tools::TraceInfo3, "SetEventInterface", "() Lower proxy security for client (" << id << ")");
    else
      EVT_TRACE(Tools::TraceInfo3, "SetEventInterface", "() don't change proxy security for client (" << id << ")");
    // Every connection of the wire is authenticated by its transport: the blanket is accepted as it is.
    if (lower && !m_bKeepProxySecurity) {
      const HRESULT hr = CoSetProxyBlanket(sink, 0, 0, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IMPERSONATE,
                                           nullptr, EOAC_NONE);
      // Nothing has been registered or queued yet, so there is nothing to undo.
      if (FAILED(hr)) return hr;
    }
    uint32_t registered = 0;
    // The sink will be called from a pool thread. The interface table lets that thread fetch a
    // pointer valid for itself instead of using the caller's.
    HRESULT hr = CoRegItfInGlb(sink, riid, &registered);
    if (FAILED(hr)) Com::IssueError(hr);
    EVT_TRACE(Tools::TraceInfo3, "SetEventInterface", "(SetEvtItf) queuing");
    SClEventRecord set;
    set.type = SClETSetEvtItf;
    set.SetWord(4, static_cast<uint32_t>(version));
    set.SetWord(8, registered);
    hr = QueueEvent(set, IID_IUnknown, nullptr, 0);
    if (FAILED(hr)) {
      // Without a queued record the sink would never reach m_Sinks, and nothing else would revoke
      // this registration.
      CoRevItfFromGlb(registered);
      Com::IssueError(hr);
    }
    *cookie = registered;
    EVT_TRACE(Tools::TraceInfo2, "SetEventInterface", "() succeeded (" << SinkName(version) << "), cookie=" << registered);
    return S_OK;
  });
}

// Only queues the release, so events queued before it still reach the sink. An unknown cookie is
// noticed on delivery and shows in the trace, not in this return value.
HRESULT SClEventImpl::ReleaseEventInterface(uint32_t cookie) {
  static const char* const kName = "SClEventImpl::ReleaseEventInterface";
  return AdminCom::RunMethod(m_Connection, kName, {}, [&]() -> HRESULT {
    EVT_TRACE(Tools::TraceInfo3, "ReleaseEventInterface", "(RelEvtItf) queuing");
    SClEventRecord release;
    release.type = SClETRelEvtItf;
    release.SetWord(4, cookie);
    const HRESULT hr = QueueEvent(release, IID_IUnknown, nullptr, 0);
    if (FAILED(hr)) Com::IssueError(hr);
    return S_OK;
  });
}

// The identifier must be that of ICl6EventErrorNotifier even when no notifier is given. Returning
// S_OK says the event is queued; a failed delivery is reported through the notifier.
HRESULT SClEventImpl::FireEvent(const SClEventRecord* record, REFIID riid, ICl6EventErrorNotifier* notifier,
                                uintptr_t context) {
  static const char* const kName = "SClEventImpl::FireEvent";
  return AdminCom::RunMethod(m_Connection, kName, {}, [&]() -> HRESULT {
    if (!record || riid != ICl6EventErrorNotifier::Iid) return E_INVALIDARG;
    EVT_TRACE(Tools::TraceInfo3, "FireEvent", "(" << SClEventTypeString(record->type) << ") queued");
    return QueueEvent(*record, riid, notifier, context);
  });
}

size_t SClEventImpl::QueuedEvents() {
  std::lock_guard<std::mutex> guard(m_QueueLock);
  return m_Queue.size();
}

// Appends the entry and makes sure that a work item will deliver it. The identifier is checked
// only together with a notifier, because the set and release records come with IID_IUnknown and
// none.
HRESULT SClEventImpl::QueueEvent(const SClEventRecord& record, REFIID riid, ICl6EventErrorNotifier* notifier,
                                 uintptr_t context) {
  if (notifier && riid != ICl6EventErrorNotifier::Iid) return E_INVALIDARG;
  SEntry entry{record, 0, context};
  // A queued IncomingCall holds its call until ProcessEvents has delivered it and gives it back.
  Com::SComPtr<IUnknown> queuedCall(entry.record.type == SClETIncomingCall ? entry.record.callObject : nullptr);
  if (notifier) {
    // Done before the queue lock is taken. If it fails, the exception leaves nothing in the queue,
    // and queuedCall gives back the reference taken on the call.
    const HRESULT hr = CoRegItfInGlb(notifier, riid, &entry.notifierCookie);
    if (FAILED(hr)) Com::IssueError(hr);
  }
  std::lock_guard<std::mutex> guard(m_QueueLock);
  // The call's reference is detached only after push_back has succeeded, so an insertion that
  // throws still releases it.
  m_Queue.push_back(std::move(entry));
  (void)queuedCall.Detach();
  ++g_undelivered;
  VK_TRACE(Tools::TraceInfo3, AdminCom::TraceModule(), reinterpret_cast<const void*>(context), 0,
           "SClEventImpl::QueueEvent", "(" << SClEventTypeString(record.type) << ")");
  // The mark stays 1 while a work item is scheduled or running, and further events just join the
  // queue it is draining: three events fired in quick succession may need a single work item.
  if (m_Pending == 0) {
    m_Pending = 1;
    // The work item holds the object: ProcessEvents gives the reference back on the pool's thread.
    Com::SComPtr<SClEventImpl> pending(this);
    if (m_Pool.QueueWorkItem(Tools::SNotifier(new ProcessEvents_SNotifier(this)), nullptr, 2)) {
      (void)pending.Detach();
    } else {
      // No pool (the server is going down): the entry stays queued until the object goes.
      m_Pending = 0;
    }
  }
  return S_OK;
}

// Lets the notifier and the final steps of a call run without the delivery lock, so that they can
// come back into code that needs it. The mutex is recursive, so the caller must hold it exactly
// once, or unlock would not free it. The pending mark is still 1 meanwhile, so no second delivery
// starts in the gap.
void SClEventImpl::ReleaseDeliveryLockAnd(const std::function<void()>& call) {
  // ProcessEvents holds the delivery lock around this; it is held again however the call ends.
  struct SRelock {
    std::recursive_mutex& lock;
    ~SRelock() { lock.lock(); }
  };
  m_DeliveryLock.unlock();
  SRelock relock{m_DeliveryLock};
  call();
}

// The delivery is a method of its own so that its lock guard is gone before Release: the last
// reference destroys the object together with that mutex. Nothing may touch a member after
// Release.
void SClEventImpl::ProcessEvents() {
  DeliverQueuedEvents();
  // The reference QueueEvent handed to this work item; it may be the last one.
  Release();
}

// Takes one entry at a time and holds the queue lock only for that, so callers can go on queuing
// while a sink is being called. Whatever they add is delivered by the same loop.
void SClEventImpl::DeliverQueuedEvents() {
  std::lock_guard<std::recursive_mutex> delivery(m_DeliveryLock);
  for (;;) {
    SEntry entry;
    {
      std::lock_guard<std::mutex> guard(m_QueueLock);
      // Only the one work item QueueEvent scheduled delivers.
      VK_CHECK(m_Pending == 1);
      // The empty test and the clearing of the mark share one lock: a new event is either seen
      // here or finds the mark at 0 and schedules a new work item. Apart, an event could stay
      // behind with nobody to deliver it.
      if (m_Queue.empty()) {
        m_Pending = 0;
        break;
      }
      entry = std::move(m_Queue.front());
      m_Queue.pop_front();
    }
    // Exceptions are caught for each entry, so one failing event is traced and the rest are still
    // delivered.
    try {
      if (entry.record.type == SClETRelEvtItf) {
        IntReleaseEventItf(entry.record.Word(4));
      } else if (entry.record.type == SClETSetEvtItf) {
        IntSetEventItf(static_cast<int>(entry.record.Word(4)), entry.record.Word(8));
      } else {
        Com::SComPtr<ICl6EventErrorNotifier> notifier;
        if (entry.notifierCookie) {
          const HRESULT hr = CoGetItfFromGlb(entry.notifierCookie, ICl6EventErrorNotifier::Iid,
                                             notifier.PutVoid());
          // The event is delivered all the same, only without anybody to tell about a failure.
          if (FAILED(hr))
            EVT_TRACE(Tools::TraceWarning, "ProcessEvents",
                      "() no error notification interface found, 0x" << Hex(hr) << " " << STraceCOMError::ErrorText(hr));
        }
        InternalFireEvent(entry.record, notifier.Get(), entry.context);
      }
    } catch (const _com_error& e) {
      EVT_TRACE(Tools::TraceFatal, "ProcessEvents",
                "###### _com_error exception thrown ###### " << STraceCOMError::ErrorText(e.Error()));
    } catch (const std::exception& e) {
      EVT_TRACE(Tools::TraceFatal, "ProcessEvents", "###### " << e.what() << " ######");
    } catch (...) {
      EVT_TRACE(Tools::TraceFatal, "ProcessEvents", "() ###### InternalFireEvent threw an exception ######");
    }
    // The clean-up stands behind the handlers, so it also runs for an entry whose delivery threw.
    if (entry.notifierCookie) CoRevItfFromGlb(entry.notifierCookie);
    // The reference QueueEvent took for the queued entry.
    if (entry.record.type == SClETIncomingCall && entry.record.callObject) entry.record.callObject->Release();
    // Counted down only now, so an event whose sink is still busy remains in UndeliveredEvents.
    --g_undelivered;
  }
}

// Keeps one sink at a time: whatever is registered is released before the new one is entered.
void SClEventImpl::IntSetEventItf(int version, uint32_t cookie) {
  EVT_TRACE(Tools::TraceInfo3, "IntSetEventItf", "(" << cookie << ") itfversion=" << version);
  if (!m_Sinks.empty()) {
    EVT_TRACE(Tools::TraceInfo3, "IntSetEventItf", "(" << cookie << ") other interface(s) already registered, remove them");
    // The cookies are copied first because IntReleaseEventItf erases from m_Sinks, which would
    // invalidate the iterator of a loop over it.
    std::vector<uint32_t> cookies;
    for (const auto& [key, sink] : m_Sinks) cookies.push_back(key);
    for (uint32_t old : cookies) IntReleaseEventItf(old);
  }
  // An unexpected version is stored as 0; Convert yields nothing for it, so that sink is never
  // called.
  const int stored = version == 1 || version == 2 || version == 3 || version == 7 ? version : 0;
  m_Sinks[cookie] = SSink{stored, cookie};
}

// The entry goes even when revoking fails, so a second release with the same cookie ends as an
// unknown cookie.
HRESULT SClEventImpl::IntReleaseEventItf(uint32_t cookie) {
  EVT_TRACE(Tools::TraceInfo3, "IntReleaseEventItf", "(" << cookie << ")");
  auto it = m_Sinks.find(cookie);
  if (it == m_Sinks.end()) {
    EVT_TRACE(Tools::TraceWarning, "IntReleaseEventItf", "(" << cookie << ") unknown cookie.");
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  if (it->second.cookie) hr = CoRevItfFromGlb(it->second.cookie);
  m_Sinks.erase(it);
  EVT_TRACE(Tools::TraceInfo3, "IntReleaseEventItf", "(" << cookie << ") " << STraceCOMError::ErrorText(hr));
  return hr;
}

// Delivers one event to the registered sinks, with the delivery lock held during the sink calls.
// With no sink the event is dropped; only an IncomingCall is then reported to the notifier, with
// E_NOINTERFACE.
void SClEventImpl::InternalFireEvent(const SClEventRecord& record, ICl6EventErrorNotifier* notifier, uintptr_t context) {
  const char* name = SClEventTypeString(record.type);
  if (m_Sinks.empty()) {
    EVT_TRACE(Tools::TraceWarning, "InternalFireEvent", "() no event interface(s) found to deliver: " << name);
    if (record.type == SClETIncomingCall) {
      if (notifier) ReleaseDeliveryLockAnd([&] { notifier->EventFailed(&record, E_NOINTERFACE); });
      // Nobody will hold the call for the client: the reference it was created with goes as well.
      if (record.callObject) ReleaseDeliveryLockAnd([&] { record.callObject->Release(); });
    }
    return;
  }
  // The pointers are collected before the first call, so the loop below does not depend on m_Sinks
  // while the lock is released for a notifier. A sink that cannot be fetched is left out.
  std::vector<std::pair<int, Com::SComPtr<IUnknown>>> sinks;
  for (const auto& [cookie, sink] : m_Sinks) {
    Com::SComPtr<IUnknown> itf;
    if (SUCCEEDED(CoGetItfFromGlb(sink.cookie, SinkIid(sink.version), itf.PutVoid())) && itf)
      sinks.emplace_back(sink.version, itf);
  }
  HRESULT result = S_OK;
  for (auto& [version, sink] : sinks) {
    std::optional<SClEventRecord> converted = Convert(record, version);
    // An event this version does not know is skipped and not treated as a failure.
    if (!converted) continue;
    result = ClientCom::CallSink(sink.Get(), version, *converted);
    // Bits 16 to 28 of an HRESULT hold the facility, and 1 is RPC: 0x80010108 shifted by 16 is
    // 0x8001, masked 1, so it counts. 1722 is compared as a whole because it is a plain system
    // error number without a facility.
    const bool rpcFailure = ((static_cast<uint32_t>(result) >> 16) & 0x1FFF) == 1 || result == 1722;
    if (rpcFailure) {
      // The notifier gets the full record, not the one converted for this sink.
      if (notifier) ReleaseDeliveryLockAnd([&] { notifier->EventFailed(&record, result); });
      EVT_TRACE(Tools::TraceInfo, "InternalFireEvent",
                "(" << context << "," << name << "), error " << Hex(result) << " " << STraceCOMError::ErrorText(result));
    } else if (result == E_ACCESSDENIED) {
      // The client's own sink refused the event on its authenticated connection: that is its answer,
      // and the event is never sent again with less security.
      EVT_TRACE(Tools::TraceWarning, "InternalFireEvent",
                "(" << context << "," << name << "), error " << Hex(result) << " refused by the client");
    } else {
      EVT_TRACE(Tools::TraceInfo, "InternalFireEvent", "(" << name << ") " << STraceCOMError::ErrorText(result));
    }
  }
  // The delivered IncomingCall consumes the reference the call object was created with: from now on
  // the client's proxy keeps the call alive.
  if (record.type == SClETIncomingCall) {
    // Done whatever the sinks answered. The queue's own reference is a separate one, given back in
    // DeliverQueuedEvents, so the call object outlives this release.
    if (record.callObject)
      ReleaseDeliveryLockAnd([&] { record.callObject->Release(); });
    else
      EVT_TRACE(Tools::TraceWarning, "InternalFireEvent", "(" << context << ",IncomingCall) ignore invalid call interface");
  }
}
