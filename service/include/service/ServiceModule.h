// The service module: the one object that is at once the COM server module and the service. It holds
// the service's identity and status, talks to the service control manager (systemd), writes the
// service's own event-log entries, creates the process object and the trace modules, and owns the
// init event and init mutex through which the main thread and the start-up thread meet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/ComError.h"
#include "com/Module.h"
#include "com/SecurityDescriptor.h"
#include "service/ServiceControl.h"
#include "velklib/Lock.h"
#include "velklib/Process.h"

// Service states, types, accepted controls and controls, with the service control manager's numbers.
enum : uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
  SERVICE_CONTINUE_PENDING = 5,
  SERVICE_PAUSE_PENDING = 6,
  SERVICE_PAUSED = 7
};
enum : uint32_t { SERVICE_WIN32_OWN_PROCESS = 0x10 };
enum : uint32_t { SERVICE_ACCEPT_STOP = 0x1, SERVICE_ACCEPT_SHUTDOWN = 0x4 };
enum : uint32_t {
  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_PAUSE = 2,
  SERVICE_CONTROL_CONTINUE = 3,
  SERVICE_CONTROL_INTERROGATE = 4,
  SERVICE_CONTROL_SHUTDOWN = 5
};
// The thread message that ends the main thread's message loop.
enum : uint32_t { WM_QUIT = 0x0012 };

struct SERVICE_STATUS {
  uint32_t dwServiceType = 0;
  uint32_t dwCurrentState = 0;
  uint32_t dwControlsAccepted = 0;
  uint32_t dwWin32ExitCode = 0;
  uint32_t dwServiceSpecificExitCode = 0;
  uint32_t dwCheckPoint = 0;
  uint32_t dwWaitHint = 0;
};

// Event ids of the service host's event-log entries (category 1).
enum : uint32_t {
  EVENT_SERVICE_RUNNING = 0x41022200u,          // product name, version, language, file name, version
  EVENT_SERVICE_STOPPED = 0x41022201u,          // one empty string
  EVENT_UNKNOWN_CONTROL = 0x81021001u,          // one empty string
  EVENT_HOLD_MUSIC_FAILED = 0x81021002u,
  EVENT_LCR_NOT_LOADED = 0x81021004u,
  EVENT_HANDLER_NOT_REGISTERED = 0xC1020202u,   // one empty string
  EVENT_RESOURCE_LIBRARY = 0xC102020Du,         // the resource catalogue's name
  EVENT_ADMIN_SD_FAILED = 0xC1020205u,
  EVENT_STORE_UNREACHABLE = 0xC1020201u,
  EVENT_GATEKEEPER_INIT = 0xC1020206u,
  EVENT_CDR_MANAGER = 0xC1020207u,
  EVENT_H323_INIT = 0xC1020204u,
  EVENT_SCRIPTING_INIT = 0xC1020209u,
  EVENT_SIP_INIT = 0xC1020211u,
  EVENT_NO_STANDBY_SERVER = 0xC1020215u
};
inline constexpr unsigned short ServiceEventCategory = 1;

// The process object of the server. Its thread body does nothing: it is never run as a thread.
class SVelkSrv : public Tools::SProcess {
public:
  SVelkSrv(const char* companyName, const char* programName, unsigned short major, unsigned short minor,
           int status, unsigned short build, int priorityIndex, bool machineSettings, void* instance);
  void Main() override {}
  void* GetInstance() const { return instance; }

private:
  void* instance;
};

class CServiceModule;

// What the start-up, stop and teardown of the server add to the module's Run and Stop. Empty members
// are skipped. Each runs on the thread named with it and may throw Com::SComError.
struct SServiceHooks {
  // Main thread, after the COM apartment is entered and before the state start pending (30 s) is
  // reported: COM security, the administrators' descriptor, the global interface table, the product
  // information.
  std::function<void(CServiceModule&)> prepare;
  // Main thread: creates and resumes the start-up. The start-up holds the init mutex while it runs and
  // signals the init event at its end. Without this hook the init event is signalled at once.
  std::function<void(CServiceModule&)> startUp;
  // Control dispatcher's thread, inside Stop between the two stop-pending reports: quiet the server
  // (calls and logins off, clients told, endpoints cleaned up).
  std::function<void(CServiceModule&, bool shutdown)> stop;
  // Main thread, after the message loop and the init mutex: tear every component down.
  std::function<void(CServiceModule&)> tearDown;
};

class CServiceModule : public Com::SComModule {
public:
  // Creates the process-wide init event and init mutex unless they exist; throws the wide texts
  // "Could not create init event" or "Could not create init mutex" when that fails.
  CServiceModule();
  ~CServiceModule() override;

  // The module of the process: the first one constructed, until it is destroyed.
  static CServiceModule* Current();

