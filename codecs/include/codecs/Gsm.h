// GSM 06.10 full rate on libgsm: in the WAV packing, 320 samples (two 20 ms frames) in 65 bytes; in
// the frame form RTP carries, 160 samples in 33 bytes.
#pragma once

#include "codecs/CodecState.h"

#include <cstdint>

namespace Codecs {

constexpr int GsmBlockSamples = 320;
constexpr int GsmBlockBytes = 65;
constexpr int GsmFrameSamples = 160;
constexpr int GsmFrameBytes = 33;

struct GsmCoderState;  // one libgsm handle with the WAV option set; one per direction

// A new state, or null when memory is exhausted.
GsmCoderState* GsmAllocState();
// Samples 0..159 into bytes 0..31 (and half of byte 32), 160..319 into the rest. 1, or 0 without a state.
int GsmEncode(GsmCoderState* state, const int16_t samples[GsmBlockSamples], uint8_t block[GsmBlockBytes]);
// Bytes 0.. and 33.. into samples 0 and 160. 1, or 0 (and zero samples) without a state.
int GsmDecode(GsmCoderState* state, const uint8_t block[GsmBlockBytes], int16_t samples[GsmBlockSamples]);
// A state for the 33-byte frame form (no WAV packing), or null when memory is exhausted.
GsmCoderState* GsmAllocFrameState();
// One frame each way. 1, or 0 (and a zero result) without a state.
int GsmEncodeFrame(GsmCoderState* state, const int16_t samples[GsmFrameSamples], uint8_t frame[GsmFrameBytes]);
int GsmDecodeFrame(GsmCoderState* state, const uint8_t frame[GsmFrameBytes], int16_t samples[GsmFrameSamples]);
void CodecFreeState(GsmCoderState* state);

}  // namespace Codecs
