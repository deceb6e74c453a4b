// The SIP endpoint's place in the start-up: created at its step, registered at the PBX endpoint (for
// phones, gateways and the links of trunks) and initialised once that exists, enabled for a
// standalone server, cleaned up at the stop and deleted in the teardown.
#include <atomic>

#include "PBXControl/PBXEndpoint.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "seam/StartupSeam.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace VkSIP {

namespace {

std::atomic<VkSIPEndpoint*> processEndpoint{nullptr};

constexpr int kDeviceTypeSIPClient = 10;
constexpr int kDeviceTypeSIPGateway = 15;

HRESULT Create(Srv::SStartupContext& context) {
  if (processEndpoint.load()) return S_OK;
  if (context.host)
    VkSIPEndpoint::SetVersionInfo(Tools::ToNarrowString(context.host->VersionString(L"InternalName")),
                                  Tools::ToNarrowString(context.host->VersionString(L"FileVersion")));
  VkSIPEndpoint* endpoint = CreateSIPEndpoint();
  if (!endpoint) return E_OUTOFMEMORY;
  processEndpoint.store(endpoint);
  return S_OK;
}

HRESULT Initialise(Srv::SStartupContext& context) {
  VkSIPEndpoint* endpoint = processEndpoint.load();
  if (!endpoint) return E_FAIL;
  if (VkTCL::STclEndpoint* pbx = PBXCtl::GetPBXEndpoint()) {
    pbx->RegisterBaseEndpoint(kDeviceTypeSIPClient, endpoint);
    pbx->RegisterBaseEndpoint(kDeviceTypeSIPGateway, endpoint);
    for (int type : VkSIPEndpoint::LinkDeviceTypes()) pbx->RegisterBaseEndpoint(type, endpoint);
  } else {
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), endpoint, 0, "VkSIPEndpoint::Initialise",
             "() No PBX endpoint to register the SIP endpoint at");
  }
  VkTCL::SBaseEndpoint::SInitialiseParam param;
  param.serviceType = 1;
  param.listenerPort = context.sipListenerPort;
  param.registerExpiry = static_cast<unsigned>(context.sipRegisterExpires);
  param.qos = context.sipQos ? 1 : 0;
  if (endpoint->Initialise(&param)) return S_OK;
  if (!endpoint->GetListenerProblem().empty()) context.failureReason = "SIP listener " + endpoint->GetListenerProblem();
  return E_FAIL;
}

void Enable(Srv::SStartupContext&) {
  if (VkSIPEndpoint* endpoint = processEndpoint.load()) endpoint->Enable();
}

// SIP calls are dropped after the endpoint stopped taking new ones.
void Disable(Srv::SStartupContext&) {
  if (VkSIPEndpoint* endpoint = processEndpoint.load()) {
    endpoint->Disable();
    endpoint->DisconnectAllCalls();
  }
}

void Stop(bool) {
  if (VkSIPEndpoint* endpoint = processEndpoint.load()) endpoint->CleanUp();
}

void Release() {
  if (VkSIPEndpoint* endpoint = processEndpoint.exchange(nullptr)) {
    endpoint->CleanUp();
    delete endpoint;
  }
}

// Where the endpoint listens, for the start-up's "listening" line.
std::wstring Describe() {
  VkSIPEndpoint* endpoint = processEndpoint.load();
  if (!endpoint) return std::wstring();
  return Tools::ToWideString("SIP on UDP and TCP " + endpoint->GetLocalIpAddress().AsString() + ":" +
                             std::to_string(endpoint->GetSipListenerPort()));
}

Srv::SComponentHooks Hooks() {
  Srv::SComponentHooks hooks;
  hooks.create = Create;
  hooks.describe = Describe;
  hooks.initialise = Initialise;
  hooks.enable = Enable;
  hooks.disable = Disable;
  hooks.stop = Stop;
  hooks.release = Release;
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::Sip, Hooks());

}  // namespace

VkSIPEndpoint* GetSIPEndpoint() { return processEndpoint.load(); }

}  // namespace VkSIP
