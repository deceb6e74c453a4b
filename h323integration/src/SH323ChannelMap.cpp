// The connection's channel map and the two ways the connection closes its transmitting channels: all
// of them before new media is announced, or all entries of the map but the chosen codec's.
#include "h323integration/SH323ChannelMap.h"

#include "h323/H245NegLogicalChannel.h"
#include "h323integration/SH323Connection.h"
#include "SH323ConnText.h"
#include "SH323ConnTrace.h"

using SH323Text::CodecText;
using SH323Text::InfoText;

// The message is pasted without parentheses behind a <<, so a chain of several << operands carries
// on the same stream expression. Parentheses round it would break the calls below. It names the
// member connection, so it fits inside this class's methods.
#define MAP_TRACE(level, function, message)                                                              \
  VK_TRACE((level), SH323TraceModule(), &connection, connection.GetCallReference(), (function),          \
           connection.GetCallToken() << " " << connection.GetSideTag() << message)

// The first entry for a number wins: a second call with the same number changes nothing and
// returns false, on which OpenMultipleLogicChs gives up.
bool SH323ChannelMap::AddChannel(const H323ChannelNumber& number, int codec, unsigned framesize) {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  if (map.count(number) != 0) {
    MAP_TRACE(Tools::TraceError, "SH323Conn::OLCMap::AddChannel",
              " Channel with number '" << number << "' is already in OLC map!");
    return false;
  }
  // Entries start unanswered; GetMediaInfo2 sets the flag and AllAnswered reads it.
  map.emplace(number, OLCMapEntry{codec, framesize, false});
  MAP_TRACE(Tools::TraceInfo, "SH323Conn::OLCMap::AddChannel",
            " Added OLC " << number << " with codec " << CodecText(codec) << " to OLC map!");
  return true;
}

// Forgets the channel without closing it. An absent number is traced and leaves the map as it was.
void SH323ChannelMap::EraseChan(const H323ChannelNumber& number) {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  if (map.erase(number) == 0) {
    MAP_TRACE(Tools::TraceInfo3, "SH323Conn::OLCMap::EraseChan Num",
              " Could not find channel '" << number << "' in OLC map!");
    return;
  }
  MAP_TRACE(Tools::TraceInfo, "SH323Conn::OLCMap::EraseChan Num", " Erased channel " << number << " from OLC map.");
}

// Removes at most one entry, the first the iteration meets. If two channels carry the codec, the
// second stays in the map and a following CloseAllChans closes it.
bool SH323ChannelMap::EraseByCodec(int codec) {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  for (auto entry = map.begin(); entry != map.end(); ++entry)
    if (entry->second.codec == codec) {
      // erase invalidates the iterator, so the loop has to be left at once instead of reaching
      // ++entry.
      map.erase(entry);
      return true;
    }
  return false;
}

// More than a query: a successful lookup also marks the entry as answered, under the same lock.
bool SH323ChannelMap::GetMediaInfo2(const H323ChannelNumber& number, VkTCL::SMediaChannelInfo& info) {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  auto entry = map.find(number);
  if (entry == map.end()) {
    MAP_TRACE(Tools::TraceError, "SH323Conn::OLCMap::GetMediaInfo2",
              " Could not find channel '" << number << "' in OLC map!");
    return false;
  }
  info.codec = VkTCL::CodecType(entry->second.codec);
  info.packetTime = entry->second.framesize;
  entry->second.answered = true;
  return true;
}

// Serves callers without a channel number, so the answer must be unambiguous: with 0 or 2 entries
// it returns false and leaves info untouched. Unlike GetMediaInfo2 it does not mark the entry as
// answered.
bool SH323ChannelMap::GetMediaInfo1(VkTCL::SMediaChannelInfo& info) {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  if (map.size() != 1) {
    MAP_TRACE(Tools::TraceError, "SH323Conn::OLCMap::GetMediaInfo1", " Size of OLCMap is " << map.size() << " != 1");
    return false;
  }
  info.codec = VkTCL::CodecType(map.begin()->second.codec);
  info.packetTime = map.begin()->second.framesize;
  return true;
}

// One unanswered entry is enough for false. An empty map gives true, so a caller that needs at
// least one answer must ask IsEmpty or Count too.
bool SH323ChannelMap::AllAnswered() {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  for (const auto& [number, entry] : map)
    if (!entry.answered) return false;
  return true;
}

unsigned SH323ChannelMap::Count() {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  return unsigned(map.size());
}

