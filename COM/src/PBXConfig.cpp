#include "COM/PBXConfig.h"

#include <algorithm>
#include <numeric>

#include "COM/ClPBX.h"
#include "PBXControl/PBXEndpoint.h"
#include "seam/Services.h"
#include "VkTCL/InfoMessage.h"
#include "Scripting/Collections.h"
#include "Scripting/TypeLib.h"
#include "VkTCL/Gatekeeper.h"
#include "config/CDSManager.h"
#include "seam/AdminSeam.h"
#include "service/PathHelper.h"
#include "velklib/Ref.h"
#include "velklib/String.h"
#include "velklib/Utf8.h"

using AdminCom::RunMethod;
using AdminCom::SMethodOptions;
using SConfigStore::STarvoServer::CMUserEntry;

namespace {

std::string Narrow(const std::wstring& text) { return Tools::WideToUtf8(text); }
std::wstring Text(BSTR text) { return text ? Com::BstrToWString(text) : std::wstring(); }

CDS::SCDSManager& Cache() {
  CDS::SCDSManager* cache = PBXCtl::PBXServices().configCache ? PBXCtl::PBXServices().configCache : CDS::GetCDSManager();
  if (!cache) throw SConfigStore::CMException(L"no configuration store");
  return *cache;
}

// A new BSTR of `text` into `out`; E_POINTER for a missing out value.
HRESULT Give(BSTR* out, const std::wstring& text) {
  if (!out) return E_POINTER;
  *out = Com::BstrFromWString(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The configuration getters: a store failure gives E_FAIL with its text, as every method does.
template <class Read>
HRESULT Getter(const void* object, const char* name, BSTR* out, Read read) {
  return RunMethod(object, name, SMethodOptions{}, [&]() -> HRESULT { return Give(out, read()); });
}

// The user's phones hear of the new count (a SIP phone gets its message-waiting NOTIFY).
void AnnounceVoicemails(const std::wstring& userName, int32_t count) {
  PBXCtl::SPBXEndpoint* pbx = PBXCtl::GetPBXEndpoint();
  if (!pbx) return;
  auto* info = new VkTCL::SVoicemailInfoMessage(nullptr, std::wstring(), Tools::SIpAddress(0u), userName,
                                                Tools::SIpAddress(0u), static_cast<uint32_t>(count < 0 ? 0 : count));
  Tools::SRef<VkTCL::SVoicemailInfoMessage> infoRef(info, VK_HERE);
  pbx->InfoMessage(info);
}

// A text field that may be empty in the store: null then, else its copy.
template <class IsNull, class Read>
HRESULT NullableText(const void* object, const char* name, BSTR* out, IsNull isNull, Read read) {
  return RunMethod(object, name, SMethodOptions{}, [&]() -> HRESULT {
    if (!out) return E_POINTER;
    *out = nullptr;
    return isNull() ? S_OK : Give(out, read());
  });
}

// A string collection of the script host with the texts, handed out as VT_DISPATCH.
void GiveTexts(VARIANT* out, const std::vector<std::wstring>& texts) {
  Com::SComPtr<Scripting::SVarCollection> collection = Com::MakeObject<Scripting::SVarCollection>();
  if (!collection) Com::IssueError(E_OUTOFMEMORY);
  collection->texts = texts;
  IDispatch* dispatch = nullptr;
  Com::CheckHr(collection->QueryInterface(IDispatch::Iid, reinterpret_cast<void**>(&dispatch)));
  out->vt = VT_DISPATCH;
  out->pdispVal = dispatch;
}

}  // namespace

// ---- SPBXConfig -------------------------------------------------------------------------------------

SPBXConfig::SPBXConfig() { COMAPI_TRACE(Tools::TraceInfo3, this, "SPBXConfig::SPBXConfig", "()"); }
SPBXConfig::~SPBXConfig() { COMAPI_TRACE(Tools::TraceInfo3, this, "SPBXConfig::~SPBXConfig", "()"); }

bool SPBXConfig::CheckAccess() {
  Com::SSecurityDescriptor sd;
  GetAdminDescriptor(sd);
  // A routing script passes the check (no client to impersonate) but never counts as an administrator.
  const bool answer = IsAdmin(sd, true) && !IsScriptEngineThread();
  COMAPI_TRACE(Tools::TraceInfo3, this, "SPBXConfig::CheckAccess", "() returning: tarvo admin=" << (answer ? 1 : 0));
  return answer;
}

HRESULT SPBXConfig::get_CountryCode(BSTR* out) {
  return Getter(this, "SPBXConfig::get_CountryCode", out, [] { return Cache().GetDefLoc().get_CountryCode(); });
}
HRESULT SPBXConfig::get_AreaCode(BSTR* out) {
  return Getter(this, "SPBXConfig::get_AreaCode", out, [] { return Cache().GetDefLoc().get_AreaCode(); });
}
HRESULT SPBXConfig::get_PublicAccessPrefix(BSTR* out) {
  return RunMethod(this, "SPBXConfig::get_PublicAccessPrefix", SMethodOptions{}, [&]() -> HRESULT {
    const auto prefixes = Cache().GetDefLoc().get_PublicAccessPrefixEntryCollection();
    if (prefixes.IsNull() || prefixes.get_Count() == 0) return E_FAIL;
    return Give(out, prefixes.get_Item(0).get_Prefix());
  });
}
HRESULT SPBXConfig::get_LongDistanceCallPrefix(BSTR* out) {
  return Getter(this, "SPBXConfig::get_LongDistanceCallPrefix", out,
                [] { return Cache().GetDefLoc().get_LongDistCallPrefix(); });
}
HRESULT SPBXConfig::get_InternationalCallPrefix(BSTR* out) {
  return Getter(this, "SPBXConfig::get_InternationalCallPrefix", out,
                [] { return Cache().GetDefLoc().get_InternationalCallPrefix(); });
}
HRESULT SPBXConfig::get_NumberRangeStart(BSTR* out) { return Give(out, std::wstring()); }
HRESULT SPBXConfig::get_NumberRangeEnd(BSTR* out) { return Give(out, std::wstring()); }
HRESULT SPBXConfig::get_NonDeliverableCallsNumber(BSTR* out) {
  return Getter(this, "SPBXConfig::get_NonDeliverableCallsNumber", out, [] { return Cache().GetDefLocUndelivNum(); });
}
HRESULT SPBXConfig::get_VoicemailFromAddress(BSTR* out) {
  return Getter(this, "SPBXConfig::get_VoicemailFromAddress", out,
                [] { return Cache().GetGlbCfg(false).get_VoiceMailSenderAddress(); });
}

HRESULT SPBXConfig::Initialize(IDispatch* scriptUser, int32_t* result) {
  static const char* const kName = "SPBXConfig::Initialize";
  (void)result;
  COMAPI_TRACE(Tools::TraceInfo3, this, kName, "()");
  HRESULT hr = S_OK;
  try {
    if (!scriptUser) Com::IssueError(E_POINTER);
    Com::SComPtr<IDispatch> user;
    Com::CheckHr(scriptUser->QueryInterface(IPBXScriptUser::Iid, user.PutVoid()));
    m_ScriptUserID = 0;
    // The script user's UserId property; its own answer is not looked at.
    OLECHAR name[] = L"UserId";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    if (SUCCEEDED(user->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) {
      Com::SComVariant value;
      DISPPARAMS none{};
      if (SUCCEEDED(user->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr)) &&
          SUCCEEDED(VariantChangeType(&value, &value, 0, VT_UI4)))
        m_ScriptUserID = value.ulVal;
    }
  } catch (const _com_error& e) {
    hr = e.Error();
  } catch (...) {
    hr = RPC_E_SERVERFAULT;
  }
  if (FAILED(hr)) TraceHResult(this, AdminCom::TraceModule(), kName, hr);
  return hr;
}

HRESULT SPBXConfig::GetUserByAddress(BSTR number, IDispatch** users) {
  static const char* const kName = "SPBXConfig::GetUserByAddress";
  const bool privileged = CheckAccess();
  const std::wstring text = Text(number);
  COMAPI_TRACE(Tools::TraceInfo3, this, kName, "(" << Narrow(text) << ")");
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    if (!users) Com::IssueError(E_POINTER);
    *users = nullptr;
    Com::SComPtr<Scripting::SIPBXDispatchCollection> collection =
        Com::MakeObject<Scripting::SIPBXDispatchCollection>(AdminCom::TraceModule());
    if (!collection) {
      COMAPI_TRACE(Tools::TraceError, this, kName, "() failed to create user collection object");
      Com::IssueError(E_OUTOFMEMORY);
    }
    int hits = 0;
    bool own = false;
    const auto owners = Cache().GetServerFacade().GetMatchingNumberOwners(
        static_cast<int>(m_ScriptUserID), m_ScriptUserID != 0 ? 0 : 2, text, true, true, true, hits, own);
    const int count = owners.IsNull() ? 0 : owners.get_Count();
    COMAPI_TRACE(Tools::TraceInfo3, this, kName,
                 "(" << Narrow(text) << ") CDS returned " << count << " users. NumPossibleHits=" << hits);
    // The entries of one user next to each other, in the order the store gave them.
    std::vector<int> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    auto userOf = [&](int i) {
      const auto entry = owners.get_Item(i);
      return entry.get_IsUserIDNull() ? 0 : entry.get_UserID();
    };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return userOf(a) < userOf(b); });
    int64_t previous = -1;
    for (int index : order) {
      const auto entry = owners.get_Item(index);
      const int64_t id = entry.get_IsUserIDNull() ? 0 : entry.get_UserID();
      if (entry.get_IsUserIDNull() || id == previous) {
        COMAPI_TRACE(Tools::TraceInfo3, this, kName,
                     "(" << Narrow(text) << ") skip duplicate user " << id << ", matchtype=" << entry.get_MatchType());
        continue;
      }
      previous = id;
      Com::SComPtr<SPBXConfigUser> user = Com::MakeObject<SPBXConfigUser>();
      if (!user) Com::IssueError(E_OUTOFMEMORY);
      user->m_UserEntry = Cache().GetUsrID(static_cast<int>(id), false);
      user->m_bPrivileged = privileged;
      user->m_ScriptUserID = m_ScriptUserID;
      Com::SComPtr<IDispatch> dispatch;
      if (SUCCEEDED(user->QueryInterface(IDispatch::Iid, dispatch.PutVoid()))) collection->Add(dispatch.Get());
    }
    Com::CheckHr(collection->QueryInterface(IDispatch::Iid, reinterpret_cast<void**>(users)));
    return S_OK;
  });
}

