#include "COM/ClPhoneBook.h"

#include "VkTCL/Gatekeeper.h"
#include "seam/Services.h"
#include "velklib/Utf8.h"

using AdminCom::RunMethod;
using AdminCom::SMethodOptions;
using SConfigStore::STarvoServer::CMPhoneBookEntry;
using SConfigStore::STarvoServer::CMPhoneBookEntryCollection;

namespace CUE {

HRESULT GenericCopy<SClPhoneBookEntry, CMPhoneBookEntry>::Copy(SClPhoneBookEntry& record, const CMPhoneBookEntry& entry,
                                                               int32_t) {
  const std::wstring name = entry.get_IsNameNull() ? std::wstring() : entry.get_Name();
  const std::wstring number = entry.get_IsNumberNull() ? std::wstring() : entry.get_Number();
  record.m_Idx = static_cast<uint32_t>(entry.get_PhoneBookID());
  record.m_Name = SysAllocString(name.c_str());
  record.m_Number = SysAllocString(number.c_str());
  if (!record.m_Name || !record.m_Number) {
    Clear(record);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void GenericCopy<SClPhoneBookEntry, CMPhoneBookEntry>::Clear(SClPhoneBookEntry& record) {
  SysFreeString(record.m_Name);
  SysFreeString(record.m_Number);
  record.m_Name = record.m_Number = nullptr;
}

}  // namespace CUE

namespace SClPhoneBookEnum {

namespace {

// Name and number of a new entry: at most 50 characters, not empty.
constexpr size_t kMaxText = 50;

CMPhoneBookEntryCollection CopyOf(const CMPhoneBookEntryCollection& book) {
  CMPhoneBookEntryCollection copy(true);
  for (int i = 0; i < book.get_Count(); ++i) copy.Add(book.get_Item(i));
  return copy;
}

}  // namespace

SClPhoneBook::SClPhoneBook() : m_WorkBook(true), m_SearchResult(true) {
  COMAPI_TRACE(Tools::TraceInfo3, this, "SClPhoneBook::SClPhoneBook", "()");
}

SClPhoneBook::~SClPhoneBook() {
  try {
    if (!m_UserEnum.IsNull()) m_UserEnum.FreeForReuse();
  } catch (const SConfigStore::CMException&) {
    // A closed store has nothing to take back.
  }
  COMAPI_TRACE(Tools::TraceInfo3, this, "SClPhoneBook::~SClPhoneBook", "()");
}

void SClPhoneBook::Bind(const SConfigStore::SUsers::CMUserEnum& userEnum, const SConfigStore::SUsers::CMUserEntry& userEntry,
                        const CMPhoneBookEntryCollection& book) {
  m_UserEnum = userEnum;
  m_UserEntry = userEntry;
  m_WorkBook = CopyOf(book);
}

std::wstring SClPhoneBook::SearchNumber(const std::wstring& number) {
  std::wstring cleaned = number;
  if (VkTCL::SGatekeeper* gatekeeper = PBXCtl::PBXServices().gatekeeper) gatekeeper->CleanAddressStr(cleaned);
  if (cleaned != number && !cleaned.empty() && cleaned[0] != L'+') cleaned.insert(0, 1, L'+');
  return cleaned;
}

HRESULT SClPhoneBook::Find(const wchar_t* szSearchFor, uint32_t celt, SClPhoneBookEntry* rgelt, uint32_t* pceltFound) {
  static const char* const kName = "SClPhoneBook::Find";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    if ((celt > 0 && !rgelt) || !pceltFound) Com::IssueError(E_POINTER);
    if (szSearchFor) {
      m_SearchResult.ClearLocalCollection();
      m_LastSearch = szSearchFor;
      m_SearchResult.FilterCopyFrom(CopyOf(m_WorkBook), m_LastSearch);
      m_SearchCursor = 0;
    }
    uint32_t found = 0;
    while (m_SearchCursor < m_SearchResult.get_Count() && found < celt) {
      const HRESULT hr = SPhoneBookCopy::Copy(rgelt[found], m_SearchResult.get_Item(m_SearchCursor), 0);
      if (FAILED(hr)) {
        for (uint32_t i = 0; i < found; ++i) SPhoneBookCopy::Clear(rgelt[i]);
        Com::IssueError(hr);
      }
      ++found;
      ++m_SearchCursor;
    }
    *pceltFound = found;
    const HRESULT result = found == celt ? S_OK : S_FALSE;
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() found " << found << " items, result " << ErrorText(result));
    return result;
  });
}

HRESULT SClPhoneBook::Delete(uint32_t idx) {
  static const char* const kName = "SClPhoneBook::Delete";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    m_WorkBook.Remove(m_WorkBook.GetObjectByPrimaryKey(static_cast<int>(idx)));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClPhoneBook::Add(SClPhoneBookEntry* pNewEntry) {
  static const char* const kName = "SClPhoneBook::Add";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    if (!pNewEntry || !pNewEntry->m_Name || !pNewEntry->m_Number) Com::IssueError(E_POINTER);
    const std::wstring name(pNewEntry->m_Name), number(pNewEntry->m_Number);
    if (name.empty() || number.empty() || name.size() > kMaxText || number.size() > kMaxText)
      Com::IssueError(E_INVALIDARG);
    CMPhoneBookEntry entry = CMPhoneBookEntry::New();
    entry.set_Name(name);
    entry.set_Number(number);
    entry.set_SearchNumber(SearchNumber(number));
    entry.set_Hide(false);
    m_WorkBook.Add(entry);
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClPhoneBook::Count(uint32_t* pNumItems) {
  static const char* const kName = "SClPhoneBook::Count";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    if (!pNumItems) Com::IssueError(E_POINTER);
    *pNumItems = static_cast<uint32_t>(m_WorkBook.get_Count());
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() S_OK");
    return S_OK;
  });
}

HRESULT SClPhoneBook::CommitChanges() {
  static const char* const kName = "SClPhoneBook::CommitChanges()";
  return RunMethod(this, kName, SMethodOptions{}, [&]() -> HRESULT {
    for (int i = 0; i < m_WorkBook.get_Count(); ++i) {
      const CMPhoneBookEntry entry = m_WorkBook.get_Item(i);
      COMAPI_TRACE(Tools::TraceInfo, this, kName,
                   "() PB: " << Tools::WideToUtf8(entry.get_Name()) << ", " << Tools::WideToUtf8(entry.get_Number()));
    }
    m_UserEntry.SetPhoneBook(CopyOf(m_WorkBook));
    COMAPI_TRACE(Tools::TraceInfo3, this, kName, "() " << ErrorText(S_OK));
    return S_OK;
  });
}

}  // namespace SClPhoneBookEnum
