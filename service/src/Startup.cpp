#include "service/Startup.h"

#include <cstdio>
#include <memory>
#include <vector>

#include <xercesc/util/PlatformUtils.hpp>

#include "cds/ConfigStore.h"
#include "com/AccessCheck.h"
#include "com/ClassTable.h"
#include "com/ComError.h"
#include "config/CDSManager.h"
#include "service/ComSecurity.h"
#include "service/Console.h"
#include "service/MachineIdentity.h"
#include "service/PathHelper.h"
#include "service/ProcessObjects.h"
#include "service/ProgramInfo.h"
#include "service/ServiceModule.h"
#include "service/SettingNames.h"
#include "velklib/Admission.h"
#include "velklib/Config.h"
#include "velklib/Directory.h"
#include "velklib/EventLog.h"
#include "velklib/Exception.h"
#include "velklib/File.h"
#include "velklib/LockGuard.h"
#include "velklib/Path.h"
#include "velklib/Process.h"
#include "velklib/RtpPort.h"
#include "velklib/Socket.h"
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

// A 64-bit file version in sixteen digits: both halves keep their leading zeros, so that the minor
// and build numbers stay apart.
std::string Hex64(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%08X%08X", static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value));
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

unsigned SStartup::TraceModule() const { return serviceModule ? serviceModule->GetTraceModule() : 0; }

void SStartup::Attach(CServiceModule& module) {
  serviceModule = &module;
  context.host = &host;
}

bool SStartup::SModuleHost::IsStopPending() const {
  const CServiceModule* module = startup.Module();
  return module && module->GetCurrentState() == SERVICE_STOP_PENDING;
}

bool SStartup::SModuleHost::IsStopping() const {
  const CServiceModule* module = startup.Module();
  return module && module->IsStopping();
}

std::wstring SStartup::SModuleHost::ProgramFileName() const {
  const CServiceModule* module = startup.Module();
  return module ? module->GetProgramFileName() : std::wstring();
}

std::wstring SStartup::SModuleHost::FileVersionText() const {
  const CServiceModule* module = startup.Module();
  return module ? module->GetFileVersionText() : std::wstring();
}

std::wstring SStartup::SModuleHost::VersionString(const std::wstring& name) const {
  uint16_t language = 0, codePage = 0;
  std::wstring value;
  if (Srv::VersionBlock::QueryTranslation(language, codePage))
    Srv::VersionBlock::QueryString(Tools::FormatWString(L"\\StringFileInfo\\%04x%04x\\", language, codePage) + name,
                                   value);
  return value;
}

HRESULT SStartup::SModuleHost::LookupAccountBySidString(const std::wstring& sid, std::wstring& account) const {
  return Srv::LookupAccountBySidString(L"", sid, account);
}

void SStartup::SModuleHost::GetDomainDNSName(std::wstring& name) const { TarvoSecUtil::GetDomainDNSName(name); }

void SStartup::SModuleHost::GetComputerName(std::wstring& name) const { TarvoSecUtil::GetComputerName(name); }

bool SStartup::SModuleHost::GetFile(const std::wstring& pattern, int scope, int userId,
                                    const std::vector<std::wstring>& categories, std::wstring& localPath) const {
  SPathHelper helper(true);
  return helper.GetFile(pattern, scope, userId, categories, localPath);
}

// The start-up's lines carry the start-up object as their origin, also those of its sequence.
#define SRV_TRACE(level, name, text) VK_TRACE(level, TraceModule(), TraceOrigin(), 0, name, text)

// ---- run's preparation ---------------------------------------------------------------------------

void SStartup::Prepare(CServiceModule& module) {
  Attach(module);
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
  RegisterAdminServices(module);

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
  Attach(module);
  Tools::SAdmission::Process().SetClosed(false);
  SInitThread* thread = new (std::nothrow) SInitThread();
  if (!thread) Fail(E_OUTOFMEMORY);
  thread->Resume();
}

// How a failing step is reported: its trace lines (null: none) and its event (0: none) with the
// event's insertion strings.
struct SStepFailure {
  SStepFailure(const char* trace = nullptr, uint32_t event = 0, std::vector<std::wstring> eventStrings = {},
               const char* outOfMemoryTrace = nullptr)
      : trace(trace), event(event), eventStrings(std::move(eventStrings)), outOfMemoryTrace(outOfMemoryTrace) {}

  // The event says what failed in words (the trace text and the reason) instead of no text at all.
  SStepFailure& Described() {
    described = true;
    return *this;
  }

  const char* trace;
  uint32_t event;
  std::vector<std::wstring> eventStrings;
  const char* outOfMemoryTrace;
  bool described = false;
};

// The text of a start-up failure for its event: the trace text without its "() " and the reason.
std::wstring FailureText(const char* trace, const std::string& reason) {
  std::string text = trace ? trace : "";
  if (text.rfind("() ", 0) == 0) text.erase(0, 3);
  if (!reason.empty()) text += ": " + reason;
  return Tools::ToWideString(text);
}

// One run of the start-up sequence: the steps, in their order, and what they share.
class SSequence {
public:
  SSequence(SStartup& startup, CServiceModule& module)
      : startup(startup), module(module), context(startup.context), options(Tools::SConfig::SourceRegistry) {}

  void Run();

private:
  using Step = void (SSequence::*)();
  static const Step kSteps[];

  unsigned TraceModule() const { return startup.TraceModule(); }
  const void* TraceOrigin() const { return &startup; }
  bool& Created(SComponentGroup group) { return startup.created[static_cast<size_t>(group)]; }

  // ---- the steps ----
  void FindProgramFolder();
  void QueryPathHelper();
  void ConnectWatchDog();
  void StopCheck();
  void InitialiseXml();
  void OpenConfigStore();
  void ReadGlobalConfig();
  void ReadStandbyRole();
  void TakeSetupPath();
  void CreateAudioCompressor();
  void CreateGatekeeper();
  void TraceInstallation();
  void CreateCdrManager();
  void CreatePortManager();
  void CreateMediaEngine();
  void CreateHoldMusic();
  void RegisterMediaMutex();
  void CreateLcr();
  void CreateBandwidthContainer();
  void CreateH323();
  void CreateSip();
  void CreateComSideAndPbx();
  void RegisterPbxMutexes();
  void ReadCompression();
  void InitialiseH323();
  void CreateMailManager();
  void CreateVoicemail();
  void CreateScripting();
  void CreateStandby();
  void EnterOperationMode();
  void InitialiseCdrWriting();
  void InitialiseSip();
  void RegisterClassObjects();
  void LinkMailSession();
  void LinkTtsSession();
  void RegisterChangeInterest();
  void RemoveTempFolder();

  // ---- what the steps share ----
  // Runs a group's create; false when the group is absent (traced and skipped).
  bool CreateGroup(SComponentGroup group, const SStepFailure& failure);
  // Runs the initialise of a group that was created.
  void InitialiseGroup(SComponentGroup group, const SStepFailure& failure);
  void Check(HRESULT hr, const SStepFailure& failure);
  void SkipTrace(SComponentGroup group);
  void RegisterWatchedMutex(const std::wstring& suffix, int timeout, const std::wstring& description,
                            const char* failureText, const char* successText);
  void CreateCompanion(const wchar_t* progId, uint32_t& cookie, const char* createFailed, const char* notFound);

  SStartup& startup;
  CServiceModule& module;
  SStartupContext& context;
  Tools::SConfig options;
  std::unique_ptr<SPathHelper> pathHelper;
  bool keepAlive = false;
  bool ended = false;
};

// The start-up sequence in its order. Every stop check ends the start-up with E_ABORT when a stop
// is pending; any step ends it by throwing.
const SSequence::Step SSequence::kSteps[] = {
    &SSequence::FindProgramFolder,
    &SSequence::QueryPathHelper,
    &SSequence::ConnectWatchDog,
    &SSequence::StopCheck,
    &SSequence::InitialiseXml,
    &SSequence::OpenConfigStore,
    &SSequence::StopCheck,
    &SSequence::ReadGlobalConfig,
    &SSequence::ReadStandbyRole,
    &SSequence::TakeSetupPath,  // in setup mode the sequence ends here
    &SSequence::CreateAudioCompressor,
    &SSequence::StopCheck,
    &SSequence::CreateGatekeeper,  // with its watched mutex and the SIP realm
    &SSequence::TraceInstallation,
    &SSequence::StopCheck,
    &SSequence::CreateCdrManager,
    &SSequence::StopCheck,
    &SSequence::CreatePortManager,
    &SSequence::CreateMediaEngine,  // the media control, given the port manager
    &SSequence::StopCheck,
    &SSequence::CreateHoldMusic,
    &SSequence::StopCheck,
    &SSequence::RegisterMediaMutex,
    &SSequence::StopCheck,
    &SSequence::CreateLcr,
    &SSequence::CreateBandwidthContainer,
    &SSequence::StopCheck,
    // The protocol stacks: created first, initialised once the PBX endpoint knows every endpoint.
    &SSequence::CreateH323,
    &SSequence::StopCheck,
    &SSequence::CreateSip,
    &SSequence::StopCheck,
    &SSequence::CreateComSideAndPbx,  // COM client endpoint, configuration manager, PBX endpoint
    &SSequence::RegisterPbxMutexes,
    &SSequence::ReadCompression,
    &SSequence::StopCheck,
    &SSequence::InitialiseH323,
    &SSequence::CreateMailManager,
    &SSequence::StopCheck,
    &SSequence::CreateVoicemail,
    &SSequence::CreateScripting,  // with a stop check before it and the script cache's watched mutex
    &SSequence::StopCheck,
    &SSequence::CreateStandby,
    &SSequence::EnterOperationMode,  // standalone: logins, calls and the protocol endpoints enabled
    &SSequence::InitialiseCdrWriting,
    &SSequence::StopCheck,
    &SSequence::InitialiseSip,
    &SSequence::StopCheck,
    &SSequence::RegisterClassObjects,
    &SSequence::StopCheck,
    &SSequence::LinkMailSession,
    &SSequence::StopCheck,
    &SSequence::LinkTtsSession,
    &SSequence::RegisterChangeInterest,
    &SSequence::RemoveTempFolder,
};

void SSequence::Run() {
  for (Step step : kSteps) {
    (this->*step)();
    if (ended) return;
  }
}


namespace S = Setting::Service;
namespace D = Setting::Default;

// ---- what the steps share ----

void SSequence::StopCheck() {
  if (module.GetCurrentState() == SERVICE_STOP_PENDING) Fail(E_ABORT);
}

void SSequence::SkipTrace(SComponentGroup group) {
  SRV_TRACE(Tools::TraceWarning, kInit, "() " << ComponentName(group) << " not present in this build, step skipped");
}

void SSequence::Check(HRESULT hr, const SStepFailure& failure) {
  if (hr == S_OK) return;
  if (hr == E_OUTOFMEMORY) {
    if (failure.outOfMemoryTrace) SRV_TRACE(Tools::TraceError, kInit, failure.outOfMemoryTrace);
    Fail(hr);
  }
  if (hr == E_ABORT) Fail(hr);
  if (failure.trace && !context.failureReason.empty())
    SRV_TRACE(Tools::TraceError, kInit, failure.trace << ": " << context.failureReason);
  else if (failure.trace)
    SRV_TRACE(Tools::TraceError, kInit, failure.trace);
  if (failure.event)
    WriteEvent(failure.event, Tools::EventLogErrorType,
               failure.described ? std::vector<std::wstring>{FailureText(failure.trace, context.failureReason)}
                                 : failure.eventStrings);
  Fail(E_FAIL);
}

bool SSequence::CreateGroup(SComponentGroup group, const SStepFailure& failure) {
  SComponentHooks hooks = GetComponentHooks(group);
  if (!hooks.create) {
    SkipTrace(group);
    return false;
  }
  // Whatever the create built is released by the teardown, also after a failure.
  Created(group) = true;
  Check(hooks.create(context), failure);
  return true;
}

void SSequence::InitialiseGroup(SComponentGroup group, const SStepFailure& failure) {
  if (!Created(group)) return;
  SComponentHooks hooks = GetComponentHooks(group);
  if (hooks.initialise) Check(hooks.initialise(context), failure);
}

void SSequence::RegisterWatchedMutex(const std::wstring& suffix, int timeout, const std::wstring& description,
                                     const char* failureText, const char* successText) {
  const int result = context.watchDog->RegisterMutex(context.processName + suffix, timeout, description);
  if (result != 0) {
    SRV_TRACE(Tools::TraceError, kInit, failureText << Hex(static_cast<uint32_t>(result)));
    Fail(E_FAIL);
  }
  SRV_TRACE(Tools::TraceInfo3, kInit, successText << timeout);
}

void SSequence::CreateCompanion(const wchar_t* progId, uint32_t& cookie, const char* createFailed,
                                const char* notFound) {
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(progId, &clsid))) {
    SRV_TRACE(Tools::TraceWarning, kInit, notFound);
    return;
  }
  Com::SComPtr<IUnknown> object;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, object.PutVoid())) || !object) {
    SRV_TRACE(Tools::TraceWarning, kInit, createFailed);
    return;
  }
  if (startup.globalInterfaceTable)
    startup.globalInterfaceTable->RegisterInterfaceInGlobal(object.Get(), IID_IUnknown, &cookie);
}

