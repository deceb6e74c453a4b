// Renders DTMF keys as dual tones (8191.75 per tone at volume 100) into 16-bit samples at 8000 per
// second.
#pragma once

#include "velklib/Object.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Media {

class SDTMFEncoder : public Tools::SObject {
public:
  // One tone or pause is at most this long; longer durations are cut to it, so that one tone never
  // holds 65536 samples or more.
  enum : uint16_t { MaxDurationMs = 8191 };

  explicit SDTMFEncoder(uint32_t ownerId = 0) : ownerId(ownerId) {}

  // Each digit as a tone of `toneMs` followed by `pauseMs` of silence. With no buffer or a `count`
  // below what the string needs, sets `count` to that need and answers false (the size query);
  // otherwise renders, sets `count` to the samples written and answers true. A character without a
  // key gives only its pause.
  bool GenerateDigits(int16_t* buffer, size_t* count, const std::string& digits, uint16_t toneMs,
                      uint16_t pauseMs, uint16_t volume);
  // One key (case-insensitive: 0-9, A-D, * and #); the samples written, 0 for any other character.
  size_t GenerateDigit(char digit, int16_t* buffer, uint16_t toneMs, uint16_t volume);
  size_t GenerateDualTone(double lowHz, double highHz, int16_t* buffer, uint16_t ms, uint16_t volume);

private:
  uint32_t ownerId;
};

// The frequencies of a key (case-insensitive); false for a character that has none.
bool DtmfKeyTones(char digit, int* lowHz, int* highHz);
// The key at a row (697, 770, 852, 941 Hz) and column (1209, 1336, 1477, 1633 Hz).
char DtmfKeyAt(int row, int column);

}  // namespace Media
