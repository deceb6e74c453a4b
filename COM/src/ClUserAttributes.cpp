// The user attribute record: read from the user's store entry, and written back field by field for
// the fields the caller marks valid.
#include <sstream>

#include "COM/ClUser.h"
#include "COM/UserAttributeVersions.h"
#include "UserAttributeHelpers.h"
#include "com/ComError.h"
#include "config/CDSManager.h"
#include "service/MachineIdentity.h"

using AdminCom::RunMethod;
using AdminCom::SMethodOptions;
using SConfigStore::STarvoServer::CMUserNTAccountEntry;
using SConfigStore::STarvoServer::CMUserNTAccountPrimaryCollection;

namespace {

constexpr uint32_t Bit(int k) { return 1u << k; }

using AdminCom::UserAttr::Limited;
using AdminCom::UserAttr::NewBstr;

using SConfigStore::SUsers::CMUserEntry;

// A text field that an empty string clears (null).
void TextOrNull(CMUserEntry& u, const std::wstring& text, void (CMUserEntry::*set)(const std::wstring&),
                void (CMUserEntry::*setNull)()) {
  if (text.empty())
    (u.*setNull)();
  else
    (u.*set)(text);
}

std::string StoreText(const SConfigStore::CMException& e) {
  std::ostringstream text;
  CDS::WriteCMException(text, AdminCom::TraceModule(), e);
  return text.str();
}

}  // namespace

HRESULT SClUser::GetAttributes(SClUserAttributes** ppAttr) {
  return ReadAttributes(*AdminCom::FindUserAttrVersion(1), ppAttr);
}

