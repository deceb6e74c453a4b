// Party addresses and the enumerations of the telephony control layer with their printable names.
//
// Each enumeration is an unscoped 32-bit enumeration inside a namespace of its own, so its values
// convert to int like the numbers that travel through the call model, can be written qualified
// (VkTCL::DeviceType::SIPClient) and do not collide with the values of the other enumerations.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace VkTCL {

namespace NumberTypes {
enum NumberType : int32_t {
  Unknown = 0, International = 1, National = 2, NetworkSpecific = 3, Subscriber = 4, Abbreviated = 5
};
}
using NumberType = NumberTypes::NumberType;

namespace NumberingPlans {
enum NumberingPlan : int32_t { Unknown = 0, E164 = 1, NationalStd = 2, Private = 3 };
}
using NumberingPlan = NumberingPlans::NumberingPlan;

namespace PresentationInds {
enum PresentationInd : int32_t { Allowed = 0, Restricted = 1, NotAvailable = 2, Reserved = 3 };
}
using PresentationInd = PresentationInds::PresentationInd;

namespace ScreeningInds {
enum ScreeningInd : int32_t {
  UserNotScreened = 0, UserVerified = 1, UserNotVerified = 2, NetworkProvided = 3
};
}
using ScreeningInd = ScreeningInds::ScreeningInd;

namespace AddressTypes {
enum AddressType : int32_t { Unknown = 0, Canonical = 1, URI = 2, E164 = 3, NonE164 = 4, Special = 5 };
}
using AddressType = AddressTypes::AddressType;

// The result of a leg or a call step. 29 is the value a call record holds while no result is known.
enum CallResult : int32_t {
  ResultSuccess = 0,
  ResultFailure = 1,
  ResultBusy = 2,
  ResultReject = 3,
  ResultNoAnswer = 4,
  ResultTooLate = 5,
  ResultDirectCallImpossible = 6,
  ResultUnknownNumber = 7,
  ResultCallAlreadyOnHold = 8,
  ResultCallTransferred = 9,
  ResultUnreachable = 10,
  ResultNetworkCongestion = 11,
  ResultBadFormatAddress = 12,
  ResultCallDiverted = 13,
  ResultCallRoutingFailed = 14,
  ResultScriptFinished = 15,
  ResultScriptActionTimeout = 16,
  ResultDivertToCallerImpossible = 17,
  ResultCallIgnored = 18,
  ResultPermissionDenied = 19,
  ResultCallDisconnected = 20,
  ResultRedirectionNotPossible = 21,
  ResultIncompatibleDestination = 22,
  ResultNumberChanged = 23,
  ResultNoChannelAvailable = 24,
  ResultOriginatorDisconnected = 25,
  ResultCallCanceled = 26,
  ResultScriptStarted = 27,
  ResultCallDeflected = 28,
  ResultUndefined = 29
};

namespace ResolveResults {
enum ResolveResult : int32_t {
  Success = 0, Failure = 1, NotImpl = 2, InvalidArg = 3, Ambiguous = 4, AccessDenied = 5,
  UserAlreadyRegistered = 6, DeviceNotFound = 7, LCRIncomplete = 8, AccountDisabled = 9,
  UserUnregistered = 10, SuccessVoiceMail = 11, SuccessGroup = 12, NoResolution = 14,
  PermissionDenied = 15, NoChannelAvailable = 16, IncompatibleDestination = 17,
  SuccessConferenceNoCallsAllowed = 18, NoLoginsAllowed = 19, AuthenticationRequired = 20,
  EntityNeedsAuthentication = 21  // printed with an empty name
};
}
using ResolveResult = ResolveResults::ResolveResult;

namespace RegisterResults {
enum RegisterResult : int32_t {
  Success = 0, Failure = 1, NotImpl = 2, InvalidArg = 3, UserAmbiguous = 4, AccessDenied = 5,
  UserAlreadyRegistered = 6, AccountDisabled = 7, AuthenticationRequired = 9
};
}
using RegisterResult = RegisterResults::RegisterResult;

