// The PBX endpoint's place in the start-up: made after the COM client endpoint and the configuration
// manager, published as the process-wide endpoint, linked to the configuration manager and to the
// gatekeeper's user-status signalling; released in the teardown.
#include <new>

#include "FsmInternal.h"

#include "Gatekeeper/CdrManager.h"
#include "Gatekeeper/ConfigManagerImpl.h"
#include "Gatekeeper/GkServices.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PBXEndpoint.h"
#include "VkTCL/Gatekeeper.h"
#include "config/CDSManager.h"
#include "seam/Services.h"
#include "seam/StartupSeam.h"
#include "velklib/File.h"
#include "velklib/Trace.h"

namespace PBXCtl {

namespace {

void TraceAbsent(const char* service, const char* instead) {
  VK_TRACE(Tools::TraceWarning, TraceModule(), nullptr, 0, "SPBXEndpoint::Create",
           "() no " << service << " registered: " << instead);
}

// The service host's path helper, for the files scripts and mails name. A mail attaches only files
// of the data share, where the users' files are kept, and the call's own recording.
class SHostFiles : public SFileLookupItf, public SServerFilesItf {
public:
  Srv::IServiceHost* host = nullptr;

  bool GetFile(const std::wstring& name, int scope, int userId, const std::vector<std::wstring>& categories,
               std::wstring& localPath) override {
    return host && host->GetFile(name, scope, userId, categories, localPath);
  }
  bool GetFile(const std::wstring& name, int userId, const std::vector<std::wstring>& categories,
               std::wstring& localPath) override {
    return GetFile(name, 0x7FFFFFFF, userId, categories, localPath);
  }
  std::vector<std::string> AttachmentFolders() override { return Fsm::DataShareFolders(); }
  // The server's temporary folder, where the voice calls keep their recordings.
  std::vector<std::string> RecordingFolders() override { return {Tools::GetTempDirNarrow()}; }
};

SHostFiles g_hostFiles;

// Fills the slots the start-up knows of and names once each service that is still missing.
void CompleteServices() {
  SPBXServices& s = PBXServices();
  if (!s.gatekeeper) s.gatekeeper = VkTCL::ProcessGatekeeper();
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

HRESULT Create(Srv::SStartupContext& context) {
  if (GetPBXEndpoint()) return S_OK;
  if (context.host) {
    g_hostFiles.host = context.host;
    if (!PBXServices().fileLookup) PBXServices().fileLookup = &g_hostFiles;
    if (!PBXServices().serverFiles) PBXServices().serverFiles = &g_hostFiles;
  }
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
  if (PBXServices().fileLookup == &g_hostFiles) PBXServices().fileLookup = nullptr;
  if (PBXServices().serverFiles == &g_hostFiles) PBXServices().serverFiles = nullptr;
  g_hostFiles.host = nullptr;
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
