#include "h323/Q931.h"


#include "h323/H323Module.h"
#include "velklib/Lock.h"
#include "velklib/String.h"
#include "velklib/Trace.h"
#include "velklib/TraceUtil.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <map>
#include <utility>

namespace {

// Bearer capability of every call: speech, circuit mode 64 kbit/s, layer 1 G.711 mu-law.
const unsigned char BearerCapability[] = {0x80, 0x90, 0xA2};

std::string Format(const char* format, unsigned value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Format2(const char* format, unsigned a, unsigned b) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

const char* Lookup(const std::map<unsigned, const char*>& table, unsigned key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace

Q931::Q931() = default;

Q931::Q931(const Q931& other)
    : callReference(other.callReference),
      fromDestination(other.fromDestination),
      protocolDiscriminator(other.protocolDiscriminator),
      messageType(other.messageType),
      sharedContents(true),
      elements(other.elements) {}

Q931& Q931::operator=(const Q931& other) {
  if (this == &other) return *this;
  callReference = other.callReference;
  fromDestination = other.fromDestination;
  protocolDiscriminator = other.protocolDiscriminator;
  messageType = other.messageType;
  RemoveAll();
  elements = other.elements;
  sharedContents = true;
  return *this;
}

Q931::~Q931() = default;

void Q931::SetCallReference(unsigned ref, bool fromDest) {
  callReference = ref & 0x7FFF;
  fromDestination = fromDest;
}

void Q931::BuildHeader(unsigned callRef, bool fromDest, unsigned type) {
  SetCallReference(callRef, fromDest);
  messageType = type;
  RemoveAll();
}

void Q931::BuildSetup(unsigned callRef, const std::string& display, bool sendingComplete) {
  BuildHeader(callRef, false, SetupMsg);
  if (!display.empty()) SetDisplayName(display);
  SetIE(BearerCapabilityIE, BearerCapability, sizeof BearerCapability);
  if (sendingComplete) SetIE(SendingCompleteIE, nullptr, 0);
}

void Q931::BuildCallProceeding(unsigned callRef) { BuildHeader(callRef, true, CallProceedingMsg); }

void Q931::BuildAlerting(unsigned callRef, const ProgressIndicator& progress) {
  BuildHeader(callRef, true, AlertingMsg);
  SetProgressIndicator(progress);
}

void Q931::BuildConnect(unsigned callRef, const std::string& display) {
  BuildHeader(callRef, true, ConnectMsg);
  if (!display.empty()) SetDisplayName(display);
  SetIE(BearerCapabilityIE, BearerCapability, sizeof BearerCapability);
}

void Q931::BuildSetupAcknowledge(unsigned callRef) { BuildHeader(callRef, true, SetupAckMsg); }

void Q931::BuildProgress(unsigned callRef, bool fromDest, const ProgressIndicator& progress, unsigned cause) {
  BuildHeader(callRef, fromDest, ProgressMsg);
  SetIE(BearerCapabilityIE, BearerCapability, sizeof BearerCapability);
  SetProgressIndicator(progress);
  SetCause(cause);
}

void Q931::BuildNotify(unsigned callRef, bool fromDest, unsigned notification) {
  BuildHeader(callRef, fromDest, NotifyMsg);
  SetNotificationIndicator(notification);
}

void Q931::BuildInformation(unsigned callRef, bool fromDest) { BuildHeader(callRef, fromDest, InformationMsg); }

void Q931::BuildFacility(unsigned callRef, bool fromDest) { BuildHeader(callRef, fromDest, FacilityMsg); }

void Q931::BuildStatus(unsigned callRef, bool fromDest) {
  BuildHeader(callRef, fromDest, StatusMsg);
  const unsigned char nullState = 0x00;
  SetIE(CallStateIE, &nullState, 1);
  // Location user, cause 30 "Response to STATUS ENQUIRY".
  const unsigned char cause[] = {0x80, 0x9E};
  SetIE(CauseIE, cause, sizeof cause);
}

void Q931::BuildReleaseComplete(unsigned callRef, bool fromDest, unsigned cause) {
  BuildHeader(callRef, fromDest, ReleaseCompleteMsg);
  SetCause(cause);
}

// --- Elements -------------------------------------------------------------------------------------------

void Q931::RemoveAll() {
  elements.clear();
  sharedContents = false;
}

bool Q931::HasIE(unsigned code) const { return elements.count(code & 0xFF) != 0; }

const std::vector<unsigned char>* Q931::Find(unsigned code) const {
  auto it = elements.find(code & 0xFF);
  return it == elements.end() ? nullptr : it->second.get();
}

Tools::SByteArray Q931::GetIE(unsigned code) const {
  const auto* contents = Find(code);
  Tools::SByteArray bytes(contents ? int(contents->size()) : 0);
  if (contents && !contents->empty()) std::copy(contents->begin(), contents->end(), bytes.GetPointer());
  return bytes;
}

void Q931::Insert(unsigned code, const unsigned char* bytes, size_t length) {
  code &= 0xFF;
  if (elements.count(code)) return;
  if (code >= 0x80) length = 0;  // single-octet element
  const size_t limit = code == UserUserIE ? MaxUserUserLength : MaxIELength;
  if (length > limit) length = limit;
  elements.emplace(code, std::make_shared<const std::vector<unsigned char>>(bytes, bytes + length));
}

void Q931::SetIE(unsigned code, const Tools::SByteArray& bytes) {
  Insert(code, bytes.GetPointer(), size_t(bytes.GetSize()));
}

void Q931::SetIE(unsigned code, const unsigned char* bytes, size_t length) {
  Insert(code, bytes, bytes ? length : 0);
}

void Q931::RemoveIE(unsigned code) { elements.erase(code & 0xFF); }

void Q931::SetProgressIndicator(const ProgressIndicator& progress) {
  if (!progress.present) return;
  const unsigned char octets[] = {static_cast<unsigned char>(0x80 | (progress.location & 0x0F)),
                                  static_cast<unsigned char>(0x80 | (progress.description & 0x7F))};
  SetIE(ProgressIndicatorIE, octets, sizeof octets);
}

void Q931::SetNotificationIndicator(unsigned description) {
  const unsigned char octet = static_cast<unsigned char>(0x80 | description);
  SetIE(NotificationIndicatorIE, &octet, 1);
}

void Q931::SetDisplayName(const std::string& text) {
  SetIE(DisplayIE, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void Q931::SetCause(unsigned cause) {
  if (cause == 0) return;
  const unsigned char octets[] = {0x80, static_cast<unsigned char>(0x80 | cause)};
  SetIE(CauseIE, octets, sizeof octets);
}

void Q931::SetFacility(const Tools::SByteArray& bytes) { SetIE(FacilityIE, bytes); }

void Q931::SetCallingPartyNumber(const std::string& digits, unsigned plan, unsigned type, int presentation,
                                 int screening) {
  std::vector<unsigned char> octets;
  if (presentation == -1 || screening == -1) {
    octets.push_back(static_cast<unsigned char>(0x80 | (type << 4) | (plan & 0x0F)));
  } else {
    octets.push_back(static_cast<unsigned char>(((type << 4) & 0x7F) | (plan & 0x0F)));
    octets.push_back(static_cast<unsigned char>(0x80 | (unsigned(presentation) << 5) | (unsigned(screening) & 3)));
  }
  octets.insert(octets.end(), digits.begin(), digits.end());
  SetIE(CallingPartyNumberIE, octets.data(), octets.size());
}

void Q931::SetCalledPartyNumber(const std::string& digits, unsigned plan, unsigned type) {
  std::vector<unsigned char> octets;
  octets.push_back(static_cast<unsigned char>(0x80 | (type << 4) | (plan & 0x0F)));
  octets.insert(octets.end(), digits.begin(), digits.end());
  SetIE(CalledPartyNumberIE, octets.data(), octets.size());
}

void Q931::TraceReaderError(const char* name, const char* what) const {
  VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, name, "() " << what << " IE too short, ignored");
}

bool Q931::GetProgressIndicator(ProgressIndicator& progress) const {
  const auto* contents = Find(ProgressIndicatorIE);
  if (!contents || contents->size() != 2) {
    progress.present = false;
    return false;
  }
  progress.location = (*contents)[0] & 0x0F;
  progress.description = (*contents)[1] & 0x7F;
  progress.present = true;
  return true;
}

bool Q931::GetNotificationIndicator(unsigned& description) const {
  const auto* contents = Find(NotificationIndicatorIE);
  if (!contents || contents->size() != 1) return false;
  description = (*contents)[0] & 0x7F;
  return true;
}

uint16_t Q931::GetSignalInfo() const {
  const auto* contents = Find(SignalIE);
  if (!contents || contents->empty()) return 256;
  return (*contents)[0];
}

std::string Q931::GetDisplayName() const {
  const auto* contents = Find(DisplayIE);
  return contents ? std::string(contents->begin(), contents->end()) : std::string();
}

std::string Q931::GetKeypad() const {
  const auto* contents = Find(KeypadIE);
  return contents ? std::string(contents->begin(), contents->end()) : std::string();
}

bool Q931::GetCallingPartyNumber(std::string& digits, unsigned* plan, unsigned* type, unsigned* presentation,
                                 unsigned* screening, unsigned defaultPresentation,
                                 unsigned defaultScreening) const {
  digits.clear();
  const auto* contents = Find(CallingPartyNumberIE);
  if (!contents || contents->empty()) return false;
  const unsigned char first = (*contents)[0];
  size_t start = 1;
  unsigned pres = defaultPresentation;
  unsigned screen = defaultScreening;
  if (!(first & 0x80)) {
    if (contents->size() < 2) {
      TraceReaderError("Q931::GetCallingPartyNumber", "Calling-Party-Number lacks octet 3a,");
      return false;
    }
    pres = ((*contents)[1] >> 5) & 3;
    screen = (*contents)[1] & 3;
    start = 2;
  }
  if (plan) *plan = first & 0x0F;
  if (type) *type = (first >> 4) & 7;
  if (presentation) *presentation = pres;
  if (screening) *screening = screen;
  digits.assign(contents->begin() + std::ptrdiff_t(start), contents->end());
  return !digits.empty();
}

bool Q931::GetCalledPartyNumber(std::string& digits, unsigned* plan, unsigned* type) const {
  digits.clear();
  const auto* contents = Find(CalledPartyNumberIE);
  if (!contents || contents->empty()) return false;
  if (plan) *plan = (*contents)[0] & 0x0F;
  if (type) *type = ((*contents)[0] >> 4) & 7;
  if (contents->size() >= 2) digits.assign(contents->begin() + 1, contents->end());
  return !digits.empty();
}

bool Q931::GetCause(unsigned& cause) const {
  cause = 0;
  const auto* contents = Find(CauseIE);
  if (!contents || contents->empty()) return false;
  const size_t at = ((*contents)[0] & 0x80) ? 1 : 2;
  if (contents->size() <= at) {
    TraceReaderError("Q931::GetCause", at == 2 ? "Cause lacks octet 3a," : "Cause");
    return false;
  }
  cause = (*contents)[at] & 0x7F;
  return true;
}

bool Q931::GetFacility(Tools::SByteArray& bytes) const {
  if (!HasIE(FacilityIE)) return false;
  bytes = GetIE(FacilityIE);
  return true;
}

// --- Coding ---------------------------------------------------------------------------------------------

bool Q931::Encode(Tools::SByteArray& bytes) const {
  size_t size = 5;
  for (const auto& [code, contents] : elements) {
    if (code >= 0x80)
      size += 1;
    else if (code == UserUserIE)
      size += 4 + contents->size();
    else
      size += 2 + contents->size();
  }
  // Exactly the message: a longer buffer would send its stale tail.
  bytes.SetSize(int(size));
  unsigned char* out = bytes.GetPointer();
  out[0] = static_cast<unsigned char>(protocolDiscriminator);
  out[1] = 2;
  out[2] = static_cast<unsigned char>(((callReference >> 8) & 0x7F) | (fromDestination ? 0x80 : 0));
  out[3] = static_cast<unsigned char>(callReference & 0xFF);
  out[4] = static_cast<unsigned char>(messageType);
  size_t offset = 5;
  if (HasIE(SendingCompleteIE)) out[offset++] = SendingCompleteIE;
  for (unsigned code = 0; code < 256; ++code) {
    const auto* contents = Find(code);
    if (!contents || code == SendingCompleteIE) continue;
    if (code >= 0x80) {
      out[offset++] = static_cast<unsigned char>(code);
      continue;
    }
    out[offset++] = static_cast<unsigned char>(code);
    if (code == UserUserIE) {
      Tools::WriteUInt16BE(out + offset, static_cast<unsigned short>(contents->size() + 1));
      offset += 2;
      out[offset++] = 5;  // protocol discriminator: X.208 and X.209 coded user information
    } else {
      out[offset++] = static_cast<unsigned char>(contents->size() & 0xFF);
    }
    std::copy(contents->begin(), contents->end(), out + offset);
    offset += contents->size();
  }
  if (offset != size)
    VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "Q931::Encode",
             "() Q931 encode: data size (" << size << ") != offset (" << offset << ")");
  return true;
}

bool Q931::Decode(const Tools::SByteArray& bytes) { return Decode(bytes.GetPointer(), size_t(bytes.GetSize())); }

bool Q931::Decode(const unsigned char* data, size_t length) {
  RemoveAll();
  if (!data) length = 0;
  if (length < 5) {
    VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "Q931::Decode",
             "() Error in Q931 decode: Packet length (" << length << ") < 5");
    return false;
  }
  protocolDiscriminator = data[0];
  if (data[1] != 2) {
    VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "Q931::Decode",
             "() Error in Q931 decode: Length of call reference (0x" << std::hex << unsigned(data[1]) << std::dec
                                                                      << ") != 2");
    return false;
  }
  callReference = ((data[2] & 0x7Fu) << 8) | data[3];
  fromDestination = (data[2] & 0x80) != 0;
  messageType = data[4];
  size_t offset = 5;
  while (offset < length) {
    const unsigned code = data[offset++];
    if (code & 0x80) {
      Insert(code, nullptr, 0);
      continue;
    }
    // The length octets themselves must be there.
    const size_t lengthOctets = code == UserUserIE ? 2 : 1;
    if (offset + lengthOctets > length) {
      VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "Q931::Decode",
               "() Error in Q931 decode: offset (" << offset << ") + length (" << lengthOctets
                                                   << ") > data size (" << length << ")");
      return false;
    }
    size_t ieLength;
    if (code == UserUserIE) {
      ieLength = Tools::ReadUInt16BE(data + offset);
      offset += 2;
      if (ieLength == 0) {
        VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "Q931::Decode",
                 "() Error in Q931 decode: User-User IE of length 0 at offset (" << offset << ")");
        return false;
      }
    } else {
      ieLength = data[offset++];
    }
    if (offset + ieLength > length) {
      VK_TRACE(Tools::TraceError, H323TraceH225(), this, 0, "Q931::Decode",
               "() Error in Q931 decode: offset (" << offset << ") + length (" << ieLength << ") > data size ("
                                                   << length << ")");
      return false;
    }
    if (code == UserUserIE)
      Insert(code, data + offset + 1, ieLength - 1);  // after its protocol discriminator
    else
      Insert(code, data + offset, ieLength);
    offset += ieLength;
  }
  return true;
}

