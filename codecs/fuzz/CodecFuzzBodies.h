// The decoders fed arbitrary bytes: a length byte, then that many frame bytes, again and again.
// Shared by the fuzz targets and the randomized tests, so both run the same paths.
#pragma once

#include "codecs/G7231.h"
#include "codecs/G729A.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace CodecFuzz {

// The length byte: its low bits give the frame length (0..max), bit 7 the erasure flag.
template <typename Decode>
void Frames(const uint8_t* data, size_t size, int maxLength, Decode decode) {
  size_t i = 0;
  while (i < size) {
    const uint8_t head = data[i++];
    size_t length = size_t(head & 0x7F) % size_t(maxLength + 1);
    if (length > size - i) length = size - i;
    decode(data + i, int(length), (head & 0x80) != 0);
    i += length;
  }
}

inline void G729ADecodeInput(const uint8_t* data, size_t size) {
  Codecs::G729ACoderState* s = Codecs::G729AAllocState();
  if (!s) return;
  Codecs::G729ACoderInit(s);
  int16_t out[Codecs::G729AFrameSamples];
  Frames(data, size, 12, [&](const uint8_t* frame, int length, bool erased) {
    Codecs::G729ADecodeBytes(s, frame, length, out, erased ? 1 : 0);
  });
  Codecs::CodecFreeState(s);
}

inline void G7231DecodeInput(const uint8_t* data, size_t size) {
  Codecs::G7231CoderState* s = Codecs::G7231AllocState();
  if (!s) return;
  Codecs::G7231CoderInit(s, 1, data && size && (data[0] & 1), 0, 0);
  int16_t out[Codecs::G7231FrameSamples];
  Frames(data, size, 26, [&](const uint8_t* frame, int length, bool erased) {
    Codecs::G7231DecodeBytes(s, out, frame, length, erased ? 1 : 0);
    if (length > 0) {
      // The form without a length reads only the type's meaningful bytes, which must be there.
      uint8_t whole[Codecs::G7231FrameBytes] = {};
      std::memcpy(whole, frame, size_t(length < Codecs::G7231FrameBytes ? length : Codecs::G7231FrameBytes));
      Codecs::G7231Decode(s, out, whole, 0);
    }
  });
  Codecs::CodecFreeState(s);
}

}  // namespace CodecFuzz
