// Media-channel descriptions: what one side of a call offers or answers (RTP address, RTCP port,
// codec, packetization time, telephone-event payload type, T.38 parameters), passed between the legs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "velklib/Address.h"
#include "velklib/Object.h"

namespace VkTCL {

namespace CodecTypes {
enum CodecType : int32_t {
  Undefined = 0, G711a = 1, G711u = 2, G7231 = 3, G729 = 4, GSMFullRate = 5, T38 = 6
};
}
using CodecType = CodecTypes::CodecType;

// "undefined", "G711a", "G711u", "comp", "G729", "GSMfullrate", "T.38"; other values
// "unknown <n>".
std::ostream& WriteCodecType(std::ostream& out, int codec);
std::wostream& WriteCodecType(std::wostream& out, int codec);

// The T.38 fax parameters of a channel.
class SMediaInfoT38 : public Tools::SObject {
public:
  SMediaInfoT38() = default;
  SMediaInfoT38(const SMediaInfoT38&) = default;
  SMediaInfoT38& operator=(const SMediaInfoT38&) = default;

  void PrintOn(std::ostream& out) const override;

  int32_t Transport = 0;        // 0 UDP, 1 TCP unidirectional, 2 TCP bidirectional
  uint32_t Version = 0;
  int32_t RateMgmt = 1;         // 0 local TCF, 1 transferred TCF
  uint32_t MaxBitRate = 144;    // in units of 100 bit/s
  bool FillBitRemoval = false;
  bool TranscodJBIG = false;
  bool TranscodMMR = false;
  uint32_t UDPMaxBufSize = 200;
  uint32_t UDPMaxDatagrSize = 72;
  int32_t UDPErrCorr = 1;       // 0 FEC, 1 redundancy
};

// The null address 0.0.0.0 port 0: a channel with it only names a codec.
const Tools::SIpAddress& EmptyMediaAddress();

// One media channel of one side of a call.
class SMediaChannelInfo : public Tools::SObject {
public:
  explicit SMediaChannelInfo(const Tools::SIpAddress& address = EmptyMediaAddress(),
                             uint16_t rtcpPort = 0, int codec = CodecType::Undefined,
                             uint32_t packetTime = 0, int32_t eventPayloadType = -1,
                             const SMediaInfoT38& t38 = SMediaInfoT38());
  SMediaChannelInfo(const SMediaChannelInfo&) = default;
  SMediaChannelInfo& operator=(const SMediaChannelInfo&) = default;

  // 0 when address (with port), RTCP port, codec, packet time and event payload type are equal, -1
  // otherwise; the T.38 parameters do not count. `other` must be a channel (std::bad_cast otherwise).
  int Compare(const Tools::SObject& other) const override;
  void PrintOn(std::ostream& out) const override;
  // "IP: a.b.c.d|rtp|rtcp|codec|ptime|payload"; the numbers are written in decimal and the stream is
  // left in hexadecimal.
  virtual void PrintOn(std::wostream& out) const;

  // Whether the channel carries a media address (not only a codec).
  bool HasAddress() const;

  Tools::SIpAddress address;   // RTP address and port where this side receives media
  uint16_t rtcpPort = 0;
  CodecType codec = CodecType::Undefined;
  uint32_t packetTime = 0;     // milliseconds
  int32_t eventPayloadType = -1;
  SMediaInfoT38 t38;
};

std::wostream& operator<<(std::wostream& out, const SMediaChannelInfo& channel);

// The media channels of one side of a call, in the order they were added. The list becomes valid as
// soon as a channel with an address is added; a list that is not valid only names codecs (the
// supported codecs of a device).
class SMediaChannelInfoList {
public:
  SMediaChannelInfoList() = default;
  // A codec-only list with, for each flag set, in this order, a G.711 mu-law, a G.729 and a T.38
  // channel without address.
  SMediaChannelInfoList(bool g711u, bool g729, bool t38);
  SMediaChannelInfoList(const SMediaChannelInfoList&) = default;
  SMediaChannelInfoList& operator=(const SMediaChannelInfoList&) = default;
  virtual ~SMediaChannelInfoList() = default;

  void Add(const SMediaChannelInfo& channel);
  void InsertFront(const SMediaChannelInfo& channel);
  // Removes the channel at `index`; false when there is none.
  bool Remove(size_t index);
  // Removes the first channel of `codec`; false when there is none.
  bool RemoveChannel(int codec);
  // Copies the first channel of `codec` out; false (and `out` untouched) when there is none.
  bool FindCodec(int codec, SMediaChannelInfo& out) const;
  bool FindByCodec(int codec, SMediaChannelInfo& out) const { return FindCodec(codec, out); }
  bool Find(int codec, SMediaChannelInfo& out) const { return FindCodec(codec, out); }
  // Empties the list; it is not valid afterwards.
  void Clear();

  size_t Size() const { return channels.size(); }
  bool Empty() const { return channels.empty(); }
  const SMediaChannelInfo& operator[](size_t index) const { return channels[index]; }
  SMediaChannelInfo& operator[](size_t index) { return channels[index]; }
  const SMediaChannelInfo& Front() const { return channels.front(); }
  const std::vector<SMediaChannelInfo>& GetChannels() const { return channels; }
  bool IsValid() const { return valid; }

  // Valid: "[i: channel]" per channel; not valid: each codec name and a blank.
  void PrintOn(std::wostream& out) const;

protected:
  std::vector<SMediaChannelInfo> channels;
  bool valid = false;
};

std::wostream& operator<<(std::wostream& out, const SMediaChannelInfoList& list);
std::ostream& operator<<(std::ostream& out, const SMediaChannelInfoList& list);
std::wostream& WriteMCIList(std::wostream& out, const SMediaChannelInfoList& list);
std::ostream& WriteMCIList(std::ostream& out, const SMediaChannelInfoList& list);

}  // namespace VkTCL
