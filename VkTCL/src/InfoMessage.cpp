/*
 * Holds the messages passed to devices (DTMF, recording, media switch, data change, voicemail, CTI
 * and IM texts) and turns them into trace text. The shared base keeps both addresses and a counted
 * reference to the device, and prints the common header, to which each type adds its own lines.
 * Most types set the two data numbers of the base to 0 and leave them out of the header. Private
 * texts are shown only when the trace level of the message module is high enough.
 */
#include "VkTCL/InfoMessage.h"

#include <atomic>
#include <ostream>
#include <sstream>

#include "TclInternal.h"
#include "VkTCL/Device.h"

namespace VkTCL {

// Registers the trace module on first use and remembers its index. 0 means not registered: while
// tracing is off nothing is stored, so a later call tries again once tracing is on.
unsigned InfoMsgTraceModule() {
  static std::atomic<unsigned> module{0};
  // Pairs with the release store below, so a thread that sees the index also sees what was written
  // before it was stored.
  unsigned index = module.load(std::memory_order_acquire);
  if (index == 0 && Tools::TraceIsOn()) {
    index = Tools::TraceRegisterModule("InfoMsg   ", Tools::TraceError);
    module.store(index, std::memory_order_release);
  }
  return index;
}

SBaseInfoMessage::SBaseInfoMessage(SDevice* device, const std::wstring& fromAddress,
                                   const Tools::SIpAddress& fromIP, const std::wstring& toAddress,
                                   const Tools::SIpAddress& toIP, int32_t fromData, int32_t toData)
    : device(device),
      fromAddress(fromAddress),
      fromIP(fromIP),
      fromData(fromData),
      toAddress(toAddress),
      toIP(toIP),
      toData(toData) {
  // The result is not needed; the call makes sure the module is registered by the time a message
  // exists, if tracing is on.
  InfoMsgTraceModule();
  if (IsReadable(device)) VK_INCREF(device);
}

SBaseInfoMessage::~SBaseInfoMessage() {
  // Gives back the reference taken in the constructor or in SetDevice.
  if (IsReadable(device)) VK_DECREF(device);
}

void SBaseInfoMessage::SetDevice(SDevice* newDevice) {
  // Null or an unreadable pointer leaves the current device in place, so this cannot clear it.
  // Passing the same device changes no count.
  if (!IsReadable(newDevice) || newDevice == device) return;
  // Dropping the old device first does no harm to the new one, as the two are known to differ
  // here.
  if (IsReadable(device)) VK_DECREF(device);
  device = newDevice;
  VK_INCREF(device);
}

// The caller supplies the labels, padded so that the values line up with its own lines. With data
// set, each address line also ends in its number, as in "From: 12 (address) (0)".
std::wstring SBaseInfoMessage::PrintHeader(const wchar_t* from, const wchar_t* dev, const wchar_t* to,
                                           bool data) const {
  std::wostringstream out;
  out << from << fromAddress << L" (" << fromIP.GetAddress() << L")";
  if (data) out << L" (" << fromData << L")";
  // Prints the pointer value only, so no method of the device is called.
  out << L"\n" << dev << Internal::Widen(Internal::PointerText(device)) << L"\n";
  out << to << toAddress << L" (" << toIP.GetAddress() << L")";
  if (data) out << L" (" << toData << L")";
  out << L"\n";
  return out.str();
}

// The plain message is the one that shows its data numbers.
std::wstring SBaseInfoMessage::Print() const { return PrintHeader(L"From: ", L"Dev:  ", L"To:   ", true); }

std::wostream& operator<<(std::wostream& out, const SBaseInfoMessage& message) {
  return out << message.Print();
}

std::ostream& operator<<(std::ostream& out, const SBaseInfoMessage& message) {
  return out << Internal::Narrow(message.Print());
}

// ---- DTMF ------------------------------------------------------------------------------------------

SDTMFInfoMessage::SDTMFInfoMessage(SDevice* device, const std::wstring& fromAddress,
                                   const Tools::SIpAddress& fromIP, const std::wstring& toAddress,
                                   const Tools::SIpAddress& toIP, int32_t action)
    : SBaseInfoMessage(device, fromAddress, fromIP, toAddress, toIP, 0, 0), action(action) {}

// Any action other than DetectionOn or DetectionOff is taken as a tone, and only then are the
// tone, duration and RTP values printed.
std::wstring SDTMFInfoMessage::Print() const {
  std::wostringstream out;
  // The constructor passes 0 for both data numbers, so the header is asked to leave them out.
  out << PrintHeader(L"From:        ", L"Dev:         ", L"To:          ", false) << L"DTMF action: ";
  if (action == DetectionOn)
    out << L"ON";
  else if (action == DetectionOff)
    out << L"off";
  else
    out << L"tone (" << tone << L", duration " << duration << L" ms, RTP LCN " << rtpLcn
        << L", RTP timestamp " << rtpTimestamp << L")";
  return out.str();
}

// ---- recording -------------------------------------------------------------------------------------

SRecordingInfoMessage::SRecordingInfoMessage(SDevice* device, const std::wstring& fromAddress,
                                             const Tools::SIpAddress& fromIP,
                                             const std::wstring& toAddress,
                                             const Tools::SIpAddress& toIP, int32_t action,
                                             const std::wstring& fileName)
    : SBaseInfoMessage(device, fromAddress, fromIP, toAddress, toIP, 0, 0),
      action(action),
      fileName(fileName) {}

// An action outside the three known ones is printed as unknown, and the file name follows in every
// case.
std::wstring SRecordingInfoMessage::Print() const {
  std::wostringstream out;
  out << PrintHeader(L"From:       ", L"Dev:        ", L"To:         ", false) << L"Rec action: ";
  switch (action) {
    case RecordOn: out << L"ON"; break;
    case RecordOff: out << L"Off"; break;
    case RecordAbort: out << L"Abort"; break;
    default: out << L"<unknown recording action>"; break;
  }
  out << L"\nFileName: " << fileName;
  return out.str();
}

// ---- media switch ----------------------------------------------------------------------------------

SMediaSwitchInfoMessage::SMediaSwitchInfoMessage(SDevice* device, const std::wstring& fromAddress,
                                                 const Tools::SIpAddress& fromIP,
                                                 const std::wstring& toAddress,
                                                 const Tools::SIpAddress& toIP, int32_t action)
    : SBaseInfoMessage(device, fromAddress, fromIP, toAddress, toIP, 0, 0), action(action) {}

std::wstring SMediaSwitchInfoMessage::Print() const {
  // Action 0 reads as ON and every other value as off.
  return PrintHeader(L"From:        ", L"Dev:         ", L"To:          ", false) +
         L"MediaSwitch action: " + (action == 0 ? L"ON" : L"off");
}

// ---- data changed ----------------------------------------------------------------------------------

std::wstring DataChangeIdNames(uint32_t changeId) {
  static const struct {
    uint32_t bit;
    const wchar_t* name;
  } names[] = {{DataChangeId::UserRecord, L"UserRecord"},
               {DataChangeId::UserBinaryData, L"UserBinaryData"},
               {DataChangeId::UserPhonebook, L"UserPhonebook"},
               {DataChangeId::UserRelations, L"UserRelations"},
               {DataChangeId::UserRedialList, L"UserRedialList"},
               {DataChangeId::UserPhoneCallList, L"UserPhoneCallList"},
               {DataChangeId::UserPhoneCallbackList, L"UserPhoneCallbackList"},
               {DataChangeId::UserSituations, L"UserSituations"},
               {DataChangeId::UserLoginTime, L"UserLoginTime"},
               {DataChangeId::TrunkRecord, L"TrunkRecord"},
               {DataChangeId::TrunkGroupRecord, L"TrunkGroupRecord"},
               {DataChangeId::TrunkGroupRoutingRecords, L"TrunkGroupRoutingRecords"},
               {DataChangeId::Location, L"Location"}};
  std::wstring text;
  // Each name is followed by a comma and a space, the last one too: UserRecord and Location
  // together give "UserRecord, Location, ". No bits set gives an empty text, and a bit without an
  // entry adds nothing.
  for (const auto& entry : names)
    if (changeId & entry.bit) text.append(entry.name).append(L", ");
  return text;
}

SDataChangedInfoMessage::SDataChangedInfoMessage(SDevice* device, const std::wstring& fromAddress,
                                                 const Tools::SIpAddress& fromIP,
                                                 const std::wstring& toAddress,
                                                 const Tools::SIpAddress& toIP, uint32_t changeId)
    : SBaseInfoMessage(device, fromAddress, fromIP, toAddress, toIP, 0, 0), changeId(changeId) {}

std::wstring SDataChangedInfoMessage::Print() const {
  std::wostringstream out;
  // The text starts with a line break, so the header begins on a line of its own. The number
  // stands beside the names, so bits that have no name can still be read from it.
  out << L"\n"
      << PrintHeader(L"From:       ", L"Dev:        ", L"To:         ", false) << L"Change Id = "
      << std::dec << changeId << L" = " << DataChangeIdNames(changeId);
  return out.str();
}

// ---- voicemail -------------------------------------------------------------------------------------

SVoicemailInfoMessage::SVoicemailInfoMessage(SDevice* device, const std::wstring& fromAddress,
                                             const Tools::SIpAddress& fromIP,
                                             const std::wstring& toAddress,
                                             const Tools::SIpAddress& toIP, uint32_t count)
    : SBaseInfoMessage(device, fromAddress, fromIP, toAddress, toIP, 0, 0), count(count) {}

std::wstring SVoicemailInfoMessage::Print() const {
  std::wostringstream out;
  // The count follows the header on the same line as its label.
  out << PrintHeader(L"From:       ", L"Dev:        ", L"To:         ", false) << L"Voicemails: "
      << count;
  return out.str();
}

// ---- private texts ---------------------------------------------------------------------------------

namespace {

// The configured level of "InfoMsg" decides whether a private text may show: 0 while tracing is off.
int PrivateTextLevel() {
  // The module is not asked for while tracing is off, and level 0 then keeps the text hidden.
  if (!Tools::TraceIsOn()) return 0;
  const unsigned module = InfoMsgTraceModule();
  // An index of 0 is no registered module, so its level must not be queried.
  return module == 0 ? 0 : Tools::TraceGetModuleLevel(module);
}

// Picks one of two finished texts by the trace level. Below TraceInfo2 the result is header with
// the hidden label and nothing of the text itself. From TraceInfo2 on it is header5 with the shown
// label and the text.
std::wstring PrintPrivate(const std::wstring& header5,
                          const std::wstring& header, const wchar_t* shownLabel,
                          const wchar_t* hiddenLabel, const std::wstring& text) {
  const int level = PrivateTextLevel();
  if (level >= Tools::TraceInfo2) {
    // At exactly TraceInfo2 the text is cut to 128 characters: 200 characters show as the first
    // 128, while a text of 50 shows whole. Any higher level shows everything.
    const std::wstring shown = level == Tools::TraceInfo2 ? text.substr(0, 128) : text;
    return header5 + shownLabel + shown;
  }
  return header + hiddenLabel;
}

}  // namespace

SCTIInfoMessage::SCTIInfoMessage(SDevice* device, const std::wstring& fromAddress,
                                 const Tools::SIpAddress& fromIP, const std::wstring& toAddress,
                                 const Tools::SIpAddress& toIP, const std::wstring& text)
    : SBaseInfoMessage(device, fromAddress, fromIP, toAddress, toIP, 0, 0), text(text) {}

std::wstring SCTIInfoMessage::Print() const {
  // Both headers are built before the level is known. They differ only in the padding of their
  // labels.
  return PrintPrivate(PrintHeader(L"From:  ", L"Dev:   ", L"To:    ", false),
                      PrintHeader(L"From: ", L"Dev:  ", L"To:   ", false), L"CTIMsg: ",
                      L"CTIMsg: <not displayed>", text);
}

SIMInfoMessage::SIMInfoMessage(SDevice* device, const std::wstring& fromAddress,
                               const Tools::SIpAddress& fromIP, const std::wstring& toAddress,
                               const Tools::SIpAddress& toIP, const std::wstring& text)
    : SBaseInfoMessage(device, fromAddress, fromIP, toAddress, toIP, 0, 0), text(text) {}

std::wstring SIMInfoMessage::Print() const {
  // Follows the same display rule as the CTI text, so the content of an instant message stays out
  // of low trace levels.
  return PrintPrivate(PrintHeader(L"From:  ", L"Dev:   ", L"To:    ", false),
                      PrintHeader(L"From: ", L"Dev:  ", L"To:   ", false), L"IMMsg:  ",
                      L"IMMsg: <not displayed>", text);
}

}  // namespace VkTCL
