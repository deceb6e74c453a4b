// The server object: administration tools and client programs reach users, the administrators'
// rights and the running server through it. It keeps no settings of its own; each method reads or
// changes the store, the service module or another subsystem and returns.
#pragma once

#include <mutex>

#include "COM/ComMethod.h"
#include "COM/PBXAttributes.h"
#include "COM/PBXInterfaces.h"
#include "com/Unknown.h"
#include "com/Variant.h"

// The object does not hold the server module's lock: the server runs until it is stopped, not until
// the last administration tool lets its objects go.
class SClPBX : public Com::SComObjectNoLock<IClPBX, ICl2PBX, ICl4PBX, ICl4PBXUserCheck, ICl4FirmwareUpdConfig, ICl5PBX,
                                      ICl6PBX, ICl7PBX, ICl8PBX, ICl9PBX, ICl10PBX, ICl11PBX, ICl7FirmwareUpdConfig,
                                      ICl12PBX, IClStandby>,
               public SAccessCheck,
               public STraceCOMError,
               public SClUtils {
public:
  SClPBX() = default;

  // The attribute records, one per interface version (ICl... GetAttributes to GetAttributes12).
  HRESULT GetAttributes(SClPBXAttributes* attributes) override;
  HRESULT GetAttributes2(SClPBXAttributes* attributes) override;
  HRESULT GetAttributes4(SClPBXAttributes4* attributes) override;
  HRESULT GetAttributes7(SClPBXAttributes7* attributes) override;
  HRESULT GetAttributes10(SClPBXAttributes10* attributes) override;
  HRESULT GetAttributes11(SClPBXAttributes11* attributes) override;
  HRESULT GetAttributes12(SClPBXAttributes12* attributes) override;
  // Operations on the running server.
  HRESULT VerifyServerVersion(uint32_t major, uint32_t minor, uint32_t scriptMajor, uint32_t scriptMinor,
                              int32_t* match) override;
  HRESULT LoadLCR(int32_t load) override;
  HRESULT CancelCall(uint32_t callId) override;
  HRESULT EnableCallsLogins(int32_t enableCalls, int32_t enableLogins) override;
  HRESULT CallsLoginsEnabled(int32_t* callsEnabled, int32_t* loginsEnabled) override;
  HRESULT GetPhoneController(IUnknown** controller) override;
  // Settings tried out, and the hold music's volume.
  HRESULT SendTestMail(const std::wstring& server, const std::wstring& recipient) override;
  HRESULT SendTestMail(const std::wstring& server, const std::wstring& recipient, const std::wstring& account,
                       const std::wstring& password, int32_t port, int32_t tls) override;
  HRESULT CheckCDRFilePath(const std::wstring& path) override;
  HRESULT TestCDRDBConnection(const std::wstring& connection, std::wstring* error) override;
  HRESULT AdjHoldmusicVolume(int32_t volume, int32_t store) override;
  HRESULT GetHoldMusicVolume(int32_t* volume) override;
  // IClPBX
  HRESULT GetUser(uint32_t userId, REFIID riid, void** user) override;
  HRESULT GetAdminSD(uint32_t maxLength, std::vector<uint8_t>* sd, uint32_t* length) override;
  HRESULT SetAdminSD(uint32_t length, const std::vector<uint8_t>& sd) override;
  HRESULT GetUserEnumerator(REFIID riid, void** out) override;
  HRESULT GetPhoneBookEnumerator(REFIID riid, void** out) override;
  HRESULT GetLCREnumerator(REFIID riid, void** out) override;
  HRESULT GetFileVersionEnumerator(REFIID riid, void** out) override;
  // ICl7PBX
  HRESULT GetRecordingCodecs(REFIID riid, void** out) override;
  // Firmware updates (ICl4FirmwareUpdConfig, ICl7FirmwareUpdConfig, ICl9PBX)
  HRESULT GetFwUpdAttribs(SClFwUpdAttribs* attributes) override;
  HRESULT FirmwareUpdateAvailable(int32_t* available) override;
  HRESULT GetFirmwareUpdConfig(REFIID riid, void** out) override;
  // ICl2PBX: forwards to the retired ICl8PBX IsMACUnused.
  HRESULT IsMACUnused(const std::wstring& mac) override;
  // ICl6PBX: forwards to the retired ICl7PBX VerifyNumber.
  HRESULT VerifyNumber(const std::wstring& number, const std::wstring& owner) override;
  // ICl7PBX
  HRESULT GetAdminSID(std::wstring* sid) override;
  // ICl9PBX
  HRESULT SID2AccountName(uint32_t count, std::vector<std::wstring>& names, std::vector<HRESULT>* results) override;
  // ICl10PBX
  HRESULT CheckAdminRights() override;
  // Groups, mailboxes and number owners (ICl2PBX, ICl4PBX, ICl8PBX, ICl12PBX).
  HRESULT GetGroupInfo(int32_t groupId, SClGroupInfo** info) override;
  HRESULT GetGroupInfo7(int32_t groupId, SClGroupInfo7** info) override;
  HRESULT HasMailbox(const std::wstring& account, BSTR* displayName) override;
  HRESULT HasMailbox(const std::wstring& account, BSTR* displayName, BSTR* mailbox) override;
  HRESULT GetPublicNumberOwner(const std::wstring& number, int32_t* isUser, int32_t* isGroup, int32_t* ownerId,
                               BSTR* ownerName) override;
  // The status object and the active calls (PBXStatusInterface.cpp).
  HRESULT GetStatusInterface(REFIID riid, void** out) override;
  // Control of the running server and checks of entries (PBXControl.cpp).
  HRESULT ForceLogOffUser(uint32_t userId) override;
  HRESULT ForceLogOffGateway(uint32_t gatewayId) override;
  HRESULT ForceLinkDisconnect(uint32_t linkId) override;
  HRESULT EnableLCR(int32_t enable) override;
  HRESULT CheckLinkAddress(const std::wstring& address, int32_t* result) override;
  HRESULT VerifyNTAccount(const std::wstring& account) override;
  HRESULT GetInstallInfoItf(REFIID riid, void** out) override;
  // The characters of a host name or dotted address, and the decimal digits.
  static bool IsHostNameChar(wchar_t c);
  static bool IsDigitChar(wchar_t c);
  // IClStandby
  HRESULT GetStates(Standby::SClStandbyStates** states) override;
  HRESULT GetServerStateAndType(int32_t* active, int32_t* type, int32_t* connected) override;
  HRESULT SetServerState(int32_t state) override;

  // Applies the rules of an installed descriptor: the Administrators and Local System (and the
  // account the server runs as) keep the administrator right; owner and group become the caller's.
  // E_FAIL for a descriptor this server cannot take.
  static HRESULT PrepareAdminDescriptor(Com::SSecurityDescriptor& sd);

  // The server object's own lock (methods that need consistency hold it for their run).
  std::recursive_mutex m_Lock;
};

namespace AdminCom {
// The interface of the installation-information component (ClsidInstallInfo) that the server object
// prepares for a tool.
struct IInstallInfo : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E553DD-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT SetDefaultProductCode(BSTR productCode) = 0;
};
// The answer of a demand that this server does not take (a standby is steered by its master).
constexpr HRESULT CO_E_NOT_SUPPORTED = MakeHResult(0x80004021u);
// The class object's creator of SClPBX.
HRESULT CreateSClPBX(IUnknown* outer, REFIID iid, void** out);
// How a retired method answers: traced through TraceHResult (T), a level-2 line (L), or silent (S).
enum class ERetired : char { T = 'T', L = 'L', S = 'S' };
HRESULT AnswerRetired(const void* object, const char* traceName, ERetired form);
// A method whose part of the server comes later: E_NOTIMPL, traced like a retired method of form T.
HRESULT AnswerNotYetBuilt(const void* object, const char* traceName);
// The port CheckLinkAddress tries (the call-signalling port 1720; tests use a free one).
void SetLinkCheckPort(unsigned short port);
}  // namespace AdminCom
