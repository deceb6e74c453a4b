// The H.323 endpoint's place in the start-up: the layers' trace modules and the endpoint created at
// its step, registered at the PBX endpoint for H.323 phones, gateways and links and initialised as
// the server's gatekeeper once that exists, enabled when the server serves, cleaned up at the stop
// and deleted in the teardown.
#include "PBXControl/PBXEndpoint.h"
#include "VkTCL/Types.h"
#include "h323/H323Listener.h"
#include "h323integration/SH323Endpoint.h"
#include "seam/StartupSeam.h"
#include "velklib/Trace.h"

namespace {

HRESULT Create(Srv::SStartupContext&) {
  InitH323TraceModules();
  if (GetH323Endpoint()) return S_OK;
  return CreateH323Endpoint() ? S_OK : E_OUTOFMEMORY;
}

HRESULT Initialise(Srv::SStartupContext& context) {
  SH323Endpoint* endpoint = GetH323Endpoint();
  if (!endpoint) return E_FAIL;
  if (VkTCL::STclEndpoint* pbx = PBXCtl::GetPBXEndpoint()) {
    for (int type : {VkTCL::DeviceTypes::H323Client, VkTCL::DeviceTypes::Gateway, VkTCL::DeviceTypes::Link})
      pbx->RegisterBaseEndpoint(type, endpoint);
  } else {
    VK_TRACE(Tools::TraceError, SH323TraceModule(), endpoint, 0, "SH323Endpoint::Initialise",
             "() No PBX endpoint to register the H.323 endpoint at");
  }
  SH323InitialiseParam param;
  param.serviceType = SH323Endpoint::ServiceServer;
  param.codecConversionMode = context.compression ? 1 : 0;
  if (context.host) param.versionText = context.host->FileVersionText();
  param.callSignalingPort = 0;
  if (endpoint->Initialise(&param)) return S_OK;
  context.failureReason = endpoint->GetListenerProblem();
  return E_FAIL;
}

void Enable(Srv::SStartupContext&) {
  if (SH323Endpoint* endpoint = GetH323Endpoint()) endpoint->Enable();
}

void Stop(bool) {
  if (SH323Endpoint* endpoint = GetH323Endpoint()) endpoint->CleanUp();
}

void Release() {
  if (SH323Endpoint* endpoint = GetH323Endpoint()) {
    SetH323Endpoint(nullptr);
    delete endpoint;
  }
  ExitH323TraceModules();
}

// Where the endpoint listens, for the start-up's "listening" line.
std::wstring Describe() {
  SH323Endpoint* endpoint = GetH323Endpoint();
  if (!endpoint || !endpoint->GetCallSignalingListener()) return std::wstring();
  return L"H.323 call signalling on TCP port " + std::to_wstring(endpoint->GetCallSignalingListener()->GetListenerPort()) +
         L", RAS on UDP port " + std::to_wstring(endpoint->GetRasPort()) + L" and discovery on UDP port " +
         std::to_wstring(endpoint->GetRasMulticastPort());
}

Srv::SComponentHooks Hooks() {
  Srv::SComponentHooks hooks;
  hooks.create = Create;
  hooks.describe = Describe;
  hooks.initialise = Initialise;
  hooks.enable = Enable;
  hooks.stop = Stop;
  hooks.release = Release;
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::H323, Hooks());

}  // namespace