namespace DeviceTypes {
enum DeviceType : int32_t {
  PCClient = 1, H323Client = 2, Gateway = 3, ISDN = 4, Voicemail = 5, Phone = 6, Link = 7,
  RemoteLink = 8, Conference = 9, SIPClient = 10, SIPLink = 11, SIPLinkNoReg = 12, SIPLinkPub = 13,
  SIPLineMgr = 14, SIPGateway = 15
};
}
using DeviceType = DeviceTypes::DeviceType;

namespace UserStatuses {
enum UserStatus : int32_t {
  Unavailable = 0, LoggedOff = 1, LoggedOn = 2, Active = 3, Alerting = 4, SpeakingInternally = 5
};
}
using UserStatus = UserStatuses::UserStatus;

namespace EntityTypes {
enum EntityType : int32_t { Unknown = 0, Client = 1, Trunk = 2 };
}
using EntityType = EntityTypes::EntityType;

namespace NumConvDirections {
enum NumConvDirection : int32_t {
  InboundCalling = 0, InboundCalled = 1, OutboundCalling = 2, OutboundCalled = 3
};
}
using NumConvDirection = NumConvDirections::NumConvDirection;

namespace CallTypes {
enum CallType : int32_t {
  Normal = 0, Group = 1, Direct = 2, Supervisor = 3, BusyInfoReq = 4, Notification = 5
};
}
using CallType = CallTypes::CallType;

namespace CallMediaTypes {
enum CallMediaType : int32_t { Voice = 0, DataModem = 1, T38 = 2 };
}
using CallMediaType = CallMediaTypes::CallMediaType;

// The bits of changed configuration data that a data-changed info message carries. 0x1000 has no
// printable name.
namespace DataChangeIds {
enum DataChangeId : uint32_t {
  UserRecord = 0x1, UserBinaryData = 0x2, UserPhonebook = 0x4, UserRelations = 0x8,
  UserRedialList = 0x10, UserPhoneCallList = 0x20, UserPhoneCallbackList = 0x40,
  UserSituations = 0x80, UserLoginTime = 0x100, TrunkRecord = 0x200, TrunkGroupRecord = 0x400,
  TrunkGroupRoutingRecords = 0x800, Unnamed1000 = 0x1000, Location = 0x2000
};
}
using DataChangeId = DataChangeIds::DataChangeId;

// ---- names ----------------------------------------------------------------------------------------
// The name tables are constant and live for the whole process. A value outside a table gives the
// table's last row ("<unknown>" and kin) unless said otherwise.

const wchar_t* NumberTypeName(int value);
const wchar_t* NumberingPlanName(int value);
const wchar_t* PresentationIndName(int value);
const wchar_t* ScreeningIndName(int value);
const wchar_t* AddressTypeName(int value);
const char* CallResultName(int value);          // "<undefined>" outside 0..28
const wchar_t* ResolveResultName(int value);    // "" for 21
const wchar_t* RegisterResultName(int value);
const wchar_t* DeviceTypeName(int value);       // "<unknown>" below 1 or above 15
const wchar_t* UserStatusName(int value);       // "" for 5
const wchar_t* EntityTypeName(int value);
const wchar_t* NumConvDirectionName(int value);
const char* CallTypeName(int value);            // "<unknown call type>" above 5
const char* CallMediaTypeName(int value);       // "<unknown call media type>" above 2

// ---- printers -------------------------------------------------------------------------------------
// Each writes the name; the twin for the other stream width converts it.

