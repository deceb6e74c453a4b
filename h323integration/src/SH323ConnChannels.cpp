// Our own (transmitting) logical channels towards the peer: fast or slow start when the stack selects
// channels, one channel for the control layer's first media description, or one per codec of the
// endpoint's table towards a trunk device, each remembered in the channel map.
#include "h323/H245NegLogicalChannel.h"
#include "h323/H323Capabilities.h"
#include "h323/H323Capability.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323Endpoint.h"
#include "VkTCL/Device.h"
#include "SH323ConnText.h"
#include "SH323ConnTrace.h"
#include "velklib/Ref.h"

using SH323Text::CodecText;
using SH323Text::InfoText;

// Turns a codec of the control layer into the matching entry of our local capability table. Null
// means either that the codec has no case here or that the table lacks the capability;
// OpenNewLogicCh refuses to open a channel in both cases.
H323Capability* SH323Connection::FindLocalCapability(int codec) const {
  const H323Capabilities& local = H323Connection::GetLocalCapabilities();
  switch (codec) {
    case VkTCL::CodecType::G711a:
      return local.FindCapability6(H323Capability::Audio, H245_AudioCapability::e_g711Alaw64k);
    case VkTCL::CodecType::G711u:
      return local.FindCapability6(H323Capability::Audio, H245_AudioCapability::e_g711Ulaw64k);
    case VkTCL::CodecType::G7231:
      return local.FindCapability6(H323Capability::Audio, H245_AudioCapability::e_g7231);
    case VkTCL::CodecType::G729:
      // Plain G.729 is preferred and Annex A is the fallback. MapCapToEntry goes the other way and
      // folds both into the one codec G729.
      if (H323Capability* g729 = local.FindCapability6(H323Capability::Audio, H245_AudioCapability::e_g729))
        return g729;
      return local.FindCapability6(H323Capability::Audio, H245_AudioCapability::e_g729AnnexA);
    case VkTCL::CodecType::GSMFullRate:
      return local.FindCapability6(H323Capability::Audio, H245_AudioCapability::e_gsmFullRate);
    case VkTCL::CodecType::T38:
      return local.FindCapability6(H323Capability::Data, H245_DataApplicationCapability_application::e_t38fax);
    default:
      return nullptr;
  }
}

// The reverse of FindLocalCapability: describes a capability as a map entry with codec and packet
// time. Its traces carry the name of OpenMultipleLogicChs, the method that calls it.
bool SH323Connection::MapCapToEntry(const H323Capability& capability, OLCMapEntry& entry) const {
  static const char* const kName = "SH323Conn::OpenMultipleLogicChs";
  // Resets the output first, so an unknown capability leaves a default entry and not the values of
  // an earlier call.
  entry = OLCMapEntry();
  const unsigned sub = capability.GetSubType();
  if (capability.GetMainType() == H323Capability::Audio) {
    switch (sub) {
      case H245_AudioCapability::e_g711Alaw64k:
        // The frame count is divided by 8 to get the packet time: 160 frames give 20, 240 give 30.
        // The division is an integer one, so a remainder is dropped.
        entry = {VkTCL::CodecType::G711a, capability.GetTxFrames() / 8, false};
        return true;
      case H245_AudioCapability::e_g711Ulaw64k:
        entry = {VkTCL::CodecType::G711u, capability.GetTxFrames() / 8, false};
        return true;
      case H245_AudioCapability::e_g7231:
        // The packet time is fixed here, whatever frame count the capability reports.
        entry = {VkTCL::CodecType::G7231, 30, false};
        return true;
      case H245_AudioCapability::e_g729:
      case H245_AudioCapability::e_g729AnnexA:
        entry = {VkTCL::CodecType::G729, capability.GetTxFrames() / 8, false};
        return true;
      case H245_AudioCapability::e_gsmFullRate:
        // Here the frame count is taken over undivided, unlike for G.711 and G.729.
        entry = {VkTCL::CodecType::GSMFullRate, capability.GetTxFrames(), false};
        return true;
      default:
        CONN_TRACE(Tools::TraceWarning, kName, " Cannot map unknown audio capability (" << sub << ")!");
        return false;
    }
  }
  // Anything that is not audio is treated as data from here on. This relies on
  // OpenMultipleLogicChs, which skips other main types before calling.
  if (sub == H245_DataApplicationCapability_application::e_t38fax) {
    entry = {VkTCL::CodecType::T38, 0, false};
    return true;
  }
  CONN_TRACE(Tools::TraceWarning, kName, " Cannot map unknown data capability (" << sub << ")!");
  return false;
}

