/*
 * Translates media capabilities to and from H.245 messages and turns a capability into the channel
 * and codec that carry it. The outer OnSendingPDU overloads of the audio and data classes select
 * the alternative in a Capability, DataType or ModeElement and pass the inner structure on to a
 * further overload; the OnReceivedPDU overloads go the other way and check the tag before they
 * cast. What a received message says is stored in the capability object itself, where CreateCodec
 * and the channels read it later. Audio packet sizes are held in samples or frames and converted
 * to the units of the message in the codec classes. A false return means that the message does not
 * fit this capability or cannot express it.
 */
#include "h323/H323Capability.h"

#include "h323/H323Channel.h"
#include "h323/H323Codec.h"
#include "h323/H323Connection.h"
#include "h323/H323Module.h"
#include "h323/H323Transport.h"
#include "h323/RTP.h"

#include "asn/H245.h"

#include "velklib/Trace.h"

#include <sstream>

namespace {

// The value of a chosen alternative as T, null when nothing or something else is chosen.
template <class T>
T* ChosenAs(const SAsnChoice& choice) {
  return dynamic_cast<T*>(choice.GetObjectPtr());
}

// T and index have to be passed as a matching pair: the cast to a reference throws std::bad_cast
// when the alternative at that index is of another type. The tag is set first because GetObject
// returns the object of the current choice.
template <class T>
T& Select(SAsnChoice& choice, unsigned index) {
  choice.SetTag(index, AsnDefaultTagClass);
  return dynamic_cast<T&>(choice.GetObject());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// H323Capability

H323Capability::H323Capability() = default;

H323Capability::~H323Capability() = default;

// Orders by main type and then by subtype, and looks at nothing else. Two G.729 capabilities with
// different numbers or packet sizes therefore compare equal, while G.711 A-Law and u-Law differ
// because their subtypes do. An object that is no capability goes to the base class comparison.
int H323Capability::Compare(const Tools::SObject& other) const {
  const auto* cap = dynamic_cast<const H323Capability*>(&other);
  if (cap == nullptr) return Tools::SObject::Compare(other);
  const int a = GetMainType(), b = cap->GetMainType();
  if (a != b) return a < b ? -1 : 1;
  const unsigned x = GetSubType(), y = cap->GetSubType();
  if (x != y) return x < y ? -1 : 1;
  return 0;
}

void H323Capability::PrintOn(std::ostream& out) const { out << '<' << capabilityNumber << '>'; }

// The caller owns the result. Clone returns the general base type, so a copy that turns out not to
// be a capability is deleted here and null is returned instead of leaking it.
H323Capability* H323Capability::CloneCapability() const {
  Tools::SObject* copy = Clone();
  auto* cap = dynamic_cast<H323Capability*>(copy);
  if (cap == nullptr) delete copy;
  return cap;
}

const char* H323Capability::GetMainTypeName(int mainType) {
  switch (mainType) {
    case Audio: return "Audio";
    case Video: return "Video";
    case Data: return "Data";
    case UserInput: return "UserInput";
    case TelephonyEvent: return "TelephonyEvent";
    default: return "Unknown";
  }
}

// A tag that is not listed leaves the direction as it was. That applies to the telephone event
// capability, whose class sets the direction itself.
void H323Capability::SetDirectionFromPDU(const H245_Capability& pdu) {
  switch (pdu.GetTag()) {
    case H245_Capability::e_receiveVideoCapability:
    case H245_Capability::e_receiveAudioCapability:
    case H245_Capability::e_receiveDataApplicationCapability:
    case H245_Capability::e_h233EncryptionReceiveCapability:
    case H245_Capability::e_receiveUserInputCapability:
      capabilityDirection = Receive;
      break;
    case H245_Capability::e_transmitVideoCapability:
    case H245_Capability::e_transmitAudioCapability:
    case H245_Capability::e_transmitDataApplicationCapability:
    case H245_Capability::e_h233EncryptionTransmitCapability:
    case H245_Capability::e_transmitUserInputCapability:
      capabilityDirection = Transmit;
      break;
    case H245_Capability::e_receiveAndTransmitVideoCapability:
    case H245_Capability::e_receiveAndTransmitAudioCapability:
    case H245_Capability::e_receiveAndTransmitDataApplicationCapability:
    case H245_Capability::e_receiveAndTransmitUserInputCapability:
      capabilityDirection = ReceiveAndTransmit;
      break;
    case H245_Capability::e_conferenceCapability:
    case H245_Capability::e_h235SecurityCapability:
    case H245_Capability::e_maxPendingReplacementFor:
      capabilityDirection = NoDirection;
      break;
    default:
      break;
  }
}

// UseSession hands out a session that the new channel later gives back through ReleaseSession in
// its destructor, so a return added between the two would keep the session in use. Null is
// returned when the connection has no session to offer; otherwise the caller owns the channel.
H323Channel* H323RealTimeCapability::CreateChannel(H323Connection& connection, int direction, unsigned sessionID,
                                                   const H245_H2250LogicalChannelParameters* params) const {
  // The session is found or made for the peer's media control address when there is one, else for
  // our own address (the H.245 transport's, or the signalling transport's before there is one).
  RTP_UDP* session = nullptr;
  if (params != nullptr && params->HasOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel)) {
    session = connection.UseSession(sessionID, params->mediaControlChannel);
  } else {
    H245_TransportAddress address(0, 0);
    auto* transport = dynamic_cast<H323TransportIP*>(connection.GetControlChannel());
    if (transport == nullptr) transport = connection.GetSignalChannel();
    if (transport != nullptr)
      transport->SetUpH245Address(address, 0);
    else
      H323SetH245Address(address, Tools::SInAddr(0, 0, 0, 0), 0);
    session = connection.UseSession(sessionID, address);
  }
  if (session == nullptr) {
    VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323RealTimeCapability::CreateChannel",
             "() No RTP session for session " << sessionID << ", direction " << direction << " -> no channel");
    return nullptr;
  }
  return new H323_RTPChannel(connection, *this, static_cast<H323Channel::Directions>(direction), *session);
}

