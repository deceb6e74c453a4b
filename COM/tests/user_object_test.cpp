// The user object on the demo store: its attribute record read by an administrator and by an
// ordinary caller, writes with their limits and rights, a new user, and two writers racing.
#include "COM/ClPBX.h"
#include "COM/PBXTables.h"
#include "com/remote/Marshal.h"
#include "UserStoreFixture.h"
#include "service_base/ResourceTexts.h"

namespace {

using namespace AdminTest;


// Adds no members of its own; it gives these tests their suite name on top of the store fixture.
class UserObject : public UserStoreFixture {};

// Runs one set of reads for three callers, and `admin` picks the expected values. An in-process
// call carries no caller context and counts as an administrator, like root.
TEST_F(UserObject, AdministratorSeesEveryFieldAnOrdinaryCallerNotTheAdministratorsOnes) {
  // bob: logs on automatically at his MAC; carol: a conference user with a short name of her own.
  cache->GetLibManager();
  {
    // Carol gets both the conference flag and the short name "cc", so the two callers must see
    // different texts in one field: the administrator reads the marker "conf", the ordinary caller
    // her real short name.
    auto carol = Stored(3);
    carol.set_ConferenceUser(true);
    carol.set_ShortName(L"cc");
    carol.Update(true);
  }
  struct Case {
    const char* who;
    std::optional<Com::SCallerIdentity> caller;
    bool admin;
  } cases[] = {{"in process", std::nullopt, true}, {"root", UnixCaller(0, 0), true}, {"ordinary", OrdinaryCaller(), false}};
  for (const Case& c : cases) {
    // Left empty for the in-process case. Declared inside the loop, so one caller's context ends
    // before the next caller's begins, and it must be in place before the first read because
    // rights are judged during the call.
    std::optional<Com::SCallContext> context;
    if (c.caller) context.emplace(*c.caller);
    SAttr bob;
    ASSERT_EQ(User(2)->GetAttributes(&bob.p), S_OK) << c.who;
    EXPECT_EQ(bob->m_Version, 1);
    // The size depends on the number of accounts: 164 bytes with none, and 172 for the user with
    // two accounts further down, so 4 bytes per account.
    EXPECT_EQ(bob->m_Size, 164) << "no accounts";
    EXPECT_EQ(bob->m_UserId, 2u);
    EXPECT_EQ(Text(bob->m_Name), L"bob");
    EXPECT_EQ(Text(bob->m_EMailAddress), L"bob@example.org");
    EXPECT_EQ(Text(bob->m_ZanduPin), L"4712");
    // Bit 2 is in the mask but not in the expected value, so the check also demands that it is
    // clear. Low bits outside the mask are not looked at.
    EXPECT_EQ(bob->m_validEntries & 0x0FFFFFFFu & ((1u << 0) | (1u << 1) | (1u << 2) | (1u << 17) | (1u << 18) | (1u << 27)),
              (1u << 0) | (1u << 1) | (1u << 17) | (1u << 18) | (1u << 27))
        << c.who;
    EXPECT_TRUE(bob->m_validEntries2 & (1u << 3)) << "voicemail flag always valid";
    EXPECT_EQ(bob->m_bVoiceMailSent, 0);
    if (c.admin) {
      // The shift leaves bits 28 to 31. 0x7 means 28, 29 and 30 are set and 31 is clear; an
      // ordinary caller must get 0 here, with the values behind those bits left at zero or null.
      EXPECT_EQ(bob->m_validEntries >> 28, 0x7u) << c.who << ": locked, auto login, its phone; no endpoint kind";
      // The low three bits of the second mask: 6 is binary 110, so bit 0 is clear and bits 1 and 2
      // are set. Accounts count as valid although bob has none, which tells "no accounts" from
      // "not shown".
      EXPECT_EQ(bob->m_validEntries2 & 7u, 6u) << c.who << ": no alias, login allowed, accounts";
      EXPECT_EQ(bob->m_bAutoLogin, 1);
      EXPECT_EQ(Text(bob->m_AutoLoginPhone), L"00-0B-82-12-34-56");
    } else {
      EXPECT_EQ(bob->m_validEntries >> 28, 0u) << c.who;
      EXPECT_EQ(bob->m_validEntries2 & 7u, 0u) << c.who;
      EXPECT_EQ(bob->m_bAutoLogin, 0);
      EXPECT_EQ(bob->m_AutoLoginPhone, nullptr);
    }
    SAttr carol;
    ASSERT_EQ(User(3)->GetAttributes(&carol.p), S_OK);
    EXPECT_EQ(Text(carol->m_ShortName), c.admin ? L"conf" : L"cc") << c.who;
    EXPECT_EQ(Text(carol->m_H323Alias), c.admin ? L"carol.h323" : L"<null>") << c.who;
  }
}

TEST_F(UserObject, UnknownUserFailsOnFirstUseAndTheGateAnswersFirst) {
  Com::SComPtr<IClPBX> pbx;
  ASSERT_EQ(AdminCom::CreateSClPBX(nullptr, IClPBX::Iid, pbx.PutVoid()), S_OK);
  Com::SComPtr<IUnknown> object;
  // Handing out the object does not look the user up, so an unknown id succeeds here and fails
  // only when a method first needs the stored entry.
  ASSERT_EQ(pbx->GetUser(999, ICl13User::Iid, object.PutVoid()), S_OK);
  Com::SComPtr<IClUser> user;
  ASSERT_EQ(object->QueryInterface(IClUser::Iid, user.PutVoid()), S_OK);
  Com::SComPtr<IUnknown> factory;
  // This id is IClassFactory: the user object must not pass itself off as its own factory.
  EXPECT_EQ(object->QueryInterface(Com::GuidLiteral("{00000001-0000-0000-C000-000000000046}"), factory.PutVoid()),
            E_NOINTERFACE);
  SAttr attr;
  // Empties the captured trace first, so that the text found below can only come from the failing
  // read.
  capture.Clear();
  EXPECT_EQ(user->GetAttributes(&attr.p), E_FAIL);
  EXPECT_EQ(attr.p, nullptr);
  EXPECT_NE(capture.Text().find("User Not Found"), std::string::npos) << capture.Text();
  SClUserAttributes* write = NewRecord();
  EXPECT_EQ(user->SetAttributes(write), E_FAIL);
  // SetAttributes does not take the record over; the caller frees it after a failure just as after
  // a success.
  AdminCom::FreeUserAttributes(write);
  // Still the unknown user, yet the answer is E_POINTER and not E_FAIL: the out pointer is checked
  // before the user is looked up.
  EXPECT_EQ(user->GetAttributes(nullptr), E_POINTER);

  // Fetched before the service stops, because GetUser is refused afterwards, as the last check
  // shows.
  Com::SComPtr<IClUser> alice = User(1);
  service.stopping = true;
  EXPECT_EQ(alice->GetAttributes(&attr.p), AdminCom::HR_SHUTDOWN_IN_PROGRESS);
  // The null record would be an error in itself. Getting the shutdown code shows that the gate
  // comes before the argument checks, while GetSituations answers E_NOTIMPL even now.
  EXPECT_EQ(alice->SetAttributes(nullptr), AdminCom::HR_SHUTDOWN_IN_PROGRESS);
  EXPECT_EQ(alice->GetSituations(IClUser::Iid, nullptr), E_NOTIMPL);
  Com::SComPtr<IUnknown> none;
  EXPECT_EQ(pbx->GetUser(1, IClUser::Iid, none.PutVoid()), AdminCom::HR_SHUTDOWN_IN_PROGRESS);
}

// The cases share one store and run in order, so what a successful case writes is still there at
// the end. The final checks rely on that.
TEST_F(UserObject, WritesOnlyValidFieldsWithinTheirLimits) {
  // The limit is tested on both sides, 4000 accepted and 4001 refused. `huge` is 65536 characters
  // long.
  const std::wstring comment4000(4000, L'c'), comment4001(4001, L'c'), huge(64 * 1024, L'x');
  struct Case {
    const char* what;
    // Runs on a record that already has the voicemail field set. It may replace m_validEntries but
    // must leave m_validEntries2 alone, or the check for pending fields loses its meaning.
    std::function<void(SClUserAttributes&)> fill;
    HRESULT expected;
  } cases[] = {
      {"comment of exactly 4000", [&](SClUserAttributes& a) { a.m_validEntries = 1u << 26; a.m_Comment = SysAllocString(comment4000.c_str()); }, S_OK},
      {"comment of 4001", [&](SClUserAttributes& a) { a.m_validEntries = 1u << 26; a.m_Comment = SysAllocString(comment4001.c_str()); }, E_INVALIDARG},
      {"name of 64 KiB", [&](SClUserAttributes& a) { a.m_validEntries = 1u << 1; a.m_Name = SysAllocString(huge.c_str()); }, E_INVALIDARG},
      {"version 0, size 100", [](SClUserAttributes& a) { a.m_Version = 0; a.m_Size = 100; a.m_validEntries = 1u << 17; a.m_EMailAddress = SysAllocString(L"x@y"); }, E_INVALIDARG},
      {"version 7, size 164", [](SClUserAttributes& a) { a.m_Version = 7; a.m_validEntries = 1u << 17; a.m_EMailAddress = SysAllocString(L"new@example.org"); }, S_OK},
      {"another user's id", [](SClUserAttributes& a) { a.m_validEntries = 1u | (1u << 17); a.m_UserId = 2; a.m_EMailAddress = SysAllocString(L"x@y"); }, E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    Com::SComPtr<IClUser> alice = User(1);
    SClUserAttributes* a = NewRecord();
    // A field set before the failing one must not stay pending for the next write.
    a->m_validEntries2 = 1u << 3;
    // A value other than 0 or 1 on purpose: the store is expected to hold 1 after a successful
    // write, so the field is kept as a flag and not as a count.
    a->m_bVoiceMailSent = 5;
    c.fill(*a);
    EXPECT_EQ(alice->SetAttributes(a), c.expected) << c.what;
    AdminCom::FreeUserAttributes(a);
    auto stored = Stored(1);
    EXPECT_EQ(stored.get_NewVoicemail(), c.expected == S_OK ? 1 : 0) << c.what;
    if (c.expected != S_OK) {
      // Writes an unrelated field through the same object. If the refused write had left its
      // voicemail value in the object's entry, this successful update would carry it into the
      // store.
      SClUserAttributes* other = NewRecord();
      other->m_validEntries = 1u << 25;
      other->m_MaxVoiceMailRecordingLen = 33;
      EXPECT_EQ(alice->SetAttributes(other), S_OK) << c.what;
      AdminCom::FreeUserAttributes(other);
      EXPECT_EQ(Stored(1).get_NewVoicemail(), 0) << c.what << ": the failed write's field stayed pending";
    }
    // Puts the flag back for the next case. Without it the 1 stored by the first case would still
    // be there when the second one, which must fail, expects 0.
    auto reset = Stored(1);
    reset.set_NewVoicemail(0);
    reset.Update(true);
  }
  // The values of the two successful writes: the comment from the first case, not the 4001
  // characters, and the address from the fifth, not the "x@y" of the refused ones.
  EXPECT_EQ(Stored(1).get_Comment(), comment4000);
  EXPECT_EQ(Stored(1).get_EMail(), L"new@example.org");
  EXPECT_EQ(Stored(1).get_Name(), L"alice");
}

TEST_F(UserObject, OrdinaryCallerCannotChangeAdministratorsFields) {
  Com::SComPtr<IClUser> alice = User(1);
  {
    // Rights follow the caller of each call, not whoever obtained the object: the same `alice` is
    // limited inside this block and has an administrator's rights once the context is gone.
    Com::SCallContext context(OrdinaryCaller());
    SClUserAttributes* a = NewRecord();
    // Bits 1, 18 and 28 are the name, short name and lock, which this caller may not change; bit
    // 13, the forwarding number, is allowed. The forbidden ones are skipped silently, so S_OK does
    // not mean that the whole record was stored.
    a->m_validEntries = (1u << 1) | (1u << 18) | (1u << 28) | (1u << 13);
    a->m_Name = SysAllocString(L"mallory");
    a->m_ShortName = SysAllocString(L"conf");
    a->m_bLocked = 1;
    a->m_DefaultFwdNumber = SysAllocString(L"0891234");
    EXPECT_EQ(alice->SetAttributes(a), S_OK);
    AdminCom::FreeUserAttributes(a);
  }
  auto stored = Stored(1);
  EXPECT_EQ(stored.get_Name(), L"alice");
  EXPECT_EQ(stored.get_ShortName(), L"alice");
  EXPECT_FALSE(stored.get_ConferenceUser());
  EXPECT_FALSE(stored.get_Locked());
  EXPECT_EQ(stored.get_DefaultFwdNum(), L"0891234");

  // An administrator's "conf" makes a conference user, other letter case does not; its name then stays.
  for (const wchar_t* shortName : {L"CONF", L"conf"}) {
    SClUserAttributes* a = NewRecord();
    a->m_validEntries = 1u << 18;
    a->m_ShortName = SysAllocString(shortName);
    EXPECT_EQ(alice->SetAttributes(a), S_OK);
    AdminCom::FreeUserAttributes(a);
    // The comparison is exact: "CONF" leaves the flag off and "conf" turns it on. The order
    // matters, since the rename below needs alice to be a conference user by then.
    EXPECT_EQ(Stored(1).get_ConferenceUser(), std::wstring(shortName) == L"conf") << Text(const_cast<wchar_t*>(shortName));
  }
  SClUserAttributes* a = NewRecord();
  // Unlike the ordinary caller's forbidden fields, which are dropped, renaming a conference user
  // fails the whole write, even for an administrator.
  a->m_validEntries = (1u << 1) | (1u << 18);
  a->m_Name = SysAllocString(L"alicia");
  a->m_ShortName = SysAllocString(L"conf");
  EXPECT_EQ(alice->SetAttributes(a), E_ACCESSDENIED);
  AdminCom::FreeUserAttributes(a);
  EXPECT_EQ(Stored(1).get_Name(), L"alice");
}

TEST_F(UserObject, NewUserIsAddedOnceWithItsAccounts) {
  // Id 0 stands for a user not yet stored. The first write adds the user and ties this object to
  // the new entry, so the second pass changes that entry instead of adding another "frank".
  Com::SComPtr<IClUser> user = User(0);
  for (const wchar_t* email : {L"frank@example.org", L"frank2@example.org"}) {
    // The account array is part of the record, so its capacity is fixed at allocation. The count
    // given here, the one behind m_Size and m_NumNTAccounts must agree.
    SClUserAttributes* a = AdminCom::AllocUserAttributes(2);
    a->m_Version = 1;
    a->m_Size = AdminCom::UserAttributesSize(2);
    a->m_validEntries = (1u << 1) | (1u << 17);
    a->m_validEntries2 = 1u << 2;
    a->m_Name = SysAllocString(L"frank");
    a->m_EMailAddress = SysAllocString(email);
    a->m_NumNTAccounts = 2;
    // One account by name and one as a SID. The name is resolved on the way in: it reads back as
    // S-1-22-1-0, the form for Unix user id 0.
    a->m_NTAccounts[0] = SysAllocString(L".\\root");
    a->m_NTAccounts[1] = SysAllocString(L"S-1-22-1-4321");
    EXPECT_EQ(user->SetAttributes(a), S_OK) << Text(const_cast<wchar_t*>(email));
    AdminCom::FreeUserAttributes(a);
  }
  SConfigStore::SUsers::CMUserEntry frank = cache->GetUsrName(L"frank", true);
  ASSERT_FALSE(frank.IsNull());
  EXPECT_EQ(frank.get_EMail(), L"frank2@example.org") << "the second write changed the user it added";
  SAttr read;
  ASSERT_EQ(user->GetAttributes(&read.p), S_OK);
  // The object reports the id the store gave the new user, no longer the 0 it was made with.
  EXPECT_EQ(read->m_UserId, static_cast<uint32_t>(frank.get_UserID()));
  ASSERT_EQ(read->m_NumNTAccounts, 2);
  EXPECT_EQ(read->m_Size, 172);
  EXPECT_EQ(Text(read->m_NTAccounts[0]), L"S-1-22-1-0");
  EXPECT_EQ(Text(read->m_NTAccounts[1]), L"S-1-22-1-4321");
  // Two writes of two accounts each: 2 means that the list was replaced, where appending would
  // give 4.
  EXPECT_EQ(Stored(frank.get_UserID()).get_NTAccountEntryCollection().get_Count(), 2) << "replaced, not added";
}

TEST_F(UserObject, TwoWritersOfDifferentFieldsBothKeepTheirChange) {
  Com::SComPtr<IClUser> first = User(1), second = User(1);
  SAttr a, b;
  // Both bound before either writes.
  ASSERT_EQ(first->GetAttributes(&a.p), S_OK);
  // Reading binds each object to the entry as it is now, so `second` holds a state that the first
  // write makes out of date. Without these reads there would be no conflict to resolve.
  ASSERT_EQ(second->GetAttributes(&b.p), S_OK);
  SClUserAttributes* mail = NewRecord();
  mail->m_validEntries = 1u << 17;
  mail->m_EMailAddress = SysAllocString(L"alice@new.example.org");
  EXPECT_EQ(first->SetAttributes(mail), S_OK);
  AdminCom::FreeUserAttributes(mail);
  SClUserAttributes* comment = NewRecord();
  comment->m_validEntries = 1u << 26;
  comment->m_Comment = SysAllocString(L"reception");
  capture.Clear();
  // The entry has changed since `second` was bound, so the update is tried again on the current
  // one with just the field this record marks. Writing back everything read earlier would undo the
  // new mail address.
  EXPECT_EQ(second->SetAttributes(comment), S_OK);
  AdminCom::FreeUserAttributes(comment);
  EXPECT_NE(capture.Text().find("changed by another writer"), std::string::npos) << "the retry's warning: " << capture.Text();
  auto stored = Stored(1);
  EXPECT_EQ(stored.get_EMail(), L"alice@new.example.org");
  EXPECT_EQ(stored.get_Comment(), L"reception");
}

}  // namespace

namespace {

using namespace AdminTest;

// A phone object as the client phone object hands itself in.
struct IFakePhone : IUnknown {
  // The interface id under which the phone is registered; the binding is given the id and the
  // pointer together.
  static constexpr IID Iid = Com::GuidLiteral("{0D7C51E2-63B4-4F0A-9E6B-2C61A0B4D7E9}");
};
// Has no behaviour of its own: the test needs an object whose reference count shows who holds it.
class SFakePhone : public Com::SComObjectNoLock<IFakePhone> {};

TEST_F(UserObject, InternalBindingKeepsOnePhoneAndRefCountLinesOnlyAtLevelSix) {
  Com::SComPtr<SClUser> user = Com::MakeObject<SClUser>();
  // Starts at a value that is not the expected one, so the 0 below must have been written by the
  // call.
  uint32_t id = 77;
  EXPECT_EQ(user->GetDbUser(&id), S_OK);
  EXPECT_EQ(id, 0u) << "a fresh object";
  Com::SComPtr<SFakePhone> first = Com::MakeObject<SFakePhone>(), second = Com::MakeObject<SFakePhone>();
  EXPECT_EQ(user->SetDbUserAndPhone(1, IFakePhone::Iid, first.Get()), S_OK);
  // One reference is the local pointer, the other the registration. ReleasePhone must bring the
  // count back to 1, or the phone would outlive its user object.
  EXPECT_EQ(first->GetRefCount(), 2u) << "held in the global interface table";
  // The error concerns the phone alone: a second one is refused while one is registered, but the
  // user id has been taken over by then. A caller must not read E_FAIL as "nothing changed".
  EXPECT_EQ(user->SetDbUserAndPhone(2, IFakePhone::Iid, second.Get()), E_FAIL);
  EXPECT_EQ(second->GetRefCount(), 1u);
  EXPECT_EQ(first->GetRefCount(), 2u) << "the first registration stays";
  EXPECT_EQ(user->GetDbUser(&id), S_OK);
  EXPECT_EQ(id, 2u) << "the id is replaced all the same";
  EXPECT_EQ(user->ReleasePhone(), S_OK);
  EXPECT_EQ(first->GetRefCount(), 1u);

  // The second level shows that the reference lines belong to TraceInfo3 and are not printed at
  // just any setting.
  for (int level : {Tools::TraceInfo3, Tools::TraceDebug3}) {
    Tools::TraceSetModuleLevel(level, AdminCom::TraceModule());
    capture.Clear();
    VK_INCREF(user.Get());
    VK_DECREF(user.Get());
    const bool lines = HasLine(capture.Text(), "SClUser::IncRef", "() ") && HasLine(capture.Text(), "SClUser::DecRef", "() ");
    EXPECT_EQ(lines, level == Tools::TraceInfo3) << level << ": " << capture.Text();
  }
  // The qualified name picks the counter of the COM base. It is back at 1, held by `user`, because
  // both passes paired their increment and decrement on that same counter.
  EXPECT_EQ(user->SClUserComBase::GetRefCount(), 1u) << "IncRef and DecRef are the COM count";
}

}  // namespace

namespace {

using namespace AdminTest;
using namespace SConfigStore::STarvoServer;

TEST_F(UserObject, AListLengthOfZeroEmptiesThatListAfterTheCommit) {
  CMTarvoServerFacade facade = cache->GetServerFacade();
  auto alice = Stored(1);
  CMRedialItemEntry item = CMRedialItemEntry::New();
  item.set_Number(L"202");
  alice.AddRedialItem(facade, item);
  alice.AddPhoneCall(facade, 1, L"202", L"Bob", NotAccepted, SConfigStore::CMSDateTime::Now(), L"201", L"Alice");
  // Counts the rows of the whole table, not just alice's, through a library manager fetched anew
  // for each count. The two checks for 1 below therefore also show that the tables were empty
  // before.
  auto rows = [this](const char* table) {
    SConfigStore::CMLibManager manager = cache->GetLibManager();
    return Admin::ReadTable(manager, table).size();
  };
  ASSERT_EQ(rows("RedialItems"), 1u);
  ASSERT_EQ(rows("UserPhoneCalls"), 1u);
  SClUserAttributes* a = NewRecord();
  // Bit 14 marks the redial length alone. A list is emptied when its length is marked valid and is
  // 0; the phone calls stay because their length is not marked.
  a->m_validEntries = 1u << 14;
  a->m_maxRedialListLength = 0;
  EXPECT_EQ(User(1)->SetAttributes(a), S_OK);
  AdminCom::FreeUserAttributes(a);
  EXPECT_EQ(rows("RedialItems"), 0u);
  EXPECT_EQ(rows("UserPhoneCalls"), 1u) << "its length was not set";
}

}  // namespace

namespace {

using namespace AdminTest;

TEST_F(UserObject, DataFolderIsMadeBelowTheShareOnlyForAUserWithOne) {
  // The share's names as the server's resource texts give them; its users' folder does not exist yet.
  Srv::Res::DataShareName = L"TarvoData";
  Srv::Res::UserDataFolderName = L"Users";
  // Comes after both names are set, so that no path worked out from earlier names is used again.
  SPathHelper::ResetCachesForTest();
  // Removes what an earlier run may have left, or the folder check at the end could pass without
  // anything being created.
  std::filesystem::remove_all(Srv::DataShareFolder() + "/Users");
  {
    // Stored before the object is bound: the record read below takes its data folder from this
    // entry.
    auto alice = Stored(1);
    alice.set_ScriptPath(L"alice-data");
    alice.Update(true);
  }
  Com::SComPtr<IClUser> alice = User(1);
  SAttr attr;
  ASSERT_EQ(alice->GetAttributes(&attr.p), S_OK);  // bound
  Com::SComPtr<ICl4User> four;
  ASSERT_EQ(alice->QueryInterface(ICl4User::Iid, four.PutVoid()), S_OK);
  ASSERT_EQ(four->CreateCheckUserFolder(), S_OK) << capture.Text();
  // The record names the folder below the share; its local form now exists.
  SPathHelper helper(true);
  std::wstring local;
  // The record gives the folder as a share path, which has to be turned into a local one before
  // the file system can be asked about it.
  ASSERT_TRUE(helper.GetLocalPath(local, Text(attr->m_UserDataDir))) << Text(attr->m_UserDataDir);
  EXPECT_TRUE(std::filesystem::is_directory(local)) << SConfigStore::ToUtf8(local);

  // bob has no data folder: nothing is made; an object that never bound fails as a server fault.
  Com::SComPtr<IClUser> bob = User(2);
  SAttr bobs;
  ASSERT_EQ(bob->GetAttributes(&bobs.p), S_OK);
  ASSERT_EQ(bob->QueryInterface(ICl4User::Iid, four.PutVoid()), S_OK);
  EXPECT_EQ(four->CreateCheckUserFolder(), E_FAIL);
  // A fresh object for alice, who does have a folder, still fails: CreateCheckUserFolder does not
  // bind the object itself, unlike the attribute and configuration buffer calls. Call one of those
  // first.
  ASSERT_EQ(User(1)->QueryInterface(ICl4User::Iid, four.PutVoid()), S_OK);
  EXPECT_EQ(four->CreateCheckUserFolder(), RPC_E_SERVERFAULT);
}

}  // namespace

namespace {

using namespace AdminTest;

// The configuration buffer: the lengths the caller learns, what the store keeps, the same for an
// ordinary caller (the object asks no rights: whoever holds it may), and through the wire's stub.
TEST_F(UserObject, ConfigBufferIsReadBackWhateverItsSizeAndTellsTheLengthItNeeds) {
  Com::SComPtr<IClUser> alice = User(1);
  // The 9 here and the 7s below are markers: a buffer that must stay untouched keeps its 9, and
  // lengths that must be written lose their 7.
  std::vector<uint8_t> out{9};
  uint32_t returned = 7, needed = 7;
  ASSERT_EQ(alice->GetConfigBuffer(0, nullptr, &returned, &needed), S_OK) << "no data yet";
  EXPECT_EQ(std::make_pair(returned, needed), std::make_pair(0u, 0u));

  // Holds a zero byte and 0xFF, so data treated as text somewhere on the way would come back
  // changed.
  const std::vector<uint8_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF};
  ASSERT_EQ(alice->SetConfigBuffer(10, &ten), S_OK);
  // The way to learn the size: ask with length 0, get S_FALSE and 10 as the length needed, then
  // call again with 10. Once the data fits, the needed length reads 0 and the returned one 10.
  EXPECT_EQ(alice->GetConfigBuffer(0, nullptr, &returned, &needed), S_FALSE);
  EXPECT_EQ(std::make_pair(returned, needed), std::make_pair(0u, 10u));
  // One byte short: the data is not cut to fit, so the caller gets either the whole of it or none.
  EXPECT_EQ(alice->GetConfigBuffer(9, &out, &returned, &needed), S_FALSE);
  EXPECT_EQ(out, std::vector<uint8_t>{9}) << "nothing copied";
  ASSERT_EQ(alice->GetConfigBuffer(10, &out, &returned, &needed), S_OK);
  EXPECT_EQ(std::make_pair(returned, needed), std::make_pair(10u, 0u));
  EXPECT_EQ(out, ten);
  EXPECT_EQ(Stored(1).GetUserConfigData(), ten);

