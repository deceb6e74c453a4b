/*
 * Runs the server's life cycle, either as a unit of the service manager or as a plain console
 * process. Init supplies names and the first status; Start blocks the control signals, picks the
 * mode and reaches Run, by way of ServiceMain in a service. Run loads the texts, calls the prepare
 * and startUp hooks, waits for the init event and stays in the message loop until WM_QUIT, then
 * tears down. Stop comes in on the dispatcher's thread and posts that WM_QUIT. Both threads share
 * the status under statusLock, with currentState as its atomic copy.
 */
#include "service/ServiceModule.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <iostream>
#include <mutex>
#include <unistd.h>

#include "cds/Base.h"
#include "com/ClassTable.h"
#include "service/ComSecurity.h"
#include "service/Console.h"
#include "service/ProcessObjects.h"
#include "service/ProgramInfo.h"
#include "service/SettingNames.h"
#include "service_base/ResourceTexts.h"
#include "velklib/Config.h"
#include "velklib/EventLog.h"
#include "velklib/Exception.h"
#include "velklib/LockGuard.h"
#include "velklib/Resource.h"
#include "velklib/Path.h"
#include "velklib/String.h"
#include "velklib/SystemInfo.h"
#include "velklib/Trace.h"
#include "velklib/TraceFile.h"
#include "velklib/TraceUtil.h"

namespace {

// The first module constructed registers itself here. The event and the mutex below belong to the
// process rather than to one instance, and go when the registered module is destroyed.
std::atomic<CServiceModule*> g_module{nullptr};
Tools::SSyncPoint* g_initEvent = nullptr;
Tools::SMutex* g_initMutex = nullptr;

constexpr long kErrorFileNotFound = 2;
constexpr long kErrorInvalidData = 13;

std::string Hex(uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%X", value);
  return buffer;
}

// Turns a Windows-style status into notification text with one assignment per line. Stop pending
// with check point 1 and a hint of 5000 gives STOPPING=1, STATUS=Stop pending (check point 1) and
// EXTEND_TIMEOUT_USEC=5000000.
std::string StatusMessage(const SERVICE_STATUS& s) {
  std::string text;
  const std::string checkPoint = " (check point " + std::to_string(s.dwCheckPoint) + ")";
  switch (s.dwCurrentState) {
    case SERVICE_START_PENDING: text = "STATUS=Start pending" + checkPoint; break;
    case SERVICE_RUNNING: text = "READY=1\nSTATUS=Running"; break;
    case SERVICE_STOP_PENDING: text = "STOPPING=1\nSTATUS=Stop pending" + checkPoint; break;
    case SERVICE_STOPPED:
      text = "STATUS=Stopped";
      if (s.dwWin32ExitCode != 0) text += " (exit code " + std::to_string(s.dwWin32ExitCode) + ")";
      break;
    default: text = "STATUS=State " + std::to_string(s.dwCurrentState); break;
  }
  // Only the pending states ask for more time. The hint is in milliseconds and systemd expects
  // microseconds; the product is formed in 64 bits because a hint above 4294967 would overflow 32.
  if (s.dwWaitHint != 0 &&
      (s.dwCurrentState == SERVICE_START_PENDING || s.dwCurrentState == SERVICE_STOP_PENDING))
    text += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t(s.dwWaitHint) * 1000);
  return text;
}

}  // namespace

// ---- SVelkSrv -----------------------------------------------------------------------------------

SVelkSrv::SVelkSrv(const char* companyName, const char* programName, unsigned short major, unsigned short minor,
                   int status, unsigned short build, int priorityIndex, bool machineSettings, void* instance)
    : Tools::SProcess(companyName, programName, major, minor, status, build, priorityIndex, machineSettings),
      instance(instance) {}

// ---- construction -------------------------------------------------------------------------------

