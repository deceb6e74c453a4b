// The interfaces of the server object, version by version. Each later version repeats or replaces
// methods of the earlier ones; a retired method keeps its slot (in the marshalling tables, which give
// every slot) and answers E_NOTIMPL. The C++ interfaces carry the methods that in-process callers use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "com/Guid.h"
#include "com/Unknown.h"
#include "com/Variant.h"

namespace Standby {
struct SClStandbyStates;
}
struct SClPBXAttributes;
struct SClPBXAttributes12;

// A group as GetGroupInfo describes it; its numbers are joined by ", ". The record and its strings
// belong to the caller (AdminCom::FreeGroupInfo).
struct SClGroupInfo {
  int32_t m_GroupID = 0;
  BSTR m_Name = nullptr;
  BSTR m_Comment = nullptr;
  BSTR m_Numbers = nullptr;
};
// The same with the group's internal name (null when it has none) and whether it is everyone's group.
struct SClGroupInfo7 : SClGroupInfo {
  BSTR m_InternalName = nullptr;
  int32_t m_bEveryoneGroup = 0;
};

namespace AdminCom {
inline constexpr CLSID ClsidSClPBX = Com::GuidLiteral("{F8E55292-4C00-11D3-80BC-00105A653379}");
inline constexpr CLSID ClsidSClUser = Com::GuidLiteral("{F8E55281-4C00-11D3-80BC-00105A653379}");
// The installation-information component of the product, outside this program.
inline constexpr CLSID ClsidInstallInfo = Com::GuidLiteral("{F8E552CF-4C00-11D3-80BC-00105A653379}");
// Frees a group record of either form with its strings; null is allowed.
void FreeGroupInfo(SClGroupInfo* info);
}  // namespace AdminCom

