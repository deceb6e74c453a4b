#include "COM/ClUser.h"

#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <vector>

#include "COM/ClPhoneBook.h"
#include "com/GlobalInterfaceTable.h"
#include "config/CDSManager.h"
#include "velklib/Directory.h"

using AdminCom::RunMethod;
using AdminCom::SMethodOptions;

namespace AdminCom {

SClUserAttributes* AllocUserAttributes(int32_t accounts) {
  if (accounts < 0) accounts = 0;
  // One block: the record, then its account strings.
  void* block = std::calloc(1, sizeof(SClUserAttributes) + sizeof(BSTR) * static_cast<size_t>(accounts));
  if (!block) return nullptr;
  auto* attr = new (block) SClUserAttributes();
  attr->m_NTAccounts = reinterpret_cast<BSTR*>(static_cast<char*>(block) + sizeof(SClUserAttributes));
  return attr;
}

void ClearUserAttributeStrings(SClUserAttributes& attr) {
  for (BSTR* field : {&attr.m_Name, &attr.m_DefaultFwdNumber, &attr.m_UserDataDir, &attr.m_EMailAddress,
                      &attr.m_ShortName, &attr.m_FwdOnBusyNumber, &attr.m_FwdOnNoAnswerNumber, &attr.m_VoiceMailFile,
                      &attr.m_Comment, &attr.m_ZanduPin, &attr.m_AutoLoginPhone, &attr.m_H323Alias,
                      &attr.m_ExchangeMailbox, &attr.m_ExchangeMailboxID, &attr.m_SIPUserID, &attr.m_SIPUserName,
                      &attr.m_SIPPassword, &attr.m_CountryCode, &attr.m_AreaCode, &attr.m_InternationalCallPrefix,
                      &attr.m_LongDistCallPrefix, &attr.m_PublicAccessPrefixes, &attr.m_IntrusionNumbers}) {
    SysFreeString(*field);
    *field = nullptr;
  }
  if (attr.m_NTAccounts)
    for (int32_t i = 0; i < attr.m_NumNTAccounts; ++i) {
      SysFreeString(attr.m_NTAccounts[i]);
      attr.m_NTAccounts[i] = nullptr;
    }
}

void FreeUserAttributes(SClUserAttributes* attr) {
  if (!attr) return;
  ClearUserAttributeStrings(*attr);
  attr->~SClUserAttributes();
  std::free(attr);
}

HRESULT CreateSClUser(uint32_t userId, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Com::SComPtr<SClUser> object(new (std::nothrow) SClUser());
  if (!object) return E_OUTOFMEMORY;
  HRESULT hr = object->SetDbUserAndPhone(userId, IID_IUnknown, nullptr);
  if (SUCCEEDED(hr)) hr = object->QueryInterface(riid, out);
  return hr;
}

}  // namespace AdminCom

SClUser::SClUser() : SPathHelper(true) {
  COMAPI_TRACE(Tools::TraceInfo3, this, "SClUser::SClUser", "()");
  if (CDS::SCDSManager* cache = CDS::GetCDSManager()) {
    try {
      m_UserEnum = cache->GetLibManager().GetUserEnum();
    } catch (const SConfigStore::CMException&) {
      // No store to work on: every method that binds fails with the store's failure.
    }
  }
  m_WriteRetries = 0;
}

SClUser::~SClUser() {
  {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    if (m_PhoneCookie != 0) {
      CoRevItfFromGlb(m_PhoneCookie);
      m_PhoneCookie = 0;
    }
    try {
      if (!m_UserEnum.IsNull()) m_UserEnum.FreeForReuse();
    } catch (const SConfigStore::CMException&) {
      // A closed store has nothing to take back.
    }
  }
  COMAPI_TRACE(Tools::TraceInfo3, this, "SClUser::~SClUser", "()");
}

void SClUser::BindEntry(bool reRead) {
  if (m_bNewEntry || (!m_UserEnum.IsNull() && m_UserEnum.Count() != 0)) {
    if (reRead && !m_bNewEntry) m_UserEntry.Update(false);
    return;
  }
  if (m_UserEnum.IsNull()) throw SConfigStore::CMException(L"no configuration store");
  if (m_DbUserId != 0) {
    m_UserEnum.ExecuteIDFilter(static_cast<int>(m_DbUserId));
    if (m_UserEnum.Count() == 0) throw SConfigStore::CMSArgumentException(L"User Not Found");
    m_UserEntry = m_UserEnum.get_PrimaryCollection().get_Item(0);
    return;
  }
  m_UserEntry = SConfigStore::SUsers::CMUserEntry::New();
  m_bNewEntry = true;
}