CServiceModule::CServiceModule() {
  // Created once and shared by later instances. If creation fails the pointer goes back to null
  // before the throw, so that another constructor call can try again.
  if (!g_initEvent) {
    g_initEvent = new (std::nothrow) Tools::SSyncPoint();
    if (!g_initEvent || !g_initEvent->GetHandle()) {
      delete g_initEvent;
      g_initEvent = nullptr;
      throw std::wstring(L"Could not create init event");
    }
  }
  if (!g_initMutex) {
    g_initMutex = new (std::nothrow) Tools::SMutex();
    if (!g_initMutex || !g_initMutex->GetHandle()) {
      delete g_initMutex;
      g_initMutex = nullptr;
      throw std::wstring(L"Could not create init mutex");
    }
  }
  // Succeeds only while no module is registered; a further instance leaves the first one as
  // Current.
  CServiceModule* none = nullptr;
  g_module.compare_exchange_strong(none, this);
}

CServiceModule::~CServiceModule() {
  DeleteProcessObject();
  // Only the registered module passes the exchange, so another instance going away does not take
  // the event and the mutex from it. A local variable is needed because a failed exchange
  // overwrites its first argument.
  CServiceModule* self = this;
  if (g_module.compare_exchange_strong(self, nullptr)) {
    delete g_initEvent;
    g_initEvent = nullptr;
    delete g_initMutex;
    g_initMutex = nullptr;
  }
  Srv::FreeSecurityDescriptor(comSecurityDescriptor);
  Srv::FreeSecurityDescriptor(adminSecurityDescriptor);
}

CServiceModule* CServiceModule::Current() { return g_module.load(); }

void CServiceModule::SetComSecurityDescriptor(Com::SSecurityDescriptor* descriptor) {
  // The module owns the descriptor it is given and frees it on replacement or destruction. Setting
  // the same pointer again must not free it, hence the comparison.
  if (comSecurityDescriptor != descriptor) Srv::FreeSecurityDescriptor(comSecurityDescriptor);
  comSecurityDescriptor = descriptor;
}

namespace {
// Shared by the setter and the copying method, so that no thread copies a descriptor while another
// one frees it.
std::mutex g_adminDescriptorLock;
}  // namespace

void CServiceModule::SetAdminSecurityDescriptor(Com::SSecurityDescriptor* descriptor) {
  std::lock_guard<std::mutex> guard(g_adminDescriptorLock);
  if (adminSecurityDescriptor != descriptor) Srv::FreeSecurityDescriptor(adminSecurityDescriptor);
  adminSecurityDescriptor = descriptor;
}

// Hands out a copy, since the module's own descriptor may be replaced as soon as the lock is
// released. Without a descriptor it returns false and leaves out alone.
bool CServiceModule::CopyAdminSecurityDescriptor(Com::SSecurityDescriptor& out) const {
  std::lock_guard<std::mutex> guard(g_adminDescriptorLock);
  if (!adminSecurityDescriptor) return false;
  out = *adminSecurityDescriptor;
  return true;
}

Tools::SSyncPoint* CServiceModule::GetInitEvent() { return g_initEvent; }

Tools::SMutex* CServiceModule::GetInitMutex() { return g_initMutex; }