HRESULT SClUser::ReadAttributes(const AdminCom::SUserAttrVersion& v, SClUserAttributes** ppAttr) {
  const std::string name = std::string("SClUser::GetAttributes") + v.methodSuffix;
  const char* const kName = name.c_str();
  SClUserAttributes* attr = nullptr;
  const HRESULT hr = RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    // Version 5 reads the entry afresh before anything else, and once more after the rights.
    if (v.version == 5) BindEntry(true);
    if (!ppAttr) Com::IssueError(E_POINTER);
    const bool admin = IsAdmin(false);
    BindEntry(true);
    const auto& u = m_UserEntry;
    const CMUserNTAccountPrimaryCollection accounts = u.get_NTAccountEntryCollection();
    const int32_t n = accounts.get_Count();
    attr = AdminCom::AllocUserAttributes(n);
    if (!attr) Com::IssueError(E_OUTOFMEMORY);
    if (v.header) {
      attr->m_Version = v.version;
      attr->m_Size = v.Size(n);
    }
    uint32_t& valid = attr->m_validEntries;
    uint32_t& valid2 = attr->m_validEntries2;

    attr->m_UserId = static_cast<uint32_t>(u.get_UserID());
    valid |= Bit(0);
    attr->m_Name = NewBstr(u.get_Name());
    valid |= Bit(1);
    // The 16-bit switches, widened; a null value leaves the field 0 and its bit clear.
    auto flag = [&](bool isNull, int value, int32_t& field, int bit) {
      if (isNull) return;
      field = static_cast<int16_t>(value);
      valid |= Bit(bit);
    };
    auto text = [&](bool isNull, const std::wstring& value, BSTR& field, int bit) {
      if (isNull) return;
      field = NewBstr(value);
      valid |= Bit(bit);
    };
    auto number = [&](bool isNull, int value, auto& field, int bit) {
      if (isNull) return;
      field = static_cast<std::remove_reference_t<decltype(field)>>(value);
      valid |= Bit(bit);
    };
    flag(u.get_IsDefaultFwdNull(), u.get_DefaultFwd(), attr->m_bDefaultFwd, 3);
    flag(u.get_IsSuppressOwnNumberNull(), u.get_SuppressOwnNumber(), attr->m_bSuppressOwnNumber, 4);
    flag(u.get_IsDelRedialListOnExitNull(), u.get_DelRedialListOnExit(), attr->m_bDeleteRedialListOnExit, 5);
    flag(u.get_IsDelPhoneCallListOnExitNull(), u.get_DelPhoneCallListOnExit(), attr->m_bDeletePhoneCallListOnExit, 6);
    flag(u.get_IsDelPhoneCBListOnExitNull(), u.get_DelPhoneCBListOnExit(), attr->m_bDeletePhoneCBListOnExit, 7);
    flag(u.get_IsSecondCallEnabledNull(), u.get_SecondCallEnabled(), attr->m_bSecondaryCallEnabled, 8);
    flag(u.get_IsFwdSecCallNull(), u.get_FwdSecCall(), attr->m_bForwardSecondaryCall, 9);
    flag(u.get_IsEnablePhoneCallListNull(), u.get_EnablePhoneCallList(), attr->m_bEnablePhoneCallList, 10);
    flag(u.get_IsRedialImmediatelyNull(), u.get_RedialImmediately(), attr->m_bRedialImmediately, 11);
    flag(u.get_IsDisableLCRForNextCallNull(), u.get_DisableLCRForNextCall(), attr->m_bDisableLCRForNextCall, 12);
    text(u.get_IsDefaultFwdNumNull(), u.get_DefaultFwdNum(), attr->m_DefaultFwdNumber, 13);
    number(u.get_IsMaxRedialListLenNull(), u.get_MaxRedialListLen(), attr->m_maxRedialListLength, 14);
    number(u.get_IsMaxPhoneCallListLenNull(), u.get_MaxPhoneCallListLen(), attr->m_maxPhoneCallListLength, 15);
    if (!u.get_IsScriptPathNull()) {
      // The data folder as a path below the server's user data share.
      std::wstring folder = u.get_ScriptPath();
      PrependBaseDir(folder, GetUNCShareDir());
      text(false, folder, attr->m_UserDataDir, 16);
    }
    text(u.get_IsEMailAddrNull(), u.get_EMailAddr(), attr->m_EMailAddress, 17);
    text(u.get_IsShortNameNull(), u.get_ShortName(), attr->m_ShortName, 18);
    flag(u.get_IsFwdOnBusyNull(), u.get_FwdOnBusy(), attr->m_bFwdOnBusy, 19);
    flag(u.get_IsFwdOnNoAnswerNull(), u.get_FwdOnNoAnswer(), attr->m_bFwdOnNoAnswer, 20);
    text(u.get_IsFwdOnBusyNumberNull(), u.get_FwdOnBusyNumber(), attr->m_FwdOnBusyNumber, 21);
    text(u.get_IsFwdOnNoAnswerNumberNull(), u.get_FwdOnNoAnswerNumber(), attr->m_FwdOnNoAnswerNumber, 22);
    number(u.get_IsFwdOnNoAnswerTimeoutNull(), u.get_FwdOnNoAnswerTimeout(), attr->m_FwdOnNoAnswerTimeout, 23);
    text(u.get_IsVoiceMailFileNull(), u.get_VoiceMailFile(), attr->m_VoiceMailFile, 24);
    number(u.get_IsMaxVoiceMailRecLenNull(), u.get_MaxVoiceMailRecLen(), attr->m_MaxVoiceMailRecordingLen, 25);
    text(u.get_IsCommentNull(), u.get_Comment(), attr->m_Comment, 26);
    text(u.get_IsZanduPinNull(), u.get_ZanduPinDecrypted(), attr->m_ZanduPin, 27);
    attr->m_bVoiceMailSent = !u.get_IsNewVoicemailNull() && u.get_NewVoicemail() > 0 ? 1 : 0;
    valid2 |= Bit(3);

    if (admin) {
      attr->m_bLocked = u.get_Locked() ? 1 : 0;
      valid |= Bit(28);
      attr->m_bAutoLogin = u.get_AutoLogin() ? 1 : 0;
      valid |= Bit(29);
      text(u.get_IsAutoLoginPhoneNull(), u.get_AutoLoginPhone(), attr->m_AutoLoginPhone, 30);
      if (!u.get_IsAutoLoginEndpointNull()) {
        attr->m_AutoLoginEndpoint = u.get_AutoLoginEndpoint();
        valid |= Bit(31);
      }
      if (!u.get_IsH323AliasNull()) {
        attr->m_H323Alias = NewBstr(u.get_H323Alias());
        valid2 |= Bit(0);
      }
      attr->m_bH323LoginAllowed = u.get_H323LoginAllowed() ? 1 : 0;
      valid2 |= Bit(1);
    }
    FillAddedFields(v, *attr, admin);
    if (admin) {
      for (int32_t i = 0; i < n; ++i) {
        attr->m_NTAccounts[i] = NewBstr(accounts.get_Item(i).get_NTAccount());
        attr->m_NumNTAccounts = i + 1;
      }
      valid2 |= Bit(2);
      if (!u.get_IsConferenceUserNull() && u.get_ConferenceUser()) {
        SysFreeString(attr->m_ShortName);
        attr->m_ShortName = nullptr;
        attr->m_ShortName = NewBstr(L"conf");
        valid |= Bit(18);
      }
    }
    *ppAttr = attr;
    attr = nullptr;
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
  // A failure hands out nothing.
  AdminCom::FreeUserAttributes(attr);
  return hr;
}

