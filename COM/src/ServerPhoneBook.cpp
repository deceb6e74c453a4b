/*
 * Turns stored phone book rows into COM records and serves two books: the editable one shared by
 * all users and the PBX-wide list. Create runs the query and hands the enumeration to a new
 * object, whose Delete, Add and Count work on it, while Modify reads its row afresh. For the PBX
 * list, ReadPBXPhoneBook gathers the rows and blanks the states the caller may not see, and
 * CreateEnumerator wraps such a collection. Copy allocates the strings of a record and Clear frees
 * them. The checks count on Com::IssueError not returning, as the code after them uses what they
 * tested.
 */
#include "COM/ServerPhoneBook.h"

#include <set>

#include "com/AccessCheck.h"
#include "com/Sid.h"
#include "config/CDSManager.h"
#include "velklib/Utf8.h"

using AdminCom::RunMethod;
using AdminCom::SMethodOptions;
using SConfigStore::SEditablePhoneBook::CMEditablePhonebookEnum;
using SConfigStore::STarvoServer::CMEditablePhonebookEntry;
using SConfigStore::STarvoServer::CMPBXPhoneBookListCollection;
using SConfigStore::STarvoServer::CMPBXPhoneBookListEntry;

namespace CUE {

namespace {

// A stored text as a new BSTR (empty for an unset one).
BSTR NewText(const std::wstring& text) { return SysAllocString(text.c_str()); }

}  // namespace

HRESULT GenericCopy<SClEditablePhoneBookEntry, CMEditablePhonebookEntry>::Copy(SClEditablePhoneBookEntry& record,
                                                                              const CMEditablePhonebookEntry& entry,
                                                                              int32_t) {
  // The index is the stored ID of the row, the same number Delete and Modify take.
  record.m_Idx = static_cast<uint32_t>(entry.get_PhoneBookID());
  // An unset column becomes an empty string, never null, so a null text after these lines can only
  // mean that the allocation failed.
  record.m_Name = NewText(entry.get_IsNameNull() ? std::wstring() : entry.get_Name());
  record.m_Number = NewText(entry.get_IsNumberNull() ? std::wstring() : entry.get_Number());
  record.m_Description = NewText(entry.get_IsDescriptionNull() ? std::wstring() : entry.get_Description());
  if (!record.m_Name || !record.m_Number || !record.m_Description) {
    // The caller gets a complete record or none: if only the number failed, the name and
    // description already made are freed here. SysFreeString accepts the null ones.
    Clear(record);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void GenericCopy<SClEditablePhoneBookEntry, CMEditablePhonebookEntry>::Clear(SClEditablePhoneBookEntry& record) {
  SysFreeString(record.m_Name);
  SysFreeString(record.m_Number);
  SysFreeString(record.m_Description);
  // With the pointers reset, a second Clear of the same record does nothing.
  record.m_Name = record.m_Number = record.m_Description = nullptr;
}

HRESULT GenericCopy<SCl12PBXPhoneBookEntry, CMPBXPhoneBookListEntry>::Copy(SCl12PBXPhoneBookEntry& record,
                                                                          const CMPBXPhoneBookListEntry& entry,
                                                                          int32_t) {
  // Rows without an editable entry get index 0, a value SClEditablePhoneBook::Modify refuses.
  record.m_Idx = entry.get_IsEditableEntryIDNull() ? 0u : static_cast<uint32_t>(entry.get_EditableEntryID());
  record.m_Name = NewText(entry.get_IsNameNull() ? std::wstring() : entry.get_Name());
  record.m_Number = NewText(entry.get_IsNumberNull() ? std::wstring() : entry.get_Number());
  record.m_Description = NewText(entry.get_IsDescriptionNull() ? std::wstring() : entry.get_Description());
  // The && binds before the ?:, so an unset flag gives 0 just like one that is set to false.
  record.m_bEditable = !entry.get_IsEditableNull() && entry.get_Editable() ? 1 : 0;
  record.m_bHide = !entry.get_IsHideNull() && entry.get_Hide() ? 1 : 0;
  // ReadPBXPhoneBook unsets the state where the caller may not see it, so a hidden state and one
  // never set both arrive as unknown.
  record.m_Status = entry.get_IsUserStatusNull() ? SClPBEStatusUnknown
                                                 : static_cast<SClPhoneBookEntryStatus>(entry.get_UserStatus());
  if (!record.m_Name || !record.m_Number || !record.m_Description) {
    Clear(record);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void GenericCopy<SCl12PBXPhoneBookEntry, CMPBXPhoneBookListEntry>::Clear(SCl12PBXPhoneBookEntry& record) {
  SysFreeString(record.m_Name);
  SysFreeString(record.m_Number);
  SysFreeString(record.m_Description);
  record.m_Name = record.m_Number = record.m_Description = nullptr;
}

}  // namespace CUE

namespace SClEditablePhoneBookEnum {

namespace {

// Limits are counted by SysStringLen, without the terminator: a name of 50 passes and one of 51 is
// refused.
constexpr size_t kMaxText = 50;          // name and number
constexpr size_t kMaxDescription = 256;

// The checks an entry passes before it is stored: null name or number E_POINTER; empty or too long
// texts E_INVALIDARG (a null description counts as empty).
void CheckEntry(const SClEditablePhoneBookEntry* entry) {
  // This test has to come first: SysStringLen gives 0 for a null text, which would then be
  // reported as E_INVALIDARG instead of E_POINTER.
  if (!entry || !entry->m_Name || !entry->m_Number) Com::IssueError(E_POINTER);
  const size_t name = SysStringLen(entry->m_Name), number = SysStringLen(entry->m_Number);
  const size_t description = entry->m_Description ? SysStringLen(entry->m_Description) : 0;
  if (name == 0 || number == 0 || name > kMaxText || number > kMaxText || description > kMaxDescription)
    Com::IssueError(E_INVALIDARG);
}

std::wstring Text(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// Throws when there is no store, so callers can use the reference without a test. Create has no
// handler of its own, so there the exception goes on to its caller.
CDS::SCDSManager& Cache() {
  CDS::SCDSManager* cache = CDS::GetCDSManager();
  if (!cache) throw SConfigStore::CMException(L"no configuration store");
  return *cache;
}

}  // namespace

SClEditablePhoneBook::SClEditablePhoneBook() {
  COMAPI_TRACE(Tools::TraceInfo3, this, "SClEditablePhoneBook::SClEditablePhoneBook", "()");
}

SClEditablePhoneBook::~SClEditablePhoneBook() {
  // The base enumerator gives the enumeration back to its pool.
  COMAPI_TRACE(Tools::TraceInfo3, this, "SClEditablePhoneBook::~SClEditablePhoneBook", "()");
}

HRESULT SClEditablePhoneBook::Delete(uint32_t idx) {
  static const char* const kName = "SClEditablePhoneBook::Delete";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    // The editable phone book is shared by every user: only administrators change it.
    if (!IsAdmin(true)) Com::IssueError(E_ACCESSDENIED);
    m_Enum.DeleteEditablePhoneBookEntry(static_cast<int>(idx));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClEditablePhoneBook::Add(SClEditablePhoneBookEntry* entry) {
  static const char* const kName = "SClEditablePhoneBook::Add";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    // Access is checked before the entry, so a caller without the right gets E_ACCESSDENIED even
    // for a null or malformed one.
    if (!IsAdmin(true)) Com::IssueError(E_ACCESSDENIED);
    CheckEntry(entry);
    CMEditablePhonebookEntry stored = CMEditablePhonebookEntry::New();
    const std::wstring number = Text(entry->m_Number);
    stored.set_Name(Text(entry->m_Name));
    stored.set_Number(number);
    stored.set_Description(Text(entry->m_Description));
    // The search form is derived from the number and stored beside it, while the number itself is
    // kept as written.
    stored.set_SearchNumber(SClPhoneBookEnum::SClPhoneBook::SearchNumber(number));
    stored.set_Hide(false);
    // The new ID goes back through the caller's own record; an index the caller put there is
    // ignored.
    entry->m_Idx = static_cast<uint32_t>(m_Enum.AddEditablePhoneBookEntry(stored));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClEditablePhoneBook::Modify(SClEditablePhoneBookEntry* entry) {
  static const char* const kName = "SClEditablePhoneBook::Add";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    if (!IsAdmin(true)) Com::IssueError(E_ACCESSDENIED);
    CheckEntry(entry);
    if (entry->m_Idx == 0) Com::IssueError(E_INVALIDARG);
    // The row is fetched through a separate enumeration, so filtering for one ID does not disturb
    // the one this object enumerates.
    CMEditablePhonebookEnum fresh = Cache().GetLibManager().GetEditablePhonebookEnum();
    // The destructor gives the enumeration back on every way out, including the checks below that
    // leave early. Destructors are noexcept by default, so an exception escaping from this one
    // would end the process; that is why the store's exception is caught here.
    struct SGiveBack {
      CMEditablePhonebookEnum& e;
      ~SGiveBack() {
        try {
          e.FreeForReuse();
        } catch (const SConfigStore::CMException&) {
          // A closed store keeps nothing to give back.
        }
      }
    } giveBack{fresh};
    fresh.ExecuteFilter(static_cast<int>(entry->m_Idx));
    // An ID that matches no row gives a count of 0 and so E_INVALIDARG; get_Item(0) is valid only
    // after this test.
    if (fresh.Count() != 1) Com::IssueError(E_INVALIDARG);
    CMEditablePhonebookEntry stored = fresh.get_PrimaryCollection().get_Item(0);
    const std::wstring number = Text(entry->m_Number);
    stored.set_Name(Text(entry->m_Name));
    stored.set_Number(number);
    // A changed entry searches by its number as written.
    stored.set_SearchNumber(number);
    stored.set_Description(Text(entry->m_Description));
    // The setters fill in the row and Update writes it. The hide flag is not touched, so it keeps
    // its stored value.
    stored.Update(true);
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClEditablePhoneBook::Count(uint32_t* count) {
  static const char* const kName = "SClEditablePhoneBook::Count";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    if (!count) Com::IssueError(E_POINTER);
    *count = static_cast<uint32_t>(m_Enum.Count());
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClEditablePhoneBook::Create(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CMEditablePhonebookEnum book = Cache().GetLibManager().GetEditablePhonebookEnum();
  // Runs without an ID, in contrast to Modify, which filters for a single row.
  book.ExecuteFilter();
  Com::SComPtr<SClEditablePhoneBook> object = Com::MakeObject<SClEditablePhoneBook>();
  if (!object) {
    // Until Init has taken the enumeration over, nobody else gives it back, so this early return
    // must do it.
    book.FreeForReuse();
    return E_OUTOFMEMORY;
  }
  object->Init(nullptr, book);
  // QueryInterface takes the caller's reference, and the local pointer drops its own on return. If
  // `iid` is not supported, the object goes away with that pointer.
  return object->QueryInterface(iid, out);
}

}  // namespace SClEditablePhoneBookEnum

namespace SClPBXPhoneBookEnum {

SClEnumPBXPhoneBook::SClEnumPBXPhoneBook() {
  COMAPI_TRACE(Tools::TraceInfo3, this, "SClPBXPhoneBookEnum::SClPBXPhoneBookEnum", "()");
}

namespace {

// The numbers whose users' state the calling client may see: its own users' and those of the users
// that send their status to them (the signal relations, as status indications follow them).
std::set<std::wstring> NumbersSeenByCaller(CDS::SCDSManager& cache) {
  std::set<std::wstring> numbers;
  const Com::SCallContext* call = Com::SCallContext::Current();
  // Without a call context or a known account the set stays empty, and ReadPBXPhoneBook then hides
  // every state from a caller who is no administrator.
  if (!call || !call->GetCaller().hasAccount) return numbers;
  // Users are stored by account SID, so the caller's Unix uid is first turned into its SID text.
  const std::wstring sid = Tools::Utf8ToWide(Com::SSid::UnixUser(call->GetCaller().uid).ToString());
  auto add = [&](int userId) {
    // The collection can be null, which the loop condition tests before it asks for the count.
    const auto owned = cache.GetUsrID(userId, false).get_InternalNumberEntryCollection();
    for (int i = 0; !owned.IsNull() && i < owned.get_Count(); ++i) numbers.insert(owned.get_Item(i).get_Number());
  };
  SConfigStore::STarvoServer::CMTarvoServerFacade facade = cache.GetServerFacade();
  // An account can belong to several users, and each adds its own numbers. The relation runs one
  // way and one step: if A sends to B, B sees A but A does not see B, and those who send to A are
  // not added for B.
  for (int self : cache.GetUserIDsByNTAccount(sid)) {
    add(self);
    for (int sender : cache.GetUsrID(self, false).GetSignalSenders(facade, 1)) add(sender);
  }
  return numbers;
}

}  // namespace

CMPBXPhoneBookListCollection ReadPBXPhoneBook() {
  CDS::SCDSManager* cache = CDS::GetCDSManager();
  if (!cache) throw SConfigStore::CMException(L"no configuration store");
  SConfigStore::SUserPhoneBook::CMUserPhoneBookEnum users = cache->GetLibManager().GetUserPhoneBookEnum();
  CMPBXPhoneBookListCollection book = users.GetPBXPhoneBook(L"%", false, true);
  // The enumeration goes back before the rows are used, so `book` must not depend on it.
  users.FreeForReuse();
  // Who is logged on is shown to administrators, and to others where a signal relation lets them see it.
  if (!SAccessCheck::IsAdmin(false)) {
    const std::set<std::wstring> seen = NumbersSeenByCaller(*cache);
    for (int i = 0; i < book.get_Count(); ++i) {
      // `entry` is a local, so blanking its state works only because get_Item gives a handle to
      // the row in `book` and not a separate copy.
      CMPBXPhoneBookListEntry entry = book.get_Item(i);
      // Numbers are compared as exact text. A row without a number is looked up as an empty
      // string, so its state is normally hidden.
      if (!entry.get_IsUserStatusNull() && !seen.count(entry.get_IsNumberNull() ? std::wstring() : entry.get_Number()))
        entry.set_UserStatusNull();
    }
  }
  return book;
}

HRESULT CreateEnumerator(REFIID iid, const CMPBXPhoneBookListCollection& book, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IClEnumPBXPhoneBook::Iid) {
    // The plain enumerator keeps a copy of its own.
    CMPBXPhoneBookListCollection copy(true);
    // Rows are added one by one to a new collection, so later additions to or removals from `book`
    // do not change what this enumerator walks through.
    for (int i = 0; i < book.get_Count(); ++i) copy.Add(book.get_Item(i));
    IClEnumPBXPhoneBook* enumerator = nullptr;
    const HRESULT hr =
        SComEnumOnWsCol<IClEnumPBXPhoneBook, SPBXBookCopy, CMPBXPhoneBookListCollection>::CreateWsColEnumerator(
            &enumerator, nullptr, copy, 0);
    *out = enumerator;
    return hr;
  }
  Com::SComPtr<SClEnumPBXPhoneBook> object = Com::MakeObject<SClEnumPBXPhoneBook>();
  if (!object) return E_OUTOFMEMORY;
  // Any other interface is served by this object, which is given `book` itself; whether it
  // supports `iid` is decided by the QueryInterface below.
  object->Init(nullptr, book, 0);
  return object->QueryInterface(iid, out);
}

}  // namespace SClPBXPhoneBookEnum