// ---- the steps, in their order ----

void SSequence::FindProgramFolder() {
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
}

void SSequence::QueryPathHelper() {
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### query helper service");
  pathHelper = std::make_unique<SPathHelper>(true);
}

void SSequence::ConnectWatchDog() {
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
    // The usual cause: no watchdog service runs (its pipes are missing); say what to start.
    const char* hint = connected == Tools::SWatchDog::ResultPipeFailed
                           ? " (no watchdog service to connect to: start tarvo-watchdogd first, or start the server "
                             "with scripts/run.sh, which starts both)"
                           : "";
    SRV_TRACE(Tools::TraceError, kInit,
              "() couldn't connect to watchdog service, error 0x" << Hex(static_cast<uint32_t>(connected)) << hint);
    Fail(E_FAIL);
  }
}

void SSequence::InitialiseXml() {
  if (startup.xmlInitialised) return;
  xercesc::XMLPlatformUtils::Initialize();
  startup.xmlInitialised = true;
}

void SSequence::OpenConfigStore() {
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initializing database access");
  try {
    if (!startup.cds) {
      startup.cds = new (std::nothrow) CDS::SCDSManager();
      if (!startup.cds) Fail(E_OUTOFMEMORY);
      context.configStore = SOpaqueRef(startup.cds);
    }
    startup.cds->Initialize(L"localhost");
  } catch (const SConfigStore::CMException& e) {
    SRV_TRACE(Tools::TraceError, kInit, "() database init failed: " << e.get_Message());
    WriteEvent(EVENT_STORE_UNREACHABLE, Tools::EventLogErrorType, {L"", L"localhost", L"", e.get_Message()});
    throw;
  }
}

