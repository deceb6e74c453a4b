// The user object: one user's data as clients and administration tools read and change it. It keeps
// no user data of its own; every method works on the user's store entry, which the object binds on
// first use (by the user id the server gave it, or a new entry for a user still to be added).
//
// Not creatable from outside: the server object's GetUser and the client phone object make it and
// hand it its user id through IClUserInternal.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "COM/ComMethod.h"
#include "COM/UserAttributeVersions.h"
#include "COM/UserInterfaces.h"
#include "cds/ConfigStore.h"
#include "service/PathHelper.h"
#include "velklib/Object.h"

using SClUserComBase = Com::SComObjectNoLock<IClUser, ICl2User, ICl4User, ICl5User, ICl7User, ICl8User, ICl12User,
                                             ICl13User, IClUserInternal>;

class SClUser : public SClUserComBase,
                public SAccessCheck,
                public STraceCOMError,
                public SClUtils,
                public SPathHelper,
                public Tools::SRefCnt {
public:
  SClUser();
  ~SClUser() override;

  // IClUser
  HRESULT GetAttributes(SClUserAttributes** ppAttr) override;
  HRESULT SetAttributes(SClUserAttributes* attr) override;
  HRESULT GetPhoneBook(REFIID riid, void** ppIClPB) override;
  HRESULT GetSituations(REFIID riid, void** ppIClUS) override;
  HRESULT GetConfigBuffer(uint32_t Maxlen, std::vector<uint8_t>* pBuf, uint32_t* pLenReturned,
                          uint32_t* pLenNeeded) override;
  HRESULT SetConfigBuffer(uint32_t len, const std::vector<uint8_t>* pBuf) override;
  HRESULT GetGroupMembership(uint32_t celt, uint32_t* grpIds, uint32_t* pceltFetched) override;
  HRESULT GetPhoneCBEnumerator(REFIID riid, void** ppEnum) override;
  HRESULT GetPhoneCallEnumerator(REFIID riid, void** ppEnum) override;
  HRESULT GetRedialListEnumerator(REFIID riid, void** ppEnum) override;
  HRESULT DeletePhoneCBList() override;
  HRESULT DeletePhoneCallList() override;
  HRESULT DeleteRedialList() override;
  HRESULT DeleteCallbackRequest(uint32_t idxToDelete) override;
  HRESULT GetExtensionEnumerator(REFIID riid, void** ppEnum) override;
  HRESULT GetMSNEnumerator(REFIID riid, void** ppEnum) override;
  HRESULT GetExtensions(REFIID riid, void** ppIClExt) override;
  HRESULT GetMSNs(REFIID riid, void** ppIClMSNs) override;
  // ICl2User
  HRESULT GetRelation(int32_t arg1, int32_t arg2) override;
  HRESULT GetDeviceEnumerator(int32_t arg1, int32_t arg2) override;
  HRESULT GetAttributes2(SClUserAttributes2** ppAttr) override;
  HRESULT SetAttributes2(SClUserAttributes2* attr) override;
  // ICl4User
  HRESULT GetAttributes4(SClUserAttributes4** ppAttr) override;
  HRESULT SetAttributes4(SClUserAttributes4* attr) override;
  HRESULT CreateCheckUserFolder() override;
  HRESULT GetGroupMembership(uint32_t celt, uint32_t* grpIds, uint32_t* pceltFetched, uint32_t* pceltNeeded) override;
  // ICl5User
  HRESULT GetAttributes5(SClUserAttributes5** ppAttr) override;
  HRESULT SetAttributes5(SClUserAttributes5* attr) override;
  // ICl7User
  HRESULT GetAttributes7(SClUserAttributes7** ppAttr) override;
  HRESULT SetAttributes7(SClUserAttributes7* attr) override;
  HRESULT DelPhoneCBListEntry(uint32_t key) override;
  HRESULT DelPhoneListEntry(uint32_t key) override;
  HRESULT DeleteRedialListEntry(uint32_t key) override;
  HRESULT SetPhoneCallbackState(uint32_t key, int32_t state) override;
  // ICl8User
  HRESULT GetAttributes8(SClUserAttributes8** ppAttr) override;
  HRESULT SetAttributes8(SClUserAttributes8* attr) override;
  // ICl12User, ICl13User
  HRESULT GetAttributes12(SClUserAttributes12** ppAttr) override;
  HRESULT SetAttributes12(SClUserAttributes12* attr) override;
  HRESULT GetNumberMappingEnum(void** ppEnum) override;
  HRESULT GetAttributes13(SClUserAttributes13** ppAttr) override;
  // IClUserInternal
  HRESULT SetDbUserAndPhone(uint32_t userId, REFIID riid, IUnknown* phone) override;
  HRESULT ReleasePhone() override;
  HRESULT GetDbUser(uint32_t* userId) override;

  // Tools::SRefCnt: the COM count (traced at level 6 only).
  int IncRef(const char* file, int line) override;
  int DecRef(const char* file, int line) override;

  // Binds the object to its user entry (see the class comment); `reRead` reads a bound entry again,
  // dropping changes not yet written. A user id the store lacks raises the store's argument
  // exception "User Not Found".
  void BindEntry(bool reRead);

private:
  // Every record version is read and written by one reader and writer that its table row steers.
  HRESULT ReadAttributes(const AdminCom::SUserAttrVersion& v, SClUserAttributes** ppAttr);
  HRESULT WriteAttributes(const AdminCom::SUserAttrVersion& v, SClUserAttributes* attr);
  HRESULT WriteAttributesOnce(const AdminCom::SUserAttrVersion& v, SClUserAttributes* attr);
  void ApplyAttributes(const AdminCom::SUserAttrVersion& v, const SClUserAttributes& attr, bool admin);
  // The fields later versions add: filled for the caller's rights, and written when they are for
  // `who` (every caller, or administrators).
  void FillAddedFields(const AdminCom::SUserAttrVersion& v, SClUserAttributes& attr, bool admin);
  void ApplyAddedFields(const AdminCom::SUserAttrVersion& v, const SClUserAttributes& attr,
                        AdminCom::EUserAttrAccess who);
  void ApplyAccounts(const SClUserAttributes& attr);
  // The location fields and the intrusion numbers of versions 12 and 13.
  void FillLocationFields(const AdminCom::SUserAttrVersion& v, SClUserAttributes& attr);
  // A deletion from the user's lists: the store operation on the bound entry, traced on success.
  HRESULT DeleteFromList(const char* name, const std::function<void(SConfigStore::SUsers::CMUserEntry&)>& op);
  // The redial and phone-call lists emptied when their length became 0.
  void CleanUpLists();
  // The data folder `path` (below the data share) created, with access for the accounts (security
  // identifier texts); a COM error E_FAIL when it could not be.
  void CreateCheckFolder(const std::wstring& path,
                         const SConfigStore::STarvoServer::CMUserNTAccountPrimaryCollection& accounts);

  std::recursive_mutex m_Lock;
  SConfigStore::SUsers::CMUserEnum m_UserEnum;
  SConfigStore::SUsers::CMUserEntry m_UserEntry;
  uint32_t m_DbUserId = 0;
  int32_t m_WriteRetries = 0;
  bool m_bNewEntry = false;
  uint32_t m_PhoneCookie = 0;
};

namespace AdminCom {
// A new user object for `userId` (0: a new user), without a phone, asked for `riid`.
HRESULT CreateSClUser(uint32_t userId, REFIID riid, void** out);
}  // namespace AdminCom
