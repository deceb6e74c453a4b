#include "COM/ClPhoneMgr.h"

#include <algorithm>

#include "COM/ClPhone.h"
#include "COM/ComMethod.h"
#include "velklib/Check.h"

#define MGR_TRACE(level, name, message) VK_TRACE(level, ::AdminCom::TraceModule(), this, 0, "SClPhoneMgr::" name, message)

SClPhoneMgr::SClPhoneMgr() { MGR_TRACE(Tools::TraceInfo3, "SClPhoneMgr", "()"); }

SClPhoneMgr::~SClPhoneMgr() {
  MGR_TRACE(Tools::TraceInfo3, "~SClPhoneMgr", "()");
  std::lock_guard<std::recursive_mutex> guard(m_ListLock);
  for (auto& [user, phone] : m_Phones) phone->Release();
  m_Phones.clear();
}

bool SClPhoneMgr::AddPhone(SClPhone* phone, uint32_t userId) {
  std::lock_guard<std::recursive_mutex> guard(m_ListLock);
  phone->AddRef();
  m_Phones.emplace(userId, phone);
  return true;
}

bool SClPhoneMgr::RemovePhone(SClPhone* phone) {
  SClPhone* removed = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(m_ListLock);
    for (auto it = m_Phones.begin(); it != m_Phones.end(); ++it) {
      if (it->second != phone) continue;
      removed = it->second;
      m_Phones.erase(it);
      break;
    }
  }
  // The phone's own caller holds it: this is never its last reference.
  if (removed) {
    [[maybe_unused]] const uint32_t left = removed->Release();
    VK_CHECK(left > 0);
  }
  return removed != nullptr;
}

void SClPhoneMgr::GetUsersPhones(uint32_t userId, std::vector<Com::SComPtr<SClPhone>>& phones) {
  std::lock_guard<std::recursive_mutex> guard(m_ListLock);
  auto [first, last] = m_Phones.equal_range(userId);
  for (auto it = first; it != last; ++it) phones.emplace_back(it->second);
  MGR_TRACE(Tools::TraceInfo3, "GetUsersPhones", "(" << userId << ") found " << phones.size() << " phones");
}

bool SClPhoneMgr::FireEventToAll(const SClEventRecord& record) {
  std::lock_guard<std::recursive_mutex> guard(m_ListLock);
  for (auto& [user, phone] : m_Phones) phone->FireEvent(record, nullptr);
  return false;
}

void SClPhoneMgr::CleanupConnection(const void* connection) {
  if (!connection) return;
  std::vector<Com::SComPtr<SClPhone>> phones;
  {
    std::lock_guard<std::recursive_mutex> guard(m_ListLock);
    for (auto& [user, phone] : m_Phones)
      if (phone->GetConnection() == connection) phones.emplace_back(phone);
  }
  for (Com::SComPtr<SClPhone>& phone : phones) {
    MGR_TRACE(Tools::TraceWarning, "CleanupConnection",
              "(" << static_cast<const void*>(phone.Get()) << ") client connection closed, logging its user off");
    CleanupDeadPhone(phone.Get());
    phone.Reset();
  }
}

size_t SClPhoneMgr::PhonesOfCaller(const std::string& caller) {
  std::lock_guard<std::recursive_mutex> guard(m_ListLock);
  return static_cast<size_t>(
      std::count_if(m_Phones.begin(), m_Phones.end(), [&](const auto& entry) { return entry.second->GetCaller() == caller; }));
}

size_t SClPhoneMgr::PhoneCount() {
  std::lock_guard<std::recursive_mutex> guard(m_ListLock);
  return m_Phones.size();
}

bool SClPhoneMgr::CleanupDeadPhone(SClPhone* phone) {
  if (!phone) {
    MGR_TRACE(Tools::TraceInfo3, "CleanupDeadPhone", "(" << static_cast<const void*>(phone) << ") failed, invalid pointer");
    return false;
  }
  Com::SComPtr<SClPhone> held(phone);
  if (!m_Pool.QueueWorkItem(Tools::SNotifier(new ProcessDeadPhoneCleanup_SNotifier(this, phone)), nullptr, 2))
    return false;
  // The work item owns the reference now: ProcessDeadPhone gives it back on the pool's thread.
  (void)held.Detach();
  return true;
}

void SClPhoneMgr::ProcessDeadPhone(SClPhone* phone) {
  if (!phone) {
    MGR_TRACE(Tools::TraceInfo3, "ProcessDeadPhone", "(" << static_cast<const void*>(phone) << ") failed, invalid pointer");
    return;
  }
  phone->DeferredCleanup();
  // The reference CleanupDeadPhone handed to this work item.
  phone->Release();
}
