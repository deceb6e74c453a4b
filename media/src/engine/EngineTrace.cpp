#include "media/engine/EngineTrace.h"

#include "velklib/Trace.h"

#include <atomic>

namespace Media {

namespace {
unsigned Registered(std::atomic<unsigned>& slot, const char* name) { return Tools::TraceModuleOnce(slot, name); }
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
