/*
 * Creates outgoing client call legs, decides when registrations, subscriptions and calls are
 * refused under load, and carries forced logoffs, status changes and info messages from a device
 * to the phones of its user. The load limits are read from the options once, in the constructor;
 * the throttle methods compare them with the thread pool's usage and count each refusal. The
 * device-driven methods fetch a user's phones with GetUsersPhones, hold them by reference and pick
 * the one wanted by comparing device pointers. The current endpoint is published through a
 * process-wide atomic pointer that holds no reference, so whoever sets it must clear it before the
 * object goes.
 */
#include "COM/ClEndpoint.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "COM/ClCall.h"
#include "COM/ClPhone.h"
#include "VkTCL/Gatekeeper.h"
#include "VkTCL/PerfObjects.h"
#include "seam/Services.h"
#include "velklib/Config.h"
#include "velklib/ThreadPool.h"
#include "velklib/Utf8.h"

namespace {

std::atomic<SClEndpoint*> g_endpoint{nullptr};
// Read anew by each LogoffPhone, so a change through SetForcedLogoffPause applies from the next
// logoff on.
std::atomic<int> g_forcedLogoffPauseMs{250};

// Positions of the counters of work refused for load in the global performance object.
constexpr int kRefusedRegistrations = 25;
constexpr int kRefusedSubscriptions = 26;
constexpr int kRefusedCalls = 27;

// A missing global instance or counter is passed over: the refusal has been decided already and
// does not depend on being counted.
void CountRefusal(int position) {
  if (Perf::SPerfInstance* global = VkGk::TarvoSrvPerfMgr::Instance().Global())
    if (std::atomic<uint32_t>* counter = Perf::SPerfSet::Counter(global, position)) counter->fetch_add(1);
}

// A percentage limit above 100 (taken as unsigned, so every negative value too) is off.
int PercentLimit(Tools::SConfig& options, const char* name, int def) {
  const int value = options.GetNumValue(name, def);
  // The cast turns -1 into 4294967295, which is above 100 like any other negative value. A limit
  // of 0 comes through unchanged, but PercentageTest treats it as off as well.
  return static_cast<unsigned>(value) > 100u ? -1 : value;
}

}  // namespace

#define EP_TRACE(level, name, message) VK_TRACE(level, ::AdminCom::TraceModule(), this, 0, "SClEndpoint::" name, message)

namespace ClientCom {
SClEndpoint* GetClientEndpoint() { return g_endpoint.load(); }
void SetClientEndpoint(SClEndpoint* endpoint) { g_endpoint.store(endpoint); }
// Translates the gatekeeper's status into the number sent to clients: 3 and 5 both become 3, and
// whatever is not listed, 4 included, becomes 0.
int32_t ClientStatus(int gatekeeperStatus) {
  switch (gatekeeperStatus) {
    case 1: return 1;
    case 2: return 2;
    case 3:
    case 5: return 3;
  }
  return 0;
}
const char* UserStatusName(int status) {
  static const char* const names[] = {"Unavailable", "Logged off", "Logged on", "Active", "Alerting"};
  return status >= 0 && status <= 4 ? names[status] : "<unknown>";
}
}  // namespace ClientCom

SClEndpoint* SClEndpoint::Create() { return new (std::nothrow) SClEndpoint(); }