// ---------------------------------------------------------------------------------------------
// Audio

H323AudioCapability::H323AudioCapability(unsigned rxPacketSize, unsigned txPacketSize)
    : rxFramesInPacket(rxPacketSize), txFramesInPacket(txPacketSize), frameSize(txPacketSize) {}

// A capability announces what this side can receive, so it carries rxFramesInPacket. The DataType
// overload below describes a stream and carries txFramesInPacket; swapping the two would announce
// the wrong packet size whenever they differ.
bool H323AudioCapability::OnSendingPDU(H245_Capability& pdu) const {
  return OnSendingPDU(Select<H245_AudioCapability>(pdu, H245_Capability::e_receiveAudioCapability), rxFramesInPacket);
}

bool H323AudioCapability::OnSendingPDU(H245_DataType& pdu) const {
  return OnSendingPDU(Select<H245_AudioCapability>(pdu, H245_DataType::e_audioData), txFramesInPacket);
}

bool H323AudioCapability::OnSendingPDU(H245_ModeElement& pdu) const {
  return OnSendingPDU(Select<H245_AudioMode>(pdu.type, H245_ModeElementType::e_audioMode));
}

// Capability subtypes and audio modes number the same codecs differently from 8 to 11 and alike
// elsewhere. Subtype 10, which the G.729 class uses, gives mode 9, and subtype 8 gives mode 11.
// The table has 22 entries, so subtype 22 and above give -1.
int H323AudioCapability::AudioModeOfSubType(unsigned subType) {
  static const int table[] = {0, 1, 2, 3, 4, 5, 6, 7, 11, 8, 9, 10, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  return subType < sizeof(table) / sizeof(table[0]) ? table[subType] : -1;
}

// Turns back the four modes whose numbers differ from their subtypes. Other values pass through
// unchanged and without a range check, so the result is a valid subtype only for a valid mode.
int H323AudioCapability::SubTypeOfAudioMode(unsigned audioMode) {
  switch (audioMode) {
    case H245_AudioMode::e_g7231: return H245_AudioCapability::e_g7231;
    case H245_AudioMode::e_g728: return H245_AudioCapability::e_g728;
    case H245_AudioMode::e_g729: return H245_AudioCapability::e_g729;
    case H245_AudioMode::e_g729AnnexA: return H245_AudioCapability::e_g729AnnexA;
    default: return int(audioMode);
  }
}

// A mode element names only the kind of codec; packet sizes are not sent in it. A subtype without
// a mode is refused before the PDU is touched.
bool H323AudioCapability::OnSendingPDU(H245_AudioMode& pdu) const {
  const int mode = AudioModeOfSubType(GetSubType());
  if (mode < 0) return false;
  pdu.SetTag(unsigned(mode), AsnDefaultTagClass);
  // g7231 is itself a choice: a mode element must name one of its rates to be encodable.
  if (auto* g7231 = ChosenAs<H245_AudioMode_g7231>(pdu))
    g7231->SetTag(H245_AudioMode_g7231::e_noSilenceSuppressionHighRate, AsnDefaultTagClass);
  return true;
}

// The peer states how much it can receive, which limits what this side may send, so
// txFramesInPacket can only shrink here. For G.711 with 160 samples, a peer value of 10 gives 10 *
// 8 = 80 and lowers the size to 80, while a value of 30 gives 240 and leaves 160 in place.
bool H323AudioCapability::OnReceivedPDU(const H245_Capability& pdu) {
  SetDirectionFromPDU(pdu);
  if (pdu.GetTag() != H245_Capability::e_receiveAudioCapability &&
      pdu.GetTag() != H245_Capability::e_receiveAndTransmitAudioCapability)
    return false;
  const auto* audio = ChosenAs<H245_AudioCapability>(pdu);
  if (audio == nullptr) return false;
  unsigned packetSize = txFramesInPacket;
  if (!OnReceivedPDU(*audio, packetSize)) return false;
  if (packetSize < txFramesInPacket) txFramesInPacket = packetSize;
  return true;
}

// A DataType tells what the peer is going to send, so its packet size replaces rxFramesInPacket
// directly, whether larger or smaller. The codec classes here write the size only after accepting
// the PDU, so a refused one leaves the old value.
bool H323AudioCapability::OnReceivedPDU(const H245_DataType& pdu) {
  if (pdu.GetTag() != H245_DataType::e_audioData) return false;
  const auto* audio = ChosenAs<H245_AudioCapability>(pdu);
  return audio != nullptr && OnReceivedPDU(*audio, rxFramesInPacket);
}

// ---------------------------------------------------------------------------------------------
// G.711

H323_G711Capability::H323_G711Capability(int law, int rate, unsigned rxPacketTime, unsigned txPacketTime)
    : H323AudioCapability(rxPacketTime * 8, txPacketTime * 8), law(law), rate(rate) {}

void H323_G711Capability::PrintOn(std::ostream& out) const {
  out << "G.711 " << (law == ALaw ? "A-Law " : "u-Law ") << (rate == At64k ? "64k " : "56k ");
  H323Capability::PrintOn(out);
}

Tools::SObject* H323_G711Capability::Clone() const { return new H323_G711Capability(law, rate, 20, 20); }

// The index relies on law and rate each being 0 or 1. The results 1 to 4 stand for A-Law 64k,
// A-Law 56k, u-Law 64k and u-Law 56k, the same order in which OnReceivedPDU reads the tag: u-Law
// at 56k gives 1 + 2 * 1 = 3 and so subtype 4. A combination outside the table gives 0.
unsigned H323_G711Capability::GetSubType() const {
  static const unsigned table[] = {1, 2, 3, 4};
  const int index = rate + 2 * law;
  return index >= 0 && index < 4 ? table[index] : 0;
}

H323Codec* H323_G711Capability::CreateCodec(int direction) const {
  // A decoder takes the receive frames, an encoder the transmit frames, both in samples.
  const unsigned samples = direction == H323Codec::Decoder ? rxFramesInPacket : txFramesInPacket;
  // The second codec argument is a flag for 56k, not the rate itself.
  if (law == ALaw) return new H323_ALawCodec(direction, rate == At56k, samples);
  return new H323_muLawCodec(direction, rate == At56k, samples);
}

// The message counts milliseconds and the capability counts samples, 8 to the millisecond: 160
// samples are sent as 20. The division drops a remainder, so sizes should be multiples of 8.
bool H323_G711Capability::OnSendingPDU(H245_AudioCapability& pdu, unsigned packetSize) const {
  Select<SAsnInteger>(pdu, GetSubType()).SetValue(packetSize / 8);
  return true;
}

// One object accepts all four G.711 variants and takes on the law and rate it receives. An A-Law
// object given tag 3 becomes u-Law 64k, and its GetSubType and Compare results change with it.
bool H323_G711Capability::OnReceivedPDU(const H245_AudioCapability& pdu, unsigned& packetSize) {
  const unsigned tag = pdu.GetTag();
  const auto* value = ChosenAs<SAsnInteger>(pdu);
  if (tag < 1 || tag > 4 || value == nullptr) return false;
  packetSize = value->GetValue() * 8;
  law = tag <= 2 ? ALaw : muLaw;
  rate = (tag == 1 || tag == 3) ? At64k : At56k;
  return true;
}

// ---------------------------------------------------------------------------------------------
// G.723.1

H323_G7231Capability::H323_G7231Capability() : H323AudioCapability(1, 1) { frameSize = 24; }

void H323_G7231Capability::PrintOn(std::ostream& out) const {
  out << "G.723.1 ";
  H323Capability::PrintOn(out);
}

H323Codec* H323_G7231Capability::CreateCodec(int direction) const { return new H323_G7231Codec(direction); }

// The packet size argument is ignored because this class sends one frame to a packet: its sizes
// count frames and are constructed as 1, unlike the sample counts of G.711 and G.729.
bool H323_G7231Capability::OnSendingPDU(H245_AudioCapability& pdu, unsigned) const {
  auto& g7231 = Select<H245_AudioCapability_g7231>(pdu, H245_AudioCapability::e_g7231);
  g7231.maxAl_sduAudioFrames.SetValue(1);
  g7231.silenceSuppression = false;
  return true;
}

// The value is already a number of frames, so no factor is applied. A peer that allows 4 frames
// does not raise the transmit size, since the caller in the base class keeps the smaller value, 1.
bool H323_G7231Capability::OnReceivedPDU(const H245_AudioCapability& pdu, unsigned& packetSize) {
  const auto* g7231 =
      pdu.GetTag() == H245_AudioCapability::e_g7231 ? ChosenAs<H245_AudioCapability_g7231>(pdu) : nullptr;
  if (g7231 == nullptr) return false;
  packetSize = g7231->maxAl_sduAudioFrames.GetValue();
  return true;
}

// ---------------------------------------------------------------------------------------------
// G.729 and G.729 Annex A

namespace {

// G.729 frames last 10 ms, which is 80 samples at 8 kHz, and the message counts frames: the
// default of 160 samples goes out as 2.
bool SendG729(H245_AudioCapability& pdu, unsigned tag, unsigned packetSize) {
  Select<SAsnInteger>(pdu, tag).SetValue(packetSize / 80);
  return true;
}

// The tag has to match exactly, which keeps G.729 and its Annex A apart although both carry a
// plain integer. On refusal packetSize keeps the caller's value; on success 2 frames become 160
// samples.
bool ReceiveG729(const H245_AudioCapability& pdu, unsigned tag, unsigned& packetSize) {
  const auto* value = pdu.GetTag() == tag ? ChosenAs<SAsnInteger>(pdu) : nullptr;
  if (value == nullptr) return false;
  packetSize = value->GetValue() * 80;
  return true;
}

}  // namespace

H323_G729Capability::H323_G729Capability() : H323AudioCapability(160, 160) {}

void H323_G729Capability::PrintOn(std::ostream& out) const {
  out << "G.729 ";
  H323Capability::PrintOn(out);
}

H323Codec* H323_G729Capability::CreateCodec(int direction) const { return new H323_G729Codec(direction); }

bool H323_G729Capability::OnSendingPDU(H245_AudioCapability& pdu, unsigned packetSize) const {
  return SendG729(pdu, 10, packetSize);
}

// The tag given here must stay the same as the one in OnSendingPDU, or this class would refuse the
// messages it produces itself.
bool H323_G729Capability::OnReceivedPDU(const H245_AudioCapability& pdu, unsigned& packetSize) {
  return ReceiveG729(pdu, 10, packetSize);
}

H323_G729ACapability::H323_G729ACapability() : H323AudioCapability(160, 160) {}

void H323_G729ACapability::PrintOn(std::ostream& out) const {
  out << "G.729A ";
  H323Capability::PrintOn(out);
}

// Annex A uses the same bitstream as G.729, so one codec class serves both; the two capabilities
// differ in the tag they negotiate and in their printed name.
H323Codec* H323_G729ACapability::CreateCodec(int direction) const { return new H323_G729Codec(direction); }

bool H323_G729ACapability::OnSendingPDU(H245_AudioCapability& pdu, unsigned packetSize) const {
  return SendG729(pdu, 11, packetSize);
}

bool H323_G729ACapability::OnReceivedPDU(const H245_AudioCapability& pdu, unsigned& packetSize) {
  return ReceiveG729(pdu, 11, packetSize);
}

// ---------------------------------------------------------------------------------------------
// Data

H323DataCapability::H323DataCapability(unsigned maxBitRate) : maxBitRate(maxBitRate) {}

// Null is an ordinary answer for data: H323Channel::Open then succeeds without reserving
// bandwidth, and code that asks a channel for its codec has to expect null.
H323Codec* H323DataCapability::CreateCodec(int) const { return nullptr; }

// The bit rate common to data capabilities is filled in here, and the inner overload then adds
// what is particular to the application. It runs last and its result decides, so it already sees
// the bit rate in place.
bool H323DataCapability::OnSendingPDU(H245_Capability& pdu) const {
  VK_TRACE(Tools::TraceInfo3, H323TraceCodec(), this, 0, "H323DataCapability::OnSendingPDU", "(Capability)");
  auto& data =
      Select<H245_DataApplicationCapability>(pdu, H245_Capability::e_receiveAndTransmitDataApplicationCapability);
  data.maxBitRate.SetValue(maxBitRate);
  return OnSendingPDU(data);
}

bool H323DataCapability::OnSendingPDU(H245_DataType& pdu) const {
  VK_TRACE(Tools::TraceInfo3, H323TraceCodec(), this, 0, "H323DataCapability::OnSendingPDU", "(DataType)");
  auto& data = Select<H245_DataApplicationCapability>(pdu, H245_DataType::e_data);
  data.maxBitRate.SetValue(maxBitRate);
  return OnSendingPDU(data);
}

bool H323DataCapability::OnSendingPDU(H245_ModeElement& pdu) const {
  VK_TRACE(Tools::TraceInfo3, H323TraceCodec(), this, 0, "H323DataCapability::OnSendingPDU", "(ModeElement)");
  auto& mode = Select<H245_DataMode>(pdu.type, H245_ModeElementType::e_dataMode);
  mode.bitRate.SetValue(maxBitRate);
  return OnSendingPDU(mode);
}

// Unlike the audio packet size, the bit rate is taken over as received, even when it is higher
// than the current one. It is stored before the inner overload runs, so that code can already read
// the new value.
bool H323DataCapability::OnReceivedPDU(const H245_Capability& pdu) {
  VK_TRACE(Tools::TraceInfo3, H323TraceCodec(), this, 0, "H323DataCapability::OnReceivedPDU", "(Capability)");
  SetDirectionFromPDU(pdu);
  if (pdu.GetTag() != H245_Capability::e_receiveDataApplicationCapability &&
      pdu.GetTag() != H245_Capability::e_receiveAndTransmitDataApplicationCapability)
    return false;
  const auto* data = ChosenAs<H245_DataApplicationCapability>(pdu);
  if (data == nullptr) return false;
  maxBitRate = data->maxBitRate.GetValue();
  return OnReceivedPDU(*data);
}

// Checks and stores like the Capability overload, but leaves the direction alone because a
// DataType does not state one.
bool H323DataCapability::OnReceivedPDU(const H245_DataType& pdu) {
  VK_TRACE(Tools::TraceInfo3, H323TraceCodec(), this, 0, "H323DataCapability::OnReceivedPDU", "(DataType)");
  if (pdu.GetTag() != H245_DataType::e_data) return false;
  const auto* data = ChosenAs<H245_DataApplicationCapability>(pdu);
  if (data == nullptr) return false;
  maxBitRate = data->maxBitRate.GetValue();
  return OnReceivedPDU(*data);
}

// ---------------------------------------------------------------------------------------------
// User input

H323_UserInputCapability::H323_UserInputCapability(unsigned subType) : subType(subType) {}

// The names cover subtypes 1 to 5, hence the shift by one: subtype 4 prints "dtmf". A received
// subtype is stored without a range check, so other numbers can occur and are printed as such.
void H323_UserInputCapability::PrintOn(std::ostream& out) const {
  static const char* const names[] = {"basicString", "iA5String", "generalString", "dtmf", "hookflash"};
  if (subType >= 1 && subType <= 5)
    out << "UserInput " << names[subType - 1] << ' ';
  else
    out << "UserInput SubType(" << subType << ") ";
  H323Capability::PrintOn(out);
}

// User input travels in H.245 control messages rather than on a logical channel, so there is
// nothing to open. The same holds for the codec, mode element and data type functions below, which
// log the request and refuse it.
H323Channel* H323_UserInputCapability::CreateChannel(H323Connection&, int, unsigned,
                                                     const H245_H2250LogicalChannelParameters*) const {
  VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323_UserInputCapability::CreateChannel",
           "() Cannot create UserInputCapability channel");
  return nullptr;
}

