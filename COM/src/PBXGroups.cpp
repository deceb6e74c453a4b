// The server object's look-ups of groups, mailboxes and number owners: straight from the store or the
// script manager's mail-system access, nothing kept here.
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <sstream>

#include "COM/ClPBX.h"
#include "PBXControl/script/ScriptManagerItf.h"
#include "config/CDSManager.h"
#include "velklib/Utf8.h"

using AdminCom::RunMethod;
using AdminCom::SMethodOptions;

namespace AdminCom {

void FreeGroupInfo(SClGroupInfo* info) {
  if (!info) return;
  SysFreeString(info->m_Name);
  SysFreeString(info->m_Comment);
  SysFreeString(info->m_Numbers);
  std::free(info);
}

namespace {

// A zeroed record of `size` bytes (SClGroupInfo or SClGroupInfo7).
template <class Info>
Info* AllocGroupInfo() {
  void* block = std::calloc(1, sizeof(Info));
  return block ? new (block) Info() : nullptr;
}

void FreeGroupInfo7(SClGroupInfo7* info) {
  if (!info) return;
  SysFreeString(info->m_InternalName);
  info->m_InternalName = nullptr;
  FreeGroupInfo(info);
}

// The fields every form has, from a copy of the group entry.
void FillGroupInfo(SClGroupInfo& info, const SConfigStore::SGroups::CMGroupEntry& group) {
  info.m_GroupID = group.get_GroupID();
  info.m_Name = Com::BstrFromWString(group.get_Name());
  info.m_Comment = Com::BstrFromWString(group.get_IsCommentNull() ? std::wstring() : group.get_Comment());
  std::wstring numbers;
  const SConfigStore::STarvoServer::CMInternalNumberPrimaryCollection all = group.get_InternalNumberEntryCollection();
  for (int i = 0; i < all.get_Count(); ++i) numbers += (i == 0 ? L"" : L", ") + all.get_Item(i).get_Number();
  info.m_Numbers = Com::BstrFromWString(numbers);
}

void FillGroupInfo7(SClGroupInfo7& info, const SConfigStore::SGroups::CMGroupEntry& group) {
  FillGroupInfo(info, group);
  if (!group.get_IsInternalNameNull()) info.m_InternalName = Com::BstrFromWString(group.get_InternalName());
  info.m_bEveryoneGroup = !group.get_IsIsEveryoneGroupNull() && group.get_IsEveryoneGroup() ? 1 : 0;
}

// GetGroupInfo of either form: the group's entry re-read with the group list and copied into a new
// record, which is handed out whole or not at all.
template <class Info>
HRESULT GroupInfo(const void* object, const char* name, int32_t groupId, Info** out,
                  void (*fill)(Info&, const SConfigStore::SGroups::CMGroupEntry&), void (*release)(Info*)) {
  return RunMethod(object, name, SMethodOptions{}, [&]() -> HRESULT {
    if (!out) Com::IssueError(E_POINTER);
    CDS::SCDSManager* cache = CDS::GetCDSManager();
    if (!cache) throw SConfigStore::CMException(L"no configuration store");
    cache->RefreshGroupEnum(false);
    const SConfigStore::SGroups::CMGroupEntry group = cache->GetGrpID(groupId, false).Clone();
    Info* info = AllocGroupInfo<Info>();
    if (!info) Com::IssueError(E_OUTOFMEMORY);
    try {
      fill(*info, group);
    } catch (const SConfigStore::CMException& e) {
      release(info);
      std::ostringstream text;
      CDS::WriteCMException(text, TraceModule(), e);
      COMAPI_TRACE(Tools::TraceError, nullptr, "", "00000000 00000000 () " << text.str());
      Com::IssueError(E_FAIL);
    }
    *out = info;
    COMAPI_TRACE(Tools::TraceInfo3, object, name, "() S_OK");
    return S_OK;
  });
}

std::string Utf8(const std::wstring& text) { return Tools::WideToUtf8(text); }

// The mail system's answer for a method of either form: the administrator check, the script manager,
// the account and the out values checked in this order, then the script manager's look-up of the
// account. A missing component or a failed question leaves both texts empty: no mailbox.
void LookUpMailbox(const std::wstring& account, std::initializer_list<BSTR*> outs, std::wstring& displayName,
                   std::wstring& mailbox) {
  RequireAdmin();
  PBXCtl::SScriptManagerItf* manager = PBXCtl::GetScriptManager();
  if (!manager) Com::IssueError(E_FAIL);
  if (account.empty()) Com::IssueError(E_INVALIDARG);
  for (BSTR* out : outs)
    if (!out) Com::IssueError(E_POINTER);
  manager->HasMailbox(account, displayName, mailbox);
}

BSTR TextOrNull(const std::wstring& text) { return text.empty() ? nullptr : Com::BstrFromWString(text); }

}  // namespace
}  // namespace AdminCom

