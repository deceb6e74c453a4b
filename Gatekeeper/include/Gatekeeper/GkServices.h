// What the gatekeeper asks of the layers above it, which register themselves when they start: the PBX
// endpoint's user-status signalling, the standby handling's server role and the service host. Each
// may be absent; the gatekeeper then takes the documented default.
#pragma once

#include <string>

#include "VkTCL/Device.h"

namespace Srv {
class IServiceHost;
}

namespace VkGk {

// Signals a user's status to the devices that asked for it (the PBX endpoint implements it). Called
// with the gatekeeper lock held; the implementation may re-enter the gatekeeper.
class SUserStatusSink {
public:
  virtual int UserStatusChanged(const VkTCL::SUserStatusPair& change, bool includeTemporary,
                                bool removeTemporary, const unsigned long* traceId) = 0;

protected:
  ~SUserStatusSink() = default;
};

// The server's standby role and state (the standby handling implements it). Absent: a standalone
// server, active and not standby.
class SServerRole {
public:
  virtual bool IsStandbyRole() const = 0;  // the standby-role handler exists and the master one not
  virtual bool IsActive() const = 0;       // the server's state is active

protected:
  ~SServerRole() = default;
};

// Registration: the last one wins, null removes. A caller reads the pointer once per use.
void SetUserStatusSink(SUserStatusSink* sink);
SUserStatusSink* GetUserStatusSink();
void SetServerRole(SServerRole* role);
SServerRole* GetServerRole();
// The service host that built the gatekeeper (stop state, machine identity, account names); null
// outside the server: not stopping, and names that cannot be looked up.
void SetServiceHost(Srv::IServiceHost* host);
Srv::IServiceHost* GetServiceHost();

// Convenience over the host: false without one.
bool HostIsStopping();
// The account text of a Windows SID; false without a host or when the lookup fails.
bool HostLookupAccount(const std::wstring& sid, std::wstring& account);
// The machine's DNS domain name and computer name; empty without a host.
std::wstring HostDomainDNSName();
std::wstring HostComputerName();
// The realm when the store names none: the local "SIPRealm" setting, else the domain's DNS name, else
// the computer name; worked out anew at every call.
std::wstring LocalSIPRealm();

}  // namespace VkGk