HRESULT SPBXConfig::GetUserByMobileIdentificationNumber(BSTR number, VARIANT* out) {
  static const char* const kName = "SPBXConfig::GetUserByMIN";
  const bool privileged = CheckAccess();
  const std::wstring min = Text(number);
  COMAPI_TRACE(Tools::TraceInfo3, this, kName, "(" << Narrow(min) << ")");
  if (!out) return E_POINTER;
  out->vt = VT_EMPTY;
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    Com::SComPtr<SPBXConfigUser> user;
    try {
      bool memu = false;
      if (m_ScriptUserID != 0)
        memu = Tools::ToLowerW(Cache().GetUsrID(static_cast<int>(m_ScriptUserID), false).get_ShortName()) == L"memu";
      const CMUserEntry found = Cache().GetUsrMIN(min, false);
      if (!found.IsNull()) {
        user = Com::MakeObject<SPBXConfigUser>();
        if (!user) Com::IssueError(E_OUTOFMEMORY);
        user->m_UserEntry = found;
        user->m_bPrivileged = privileged || memu;
        user->m_ScriptUserID = m_ScriptUserID;
      }
    } catch (const SConfigStore::CMException& e) {
      COMAPI_TRACE(Tools::TraceInfo, this, kName, "(" << Narrow(min) << ")" << Narrow(e.get_Message()));
    }
    IDispatch* dispatch = nullptr;
    if (user) Com::CheckHr(user->QueryInterface(IDispatch::Iid, reinterpret_cast<void**>(&dispatch)));
    out->vt = VT_DISPATCH;
    out->pdispVal = dispatch;
    return S_OK;
  });
}

