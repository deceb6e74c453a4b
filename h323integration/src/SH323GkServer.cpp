// The server's gatekeeper hooks: registrations, renewals, expiries and admissions of RAS endpoints
// as the gatekeeper core sees them, and the alias of each device registered here.
#include "h323integration/SH323GkServer.h"

#include "VkTCL/Device.h"
#include "VkTCL/Gatekeeper.h"
#include "h323/H323Module.h"
#include "h323integration/SH323Endpoint.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

// The macro names this, so it works only inside member functions. The text argument is a chain of
// << operands pasted in as it stands, which is why calls may begin it with a string or a variable.
#define GK_TRACE(level, name, text) VK_TRACE(level, H323TraceGk(), this, 0, name, text)

SH323GkServer::SH323GkServer(SH323Endpoint* endpoint, const Tools::SIpAddress& unicast,
                             const Tools::SIpAddress& multicast, bool routedCalls)
    : H323GkServer(endpoint, unicast, multicast, routedCalls), h323Endpoint(endpoint) {}

// The shutdown has to run in this destructor and not be left to the base class: by then this
// class's members are destroyed and virtual calls no longer reach the overrides here.
SH323GkServer::~SH323GkServer() {
  // The RAS threads and work items end before the handlers they call go.
  if (!IsShuttingDown()) Shutdown();
}

// A core set on this server takes precedence over the one of the process, which is only the
// fallback.
VkTCL::SGatekeeper* SH323GkServer::GetGatekeeperCore() const {
  return gatekeeperCore ? gatekeeperCore : VkTCL::ProcessGatekeeper();
}

// Returns 0 for success and otherwise the result code of the step that refused. The handle carries
// the GkDeviceHandler from one hook to the next: it is written only after a first registration
// succeeded, so after a failure the caller's handle is as it was.
int SH323GkServer::OnRegisterRemoteEp(const Tools::SIpAddress& address, H323GkAliases& aliases,
                                      Tools::SRefCnt*& handle, int terminalType, int codecs,
                                      const std::wstring& product, int faxChannels) {
  static const char* const kName = "SH323GkServer::OnRegisterRemoteEp";
  // A null handle and a handle of another type both give null here, and both are then treated as a
  // first registration.
  auto* known = dynamic_cast<GkDeviceHandler*>(handle);
  const std::string ip = address.AddressAsString();
  const std::string narrowProduct = Tools::ToNarrowString(product);
  if (known && known->GetDeviceCount() > 0) {
    GK_TRACE(Tools::TraceInfo, kName,
             "(" << address << ", " << aliases << ",, " << terminalType << ", " << codecs << ", " << narrowProduct
                 << ", " << faxChannels << ") already registered at upper layer");
    known->ReRegisterDevices();
    return 0;
  }
  // A renewal after the expiry released the devices registers them again on the same handler, so
  // that an endpoint given a confirm always has its devices.
  GK_TRACE(Tools::TraceInfo, kName,
           "(" << address << ", " << aliases << ",, " << terminalType << ", " << codecs << ", " << narrowProduct << ", "
               << faxChannels << ")");
  // A phone's alias belongs to one host at a time: a second phone registering it elsewhere would make
  // calls to it ring both and calls from either unplaceable. It is refused (duplicateAlias) until the
  // first registration ends.
  std::string held, host;
  // Types 60 and 120 skip the alias check, and with it the lock and the scan. For the others, held
  // and host are filled only when the check returns true.
  if (terminalType != 60 && terminalType != 120 && AliasHeldElsewhere(address, aliases, held, host)) {
    GK_TRACE(Tools::TraceWarning, kName,
             "() Alias '" << held << "' is registered already by the device at " << host << " -> refusing device "
                          << ip);
    return VkTCL::RegisterResults::UserAlreadyRegistered;
  }
  // The nothrow form turns a lack of memory into a Failure result, which the test below needs; a
  // plain new would throw through the gatekeeper's caller instead.
  GkDeviceHandler* handler = known ? known : new (std::nothrow) GkDeviceHandler(this);
  if (!handler) return VkTCL::RegisterResults::Failure;
  const char* text;
  int result;
  // Gateways and links share RegisterTrunkDevice, and its last argument tells them apart: true for
  // 60, false for 120.
  if (terminalType == 60) {
    text = "() Register gateway device ";
    result = handler->RegisterTrunkDevice(address, aliases, true);
  } else if (terminalType == 120) {
    text = "() Register link device ";
    result = handler->RegisterTrunkDevice(address, aliases, false);
  } else if (terminalType == 50 && faxChannels > 0) {
    // Type 50 gets here only with at least one fax channel; type 50 with 0 channels is registered
    // as a user device below.
    text = "() Register Fax device ";
    result = handler->RegisterFaxDevice(address, aliases, faxChannels, product);
  } else {
    text = "() Register user device ";
    result = handler->RegisterUserDevice(address, aliases, codecs, product);
  }
  if (result != 0) {
    GK_TRACE(Tools::TraceInfo, kName, text << ip << " failed!");
    // A new handler is known to nobody else yet and goes at once. A known one stays, because the
    // endpoint's handle still refers to it.
    if (!known) delete handler;
    return result;
  }
  GK_TRACE(Tools::TraceInfo, kName, text << ip << " successful.");
  // A known handler already carries the registration's reference. Counting it again on a renewal
  // would leave one reference over when the endpoint goes.
  if (!known) {
    handler->IncRef(__FILE__, __LINE__);  // the registration's, given back when the endpoint goes
    handle = handler;
  }
  return 0;
}

