/*
 * Runs one user's call routing script on an engine thread and connects it with the script server.
 * Initialize loads the text, starts the thread and waits until the engine is ready; StartScript
 * then wakes it. The server's answers arrive through the Conf methods, and Confirm hands each to
 * the call, user or script object whose request is waiting. A periodic check ends scripts that are
 * too active, and Delete and the destructor wind the host down. engineLock guards the engine
 * pointer, objectLock the objects the script uses, and ended tells the other threads to stop.
 */
#include "Scripting/ScriptHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "Scripting/CalendarAccess.h"
#include "Scripting/Common.h"
#include "Scripting/Script.h"
#include "Scripting/ScriptCall.h"
#include "Scripting/ScriptLoader.h"
#include "Scripting/ScriptManager.h"
#include "Scripting/ScriptSite.h"
#include "Scripting/ScriptUser.h"
#include "VkTCL/SettingNames.h"
#include "cds/ConfigStore.h"
#include "com/HResult.h"
#include "config/CDSManager.h"
#include "vbscript/Engine.h"
#include "vbscript/LibraryObjects.h"
#include "vbscript/com/ComBinding.h"
#include "velklib/Config.h"
#include "velklib/EventLog.h"
#include "velklib/Home.h"
#include "velklib/Ref.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace Scripting {

namespace S = VkTCL::Setting::ScriptHost;

#define HOST_TRACE(level, name, message) VK_TRACE(level, ScriptModule(), this, traceId, name, message)

namespace {

std::string Narrow(const std::wstring& s) { return Tools::WideToUtf8(s); }

// The process-wide settings, read once at the first host's construction.
struct SProcessFlags {
  bool debugScript = false;
  bool breakOnStartup = false;
  bool useSTA = false;
};

// The static is initialised once, even if several threads arrive together, so a changed setting
// takes effect only in a new process. Zero and negative values mean off.
const SProcessFlags& ProcessFlags() {
  static const SProcessFlags flags = [] {
    Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
    SProcessFlags f;
    f.debugScript = options.GetNumValue(S::DebugScript, 0) > 0;
    f.breakOnStartup = options.GetNumValue(S::ScriptBreakOnStartup, 0) > 0;
    f.useSTA = options.GetNumValue(S::UseSTAForScripts, 0) > 0;
    return f;
  }();
  return flags;
}

// The one copy of a script text that hosts share, while any of them lives. A few dozen texts at most
// are looked up (each user may have a script of their own); a text not among them is simply not
// shared.
std::shared_ptr<const std::wstring> ShareScriptText(std::wstring&& text) {
  static std::mutex lock;
  // Allocated and never deleted, so that a host ending late in process exit does not meet a
  // destroyed list. The weak pointers keep no text alive; only the hosts do.
  static auto* texts = new std::vector<std::weak_ptr<const std::wstring>>;
  // Limits the recorded texts, not the hosts. With 64 live texts listed, a 65th is still returned
  // to its host but not recorded, so another host with the same text gets a copy of its own.
  constexpr size_t kLookedUp = 64;
  std::lock_guard<std::mutex> guard(lock);
  // Searching also sweeps out entries whose last host is gone, up to the first match.
  for (auto it = texts->begin(); it != texts->end();) {
    std::shared_ptr<const std::wstring> known = it->lock();
    if (!known) {
      it = texts->erase(it);
      continue;
    }
    if (*known == text) return known;
    ++it;
  }
  // The text is moved only now, since the comparisons above still needed it.
  auto shared = std::make_shared<const std::wstring>(std::move(text));
  if (texts->size() < kLookedUp) texts->push_back(shared);
  return shared;
}

// -1 marks a missing value, so a setting of -1 also yields the default. A setting of 0 is passed
// on as 0, which for the activity limits means that the first action already exceeds them.
int ReadSetting(Tools::SConfig& options, const char* name, int def) {
  const int value = options.GetNumValue(name, -1);
  return value == -1 ? def : value;
}

}  // namespace

bool SScriptHost::DebugScript() { return ProcessFlags().debugScript; }

// Returns a static empty string while no script is loaded, so the reference is valid in that case
// too. Otherwise it refers to the shared text and lasts as long as the host keeps it.
const std::wstring& SScriptHost::ScriptText() const {
  static const std::wstring none;
  return script ? *script : none;
}
bool SScriptHost::ScriptBreakOnStartup() { return ProcessFlags().breakOnStartup; }
bool SScriptHost::UseSTAForScripts() { return ProcessFlags().useSTA; }

// ---- life -------------------------------------------------------------------------------------------------