// --- Printing -------------------------------------------------------------------------------------------

void Q931::PrintOn(std::ostream& out) const {
  const int indent = int(out.precision()) + 2;
  out << "{" << Tools::TraceNewLine;
  out << std::setw(indent + 24) << "protocolDiscriminator = " << protocolDiscriminator << Tools::TraceNewLine;
  out << std::setw(indent + 16) << "callReference = " << callReference << Tools::TraceNewLine;
  out << std::setw(indent + 7) << "from = " << (fromDestination ? "destination" : "originator")
      << Tools::TraceNewLine;
  out << std::setw(indent + 14) << "messageType = " << GetMessageTypeName(messageType) << Tools::TraceNewLine;
  std::map<unsigned, const std::vector<unsigned char>*> sorted;
  for (const auto& [code, contents] : elements) sorted.emplace(code, contents.get());
  for (const auto& [code, contents] : sorted) {
    out << std::setw(indent + 4) << "IE: " << GetIEName(code) << " = {" << Tools::TraceNewLine;
    const char fill = out.fill('0');
    const std::streamsize precision = out.precision(indent + 2);
    Tools::PrintHexDump(out, *contents);
    out.precision(precision);
    out.fill(fill);
    out << Tools::TraceNewLine << std::setw(indent + 2) << "}" << Tools::TraceNewLine;
  }
  out << std::setw(indent - 1) << "}";
}