H323Codec* H323_UserInputCapability::CreateCodec(int) const {
  VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323_UserInputCapability::CreateCodec",
           "() Cannot create UserInputCapability codec");
  return nullptr;
}

bool H323_UserInputCapability::OnSendingPDU(H245_ModeElement&) const {
  VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323_UserInputCapability::OnSendingPDU",
           "() Cannot have UserInputCapability in ModeElement");
  return false;
}

bool H323_UserInputCapability::OnSendingPDU(H245_DataType&) const {
  VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323_UserInputCapability::OnSendingPDU",
           "() Cannot have UserInputCapability in DataType");
  return false;
}

// Two choices are nested: the first tag selects user input within the capability, and the second,
// the subtype, selects its form.
bool H323_UserInputCapability::OnSendingPDU(H245_Capability& pdu) const {
  Select<H245_UserInputCapability>(pdu, H245_Capability::e_receiveUserInputCapability)
      .SetTag(subType, AsnDefaultTagClass);
  return true;
}

bool H323_UserInputCapability::OnReceivedPDU(const H245_DataType&) {
  VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323_UserInputCapability::OnReceivedPDU",
           "() Cannot have UserInputCapability in DataType");
  return false;
}

// Only the receive alternative is accepted, and the subtype becomes whatever form the peer named.
// The direction stays as it was.
bool H323_UserInputCapability::OnReceivedPDU(const H245_Capability& pdu) {
  if (pdu.GetTag() != H245_Capability::e_receiveUserInputCapability) return false;
  const auto* input = ChosenAs<H245_UserInputCapability>(pdu);
  if (input == nullptr) return false;
  subType = input->GetTag();
  return true;
}