  // Only the first `len` bytes; a length beyond the buffer and missing pointers are refused unchanged.
  ASSERT_EQ(alice->SetConfigBuffer(3, &ten), S_OK);
  EXPECT_EQ(Stored(1).GetUserConfigData(), std::vector<uint8_t>(ten.begin(), ten.begin() + 3));
  // The vector holds 10 bytes, so a length of 11 would read past its end.
  EXPECT_EQ(alice->SetConfigBuffer(11, &ten), E_POINTER);
  EXPECT_EQ(alice->SetConfigBuffer(1, nullptr), E_POINTER);
  EXPECT_EQ(alice->GetConfigBuffer(1, nullptr, &returned, &needed), E_POINTER);
  EXPECT_EQ(alice->GetConfigBuffer(0, nullptr, nullptr, &needed), E_POINTER);
  EXPECT_EQ(Stored(1).GetUserConfigData().size(), 3u);
  // Length 0 clears the stored data, and no buffer is needed for it, whereas length 1 without one
  // was refused above.
  ASSERT_EQ(alice->SetConfigBuffer(0, nullptr), S_OK);
  EXPECT_TRUE(Stored(1).GetUserConfigData().empty());

  {
    Com::SCallContext context(OrdinaryCaller());
    Com::SComPtr<IClUser> bob = User(2);
    const std::vector<uint8_t> one = {42};
    EXPECT_EQ(bob->SetConfigBuffer(1, &one), S_OK);
    EXPECT_EQ(bob->GetConfigBuffer(1, &out, &returned, &needed), S_OK);
    EXPECT_EQ(out, one);
  }

