// The gatekeeper object: construction, start, shutdown, its lock, the links of the trunks, the enable
// switches, the SIP realm, and the slots that hold no behaviour or whose behaviour comes with later parts.
#include "Gatekeeper/GatekeeperImpl.h"

#include <sys/random.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <cwctype>
#include <new>
#include <sstream>

#include "Gatekeeper/DeviceImpl.h"
#include "Gatekeeper/GkServices.h"
#include "Gatekeeper/LinkManager.h"
#include "Gatekeeper/SettingNames.h"
#include "GkInternal.h"
#include "com/Guid.h"
#include "velklib/Config.h"
#include "velklib/NetInterface.h"
#include "velklib/String.h"

namespace VkGk {

using namespace Internal;

namespace {

unsigned Module(std::atomic<unsigned>& slot, const char* tag) { return Tools::TraceModuleOnce(slot, tag); }

std::atomic<unsigned> traceGk{0}, traceAdr{0}, traceLock{0}, traceStatInd{0};
std::atomic<SGatekeeperImpl::LockHoldObserver> lockHoldObserver{nullptr};
thread_local int lockDepth = 0;

int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

unsigned SGatekeeperImpl::TraceGk() { return Module(traceGk, Setting::TraceGatekeeper); }
unsigned SGatekeeperImpl::TraceAdr() { return Module(traceAdr, Setting::TraceAddress); }
unsigned SGatekeeperImpl::TraceLock() { return Module(traceLock, Setting::TraceLock); }
unsigned SGatekeeperImpl::TraceStatInd() { return Module(traceStatInd, Setting::TraceStatusIndication); }

void SGatekeeperImpl::SetLockHoldObserver(LockHoldObserver observer) { lockHoldObserver.store(observer); }

SGatekeeperImpl::SGkLock::SGkLock(SGatekeeperImpl& gatekeeper, const char* file, int line)
    : guard(gatekeeper, TraceLock(), file, line) {
  if (++lockDepth == 1 && lockHoldObserver.load(std::memory_order_relaxed)) started = NowNanoseconds();
}

SGatekeeperImpl::SGkLock::~SGkLock() {
  --lockDepth;
  if (started >= 0) {
    if (LockHoldObserver observer = lockHoldObserver.load(std::memory_order_relaxed))
      observer(NowNanoseconds() - started);
  }
}

// ---- construction ----------------------------------------------------------------------------------

SGatekeeperImpl* SGatekeeperImpl::CreateGatekeeper() {
  SGatekeeperImpl* gatekeeper = new (std::nothrow) SGatekeeperImpl();
  if (!VkTCL::IsReadable(gatekeeper)) return nullptr;
  VK_INCREF(gatekeeper);  // the caller's
  return gatekeeper;
}

SGatekeeperImpl::SGatekeeperImpl() : aborter(this) {
  if (PeekRefMutex()) throw Tools::SException(__FILE__, __LINE__);
  Tools::SRefMutex* created = new (std::nothrow) Tools::SRefMutex(this, __FILE__, __LINE__, GatekeeperMutexName);
  if (!created) throw Tools::SException(__FILE__, __LINE__);
  SetRefMutex(created, __FILE__, __LINE__);
  // Release gives back the creator's reference, and with it a hold: taken here for it.
  created->Wait();
  created->Release(__FILE__, __LINE__);

  TraceGk();
  TraceAdr();
  TraceLock();
  TraceStatInd();
  aborter.SetTraceModule(TraceGk());

  Tools::SConfig options(Tools::SConfig::SourceRegistry);
  int minutes = options.GetNumValue(Setting::AbandonedLoginIDCheck, -1);
  if (minutes == -1) {
    minutes = 5;
  } else if (minutes <= 0) {
    // A check every zero or fewer minutes would spin the aborter; the default is what was meant.
    GK_TRACE(Tools::TraceWarning, this, "SGkImpl::SGatekeeperImpl",
             "() AbandonedLoginIDCheck " << minutes << " is not above 0, using 5 minutes");
    minutes = 5;
  }
  abandonedLoginInterval = Tools::STimeInterval(static_cast<int64_t>(minutes) * 60000);
  skipIpAddressCheck = options.GetNumValue(Setting::SkipIPAddressCheck, 0) != 0;
  skipTrunkSelection = options.GetNumValue(Setting::SkipTrunkSelection, 0) != 0;

  deviceCountTimer.SetNotifier(Tools::SNotifier(new OnDelayedDeviceCountRecalc_SNotifier(this)));
  for (auto& counter : counters) counter.store(0);
  callsEnabled.store(false);
  loginsEnabled.store(false);
  lastAcceptedCall = Tools::STimeInterval::Now();
  resetRoundsLeft = 100;
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::SGatekeeperImpl",
           "()" << (skipTrunkSelection ? " skip trunk selection after internal resolution is ON" : ""));
}

SGatekeeperImpl::~SGatekeeperImpl() {
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::~SGatekeeperImpl", "()");
  delete linkManager.exchange(nullptr);
  // A gatekeeper that was never shut down must not leave its thread or its callbacks behind.
  aborter.Stop();
  deviceCountTimer.Stop(true);
  if (initialised) {
    SetSIPRealmProvider(nullptr);
    if (CDS::SCDSManager* cds = CDS::GetCDSManager()) cds->ClearTrunkTableChangedCB();
  }
  for (std::atomic<unsigned>* slot : {&traceGk, &traceAdr, &traceLock}) {
    unsigned module = slot->exchange(0);
    if (module != 0) Tools::TraceCloseModule(module);
  }
}

int SGatekeeperImpl::Init() {
  GK_LOCK(*this);
  InitPerfCounter();
  try {
    Cds().SetTrunkTableChangedCB(Tools::SNotifier(new OnTrunkDataChanged_SNotifier(this)));
  } catch (const SConfigStore::CMException& e) {
    GK_TRACE(Tools::TraceError, this, "SGkImpl::Init", "() " << Ex(e));
  }
  ReadMEMDeviceRegEx();
  SetSIPRealmProvider(this);
  initialised = true;
  return 0;
}

// Shutdown's step under the gatekeeper lock: every table gives its device references back.
void SGatekeeperImpl::DropAllDevices() {
  // A trunk device still held elsewhere (by a call of the SIP or PBX endpoint) may end its call
  // after the counter set is unmapped below: none keeps a pointer into it.
  ClearTrunkPerfObjects();
  for (SDeviceImpl* device : devices) {
    device->ClearGatekeeper();
    VK_DECREF(device);
  }
  devices.clear();
  // Devices still registered when the server stops (a phone that did not log off first) are
  // held by the look-up tables as well: each table gives its references back, or the devices
  // would outlive the gatekeeper.
  auto dropTable = [](auto& table) {
    for (auto& [key, list] : table)
      for (SDeviceImpl* device : list) VK_DECREF(device);
    table.clear();
  };
  dropTable(aliases);
  dropTable(ipTable);
  dropTable(users);
  dropTable(trunks);
  dropTable(locations);
  for (SDeviceImpl* device : conferences) VK_DECREF(device);
  conferences.clear();
  for (auto& [key, device] : loginIds)
    if (VkTCL::IsReadable(device)) VK_DECREF(device);
  loginIds.clear();
  std::unordered_map<int, std::vector<SUserCall>> calls;
  {
    std::lock_guard<std::mutex> guard(userCallsLock);
    calls.swap(userCalls);
  }
  for (auto& [userId, list] : calls)
    for (SUserCall& call : list) VK_DECREF(call.device);
  registrations.clear();
}

int SGatekeeperImpl::Shutdown() {
  aborter.Stop();
  {
    // Links left by an endpoint that did not stop them go first; their work may need the lock.
    SLinkManager* links = nullptr;
    {
      GK_LOCK(*this);
      links = linkManager.exchange(nullptr);
    }
    delete links;
  }
  {
    // Devices may still be in use on other threads; the lock keeps their table consistent.
    GK_LOCK(*this);
    DropAllDevices();
  }
  deviceCountTimer.Stop(true);
  ResetPerfCounter();
  ReleasePerfCounters();
  if (initialised) {
    SetSIPRealmProvider(nullptr);
    if (CDS::SCDSManager* cds = CDS::GetCDSManager()) cds->ClearTrunkTableChangedCB();
    initialised = false;
  }
  return 0;
}

// ---- links of the trunks -----------------------------------------------------------------------------

int SGatekeeperImpl::StartLinkDevices(VkTCL::SBaseEndpoint* endpoint, const std::vector<int>& deviceTypes) {
  if (!VkTCL::IsReadable(endpoint)) return VkTCL::ResolveResult::InvalidArg;
  SLinkManager* links = nullptr;
  {
    GK_LOCK(*this);
    links = linkManager.load();
    if (!links) {
      links = new SLinkManager(this);
      linkManager.store(links);
    }
  }
  links->Start(endpoint, deviceTypes);
  return VkTCL::ResolveResult::Success;
}

int SGatekeeperImpl::StopLinkDevices(VkTCL::SBaseEndpoint* endpoint, int waitMs) {
  if (SLinkManager* links = linkManager.load()) links->Stop(endpoint, waitMs);
  return VkTCL::ResolveResult::Success;
}

// ---- switches ----------------------------------------------------------------------------------------

void SGatekeeperImpl::EnableCalls(int enable) {
  GK_TRACE(Tools::TraceInfo, this, "SGkImpl::EnableCalls", "() " << enable);
  callsEnabled.store((enable & 0xFF) != 0);
}

void SGatekeeperImpl::EnableLogins(int enable) {
  GK_TRACE(Tools::TraceInfo, this, "SGkImpl::EnableLogins", "() " << enable);
  loginsEnabled.store((enable & 0xFF) != 0);
}

// ---- SIP realm ---------------------------------------------------------------------------------------

std::wstring SGatekeeperImpl::GetDefaultSIPRealm() {
  SConfigStore::CMGlobalConfigEntry global = Cds().GetGlbCfg(false);
  if (!global.get_IsDefaultSIPRealmNull()) return global.get_DefaultSIPRealm();
  return LocalSIPRealm();
}

// ---- small services ----------------------------------------------------------------------------------

bool SGatekeeperImpl::IsOwnIPAddress(const Tools::SInAddr& address, unsigned long traceContext) {
  static const std::string configured = [] {
    Tools::SConfig general("General", Tools::SConfig::SourceMachine);
    return general.GetString(Setting::LocalIpAddress);
  }();
  if (configured.empty()) {
    Tools::SInAddr probe = address;
    const bool own = Tools::FindLocalInterface(probe, Tools::SInAddr(255, 255, 255, 255));
    if (own)
      VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, traceContext, "SGkImpl::IsOwnIPAddress",
               "(" << address.AsString() << ") matches one of our own IP addresses");
    return own;
  }
  Tools::SInAddr wanted;
  wanted.FromString(configured, true);
  const bool own = wanted == address;
  if (own)
    VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, traceContext, "SGkImpl::IsOwnIPAddress",
             "(" << address.AsString() << ") matches configured address in registry");
  return own;
}