void SSequence::ReadGlobalConfig() {
  SConfigStore::CMGlobalConfigEntry global = startup.cds->GetGlbCfg(false);
  if (!startup.changeInterest) {
    startup.changeInterest.reset(new (std::nothrow) SGlobalCfgInterest());
    if (!startup.changeInterest) Fail(E_OUTOFMEMORY);
  }
  startup.changeInterest->SetLast(global);
}

void SSequence::ReadStandbyRole() {
  const std::string standbyType = options.GetStringWithDefault(VkTCL::Setting::Standby::StandbyType, "");
  context.standbyRole.clear();
  if (standbyType.empty()) return;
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

void SSequence::TakeSetupPath() {
  if (!module.IsSetupMode()) return;
  ended = true;
  RegisterClassObjects();
  startup.changeInterest->Register(startup.cds->GetLibManager());
  SRV_TRACE(Tools::TraceInfo, kInit, "() Installation in progress, skip remaining initialization");
  module.SetServiceStatus(SERVICE_RUNNING, 0, 0);
  WriteEvent(EVENT_SERVICE_RUNNING, Tools::EventLogInformationType,
             {ProductInformation.ProductName(), ProductInformation.ProductVersion(), ProductInformation.Language(),
              module.GetProgramFileName(), module.GetFileVersionText()});
}

void SSequence::CreateAudioCompressor() {
  CreateGroup(SComponentGroup::AudioCompressor,
              {"() couldn't initialize SAudiofileCompressor", 0, {}, "() couldn't create SAudiofileCompressor"});
}

void SSequence::CreateGatekeeper() {
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initialize gatekeeper");
  if (!CreateGroup(SComponentGroup::Gatekeeper,
                   {"() Gatekeeper initialize failed.", EVENT_GATEKEEPER_INIT, {L""}}))
    return;
  RegisterWatchedMutex(L"SGatekeeper", options.GetNumValue(S::GkMutexTimeout, D::GkMutexTimeout), L"",
                       "() couldn't register SGatekeeper mutex at watchdog, error 0x",
                       "() registered SGatekeeper mutex at watchdog with timeout ");
  RegisterWatchedMutex(L"SGatekeeperResolve", options.GetNumValue(S::GkMutexTimeout, D::GkMutexTimeout), L"",
                       "() couldn't register SGatekeeperResolve mutex at watchdog, error 0x",
                       "() registered SGatekeeperResolve mutex at watchdog with timeout ");
  SComponentHooks gk = GetComponentHooks(SComponentGroup::Gatekeeper);
  if (gk.describe) SRV_TRACE(Tools::TraceInfo3, kInit, "() SIP realm: " << gk.describe());
}

void SSequence::TraceInstallation() {
  if (options.GetBool(S::InstallationInProgress, D::InstallationInProgress))
    SRV_TRACE(Tools::TraceInfo3, kInit, "() installation in progress");
}

void SSequence::CreateCdrManager() {
  SRV_TRACE(Tools::TraceInfo3, "CServiceModule::InitCDRManager", "() ### initialize CDR manager");
  CreateGroup(SComponentGroup::CdrManager, {nullptr, EVENT_CDR_MANAGER});
}

void SSequence::CreatePortManager() {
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
    // Media binds the address every listener binds ("LocalIpAddress"), every address when none is set.
    Tools::SInAddr listen(0, 0, 0, 0);
    std::string configured;
    if (!Tools::SIPSocket::GetListenAddress(listen, configured)) listen = Tools::SInAddr(0, 0, 0, 0);
    context.portManager = new (std::nothrow)
        Tools::SPortMgr(static_cast<unsigned short>(first), static_cast<unsigned short>(last),
                        static_cast<unsigned short>(first), static_cast<unsigned short>(last), useQos != 0, false,
                        listen);
    if (!context.portManager) Fail(E_OUTOFMEMORY);
  }
}

