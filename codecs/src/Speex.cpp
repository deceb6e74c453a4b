/*
 * Wraps the narrowband Speex encoder and decoder in two separate state types. Each state owns a
 * codec object and a bit buffer that is reused for every frame, so one state serves one stream.
 * Creation returns either a complete state or null, and the matching CodecFreeState releases both
 * parts.
 */
#include "codecs/Speex.h"

#include "CodecTrace.h"

#include <speex/speex.h>

#include <algorithm>
#include <cstring>
#include <new>

struct Codecs::SpeexEncoderState {
  SpeexBits bits{};
  void* encoder = nullptr;
  int frameSize = 0;
};

struct Codecs::SpeexDecoderState {
  SpeexBits bits{};
  void* decoder = nullptr;
  int frameSize = 0;
};

namespace Codecs {

int SpeexBytesPerFrame(int quality) {
  // Bytes per 20 ms frame, rounded up: quality 8 runs at 15 kbit/s, which is 300 bits and so 38
  // bytes.
  static constexpr int kBytes[11] = {6, 10, 15, 20, 20, 28, 28, 38, 38, 46, 62};
  return kBytes[std::clamp(quality, 0, 10)];
}

SpeexEncoderState* SpeexEncoderCreate(int quality, int complexity) {
  if (!CodecAllocationAllowed()) return nullptr;
  auto* s = new (std::nothrow) SpeexEncoderState;
  if (!s) return nullptr;
  s->encoder = speex_encoder_init(&speex_nb_mode);
  if (!s->encoder) {
    // The bit buffer does not exist yet, so a plain delete is right here; CodecFreeState would
    // destroy an uninitialised one.
    delete s;
    return nullptr;
  }
  speex_bits_init(&s->bits);
  int q = std::clamp(quality, 0, 10);
  speex_encoder_ctl(s->encoder, SPEEX_SET_QUALITY, &q);
  // -1 keeps the library's own complexity; other values are brought into 1 to 10, so 0 becomes 1.
  if (complexity != -1) {
    int c = std::clamp(complexity, 1, 10);
    speex_encoder_ctl(s->encoder, SPEEX_SET_COMPLEXITY, &c);
  }
  speex_encoder_ctl(s->encoder, SPEEX_GET_FRAME_SIZE, &s->frameSize);
  return s;
}

SpeexDecoderState* SpeexDecoderCreate() {
  if (!CodecAllocationAllowed()) return nullptr;
  auto* s = new (std::nothrow) SpeexDecoderState;
  if (!s) return nullptr;
  s->decoder = speex_decoder_init(&speex_nb_mode);
  if (!s->decoder) {
    delete s;
    return nullptr;
  }
  speex_bits_init(&s->bits);
  speex_decoder_ctl(s->decoder, SPEEX_GET_FRAME_SIZE, &s->frameSize);
  return s;
}

int SpeexEncoderFrameSize(const SpeexEncoderState* state) { return state ? state->frameSize : 0; }
int SpeexDecoderFrameSize(const SpeexDecoderState* state) { return state ? state->frameSize : 0; }

int SpeexEncode(SpeexEncoderState* state, const int16_t samples[SpeexFrameSamples], uint8_t* out, int maxBytes) {
  if (!state || !out || maxBytes < 0) return -1;
  float in[SpeexFrameSamples];
  // The library takes floats in the 16-bit range, not -1 to 1, and may overwrite them, so it works
  // on this copy.
  for (int i = 0; i < SpeexFrameSamples; ++i) in[i] = samples[i];
  // Without the reset the bits of the previous frame would still be in front of the new ones.
  speex_bits_reset(&state->bits);
  speex_encode(state->encoder, in, &state->bits);
  // Returns the number of bytes written, limited by both the caller's room and SpeexMaxFrameBytes.
  return speex_bits_write(&state->bits, reinterpret_cast<char*>(out), std::min(maxBytes, SpeexMaxFrameBytes));
}

int SpeexDecode(SpeexDecoderState* state, const uint8_t* in, int length, int16_t samples[SpeexFrameSamples]) {
  if (!state) {
    std::memset(samples, 0, sizeof(int16_t) * SpeexFrameSamples);
    return 0;
  }
  float out[SpeexFrameSamples];
  // Starts as a failure, so missing input takes the concealment path just as undecodable input
  // does.
  int rc = -1;
  if (in && length > 0) {
    speex_bits_read_from(&state->bits, reinterpret_cast<const char*>(in), length);
    rc = speex_decode(state->decoder, &state->bits, out);
  }
  // Nothing readable: the library's own concealment of a lost frame.
  if (rc != 0) speex_decode(state->decoder, nullptr, out);
  for (int i = 0; i < SpeexFrameSamples; ++i) {
    // NaN is the one value unequal to itself. The clamp would let it through, and converting it to
    // an integer is undefined.
    const float v = out[i] == out[i] ? out[i] : 0.0f;  // never convert a NaN
    samples[i] = static_cast<int16_t>(std::clamp(v, -32767.0f, 32767.0f));
  }
  return 1;
}

void CodecFreeState(SpeexEncoderState* state) {
  if (!state) return;
  speex_bits_destroy(&state->bits);
  speex_encoder_destroy(state->encoder);
  delete state;
}

void CodecFreeState(SpeexDecoderState* state) {
  if (!state) return;
  speex_bits_destroy(&state->bits);
  speex_decoder_destroy(state->decoder);
  delete state;
}

}  // namespace Codecs