SScriptHost::SScriptHost(PBXCtl::SScriptServerItf* server, SScriptManager* manager, unsigned long traceId)
    : scriptServer(server), scriptManager(manager), traceId(traceId) {
  // ReleaseScriptServer gives this reference back.
  if (server) server->IncRef(__FILE__, __LINE__);
  ProcessFlags();
  timerActivity.SetNotifier(Tools::SNotifier(new OnCheckScriptActivityTimeout_SNotifier(this)));
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  maxActions = static_cast<unsigned>(ReadSetting(options, S::MaxScriptActionsPerTimeFrame, 200));
  maxTraceActions = static_cast<unsigned>(ReadSetting(options, S::MaxScriptOutputTraceActionsPerTimeFrame, 1000));
  // The setting is in seconds and the timer works in milliseconds: the default of 10 gives 10000.
  // With the other defaults a script may perform 200 actions and 1000 trace outputs in that time.
  // calendarTimeout below stays in seconds.
  timeFrameMs = ReadSetting(options, S::ScriptActionCheckTimeFrame, 10) * 1000;
  calendarTimeout = ReadSetting(options, S::MaxCalendarAccessTimeout, 5);
  HOST_TRACE(Tools::TraceInfo3, "SScriptHost::SScriptHost",
             "() timeframe= " << timeFrameMs << ", no of actions=" << maxActions
                              << ", calendar access timeout (in sec)= " << calendarTimeout
                              << ", UsesSTA=" << UseSTAForScripts());
}

SScriptHost::~SScriptHost() {
  // The order matters: first the flag, then waiting requests are released and the timer is
  // stopped, so that neither keeps the host busy. The engine is closed before the objects are
  // released, because its script may use them until then.
  ended = true;
  syncConfirm.Abort();
  timerActivity.Stop(true);
  CloseEngine();
  std::lock_guard<std::mutex> guard(objectLock);
  // An object still set at this point was not given up earlier, which is worth a warning. The
  // exchange clears the member before Release runs, so nothing can find a pointer to an object
  // being destroyed.
  if (scriptSite) {
    HOST_TRACE(Tools::TraceWarning, "SScriptHost::~SScriptHost", "() valid m_pScriptSite found");
    std::exchange(scriptSite, nullptr)->Release();
  }
  if (scriptObject) {
    HOST_TRACE(Tools::TraceWarning, "SScriptHost::~SScriptHost", "() valid m_pScript found");
    std::exchange(scriptObject, nullptr)->Release();
  }
  if (scriptCall) {
    HOST_TRACE(Tools::TraceWarning, "SScriptHost::~SScriptHost", "() valid m_pScriptCall found");
    std::exchange(scriptCall, nullptr)->Release();
  }
  if (scriptUser) {
    HOST_TRACE(Tools::TraceWarning, "SScriptHost::~SScriptHost", "() valid m_pScriptUser found");
    std::exchange(scriptUser, nullptr)->Release();
  }
  ReleaseScriptServer();
}

// Both Delete and the destructor come here. The atomic exchange hands the pointer to just one of
// them, so the reference is dropped once.
void SScriptHost::ReleaseScriptServer() {
  if (PBXCtl::SScriptServerItf* server = scriptServer.exchange(nullptr)) server->DecRef(__FILE__, __LINE__);
}

// Passes ownership to the host: CloseEngine deletes the engine that is set here.
void SScriptHost::SetEngine(Vbs::SEngine* engine) {
  std::lock_guard<std::mutex> guard(engineLock);
  activeScript = engine;
}

// Works in three steps: read the pointer under the lock, close the engine without it, then clear
// the pointer under the lock again. Without an engine it does nothing, so a repeated call is
// harmless.
void SScriptHost::CloseEngine() {
  Vbs::SEngine* engine = nullptr;
  {
    std::lock_guard<std::mutex> guard(engineLock);
    engine = activeScript;
  }
  if (!engine) return;
  // Not under engineLock: a terminator may create objects, and EndScript may interrupt it.
  engine->Close(kTerminateLimit);
  {
    std::lock_guard<std::mutex> guard(engineLock);
    if (activeScript != engine) return;  // taken by another closer
    // EndScript and CreateEngineObject use the engine only while holding engineLock. Once the
    // pointer is cleared under that lock, neither can still be working with the engine when it is
    // deleted.
    activeScript = nullptr;
  }
  delete engine;
}

