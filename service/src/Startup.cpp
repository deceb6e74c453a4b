#include "service/Startup.h"

#include <cstdio>
#include <vector>

#include <xercesc/util/PlatformUtils.hpp>

#include "cds/ConfigStore.h"
#include "com/AccessCheck.h"
#include "com/ClassTable.h"
#include "com/ComError.h"
#include "config/CDSManager.h"
#include "service/ComSecurity.h"
#include "service/Console.h"
#include "service/PathHelper.h"
#include "service/ProcessObjects.h"
#include "service/ProgramInfo.h"
#include "service/ServiceModule.h"
#include "service/SettingNames.h"
#include "velklib/Config.h"
#include "velklib/Directory.h"
#include "velklib/EventLog.h"
#include "velklib/Exception.h"
#include "velklib/File.h"
#include "velklib/Path.h"
#include "velklib/Process.h"
#include "velklib/RtpPort.h"
#include "velklib/String.h"
#include "velklib/Trace.h"
#include "velklib/TraceUtil.h"
#include "velklib/WatchDog.h"

namespace Srv {

namespace {

constexpr const char* kInit = "SInitThread::Main";
constexpr const char* kRun = "CServiceModule::Run";
constexpr const char* kStop = "CServiceModule::Stop";

std::string Hex(uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%X", value);
  return buffer;
}

void WriteEvent(uint32_t id, unsigned short type, const std::vector<std::wstring>& strings) {
  try {
    Tools::SEventLog log;
    log.NewEvent(id, type, ServiceEventCategory);
    for (const std::wstring& s : strings) log.AddString(s);
    log.Report();
  } catch (const Tools::SEventLogException&) {
    // No event source: the trace line stands alone.
  }
}

[[noreturn]] void Fail(HRESULT hr) { throw Com::SComError(hr); }

std::wstring Upper(const std::string& text) { return Tools::ToWideString(Tools::ToUpper(text)); }

}  // namespace

SStartup& SStartup::Instance() {
  static SStartup* startup = new SStartup();
  return *startup;
}

unsigned SStartup::TraceModule() const {
  return context.module ? context.module->GetTraceModule() : 0;
}

#define SRV_TRACE(level, name, text) VK_TRACE(level, TraceModule(), this, 0, name, text)

// ---- run's preparation ---------------------------------------------------------------------------

void SStartup::Prepare(CServiceModule& module) {
  context.module = &module;
  Com::SSecurityDescriptor* sd = nullptr;
  GetSecurityDescriptor(&sd);
  module.SetComSecurityDescriptor(sd);
  // A second run in the same process keeps the first settings: the result does not matter.
  (void)CoInitializeSecurity(sd, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE, EOAC_NONE);

  Com::SSecurityDescriptor* admin = nullptr;
  if (FAILED(GetAdminSecurityDescriptor(&admin))) {
    WriteEvent(EVENT_ADMIN_SD_FAILED, Tools::EventLogErrorType, {});
    Fail(E_FAIL);
  }
  module.SetAdminSecurityDescriptor(admin);

  IGlobalInterfaceTable* git = nullptr;
  if (SUCCEEDED(GetGlobalInterfaceTable(&git))) globalInterfaceTable = git;

  GetAndTraceProductInformation(ProductInformation, module.GetTraceModule());
}

// ---- the start-up thread ---------------------------------------------------------------------------

SInitThread::SInitThread() : Tools::SThread(4096, Tools::SThread::DeleteWhenEnded, Tools::SThread::PriorityNormal) {}

void SInitThread::Main() {
  CServiceModule* module = CServiceModule::Current();
  if (module) SStartup::Instance().RunSequence(*module);
  CServiceModule::GetInitEvent()->Signal();
}

void SStartup::StartUp(CServiceModule& module) {
  context.module = &module;
  SInitThread* thread = new (std::nothrow) SInitThread();
  if (!thread) Fail(E_OUTOFMEMORY);
  thread->Resume();
}

void SStartup::StopCheck(CServiceModule& module) {
  if (module.GetCurrentState() == SERVICE_STOP_PENDING) Fail(E_ABORT);
}

void SStartup::SkipTrace(SComponentGroup group) {
  SRV_TRACE(Tools::TraceWarning, kInit, "() " << ComponentName(group) << " not present in this build, step skipped");
}

bool SStartup::CreateGroup(SComponentGroup group, const char* failureTrace, uint32_t failureEvent) {
  SComponentHooks hooks = GetComponentHooks(group);
  if (!hooks.create) {
    SkipTrace(group);
    return false;
  }
  // Whatever the create built is released by the teardown, also after a failure.
  created[static_cast<size_t>(group)] = true;
  const HRESULT hr = hooks.create(context);
  if (hr == S_OK) return true;
  if (hr == E_OUTOFMEMORY || hr == E_ABORT) Fail(hr);
  if (failureTrace) SRV_TRACE(Tools::TraceError, kInit, failureTrace);
  if (failureEvent) WriteEvent(failureEvent, Tools::EventLogErrorType, {L""});
  Fail(E_FAIL);
}

void SStartup::RegisterWatchedMutex(const std::wstring& suffix, int timeout, const std::wstring& description,
                                    const char* failureText, const char* successText) {
  const int result = context.watchDog->RegisterMutex(context.processName + suffix, timeout, description);
  if (result != 0) {
    SRV_TRACE(Tools::TraceError, kInit, failureText << Hex(static_cast<uint32_t>(result)));
    Fail(E_FAIL);
  }
  SRV_TRACE(Tools::TraceInfo3, kInit, successText << timeout);
}

bool SStartup::RunSequence(CServiceModule& module) {
  context.module = &module;
  Tools::SMutex* initMutex = CServiceModule::GetInitMutex();
  initMutex->Wait();
  SRV_TRACE(Tools::TraceInfo, kInit, "() ++++++++++ Start Initialization ++++++++++");
  bool succeeded = false;
  try {
    Steps(module);
    succeeded = true;
  } catch (const Com::SComError& e) {
    SRV_TRACE(Tools::TraceError, kInit,
              "() initializing failed, " << Hex(static_cast<uint32_t>(e.Error())) << " " << e.ErrorMessage());
  } catch (const Tools::SEventLogException& e) {
    SRV_TRACE(Tools::TraceError, kInit, "() initializing event log support failed " << Hex(e.GetError()));
  } catch (const Tools::SAccessViolation& e) {
    SRV_TRACE(Tools::TraceFatal, kInit,
              "() ###### " << e.GetDescription() << " ######"
                           << (e.GetAccessKind() == Tools::SAccessViolation::Write ? "read/write" : "read")
                           << " access to: " << Tools::PointerText(e.GetAccessAddress())
                           << "thrown from: " << Tools::PointerText(e.GetAddress()));
  } catch (const Tools::SStructuredException& e) {
    SRV_TRACE(Tools::TraceFatal, kInit,
              "() ###### " << e.GetDescription() << " ######" << "thrown from " << Tools::PointerText(e.GetAddress()));
  } catch (const SConfigStore::CMException& e) {
    SRV_TRACE(Tools::TraceFatal, kInit, "() ###### " << e.get_Message());
  } catch (...) {
    SRV_TRACE(Tools::TraceFatal, kInit, "() ###### unknown exception thrown ######");
  }
  initMutex->Signal();

  // A plain process on this platform ends on a failed start-up as a service does (with exit code 1)
  // instead of idling with half a server.
  if (module.GetCurrentState() == SERVICE_RUNNING || module.IsSetupMode() || !module.IsServiceMode()) {
    if (!succeeded) {
      SRV_TRACE(Tools::TraceInfo, kInit, "() ########## Init failed, stopping ##########");
      if (!module.IsServiceMode()) module.SetWin32ExitCode(1);
      module.Stop(false);
    } else {
      SRV_TRACE(Tools::TraceInfo, kInit, "() ++++++++++ Init Completed ++++++++++");
      Console::ReportInitCompleted(module.GetServiceName());
    }
  }
  return succeeded;
}

void SStartup::Steps(CServiceModule& module) {
  Tools::SConfig options(Tools::SConfig::SourceRegistry);
  namespace S = Setting::Service;

  // 1. program folder
  const std::wstring path = CServiceModule::GetModulePath();
  if (path.empty()) {
    SRV_TRACE(Tools::TraceError, kInit, "() could not get my filename and path");
  } else {
    const size_t slash = path.find_last_of(L"/\\");
    context.programFolder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
    ProgramFolder = context.programFolder;
  }
  Tools::SProcess* process = Tools::SProcess::Instance();
  context.processName = process ? process->GetNameW() : std::wstring(L"TarvoSrv");

  // 2. path helper
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### query helper service");
  SPathHelper pathHelper(true);

  // 3. watchdog
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initializing watchdog");
  if (!context.watchDog) {
    context.watchDog = new (std::nothrow) Tools::SWatchDog();
    if (!context.watchDog) {
      SRV_TRACE(Tools::TraceError, kInit, "() memory allocation failed");
      Fail(E_OUTOFMEMORY);
    }
  }
  const int connected = context.watchDog->Connect(L"TarvoWatchDog", context.processName);
  if (connected != 0) {
    SRV_TRACE(Tools::TraceError, kInit,
              "() couldn't connect to watchdog service, error 0x" << Hex(static_cast<uint32_t>(connected)));
    Fail(E_FAIL);
  }
  StopCheck(module);

  // 5. XML library
  if (!xmlInitialised) {
    xercesc::XMLPlatformUtils::Initialize();
    xmlInitialised = true;
  }

  // 6. configuration store
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initializing database access");
  try {
    if (!context.cds) {
      context.cds = new (std::nothrow) CDS::SCDSManager();
      if (!context.cds) Fail(E_OUTOFMEMORY);
    }
    context.cds->Initialize(L"localhost");
  } catch (const SConfigStore::CMException& e) {
    SRV_TRACE(Tools::TraceError, kInit, "() database init failed: " << e.get_Message());
    WriteEvent(EVENT_STORE_UNREACHABLE, Tools::EventLogErrorType, {L"", L"localhost", L"", e.get_Message()});
    throw;
  }
  StopCheck(module);

  // 8. global configuration
  SConfigStore::CMGlobalConfigEntry global = context.cds->GetGlbCfg(false);
  if (!changeInterest) {
    changeInterest.reset(new (std::nothrow) SGlobalCfgInterest());
    if (!changeInterest) Fail(E_OUTOFMEMORY);
  }
  changeInterest->SetLast(global);

  // 9. standby role
  const std::string standbyType = options.GetStringWithDefault(S::StandbyType, "");
  context.standbyRole.clear();
  if (!standbyType.empty()) {
    SRV_TRACE(Tools::TraceInfo, kInit, "() StandbyType '" << standbyType << "'.");
    const std::wstring role = Upper(standbyType);
    if (role != L"STANDBY" && role != L"MASTER") {
      SRV_TRACE(Tools::TraceError, kInit,
                "() Registry value 'StandbyType' is '" << standbyType << "'. This is no allowed value.");
      Fail(E_FAIL);
    }
    // A configured standby pair must never run as a standalone server.
    if (!IsComponentPresent(SComponentGroup::Standby)) {
      SRV_TRACE(Tools::TraceError, kInit,
                "() StandbyType '" << standbyType << "' is configured, but standby handling is not present in this build");
      Fail(E_FAIL);
    }
    context.standbyRole = role;
  }

  // 10. setup mode
  if (module.IsSetupMode()) {
    SetupPath(module);
    return;
  }

  // 11. audio-file compressor
  CreateGroup(SComponentGroup::AudioCompressor, "() couldn't initialize SAudiofileCompressor", 0);
  StopCheck(module);

  // 13. gatekeeper and its watched mutex
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initialize gatekeeper");
  if (CreateGroup(SComponentGroup::Gatekeeper, "() Gatekeeper initialize failed.", EVENT_GATEKEEPER_INIT)) {
    RegisterWatchedMutex(L"SGatekeeper", options.GetNumValue(S::GkMutexTimeout, 90000), L"",
                         "() couldn't register SGatekeeper mutex at watchdog, error 0x",
                         "() registered SGatekeeper mutex at watchdog with timeout ");
    SComponentHooks gk = GetComponentHooks(SComponentGroup::Gatekeeper);
    if (gk.describe) SRV_TRACE(Tools::TraceInfo3, kInit, "() SIP realm: " << gk.describe());
  }
  if (options.GetBool(S::InstallationInProgress, false))
    SRV_TRACE(Tools::TraceInfo3, kInit, "() installation in progress");
  StopCheck(module);

  // 18. CDR manager
  SRV_TRACE(Tools::TraceInfo3, "CServiceModule::InitCDRManager", "() ### initialize CDR manager");
  CreateGroup(SComponentGroup::CdrManager, nullptr, EVENT_CDR_MANAGER);
  StopCheck(module);

  // 20. port manager
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initialize port manager");
  int first = options.GetNumValue(S::RTPFirstPort, -1);
  int last = options.GetNumValue(S::RTPLastPort, -1);
  if (first == -1) first = 51000;
  if (last == -1) last = 51499;
  int useQos = options.GetNumValue(S::UseQos, -1);
  if (useQos == -1) useQos = 1;
  int useQosForSip = options.GetNumValue(S::UseQosForSIP, -1);
  if (useQosForSip == -1) useQosForSip = 1;
  context.sipQos = useQos != 0 && useQosForSip != 0;
  if (!context.portManager) {
    context.portManager = new (std::nothrow)
        Tools::SPortMgr(static_cast<unsigned short>(first), static_cast<unsigned short>(last),
                        static_cast<unsigned short>(first), static_cast<unsigned short>(last), useQos != 0, false,
                        Tools::SInAddr(0, 0, 0, 0));
    if (!context.portManager) Fail(E_OUTOFMEMORY);
  }
  StopCheck(module);

  // 22. hold music
  SRV_TRACE(Tools::TraceInfo3, "CServiceModule::InitHoldMusic", "() ### initialize music on hold");
  CreateGroup(SComponentGroup::OnHoldFileManager, nullptr, 0);
  StopCheck(module);

  // 24. media endpoints' watched mutex
  if (IsComponentPresent(SComponentGroup::MediaEngine)) {
    RegisterWatchedMutex(L"SMediaEndpointMutex", options.GetNumValue(S::MediastreamingMutexTimeout, 30000),
                         context.processName + L" SMediaEndpoint Mutex",
                         "() couldn't register SMediaEndpoint mutex at watchdog, error 0x",
                         "() registered SMediaEndpoint mutex at watchdog with timeout ");
  } else {
    SkipTrace(SComponentGroup::MediaEngine);
  }
  StopCheck(module);

  // 26. least-cost routing
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initialize LCR");
  lcrEnabled = options.GetNumValue(S::NoLCR, -1) != 1;
  if (lcrEnabled) CreateGroup(SComponentGroup::Lcr, nullptr, 0);

  // 27. bandwidth container
  CreateGroup(SComponentGroup::Bandwidth, "() couldn't allocate SPBXBandwidthLimitedTrunkContainer", 0);
  StopCheck(module);

  // ---- protocol stacks ----
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initialize H.323 protocol stack");
  h323Enabled = options.GetNumValue(S::NoH323, -1) != 1;
  StopCheck(module);
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initialize SIP protocol stack");
  sipEnabled = options.GetNumValue(S::NoSIP, -1) != 1;
  StopCheck(module);

  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initialize COM protocol stack");
  CreateGroup(SComponentGroup::ComClient, nullptr, 0);
  CreateGroup(SComponentGroup::ConfigManager, nullptr, 0);
  const bool pbx = CreateGroup(SComponentGroup::PbxEndpoint, nullptr, 0);
  if (pbx) {
    const int timeout = options.GetNumValue(S::PBXEPMutexTimeout, 30000);
    RegisterWatchedMutex(L"SPBXEPCHCMutex", timeout, L"", "() couldn't register SPBXEPCHCMutex at watchdog, error 0x",
                         "() registered SPBXEPCHCMutex at watchdog with timeout ");
    RegisterWatchedMutex(L"SPBXEPSIQMutex", timeout, L"", "() couldn't register SPBXEPSIQMutex at watchdog, error 0x",
                         "() registered SPBXEPSIQMutex at watchdog with timeout ");
  }
  {
    Tools::SConfig general("General", Tools::SConfig::SourceRegistry);
    const std::wstring codec = Tools::ToLowerW(Tools::ToWideString(general.GetStringWithDefault("CompressionCodec", "g729a")));
    context.compression = codec.rfind(L"comp", 0) == 0 || codec.rfind(L"lb", 0) == 0;
    if (context.compression) SRV_TRACE(Tools::TraceError, kInit, "() Compression set");
  }
  StopCheck(module);

  if (h323Enabled) CreateGroup(SComponentGroup::H323, "() Could not initialize H.323 protocol", EVENT_H323_INIT);

  SRV_TRACE(Tools::TraceInfo3, "CServiceModule::InitMailManager", "() ### initialize mail manager");
  CreateGroup(SComponentGroup::MailManager, nullptr, 0);
  StopCheck(module);

  CreateGroup(SComponentGroup::Voicemail, nullptr, 0);

  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initialize scripting");
  StopCheck(module);
  context.serverFolder = pathHelper.GetUNCSharePath();
  if (CreateGroup(SComponentGroup::Scripting, "() Could not initialize scripting", EVENT_SCRIPTING_INIT)) {
    RegisterWatchedMutex(L"ScriptfileCache", options.GetNumValue(S::ScriptCacheMutexTimeout, 30000), L"",
                         "() couldn't register script file cache mutex at watchdog, error 0x",
                         "() registered script file cache mutex at watchdog with timeout ");
  }
  StopCheck(module);

  // standby role
  bool keepAlive = false;
  if (!context.standbyRole.empty()) {
    uint64_t version = 0;
    if (!module.GetFileVersion(version)) {
      SRV_TRACE(Tools::TraceError, kInit, "() Getting file version failed.");
      Fail(E_FAIL);
    }
    context.fileVersion = version;
    SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initialize standby handling (file version " << Hex(uint32_t(version >> 32))
                                                                                            << Hex(uint32_t(version)) << ")");
    if (context.standbyRole == L"MASTER") {
      context.standbyServer = Tools::ToWideString(options.GetStringWithDefault(S::StandbyServer, ""));
      if (context.standbyServer.empty()) {
        SRV_TRACE(Tools::TraceError, kInit, "() No standby server configured. Server will run in standalone mode.");
        WriteEvent(EVENT_NO_STANDBY_SERVER, Tools::EventLogErrorType, {});
        context.standbyRole.clear();
      }
    }
    if (!context.standbyRole.empty()) {
      const bool master = context.standbyRole == L"MASTER";
      CreateGroup(SComponentGroup::Standby,
                  master ? "() Could not allocate SKeepAliveHandlerServerPrimary."
                         : "() Could not allocate SKeepAliveHandlerServerBackup.", 0);
      SRV_TRACE(Tools::TraceInfo, kInit, (master ? "() Instantiated Primary Server." : "() Instantiated Standby Server."));
      keepAlive = true;
    }
  }
  if (!keepAlive) {
    SRV_TRACE(Tools::TraceInfo, kInit, "() Instantiated Standalone Server.");
    context.cds->InitDatabase();
    for (SComponentGroup g : {SComponentGroup::Gatekeeper, SComponentGroup::H323, SComponentGroup::Sip}) {
      if (!created[static_cast<size_t>(g)]) continue;
      SComponentHooks hooks = GetComponentHooks(g);
      if (hooks.enable) hooks.enable(context);
    }
  }
  // CDR writing takes its folder, mode and size from the global configuration.
  if (created[static_cast<size_t>(SComponentGroup::CdrManager)]) {
    SComponentHooks cdr = GetComponentHooks(SComponentGroup::CdrManager);
    if (cdr.enable) cdr.enable(context);
  }
  StopCheck(module);

  int port = options.GetNumValue(S::SIPListenerPort, -1);
  context.sipListenerPort = port;
  context.sipRegisterExpires = options.GetNumValue(S::SIPRegisterExpires, -1);
  if (sipEnabled) CreateGroup(SComponentGroup::Sip, "() Could not initialize SIP protocol", EVENT_SIP_INIT);
  StopCheck(module);

  HRESULT hr = module.RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE);
  if (FAILED(hr)) std::fprintf(stderr, "RegisterClassObject failed, err=%X\n", static_cast<unsigned>(hr));
  else classObjectsRegistered = true;
  StopCheck(module);

