// The engine thread of a script host: the objects, the site and the engine are made here, the
// script is parsed, waits for its start, runs its main and is torn down, all on this thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "PBXControl/script/ScriptManagerItf.h"
#include "Scripting/Common.h"
#include "Scripting/Script.h"
#include "Scripting/ScriptCall.h"
#include "Scripting/ScriptHost.h"
#include "Scripting/ScriptSite.h"
#include "Scripting/ScriptUser.h"
#include "Scripting/TypeLib.h"
#include "VkTCL/PerfObjects.h"
#include "com/ClassTable.h"
#include "com/ComError.h"
#include "vbscript/Engine.h"
#include "vbscript/com/ComBinding.h"
#include "velklib/Admission.h"
#include "velklib/Config.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace Scripting {

namespace {

#define THREAD_TRACE(level, name, message) \
  VK_TRACE(level, ScriptModule(), this, reinterpret_cast<uintptr_t>(connection), name, message)

// Performance-counter positions of the server's global set.
constexpr int kScriptsRunning = 11;
constexpr int kScriptsStarted = 12;

void AddToCounter(int position, int32_t delta) {
  if (std::atomic<uint32_t>* counter = VkGk::GlobalPerfCounter(position))
    counter->fetch_add(static_cast<uint32_t>(delta));
}

// The code of the error a script without `main` ends with (no such name).
constexpr HRESULT kNoMain = DISP_E_UNKNOWNNAME;

template <class T>
void ReleaseInto(std::mutex& lock, T*& slot) {
  T* object = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    object = std::exchange(slot, nullptr);
  }
  if (object) object->Release();
}

// The engine threads: a run goes to an idle one, or to a new one made for it when none is idle; a
// thread that has waited kIdleLimit for a run ends. Every queued run is matched by a waiting thread,
// and a run that no thread waits for is never queued: the thread made for it takes it directly, so a
// run whose thread cannot be made fails its Start with nobody else having seen it.
//
// There are never more than "MaxScriptEngineThreads" (250 by default) busy: a run beyond them fails its
// Start, and the server's door refuses new calls while every one is busy.
//
// A thread is made, and a waiting one woken, outside the pool's lock: the caller of Start holds its
// call's lock meanwhile, and a creation waits until the new thread has run. So that calls seldom make
// threads at all, a thread whose run has ended makes a spare when fewer than kSpares would wait.
class EngineThreads {
public:
  static EngineThreads& The() {
    static EngineThreads* threads = new EngineThreads;  // outlives every static object
    return *threads;
  }

  bool Start(SScriptHost::ScriptEngineThread* run) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (Busy() < bound && waiting > runs.size()) {
        runs.push_back(run);
        run = nullptr;
      } else if (Busy() >= bound || alive >= bound) {
        const uint64_t count = ++refused;
        if ((count & (count - 1)) == 0)  // the 1st, 2nd, 4th ...
          VK_TRACE(Tools::TraceWarning, ScriptModule(), this, 0, "EngineThreads::Start",
                   "() All " << bound << " script engine threads busy (MaxScriptEngineThreads): script not started ("
                             << count << " so far)");
        return false;
      } else {
        ++alive;
      }
      Report();
    }
    if (!run) {
      wake.notify_one();
      return true;
    }
    return Make(run, false);
  }

  void SetBound(int value) {
    std::lock_guard<std::mutex> g(lock);
    bound = value > 0 ? static_cast<size_t>(value) : kDefaultBound;
    Report();
  }