HRESULT SPBXConfig::get_Status(IDispatch** status) {
  static const char* const kName = "SPBXConfig::get_Status";
  HRESULT hr = S_OK;
  try {
    if (!status) Com::IssueError(E_POINTER);
    *status = nullptr;
    hr = AdminCom::CreatePBXConfigStatus(IDispatch::Iid, reinterpret_cast<void**>(status));
    if (FAILED(hr)) {
      COMAPI_TRACE(Tools::TraceError, this, kName, "() failed to create status object");
      Com::IssueError(hr);
    }
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "()");
  } catch (const _com_error& e) {
    hr = e.Error();
  } catch (...) {
    hr = RPC_E_SERVERFAULT;
  }
  if (FAILED(hr)) TraceHResult(this, AdminCom::TraceModule(), kName, hr);
  return hr;
}

const Com::SInterfaceInfo& SPBXConfig::DispatchInfo() {
  using M = Com::SMembersOf<SPBXConfig>;
  using C = SPBXConfig;
  static constexpr Com::SParamInfo kUser[] = {{L"pScriptUser", VT_DISPATCH}};
  static constexpr Com::SParamInfo kNumber[] = {{L"bstrNumber", VT_BSTR}};
  constexpr int32_t b = 0x60020000;
  static constexpr Com::SMemberInfo kMembers[] = {
      M::Get<&C::get_CountryCode>(b + 0, L"CountryCode", VT_BSTR),
      M::Get<&C::get_AreaCode>(b + 1, L"AreaCode", VT_BSTR),
      M::Get<&C::get_PublicAccessPrefix>(b + 2, L"PublicAccessPrefix", VT_BSTR),
      M::Get<&C::get_LongDistanceCallPrefix>(b + 3, L"LongDistanceCallPrefix", VT_BSTR),
      M::Get<&C::get_InternationalCallPrefix>(b + 4, L"InternationalCallPrefix", VT_BSTR),
      M::Get<&C::get_NumberRangeStart>(b + 5, L"NumberRangeStart", VT_BSTR),
      M::Get<&C::get_NumberRangeEnd>(b + 6, L"NumberRangeEnd", VT_BSTR),
      M::Get<&C::get_NonDeliverableCallsNumber>(b + 7, L"NonDeliverableCallsNumber", VT_BSTR),
      M::Get<&C::get_VoicemailFromAddress>(b + 8, L"VoicemailFromAddress", VT_BSTR),
      M::Method<&C::Initialize>(b + 9, L"Initialize", kUser, VT_I4),
      M::Method<&C::GetUserByAddress>(b + 10, L"GetUserByAddress", kNumber, VT_DISPATCH),
      M::Get<&C::get_Status>(b + 11, L"Status", VT_DISPATCH),
      M::Method<&C::GetUserByMobileIdentificationNumber>(b + 12, L"GetUserByMobileIdentificationNumber", kNumber,
                                                         VT_VARIANT),
  };
  static constexpr Com::SInterfaceInfo info = Com::MakeInterfaceInfo(L"PBXConfig", kMembers);
  return info;
}