// Prepares everything up to the point where the script could run, and returns only when the engine
// thread has reported its state or a step has failed. The script's main part waits for
// StartScript.
PBXCtl::SScriptErr SScriptHost::Initialize(int userId, const std::wstring&) {
  static const char* const kName = "SScriptHost::Initialize";
  if (userId == 0) return PBXCtl::ScriptErr::InvalidArg;
  CDS::SCDSManager* store = CDS::GetCDSManager();
  if (!store) {
    HOST_TRACE(Tools::TraceError, kName, "() no access to the configuration store");
    return PBXCtl::ScriptErr::Failure;
  }
  try {
    SConfigStore::STarvoServer::CMUserEntry user = store->GetUsrID(userId, false);
    userName = user.get_Name();
    // Without a mailbox the member stays empty, and the calendar questions then answer false
    // without asking anyone.
    if (!user.get_IsExchangeMailboxNull()) mailbox = user.get_ExchangeMailbox();
  } catch (const SConfigStore::CMException& e) {
    HOST_TRACE(Tools::TraceError, kName, "() " << Narrow(e.get_Message()));
    return PBXCtl::ScriptErr::Failure;
  }

  PBXCtl::SScriptErr result = PBXCtl::ScriptErr::Success;
  std::unique_ptr<SScriptLoaderItf> loader(SScriptLoader::Create(scriptManager, traceId));
  if (!loader) {
    result = PBXCtl::ScriptErr::OutOfMemory;
  } else if (loader->Initialize() != 0) {
    HOST_TRACE(Tools::TraceError, kName,
               "(" << Narrow(scriptDescription) << ", [" << userId << "] " << Narrow(userName)
                   << ") could initialize script loader.");
    result = PBXCtl::ScriptErr::Failure;
  } else {
    std::wstring text;
    const int loaded = loader->LoadScript(L"callrouting.vbs", userId, text, scriptDescription);
    // Stored and dumped before the result is judged, so the trace folder can show a rejected
    // script as well, provided the loader returned any text.
    script = ShareScriptText(std::move(text));
    DumpScript();
    // Only a script with a valid signature may use CreateObject. An unsigned one still runs, but
    // MayCreateObject refuses it; any other loader result stops the start here.
    if (loaded == SScriptLoaderItf::Success)
      createObjectAllowed = true;
    else if (loaded != SScriptLoaderItf::NoSignatureFound)
      result = PBXCtl::ScriptErr::InvalidScript;
  }
  // The loader has done its work, so it is freed before the wait for the engine.
  loader.reset();
  if (result != PBXCtl::ScriptErr::Success) {
    HOST_TRACE(Tools::TraceError, kName, "(" << Narrow(userName) << ") failed, error " << GetScriptErrName(result));
    return result;
  }
  HOST_TRACE(Tools::TraceInfo3, kName, "() loaded " << Narrow(scriptDescription));

  auto* thread = new (std::nothrow) ScriptEngineThread(this);
  // Without a running thread nobody would signal syncEngineReady, so this path must return before
  // the wait below. Deleting a null pointer is allowed and covers the failed allocation.
  if (!thread || !thread->Start()) {
    delete thread;
    HOST_TRACE(Tools::TraceError, kName,
               "(" << Narrow(userName) << ") failed, error " << Com::GetErrorText(E_OUTOFMEMORY));
    return PBXCtl::ScriptErr::Failure;
  }
  // engineResult is meaningful only after this wait. It holds an HRESULT, in which negative values
  // are failures.
  syncEngineReady.Wait();
  if (engineResult.load() < 0) {
    HOST_TRACE(Tools::TraceError, kName,
               "(" << Narrow(userName) << ") failed, error " << Com::GetErrorText(engineResult.load()));
    return PBXCtl::ScriptErr::Failure;
  }
  return PBXCtl::ScriptErr::Success;
}

// At the highest trace level the loaded script (its includes expanded) is kept for a look, in the
// trace folder: the script may hold numbers and PINs, so no other user may read it.
void SScriptHost::DumpScript() {
  if (Tools::TraceGetModuleLevel(ScriptModule()) < 10 || ScriptText().empty()) return;
  const std::string folder = Tools::Plat::TraceFolder();
  if (!Tools::Plat::MakePrivateFolders(folder)) return;
  // mkstemp replaces the six X characters in place with a unique ending, so it needs the string's
  // writable buffer.
  std::string name = folder + "/scrXXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  const std::string text = Narrow(ScriptText());
  // The path is traced only if every byte was written.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (written) HOST_TRACE(Tools::TraceInfo3, "SScriptHost::Initialize", "() script written to " << name);
}

// Does not run the script itself but wakes the engine thread that Initialize started. Success
// therefore says nothing about how the script fares.
PBXCtl::SScriptErr SScriptHost::StartScript() {
  syncStart.Signal();
  return PBXCtl::ScriptErr::Success;
}

PBXCtl::SScriptErr SScriptHost::Reserved() { return PBXCtl::ScriptErr::NotImplemented; }

// Ends the host's service without waiting for the script. With detach set, the script's objects
// lose their server pointer first, under objectLock, so that no confirmation is being delivered to
// them at that moment.
void SScriptHost::Delete(bool detach) {
  static const char* const kName = "SScriptHost::Delete";
  detached = detach;
  if (detach) {
    std::lock_guard<std::mutex> guard(objectLock);
    if (scriptCall) scriptCall->SetScriptServer(nullptr);
    if (scriptUser) scriptUser->SetScriptServer(nullptr);
    if (scriptObject) scriptObject->SetScriptServer(nullptr);
  }
  // Marked ended before the engine thread is woken: a host deleted before its start must not run main.
  ended = true;
  syncStart.Signal();
  // A running script may still need the server, so the host keeps its reference for now; the
  // destructor drops it at the latest. If the engine is not running, the reference can go at once.
  if (engineRunning.load()) {
    HOST_TRACE(Tools::TraceInfo, kName, "() script running, delay deletion, confCnt= " << syncConfirm.Confirmations());
    return;
  }
  HOST_TRACE(Tools::TraceInfo, kName, "() script finished, remove SScriptSrvItf ref, confCnt= " << syncConfirm.Confirmations());
  ReleaseScriptServer();
}

