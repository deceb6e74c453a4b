/*
 * Codes and decodes ten-byte G.729A speech frames through bcg729, and packs and unpacks the eleven
 * parameters of a frame. A state owns one encoder and one decoder channel, which exist together or
 * not at all. Each coding call marks the state as used, and G729ACoderInit replaces the channels
 * of a used state to get back to the library's starting values. Input that cannot be decoded goes
 * to the library as an erased frame, so the caller still gets a frame of samples.
 */
#include "codecs/G729A.h"

#include "CodecTrace.h"

#include "velklib/Trace.h"

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <cstring>
#include <new>

namespace Codecs {

namespace {

// Field widths in transmission order; they add up to 80 bits, exactly ten bytes. Fields() must
// list the parameters in the same order.
constexpr int kWidths[11] = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};
constexpr uint32_t kTraceLimit = 10;  // rejected frames traced per record; a broken peer sends many

void Fields(const G729AParams& p, uint16_t out[11]) {
  const uint16_t v[11] = {p.l0l1, p.l2l3, p.p1, p.p0, p.c1, p.s1, p.gagb1, p.p2, p.c2, p.s2, p.gagb2};
  std::memcpy(out, v, sizeof v);
}

void TraceRejected(G729ACoderState* s, const char* what, int length) {
  ++s->rejectedFrames;
  if (s->rejectedFrames > kTraceLimit) return;
  VK_TRACE(Tools::TraceWarning, CodecTraceModule(), s, 0, "G729ADecode",
           what << " (" << length << " bytes), concealed as a lost frame"
                << (s->rejectedFrames == kTraceLimit ? "; further ones are not traced" : ""));
}

void CloseChannels(G729ACoderState* s) {
  if (s->encoder) closeBcg729EncoderChannel(s->encoder);
  if (s->decoder) closeBcg729DecoderChannel(s->decoder);
  // The null pointers keep a second close from touching freed channels and make the coding calls
  // return 0.
  s->encoder = nullptr;
  s->decoder = nullptr;
}

// Both channels or neither.
bool MakeChannels(G729ACoderState* s) {
  // The argument 0 leaves voice activity detection off, so the encoder writes speech frames only.
  if (CodecAllocationAllowed()) s->encoder = initBcg729EncoderChannel(0);
  if (s->encoder && CodecAllocationAllowed()) s->decoder = initBcg729DecoderChannel();
  if (!s->decoder) CloseChannels(s);
  return s->decoder != nullptr;
}

}  // namespace

void G729APack(const G729AParams& params, uint8_t frame[G729AFrameBytes]) {
  uint16_t v[11];
  Fields(params, v);
  std::memset(frame, 0, G729AFrameBytes);
  int bit = 0;
  for (int f = 0; f < 11; ++f) {
    // Most significant bit first, from the top of each byte. The first field fills byte 0, the
    // second fills byte 1 and the top two bits of byte 2, and p0 is bit 26, which is 0x20 in byte
    // 3.
    for (int b = kWidths[f] - 1; b >= 0; --b, ++bit) {
      if ((v[f] >> b) & 1) frame[bit / 8] |= static_cast<uint8_t>(1u << (7 - bit % 8));
    }
  }
}

G729AParams G729AUnpack(const uint8_t frame[G729AFrameBytes]) {
  uint16_t v[11] = {};
  int bit = 0;
  for (int f = 0; f < 11; ++f) {
    for (int b = 0; b < kWidths[f]; ++b, ++bit) {
      // Shifting in one bit at a time rebuilds the value from its highest bit, the reverse of
      // G729APack.
      v[f] = static_cast<uint16_t>((v[f] << 1) | ((frame[bit / 8] >> (7 - bit % 8)) & 1));
    }
  }
  G729AParams p;
  p.l0l1 = v[0], p.l2l3 = v[1], p.p1 = v[2], p.p0 = v[3], p.c1 = v[4], p.s1 = v[5];
  p.gagb1 = v[6], p.p2 = v[7], p.c2 = v[8], p.s2 = v[9], p.gagb2 = v[10];
  return p;
}

