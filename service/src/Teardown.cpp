#include <xercesc/util/PlatformUtils.hpp>

#include "com/Unknown.h"
#include "config/CDSManager.h"
#include "seam/AdminSeam.h"
#include "service/ComSecurity.h"
#include "service/ServiceModule.h"
#include "service/Startup.h"
#include "velklib/Admission.h"
#include "velklib/RtpPort.h"
#include "velklib/Trace.h"
#include "velklib/WatchDog.h"

namespace Srv {

void SStartup::ShutdownGroup(SComponentGroup group) {
  if (!created[static_cast<size_t>(group)]) return;
  SComponentHooks hooks = GetComponentHooks(group);
  if (hooks.shutdown) hooks.shutdown();
}

void SStartup::ReleaseGroup(SComponentGroup group) {
  if (!created[static_cast<size_t>(group)]) return;
  created[static_cast<size_t>(group)] = false;
  SComponentHooks hooks = GetComponentHooks(group);
  if (hooks.release) hooks.release();
}

void SStartup::RevokeCompanion(uint32_t& cookie) {
  if (cookie == 0 || !globalInterfaceTable) return;
  {
    // The companion is fetched once more before its entry goes; that reference is not kept.
    Com::SComPtr<IUnknown> object;
    globalInterfaceTable->GetInterfaceFromGlobal(cookie, IID_IUnknown, object.PutVoid());
  }
  globalInterfaceTable->RevokeInterfaceFromGlobal(cookie);
  cookie = 0;
}

void SStartup::TearDown(CServiceModule& module) {
  // Closed by the stop already; a start-up that failed closes it here.
  Tools::SAdmission::Process().SetClosed(true);
  // The change interest goes first: no re-initialisation may run into components being released.
  if (changeInterest) {
    // The object stays: an evaluator that the store's poller is about to call must find it (it
    // refuses to run once the interest is removed).
    if (cds) changeInterest->Remove(cds->GetLibManager());
  }
  ShutdownGroup(SComponentGroup::Standby);

  RevokeCompanion(ttsSessionCookie);
  RevokeCompanion(mailSessionCookie);
  if (SRemoteAccessHooks remote = GetRemoteAccessHooks(); remote.stop) remote.stop();
  if (classObjectsRegistered) {
    module.RevokeClassObjects();
    classObjectsRegistered = false;
  }

  if (context.watchDog) {
    context.watchDog->Disconnect();
    delete context.watchDog;
    context.watchDog = nullptr;
  }
  ShutdownGroup(SComponentGroup::Gatekeeper);
  ReleaseGroup(SComponentGroup::Scripting);
  ReleaseGroup(SComponentGroup::Voicemail);
  ReleaseGroup(SComponentGroup::MailManager);
  ReleaseGroup(SComponentGroup::OnHoldFileManager);
  // The media engine lets go of the port manager before it goes.
  ReleaseGroup(SComponentGroup::MediaEngine);
  delete context.portManager;
  context.portManager = nullptr;
  ReleaseGroup(SComponentGroup::ConfigManager);
  // The protocol endpoints go before the PBX endpoint they are registered at gives up its last
  // reference, so that none of them calls into a released endpoint.
  ReleaseGroup(SComponentGroup::ComClient);
  ReleaseGroup(SComponentGroup::H323);
  ReleaseGroup(SComponentGroup::Sip);
  ReleaseGroup(SComponentGroup::PbxEndpoint);
  ReleaseGroup(SComponentGroup::Lcr);
  ReleaseGroup(SComponentGroup::Bandwidth);
  if (globalInterfaceTable) {
    globalInterfaceTable->Release();
    globalInterfaceTable = nullptr;
  }
  ReleaseGroup(SComponentGroup::CdrManager);
  ReleaseGroup(SComponentGroup::Gatekeeper);
  ShutdownGroup(SComponentGroup::AudioCompressor);
  ReleaseGroup(SComponentGroup::AudioCompressor);
  // The fallback and keep-alive handlers' threads use the store: they end before it goes.
  ReleaseGroup(SComponentGroup::Standby);
  context.configStore = SOpaqueRef();
  delete cds;
  cds = nullptr;
  if (xmlInitialised) {
    xercesc::XMLPlatformUtils::Terminate();
    xmlInitialised = false;
  }
  RegisterAdminServices(SAdminServices{});
  module.SetComSecurityDescriptor(nullptr);
  module.SetAdminSecurityDescriptor(nullptr);
}

}  // namespace Srv