// ---- writing --------------------------------------------------------------------------------------

HRESULT SClUser::SetAttributes(SClUserAttributes* attr) {
  return WriteAttributes(*AdminCom::FindUserAttrVersion(1), attr);
}

HRESULT SClUser::WriteAttributes(const AdminCom::SUserAttrVersion& v, SClUserAttributes* attr) {
  const std::string name = std::string("SClUser::SetAttributes") + v.methodSuffix;
  const char* const kName = name.c_str();
  if (AdminCom::ServiceIsStopping()) return AdminCom::HR_SHUTDOWN_IN_PROGRESS;
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  std::string concurrency;
  bool conflict = false;
  HRESULT hr = RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    try {
      return WriteAttributesOnce(v, attr);
    } catch (const SConfigStore::CMSDBConcurrencyException& e) {
      conflict = true;
      concurrency = StoreText(e);
      return E_FAIL;
    }
  });
  if (conflict) {
    ++m_WriteRetries;
    if (m_WriteRetries < 2) {
      COMAPI_TRACE(Tools::TraceWarning, this, kName, "() " << concurrency);
      // Once more on the entry as the other writer left it: only the fields this caller set are
      // written again, so both writers keep their change.
      try {
        if (!m_bNewEntry && !m_UserEntry.IsNull()) m_UserEntry.Update(false);
      } catch (const SConfigStore::CMException&) {
        // The retry meets the same failure and answers it.
      }
      hr = WriteAttributes(v, attr);
    } else {
      COMAPI_TRACE(Tools::TraceError, this, kName, "() " << concurrency);
      hr = E_FAIL;
    }
  }
  if (FAILED(hr) && !m_bNewEntry && !m_UserEntry.IsNull()) {
    // Nothing set before the failure stays pending for a later write.
    try {
      m_UserEntry.Update(false);
    } catch (...) {
    }
  }
  m_WriteRetries = 0;
  return hr;
}

