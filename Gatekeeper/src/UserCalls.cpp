// Per-user call state: the calls that ring at a user or in which he speaks, and the status changes
// they cause (Active when he starts speaking, Logged on or Logged off when his last call ends).
#include <algorithm>

#include "Gatekeeper/GatekeeperImpl.h"
#include "Gatekeeper/GkServices.h"
#include "GkInternal.h"

namespace VkGk {

using namespace Internal;

namespace {

// The user's name for the trace lines only; read before the lock.
std::string UserName(int userId) {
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

void SGatekeeperImpl::SetAlertedCallForUserId(int userId, VkTCL::STclCall* call, VkTCL::SDevice* device,
                                              bool external, unsigned long traceId) {
  if (userId == 0 || !call || !device) return;
  const std::string name = UserName(userId);
  GK_LOCK(*this);
  std::vector<SUserCall>& calls = userCalls[userId];
  if (std::any_of(calls.begin(), calls.end(), [call](const SUserCall& each) { return each.call == call; })) return;
  VK_INCREF(device);
  calls.push_back(SUserCall{call, device, true, false, external});
  UC_TRACE(Tools::TraceInfo3, "SetAlertedCallForUserId", ") now alerted");
}

void SGatekeeperImpl::SetActiveCallForUserId(int userId, VkTCL::STclCall* call, VkTCL::SDevice* device,
                                             bool originating, bool external, unsigned long traceId) {
  if (userId == 0 || !call || !device) return;
  const std::string name = UserName(userId);
  GK_LOCK(*this);
  std::vector<SUserCall>& calls = userCalls[userId];
  bool found = false;
  bool firstActive = true;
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
  if (firstActive) {
    UC_TRACE(Tools::TraceInfo, "SetActiveCallForUserId", ") now speaking " << (external ? "external" : "internal"));
    Signal(userId, VkTCL::UserStatus::Active, false, false, &traceId);
  } else {
    UC_TRACE(Tools::TraceInfo3, "SetActiveCallForUserId", ") num of active call(s) = " << calls.size());
  }
}

void SGatekeeperImpl::UpdateActiveCallForUserId(int userId, VkTCL::STclCall* call, bool external,
                                                unsigned long traceId) {
  if (userId == 0 || !call) return;
  const std::string name = UserName(userId);
  GK_LOCK(*this);
  auto calls = userCalls.find(userId);
  if (calls == userCalls.end()) return;
  auto record = std::find_if(calls->second.begin(), calls->second.end(), [&](const SUserCall& each) {
    return each.call == call && each.external != external;
  });
  if (record == calls->second.end()) return;
  UC_TRACE(Tools::TraceInfo3, "UpdateActiveCallForUserId", ") is now speaking " << (external ? "external" : "internal"));
  record->external = external;
  Signal(userId, VkTCL::UserStatus::Active, false, false, &traceId);
}

void SGatekeeperImpl::RemoveActiveCallForUserId(int userId, VkTCL::STclCall* call, VkTCL::SDevice* device,
                                                bool signalTemporary, unsigned long traceId) {
  if (userId == 0 || !call || !device) return;
  const std::string name = UserName(userId);
  GK_LOCK(*this);
  auto calls = userCalls.find(userId);
  if (calls == userCalls.end()) return;
  auto record = std::find_if(calls->second.begin(), calls->second.end(),
                             [call](const SUserCall& each) { return each.call == call; });
  if (record == calls->second.end()) return;
  // The record's own device, which holds the reference, not the caller's.
  VkTCL::SDevice* held = record->device;
  calls->second.erase(record);
  if (VkTCL::IsReadable(held)) VK_DECREF(held);
  const size_t left = calls->second.size();
  if (left > 0) {
    UC_TRACE(Tools::TraceInfo3, "RemoveActiveCallForUserId", ") num of active call(s) = " << left);
    return;
  }
  userCalls.erase(calls);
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
  GK_LOCK(*this);
  auto calls = userCalls.find(userId);
  if (calls == userCalls.end()) return false;
  const bool alerted = std::any_of(calls->second.begin(), calls->second.end(),
                                   [](const SUserCall& each) { return each.alerted && !each.originating; });
  if (alerted) {
    const std::string name;
    UC_TRACE(Tools::TraceInfo3, "HasUserIdAlertedCall", ") has alerted call");
  }
  return alerted;
}

bool SGatekeeperImpl::HasUserIdActiveCalls(int userId, bool* external, unsigned long traceId) {
  GK_LOCK(*this);
  auto calls = userCalls.find(userId);
  if (calls == userCalls.end() || calls->second.empty()) return false;
  bool isExternal = false;
  for (const SUserCall& each : calls->second) {
    isExternal = each.external;
    if (isExternal) break;
  }
  if (external) *external = isExternal;
  const std::string name;
  UC_TRACE(Tools::TraceInfo3, "HasUserIdActiveCalls", ") has active " << (isExternal ? "external call" : "call"));
  return true;
}

}  // namespace VkGk