int SGatekeeperImpl::GenerateRandomNumber(int n) {
  if (n <= 0) return 0;
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    const int error = errno;
    GK_TRACE(Tools::TraceWarning, this, "SGkImpl::GenerateRandomNumber",
             "() getrandom 0x" << std::hex << error << std::dec << " " << std::strerror(error));
    return 0;
  }
  return static_cast<int>((value & 0x7FFFFFFFu) % static_cast<uint32_t>(n));
}

void SGatekeeperImpl::PrintRelships() {
  GK_TRACE_M(Tools::TraceInfo3, TraceStatInd(), this, "SGkImpl::PrintRelships", "()");
}

bool SGatekeeperImpl::TrunkSupportsCodecs(int trunkId, const VkTCL::SMediaChannelInfoList& list) {
  SConfigStore::STarvoServer::CMPortEntry trunk = Cds().GetTrunkID(trunkId, false);
  VkTCL::SMediaChannelInfo found;
  if (trunk.get_CodecG711() && list.FindCodec(2, found)) return true;
  if (trunk.get_CodecG729() && list.FindCodec(4, found)) return true;
  if (trunk.get_CodecT38() && list.FindCodec(6, found)) return true;
  return false;
}

// ---- reserved slots and the number helpers of this part ------------------------------------------