// ---- the phone book -------------------------------------------------------------------------------

HRESULT SClUser::GetPhoneBook(REFIID riid, void** ppIClPB) {
  static const char* const kName = "SClUser::GetPhoneBook";
  using SConfigStore::STarvoServer::CMPhoneBookEntryCollection;
  using Holder = CUE::CGenericDataHolder<CMPhoneBookEntryCollection>;
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    if (riid != IClPhoneBook::Iid && riid != IClPhoneBookEnum::Iid) Com::IssueError(E_INVALIDARG);
    if (!ppIClPB) Com::IssueError(E_POINTER);
    BindEntry(false);
    Com::SComPtr<Holder> holder = Com::MakeObject<Holder>();
    if (!holder) Com::IssueError(E_OUTOFMEMORY);
    CDS::SCDSManager* cache = CDS::GetCDSManager();
    if (!cache) throw SConfigStore::CMException(L"no configuration store");
    // A fresh entry of the same user, read on its own enumeration, for the book's reads and its write.
    SConfigStore::SUsers::CMUserEnum userEnum = cache->GetLibManager().GetUserEnum();
    SConfigStore::SUsers::CMUserEntry fresh = userEnum.AddUserToEnumByUserID(m_UserEntry.get_UserID());
    const CMPhoneBookEntryCollection book = fresh.GetPhoneBook(L"%s");
    holder->SetData(book);
    *ppIClPB = nullptr;
    Com::SComPtr<SClPhoneBookEnum::SClPhoneBook> phoneBook = Com::MakeObject<SClPhoneBookEnum::SClPhoneBook>();
    if (!phoneBook) Com::IssueError(E_OUTOFMEMORY);
    CMPhoneBookEntryCollection copy(true);
    for (int i = 0; i < book.get_Count(); ++i) copy.Add(book.get_Item(i));
    SConfigStore::STarvoServer::CMTarvoServerFacade facade = cache->GetServerFacade();
    phoneBook->Init(holder.Get(), copy, m_UserEntry.GetUTCBias(facade));
    phoneBook->Bind(userEnum, fresh, book);
    Com::CheckHr(phoneBook->QueryInterface(riid, ppIClPB));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

// ---- the configuration buffer ----------------------------------------------------------------------

HRESULT SClUser::GetConfigBuffer(uint32_t Maxlen, std::vector<uint8_t>* pBuf, uint32_t* pLenReturned,
                                 uint32_t* pLenNeeded) {
  static const char* const kName = "SClUser::GetConfigBuffer";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    BindEntry(false);
    if (!pLenReturned || !pLenNeeded || (Maxlen > 0 && !pBuf)) Com::IssueError(E_POINTER);
    *pLenNeeded = 0;
    *pLenReturned = 0;
    std::vector<unsigned char> data = m_UserEntry.GetUserConfigData();
    HRESULT result = S_OK;
    if (data.size() > Maxlen) {
      *pLenNeeded = static_cast<uint32_t>(data.size());
      result = S_FALSE;
    } else {
      if (pBuf) pBuf->assign(data.begin(), data.end());
      *pLenReturned = static_cast<uint32_t>(data.size());
    }
    SConfigStore::CMObject::ReleaseVector(data);
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() 0x" << ErrorText(result));
    return result;
  });
}