HRESULT SClPBX::GetGroupInfo(int32_t groupId, SClGroupInfo** info) {
  return AdminCom::GroupInfo<SClGroupInfo>(static_cast<ICl2PBX*>(this), "SClPBX::GetGroupInfo", groupId, info,
                                           &AdminCom::FillGroupInfo, &AdminCom::FreeGroupInfo);
}

HRESULT SClPBX::GetGroupInfo7(int32_t groupId, SClGroupInfo7** info) {
  return AdminCom::GroupInfo<SClGroupInfo7>(static_cast<ICl8PBX*>(this), "SClPBX::GetGroupInfo7", groupId, info,
                                            &AdminCom::FillGroupInfo7, &AdminCom::FreeGroupInfo7);
}

HRESULT SClPBX::HasMailbox(const std::wstring& account, BSTR* displayName) {
  static const char* const kName = "SClPBX::HasMailbox 1";
  return RunMethod(static_cast<ICl2PBX*>(this), kName, SMethodOptions{}, [&]() -> HRESULT {
    std::wstring name, mailbox;
    AdminCom::LookUpMailbox(account, {displayName}, name, mailbox);
    const HRESULT result = name.empty() ? S_FALSE : S_OK;
    *displayName = AdminCom::TextOrNull(name);
    COMAPI_TRACE(Tools::TraceInfo3, static_cast<ICl2PBX*>(this), kName,
                 "(" << AdminCom::Utf8(account) << ") returning " << AdminCom::Utf8(name) << " " << ErrorText(result));
    return result;
  });
}

HRESULT SClPBX::HasMailbox(const std::wstring& account, BSTR* displayName, BSTR* mailbox) {
  static const char* const kName = "SClPBX::HasMailbox 2";
  return RunMethod(static_cast<ICl4PBX*>(this), kName, SMethodOptions{}, [&]() -> HRESULT {
    std::wstring name, box;
    AdminCom::LookUpMailbox(account, {displayName, mailbox}, name, box);
    const HRESULT result = box.empty() ? S_FALSE : S_OK;
    *displayName = AdminCom::TextOrNull(name);
    *mailbox = AdminCom::TextOrNull(box);
    COMAPI_TRACE(Tools::TraceInfo3, static_cast<ICl4PBX*>(this), kName,
                 "(" << AdminCom::Utf8(account) << ") " << ErrorText(result) << "\n    DisplayName: "
                     << AdminCom::Utf8(name) << "\n    MailBox:     " << AdminCom::Utf8(box));
    return result;
  });
}

HRESULT SClPBX::GetPublicNumberOwner(const std::wstring& number, int32_t* isUser, int32_t* isGroup, int32_t* ownerId,
                                     BSTR* ownerName) {
  static const char* const kName = "SClPBX::GetPublicNumberOwner";
  const void* self = static_cast<ICl12PBX*>(this);
  return RunMethod(self, kName, SMethodOptions{}, [&]() -> HRESULT {
    if (!isUser || !isGroup || !ownerId || !ownerName) Com::IssueError(E_POINTER);
    bool user = false, group = false;
    int id = 0;
    std::wstring name;
    try {
      CDS::SCDSManager* cache = CDS::GetCDSManager();
      if (!cache) throw SConfigStore::CMException(L"no configuration store");
      cache->GetServerFacade().GetPublicNumberOwner(number, user, group, id, name);
    } catch (const SConfigStore::CMException& e) {
      std::ostringstream text;
      CDS::WriteCMException(text, AdminCom::TraceModule(), e);
      COMAPI_TRACE(Tools::TraceError, self, kName, text.str());
      return E_FAIL;
    }
    *isUser = user ? 1 : 0;
    *isGroup = group ? 1 : 0;
    *ownerId = id;
    *ownerName = Com::BstrFromWString(user || group ? name : std::wstring());
    return S_OK;
  });
}
