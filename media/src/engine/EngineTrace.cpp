#include "media/engine/EngineTrace.h"

#include "velklib/Trace.h"

#include <atomic>

namespace Media {

namespace {
// Registration fails while tracing is off; it is tried again on later use.
unsigned Registered(std::atomic<unsigned>& slot, const char* name) {
  unsigned m = slot.load(std::memory_order_relaxed);
  if (m == 0) {
    m = Tools::TraceRegisterModule(name, Tools::TraceError);
    slot.store(m, std::memory_order_relaxed);
  }
  return m;
}
std::atomic<unsigned> g_control{0};
std::atomic<unsigned> g_codec{0};
std::atomic<unsigned> g_channelWave{0};
}  // namespace

unsigned ControlTraceModule() { return Registered(g_control, "MSCtrl    "); }
unsigned CodecTraceModule() { return Registered(g_codec, "MSCodec   "); }
unsigned ChannelWaveTraceModule() { return Registered(g_channelWave, "MsChnWav  "); }

void RegisterEngineTraceModules() {
  static const char* const kModules[] = {"MSCtrl    ", "MsChnWav  ", "MsLecWav  ", "MsApWav   ",
                                         "MSAB      ", "MSAP      ", "MSRtp     ", "MSEcho    ",
                                         "MSCodec   ", "MsT38Wav  ", "MsSSndWav "};
  for (const char* name : kModules) Tools::TraceRegisterModule(name, Tools::TraceError);
}

}  // namespace Media
