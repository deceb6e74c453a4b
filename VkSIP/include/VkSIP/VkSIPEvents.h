// Event base classes of the SIP state machines (calls, client and server subscriptions) and the
// subscription events the endpoint itself queues.
#pragma once

#include <cstdint>

#include "velklib/Event.h"

namespace VkSIP {

class VkSIPCallEvent : public Tools::SEvent {
public:
  VkSIPCallEvent(int id, const char* name) : Tools::SEvent(id, name) {}
  ~VkSIPCallEvent() override = default;
};

class VkSIPActSubscrEvent : public Tools::SEvent {
public:
  VkSIPActSubscrEvent(int id, const char* name) : Tools::SEvent(id, name) {}
  ~VkSIPActSubscrEvent() override = default;
};

class VkSIPActSubscrUnsubscribeEvent : public VkSIPActSubscrEvent {
public:
  explicit VkSIPActSubscrUnsubscribeEvent(bool restart) : VkSIPActSubscrEvent(1, "evtUnsubscribe"), restart(restart) {}
  bool restart;
};

class VkSIPSrvSubscrEvent : public Tools::SEvent {
public:
  VkSIPSrvSubscrEvent(int id, const char* name) : Tools::SEvent(id, name) {}
  ~VkSIPSrvSubscrEvent() override = default;
};

class VkSIPSrvSubscrUserDataChangeEvent : public VkSIPSrvSubscrEvent {
public:
  explicit VkSIPSrvSubscrUserDataChangeEvent(uint32_t changeId)
      : VkSIPSrvSubscrEvent(4, "evtUserDataChange"), changeId(changeId) {}
  uint32_t changeId;
};

class VkSIPSrvSubscrVoicemailStatusEvent : public VkSIPSrvSubscrEvent {
public:
  VkSIPSrvSubscrVoicemailStatusEvent() : VkSIPSrvSubscrEvent(6, "evtVoicemailStatus") {}
};

class VkSIPSrvSubscrTerminationEvent : public VkSIPSrvSubscrEvent {
public:
  explicit VkSIPSrvSubscrTerminationEvent(bool userNotFound)
      : VkSIPSrvSubscrEvent(7, "evtSubscriptionTermination"), userNotFound(userNotFound) {}
  bool userNotFound;
};

}  // namespace VkSIP
