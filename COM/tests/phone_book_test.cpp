// A user's own phone book through the user object: search by name part and number prefix, paging
// through one search, add, delete, the limits of a new entry, and the book written whole.
#include <map>
#include <set>

#include "COM/ClPhoneBook.h"
#include "COM/PBXTables.h"
#include "UserStoreFixture.h"
#include "com/remote/Marshal.h"

namespace {

using namespace AdminTest;

struct SEntries {
  std::vector<SClPhoneBookEntry> items;
  explicit SEntries(size_t n) : items(n) {}
  ~SEntries() {
    for (auto& e : items) SClPhoneBookEnum::SPhoneBookCopy::Clear(e);
  }
  std::wstring Names(uint32_t n) {
    std::wstring out;
    for (uint32_t i = 0; i < n && i < items.size(); ++i)
      out += (out.empty() ? L"" : L",") + std::wstring(items[i].m_Name ? items[i].m_Name : L"<null>");
    return out;
  }
};

class PhoneBook : public UserStoreFixture {
protected:
  Com::SComPtr<IClPhoneBook> Book(uint32_t userId) {
    Com::SComPtr<IClPhoneBook> book;
    EXPECT_EQ(User(userId)->GetPhoneBook(IClPhoneBook::Iid, book.PutVoid()), S_OK);
    return book;
  }
  static HRESULT AddEntry(IClPhoneBook* book, const wchar_t* name, const wchar_t* number) {
    SClPhoneBookEntry e;
    e.m_Name = name ? SysAllocString(name) : nullptr;
    e.m_Number = number ? SysAllocString(number) : nullptr;
    const HRESULT hr = book->Add(&e);
    SClPhoneBookEnum::SPhoneBookCopy::Clear(e);
    return hr;
  }
};

TEST_F(PhoneBook, AddSearchPageDeleteAndCommit) {
  Com::SComPtr<IClPhoneBook> book = Book(1);
  ASSERT_TRUE(book);
  for (auto [name, number] : {std::pair{L"Anna Miller", L"0891111"}, {L"Tom Miller", L"0892222"},
                              std::pair{L"Millie", L"0301234"}, {L"50% off", L"0_5"}})
    EXPECT_EQ(AddEntry(book.Get(), name, number), S_OK);
  uint32_t count = 0;
  EXPECT_EQ(book->Count(&count), S_OK);
  EXPECT_EQ(count, 4u);
  EXPECT_TRUE(Stored(1).GetPhoneBook(L"").get_Count() == 0) << "the store sees them only after the commit";

  SEntries got(2);
  uint32_t found = 99;
  // Before any search a paging call finds nothing.
  EXPECT_EQ(book->Find(nullptr, 2, got.items.data(), &found), S_FALSE);
  EXPECT_EQ(found, 0u);
  // Three names contain "mill" in any letter case: two, then the third, then none.
  EXPECT_EQ(book->Find(L"mill", 2, got.items.data(), &found), S_OK);
  EXPECT_EQ(found, 2u);
  SEntries rest(2);
  EXPECT_EQ(book->Find(nullptr, 2, rest.items.data(), &found), S_FALSE);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(got.Names(2) + L"," + rest.Names(1), L"Anna Miller,Tom Miller,Millie");
  SEntries none(2);
  EXPECT_EQ(book->Find(nullptr, 2, none.items.data(), &found), S_FALSE);
  EXPECT_EQ(found, 0u);
  // Numbers match by prefix; wildcard characters stand for themselves.
  struct Case {
    const wchar_t* text;
    std::wstring names;
  } cases[] = {{L"089", L"Anna Miller,Tom Miller"}, {L"2222", L""}, {L"%", L"50% off"}, {L"0_", L"50% off"},
               {L"_", L""}, {L"*", L""}};
  for (const Case& c : cases) {
    SEntries page(4);
    book->Find(c.text, 4, page.items.data(), &found);
    EXPECT_EQ(page.Names(found), c.names) << std::wstring(c.text);
  }
  ASSERT_EQ(book->CommitChanges(), S_OK);
  // The stored book as "name=number" in name order, and the store ids by name.
  auto seen = [this](std::map<std::wstring, int>* ids = nullptr) {
    std::set<std::wstring> lines;
    SConfigStore::STarvoServer::CMPhoneBookEntryCollection stored = Stored(1).GetPhoneBook(L"");
    for (int i = 0; i < stored.get_Count(); ++i) {
      const auto e = stored.get_Item(i);
      lines.insert(e.get_Name() + L"=" + e.get_Number() + L"/" + e.get_SearchNumber());
      if (ids) (*ids)[e.get_Name()] = e.get_PhoneBookID();
    }
    std::wstring out;
    for (const std::wstring& line : lines) out += line + L";";
    return out;
  };
  std::map<std::wstring, int> ids;
  // Numbers that cleaning leaves alone are their own search numbers.
  EXPECT_EQ(seen(&ids), L"50% off=0_5/0_5;Anna Miller=0891111/0891111;Millie=0301234/0301234;Tom Miller=0892222/0892222;");

  // Edit (delete one, add its successor) and delete, on a new object, seen in the store.
  Com::SComPtr<IClPhoneBook> again = Book(1);
  EXPECT_EQ(again->Delete(static_cast<uint32_t>(ids[L"Anna Miller"])), S_OK);
  EXPECT_EQ(again->Delete(static_cast<uint32_t>(ids[L"50% off"])), S_OK);
  EXPECT_EQ(AddEntry(again.Get(), L"Anna Miller", L"0893333"), S_OK);
  EXPECT_EQ(again->Delete(999999), E_FAIL) << "an id the book does not hold";
  ASSERT_EQ(again->CommitChanges(), S_OK);
  EXPECT_EQ(seen(), L"Anna Miller=0893333/0893333;Millie=0301234/0301234;Tom Miller=0892222/0892222;");
  EXPECT_EQ(Stored(2).GetPhoneBook(L"").get_Count(), 0) << "another user's book is untouched";
}

TEST_F(PhoneBook, NewEntriesAreCheckedAndTheObjectIsOnlyGivenForItsInterfaces) {
  Com::SComPtr<IClPhoneBook> book = Book(1);
  const std::wstring fifty(50, L'n'), fiftyOne(51, L'n');
  EXPECT_EQ(AddEntry(book.Get(), fifty.c_str(), L"1"), S_OK);
  EXPECT_EQ(AddEntry(book.Get(), fiftyOne.c_str(), L"1"), E_INVALIDARG);
  EXPECT_EQ(AddEntry(book.Get(), L"x", L""), E_INVALIDARG);
  EXPECT_EQ(AddEntry(book.Get(), nullptr, L"1"), E_POINTER);
  EXPECT_EQ(book->Add(nullptr), E_POINTER);
  uint32_t count = 0;
  EXPECT_EQ(book->Count(&count), S_OK);
  EXPECT_EQ(count, 1u);

  void* untouched = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(User(1)->GetPhoneBook(IClUser::Iid, &untouched), E_INVALIDARG);
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1));
  Com::SComPtr<IClPhoneBookEnum> e;
  ASSERT_EQ(User(1)->GetPhoneBook(IClPhoneBookEnum::Iid, e.PutVoid()), S_OK);
  SClPhoneBookEntry one;
  uint32_t fetched = 9;
  EXPECT_EQ(e->Next(1, &one, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  Com::SComPtr<IClPhoneBook> none;
  EXPECT_EQ(User(999)->GetPhoneBook(IClPhoneBook::Iid, none.PutVoid()), E_FAIL);
}

// The book's tables as the wire calls them: a search paged with a null text, entries as records in
// arrays exactly as long as the counts say, the enumerator's pages, and sizes the wire refuses.
TEST_F(PhoneBook, TheWireStubsCarryEntriesAsArraysOfRecords) {
  using Com::Remote::Json;
  AdminCom::RegisterPhoneBookTables();
  Com::SComPtr<IClPhoneBook> book = Book(1);
  const Com::Remote::SInterfaceTable* table = Com::Remote::FindInterfaceTable(IClPhoneBook::Iid);
  const Com::Remote::SInterfaceTable* enumTable = Com::Remote::FindInterfaceTable(IClPhoneBookEnum::Iid);
  ASSERT_TRUE(table && enumTable);
  auto call = [](const Com::Remote::SInterfaceTable* t, IUnknown* object, const char* method, Json args, Json& out) {
    uint32_t slot = 0;
    const Com::Remote::SMethodInfo* info = t->Find(method, &slot);
    std::string error;
    EXPECT_TRUE(info && Com::Remote::CheckInArgs(*info, args, error)) << method << ": " << error;
    if (!info) return E_FAIL;
    Com::Remote::SCallFrame frame(*info, args, nullptr);
    const HRESULT hr = t->stub(object, slot, frame);
    out = frame.Out();
    EXPECT_TRUE(Com::Remote::CheckOutArgs(*info, out, error, args)) << method << ": " << error;
    return hr;
  };
  Json out;
  for (const char* name : {"Ann", "Anton", "Bert"})
    EXPECT_EQ(call(table, book.Get(), "Add",
                   Json::array({{{"m_Idx", 0}, {"m_Name", name}, {"m_Number", "0301"}, {"m_Status", 0}}}), out), S_OK);
  EXPECT_EQ(call(table, book.Get(), "Find", Json::array({"an", 1}), out), S_OK);
  EXPECT_EQ(out["pceltFound"], 1);
  EXPECT_EQ(out["rgelt"][0]["m_Name"], "Ann");
  EXPECT_EQ(call(table, book.Get(), "Find", Json::array({nullptr, 5}), out), S_FALSE);
  EXPECT_EQ(out["rgelt"].size(), 1u);
  EXPECT_EQ(out["rgelt"][0]["m_Name"], "Anton");
  EXPECT_EQ(call(table, book.Get(), "Find", Json::array({"", 0}), out), S_OK);
  EXPECT_EQ(out["rgelt"], Json::array());
  EXPECT_EQ(call(table, book.Get(), "Count", Json::array(), out), S_OK);
  EXPECT_EQ(out["pNumItems"], 3);
  ASSERT_EQ(call(table, book.Get(), "CommitChanges", Json::array(), out), S_OK);

  Com::SComPtr<IClPhoneBookEnum> walker;
  ASSERT_EQ(User(1)->GetPhoneBook(IClPhoneBookEnum::Iid, walker.PutVoid()), S_OK);
  EXPECT_EQ(call(enumTable, walker.Get(), "Next", Json::array({2}), out), S_OK);
  EXPECT_EQ(out["pceltFetched"], 2);
  EXPECT_NE(out["rgelt"][0]["m_Idx"], 0);
  EXPECT_EQ(call(enumTable, walker.Get(), "Next", Json::array({2}), out), S_FALSE);
  EXPECT_EQ(out["rgelt"].size(), 1u);
  EXPECT_EQ(call(enumTable, walker.Get(), "Reset", Json::array(), out), S_OK);
  EXPECT_EQ(call(enumTable, walker.Get(), "Skip", Json::array({3}), out), S_OK);
  EXPECT_EQ(call(enumTable, walker.Get(), "Next", Json::array({0}), out), S_OK);
  EXPECT_EQ(out["rgelt"], Json::array());

  // A count beyond what the wire carries is refused before the call; a direct caller of the stub as well.
  uint32_t slot = 0;
  const Com::Remote::SMethodInfo* next = enumTable->Find("Next", &slot);
  std::string error;
  EXPECT_FALSE(Com::Remote::CheckInArgs(*next, Json::array({Com::Remote::MaxArrayLength + 1}), error));
  const Json huge = Json::array({Com::Remote::MaxArrayLength + 1});
  Com::Remote::SCallFrame frame(*next, huge, nullptr);
  EXPECT_EQ(enumTable->stub(walker.Get(), slot, frame), E_INVALIDARG);
}

}  // namespace