// An absent media engine is traced once, where its mutex would be registered.
void SSequence::CreateMediaEngine() {
  if (!IsComponentPresent(SComponentGroup::MediaEngine)) return;
  CreateGroup(SComponentGroup::MediaEngine, {"() couldn't initialize the media engine", 0, {}, "() couldn't create SMediaControl"});
}

void SSequence::CreateHoldMusic() {
  SRV_TRACE(Tools::TraceInfo3, "CServiceModule::InitHoldMusic", "() ### initialize music on hold");
  CreateGroup(SComponentGroup::OnHoldFileManager, {});
}

void SSequence::RegisterMediaMutex() {
  if (!IsComponentPresent(SComponentGroup::MediaEngine)) {
    SkipTrace(SComponentGroup::MediaEngine);
    return;
  }
  RegisterWatchedMutex(L"SMediaEndpointMutex",
                       options.GetNumValue(S::MediastreamingMutexTimeout, D::MediastreamingMutexTimeout),
                       context.processName + L" SMediaEndpoint Mutex",
                       "() couldn't register SMediaEndpoint mutex at watchdog, error 0x",
                       "() registered SMediaEndpoint mutex at watchdog with timeout ");
}

void SSequence::CreateLcr() {
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initialize LCR");
  startup.lcrEnabled = !options.GetBool(S::NoLCR, false);
  if (startup.lcrEnabled) CreateGroup(SComponentGroup::Lcr, {});
}