// Builds the leg step by step: create, set the connection, then the device. The output stays null
// until every step has succeeded, and the smart pointers give a half-built call back when a step
// throws. Exceptions do not leave the method: a COM error returns its own code, anything else
// RPC_E_SERVERFAULT.
int SClEndpoint::OutgoingCall(VkTCL::SDevice* device, VkTCL::SBaseCall** out, unsigned long connection) {
  static const char* const kName = "SClEndpoint::OutgoingCall";
  if (!VkTCL::IsReadable(device) || !out) return E_INVALIDARG;
  *out = nullptr;
  Com::SComPtr<IClCallInternal> internal;
  try {
    Com::SComPtr<SClCall> call = ClientCom::CreateSClCall();
    if (!call) Com::IssueError(E_OUTOFMEMORY);
    Com::CheckHr(call->QueryInterface(IClCallInternal::Iid, internal.PutVoid()));
    Com::CheckHr(internal->SetConnection(connection));
    Com::CheckHr(internal->SetDevice(device));
    // The internal interface served only the set-up; its reference goes before the leg is handed
    // out.
    internal = nullptr;
    VkTCL::SBaseCall* leg = call.Get();
    if (!VkTCL::IsReadable(leg)) return RPC_E_SERVERFAULT;
    // The creation reference stays with the leg until its IncomingCall event is delivered; the call
    // layer gets one of its own.
    call->HoldCreationReference();
    VK_INCREF(leg);
    *out = leg;
    VK_TRACE(Tools::TraceInfo3, ::AdminCom::TraceModule(), this, connection, kName,
             "(" << Tools::WideToUtf8(VkTCL::DeviceTypeName(device->GetDeviceType())) << ")");
    return S_OK;
  } catch (const _com_error& e) {
    TraceComError(this, AdminCom::TraceModule(), kName, e, connection);
    return e.Error();
  } catch (...) {
    TraceHResult(this, AdminCom::TraceModule(), kName, RPC_E_SERVERFAULT, connection);
    return RPC_E_SERVERFAULT;
  }
}

void SClEndpoint::SetForcedLogoffPause(int milliseconds) { g_forcedLogoffPauseMs.store(milliseconds); }

// The limits are fixed for the life of the endpoint, so a changed registry value takes effect with
// the next one. GetRetryTimeout, by contrast, reads its options at each call.
SClEndpoint::SClEndpoint() {
  EP_TRACE(Tools::TraceInfo3, "SClEndpoint", "()");
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  m_MaxRegUsage = PercentLimit(options, "COMMaxPercentThreadPoolUsageRegister", 25);
  m_MaxSubscrUsage = PercentLimit(options, "COMMaxPercentThreadPoolUsageSubscribe", 75);
  m_MaxCallUsage = PercentLimit(options, "COMMaxPercentThreadPoolUsageCall", 75);
  // Milliseconds per second of a client's announced keep-alive interval: a client is dead after three
  // intervals. Tests shorten it.
  const int aliveScale = options.GetNumValue("COMClientAliveScale", 3000);
  // Zero or a negative number leaves the scale SClPhone already has.
  if (aliveScale > 0) SClPhone::SetClientAliveScale(aliveScale);
  const int incomplete = options.GetNumValue("COMMaxIncompleteRegistrations", 25);
  // Negative values are folded into -1. Zero is kept, but ThrottleReg runs its test for positive
  // limits only, so 0 is off too.
  m_MaxIncompleteRegs = incomplete < 0 ? -1 : incomplete;
  EP_TRACE(Tools::TraceInfo, "SClEndpoint",
           "() Maximum percentage thread pool usage for COM registration messages: " << m_MaxRegUsage);
  EP_TRACE(Tools::TraceInfo, "SClEndpoint",
           "() Maximum percentage thread pool usage for COM subscribe messages: " << m_MaxSubscrUsage);
  EP_TRACE(Tools::TraceInfo, "SClEndpoint",
           "() Maximum percentage thread pool usage for COM Call messages: " << m_MaxCallUsage);
  EP_TRACE(Tools::TraceInfo, "SClEndpoint",
           "() Maximum number of concurrent incomplete COM registration messages (-1 = off):  " << m_MaxIncompleteRegs);
}

SClEndpoint::~SClEndpoint() { EP_TRACE(Tools::TraceInfo3, "~SClEndpoint", "()"); }

int SClEndpoint::InitThread() { return 0; }
int SClEndpoint::ExitThread() { return 0; }

int SClEndpoint::PoolUsage() { return Tools::SThreadPool::GetUsagePercent(); }

// Without a gatekeeper the count is 0, which no positive limit refuses.
int SClEndpoint::IncompleteRegistrations() {
  VkTCL::SGatekeeper* gatekeeper = PBXCtl::PBXServices().gatekeeper;
  return gatekeeper ? gatekeeper->GetNumIncomplRegs() : 0;
}

