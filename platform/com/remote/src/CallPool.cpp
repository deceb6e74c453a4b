/*
 * Runs posted work on a fixed set of threads while limiting how many of them one caller can
 * occupy. Post appends to a single queue; each worker in Run takes the first entry whose caller is
 * below its share, counts it in the running map, and uncounts it when the work returns. The queue,
 * the stopping flag and the counts share one lock, which is not held while the work runs.
 */
#include "com/remote/CallPool.h"

#include <algorithm>

namespace Com::Remote {

SCallPool::SCallPool(unsigned threads, unsigned callerShare) {
  threads = std::max(threads, 1u);
  // Set before the threads start, as they read it without further setup. Without a given share a
  // caller gets half the pool: 8 threads give 4, and 1 thread gives 1 instead of 0.
  share = callerShare ? std::min(callerShare, threads) : std::max(threads / 2, 1u);
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { Run(); });
}

SCallPool::~SCallPool() { Stop(); }

bool SCallPool::Post(std::function<void()> work, const std::string& caller) {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (stopping) return false;
    queue.push_back(SWork{caller, std::move(work)});
  }
  wake.notify_one();
  return true;
}

void SCallPool::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
  }
  wake.notify_all();
  for (std::thread& t : workers)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  workers.clear();
}

// Call with the lock held. With a share of 2 and two calls of A running, a queue of A, B yields B;
// work without a caller is not limited.
std::deque<SCallPool::SWork>::iterator SCallPool::NextRunnable() {
  return std::find_if(queue.begin(), queue.end(), [this](const SWork& w) {
    if (w.caller.empty()) return true;
    auto it = running.find(w.caller);
    return it == running.end() || it->second < share;
  });
}

void SCallPool::Run() {
  for (;;) {
    SWork work;
    {
      std::unique_lock<std::mutex> guard(lock);
      std::deque<SWork>::iterator next;
      // A stopping pool still runs what is queued; each queued call becomes runnable once one of
      // its caller's running calls ends.
      wake.wait(guard, [&] {
        next = NextRunnable();
        return next != queue.end() || (stopping && queue.empty());
      });
      // Reached with no runnable entry only when the pool is stopping and the queue is empty.
      if (next == queue.end()) return;
      work = std::move(*next);
      queue.erase(next);
      if (!work.caller.empty()) ++running[work.caller];
    }
    work.work();
    if (!work.caller.empty()) {
      {
        std::lock_guard<std::mutex> guard(lock);
        auto it = running.find(work.caller);
        if (it != running.end() && --it->second == 0) running.erase(it);
      }
      // A call of the same caller may have waited for this one.
      wake.notify_all();
    }
  }
}

}  // namespace Com::Remote
