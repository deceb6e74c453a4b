// One fuzz input as a TCP signalling stream: the first octet sets the size of the runs in which the
// rest arrives; the TCP transport reads PDUs from it until a read fails. The PDUs read must be the
// stream's frames in order, each exactly as long as its frame says and fitting a frame, none beyond
// what the transport took from the stream (it may take more than a frame: the rest starts the next);
// the reads end within as many frames as octets.
// Shared by the libFuzzer target (bench/fuzz_h323.sh tpkt) and the seeded test that runs in CI.
#pragma once

#include "AsnTestTypes.h"
#include "h323/H323Transport.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace TpktFuzz {

inline int ReadStream(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto* channel = new AsnTest::MemoryChannel(std::vector<unsigned char>(data + 1, data + size), data[0] % 16 + 1);
  H323TransportTCP transport(nullptr);
  transport.Open(channel);  // not a socket: the open hook refuses, the channel stays installed
  transport.SetReadTimeout(0);
  Tools::SByteArray pdu(static_cast<int>(data[0]) * 7);  // whatever the caller's array held before
  size_t at = 0;  // where the next frame starts in the stream
  for (size_t frames = 0;; ++frames) {
    if (frames > size) abort();  // each frame takes at least its header
    if (!transport.ReadPDU(pdu)) break;
    if (at + 4 > channel->Consumed()) abort();
    const uint8_t* header = data + 1 + at;
    const size_t frame = size_t(header[2] * 256 + header[3]);
    if (header[0] != 3 || frame < 4 || at + frame > channel->Consumed()) abort();
    if (pdu.GetSize() != int(frame - 4) || pdu.GetSize() > 65531) abort();
    if (!std::equal(header + 4, header + frame, pdu.GetPointer())) abort();
    at += frame;
  }
  return 0;
}

}  // namespace TpktFuzz
