// The event object of a client phone or call: holds the client's sink (one at a time) and a queue of
// events. Firing copies the record into the queue and returns; one thread-pool work item at a time
// delivers the queue in order to the sink, in the record version the sink understands, and tells the
// firing object through its error notifier when a delivery failed.
//
// Events travel only over the connection the client opened, with its authentication: a sink that
// answers E_ACCESSDENIED has refused the event, and that is a failure like any other.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "COM/ClientInterfaces.h"
#include "COM/ComMethod.h"
#include "velklib/Object.h"
#include "velklib/ThreadPool.h"

class SClEventImpl : public Com::SComObjectNoLock<ICl3EventImpl, ICl6EventImpl>, public STraceCOMError {
public:
  SClEventImpl();
  ~SClEventImpl() override;

  // ICl3EventImpl
  HRESULT SetEventInterface(REFIID riid, IUnknown* sink, const std::wstring* clientId, uint32_t* cookie) override;
  HRESULT ReleaseEventInterface(uint32_t cookie) override;
  HRESULT Reserved(int32_t, int32_t, int32_t, int32_t) override { return E_NOTIMPL; }
  HRESULT SetConnection(const void* connection) override;
  HRESULT SetAlwaysLowerProxySec(int32_t flag) override;
  // ICl6EventImpl
  HRESULT FireEvent(const SClEventRecord* record, REFIID riid, ICl6EventErrorNotifier* notifier,
                    uintptr_t context) override;

  // The version of a sink interface (1, 2, 3, 7), 0 for any other identifier.
  static int SinkVersion(REFIID riid);
  static IID SinkIid(int version);
  // The record a sink of `version` receives; nothing when that version does not carry the type.
  static std::optional<SClEventRecord> Convert(const SClEventRecord& full, int version);
  // Whether a client of this identification is reached without lowering its proxy's security.
  static bool KeepsProxySecurity(const std::wstring* clientId);
  // Events waiting in the queue (for the slow-client tests and the benchmark).
  size_t QueuedEvents();
  // Events of all event objects fired and not yet delivered (or given up).
  static size_t UndeliveredEvents();

  VK_NOTIFIER(SClEventImpl, ProcessEvents);

private:
  struct SEntry {
    SClEventRecord record;
    uint32_t notifierCookie = 0;
    uintptr_t context = 0;
  };
  struct SSink {
    int version = 0;
    uint32_t cookie = 0;
  };

  HRESULT QueueEvent(const SClEventRecord& record, REFIID riid, ICl6EventErrorNotifier* notifier, uintptr_t context);
  void ProcessEvents();
  // The loop of ProcessEvents, under the delivery lock: every queued entry goes to the sinks.
  void DeliverQueuedEvents();
  void IntSetEventItf(int version, uint32_t cookie);
  HRESULT IntReleaseEventItf(uint32_t cookie);
  void InternalFireEvent(const SClEventRecord& record, ICl6EventErrorNotifier* notifier, uintptr_t context);
  void ReleaseDeliveryLockAnd(const std::function<void()>& call);

  const void* m_Connection = nullptr;
  std::recursive_mutex m_DeliveryLock;
  std::map<uint32_t, SSink> m_Sinks;
  std::deque<SEntry> m_Queue;
  std::mutex m_QueueLock;
  Tools::SThreadPool m_Pool;
  bool m_bKeepProxySecurity = false;
  bool m_bAlwaysLower = false;
  int m_Pending = 0;
};

namespace ClientCom {
// A new event object of the server (one reference for the caller).
HRESULT CreateEventImpl(REFIID iid, void** out);
}  // namespace ClientCom
