#include "VkSIP/VkSIPBindingRelay.h"

#include "VkSIP/VkSIPBinding.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "velklib/Trace.h"

namespace VkSIP {

namespace {

// One event on its way to its binding; gives both back when it is dropped undelivered.
class RelayedEvent : public Tools::SEvent {
public:
  RelayedEvent(VkSIPBinding* binding, Tools::SEvent* event) : Tools::SEvent(0, "relayed"), binding(binding), event(event) {
    VK_INCREF(binding);
  }
  ~RelayedEvent() override {
    delete event;
    VK_DECREF(binding);
  }
  RelayedEvent(const RelayedEvent&) = delete;
  RelayedEvent& operator=(const RelayedEvent&) = delete;

  VkSIPBinding* binding;
  Tools::SEvent* event;
};

}  // namespace

// Event 0 is the only one; 1 would be the queue's delete request, which the relay never gets.
VkSIPBindingRelay::VkSIPBindingRelay() : Tools::SEventQueue(1) {}

VkSIPBindingRelay::~VkSIPBindingRelay() { Stop(); }

bool VkSIPBindingRelay::Relay(VkSIPBinding* binding, Tools::SEvent* event) {
  if (!binding || !event) {
    delete event;
    return false;
  }
  return QueueEvent(new RelayedEvent(binding, event));
}

void VkSIPBindingRelay::OnProcessEvent(Tools::SEvent* event) {
  auto* relayed = static_cast<RelayedEvent*>(event);
  Tools::SEvent* inner = relayed->event;
  relayed->event = nullptr;
  if (!relayed->binding->QueueEvent(inner))
    VK_TRACE(Tools::TraceError, VkSIPRegTraceModule(), relayed->binding, 0, "VkSIPRegistrar::FwrdReqToBinding",
             "() Error adding event to event queue of binding object!");
}

}  // namespace VkSIP