void CServiceModule::Init(void* moduleInstance, unsigned serviceNameId, unsigned displayNameId,
                          unsigned descriptionId, REFGUID libId, std::vector<Com::SObjectMapEntry> objectMap) {
  Com::SComModule::Init(std::move(objectMap), libId, Srv::ProgIdPrefix, Srv::AppId);
  instance = moduleInstance;
  // Service mode is assumed at first; Start clears the flag when there is no notification socket
  // or the dispatcher does not start.
  serviceFlag.store(true);
  serviceName = Srv::LoadProgramString(serviceNameId, 256);
  displayName = Srv::LoadProgramString(displayNameId, 256);
  description = Srv::LoadProgramString(descriptionId, 256);
  std::lock_guard<std::mutex> guard(statusLock);
  status = SERVICE_STATUS{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  currentState.store(SERVICE_STOPPED);
}

std::wstring CServiceModule::GetModulePath() {
  char buffer[4096];
  // readlink writes no terminating zero, so the string is built from the returned length. An empty
  // result means failure, and the two version methods test for it.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::wstring();
  return Tools::ToWideString(std::string(buffer, static_cast<size_t>(n)));
}

// ---- service control ----------------------------------------------------------------------------

void CServiceModule::Start() {
  // Before any other thread exists, so that only the dispatcher ever takes the control signals.
  Srv::Plat::BlockControlSignals();
  Srv::Plat::SControlDispatcher dispatcher;
  // Runs in the dispatcher's thread, at the same time as Run in the main thread.
  auto handler = [this](uint32_t control) { Handler(control); };

  if (serviceFlag.load()) {
    // Only a process that the service manager started has its notification socket.
    if (!Srv::Plat::NotifyAvailable() || !dispatcher.Start(handler)) serviceFlag.store(false);
  }
  // Tested again because the block above may just have cleared the flag and turned this into a
  // plain process.
  if (serviceFlag.load()) {
    std::vector<std::wstring> words{serviceName};
    for (const std::string& parameter : startParameters) words.push_back(Tools::ToWideString(parameter));
    // These pointers lead into words, which therefore has to be complete before the first one is
    // taken and must outlive ServiceMain.
    std::vector<const wchar_t*> argv;
    for (const std::wstring& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    ServiceMain(static_cast<int>(words.size()), argv.data());
    dispatcher.Stop();
    return;
  }
  dispatcher.Start(handler);
  Run();
  dispatcher.Stop();
}

void CServiceModule::ServiceMain(int argc, const wchar_t* const* argv) {
  {
    std::lock_guard<std::mutex> guard(statusLock);
    status.dwCurrentState = SERVICE_START_PENDING;
  }
  currentState.store(SERVICE_START_PENDING);
  // The first message doubles as the registration: SetServiceStatus sends nothing until
  // statusHandle is true, so this has to come before it. If it cannot be sent, the server does not
  // run at all.
  statusHandle.store(Srv::Plat::Notify("STATUS=Registered"));
  if (!statusHandle.load()) {
    LogEvent(EVENT_HANDLER_NOT_REGISTERED, Tools::EventLogErrorType, ServiceEventCategory, L"");
    return;
  }
  SetServiceStatus(SERVICE_START_PENDING, 0, 0);

  // Two words mean the service name and exactly one start parameter. Only its first five letters
  // count, in either case, so Setup and SETUP1 both set the flag. Run then does not report the
  // running state.
  if (argc == 2 && argv && argv[1]) {
    std::wstring first(argv[1]);
    if (first.size() >= 5 && Tools::ToLowerW(first.substr(0, 5)) == L"setup") setupFlag.store(true);
  }
  {
    std::lock_guard<std::mutex> guard(statusLock);
    status.dwWin32ExitCode = 0;
    status.dwCheckPoint = 0;
    status.dwWaitHint = 0;
  }
  Run();
  // Stop pending shows that Stop was called. After a failed load of the resources the state is
  // already stopped, and this event is left out.
  if (currentState.load() == SERVICE_STOP_PENDING)
    LogEvent(EVENT_SERVICE_STOPPED, Tools::EventLogInformationType, ServiceEventCategory, L"");
  SetServiceStatus(SERVICE_STOPPED, 0, 0);
}

void CServiceModule::Handler(uint32_t control) {
  // The dispatcher's codes 1 and 5 arrive here as stop and shutdown. Pause, continue and
  // interrogate are accepted without effect, while an unknown code is logged as a warning.
  switch (control) {
    case SERVICE_CONTROL_STOP: Stop(false); break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE: break;
    case SERVICE_CONTROL_SHUTDOWN: Stop(true); break;
    default: LogEvent(EVENT_UNKNOWN_CONTROL, Tools::EventLogWarningType, ServiceEventCategory, L""); break;
  }
}

void CServiceModule::SetServiceStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint) {
  // A plain process stores nothing here either, so its GetStatus goes on showing the state that
  // Init set.
  if (!serviceFlag.load() || !statusHandle.load()) return;
  SERVICE_STATUS report;
  {
    std::lock_guard<std::mutex> guard(statusLock);
    status.dwCurrentState = state;
    currentState.store(state);
    // The hint holds for this one report and is then put back. The check point only rises: after a
    // 2, a report that passes 0 or 1 still carries 2.
    const uint32_t previousHint = status.dwWaitHint;
    status.dwWaitHint = waitHint;
    if (checkPoint > status.dwCheckPoint) status.dwCheckPoint = checkPoint;
    report = status;
    status.dwWaitHint = previousHint;
  }
  // Sent from a copy after the lock is released, so that a slow socket does not hold up other
  // threads that need the status.
  ReportStatus(report);
}

void CServiceModule::ReportStatus(const SERVICE_STATUS& report) { Srv::Plat::Notify(StatusMessage(report)); }

SERVICE_STATUS CServiceModule::GetStatus() const {
  std::lock_guard<std::mutex> guard(statusLock);
  SERVICE_STATUS copy = status;
  copy.dwCurrentState = currentState.load();
  return copy;
}

void CServiceModule::SetWin32ExitCode(uint32_t code) {
  std::lock_guard<std::mutex> guard(statusLock);
  status.dwWin32ExitCode = code;
}

void CServiceModule::LogEvent(uint32_t eventId, unsigned short type, unsigned short category, const wchar_t* format,
                              ...) {
  wchar_t text[256] = {};
  if (format) {
    va_list args;
    va_start(args, format);
    // With a limit of 255 the last element written is 254. A text that does not fit gives a
    // negative result, and the zero placed there makes sure that the string ends.
    if (std::vswprintf(text, 255, format, args) < 0) text[254] = L'\0';
    va_end(args);
  }
  // A plain process has its console instead of the event log; the event's number, type and
  // category are dropped.
  if (!serviceFlag.load()) {
    std::cout << Tools::ToNarrowString(text) << std::endl;
    return;
  }
  try {
    Tools::SEventLog log(serviceName);
    log.NewEvent(eventId, type, category);
    log.AddString(text);
    log.Report();
  } catch (const Tools::SEventLogException&) {
    // No event source: nothing is written.
  }
}

long CServiceModule::Unlock() {
  long count = Com::SComModule::Unlock();
  // A plain process ends when its last lock is released. A service stays up without clients and
  // waits for a stop.
  if (count == 0 && !serviceFlag.load()) PostThreadMessage(mainThreadId.load(), WM_QUIT);
  return count;
}

// True for each state other than running and start pending, stopped included. A plain process
// answers false even after Stop was called, as it does not track its state.
bool CServiceModule::IsStopping() const {
  if (!serviceFlag.load()) return false;
  const uint32_t state = currentState.load();
  return state != SERVICE_RUNNING && state != SERVICE_START_PENDING;
}

// ---- the message queue --------------------------------------------------------------------------

bool CServiceModule::PostThreadMessage(unsigned /*threadId*/, uint32_t message) {
  // The module keeps one queue, the main thread's: a message posted before the main thread's id is
  // known (a stop during the start) must not be lost.
  {
    std::lock_guard<std::mutex> guard(queueLock);
    messages.push_back(message);
  }
  // Signalled after the lock is released, so that the woken thread does not run straight into it.
  queueSignal.notify_all();
  return true;
}

// Does not wait, and takes the message off the queue: a WM_QUIT fetched here no longer reaches
// MessageLoop.
bool CServiceModule::PeekThreadMessage(uint32_t& message) {
  std::lock_guard<std::mutex> guard(queueLock);
  if (messages.empty()) return false;
  message = messages.front();
  messages.pop_front();
  return true;
}

void CServiceModule::MessageLoop() {
  std::unique_lock<std::mutex> lock(queueLock);
  for (;;) {
    // The condition also covers a message that was posted before the wait began, and wake-ups
    // without a cause. The lock is released while waiting, so that other threads can post.
    queueSignal.wait(lock, [this] { return !messages.empty(); });
    const uint32_t message = messages.front();
    messages.pop_front();
    // There are no windows: thread messages other than WM_QUIT have no receiver.
    if (message == WM_QUIT) return;
  }
}

// ---- process object and version -----------------------------------------------------------------

void CServiceModule::GetVersionInfo(std::wstring& originalFileName, std::wstring& fileVersionText,
                                    std::wstring& legalCopyright, std::wstring& resourceVersion) {
  if (GetModulePath().empty()) {
    VK_TRACE(Tools::TraceError, traceModule, this, 0, "CServiceModule::GetVersionInfo",
             "() could not get my filename and path");
    return;
  }
  uint16_t language = 0, codePage = 0;
  // A text that cannot be found keeps the value the caller passed in; without a translation this
  // holds for all four.
  if (!Srv::VersionBlock::QueryTranslation(language, codePage)) return;
  const std::wstring prefix = Tools::FormatWString(L"\\StringFileInfo\\%04x%04x\\", language, codePage);
  std::wstring value;
  if (Srv::VersionBlock::QueryString(prefix + L"OriginalFilename", value)) originalFileName = value;
  if (Srv::VersionBlock::QueryString(prefix + L"FileVersion", value)) fileVersionText = value;
  if (Srv::VersionBlock::QueryString(prefix + L"LegalCopyright", value)) legalCopyright = value;
  if (Srv::VersionBlock::QueryString(prefix + L"ResourceVersion", value)) resourceVersion = value;
}

bool CServiceModule::GetFileVersion(uint64_t& version) {
  if (GetModulePath().empty()) {
    VK_TRACE(Tools::TraceError, traceModule, this, 0, "CServiceModule::GetFileVersion",
             "() Could not get my filename and path.");
    return false;
  }
  const std::vector<uint8_t> info = Srv::VersionBlock::FixedFileInfo();
  if (info.empty()) {
    VK_TRACE(Tools::TraceError, traceModule, this, 0, "CServiceModule::GetFileVersion", "() No version info available.");
    return false;
  }
  // 52 bytes are the thirteen 32-bit words of a VS_FIXEDFILEINFO, so the words 2 and 3 used below
  // lie inside the block.
  if (info.size() < 52) {
    VK_TRACE(Tools::TraceError, traceModule, this, 0, "CServiceModule::GetFileVersion", "() Version info too small.");
    return false;
  }
  // Builds a word from its lowest byte upwards, whatever the byte order of the machine: the bytes
  // 01 00 02 00 give 0x00020001. Word 2 ends up in the upper half of version and word 3 in the
  // lower.
  auto word = [&info](size_t index) {
    uint32_t w = 0;
    for (int i = 3; i >= 0; --i) w = (w << 8) | info[index * 4 + static_cast<size_t>(i)];
    return w;
  };
  // The least significant part first, then the most significant: one 64-bit number.
  version = (uint64_t(word(2)) << 32) | word(3);
  return true;
}

void CServiceModule::DeleteProcessObject() {
  if (processObject && !Tools::IsBadReadPtr(processObject, sizeof(SVelkSrv))) delete processObject;
  // Run deletes the object at its end and the destructor calls this once more; the null makes that
  // second call harmless.
  processObject = nullptr;
}

// The catalogue has to load first, because the company name and the resource texts come out of it.
// On false, neither the process object nor the trace modules exist, and Run leaves early.
bool CServiceModule::InitVelkLibProc(std::wstring& originalFileName, std::wstring& fileVersionText) {
  std::wstring legalCopyright, resourceVersion;
  GetVersionInfo(originalFileName, fileVersionText, legalCopyright, resourceVersion);

  std::wstring catalogue = resourceCatalogue;
  const int loaded = Tools::LoadResourceLibrary(Tools::ToNarrowString(resourceVersion), catalogue, std::string(), false);
  // The catalogue's name and the result are kept for Run, which reports them. The exit code tells
  // a catalogue that was not loaded from one that failed in another way.
  if (loaded != Tools::ResourceLoaded) {
    resourceFailure = catalogue;
    resourceResult = loaded;
    // A server that cannot start must not report success to whoever started it.
    SetWin32ExitCode(loaded == Tools::ResourceNotLoaded ? kErrorFileNotFound : kErrorInvalidData);
    SetServiceStatus(SERVICE_STOPPED, 0, 0);
    return false;
  }

  const std::string company = Tools::GetResourceString(Srv::Res::IdCompanyName);
  const std::string program = Tools::ToNarrowString(Srv::LoadProgramString(Srv::IdsServiceName, 29));
  Tools::SProcess::SetCommandLine();
  // Minor and sub-minor version share one number: 4 and 2 become 42, so the sub-minor part has to
  // stay below 10 to remain readable.
  processObject = new SVelkSrv(company.c_str(), program.c_str(), Srv::VersionMajor,
                               static_cast<unsigned short>(Srv::VersionMinor * 10 + Srv::VersionSubMinor),
                               Srv::VersionStatus, Srv::VersionBuild, Tools::SThread::PriorityNormal, true, instance);

  Srv::Res::FillResourceTexts();

  traceModule = Tools::TraceRegisterModule(Srv::TraceTag::Service, Srv::TraceTag::DefaultLevel);
  comApiTraceModule = Tools::TraceRegisterModule(Srv::TraceTag::ComApi, Srv::TraceTag::DefaultLevel);

  const std::wstring osName = Tools::SProcess::getOSName();
  VK_TRACE(Tools::TraceFatal, traceModule, this, 0, "CServiceModule::InitVelkLibProc",
           "() ++++++++++ Server is starting ++++++++++"
               << Tools::TraceNewLine << originalFileName << Tools::TraceNewLine << fileVersionText
               << Tools::TraceNewLine << Srv::ProgramVersionText << Tools::TraceNewLine << legalCopyright
               << Tools::TraceNewLine << Tools::GetLibraryVersion() << Tools::TraceNewLine << "OS: " << osName);

  // Works through processObject, so it can only come after that has been created.
  ApplyProcessPriority();
  return true;
}

void CServiceModule::ApplyProcessPriority() {
  Tools::SConfig options(Tools::SConfig::SourceRegistry);
  const int wanted = options.GetNumValue(Srv::Setting::Service::DefaultProcessPriorityClass, 4);
  // A value outside 0 to 4 is traced and ignored, which leaves the priority as it was; the start
  // goes on.
  if (wanted < 0 || wanted > 4) {
    VK_TRACE(Tools::TraceWarning, traceModule, this, 0, "CServiceModule::InitVelkLibProc",
             "() Invalid ProcessPrioClass ignored: " << wanted);
    return;
  }
  const bool set = processObject->SetProcessPriority(wanted);
  const int current = processObject->GetProcessPriority();
  // Success needs both a good result from the call and the same value read back. Anything else is
  // only a warning.
  if (set && current == wanted) {
    VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, "CServiceModule::InitVelkLibProc",
             "() ProcessPrioClass set to: " << wanted);
  } else {
    VK_TRACE(Tools::TraceWarning, traceModule, this, 0, "CServiceModule::InitVelkLibProc",
             "() Setting ProcessPrioClass failed, current prio: " << current);
  }
}

