#include "codecs/Gsm.h"

#include "CodecTrace.h"

#include <gsm.h>

#include <cstring>
#include <new>

struct Codecs::GsmCoderState {
  gsm handle = nullptr;
};

namespace Codecs {

namespace {
// The WAV packing puts two frames of 260 bits into 65 bytes: the first in bytes 0..32 (its last
// nibble shares byte 32), the second from byte 33 on. The library alternates by itself.
constexpr int kHalf = GsmBlockSamples / 2;
}  // namespace

namespace {

GsmCoderState* AllocState(bool wavPacking) {
  if (!CodecAllocationAllowed()) return nullptr;
  gsm handle = gsm_create();
  if (!handle) return nullptr;
  int one = 1;
  if (wavPacking) gsm_option(handle, GSM_OPT_WAV49, &one);
  auto* s = new (std::nothrow) GsmCoderState;
  if (!s) {
    gsm_destroy(handle);
    return nullptr;
  }
  s->handle = handle;
  return s;
}

}  // namespace

GsmCoderState* GsmAllocState() { return AllocState(true); }

GsmCoderState* GsmAllocFrameState() { return AllocState(false); }

int GsmEncodeFrame(GsmCoderState* state, const int16_t samples[GsmFrameSamples], uint8_t frame[GsmFrameBytes]) {
  std::memset(frame, 0, GsmFrameBytes);
  if (!state) return 0;
  gsm_encode(state->handle, const_cast<gsm_signal*>(samples), frame);
  return 1;
}

int GsmDecodeFrame(GsmCoderState* state, const uint8_t frame[GsmFrameBytes], int16_t samples[GsmFrameSamples]) {
  if (!state) {
    std::memset(samples, 0, sizeof(int16_t) * GsmFrameSamples);
    return 0;
  }
  if (gsm_decode(state->handle, const_cast<gsm_byte*>(frame), samples) < 0) {
    std::memset(samples, 0, sizeof(int16_t) * GsmFrameSamples);  // not a GSM frame
    return 0;
  }
  return 1;
}

int GsmEncode(GsmCoderState* state, const int16_t samples[GsmBlockSamples], uint8_t block[GsmBlockBytes]) {
  std::memset(block, 0, GsmBlockBytes);
  if (!state) return 0;
  // The library's interface is not const-correct; it only reads the samples.
  auto* in = const_cast<gsm_signal*>(samples);
  gsm_encode(state->handle, in, block);
  gsm_encode(state->handle, in + kHalf, block + 32);
  return 1;
}

int GsmDecode(GsmCoderState* state, const uint8_t block[GsmBlockBytes], int16_t samples[GsmBlockSamples]) {
  if (!state) {
    std::memset(samples, 0, sizeof(int16_t) * GsmBlockSamples);
    return 0;
  }
  auto* in = const_cast<gsm_byte*>(block);
  gsm_decode(state->handle, in, samples);
  gsm_decode(state->handle, in + 33, samples + kHalf);
  return 1;
}

void CodecFreeState(GsmCoderState* state) {
  if (!state) return;
  gsm_destroy(state->handle);
  delete state;
}

}  // namespace Codecs
