// The registry of the client phones on which users are logged on, by user id, and the deferred
// clean-up of phones whose client stopped calling in. It exists once, as part of the client endpoint.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "com/Unknown.h"
#include "velklib/Object.h"
#include "velklib/ThreadPool.h"

class SClPhone;
struct SClEventRecord;

class SClPhoneMgr : public Tools::SObject {
public:
  SClPhoneMgr();
  ~SClPhoneMgr() override;

  // Each entry holds one COM reference on its phone; a user may have several phones.
  bool AddPhone(SClPhone* phone, uint32_t userId);
  // The first entry of the phone goes (with its reference); false when there was none.
  bool RemovePhone(SClPhone* phone);
  // Appends the user's phones, each held by a reference of its own.
  void GetUsersPhones(uint32_t userId, std::vector<Com::SComPtr<SClPhone>>& phones);
  // Queues the record on every phone (without error notification); the results are not looked at.
  bool FireEventToAll(const SClEventRecord& record);
  // Schedules the log-off of a dead client's phone on a work item; false when it could not be.
  bool CleanupDeadPhone(SClPhone* phone);
  // The work item of CleanupDeadPhone.
  virtual void ProcessDeadPhone(SClPhone* phone);

  // The phones whose client called from `connection`, which has closed: each is cleaned up as a dead
  // client's.
  void CleanupConnection(const void* connection);
  // Phones registered (all users).
  size_t PhoneCount();
  // Phones registered whose client connected as `caller`.
  size_t PhonesOfCaller(const std::string& caller);

  class ProcessDeadPhoneCleanup_SNotifier : public Tools::SNotifierFunction {
  public:
    ProcessDeadPhoneCleanup_SNotifier(SClPhoneMgr* manager, SClPhone* phone)
        : Tools::SNotifierFunction(manager), phone(phone) {}
    void Notify(int, int) override { static_cast<SClPhoneMgr*>(target)->ProcessDeadPhone(phone); }

  private:
    SClPhone* phone;
  };

private:
  std::recursive_mutex m_ListLock;
  std::unordered_multimap<uint32_t, SClPhone*> m_Phones;
  Tools::SThreadPool m_Pool;
};