bool SH323ChannelMap::IsEmpty() {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  return map.empty();
}

void SH323ChannelMap::Clear() {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  map.clear();
}

// Copies the entry out under the lock, so the caller keeps no reference into the map. On false,
// entry holds its former value.
bool SH323ChannelMap::Find(const H323ChannelNumber& number, OLCMapEntry& entry) {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  auto found = map.find(number);
  if (found == map.end()) return false;
  entry = found->second;
  return true;
}

// Closes the mapped channels but erases no entry itself. False means that there is no list of
// logical channels; a single channel that is missing or fails to close is traced, the rest are
// still tried and the result is true.
bool SH323ChannelMap::CloseAllChans() {
  static const char* const kName = "SH323Conn::OLCMap::CloseAllChans";
  std::lock_guard<std::recursive_mutex> guard(mutex);
  H245NegLogicalChannels* channels = connection.GetLogicalChannels();
  if (channels == nullptr) {
    MAP_TRACE(Tools::TraceError, kName, " Invalid pointer to logical channels list!");
    return false;
  }
  // Closing may call back into the map on this thread (the mutex is recursive); the entry's key is
  // copied so that a nested erase cannot pull it from under the loop.
  std::vector<H323ChannelNumber> numbers;
  for (const auto& [number, entry] : map) numbers.push_back(number);
  for (const H323ChannelNumber& number : numbers) {
    if (channels->FindChannel(number.GetNumber(), false) == nullptr) {
      MAP_TRACE(Tools::TraceError, kName, " Could not find logical channel " << number.GetNumber());
      continue;
    }
    if (!channels->Close(number.GetNumber(), false))
      MAP_TRACE(Tools::TraceError, kName, " Closing logical channel " << number.GetNumber() << " failed!");
  }
  return true;
}

void SH323ChannelMap::Print() {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  for (const auto& [number, entry] : map)
    MAP_TRACE(Tools::TraceInfo3, "SH323Connection::OLCMap::Print",
              " Channel: " << number << ", codec: " << CodecText(entry.codec) << ", framesize: " << entry.framesize
                           << ", answered: " << (entry.answered ? "yes" : "no"));
}

// ---- Closing the connection's transmitting channels ------------------------------------------------

bool SH323Connection::CloseTxLogicChs() {
  static const char* const kName = "SH323Connection::CloseTxLogicChs";
  // Without a list there is nothing to close, yet the direction flags are still reset and the
  // result is true.
  if (H245NegLogicalChannels* channels = GetLogicalChannels()) {
    for (size_t index = 0; index < channels->GetSize(); ++index) {
      H323Channel* channel = channels->GetChannelAt(index);
      if (channel == nullptr) {
        CONN_TRACE(Tools::TraceWarning, kName, " Channel " << index << " is zero!");
        continue;
      }
      // Channels on which the peer transmits stay open.
      if (channel->GetDirection() != H323Channel::IsTransmitter) continue;
      const unsigned number = channel->GetNumber().GetNumber();
      if (channels->FindChannel(number, false) == nullptr) {
        CONN_TRACE(Tools::TraceError, kName, " Could not find logical channel " << number);
        continue;
      }
      if (!channels->Close(number, false))
        CONN_TRACE(Tools::TraceError, kName, " Closing logical channel " << number << " failed!");
    }
  }
  m_bDirectionAtoBDone = false;
  m_bDirectionBtoADone = false;
  return true;
}

// The order matters: the chosen codec's entry leaves the map first, then CloseAllChans closes what
// is left. With G711a, G711u and G729 mapped and G711u chosen, the G711u channel stays open and
// the other two are closed.
bool SH323Connection::CloseMultipleLogicChs(const VkTCL::SMediaChannelInfo& chosen) {
  static const char* const kName = "SH323Conn::CloseMultipleLogicChs";
  CONN_TRACE(Tools::TraceInfo, kName, " Closing all logical channels except that one matching for " << InfoText(chosen));
  if (Tools::TraceTest(Tools::TraceInfo3, SH323TraceModule())) m_OLCMap.Print();
  // A codec that is not in the map is no error; in that case every mapped channel is closed.
  if (!m_OLCMap.EraseByCodec(chosen.codec))
    CONN_TRACE(Tools::TraceInfo3, kName, " channel with codec " << CodecText(chosen.codec) << " not (longer) found");
  if (!m_OLCMap.CloseAllChans()) {
    CONN_TRACE(Tools::TraceError, kName, " Closing the logical channels of the OLC map failed!");
    return false;
  }
  return true;
}
