// One RTP packet in a byte buffer: the fixed header, its CSRC list and header extension, the payload
// and the padding. Built frames have a 12-byte header; received ones are parsed with SetPacket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Media {

class SRtpDataFrame {
public:
  enum : size_t { MinHeaderSize = 12 };

  // A version-2 packet with a 12-byte header and `payloadSize` zero bytes of payload.
  explicit SRtpDataFrame(size_t payloadSize = 0);

  // Takes a received datagram. False, leaving the frame unchanged, for anything that is not a whole
  // version-2 packet: too short for its CSRC list or extension, or padding longer than its payload.
  bool SetPacket(const uint8_t* data, size_t size);

  bool GetMarker() const { return (buffer[1] & 0x80) != 0; }
  void SetMarker(bool marker);
  int GetPayloadType() const { return buffer[1] & 0x7f; }
  // Writes the low 7 bits of `type`; the marker bit stays.
  void SetPayloadType(int type);
  uint16_t GetSequenceNumber() const;
  void SetSequenceNumber(uint16_t sequence);
  uint32_t GetTimestamp() const;
  void SetTimestamp(uint32_t timestamp);
  uint32_t GetSyncSource() const;
  void SetSyncSource(uint32_t ssrc);
  bool GetExtension() const { return (buffer[0] & 0x10) != 0; }
  int GetContribSrcCount() const { return buffer[0] & 0x0f; }

  size_t GetHeaderSize() const { return headerSize; }
  size_t GetPayloadSize() const { return payloadSize; }
  // Grows the buffer when needed; new bytes are zero. Padding of a received packet is dropped.
  void SetPayloadSize(size_t size);
  uint8_t* GetPayloadPtr() { return buffer.data() + headerSize; }
  const uint8_t* GetPayloadPtr() const { return buffer.data() + headerSize; }

  // Receiving in place: the buffer grows to at least `capacity` bytes (never shrinks) and is handed
  // out whole for one datagram; ComputeHeaderSize and SetPayloadSize then describe what arrived.
  uint8_t* PrepareReceive(size_t capacity);
  // The most a received datagram may fill: the constructed size or the largest PrepareReceive asked.
  size_t GetBufferSize() const { return receiveCapacity; }
  // The header size the first bytes announce (CSRC list and extension); may exceed what arrived.
  size_t ComputeHeaderSize();
  bool GetPadding() const { return (buffer[0] & 0x20) != 0; }
  int GetVersion() const { return buffer[0] >> 6; }
  uint8_t* GetBytes() { return buffer.data(); }

  // The packet to send: header and payload.
  const uint8_t* GetPointer() const { return buffer.data(); }
  size_t GetPacketSize() const { return headerSize + payloadSize; }

private:
  std::vector<uint8_t> buffer;
  size_t headerSize = MinHeaderSize;
  size_t payloadSize = 0;
  size_t receiveCapacity = 0;
};

}  // namespace Media