struct IClPBX : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55286-4C00-11D3-80BC-00105A653379}");
  // Whether this server offers at least the given server and script interface versions.
  virtual HRESULT VerifyServerVersion(uint32_t major, uint32_t minor, uint32_t scriptMajor, uint32_t scriptMinor,
                                      int32_t* match) = 0;
  // Reloads (non-zero) or unloads least-cost routing.
  virtual HRESULT LoadLCR(int32_t load) = 0;
  // The server's attribute record (the caller frees its strings); see COM/PBXAttributes.h.
  virtual HRESULT GetAttributes(SClPBXAttributes* attributes) = 0;
  // A user object for the id (0: a new user), asked for `riid`; administrators only.
  virtual HRESULT GetUser(uint32_t userId, REFIID riid, void** user) = 0;
  // The descriptor built from "AdminGroupSID" in its stored form: S_OK with the bytes when `maxLength`
  // holds them, S_FALSE with only the needed length otherwise.
  virtual HRESULT GetAdminSD(uint32_t maxLength, std::vector<uint8_t>* sd, uint32_t* length) = 0;
  // Installs a new administrators' descriptor (stored form, `length` bytes of `sd`).
  virtual HRESULT SetAdminSD(uint32_t length, const std::vector<uint8_t>& sd) = 0;
  // The server status object (ICl5/6/7TarvoServerStatus) or an enumerator over the active calls
  // (ICl5/7EnumActiveCalls); administrators only.
  virtual HRESULT GetStatusInterface(REFIID riid, void** out) = 0;
  // Logs off every device the user has logged on (none: S_OK).
  virtual HRESULT ForceLogOffUser(uint32_t userId) = 0;
  // S_OK when the account name resolves to a user, S_FALSE when some names could not be mapped.
  virtual HRESULT VerifyNTAccount(const std::wstring& account) = 0;
  // Switches least-cost routing of the running server on (non-zero) or off; the store is unchanged.
  virtual HRESULT EnableLCR(int32_t enable) = 0;
  // Logs off every device of the gateway; E_FAIL when it has none or one log-off failed.
  virtual HRESULT ForceLogOffGateway(uint32_t gatewayId) = 0;
  // Enumerators over the server's lists, each asked for one of the interfaces it serves: the users
  // (ids and names), the server's phone books, the least-cost-routing rates (administrators only)
  // and the installed files' versions (administrators only).
  virtual HRESULT GetUserEnumerator(REFIID riid, void** out) = 0;
  virtual HRESULT GetPhoneBookEnumerator(REFIID riid, void** out) = 0;
  virtual HRESULT GetLCREnumerator(REFIID riid, void** out) = 0;
  virtual HRESULT GetFileVersionEnumerator(REFIID riid, void** out) = 0;
};
struct ICl2PBX : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E552E0-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT GetAttributes2(SClPBXAttributes* attributes) = 0;
  virtual HRESULT IsMACUnused(const std::wstring& mac) = 0;
  // A new record describing the group (E_FAIL for a group the store lacks).
  virtual HRESULT GetGroupInfo(int32_t groupId, SClGroupInfo** info) = 0;
  // S_OK with the account's display name when the mail system knows one, S_FALSE (null) otherwise.
  virtual HRESULT HasMailbox(const std::wstring& account, BSTR* displayName) = 0;
};
struct ICl4PBX : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5534A-4C00-11D3-80BC-00105A653379}");
  // A test mail through the server on port 25 without an account.
  virtual HRESULT SendTestMail(const std::wstring& server, const std::wstring& recipient) = 0;
  // S_OK when the CDR file can be written; the failure's HRESULT otherwise.
  virtual HRESULT CheckCDRFilePath(const std::wstring& path) = 0;
  virtual HRESULT GetAttributes4(SClPBXAttributes12* attributes) = 0;
  // S_OK when the mail system names the account's mailbox, S_FALSE otherwise; each text null when empty.
  virtual HRESULT HasMailbox(const std::wstring& account, BSTR* displayName, BSTR* mailbox) = 0;
};
struct ICl4PBXUserCheck : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5534B-4C00-11D3-80BC-00105A653379}");
};
struct SClFwUpdAttribs;
struct ICl4FirmwareUpdConfig : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55353-4C00-11D3-80BC-00105A653379}");
  // The desk phones' firmware file server, its account and password, and whether updates are on
  // (the caller frees the strings).
  virtual HRESULT GetFwUpdAttribs(SClFwUpdAttribs* attributes) = 0;
};
struct ICl5PBX : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55385-4C00-11D3-80BC-00105A653379}");
  // Logs off every device the link has registered; E_FAIL when it has none or one log-off failed.
  virtual HRESULT ForceLinkDisconnect(uint32_t linkId) = 0;
};
struct ICl6PBX : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E553D5-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT VerifyNumber(const std::wstring& number, const std::wstring& owner) = 0;
  // The installation-information component's interface `riid`, set to this product's code.
  virtual HRESULT GetInstallInfoItf(REFIID riid, void** out) = 0;
};
struct ICl7PBX : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55426-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT CancelCall(uint32_t callId) = 0;
  virtual HRESULT EnableCallsLogins(int32_t enableCalls, int32_t enableLogins) = 0;
  virtual HRESULT CallsLoginsEnabled(int32_t* callsEnabled, int32_t* loginsEnabled) = 0;
  virtual HRESULT GetAttributes7(SClPBXAttributes12* attributes) = 0;
  virtual HRESULT GetAdminSID(std::wstring* sid) = 0;
  // The codecs recordings can be compressed in (ICl7EnumRecordingCodec).
  virtual HRESULT GetRecordingCodecs(REFIID riid, void** out) = 0;
};
struct ICl8PBX : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55431-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT AdjHoldmusicVolume(int32_t volume, int32_t store) = 0;
  virtual HRESULT GetHoldMusicVolume(int32_t* volume) = 0;
  // The phone-controller component named by "PhoneControllerProgID", created outside the server.
  virtual HRESULT GetPhoneController(IUnknown** controller) = 0;
  virtual HRESULT GetGroupInfo7(int32_t groupId, SClGroupInfo7** info) = 0;
};
struct ICl9PBX : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5544F-4C00-11D3-80BC-00105A653379}");
  // Each SID text of `names` (count entries) replaced by its account name; each entry's result.
  virtual HRESULT SID2AccountName(uint32_t count, std::vector<std::wstring>& names, std::vector<HRESULT>* results) = 0;
  // The firmware configuration object, asked for ICl5FirmwareUpdConfig or IClEnumFirmware.
  virtual HRESULT GetFirmwareUpdConfig(REFIID riid, void** out) = 0;
};
struct ICl10PBX : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55467-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT GetAttributes10(SClPBXAttributes12* attributes) = 0;
  // S_OK for an administrator, S_FALSE otherwise.
  virtual HRESULT CheckAdminRights() = 0;
};
struct ICl11PBX : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55494-4C00-11D3-80BC-00105A653379}");
  // S_OK when the CDR database answers; S_FALSE with the writer's error text otherwise.
  virtual HRESULT TestCDRDBConnection(const std::wstring& connection, std::wstring* error) = 0;
  virtual HRESULT GetAttributes11(SClPBXAttributes12* attributes) = 0;
};
struct ICl7FirmwareUpdConfig : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5541E-4C00-11D3-80BC-00105A653379}");
  // 1 when the setting "M688FwUpdEnabled" offers firmware updates; administrators only.
  virtual HRESULT FirmwareUpdateAvailable(int32_t* available) = 0;
};
struct ICl12PBX : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E554AE-4C00-11D3-80BC-00105A653379}");
  // A test mail through the server with the account, port and TLS (1) given.
  virtual HRESULT SendTestMail(const std::wstring& server, const std::wstring& recipient, const std::wstring& account,
                               const std::wstring& password, int32_t port, int32_t tls) = 0;
  virtual HRESULT GetAttributes12(SClPBXAttributes12* attributes) = 0;
  // The user (first flag) or group (second flag) that owns a trunk's public number, with its id and
  // name; both flags 0 and an empty name when nobody does.
  virtual HRESULT GetPublicNumberOwner(const std::wstring& number, int32_t* isUser, int32_t* isGroup, int32_t* ownerId,
                                       BSTR* ownerName) = 0;
  // The form of a link address and whether its call-signalling port answers: 1 connected, 2 bad
  // form, 3 unknown host, 4 connection failed. S_OK whatever the result.
  virtual HRESULT CheckLinkAddress(const std::wstring& address, int32_t* result) = 0;
};
struct IClStandby : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55508-4C00-11D3-80BC-00105A653379}");
  // The pair's status record (the caller frees it with Standby::FreeStandbyStates); E_FAIL on a server
  // that runs alone.
  virtual HRESULT GetStates(Standby::SClStandbyStates** states) = 0;
  // Serving or not, the server type (1 master, 2 standby, 3 alone but configured as master, else 0) and
  // whether the peer server is connected. Null pointers are skipped.
  virtual HRESULT GetServerStateAndType(int32_t* active, int32_t* type, int32_t* connected) = 0;
  // The administrator's demand on the master: non-zero ACTIVE, zero PASSIVE.
  virtual HRESULT SetServerState(int32_t state) = 0;
};