// This renewal brings no aliases or terminal data, so it can only refresh devices that a handler
// already has. Unlike OnRegisterRemoteEp it creates nothing: without a handler it returns false.
bool SH323GkServer::OnKeepAliveRegister(H323RemoteEndpoint& endpoint) {
  auto* handler = dynamic_cast<GkDeviceHandler*>(endpoint.upperLayerHandle);
  if (!handler) {
    GK_TRACE(Tools::TraceError, "SH323GkServer::OnKeepAliveRegister", "() Invalid pointer to GkDeviceHandler object!");
    return false;
  }
  return handler->ReRegisterDevices();
}

// Releases the devices but leaves the handle and its reference alone, so that a later
// OnRegisterRemoteEp can find the handler with no devices and fill it again. False means that
// there was no handler; a failed release is only traced.
bool SH323GkServer::OnReleaseRemoteEp(const Tools::SIpAddress& address, H323GkAliases& aliases,
                                      Tools::SRefCnt*& handle, int terminalType) {
  static const char* const kName = "SH323GkServer::OnReleaseRemoteEp";
  auto* handler = dynamic_cast<GkDeviceHandler*>(handle);
  if (!handler) {
    GK_TRACE(Tools::TraceError, kName, "() Invalid pointer to GkDeviceHandler object!");
    return false;
  }
  GK_TRACE(Tools::TraceInfo, kName, "(" << address << ", " << aliases << ",, " << terminalType << ")");
  const std::string ip = address.AddressAsString();
  const bool released = handler->ReleaseDevices();
  if (terminalType == 60 || terminalType == 120) {
    const char* kind = terminalType == 60 ? "gateway" : "link";
    if (!released) GK_TRACE(Tools::TraceError, kName, "() Release of " << kind << " devices " << ip << " failed!");
    GK_TRACE(Tools::TraceInfo, kName,
             "() " << (terminalType == 60 ? "Gateway" : "Link") << " device " << ip << " with alias '"
                   << aliases.regH323Alias << "' unregistered at gatekeeper server.");
  } else if (!released) {
    GK_TRACE(Tools::TraceError, kName, "() Release of user devices " << ip << " failed!");
  } else if (!aliases.regMixedAliases.empty()) {
    // The mixed aliases take precedence in the trace; the single H.323 alias is named only when
    // that list is empty.
    std::string list;
    for (const std::string& alias : aliases.regMixedAliases) list += "'" + alias + "', ";
    GK_TRACE(Tools::TraceInfo, kName,
             "() Device " << ip << " with alias(es) " << list << "' unregistered at gatekeeper server.");
  } else if (!aliases.regH323Alias.empty()) {
    GK_TRACE(Tools::TraceInfo, kName,
             "() Device " << ip << " with alias '" << aliases.regH323Alias << "' unregistered at gatekeeper server.");
  }
  // Cleared last, because the traces above still print these aliases.
  aliases.regE164Aliases.clear();
  aliases.regH323Alias.clear();
  aliases.regMixedAliases.clear();
  return true;
}

