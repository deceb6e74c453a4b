// Speex narrowband: 160 samples (20 ms at 8000 Hz) per frame, on libspeex.
#pragma once

#include "codecs/CodecState.h"

#include <cstdint>

namespace Codecs {

constexpr int SpeexFrameSamples = 160;
constexpr int SpeexMaxFrameBytes = 160;

// Bytes of one narrowband frame at quality 0..10 (6, 10, 15, 20, 20, 28, 28, 38, 38, 46, 62);
// quality is limited to 0..10 first.
int SpeexBytesPerFrame(int quality);

struct SpeexEncoderState;
struct SpeexDecoderState;

// quality is limited to 0..10; complexity -1 keeps the library's default, other values are
// limited to 1..10. Null when memory is exhausted.
SpeexEncoderState* SpeexEncoderCreate(int quality, int complexity);
SpeexDecoderState* SpeexDecoderCreate();
// The library's frame size (160 for narrowband), 0 without a state.
int SpeexEncoderFrameSize(const SpeexEncoderState* state);
int SpeexDecoderFrameSize(const SpeexDecoderState* state);
// Encodes 160 samples; returns the bytes written (at most maxBytes), or -1 without a state.
int SpeexEncode(SpeexEncoderState* state, const int16_t samples[SpeexFrameSamples], uint8_t* out, int maxBytes);
// Decodes `length` bytes into 160 samples limited to -32767..32767; a frame the library cannot read
// is concealed by the library. 1, or 0 (and zero samples) without a state.
int SpeexDecode(SpeexDecoderState* state, const uint8_t* in, int length, int16_t samples[SpeexFrameSamples]);
void CodecFreeState(SpeexEncoderState* state);
void CodecFreeState(SpeexDecoderState* state);

}  // namespace Codecs
