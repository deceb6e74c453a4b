// Hands the receive thread's REGISTER events to their bindings from a pool worker. Queueing an event
// on a binding wakes a pool worker for it, a system call and often a thread switch each; done on
// the receive thread, that was a sixth of its time under registration load. The receive thread
// queues on the relay instead, which wakes a worker only when it is not running already: under load
// one wake carries many events. Events keep their order: the relay runs one at a time, in order.
#pragma once

#include "velklib/Event.h"
#include "velklib/EventQueue.h"

namespace VkSIP {

class VkSIPBinding;

class VkSIPBindingRelay : public Tools::SEventQueue {
public:
  VkSIPBindingRelay();
  ~VkSIPBindingRelay() override;
  VkSIPBindingRelay(const VkSIPBindingRelay&) = delete;
  VkSIPBindingRelay& operator=(const VkSIPBindingRelay&) = delete;

  // Takes `event` and a reference of `binding` in every case; false (both given back) once the
  // relay is stopped.
  bool Relay(VkSIPBinding* binding, Tools::SEvent* event);
  // Drops what waits and waits for a running hand-over; later events are refused.
  void Stop() { PrepareForDestruction(true, true); }

  void OnProcessEvent(Tools::SEvent* event) override;
};

}  // namespace VkSIP
