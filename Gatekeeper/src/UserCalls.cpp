// Per-user call state: the calls that ring at a user or in which he speaks, and the status changes
// they cause (Active when he starts speaking, Logged on or Logged off when his last call ends).
//
// Every call changes this table several times, so it does not take the gatekeeper's lock: the table
// has a lock of its own (userCallsLock), held only while it is read or changed, and the status
// changes of one user are decided and signalled in order under that user's stripe of statusOrder,
// taken before the table's lock. Signals run outside the table's lock; the sink and the logged-in
// check take the gatekeeper's lock themselves.
#include <algorithm>
#include <mutex>

#include "Gatekeeper/GatekeeperImpl.h"
#include "Gatekeeper/GkServices.h"
#include "GkInternal.h"
#include "velklib/Ref.h"

namespace VkGk {

using namespace Internal;

namespace {

// The user's name for the trace lines only: read before any lock, and only when the lines are written.
std::string UserName(int userId) {
  if (!Tools::TraceTest(Tools::TraceInfo, SGatekeeperImpl::TraceGk())) return std::string();
  try {
    return N(Cds().GetEntName(VkTCL::EntityType::Client, userId));
  } catch (const SConfigStore::CMException&) {
    return std::string();
  }
}

void Signal(int userId, int status, bool includeTemporary, bool removeTemporary, const unsigned long* traceId) {
  if (SUserStatusSink* sink = GetUserStatusSink())
    sink->UserStatusChanged(VkTCL::SUserStatusPair(static_cast<uint32_t>(userId), status), includeTemporary,
                            removeTemporary, traceId);
}

}  // namespace

#define UC_TRACE(level, fn, message)                                                                   \
  VK_TRACE((level), SGatekeeperImpl::TraceGk(), this, traceId, "SGkImpl::" fn, \
           "(" << userId << ", " << name << message)

std::recursive_mutex& SGatekeeperImpl::StatusOrderOf(int userId) {
  return statusOrder[static_cast<unsigned>(userId) % kStatusOrderStripes];
}

void SGatekeeperImpl::SetAlertedCallForUserId(int userId, VkTCL::STclCall* call, VkTCL::SDevice* device,
                                              bool external, unsigned long traceId) {
  if (userId == 0 || !call || !device) return;
  const std::string name = UserName(userId);
  {
    std::lock_guard<std::mutex> guard(userCallsLock);
    std::vector<SUserCall>& calls = userCalls[userId];
    if (std::any_of(calls.begin(), calls.end(), [call](const SUserCall& each) { return each.call == call; })) return;
    VK_INCREF(device);
    calls.push_back(SUserCall{call, device, true, false, external});
  }
  UC_TRACE(Tools::TraceInfo3, "SetAlertedCallForUserId", ") now alerted");
}

void SGatekeeperImpl::SetActiveCallForUserId(int userId, VkTCL::STclCall* call, VkTCL::SDevice* device,
                                             bool originating, bool external, unsigned long traceId) {
  if (userId == 0 || !call || !device) return;
  const std::string name = UserName(userId);
  std::lock_guard<std::recursive_mutex> order(StatusOrderOf(userId));
  bool firstActive = true;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> guard(userCallsLock);
    std::vector<SUserCall>& calls = userCalls[userId];
    bool found = false;
    for (SUserCall& each : calls) {
      if (each.call == call) {
        each.external = external;
        found = true;
        if (each.alerted)
          each.alerted = false;
        else
          firstActive = false;  // this call was active already
      } else if (!each.alerted) {
        firstActive = false;  // he speaks in another call
      }
    }
    if (!found) {
      VK_INCREF(device);
      calls.push_back(SUserCall{call, device, false, originating, external});
    }
    count = calls.size();
  }
  if (firstActive) {
    UC_TRACE(Tools::TraceInfo, "SetActiveCallForUserId", ") now speaking " << (external ? "external" : "internal"));
    Signal(userId, VkTCL::UserStatus::Active, false, false, &traceId);
  } else {
    UC_TRACE(Tools::TraceInfo3, "SetActiveCallForUserId", ") num of active call(s) = " << count);
  }
}

