// Wakes the stack loop out of its wait when another thread hands the stack work: an eventfd that the
// loop watches and drains.
#pragma once

namespace sipstack {

class FdSet;

class SelectInterruptor {
public:
  SelectInterruptor();
  ~SelectInterruptor();
  SelectInterruptor(const SelectInterruptor&) = delete;
  SelectInterruptor& operator=(const SelectInterruptor&) = delete;

  // Any thread: makes the next (or the running) wait return at once.
  void interrupt();
  void handleProcessNotification() { interrupt(); }

  // Loop thread: watch the descriptor, and drain it after the wait.
  void buildFdSet(FdSet& fdset) const;
  void process(const FdSet& fdset);

  int getReadSocket() const { return fd; }

private:
  int fd = -1;
};

}  // namespace sipstack
