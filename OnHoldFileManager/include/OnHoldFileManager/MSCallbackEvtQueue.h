// The deferral of overlay clean-ups: the end of an announcement is seen on a media thread, which must
// not change conferences, so it only queues an item; the queue takes the announcement away and starts
// the restore of the hold music on a thread-pool thread, one item at a time and in order.
#pragma once

#include "OnHoldFileManager/OnHoldFileManager.h"

#include "velklib/Event.h"
#include "velklib/EventQueue.h"

namespace OnHoldFileMgr {

// One finished announcement: names its listener and keeps it alive until the item is gone.
class SOnHoldFileManager::SMSCallbackItem : public Tools::SEvent {
public:
  explicit SMSCallbackItem(SOnHoldEndpoint* listener);
  ~SMSCallbackItem() override;
  SMSCallbackItem(const SMSCallbackItem&) = delete;
  SMSCallbackItem& operator=(const SMSCallbackItem&) = delete;

  SOnHoldEndpoint* GetListener() const { return listener; }

private:
  SOnHoldEndpoint* listener = nullptr;
};

// Event count 1: the event "DestructMSCallbackMsgQueue" (id 1) deletes the queue after the items
// queued before it.
class SOnHoldFileManager::SMSCallbackEvtQueue : public Tools::SEventQueue {
public:
  static constexpr int kDestructEventId = 1;

  explicit SMSCallbackEvtQueue(unsigned traceModule);
  void OnProcessEvent(Tools::SEvent* event) override;

private:
  ~SMSCallbackEvtQueue() override = default;  // only its destruct event deletes it

  unsigned traceModule;
};

}  // namespace OnHoldFileMgr