// --- Texts ----------------------------------------------------------------------------------------------

std::string Q931::GetMessageTypeName(unsigned type) {
  static const std::map<unsigned, const char*> names = {
      {0x00, "Escape"},  {0x01, "Alerting"},        {0x02, "CallProceeding"}, {0x03, "Progress"},
      {0x05, "Setup"},   {0x07, "Connect"},         {0x0D, "SetupAck"},       {0x0F, "ConnectAck"},
      {0x5A, "ReleaseComplete"}, {0x62, "Facility"}, {0x6E, "Notify"},        {0x75, "StatusEnquiry"},
      {0x7B, "Information"},     {0x7D, "Status"}};
  const char* name = Lookup(names, type);
  return name ? name : Format("<%u>", type);
}

std::string Q931::GetIEName(unsigned code) {
  static const std::map<unsigned, const char*> names = {
      {0x04, "Bearer-Capability"},
      {0x08, "Cause"},
      {0x10, "Call-Identity"},
      {0x14, "Call-State"},
      {0x18, "Channel-Identification"},
      {0x1C, "Facility"},
      {0x1E, "Progress-Indicator"},
      {0x20, "Network-specific-Facilities"},
      {0x27, "Notification-Indicator"},
      {0x28, "Display"},
      {0x29, "Date-Time"},
      {0x2C, "Keypad-Facility"},
      {0x34, "Signal"},
      {0x40, "Information-Rate"},
      {0x42, "End-to-end-Transit-Delay"},
      {0x43, "Transit-Delay-Selection-And-Indication"},
      {0x44, "Packet-Layer-Binary-Parameters"},
      {0x45, "Packet-Layer-Window-Size"},
      {0x46, "Packet-Size"},
      {0x47, "Closed-User-Group"},
      {0x4A, "Reverse-Charge-Indication"},
      {0x4C, "Connected-Number"},
      {0x6C, "Calling-Party-Number"},
      {0x6D, "Calling-Party-Subaddress"},
      {0x70, "Called-Party-Number"},
      {0x71, "Called-Party-Subaddress"},
      {0x74, "Redirecting-Number"},
      {0x78, "Transit-Network-Selection"},
      {0x79, "Restart-Indicator"},
      {0x7C, "Low-Layer-Compatibility"},
      {0x7D, "High-Layer-Compatibility"},
      {0x7E, "User-User"},
      {0xA1, "SendingComplete"}};
  const char* name = Lookup(names, code);
  return name ? name : Format("0x%02x", code);
}