void SSequence::CreateBandwidthContainer() {
  CreateGroup(SComponentGroup::Bandwidth, {"() couldn't allocate SPBXBandwidthLimitedTrunkContainer"});
}

void SSequence::CreateH323() {
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initialize H.323 protocol stack");
  startup.h323Enabled = !options.GetBool(S::NoH323, false);
  if (startup.h323Enabled) CreateGroup(SComponentGroup::H323, {});
}

void SSequence::CreateSip() {
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initialize SIP protocol stack");
  startup.sipEnabled = !options.GetBool(S::NoSIP, false);
  if (startup.sipEnabled) CreateGroup(SComponentGroup::Sip, {});
}

void SSequence::CreateComSideAndPbx() {
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initialize COM protocol stack");
  CreateGroup(SComponentGroup::ComClient, {});
  CreateGroup(SComponentGroup::ConfigManager, {});
  CreateGroup(SComponentGroup::PbxEndpoint, {});
  // The client endpoint serves its device types once the PBX endpoint exists.
  if (Created(SComponentGroup::PbxEndpoint)) InitialiseGroup(SComponentGroup::ComClient, {});
}

void SSequence::RegisterPbxMutexes() {
  if (!Created(SComponentGroup::PbxEndpoint)) return;
  const int timeout = options.GetNumValue(S::PBXEPMutexTimeout, D::PBXEPMutexTimeout);
  RegisterWatchedMutex(L"SPBXEPCHCMutex", timeout, L"", "() couldn't register SPBXEPCHCMutex at watchdog, error 0x",
                       "() registered SPBXEPCHCMutex at watchdog with timeout ");
  RegisterWatchedMutex(L"SPBXEPSIQMutex", timeout, L"", "() couldn't register SPBXEPSIQMutex at watchdog, error 0x",
                       "() registered SPBXEPSIQMutex at watchdog with timeout ");
}

