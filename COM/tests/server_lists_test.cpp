// The server object's lists over the demo store: the server's editable phone book and its phone book
// of users, the users, the recording codecs, the installed files' versions, the least-cost-routing
// rates over the fake rate library, and the desk phones' firmware settings with who may read them.
#include <sqlite3.h>

#include <optional>

#include "COM/ClPBX.h"
#include "COM/Firmware.h"
#include "COM/LcrRates.h"
#include "COM/PBXEnumerations.h"
#include "COM/PBXTables.h"
#include "COM/ServerPhoneBook.h"
#include "LcrFakeFolder.h"
#include "UserStoreFixture.h"
#include "com/ClassTable.h"
#include "lcr/LcrConfig.h"
#include "velklib/Utf8.h"

namespace {

using namespace AdminTest;
using SConfigStore::CMGlobalConfigEntry;

// Asks the server object for its lists in process and compares the records it hands out with
// literal text. Text turns one BSTR into a string and shows a null as <null>, so that null and
// empty stay apart; All walks an enumerator with it, and PBXBook and the tests' lambdas build
// whole rows. Changes go in through the COM methods, through the store's cache, or through
// SetOption and SetNumber into the local settings, and are mostly read back by another route.
// Several lists are copies made with their object, so the order of making an object and changing
// the store matters. A Com::SCallContext on the stack makes the calls in its scope run as that
// client; without one they count as in process.
std::string Text(BSTR b) { return b ? Tools::WideToUtf8(std::wstring(b, SysStringLen(b))) : "<null>"; }

// Every element of an enumerator, one at a time, each cleared after `show` read it.
template <class Itf, class Copy, class Show>
std::vector<std::string> All(Itf* e, Show show) {
  std::vector<std::string> out;
  typename Itf::RecordType r{};
  // Asking for a single element allows the null count pointer. Both S_FALSE at the end and a
  // failure stop the loop, so an enumerator that breaks halfway shows up as a list that is too
  // short.
  while (e->Next(1, &r, nullptr) == S_OK) {
    out.push_back(show(r));
    // Clear releases what the record holds before Next fills it again, so show has to return its
    // own copy of the texts, not pointers into r.
    Copy::Clear(r);
  }
  return out;
}

// One text of the store's file as it lies there.
std::string StoredText(const std::string& database, const char* sql) {
  sqlite3* db = nullptr;
  std::string out = "<none>";
  // A separate read-only connection goes around the store's cache, so the test sees the column as
  // written, before anything decodes it.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW &&
        sqlite3_column_text(q, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    // The statement has to be finalized before the close, since sqlite3_close refuses a connection
    // with open statements. A null statement is accepted here, which covers a failed prepare.
    sqlite3_finalize(q);
  }
  // Reached after a failed open too: SQLite normally hands out a handle even then, and it must be
  // closed.
  sqlite3_close(db);
  return out;
}

// SConfig supplies the section key, so the value lands where the server's own lookup finds it. The
// ASSERT leaves just this helper when it fails; the test that called it goes on.
void SetOption(const wchar_t* name, const std::wstring& text) {
  Tools::SConfig cfg(Tools::SConfig::SourceRegistry);
  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::User, cfg.GetSectionKey(), Tools::Plat::MakeStringValue(name, text)));
}
// A negative number is kept as its 32-bit pattern: -5 is stored as 4294967291. A reader sees it as
// negative only when it takes the DWORD as signed.
void SetNumber(const wchar_t* name, int value) {
  Tools::SConfig cfg(Tools::SConfig::SourceRegistry);
  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::User, cfg.GetSectionKey(),
                                    Tools::Plat::MakeDwordValue(name, static_cast<uint32_t>(value))));
}