std::wostream& WriteNumberType(std::wostream& out, int value);
std::ostream& WriteNumberType(std::ostream& out, int value);
std::wostream& WriteNumberingPlan(std::wostream& out, int value);
std::ostream& WriteNumberingPlan(std::ostream& out, int value);
std::wostream& WritePresentationInd(std::wostream& out, int value);
std::ostream& WritePresentationInd(std::ostream& out, int value);
std::wostream& WriteScreeningInd(std::wostream& out, int value);
std::ostream& WriteScreeningInd(std::ostream& out, int value);
std::wostream& WriteAddressType(std::wostream& out, int value);
std::ostream& WriteAddressType(std::ostream& out, int value);
std::ostream& WriteCallResult(std::ostream& out, int value);
std::wostream& WriteCallResult(std::wostream& out, int value);
std::wostream& WriteResolveResult(std::wostream& out, int value);
std::ostream& WriteResolveResult(std::ostream& out, int value);
std::wostream& PrintRegResult(std::wostream& out, int value);
std::ostream& PrintRegResult(std::ostream& out, int value);
std::wostream& PrintDeviceType(std::wostream& out, int value);
std::ostream& PrintDeviceType(std::ostream& out, int value);
std::wostream& WriteEntityType(std::wostream& out, int value);
std::ostream& WriteEntityType(std::ostream& out, int value);
std::wostream& WriteNumConvDirection(std::wostream& out, int value);
std::ostream& WriteNumConvDirection(std::ostream& out, int value);
std::ostream& WriteCallType(std::ostream& out, int value);
std::wostream& WriteCallType(std::wostream& out, int value);
std::ostream& WriteCallMediaType(std::ostream& out, int value);
std::wostream& WriteCallMediaType(std::wostream& out, int value);

// A user status record is two 32-bit words: the user id, then the status.
std::wostream& WriteUserStatus(std::wostream& out, const int32_t* record);
std::ostream& WriteUserStatus(std::ostream& out, const int32_t* record);

// ---- party address --------------------------------------------------------------------------------

// One party of a call: the number or URI, the display name, the ISDN attributes of the number, the
// sending-complete flag and the form of the address, which follows every change of the address.
// Kept small (no virtual members, the codes in bytes): a held call keeps about two dozen of these.
class SAddressParams {
public:
  SAddressParams() = default;
  SAddressParams(const std::wstring& address, bool complete);
  SAddressParams(const SAddressParams& other) = default;
  SAddressParams& operator=(const SAddressParams& other) = default;

  int GetNumType() const { return numType; }
  void SetNumType(int value) { numType = static_cast<int8_t>(value); }
  int GetNumPlan() const { return numPlan; }
  void SetNumPlan(int value) { numPlan = static_cast<int8_t>(value); }
  int GetPresInd() const { return presInd; }
  void SetPresInd(int value) { presInd = static_cast<int8_t>(value); }
  int GetScrInd() const { return scrInd; }
  void SetScrInd(int value) { scrInd = static_cast<int8_t>(value); }
  bool GetComplete() const { return complete; }
  void SetComplete(bool value) { complete = value; }
  bool IsPresRestricted() const { return presInd != PresentationInd::Allowed; }
  void SetPresRestricted(bool restricted) {
    presInd = restricted ? PresentationInd::Restricted : PresentationInd::Allowed;
  }
  int GetAddressType() const { return addressType; }
  void SetAddressType(int value) { addressType = static_cast<int8_t>(value); }
  const std::wstring& GetAddress() const { return address; }
  void SetAddress(const std::wstring& value);
  const std::wstring& GetName() const { return name; }
  void SetName(const std::wstring& value) { name = value; }
  std::wstring Print() const;

  bool IsEmpty() const { return address.empty(); }
  void ClassifyAddress();
  // Overlap dialling: appends the other's digits (or takes its address) and fills what is unset here.
  void Merge(const SAddressParams& other);

protected:
  // The ISDN attributes and the form are small codes (below 16): a byte each keeps them in one word
  // beside the sending-complete flag.
  int8_t numType = 0;
  int8_t numPlan = 0;
  int8_t presInd = 0;
  int8_t scrInd = 0;
  int8_t addressType = 0;
  bool complete = false;
  std::wstring address;
  std::wstring name;
};

std::wostream& operator<<(std::wostream& out, const SAddressParams& address);
std::ostream& operator<<(std::ostream& out, const SAddressParams& address);
std::wostream& WriteAddressParams(std::wostream& out, const SAddressParams& address);
std::ostream& WriteAddressParams(std::ostream& out, const SAddressParams& address);

}  // namespace VkTCL