// ---- SPBXConfigUser ---------------------------------------------------------------------------------

SPBXConfigUser::SPBXConfigUser() { COMAPI_TRACE(Tools::TraceInfo3, this, "SPBXConfigUser::SPBXConfigUser", "()"); }
SPBXConfigUser::~SPBXConfigUser() { COMAPI_TRACE(Tools::TraceInfo3, this, "SPBXConfigUser::~SPBXConfigUser", "()"); }

HRESULT SPBXConfigUser::get_UserId(int32_t* out) {
  return RunMethod(this, "SPBXConfigUser::get_UserID", SMethodOptions{}, [&]() -> HRESULT {
    if (!out) return E_POINTER;
    *out = m_UserEntry.get_UserID();
    return S_OK;
  });
}

HRESULT SPBXConfigUser::get_Name(BSTR* out) {
  return Getter(this, "SPBXConfigUser::get_Name", out, [&] { return m_UserEntry.get_Name(); });
}

HRESULT SPBXConfigUser::get_EMailAddress(BSTR* out) {
  return NullableText(this, "SPBXConfigUser::get_EMailAddress", out, [&] { return m_UserEntry.get_IsEMailNull(); },
                      [&] { return m_UserEntry.get_EMail(); });
}

HRESULT SPBXConfigUser::get_State(int32_t* out) {
  return RunMethod(this, "SPBXConfigUser::get_State", SMethodOptions{}, [&]() -> HRESULT {
    if (!out) return E_POINTER;
    int status = 0;
    const int user = m_UserEntry.get_UserID();
    // Through the script user's eyes; a privileged finder without one sees the user's own view.
    const int observer = m_ScriptUserID != 0 ? static_cast<int>(m_ScriptUserID) : m_bPrivileged ? user : 0;
    if (observer != 0)
      if (VkTCL::SGatekeeper* gk = AdminCom::RunningGatekeeper()) gk->GetUserStatusFor(&status, user, observer);
    *out = status >= 1 && status <= 5 ? status : UserStateUnavailable;
    return S_OK;
  });
}

