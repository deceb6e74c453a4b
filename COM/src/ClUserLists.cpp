// The user object's lists: the phone-call, callback and redial lists the call hub writes, the user's
// extensions and MSNs, group memberships and number mappings, each read through an enumerator over a
// copy of the store's collection, and the lists' deletions.
#include "COM/ClUser.h"
#include "COM/UserListInterfaces.h"
#include "UserAttributeHelpers.h"
#include "config/CDSManager.h"

using AdminCom::RunMethod;
using AdminCom::SMethodOptions;
using AdminCom::UserAttr::NewBstr;

namespace ST = SConfigStore::STarvoServer;

namespace AdminCom {

#define FREE_STRINGS(Record, ...)                   \
  void FreeListEntry(Record& e) {                   \
    for (BSTR* s : {__VA_ARGS__}) {                 \
      SysFreeString(*s);                            \
      *s = nullptr;                                 \
    }                                               \
  }
FREE_STRINGS(SClPhoneCBEntry, &e.m_Number, &e.m_Name)
FREE_STRINGS(SClPhoneCallEntry, &e.m_Number, &e.m_Name)
FREE_STRINGS(SCl7PhoneCallEntry, &e.m_CallingNumber, &e.m_CallingName, &e.m_CalledNumber, &e.m_CalledName)
FREE_STRINGS(SClRedialEntry, &e.m_Number, &e.m_Name)
FREE_STRINGS(SCl7RedialEntry, &e.m_Number, &e.m_Name)
FREE_STRINGS(SClExtEntry, &e.m_Number)
FREE_STRINGS(SCl2ExtEntry, &e.m_Number)
FREE_STRINGS(SCl12NumberMappingEntry, &e.m_InternalNumber, &e.m_PublicNumber)
#undef FREE_STRINGS

}  // namespace AdminCom

namespace {

// A stored UTC time in the user's local time: `bias` minutes later.
SClTime LocalTime(const SConfigStore::CMSDateTime& utc, int32_t bias) { return AdminCom::UserAttr::TimeParts(utc, bias); }

// The stored text, or "" for none.
template <class Entry>
std::wstring TextOf(const Entry& e, bool (Entry::*isNull)() const, std::wstring (Entry::*get)() const) {
  return (e.*isNull)() ? std::wstring() : (e.*get)();
}
#define TEXT(entry, Field) TextOf(entry, &std::decay_t<decltype(entry)>::get_Is##Field##Null, \
                                  &std::decay_t<decltype(entry)>::get_##Field)

// Runs an element copy: a string that cannot be made fails the element with E_OUTOFMEMORY and leaves
// nothing allocated.
template <class Record, class Fill>
HRESULT CopyGuarded(Record& r, Fill fill) {
  r = Record();
  try {
    fill();
    return S_OK;
  } catch (const _com_error& e) {
    AdminCom::FreeListEntry(r);
    return e.Error();
  }
}

}  // namespace

