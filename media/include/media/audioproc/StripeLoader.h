// The worker thread of one cached play-file buffer: loads and frees stripes in the order readers ask
// for them, so that file access and decoding never happen inside a reader's frame clock.
#pragma once

#include "velklib/Lock.h"
#include "velklib/Thread.h"

#include <atomic>
#include <deque>

namespace Media {

class SCachePlayFileAudioBuffer;

class SStripeLoader : public Tools::SThread {
public:
  enum Action : int { Load = 1, Free = 2, Quit = 3 };

  explicit SStripeLoader(SCachePlayFileAudioBuffer* buffer);
  // Carries out what is queued, then ends the thread.
  ~SStripeLoader() override;

  bool TriggerLoadStripe(int readerId, int index);
  bool TriggerFreeStripe(int readerId, int index);
  // Returns once no action of the reader waits in the queue (polled every 5 ms).
  bool WaitForAllActionsDone(int readerId);
  void Main() override;

private:
  struct SAction {
    int action;
    int readerId;
    int index;
  };
  void Queue(const SAction& a);

  SCachePlayFileAudioBuffer* buffer;
  std::deque<SAction> queue;
  Tools::SMutex queueLock;
  Tools::SSyncPoint wakeUp;
  bool quit = false;
};

}  // namespace Media