private:
  static constexpr std::chrono::seconds kIdleLimit{2};
  static constexpr size_t kDefaultBound = 250;
  static constexpr size_t kSpares = 8;

  EngineThreads() {
    Tools::SConfig options(4);
    SetBound(options.GetNumValue("MaxScriptEngineThreads", static_cast<int>(kDefaultBound)));
  }

  class Worker : public Tools::SThread {
  public:
    Worker(EngineThreads& threads, SScriptHost::ScriptEngineThread* first, bool spare)
        : Tools::SThread(0, Tools::SThread::DeleteWhenEnded, Tools::SThread::PriorityBelowNormal),
          threads(threads), first(first), spare(spare) {}
    ~Worker() override { threads.Forget(this); }
    void Main() override {
      SScriptHost::ScriptEngineThread* run = first;
      if (run) run->Main();
      bool fresh = spare;
      while ((run = threads.Next(run, fresh)) != nullptr) {
        fresh = false;
        run->Main();
      }
    }

  private:
    EngineThreads& threads;
    SScriptHost::ScriptEngineThread* const first;
    const bool spare;
  };

  // Under `lock`: the threads that run a script or have one to take (a lowered bound leaves the idle
  // threads beyond it until they end).
  size_t Busy() const { return alive - (waiting > runs.size() ? waiting - runs.size() : 0); }
  // Under `lock`: tells the server's door how many engines are busy.
  void Report() { Tools::SAdmission::SetScriptEngines(static_cast<int>(Busy()), static_cast<int>(bound)); }

  // A worker being deleted: the process deletes an ended thread some time after its end.
  void Forget(Worker* worker) {
    std::lock_guard<std::mutex> g(lock);
    workers.erase(worker);
  }

  // A thread that begins with `first` (a spare when null), already counted in `alive`; false when
  // none could be made.
  bool Make(SScriptHost::ScriptEngineThread* first, bool spare) {
    auto* thread = new (std::nothrow) Worker(*this, first, spare);
    if (thread && thread->HasThread()) {
      {
        std::lock_guard<std::mutex> g(lock);
        workers.insert(thread);
      }
      thread->Resume();
      return true;
    }
    if (thread) {
      thread->SetAutoDelete(Tools::SThread::OwnerDeletes);
      delete thread;
    }
    std::lock_guard<std::mutex> g(lock);
    --alive;
    Report();
    return false;
  }

  // Deletes the run that ended, then waits for the next one: null once the thread has waited long
  // enough (it is then no longer counted). A spare is made first, when needed and allowed: a thread
  // counted as waiting takes a queued run at once. The thread counts as waiting before the ended run
  // lets its host go. `spare`: the first call of a spare, which no longer counts as being made.
  SScriptHost::ScriptEngineThread* Next(SScriptHost::ScriptEngineThread* ended, bool spare) {
    std::unique_lock<std::mutex> g(lock);
    if (spare) --making;
    if (ended && waiting + making + 1 < runs.size() + kSpares && alive < bound) {
      ++making;
      ++alive;
      g.unlock();
      const bool made = Make(nullptr, true);
      g.lock();
      if (!made) --making;
    }
    ++waiting;
    Report();
    if (ended) {
      g.unlock();
      delete ended;
      g.lock();
    }
    const bool got = wake.wait_for(g, kIdleLimit, [this] { return !runs.empty(); });
    --waiting;
    if (!got) {
      --alive;
      Report();
      return nullptr;
    }
    SScriptHost::ScriptEngineThread* run = runs.front();
    runs.pop_front();
    Report();
    return run;
  }

  std::mutex lock;
  std::condition_variable wake;
  std::deque<SScriptHost::ScriptEngineThread*> runs;
  size_t waiting = 0;  // threads in Next, each taking at most one queued run
  size_t making = 0;   // spares being made, not yet in Next
  size_t alive = 0;    // threads made and not ended (at most `bound`)
  size_t bound = kDefaultBound;
  uint64_t refused = 0;
  // The threads made and not yet deleted. When the process ends, a thread just made may not have run
  // yet, and one that has ended may still wait for the process's housekeeping to delete it: the pool
  // still knows both then, and the leak check finds them in use rather than lost.
  std::unordered_set<Worker*> workers;
};

}  // namespace

bool SScriptHost::ScriptEngineThread::Start() {
  return EngineThreads::The().Start(this);
}

void SScriptHost::SetEngineThreadBound(int bound) { EngineThreads::The().SetBound(bound); }

SScriptHost::ScriptEngineThread::ScriptEngineThread(SScriptHost* host) : host(host) {
  if (host) {
    connection = reinterpret_cast<void*>(static_cast<uintptr_t>(host->TraceId()));
    host->IncRef(__FILE__, __LINE__);
    THREAD_TRACE(Tools::TraceInfo3, "SScriptHost::ScriptEngineThread::ScriptEngineThread", "(" << host << ")");
  } else {
    THREAD_TRACE(Tools::TraceError, "SScriptHost::ScriptEngineThread::ScriptEngineThread",
                 "(" << host << ") invalid script host!");
  }
}

SScriptHost::ScriptEngineThread::~ScriptEngineThread() {
  if (host) host->DecRef(__FILE__, __LINE__);
  THREAD_TRACE(Tools::TraceInfo3, "SScriptHost::ScriptEngineThread::~ScriptEngineThread", "()");
}

