#include "media/dtmf/Scrambler.h"

#include "media/MediaTrace.h"
#include "media/dtmf/RtpDataFrame.h"

#include "velklib/Trace.h"

#include <cstring>
#include <new>

namespace Media {

namespace {
uint8_t RotateLeft(uint8_t b, unsigned bits) {
  bits &= 7;
  return static_cast<uint8_t>(bits ? (b << bits) | (b >> (8 - bits)) : b);
}
}  // namespace

std::unique_ptr<SScrambler> SScrambler::Create(uint16_t startSequence, uint8_t divisor,
                                               const std::vector<uint8_t>& keyA, const std::vector<uint8_t>& keyB,
                                               uint32_t ownerId) {
  const char* refusal = nullptr;
  if (keyA.empty() || keyB.empty()) {
    refusal = "a key is empty";
  } else if (keyA.size() > MaxKeySize || keyB.size() > MaxKeySize) {
    refusal = "a key is longer than 256 bytes";
  } else if (keyB.size() < keyA.size()) {
    refusal = "the second key is shorter than the first";
  } else if (divisor == 0) {
    refusal = "the divisor is 0";
  }
  if (refusal) {
    VK_TRACE(Tools::TraceError, RtpTraceModule(), nullptr, ownerId, "SScrambler::Create",
             "Scrambler refused: " << refusal << " (key sizes " << keyA.size() << " and " << keyB.size()
                                   << ", divisor " << int(divisor) << ")");
    return nullptr;
  }
  return std::unique_ptr<SScrambler>(new (std::nothrow) SScrambler(startSequence, divisor, keyA, keyB));
}

SScrambler::SScrambler(uint16_t startSequence, uint8_t d, const std::vector<uint8_t>& a,
                       const std::vector<uint8_t>& b)
    : divisor(d), start(startSequence), length(static_cast<int32_t>(a.size())) {
  std::memset(keyA, 0, sizeof keyA);
  std::memset(keyB, 0, sizeof keyB);
  std::memcpy(keyA, a.data(), length);
  std::memcpy(keyB, b.data(), length);
  std::memcpy(working, keyB, sizeof working);
}

// The working key of step p is key B with each byte rotated left p times, that is by p mod 8 bits.
void SScrambler::StepTo(int32_t step) {
  if (step == position) return;
  const unsigned bits = static_cast<unsigned>(((step % 8) + 8) % 8);
  for (int32_t i = 0; i < length; ++i) working[i] = RotateLeft(keyB[i], bits);
  position = step;
}

bool SScrambler::Scramble(SRtpDataFrame& frame) {
  const int32_t seq = frame.GetSequenceNumber();
  // Not the distance across the wrap (that would be 65536 - start + seq): the peers count this way.
  // Below a start above 32767 it can turn negative, a step that rotates right.
  const int32_t delta = seq >= start ? seq - start : 65535 - start - seq;
  StepTo(delta / divisor);
  uint8_t stream[MaxKeySize];
  for (int32_t i = 0; i < length; ++i) stream[i] = working[i] ^ keyA[i];
  uint8_t* payload = frame.GetPayloadPtr();
  const size_t size = frame.GetPayloadSize();
  for (size_t k = 0, i = 0; k < size; ++k) {
    payload[k] ^= stream[i];
    if (++i == size_t(length)) i = 0;
  }
  return true;
}

void SScrambler::ScrambleOutgoing(SRtpDataFrame& frame) {
  Scramble(frame);
  frame.SetPayloadType(ScrambledPayloadType);
}

bool SScrambler::DescrambleIncoming(SRtpDataFrame& frame) {
  if (frame.GetPayloadType() != ScrambledPayloadType) return false;
  return Scramble(frame);
}

}  // namespace Media