// Only calls from types 60 and 120 can be refused here, by the endpoint's check; other types are
// admitted at once, and so is a call while no endpoint is set.
bool SH323GkServer::OnAdmissionRequest(H323GkAliases& aliases, Tools::SRefCnt*, int terminalType) {
  if (terminalType != 60 && terminalType != 120) return true;
  GK_TRACE(Tools::TraceInfo, "SH323GkServer::OnAdmissionRequest",
           "() Call from " << (terminalType == 60 ? "gateway" : "link") << " with alias '" << aliases.regH323Alias
                           << "' asked for permission.");
  return h323Endpoint ? h323Endpoint->CheckThrdPoolIfARQsCBA() : true;
}

bool SH323GkServer::OnDisengageRequest(H323GkAliases& aliases, Tools::SRefCnt*, int terminalType) {
  if (terminalType == 60 || terminalType == 120)
    GK_TRACE(Tools::TraceInfo, "SH323GkServer::OnDisengageRequest",
             "() Release a call from " << (terminalType == 60 ? "gateway" : "link") << " with alias '"
                                       << aliases.regH323Alias << "' at server.");
  return true;
}

// Compares the aliases requested with each registered one, ignoring case. With H.323 alias "Anna"
// and number "201" requested, a registered "anna", "201" or "ANNA201" at another address counts as
// held. The outputs are written only on a match, with the alias as it was registered.
bool SH323GkServer::AliasHeldElsewhere(const Tools::SIpAddress& address, const H323GkAliases& aliases,
                                       std::string& alias, std::string& host) {
  const auto same = [](const std::string& a, const std::string& b) { return Tools::ToLower(a) == Tools::ToLower(b); };
  Tools::SWaitAndSignal guard(lock);
  for (const auto& [device, wide] : deviceAliases) {
    // Entries at the requester's own address are passed over, so a phone that registers again is
    // not refused because of its own earlier entry.
    if (device == nullptr || device->GetIPAddress().GetRawAddress() == address.GetRawAddress()) continue;
    const std::string registered = Tools::ToNarrowString(wide);
    bool found = false;
    for (const std::string& h323 : aliases.rrqH323Aliases) {
      found = found || same(h323, registered);
      for (const std::string& e164 : aliases.rrqE164Aliases) found = found || same(h323 + e164, registered);
    }
    // Numbers are also compared outside the loop over H.323 aliases, so a request that brings only
    // numbers is still checked.
    for (const std::string& e164 : aliases.rrqE164Aliases) found = found || same(e164, registered);
    if (found) {
      alias = registered;
      host = device->GetIPAddress().AddressAsString();
      return true;
    }
  }
  return false;
}

// An empty string stands for a null device and for one not in the map; both are traced as errors.
std::wstring SH323GkServer::GetH323AliasByDev(VkTCL::SDevice* device) {
  static const char* const kName = "SH323GkServer::GetH323AliasByDev";
  if (!device) {
    VK_TRACE(Tools::TraceError, SH323TraceModule(), this, 0, kName, "() Invalid device pointer!");
    return std::wstring();
  }
  Tools::SWaitAndSignal guard(lock);
  auto found = deviceAliases.find(device);
  if (found == deviceAliases.end()) {
    VK_TRACE(Tools::TraceError, SH323TraceModule(), this, 0, kName, "() device NOT found!");
    return std::wstring();
  }
  // The returned string is copied before the guard lets go of the lock, so the caller's text does
  // not depend on the map entry afterwards.
  return found->second;
}
