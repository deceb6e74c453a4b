// The trace modules of the media engine's control side. Each accessor registers its module on first
// use (default level 2); the media control registers all of the engine's modules at once.
#pragma once

namespace Media {

unsigned ControlTraceModule();      // "MSCtrl"
unsigned CodecTraceModule();        // "MSCodec"
unsigned ChannelWaveTraceModule();  // "MsChnWav"

// Registers every trace module of the media engine with level 2.
void RegisterEngineTraceModules();

}  // namespace Media