  CreateCompanion(L"TarvoIMAP4.MailSession", mailSessionCookie, "() could not create TarvoIMAP4 mail session object",
                  "() TarvoIMAP4.MailSession not found");
  StopCheck(module);
  CreateCompanion(L"TarvoTTSConnector.TTSSession", ttsSessionCookie,
                  "() could not create TarvoTTSConnector session object", "() TarvoTTSConnector.TTSSession not found");

  changeInterest->Register(context.cds->GetLibManager());

  std::wstring temp = Tools::GetTempDir();
  if (!temp.empty()) {
    if (temp.back() != L'\\' && temp.back() != L'/') temp += L'/';
    temp += L"tarvo/";
    SRV_TRACE(Tools::TraceWarning, kInit, "() remove folder: " << temp);
    Tools::SDirectory::Remove(temp, true);
  }
}

void SStartup::SetupPath(CServiceModule& module) {
  HRESULT hr = module.RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE);
  if (FAILED(hr)) std::fprintf(stderr, "RegisterClassObject failed, err=%X\n", static_cast<unsigned>(hr));
  else classObjectsRegistered = true;
  changeInterest->Register(context.cds->GetLibManager());
  SRV_TRACE(Tools::TraceInfo, kInit, "() Installation in progress, skip remaining initialization");
  module.SetServiceStatus(SERVICE_RUNNING, 0, 0);
  WriteEvent(EVENT_SERVICE_RUNNING, Tools::EventLogInformationType,
             {ProductInformation.ProductName(), ProductInformation.ProductVersion(), ProductInformation.Language(),
              module.GetProgramFileName(), module.GetFileVersionText()});
}

