// The PBX endpoint's place in the start-up: made after the COM client endpoint and the configuration
// manager, published as the process-wide endpoint, linked to the configuration manager and to the
// gatekeeper's user-status signalling; released in the teardown.
#include <new>

#include "Gatekeeper/CdrManager.h"
#include "Gatekeeper/ConfigManagerImpl.h"
#include "Gatekeeper/GatekeeperImpl.h"
#include "Gatekeeper/GkServices.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PBXEndpoint.h"
#include "PBXControl/Services.h"
#include "config/CDSManager.h"
#include "seam/StartupSeam.h"
#include "velklib/Trace.h"

namespace PBXCtl {

namespace {

void TraceAbsent(const char* service, const char* instead) {
  VK_TRACE(Tools::TraceWarning, TraceModule(), nullptr, 0, "SPBXEndpoint::Create",
           "() no " << service << " registered: " << instead);
}

// Fills the slots the start-up knows of and names once each service that is still missing.
void CompleteServices() {
  SPBXServices& s = PBXServices();
  if (!s.gatekeeper) s.gatekeeper = VkGk::GetGatekeeper();
  if (!s.cdrManager) s.cdrManager = VkGk::GetCDRManager();
  if (!s.configCache) s.configCache = CDS::GetCDSManager();
  if (!Srv::IsComponentPresent(Srv::SComponentGroup::Scripting))
    TraceAbsent("script host", "calls to users with a routing script end with ResultCallRoutingFailed");
  if (!s.voiceCalls) TraceAbsent("voice-call endpoint", "script media requests get their failure answers");
  if (!s.holdMusic) TraceAbsent("hold-music manager", "holds are refused");
  if (!s.mail) TraceAbsent("mail manager", "no voicemail e-mail");
  if (!s.compressor) TraceAbsent("compressor", "recordings attached uncompressed");
  if (!s.mediaControl) TraceAbsent("media control", "scripts read audio-file lengths as 0");
  if (!s.fileLookup) TraceAbsent("file lookup", "scripts find no stored files");
  if (!s.serverFiles)
    TraceAbsent("server file resolver", "mail attachments only by absolute path, from the data share only");
}

HRESULT Create(Srv::SStartupContext&) {
  if (GetPBXEndpoint()) return S_OK;
  auto* endpoint = new (std::nothrow) SPBXEndpoint();
  if (!endpoint) return E_OUTOFMEMORY;
  endpoint->IncRef(__FILE__, __LINE__);
  SetPBXEndpoint(endpoint);
  endpoint->SetConfigManager(VkGk::GetConfigManager());
  VkGk::SetUserStatusSink(endpoint);
  CompleteServices();
  return S_OK;
}

void Release() {
  SPBXEndpoint* endpoint = GetPBXEndpoint();
  if (!endpoint) return;
  VkGk::SetUserStatusSink(nullptr);
  VkTCL::SConfigManager* manager = endpoint->GetConfigManager();
  if (manager && manager->GetTclEndpoint() == endpoint) manager->SetTclEndpoint(nullptr);
  endpoint->SetConfigManager(nullptr);
  SetPBXEndpoint(nullptr);
  endpoint->DecRef(__FILE__, __LINE__);
}

Srv::SComponentHooks Hooks() {
  Srv::SComponentHooks hooks;
  hooks.create = Create;
  hooks.release = Release;
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::PbxEndpoint, Hooks());

}  // namespace

}  // namespace PBXCtl
