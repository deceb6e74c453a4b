#include "media/dtmf/RtpDataFrame.h"

#include <algorithm>
#include <cstring>

namespace Media {

namespace {
constexpr uint8_t kVersion2 = 0x80;

uint32_t Read32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void Write32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
}  // namespace

SRtpDataFrame::SRtpDataFrame(size_t payload)
    : buffer(MinHeaderSize + payload, 0), payloadSize(payload), receiveCapacity(MinHeaderSize + payload) {
  buffer[0] = kVersion2;
}

bool SRtpDataFrame::SetPacket(const uint8_t* data, size_t size) {
  if (!data || size < MinHeaderSize || (data[0] & 0xc0) != kVersion2) return false;
  size_t header = MinHeaderSize + 4 * size_t(data[0] & 0x0f);
  if (size < header) return false;
  if (data[0] & 0x10) {
    // The extension: a 4-byte head whose second half counts the 32-bit words behind it.
    if (size < header + 4) return false;
    header += 4 + 4 * (size_t(data[header + 2]) << 8 | data[header + 3]);
    if (size < header) return false;
  }
  size_t padding = 0;
  if (data[0] & 0x20) {
    padding = data[size - 1];
    if (padding == 0 || padding > size - header) return false;
  }
  buffer.assign(data, data + size - padding);
  buffer[0] &= uint8_t(~0x20);  // the padding is gone
  headerSize = header;
  payloadSize = size - padding - header;
  return true;
}

void SRtpDataFrame::SetMarker(bool marker) {
  buffer[1] = uint8_t(marker ? buffer[1] | 0x80 : buffer[1] & 0x7f);
}

void SRtpDataFrame::SetPayloadType(int type) { buffer[1] = uint8_t((buffer[1] & 0x80) | (type & 0x7f)); }

uint16_t SRtpDataFrame::GetSequenceNumber() const { return uint16_t(buffer[2] << 8 | buffer[3]); }

void SRtpDataFrame::SetSequenceNumber(uint16_t sequence) {
  buffer[2] = uint8_t(sequence >> 8);
  buffer[3] = uint8_t(sequence);
}

uint32_t SRtpDataFrame::GetTimestamp() const { return Read32(&buffer[4]); }
void SRtpDataFrame::SetTimestamp(uint32_t timestamp) { Write32(&buffer[4], timestamp); }
uint32_t SRtpDataFrame::GetSyncSource() const { return Read32(&buffer[8]); }
void SRtpDataFrame::SetSyncSource(uint32_t ssrc) { Write32(&buffer[8], ssrc); }

void SRtpDataFrame::SetPayloadSize(size_t size) {
  buffer.resize(headerSize + size, 0);
  payloadSize = size;
}

uint8_t* SRtpDataFrame::PrepareReceive(size_t capacity) {
  receiveCapacity = std::max(receiveCapacity, capacity);
  if (buffer.size() < receiveCapacity) buffer.resize(receiveCapacity, 0);
  return buffer.data();
}

size_t SRtpDataFrame::ComputeHeaderSize() {
  size_t header = MinHeaderSize + 4 * size_t(buffer[0] & 0x0f);
  if ((buffer[0] & 0x10) && buffer.size() >= header + 4)
    header += 4 + 4 * (size_t(buffer[header + 2]) << 8 | buffer[header + 3]);
  else if (buffer[0] & 0x10)
    header += 4;  // the extension head itself did not fit: longer than anything that arrived
  headerSize = header;
  return header;
}

}  // namespace Media