// ---------------------------------------------------------------------------------------------
// RTP telephone events

H323_TelephonyEventCapability::H323_TelephonyEventCapability(unsigned payloadType, const std::string& events)
    : payloadType(payloadType), events(events) {
  // Set in the body because the member belongs to a base class, which an initializer list cannot
  // reach.
  capabilityDirection = Receive;
}

void H323_TelephonyEventCapability::PrintOn(std::ostream& out) const {
  out << "TelephonyEvent pt=" << payloadType << " events=" << events << ' ';
  H323Capability::PrintOn(out);
}

// Reads a comma separated list of numbers and ranges. With "0-11,16", event 11 lies within the
// first item and event 16 matches the second, which counts as the range 16 to 16; event 12 matches
// neither. Items that do not parse, such as "5-" or "x", are skipped without spoiling the rest,
// and a reversed range such as "9-3" matches nothing.
bool H323_TelephonyEventCapability::HasEvent(unsigned event) const {
  std::istringstream list(events);
  for (std::string item; std::getline(list, item, ',');) {
    unsigned first = 0, last = 0;
    char dash = 0;
    std::istringstream range(item);
    if (!(range >> first)) continue;
    if (range >> dash) {
      if (dash != '-' || !(range >> last)) continue;
    } else {
      last = first;
    }
    if (event >= first && event <= last) return true;
  }
  return false;
}