HRESULT SPBXConfigUser::get_DataFolder(BSTR* out) {
  return RunMethod(this, "SPBXConfigUser::get_DataFolder", SMethodOptions{}, [&]() -> HRESULT {
    if (!out) return E_POINTER;
    if (m_DataFolder.empty()) {
      SPathHelper paths(true);
      std::wstring path = m_UserEntry.get_ScriptPath();
      paths.PrependBaseDir(path, paths.GetUNCShareDir());
      std::wstring local;
      m_DataFolder = paths.GetLocalPath(local, path) ? local : path;
    }
    return Give(out, m_DataFolder);
  });
}

HRESULT SPBXConfigUser::get_Numbers(VARIANT* out) {
  static const char* const kName = "SPBXConfigUser::get_Numbers";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    if (!out) return E_POINTER;
    std::vector<std::wstring> numbers;
    try {
      // Numbers are never hidden from their finder here: the store keeps no hide flag with them.
      const auto entries = m_UserEntry.get_InternalNumberEntryCollection();
      for (int i = 0; !entries.IsNull() && i < entries.get_Count(); ++i) numbers.push_back(entries.get_Item(i).get_Number());
    } catch (const SConfigStore::CMException& e) {
      COMAPI_TRACE(Tools::TraceWarning, this, kName, "()" << Narrow(e.get_Message()));
    }
    GiveTexts(out, numbers);
    return S_OK;
  });
}

HRESULT SPBXConfigUser::get_NumberOfNewVoicemails(int32_t* out) {
  return RunMethod(this, "SPBXCfgUser::get_NumOfNewVMS", SMethodOptions{}, [&]() -> HRESULT {
    if (!out) return E_POINTER;
    *out = 0;
    if (!m_UserEntry.get_IsNewVoicemailNull()) *out = m_UserEntry.get_NewVoicemail();
    return S_OK;
  });
}

HRESULT SPBXConfigUser::put_NumberOfNewVoicemails(int32_t value) {
  static const char* const kName = "SPBXCfgUser::put_NumOfNewVMS";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    // Routing scripts and administrators set the count; another client may read it, not change it.
    if (!IsScriptEngineThread()) AdminCom::RequireAdmin();
    const int id = m_UserEntry.get_UserID();
    // One retry on a concurrent change, with the entry read afresh; a second conflict gives up quietly.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        auto entry = Cache().GetUsrEntryForUpd(id, attempt > 0);
        if (!entry.get_IsNewVoicemailNull() && entry.get_NewVoicemail() >= value)
          value = (m_UserEntry.get_IsNewVoicemailNull() ? 0 : m_UserEntry.get_NewVoicemail()) + 1;
        entry.set_NewVoicemail(value);
        entry.Update(true);
        AnnounceVoicemails(entry.get_Name(), value);
        return S_OK;
      } catch (const SConfigStore::CMSDBConcurrencyException&) {
        if (attempt > 0) return S_OK;
      } catch (const SConfigStore::CMSBaseException& e) {
        COMAPI_TRACE(Tools::TraceError, this, kName, Narrow(e.get_Message()));
        return E_FAIL;
      }
    }
    return S_OK;
  });
}

