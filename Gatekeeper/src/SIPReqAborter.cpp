// The SIP registration aborter: login ids given up by the SIP side are queued here and their waiting
// devices released on this thread, never on the caller's.
#include "Gatekeeper/SIPReqAborter.h"

#include "Gatekeeper/DeviceImpl.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "GkInternal.h"
#include "velklib/LockGuard.h"
#include "velklib/Ref.h"
#include "velklib/String.h"

namespace VkGk {

using namespace Internal;

// Hands login ids from any thread to one worker that releases their devices. AbortSIPReg checks
// the form of the id and queues it; Main takes ids off one at a time and calls ProcessAbortSIPReg,
// which works under the gatekeeper's lock. The queue and the flags for started and stopping are
// guarded by queueLock, and workEvent wakes the worker. Start must run before anything is
// processed, and after Stop neither Start nor Queue has an effect.
SSIPReqAborter::SSIPReqAborter(SGatekeeperImpl* gatekeeper)
    : Tools::SThread(1000, Tools::SThread::OwnerDeletes, Tools::SThread::PriorityNormal), gatekeeper(gatekeeper) {}

SSIPReqAborter::~SSIPReqAborter() { Stop(); }

void SSIPReqAborter::Start() {
  Tools::SWaitAndSignal guard(queueLock);
  if (started || stopFlag) return;
  started = true;
  Resume();
}

bool SSIPReqAborter::Queue(const std::wstring& loginId) {
  Tools::SWaitAndSignal guard(queueLock);
  if (stopFlag) {
    VK_TRACE(Tools::TraceWarning, traceModule, this, 0, "SSIPReqAborter::Queue",
             "(" << N(loginId) << ") ignored, shutting down.");
    return false;
  }
  queue.push_back(loginId);
  VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, "SSIPReqAborter::Queue", "(" << N(loginId) << ") queued");
  workEvent.Signal();
  return true;
}

void SSIPReqAborter::Main() {
  VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, "SSIPReqAborter::Main", "() started");
  if (gatekeeper) {
    for (;;) {
      workEvent.Wait(waitInterval);
      Tools::SLockGuard lock(queueLock);
      // Tested before the queue is drained, so ids still waiting when a stop is seen here are not
      // processed.
      if (stopFlag) break;
      while (!queue.empty()) {
        const std::wstring loginId = queue.front();
        queue.pop_front();
        // The id is already off the queue, so the lock can be let go for the slow part; other
        // threads can go on queueing meanwhile.
        lock.Unlock();
        gatekeeper->ProcessAbortSIPReg(loginId);
        lock.Lock();
      }
      const bool stop = stopFlag;
      lock.Unlock();
      if (stop) break;
      gatekeeper->RemAbandonedLoginIDs(waitInterval);
    }
  }
  // Signalled even without a gatekeeper, because Stop waits for it once the thread was started.
  doneEvent.Signal();
  VK_TRACE(Tools::TraceInfo3, traceModule, this, 0, "SSIPReqAborter::Main", "() done");
}

// Can be called again, as the destructor does: only the first call after a Start waits. It must
// not run on the worker thread, which would wait for its own end.
void SSIPReqAborter::Stop() {
  bool wait;
  {
    Tools::SWaitAndSignal guard(queueLock);
    stopFlag = true;
    wait = started && !stopped;
    stopped = true;
  }
  workEvent.Signal();
  if (wait) {
    doneEvent.Wait();
    WaitForTermination();
  }
}

int SGatekeeperImpl::AbortSIPReg(const std::wstring& loginId) {
  if (!IsGUID(loginId)) {
    GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::AbortSIPReg", "(" << N(loginId) << ") no login id -> ignore");
    return VkTCL::ResolveResult::InvalidArg;
  }
  aborter.Queue(loginId);
  GK_TRACE(Tools::TraceInfo3, this, "SGkImpl::AbortSIPReg", "(" << N(loginId) << ") queued");
  return VkTCL::ResolveResult::Success;
}

void SGatekeeperImpl::ProcessAbortSIPReg(const std::wstring& loginId) {
  GK_LOCK(*this);
  const char* fn = "SGkImpl::ProcessAbortSIPReg";
  auto it = loginIds.find(LoginIdKey(loginId));
  if (it == loginIds.end()) {
    GK_TRACE(Tools::TraceInfo, this, fn, "(" << N(loginId) << ") loginID not found, do nothing");
    return;
  }
  SDeviceImpl* device = it->second;
  if (!VkTCL::IsReadable(device)) {
    GK_TRACE(Tools::TraceWarning, this, fn, "(" << N(loginId) << ") found login id with invalid device pointer.");
    return;
  }
  // The entry is looked up first and released afterwards: the release changes the table.
  GK_TRACE(Tools::TraceInfo, this, fn, "() release temp device " << Describe(device));
  // Keeps the device alive through both release calls, whatever references they give up.
  Tools::SRef<SDeviceImpl> deviceRef(device, VK_HERE);
  device->ReleaseRegistration();
  ReleaseDevice(device);
  if (EraseLoginId(loginId))
    GK_TRACE(Tools::TraceInfo3, this, fn, "() loginID " << N(loginId) << " removed, " << loginIds.size() << " regs stored.");
}

}  // namespace VkGk
