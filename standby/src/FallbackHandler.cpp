#include "standby/FallbackHandler.h"

#include <algorithm>
#include <string>

#include "velklib/Trace.h"

namespace Standby {

void SKeepAliveConnectorThread::Main() {
  while (!stop) {
    // Both events are auto-reset: two changes before this thread wakes are one call.
    if (handler.StateChangeEvent().Wait(Tools::STimeInterval(250))) OnStateChange(handler.IsActiveState());
    if (stop) break;
    if (handler.PeerDownEvent().Wait(Tools::STimeInterval(0))) OnPeerDown();
    if (stop) break;
    OnIdle();
  }
}

void SFallbackHandler::OnStateChange(bool active) {
  const char* fn = "SFallbackHandler::OnStateChange";
  if (active) {
    VK_TRACE(Tools::TraceInfo, module, this, 0, fn, "() Server becomes ACTIVE.");
    attempts = 0;
    retryMs = kFirstRetryMs;
    SwitchOn();
    return;
  }
  waitingToServe = false;
  handler.SetServing(false);
  try {
    VK_TRACE(Tools::TraceInfo, module, this, 0, fn, "() Server becomes PASSIVE.");
    VK_TRACE(Tools::TraceInfo, module, this, 0, fn, "() Disabling logins at gatekeeper.");
    VK_TRACE(Tools::TraceInfo, module, this, 0, fn, "() Disabling calls at gatekeeper.");
    if (actions.gatekeeper) actions.gatekeeper(false);
    if (actions.h323) {
      VK_TRACE(Tools::TraceInfo, module, this, 0, fn, "() Disconnecting all H.323 calls.");
      VK_TRACE(Tools::TraceInfo, module, this, 0, fn, "() Disabling H.323 endpoint.");
      actions.h323(false);
    }
    if (actions.sip) {
      VK_TRACE(Tools::TraceInfo, module, this, 0, fn, "() Disabling SIP endpoint.");
      VK_TRACE(Tools::TraceInfo, module, this, 0, fn, "() Disconnecting all SIP calls.");
      actions.sip(false);
    }
  } catch (const std::exception& e) {
    VK_TRACE(Tools::TraceError, module, this, 0, fn, "() ###### exception: " << e.what());
  } catch (...) {
    VK_TRACE(Tools::TraceError, module, this, 0, fn, "() ###### unknown exception");
  }
}

void SFallbackHandler::SwitchOn() {
  const char* fn = "SFallbackHandler::OnStateChange";
  std::string why;
  try {
    if (actions.reloadConfiguration) actions.reloadConfiguration();
    if (actions.gatekeeper) actions.gatekeeper(true);
    if (actions.h323) {
      VK_TRACE(Tools::TraceInfo, module, this, 0, fn, "() Enabling H.323 endpoint.");
      actions.h323(true);
    }
    if (actions.sip) {
      VK_TRACE(Tools::TraceInfo, module, this, 0, fn, "() Enabling SIP endpoint.");
      actions.sip(true);
    }
  } catch (const std::exception& e) {
    why = e.what();
    if (why.empty()) why = "unknown error";
  } catch (...) {
    why = "unknown error";
  }
  if (why.empty()) {
    waitingToServe = false;
    handler.SetServing(true);
    if (attempts)
      VK_TRACE(Tools::TraceFatal, module, this, 0, fn,
               "() Server serves now: the configuration was read at attempt " << attempts + 1 << ".");
    return;
  }
  ++attempts;
  waitingToServe = true;
  retryAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(retryMs);
  // The first failure is what the operator must see; the retries go on at a lower level.
  VK_TRACE(attempts == 1 ? Tools::TraceFatal : Tools::TraceWarning, module, this, 0, fn,
           "() Server is ACTIVE but does not serve: reading the configuration failed (" << why << "); trying again in "
                                                                                        << retryMs << " ms.");
  retryMs = std::min(retryMs * 2, kMaxRetryMs);
}

void SFallbackHandler::OnIdle() {
  if (!waitingToServe) return;
  if (!handler.IsActiveState()) {
    // Turned passive meanwhile: its own call switches everything off.
    waitingToServe = false;
    return;
  }
  if (std::chrono::steady_clock::now() >= retryAt) SwitchOn();
}

void SFallbackHandler::OnPeerDown() {
  VK_TRACE(Tools::TraceInfo, module, this, 0, "SFallbackHandler::OnPeerDown",
           "()  Peer server did not respond in time. It seems to be down.");
}

}  // namespace Standby
