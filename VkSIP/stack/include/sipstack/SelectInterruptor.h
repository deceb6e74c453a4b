// Wakes the stack loop out of its wait when another thread hands the stack work: an eventfd that the
// loop watches and drains.
#pragma once

#include <atomic>

namespace sipstack {

class FdSet;

class SelectInterruptor {
public:
  SelectInterruptor();
  ~SelectInterruptor();
  SelectInterruptor(const SelectInterruptor&) = delete;
  SelectInterruptor& operator=(const SelectInterruptor&) = delete;

  // Any thread, after handing the loop its work: makes the next (or the running) wait return at
  // once. Only the first call after the loop prepared its wait writes the descriptor; the others
  // find it written already and cost no system call.
  void interrupt();
  void handleProcessNotification() { interrupt(); }

  // Loop thread, before each wait: watch the descriptor. Work handed over after this call wakes the
  // wait, so the loop looks at its queues after it and before waiting.
  void buildFdSet(FdSet& fdset);
  // Loop thread, after the wait: drain the descriptor.
  void process(const FdSet& fdset);

  int getReadSocket() const { return fd; }

private:
  int fd = -1;
  // Set by the first interrupt after the loop's last buildFdSet: the descriptor is written (or about
  // to be), so a later interrupt need not write it again.
  std::atomic<bool> signalled{false};
};

}  // namespace sipstack
