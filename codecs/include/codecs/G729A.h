// G.729 Annex A (CS-ACELP, 8 kbit/s): 80 linear samples (10 ms at 8000 Hz) to 10 bytes and back.
//
// The signal processing of the recommendation is the bcg729 library's; this engine owns the state
// records, the frame format (the 80-bit RTP payload of payload type 18, checked on every frame the
// library writes) and the handling of frames that cannot be decoded. Annex B is not spoken: every
// frame is coded as speech, and every 10-byte frame is decoded as speech.
//
// One state record per direction and stream; a record is used by one thread at a time.
#pragma once

#include "codecs/CodecState.h"

#include <cstdint>

struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

namespace Codecs {

constexpr int G729AFrameSamples = 80;
constexpr int G729AFrameBytes = 10;

struct G729ACoderState {
  bcg729EncoderChannelContextStruct_struct* encoder = nullptr;  // VAD off
  bcg729DecoderChannelContextStruct_struct* decoder = nullptr;
  bool used = false;             // a frame went through since the channels were made
  bool tracedLongFrame = false;  // input longer than a frame, traced once per record
  bool tracedBadOutput = false;  // a library frame that failed the packing check, traced once
  uint32_t rejectedFrames = 0;   // frames concealed because they could not be decoded
};

// The 11 transmitted parameters of one frame, in the order of the payload.
struct G729AParams {
  uint16_t l0l1 = 0;   // 8 bits: MA predictor switch and first-stage LSP index
  uint16_t l2l3 = 0;   // 10 bits: second-stage LSP indices
  uint16_t p1 = 0;     // 8 bits: pitch delay, subframe 1
  uint16_t p0 = 0;     // 1 bit: parity of P1's six most significant bits
  uint16_t c1 = 0;     // 13 bits: fixed-codebook positions, subframe 1
  uint16_t s1 = 0;     // 4 bits: fixed-codebook signs, subframe 1
  uint16_t gagb1 = 0;  // 7 bits: gain codebook indices, subframe 1
  uint16_t p2 = 0;     // 5 bits: relative pitch delay, subframe 2
  uint16_t c2 = 0;     // 13 bits
  uint16_t s2 = 0;     // 4 bits
  uint16_t gagb2 = 0;  // 7 bits
};

// Packs the parameters, most significant bit first from bit 7 of byte 0; bits above a parameter's
// width are dropped.
void G729APack(const G729AParams& params, uint8_t frame[G729AFrameBytes]);
G729AParams G729AUnpack(const uint8_t frame[G729AFrameBytes]);
// True when P0 and the six most significant bits of P1 together have odd parity.
bool G729AParityOk(const G729AParams& params);

// A new record with its library channels, or null when memory is exhausted.
G729ACoderState* G729AAllocState();
// Resets the encoder and decoder side to their initial state (fresh library channels when the
// record has coded since they were made). Should that allocation fail the record's calls report 0.
void G729ACoderInit(G729ACoderState* state);
// Encodes 80 samples into 10 bytes. 1, or 0 (and 10 zero bytes) when the record has no encoder.
int G729AEncode(G729ACoderState* state, const int16_t samples[G729AFrameSamples], uint8_t frame[G729AFrameBytes]);
// Decodes 10 bytes into 80 samples; a non-zero erasure flag conceals a lost frame instead. 1, or 0
// (and 80 zero samples) when the record has no decoder.
int G729ADecode(G729ACoderState* state, const uint8_t frame[G729AFrameBytes], int16_t samples[G729AFrameSamples],
                int16_t erasure);
// The same for input of any length: 10 bytes or more decode the first 10 (the rest is ignored and
// traced); fewer (an empty packet, an Annex B noise frame, a cut frame) are concealed as an erased
// frame and traced.
int G729ADecodeBytes(G729ACoderState* state, const uint8_t* frame, int length, int16_t samples[G729AFrameSamples],
                     int16_t erasure);
void CodecFreeState(G729ACoderState* state);

}  // namespace Codecs