int SGatekeeperImpl::Reserved31(int, int) {
  GK_LOCK(*this);
  return 0;
}

int SGatekeeperImpl::Reserved36(int, int) {
  GK_LOCK(*this);
  return VkTCL::TclNotImpl;
}

int SGatekeeperImpl::CleanAddressStr(std::wstring& number) {
  for (wchar_t c : number)
    if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')) return 0;
  std::wstring cleaned;
  cleaned.reserve(number.size());
  for (wchar_t c : number)
    if (!IsNotDialChar(c)) cleaned.push_back(c);
  number.swap(cleaned);
  return 0;
}

int SGatekeeperImpl::CutAtX(std::wstring& number) {
  const size_t x = number.find_first_of(L"xX");
  if (x != std::wstring::npos) number.erase(x);
  return 0;
}

// ---- text helpers ------------------------------------------------------------------------------------

bool IsGUID(const std::wstring& text) {
  size_t begin = 0, end = text.size();
  if (end > begin && text[begin] == L'{') ++begin;
  if (end > begin && text[end - 1] == L'}') --end;
  if (end - begin != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const wchar_t c = text[begin + i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != L'-') return false;
    } else if (!std::iswxdigit(static_cast<wint_t>(c)) || c > 0x7F) {
      return false;
    }
  }
  return true;
}