// Gives each test a new server object over the fixture's store, together with helpers that write
// entries and read lists back.
class ServerLists : public UserStoreFixture {
protected:
  void SetUp() override {
    UserStoreFixture::SetUp();
    ASSERT_EQ(AdminCom::CreateSClPBX(nullptr, IClPBX::Iid, itf.PutVoid()), S_OK);
    // The cast holds because CreateSClPBX makes an SClPBX. pbx owns no reference: it is good as
    // long as itf holds the object, and it reaches the other interfaces' methods without a
    // QueryInterface.
    pbx = static_cast<SClPBX*>(itf.Get());
  }
  // Each call makes a new book object, so a test can choose between the list held by an earlier
  // object and a current one.
  Com::SComPtr<ICl5EditablePhoneBook> Editable() {
    Com::SComPtr<ICl5EditablePhoneBook> book;
    EXPECT_EQ(pbx->GetPhoneBookEnumerator(ICl5EditablePhoneBook::Iid, book.PutVoid()), S_OK);
    return book;
  }
  // Runs Add or Modify on a record built from the arguments. A null argument stays a null BSTR,
  // which the book tells apart from an empty one. idx goes in as the entry to change and comes
  // back as the call left it, which after a successful Add is the new id.
  static HRESULT Write(ICl5EditablePhoneBook* book, bool modify, uint32_t& idx, const wchar_t* name,
                       const wchar_t* number, const std::wstring* description) {
    SClEditablePhoneBookEntry e;
    e.m_Idx = idx;
    e.m_Name = name ? SysAllocString(name) : nullptr;
    e.m_Number = number ? SysAllocString(number) : nullptr;
    e.m_Description = description ? SysAllocString(description->c_str()) : nullptr;
    const HRESULT hr = modify ? book->Modify(&e) : book->Add(&e);
    idx = e.m_Idx;
    // The strings belong to the caller, so they are released whatever the result was. The id is
    // read out first, before the record is cleared.
    SClEditablePhoneBookEnum::SEditableCopy::Clear(e);
    return hr;
  }
  // The server's phone book as "idx name number editable hide status" lines.
  std::vector<std::string> PBXBook(REFIID iid) {
    Com::SComPtr<IUnknown> e;
    EXPECT_EQ(pbx->GetPhoneBookEnumerator(iid, e.PutVoid()), S_OK);
    if (!e) return {};
    auto show = [](const SCl12PBXPhoneBookEntry& r) {
      // The two flags stand together without a space: "10 3" means editable 1, hide 0, status 3.
      // An empty description leaves two spaces in a row, as in "201  00 0".
      return std::to_string(r.m_Idx) + " " + Text(r.m_Name) + " " + Text(r.m_Number) + " " + Text(r.m_Description) +
             " " + std::to_string(r.m_bEditable) + std::to_string(r.m_bHide) + " " + std::to_string(r.m_Status);
    };
    // The pointer was asked for as iid but is walked as ICl12EnumPBXPhoneBook. For the older
    // IClEnumPBXPhoneBook this relies on both interfaces having the same method order and record
    // layout, so a change to either must keep them alike.
    return All<ICl12EnumPBXPhoneBook, SClPBXPhoneBookEnum::SPBXBookCopy>(
        reinterpret_cast<ICl12EnumPBXPhoneBook*>(e.Get()), show);
  }
  // Fields that change leaves alone keep their stored values: in the firmware test the user name
  // set by the first call is still there after the second call sets the server, password and path.
  // Nothing is written before Update.
  void WriteGlobal(const std::function<void(CMGlobalConfigEntry&)>& change) {
    SConfigStore::CMLibManager m = cache->GetLibManager();
    CMGlobalConfigEntry g = m.GetGlobalConfigEnum().GetCurrentObject();
    change(g);
    g.Update(true);
  }

  Com::SComPtr<IClPBX> itf;
  SClPBX* pbx = nullptr;
};