  void Init(void* instance, unsigned serviceNameId, unsigned displayNameId, unsigned descriptionId, REFGUID libId,
            std::vector<Com::SObjectMapEntry> objectMap);
  // The start parameters that ServiceMain receives after the service name (the program's arguments).
  void SetStartParameters(std::vector<std::string> parameters) { startParameters = std::move(parameters); }
  void Start();
  void ServiceMain(int argc, const wchar_t* const* argv);
  void Handler(uint32_t control);
  void SetServiceStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint);
  // Formats into 255 characters; plain process: to standard output, service: one event with the
  // text as its single insertion string.
  void LogEvent(uint32_t eventId, unsigned short type, unsigned short category, const wchar_t* format, ...);
  long Unlock() override;

  bool InitVelkLibProc(std::wstring& originalFileName, std::wstring& fileVersion);
  void GetVersionInfo(std::wstring& originalFileName, std::wstring& fileVersion, std::wstring& legalCopyright,
                      std::wstring& resourceVersion);
  bool GetFileVersion(uint64_t& version);
  void DeleteProcessObject();

  void Run();
  int Stop(bool shutdown);

  // Service mode and the stored state neither running nor start pending.
  bool IsStopping() const;

  // ---- registration (the entry point's switches) -------------------------------------------
  HRESULT RegisterServer(bool registerTypeLib, bool asService, bool comOnly);
  HRESULT UnregisterServer(bool comOnly);
  bool Install();
  bool Uninstall();
  bool IsInstalled();
  int ConfigureForXPSP2();

  // ---- state --------------------------------------------------------------------------------
  SVelkSrv* GetProcessObject() const { return processObject; }
  bool IsServiceMode() const { return serviceFlag.load(); }
  void SetServiceMode(bool service) { serviceFlag.store(service); }
  bool IsSetupMode() const { return setupFlag.load(); }
  bool IsShutdown() const { return shutdownFlag.load() != 0; }
  uint32_t GetCurrentState() const { return currentState.load(); }
  SERVICE_STATUS GetStatus() const;
  void SetWin32ExitCode(uint32_t code);
  const std::wstring& GetServiceName() const { return serviceName; }
  const std::wstring& GetDisplayName() const { return displayName; }
  const std::wstring& GetDescription() const { return description; }
  const std::wstring& GetProgramFileName() const { return programFileName; }
  const std::wstring& GetFileVersionText() const { return fileVersion; }
  unsigned GetTraceModule() const { return traceModule; }
  unsigned GetComApiTraceModule() const { return comApiTraceModule; }
  unsigned GetMainThreadId() const { return mainThreadId.load(); }
  // The path of the running program, empty when it cannot be found.
  static std::wstring GetModulePath();

  static Tools::SSyncPoint* GetInitEvent();
  static Tools::SMutex* GetInitMutex();

  void SetHooks(SServiceHooks newHooks) { hooks = std::move(newHooks); }

  // The COM server's security descriptor and the administrators' descriptor: built by the run's
  // preparation, freed by the teardown (or by the module's end). Setting one frees the one before.
  Com::SSecurityDescriptor* GetComSecurityDescriptor() const { return comSecurityDescriptor; }
  Com::SSecurityDescriptor* GetAdminSecurityDescriptor() const { return adminSecurityDescriptor; }
  // A copy of the administrators' descriptor taken under its lock (administration calls read it while
  // another call may replace it); false when there is none.
  bool CopyAdminSecurityDescriptor(Com::SSecurityDescriptor& out) const;
  void SetComSecurityDescriptor(Com::SSecurityDescriptor* descriptor);
  void SetAdminSecurityDescriptor(Com::SSecurityDescriptor* descriptor);

  // The main thread's message queue. A message posted before the loop runs is kept.
  bool PostThreadMessage(unsigned threadId, uint32_t message);
  // Takes the next message without waiting; false when there is none.
  bool PeekThreadMessage(uint32_t& message);
  // Runs the loop of the calling thread until WM_QUIT arrives.
  void MessageLoop();

  // The resource catalogue that InitVelkLibProc loads; empty (the default) takes the program's.
  void SetResourceCataloguePath(const std::wstring& path) { resourceCatalogue = path; }

private:
  void ReportStatus(const SERVICE_STATUS& status);
  void ApplyProcessPriority();
  // The first name of the settings' keys, as a running server's process object takes it from the
  // resource catalogue.
  std::string SettingsCompany();
  // The end of a plain process's run: a run that failed ends with a non-zero exit code, and one line
  // on standard error says why.
  void ReportPlainEnd(bool failed, bool preparing, bool started, const std::string& caught);

  SVelkSrv* processObject = nullptr;
  std::atomic<bool> setupFlag{false};
  std::wstring programFileName;
  std::wstring fileVersion;
  std::atomic<uint32_t> shutdownFlag{0};
  std::wstring serviceName;
  std::wstring displayName;
  std::wstring description;
  std::atomic<bool> statusHandle{false};
  mutable std::mutex statusLock;  // the status record (its state is also kept in currentState)
  SERVICE_STATUS status;
  std::atomic<uint32_t> currentState{SERVICE_STOPPED};
  std::atomic<unsigned> mainThreadId{0};
  std::atomic<bool> serviceFlag{false};
  Com::SSecurityDescriptor* comSecurityDescriptor = nullptr;
  Com::SSecurityDescriptor* adminSecurityDescriptor = nullptr;

  void* instance = nullptr;
  std::vector<std::string> startParameters;
  std::wstring resourceCatalogue;
  std::wstring resourceFailure;  // the catalogue tried when loading failed
  int resourceResult = 0;
  int lastServiceError = 0;      // errno of the last failed Install or Uninstall
  // Set while the process starts up; the control thread traces with it when a stop arrives.
  std::atomic<unsigned> traceModule{0};
  unsigned comApiTraceModule = 0;
  SServiceHooks hooks;

  std::mutex queueLock;
  std::condition_variable queueSignal;
  std::deque<uint32_t> messages;
};

// What the process ends with for a result code: the exit status keeps the code's low eight bits, and a
// non-zero code whose low eight bits are zero still ends with a failure (1).
int ProcessExitStatus(long code);