void SScriptHost::ScriptEngineThread::Main() {
  static const char* const kName = "SScriptHost::ScriptEngineThread::Main";
  if (!host) return;
  host->engineRunning = true;
  PBXCtl::SetScriptEngineThread();
  host->engineResult = 0;
  THREAD_TRACE(Tools::TraceInfo3, kName, "() start script engine");

  bool parsed = false, comInitialised = false, reported = false;
  try {
    Run(parsed, comInitialised, reported);
  } catch (const Com::SComError& e) {
    THREAD_TRACE(Tools::TraceError, kName, "() failed, error" << e.ErrorMessage());
    host->engineResult = e.Error();
  } catch (const std::exception& e) {
    THREAD_TRACE(Tools::TraceError, kName, "() failed, unknown exception (" << e.what() << ")");
    host->engineResult = E_FAIL;
  } catch (...) {
    THREAD_TRACE(Tools::TraceError, kName, "() failed, unknown exception");
    host->engineResult = E_FAIL;
  }

  // A script that started but did not come to its end must still end its call (as routing failed):
  // silence would leave the caller waiting.
  if (!reported && parsed && !host->IsEnded()) {
    if (PBXCtl::SScriptServerItf* server = host->ScriptServer()) {
      PBXCtl::SScriptErrorInfo error;
      error.code = static_cast<uint32_t>(host->engineResult.load());
      error.source = L"TarvoSrv";
      error.description = L"the script's main could not be run";
      server->SetScriptError(error);
      server->OnScriptFinished(host);
      reported = true;
    }
  }
  AddToCounter(kScriptsRunning, -1);
  if (!parsed) host->syncEngineReady.Signal();
  if (host->engineResult.load() < 0 || reported) {
    host->CloseEngine();
    ReleaseInto(host->objectLock, host->scriptSite);
    ReleaseInto(host->objectLock, host->scriptObject);
    ReleaseInto(host->objectLock, host->scriptUser);
    ReleaseInto(host->objectLock, host->scriptCall);
  }
  if (comInitialised) CoUninitialize();
  host->timerActivity.Stop(true);
  if (host->timerHoldsHost.exchange(false)) host->DecRef(__FILE__, __LINE__);
  // Deleted while it ran: the host's hold on the script server ends with the thread (after the
  // activity check, which asks the server for the script's name, can no longer run).
  // Not running before the check: a Delete in between then releases the server itself (releasing twice is harmless).
  host->engineRunning = false;
  if (host->IsEnded()) host->ReleaseScriptServer();
  THREAD_TRACE(Tools::TraceInfo3, kName, "() stopped script engine");
}

void SScriptHost::ScriptEngineThread::Run(bool& parsed, bool& comInitialised, bool& reported) {
  Com::CheckHr(CoInitializeEx(nullptr, SScriptHost::UseSTAForScripts() ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED));
  comInitialised = true;

  PBXCtl::SScriptServerItf* server = host->ScriptServer();
  Com::SComPtr<SPBXScriptSite> site = MakeScriptObjects(server);
  Vbs::SEngine& vbs = PrepareEngine(*site.Get());
  if (!ParseScript(vbs)) Com::IssueError(DISP_E_EXCEPTION);
  parsed = true;
  host->syncEngineReady.Signal();
  site->SetScriptServer(server);

  host->syncStart.Wait();
  if (!host->IsEnded()) RunMain(vbs);
  if (PBXCtl::SScriptServerItf* now = host->ScriptServer()) now->OnScriptFinished(host);
  reported = true;
}

Com::SComPtr<SPBXScriptSite> SScriptHost::ScriptEngineThread::MakeScriptObjects(PBXCtl::SScriptServerItf* server) {
  using Com::CheckHr;
  // The three objects, each with the host's trace identity and links.
  Com::SComPtr<SPBXScriptCall> call = Com::MakeObject<SPBXScriptCall>();
  Com::SComPtr<SPBXScriptUser> user = Com::MakeObject<SPBXScriptUser>();
  Com::SComPtr<SPBXScript> script = Com::MakeObject<SPBXScript>();
  if (!call || !user || !script) Com::IssueError(E_OUTOFMEMORY);
  call->SetTraceId(host->TraceId());
  user->SetTraceId(host->TraceId());
  script->SetTraceId(host->TraceId());
  {
    std::lock_guard<std::mutex> guard(host->objectLock);
    host->scriptCall = call.Get(), call->AddRef();
    host->scriptUser = user.Get(), user->AddRef();
    host->scriptObject = script.Get(), script->AddRef();
  }
  Com::SComPtr<IDispatch> callDispatch, userDispatch, scriptDispatch;
  CheckHr(call->QueryInterface(IID_IDispatch, callDispatch.PutVoid()));
  CheckHr(user->QueryInterface(IID_IDispatch, userDispatch.PutVoid()));
  CheckHr(script->QueryInterface(IID_IDispatch, scriptDispatch.PutVoid()));
  call->SetScriptServer(host->detached ? nullptr : server);
  user->SetScriptServer(host->detached ? nullptr : server);
  script->SetScriptServer(host->detached ? nullptr : server);
  call->SetScriptHost(host);
  user->SetScriptHost(host);
  script->SetScriptHost(host);
  call->SetSyncPoint(&host->syncConfirm);
  user->SetSyncPoint(&host->syncConfirm);
  script->SetSyncPoint(&host->syncConfirm);

  Com::SComPtr<SPBXScriptSite> site = Com::MakeObject<SPBXScriptSite>();
  if (!site) Com::IssueError(E_OUTOFMEMORY);
  {
    std::lock_guard<std::mutex> guard(host->objectLock);
    host->scriptSite = site.Get(), site->AddRef();
  }
  CheckHr(site->Init(server, host, callDispatch.Get(), userDispatch.Get(), scriptDispatch.Get()));
  callDispatch.Reset();
  userDispatch.Reset();
  scriptDispatch.Reset();
  // Errors of the parse are the site's to trace; the call hears only of errors of the running script.
  site->SetScriptServer(nullptr);
  site->SetTraceId(host->TraceId());
  return site;
}