void SSequence::ReadCompression() {
  Tools::SConfig general("General", Tools::SConfig::SourceRegistry);
  const std::wstring codec =
      Tools::ToLowerW(Tools::ToWideString(general.GetStringWithDefault("CompressionCodec", "g729a")));
  context.compression = codec.rfind(L"comp", 0) == 0 || codec.rfind(L"lb", 0) == 0;
  if (context.compression) SRV_TRACE(Tools::TraceError, kInit, "() Compression set");
}

void SSequence::InitialiseH323() {
  if (!startup.h323Enabled) return;
  InitialiseGroup(SComponentGroup::H323,
                  SStepFailure("() Could not initialize H.323 protocol", EVENT_H323_INIT).Described());
}

void SSequence::CreateMailManager() {
  SRV_TRACE(Tools::TraceInfo3, "CServiceModule::InitMailManager", "() ### initialize mail manager");
  CreateGroup(SComponentGroup::MailManager, {});
}

void SSequence::CreateVoicemail() { CreateGroup(SComponentGroup::Voicemail, {}); }

void SSequence::CreateScripting() {
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initialize scripting");
  StopCheck();
  context.serverFolder = pathHelper->GetUNCSharePath();
  if (InstallLanguage.empty()) InstallLanguage = ProductInformation.Language();
  context.installLanguage = InstallLanguage;
  if (!CreateGroup(SComponentGroup::Scripting,
                   {"() Could not initialize scripting", EVENT_SCRIPTING_INIT}))
    return;
  RegisterWatchedMutex(L"ScriptfileCache", options.GetNumValue(S::ScriptCacheMutexTimeout, D::ScriptCacheMutexTimeout),
                       L"", "() couldn't register script file cache mutex at watchdog, error 0x",
                       "() registered script file cache mutex at watchdog with timeout ");
}