void SScriptHost::EndScript() {
  {
    // Held during Interrupt, so that CloseEngine cannot delete the engine in the middle of the
    // call.
    std::lock_guard<std::mutex> guard(engineLock);
    if (activeScript) {
      try {
        // The site knows this code and does not report it as an error of the script.
        activeScript->Interrupt(static_cast<int32_t>(0x800AC0DEu));
      } catch (...) {
        HOST_TRACE(Tools::TraceError, "SScriptHost::EndScript", "() failed, unknown exception");
        engineResult = E_FAIL;
      }
    }
  }
  // A request still waiting would keep the ending script for good: it ends with its failure value.
  syncConfirm.Abort();
}

void SScriptHost::Break() {
  std::lock_guard<std::mutex> guard(objectLock);
  if (scriptSite) scriptSite->CauseBreak();
}

// traceOutputs covers the current time frame and is reset by the activity check, while the total
// keeps growing.
void SScriptHost::CountTraceOutput() {
  ++traceOutputs;
  ++traceOutputsTotal;
}

void SScriptHost::GetSourceLine(std::wstring& text, uint32_t line) const {
  if (line == 0 || !script) return;
  size_t at = 0;
  for (uint32_t passed = 1; passed < line; ++passed) {
    at = script->find(L'\n', at);
    if (at == std::wstring::npos) return;
    ++at;
  }
  if (at >= script->size()) return;
  const size_t end = script->find(L'\n', at);
  text = script->substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
}

// ---- the activity check ---------------------------------------------------------------------------------

void SScriptHost::OnCheckScriptActivityTimeout() {
  // The timer may hold a reference to the host, and timerHoldsHost ensures that it is dropped only
  // once. DecRef may destroy the host, so the method returns right after it without touching a
  // member.
  if (ended.load()) {
    if (timerHoldsHost.exchange(false)) DecRef(__FILE__, __LINE__);
    return;
  }
  const unsigned actions = syncConfirm.TakeActionCount();
  const unsigned traces = traceOutputs.load();
  // Reaching a limit is still allowed: with the default, 200 actions pass and 201 end the script.
  // Either limit alone is enough.
  if (actions > maxActions || traces > maxTraceActions) {
    std::wstring name;
    if (PBXCtl::SScriptServerItf* server = ScriptServer()) name = server->GetScriptInfo().userName;
    HOST_TRACE(Tools::TraceError, "SScriptHost::OnCheckScriptActivityTimeout",
               "(" << Narrow(name) << ") script activity (last number of actions= " << actions
                   << ", last number of trace output= " << traces << ") exceeds limit -> force script to shutdown!");
    ReportEvent(Event::ScriptActivity, Tools::EventLogWarningType, {name});
    // Ending the script also releases a request that still waits. The counter is reset before
    // DecRef because the host may be gone afterwards.
    EndScript();
    traceOutputs = 0;
    if (timerHoldsHost.exchange(false)) DecRef(__FILE__, __LINE__);
    return;
  }
  traceOutputs = 0;
  // Only a script within its limits gets here, so the timer is not set again for one that has
  // ended or was just stopped.
  timerActivity = timeFrameMs;
}

// ---- object creation ------------------------------------------------------------------------------------

bool SScriptHost::MayCreateObject(const std::wstring& progId, const char* traceName) {
  // Read at each call, unlike the process flags, so a change applies to scripts already running.
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  if (options.GetNumValue(S::EnableCreateObject, VkTCL::Setting::Default::EnableCreateObject) == 0) {
    VK_TRACE(Tools::TraceInfo, ScriptApiModule(), this, traceId, traceName,
             "() CreateObject not enabled, returning " << Com::FormatHResult(DISP_E_MEMBERNOTFOUND) << " "
                                                         << Com::GetErrorText(DISP_E_MEMBERNOTFOUND));
    return false;
  }
  if (!createObjectAllowed) {
    VK_TRACE(Tools::TraceInfo, ScriptApiModule(), this, traceId, traceName,
             "() CreateObject not allowed, returning " << Com::FormatHResult(DISP_E_MEMBERNOTFOUND) << " "
                                                         << Com::GetErrorText(DISP_E_MEMBERNOTFOUND));
    // Only this refusal goes to the event log, with script and requested object, because here the
    // script's own state is the cause. Creation switched off by the setting is merely traced.
    ReportEvent(Event::CreateObjectRefused, Tools::EventLogWarningType, {scriptDescription, progId});
    return false;
  }
  return true;
}