std::wstring LoginIdKey(const std::wstring& loginId) {
  std::wstring key = Tools::ToLowerW(loginId);
  if (!key.empty() && key.front() == L'{') key.erase(0, 1);
  if (!key.empty() && key.back() == L'}') key.pop_back();
  return key;
}

std::wstring NewGUIDString() {
  GUID guid{};
  if (getrandom(&guid, sizeof guid, 0) != static_cast<ssize_t>(sizeof guid)) return std::wstring();
  guid.Data3 = static_cast<uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);  // a random (version 4) GUID
  guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
  wchar_t buffer[40];
  if (StringFromGUID2(guid, buffer, 40) == 0) return std::wstring();
  return buffer;
}

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i])))
      return false;
  return true;
}

bool IsNotDialChar(wchar_t c) { return std::wstring_view(L"+0123456789*#").find(c) == std::wstring_view::npos; }

void WriteIntList(std::ostream& out, const std::vector<int>& values) {
  out << "[" << values.size() << "](";
  for (size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
  out << ")";
}

// ---- internal helpers --------------------------------------------------------------------------------

namespace Internal {

CDS::SCDSManager& Cds() {
  CDS::SCDSManager* cds = CDS::GetCDSManager();
  if (!cds) throw SConfigStore::CMException(L"configuration store access not present");
  return *cds;
}

std::ostream& operator<<(std::ostream& out, const ExceptionText& text) {
  if (const auto* base = dynamic_cast<const SConfigStore::CMSBaseException*>(&text.e))
    CDS::WriteCMSBaseException(out, text.module, *base);
  else
    CDS::WriteCMException(out, text.module, text.e);
  return out;
}

std::string Describe(const VkTCL::SDevice* device) {
  std::ostringstream out;
  VkTCL::WriteDevice(out, device);
  return out.str();
}

int OptionNumber(const char* name, int def) {
  Tools::SConfig options(Tools::SConfig::SourceRegistry);
  return options.GetNumValue(name, def);
}

std::string OptionString(const char* name, const std::string& def) {
  Tools::SConfig options(Tools::SConfig::SourceRegistry);
  return options.GetStringWithDefault(name, def);
}

}  // namespace Internal

}  // namespace VkGk
