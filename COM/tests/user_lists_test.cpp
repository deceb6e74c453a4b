// The user object's lists over the demo store: the call lists the call hub writes, read through
// their enumerators in the user's local time, deleted whole or by entry, a callback completed; the
// extensions and MSNs as enumerators and collection objects; group memberships and number mappings.
#include <functional>
#include <optional>

#include "COM/UserListInterfaces.h"
#include "UserStoreFixture.h"

namespace {

using namespace AdminTest;
namespace ST = SConfigStore::STarvoServer;


// Itf appears only in the result, so a caller has to name it. The pointer returned holds a
// reference of its own and can outlive the one it was asked from.
template <class Itf>
Com::SComPtr<Itf> Query(IUnknown* object) {
  Com::SComPtr<Itf> itf;
  EXPECT_EQ(object->QueryInterface(Itf::Iid, itf.PutVoid()), S_OK);
  return itf;
}

// Every element an enumerator gives, one at a time, its strings freed after `seen`.
template <class Itf>
void Walk(IUnknown* enumerator, const std::function<void(const typename Itf::RecordType&)>& seen) {
  // The cast is unchecked: the enumerator must have been requested with this same Itf, or the
  // record layout would not match.
  auto* e = static_cast<Itf*>(enumerator);
  typename Itf::RecordType r;
  uint32_t fetched = 0;
  // The loop ends at the first result other than S_OK, which at the end of a list is S_FALSE. The
  // one record is reused for each element and its strings are freed after the callback, so `seen`
  // has to copy what it wants to keep.
  while (e->Next(1, &r, &fetched) == S_OK) {
    seen(r);
    AdminCom::FreeListEntry(r);
  }
}

class UserLists : public UserStoreFixture {
protected:
  // Looks the user up anew through a collection of its own, so what is checked after a COM call
  // does not come from an entry fetched before it.
  ST::CMUserEntry StoreUser(int id) {
    ST::CMUserPrimaryCollection users(true);
    return facade().AddUserByUserID(users, id, false);
  }
  ST::CMTarvoServerFacade facade() { return cache->GetServerFacade(); }
  // The rows of bob's lists as the store holds them.
  int Rows(const char* table) {
    auto f = facade();
    ST::CMUserEntry bob = StoreUser(2);
    // The two names tested here are matched exactly; whatever else is passed, such as "redial",
    // counts the redial items.
    if (std::string(table) == "calls") return bob.GetUserPhoneCallList().get_Count();
    if (std::string(table) == "callbacks") return bob.GetUserPhoneCallbackRequests().get_Count();
    return bob.GetRedialItems().get_Count();
  }
  // bob's lists as the call hub leaves them after three calls.
  void FillBob() {
    auto f = facade();
    ST::CMUserEntry bob = StoreUser(2);
    // Half an hour before the year ends in UTC, so a shift of one hour east changes the hour, day,
    // month and year together.
    const auto at = SConfigStore::CMSDateTime::FromUnixMilliseconds(1798759800000);  // 31 Dec 2026 23:30 UTC
    bob.AddPhoneCall(f, 10, L"201", L"Alice Archer", ST::NotAccepted, at, L"202", L"Bob Baker");
    bob.AddPhoneCall(f, 11, L"203", L"", ST::DivertedToVoicemail, at, L"202", L"Bob Baker");
    // The state is a bare 7 cast to the enumeration, and both names and the calling number are
    // empty, to follow unusual values through the enumerator.
    bob.AddPhoneCall(f, 12, L"", L"", static_cast<ST::CMSPCState>(7), at, L"202", L"");
    // The request refers to call 10, which is why that call alone shows a callback state of 1 in
    // the list while the others show 0.
    f.AddPhoneCallbackRequest(10, 1, L"201", L"Alice Archer", 2, ST::CallbackRequested);
    ST::CMRedialItemEntry item = ST::CMRedialItemEntry::New();
    item.set_Number(L"0301234");
    item.set_Name(L"Hotline");
    item.set_DateTimeUTC(at);
    bob.AddRedialItem(f, item);
  }
};

TEST_F(UserLists, CallListsEnumerateInLocalTimeWithTheirStatesMapped) {
  // In POSIX notation the sign is reversed, so -1 lies east of UTC, and without a second zone name
  // there is no summer time. tzset makes the C library take up the change, which must happen
  // before the times are converted.
  setenv("TZ", "CET-1", 1);  // one hour east of UTC, all year
  tzset();
  FillBob();
  Com::SComPtr<IClUser> bob = User(2);
  Com::SComPtr<IUnknown> e;
  ASSERT_EQ(bob->GetPhoneCallEnumerator(ICl7EnumPhoneCall::Iid, e.PutVoid()), S_OK);
  std::vector<std::wstring> calls;
  Walk<ICl7EnumPhoneCall>(e.Get(), [&](const SCl7PhoneCallEntry& r) {
    calls.push_back(std::to_wstring(r.m_PhoneCallId) + L"|" + Text(r.m_CallingNumber) + L"|" + Text(r.m_CallingName) +
                    L"|" + std::to_wstring(r.m_State) + L"|" + std::to_wstring(r.m_CallbackState) + L"|" +
                    Text(r.m_CalledName));
    // 23:30 UTC on New Year's Eve is 00:30 on 1 January an hour east.
    EXPECT_EQ(r.m_Time.year, 2027);
    EXPECT_EQ(r.m_Time.month, 1);
    EXPECT_EQ(r.m_Time.day, 1);
    EXPECT_EQ(r.m_Time.hour, 0);
    EXPECT_EQ(r.m_Time.minute, 30);
  });
  // Call 10 has state 1 for NotAccepted and call 11 has 5 for DivertedToVoicemail, while the 7 of
  // call 12 comes through unchanged. Empty names leave nothing between their bars.
  EXPECT_EQ(calls, (std::vector<std::wstring>{L"10|201|Alice Archer|1|1|Bob Baker", L"11|203||5|0|Bob Baker",
                                              L"12|||7|0|"}));
  e.Reset();
  ASSERT_EQ(bob->GetPhoneCallEnumerator(IClEnumPhoneCall::Iid, e.PutVoid()), S_OK);
  int n = 0;
  // Two of the calls were stored with an empty caller name, yet three are counted: m_Name is then
  // a string without characters and not a null pointer.
  Walk<IClEnumPhoneCall>(e.Get(), [&](const SClPhoneCallEntry& r) { n += r.m_Name != nullptr; });
  EXPECT_EQ(n, 3);
  e.Reset();
  ASSERT_EQ(bob->GetPhoneCBEnumerator(IClEnumPhoneCB::Iid, e.PutVoid()), S_OK);
  std::vector<std::wstring> callbacks;
  Walk<IClEnumPhoneCB>(e.Get(), [&](const SClPhoneCBEntry& r) {
    callbacks.push_back(std::to_wstring(r.m_PhoneCallId) + L"|" + Text(r.m_Number) + L"|" + std::to_wstring(r.m_State));
  });
  EXPECT_EQ(callbacks, (std::vector<std::wstring>{L"10|201|1"}));
  e.Reset();
  ASSERT_EQ(bob->GetRedialListEnumerator(ICl7EnumRedial::Iid, e.PutVoid()), S_OK);
  // Starts at 0 so that the check after the walk fails both for an entry without an id and for a
  // list that gave no entry.
  uint32_t redialId = 0;
  Walk<ICl7EnumRedial>(e.Get(), [&](const SCl7RedialEntry& r) {
    redialId = r.m_Id;
    EXPECT_EQ(Text(r.m_Number), L"0301234");
    EXPECT_EQ(Text(r.m_Name), L"Hotline");
    EXPECT_EQ(r.m_Time.hour, 0);
  });
  EXPECT_NE(redialId, 0u);
  // The zone belongs to the whole process, so it is taken away again before other tests convert
  // times.
  unsetenv("TZ");
  tzset();
}

TEST_F(UserLists, EnumeratorRequestsCheckTheirArgumentsInTheirOrder) {
  Com::SComPtr<IClUser> bob = User(2);
  // The first two rows pass a wrong interface and a null pointer together, so the code returned
  // tells which was looked at first: E_INVALIDARG for the redial list, E_POINTER for the
  // callbacks. User 99 still yields an object, and its absence shows only when the list is
  // requested.
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT expected;
  };
  // The rows share this one pointer, so its being null after the loop shows that none of the
  // refused calls handed out an object.
  void* out = nullptr;
  const Case cases[] = {
      {"redial: interface before pointer", [&] { return bob->GetRedialListEnumerator(IClUser::Iid, nullptr); }, E_INVALIDARG},
      {"callbacks: pointer before interface", [&] { return bob->GetPhoneCBEnumerator(IClUser::Iid, nullptr); }, E_POINTER},
      {"calls: foreign interface", [&] { return bob->GetPhoneCallEnumerator(IClEnumRedial::Iid, &out); }, E_INVALIDARG},
      {"extensions: collection interface", [&] { return bob->GetExtensionEnumerator(IClExtensions::Iid, &out); }, E_INVALIDARG},
      {"collection: enumerator interface", [&] { return bob->GetExtensions(IClEnumExt::Iid, &out); }, E_INVALIDARG},
      {"MSN collection: null", [&] { return bob->GetMSNs(IClMSNs::Iid, nullptr); }, E_POINTER},
      {"missing user", [&] { return User(99)->GetPhoneCallEnumerator(IClEnumPhoneCall::Iid, &out); }, E_FAIL},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  EXPECT_EQ(out, nullptr);
}

TEST_F(UserLists, DeletionsEmptyTheStoreRowsAndACallbackIsCompletedOnly) {
  FillBob();
  Com::SComPtr<IClUser> bob = User(2);
  Com::SComPtr<ICl7User> bob7 = Query<ICl7User>(bob.Get());
  // Setting the state back to requested is refused and the stored request keeps its state;
  // completion is the change that is accepted.
  EXPECT_EQ(bob7->SetPhoneCallbackState(10, PhoneCallbackStateCallbackRequested), E_INVALIDARG);
  EXPECT_EQ(StoreUser(2).GetUserPhoneCallbackRequests().get_Item(0).get_CallbackState(), ST::CallbackRequested);
  EXPECT_EQ(bob7->SetPhoneCallbackState(10, PhoneCallbackStateCallbackCompleted), S_OK);
  EXPECT_EQ(StoreUser(2).GetUserPhoneCallbackRequests().get_Item(0).get_CallbackState(), ST::CallbackCompleted);
  // The state is kept in two places, on the request and on the call it belongs to, and completing
  // the request must update both.
  EXPECT_EQ(StoreUser(2).GetUserPhoneCallList().get_Item(0).get_CallbackState(), ST::CallbackCompleted);

  EXPECT_EQ(bob7->DelPhoneListEntry(11), S_OK);
  // Of calls 10, 11 and 12 the middle one has gone.
  EXPECT_EQ(Rows("calls"), 2);
  EXPECT_EQ(bob7->DeleteRedialListEntry(999), S_OK);  // no such entry: nothing happens
  EXPECT_EQ(Rows("redial"), 1);
  // The argument is the id of the call the request was made for, not a row number in the list of
  // requests.
  EXPECT_EQ(bob->DeleteCallbackRequest(10), S_OK);
  EXPECT_EQ(Rows("callbacks"), 0);
  EXPECT_EQ(bob->DeletePhoneCallList(), S_OK);
  EXPECT_EQ(bob->DeleteRedialList(), S_OK);
  EXPECT_EQ(Rows("calls"), 0);
  EXPECT_EQ(Rows("redial"), 0);
  EXPECT_EQ(bob->DeletePhoneCallList(), S_OK) << "an empty list";
  EXPECT_EQ(bob->DeletePhoneCBList(), S_OK);
  EXPECT_EQ(StoreUser(1).GetUserPhoneCallList().get_Count(), 0);
  // The log uses a method name of its own, which none of the calls above has, so a search of the
  // log has to use this one.
  EXPECT_TRUE(HasLine(capture.Text(), "SClUser::DelPhoneCBListEntry", "() S_OK")) << capture.Text();
}

TEST_F(UserLists, ExtensionsAndMSNs) {
  // Gives bob a second, hidden number behind 202, so that order and the hide flag can be checked
  // together.
  Admin::LoadSeed(store, "INSERT INTO InternalNumbers (Number, UserID, Position, Hide) VALUES ('2020', 2, 1, 1);", "x.sql");
  Com::SComPtr<IClUser> bob = User(2);
  Com::SComPtr<IUnknown> e;
  ASSERT_EQ(bob->GetExtensionEnumerator(ICl2EnumExt::Iid, e.PutVoid()), S_OK);
  std::vector<std::wstring> numbers;
  Walk<ICl2EnumExt>(e.Get(), [&](const SCl2ExtEntry& r) { numbers.push_back(Text(r.m_Number) + L"/" + std::to_wstring(r.m_bHide)); });
  EXPECT_EQ(numbers, (std::vector<std::wstring>{L"202/0", L"2020/1"}));
  e.Reset();
  ASSERT_EQ(bob->GetMSNEnumerator(ICl2EnumMSN::Iid, e.PutVoid()), S_OK);
  SCl2MSNEntry msn;
  // Preset to 7, so the 0 below proves that Next writes the count even when it has nothing to
  // give.
  uint32_t fetched = 7;
  EXPECT_EQ(static_cast<ICl2EnumMSN*>(e.Get())->Next(1, &msn, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  e.Reset();

  Com::SComPtr<IUnknown> extensions;
  ASSERT_EQ(bob->GetExtensions(ICl2Extensions::Iid, extensions.PutVoid()), S_OK);
  int32_t count = -1;
  EXPECT_EQ(static_cast<ICl2Extensions*>(extensions.Get())->Count(&count), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(static_cast<ICl2Extensions*>(extensions.Get())->NotImplemented1(), E_NOTIMPL);
  // The same object enumerates both element versions, each from its own start.
  Com::SComPtr<IClEnumExt> plain = Query<IClEnumExt>(extensions.Get());
  numbers.clear();
  Walk<IClEnumExt>(plain.Get(), [&](const SClExtEntry& r) { numbers.push_back(Text(r.m_Number)); });
  EXPECT_EQ(numbers, (std::vector<std::wstring>{L"202", L"2020"}));
  // The walk through the plain interface has reached its end by now, but this one still begins at
  // 202, so the two keep separate positions.
  Com::SComPtr<ICl2EnumExt> hidden = Query<ICl2EnumExt>(extensions.Get());
  SCl2ExtEntry first;
  // The count may be left out when a single element is asked for. Taken without Walk, the element
  // has to be freed by hand below.
  ASSERT_EQ(hidden->Next(1, &first, nullptr), S_OK);
  EXPECT_EQ(Text(first.m_Number), L"202");
  AdminCom::FreeListEntry(first);

  Com::SComPtr<IUnknown> msns;
  ASSERT_EQ(bob->GetMSNs(IClMSNs::Iid, msns.PutVoid()), S_OK);
  EXPECT_EQ(static_cast<IClMSNs*>(msns.Get())->Count(&count), S_OK);
  // The variable still held 2 from the extensions, so the 0 was written by this call.
  EXPECT_EQ(count, 0);
  {
    Com::SCallContext ordinary(OrdinaryCaller());
    Com::SComPtr<IUnknown> refused;
    // An ordinary caller is refused the collection object but may enumerate the same extensions,
    // so the two requests have separate access rules.
    EXPECT_EQ(bob->GetExtensions(IClExtensions::Iid, refused.PutVoid()), E_ACCESSDENIED);
    EXPECT_EQ(bob->GetExtensionEnumerator(IClEnumExt::Iid, refused.PutVoid()), S_OK);
  }
  EXPECT_FALSE(Events().empty()) << "the refusal's event";
  // The object lives while any of its interfaces is held.
  extensions.Reset();
  plain.Reset();
  // `hidden` is the last interface still held, so the destructor's line may appear in the log only
  // after its release.
  EXPECT_FALSE(HasLine(capture.Text(), "SClExtensions::~SClExtensions", "()"));
  hidden.Reset();
  EXPECT_TRUE(HasLine(capture.Text(), "SClExtensions::~SClExtensions", "()")) << capture.Text();
}

TEST_F(UserLists, GroupMembershipAndNumberMappings) {
  struct Case {
    uint32_t celt;
    HRESULT expected;
    // An expected 99 means that the output must be left untouched. With too little room just
    // `needed` is set, to 2; with enough room just `fetched` is.
    uint32_t fetched, needed;
    std::vector<uint32_t> ids;
  };
  // bob is in Sales (1) and Service (2).
  Com::SComPtr<ICl4User> bob = Query<ICl4User>(User(2).Get());
  const Case cases[] = {
      {0, S_FALSE, 99, 2, {0, 0}},
      {1, S_FALSE, 99, 2, {0, 0}},
      {2, S_OK, 2, 99, {1, 2}},
      {5, S_OK, 2, 99, {1, 2}},
  };
  for (const Case& c : cases) {
    // The array has two places, matching bob's two groups, also for the call that announces room
    // for five. A third group in the seed would need a larger array here.
    uint32_t ids[2] = {0, 0}, fetched = 99, needed = 99;
    EXPECT_EQ(bob->GetGroupMembership(c.celt, ids, &fetched, &needed), c.expected) << c.celt;
    EXPECT_EQ(fetched, c.fetched) << c.celt;
    EXPECT_EQ(needed, c.needed) << c.celt;
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + 2), c.ids) << c.celt;
  }
  uint32_t id = 0, fetched = 99, needed = 0;
  // With no groups, room for none is enough, so the result is S_OK and not the S_FALSE that bob
  // gets for the same request.
  EXPECT_EQ(Query<ICl4User>(User(5).Get())->GetGroupMembership(0, &id, &fetched, &needed), S_OK) << "in no group";
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(Query<ICl4User>(User(99).Get())->GetGroupMembership(0, &id, &fetched, &needed), E_FAIL);

  auto mappings = [&](uint32_t user) {
    Com::SComPtr<IUnknown> e;
    // This request takes no interface id, so Walk relies on the method handing out this one
    // enumerator type.
    EXPECT_EQ(Query<ICl12User>(User(user).Get())->GetNumberMappingEnum(e.PutVoid()), S_OK);
    std::vector<std::wstring> out;
    Walk<ICl12NumberMappingEnumerator>(e.Get(), [&](const SCl12NumberMappingEntry& r) {
      out.push_back(Text(r.m_InternalNumber) + L">" + Text(r.m_PublicNumber));
    });
    return out;
  };
  EXPECT_EQ(mappings(2), (std::vector<std::wstring>{L"202>+4989123450202"}));
  // User 0 gets a working enumerator without elements; the S_OK check inside the lambda covers
  // this case too.
  EXPECT_TRUE(mappings(0).empty()) << "a new user";
  EXPECT_EQ(Query<ICl12User>(User(2).Get())->GetNumberMappingEnum(nullptr), E_POINTER);
}

}  // namespace
