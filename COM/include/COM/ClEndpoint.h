// The device-side endpoint of the client programs: the PBX reaches PC clients, phones logged on through
// a client and conference clients through it. It is the phone manager as well, and the load guard of
// the client interface: logons, status subscriptions and calls ask its throttles first.
#pragma once

#include <cstdint>

#include "COM/ClPhoneMgr.h"
#include "COM/ComMethod.h"
#include "VkTCL/Endpoint.h"

class SClEndpoint : public VkTCL::SBaseEndpoint, public SClPhoneMgr, public STraceCOMError {
public:
  // The one instance (null when memory runs out); the start-up keeps it.
  static SClEndpoint* Create();
  SClEndpoint();
  ~SClEndpoint() override;

  // The PBX calls a client device: a new client call is its leg (one reference for the call layer).
  int OutgoingCall(VkTCL::SDevice* device, VkTCL::SBaseCall** out, unsigned long connection) override;
  int InitThread() override;
  int ExitThread() override;
  bool Initialise(SInitialiseParam*) override { return false; }
  void CleanUp() override {}
  bool Enable() override { return false; }
  bool Disable() override { return false; }
  bool DisconnectAllCalls() override { return false; }
  int OnForcedUserLogoff(VkTCL::SDevice* device, int kind, int userId, int onlyThisDevice) override;
  int OnUserStatusChange(VkTCL::SDevice* device, int* status) override;
  int SignalInfoMessage(VkTCL::SDevice* device, VkTCL::SBaseInfoMessage* message) override;

  // True when the request must be refused now (the thread pool is too busy).
  bool ThrottleReg();
  bool ThrottleSubscr();
  bool ThrottleCall();
  // Seconds after which a refused logon may be tried again.
  int GetRetryTimeout();

  // The limits as stored (-1: off).
  int RegLimit() const { return m_MaxRegUsage; }
  int SubscrLimit() const { return m_MaxSubscrUsage; }
  int CallLimit() const { return m_MaxCallUsage; }
  int IncompleteLimit() const { return m_MaxIncompleteRegs; }

  // Logs a phone off with the ForcedLogOff event first; true when the log-off succeeded.
  bool LogoffPhone(SClPhone* phone, uint32_t userId);
  // The pause between the ForcedLogOff event and the log-off (250 ms; tests shorten it).
  static void SetForcedLogoffPause(int milliseconds);

protected:
  // The thread pool's usage in percent and the gatekeeper's incomplete registrations.
  virtual int PoolUsage();
  virtual int IncompleteRegistrations();

private:
  bool PercentageTest(int limit, const char* name);

  int m_MaxRegUsage = -1;
  int m_MaxSubscrUsage = -1;
  int m_MaxCallUsage = -1;
  int m_MaxIncompleteRegs = -1;
};

namespace ClientCom {
// The process's client endpoint (null outside the server and before its start-up step).
SClEndpoint* GetClientEndpoint();
void SetClientEndpoint(SClEndpoint* endpoint);
// The client status of a gatekeeper user status: 1 and 2 as they are, 3 and 5 active (3), else 0.
int32_t ClientStatus(int gatekeeperStatus);
// The printed gatekeeper user status ("Unavailable", "Logged off", "Logged on", "Active", "Alerting").
const char* UserStatusName(int status);
}  // namespace ClientCom
