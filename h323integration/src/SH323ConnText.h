// What the connection's sources share: the inner message of an H.245 PDU, trace texts (the control layer's codec names, one logical
// channel with its codec, frame size and addresses, one media description) and a counted reference.
#pragma once

#include "VkTCL/MediaInfo.h"
#include "asn/AsnChoice.h"
#include "asn/H225.h"
#include "asn/H245.h"
#include "h323/H323PDU.h"
#include "h323/H323Channel.h"
#include "velklib/String.h"

#include <sstream>
#include <string>

namespace SH323Text {

// The stack's codec type by name ("Undefined" outside the known ones).
inline const char* H323CodecName(int type) {
  static const char* const names[] = {"Undefined", "G711a", "G711u", "G723", "G729", "GSM_FullRate", "T38"};
  return type >= 0 && type < int(std::size(names)) ? names[type] : "Undefined";
}

inline std::string CodecText(int codec) {
  std::ostringstream out;
  VkTCL::WriteCodecType(out, codec);
  return out.str();
}

// "(0x<address>) No: <n>, Codec: <name>, Framesize: <ms>, Media[<a>], MediaCtrl[<a>]"
inline std::string ChannelText(const H323Channel& channel) {
  std::ostringstream out;
  out << "(0x" << static_cast<const void*>(&channel) << ") No: " << channel.GetNumber()
      << ", Codec: " << H323CodecName(channel.GetCodecType()) << ", Framesize: " << channel.GetFrameSize()
      << ", Media[" << channel.GetMediaAddress() << "], MediaCtrl[" << channel.GetMediaControlAddress() << "]";
  return out.str();
}

// One media channel info in the control layer's notation.
inline std::string InfoText(const VkTCL::SMediaChannelInfo& info) {
  std::wostringstream out;
  out << info;
  return Tools::ToNarrowString(out.str());
}

// The inner message's choice of a request, response, command or indication; null otherwise.
inline const SAsnChoice* InnerChoice(const H323ControlPDU& pdu) {
  if (pdu.GetTag() > H245_MultimediaSystemControlMessage::e_indication) return nullptr;
  return dynamic_cast<const SAsnChoice*>(pdu.GetObjectPtr());
}

inline unsigned InnerTag(const H323ControlPDU& pdu) {
  const SAsnChoice* inner = InnerChoice(pdu);
  return inner == nullptr ? SAsnChoice::NoIndex : inner->GetTag();
}

// The message inside a request, response, command or indication when it is of class T; null otherwise.
template <class T>
const T* Inner(const H323ControlPDU& pdu) {
  const SAsnChoice* inner = InnerChoice(pdu);
  return inner == nullptr ? nullptr : dynamic_cast<const T*>(inner->GetObjectPtr());
}
// The control layer's presentation (1 restricted, 2 not available) as the H.225.0 choice's alternative;
// anything else is presentationAllowed.
inline unsigned PresentationTag(int presentation) {
  return presentation == 1   ? H225_PresentationIndicator::e_presentationRestricted
         : presentation == 2 ? H225_PresentationIndicator::e_addressNotAvailable
                             : H225_PresentationIndicator::e_presentationAllowed;
}
// Screening 1 to 3 keep their number; anything else is userProvidedNotScreened.
inline unsigned ScreeningValue(int screening) { return screening >= 1 && screening <= 3 ? unsigned(screening) : 0; }

}  // namespace SH323Text