// ---- run and stop -------------------------------------------------------------------------------

void CServiceModule::Run() {
  if (!InitVelkLibProc(programFileName, fileVersion)) {
    SetServiceStatus(SERVICE_STOPPED, 0, 0);
    // The event log gets the bare file name, while the console message of a plain process shows
    // the whole of resourceFailure.
    const std::wstring catalogueName = Tools::GetFileNameW(resourceFailure);
    try {
      Tools::SEventLog log(Srv::EventSourceName);
      log.NewEvent(EVENT_RESOURCE_LIBRARY, Tools::EventLogErrorType, ServiceEventCategory);
      log.AddString(catalogueName);
      log.Report();
    } catch (const Tools::SEventLogException&) {
    }
    if (!serviceFlag.load()) {
      std::cerr << Tools::ToNarrowString(serviceName) << ": the resource catalogue "
                << Tools::ToNarrowString(resourceFailure)
                << (resourceResult == Tools::ResourceNotLoaded ? " cannot be opened" : " is not the one of this program version")
                << "; the server does not start" << std::endl;
    }
    return;
  }
  VK_TRACE(Tools::TraceInfo, traceModule, this, 0, "CServiceModule::Run", "() Tracing initialized.");

  // These flags record how far the run came. failed stays true until the teardown has finished, so
  // an exception at any point before that leaves it set for ReportPlainEnd.
  bool comEntered = false;
  bool preparing = true;
  bool started = false;
  bool failed = true;
  std::string caught;  // what ended the run early, for the console
  try {
    VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, "CServiceModule::Run", "() ### initializing COM ");
    mainThreadId.store(static_cast<unsigned>(::gettid()));
    // Remembered because CoUninitialize may only balance a successful call.
    comEntered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));

    if (hooks.prepare) hooks.prepare(*this);
    preparing = false;

    // Asks the service manager for 30 more seconds before the startUp hook, which may take long.
    SetServiceStatus(SERVICE_START_PENDING, 1, 30000);

    // Without a hook the event has to be signalled here, or the Wait further down would never
    // return. A hook has to see to the signal itself.
    if (hooks.startUp)
      hooks.startUp(*this);
    else
      GetInitEvent()->Signal();

    // This state sends READY=1, so it must not go out before the startUp hook has returned. A
    // setup run never reports it.
    if (serviceFlag.load() && !setupFlag.load()) {
      SetServiceStatus(SERVICE_RUNNING, 0, 0);
      // Unlike in LogEvent, an event log failure is not swallowed here: it ends the run through
      // the handler below.
      Tools::SEventLog log;
      log.NewEvent(EVENT_SERVICE_RUNNING, Tools::EventLogInformationType, ServiceEventCategory);
      log.AddString(Srv::ProductInformation.ProductName());
      log.AddString(Srv::ProductInformation.ProductVersion());
      log.AddString(Srv::ProductInformation.Language());
      log.AddString(programFileName);
      log.AddString(fileVersion);
      log.Report();
    }

    VK_TRACE(Tools::TraceInfo, traceModule, this, 0, "CServiceModule::Run",
             "() ++++++++++ Service is running ++++++++++");
    // The hook may return while the start-up still goes on elsewhere; the event marks its end. An
    // exit code other than 0 at this point means that the start failed, which decides the message
    // ReportPlainEnd prints.
    GetInitEvent()->Wait();
    started = GetStatus().dwWin32ExitCode == 0;

    MessageLoop();

    // A stop during the start-up: the teardown waits until the start-up has left.
    { Tools::SLockGuard startUpLeft(*GetInitMutex()); }
    VK_TRACE(Tools::TraceInfo, traceModule, this, 0, "CServiceModule::Run",
             "() ---------- Service is stopping ----------");

    // Skipped when an exception ended the run; the steps after the handlers are carried out in
    // both cases.
    if (hooks.tearDown) hooks.tearDown(*this);
    failed = false;
  } catch (const Com::SComError& e) {
    caught = "initializing failed, " + Hex(static_cast<uint32_t>(e.Error())) + " " + e.ErrorMessage();
    VK_TRACE(Tools::TraceError, traceModule, this, 0, "CServiceModule::Run", "() " << caught);
  } catch (const Tools::SEventLogException& e) {
    caught = "initializing event log support failed " + Hex(e.GetError());
    VK_TRACE(Tools::TraceError, traceModule, this, 0, "CServiceModule::Run", "() " << caught);
  } catch (const Tools::SAccessViolation& e) {
    caught = e.GetDescription();
    VK_TRACE(Tools::TraceFatal, traceModule, this, 0, "CServiceModule::Run",
             "() ###### " << e.GetDescription() << " ######"
                          << (e.GetAccessKind() == Tools::SAccessViolation::Write ? "read/write" : "read")
                          << " access to: " << Tools::PointerText(e.GetAccessAddress())
                          << "thrown from: " << Tools::PointerText(e.GetAddress()));
  } catch (const Tools::SStructuredException& e) {
    caught = e.GetDescription();
    VK_TRACE(Tools::TraceFatal, traceModule, this, 0, "CServiceModule::Run",
             "() ###### " << e.GetDescription() << " ######"
                          << "thrown from " << Tools::PointerText(e.GetAddress()));
  } catch (const SConfigStore::CMException& e) {
    caught = Tools::ToNarrowString(e.get_Message());
    VK_TRACE(Tools::TraceFatal, traceModule, this, 0, "CServiceModule::Run", "() ###### " << e.get_Message());
  } catch (...) {
    // caught stays empty here, so if the server had already started, the console message refers to
    // the trace instead.
    VK_TRACE(Tools::TraceFatal, traceModule, this, 0, "CServiceModule::Run", "() ###### unknown exception thrown ######");
  }
  // Has to come before the trace modules are closed, because the message asks the trace for its
  // module name and file name.
  if (!serviceFlag.load()) ReportPlainEnd(failed, preparing, started, caught);

  // Undoes the set-up in reverse: the module, COM, the trace modules and at last the process
  // object.
  Term();
  if (comEntered) CoUninitialize();
  Tools::TraceCloseModule(traceModule);
  Tools::TraceCloseModule(comApiTraceModule);
  DeleteProcessObject();
  std::lock_guard<std::mutex> guard(queueLock);
  // Drops what is left, such as the WM_QUIT of a second stop, which would otherwise end a later
  // Run at once.
  messages.clear();
}

