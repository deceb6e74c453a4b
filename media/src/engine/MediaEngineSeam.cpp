// The media engine's place in the start-up: the process's media control is made once the RTP port
// manager exists, and the RTP sessions that open their own sockets take their ports from that
// manager; both are let go before the manager is deleted.
#include "media/engine/MediaControl.h"
#include "media/rtp/RtpUdp.h"

#include "seam/StartupSeam.h"

#include <new>

namespace Media {

namespace {

SMediaControl* g_control = nullptr;

HRESULT Create(Srv::SStartupContext& context) {
  if (!g_control) {
    g_control = new (std::nothrow) SMediaControl();
    if (!g_control) return E_OUTOFMEMORY;
  }
  if (context.portManager) SRtpUdp::SetPortManager(context.portManager);
  return S_OK;
}

void Release() {
  SRtpUdp::SetPortManager(nullptr);
  delete g_control;
  g_control = nullptr;
}

Srv::SComponentHooks Hooks() {
  Srv::SComponentHooks hooks;
  hooks.create = Create;
  hooks.release = Release;
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::MediaEngine, Hooks());

}  // namespace

}  // namespace Media