void SGatekeeperImpl::UpdateActiveCallForUserId(int userId, VkTCL::STclCall* call, bool external,
                                                unsigned long traceId) {
  if (userId == 0 || !call) return;
  const std::string name = UserName(userId);
  std::lock_guard<std::recursive_mutex> order(StatusOrderOf(userId));
  {
    std::lock_guard<std::mutex> guard(userCallsLock);
    auto calls = userCalls.find(userId);
    if (calls == userCalls.end()) return;
    auto record = std::find_if(calls->second.begin(), calls->second.end(), [&](const SUserCall& each) {
      return each.call == call && each.external != external;
    });
    if (record == calls->second.end()) return;
    record->external = external;
  }
  UC_TRACE(Tools::TraceInfo3, "UpdateActiveCallForUserId", ") is now speaking " << (external ? "external" : "internal"));
  Signal(userId, VkTCL::UserStatus::Active, false, false, &traceId);
}

void SGatekeeperImpl::RemoveActiveCallForUserId(int userId, VkTCL::STclCall* call, VkTCL::SDevice* device,
                                                bool signalTemporary, unsigned long traceId) {
  if (userId == 0 || !call || !device) return;
  const std::string name = UserName(userId);
  std::lock_guard<std::recursive_mutex> order(StatusOrderOf(userId));
  // The record's own device, whose reference the record held, not the caller's.
  Tools::SRef<VkTCL::SDevice> held;
  size_t left = 0;
  {
    std::lock_guard<std::mutex> guard(userCallsLock);
    auto calls = userCalls.find(userId);
    if (calls == userCalls.end()) return;
    auto record = std::find_if(calls->second.begin(), calls->second.end(),
                               [call](const SUserCall& each) { return each.call == call; });
    if (record == calls->second.end()) return;
    if (VkTCL::IsReadable(record->device)) held = Tools::SRef<VkTCL::SDevice>::Adopt(record->device, VK_HERE);
    calls->second.erase(record);
    left = calls->second.size();
    if (left == 0) userCalls.erase(calls);
  }
  // Outside the table's lock: the last reference takes the device's destructor along.
  held.Reset(VK_HERE);
  if (left > 0) {
    UC_TRACE(Tools::TraceInfo3, "RemoveActiveCallForUserId", ") num of active call(s) = " << left);
    return;
  }
  UC_TRACE(Tools::TraceInfo, "RemoveActiveCallForUserId", ") now non-speaking -> signal status");
  if (!GetUserStatusSink()) return;
  const int byLoginTypes = IsUserLoggedIn(userId, nullptr, false) ? VkTCL::UserStatus::LoggedOn : VkTCL::UserStatus::LoggedOff;
  const int byAnyDevice = IsUserLoggedIn(userId, nullptr, true) ? VkTCL::UserStatus::LoggedOn : VkTCL::UserStatus::LoggedOff;
  bool temporary = signalTemporary;
  if (byLoginTypes == VkTCL::UserStatus::LoggedOff && byAnyDevice == VkTCL::UserStatus::LoggedOff) temporary = false;
  if (byLoginTypes == VkTCL::UserStatus::LoggedOff && byAnyDevice == VkTCL::UserStatus::LoggedOn) {
    UC_TRACE(Tools::TraceInfo3, "RemoveActiveCallForUserId", ") signal logged ON before logged OFF for callback on busy");
    Signal(userId, VkTCL::UserStatus::LoggedOn, temporary, false, nullptr);
  }
  UC_TRACE(Tools::TraceInfo3, "RemoveActiveCallForUserId",
           ") signal " << byLoginTypes << (temporary ? ", incl. temp. regs." : ""));
  Signal(userId, byLoginTypes, temporary, true, nullptr);
}

bool SGatekeeperImpl::HasUserIdAlertedCall(int userId, unsigned long traceId) {
  bool alerted = false;
  {
    std::lock_guard<std::mutex> guard(userCallsLock);
    auto calls = userCalls.find(userId);
    if (calls == userCalls.end()) return false;
    alerted = std::any_of(calls->second.begin(), calls->second.end(),
                          [](const SUserCall& each) { return each.alerted && !each.originating; });
  }
  if (alerted) {
    const std::string name;
    UC_TRACE(Tools::TraceInfo3, "HasUserIdAlertedCall", ") has alerted call");
  }
  return alerted;
}

bool SGatekeeperImpl::HasUserIdActiveCalls(int userId, bool* external, unsigned long traceId) {
  bool isExternal = false;
  {
    std::lock_guard<std::mutex> guard(userCallsLock);
    auto calls = userCalls.find(userId);
    if (calls == userCalls.end() || calls->second.empty()) return false;
    for (const SUserCall& each : calls->second) {
      isExternal = each.external;
      if (isExternal) break;
    }
  }
  if (external) *external = isExternal;
  const std::string name;
  UC_TRACE(Tools::TraceInfo3, "HasUserIdActiveCalls", ") has active " << (isExternal ? "external call" : "call"));
  return true;
}

}  // namespace VkGk