// Add checks its texts and gives the new id; Modify finds the entry by id; Delete is for
// administrators; the enumerator and Count see the book as it was when the object was made.
TEST_F(ServerLists, TheEditableBookIsCheckedAndChangedInTheStore) {
  Com::SComPtr<ICl5EditablePhoneBook> book = Editable();
  ASSERT_TRUE(book);
  uint32_t count = 0;
  EXPECT_EQ(book->Count(&count), S_OK);
  EXPECT_EQ(count, 1u) << "the demo's reception";
  // Lengths on both sides of each limit: a name or number may have 50 characters but not 51, a
  // description 256 but not 257. empty gives an empty description, as against nullptr for none.
  const std::wstring d256(256, L'd'), d257(257, L'd'), n51(51, L'n'), n50(50, L'n'), empty;
  struct Case {
    const wchar_t* name;
    const wchar_t* number;
    const std::wstring* description;
    HRESULT hr;
  } const adds[] = {
      {L"Pizza Place", L"089 1234", &d256, S_OK},     {L"Taxi", L"089555", nullptr, S_OK},
      {n50.c_str(), n50.c_str(), &empty, S_OK},       {L"Cafe", L"1", &d257, E_INVALIDARG},
      {n51.c_str(), L"1", nullptr, E_INVALIDARG},     {L"Cafe", n51.c_str(), nullptr, E_INVALIDARG},
      {L"", L"1", nullptr, E_INVALIDARG},             {L"Cafe", L"", nullptr, E_INVALIDARG},
      {nullptr, L"1", nullptr, E_POINTER},            {L"Cafe", nullptr, nullptr, E_POINTER},
  };
  std::vector<uint32_t> ids;
  // Missing texts and unsuitable ones are told apart: a null name or number gives E_POINTER, an
  // empty or overlong one E_INVALIDARG. The description may be null or empty.
  for (const Case& c : adds) {
    uint32_t idx = 0;
    EXPECT_EQ(Write(book.Get(), false, idx, c.name, c.number, c.description), c.hr)
        << Tools::WideToUtf8(c.name ? c.name : L"<null>");
    if (c.hr == S_OK) {
      EXPECT_GT(idx, 0u);
      ids.push_back(idx);
    }
  }
  EXPECT_EQ(book->Add(nullptr), E_POINTER);
  // Accepted entries alone are in ids, in the table's order, so the first is Pizza Place.
  const uint32_t pizza = ids[0];

  // Modify: by id only, the number kept as written for searches.
  uint32_t idx = 0;
  EXPECT_EQ(Write(book.Get(), true, idx, L"X", L"1", nullptr), E_INVALIDARG) << "id 0";
  idx = 999999;
  EXPECT_EQ(Write(book.Get(), true, idx, L"X", L"1", nullptr), E_INVALIDARG) << "no such entry";
  idx = pizza;
  // Modify applies the same limits as Add: the id is good here, and the description of 257
  // characters is what gets refused.
  EXPECT_EQ(Write(book.Get(), true, idx, L"Pizza Palace", L"089 9999", &d257), E_INVALIDARG);
  EXPECT_EQ(Write(book.Get(), true, idx, L"Pizza Palace", L"089 9999", nullptr), S_OK);
  // Reads the entry through a new enumeration of the store, filtered by its id, so the check
  // doesn't rest on the book object's own list.
  auto stored = cache->GetLibManager().GetEditablePhonebookEnum();
  stored.ExecuteFilter(static_cast<int>(pizza));
  ASSERT_EQ(stored.Count(), 1);
  const auto entry = stored.get_PrimaryCollection().get_Item(0);
  EXPECT_EQ(entry.get_Name(), L"Pizza Palace");
  EXPECT_EQ(entry.get_SearchNumber(), L"089 9999");
  EXPECT_EQ(entry.get_Description(), L"") << "a null description clears it";
  stored.FreeForReuse();

  // Delete: refused to an ordinary client, done for an administrator.
  {
    // The book was made before this context existed, so the refusal shows that rights are checked
    // at each Delete and not when the object is handed out.
    Com::SCallContext ordinary(OrdinaryCaller());
    EXPECT_EQ(book->Delete(pizza), E_ACCESSDENIED);
  }
  {
    Com::SCallContext admin(AdminGroupCaller());
    EXPECT_EQ(book->Delete(pizza), S_OK);
  }
  // The object's own enumeration: its additions, less its deletion.
  EXPECT_EQ(book->Count(&count), S_OK);
  // One entry from the demo, three accepted additions and one deletion: 1 + 3 - 1 = 3. Refused
  // calls must not count.
  EXPECT_EQ(count, 3u);
  Com::SComPtr<ICl5EditablePhoneBookEnum> walker;
  // The enumerator is another interface of the same book object, which is why it shows that
  // object's additions and deletion.
  ASSERT_EQ(book->QueryInterface(ICl5EditablePhoneBookEnum::Iid, walker.PutVoid()), S_OK);
  auto names = All<ICl5EditablePhoneBookEnum, SClEditablePhoneBookEnum::SEditableCopy>(
      walker.Get(), [](const SClEditablePhoneBookEntry& r) { return Text(r.m_Name) + "/" + Text(r.m_Description); });
  // Taxi was added with a null description and the 50-character name with an empty one; both come
  // back as empty text, not as <null>.
  EXPECT_EQ(names, (std::vector<std::string>{"Reception/", "Taxi/", Tools::WideToUtf8(n50) + "/"}));
}