void SSequence::CreateStandby() {
  if (context.standbyRole.empty()) return;
  uint64_t version = 0;
  if (!module.GetFileVersion(version)) {
    SRV_TRACE(Tools::TraceError, kInit, "() Getting file version failed.");
    Fail(E_FAIL);
  }
  context.fileVersion = version;
  SRV_TRACE(Tools::TraceInfo3, kInit, "() ### initialize standby handling (file version " << Hex64(version) << ")");
  if (context.standbyRole == L"MASTER") {
    context.standbyServer =
        Tools::ToWideString(options.GetStringWithDefault(VkTCL::Setting::Standby::StandbyServer, ""));
    if (context.standbyServer.empty()) {
      SRV_TRACE(Tools::TraceError, kInit, "() No standby server configured. Server will run in standalone mode.");
      WriteEvent(EVENT_NO_STANDBY_SERVER, Tools::EventLogErrorType, {});
      context.standbyRole.clear();
      return;
    }
  }
  const bool master = context.standbyRole == L"MASTER";
  context.reloadConfiguration = [] {
    ReinitGlobalCfg();
    if (CDS::SCDSManager* cds = SStartup::Instance().ConfigStore()) cds->InitDatabase();
  };
  CreateGroup(SComponentGroup::Standby, {master ? "() Could not allocate SKeepAliveHandlerServerPrimary."
                                                : "() Could not allocate SKeepAliveHandlerServerBackup."});
  SRV_TRACE(Tools::TraceInfo, kInit, (master ? "() Instantiated Primary Server." : "() Instantiated Standby Server."));
  keepAlive = true;
}

void SSequence::EnterOperationMode() {
  // With a keep-alive handler the fallback handler enables the server when it becomes the active one.
  if (keepAlive) return;
  SRV_TRACE(Tools::TraceInfo, kInit, "() Instantiated Standalone Server.");
  startup.cds->InitDatabase();
  for (SComponentGroup g : {SComponentGroup::Gatekeeper, SComponentGroup::H323, SComponentGroup::Sip}) {
    if (!Created(g)) continue;
    SComponentHooks hooks = GetComponentHooks(g);
    if (hooks.enable) hooks.enable(context);
  }
}

void SSequence::InitialiseCdrWriting() {
  // The folder, mode and size come from the global configuration; a failure here does not stop the
  // server (the CDR manager reports it itself).
  if (!Created(SComponentGroup::CdrManager)) return;
  SComponentHooks cdr = GetComponentHooks(SComponentGroup::CdrManager);
  if (cdr.initialise) (void)cdr.initialise(context);
}

void SSequence::InitialiseSip() {
  context.sipListenerPort = options.GetNumValue(S::SIPListenerPort, -1);
  context.sipRegisterExpires = options.GetNumValue(S::SIPRegisterExpires, -1);
  if (!startup.sipEnabled) return;
  // A port that is no port would leave the server without a SIP listener (a text reads as 0).
  if (context.sipListenerPort != -1 && (context.sipListenerPort < 1 || context.sipListenerPort > 65535)) {
    const std::string reason = "the setting SIPListenerPort (" + std::to_string(context.sipListenerPort) +
                               ") is no port from 1 to 65535; set it with dword:, e.g. dword:000013c4 for 5060";
    SRV_TRACE(Tools::TraceError, kInit, "() Could not initialize SIP protocol: " << reason);
    WriteEvent(EVENT_SIP_INIT, Tools::EventLogErrorType, {FailureText("() Could not initialize SIP protocol", reason)});
    Fail(E_FAIL);
  }
  InitialiseGroup(SComponentGroup::Sip, SStepFailure("() Could not initialize SIP protocol", EVENT_SIP_INIT).Described());
}