namespace CUE {

template <>
struct GenericCopy<SClPhoneCBEntry, ST::CMUserPhoneCallbackRequestEntry> {
  static HRESULT Copy(SClPhoneCBEntry& r, const ST::CMUserPhoneCallbackRequestEntry& e, int32_t bias) {
    return CopyGuarded(r, [&] {
      r.m_PhoneCallId = static_cast<uint32_t>(e.get_TarvoPhoneCallID());
      r.m_Number = NewBstr(TEXT(e, CalledNumber));
      r.m_Time = LocalTime(e.get_DateTimeUTC(), bias);
      r.m_State = SClUtils::ToClTriState(e.get_CallbackState());
      r.m_Name = NewBstr(TEXT(e, CalledName));
    });
  }
  static void Clear(SClPhoneCBEntry& r) { AdminCom::FreeListEntry(r); }
};

template <>
struct GenericCopy<SClPhoneCallEntry, ST::CMUserPhoneCallListEntry> {
  static HRESULT Copy(SClPhoneCallEntry& r, const ST::CMUserPhoneCallListEntry& e, int32_t bias) {
    return CopyGuarded(r, [&] {
      r.m_Number = NewBstr(TEXT(e, CallingNumber));
      r.m_Time = LocalTime(e.get_DateTimeUTC(), bias);
      r.m_State = SClUtils::ToClCallState(e.get_State());
      r.m_Name = NewBstr(TEXT(e, CallingName));
    });
  }
  static void Clear(SClPhoneCallEntry& r) { AdminCom::FreeListEntry(r); }
};

template <>
struct GenericCopy<SCl7PhoneCallEntry, ST::CMUserPhoneCallListEntry> {
  static HRESULT Copy(SCl7PhoneCallEntry& r, const ST::CMUserPhoneCallListEntry& e, int32_t bias) {
    return CopyGuarded(r, [&] {
      r.m_PhoneCallId = static_cast<uint32_t>(e.get_TarvoPhoneCallID());
      r.m_CallingNumber = NewBstr(TEXT(e, CallingNumber));
      r.m_Time = LocalTime(e.get_DateTimeUTC(), bias);
      r.m_State = SClUtils::ToClCallState(e.get_State());
      r.m_CallbackState = SClUtils::ToClTriState(e.get_CallbackState());
      r.m_CallingName = NewBstr(TEXT(e, CallingName));
      r.m_CalledNumber = NewBstr(TEXT(e, CalledNumber));
      r.m_CalledName = NewBstr(TEXT(e, CalledName));
    });
  }
  static void Clear(SCl7PhoneCallEntry& r) { AdminCom::FreeListEntry(r); }
};

template <>
struct GenericCopy<SClRedialEntry, ST::CMRedialItemEntry> {
  static HRESULT Copy(SClRedialEntry& r, const ST::CMRedialItemEntry& e, int32_t bias) {
    return CopyGuarded(r, [&] {
      r.m_Number = NewBstr(TEXT(e, Number));
      r.m_Time = LocalTime(e.get_DateTimeUTC(), bias);
      r.m_Name = NewBstr(TEXT(e, Name));
    });
  }
  static void Clear(SClRedialEntry& r) { AdminCom::FreeListEntry(r); }
};

template <>
struct GenericCopy<SCl7RedialEntry, ST::CMRedialItemEntry> {
  static HRESULT Copy(SCl7RedialEntry& r, const ST::CMRedialItemEntry& e, int32_t bias) {
    return CopyGuarded(r, [&] {
      r.m_Id = static_cast<uint32_t>(e.get_Id());
      r.m_Number = NewBstr(TEXT(e, Number));
      r.m_Time = LocalTime(e.get_DateTimeUTC(), bias);
      r.m_Name = NewBstr(TEXT(e, Name));
    });
  }
  static void Clear(SCl7RedialEntry& r) { AdminCom::FreeListEntry(r); }
};

template <>
struct GenericCopy<SClExtEntry, ST::CMInternalNumberEntry> {
  static HRESULT Copy(SClExtEntry& r, const ST::CMInternalNumberEntry& e, int32_t) {
    return CopyGuarded(r, [&] { r.m_Number = NewBstr(e.get_Number()); });
  }
  static void Clear(SClExtEntry& r) { AdminCom::FreeListEntry(r); }
};

template <>
struct GenericCopy<SCl2ExtEntry, ST::CMInternalNumberEntry> {
  static HRESULT Copy(SCl2ExtEntry& r, const ST::CMInternalNumberEntry& e, int32_t) {
    return CopyGuarded(r, [&] {
      r.m_Number = NewBstr(e.get_Number());
      r.m_bHide = !e.get_IsHideNull() && e.get_Hide() ? 1 : 0;
    });
  }
  static void Clear(SCl2ExtEntry& r) { AdminCom::FreeListEntry(r); }
};

template <>
struct GenericCopy<SCl12NumberMappingEntry, ST::CMNumberMappingEntry> {
  static HRESULT Copy(SCl12NumberMappingEntry& r, const ST::CMNumberMappingEntry& e, int32_t) {
    return CopyGuarded(r, [&] {
      r.m_InternalNumber = NewBstr(TEXT(e, InternalNumber));
      r.m_PublicNumber = NewBstr(TEXT(e, PublicNumber));
    });
  }
  static void Clear(SCl12NumberMappingEntry& r) { AdminCom::FreeListEntry(r); }
};

}  // namespace CUE

namespace {

template <class Itf, class Source, class Collection>
using ListEnum = SComEnumOnWsCol<Itf, CUE::GenericCopy<typename Itf::RecordType, Source>, Collection>;

// An enumerator of interface Itf over a copy of the collection, the holder keeping the data alive.
template <class Itf, class Source, class Collection>
HRESULT MakeListEnum(const Collection& collection, int32_t bias, void** ppEnum) {
  Com::SComPtr<CUE::CGenericDataHolder<Collection>> holder = Com::MakeObject<CUE::CGenericDataHolder<Collection>>();
  if (!holder) return E_OUTOFMEMORY;
  holder->SetData(collection);
  Itf* out = nullptr;
  const HRESULT hr = ListEnum<Itf, Source, Collection>::CreateWsColEnumerator(&out, holder.Get(), collection, bias);
  *ppEnum = out;
  return hr;
}

int32_t UserBias(const ST::CMUserEntry& user) {
  CDS::SCDSManager* cache = CDS::GetCDSManager();
  if (!cache) throw SConfigStore::CMException(L"no configuration store");
  ST::CMTarvoServerFacade facade = cache->GetServerFacade();
  return user.GetUTCBias(facade);
}

}  // namespace