// A limit outside 1 to 100 switches the test off before the pool is even asked. The comparison is
// strict: with a limit of 75, a usage of 75 is admitted and 76 is refused.
bool SClEndpoint::PercentageTest(int limit, const char* name) {
  if (limit < 1 || limit > 100) return false;
  const int usage = PoolUsage();
  const bool refused = usage > limit;
  VK_TRACE(Tools::TraceInfo3, ::AdminCom::TraceModule(), this, 0, name,
           "() thread pool   (usage=" << usage << "%, max=" << limit << "%), return: " << (refused ? "Yes" : "No"));
  return refused;
}

// The incomplete registrations are looked at only when the pool test has let the request pass, and
// the counter is raised after both, so a refused registration counts once. With a limit of 25, the
// count of 25 still passes and 26 is refused.
bool SClEndpoint::ThrottleReg() {
  bool refused = PercentageTest(m_MaxRegUsage, "SClEndpoint::ThrottleReg");
  if (!refused && m_MaxIncompleteRegs > 0) {
    const int incomplete = IncompleteRegistrations();
    refused = incomplete > m_MaxIncompleteRegs;
    EP_TRACE(Tools::TraceInfo3, "ThrottleReg",
             "() incompl. regs (usage=" << incomplete << ", max=" << m_MaxIncompleteRegs << "): " << (refused ? "Yes" : "No"));
  }
  if (refused) CountRefusal(kRefusedRegistrations);
  return refused;
}

bool SClEndpoint::ThrottleSubscr() {
  const bool refused = PercentageTest(m_MaxSubscrUsage, "SClEndpoint::ThrottleSubscr");
  if (refused) CountRefusal(kRefusedSubscriptions);
  return refused;
}

bool SClEndpoint::ThrottleCall() {
  const bool refused = PercentageTest(m_MaxCallUsage, "SClEndpoint::ThrottleCall");
  if (refused) CountRefusal(kRefusedCalls);
  return refused;
}

// Picks a random timeout from the minimum up to, but not including, the maximum: 5 and 15 give 5
// to 14.
int SClEndpoint::GetRetryTimeout() {
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  const int minimum = options.GetNumValue("COMMinRetryTimeout", 5);
  const int maximum = options.GetNumValue("COMMaxRetryTimout", 15);
  // The test also keeps the divisor above zero: with equal or swapped limits the maximum is
  // returned as it is.
  if (minimum < maximum) return minimum + std::rand() % (maximum - minimum);
  return maximum;
}

// Tells the client first, waits, then logs the user off; the pause gives the event time to arrive
// while the phone is still logged on. The calling thread sleeps through it, 250 ms per phone
// unless changed, so no lock that others need should be held here.
bool SClEndpoint::LogoffPhone(SClPhone* phone, uint32_t userId) {
  if (!phone) return false;
  SClEventRecord record;
  record.type = SClETForcedLogOff;
  phone->FireEvent(record, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(g_forcedLogoffPauseMs.load()));
  return SUCCEEDED(static_cast<IClPhone*>(phone)->LogOff(userId));
}

