/*
 * Codes and decodes G.723.1 speech through libavcodec and converts frames to and from their
 * separate fields. G7231AllocState has to come first, because it loads the libraries that later
 * library calls go through. A state holds an encoder context, a decoder context and one frame and
 * packet that are reused from call to call, so one state serves one call at a time. On decoding,
 * the input is checked for length and field ranges, anything unusable is turned into a frame
 * marked as lost, and the library conceals it. G7231CoderInit returns a state to its starting
 * point and rebuilds the contexts when needed.
 */
#include "codecs/G7231.h"

#include "CodecTrace.h"
#include "Libav.h"

#include "velklib/Trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace Codecs {

namespace {

constexpr uint32_t kTraceLimit = 10;  // rejected frames traced per record
// The highest valid lag is 123 + 18 = 141; codes 124 to 127 fit in the seven bits but mean no lag.
constexpr int kMaxLagCode = 123;
constexpr int kMinLag = 18;
constexpr int kGainLevels = 24;

// Only called once a state exists, which needs the loaded libraries.
const Libav& Av() { return *LibavFunctions(); }

// Bits of `traced`: what has been said once for this record.
enum : uint32_t {
  TracedRate53 = 1, TracedVad = 2, TracedQuality = 4, TracedHpFilter = 8, TracedEncodeFailure = 16,
  TracedOutputSize = 32
};

// The library's own complaints (bad packets and the like) go to our trace instead of stderr.
void LibraryLog(void*, int level, const char* format, va_list args) {
  // Library levels grow with verbosity, so a greater number is a less serious message.
  if (level > AV_LOG_WARNING) return;
  const unsigned module = CodecTraceModule();
  if (!Tools::TraceTest(Tools::TraceWarning, module)) return;
  char line[256];
  // Longer messages are cut to 255 characters. The buffer is local, so calls from several threads
  // do not mix their text.
  std::vsnprintf(line, sizeof line, format, args);
  // The trace is written as one line. Without a newline in the text this only rewrites the
  // terminator.
  line[std::strcspn(line, "\n")] = 0;
  VK_TRACE(Tools::TraceWarning, module, nullptr, 0, "G7231", "library: " << line);
}

// The log callback is one setting for the whole process, not one per context, so it is installed a
// single time.
void InstallLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { Av().av_log_set_callback(LibraryLog); });
}

