// The script server's tables: call results as the script sees them, cause indexes as call results,
// and the names its traces print.
#include <ostream>

#include "ScriptServerInternal.h"

namespace PBXCtl {

int SScriptServer::ToPBXResult(int r) {
  switch (r) {
    case VkTCL::ResultSuccess: return PBXRes::Success;
    case VkTCL::ResultBusy: return PBXRes::DestinationBusy;
    case VkTCL::ResultReject: return PBXRes::Reject;
    case VkTCL::ResultNoAnswer: return PBXRes::NoAnswer;
    case VkTCL::ResultTooLate: return PBXRes::TooLate;
    case VkTCL::ResultDirectCallImpossible: return PBXRes::DirectCallImpossible;
    case VkTCL::ResultUnknownNumber:
    case VkTCL::ResultBadFormatAddress: return PBXRes::WrongNumber;
    case VkTCL::ResultCallTransferred: return PBXRes::Transferred;
    case VkTCL::ResultUnreachable: return PBXRes::DestinationUnreachable;
    case VkTCL::ResultNetworkCongestion: return PBXRes::NetworkCongestion;
    case VkTCL::ResultScriptActionTimeout: return PBXRes::Timeout;
    case VkTCL::ResultDivertToCallerImpossible: return PBXRes::ConnectToCallerImpossible;
    case VkTCL::ResultCallIgnored: return PBXRes::CallIgnored;
    case VkTCL::ResultPermissionDenied: return PBXRes::PermissionDenied;
    case VkTCL::ResultCallDisconnected: return PBXRes::NormalCallClearing;
    case VkTCL::ResultRedirectionNotPossible: return PBXRes::RedirectionNotPossible;
    case VkTCL::ResultIncompatibleDestination: return PBXRes::IncompatibleDestination;
    case VkTCL::ResultNumberChanged: return PBXRes::NumberChanged;
    case VkTCL::ResultNoChannelAvailable: return PBXRes::NoChannelAvailable;
    case VkTCL::ResultOriginatorDisconnected: return PBXRes::OriginatorDisconnected;
    case VkTCL::ResultCallCanceled: return PBXRes::Canceled;
    case VkTCL::ResultScriptStarted: return PBXRes::DestinationScriptStarted;
    case VkTCL::ResultCallDeflected: return PBXRes::CallDeflected;
    default: return PBXRes::Failure;
  }
}

int SScriptServer::ToPBXResultShort(int r) {
  switch (r) {
    case VkTCL::ResultSuccess: return PBXRes::Success;
    case VkTCL::ResultScriptActionTimeout: return PBXRes::Timeout;
    case VkTCL::ResultOriginatorDisconnected: return PBXRes::OriginatorDisconnected;
    default: break;
  }
  if ((r >= 2 && r <= 12) || r == 17 || r == 18 || (r >= 20 && r <= 24) || r == 26) return PBXRes::NormalCallClearing;
  return PBXRes::Failure;
}

int SScriptServer::ToCallResult(int cause) {
  switch (cause) {
    case 0:
    case 5: return VkTCL::ResultCallDisconnected;
    case 1: return VkTCL::ResultBusy;
    case 2: return VkTCL::ResultReject;
    case 3: return VkTCL::ResultCallCanceled;
    case 4: return VkTCL::ResultCallTransferred;
    case 6: return VkTCL::ResultNoAnswer;
    case 7: return VkTCL::ResultTooLate;
    case 8: return VkTCL::ResultDirectCallImpossible;
    case 9: return VkTCL::ResultUnknownNumber;
    case 10: return VkTCL::ResultUnreachable;
    // A script passing on a connect-to's "destination unreachable" (a user with no phone registered).
    case 11: return VkTCL::ResultUnreachable;
    case 12: return VkTCL::ResultCallIgnored;
    case 14: return VkTCL::ResultNoChannelAvailable;
    case 15: return VkTCL::ResultNetworkCongestion;
    case 16: return VkTCL::ResultIncompatibleDestination;
    case 17: return VkTCL::ResultNumberChanged;
    case 18: return VkTCL::ResultPermissionDenied;
    default: return VkTCL::ResultFailure;
  }
}

const char* SScriptServer::GetResultName(int pbxResult) {
  static const char* const names[] = {"Success",
                                      "Failure",
                                      "Timeout",
                                      "NormalCallClearing",
                                      "DestinationBusy",
                                      "Reject",
                                      "Canceled",
                                      "Transferred",
                                      "JoinedConference",
                                      "NoAnswer",
                                      "TooLate",
                                      "DirectCallImpossible",
                                      "WrongNumber",
                                      "ConnectToCallerImpossible",
                                      "DestinationUnreachable",
                                      "WrongDTMFDigit",
                                      "RedirectionNotPossible",
                                      "CallIgnored",
                                      "NoChannelAvailable",
                                      "NetworkCongestion",
                                      "IncompatibleDestination",
                                      "NumberChanged",
                                      "OriginatorDisconnected",
                                      "DestinationScriptStarted",
                                      "CallDeflected",
                                      "PermissionDenied"};
  return pbxResult >= 0 && pbxResult <= PBXRes::PermissionDenied ? names[pbxResult] : "<unknown result>";
}

std::ostream& SScriptServer::PrintFileCategory(std::ostream& out, int category) {
  switch (category) {
    case 0: return out << "RingTones";
    case 1: return out << "CallRoutingScripts";
    case 2: return out << "Bitmaps";
    case 3: return out << "Announcements";
    case 4: return out << "HoldMusic";
    case 8: return out << "Skins";
    default: return out << "<unknown>";
  }
}

std::ostream& SScriptServer::PrintUploadFileParams(std::ostream& out, const SUploadFileParams& p) {
  out << "FilePath:     " << p.FilePath << "\nFileCategory: ";
  PrintFileCategory(out, p.FileCategory);
  return out << "\nName:         " << p.Name << "\nDescription:  " << p.Description
             << "\nbOverWrite:   " << (p.bOverWrite ? 1 : 0) << "\nbCompress:    " << (p.bCompress ? 1 : 0);
}

std::ostream& SScriptServer::PrintDeviceTypes(std::ostream& out, unsigned types) {
  // Each name after the first carries its own separator, also when the first bit is not set.
  static const char* const names[] = {"SoftClient",          ";Phone Mxxx", ";Phone Kxxx", ";3pty SIP client",
                                      ";Mobile",             ";H323 client", ";conference client", ";gateway",
                                      ";SIP gateway",        ";link"};
  for (unsigned bit = 0; bit < 10; ++bit)
    if (types & (1u << bit)) out << names[bit];
  return out;
}

std::ostream& SScriptServer::PrintUserBusyState(std::ostream& out, int busyState) {
  switch (busyState) {
    case 0: return out << "Free";
    case 1: return out << "Busy";
    case 2: return out << "NotLoggedIn";
    default: return out << "Unknown";
  }
}

std::ostream& SScriptServer::PrintScriptState(std::ostream& out, int s) {
  static const char* const names[] = {"Idle",          "Running",        "CallProceeding", "Alerting",
                                      "IsUserBusy",    "PlayMessage",    "RecordMessage",  "GetDTMFInfo",
                                      "ConnectTo",     "Connected",      "WaitForDisconn", "DisconnPending",
                                      "OnHold",        "OnHoldPlayMsg",  "OnHoldGetDTMFI", "OnHoldConnectTo",
                                      "DisconnectCall", "TerminateCall"};
  if (s >= 0 && s < ScrStCount) return out << names[s];
  return out << (s == ScrStCount ? "Undefined" : "<unknown state>");
}

std::wstring SScriptServer::StripWhitespace(const std::wstring& text, bool keepSpaces) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c == L'\t' || c == L'\n' || c == L'\r' || c == L'\b') continue;
    if (c == L' ' && !keepSpaces) continue;
    out += c;
  }
  return out;
}

}  // namespace PBXCtl