// Creates an object of the script library within the running engine and wraps it for COM. The
// result is empty if there is no engine, the name is unknown to the library or the conversion
// fails. engineLock is held throughout, because the engine's context must not be deleted
// meanwhile.
Com::SComPtr<IDispatch> SScriptHost::CreateEngineObject(const std::wstring& progId) {
  Com::SComPtr<IDispatch> out;
  std::lock_guard<std::mutex> guard(engineLock);
  if (!activeScript) return out;
  Vbs::SObjectRef object = Vbs::CreateLibraryObject(progId, activeScript->Context());
  if (!object) return out;
  Com::SComVariant value;
  // An exception from the conversion becomes an empty result, so callers need to check only that.
  try {
    Vbs::ToComVariant(Vbs::SVariant::Object(object), value, activeScript->Context());
  } catch (...) {
    return out;
  }
  if (value.vt == VT_DISPATCH && value.pdispVal) out = value.pdispVal;
  return out;
}

// ---- calendar questions -------------------------------------------------------------------------------

SScriptHost::QueryIsOutlookBusy_SNotifierRef::QueryIsOutlookBusy_SNotifierRef(SScriptHost* host)
    : Tools::SNotifierFunction(host) {
  // Taken on the asking thread before the work is queued and returned in the destructor. The host
  // thus outlives a query that is still running after the asker's wait timed out.
  host->IncRef(__FILE__, __LINE__);
}
SScriptHost::QueryIsOutlookBusy_SNotifierRef::~QueryIsOutlookBusy_SNotifierRef() {
  static_cast<SScriptHost*>(target)->DecRef(__FILE__, __LINE__);
}
void SScriptHost::QueryIsOutlookBusy_SNotifierRef::Notify(int first, int second) {
  static_cast<SScriptHost*>(target)->QueryIsOutlookBusy(first, second);
}

SScriptHost::QueryIsOutOfOffice_SNotifierRef::QueryIsOutOfOffice_SNotifierRef(SScriptHost* host)
    : Tools::SNotifierFunction(host) {
  // The same lifetime rule applies as for the busy query.
  host->IncRef(__FILE__, __LINE__);
}
SScriptHost::QueryIsOutOfOffice_SNotifierRef::~QueryIsOutOfOffice_SNotifierRef() {
  static_cast<SScriptHost*>(target)->DecRef(__FILE__, __LINE__);
}
void SScriptHost::QueryIsOutOfOffice_SNotifierRef::Notify(int first, int second) {
  static_cast<SScriptHost*>(target)->QueryIsOutOfOffice(first, second);
}

// Each question has its own cached answer, and the flag must name the question that belongs to it.
bool SScriptHost::IsOutlookBusy() { return CalendarQuestion(isOutlookBusy, true); }
bool SScriptHost::IsOutOfOffice() { return CalendarQuestion(isOutOfOffice, false); }

// The cached value is -1 while unknown, then 0 or 1, so a host normally queries the calendar once
// per question and reuses the answer. The query runs on a pool thread so that the script waits no
// longer than calendarTimeout.
bool SScriptHost::CalendarQuestion(std::atomic<int>& cached, bool outlookBusy) {
  const char* const name = outlookBusy ? "SScriptHost::IsOutlookBusy" : "SScriptHost::IsOutOfOffice";
  if (mailbox.empty()) {
    HOST_TRACE(Tools::TraceInfo3, name, "() no mailbox set -> return 'false'!");
    return false;
  }
  if (cached.load() == -1) {
    HOST_TRACE(Tools::TraceInfo3, name, "() queue request for " << Narrow(mailbox));
    // Held while the question waits: the query's own notifier holds the host on the pool's thread.
    Tools::SRef<SScriptHost> self(this, VK_HERE);
    Tools::SNotifierFunction* query = outlookBusy
                                          ? static_cast<Tools::SNotifierFunction*>(new QueryIsOutlookBusy_SNotifierRef(this))
                                          : new QueryIsOutOfOffice_SNotifierRef(this);
    threadPool.QueueWorkItem(Tools::SNotifier(query), nullptr, 2);
    // On a timeout the script gets false, but the query is not cancelled. If its answer arrives
    // later, it is still cached and serves the next question.
    if (!syncCalendar.Wait(Tools::STimeInterval(0, calendarTimeout))) {
      std::wstring user;
      if (PBXCtl::SScriptServerItf* server = ScriptServer()) user = server->GetScriptInfo().userName;
      HOST_TRACE(Tools::TraceError, name,
                 "(" << Narrow(user) << ") timeout during '" << (outlookBusy ? "IsOutlookBusy" : "IsOutOfOffice")
                     << "' query!");
      ReportEvent(Event::CalendarTimeout, Tools::EventLogWarningType, {user});
      self.Reset(VK_HERE);
      return false;
    }
    self.Reset(VK_HERE);
  } else {
    HOST_TRACE(Tools::TraceInfo3, name, "() for " << Narrow(mailbox) << ", result: " << (cached.load() == 1 ? 1 : 0));
  }
  // Only 1 means yes; 0 and a value that is still -1 both give false.
  return cached.load() == 1;
}

