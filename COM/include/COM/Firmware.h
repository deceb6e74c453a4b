// The desk phones' firmware updates: the file server, account and folder the phones fetch firmware
// from, whether updates are on, and the firmware files the store lists. The password goes in clear
// only to the phone controllers (and the server itself), which hand it to the phones; administrators
// see it masked, anyone else is refused.
#pragma once

#include <cstdint>
#include <string>

#include "COM/ComMethod.h"
#include "COM/EnumOnWs.h"
#include "com/Variant.h"
#include "cds/ConfigStore.h"

// The server object's record (ICl4FirmwareUpdConfig); strings are BSTRs the caller frees.
struct SClFwUpdAttribs {
  int32_t m_bEnabled = 0;
  BSTR m_ServerName = nullptr;
  BSTR m_UserName = nullptr;
  BSTR m_Password = nullptr;
  uint32_t m_FwReserved1 = 0;
  uint32_t m_FwReserved2 = 0;
};

// The firmware configuration object's record: the same and the firmware folder.
struct SClFirmwareUpdAttributes {
  int32_t m_bEnabled = 0;
  BSTR m_ServerName = nullptr;
  BSTR m_UserName = nullptr;
  BSTR m_Password = nullptr;
  BSTR m_FirmwarePath = nullptr;
};

struct SClFirmwareEntry {
  BSTR m_PhoneID = nullptr;
  BSTR m_FirmwareFile = nullptr;
  BSTR m_FirmwareVersion = nullptr;
  int32_t m_bEnabled = 0;
};

struct IClEnumFirmware : IEnumRecords<SClFirmwareEntry> {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5544D-4C00-11D3-80BC-00105A653379}");
};
struct ICl5FirmwareUpdConfig : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5544E-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT GetAttr(SClFirmwareUpdAttributes* attributes) = 0;
  virtual HRESULT Delete() = 0;
};

namespace AdminCom {
// Local settings (section "Options") of the firmware updates.
inline constexpr char kFwUpdDefaultServer[] = "M688FwUpdDefaultServer";
inline constexpr char kFwUpdDefaultUser[] = "M688FwUpdDefaultUser";
inline constexpr char kFwUpdDefaultPwd[] = "M688FwUpdDefaultPwd";
inline constexpr char kFwUpdDefaultPath[] = "M688FwUpdDefaultPath";
inline constexpr char kFwUpdEnabled[] = "M688FwUpdEnabled";

// The firmware settings in force: the store's when it names a server, an account or a password,
// the local defaults otherwise (the store's enabled flag in both cases).
struct SFirmwareSettings {
  int32_t enabled = 0;
  bool hasServer = false, hasUser = false, hasPassword = false, hasPath = false;
  std::wstring server, user, password, path;
};
SFirmwareSettings ReadFirmwareSettings(const SConfigStore::CMGlobalConfigEntry& config);
// The caller may read the settings: E_ACCESSDENIED raised for one outside the phone-controller and
// administrators' groups. True when the password may go to it in clear (a phone controller, or the
// server itself); an administrator gets it masked.
bool RequireFirmwareReader();
// The caller is in the process or in the group "PhoneControllerGroupSID" names.
bool CallerIsPhoneController();
// As many "*" as the password has characters.
std::wstring MaskedPassword(const std::wstring& password);
}  // namespace AdminCom

namespace CUE {
template <>
struct GenericCopy<SClFirmwareEntry, SConfigStore::SFirmware::CMFirmwareEntry> {
  static HRESULT Copy(SClFirmwareEntry& record, const SConfigStore::SFirmware::CMFirmwareEntry& entry, int32_t bias);
  static void Clear(SClFirmwareEntry& record);
};
}  // namespace CUE

namespace SClFirmwareEnum {

using SFirmwareCopy = CUE::GenericCopy<SClFirmwareEntry, SConfigStore::SFirmware::CMFirmwareEntry>;
using SFirmwareEnumBase = IEnumOnWsEnumImpl<IClEnumFirmware, SFirmwareCopy, SConfigStore::SFirmware::CMFirmwareEnum>;

class SClFirmwareUpdConfig : public Com::SComObjectNoLock<SFirmwareEnumBase, ICl5FirmwareUpdConfig>,
                             public SAccessCheck,
                             public STraceCOMError,
                             public SClUtils {
public:
  HRESULT GetAttr(SClFirmwareUpdAttributes* attributes) override;
  HRESULT Delete() override;

  // An object over the store's firmware files, asked for `iid`.
  static HRESULT Create(REFIID iid, void** out);
};

}  // namespace SClFirmwareEnum