// A little-endian bit writer and reader over a frame, least significant bit of each field first.
struct BitWriter {
  uint8_t* frame;
  int bit = 0;
  // Bits are only set, never cleared, so the frame must start zeroed; value bits above the width
  // are dropped. Put(2, 2) followed by Put(5, 24) sets bits 1, 2 and 4, which makes byte 0 equal
  // to 0x16.
  void Put(uint32_t value, int width) {
    for (int b = 0; b < width; ++b, ++bit) {
      if ((value >> b) & 1) frame[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
};

struct BitReader {
  const uint8_t* frame;
  int bits;  // meaningful bits; reads beyond them give 0
  int bit = 0;
  uint32_t Get(int width) {
    uint32_t v = 0;
    for (int b = 0; b < width; ++b, ++bit) {
      // The limit is tested before the byte is read, so nothing past the frame's own length is
      // touched.
      if (bit < bits) v |= uint32_t((frame[bit / 8] >> (bit % 8)) & 1) << b;
    }
    return v;
  }
};

// Field widths per subframe at 6.3 kbit/s: 60 position bits and 22 sign bits in all.
constexpr int kPos63[4] = {16, 14, 16, 14};
constexpr int kSign63[4] = {6, 5, 6, 5};

// The fields of an active frame after its type bits, in the recommendation's order.
void PutActive(BitWriter& w, const G7231Params& p) {
  w.Put(p.lsp, 24);
  w.Put(p.lag[0], 7), w.Put(p.lag[1], 2), w.Put(p.lag[2], 7), w.Put(p.lag[3], 2);
  for (uint16_t g : p.gain) w.Put(g, 12);
  for (uint8_t g : p.grid) w.Put(g, 1);
  if (p.type == G7231Active63) {
    w.Put(p.reserved, 1);
    w.Put(p.msbPos, 13);
    for (int i = 0; i < 4; ++i) w.Put(p.pos[i], kPos63[i]);
    for (int i = 0; i < 4; ++i) w.Put(p.sign[i], kSign63[i]);
  } else {
    for (uint16_t q : p.pos) w.Put(q, 12);
    for (uint8_t q : p.sign) w.Put(q, 4);
  }
}

void GetActive(BitReader& r, G7231Params& p) {
  p.lsp = r.Get(24);
  p.lag[0] = uint16_t(r.Get(7)), p.lag[1] = uint16_t(r.Get(2));
  p.lag[2] = uint16_t(r.Get(7)), p.lag[3] = uint16_t(r.Get(2));
  for (uint16_t& g : p.gain) g = uint16_t(r.Get(12));
  for (uint8_t& g : p.grid) g = uint8_t(r.Get(1));
  if (p.type == G7231Active63) {
    p.reserved = uint8_t(r.Get(1));
    p.msbPos = uint16_t(r.Get(13));
    for (int i = 0; i < 4; ++i) p.pos[i] = uint16_t(r.Get(kPos63[i]));
    for (int i = 0; i < 4; ++i) p.sign[i] = uint8_t(r.Get(kSign63[i]));
  } else {
    for (uint16_t& q : p.pos) q = uint16_t(r.Get(12));
    for (uint8_t& q : p.sign) q = uint8_t(r.Get(4));
  }
}

// The first lag code (bits 26..32) set to 127, which every decoder takes as a lost frame.
void MarkLost(uint8_t frame[G7231FrameBytes]) {
  // Two type bits and 24 lsp bits come before the lag, hence bit 26. The code 127 is above
  // kMaxLagCode, so G7231FrameInvalid also recognises the mark. The type bits stay as they are and
  // must already be those of an active frame.
  for (int bit = 26; bit < 33; ++bit) frame[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

void TraceRejected(G7231CoderState* s, const char* what, int length) {
  // Counting goes on after tracing stops. One input can count twice: once for a code out of range
  // and again if the library refuses the marked frame.
  ++s->rejectedFrames;
  if (s->rejectedFrames > kTraceLimit) return;
  VK_TRACE(Tools::TraceWarning, CodecTraceModule(), s, 0, "G7231Decode",
           what << " (" << length << " bytes), concealed as a lost frame"
                << (s->rejectedFrames == kTraceLimit ? "; further ones are not traced" : ""));
}

// The flags live in the state and G7231CoderInit clears them, so a message can appear again after
// a new init.
void TraceOnce(G7231CoderState* s, uint32_t bit, const char* name, const char* text) {
  if (s->traced & bit) return;
  s->traced |= bit;
  VK_TRACE(Tools::TraceInfo, CodecTraceModule(), s, 0, name, text);
}

AVCodecContext* OpenContext(bool encoder, int postfilter) {
  const AVCodec* codec = encoder ? Av().avcodec_find_encoder(AV_CODEC_ID_G723_1) : Av().avcodec_find_decoder(AV_CODEC_ID_G723_1);
  if (!codec || !CodecAllocationAllowed()) return nullptr;
  AVCodecContext* c = Av().avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  c->sample_rate = 8000;
  c->sample_fmt = AV_SAMPLE_FMT_S16;
  Av().av_channel_layout_default(&c->ch_layout, 1);
  AVDictionary* options = nullptr;
  if (encoder) {
    c->bit_rate = 6300;
  } else {
    // The post-filter is a private option of the decoder, so it is passed by name when the context
    // opens.
    Av().av_dict_set(&options, "postfilter", postfilter ? "1" : "0", 0);
  }
  const int rc = Av().avcodec_open2(c, codec, &options);
  // Opening takes out the options it recognised and leaves the rest in the dictionary, which still
  // belongs to us.
  Av().av_dict_free(&options);
  // Freeing also sets c to null, so a failed open returns null.
  if (rc < 0) Av().avcodec_free_context(&c);
  return c;
}

// Both pointers become null, so calling this again does no harm.
void FreeContexts(G7231CoderState* s) {
  Av().avcodec_free_context(&s->encoder);
  Av().avcodec_free_context(&s->decoder);
}

// Both contexts or neither.
bool MakeContexts(G7231CoderState* s, int postfilter) {
  s->encoder = OpenContext(true, 0);
  s->decoder = s->encoder ? OpenContext(false, postfilter) : nullptr;
  s->decoderPostfilter = postfilter;
  // Callers can therefore test either context to learn whether the state can work.
  if (!s->decoder) FreeContexts(s);
  return s->decoder != nullptr;
}

// The library's decode of one frame of n bytes, or false when it refused it.
bool RunDecoder(G7231CoderState* s, const uint8_t* bytes, int n, int16_t out[G7231FrameSamples]) {
  // The library reads a little past the end of a packet; the copy carries the padding it may read.
  uint8_t padded[G7231FrameBytes + AV_INPUT_BUFFER_PADDING_SIZE] = {};
  // n must not exceed G7231FrameBytes, or the copy would eat into the padding.
  std::memcpy(padded, bytes, size_t(n));
  AVPacket* p = s->packet;
  Av().av_packet_unref(p);
  p->data = padded;
  p->size = n;
  const int sent = Av().avcodec_send_packet(s->decoder, p);
  // The buffer lives on this stack frame, so the reused packet must not keep pointing at it.
  p->data = nullptr;
  p->size = 0;
  if (sent < 0) return false;
  AVFrame* f = s->frame;
  const int got = Av().avcodec_receive_frame(s->decoder, f);
  // Mono: the planar and the interleaved layout are the same samples.
  const bool ok = got >= 0 && f->nb_samples == G7231FrameSamples &&
                  (f->format == AV_SAMPLE_FMT_S16 || f->format == AV_SAMPLE_FMT_S16P);
  // The output is written only on success; after false the caller has to fill it.
  if (ok) std::memcpy(out, f->data[0], sizeof(int16_t) * G7231FrameSamples);
  if (got >= 0) Av().av_frame_unref(f);
  return ok;
}

// Concealment when even the lost-frame decode failed: the last output, fading by a quarter.
void Fade(G7231CoderState* s, int16_t out[G7231FrameSamples]) {
  // Division truncates towards zero, so repeated calls reach full silence: 1000 becomes 750, then
  // 562. The faded samples are stored back, so the next call continues from them.
  for (int i = 0; i < G7231FrameSamples; ++i) s->last[i] = static_cast<int16_t>(s->last[i] * 3 / 4);
  std::memcpy(out, s->last, sizeof s->last);
}

}  // namespace

int G7231TypeBytes(int type) {
  switch (type) {
    case G7231Active63: return 24;
    case G7231Active53: return 20;
    case G7231Sid: return 4;
    case G7231Untransmitted: return 1;
    default: return 0;
  }
}

int G7231Pack(const G7231Params& params, uint8_t frame[G7231FrameBytes]) {
  // BitWriter needs a zeroed frame, and bytes beyond the returned length stay zero.
  std::memset(frame, 0, G7231FrameBytes);
  const int type = params.type & 3;
  BitWriter w{frame};
  w.Put(uint32_t(type), 2);
  if (type == G7231Sid) {
    w.Put(params.lsp, 24);
    w.Put(params.sidGain, 6);
  } else if (type != G7231Untransmitted) {
    // The copy carries the masked type, so PutActive picks the layout that matches the bits
    // already written.
    G7231Params p = params;
    p.type = type;
    PutActive(w, p);
  }
  return G7231TypeBytes(type);
}

// The caller must supply as many bytes as the type in the first byte calls for, since no length is
// passed. Fields that the type does not have keep the initial values of G7231Params.
G7231Params G7231Unpack(const uint8_t* frame) {
  G7231Params p;
  p.type = frame[0] & 3;
  BitReader r{frame, G7231TypeBytes(p.type) * 8};
  r.Get(2);
  if (p.type == G7231Sid) {
    p.lsp = r.Get(24);
    p.sidGain = uint8_t(r.Get(6));
  } else if (p.type != G7231Untransmitted) {
    GetActive(r, p);
  }
  return p;
}

// Checks only the codes that can hold values without a meaning; frames of the other two types
// always pass.
bool G7231FrameInvalid(const G7231Params& p) {
  if (p.type != G7231Active63 && p.type != G7231Active53) return false;
  if (p.lag[0] > kMaxLagCode || p.lag[2] > kMaxLagCode) return true;
  for (int i = 0; i < 4; ++i) {
    // Subframes 0 and 1 use the first lag code, 2 and 3 the third one.
    const int lag = p.lag[(i >> 1) * 2] + kMinLag;
    int code = p.gain[i], bound = 170;
    // Lag code 39 gives lag 57 and the short range; code 40 gives 58 and the full one.
    if (p.type == G7231Active63 && lag < 58) {
      code &= 0x7FF;  // the top bit is the pulse-train flag
      bound = 85;
    }
    // The quotient is the gain table entry. With bound 170, code 4079 gives 169 and passes while
    // 4080 fails; with bound 85 the last good code is 2039.
    if (code / kGainLevels >= bound) return true;
  }
  return false;
}

G7231CoderState* G7231AllocState() {
  // Must precede everything else, because Av() dereferences the loaded table without a check.
  if (!LibavFunctions()) return nullptr;
  InstallLibraryLog();
  if (!CodecAllocationAllowed()) return nullptr;
  auto* s = new (std::nothrow) G7231CoderState;
  if (!s) return nullptr;
  const bool ok = CodecAllocationAllowed() && (s->frame = Av().av_frame_alloc()) && CodecAllocationAllowed() &&
                  (s->packet = Av().av_packet_alloc()) && MakeContexts(s, 1);
  if (!ok) {
    // Also releases a partly built state, as the library's free functions accept pointers that are
    // null.
    CodecFreeState(s);
    return nullptr;
  }
  return s;
}

void G7231CoderInit(G7231CoderState* state, int hpfilter, int postfilter, int vad, int quality) {
  if (!state) return;
  state->hpfilter = hpfilter != 0;
  state->postfilter = postfilter != 0;
  state->vad = vad != 0;
  state->searchBudget = 120;
  state->quality = std::clamp(quality, 0, 2);
  // The library keeps its initial values only in fresh contexts, and takes the post-filter switch
  // when a context opens.
  if (state->used || !state->encoder || !state->decoder || state->decoderPostfilter != state->postfilter) {
    FreeContexts(state);
    // If this fails both contexts are null, and encoding and decoding return 0 until a later init
    // succeeds.
    if (!state->frame || !state->packet || !MakeContexts(state, state->postfilter)) {
      VK_TRACE(Tools::TraceError, CodecTraceModule(), state, 0, "G7231CoderInit",
               "no memory for the coder contexts; the record reports failure");
    }
  }
  state->used = false;
  state->traced = 0;
  state->rejectedFrames = 0;
  // A loss before the first good frame therefore counts as loss during silence.
  state->lastActive = false;
  state->lostRun = 0;
  std::memset(state->last, 0, sizeof state->last);
}

// Returns 1 with a full 24-byte frame, or 0 with the frame left all zero.
int G7231Encode(G7231CoderState* state, const int16_t samples[G7231FrameSamples], uint8_t frame[G7231FrameBytes],
                int rate) {
  std::memset(frame, 0, G7231FrameBytes);
  if (!state || !state->encoder || !state->frame || !state->packet) return 0;
  state->used = true;
  state->searchBudget = 120;
  // What the library cannot follow is said once per encoder record (decoder records share the
  // switches but ignore these three).
  if (rate != 0) {
    TraceOnce(state, TracedRate53, "G7231Encode",
              "5.3 kbit/s asked for: frames are coded at 6.3 kbit/s, which every decoder reads from the frame");
  }
  if (state->vad) {
    TraceOnce(state, TracedVad, "G7231Encode",
              "silence compression asked for: every frame is coded as active speech (the library has no detector)");
  }
  if (state->quality > 0) {
    TraceOnce(state, TracedQuality, "G7231Encode",
              "search levels 1 and 2 code with the full search (the library has no reduced one)");
  }
  if (!state->hpfilter) {
    TraceOnce(state, TracedHpFilter, "G7231Encode",
              "high-pass filter off: the input is halved, the library's DC filter still runs");
  }
  AVFrame* f = state->frame;
  // Drops what an earlier call left; this also resets the fields, so they are filled in again
  // below.
  Av().av_frame_unref(f);
  f->nb_samples = G7231FrameSamples;
  f->format = AV_SAMPLE_FMT_S16;
  f->sample_rate = 8000;
  // The buffer size follows from the sample count, format and channel layout, so all three must be
  // set first.
  bool ok = Av().av_channel_layout_copy(&f->ch_layout, &state->encoder->ch_layout) >= 0 && Av().av_frame_get_buffer(f, 0) >= 0;
  if (ok) {
    auto* in = reinterpret_cast<int16_t*>(f->data[0]);
    for (int i = 0; i < G7231FrameSamples; ++i) in[i] = state->hpfilter ? samples[i] : static_cast<int16_t>(samples[i] / 2);
    ok = Av().avcodec_send_frame(state->encoder, f) >= 0;
  }
  // The encoder keeps its own reference to input it still needs, so ours can go on success and
  // failure alike.
  Av().av_frame_unref(f);
  AVPacket* p = state->packet;
  ok = ok && Av().avcodec_receive_packet(state->encoder, p) >= 0;
  if (!ok) {
    if (!(state->traced & TracedEncodeFailure)) {
      state->traced |= TracedEncodeFailure;
      VK_TRACE(Tools::TraceError, CodecTraceModule(), state, 0, "G7231Encode", "the library did not code the frame");
    }
    return 0;
  }
  // Both size and type bits must fit, since a receiver derives the length from the type.
  const bool whole = p->size == G7231FrameBytes && (p->data[0] & 3) == G7231Active63;
  if (whole) std::memcpy(frame, p->data, G7231FrameBytes);
  if (!whole && !(state->traced & TracedOutputSize)) {
    state->traced |= TracedOutputSize;
    VK_TRACE(Tools::TraceError, CodecTraceModule(), state, 0, "G7231Encode",
             "the library wrote a frame of " << p->size << " bytes that is not a 6.3 kbit/s frame");
  }
  // Only now, as the copy and the trace above still read the packet.
  Av().av_packet_unref(p);
  return whole ? 1 : 0;
}

// Returns 1 whenever samples were produced, concealed ones included; 0 with silence means the
// state has no decoder.
int G7231DecodeBytes(G7231CoderState* state, int16_t samples[G7231FrameSamples], const uint8_t* frame, int length,
                     int erased) {
  if (!state || !state->decoder || !state->frame || !state->packet) {
    std::memset(samples, 0, sizeof(int16_t) * G7231FrameSamples);
    return 0;
  }
  state->used = true;
  uint8_t bytes[G7231FrameBytes] = {};
  int n = 0;
  bool lost = erased != 0;
  if (!lost && (!frame || length <= 0)) {
    TraceRejected(state, "an empty frame", 0);
    // The length must match exactly: 20 bytes whose type bits say 6.3 kbit/s, which needs 24, are
    // rejected.
    lost = true;
  } else if (!lost && length != G7231TypeBytes(frame[0] & 3)) {
    TraceRejected(state, "a frame whose length does not fit its type", length);
    lost = true;
  }
  if (!lost) {
    n = length;
    std::memcpy(bytes, frame, size_t(n));
    // Marking keeps the frame's type and length, so a damaged 5.3 frame still goes in as 20 bytes.
    if (G7231FrameInvalid(G7231Unpack(bytes))) {
      TraceRejected(state, "a frame with a lag or gain code out of range", n);
      MarkLost(bytes);
    }
  } else {
    MarkLost(bytes);  // type bits 0: a lost active frame, or a lost silence frame after silence
    n = G7231FrameBytes;
  }
  if (!RunDecoder(state, bytes, n, samples)) {
    TraceRejected(state, "the library could not decode a frame", n);
    // The second attempt uses a bare lost frame, so nothing from the refused input can make it
    // fail again.
    std::memset(bytes, 0, sizeof bytes);
    MarkLost(bytes);
    if (!RunDecoder(state, bytes, G7231FrameBytes, samples)) Fade(state, samples);
  }
  // A lost frame stands for speech after speech and for silence after silence. The library keeps
  // concealing long runs of lost speech; from the third one on they are silent, as the recommendation
  // has them.
  const int type = bytes[0] & 3;
  // Judged from the bytes last given to the decoder, since any of the steps above may have
  // replaced or marked them.
  const bool lostNow = type <= G7231Active53 && G7231FrameInvalid(G7231Unpack(bytes));
  if (!lostNow) {
    state->lastActive = type <= G7231Active53;
    state->lostRun = 0;
  } else if (state->lastActive) {
    // Stopping at 3 keeps the counter from growing without end. Losses one and two keep the
    // library's concealment; the third and later ones are zeroed.
    state->lostRun = std::min(state->lostRun + 1, 3);
    if (state->lostRun == 3) std::memset(samples, 0, sizeof(int16_t) * G7231FrameSamples);
  }
  // Saved after the muting, so a later Fade starts from what the caller really received.
  std::memcpy(state->last, samples, sizeof state->last);
  return 1;
}

// The length is derived from the type bits, so the caller must guarantee that many readable bytes.
// A null frame becomes length 0 and is concealed.
int G7231Decode(G7231CoderState* state, int16_t samples[G7231FrameSamples], const uint8_t* frame, int erased) {
  return G7231DecodeBytes(state, samples, frame, frame ? G7231TypeBytes(frame[0] & 3) : 0, erased);
}

void CodecFreeState(G7231CoderState* state) {
  if (!state) return;
  FreeContexts(state);
  Av().av_frame_free(&state->frame);
  Av().av_packet_free(&state->packet);
  delete state;
}

}  // namespace Codecs
