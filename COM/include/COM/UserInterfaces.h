// The interfaces of the user object, version by version, and the user attribute record. As with the
// server object, the C++ interfaces carry the methods that are built; the marshalling tables
// (UserTables.h) give every slot of every version.
#pragma once

#include <cstdint>
#include <vector>

#include "com/Guid.h"
#include "com/Unknown.h"
#include "com/Variant.h"

// A date and time of day, local time.
struct SClTime {
  uint16_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0, fill = 0;
};

// One user's settings as clients see them. Strings are BSTRs (null: no value); the accounts follow as
// `m_NumNTAccounts` BSTRs at m_NTAccounts. A record handed out by GetAttributes is one block owned by
// the caller: FreeUserAttributes frees its strings and the block.
//
// The later record versions repeat the first version's fields and append their own; one record type
// holds them all, and the version tables (UserAttributeVersions.h) tell which fields a version
// carries. Versions 4 and later have no m_Version and m_Size.
struct SClUserAttributes {
  int32_t m_Version = 0;
  int32_t m_Size = 0;  // 164 + 4 x the number of accounts
  uint32_t m_validEntries = 0;   // bit k: the field at position k from m_UserId to m_AutoLoginEndpoint
  uint32_t m_validEntries2 = 0;  // bit 0 m_H323Alias, 1 m_bH323LoginAllowed, 2 the accounts, 3 m_bVoiceMailSent
  uint32_t m_UserId = 0;
  BSTR m_Name = nullptr;
  uint32_t m_PrimaryGroupId = 0;
  int32_t m_bDefaultFwd = 0;
  int32_t m_bSuppressOwnNumber = 0;
  int32_t m_bDeleteRedialListOnExit = 0;
  int32_t m_bDeletePhoneCallListOnExit = 0;
  int32_t m_bDeletePhoneCBListOnExit = 0;
  int32_t m_bSecondaryCallEnabled = 0;
  int32_t m_bForwardSecondaryCall = 0;
  int32_t m_bEnablePhoneCallList = 0;
  int32_t m_bRedialImmediately = 0;
  int32_t m_bDisableLCRForNextCall = 0;
  BSTR m_DefaultFwdNumber = nullptr;
  uint32_t m_maxRedialListLength = 0;
  uint32_t m_maxPhoneCallListLength = 0;
  BSTR m_UserDataDir = nullptr;
  BSTR m_EMailAddress = nullptr;
  BSTR m_ShortName = nullptr;
  int32_t m_bFwdOnBusy = 0;
  int32_t m_bFwdOnNoAnswer = 0;
  BSTR m_FwdOnBusyNumber = nullptr;
  BSTR m_FwdOnNoAnswerNumber = nullptr;
  uint32_t m_FwdOnNoAnswerTimeout = 0;
  BSTR m_VoiceMailFile = nullptr;
  int32_t m_MaxVoiceMailRecordingLen = 0;
  BSTR m_Comment = nullptr;
  BSTR m_ZanduPin = nullptr;
  int32_t m_bLocked = 0;
  int32_t m_bAutoLogin = 0;
  BSTR m_AutoLoginPhone = nullptr;
  uint32_t m_AutoLoginEndpoint = 0;
  BSTR m_H323Alias = nullptr;
  int32_t m_bH323LoginAllowed = 0;
  int32_t m_NumNTAccounts = 0;
  int32_t m_bVoiceMailSent = 0;
  // Version 2 and later (m_validEntries2 bits 4 to 20).
  int32_t m_FaxType = 0;
  BSTR m_ExchangeMailbox = nullptr;
  BSTR m_ExchangeMailboxID = nullptr;
  uint32_t m_Reserved1 = 0;
  SClTime m_LastFailedPINAuth;
  int32_t m_NumFailedPINAuth = 0;
  uint32_t m_Reserved2 = 0;
  int32_t m_bCodecG711 = 0;
  int32_t m_bCodecG729 = 0;
  int32_t m_bCodecT38 = 0;
  int32_t m_RecordingCodec = 0;
  int32_t m_bSIPLoginAllowed = 0;
  BSTR m_SIPUserID = nullptr;
  BSTR m_SIPUserName = nullptr;
  BSTR m_SIPPassword = nullptr;
  int32_t m_SIPAuthMode = 0;
  uint8_t m_LoginDeviceType = 0;
  // Versions 12 and 13: the user's location and intrusion numbers, read-only (m_validEntries2 bits 21
  // to 27; then bits 28 to 30 in version 13, m_validEntries3 bits 0 and 1 in version 12).
  uint32_t m_validEntries3 = 0;
  BSTR m_CountryCode = nullptr;
  BSTR m_AreaCode = nullptr;
  BSTR m_InternationalCallPrefix = nullptr;
  BSTR m_LongDistCallPrefix = nullptr;
  BSTR m_PublicAccessPrefixes = nullptr;  // joined by ";"
  int32_t m_TimeZoneDelta = 0;
  int32_t m_DayLightSavingTimeDelta = 0;
  int32_t m_bDayLightSavingTime = 0;
  BSTR m_IntrusionNumbers = nullptr;
  uint32_t m_Reserved3 = 0;
  BSTR* m_NTAccounts = nullptr;
};
using SClUserAttributes2 = SClUserAttributes;
using SClUserAttributes4 = SClUserAttributes;
using SClUserAttributes5 = SClUserAttributes;
using SClUserAttributes7 = SClUserAttributes;
using SClUserAttributes8 = SClUserAttributes;
using SClUserAttributes12 = SClUserAttributes;
using SClUserAttributes13 = SClUserAttributes;

