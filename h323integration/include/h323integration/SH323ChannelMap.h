// The logical channels of one connection whose media is not yet settled with the control layer: the
// channels we opened towards a trunk device while their acknowledgements come in, or the channels a
// peer opened of which only one will stay. Each entry holds the codec, the frame size and whether
// the channel's acknowledgement has been matched to it.
#pragma once

#include "VkTCL/MediaInfo.h"
#include "h323/H323Channel.h"

#include <mutex>
#include <unordered_map>

class SH323Connection;

struct OLCMapEntry {
  int codec = VkTCL::CodecType::Undefined;
  unsigned framesize = 0;  // milliseconds; 0 for T.38
  bool answered = false;
};

class SH323ChannelMap {
public:
  explicit SH323ChannelMap(SH323Connection& connection) : connection(connection) {}
  SH323ChannelMap(const SH323ChannelMap&) = delete;
  SH323ChannelMap& operator=(const SH323ChannelMap&) = delete;

  // Adds an unanswered entry; false (and no change) when the number is in the map already.
  bool AddChannel(const H323ChannelNumber& number, int codec, unsigned framesize);
  void EraseChan(const H323ChannelNumber& number);
  // Removes the first entry carrying the codec; false when none does.
  bool EraseByCodec(int codec);
  // Codec and frame size of the entry into `info`, the entry marked answered; false when absent.
  bool GetMediaInfo2(const H323ChannelNumber& number, VkTCL::SMediaChannelInfo& info);
  // Codec and frame size of the only entry; false unless there is exactly one.
  bool GetMediaInfo1(VkTCL::SMediaChannelInfo& info);
  bool AllAnswered();
  unsigned Count();
  bool IsEmpty();
  void Clear();
  // Closes our channel of every entry; the entries stay. False without the connection's channels.
  bool CloseAllChans();
  // One level-6 line per entry.
  void Print();
  // A copy of the entry; false when absent.
  bool Find(const H323ChannelNumber& number, OLCMapEntry& entry);

private:
  struct Hash {
    size_t operator()(const H323ChannelNumber& number) const { return number.HashFunction(); }
  };

  std::unordered_map<H323ChannelNumber, OLCMapEntry, Hash> map;
  std::recursive_mutex mutex;  // recursive: the stack may call back into the map while CloseAllChans runs
  SH323Connection& connection;
};