std::string Q931::ProgressDescriptionToString(const ProgressIndicator& progress) {
  if (!progress.present) return "No process indicator present!";
  static const char* const locations[] = {"location: User, ",
                                          "location: Private network serving the local user, ",
                                          "location: Public network serving the local user, ",
                                          "location: Transit network, ",
                                          "location: Public network serving the remote user, ",
                                          "location: Private network serving the remote user, ",
                                          "location: Network beyond the interworking point, "};
  static const std::map<unsigned, const char*> descriptions = {
      {1, "description: Call is not end-to-end ISDN"},
      {2, "description: Destination address is non ISDN"},
      {3, "description: Origination address is non ISDN"},
      {4, "description: Call has returned to the ISDN"},
      {5, "description: Interworking has occurred"},
      {8, "description: In-band information or an appropriate pattern is now available"}};
  std::string text = progress.location < 7 ? locations[progress.location]
                                           : Format("location: <unknown> (%u), ", progress.location);
  const char* description = Lookup(descriptions, progress.description);
  text += description ? description : Format("description: <unknown> (%u)", progress.description);
  return text;
}

std::string Q931::NotificationToString(unsigned value) {
  static const std::map<unsigned, const char*> texts = {{0, "User suspended"},
                                                        {1, "User resumed"},
                                                        {2, "Bearer service change"},
                                                        {120, "Start RTP media stream (proprietary)"},
                                                        {121, "Stop RTP media stream (proprietary)"},
                                                        {122, "Stop recording (proprietary)"},
                                                        {123, "Start recording (proprietary)"},
                                                        {124, "Abort recording (proprietary)"},
                                                        {126, "Stop DTMF detection (proprietary)"},
                                                        {127, "Start DTMF detection (proprietary)"}};
  const char* text = Lookup(texts, value);
  return text ? text : Format("description: <unknown> (%u)", value);
}

