// The users' phone-call-list entries of one call, its redial item and its callback requests. The
// call-control actions create and change the entries; a pool work item writes the finished ones into
// the configuration store, so that no action waits for the store. Redial items and callback requests
// are written at once, on the action's thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "VkTCL/Types.h"
#include "cds/Entries.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/SlabPool.h"
#include "velklib/ThreadPool.h"
#include "velklib/Time.h"

namespace VkTCL {
class SDevice;
}

namespace PBXCtl {

// Where the lists go: the configuration store in the server; tests put a store of their own in
// between. The write operations throw the store's exceptions.
class SPhoneCallStore {
public:
  struct SPhoneCallRow {
    int callId = 0;
    std::wstring callingNumber, callingName;
    int state = 1;
    Tools::STime time;
    std::wstring dialledNumber, dialledName;
  };
  virtual ~SPhoneCallStore() = default;
  // `reload` re-reads the user's entry first (after a concurrency exception).
  virtual void AddPhoneCall(int userId, bool reload, const SPhoneCallRow& row);
  virtual void AddRedialItem(int userId, bool reload, const SConfigStore::STarvoServer::CMRedialItemEntry& item);
  virtual void AddPhoneCallbackRequest(int callId, int requestingUserId, const std::wstring& calledNumber,
                                       const std::wstring& calledName, int userId, int state);
  virtual void DeletePhoneCallbackRequestByPeers(int callingUserId, int calledUserId);
  // Empty when the store cannot say.
  virtual std::wstring UserName(int userId);
  // A scripting-only user; false when the store cannot say.
  virtual bool IsLocked(int userId);
  // The user's "SuppressOwnNumber" is set above 0; false without a store. Throws the store's errors.
  bool SuppressesOwnNumber(int userId);
};
// The store in use; SetPhoneCallStore(nullptr) goes back to the configuration store.
SPhoneCallStore& PhoneCallStore();
void SetPhoneCallStore(SPhoneCallStore* store);

// Printable names of the phone-call states; "(unknown)" outside them.
const wchar_t* PhoneCallStateName(int state);

// One pending list entry.
class SPBXPhoneCall : public Tools::SConnectionObject, public Tools::SRefCnt, public Tools::SSlabPooled {
public:
  explicit SPBXPhoneCall(unsigned long traceId);

  int Initialize(int callId, int userId);
  void ChangeState(int state);
  // 0 written; 1 not written.
  int Add();
  int Add(const SPhoneCallStore::SPhoneCallRow& row);
  // What would be written now.
  SPhoneCallStore::SPhoneCallRow Row() const;
  void SetCallbackInfo(int callbackState, int requestingUserId);

  bool queued = false;
  int userId = 0;
  int callId = 0;
  std::wstring callingNumber, callingName, dialledNumber, dialledName;
  int dialledUserId = 0;
  Tools::STime time;
  int state = 1;
  std::wstring userName;

private:
  unsigned long traceId;
};

// The call's one redial item: the store's redial entry (user, dialled number and name, time) with what
// the handler keeps beside it. Owned by the phone-call handler, not reference counted.
class SPBXRedialListItem : public SConfigStore::STarvoServer::CMRedialItemEntry, public Tools::SConnectionObject {
public:
  explicit SPBXRedialListItem(unsigned long traceId);

  // 0, or 1 when the user id is 0 or the store failed.
  int Initialize(int userId, const Tools::STime& time);
  // 0 stored or suppressed; 1 otherwise.
  int Add(const VkTCL::SAddressParams& dialled);

  std::wstring userName;
  uint8_t suppress = 0;
  bool written = false;

private:
  unsigned long traceId;
  Tools::STime time;  // the entry's time, for the trace
};

class SPhoneCallHandler : public Tools::SConnectionObject, public Tools::SRefCnt, public Tools::SRefMutexStore,
                          public Tools::SSlabPooled {
public:
  enum Kind : int { KindUser = 1, KindGroup = 2 };
  struct SInitRecord {
    int kind = 0;
    int callId = 0;
    int id = 0;  // the user (kind 1) or the group (kind 2)
    std::vector<int> members;
    VkTCL::SDevice* callingDevice = nullptr;
    VkTCL::SAddressParams callingAddress;
    int dialledUserId = 0;
    std::wstring dialledNumber, dialledName;
  };
  struct SProcRecord {
    int initialDestination = 0, resolvedUser = 0, resolvedGroup = 0, connectedUser = 0, callingUser = 0;
    int callResult = VkTCL::ResultSuccess;
    bool voicemail = false;
  };

  SPhoneCallHandler(bool suppressInternalNumbers, unsigned long traceId);
  ~SPhoneCallHandler() override;

  int InitPhoneCall(const SInitRecord& record);
  int InitAcptedByTPCs(int callId, int userA, int userB, int callingEntityId, int callingEntityType,
                       const VkTCL::SAddressParams& cli, const VkTCL::SAddressParams& clpty, bool swapForB);
  int UpdatePhoneCall(int userId, const VkTCL::SAddressParams& address, bool nameOnly);
  int GetPhoneCallId(int userId, SPBXPhoneCall** out);
  int DelPhoneCalls(int userId, bool preventFurther);
  int ChgNotAcceptedPCalls(int state);
  int UpdPhoneCalls(int mode, int id);
  int FinishPhoneCalls(int state);
  int ProcPhoneCalls(const SProcRecord& record);
  // The commit work item.
  virtual void AsyncProcessPhoneCalls();
  VK_NOTIFIER(SPhoneCallHandler, AsyncProcessPhoneCalls);

  // Redial item and callback requests.
  int CreateRedialListItm(int userId);
  int SetSupprRedialLE(int value);
  int AddRedialListItm(const VkTCL::SAddressParams& dialled);
  int SetCallbackInfo(int userId, int requestingUserId);
  int ChkRemoveCBReq(int callingUserId, int calledUserId);

  // Tests.
  size_t EntryCount() const { return entries.size(); }
  size_t QueuedCount();
  bool HasRedialItem() const { return redial != nullptr || redialWritten; }

  bool suppressInternalNumbers = false;
  // The call goes to a mobile extension over its mobile path.
  bool mobileExtension = false;

private:
  // The caller as the list shows it; empty number and name when the caller is not to be shown.
  VkTCL::SAddressParams Presented(const VkTCL::SAddressParams& calling, int entityType, int entityId);
  SPBXPhoneCall* First(int userId);
  void Erase(SPBXPhoneCall* entry);
  void Insert(SPBXPhoneCall* entry);
  // Under the lock: queues one entry.
  void Enqueue(SPBXPhoneCall* entry);
  void StartCommit();

  // The small fields first, beside the public flags: the handler is on a slab, one a call.
  uint8_t pendingSuppression = 0;
  // The redial item (below) was written.
  bool redialWritten = false;
  bool preventFurther = false;
  unsigned long traceId = 0;
  std::unordered_multimap<int, SPBXPhoneCall*> entries;
  // The item until it is written; then only that it was.
  std::unique_ptr<SPBXRedialListItem> redial;
  Tools::SCriticalSection lock;
  std::unordered_multimap<int, SPBXPhoneCall*> commitQueue;
  Tools::SThreadPool pool{1, 3};
};

}  // namespace PBXCtl
