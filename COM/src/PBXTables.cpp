#include "COM/PBXTables.h"

#include <string>

#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "COM/Firmware.h"
#include "TableHelpers.h"
#include "com/remote/Marshal.h"
#include "seam/AdminSeam.h"
#include "seam/StandbySeam.h"
#include "velklib/Utf8.h"

namespace AdminCom {

// The slots of server control and checks (PBXControlTables.cpp): true when `name` is one of them.
bool CallControlSlot(IUnknown* object, const SInterfaceInfo& itf, const std::string& name,
                     Com::Remote::SCallFrame& f, HRESULT& hr);

namespace {

using namespace TableHelpers;

// The pair's status record: the fixed part, then one entry per companion instance spread over arrays
// of the same length (addresses: four bytes each, network order).
const Com::Remote::SRecordInfo& StandbyStatesRecord() {
  using Com::Remote::SFieldInfo;
  static const Com::Remote::SRecordInfo record{
      "SClStandbyStates",
      {SFieldInfo{"intervalMs", EArgKind::UInt32}, {"isMaster", EArgKind::UInt32}, {"versionMajor", EArgKind::UInt32},
       {"versionMinor", EArgKind::UInt32}, {"versionBuild", EArgKind::UInt32}, {"versionRevision", EArgKind::UInt32},
       {"active", EArgKind::UInt32}, {"listenPort", EArgKind::UInt32}, {"keepAliveEnabled", EArgKind::UInt32},
       {"connected", EArgKind::UInt32}, {"activeSince", EArgKind::UInt32}, {"peerName", EArgKind::Bstr},
       {"peerPort", EArgKind::UInt32}, {"peerAddress", EArgKind::Bytes}, {"authenticated", EArgKind::UInt32},
       {"takingOver", EArgKind::UInt32}, {"lastHeard", EArgKind::UInt32}, {"clientCount", EArgKind::UInt32},
       {"clientTypes", EArgKind::Int32Array},
       {"clientInstances", EArgKind::BstrArray}, {"clientGroups", EArgKind::BstrArray},
       {"clientIntervals", EArgKind::Int32Array}, {"clientAffinity0", EArgKind::Int32Array},
       {"clientAffinity1", EArgKind::Int32Array}, {"clientPorts", EArgKind::Int32Array},
       {"clientActive", EArgKind::Int32Array}, {"clientUp", EArgKind::Int32Array},
       {"clientAddresses", EArgKind::Bytes}}};
  return record;
}

Com::Remote::Json StandbyStatesToJson(const Standby::SClStandbyStates& r) {
  using Com::Remote::Json;
  auto text = [](BSTR b) { return b ? Tools::WideToUtf8(std::wstring(b, SysStringLen(b))) : std::string(); };
  Json j = {{"intervalMs", r.intervalMs}, {"isMaster", r.isMaster}, {"versionMajor", r.versionMajor},
            {"versionMinor", r.versionMinor}, {"versionBuild", r.versionBuild}, {"versionRevision", r.versionRevision},
            {"active", r.active}, {"listenPort", r.listenPort}, {"keepAliveEnabled", r.keepAliveEnabled},
            {"connected", r.connected}, {"activeSince", r.activeSince}, {"peerName", text(r.peerName)},
            {"peerPort", r.peerPort},
            {"peerAddress", Com::Remote::EncodeBytes({r.peerAddress, r.peerAddress + 4})},
            {"authenticated", r.authenticated}, {"takingOver", r.takingOver}, {"lastHeard", r.lastHeard},
            {"clientCount", r.clientCount}};
  Json types = Json::array(), instances = Json::array(), groups = Json::array(), intervals = Json::array(),
       affinity0 = Json::array(), affinity1 = Json::array(), ports = Json::array(), active = Json::array(),
       up = Json::array();
  std::vector<uint8_t> addresses;
  const Standby::SClStandbyClientState* e = r.Clients();
  for (uint32_t i = 0; i < r.clientCount; ++i) {
    types.push_back(static_cast<int32_t>(e[i].senderType));
    instances.push_back(text(e[i].instanceName));
    groups.push_back(text(e[i].groupName));
    intervals.push_back(static_cast<int32_t>(e[i].intervalMs));
    affinity0.push_back(static_cast<int32_t>(e[i].affinity0));
    affinity1.push_back(static_cast<int32_t>(e[i].affinity1));
    ports.push_back(static_cast<int32_t>(e[i].peerPort));
    active.push_back(static_cast<int32_t>(e[i].active));
    up.push_back(static_cast<int32_t>(e[i].up));
    addresses.insert(addresses.end(), e[i].peerAddress, e[i].peerAddress + 4);
  }
  j["clientTypes"] = types, j["clientInstances"] = instances, j["clientGroups"] = groups;
  j["clientIntervals"] = intervals, j["clientAffinity0"] = affinity0, j["clientAffinity1"] = affinity1;
  j["clientPorts"] = ports, j["clientActive"] = active, j["clientUp"] = up;
  j["clientAddresses"] = Com::Remote::EncodeBytes(addresses);
  return j;
}

// A group's description; a text without a value (a group without internal name) travels as "".
const Com::Remote::SRecordInfo& GroupInfoRecord(bool withVersion7) {
  using Com::Remote::SFieldInfo;
  static const Com::Remote::SRecordInfo record{
      "SClGroupInfo",
      {SFieldInfo{"m_GroupID", EArgKind::Int32}, {"m_Name", EArgKind::Bstr}, {"m_Comment", EArgKind::Bstr},
       {"m_Numbers", EArgKind::Bstr}}};
  static const Com::Remote::SRecordInfo record7{
      "SClGroupInfo7",
      {SFieldInfo{"m_GroupID", EArgKind::Int32}, {"m_Name", EArgKind::Bstr}, {"m_Comment", EArgKind::Bstr},
       {"m_Numbers", EArgKind::Bstr}, {"m_InternalName", EArgKind::Bstr}, {"m_bEveryoneGroup", EArgKind::Int32}}};
  return withVersion7 ? record7 : record;
}

std::string Text(BSTR b) { return b ? Tools::WideToUtf8(std::wstring(b, SysStringLen(b))) : std::string(); }

Com::Remote::Json GroupInfoToJson(const SClGroupInfo& info) {
  return {{"m_GroupID", info.m_GroupID}, {"m_Name", Text(info.m_Name)}, {"m_Comment", Text(info.m_Comment)},
          {"m_Numbers", Text(info.m_Numbers)}};
}

// An out text that may be null: set only when it has a value.
void SetText(SCallFrame& f, size_t index, BSTR& text) {
  if (text) f.SetBstr(index, std::wstring(text, SysStringLen(text)));
  SysFreeString(text);
  text = nullptr;
}

// The firmware settings: the password is masked in every trace.
const Com::Remote::SRecordInfo& FwUpdAttribsRecord() {
  using Com::Remote::SFieldInfo;
  static const Com::Remote::SRecordInfo record{
      "SClFwUpdAttribs",
      {SFieldInfo{"m_bEnabled", EArgKind::Int32}, {"m_ServerName", EArgKind::Bstr}, {"m_UserName", EArgKind::Bstr},
       {"m_Password", EArgKind::Bstr}, {"m_FwReserved1", EArgKind::UInt32}, {"m_FwReserved2", EArgKind::UInt32}}};
  return record;
}

// A getter of an object over one of the server's lists: the interface asked for comes as text.
template <class Getter>
HRESULT CallGetter(SCallFrame& f, size_t outArg, Getter get) {
  IID riid = IID_IUnknown;
  const std::wstring text = f.Bstr(0);
  if (!text.empty() && !Com::ParseGuid(Tools::WideToUtf8(text), riid)) return E_INVALIDARG;
  Com::SComPtr<IUnknown> object;
  HRESULT hr = get(riid, object.PutVoid());
  if (SUCCEEDED(hr) && object) hr = f.SetInterface(outArg, object.Get());
  return hr;
}

// The attribute record of a version: it may carry the SMTP password and the database connection, so
// the wire's traces mask it.
SArgInfo AttributesArg(int version) {
  return SArgInfo{"attributes", EArgKind::Record, ArgOut, true, &PBXAttrRecordInfo(version)};
}

// The attribute methods, whichever interface the wire resolved: the version is in the name.
HRESULT CallGetAttributes(IUnknown* object, const SInterfaceInfo& itf, const std::string& name, SCallFrame& f) {
  const std::string suffix = name.substr(std::string("GetAttributes").size());
  const int version = suffix.empty() ? 1 : std::stoi(suffix);
  HRESULT hr = E_NOTIMPL;
  if (version <= 2) {
    SClPBXAttributes record;
    hr = version == 1 ? static_cast<IClPBX*>(object)->GetAttributes(&record)
                      : static_cast<ICl2PBX*>(object)->GetAttributes2(&record);
    if (SUCCEEDED(hr)) f.SetRecord(0, PBXAttributesToJson(record));
    ClearPBXAttributes(record);
    return hr;
  }
  SClPBXAttributes12 record;
  if (itf.iid == ICl4PBX::Iid) hr = static_cast<ICl4PBX*>(object)->GetAttributes4(&record);
  else if (itf.iid == ICl7PBX::Iid) hr = static_cast<ICl7PBX*>(object)->GetAttributes7(&record);
  else if (itf.iid == ICl10PBX::Iid) hr = static_cast<ICl10PBX*>(object)->GetAttributes10(&record);
  else if (itf.iid == ICl11PBX::Iid) hr = static_cast<ICl11PBX*>(object)->GetAttributes11(&record);
  else if (itf.iid == ICl12PBX::Iid) hr = static_cast<ICl12PBX*>(object)->GetAttributes12(&record);
  if (SUCCEEDED(hr)) f.SetRecord(0, PBXAttributesToJson(version, record));
  ClearPBXAttributes(record);
  return hr;
}

constexpr ESlotForm Built = ESlotForm::Built, T = ESlotForm::RetiredT, L = ESlotForm::RetiredL,
                    S = ESlotForm::RetiredS, Later = ESlotForm::NotYetBuilt;

std::vector<SInterfaceInfo> MakeInterfaces() {
  std::vector<SInterfaceInfo> all;
  all.push_back({IClPBX::Iid, "IClPBX", {
      {"VerifyServerVersion", Built, {U("ServerVerMajor"), U("ServerVerMinor"), U("ServerScriptVerMajor"), U("ServerScriptVerMinor"), Out("bMatch", EArgKind::Int32)}},
      {"GetAttributes", Built, {AttributesArg(1)}},
      {"SetAttributes", S, Args(1)},
      {"GetUserEnumerator", Built, Riid("enumerator")},
      {"GetUser", Built, {U("UserId"), B("riid"), OutItf("user")}, "", true},
      {"CreateUser", S, Riid("user")},
      {"DeleteUser", S, {U("UserId")}},
      {"GetGroupEnumerator", T, Riid("enumerator")},
      {"GetGroup", L, {U("groupId"), B("riid"), OutItf("group")}},
      {"CreateGroup", L, Riid("group")},
      {"DeleteGroup", L, {U("groupId")}},
      {"GetGatewayEnumerator", T, Riid("enumerator")},
      {"GetGateway", L, {U("gatewayId"), B("riid"), OutItf("gateway")}},
      {"GetGatewayByH323Alias", L, {B("bstrH323Alias"), B("riid"), OutItf("gateway")}},
      {"CreateGateway", L, Riid("gateway")},
      {"DeleteGateway", L, {U("gatewayId")}},
      {"GetPhoneBookEnumerator", Built, Riid("enumerator")},
      {"GetAdminSD", Built, {U("SDMaxLen"), Out("sd", EArgKind::Bytes), Out("pSDLen", EArgKind::UInt32)}, "", true},
      {"SetAdminSD", Built, {U("SDLen"), In("sd", EArgKind::Bytes)}, "", true},
      {"GetStatusInterface", Built, Riid("status"), "", true},
      {"GetFreeExtension", L, {Out("pszExtension", EArgKind::Bstr)}},
      {"VerifyExtension", L, {B("szExtension")}},
      {"GetFreeMSNEnumerator", L, Riid("enumerator")},
      {"ForceLogOffUser", Built, {U("UserId")}, "", true},
      {"GetLCREnumerator", Built, Riid("enumerator"), "", true},
      {"VerifyNTAccount", Built, {B("szUser")}, "", true},
      {"EnableLCR", Built, {I("bEnable")}},
      {"ForceLogOffGateway", Built, {U("gatewayId")}, "", true},
      {"GetFileVersionEnumerator", Built, Riid("enumerator"), "", true},
      {"LoadLCR", Built, {I("bLoad")}, "", true}}});
  all.push_back({ICl2PBX::Iid, "ICl2PBX", {
      {"GetAttributes2", Built, {AttributesArg(2)}},
      {"SetAttributes2", S, Args(1)},
      {"Reserved", S, Riid("interface")},
      {"GetRelationEnumerator", L, Riid("enumerator")},
      {"GetUserInfo", T, Args(2)},
      {"GetGroupInfo", Built, {I("groupId"), SArgInfo{"info", EArgKind::Record, ArgOut, false, &GroupInfoRecord(false)}}},
      {"GetUnusedPIN", T, Args(2)},
      {"IsPinUnused", T, Args(1)},
      {"HasMailbox", Built, {B("account"), Out("displayName", EArgKind::Bstr)}, "SClPBX::HasMailbox 1"},
      {"IsMACUnused", Built, {B("mac")}}}});
  all.push_back({ICl4PBX::Iid, "ICl4PBX", {
      {"GetAttributes4", Built, {AttributesArg(4)}},
      {"SetAttributes4", S, Args(1)},
      {"HasMailbox", Built, {B("account"), Out("displayName", EArgKind::Bstr), Out("mailbox", EArgKind::Bstr)}, "SClPBX::HasMailbox 2"},
      {"GetUserEnumerator4", T, Args(3)},
      {"SendTestMail", Built, {B("server"), B("recipient")}},
      {"GetFreeExtension", T, Args(2)},
      {"CheckCDRFilePath", Built, {B("path")}, "", true},
      {"VerifyMSN", T, Args(1)},
      {"GetUserInfo4", T, Args(2)}}});
  all.push_back({ICl4PBXUserCheck::Iid, "ICl4PBXUserCheck", {{"CheckPBXUser", T, Args(4)}}});
  all.push_back({ICl4FirmwareUpdConfig::Iid, "ICl4FirmwareUpdConfig", {
      {"GetFwUpdAttribs", Built, {SArgInfo{"attributes", EArgKind::Record, ArgOut, true, &FwUpdAttribsRecord()}}, "SClPBX::SetFwUpdAttribs"},
      {"SetFwUpdAttribs", T, Args(1)}}});
  all.push_back({ICl5PBX::Iid, "ICl5PBX", {
      {"GetLinkEnumerator", T, Args(3)},
      {"GetLink", T, Args(3)},
      {"CreateLink", T, Args(2)},
      {"DeleteLink", T, Args(1)},
      {"ForceLinkDisconnect", Built, {U("linkId")}, "", true},
      {"IsNameUnique", T, Args(3)}}});
  all.push_back({ICl6PBX::Iid, "ICl6PBX", {
      {"VerifyNumber", Built, {B("number"), B("owner")}},
      {"GetUserInfo6", T, Args(2)},
      {"GetUserInfo6Ex", T, Args(2), "SClPBX::GetUserInfo6"},
      {"GetInstallInfoItf", Built, Riid("installInfo"), "", true}}});
  all.push_back({ICl7PBX::Iid, "ICl7PBX", {
      {"GetAttributes7", Built, {AttributesArg(7)}},
      {"SetAttributes7", S, Args(1)},
      {"GetRecordingCodecs", Built, Riid("enumerator")},
      {"CancelCall", Built, {U("callId")}},
      {"EnableCallsLogins", Built, {I("bEnableCalls"), I("bEnableLogins")}, "", true},
      {"CallsLoginsEnabled", Built, {Out("bCallsEnabled", EArgKind::Int32), Out("bLoginsEnabled", EArgKind::Int32)}, "", true},
      {"VerifyNumber", T, Args(3)},
      {"GetAdminSID", Built, {Out("sid", EArgKind::Bstr)}}}});
  all.push_back({ICl8PBX::Iid, "ICl8PBX", {
      {"GetGroupInfo7", Built, {I("groupId"), SArgInfo{"info", EArgKind::Record, ArgOut, false, &GroupInfoRecord(true)}}},
      {"AdjHoldmusicVolume", Built, {I("volume"), I("store")}},
      {"GetHoldMusicVolume", Built, {Out("volume", EArgKind::Int32)}},
      {"GetPhoneController", Built, {OutItf("controller")}},
      {"IsMACUnused", T, {B("mac"), Out("owner", EArgKind::Bstr)}}}});
  all.push_back({ICl9PBX::Iid, "ICl9PBX", {
      {"GetFirmwareUpdConfig", Built, Riid("config")},
      {"SID2AccountName", Built, {U("count"), SArgInfo{"names", EArgKind::BstrArray, ArgInOut},
                                   Out("results", EArgKind::Int32Array)}}}});
  all.push_back({ICl10PBX::Iid, "ICl10PBX", {
      {"GetAttributes10", Built, {AttributesArg(10)}},
      {"SetAttributes10", S, Args(1)},
      {"NotImplemented10", S, Args(3)},
      {"CheckAdminRights", Built, {}}}});
  all.push_back({ICl11PBX::Iid, "ICl11PBX", {
      {"GetAttributes11", Built, {AttributesArg(11)}},
      {"SetAttributes11", S, Args(1)},
      {"TestCDRDBConnection", Built, {SArgInfo{"connection", EArgKind::Bstr, ArgIn, true}, Out("error", EArgKind::Bstr)}, "", true},
      {"GetSIPProviderEnum", T, Args(2)}}});
  all.push_back({ICl7FirmwareUpdConfig::Iid, "ICl7FirmwareUpdConfig", {
      {"FirmwareUpdateAvailable", Built, {Out("bAvailable", EArgKind::Int32)}, "", true}}});
  all.push_back({ICl12PBX::Iid, "ICl12PBX", {
      {"GetAttributes12", Built, {AttributesArg(12)}},
      {"SetAttributes12", S, Args(1)},
      {"SendTestMail", Built, {B("server"), B("recipient"), B("account"), SArgInfo{"password", EArgKind::Bstr, ArgIn, true},
                               I("port"), I("bTLS")}},
      {"CheckLinkAddress", Built, {B("address"), Out("result", EArgKind::Int32)}},
      {"GetPublicNumberOwner", Built, {B("number"), Out("isUser", EArgKind::Int32), Out("isGroup", EArgKind::Int32),
                                       Out("ownerId", EArgKind::Int32), Out("ownerName", EArgKind::Bstr)}}}});
  all.push_back({IClStandby::Iid, "IClStandby", {
      {"GetStates", Built, {SArgInfo{"states", EArgKind::Record, ArgOut, false, &StandbyStatesRecord()}}},
      {"GetServerStateAndType", Built, {Out("active", EArgKind::Int32), Out("type", EArgKind::Int32), Out("connected", EArgKind::Int32)}},
      {"SetServerState", Built, {I("state")}}}});
  return all;
}

// The built methods, reached from the interface the wire resolved.
HRESULT CallBuilt(IUnknown* object, const SInterfaceInfo& itf, uint32_t slot, SCallFrame& f) {
  const std::string& name = itf.slots[slot].name;
  if (HRESULT hr = E_NOTIMPL; CallControlSlot(object, itf, name, f, hr)) return hr;
  if (name.rfind("GetAttributes", 0) == 0) return CallGetAttributes(object, itf, name, f);
  if (itf.iid == IClPBX::Iid) {
    auto* self = static_cast<IClPBX*>(object);
    if (name == "GetUser") {
      IID riid = IID_IUnknown;
      const std::wstring text = f.Bstr(1);
      if (!text.empty() && !Com::ParseGuid(Tools::WideToUtf8(text), riid)) return E_INVALIDARG;
      Com::SComPtr<IUnknown> user;
      HRESULT hr = self->GetUser(f.UInt32(0), riid, user.PutVoid());
      if (SUCCEEDED(hr) && user) hr = f.SetInterface(2, user.Get());
      return hr;
    }
    if (name == "GetAdminSD") {
      std::vector<uint8_t> sd;
      uint32_t length = 0;
      HRESULT hr = self->GetAdminSD(f.UInt32(0), &sd, &length);
      if (hr == S_OK) f.SetBytes(1, sd);
      if (SUCCEEDED(hr)) f.SetUInt32(2, length);
      return hr;
    }
    if (name == "SetAdminSD") return self->SetAdminSD(f.UInt32(0), f.Bytes(1));
    if (name == "VerifyServerVersion") {
      int32_t match = 0;
      HRESULT hr = self->VerifyServerVersion(f.UInt32(0), f.UInt32(1), f.UInt32(2), f.UInt32(3), &match);
      if (SUCCEEDED(hr)) f.SetInt32(4, match);
      return hr;
    }
    if (name == "LoadLCR") return self->LoadLCR(f.Int32(0));
    if (name == "GetUserEnumerator")
      return CallGetter(f, 1, [&](REFIID riid, void** out) { return self->GetUserEnumerator(riid, out); });
    if (name == "GetPhoneBookEnumerator")
      return CallGetter(f, 1, [&](REFIID riid, void** out) { return self->GetPhoneBookEnumerator(riid, out); });
    if (name == "GetLCREnumerator")
      return CallGetter(f, 1, [&](REFIID riid, void** out) { return self->GetLCREnumerator(riid, out); });
    if (name == "GetFileVersionEnumerator")
      return CallGetter(f, 1, [&](REFIID riid, void** out) { return self->GetFileVersionEnumerator(riid, out); });
  } else if (itf.iid == ICl2PBX::Iid && name == "GetGroupInfo") {
    SClGroupInfo* info = nullptr;
    const HRESULT hr = static_cast<ICl2PBX*>(object)->GetGroupInfo(f.Int32(0), &info);
    if (SUCCEEDED(hr) && info) f.SetRecord(1, GroupInfoToJson(*info));
    FreeGroupInfo(info);
    return hr;
  } else if (itf.iid == ICl8PBX::Iid && name == "GetGroupInfo7") {
    SClGroupInfo7* info = nullptr;
    const HRESULT hr = static_cast<ICl8PBX*>(object)->GetGroupInfo7(f.Int32(0), &info);
    if (SUCCEEDED(hr) && info) {
      Com::Remote::Json j = GroupInfoToJson(*info);
      j["m_InternalName"] = Text(info->m_InternalName);
      j["m_bEveryoneGroup"] = info->m_bEveryoneGroup;
      f.SetRecord(1, j);
      SysFreeString(info->m_InternalName);
    }
    FreeGroupInfo(info);
    return hr;
  } else if (itf.iid == ICl2PBX::Iid && name == "HasMailbox") {
    BSTR displayName = nullptr;
    const HRESULT hr = static_cast<ICl2PBX*>(object)->HasMailbox(f.Bstr(0), &displayName);
    SetText(f, 1, displayName);
    return hr;
  } else if (itf.iid == ICl4PBX::Iid && name == "HasMailbox") {
    BSTR displayName = nullptr, mailbox = nullptr;
    const HRESULT hr = static_cast<ICl4PBX*>(object)->HasMailbox(f.Bstr(0), &displayName, &mailbox);
    SetText(f, 1, displayName);
    SetText(f, 2, mailbox);
    return hr;
  } else if (itf.iid == ICl12PBX::Iid && name == "GetPublicNumberOwner") {
    int32_t isUser = 0, isGroup = 0, ownerId = 0;
    BSTR ownerName = nullptr;
    const HRESULT hr =
        static_cast<ICl12PBX*>(object)->GetPublicNumberOwner(f.Bstr(0), &isUser, &isGroup, &ownerId, &ownerName);
    if (SUCCEEDED(hr)) f.SetInt32(1, isUser), f.SetInt32(2, isGroup), f.SetInt32(3, ownerId);
    if (SUCCEEDED(hr)) f.SetBstr(4, ownerName ? std::wstring(ownerName, SysStringLen(ownerName)) : std::wstring());
    SysFreeString(ownerName);
    return hr;
  } else if (itf.iid == ICl7PBX::Iid && name == "GetRecordingCodecs") {
    auto* self = static_cast<ICl7PBX*>(object);
    return CallGetter(f, 1, [&](REFIID riid, void** out) { return self->GetRecordingCodecs(riid, out); });
  } else if (itf.iid == ICl9PBX::Iid && name == "GetFirmwareUpdConfig") {
    auto* self = static_cast<ICl9PBX*>(object);
    return CallGetter(f, 1, [&](REFIID riid, void** out) { return self->GetFirmwareUpdConfig(riid, out); });
  } else if (itf.iid == ICl7FirmwareUpdConfig::Iid && name == "FirmwareUpdateAvailable") {
    int32_t available = 0;
    const HRESULT hr = static_cast<ICl7FirmwareUpdConfig*>(object)->FirmwareUpdateAvailable(&available);
    if (SUCCEEDED(hr)) f.SetInt32(0, available);
    return hr;
  } else if (itf.iid == ICl4FirmwareUpdConfig::Iid && name == "GetFwUpdAttribs") {
    SClFwUpdAttribs a;
    const HRESULT hr = static_cast<ICl4FirmwareUpdConfig*>(object)->GetFwUpdAttribs(&a);
    using Com::Remote::Json;
    auto text = [](BSTR b) { return b ? Json(Tools::WideToUtf8(std::wstring(b, SysStringLen(b)))) : Json(nullptr); };
    if (SUCCEEDED(hr))
      f.SetRecord(0, {{"m_bEnabled", a.m_bEnabled}, {"m_ServerName", text(a.m_ServerName)},
                      {"m_UserName", text(a.m_UserName)}, {"m_Password", text(a.m_Password)},
                      {"m_FwReserved1", a.m_FwReserved1}, {"m_FwReserved2", a.m_FwReserved2}});
    if (a.m_Password) std::fill(a.m_Password, a.m_Password + SysStringLen(a.m_Password), L'\0');
    for (BSTR b : {a.m_ServerName, a.m_UserName, a.m_Password}) SysFreeString(b);
    return hr;
  } else if (itf.iid == ICl2PBX::Iid && name == "IsMACUnused") {
    return static_cast<ICl2PBX*>(object)->IsMACUnused(f.Bstr(0));
  } else if (itf.iid == ICl6PBX::Iid && name == "VerifyNumber") {
    return static_cast<ICl6PBX*>(object)->VerifyNumber(f.Bstr(0), f.Bstr(1));
  } else if (itf.iid == ICl4PBX::Iid && name == "SendTestMail") {
    return static_cast<ICl4PBX*>(object)->SendTestMail(f.Bstr(0), f.Bstr(1));
  } else if (itf.iid == ICl4PBX::Iid && name == "CheckCDRFilePath") {
    return static_cast<ICl4PBX*>(object)->CheckCDRFilePath(f.Bstr(0));
  } else if (itf.iid == ICl12PBX::Iid && name == "SendTestMail") {
    return static_cast<ICl12PBX*>(object)->SendTestMail(f.Bstr(0), f.Bstr(1), f.Bstr(2), f.Bstr(3), f.Int32(4), f.Int32(5));
  } else if (itf.iid == ICl11PBX::Iid && name == "TestCDRDBConnection") {
    std::wstring error;
    HRESULT hr = static_cast<ICl11PBX*>(object)->TestCDRDBConnection(f.Bstr(0), &error);
    if (SUCCEEDED(hr)) f.SetBstr(1, error);
    return hr;
  } else if (itf.iid == ICl8PBX::Iid && name == "AdjHoldmusicVolume") {
    return static_cast<ICl8PBX*>(object)->AdjHoldmusicVolume(f.Int32(0), f.Int32(1));
  } else if (itf.iid == ICl8PBX::Iid && name == "GetHoldMusicVolume") {
    int32_t volume = 0;
    HRESULT hr = static_cast<ICl8PBX*>(object)->GetHoldMusicVolume(&volume);
    if (SUCCEEDED(hr)) f.SetInt32(0, volume);
    return hr;
  } else if (itf.iid == ICl7PBX::Iid && name == "CancelCall") {
    return static_cast<ICl7PBX*>(object)->CancelCall(f.UInt32(0));
  } else if (itf.iid == ICl7PBX::Iid && name == "EnableCallsLogins") {
    return static_cast<ICl7PBX*>(object)->EnableCallsLogins(f.Int32(0), f.Int32(1));
  } else if (itf.iid == ICl7PBX::Iid && name == "CallsLoginsEnabled") {
    int32_t calls = 0, logins = 0;
    HRESULT hr = static_cast<ICl7PBX*>(object)->CallsLoginsEnabled(&calls, &logins);
    if (SUCCEEDED(hr)) f.SetInt32(0, calls), f.SetInt32(1, logins);
    return hr;
  } else if (itf.iid == ICl8PBX::Iid && name == "GetPhoneController") {
    Com::SComPtr<IUnknown> controller;
    HRESULT hr = static_cast<ICl8PBX*>(object)->GetPhoneController(reinterpret_cast<IUnknown**>(controller.PutVoid()));
    if (SUCCEEDED(hr) && controller) hr = f.SetInterface(0, controller.Get());
    return hr;
  } else if (itf.iid == ICl7PBX::Iid && name == "GetAdminSID") {
    std::wstring sid;
    HRESULT hr = static_cast<ICl7PBX*>(object)->GetAdminSID(&sid);
    if (SUCCEEDED(hr)) f.SetBstr(0, sid);
    return hr;
  } else if (itf.iid == ICl9PBX::Iid && name == "SID2AccountName") {
    std::vector<std::wstring> names = f.BstrArray(1);
    std::vector<HRESULT> results;
    HRESULT hr = static_cast<ICl9PBX*>(object)->SID2AccountName(f.UInt32(0), names, &results);
    f.SetBstrArray(1, names);
    f.SetInt32Array(2, results);
    return hr;
  } else if (itf.iid == ICl10PBX::Iid && name == "CheckAdminRights") {
    return static_cast<ICl10PBX*>(object)->CheckAdminRights();
  } else if (itf.iid == IClStandby::Iid) {
    auto* self = static_cast<IClStandby*>(object);
    if (name == "GetStates") {
      Standby::SClStandbyStates* states = nullptr;
      HRESULT hr = self->GetStates(&states);
      if (SUCCEEDED(hr) && states) f.SetRecord(0, StandbyStatesToJson(*states));
      if (states) Standby::FreeStandbyStates(states, states->clientCount);
      return hr;
    }
    if (name == "GetServerStateAndType") {
      int32_t active = 0, type = 0, connected = 0;
      HRESULT hr = self->GetServerStateAndType(&active, &type, &connected);
      f.SetInt32(0, active);
      f.SetInt32(1, type);
      f.SetInt32(2, connected);
      return hr;
    }
    if (name == "SetServerState") return self->SetServerState(f.Int32(0));
  }
  return E_NOTIMPL;
}

constexpr char kPrefix[] = "SClPBX::";

constexpr size_t kInterfaceCount = 15;

}  // namespace

const std::vector<SInterfaceInfo>& PBXInterfaces() {
  static const std::vector<SInterfaceInfo> interfaces = MakeInterfaces();
  return interfaces;
}

void RegisterPBXTables() {
  static std::once_flag once;
  std::call_once(once, [] {
    static constexpr auto stubs =
        MakeStubs<&PBXInterfaces, &CallBuilt, kPrefix>(std::make_index_sequence<kInterfaceCount>());
    Com::Remote::RegisterClassInterfaces(ClsidSClPBX, RegisterTables(PBXInterfaces(), stubs));
  });
}

namespace {

// The server's class object of SClPBX creates it here; the tables are in place before any client can
// ask for one.
HRESULT CreateRegistered(IUnknown* outer, REFIID iid, void** out) {
  RegisterPBXTables();
  return CreateSClPBX(outer, iid, out);
}

struct SRegistration {
  SRegistration() {
    RegisterPBXTables();
    Srv::RegisterClassCreator(ClsidSClPBX, &CreateRegistered);
  }
} g_registration;

}  // namespace

}  // namespace AdminCom
