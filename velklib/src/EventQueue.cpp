#include "velklib/EventQueue.h"

#include <cxxabi.h>

#include "velklib/Exception.h"
#include "velklib/LockGuard.h"
#include "velklib/Trace.h"

namespace Tools {

namespace {

std::atomic<unsigned> g_queueModule{0};

unsigned QueueModule() {
  unsigned module = g_queueModule.load(std::memory_order_relaxed);
  if (module == 0) {
    module = TraceRegisterModule("EventQueue", TraceError);
    if (module != 0) g_queueModule.store(module, std::memory_order_relaxed);
  }
  return module;
}

}  // namespace

SEventQueue::SEventQueue(int eventCount, int mode, int /*reserved*/) : eventCount(eventCount), mode(mode) {
  QueueModule();
}

SEventQueue::~SEventQueue() {
  SWaitAndSignal guard(lock);
  for (SEvent* event : events) delete event;
  events.clear();
}

bool SEventQueue::QueueEvent(SEvent* event) {
  static const char* const kName = "SEventQueue::QueueEvent";
  if (!event) return false;
  SWaitAndSignal guard(lock);
  if (preparedForDestruction) {
    VK_TRACE(TraceWarning, QueueModule(), this, 0, kName, "() attempted to queue event after prepared for destruction");
    delete event;
    return false;
  }
  events.push_back(event);
  if (processing) {
    VK_TRACE(TraceInfo, QueueModule(), this, 0, kName, "() eventQueueLength=" << events.size());
    return true;
  }
  if (mode == ModeThreadPool) {
    if (!pool.QueueWorkItem(SNotifier(new ProcessEvent_SNotifier(this)), nullptr, 2)) {
      VK_TRACE(TraceError, QueueModule(), this, 0, kName, "() Could not request thread !");
      return true;
    }
  } else if (mode == ModeOwnThread) {
    if (ownThread) {
      VK_TRACE(TraceError, QueueModule(), this, 0, kName, "() own thread still running!");
      VK_TRACE(TraceError, QueueModule(), this, 0, kName, "() Could not request thread !");
      return true;
    }
    auto* thread = new SEventQueueThread(this);
    if (!thread->HasThread()) {
      thread->SetAutoDelete(SThread::OwnerDeletes);
      delete thread;
      VK_TRACE(TraceError, QueueModule(), this, 0, kName, "() Could not request thread !");
      return true;
    }
    ownThread = thread;
    thread->Resume();
  }
  VK_TRACE(TraceInfo3, QueueModule(), this, 0, kName, "() Thread successfully requested");
  processing = true;
  OnProcessingRequested();
  return true;
}

void SEventQueue::Process() {
  SLockGuard guard(lock);
  for (;;) {
    if (events.empty()) {
      processing = false;
      ownThread = nullptr;
      if (waiter) {
        waiter->Signal();
        waiter = nullptr;
      }
      guard.Unlock();
      OnQueueEmpty();
      return;
    }
    SEvent* event = events.front();
    events.pop_front();
    if (!event) continue;
    if (event->id == eventCount) {
      delete event;
      guard.Unlock();
      // The delete request: the owner goes, and nothing of it may be touched afterwards.
      delete static_cast<SConnectionObject*>(this);
      return;
    }
    guard.Unlock();
    DispatchEvent(event);
    delete event;
    guard.Lock();
  }
}

void SEventQueue::DispatchEvent(SEvent* event) {
  static const char* const kName = "SEventQueue::Process";
  try {
    OnProcessEvent(event);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const SAccessViolation& e) {
    OnEventException(event);
    VK_TRACE(TraceFatal, QueueModule(), this, 0, kName,
             "() ### " << e.GetDescription() << " (" << (e.GetAccessKind() == SAccessViolation::Write ? "R/W" : "R")
                       << ") access to 0x" << PointerText(e.GetAccessAddress()) << " thrown from "
                       << PointerText(e.GetAddress()) << " ###");
  } catch (const SStackOverflow& e) {
    OnEventException(event);
    VK_TRACE(TraceFatal, QueueModule(), this, 0, kName, "() ### " << e.GetDescription() << " ###");
  } catch (const SStructuredException& e) {
    OnEventException(event);
    VK_TRACE(TraceFatal, QueueModule(), this, 0, kName,
             "() ### " << e.GetDescription() << " at 0x" << PointerText(e.GetAddress()) << " ###");
  } catch (...) {
    OnEventException(event);
    VK_TRACE(TraceFatal, QueueModule(), this, 0, kName, "() ### exception thrown, ###\t");
  }
}

void SEventQueue::PrepareForDestruction(bool wait, bool clear) {
  SLockGuard guard(lock);
  preparedForDestruction = true;
  if (clear) ClearQueue();
  if (wait && processing) {
    SSyncPoint done;
    waiter = &done;
    guard.Unlock();
    done.Wait();
  }
}

bool SEventQueue::ClearQueue() {
  SWaitAndSignal guard(lock);
  bool ok = true;
  for (SEvent* event : events) {
    if (!event) {
      ok = false;
      continue;
    }
    delete event;
  }
  events.clear();
  return ok;
}

bool SEventQueue::IsProcessing() {
  SWaitAndSignal guard(lock);
  return processing;
}

bool SEventQueue::IsPreparedForDestruction() {
  SWaitAndSignal guard(lock);
  return preparedForDestruction;
}

size_t SEventQueue::GetQueueLength() {
  SWaitAndSignal guard(lock);
  return events.size();
}

}  // namespace Tools