// ---- the call lists ---------------------------------------------------------------------------------

HRESULT SClUser::GetPhoneCBEnumerator(REFIID riid, void** ppEnum) {
  static const char* const kName = "SClUser::GetPhoneCBEnumerator";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    BindEntry(false);
    if (!ppEnum) Com::IssueError(E_POINTER);
    if (riid != IClEnumPhoneCB::Iid) Com::IssueError(E_INVALIDARG);
    const ST::CMUserPhoneCallbackRequestPrimaryCollection list = m_UserEntry.GetUserPhoneCallbackRequests();
    Com::CheckHr(MakeListEnum<IClEnumPhoneCB, ST::CMUserPhoneCallbackRequestEntry>(list, UserBias(m_UserEntry), ppEnum));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClUser::GetPhoneCallEnumerator(REFIID riid, void** ppEnum) {
  static const char* const kName = "SClUser::GetPhoneCallEnumerator";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    BindEntry(false);
    if (riid != IClEnumPhoneCall::Iid && riid != ICl7EnumPhoneCall::Iid) Com::IssueError(E_INVALIDARG);
    if (!ppEnum) Com::IssueError(E_POINTER);
    const ST::CMUserPhoneCallListPrimaryCollection list = m_UserEntry.GetUserPhoneCallList();
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() got " << list.get_Count() << " list entries");
    const int32_t bias = UserBias(m_UserEntry);
    Com::CheckHr(riid == IClEnumPhoneCall::Iid
                     ? MakeListEnum<IClEnumPhoneCall, ST::CMUserPhoneCallListEntry>(list, bias, ppEnum)
                     : MakeListEnum<ICl7EnumPhoneCall, ST::CMUserPhoneCallListEntry>(list, bias, ppEnum));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClUser::GetRedialListEnumerator(REFIID riid, void** ppEnum) {
  static const char* const kName = "SClUser::GetRedialListEnumerator";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    if (riid != IClEnumRedial::Iid && riid != ICl7EnumRedial::Iid) Com::IssueError(E_INVALIDARG);
    if (!ppEnum) Com::IssueError(E_POINTER);
    BindEntry(false);
    const ST::CMRedialItemEntryCollection list = m_UserEntry.GetRedialItems();
    const int32_t bias = UserBias(m_UserEntry);
    Com::CheckHr(riid == IClEnumRedial::Iid ? MakeListEnum<IClEnumRedial, ST::CMRedialItemEntry>(list, bias, ppEnum)
                                            : MakeListEnum<ICl7EnumRedial, ST::CMRedialItemEntry>(list, bias, ppEnum));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClUser::DeleteFromList(const char* name, const std::function<void(ST::CMUserEntry&)>& op) {
  return RunMethod(this, name, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    BindEntry(false);
    op(m_UserEntry);
    COMAPI_TRACE(Tools::TraceInfo3, this, name, "() S_OK");
    return S_OK;
  });
}

namespace {
ST::CMTarvoServerFacade Facade() {
  CDS::SCDSManager* cache = CDS::GetCDSManager();
  if (!cache) throw SConfigStore::CMException(L"no configuration store");
  return cache->GetServerFacade();
}
}  // namespace

HRESULT SClUser::DeletePhoneCBList() {
  return DeleteFromList("SClUser::DeletePhoneCBList", [](ST::CMUserEntry& u) { u.DeleteUserPhoneCallbackRequests(); });
}

HRESULT SClUser::DeletePhoneCallList() {
  return DeleteFromList("SClUser::DeletePhoneCallList", [](ST::CMUserEntry& u) {
    ST::CMTarvoServerFacade facade = Facade();
    u.DeleteUserPhoneCalls(facade);
  });
}

HRESULT SClUser::DeleteRedialList() {
  return DeleteFromList("SClUser::DeleteRedialList", [](ST::CMUserEntry& u) {
    ST::CMTarvoServerFacade facade = Facade();
    u.DeleteRedialItems(facade);
  });
}

HRESULT SClUser::DeleteCallbackRequest(uint32_t idxToDelete) { return DelPhoneCBListEntry(idxToDelete); }

HRESULT SClUser::DelPhoneCBListEntry(uint32_t key) {
  return DeleteFromList("SClUser::DelPhoneCBListEntry",
                        [key](ST::CMUserEntry& u) { u.DeleteUserPhoneCallbackRequest(static_cast<int>(key)); });
}

HRESULT SClUser::DelPhoneListEntry(uint32_t key) {
  return DeleteFromList("SClUser::DelPhoneListEntry",
                        [key](ST::CMUserEntry& u) { u.DeleteUserPhoneCall(static_cast<int>(key)); });
}

HRESULT SClUser::DeleteRedialListEntry(uint32_t key) {
  return DeleteFromList("SClUser::DeleteRedialListEntry",
                        [key](ST::CMUserEntry& u) { u.DeleteRedialItem(static_cast<int>(key)); });
}

HRESULT SClUser::SetPhoneCallbackState(uint32_t key, int32_t state) {
  return DeleteFromList("SClUser::SetPhoneCallbackState", [key, state](ST::CMUserEntry& u) {
    // A client only ever marks a request done.
    if (state != PhoneCallbackStateCallbackCompleted) Com::IssueError(E_INVALIDARG);
    u.SetUserPhoneCallbackRequestState(static_cast<int>(key), ST::CallbackCompleted);
  });
}

// ---- extensions and MSNs ----------------------------------------------------------------------------

namespace SClExtEnum {

// The collection object of a user's numbers: at the same time an enumerator of both element versions
// (each with its own position) and the object that counts them.
template <class Itf>
using NumberEnumPart =
    IEnumOnWsColImpl<Itf, CUE::GenericCopy<typename Itf::RecordType, ST::CMInternalNumberEntry>,
                     ST::CMInternalNumberEntryCollection>;

template <class Enum1, class Enum2, class Coll1, class Coll2>
class SClNumbers : public Com::SComObjectNoLock<Coll1, NumberEnumPart<Enum1>, NumberEnumPart<Enum2>, Coll2> {
public:
  explicit SClNumbers(const char* className) : m_ClassName(className) {
    COMAPI_TRACE(Tools::TraceInfo3, this, (m_ClassName + "::" + m_ClassName).c_str(), "()");
  }
  ~SClNumbers() override { COMAPI_TRACE(Tools::TraceInfo3, this, (m_ClassName + "::~" + m_ClassName).c_str(), "()"); }

  HRESULT NotImplemented1() override { return E_NOTIMPL; }
  HRESULT NotImplemented2() override { return E_NOTIMPL; }
  HRESULT Count(int32_t* count) override {
    *count = m_Numbers.get_Count();
    COMAPI_TRACE(Tools::TraceInfo3, this, (m_ClassName + "::Count").c_str(), "() S_OK");
    return S_OK;
  }
  HRESULT NotImplemented4() override { return E_NOTIMPL; }

  void Init(IUnknown* holder, const ST::CMUserEntry& user, const ST::CMInternalNumberEntryCollection& numbers) {
    this->NumberEnumPart<Enum1>::Init(holder, numbers, 0);
    this->NumberEnumPart<Enum2>::Init(holder, numbers, 0);
    m_User = user;
    m_Numbers = numbers;
  }

private:
  std::string m_ClassName;
  ST::CMUserEntry m_User;
  ST::CMInternalNumberEntryCollection m_Numbers;
};

}  // namespace SClExtEnum

namespace {

using SClExtensions = SClExtEnum::SClNumbers<IClEnumExt, ICl2EnumExt, IClExtensions, ICl2Extensions>;
using SClMSNs = SClExtEnum::SClNumbers<IClEnumMSN, ICl2EnumMSN, IClMSNs, ICl2MSNs>;

// The user's numbers, or for MSNs a new collection, which the server keeps empty.
ST::CMInternalNumberEntryCollection Numbers(const ST::CMUserEntry& user, bool msns) {
  return msns ? ST::CMInternalNumberEntryCollection(true) : user.get_InternalNumberEntryCollection();
}

template <class Object>
HRESULT MakeNumbersObject(const char* className, const ST::CMUserEntry& user,
                          const ST::CMInternalNumberEntryCollection& numbers, REFIID riid, void** out) {
  using Holder = CUE::CGenericDataHolder<ST::CMInternalNumberEntryCollection>;
  Com::SComPtr<Holder> holder = Com::MakeObject<Holder>();
  if (!holder) return E_OUTOFMEMORY;
  holder->SetData(numbers);
  *out = nullptr;
  Com::SComPtr<Object> object = Com::MakeObject<Object>(className);
  if (!object) return E_OUTOFMEMORY;
  object->Init(holder.Get(), user, numbers);
  return object->QueryInterface(riid, out);
}

}  // namespace

HRESULT SClUser::GetExtensionEnumerator(REFIID riid, void** ppEnum) {
  static const char* const kName = "SClUser::GetExtensionEnumerator";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    if (riid != IClEnumExt::Iid && riid != ICl2EnumExt::Iid) Com::IssueError(E_INVALIDARG);
    if (!ppEnum) Com::IssueError(E_POINTER);
    BindEntry(false);
    const ST::CMInternalNumberEntryCollection numbers = Numbers(m_UserEntry, false);
    Com::CheckHr(riid == IClEnumExt::Iid
                     ? MakeListEnum<IClEnumExt, ST::CMInternalNumberEntry>(numbers, 0, ppEnum)
                     : MakeListEnum<ICl2EnumExt, ST::CMInternalNumberEntry>(numbers, 0, ppEnum));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClUser::GetMSNEnumerator(REFIID riid, void** ppEnum) {
  static const char* const kName = "SClUser::GetMSNEnumerator";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    if (riid != IClEnumMSN::Iid && riid != ICl2EnumMSN::Iid) Com::IssueError(E_INVALIDARG);
    if (!ppEnum) Com::IssueError(E_POINTER);
    try {
      BindEntry(false);
    } catch (const SConfigStore::CMException& e) {
      // This method answers a store failure as a server fault.
      throw std::runtime_error(SConfigStore::ToUtf8(e.get_Message()));
    }
    const ST::CMInternalNumberEntryCollection none = Numbers(m_UserEntry, true);
    Com::CheckHr(riid == IClEnumMSN::Iid ? MakeListEnum<IClEnumMSN, ST::CMInternalNumberEntry>(none, 0, ppEnum)
                                         : MakeListEnum<ICl2EnumMSN, ST::CMInternalNumberEntry>(none, 0, ppEnum));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClUser::GetExtensions(REFIID riid, void** ppIClExt) {
  static const char* const kName = "SClUser::GetExtensions";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    BindEntry(true);
    if (riid != IClExtensions::Iid && riid != ICl2Extensions::Iid) Com::IssueError(E_INVALIDARG);
    if (!ppIClExt) Com::IssueError(E_POINTER);
    AdminCom::RequireAdmin();
    Com::CheckHr(MakeNumbersObject<SClExtensions>("SClExtensions", m_UserEntry, Numbers(m_UserEntry, false), riid,
                                                  ppIClExt));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClUser::GetMSNs(REFIID riid, void** ppIClMSNs) {
  static const char* const kName = "SClUser::GetMSNs";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    BindEntry(true);
    if (riid != IClMSNs::Iid && riid != ICl2MSNs::Iid) Com::IssueError(E_INVALIDARG);
    if (!ppIClMSNs) Com::IssueError(E_POINTER);
    AdminCom::RequireAdmin();
    Com::CheckHr(MakeNumbersObject<SClMSNs>("SClMSNs", m_UserEntry, Numbers(m_UserEntry, true), riid, ppIClMSNs));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

// ---- group membership and number mappings ----------------------------------------------------------

HRESULT SClUser::GetGroupMembership(uint32_t celt, uint32_t* grpIds, uint32_t* pceltFetched, uint32_t* pceltNeeded) {
  static const char* const kName = "SClUser::GetGroupMembership";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    BindEntry(true);
    const SConfigStore::SGroups::CMGroupMemberPrimaryCollection groups = m_UserEntry.get_MembershipEntryCollection();
    const uint32_t count = static_cast<uint32_t>(groups.get_Count());
    HRESULT result = S_OK;
    if (count > celt) {
      *pceltNeeded = count;
      result = S_FALSE;
    } else {
      for (uint32_t i = 0; i < count; ++i) grpIds[i] = static_cast<uint32_t>(groups.get_Item(static_cast<int>(i)).get_GroupID());
      *pceltFetched = count;
    }
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return result;
  });
}

HRESULT SClUser::GetNumberMappingEnum(void** ppEnum) {
  static const char* const kName = "SClUser::GetNumberMappingEnum";
  return RunMethod(this, kName, SMethodOptions{true, &m_Lock}, [&]() -> HRESULT {
    if (!ppEnum) Com::IssueError(E_POINTER);
    // Not bound: the mappings of the id this object stands for (0 for a user not yet added).
    const ST::CMNumberMappingPrimaryCollection mappings = Facade().GetUserNumberMappings(static_cast<int>(m_DbUserId));
    Com::CheckHr(MakeListEnum<ICl12NumberMappingEnumerator, ST::CMNumberMappingEntry>(mappings, 0, ppEnum));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}