// Decides whether the base class may select channels now. In state FastStartInitiate with fast
// start disabled at the endpoint, UsesFastStart becomes false and the base class is not called;
// with fast start kept, or in state FastStartDisabled, it is. The method's own argument is
// ignored: the base class gets the negated T.38 switch flag instead.
void SH323Connection::OnSelectLogChan(bool) {
  static const char* const kName = "SH323Connection::OnSelectLogChan";
  CONN_TRACE(Tools::TraceInfo3, kName, " SH323Connection::OnSelectLogicalChannels()");
  auto ref = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  SH323BaseCall* call = ref.Get();
  if (call == nullptr) {
    CONN_TRACE(Tools::TraceError, kName, " Base call pointer is zero!");
    return;
  }
  const FastStartStates state = GetFastStartState();
  CONN_TRACE(Tools::TraceInfo3, kName, " fastStartState = " << ToString(state) << ", fastStart = " << call->UsesFastStart);
  if (state == FastStartInitiate) {
    if (!endpoint.UseFastStart()) {
      call->UsesFastStart = false;
      CONN_TRACE(Tools::TraceInfo, kName, " Fast start disabled. Doing H.323 slow start!");
    } else if (m_bPreventT38FastStart) {
      // Clearing the flag does more than change the trace: the last condition of the method reads
      // it, so the base class is not asked to select channels.
      call->UsesFastStart = false;
      CONN_TRACE(Tools::TraceInfo, kName, " Preventing fast start for outgoing T.38 calls to H.323 terminals!");
    } else {
      CONN_TRACE(Tools::TraceInfo, kName, " Trying H.323 " << (call->UsesFastStart ? "fast" : "slow") << " start ...");
    }
  } else {
    CONN_TRACE(Tools::TraceInfo, kName, " Doing H.323 " << (call->UsesFastStart ? "fast" : "slow") << " start!");
  }
  // Slow start on an established call: the control layer's media handlers open our channels.
  if (state == FastStartDisabled || call->UsesFastStart) H323Connection::OnSelectLogChan(!IsDoingT38StreamSwitch);
}

