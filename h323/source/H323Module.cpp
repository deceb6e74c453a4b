/*
 * Keeps one module object for the process behind an atomic pointer and gives out its trace handles
 * through free functions. CreateH323Module publishes the object only after registering its
 * handles; DeleteH323Module withdraws it before closing them. With no module present the handle
 * functions return 0.
 */
#include "h323/H323Module.h"

#include "h323/RTPMediaClock.h"

#include "velklib/Trace.h"

#include <atomic>

namespace {
std::atomic<H323Module*> module{nullptr};
}

H323Module::H323Module(int mediaPassThrough) : mediaPassThrough(mediaPassThrough) {}

H323Module::~H323Module() = default;

bool H323Module::Register() {
  codec = Tools::TraceRegisterModule("H323Codec ", Tools::TraceError);
  h225 = Tools::TraceRegisterModule("H323H225  ", Tools::TraceError);
  gatekeeper = Tools::TraceRegisterModule("H323Gk    ", Tools::TraceError);
  h245 = Tools::TraceRegisterModule("H323H245  ", Tools::TraceError);
  stack = Tools::TraceRegisterModule("H323      ", Tools::TraceError);
  ras = Tools::TraceRegisterModule("H323RAS   ", Tools::TraceError);
  rtp = Tools::TraceRegisterModule("H323RTP   ", Tools::TraceError);
  // One failed registration, a handle of 0, does not stop the others; it only makes the result
  // false.
  return codec && h225 && gatekeeper && h245 && stack && ras && rtp;
}

void H323Module::Unregister() {
  for (unsigned* handle : {&codec, &h225, &gatekeeper, &h245, &stack, &ras, &rtp}) {
    // Closed handles are set to 0, so a second call does nothing.
    if (*handle == 0) continue;
    Tools::TraceDisableModule(*handle);
    Tools::TraceCloseModule(*handle);
    *handle = 0;
  }
}

H323Module* CreateH323Module(int mediaPassThrough) {
  // The argument of a later call is ignored.
  if (H323Module* present = module.load()) return present;
  auto* fresh = new H323Module(mediaPassThrough);
  fresh->Register();
  H323Module* expected = nullptr;
  // Of two threads creating at once, the loser drops its own module and returns the winner's,
  // which the failed exchange stored in expected.
  if (!module.compare_exchange_strong(expected, fresh)) {
    fresh->Unregister();
    delete fresh;
    return expected;
  }
  return fresh;
}

void DeleteH323Module() {
  // A media thread left behind by the last call still traces its end through the module.
  RTP_MediaClock::WaitForLastThread();
  // The exchange gives the pointer to one caller only, so concurrent calls cannot delete it twice.
  if (H323Module* present = module.exchange(nullptr)) {
    present->Unregister();
    delete present;
  }
}

H323Module* GetH323Module() { return module.load(); }

#define H323_HANDLE(fn, member) \
  unsigned fn() {               \
    H323Module* m = module.load(); \
    return m ? m->member : 0;   \
  }
H323_HANDLE(H323TraceCodec, codec)
H323_HANDLE(H323TraceH225, h225)
H323_HANDLE(H323TraceGk, gatekeeper)
H323_HANDLE(H323TraceH245, h245)
H323_HANDLE(H323TraceStack, stack)
H323_HANDLE(H323TraceRas, ras)
H323_HANDLE(H323TraceRtp, rtp)