HRESULT SClUser::WriteAttributesOnce(const AdminCom::SUserAttrVersion& v, SClUserAttributes* attr) {
  const std::string name = std::string("SClUser::SetAttributes") + v.methodSuffix;
  BindEntry(false);
  if (!v.header)
    COMAPI_TRACE(Tools::TraceInfo3, this, name.c_str(),
                 "() UserID=" << (m_bNewEntry ? 0 : m_UserEntry.get_UserID()));
  if (!attr) Com::IssueError(E_POINTER);
  // The record must be at least as large as this version's, or say that it is this version.
  if (v.header && attr->m_Version != v.version && attr->m_Size < v.fixedSize) Com::IssueError(E_INVALIDARG);
  if ((attr->m_validEntries & Bit(0)) && !(v.laterWriteRules && m_bNewEntry) &&
      attr->m_UserId != static_cast<uint32_t>(m_UserEntry.get_UserID()))
    Com::IssueError(E_ACCESSDENIED);
  const bool admin = IsAdmin(false);
  ApplyAttributes(v, *attr, admin);
  if (m_bNewEntry) {
    CDS::SCDSManager* cache = CDS::GetCDSManager();
    if (!cache) throw SConfigStore::CMException(L"no configuration store");
    cache->AddUserEntry(m_UserEntry);
    m_bNewEntry = false;
    // The object stays bound to the user it added.
    m_DbUserId = static_cast<uint32_t>(m_UserEntry.get_UserID());
    m_UserEnum.ExecuteIDFilter(static_cast<int>(m_DbUserId));
    if (m_UserEnum.Count() != 0) m_UserEntry = m_UserEnum.get_PrimaryCollection().get_Item(0);
  } else {
    m_UserEntry.Update(true);
  }
  CleanUpLists();
  COMAPI_TRACE(Tools::TraceInfo3, this, name.c_str(), "() S_OK");
  return S_OK;
}

void SClUser::ApplyAttributes(const AdminCom::SUserAttrVersion& v, const SClUserAttributes& attr, bool admin) {
  auto& u = m_UserEntry;
  const uint32_t valid = attr.m_validEntries, valid2 = attr.m_validEntries2;
  auto has = [&](int bit) { return (valid & Bit(bit)) != 0; };
  if (admin && has(1)) {
    const std::wstring name = Limited(attr.m_Name, 80);
    if (!m_bNewEntry && name != u.get_Name() && !u.get_IsConferenceUserNull() && u.get_ConferenceUser())
      Com::IssueError(E_ACCESSDENIED);  // a conference user keeps its name
    u.set_Name(name);
  }
  auto flag = [](int32_t value) { return value != 0 ? 1 : 0; };
  if (has(3)) u.set_DefaultFwd(flag(attr.m_bDefaultFwd));
  if (has(4)) u.set_SuppressOwnNumber(flag(attr.m_bSuppressOwnNumber));
  if (has(5)) u.set_DelRedialListOnExit(attr.m_bDeleteRedialListOnExit != 0);
  if (has(6)) u.set_DelPhoneCallListOnExit(attr.m_bDeletePhoneCallListOnExit != 0);
  if (has(7)) u.set_DelPhoneCBListOnExit(attr.m_bDeletePhoneCBListOnExit != 0);
  if (has(8)) u.set_SecondCallEnabled(flag(attr.m_bSecondaryCallEnabled));
  if (has(9)) u.set_FwdSecCall(attr.m_bForwardSecondaryCall != 0);
  if (has(10)) u.set_EnablePhoneCallList(attr.m_bEnablePhoneCallList != 0);
  if (has(11)) u.set_RedialImmediately(attr.m_bRedialImmediately != 0);
  if (has(12)) u.set_DisableLCRForNextCall(attr.m_bDisableLCRForNextCall != 0);
  if (has(13)) u.set_DefaultFwdNum(Limited(attr.m_DefaultFwdNumber, 30));
  if (has(14)) u.set_MaxRedialListLen(static_cast<int>(attr.m_maxRedialListLength));
  if (has(15)) u.set_MaxPhoneCallListLen(static_cast<int>(attr.m_maxPhoneCallListLength));
  if (has(17)) u.set_EMailAddr(Limited(attr.m_EMailAddress, 256));
  if (admin && has(18)) {
    const std::wstring shortName = Limited(attr.m_ShortName, 8);
    if (v.laterWriteRules)
      u.set_ShortName(shortName);
    else
      TextOrNull(u, shortName, &CMUserEntry::set_ShortName, &CMUserEntry::set_ShortNameNull);
    u.set_ConferenceUser(!u.get_IsShortNameNull() && u.get_ShortName() == L"conf");
  } else {
    u.set_ConferenceUser(false);
  }
  if (has(19)) u.set_FwdOnBusy(flag(attr.m_bFwdOnBusy));
  if (has(20)) u.set_FwdOnNoAnswer(flag(attr.m_bFwdOnNoAnswer));
  if (has(21)) u.set_FwdOnBusyNumber(Limited(attr.m_FwdOnBusyNumber, 30));
  if (has(22)) u.set_FwdOnNoAnswerNumber(Limited(attr.m_FwdOnNoAnswerNumber, 30));
  if (has(23)) u.set_FwdOnNoAnswerTimeout(static_cast<int>(attr.m_FwdOnNoAnswerTimeout));
  if (has(24)) u.set_VoiceMailFile(Limited(attr.m_VoiceMailFile, 1024));
  if (has(25)) u.set_MaxVoiceMailRecLen(attr.m_MaxVoiceMailRecordingLen);
  if (has(26)) u.set_Comment(Limited(attr.m_Comment, 4000));
  if (valid2 & Bit(3)) u.set_NewVoicemail(attr.m_bVoiceMailSent != 0 ? 1 : 0);
  if (has(27)) {
    TextOrNull(u, Limited(attr.m_ZanduPin, 16), &CMUserEntry::set_ZanduPin, &CMUserEntry::set_ZanduPinNull);
  }
  ApplyAddedFields(v, attr, AdminCom::EUserAttrAccess::All);
  if (!admin) return;  // the rest is for administrators; others' values are ignored
  if (has(28)) u.set_Locked(attr.m_bLocked != 0);
  if (has(29)) u.set_AutoLogin(attr.m_bAutoLogin != 0);
  if (has(30)) {
    TextOrNull(u, Limited(attr.m_AutoLoginPhone, 20), &CMUserEntry::set_AutoLoginPhone,
               &CMUserEntry::set_AutoLoginPhoneNull);
  }
  if (has(31)) u.set_AutoLoginEndpoint(static_cast<unsigned char>(attr.m_AutoLoginEndpoint & 0xFF));
  if (valid2 & Bit(0)) {
    TextOrNull(u, Limited(attr.m_H323Alias, 512), &CMUserEntry::set_H323Alias, &CMUserEntry::set_H323AliasNull);
  }
  if (valid2 & Bit(1)) u.set_H323LoginAllowed(attr.m_bH323LoginAllowed != 0);
  ApplyAddedFields(v, attr, AdminCom::EUserAttrAccess::Admin);
  if (valid2 & Bit(2)) ApplyAccounts(attr);
}