// Events share the RTP session of the audio channel: H323_RTPChannel::SendTelephoneEvent queues
// them and the audio transmitter sends them between its frames.
H323Channel* H323_TelephonyEventCapability::CreateChannel(H323Connection&, int, unsigned,
                                                          const H245_H2250LogicalChannelParameters*) const {
  VK_TRACE(Tools::TraceError, H323TraceCodec(), this, 0, "H323_TelephonyEventCapability::CreateChannel",
           "() Telephone events open no channel of their own");
  return nullptr;
}

H323Codec* H323_TelephonyEventCapability::CreateCodec(int) const { return nullptr; }

bool H323_TelephonyEventCapability::OnSendingPDU(H245_ModeElement&) const { return false; }

bool H323_TelephonyEventCapability::OnSendingPDU(H245_DataType&) const { return false; }

bool H323_TelephonyEventCapability::OnSendingPDU(H245_Capability& pdu) const {
  auto& event =
      Select<H245_AudioTelephonyEventCapability>(pdu, H245_Capability::e_receiveRTPAudioTelephonyEventCapability);
  event.dynamicRTPPayloadType.SetValue(payloadType);
  event.audioTelephoneEvent.SetString(events);
  return true;
}

bool H323_TelephonyEventCapability::OnReceivedPDU(const H245_DataType&) { return false; }

