// SDP bodies: the media description of a call leg written as an offer or answer, and read back.
#include <sstream>

#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "sipstack/Contents.h"
#include "velklib/Process.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

namespace VkSIP {

// Turns the list of media channels of a call leg into an SDP body and reads a received body back
// into such a list. On the way out, CreateSDPContent picks the connection address and the layout
// of the m= lines, has AddSdpChannel and AddDtmf fill the audio lines, and leaves fax lines to
// CreateSDPContentT38. On the way in, GetSDPContent checks message and body, walks the m= lines
// and hands fax attributes to GetSDPContentT38. Both directions share the numeric hold codes and
// the endpoint settings codecConversion and t38ParameterMapping, so a change to one side's mapping
// needs its counterpart on the other.
#define EP_TRACE(level, name, text) VK_TRACE(level, VkSIPTraceModule(), this, 0, name, text)

namespace {

using Session = sipstack::SdpContents::Session;
using Medium = Session::Medium;
using Connection = Session::Connection;

// The format goes into the m= line, while rtpmap and fmtp are complete attribute values that
// repeat the payload number; all three must agree. A null fmtp means the codec gets no fmtp line.
struct SCodecMap {
  const char* format;
  const char* rtpmap;
  const char* fmtp;
};

// The SDP lines of a codec; null for codecs that do not reach SDP.
const SCodecMap* MapCodec(int codec, bool convertG729) {
  static const SCodecMap g711a{"8", "8 PCMA/8000", nullptr};
  static const SCodecMap g711u{"0", "0 PCMU/8000", nullptr};
  static const SCodecMap comp{"4", "4 G723/8000", nullptr};
  static const SCodecMap g729{"18", "18 G729/8000", "18 annexb=no"};
  switch (codec) {
    case VkTCL::CodecType::G711a: return &g711a;
    case VkTCL::CodecType::G711u: return &g711u;
    case VkTCL::CodecType::G7231: return &comp;
    case VkTCL::CodecType::G729: return convertG729 ? &comp : &g729;
    default: return nullptr;
  }
}

// Null means that no direction attribute is written: codes 0 and 2 leave it out, whereas 1 spells
// out sendrecv. Codes 6 to 8 carry the same directions as 3 to 5, combined with the zero address.
const char* Direction(SdpHoldType hold) {
  switch (hold) {
    case 4: case 7: return "sendonly";
    case 3: case 6: return "recvonly";
    case 5: case 8: return "inactive";
    case 1: return "sendrecv";
    default: return nullptr;
  }
}

// Code 2 signals hold by the address alone; 6, 7 and 8 use the address together with a direction
// attribute.
bool ZeroAddressHold(SdpHoldType hold) { return hold == 2 || hold == 6 || hold == 7 || hold == 8; }

// Only the dynamic payload range 96 to 127 is accepted. Other values add nothing, among them the
// -1 that GetSDPContent uses when a peer names no event payload. With 101 the medium gains format
// 101, "101 telephone-event/8000" and "101 0-15", the event range of the sixteen DTMF keys.
void AddDtmf(Medium& medium, int payloadType) {
  if (payloadType < 96 || payloadType > 127) return;
  medium.addFormat(sipstack::Data(payloadType));
  medium.addAttribute("rtpmap", sipstack::Data(payloadType) + " telephone-event/8000");
  medium.addAttribute("fmtp", sipstack::Data(payloadType) + " 0-15");
}

std::string CodecName(int codec) {
  std::ostringstream s;
  VkTCL::WriteCodecType(s, codec);
  return s.str();
}

std::string ChannelText(const VkTCL::SMediaChannelInfo& channel) {
  std::ostringstream s;
  channel.PrintOn(s);
  return s.str();
}

// Falls back to a fixed name when there is no process object or its name is empty, so the session
// name always has a second part.
std::string SessionName() {
  Tools::SProcess* process = Tools::SProcess::Instance();
  return std::string("Tarvo ") + (process && !process->GetName().empty() ? process->GetName() : "TarvoSrv");
}

}  // namespace

// The hold code is the index into the table, so the order of the names is fixed by the codes used
// in Direction and ZeroAddressHold: 4 is sendonly here and there. A new code needs an entry here
// and a higher bound in the check below.
std::string VkSIPEndpoint::GetSdpHoldTypeName(SdpHoldType hold) {
  static const char* const names[] = {"SDP no hold",        "SDP no hold sendrecv",      "SDP hold zero IP",
                                      "SDP hold recvonly",  "SDP hold sendonly",         "SDP hold inactive",
                                      "SDP hold zero IP/recvonly", "SDP hold zero IP/sendonly",
                                      "SDP hold zero IP/inactive"};
  return hold <= 8 ? names[hold] : "Unknown SDP hold type";
}

// Compares every entry with the first, fax channels included, and ignores ports. An empty list or
// a single entry counts as identical because the loop does not run.
bool VkSIPEndpoint::HasIdenticalIpAddress(const VkTCL::SMediaChannelInfoList& list) {
  for (size_t i = 1; i < list.Size(); ++i)
    if (list[i].address.GetRawAddress() != list[0].address.GetRawAddress()) return false;
  return true;
}

// Tells whether the audio channels can share one m= line, and if so fills shared with what they
// have in common. Fax is taken out of a copy first, since it gets its own line and must not spoil
// the comparison. Without audio the result is false, and on false shared is left as it was.
bool VkSIPEndpoint::HasAudioIdentIpAndPort(const VkTCL::SMediaChannelInfoList& list, VkTCL::SMediaChannelInfo& shared) {
  VkTCL::SMediaChannelInfoList copy(list);
  copy.RemoveChannel(VkTCL::CodecType::T38);
  if (copy.Empty()) return false;
  // A lone channel is handed over whole, so its codec and packet time survive and CreateSDPContent
  // can still write a ptime for it.
  if (copy.Size() == 1) {
    shared = copy[0];
    return true;
  }
  const VkTCL::SMediaChannelInfo& first = copy[0];
  for (size_t i = 1; i < copy.Size(); ++i) {
    const VkTCL::SMediaChannelInfo& c = copy[i];
    if (c.address.GetRawAddress() != first.address.GetRawAddress() || c.address.GetPort() != first.address.GetPort() ||
        c.rtcpPort != first.rtcpPort || c.eventPayloadType != first.eventPayloadType)
      return false;
  }
  shared = first;
  // Codec and packet time were not compared and may differ between the channels, so neither is
  // passed on as common. The zero packet time makes CreateSDPContent leave out the ptime attribute
  // of the shared line.
  shared.codec = VkTCL::CodecType::Undefined;
  shared.packetTime = 0;
  return true;
}

bool VkSIPEndpoint::AddSdpChannel(const VkTCL::SMediaChannelInfo& channel, Medium& medium, bool withPtime,
                                  bool& g729Traced) {
  static constexpr const char* kName = "VkSIPEndpoint::CreateSDPContent";
  const bool convert = codecConversion == 1;
  const SCodecMap* map = MapCodec(channel.codec, convert);
  if (!map) {
    EP_TRACE(Tools::TraceError, kName, "() Could not map codec: " << CodecName(channel.codec));
    return false;
  }
  if (convert && channel.codec == VkTCL::CodecType::G729 && !g729Traced) {
    EP_TRACE(Tools::TraceInfo, kName, "() Using internal conversion G.729 <-> G.723");
    g729Traced = true;
  }
  medium.addFormat(map->format);
  medium.addAttribute("rtpmap", map->rtpmap);
  // A ptime applies to the whole medium, not to one format. It is therefore written here only when
  // the medium carries a single codec; the shared line writes its own once.
  if (withPtime) medium.addAttribute("ptime", sipstack::Data(channel.packetTime));
  if (map->fmtp) medium.addAttribute("fmtp", map->fmtp);
  return true;
}

// Builds the session in a local object and copies it to body near the end. An empty list or a fax
// failure thus leaves body unchanged, but when no codec could be mapped body has already received
// a session without media, although the result is false.
bool VkSIPEndpoint::CreateSDPContent(const VkTCL::SMediaChannelInfoList& list, sipstack::SdpContents& body,
                                     SdpHoldType hold) {
  static constexpr const char* kName = "VkSIPEndpoint::CreateSDPContent";
  if (list.Empty()) {
    EP_TRACE(Tools::TraceError, kName, "() Media channel info list is empty!");
    return false;
  }
  VkTCL::SMediaChannelInfo shared;
  const bool sharedLine = HasAudioIdentIpAndPort(list, shared);
  // One c= line at session level is enough when all channels have the same address. Otherwise each
  // medium gets its own c= line further down.
  bool sessionConnection = HasIdenticalIpAddress(list);
  const std::string firstAddress = list[0].address.AddressAsString();
  std::string connectionAddress = firstAddress;
  if (ZeroAddressHold(hold)) {
    connectionAddress = "0.0.0.0";
    sessionConnection = true;
  }
  const uint64_t now = static_cast<uint64_t>(Tools::STimeInterval::Now().GetMilliseconds());
  Session session(0, Session::Origin("-", now, now, sipstack::SdpContents::IP4, firstAddress), SessionName());
  if (sessionConnection) session.connection() = Connection(sipstack::SdpContents::IP4, connectionAddress);
  // Start and stop time 0 0 mark a session without time limits, as SDP requires a t= line even for
  // calls.
  session.addTime(Session::Timing(0, 0));
  const char* direction = Direction(hold);
  bool g729Traced = false;
  auto t38Failed = [&] {
    EP_TRACE(Tools::TraceError, kName, "() Could not create SDP content for T.38!");
    return false;
  };

  // Channels with common transport data become formats of one line: G711a and G711u both on port
  // 4000 give "m=audio 4000 RTP/AVP 8 0". With ports 4000 and 4002 the other branch writes two
  // audio lines instead. A list holding only fax also takes the other branch.
  if (sharedLine) {
    Medium medium("audio", shared.address.GetPort(), 0, "RTP/AVP");
    if (shared.packetTime > 0) medium.addAttribute("ptime", sipstack::Data(shared.packetTime));
    for (const VkTCL::SMediaChannelInfo& c : list.GetChannels()) {
      if (c.codec == VkTCL::CodecType::T38) continue;
      // The result is ignored on purpose of the loop: a codec without mapping is traced and left
      // out while the rest are still announced.
      AddSdpChannel(c, medium, false, g729Traced);
    }
    // This test comes before AddDtmf, because the event payload would make the format list
    // non-empty and produce an audio line without any codec.
    if (!medium.getFormats().empty()) {
      AddDtmf(medium, shared.eventPayloadType);
      if (direction) medium.addAttribute(direction);
      if (!sessionConnection)
        medium.addConnection(Connection(sipstack::SdpContents::IP4, shared.address.AddressAsString()));
      session.addMedium(medium);
    }
    VkTCL::SMediaChannelInfo t38;
    // A list without fax is no error. When fax is present but cannot be written, the whole body is
    // refused, even if audio was already added. The fax line follows the audio line here, whatever
    // its place in the list.
    if (list.FindCodec(VkTCL::CodecType::T38, t38) && !CreateSDPContentT38(t38, session, sessionConnection))
      return t38Failed();
  } else {
    for (const VkTCL::SMediaChannelInfo& c : list.GetChannels()) {
      if (c.codec == VkTCL::CodecType::T38) {
        if (!CreateSDPContentT38(c, session, sessionConnection)) return t38Failed();
        continue;
      }
      Medium medium("audio", c.address.GetPort(), 0, "RTP/AVP");
      // The medium was made for this one channel, so without a codec it is dropped and never
      // reaches the session.
      if (!AddSdpChannel(c, medium, true, g729Traced)) continue;
      AddDtmf(medium, c.eventPayloadType);
      if (direction) medium.addAttribute(direction);
      if (!sessionConnection) medium.addConnection(Connection(sipstack::SdpContents::IP4, c.address.AddressAsString()));
      session.addMedium(medium);
    }
  }
  body.session() = session;
  if (session.media().empty()) {
    EP_TRACE(Tools::TraceError, kName, "() Could not map any codec to SDP!");
    return false;
  }
  return true;
}

// Wraps the channel in a list of one. An audio channel then takes the shared-line path with its
// packet time intact, so 20 ms yields "ptime:20" and 0 yields no ptime line.
bool VkSIPEndpoint::CreateSDPContentFromMediaInfo(const VkTCL::SMediaChannelInfo& channel,
                                                  sipstack::SdpContents& body, SdpHoldType hold) {
  VkTCL::SMediaChannelInfoList list;
  list.Add(channel);
  return CreateSDPContent(list, body, hold);
}

// Writes one image line. The medium joins the session only in the last step, so any parameter
// refused on the way leaves the session as it was. hasConnection tells that a session-level c=
// line already covers this medium.
bool VkSIPEndpoint::CreateSDPContentT38(const VkTCL::SMediaChannelInfo& channel, Session& session, bool hasConnection) {
  static constexpr const char* kName = "VkSIPEndpoint::CreateSDPContentT38";
  // With mapping switched off, the channel's own fax parameters are ignored and the
  // default-constructed set is announced.
  const VkTCL::SMediaInfoT38 parameters = t38ParameterMapping ? channel.t38 : VkTCL::SMediaInfoT38();
  const char* protocol = nullptr;
  // Transport values 1 and 2 look the same in SDP. GetSDPContent can therefore only give back 1
  // for tcp, and a 2 does not survive the round trip.
  switch (parameters.Transport) {
    case 0: protocol = "udptl"; break;
    case 1: case 2: protocol = "tcp"; break;
    default:
      EP_TRACE(Tools::TraceError, kName, "() Unknown T.38 transport protocol: " << parameters.Transport);
      return false;
  }
  Medium medium("image", channel.address.GetPort(), 0, protocol);
  medium.addFormat("t38");
  medium.addAttribute("T38FaxVersion", sipstack::Data(parameters.Version));
  // Checked before the attribute is written, because the two-way choice below would otherwise
  // announce any unknown value as transferredTCF.
  if (parameters.RateMgmt != 0 && parameters.RateMgmt != 1) {
    EP_TRACE(Tools::TraceError, kName, "() Unknown T.38 rate management parameter: " << parameters.RateMgmt);
    return false;
  }
  medium.addAttribute("T38FaxRateManagement", parameters.RateMgmt == 0 ? "localTCF" : "transferredTCF");
  // The field counts in units of 100 bit/s while SDP carries bit/s: 144 is written as 14400, and
  // GetSDPContentT38 divides by 100 on the way back.
  medium.addAttribute("T38MaxBitRate", sipstack::Data(parameters.MaxBitRate * 100u));
  medium.addAttribute("T38FaxFillBitRemoval", parameters.FillBitRemoval ? "1" : "0");
  medium.addAttribute("T38FaxTranscodingJBIG", parameters.TranscodJBIG ? "1" : "0");
  medium.addAttribute("T38FaxTranscodingMMR", parameters.TranscodMMR ? "1" : "0");
  // Buffer size, datagram size and error correction describe UDPTL and are left out for tcp.
  if (parameters.Transport == 0) {
    medium.addAttribute("T38FaxMaxBuffer", sipstack::Data(parameters.UDPMaxBufSize));
    medium.addAttribute("T38FaxMaxDatagram", sipstack::Data(parameters.UDPMaxDatagrSize));
    if (parameters.UDPErrCorr != 0 && parameters.UDPErrCorr != 1) {
      EP_TRACE(Tools::TraceError, kName, "() Unknown T.38 UDP error correction parameter: " << parameters.UDPErrCorr);
      return false;
    }
    medium.addAttribute("T38FaxUdpEC", parameters.UDPErrCorr == 0 ? "t38UDPFEC" : "t38UDPRedundancy");
  }
  if (!hasConnection) medium.addConnection(Connection(sipstack::SdpContents::IP4, channel.address.AddressAsString()));
  session.addMedium(medium);
  return true;
}

// Reads the fax attributes into channel.t38; Transport is not touched, as the caller derives it
// from the m= line. An absent attribute leaves its field at the value it had. The chain of &&
// stops at the first refused value, with earlier fields already stored, so a channel must be
// discarded on false, as GetSDPContent does.
bool VkSIPEndpoint::GetSDPContentT38(const Medium& medium, VkTCL::SMediaChannelInfo& channel) {
  static constexpr const char* kName = "VkSIPEndpoint::GetSDPContentT38";
  VkTCL::SMediaInfoT38& t = channel.t38;
  // Runs store on each value of an attribute. A missing attribute counts as success, and when one
  // is repeated the last accepted value stays.
  auto each = [&](const char* key, auto&& store) {
    if (!medium.exists(key)) return true;
    for (const sipstack::Data& value : medium.getValues(key))
      if (!store(value)) return false;
    return true;
  };
  // Makes a store function for each that accepts exactly "0" or "1". The trace pointer is captured
  // by value because the returned lambda outlives this call's parameters, while field refers to a
  // member of the channel, which lives longer.
  auto flag = [&](bool& field, const char* trace) {
    return [&field, trace, this](const sipstack::Data& value) {
      if (value != "0" && value != "1") {
        EP_TRACE(Tools::TraceError, kName, trace << value);
        return false;
      }
      field = value == "1";
      return true;
    };
  };
  return each("T38FaxVersion", [&](const sipstack::Data& v) { t.Version = static_cast<uint32_t>(v.convertInt()); return true; }) &&
         each("T38FaxRateManagement",
              [&](const sipstack::Data& v) {
                // Compared in lower case, so "localTCF" as CreateSDPContentT38 writes it and other
                // spellings of case both match. The numbers are the inverse of that method's
                // choice.
                const sipstack::Data l = v.lowercase();
                if (l == "localtcf") t.RateMgmt = 0;
                else if (l == "transferredtcf") t.RateMgmt = 1;
                else {
                  EP_TRACE(Tools::TraceError, kName, "() Unknown T.38 rate management parameter: " << v);
                  return false;
                }
                return true;
              }) &&
         each("T38MaxBitRate", [&](const sipstack::Data& v) { t.MaxBitRate = static_cast<uint32_t>(v.convertInt()) / 100u; return true; }) &&
         each("T38FaxFillBitRemoval", flag(t.FillBitRemoval, "() Unknown T.38 fill bit parameter: ")) &&
         each("T38FaxTranscodingJBIG", flag(t.TranscodJBIG, "() Unknown T.38 transcoding JBIG parameter: ")) &&
         each("T38FaxTranscodingMMR", flag(t.TranscodMMR, "() Unknown T.38 transcoding MMR parameter: ")) &&
         each("T38FaxMaxBuffer", [&](const sipstack::Data& v) { t.UDPMaxBufSize = static_cast<uint32_t>(v.convertInt()); return true; }) &&
         each("T38FaxMaxDatagram", [&](const sipstack::Data& v) { t.UDPMaxDatagrSize = static_cast<uint32_t>(v.convertInt()); return true; }) &&
         each("T38FaxUdpEC", [&](const sipstack::Data& v) {
           const sipstack::Data l = v.lowercase();
           if (l == "t38udpfec") t.UDPErrCorr = 0;
           else if (l == "t38udpredundancy") t.UDPErrCorr = 1;
           else {
             EP_TRACE(Tools::TraceError, kName, "() Unknown T.38 UDP error correction parameter: " << v);
             return false;
           }
           return true;
         });
}

// Appends what it finds to list without clearing it first, and the final emptiness test looks at
// the whole list. Problems with the message or the session part refuse the body, whereas an
// unusable m= line or format is skipped and the others still count. hold is written only once the
// session addresses have passed their checks.
bool VkSIPEndpoint::GetSDPContent(const sipstack::SipMessage& message, VkTCL::SMediaChannelInfoList& list,
                                  SdpHoldType& hold) {
  static constexpr const char* kName = "VkSIPEndpoint::GetSDPContent";
  try {
    if (!message.exists(sipstack::h_ContentLength) || message.header(sipstack::h_ContentLength).value() == 0) {
      EP_TRACE(Tools::TraceError, kName, "() No SIP ContentLength header or invalid value!");
      return false;
    }
    if (!HasSdpContent(message)) {
      EP_TRACE(Tools::TraceError, kName, "() No SIP SDP content type present!");
      return false;
    }
    sipstack::Contents* contents = message.getContents();
    if (!contents) {
      EP_TRACE(Tools::TraceError, kName, "() Could not get contents body!");
      return false;
    }
    // A body may have been parsed as another content type, in which case the cast gives null and
    // the message is refused.
    const auto* sdp = dynamic_cast<const sipstack::SdpContents*>(contents);
    if (!sdp) {
      EP_TRACE(Tools::TraceError, kName, "() Could not get SDP contents!");
      return false;
    }
    const Session& session = sdp->session();
    if (session.origin().getAddressType() == sipstack::SdpContents::IP6) {
      EP_TRACE(Tools::TraceError, kName, "() Until now IPv6 address not supported!");
      return false;
    }
    const std::string originAddress = session.origin().getAddress();
    std::string sessionAddress;
    if (session.isConnection() && session.connection().getAddressType() == sipstack::SdpContents::IP6) {
      EP_TRACE(Tools::TraceError, kName, "() Until now IPv6 address not supported!");
      return false;
    }
    if (session.isConnection()) sessionAddress = session.connection().getAddress();
    else EP_TRACE(Tools::TraceError, kName, "() SDP: No session c= address!");
    // A session without a c= line falls back to the address in o=. Each medium may still replace
    // this with its own c= address.
    const std::string fallback = sessionAddress.empty() ? originAddress : sessionAddress;

    hold = 0;
    // The zero address is looked for in the session c= line, the place where CreateSDPContent puts
    // it. Code 2 stands unless an audio medium adds a direction below.
    const bool zero = session.isConnection() && sessionAddress == "0.0.0.0";
    if (zero) hold = 2;
    if (session.media().empty()) {
      EP_TRACE(Tools::TraceError, kName, "() No media information (m=) found in SDP content!");
      return false;
    }
    const bool convert = codecConversion == 1;
    for (const Medium& medium : session.media()) {
      std::string address = fallback;
      const auto& connections = medium.getMediumConnections();
      if (!connections.empty()) {
        if (connections.size() > 1)
          EP_TRACE(Tools::TraceError, kName, "() SDP: Number of 'c=' within 'm=' greater one, taking the first!");
        if (connections.front().getAddressType() == sipstack::SdpContents::IP6) {
          EP_TRACE(Tools::TraceError, kName, "() SDP: session 'c=': Until now IPv6 address not supported!");
          // Unlike IPv6 at session level, which refuses the body, an IPv6 address here costs only
          // this medium.
          continue;
        }
        address = connections.front().getAddress();
      }
      Tools::SInAddr in;
      in.FromString(address, true);
      if (medium.port() > 65535) {
        // A port that does not fit 16 bits would alias another one.
        EP_TRACE(Tools::TraceError, kName, "() SDP: invalid port " << medium.port() << " in 'm=' -> section ignored");
        continue;
      }
      const auto port = static_cast<unsigned short>(medium.port());
      const sipstack::Data name = medium.name().lowercase();
      if (name == "image" && (medium.protocol().lowercase() == "udptl" || medium.protocol().lowercase() == "tcp")) {
        bool found = false;
        // The fax format may stand anywhere among the formats of the line and in any case.
        for (const sipstack::Data& f : medium.getFormats()) found = found || f.lowercase() == "t38";
        if (!found) continue;
        const bool tcp = medium.protocol().lowercase() == "tcp";
        VkTCL::SMediaChannelInfo channel(Tools::SIpAddress(in, port), 0, VkTCL::CodecType::T38);
        // With mapping on, both transports are accepted and the parameters come from the
        // attributes. With it off, only udptl is taken and the channel keeps its default fax
        // parameters.
        if (t38ParameterMapping) {
          channel.t38.Transport = tcp ? 1 : 0;
          if (!GetSDPContentT38(medium, channel)) {
            EP_TRACE(Tools::TraceError, kName, "() Could not get T.38 media information out of SDP content!");
            continue;
          }
        } else if (tcp) {
          EP_TRACE(Tools::TraceError, kName, "() T.38 using TCP not supported!");
          continue;
        }
        EP_TRACE(Tools::TraceInfo, kName, "() Found SDP T.38 media info: " << ChannelText(channel));
        list.Add(channel);
        continue;
      }
      if (name != "audio") {
        EP_TRACE(Tools::TraceInfo, kName, "() Found SDP non audio media information '" << medium.name() << "' -> no mapping!");
        continue;
      }
      // Zero stands for no usable ptime. The last attribute decides: 30 followed by 500 ends as 0,
      // since 500 lies outside 10 to 240, and the codec default applies.
      uint32_t packetTime = 0;
      for (const sipstack::Data& v : medium.getValues("ptime")) {
        const int value = v.convertInt();
        if (value < 10 || value > 240) {
          EP_TRACE(Tools::TraceError, kName, "() SDP: a=ptime: " << v << " invalid, reset value to default");
          packetTime = 0;
        } else {
          packetTime = static_cast<uint32_t>(value);
        }
      }
      // Finds the payload number of telephone events, with -1 for none. "101 telephone-event/8000"
      // splits into 101 and the encoding, giving 101. With several matches the last one in 96 to
      // 127 wins.
      int dtmf = -1;
      for (const sipstack::Data& v : medium.getValues("rtpmap")) {
        std::istringstream pieces(v);
        std::string pt, encoding;
        if (!(pieces >> pt >> encoding)) continue;
        const sipstack::Data lower = sipstack::Data(encoding).lowercase();
        if (lower.find("telephone-event") == std::string::npos && lower.find("x-nse") == std::string::npos) continue;
        const int value = sipstack::Data(pt).convertInt();
        if (value >= 96 && value <= 127) dtmf = value;
      }
      // The later tests override the earlier ones, so inactive beats recvonly and recvonly beats
      // sendonly. With a zero session address, sendonly gives 7 instead of 4. There is one hold
      // value for the whole body, so a later audio medium with a direction replaces an earlier
      // one's. The direction is kept as the peer wrote it, without being mirrored for an answer.
      if (medium.exists("sendonly")) hold = zero ? 7 : 4;
      if (medium.exists("recvonly")) hold = zero ? 6 : 3;
      if (medium.exists("inactive")) hold = zero ? 8 : 5;
      for (const sipstack::Data& f : medium.getFormats()) {
        int pt = f.convertInt();
        if (convert && pt == 4) pt = 18;
        // The event payload is no codec; skipping it here keeps it out of the unsupported-codec
        // trace.
        if (dtmf != -1 && pt == dtmf) continue;
        VkTCL::CodecType codec;
        // Codecs are recognised by their static payload numbers alone, not by rtpmap names. A
        // known codec under a dynamic number such as 97 is skipped; the continue in the default
        // case moves on to the next format.
        switch (pt) {
          case 0: codec = VkTCL::CodecType::G711u; break;
          case 8: codec = VkTCL::CodecType::G711a; break;
          case 4: codec = VkTCL::CodecType::G7231; break;
          case 18: codec = VkTCL::CodecType::G729; break;
          default:
            EP_TRACE(Tools::TraceInfo, kName, "() Codec for payload type " << pt << " not supported.");
            continue;
        }
        // G.723 frames last 30 ms, so the peer's ptime is not used for it. Other codecs take the
        // valid ptime or else 20.
        const uint32_t ptime = codec == VkTCL::CodecType::G7231 ? 30 : (packetTime ? packetTime : 20);
        // RTCP is assumed on the port after RTP, so 4000 gives 4001. All formats of one m= line
        // share address, ports and event payload, which lets HasAudioIdentIpAndPort join them
        // again later.
        VkTCL::SMediaChannelInfo channel(Tools::SIpAddress(in, port), static_cast<uint16_t>(port + 1), codec, ptime,
                                         dtmf);
        // Port 0 marks a refused or disabled stream in SDP. The channel is built first so that the
        // trace can show it, and a direction on such a medium has already counted towards hold.
        if (port == 0) {
          EP_TRACE(Tools::TraceInfo, kName, "() Not using media channel info '" << ChannelText(channel) << "' because port is 0!");
          continue;
        }
        EP_TRACE(Tools::TraceInfo3, kName, "() Mapped SDP to media channel info " << ChannelText(channel));
        list.Add(channel);
      }
    }
    if (list.Empty()) {
      EP_TRACE(Tools::TraceError, kName, "() Media channel information list is empty!");
      return false;
    }
    return true;
  } catch (const sipstack::BaseException& e) {
    // A body the stack cannot read is refused like any other unusable one.
    EP_TRACE(Tools::TraceError, kName, "() Could not get SDP contents! " << e.what());
    return false;
  }
}

}  // namespace VkSIP