namespace AdminCom {

// The record's size as clients count it: the fixed part and one slot per account.
constexpr int32_t kUserAttributesSize = 164;
inline int32_t UserAttributesSize(int32_t accounts) { return kUserAttributesSize + 4 * accounts; }

// A zeroed record with room for `accounts` account strings (null when memory runs out).
SClUserAttributes* AllocUserAttributes(int32_t accounts);
// Frees every string of the record and the record; null is allowed.
void FreeUserAttributes(SClUserAttributes* attr);
// Frees the record's strings and sets them to null (the record itself stays).
void ClearUserAttributeStrings(SClUserAttributes& attr);

inline constexpr CLSID ClsidSClUserObject = Com::GuidLiteral("{F8E55281-4C00-11D3-80BC-00105A653379}");

}  // namespace AdminCom

struct IClUser : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55282-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT GetAttributes(SClUserAttributes** ppAttr) = 0;
  virtual HRESULT SetAttributes(SClUserAttributes* attr) = 0;
  // The user's phone book object, asked for IClPhoneBook or IClPhoneBookEnum.
  virtual HRESULT GetPhoneBook(REFIID riid, void** ppIClPB) = 0;
  virtual HRESULT GetSituations(REFIID riid, void** ppIClUS) = 0;
  // The configuration data the user's client programs keep with the user. Get hands out up to
  // `Maxlen` bytes (S_FALSE and the length needed when they do not fit; `pBuf` may be null with
  // `Maxlen` 0); Set replaces them with the first `len` bytes of `*pBuf`.
  virtual HRESULT GetConfigBuffer(uint32_t Maxlen, std::vector<uint8_t>* pBuf, uint32_t* pLenReturned,
                                  uint32_t* pLenNeeded) = 0;
  virtual HRESULT SetConfigBuffer(uint32_t len, const std::vector<uint8_t>* pBuf) = 0;
  virtual HRESULT GetGroupMembership(uint32_t celt, uint32_t* grpIds, uint32_t* pceltFetched) = 0;
  // The user's lists (UserListInterfaces.h): enumerators asked for the interface of an element
  // version, the whole lists deleted, and a callback request of a call deleted.
  virtual HRESULT GetPhoneCBEnumerator(REFIID riid, void** ppEnum) = 0;
  virtual HRESULT GetPhoneCallEnumerator(REFIID riid, void** ppEnum) = 0;
  virtual HRESULT GetRedialListEnumerator(REFIID riid, void** ppEnum) = 0;
  virtual HRESULT DeletePhoneCBList() = 0;
  virtual HRESULT DeletePhoneCallList() = 0;
  virtual HRESULT DeleteRedialList() = 0;
  virtual HRESULT DeleteCallbackRequest(uint32_t idxToDelete) = 0;
  // The user's extensions (and MSNs, of which the server keeps none) as enumerators, and as collection
  // objects for administrators.
  virtual HRESULT GetExtensionEnumerator(REFIID riid, void** ppEnum) = 0;
  virtual HRESULT GetMSNEnumerator(REFIID riid, void** ppEnum) = 0;
  virtual HRESULT GetExtensions(REFIID riid, void** ppIClExt) = 0;
  virtual HRESULT GetMSNs(REFIID riid, void** ppIClMSNs) = 0;
};
struct ICl2User : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E552E8-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT GetAttributes2(SClUserAttributes2** ppAttr) = 0;
  virtual HRESULT SetAttributes2(SClUserAttributes2* attr) = 0;
  virtual HRESULT GetRelation(int32_t arg1, int32_t arg2) = 0;
  virtual HRESULT GetDeviceEnumerator(int32_t arg1, int32_t arg2) = 0;
};
struct ICl4User : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55348-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT GetAttributes4(SClUserAttributes4** ppAttr) = 0;
  virtual HRESULT SetAttributes4(SClUserAttributes4* attr) = 0;
  // Creates the user's data folder below the data share and gives the user's accounts access to it.
  virtual HRESULT CreateCheckUserFolder() = 0;
  // The ids of the user's groups into grpIds when `celt` holds them all (S_OK, the count in
  // pceltFetched); else S_FALSE with only the count needed in pceltNeeded.
  virtual HRESULT GetGroupMembership(uint32_t celt, uint32_t* grpIds, uint32_t* pceltFetched,
                                     uint32_t* pceltNeeded) = 0;
};
struct ICl5User : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5537F-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT GetAttributes5(SClUserAttributes5** ppAttr) = 0;
  virtual HRESULT SetAttributes5(SClUserAttributes5* attr) = 0;
};
struct ICl7User : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55404-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT GetAttributes7(SClUserAttributes7** ppAttr) = 0;
  virtual HRESULT SetAttributes7(SClUserAttributes7* attr) = 0;
  // Single entries of the lists by the key their version 7 elements carry; a callback request marked
  // done (PhoneCallbackStateCallbackCompleted, the only state a client may set).
  virtual HRESULT DelPhoneCBListEntry(uint32_t key) = 0;
  virtual HRESULT DelPhoneListEntry(uint32_t key) = 0;
  virtual HRESULT DeleteRedialListEntry(uint32_t key) = 0;
  virtual HRESULT SetPhoneCallbackState(uint32_t key, int32_t state) = 0;
};
struct ICl8User : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55468-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT GetAttributes8(SClUserAttributes8** ppAttr) = 0;
  virtual HRESULT SetAttributes8(SClUserAttributes8* attr) = 0;
};
struct ICl12User : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5550B-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT GetAttributes12(SClUserAttributes12** ppAttr) = 0;
  virtual HRESULT SetAttributes12(SClUserAttributes12* attr) = 0;
  // The user's internal numbers with the public numbers that stand for them outside.
  virtual HRESULT GetNumberMappingEnum(void** ppEnum) = 0;
};
struct ICl13User : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5555D-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT GetAttributes13(SClUserAttributes13** ppAttr) = 0;
};
// The server's own binding of a user object to its user and to the client phone that uses it; it
// has no marshalling table, so no client reaches it.
struct IClUserInternal : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55288-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT SetDbUserAndPhone(uint32_t userId, REFIID riid, IUnknown* phone) = 0;
  virtual HRESULT ReleasePhone() = 0;
  virtual HRESULT GetDbUser(uint32_t* userId) = 0;
};