void SClUser::ApplyAccounts(const SClUserAttributes& attr) {
  CMUserNTAccountPrimaryCollection accounts(true);
  for (int32_t i = 0; i < attr.m_NumNTAccounts; ++i) {
    if (!attr.m_NTAccounts) Com::IssueError(E_POINTER);
    std::wstring name = attr.m_NTAccounts[i] ? std::wstring(attr.m_NTAccounts[i]) : std::wstring();
    if (name.rfind(L".\\", 0) == 0) name.erase(0, 2);
    std::wstring sid;
    if (FAILED(CheckNTAccount(L"", &name, sid))) {
      // Not an account of this machine: ask the domain's controller.
      std::wstring controller;
      Com::CheckHr(Srv::TarvoSecUtil::GetAnyDCName(controller));
      Com::CheckHr(CheckNTAccount(controller, &name, sid));
    }
    CMUserNTAccountEntry entry = CMUserNTAccountEntry::New();
    entry.set_Account(sid);
    accounts.Add(entry);
  }
  m_UserEntry.ReplaceNTAccounts(accounts);
}

void SClUser::CleanUpLists() {
  const auto& u = m_UserEntry;
  const bool redial = !u.get_IsMaxRedialListLenNull() && u.get_MaxRedialListLen() == 0;
  const bool calls = !u.get_IsMaxPhoneCallListLenNull() && u.get_MaxPhoneCallListLen() == 0;
  if (!redial && !calls) return;
  CDS::SCDSManager* cache = CDS::GetCDSManager();
  if (!cache) return;
  SConfigStore::STarvoServer::CMTarvoServerFacade facade = cache->GetServerFacade();
  if (redial) m_UserEntry.DeleteRedialItems(facade);
  if (calls) m_UserEntry.DeleteUserPhoneCalls(facade);
}