// The server's phone book lists the users (id 0, their logon state) and the editable entries
// (their id, no user state); it is a copy: a change of the store afterwards is not seen.
TEST_F(ServerLists, ThePBXPhoneBookListsUsersAndEditableEntries) {
  uint32_t idx = 0;
  const std::wstring fridays = L"Fridays";
  // The temporary book lives until the end of the whole statement, so the raw pointer from Get
  // holds for the call. The entry stays in the store after the object is gone.
  ASSERT_EQ(Write(Editable().Get(), false, idx, L"Pizza", L"0891234", &fridays), S_OK);
  // Signs in a device for user 3, Carol. Hers is the one user row whose status becomes 1; it has
  // to happen before the enumerators below copy the list.
  cache->GetServerFacade().AddCurrentUserDevice(3, L"1.0", L"192.0.2.3", L"", SConfigStore::CMSDateTime::Now(), false,
                                                1);
  // Built after Write, because idx holds the new entry's id only from then on.
  const std::string pizza = std::to_string(idx) + " Pizza 0891234 Fridays 10 3";
  // Pizza comes before Reception although it was added later, so editable entries are not listed
  // in the order of adding. Alice and Reception share the number 201 and both stay: equal numbers
  // are not merged.
  const std::vector<std::string> expected = {
      "0 Alice Archer 201  00 0", "0 Bob Baker 202  00 0",   "0 Carol Cooper 203  00 1", "0 Dave Dyer 204  00 0",
      "0 Erin Evans 205  00 0",   "0 Fax Machine 208  00 0", pizza,                       "1 Reception 201  10 3"};
  // Replaces whatever id Reception has by 1, so the expected list doesn't depend on the demo's
  // numbering: "5 Reception 201  10 3" would become "1 Reception 201  10 3". Other rows pass
  // unchanged.
  auto fixReception = [&](std::vector<std::string> lines) {
    for (auto& l : lines)
      if (l.find(" Reception ") != std::string::npos) l = "1" + l.substr(l.find(' '));
    return lines;
  };
  Com::SComPtr<IUnknown> kept;
  // Taken before Zebra is added and walked afterwards, to show that it holds its own copy.
  ASSERT_EQ(pbx->GetPhoneBookEnumerator(ICl12EnumPBXPhoneBook::Iid, kept.PutVoid()), S_OK);
  EXPECT_EQ(fixReception(PBXBook(ICl12EnumPBXPhoneBook::Iid)), expected);
  EXPECT_EQ(fixReception(PBXBook(IClEnumPBXPhoneBook::Iid)), expected);

  // A store change after the enumerator was made.
  idx = 0;
  ASSERT_EQ(Write(Editable().Get(), false, idx, L"Zebra", L"1", nullptr), S_OK);
  auto lines = All<ICl12EnumPBXPhoneBook, SClPBXPhoneBookEnum::SPBXBookCopy>(
      reinterpret_cast<ICl12EnumPBXPhoneBook*>(kept.Get()), [](const SCl12PBXPhoneBookEntry& r) { return Text(r.m_Name); });
  EXPECT_EQ(lines.size(), expected.size()) << "the enumerator keeps its copy";
  // The kept enumerator still gives 8 rows, while one made now gives 9, with Zebra.
  EXPECT_EQ(PBXBook(ICl12EnumPBXPhoneBook::Iid).size(), expected.size() + 1);
  // Starts as a non-null value that points nowhere, so the null afterwards proves that Clone
  // cleared it even though it answers E_NOTIMPL. A plain pointer is used because a smart pointer
  // would try to release that value.
  IUnknown* clone = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(reinterpret_cast<ICl12EnumPBXPhoneBook*>(kept.Get())->Clone(&clone), E_NOTIMPL);
  EXPECT_EQ(clone, nullptr);
}

// The interface asked for is checked first; the editable view answers both of its interfaces.
TEST_F(ServerLists, EnumeratorsAreGivenOnlyForTheirInterfaces) {
  struct Case {
    const char* what;
    std::function<HRESULT(REFIID, void**)> get;
    IID good;
  } const cases[] = {
      {"users", [&](REFIID i, void** o) { return pbx->GetUserEnumerator(i, o); }, ICl9EnumUser::Iid},
      {"phone book", [&](REFIID i, void** o) { return pbx->GetPhoneBookEnumerator(i, o); }, ICl5EditablePhoneBook::Iid},
      {"codecs", [&](REFIID i, void** o) { return static_cast<ICl7PBX*>(pbx)->GetRecordingCodecs(i, o); },
       ICl7EnumRecordingCodec::Iid},
      {"firmware", [&](REFIID i, void** o) { return static_cast<ICl9PBX*>(pbx)->GetFirmwareUpdConfig(i, o); },
       IClEnumFirmware::Iid},
      {"lcr", [&](REFIID i, void** o) { return pbx->GetLCREnumerator(i, o); }, IClLCRConfig::Iid},
  };
  for (const Case& c : cases) {
    Com::SComPtr<IUnknown> out;
    // IClPBX is a real interface of the server but not one of these lists, and the answer is
    // E_INVALIDARG, not the usual E_NOINTERFACE. Callers that test for a particular code depend on
    // this.
    EXPECT_EQ(c.get(IClPBX::Iid, out.PutVoid()), E_INVALIDARG) << c.what;
    EXPECT_EQ(c.get(IID_IUnknown, nullptr), E_INVALIDARG) << c.what << ": the interface before the pointer";
    EXPECT_EQ(c.get(c.good, nullptr), E_POINTER) << c.what;
  }
  Com::SComPtr<ICl5EditablePhoneBook> book = Editable();
  Com::SComPtr<ICl5EditablePhoneBookEnum> walker;
  EXPECT_EQ(book->QueryInterface(ICl5EditablePhoneBookEnum::Iid, walker.PutVoid()), S_OK);

  // Set last, since it turns away every gated call that follows. The interfaces and pointers below
  // are good, so shutdown is the sole reason for the answer.
  service.stopping = true;
  Com::SComPtr<IUnknown> out;
  EXPECT_EQ(pbx->GetUserEnumerator(ICl9EnumUser::Iid, out.PutVoid()), AdminCom::HR_SHUTDOWN_IN_PROGRESS);
  EXPECT_EQ(static_cast<ICl7PBX*>(pbx)->GetRecordingCodecs(ICl7EnumRecordingCodec::Iid, out.PutVoid()),
            AdminCom::HR_SHUTDOWN_IN_PROGRESS);
}