std::string Q931::SignalToString(unsigned value) {
  static const std::map<unsigned, const char*> texts = {
      {0, "Dial tone on"},        {1, "Ring back tone on"},      {2, "Intercept tone on"},
      {3, "Network congestion tone on"}, {4, "Busy tone on"},    {5, "Confirm tone on"},
      {6, "Answer tone on"},      {7, "Call waiting tone"},      {8, "Off-hook warning tone"},
      {9, "Preemption tone on"},  {63, "Tones off"},             {79, "Alerting off"}};
  if (value >= 64 && value <= 71) return Format("Alerting on - pattern %u", value - 64);
  const char* text = Lookup(texts, value);
  return text ? text : Format("unknown <%u>", value);
}

std::string Q931::CauseToString(unsigned value) {
  static const std::map<unsigned, const char*> texts = {
      {0, "Unknown cause (0x0)"},
      {1, "Unallocated (unassigned) number"},
      {2, "No route to specified transit network"},
      {3, "No route to destination"},
      {6, "Channel unacceptable"},
      {7, "Call awarded and being delivered in an established channel"},
      {16, "Normal call clearing"},
      {17, "User busy"},
      {18, "No user responding"},
      {19, "No answer from user (user alerted)"},
      {20, "Subscriber absent"},
      {21, "Call rejected"},
      {22, "Number changed"},
      {26, "Non-selected user clearing"},
      {27, "Destination out of order"},
      {28, "Invalid number format"},
      {29, "Facility rejected"},
      {30, "Response to STATUS ENQUIRY"},
      {31, "Normal, unspecified"},
      {34, "No circuit/channel available"},
      {38, "Network out of order"},
      {41, "Temporary failure"},
      {42, "Network congestion"},
      {43, "Access information discarded"},
      {44, "Requested circuit/channel not available"},
      {47, "Resources unavailable, unspecified"},
      {49, "Quality of service unavailable"},
      {50, "Requested facility not subscribed"},
      {57, "Bearer capability not authorized"},
      {58, "Bearer capability not presently available"},
      {63, "Service or option not available, unspecified"},
      {65, "Bearer capability not implemented"},
      {66, "Channel type not implemented"},
      {69, "Requested facility not implemented"},
      {70, "Only restricted digital information bearer capability is available"},
      {79, "Service or option not implemented, unspecified"},
      {81, "Invalid call reference value"},
      {82, "Identified channel does not exist"},
      {83, "A suspended call exists, but this call identity does not"},
      {84, "Call identity in use"},
      {85, "No call suspended"},
      {86, "Call having the requested call identity has been cleared"},
      {88, "Incompatible destination"},
      {91, "Invalid transit network selection"},
      {95, "Invalid message, unspecified"},
      {96, "Mandatory information element is missing"},
      {97, "Message type non-existent or not implemented"},
      {98, "Message not compatible with call state or message type non-existent or not implemented"},
      {99, "Information element non-existent or not implemented"},
      {100, "Invalid information element contents"},
      {101, "Message not compatible with call state"},
      {102, "Recovery on timer expiry"},
      {111, "Protocol error, unspecified"},
      {127, "Interworking, unspecified"}};
  const char* text = Lookup(texts, value);
  return text ? text : Format2("<unknown> %u = 0x%x", value, value);
}

// --- Call references ------------------------------------------------------------------------------------

namespace {
Tools::SCriticalSection& CallReferenceLock() {
  static Tools::SCriticalSection lock;
  return lock;
}
bool callReferenceSeeded = false;
uint32_t lastCallReference = 0;
}  // namespace

unsigned GetNextCallReference() {
  Tools::SWaitAndSignal guard(CallReferenceLock());
  if (!callReferenceSeeded) {
    std::srand(unsigned(std::time(nullptr) + 1000));
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | (unsigned(std::rand()) & 0xFF);
    lastCallReference = value;
    callReferenceSeeded = true;
  } else {
    ++lastCallReference;
  }
  // 0 is no call reference: the value after 32767 is 1, and the one after it 2 (not 1 again).
  if ((lastCallReference & 0x7FFF) == 0) ++lastCallReference;
  return lastCallReference & 0x7FFF;
}
