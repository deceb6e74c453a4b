// Obfuscation of RTP payloads (not encryption): an XOR with a key stream that changes with the
// sequence number. Both ends hold the same two keys, start sequence number and divisor; scrambling
// and descrambling are the same operation.
#pragma once

#include "velklib/Object.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Media {

class SRtpDataFrame;

class SScrambler : public Tools::SObject {
public:
  enum : size_t { MaxKeySize = 256 };
  enum : int { ScrambledPayloadType = 120 };

  // Null, with a trace, unless key A holds 1 to 256 bytes, key B is as long (the bytes behind key A's
  // length are not used) and no longer than 256 bytes, and the divisor is not 0.
  static std::unique_ptr<SScrambler> Create(uint16_t startSequence, uint8_t divisor, const std::vector<uint8_t>& keyA,
                                            const std::vector<uint8_t>& keyB, uint32_t ownerId = 0);

  // XORs the payload with the key stream of the frame's sequence number.
  bool Scramble(SRtpDataFrame& frame);

  // The sending side: scrambles and marks the packet as payload type 120, keeping its marker bit.
  void ScrambleOutgoing(SRtpDataFrame& frame);
  // The receiving side: descrambles a packet of payload type 120 and leaves any other unchanged;
  // true when it descrambled.
  bool DescrambleIncoming(SRtpDataFrame& frame);

private:
  SScrambler(uint16_t startSequence, uint8_t divisor, const std::vector<uint8_t>& keyA,
             const std::vector<uint8_t>& keyB);
  void StepTo(int32_t step);

  uint8_t keyA[MaxKeySize];
  uint8_t keyB[MaxKeySize];
  uint8_t working[MaxKeySize];
  int32_t divisor;
  int32_t start;
  int32_t length;
  int32_t position = 0;
};

}  // namespace Media