void SScriptHost::QueryIsOutlookBusy(int, int) { CalendarQuery(isOutlookBusy, true); }
void SScriptHost::QueryIsOutOfOffice(int, int) { CalendarQuery(isOutOfOffice, false); }

// The pool thread's half of CalendarQuestion. A missing component, a failed call and any answer
// other than 1 all end as 0, which is cached like a real answer.
void SScriptHost::CalendarQuery(std::atomic<int>& cached, bool outlookBusy) {
  const char* const name = outlookBusy ? "SScriptHost::QueryIsOutlookBusy" : "SScriptHost::QueryIsOutOfOffice";
  int32_t answer = 0;
  Com::SComPtr<ITarvoCalendarAccess> component;
  if (scriptManager) component = scriptManager->GetCalendarComponent();
  if (component) {
    HOST_TRACE(Tools::TraceInfo3, name, "() query calendar server for " << Narrow(mailbox));
    Start();
    Com::SBstr box(mailbox);
    const HRESULT hr = outlookBusy ? component->GetBusyState(box.Get(), &answer)
                                   : component->GetOutOfOfficeState(box.Get(), &answer);
    if (FAILED(hr)) answer = 0;
    const double seconds = Elapsed();
    HOST_TRACE(Tools::TraceInfo3, name, "() done, time " << seconds << "s, result " << (answer == 1 ? 1 : 0));
  }
  // The answer must be stored before the signal, because the woken thread reads it at once. The
  // signal is also given when no component was found, or the script would wait for the full
  // timeout.
  cached = answer == 1 ? 1 : 0;
  syncCalendar.Signal();
}

// ---- confirmations ------------------------------------------------------------------------------------------

template <class Object, class Deliver>
PBXCtl::SScriptErr SScriptHost::Confirm(Object* SScriptHost::*object, const char* name, Deliver deliver) {
  // Held until the answer is delivered, so that Delete cannot detach the object and the destructor
  // cannot release it halfway through.
  std::lock_guard<std::mutex> guard(objectLock);
  // Callers pass a pointer to the member rather than its value, so the object is read only here,
  // under the lock.
  Object* target = this->*object;
  if (!target) {
    HOST_TRACE(Tools::TraceInfo3, name, "() script object not there");
    return PBXCtl::ScriptErr::Failure;
  }
  // A confirmation that no request waits for would release the script's next request before its
  // own answer came.
  if (!syncConfirm.TakeConfirmation()) {
    HOST_TRACE(Tools::TraceWarning, name, "() no request waits for this confirmation, dropped");
    return PBXCtl::ScriptErr::Failure;
  }
  // Runs synchronously, which lets the callers' lambdas capture their parameters by reference.
  deliver(*target);
  return PBXCtl::ScriptErr::Success;
}