void CServiceModule::ReportPlainEnd(bool failed, bool preparing, bool started, const std::string& caught) {
  // Whoever started a plain process learns from its exit code and its console that it failed.
  if (failed && GetStatus().dwWin32ExitCode == 0) SetWin32ExitCode(1);
  // A failure that set no code of its own has just been given 1, so 0 here is a normal end and
  // prints nothing.
  if (GetStatus().dwWin32ExitCode == 0) return;
  const std::string program = Tools::ToNarrowString(serviceName);
  // Separates a server that stopped later from one that never came up; for the latter, preparing
  // tells in which phase it failed.
  if (started) {
    const std::wstring trace = Tools::TraceGetFileName();
    std::cerr << program << ": the server stopped on an error: " << (caught.empty() ? "see the trace" : caught)
              << (trace.empty() ? "" : "; trace: " + Tools::ToNarrowString(trace)) << std::endl;
  } else {
    std::cerr << program << ": " << Srv::Console::StartFailureText(preparing, caught, Tools::TraceGetModuleName(traceModule)) << std::endl;
  }
}

// Only announces the stop and wakes the main thread; the teardown itself happens in Run. The
// result is 0 in every case, even if the hook threw.
int CServiceModule::Stop(bool shutdown) {
  VK_TRACE(Tools::TraceInfo, traceModule, this, 0, "CServiceModule::Stop",
           "() ---------- Stop signal received ----------");
  if (shutdown) {
    VK_TRACE(Tools::TraceInfo, traceModule, this, 0, "CServiceModule::Stop", "() Windows is shutting down");
    shutdownFlag.store(1);
  }
  SetServiceStatus(SERVICE_STOP_PENDING, 1, 5000);
  if (hooks.stop) {
    // An exception must not get out of here: it would leave the dispatcher's thread function and
    // terminate the process, and the WM_QUIT below would never be posted.
    try {
      hooks.stop(*this, shutdown);
    } catch (const Com::SComError& e) {
      VK_TRACE(Tools::TraceError, traceModule, this, 0, "CServiceModule::Stop",
               "() " << Hex(static_cast<uint32_t>(e.Error())) << " " << e.ErrorMessage());
    } catch (...) {
      VK_TRACE(Tools::TraceFatal, traceModule, this, 0, "CServiceModule::Stop",
               "() ###### unknown exception thrown ######");
    }
  }
  // The second step asks for 10 seconds, which have to cover the teardown in the main thread.
  SetServiceStatus(SERVICE_STOP_PENDING, 2, 10000);
  VK_TRACE(Tools::TraceInfo, traceModule, this, 0, "CServiceModule::Stop", "() send WM_QUIT to main thread...");
  PostThreadMessage(mainThreadId.load(), WM_QUIT);
  VK_TRACE(Tools::TraceInfo, traceModule, this, 0, "CServiceModule::Stop", "() stop succeeded");
  return 0;
}

// A parent sees only the low eight bits of an exit code, so 256 would look like success and
// becomes 1 instead. 2 stays 2, and 1067 becomes 43.
int ProcessExitStatus(long code) {
  if (code == 0) return 0;
  const int low = static_cast<int>(static_cast<unsigned long>(code) & 0xFFu);
  return low != 0 ? low : 1;
}
