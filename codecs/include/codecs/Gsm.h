// GSM 06.10 full rate in the WAV packing: 320 samples (two 20 ms frames) in 65 bytes, on libgsm.
#pragma once

#include "codecs/CodecState.h"

#include <cstdint>

namespace Codecs {

constexpr int GsmBlockSamples = 320;
constexpr int GsmBlockBytes = 65;

struct GsmCoderState;  // one libgsm handle with the WAV option set; one per direction

// A new state, or null when memory is exhausted.
GsmCoderState* GsmAllocState();
// Samples 0..159 into bytes 0..31 (and half of byte 32), 160..319 into the rest. 1, or 0 without a state.
int GsmEncode(GsmCoderState* state, const int16_t samples[GsmBlockSamples], uint8_t block[GsmBlockBytes]);
// Bytes 0.. and 33.. into samples 0 and 160. 1, or 0 (and zero samples) without a state.
int GsmDecode(GsmCoderState* state, const uint8_t block[GsmBlockBytes], int16_t samples[GsmBlockSamples]);
void CodecFreeState(GsmCoderState* state);

}  // namespace Codecs