// Parity covers the upper six of the eight p1 bits, and the count of ones including p0 must be
// odd. For p1 = 0, p0 must be 1; for p1 = 4, it must be 0.
bool G729AParityOk(const G729AParams& params) {
  const unsigned six = (params.p1 >> 2) & 0x3F;
  return (__builtin_popcount(six) + (params.p0 & 1)) % 2 == 1;
}

G729ACoderState* G729AAllocState() {
  if (!CodecAllocationAllowed()) return nullptr;
  auto* s = new (std::nothrow) G729ACoderState;
  if (!s) return nullptr;
  if (!MakeChannels(s)) {
    CodecFreeState(s);
    return nullptr;
  }
  return s;
}

void G729ACoderInit(G729ACoderState* state) {
  if (!state) return;
  // The library keeps its reset values only in fresh channels; a record that has not coded yet has them.
  if (state->used || !state->encoder || !state->decoder) {
    CloseChannels(state);
    if (!MakeChannels(state)) {
      VK_TRACE(Tools::TraceError, CodecTraceModule(), state, 0, "G729ACoderInit",
               "no memory for the coder channels; the record reports failure");
    }
  }
  // Cleared even if the channels could not be made; the null pointers then force another attempt
  // at the next init.
  state->used = false;
  state->rejectedFrames = 0;
}

int G729AEncode(G729ACoderState* state, const int16_t samples[G729AFrameSamples], uint8_t frame[G729AFrameBytes]) {
  std::memset(frame, 0, G729AFrameBytes);
  if (!state || !state->encoder) return 0;
  state->used = true;
  uint8_t length = 0;
  bcg729Encoder(state->encoder, samples, frame, &length);
  // Every frame must be a whole speech frame whose parameters survive our own packing: a library
  // that changed its layout would otherwise send frames peers misread.
  uint8_t repacked[G729AFrameBytes];
  G729APack(G729AUnpack(frame), repacked);
  if (length != G729AFrameBytes || std::memcmp(repacked, frame, G729AFrameBytes) != 0) {
    if (!state->tracedBadOutput) {
      state->tracedBadOutput = true;
      VK_TRACE(Tools::TraceError, CodecTraceModule(), state, 0, "G729AEncode",
               "the library wrote a frame of " << int(length) << " bytes that is not a speech frame");
    }
    if (length < G729AFrameBytes) std::memset(frame + length, 0, size_t(G729AFrameBytes - length));
  }
  return 1;
}

// A return of 1 means samples were written, decoded or concealed; 0 comes with silence when there
// is no decoder. Lengths 0 to 9 are concealed, 10 is decoded, and of 20 bytes the first ten are
// used.
int G729ADecodeBytes(G729ACoderState* state, const uint8_t* frame, int length, int16_t samples[G729AFrameSamples],
                     int16_t erasure) {
  if (!state || !state->decoder) {
    std::memset(samples, 0, sizeof(int16_t) * G729AFrameSamples);
    return 0;
  }
  state->used = true;
  static const uint8_t kNone[G729AFrameBytes] = {};
  bool erased = erasure != 0;
  // A frame the caller already reports as erased is neither checked nor counted as rejected, so it
  // may be null.
  if (!erased && (!frame || length < G729AFrameBytes)) {
    TraceRejected(state, length == 2 ? "a noise frame (not decoded here)" : "a short frame", length < 0 ? 0 : length);
    erased = true;
  } else if (!erased && length > G729AFrameBytes && !state->tracedLongFrame) {
    state->tracedLongFrame = true;
    VK_TRACE(Tools::TraceInfo, CodecTraceModule(), state, 0, "G729ADecode",
             "frame of " << length << " bytes: the first " << G729AFrameBytes << " are decoded");
  }
  // An erased call gets the zero frame, so the library always has ten readable bytes. The two
  // zeros say that this is neither a silence frame nor an RFC 3389 payload.
  bcg729Decoder(state->decoder, erased ? kNone : frame, G729AFrameBytes, erased ? 1 : 0, 0, 0, samples);
  return 1;
}

int G729ADecode(G729ACoderState* state, const uint8_t frame[G729AFrameBytes], int16_t samples[G729AFrameSamples],
                int16_t erasure) {
  return G729ADecodeBytes(state, frame, G729AFrameBytes, samples, erasure);
}

void CodecFreeState(G729ACoderState* state) {
  if (!state) return;
  CloseChannels(state);
  delete state;
}

}  // namespace Codecs
