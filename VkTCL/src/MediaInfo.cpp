/*
 * Describes media channels by address, codec and timing, keeps them in ordered lists, and prints
 * them to wide and narrow streams. A list is in one of two print modes: once a channel with an
 * address is added, entries are printed in full, otherwise only their codec names appear. Shared
 * templates produce the same text for both stream widths. Printing a channel leaves the stream in
 * hex, so code that prints a number afterwards has to choose its base.
 */
#include "VkTCL/MediaInfo.h"

#include <ostream>
#include <sstream>
#include <typeinfo>

#include "TclInternal.h"

namespace VkTCL {

namespace {

const char* CodecName(int codec) {
  // The codec number is the index into this table, so the order must match the numbering, and the
  // limit of 6 below must grow with it.
  static const char* const names[] = {"undefined", "G711a", "G711u", "comp", "G729", "GSMfullrate",
                                      "T.38"};
  if (codec < 0 || codec > 6) return nullptr;
  return names[codec];
}

// Writes a name character by character, each cast to the stream's own type, so one body serves
// both widths. Codec 4 gives "G729" and codec 9 gives "unknown <9>".
template <class Stream>
Stream& PutCodec(Stream& out, int codec) {
  if (const char* name = CodecName(codec)) {
    for (const char* c = name; *c; ++c) out << static_cast<typename Stream::char_type>(*c);
    return out;
  }
  // The number is formatted on a stream of its own, so neither the base set on out nor any change
  // to it matters.
  std::ostringstream text;
  text << "unknown <" << std::dec << codec << ">";
  for (char c : text.str()) out << static_cast<typename Stream::char_type>(c);
  return out;
}

template <class Stream>
void PrintChannel(Stream& out, const SMediaChannelInfo& channel) {
  using Char = typename Stream::char_type;
  auto put = [&out](const char* text) {
    for (; *text; ++text) out << static_cast<Char>(*text);
  };
  put("IP: ");
  put(channel.address.AddressAsString().c_str());
  // The stream may arrive in hex, for example after another channel was printed to it.
  out << std::dec;
  put("|");
  out << channel.address.GetPort();
  put("|");
  out << channel.rtcpPort;
  put("|");
  PutCodec(out, channel.codec);
  put("|");
  out << channel.packetTime;
  put("|");
  out << channel.eventPayloadType;
  // Numbers printed after this come out in hex unless the caller resets the base, as the list does
  // before each index.
  out << std::hex;
}

}  // namespace

std::ostream& WriteCodecType(std::ostream& out, int codec) { return PutCodec(out, codec); }

std::wostream& WriteCodecType(std::wostream& out, int codec) { return PutCodec(out, codec); }

// Writes the fields as one line separated by bars. Values outside the known ones print as UNKNOWN,
// and the flags as 1 or 0.
void SMediaInfoT38::PrintOn(std::ostream& out) const {
  switch (Transport) {
    case 0: out << "UDP"; break;
    case 1: out << "TCPuni"; break;
    case 2: out << "TCPbi"; break;
    default: out << "Transport=UNKNOWN"; break;
  }
  out << "|v=" << Version;
  switch (RateMgmt) {
    case 0: out << "|RateMgmt=localTCF"; break;
    case 1: out << "|RateMgmt=transferredTCF"; break;
    default: out << "|RateMgmt=UNKNOWN"; break;
  }
  out << "|MaxBitRate=" << MaxBitRate << "|FillBitRemoval=" << (FillBitRemoval ? 1 : 0)
      << "|TranscodJBIG=" << (TranscodJBIG ? 1 : 0) << "|TranscodMMR=" << (TranscodMMR ? 1 : 0)
      << "|UDPMaxBufSize=" << UDPMaxBufSize << "|UDPMaxDatagrSize=" << UDPMaxDatagrSize;
  switch (UDPErrCorr) {
    case 0: out << "|UDPErrCorr=FEC"; break;
    case 1: out << "|UDPErrCorr=Redundancy"; break;
    default: out << "|UDPErrCorr=UNKNOWN"; break;
  }
}

const Tools::SIpAddress& EmptyMediaAddress() {
  // Built once on the first call and shared, so callers may keep the reference.
  static const Tools::SIpAddress empty(0u, 0, false);
  return empty;
}

SMediaChannelInfo::SMediaChannelInfo(const Tools::SIpAddress& address, uint16_t rtcpPort, int codec,
                                     uint32_t packetTime, int32_t eventPayloadType,
                                     const SMediaInfoT38& t38)
    : address(address),
      rtcpPort(rtcpPort),
      codec(static_cast<CodecType>(codec)),
      packetTime(packetTime),
      eventPayloadType(eventPayloadType),
      t38(t38) {}

// Answers 0 for equal and -1 for different, whichever is larger, so it cannot be used for sorting.
int SMediaChannelInfo::Compare(const Tools::SObject& other) const {
  // A reference cast throws std::bad_cast if other is not a media channel.
  const auto& that = dynamic_cast<const SMediaChannelInfo&>(other);
  if (address.Compare(that.address) == 0 && rtcpPort == that.rtcpPort && codec == that.codec &&
      packetTime == that.packetTime && eventPayloadType == that.eventPayloadType)
    return 0;
  return -1;
}

void SMediaChannelInfo::PrintOn(std::ostream& out) const { PrintChannel(out, *this); }

void SMediaChannelInfo::PrintOn(std::wostream& out) const { PrintChannel(out, *this); }

bool SMediaChannelInfo::HasAddress() const {
  // The transport flag says nothing about whether a media address is set.
  return !address.IsNull();
}

std::wostream& operator<<(std::wostream& out, const SMediaChannelInfo& channel) {
  channel.PrintOn(out);
  return out;
}

// Builds a list of abilities: the entries have no address or port, so valid stays false and the
// list prints as codec names. The order is fixed as G711u, G729, T.38.
SMediaChannelInfoList::SMediaChannelInfoList(bool g711u, bool g729, bool t38) {
  if (g711u) Add(SMediaChannelInfo(EmptyMediaAddress(), 0, CodecType::G711u, 0, 0));
  if (g729) Add(SMediaChannelInfo(EmptyMediaAddress(), 0, CodecType::G729, 0, 0));
  if (t38) Add(SMediaChannelInfo(EmptyMediaAddress(), 0, CodecType::T38, 0, 0));
}

void SMediaChannelInfoList::Add(const SMediaChannelInfo& channel) {
  // One channel with an address is enough to switch the whole list to full printing.
  if (channel.HasAddress()) valid = true;
  channels.push_back(channel);
}

void SMediaChannelInfoList::InsertFront(const SMediaChannelInfo& channel) {
  if (channel.HasAddress()) valid = true;
  // Every existing entry moves up by one, so an index taken earlier no longer fits.
  channels.insert(channels.begin(), channel);
}

bool SMediaChannelInfoList::Remove(size_t index) {
  if (index >= channels.size()) return false;
  // Later entries move down by one: removing index 0 of three leaves indexes 0 and 1.
  channels.erase(channels.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

// Removes only the first entry with this codec; further ones stay.
bool SMediaChannelInfoList::RemoveChannel(int codec) {
  for (auto it = channels.begin(); it != channels.end(); ++it) {
    if (it->codec == codec) {
      // erase invalidates the iterator, so the loop must be left at once.
      channels.erase(it);
      return true;
    }
  }
  return false;
}

// Copies the first match into out. When nothing matches, out is left as it was.
bool SMediaChannelInfoList::FindCodec(int codec, SMediaChannelInfo& out) const {
  for (const SMediaChannelInfo& channel : channels) {
    if (channel.codec == codec) {
      out = channel;
      return true;
    }
  }
  return false;
}

void SMediaChannelInfoList::Clear() {
  channels.clear();
  // Reset together with the entries, so a list refilled with bare codecs prints as names again.
  valid = false;
}

void SMediaChannelInfoList::PrintOn(std::wostream& out) const {
  if (valid) {
    for (size_t i = 0; i < channels.size(); ++i) {
      // std::dec is needed for each entry, because the channel before it left the stream in hex.
      out << L"[" << std::dec << i << L": ";
      channels[i].PrintOn(out);
      out << L"]";
    }
  } else {
    for (const SMediaChannelInfo& channel : channels) {
      // A list of G711u and G729 without addresses gives "G711u G729 " with a space at the end.
      WriteCodecType(out, channel.codec);
      out << L" ";
    }
  }
}

std::wostream& operator<<(std::wostream& out, const SMediaChannelInfoList& list) {
  list.PrintOn(out);
  return out;
}

std::ostream& operator<<(std::ostream& out, const SMediaChannelInfoList& list) {
  // The list is printed wide first and then narrowed, which keeps the text the same and the
  // caller's number base untouched.
  std::wostringstream text;
  list.PrintOn(text);
  return out << Internal::Narrow(text.str());
}

std::wostream& WriteMCIList(std::wostream& out, const SMediaChannelInfoList& list) {
  return out << list;
}

std::ostream& WriteMCIList(std::ostream& out, const SMediaChannelInfoList& list) {
  return out << list;
}

}  // namespace VkTCL