Vbs::SEngine& SScriptHost::ScriptEngineThread::PrepareEngine(SPBXScriptSite& site) {
  using Com::CheckHr;
  auto engine = std::make_unique<Vbs::SEngine>();
  Vbs::SEngine& vbs = *engine;
  host->SetEngine(engine.release());
  if (SScriptHost::DebugScript()) site.SetupDebugging(&vbs, host->ScriptText(), host->ScriptDescription());

  // The last error the engine reported: the parse's, for the trace of a failed parse.
  lastError = std::make_shared<Vbs::SErrorInfo>();
  SPBXScriptSite* sitePointer = &site;
  vbs.SetErrorSink([sitePointer, lastError = lastError](const Vbs::SErrorInfo& info) {
    *lastError = info;
    sitePointer->OnScriptError(&info);
  });
  CheckHr(TypeLib::AddTypeLib(vbs, TypeLib::LibId, TypeLib::MajorVersion, TypeLib::MinorVersion));
  for (const wchar_t* name : {L"PBXCall", L"PBXUser", L"PBXScript"}) {
    Com::SComPtr<IUnknown> item;
    CheckHr(site.GetItemInfo(name, SCRIPTINFO_IUNKNOWN, item.Put(), nullptr));
    Com::SComPtr<IDispatch> dispatch;
    CheckHr(item.As(dispatch));
    vbs.AddNamedItem(name, Vbs::WrapDispatch(dispatch.Get(), vbs.Context()));
  }
  // The language's own CreateObject is bound by the same rules as PBXScript's.
  SScriptHost* owner = host;
  vbs.SetCreateObjectGate([owner](const std::wstring& progId) { return owner->MayCreateObject(progId, "SScriptHost::CreateObject"); });
  Vbs::AddComObjects(vbs);

  AddToCounter(kScriptsStarted, 1);
  AddToCounter(kScriptsRunning, 1);
  return vbs;
}

bool SScriptHost::ScriptEngineThread::ParseScript(Vbs::SEngine& vbs) {
  static const char* const kName = "SScriptHost::ScriptEngineThread::Main";
  if (vbs.ParseScriptText(host->ScriptText(), host->ScriptDescription())) return true;
  THREAD_TRACE(Tools::TraceError, kName,
               "() script parsing failed:\nCode:   " << std::hex << lastError->code << std::dec
                                                      << "\nSrc:    " << Tools::WideToUtf8(lastError->source)
                                                      << "\nDesc:   " << Tools::WideToUtf8(lastError->description)
                                                      << "\nRetVal: " << Com::FormatHResult(lastError->scode));
  return false;
}

void SScriptHost::ScriptEngineThread::RunMain(Vbs::SEngine& vbs) {
  static const char* const kName = "SScriptHost::ScriptEngineThread::Main";
  if (SScriptHost::DebugScript() && SScriptHost::ScriptBreakOnStartup()) {
    THREAD_TRACE(Tools::TraceWarning, kName, "() script break on startup");
    host->Break();
  }
  // The activity timer's reference: the timer gives it back when it ends the script, or the thread
  // when the script is done (see timerHoldsHost).
  host->IncRef(__FILE__, __LINE__);
  host->timerHoldsHost = true;
  host->timerActivity = host->timeFrameMs;

  Vbs::SEngine::EResult ran = vbs.Start();
  if (ran == Vbs::SEngine::EResult::Done) ran = vbs.InvokeProcedure(L"main");
  if (ran == Vbs::SEngine::EResult::NotFound) {
    // Nothing of the script ran: the call ends as routing failed, not silently.
    THREAD_TRACE(Tools::TraceError, kName, "() failed, error the script has no Sub main");
    host->engineResult = kNoMain;
    PBXCtl::SScriptErrorInfo error;
    error.code = static_cast<uint32_t>(kNoMain);
    error.source = L"TarvoSrv";
    error.description = L"the script has no Sub main";
    if (PBXCtl::SScriptServerItf* now = host->ScriptServer()) now->SetScriptError(error);
  }
}

}  // namespace Scripting