// Defines a whole method from its name, its parenthesised parameter list and one statement. The
// parentheses keep commas between parameters from splitting the macro argument. Body must address
// the target as c; for example, CallHoldConf with (int result) becomes a method that runs
// c.SetResult(result) through Confirm and is traced under its own name.
#define CALL_CONF(Operation, Parameters, Body)                                                      \
  PBXCtl::SScriptErr SScriptHost::Operation Parameters {                                            \
    return Confirm(&SScriptHost::scriptCall, "SScriptHost::" #Operation, [&](SPBXScriptCall& c) { Body; }); \
  }
// The same pattern for the user object, which Body addresses as u.
#define USER_CONF(Operation, Parameters, Body)                                                      \
  PBXCtl::SScriptErr SScriptHost::Operation Parameters {                                            \
    return Confirm(&SScriptHost::scriptUser, "SScriptHost::" #Operation, [&](SPBXScriptUser& u) { Body; }); \
  }
// The same pattern for the script object, which Body addresses as s.
#define SCRIPT_CONF(Operation, Parameters, Body)                                                      \
  PBXCtl::SScriptErr SScriptHost::Operation Parameters {                                              \
    return Confirm(&SScriptHost::scriptObject, "SScriptHost::" #Operation, [&](SPBXScript& s) { Body; }); \
  }

// Written out, this shows what the macros generate.
PBXCtl::SScriptErr SScriptHost::CallResultConf(int result) {
  return Confirm(&SScriptHost::scriptCall, "SScriptHost::CallResultConf", [&](SPBXScriptCall& c) { c.SetResult(result); });
}

// In the list that follows, each confirmation must use the setter that matches the request it
// answers. Those without a value only report that the request is done. All return Failure if the
// object is gone or no request is waiting.
CALL_CONF(CallTerminateConf, (int result), c.SetResult(result))
CALL_CONF(CallDisconnectConf, (int result), c.SetResult(result))
CALL_CONF(CallWaitForDiscConf, (int result), c.SetResult(result))
CALL_CONF(CallConnectToConf, (const std::wstring& digit, int result), c.SetResultAndDigits(digit, result))
CALL_CONF(CallPlayMessageConf, (int result), c.SetResult(result))
CALL_CONF(CallRecMessageConf, (const std::wstring& digits, int result), c.SetResultAndDigits(digits, result))
CALL_CONF(CallSendEMailConf, (int result), c.SetResult(result))
CALL_CONF(GetDtmfInputConf, (const std::wstring& digits, int result), c.SetResultAndDigits(digits, result))
CALL_CONF(CallHoldConf, (int result), c.SetResult(result))
CALL_CONF(CallActivateConf, (int result), c.SetResult(result))
CALL_CONF(CallIsOnHoldConf, (int onHold), c.SetIsOnHold(onHold))
CALL_CONF(GetCallingNumConf, (const std::wstring& number), c.SetCallingPartyNumber(number))
CALL_CONF(GetCallingNameConf, (const std::wstring& name), c.SetCallingPartyName(name))
CALL_CONF(SetCallingNumConf, (), c.ConfirmSet())
CALL_CONF(SetPostDialingDigitsConf, (), c.ConfirmSet())
CALL_CONF(SetCallingNameConf, (), c.ConfirmSet())
CALL_CONF(SetCLIModeConf, (), c.ConfirmSet())
CALL_CONF(CallGetCalledNumConf, (const std::wstring& number), c.SetCalledPartyNumber(number))
CALL_CONF(CallIsInternalConf, (int internal), c.SetIsInternal(internal))
CALL_CONF(CallGLastRecMsgConf, (const std::wstring& file), c.SetLastRecordedMessage(file))
CALL_CONF(CallGLastRecMsgLenConf, (int length), c.SetLastRecordedMessageLength(length))
CALL_CONF(GetCallIdConf, (int callId), c.SetCallId(callId))
CALL_CONF(CallGetConnNumConf, (const std::wstring& number), c.SetConnectedNumber(number))
CALL_CONF(CallGetConnNameConf, (const std::wstring& name), c.SetConnectedName(name))
CALL_CONF(CallGetPCEConf, (const PBXCtl::SPhoneCallInfo& entry), c.SetPhoneCallInfo(entry))
CALL_CONF(CallSetPCEConf, (), c.ConfirmSet())
CALL_CONF(CallDelPCEConf, (int result), c.SetResult(result))
CALL_CONF(CallIsOrigDiscConf, (int disconnected), c.SetIsOriginatorDisconnected(disconnected))
CALL_CONF(CallGetDialedNumConf, (const std::wstring& number), c.SetDialedNumber(number))
CALL_CONF(CallPostDialDigitsConf, (const std::wstring& digits), c.SetPostDialingDigits(digits))
CALL_CONF(CallGetDeflAdrConf, (const std::wstring& address), c.SetDeflectionAddress(address))
CALL_CONF(CallGetCallingDTConf, (const std::wstring& type), c.SetCallingDeviceType(type))
CALL_CONF(CallGetCallTypeConf, (const std::wstring& type), c.SetCallType(type))
CALL_CONF(CallSetCallTypeConf, (int value), c.ConfirmSetCallType(value))
CALL_CONF(CallGetCallingDNConf, (const std::wstring& name), c.SetCallingDeviceName(name))

SCRIPT_CONF(GetPrevScriptsConf, (const std::vector<PBXCtl::SScriptInfo>& scripts), s.GetPrevScriptsConf(scripts))
SCRIPT_CONF(GetUNByVanityNumConf, (const std::vector<int>& userIds), s.SetUserIds(userIds))
SCRIPT_CONF(IsUserOrGrpBusyConf, (int busy), s.SetBusyState(busy))
SCRIPT_CONF(SendEmailExConf, (int result), s.SetSendEMailResult(result))
SCRIPT_CONF(CompareNumConf, (int match), s.SetCompareResult(match))

USER_CONF(UserIsLoggedInConf, (bool on), u.SetBoolResult(on))
USER_CONF(UserIsBusyConf, (bool on), u.SetBoolResult(on))
USER_CONF(UncondRedirConf, (bool on), u.SetBoolResult(on))
USER_CONF(UncondRedirNumConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(BusyRedirConf, (bool on), u.SetBoolResult(on))
USER_CONF(BusyRedirNumConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(DelayedRedirectConf, (bool on), u.SetBoolResult(on))
USER_CONF(DelayedRedirNumConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(DelayedRedirTOConf, (int value), u.SetIntResult(value))
USER_CONF(VMailWelcomeMsgConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(VMailRecordingConf, (bool on), u.SetBoolResult(on))
USER_CONF(VoicemailRecTOConf, (int value), u.SetIntResult(value))
USER_CONF(VMailEMailAddrConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(NumOfNewVMailsConf, (int value), u.SetIntResult(value))
USER_CONF(UserPinConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(UserDataFolderConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(SetUncondRedirConf, (bool done), u.SetBoolResult(done))
USER_CONF(SetUncRedirNumConf, (bool done), u.SetBoolResult(done))
USER_CONF(SetBusyRedirConf, (bool done), u.SetBoolResult(done))
USER_CONF(SetBusyRedirNumConf, (bool done), u.SetBoolResult(done))
USER_CONF(SetDelayedRedirConf, (bool done), u.SetBoolResult(done))
USER_CONF(SetDelayedRedirNumConf, (bool done), u.SetBoolResult(done))
USER_CONF(SetDelayedRedTOConf, (bool done), u.SetBoolResult(done))
USER_CONF(SetVMailWelcMsgConf, (bool done), u.SetBoolResult(done))
USER_CONF(SetVMailRecConf, (bool done), u.SetBoolResult(done))
USER_CONF(SetVMailRecTOConf, (bool done), u.SetBoolResult(done))
USER_CONF(SetVMailEMailConf, (bool done), u.SetBoolResult(done))
USER_CONF(SetNumOfNewVMailsConf, (bool done), u.SetBoolResult(done))
USER_CONF(SetUserSetPinConf, (bool done), u.SetBoolResult(done))
USER_CONF(IsConfUserConf, (bool on), u.SetBoolResult(on))
USER_CONF(UserGetUsrIDConf, (int value), u.SetIntResult(value))
USER_CONF(UserGetNameConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(UserGetUTCBiasConf, (int value), u.SetIntResult(value))
USER_CONF(UserGetRIEnabledConf, (bool on), u.SetBoolResult(on))
USER_CONF(UserSetRIEnabledConf, (bool done), u.SetBoolResult(done))
USER_CONF(UserGetRIServernameConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(UserSetRIServernameConf, (bool done), u.SetBoolResult(done))
USER_CONF(UserGetRIUsernameConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(UserSetRIUsernameConf, (bool done), u.SetBoolResult(done))
USER_CONF(UserGetRIPasswordConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(UserSetRIPasswordConf, (bool done), u.SetBoolResult(done))
USER_CONF(UserGetRIFolderConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(UserSetRIFolderConf, (bool done), u.SetBoolResult(done))
USER_CONF(UserGetRIUseSSLConf, (bool on), u.SetBoolResult(on))
USER_CONF(UserSetRIUseSSLConf, (bool done), u.SetBoolResult(done))
USER_CONF(UserGetRIUsePINConf, (bool on), u.SetBoolResult(on))
USER_CONF(UserSetRIUsePINConf, (bool done), u.SetBoolResult(done))
USER_CONF(UserGetRIPINConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(UserSetRIPINConf, (bool done), u.SetBoolResult(done))
USER_CONF(UserGetRIUseFromAddrConf, (bool on), u.SetBoolResult(on))
USER_CONF(UserSetRIUseFromAddrConf, (bool done), u.SetBoolResult(done))
USER_CONF(UserGetEnablePCallConf, (bool on), u.SetBoolResult(on))
USER_CONF(UserSetEnablePCallConf, (bool done), u.SetBoolResult(done))
USER_CONF(UserGetPCallNumbersConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(UserSetPCallNumbersConf, (bool done), u.SetBoolResult(done))
USER_CONF(UserGetMobilePhoneNumberConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(UserSetMobilePhoneNumberConf, (bool done), u.SetBoolResult(done))
USER_CONF(UserGetEnableMobileExtensionsConf, (bool on), u.SetBoolResult(on))
USER_CONF(UserSetEnableMobileExtensionsConf, (bool done), u.SetBoolResult(done))
USER_CONF(UserGetMobileIdentificationNumbersConf, (const std::wstring& text), u.SetTextResult(text))
USER_CONF(UserSetMobileIdentificationNumbersConf, (bool done), u.SetBoolResult(done))
USER_CONF(UploadFileConf, (PBXCtl::SScriptErr code), u.SetBoolResult(code == PBXCtl::ScriptErr::Success))

PBXCtl::SScriptErr SScriptHost::IsMatchingSitConf(int) { return PBXCtl::ScriptErr::NotImplemented; }

// Needs the script server and returns Failure once the host has released it; number is then
// unchanged.
PBXCtl::SScriptErr SScriptHost::ConvertToCanonical(std::wstring& number) {
  PBXCtl::SScriptServerItf* server = ScriptServer();
  return server ? server->ConvertToCanonical(number) : PBXCtl::ScriptErr::Failure;
}

// Success means only that a server was there to ask; the outcome of its DataFolder call is not
// passed on.
PBXCtl::SScriptErr SScriptHost::DataFolder(std::wstring& folder) {
  PBXCtl::SScriptServerItf* server = ScriptServer();
  if (!server) return PBXCtl::ScriptErr::Failure;
  server->DataFolder(folder);
  return PBXCtl::ScriptErr::Success;
}

}  // namespace Scripting
