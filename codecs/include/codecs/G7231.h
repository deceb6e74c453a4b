// G.723.1 (6.3 and 5.3 kbit/s): 240 linear samples (30 ms at 8000 Hz) to one coded frame and back.
//
// The signal processing of the recommendation is libavcodec's; this engine owns the state records,
// the switches, the frame packing of the four frame types and the handling of bad frames. Where the
// library cannot follow a switch the engine says so once per record in the "MSCodec" trace:
//   - 5.3 kbit/s requests are coded at 6.3 kbit/s (every decoder reads the rate from each frame's
//     own type bits, so peers and stored files decode them unchanged);
//   - `vad` on codes every frame as active (the library has no silence detector on this side);
//   - `quality` 1 and 2 code with the full search;
//   - `hpfilter` off halves the input (toward zero) and the library's own DC filter still runs.
// SID and untransmitted frames from peers decode to the library's comfort noise.
//
// One state record per direction and stream; a record is used by one thread at a time.
#pragma once

#include "codecs/CodecState.h"

#include <cstdint>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace Codecs {

constexpr int G7231FrameSamples = 240;
constexpr int G7231FrameBytes = 24;  // the largest frame; output buffers always have this size

// Frame types, the two low bits of the first byte.
enum G7231FrameType { G7231Active63 = 0, G7231Active53 = 1, G7231Sid = 2, G7231Untransmitted = 3 };

// Meaningful bytes of a frame type (24, 20, 4, 1); 0 for anything else.
int G7231TypeBytes(int type);

// The fields of one frame, in the recommendation's order and widths.
struct G7231Params {
  int type = G7231Active63;
  uint32_t lsp = 0;           // 24 bits: the three LSP vector-quantiser indices (active and SID)
  uint16_t lag[4] = {};       // 7, 2, 7, 2 bits: lag codes (even) and lag offsets (odd subframes)
  uint16_t gain[4] = {};      // 12 bits each: combined gain codes
  uint8_t grid[4] = {};       // 1 bit each
  uint8_t reserved = 0;       // 6.3 kbit/s: 1 bit, always 0
  uint16_t msbPos = 0;        // 6.3 kbit/s: 13 bits, the high parts of the pulse positions
  uint16_t pos[4] = {};       // 6.3 kbit/s: 16, 14, 16, 14 bits; 5.3 kbit/s: 12 bits each
  uint8_t sign[4] = {};       // 6.3 kbit/s: 6, 5, 6, 5 bits; 5.3 kbit/s: 4 bits each
  uint8_t sidGain = 0;        // SID: 6 bits
};

// Zero-fills 24 bytes and packs the fields of the type, least significant bit first from bit 0 of
// byte 0; returns the type's meaningful bytes.
int G7231Pack(const G7231Params& params, uint8_t frame[G7231FrameBytes]);
// Unpacks the type given by the low bits of frame[0]; reads only the type's meaningful bytes.
G7231Params G7231Unpack(const uint8_t* frame);
// The recommendation's bad-frame rule for active frames: a lag code above 123, or an adaptive
// gain index beyond its table (85 entries where a 6.3 kbit/s frame codes a lag below 58, else 170).
bool G7231FrameInvalid(const G7231Params& params);

struct G7231CoderState {
  int32_t hpfilter = 0;      // encoder: input high-pass filter on
  int32_t postfilter = 0;    // decoder: post-filter on
  int32_t vad = 0;           // encoder: silence compression asked for
  int32_t searchBudget = 0;  // set to 120 at the start of every encoded frame
  int32_t quality = 0;       // 0..2

  AVCodecContext* encoder = nullptr;
  AVCodecContext* decoder = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int decoderPostfilter = -1;  // the post-filter setting the decoder context was opened with
  bool used = false;           // a frame went through since the contexts were made
  uint32_t traced = 0;         // switch and fault traces already given (one each per record)
  uint32_t rejectedFrames = 0;  // frames concealed because the library could not decode them
  bool lastActive = false;      // the previous decoded frame was speech (a lost one counts as its predecessor)
  int lostRun = 0;              // lost speech frames in a row, counted up to 3
  int16_t last[G7231FrameSamples] = {};  // the last output, faded when the library fails outright
};

// A new record with its library contexts, or null when memory is exhausted.
G7231CoderState* G7231AllocState();
// Stores the switches (quality clamped to 0..2) and resets both sides of the record.
void G7231CoderInit(G7231CoderState* state, int hpfilter, int postfilter, int vad, int quality);
// Encodes 240 samples into `frame` (24 bytes, always zero-filled first). rate 0 asks for
// 6.3 kbit/s, 1 for 5.3 kbit/s. 1, or 0 when the record has no encoder or the library failed.
int G7231Encode(G7231CoderState* state, const int16_t samples[G7231FrameSamples], uint8_t frame[G7231FrameBytes],
                int rate);
// Decodes one frame; its type and rate come from its own type bits and only its meaningful bytes
// are read. A non-zero `erased` declares it lost. 1, or 0 (and 240 zero samples) without a decoder.
int G7231Decode(G7231CoderState* state, int16_t samples[G7231FrameSamples], const uint8_t* frame, int erased);
// The same for input of a known length: a frame whose length is not its type's meaningful length
// (or an empty one) is concealed as an erased frame and traced.
int G7231DecodeBytes(G7231CoderState* state, int16_t samples[G7231FrameSamples], const uint8_t* frame, int length,
                     int erased);
void CodecFreeState(G7231CoderState* state);

}  // namespace Codecs
