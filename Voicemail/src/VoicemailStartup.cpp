// The voice-call endpoint's place in the start-up: made and initialised at its step, registered at
// the PBX endpoint for the voicemail device type, reachable by the call control through the PBX
// services, and released in the teardown. The voice calls find their sound files through the service
// host's file lookup.
#include "VkTCL/Endpoint.h"
#include "VkTCL/TclCall.h"
#include "Voicemail/VoiceCall.h"
#include "Voicemail/VoiceCallEndpt.h"
#include "Voicemail/VoicemailTrace.h"
#include "seam/Services.h"

#include "media/engine/MediaControl.h"
#include "seam/StartupSeam.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

#include <new>

namespace Voicemail {

namespace {

// The voice call behind a leg of the call control.
class SVoiceCallLookup : public PBXCtl::SVoiceCallLookupItf {
public:
  PBXCtl::SVoiceCallItf* VoiceCallOf(VkTCL::STclCall* leg) override {
    return leg ? dynamic_cast<SVoiceCall*>(leg->GetBaseCall()) : nullptr;
  }
};

// The playing time of a sound file, as the scripts ask it, from the process's media control.
class SSoundFileLengths : public PBXCtl::SMediaControlItf {
public:
  bool GetSoundFileInfo(const std::wstring& path, int64_t& durationMs) override {
    Media::SMediaControl* media = Media::SMediaControl::Instance();
    Media::SMediaControl::SSoundFileInfo info;
    if (!media || media->GetSoundFileInfo(Tools::WideToUtf8(path), &info)) return true;
    durationMs = info.durationMs;
    return false;
  }
};

SVoiceCallLookup g_lookup;
SSoundFileLengths g_soundFiles;
SVoiceCallEndpt* g_endpoint = nullptr;

HRESULT Create(Srv::SStartupContext& context) {
  if (g_endpoint) return S_OK;
  Srv::IServiceHost* host = context.host;
  if (host) {
    SetFileFinder([host](const std::wstring& pattern, int scope, int userId, const std::vector<std::wstring>& categories,
                         std::wstring& path) { return host->GetFile(pattern, scope, userId, categories, path); });
  }
  auto* endpoint = new (std::nothrow) SVoiceCallEndpt();
  if (!endpoint) return E_OUTOFMEMORY;
  endpoint->Init();
  g_endpoint = endpoint;
  if (host && host->IsStopPending()) return S_OK;  // the start-up ends at its next stop check
  if (VkTCL::STclEndpoint* pbx = PBXCtl::PBXServices().pbxEndpoint) {
    pbx->RegisterBaseEndpoint(VkTCL::DeviceTypes::Voicemail, endpoint);
    PBXCtl::PBXServices().voiceCalls = &g_lookup;
    if (!PBXCtl::PBXServices().mediaControl) PBXCtl::PBXServices().mediaControl = &g_soundFiles;
  } else {
    VK_TRACE(Tools::TraceError, TraceModule(), endpoint, 0, "SVoiceCallEndpt::Init",
             "() No PBX endpoint to register the voice-call endpoint at");
  }
  return S_OK;
}

void Release() {
  SVoiceCallEndpt* endpoint = g_endpoint;
  g_endpoint = nullptr;
  if (PBXCtl::PBXServices().voiceCalls == &g_lookup) PBXCtl::PBXServices().voiceCalls = nullptr;
  if (PBXCtl::PBXServices().mediaControl == &g_soundFiles) PBXCtl::PBXServices().mediaControl = nullptr;
  if (VkTCL::STclEndpoint* pbx = PBXCtl::PBXServices().pbxEndpoint) pbx->RegisterBaseEndpoint(VkTCL::DeviceTypes::Voicemail, nullptr);
  SetFileFinder(nullptr);
  delete endpoint;
}

Srv::SComponentHooks Hooks() {
  Srv::SComponentHooks hooks;
  hooks.create = Create;
  hooks.release = Release;
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::Voicemail, Hooks());

}  // namespace

SVoiceCallEndpt* GetVoiceCallEndpoint() { return g_endpoint; }

}  // namespace Voicemail