HRESULT SPBXConfigUser::get_MobilePhoneNumber(BSTR* out) {
  return NullableText(this, "SPBXCfgUser::get_MobilePhoneNumber", out,
                      [&] { return m_UserEntry.get_IsNumberMobilePhoneNull(); },
                      [&] { return m_UserEntry.get_NumberMobilePhone(); });
}

HRESULT SPBXConfigUser::get_EnableMobileExtensions(int32_t* out) {
  return RunMethod(this, "SPBXCfgUser::get_EnableMobileExtensions", SMethodOptions{}, [&]() -> HRESULT {
    if (!out) return E_POINTER;
    *out = 0;
    if (!m_UserEntry.get_IsMobileExtensionEnabledNull() && m_UserEntry.get_MobileExtensionEnabled()) *out = 1;
    return S_OK;
  });
}

HRESULT SPBXConfigUser::get_MobileIdentificationNumbers(VARIANT* out) {
  static const char* const kName = "SPBXCfgUser::get_MobileIdentificationNumbers";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    if (!out) return E_POINTER;
    std::vector<std::wstring> mins;
    try {
      const auto entries = m_UserEntry.get_MobileIdentificationNumberEntryCollection();
      for (int i = 0; !entries.IsNull() && i < entries.get_Count(); ++i) {
        const auto entry = entries.get_Item(i);
        if (!entry.get_IsMINNull()) mins.push_back(entry.get_MIN());
      }
    } catch (const SConfigStore::CMException& e) {
      COMAPI_TRACE(Tools::TraceWarning, this, kName, "()" << Narrow(e.get_Message()));
    }
    std::string list = std::string("[").append(std::to_string(mins.size())).append(",");
    for (const std::wstring& min : mins) list.append("[").append(Narrow(min)).append("]");
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "()" << list << "]");
    GiveTexts(out, mins);
    return S_OK;
  });
}

const Com::SInterfaceInfo& SPBXConfigUser::DispatchInfo() {
  using M = Com::SMembersOf<SPBXConfigUser>;
  using U = SPBXConfigUser;
  static constexpr Com::SParamInfo kCount[] = {{L"value", VT_I4}};
  constexpr int32_t b = 0x60020000;
  static constexpr Com::SMemberInfo kMembers[] = {
      M::Get<&U::get_UserId>(b + 0, L"UserId", VT_I4),
      M::Get<&U::get_Name>(b + 1, L"Name", VT_BSTR),
      M::Get<&U::get_EMailAddress>(b + 2, L"EMailAddress", VT_BSTR),
      M::Get<&U::get_State>(b + 3, L"State", VT_I4),
      M::Get<&U::get_DataFolder>(b + 4, L"DataFolder", VT_BSTR),
      M::Get<&U::get_Numbers>(b + 5, L"Numbers", VT_VARIANT),
      M::Get<&U::get_NumberOfNewVoicemails>(b + 6, L"NumberOfNewVoicemails", VT_I4),
      M::Put<&U::put_NumberOfNewVoicemails>(b + 6, L"NumberOfNewVoicemails", kCount),
      M::Get<&U::get_MobilePhoneNumber>(b + 8, L"MobilePhoneNumber", VT_BSTR),
      M::Get<&U::get_EnableMobileExtensions>(b + 9, L"EnableMobileExtensions", VT_I4),
      M::Get<&U::get_MobileIdentificationNumbers>(b + 10, L"MobileIdentificationNumbers", VT_VARIANT),
  };
  static constexpr Com::SInterfaceInfo info = Com::MakeInterfaceInfo(L"PBXConfigUser", kMembers);
  return info;
}

// ---- creation ---------------------------------------------------------------------------------------

namespace AdminCom {

HRESULT CreatePBXConfig(IUnknown* outer, REFIID iid, void** out) {
  return Com::CreateObjectInstance<SPBXConfig>(outer, iid, out);
}

namespace {
struct SRegistration {
  SRegistration() { Srv::RegisterClassCreator(ClsidPBXConfig, &CreatePBXConfig); }
} g_registration;
}  // namespace

}  // namespace AdminCom