// The received values are first put into a temporary capability, so that HasEvent can examine the
// list. They are accepted only with a dynamic payload type, 96 to 127, and at least one of the
// keys 0 to 15: type 101 with "0-15" passes, type 101 with "32-36" does not. The members are
// assigned after these checks, so a refused message leaves the earlier agreement intact.
bool H323_TelephonyEventCapability::OnReceivedPDU(const H245_Capability& pdu) {
  if (pdu.GetTag() != H245_Capability::e_receiveRTPAudioTelephonyEventCapability) return false;
  const auto* event = ChosenAs<H245_AudioTelephonyEventCapability>(pdu);
  if (event == nullptr) return false;
  const unsigned type = unsigned(event->dynamicRTPPayloadType.GetValue());
  const std::string list = event->audioTelephoneEvent.GetValue();
  H323_TelephonyEventCapability received(type, list);
  bool keys = false;
  for (unsigned key = 0; key <= 15 && !keys; ++key) keys = received.HasEvent(key);
  if (type < 96 || type > 127 || !keys) {
    VK_TRACE(Tools::TraceWarning, H323TraceCodec(), this, 0, "H323_TelephonyEventCapability::OnReceivedPDU",
             "() Ignoring telephone events on payload type " << type << " with events \"" << list << "\"");
    return false;
  }
  payloadType = type;
  events = list;
  capabilityDirection = Receive;
  return true;
}