  // Unknown user, new user not yet stored, stopping service.
  Com::SComPtr<IClUser> nobody = User(999);
  capture.Clear();
  EXPECT_EQ(nobody->GetConfigBuffer(0, nullptr, &returned, &needed), E_FAIL);
  EXPECT_NE(capture.Text().find("User Not Found"), std::string::npos) << capture.Text();
  // A new user has no entry to hold the data until SetAttributes has stored it, so the buffer
  // cannot be written first.
  EXPECT_EQ(User(0)->SetConfigBuffer(1, &ten), E_FAIL);
  service.stopping = true;
  EXPECT_EQ(alice->GetConfigBuffer(0, nullptr, &returned, &needed), AdminCom::HR_SHUTDOWN_IN_PROGRESS);
  EXPECT_EQ(alice->SetConfigBuffer(0, nullptr), AdminCom::HR_SHUTDOWN_IN_PROGRESS);
  // Needed for the rest of the test: the stub ends up in the same methods, which would answer with
  // the shutdown code.
  service.stopping = false;

  // Through the stub: Maxlen bounds the bytes and pLenReturned counts them.
  AdminCom::RegisterUserTables();
  const Com::Remote::SInterfaceTable* table = Com::Remote::FindInterfaceTable(IClUser::Iid);
  ASSERT_NE(table, nullptr);
  // The position of each method in the interface table; the stub is told by this number which
  // method to call.
  uint32_t setSlot = 0, getSlot = 0;
  const Com::Remote::SMethodInfo* set = table->Find("SetConfigBuffer", &setSlot);
  const Com::Remote::SMethodInfo* get = table->Find("GetConfigBuffer", &getSlot);
  ASSERT_TRUE(set && get);
  // Arguments travel as an array in parameter order: the length, then the encoded bytes.
  const Com::Remote::Json setArgs = Com::Remote::Json::array({10, Com::Remote::EncodeBytes(ten)});
  Com::Remote::SCallFrame setFrame(*set, setArgs, nullptr);
  ASSERT_EQ(table->stub(alice.Get(), setSlot, setFrame), S_OK);
  // Repeats both answers over the wire. With 0 the call gives S_FALSE, a needed length of 10 and
  // no pBuf at all; with 10 it gives S_OK, a needed length of 0 and the buffer.
  for (uint32_t maxlen : {0u, 10u}) {
    const Com::Remote::Json getArgs = Com::Remote::Json::array({maxlen});
    Com::Remote::SCallFrame getFrame(*get, getArgs, nullptr);
    ASSERT_EQ(table->stub(alice.Get(), getSlot, getFrame), maxlen ? S_OK : S_FALSE);
    std::string error;
    EXPECT_TRUE(Com::Remote::CheckOutArgs(*get, getFrame.Out(), error, getArgs)) << error;
    // The default of 99 matches neither expected value, so a missing pLenNeeded fails the check
    // instead of passing as 0.
    EXPECT_EQ(getFrame.Out().value("pLenNeeded", 99u), maxlen ? 0u : 10u);
    EXPECT_EQ(getFrame.Out().contains("pBuf"), maxlen != 0);
  }
  std::string error;
  // One byte above the limit is refused by the argument check alone, before a frame is built or
  // the object is called.
  EXPECT_FALSE(Com::Remote::CheckInArgs(*get, Com::Remote::Json::array({Com::Remote::MaxBytesLength + 1}), error));
  EXPECT_NE(error.find("'Maxlen' asks for"), std::string::npos) << error;
}

}  // namespace