HRESULT SClUser::SetConfigBuffer(uint32_t len, const std::vector<uint8_t>* pBuf) {
  static const char* const kName = "SClUser::SetConfigBuffer";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    if (len > 0 && (!pBuf || pBuf->size() < len)) Com::IssueError(E_POINTER);
    const std::vector<unsigned char> data = len > 0 ? std::vector<unsigned char>(pBuf->begin(), pBuf->begin() + len)
                                                    : std::vector<unsigned char>();
    BindEntry(true);
    m_UserEntry.SetUserConfigData(data);
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

// ---- the data folder -------------------------------------------------------------------------------

HRESULT SClUser::CreateCheckUserFolder() {
  static const char* const kName = "SClUser::CreateCheckUserFolder";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    HRESULT result = E_FAIL;
    std::wstring path;
    SConfigStore::STarvoServer::CMUserNTAccountPrimaryCollection accounts;
    try {
      // Read afresh, not bound: an object that never bound has no entry and fails here.
      m_UserEntry.Update(false);
      if (!m_UserEntry.get_IsScriptPathNull()) path = m_UserEntry.get_ScriptPath();
      accounts = m_UserEntry.get_NTAccountEntryCollection();
    } catch (const SConfigStore::CMException& e) {
      // This method answers a store failure as a server fault.
      throw std::runtime_error(SConfigStore::ToUtf8(e.get_Message()));
    }
    if (!path.empty()) {
      CreateCheckFolder(path, accounts);
      result = S_OK;
    }
    COMAPI_TRACE(Tools::TraceInfo3, this, kName,
                 "() " << static_cast<long>(result) << " " << ErrorText(result).substr(ErrorText(result).find(' ') + 1));
    return result;
  });
}

void SClUser::CreateCheckFolder(const std::wstring& path,
                                const SConfigStore::STarvoServer::CMUserNTAccountPrimaryCollection& accounts) {
  std::wstring shared = path;
  PrependBaseDir(shared, GetUNCShareDir());
  std::wstring local;
  if (!GetLocalPath(local, shared) || local.empty()) {
    local = shared;
  } else {
    // The share's users' folder is made with the first user's folder.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(local).parent_path(), ignored);
  }
  std::vector<std::wstring> sids;
  for (int i = 0; i < accounts.get_Count(); ++i) sids.push_back(accounts.get_Item(i).get_NTAccount());
  Tools::CCreateUserFolder creator;
  if (!creator.CreateAndCheck(local, sids)) Com::IssueError(E_FAIL);
}

// ---- retired and forwarding methods ---------------------------------------------------------------

HRESULT SClUser::GetSituations(REFIID, void**) { return E_NOTIMPL; }

HRESULT SClUser::GetGroupMembership(uint32_t, uint32_t*, uint32_t*) { return E_NOTIMPL; }

HRESULT SClUser::GetRelation(int32_t, int32_t) {
  TraceHResult(static_cast<ICl2User*>(this), AdminCom::TraceModule(), "SClUser::GetRelation", E_NOTIMPL);
  return E_NOTIMPL;
}

HRESULT SClUser::GetDeviceEnumerator(int32_t, int32_t) {
  TraceHResult(static_cast<ICl2User*>(this), AdminCom::TraceModule(), "SClUser::GetDeviceEnumerator", E_NOTIMPL);
  return E_NOTIMPL;
}

// ---- IClUserInternal -------------------------------------------------------------------------------

HRESULT SClUser::SetDbUserAndPhone(uint32_t userId, REFIID riid, IUnknown* phone) {
  static const char* const kName = "SClUser::SetDbUserAndPhone";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    m_DbUserId = userId;
    if (m_PhoneCookie != 0) return E_FAIL;
    if (phone) CoRegItfInGlb(phone, riid, &m_PhoneCookie);
    return S_OK;
  });
}

HRESULT SClUser::ReleasePhone() {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  if (m_PhoneCookie != 0) {
    CoRevItfFromGlb(m_PhoneCookie);
    m_PhoneCookie = 0;
  }
  return S_OK;
}

HRESULT SClUser::GetDbUser(uint32_t* userId) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  if (!userId) return E_POINTER;
  *userId = m_DbUserId;
  return S_OK;
}

// ---- Tools::SRefCnt -------------------------------------------------------------------------------

int SClUser::IncRef(const char*, int) {
  // Only at exactly level 6: the lines would flood the deeper levels.
  if (Tools::TraceGetModuleLevel(AdminCom::TraceModule()) == Tools::TraceInfo3)
    COMAPI_TRACE(Tools::TraceInfo3, this, "SClUser::IncRef", "() " << SClUserComBase::GetRefCount() + 1);
  return static_cast<int>(AddRef());
}

int SClUser::DecRef(const char*, int) {
  if (Tools::TraceGetModuleLevel(AdminCom::TraceModule()) == Tools::TraceInfo3)
    COMAPI_TRACE(Tools::TraceInfo3, this, "SClUser::DecRef", "() " << static_cast<int>(SClUserComBase::GetRefCount()) - 1);
  return static_cast<int>(Release());
}