void SSequence::RegisterClassObjects() {
  HRESULT hr = module.RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE);
  if (FAILED(hr)) std::fprintf(stderr, "RegisterClassObject failed, err=%X\n", static_cast<unsigned>(hr));
  else startup.classObjectsRegistered = true;
  if (ended || !startup.classObjectsRegistered) return;
  // Outside programs reach the objects once their classes are in the class table.
  SRemoteAccessHooks remote = GetRemoteAccessHooks();
  if (!remote.start) return;
  hr = remote.start(context);
  if (FAILED(hr))
    SRV_TRACE(Tools::TraceError, kInit, "() COM listeners could not be opened, hr=" << Com::FormatHResult(hr));
}

void SSequence::LinkMailSession() {
  CreateCompanion(L"TarvoIMAP4.MailSession", startup.mailSessionCookie,
                  "() could not create TarvoIMAP4 mail session object", "() TarvoIMAP4.MailSession not found");
}

void SSequence::LinkTtsSession() {
  CreateCompanion(L"TarvoTTSConnector.TTSSession", startup.ttsSessionCookie,
                  "() could not create TarvoTTSConnector session object", "() TarvoTTSConnector.TTSSession not found");
}

void SSequence::RegisterChangeInterest() { startup.changeInterest->Register(startup.cds->GetLibManager()); }

void SSequence::RemoveTempFolder() {
  std::wstring temp = Tools::GetTempDir();
  if (temp.empty()) return;
  if (temp.back() != L'\\' && temp.back() != L'/') temp += L'/';
  temp += L"tarvo/";
  SRV_TRACE(Tools::TraceWarning, kInit, "() remove folder: " << temp);
  Tools::SDirectory::Remove(temp, true);
}


bool SStartup::RunSequence(CServiceModule& module) {
  Attach(module);
  Tools::SLockGuard initLock(*CServiceModule::GetInitMutex());
  SRV_TRACE(Tools::TraceInfo, kInit, "() ++++++++++ Start Initialization ++++++++++");
  bool succeeded = false;
  try {
    SSequence(*this, module).Run();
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
  initLock.Unlock();

  // A plain process on this platform ends on a failed start-up as a service does (with exit code 1)
  // instead of idling with half a server.
  if (module.GetCurrentState() == SERVICE_RUNNING || module.IsSetupMode() || !module.IsServiceMode()) {
    if (!succeeded) {
      SRV_TRACE(Tools::TraceInfo, kInit, "() ########## Init failed, stopping ##########");
      if (!module.IsServiceMode()) module.SetWin32ExitCode(1);
      module.Stop(false);
    } else {
      // Where phones reach the server, also for the run command's ready line.
      for (SComponentGroup group : {SComponentGroup::Sip, SComponentGroup::H323}) {
        if (!created[static_cast<size_t>(group)]) continue;
        const SComponentHooks hooks = GetComponentHooks(group);
        const std::wstring where = hooks.describe ? hooks.describe() : std::wstring();
        if (!where.empty()) SRV_TRACE(Tools::TraceInfo, kInit, "() listening: " << Tools::ToNarrowString(where));
      }
      SRV_TRACE(Tools::TraceInfo, kInit, "() ++++++++++ Init Completed ++++++++++");
      Console::ReportInitCompleted(module.GetServiceName());
    }
  }
  return succeeded;
}

// ---- stop ----------------------------------------------------------------------------------------

void SStartup::Stop(CServiceModule& /*module*/, bool shutdown) {
  // Nothing new comes in while the calls the server has end.
  Tools::SAdmission::Process().SetClosed(true);
  // No outside program gets in while the server quiets; the connected clients hear of the stop before
  // their connections close.
  const SRemoteAccessHooks remote = GetRemoteAccessHooks();
  if (remote.closeListeners)
    remote.closeListeners();
  else if (remote.stop)
    remote.stop();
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
    if (q.group == SComponentGroup::ComClient && remote.stop) remote.stop();
  }
  if (remote.stop) remote.stop();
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
