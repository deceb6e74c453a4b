// The threads that serve remote calls: a fixed number of workers taking calls first in, first out.
// Calls may name the caller they run for; one caller's calls never hold more than its share of the
// workers at once, so a caller whose calls stall (a slow method, a peer that never answers) leaves the
// others served. Its further calls wait in the queue, in order, until one of its own ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Com::Remote {

class SCallPool {
public:
  // `share`: the most workers one caller's calls may hold at once (0: half of them, at least one).
  explicit SCallPool(unsigned threads, unsigned share = 0);
  ~SCallPool();
  SCallPool(const SCallPool&) = delete;
  SCallPool& operator=(const SCallPool&) = delete;

  // False once the pool stops. An empty `caller` is bound by no share.
  bool Post(std::function<void()> work, const std::string& caller = std::string());
  // Runs what is queued, then ends the workers.
  void Stop();
  unsigned Share() const { return share; }

private:
  struct SWork {
    std::string caller;
    std::function<void()> work;
  };
  void Run();
  // The first queued call whose caller is below its share; end() when none may run now.
  std::deque<SWork>::iterator NextRunnable();

  std::mutex lock;
  std::condition_variable wake;
  std::deque<SWork> queue;
  std::map<std::string, unsigned> running;
  std::vector<std::thread> workers;
  unsigned share = 1;
  bool stopping = false;
};

}  // namespace Com::Remote