TEST_F(ServerLists, UsersCodecsAndFileVersions) {
  Com::SComPtr<ICl9EnumUser> users;
  ASSERT_EQ(pbx->GetUserEnumerator(ICl9EnumUser::Iid, users.PutVoid()), S_OK);
  // Id and name run together: "3carol|" is user 3 with an empty reserved text. The extra
  // parentheses keep the macro from splitting the template arguments at their commas.
  EXPECT_EQ((All<ICl9EnumUser, CUE::GenericCopy<SCl9UserEntry, SUserInfo>>(
                users.Get(), [](const SCl9UserEntry& r) { return std::to_string(r.m_UserID) + Text(r.m_Name) + "|" + Text(r.m_Reserved); })),
            (std::vector<std::string>{"1alice|", "2bob|", "3carol|", "4dave|", "5erin|", "6fax|"}));

  // No compressor in this process: an empty list.
  Com::SComPtr<ICl7EnumRecordingCodec> codecs;
  ASSERT_EQ(static_cast<ICl7PBX*>(pbx)->GetRecordingCodecs(ICl7EnumRecordingCodec::Iid, codecs.PutVoid()), S_OK);
  SCl7RecordingCodecEntry codec;
  // Starts at 9 so that the 0 afterwards proves Next writes the count even when it has nothing to
  // give.
  uint32_t fetched = 9;
  EXPECT_EQ(codecs->Next(1, &codec, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);

  // The installation-information component is not installed with the server.
  Com::SComPtr<IUnknown> versions;
  {
    Com::SCallContext ordinary(OrdinaryCaller());
    EXPECT_EQ(pbx->GetFileVersionEnumerator(IID_IUnknown, versions.PutVoid()), E_ACCESSDENIED);
  }
  // In process the rights check passes, and the call gets as far as looking for the class. With a
  // null pointer it answers E_POINTER instead, so the pointer is checked before the class is
  // looked up.
  EXPECT_EQ(pbx->GetFileVersionEnumerator(IID_IUnknown, versions.PutVoid()), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(pbx->GetFileVersionEnumerator(IID_IUnknown, nullptr), E_POINTER);
}

// The rates over the fake library: a snapshot to enumerate, switches on the live rates.
TEST_F(ServerLists, LcrRatesAreListedAndSwitched) {
  Com::SComPtr<IUnknown> none;
  EXPECT_EQ(pbx->GetLCREnumerator(IClEnumLCR::Iid, none.PutVoid()), E_FAIL) << "no least-cost routing here";
  {
    Com::SCallContext ordinary(OrdinaryCaller());
    // The same call gave E_FAIL in process; an ordinary client gets E_ACCESSDENIED, so it doesn't
    // learn whether routing is set up.
    EXPECT_EQ(pbx->GetLCREnumerator(IClEnumLCR::Iid, none.PutVoid()), E_ACCESSDENIED);
  }
  auto config = std::make_shared<LCR::SLcrConfig>();
  ASSERT_EQ(config->Init(Tools::Utf8ToWide(lcrtest::MakeFolder("admin.lcr", "plain"))), 0);
  Com::SComPtr<IClLCRConfig> lcr;
  // Made directly over config, since the server object has no rates in this process. Sharing
  // config lets the test compare the object's list with the live rates.
  ASSERT_EQ(SClLCREnum::SClLCR::Create(config, IClLCRConfig::Iid, lcr.PutVoid()), S_OK);
  Com::SComPtr<IClEnumLCR> rates;
  ASSERT_EQ(lcr->QueryInterface(IClEnumLCR::Iid, rates.PutVoid()), S_OK);
  auto show = [](const SClLCRRate& r) {
    return std::to_string(r.m_RateId) + " " + Text(r.m_ShortText) + " " + Text(r.m_Name) + " (" + Text(r.m_SecondName) +
           ") u" + std::to_string(r.m_bUsed) + " r" + std::to_string(r.m_bRegistrationRequired) + " f" +
           std::to_string(r.m_bFax);
  };
  // The order of enumeration is not under test. Lines are sorted as text, not by number, so rate
  // 100 comes before 5, 7 and 9.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> before = {"100 Standard 01033 (Telco One) u1 r0 f1", "5 Evening 01013 (Tele Two) u1 r0 f0",
                                           "7 Day 01019 (Call Three) u0 r1 f1", "9 Night 010019 (Long Six) u1 r0 f1"};
  EXPECT_EQ(sorted(All<IClEnumLCR, SClLCREnum::SRateCopy>(rates.Get(), show)), before);

  // Looks at the live rate in config, not at a snapshot. at() throws for an id that doesn't exist,
  // so a missing rate can't pass as one that is switched off.
  auto used = [&](int32_t id) { return config->GetLcr()->GetRates().at(id).m_Used; };
  EXPECT_EQ(lcr->EnableRate(7, 1), S_OK);
  EXPECT_TRUE(used(7));
  EXPECT_EQ(lcr->EnableRate(5, 0), S_OK);
  EXPECT_FALSE(used(5));
  EXPECT_EQ(lcr->EnableRate(4711, 1), E_FAIL) << "an unknown rate";
  // This object's list stays the snapshot; a new object shows the change.
  EXPECT_EQ(rates->Reset(), S_OK);
  EXPECT_EQ(sorted(All<IClEnumLCR, SClLCREnum::SRateCopy>(rates.Get(), show)), before);
  Com::SComPtr<IClEnumLCR> fresh;
  ASSERT_EQ(SClLCREnum::SClLCR::Create(config, IClEnumLCR::Iid, fresh.PutVoid()), S_OK);
  // Element 1 is rate 5, as the sorted lines begin with 100, 5, 7 and 9. u0 shows the switch made
  // through the other object.
  EXPECT_EQ(sorted(All<IClEnumLCR, SClLCREnum::SRateCopy>(fresh.Get(), show))[1], "5 Evening 01013 (Tele Two) u0 r0 f0");

  // EnableRates takes the whole set of rates to use and switches the others off, so an empty set
  // turns all four off. It works in order and stops at an unknown id: for {5, 4711, 9} it answers
  // E_FAIL with 5 on and 9 still off.
  struct Case {
    std::vector<uint32_t> ids;
    HRESULT hr;
    std::vector<int32_t> on;
  } const sets[] = {{{}, S_OK, {}}, {{9, 100}, S_OK, {9, 100}}, {{5, 4711, 9}, E_FAIL, {5}}};
  for (const Case& c : sets) {
    // data() of an empty vector may be null, so a count of 0 has to be accepted with a null array.
    EXPECT_EQ(lcr->EnableRates(static_cast<uint32_t>(c.ids.size()), c.ids.data()), c.hr);
    for (int32_t id : {5, 7, 9, 100})
      EXPECT_EQ(used(id), std::find(c.on.begin(), c.on.end(), id) != c.on.end()) << "rate " << id;
  }
  EXPECT_EQ(lcr->CommitChanges(), S_OK);

  Com::SComPtr<ICl4LCRConfig> dated;
  ASSERT_EQ(lcr->QueryInterface(ICl4LCRConfig::Iid, dated.PutVoid()), S_OK);
  SClTime date;
  ASSERT_EQ(dated->GetLCRDataDate(&date), S_OK);
  Tools::STime file;
  ASSERT_EQ(config->GetRateDataTime(file), 0);
  // The interface gives local time, so the file's time is converted with localtime_r and the check
  // holds in any time zone. tm counts years from 1900 and months from 0: tm_year 124 and tm_mon 0
  // stand for 2024 and month 1.
  const std::time_t seconds = static_cast<std::time_t>(file.GetTime());
  std::tm local{};
  localtime_r(&seconds, &local);
  EXPECT_EQ(std::vector<int>({date.year, date.month, date.day, date.hour, date.minute, date.second}),
            std::vector<int>({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                              local.tm_sec}));
  EXPECT_EQ(dated->GetLCRDataDate(nullptr), E_POINTER);

  // A clone walks the same snapshot on its own.
  EXPECT_EQ(rates->Reset(), S_OK);
  // Leaves one of the four rates ahead. The clone takes over this position, which is why it lists
  // exactly one.
  EXPECT_EQ(rates->Skip(3), S_OK);
  Com::SComPtr<IUnknown> clone;
  ASSERT_EQ(rates->Clone(clone.Put()), S_OK);
  EXPECT_EQ((All<IClEnumLCR, SClLCREnum::SRateCopy>(static_cast<IClEnumLCR*>(clone.Get()), show)).size(), 1u);
  // Going 2 ahead with at most one rate left answers S_FALSE. That is a success code, so a caller
  // has to compare with S_OK to notice the end.
  EXPECT_EQ(rates->Skip(2), S_FALSE);
}

// Who reads the firmware settings, and from where they come.
TEST_F(ServerLists, FirmwareSettingsGoToPhoneControllersAndMaskedToAdministrators) {
  SetOption(L"M688FwUpdDefaultServer", L"fw.example.org");
  SetOption(L"M688FwUpdDefaultUser", L"phones");
  SetOption(L"M688FwUpdDefaultPwd", L"0123456789abcdefXY");
  SetOption(L"M688FwUpdDefaultPath", L"/m688");
  // Ends in 4400, the group of the controller below. That membership is what lets a client that is
  // no administrator read the settings with the password in clear.
  SetOption(L"PhoneControllerGroupSID", L"S-1-22-2-4400");
  const Com::SCallerIdentity controller = UnixCaller(4400, 4400);
  ICl4FirmwareUpdConfig* fw = pbx;
  // Makes one call as caller, or in process when none is given, and returns the result with a line
  // of enabled, server, user, password and reserved field. The context ends with the lambda, so no
  // identity carries over to the next call.
  auto read = [&](std::optional<Com::SCallerIdentity> caller) {
    std::optional<Com::SCallContext> context;
    if (caller) context.emplace(*caller);
    SClFwUpdAttribs a;
    // Set to something other than 0, so that the 0 ending each expected line shows the call
    // cleared the field.
    a.m_FwReserved1 = 7;
    const HRESULT hr = fw->GetFwUpdAttribs(&a);
    const std::string line = std::to_string(a.m_bEnabled) + " " + Text(a.m_ServerName) + " " + Text(a.m_UserName) +
                             " " + Text(a.m_Password) + " " + std::to_string(a.m_FwReserved1);
    // The strings belong to the caller after the call. SysFreeString accepts null, so those left
    // unset need no check.
    for (BSTR b : {a.m_ServerName, a.m_UserName, a.m_Password}) SysFreeString(b);
    return std::make_pair(hr, line);
  };
  // The local defaults while the store names none; the default password whole, past 16 characters.
  EXPECT_EQ(read(std::nullopt), std::make_pair(S_OK, std::string("0 fw.example.org phones 0123456789abcdefXY 0")));
  EXPECT_EQ(read(controller), std::make_pair(S_OK, std::string("0 fw.example.org phones 0123456789abcdefXY 0")));
  // The mask has one star for each character: 18 for the default password here and 6 for "s3cret"
  // further down.
  EXPECT_EQ(read(AdminGroupCaller()).second, "0 fw.example.org phones ****************** 0");
  EXPECT_EQ(read(OrdinaryCaller()).first, E_ACCESSDENIED);
  EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::SetFwUpdAttribs", "() 80070005")) << capture.Text();
  // The capture holds the trace of all four reads above, including the two that returned the
  // password in clear.
  EXPECT_EQ(capture.Text().find("0123456789abcdefXY"), std::string::npos) << "no password in the trace";

  // A stored user name alone makes the store the source; the password is kept sealed.
  WriteGlobal([](CMGlobalConfigEntry& g) {
    g.set_FTPUserName(L"stored");
    g.set_FirmwareUpdateEnabled(true);
  });
  // The two sources are not mixed: once the store names a user, its missing server and password
  // stay null and are not filled from the local defaults.
  EXPECT_EQ(read(std::nullopt).second, "1 <null> stored <null> 0");
  WriteGlobal([](CMGlobalConfigEntry& g) {
    g.set_FTPServerName(L"files.example.org");
    g.set_FTPPassword(L"s3cret");
    g.set_FTPFirmwarePath(L"/fw");
  });
  EXPECT_EQ(read(std::nullopt).second, "1 files.example.org stored s3cret 0");
  EXPECT_EQ(read(AdminGroupCaller()).second, "1 files.example.org stored ****** 0");
  // Read from the file itself, because the calls above already give the password back in clear.
  const std::string sealed = StoredText(store.database, "SELECT FTPPassword FROM GlobalConfig");
  // rfind starting at position 0 can match just at the beginning, so 0 means the text has this
  // prefix; otherwise the result is npos.
  EXPECT_EQ(sealed.rfind("enc1:", 0), 0u) << sealed;

  // The configuration object: the same rule, and the folder.
  Com::SComPtr<ICl5FirmwareUpdConfig> config;
  // Fetched in process and then used by two different clients: the administrator gets the masked
  // attributes and the stranger is refused, so GetAttr checks the caller of each call.
  ASSERT_EQ(static_cast<ICl9PBX*>(pbx)->GetFirmwareUpdConfig(ICl5FirmwareUpdConfig::Iid, config.PutVoid()), S_OK);
  SClFirmwareUpdAttributes a;
  {
    Com::SCallContext admin(AdminGroupCaller());
    ASSERT_EQ(config->GetAttr(&a), S_OK);
  }
  EXPECT_EQ(Text(a.m_Password) + " " + Text(a.m_FirmwarePath), "****** /fw");
  for (BSTR b : {a.m_ServerName, a.m_UserName, a.m_Password, a.m_FirmwarePath}) SysFreeString(b);
  {
    Com::SCallContext stranger(OrdinaryCaller());
    EXPECT_EQ(config->GetAttr(&a), E_ACCESSDENIED);
  }
  EXPECT_EQ(config->GetAttr(nullptr), E_POINTER);
  EXPECT_EQ(config->Delete(), E_NOTIMPL);
}

TEST_F(ServerLists, FirmwareFilesAndWhetherUpdatesAreOffered) {
  {
    SConfigStore::CMLibManager m = cache->GetLibManager();
    auto files = m.GetFirmwareEnum();
    auto add = [&](const wchar_t* type, const wchar_t* version, const wchar_t* file, bool enabled) {
      SConfigStore::SFirmware::CMFirmwareEntry e = SConfigStore::SFirmware::CMFirmwareEntry::New();
      e.set_Name(file);
      e.set_DeviceType(type);
      e.set_Version(version);
      e.set_FileName(file);
      e.set_Enabled(enabled);
      files.get_PrimaryCollection().Add(e);
    };
    add(L"M688", L"2.1", L"m688-2.1.bin", true);
    add(L"M688B", L"1.0", L"m688b-1.0.bin", false);
    // The entries are gathered in the collection first and written together here; the server's
    // list must be asked for afterwards.
    files.Update();
    files.FreeForReuse();
  }
  Com::SComPtr<IClEnumFirmware> files;
  ASSERT_EQ(static_cast<ICl9PBX*>(pbx)->GetFirmwareUpdConfig(IClEnumFirmware::Iid, files.PutVoid()), S_OK);
  // Disabled firmware is listed too, with 0 at the end: whoever reads the list has to look at the
  // flag.
  EXPECT_EQ((All<IClEnumFirmware, SClFirmwareEnum::SFirmwareCopy>(
                files.Get(),
                [](const SClFirmwareEntry& r) {
                  return Text(r.m_PhoneID) + " " + Text(r.m_FirmwareVersion) + " " + Text(r.m_FirmwareFile) + " " +
                         std::to_string(r.m_bEnabled);
                })),
            (std::vector<std::string>{"M688 2.1 m688-2.1.bin 1", "M688B 1.0 m688b-1.0.bin 0"}));

  ICl7FirmwareUpdConfig* offered = pbx;
  // The case without a setting must come first, since SetNumber leaves its value behind and
  // nothing here removes it. Positive settings give exactly 1, even 3; zero, negative and missing
  // ones give 0.
  const struct {
    std::optional<int> setting;
    int32_t available;
  } cases[] = {{std::nullopt, 0}, {0, 0}, {-5, 0}, {-1, 0}, {1, 1}, {3, 1}};
  for (const auto& c : cases) {
    if (c.setting) SetNumber(L"M688FwUpdEnabled", *c.setting);
    // Starts at -1, which no case expects, so an answer that was never written can't pass.
    int32_t available = -1;
    EXPECT_EQ(offered->FirmwareUpdateAvailable(&available), S_OK);
    EXPECT_EQ(available, c.available) << (c.setting ? std::to_string(*c.setting) : "missing");
  }
  {
    Com::SCallContext ordinary(OrdinaryCaller());
    int32_t available = -1;
    // The last setting, 3, would offer updates, so the refusal comes from the caller's rights and
    // not from the setting.
    EXPECT_EQ(offered->FirmwareUpdateAvailable(&available), E_ACCESSDENIED);
  }
}

}  // namespace