// Covers three cases: with onlyThisDevice, the one phone on that device is logged off; without it,
// all phones of the user; and if the user has no phones, the device's own registration is
// released. The return value is 1 only for a device that is not a client. Otherwise it is 0, and
// the outcome of the logoff goes to the trace alone.
int SClEndpoint::OnForcedUserLogoff(VkTCL::SDevice* device, int kind, int userId, int onlyThisDevice) {
  if (kind != VkTCL::EntityType::Client) {
    EP_TRACE(Tools::TraceInfo, "OnForcedUserLogoff", "() cannot logoff non-client devices");
    return 1;
  }
  const uint32_t user = static_cast<uint32_t>(userId);
  std::vector<Com::SComPtr<SClPhone>> phones;
  GetUsersPhones(user, phones);
  HRESULT outcome = S_OK;
  if (phones.empty() || onlyThisDevice) {
    if (!device) {
      outcome = 1;
    } else if (!onlyThisDevice) {
      // Reached only when the user has no phones, so there is no client to notify. The reference
      // on the device is given up last, and the device is not touched after that.
      device->ReleaseRegistration();
      if (VkTCL::SGatekeeper* gatekeeper = PBXCtl::PBXServices().gatekeeper) gatekeeper->ReleaseDevice(device);
      VK_DECREF(device);
    } else {
      for (Com::SComPtr<SClPhone>& phone : phones) {
        if (!phone || phone->GetDevice() != device) continue;
        LogoffPhone(phone.Get(), user);
        RemovePhone(phone.Get());
        break;
      }
    }
    phones.clear();
  } else {
    // The list is fetched again after each logoff, because RemovePhone and the pause may have
    // changed it. The number of rounds is fixed at the start: three phones give at most three
    // rounds, so a phone that stays listed or logs on meanwhile cannot keep the loop going.
    const size_t rounds = phones.size();
    for (size_t i = 0; i < rounds && !phones.empty(); ++i) {
      SClPhone* first = phones.front().Get();
      outcome = first && LogoffPhone(first, user) ? S_OK : 1;
      if (first) RemovePhone(first);
      phones.clear();
      GetUsersPhones(user, phones);
    }
    phones.clear();
  }
  EP_TRACE(Tools::TraceInfo3, "OnForcedUserLogoff", "(UserID= " << userId << ")" << STraceCOMError::ErrorText(outcome));
  return 0;
}

// The device names the client to be told, not the user whose status changed; that user is
// status[0] and the new status status[1], so status must point to two integers. Returns 3 for a
// null argument and 1 when the device's entity cannot be read. Finding no phone, or a failing
// FireEvent, is traced and still returns 0.
int SClEndpoint::OnUserStatusChange(VkTCL::SDevice* device, int* status) {
  if (!device || !status) return 3;
  int kind = 0, entityId = 0;
  if (device->GetEntity(kind, entityId) != 0) return 1;
  if (entityId == 0) return 0;
  const uint32_t changedUser = static_cast<uint32_t>(status[0]);
  const int changedStatus = status[1];
  std::vector<Com::SComPtr<SClPhone>> phones;
  GetUsersPhones(static_cast<uint32_t>(entityId), phones);
  Com::SComPtr<SClPhone> target;
  for (const Com::SComPtr<SClPhone>& phone : phones)
    if (phone && phone->GetDevice() == device) {
      target = phone;
      break;
    }
  if (!target) {
    EP_TRACE(Tools::TraceInfo, "OnUserStatusChange",
             "(" << static_cast<const void*>(device) << ", " << changedUser << ") no phone found to signal status "
                 << changedStatus << " to");
  } else {
    SClEventRecord record;
    record.type = SClETStatusIndication;
    record.SetWord(4, changedUser);
    // The client gets the translated status, while the trace below names the untranslated one.
    record.SetWord(8, static_cast<uint32_t>(ClientCom::ClientStatus(changedStatus)));
    const HRESULT hr = target->FireEvent(record, nullptr);
    EP_TRACE(Tools::TraceInfo, "OnUserStatusChange",
             "(" << static_cast<const void*>(device) << ", " << changedUser << "|" << ClientCom::UserStatusName(changedStatus)
                 << ") FireEvent returned " << std::hex << static_cast<uint32_t>(hr) << std::dec << " "
                 << STraceCOMError::ErrorText(hr));
    target.Reset();
  }
  phones.clear();
  return 0;
}

// Unlike OnUserStatusChange this does not stop at the first match: each phone of the user on this
// device gets the message. A null device or an entity id of 0 means there is nobody to tell and
// returns 0.
int SClEndpoint::SignalInfoMessage(VkTCL::SDevice* device, VkTCL::SBaseInfoMessage* message) {
  if (!device) return 0;
  int kind = 0, entityId = 0;
  if (device->GetEntity(kind, entityId) != 0) return 1;
  if (entityId == 0) return 0;
  std::vector<Com::SComPtr<SClPhone>> phones;
  GetUsersPhones(static_cast<uint32_t>(entityId), phones);
  for (Com::SComPtr<SClPhone>& phone : phones) {
    if (!phone) continue;
    if (phone->GetDevice() == device) phone->SignalInfoMessage(message);
    phone.Reset();
  }
  return 0;
}
