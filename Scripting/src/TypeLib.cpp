/*
 * Plays the part of a registered type library with tables built into the program. CoClasses and
 * GetTypeInfoOfGuid serve the class records, which tie a CLSID to its interface and dispatch
 * table, and AddTypeLib puts the enumeration constants into a script engine. The tables are made
 * once and then only read, so pointers and references into them stay valid while the program runs.
 */
#include "Scripting/TypeLib.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Scripting/Collections.h"
#include "Scripting/PhoneCallListEntry.h"
#include "Scripting/Script.h"
#include "Scripting/ScriptCall.h"
#include "Scripting/ScriptUser.h"
#include "com/Unknown.h"
#include "vbscript/Engine.h"
#include "vbscript/com/ComBinding.h"

namespace Scripting::TypeLib {

namespace {

// Scripts see these names as constants, so a changed number changes what a running script compares
// with. Success is 0, which makes the value unfit for use as a plain truth test.
constexpr Com::SEnumMember kPBXResult[] = {
    {L"PBXSuccess", 0},
    {L"PBXFailure", 1},
    {L"PBXTimeout", 2},
    {L"PBXCallTermNormalCallClearing", 3},
    {L"PBXCallTermDestinationBusy", 4},
    {L"PBXCallTermReject", 5},
    {L"PBXCallTermCancelled", 6},
    {L"PBXCallTermTransferred", 7},
    {L"PBXCallTermJoinedConference", 8},
    {L"PBXCallTermNoAnswer", 9},
    {L"PBXCallTermToLate", 10},
    {L"PBXCallTermDirectCallImpossible", 11},
    {L"PBXCallTermWrongNumber", 12},
    {L"PBXCallTermConnectToCallerImpossible", 13},
    {L"PBXCallTermDestinationUnreachable", 14},
    {L"PBXInvalidDTMFDigitReceived", 15},
    {L"PBXCallTermRedirectionNotPossible", 16},
    {L"PBXCallTermIgnoreCall", 17},
    {L"PBXCallTermNoChannelAvailable", 18},
    {L"PBXCallTermNetworkCongestion", 19},
    {L"PBXCallTermIncompatibleDestination", 20},
    {L"PBXCallTermNumberChanged", 21},
    {L"PBXCallTermOriginatorDisconnected", 22},
    {L"PBXDestinationScriptStarted", 23},
    {L"PBXCallTermDeflected", 24},
    {L"PBXCallTermPermissionDenied", 25},
};
// The values are not consecutive: after 4 comes 8, so a category must not be used as an index into
// this list.
constexpr Com::SEnumMember kPBXFileCategory[] = {
    {L"PBXFileFileCategoryRingTones", 0},     {L"PBXFileFileCategoryCallRoutingScripts", 1},
    {L"PBXFileFileCategoryBitmaps", 2},       {L"PBXFileFileCategoryAnnouncements", 3},
    {L"PBXFileFileCategoryHoldMusic", 4},     {L"PBXFileFileCategorySkins", 8},
};
constexpr Com::SEnumMember kPBXCheckPinResult[] = {
    {L"PBXCheckPinResultOk", 0}, {L"PBXCheckPinResultFailure", 1}, {L"PBXCheckPinResultMaxAttemptsReached", 2}};
constexpr Com::SEnumMember kPBXBusyResult[] = {{L"PBXFree", 0}, {L"PBXBusy", 1}, {L"PBXNotLoggedIn", 2}};
// Unknown is -1, outside the range of the real states that count up from 0.
constexpr Com::SEnumMember kPhoneCallState[] = {
    {L"PhoneCallStateCallAccepted", 0},          {L"PhoneCallStateCallNotAccepted", 1},
    {L"PhoneCallStateCallDiverted", 2},          {L"PhoneCallStateCallDivertedToVoicemail", 3},
    {L"PhoneCallStateAcceptedByTransfer", 4},    {L"PhoneCallStateUnknown", -1},
};
constexpr Com::SEnumMember kPhoneCallbackState[] = {
    {L"PhoneCallbackStateNoCallback", 0},
    {L"PhoneCallbackStateCallbackRequested", 1},
    {L"PhoneCallbackStateCallbackCompleted", 2},
    {L"PhoneCallbackStateUnknown", -1},
};

constexpr Com::SEnumInfo kEnumerations[] = {
    Com::MakeEnumInfo(L"PBXResult", kPBXResult),           Com::MakeEnumInfo(L"PBXFileCategory", kPBXFileCategory),
    Com::MakeEnumInfo(L"PBXCheckPinResult", kPBXCheckPinResult), Com::MakeEnumInfo(L"PBXBusyResult", kPBXBusyResult),
    Com::MakeEnumInfo(L"PhoneCallState", kPhoneCallState), Com::MakeEnumInfo(L"PhoneCallbackState", kPhoneCallbackState),
};

// The array is built at the first call, because its entries need the addresses that the
// DispatchInfo functions return. PBXScriptSite has a null there, so users of the table have to
// test for it.
const std::span<const SCoClassInfo> Table() {
  static const SCoClassInfo classes[] = {
      {L"PBXScriptCall", CLSID_PBXScriptCall, IPBXScriptCall::Iid, &SPBXScriptCall::DispatchInfo(), false},
      {L"PBXScriptUser", CLSID_PBXScriptUser, IPBXScriptUser::Iid, &SPBXScriptUser::DispatchInfo(), false},
      {L"PBXScript", CLSID_PBXScript, IPBXScript::Iid, &SPBXScript::DispatchInfo(), false},
      {L"PBXScriptSite", CLSID_PBXScriptSite, IUnknown::Iid, nullptr, false},
      {L"PBXPhoneCallListEntry", CLSID_PBXPhoneCallListEntry, IPBXPhoneCallListEntry::Iid,
       &SPBXPhoneCallListEntry::DispatchInfo(), false},
      {L"PBXPreviousScript", CLSID_PBXPreviousScript, IPBXPreviousScript::Iid, &SPBXPreviousScript::DispatchInfo(), false},
      {L"PBXDispatchCollection", CLSID_PBXDispatchCollection, IPBXDispatchCollection::Iid,
       &SIPBXDispatchCollection::DispatchInfo(), false},
      {L"PBXVarCollection", CLSID_PBXVarCollection, IPBXVarCollection::Iid, &SVarCollection::DispatchInfo(), false},
  };
  return classes;
}

// The type information of a coclass: a static record, counted for the callers' bookkeeping only.
class STypeInfo final : public IPBXTypeInfo {
public:
  // Keeps only a reference, so the record passed in has to outlive the object; the static records
  // of Table do.
  explicit STypeInfo(const SCoClassInfo& info) : info(info) {}
  // Hands out the same object without counting, which fits the fixed counts below. An unknown
  // interface gives null and E_NOINTERFACE.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = iid == IUnknown::Iid || iid == IPBXTypeInfo::Iid ? static_cast<IPBXTypeInfo*>(this) : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  // The counts are constants and nothing is ever deleted here, so a caller may pair AddRef and
  // Release as usual without ending the life of a shared record.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  const SCoClassInfo& GetCoClass() override { return info; }

private:
  const SCoClassInfo& info;
};

}  // namespace

std::span<const SCoClassInfo> CoClasses() { return Table(); }

std::span<const Com::SEnumInfo> Enumerations() { return kEnumerations; }

HRESULT GetTypeInfoOfGuid(REFCLSID clsid, IPBXTypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  // Filled by the initialiser and never resized afterwards. That matters because callers keep
  // pointers to its elements, which a growing vector would move.
  static std::vector<STypeInfo> infos = [] {
    std::vector<STypeInfo> made;
    for (const SCoClassInfo& c : Table()) made.emplace_back(c);
    return made;
  }();
  for (STypeInfo& candidate : infos) {
    if (candidate.GetCoClass().clsid == clsid) {
      *info = &candidate;
      return S_OK;
    }
  }
  // The out pointer was set to null above, so an unknown CLSID leaves no stale pointer behind.
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT AddTypeLib(Vbs::SEngine& engine, REFGUID libId, unsigned short major, unsigned short minor) {
  // The library id and both version numbers have to match exactly; a newer or older minor version
  // is refused too, and the engine then gets no constants.
  if (libId != LibId || major != MajorVersion || minor != MinorVersion) return TYPE_E_LIBNOTREGISTERED;
  // Every routing script's engine gets them: the table is made once.
  static const std::vector<std::pair<std::wstring, Vbs::SVariant>> constants = Vbs::EnumConstants(kEnumerations);
  engine.AddConstants(constants);
  return S_OK;
}

}  // namespace Scripting::TypeLib