// Opens either one channel per endpoint capability or a single channel for the first local media
// description. The first way needs the request and a trunk device with a non-zero entity id; any
// other device falls through to the single channel.
bool SH323Connection::OpenNewLogicCh(bool multipleOLCs) {
  static const char* const kName = "SH323Connection::OpenNewLogicCh";
  CONN_TRACE(Tools::TraceInfo3, kName, " Multiple OLCs: " << multipleOLCs);
  if (multipleOLCs) {
    auto ref = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
    if (!ref) {
      CONN_TRACE(Tools::TraceError, kName, " Invalid pointer to base call!");
      return false;
    }
    VkTCL::SDevice* device = ref->GetDevice();
    if (device == nullptr) {
      CONN_TRACE(Tools::TraceError, kName, " Device pointer is invalid!");
      return false;
    }
    // The request is used up here, whichever of the two ways is taken afterwards.
    m_bMultipleOLCsRequested = false;
    int entityType = VkTCL::EntityType::Unknown, entityId = 0;
    const bool hasEntity = device->GetEntity(entityType, entityId) == 0;
    const bool trunk = hasEntity && entityType == VkTCL::EntityType::Trunk;
    CONN_TRACE(Tools::TraceInfo3, kName, " Trunk device: " << (trunk ? "yes" : "no"));
    if (trunk && entityId != 0) {
      // Must be set before the call: OpenMultipleLogicChs returns true without opening anything
      // while this flag is false.
      m_bSendingMultipleOLCs = true;
      const bool opened = OpenMultipleLogicChs();
      if (!opened) CONN_TRACE(Tools::TraceError, kName, " Error opening multiple logical channels!");
      return opened;
    }
  }

  // The reference first below points into this local list, so the list has to live until the end
  // of the method.
  const VkTCL::SMediaChannelInfoList list = m_LocalMediaInfoList;
  if (list.Empty()) {
    CONN_TRACE(Tools::TraceError, kName, " Local media channel info list is empty!");
    return false;
  }
  const VkTCL::SMediaChannelInfo& first = list[0];
  if (list.Size() > 1)
    CONN_TRACE(Tools::TraceWarning, kName,
               " Found more than one local media channel info (" << list.Size()
                                                                 << "). Using first media info: " << InfoText(first));
  CONN_TRACE(Tools::TraceInfo, kName,
             " Local media channel info list: " << list << " Local capabilities (in preference order):"
                                                << H323Connection::GetLocalCapabilities());
  int codec = first.codec;
  // With conversion on, the channel is opened as G.723.1. Only the local variable changes; the
  // call side further down is still recorded with the G.729 of the media description.
  if (codec == VkTCL::CodecType::G729 && IsConversionOn()) codec = VkTCL::CodecType::G7231;
  // The check relies on the order of the enumeration, with G711a lowest and T38 highest. A value
  // inside the range that FindLocalCapability has no case for is caught by the null check after
  // it.
  if (codec < VkTCL::CodecType::G711a || codec > VkTCL::CodecType::T38) {
    CONN_TRACE(Tools::TraceError, kName,
               " Cannot map local media channel info codec '" << CodecText(codec) << "' to local H.323 capabilities!");
    return false;
  }
  H323Capability* capability = FindLocalCapability(codec);
  if (capability == nullptr) {
    CONN_TRACE(Tools::TraceError, kName,
               " Could not find capability '" << CodecText(codec) << "' in local H.323 capabilities list!");
    return false;
  }
  unsigned sessionID = 0;
  // H.245 reserves session 1 for audio and 3 for data; 2 belongs to video, which is not opened
  // here.
  if (capability->GetMainType() == H323Capability::Audio) sessionID = 1;
  else if (capability->GetMainType() == H323Capability::Data) sessionID = 3;
  else {
    CONN_TRACE(Tools::TraceError, kName, " Unsupported capability type: " << capability->GetMainType());
    return false;
  }
  H245NegLogicalChannels* channels = GetLogicalChannels();
  H323ChannelNumber number;
  if (channels == nullptr || !channels->Open(*capability, sessionID, number)) {
    CONN_TRACE(Tools::TraceError, kName, " Could not start new OpenLogicalChannel!");
    return false;
  }
  auto ref = Tools::SRef<SH323BaseCall>::Adopt(GetBaseCall(), VK_HERE);
  if (!ref) {
    CONN_TRACE(Tools::TraceError, kName, " Invalid pointer to base call!");
    return false;
  }
  // Our codec is noted on the A side for an incoming call and on the B side for an outgoing one.
  VkTCL::SMediaChannelInfo& side = ref->IsIncoming ? m_MediaChannelInfoA : m_MediaChannelInfoB;
  side.codec = first.codec;
  side.packetTime = first.packetTime;
  CONN_TRACE(Tools::TraceInfo, kName,
             (ref->IsIncoming ? " Codec A: " : " Codec B: ") << CodecText(first.codec)
                                                                 << ", framesize: " << first.packetTime);
  return true;
}

// Offers the whole endpoint table at once and enters each opened channel in m_OLCMap, from which
// CloseMultipleLogicChs later keeps one codec.
bool SH323Connection::OpenMultipleLogicChs() {
  static const char* const kName = "SH323Conn::OpenMultipleLogicChs";
  if (!m_bSendingMultipleOLCs) return true;
  const H323Capabilities& table = H323Connection::GetEndPoint().capabilities;
  CONN_TRACE(Tools::TraceInfo, kName, " Sending multiple OLCs for endpoint caps: " << table);
  H245NegLogicalChannels* channels = GetLogicalChannels();
  for (size_t i = 0; i < table.GetSize(); ++i) {
    const H323Capability& capability = table[i];
    unsigned sessionID = 0;
    if (capability.GetMainType() == H323Capability::Audio) sessionID = 1;
    else if (capability.GetMainType() == H323Capability::Data) sessionID = 3;
    else {
      CONN_TRACE(Tools::TraceInfo3, kName, " Unsupported capability type: " << capability.GetMainType());
      continue;
    }
    H323ChannelNumber number;
    // The null check sits inside the loop, so a missing channel list counts as a failure at the
    // first audio or data capability. A failure ends the loop, while channels opened earlier stay
    // open and mapped.
    if (channels == nullptr || !channels->Open(capability, sessionID, number)) {
      CONN_TRACE(Tools::TraceError, kName, " Could not start new OpenLogicalChannel!");
      return false;
    }
    OLCMapEntry entry;
    MapCapToEntry(capability, entry);
    // The number given by Open is the map's key; a number that is already mapped is refused and
    // ends the loop.
    if (!m_OLCMap.AddChannel(number, entry.codec, entry.framesize)) {
      CONN_TRACE(Tools::TraceError, kName, " Could not add channel with number '" << number << "' to OLC map!");
      return false;
    }
  }
  if (Tools::TraceTest(Tools::TraceInfo3, SH323TraceModule())) m_OLCMap.Print();
  return true;
}