void SStartup::CreateCompanion(const wchar_t* progId, uint32_t& cookie, const char* createFailed,
                               const char* notFound) {
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(progId, &clsid))) {
    SRV_TRACE(Tools::TraceWarning, kInit, notFound);
    return;
  }
  IUnknown* object = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object))) || !object) {
    SRV_TRACE(Tools::TraceWarning, kInit, createFailed);
    return;
  }
  if (globalInterfaceTable) globalInterfaceTable->RegisterInterfaceInGlobal(object, IID_IUnknown, &cookie);
  object->Release();
}

// ---- stop ----------------------------------------------------------------------------------------

void SStartup::Stop(CServiceModule& /*module*/, bool shutdown) {
  struct Quiet {
    SComponentGroup group;
    const char* text;
  };
  const Quiet order[] = {{SComponentGroup::Gatekeeper, "() disable calls and logins"},
                         {SComponentGroup::ComClient, "() send SClETServerDown event to all COM clients"},
                         {SComponentGroup::H323, "() Cleanup H.323"},
                         {SComponentGroup::Sip, "() Cleanup SIP"}};
  for (const Quiet& q : order) {
    if (!created[static_cast<size_t>(q.group)]) continue;
    SComponentHooks hooks = GetComponentHooks(q.group);
    if (!hooks.stop) continue;
    SRV_TRACE(Tools::TraceInfo, kStop, q.text);
    hooks.stop(shutdown);
  }
}

void InstallStartup(CServiceModule& module) {
  SServiceHooks hooks;
  hooks.prepare = [](CServiceModule& m) { SStartup::Instance().Prepare(m); };
  hooks.startUp = [](CServiceModule& m) { SStartup::Instance().StartUp(m); };
  hooks.stop = [](CServiceModule& m, bool shutdown) { SStartup::Instance().Stop(m, shutdown); };
  hooks.tearDown = [](CServiceModule& m) { SStartup::Instance().TearDown(m); };
  module.SetHooks(std::move(hooks));
}

}  // namespace Srv
