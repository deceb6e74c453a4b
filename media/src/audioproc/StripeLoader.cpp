#include "media/audioproc/StripeLoader.h"

#include "media/MediaTrace.h"
#include "media/audioproc/CachePlayFileAudioBuffer.h"

#include "velklib/Time.h"
#include "velklib/Trace.h"

#include <chrono>
#include <thread>

namespace Media {

#define SL_TRACE(name, message) VK_TRACE(Tools::TraceInfo3, AudioBufferTraceModule(), this, 0, name, message)

SStripeLoader::SStripeLoader(SCachePlayFileAudioBuffer* owner)
    : Tools::SThread(10000, OwnerDeletes, PriorityAboveNormal), buffer(owner) {
  SL_TRACE("SStripeLoader::SStripeLoader", "Ctor of SStripeLoader " << buffer->OwnerDescription());
  Resume();
}

SStripeLoader::~SStripeLoader() {
  SL_TRACE("SStripeLoader::~SStripeLoader", "Dtor of SStripeLoader");
  Queue({Quit, -1, -1});
  WaitForTermination();
}

void SStripeLoader::Queue(const SAction& a) {
  {
    Tools::SWaitAndSignal guard(queueLock);
    queue.push_back(a);
  }
  wakeUp.Signal();
}

bool SStripeLoader::TriggerLoadStripe(int readerId, int index) {
  SL_TRACE("SStripeLoader::TriggerLoadStripe", "TriggerLoadStripe, ReaderId=" << readerId << ", Index=" << index);
  Queue({Load, readerId, index});
  return true;
}

bool SStripeLoader::TriggerFreeStripe(int readerId, int index) {
  SL_TRACE("SStripeLoader::TriggerFreeStripe", "TriggerFreeStripe, ReaderId=" << readerId << ", Index=" << index);
  Queue({Free, readerId, index});
  return true;
}

bool SStripeLoader::WaitForAllActionsDone(int readerId) {
  SL_TRACE("SStripeLoader::WaitForAllActionsDone", "WaitForAllActionsDone, ReaderId=" << readerId);
  for (;;) {
    {
      Tools::SWaitAndSignal guard(queueLock);
      bool pending = false;
      for (const SAction& a : queue) pending = pending || a.readerId == readerId;
      if (!pending) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SStripeLoader::Main() {
  SL_TRACE("SStripeLoader::Main", "Entering Stripeloader thread-loop " << buffer->OwnerDescription());
  while (!quit) {
    bool have = false;
    SAction a{};
    {
      Tools::SWaitAndSignal guard(queueLock);
      if (!queue.empty()) {
        SL_TRACE("SStripeLoader::Main", "Working on StripeAction=" << queue.front().action << ", size of queue=" << queue.size());
        a = queue.front();
        queue.pop_front();
        have = true;
      }
    }
    if (!have) {
      wakeUp.Wait(Tools::STimeInterval(80));
      continue;
    }
    if (a.action == Load)
      buffer->LoadStripe(a.readerId, a.index);
    else if (a.action == Free)
      buffer->FreeStripe(a.readerId, a.index);
    else
      quit = true;
  }
  SL_TRACE("SStripeLoader::Main", "Leaving Stripeloader thread-loop");
}

}  // namespace Media
