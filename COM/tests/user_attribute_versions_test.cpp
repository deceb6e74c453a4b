// The later versions of the user attribute record, as a table over versions and the fields they add:
// what an administrator and an ordinary caller read and may write, the header check of the versions
// that have one, and the rules that differ from the first version.
#include <functional>

#include "COM/UserAttributeVersions.h"
#include "UserStoreFixture.h"

namespace {

using namespace AdminTest;
using AdminCom::EUserAttrAccess;
using AdminCom::EUserAttrExtra;
using AdminCom::SUserAttrVersion;

// This is the field's flag in m_validEntries2 alone. Where a version keeps a field's bit in
// another mask, this value does not find it.
constexpr uint32_t Bit2(EUserAttrExtra f) { return 1u << AdminCom::ValidBit(f); }

class UserAttributeVersions : public UserStoreFixture {
protected:
  // The tests name versions by number, so this maps a number to the interface and method that
  // serve it. Version 1 is called on IClUser itself, the others on an interface got through Query,
  // whose temporary pointer keeps it held until the call returns. The record comes back through
  // the address of out.p.
  HRESULT Read(IClUser* user, int version, SAttr& out) {
    Com::SComPtr<IUnknown> itf;
    switch (version) {
      case 1: return user->GetAttributes(&out.p);
      case 2: return Query<ICl2User>(user)->GetAttributes2(&out.p);
      case 4: return Query<ICl4User>(user)->GetAttributes4(&out.p);
      case 5: return Query<ICl5User>(user)->GetAttributes5(&out.p);
      case 7: return Query<ICl7User>(user)->GetAttributes7(&out.p);
      case 8: return Query<ICl8User>(user)->GetAttributes8(&out.p);
      case 12: return Query<ICl12User>(user)->GetAttributes12(&out.p);
      case 13: return Query<ICl13User>(user)->GetAttributes13(&out.p);
    }
    // A version without a case above ends here, so a table row naming one fails its S_OK check
    // instead of passing unnoticed.
    return E_NOTIMPL;
  }
  // Mirrors Read but has no case for version 13, which has no write to call here. The record stays
  // the caller's: the tests free it after the call, whether the write was accepted or refused.
  HRESULT Write(IClUser* user, int version, SClUserAttributes* attr) {
    switch (version) {
      case 1: return user->SetAttributes(attr);
      case 2: return Query<ICl2User>(user)->SetAttributes2(attr);
      case 4: return Query<ICl4User>(user)->SetAttributes4(attr);
      case 5: return Query<ICl5User>(user)->SetAttributes5(attr);
      case 7: return Query<ICl7User>(user)->SetAttributes7(attr);
      case 8: return Query<ICl8User>(user)->SetAttributes8(attr);
      case 12: return Query<ICl12User>(user)->SetAttributes12(attr);
    }
    return E_NOTIMPL;
  }
  template <class Itf>
  static Com::SComPtr<Itf> Query(IClUser* user) {
    Com::SComPtr<Itf> itf;
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and so
    // cannot stand in a function that returns one.
    EXPECT_EQ(user->QueryInterface(Itf::Iid, itf.PutVoid()), S_OK);
    return itf;
  }
  // alice with none of the values the field table writes.
  void ResetAlice() {
    // The values here must differ from those in kFieldCases, or a read-back would succeed without
    // a write. The fax type starts at 0 and is written as 2, the auth mode goes from 2 to 1, and
    // the two codecs that start as true are written as 0.
    auto alice = Stored(1);
    alice.set_FaxType(0);
    alice.set_ExchangeMailboxNull();
    alice.set_ExchangeMailboxIDNull();
    alice.set_LastFailedPINAuthLocalNull();
    alice.set_NumFailedPINAuthNull();
    alice.set_CodecG711(true);
    alice.set_CodecG729(true);
    alice.set_CodecT38(false);
    alice.set_RecordingCodecNull();
    alice.set_SIPLoginAllowed(false);
    alice.set_SIPUserIDNull();
    alice.set_SIPUserNameNull();
    alice.set_SIPPasswordNull();
    alice.set_SIPAuthMode(2);
    alice.set_LoginDeviceType(1);
    alice.Update(true);
  }
  // A record of `v` with nothing valid yet.
  static SClUserAttributes* NewRecordOf(const SUserAttrVersion& v) {
    SClUserAttributes* a = AdminCom::AllocUserAttributes(0);
    // Versions with a header get their own number and fixed size, which lets the record pass the
    // header check. For the others both members stay as allocated.
    if (v.header) {
      a->m_Version = v.version;
      a->m_Size = v.fixedSize;
    }
    return a;
  }
};

// Each added field: how a writer sets it, what the store then holds, and what a reader sees.
struct SFieldCase {
  EUserAttrExtra field;
  // Fills in the value only. The validity bit is set by the test, so a setter that is called
  // without it marks nothing for writing.
  std::function<void(SClUserAttributes&)> set;
  // Compares with what the store should give back, which need not be the number written: a flag
  // set to 7 has to read back as 1.
  std::function<bool(const SClUserAttributes&)> readBack;
};

// A field without a row here is passed over by the test below without a failure, so a newly added
// writable field needs its own row. The CodecT38 and SIPLoginAllowed rows write 7 and 5 and expect
// 1, which shows that a non-zero flag is reduced to true on its way through the store.
const SFieldCase kFieldCases[] = {
    {EUserAttrExtra::FaxType, [](SClUserAttributes& a) { a.m_FaxType = 2; },
     [](const SClUserAttributes& a) { return a.m_FaxType == 2; }},
    {EUserAttrExtra::ExchangeMailbox, [](SClUserAttributes& a) { a.m_ExchangeMailbox = SysAllocString(L"alice@mail"); },
     [](const SClUserAttributes& a) { return Text(a.m_ExchangeMailbox) == L"alice@mail"; }},
    {EUserAttrExtra::ExchangeMailboxID, [](SClUserAttributes& a) { a.m_ExchangeMailboxID = SysAllocString(L"mbx-17"); },
     [](const SClUserAttributes& a) { return Text(a.m_ExchangeMailboxID) == L"mbx-17"; }},
    {EUserAttrExtra::LastFailedPINAuth, [](SClUserAttributes& a) { a.m_LastFailedPINAuth = SClTime{2026, 3, 29, 2, 30, 5, 0}; },
     [](const SClUserAttributes& a) {
       // Central European clocks jump from 02:00 to 03:00 on this date, so 02:30 does not exist
       // there as local time. Getting hour 2 back shows that the value was not shifted by a
       // conversion on the way. The last member of the time is not compared.
       const SClTime& t = a.m_LastFailedPINAuth;
       return t.year == 2026 && t.month == 3 && t.day == 29 && t.hour == 2 && t.minute == 30 && t.second == 5;
     }},
    {EUserAttrExtra::NumFailedPINAuth, [](SClUserAttributes& a) { a.m_NumFailedPINAuth = 3; },
     [](const SClUserAttributes& a) { return a.m_NumFailedPINAuth == 3; }},
    {EUserAttrExtra::CodecG711, [](SClUserAttributes& a) { a.m_bCodecG711 = 0; },
     [](const SClUserAttributes& a) { return a.m_bCodecG711 == 0; }},
    {EUserAttrExtra::CodecG729, [](SClUserAttributes& a) { a.m_bCodecG729 = 0; },
     [](const SClUserAttributes& a) { return a.m_bCodecG729 == 0; }},
    {EUserAttrExtra::CodecT38, [](SClUserAttributes& a) { a.m_bCodecT38 = 7; },
     [](const SClUserAttributes& a) { return a.m_bCodecT38 == 1; }},
    {EUserAttrExtra::RecordingCodec, [](SClUserAttributes& a) { a.m_RecordingCodec = 4; },
     [](const SClUserAttributes& a) { return a.m_RecordingCodec == 4; }},
    {EUserAttrExtra::SIPLoginAllowed, [](SClUserAttributes& a) { a.m_bSIPLoginAllowed = 5; },
     [](const SClUserAttributes& a) { return a.m_bSIPLoginAllowed == 1; }},
    {EUserAttrExtra::SIPUserID, [](SClUserAttributes& a) { a.m_SIPUserID = SysAllocString(L"alice-sip"); },
     [](const SClUserAttributes& a) { return Text(a.m_SIPUserID) == L"alice-sip"; }},
    {EUserAttrExtra::SIPUserName, [](SClUserAttributes& a) { a.m_SIPUserName = SysAllocString(L"alice-auth"); },
     [](const SClUserAttributes& a) { return Text(a.m_SIPUserName) == L"alice-auth"; }},
    {EUserAttrExtra::SIPPassword, [](SClUserAttributes& a) { a.m_SIPPassword = SysAllocString(L"s3cret!"); },
     [](const SClUserAttributes& a) { return Text(a.m_SIPPassword) == L"s3cret!"; }},
    {EUserAttrExtra::SIPAuthMode, [](SClUserAttributes& a) { a.m_SIPAuthMode = 1; },
     [](const SClUserAttributes& a) { return a.m_SIPAuthMode == 1; }},
    {EUserAttrExtra::LoginDeviceType, [](SClUserAttributes& a) { a.m_LoginDeviceType = 3; },
     [](const SClUserAttributes& a) { return a.m_LoginDeviceType == 3; }},
};

// Every version, every field it adds, written by an ordinary caller and then by an administrator:
// the ordinary caller changes only the fields for every caller, and reads without the
// administrators' ones; the administrator reads back what he wrote.
TEST_F(UserAttributeVersions, EveryVersionReadsAndWritesItsFieldsByTheCallersRights) {
  for (const SUserAttrVersion& v : AdminCom::UserAttrVersions()) {
    // Both skips are needed: the cases cover what later versions add to the first, and a read-only
    // version has no setter to take the write.
    if (v.version == 1 || v.readOnly) continue;
    for (const SFieldCase& c : kFieldCases) {
      if (!v.Has(c.field)) continue;
      // The extras are indexed by the enumeration's value, so their table has to stay in the order
      // of EUserAttrExtra. Otherwise the rights of another field would be tested here.
      const auto& info = AdminCom::UserAttrExtras()[static_cast<size_t>(c.field)];
      const std::string what = std::string(v.recordName) + " " + info.name;
      // The field written, then the record read back.
      auto writeAndRead = [&](SAttr& seen) {
        SClUserAttributes* a = NewRecordOf(v);
        // One bit alone is set, so whatever changes in the store can be put down to this field.
        a->m_validEntries2 = Bit2(c.field);
        c.set(*a);
        // S_OK is expected from the ordinary caller too, even for a field he may not write: such a
        // field is passed over silently and does not fail the call.
        EXPECT_EQ(Write(User(1).Get(), v.version, a), S_OK) << what;
        AdminCom::FreeUserAttributes(a);
        return Read(User(1).Get(), v.version, seen);
      };
      ResetAlice();
      {
        // The context makes the ordinary caller current until the closing brace. The second write
        // runs after it has ended and therefore with the fixture's own administrator rights.
        Com::SCallContext context(OrdinaryCaller());
        SAttr seen;
        ASSERT_EQ(writeAndRead(seen), S_OK) << what;
        // A hidden field must show neither its bit nor its value, since a reader that ignores the
        // mask would otherwise still see the content.
        if (info.read == EUserAttrAccess::Admin) {
          EXPECT_FALSE(seen->m_validEntries2 & Bit2(c.field)) << what << ": an ordinary reader's bit";
          EXPECT_FALSE(c.readBack(*seen.p)) << what << ": an administrators' field shown to an ordinary caller";
        }
        // Three outcomes are told apart. A field open for writing must show the new value; a
        // readable field closed for writing must keep the reset value; a field closed both ways
        // gets no further check, because this caller's read cannot tell whether it changed. A
        // field open for writing but hidden from reading would contradict the check above, so the
        // rights table must not hold one.
        if (info.write == EUserAttrAccess::All) {
          EXPECT_TRUE(c.readBack(*seen.p)) << what << ": a field for every caller was not written";
        } else if (info.read == EUserAttrAccess::All) {
          EXPECT_FALSE(c.readBack(*seen.p)) << what << ": an ordinary caller changed an administrators' field";
        }
      }
      SAttr seen;
      ASSERT_EQ(writeAndRead(seen), S_OK) << what;
      EXPECT_TRUE(seen->m_validEntries2 & Bit2(c.field)) << what;
      EXPECT_TRUE(c.readBack(*seen.p)) << what << ": the administrator's write did not read back";
      EXPECT_EQ(seen->m_validEntries2 & (Bit2(EUserAttrExtra::Reserved1) | Bit2(EUserAttrExtra::Reserved2)), 0u);
    }
  }
}

TEST_F(UserAttributeVersions, SizesHeadersAndFieldsTheVersionsDoNotCarry) {
  // alice has one account.
  struct Case {
    int version;
    int32_t size;  // as a reader sees it (0: no header)
  } cases[] = {{1, 168}, {2, 188}, {4, 0}, {5, 0}, {7, 0}, {8, 0}, {12, 0}, {13, 0}};
  for (const Case& c : cases) {
    SAttr a;
    ASSERT_EQ(Read(User(1).Get(), c.version, a), S_OK) << c.version;
    // The sizes in the table include the accounts, so they hold only while the seed gives alice
    // exactly one.
    ASSERT_EQ(a->m_NumNTAccounts, 1);
    EXPECT_EQ(a->m_Size, c.size) << c.version;
    // A version without a header leaves the version number at 0 as well as the size.
    EXPECT_EQ(a->m_Version, c.size ? c.version : 0) << c.version;
    // The result is dereferenced unchecked, so the cases may name only versions that have a row. A
    // number without one gives null, as 3 does at the end of this test.
    const SUserAttrVersion& v = *AdminCom::FindUserAttrVersion(c.version);
    for (const auto& info : AdminCom::UserAttrExtras())
      if (!v.Has(info.field)) {
        EXPECT_FALSE(a->m_validEntries2 & Bit2(info.field)) << c.version << " " << info.name;
      }
  }
  // Read with one account, this version reports 188; the second account adds 16 and makes 204.
  EXPECT_EQ(AdminCom::FindUserAttrVersion(2)->Size(2), 204) << "16 bytes an account in version 2";
  // The size can be computed for version 8 too, although its records reach a reader with m_Size 0.
  EXPECT_EQ(AdminCom::FindUserAttrVersion(8)->Size(2), 236);
  EXPECT_EQ(AdminCom::FindUserAttrVersion(3), nullptr);
}

// The header of versions 1 and 2: a record that is neither of the version nor large enough is
// refused and writes nothing; the later versions' rules for the user id and the short name.
TEST_F(UserAttributeVersions, HeaderChecksAndTheLaterVersionsWriteRules) {
  // Either condition is enough by itself. The row with version 2 and size 0 passes on its number,
  // the one with version 9 and size 204 on its size, and version 9 with size 100 meets neither.
  struct Case {
    const char* what;
    int method;
    int32_t version, size;
    HRESULT expected;
  } cases[] = {
      {"version 1 record to version 2", 2, 1, 164, E_INVALIDARG},
      {"unknown version, size that lies", 2, 9, 100, E_INVALIDARG},
      {"unknown version, large enough", 2, 9, 204, S_OK},
      {"version 2", 2, 2, 0, S_OK},
      {"version 1, size that lies", 1, 3, 163, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SClUserAttributes* a = AdminCom::AllocUserAttributes(0);
    a->m_Version = c.version;
    a->m_Size = c.size;
    // Bit 26 of the first mask marks m_Comment, the value that shows whether the write took place.
    a->m_validEntries = 1u << 26;
    a->m_Comment = SysAllocString(L"changed");
    EXPECT_EQ(Write(User(1).Get(), c.method, a), c.expected) << c.what;
    AdminCom::FreeUserAttributes(a);
    // A null comment is turned into an empty text first, so one comparison serves both the refused
    // and the accepted rows.
    EXPECT_EQ(Stored(1).get_IsCommentNull() ? L"" : Stored(1).get_Comment(), c.expected == S_OK ? L"changed" : L"")
        << c.what;
    // Without this, the comment written by the accepted fourth row would still be there when the
    // refused fifth row expects none.
    auto reset = Stored(1);
    reset.set_CommentNull();
    reset.Update(true);
  }
  // An empty short name: the first version clears it, the later ones keep it empty.
  for (int version : {1, 2, 4, 8}) {
    SClUserAttributes* a = NewRecordOf(*AdminCom::FindUserAttrVersion(version));
    // Bit 18 marks m_ShortName. Version 1 runs first and leaves null behind, so the non-null value
    // after version 2 comes from that write.
    a->m_validEntries = 1u << 18;
    a->m_ShortName = SysAllocString(L"");
    EXPECT_EQ(Write(User(1).Get(), version, a), S_OK);
    AdminCom::FreeUserAttributes(a);
    EXPECT_EQ(Stored(1).get_IsShortNameNull(), version == 1) << version;
  }
  // A new user: the later versions do not compare the user id, the first one does.
  for (int version : {1, 5}) {
    SClUserAttributes* a = NewRecordOf(*AdminCom::FindUserAttrVersion(version));
    // Bits 0 and 1 mark the user id and the name. The id 42 does not match the object for user 0,
    // so version 1 refuses the record even for an administrator, while version 5 creates the user.
    a->m_validEntries = 1u | (1u << 1);
    a->m_UserId = 42;
    // The version number in the name keeps the two newcomers apart.
    const std::wstring name = L"newcomer" + std::to_wstring(version);
    a->m_Name = SysAllocString(name.c_str());
    EXPECT_EQ(Write(User(0).Get(), version, a), version == 1 ? E_ACCESSDENIED : S_OK) << version;
    AdminCom::FreeUserAttributes(a);
  }
}

TEST_F(UserAttributeVersions, BadValuesAreRefusedAndWriteNothing) {
  // Two cases capture these strings by reference, so they must be declared before the table and
  // outlive its loop.
  const std::wstring mailbox81(81, L'm'), password129(129, L'p');
  struct Case {
    const char* what;
    std::function<void(SClUserAttributes&)> fill;
    HRESULT expected;
  } cases[] = {
      {"auth mode 3", [](SClUserAttributes& a) { a.m_validEntries2 |= Bit2(EUserAttrExtra::SIPAuthMode); a.m_SIPAuthMode = 3; }, E_INVALIDARG},
      {"auth mode -1", [](SClUserAttributes& a) { a.m_validEntries2 |= Bit2(EUserAttrExtra::SIPAuthMode); a.m_SIPAuthMode = -1; }, E_INVALIDARG},
      {"mailbox of 81", [&](SClUserAttributes& a) { a.m_validEntries2 |= Bit2(EUserAttrExtra::ExchangeMailbox); a.m_ExchangeMailbox = SysAllocString(mailbox81.c_str()); }, E_INVALIDARG},
      {"password of 129", [&](SClUserAttributes& a) { a.m_validEntries2 |= Bit2(EUserAttrExtra::SIPPassword); a.m_SIPPassword = SysAllocString(password129.c_str()); }, E_INVALIDARG},
      {"fax type 3 stores 0", [](SClUserAttributes& a) { a.m_validEntries2 |= Bit2(EUserAttrExtra::FaxType); a.m_FaxType = 3; }, S_OK},
  };
  for (const Case& c : cases) {
    {
      auto alice = Stored(1);
      // Starting from 2 makes the 0 expected after fax type 3 a visible change and not a leftover.
      alice.set_FaxType(2);
      alice.Update(true);
    }
    SClUserAttributes* a = NewRecordOf(*AdminCom::FindUserAttrVersion(8));
    // A field for every caller, set before the failing one, must not be written either.
    a->m_validEntries2 = Bit2(EUserAttrExtra::RecordingCodec);
    a->m_RecordingCodec = 9;
    // The cases add their bit with |=, so this has to follow the assignment of the codec's bit,
    // which would otherwise wipe theirs out.
    c.fill(*a);
    EXPECT_EQ(Write(User(1).Get(), 8, a), c.expected) << c.what;
    AdminCom::FreeUserAttributes(a);
    auto stored = Stored(1);
    // The codec must be 9 exactly when the call succeeded, so one bad field holds back the good
    // one too. The null test comes first because there may be no value to get.
    EXPECT_EQ(!stored.get_IsRecordingCodecNull() && stored.get_RecordingCodec() == 9, c.expected == S_OK) << c.what;
    if (c.expected == S_OK) {
      EXPECT_EQ(stored.get_FaxType(), 0) << c.what;
    }
    // Removes the 9 an accepted row leaves, so that it cannot be taken for the next row's write.
    stored.set_RecordingCodecNull();
    stored.Update(true);
  }
  // Version 8 clears the password with an empty one: it reads back without its bit.
  {
    auto alice = Stored(1);
    alice.set_SIPPassword(L"old");
    alice.Update(true);
  }
  SClUserAttributes* a = NewRecordOf(*AdminCom::FindUserAttrVersion(8));
  a->m_validEntries2 = Bit2(EUserAttrExtra::SIPPassword);
  a->m_SIPPassword = SysAllocString(L"");
  EXPECT_EQ(Write(User(1).Get(), 8, a), S_OK);
  AdminCom::FreeUserAttributes(a);
  SAttr seen;
  ASSERT_EQ(Read(User(1).Get(), 8, seen), S_OK);
  // The read is made as administrator, so the missing bit means that there is no password and not
  // that the caller may not see it.
  EXPECT_EQ(seen->m_SIPPassword, nullptr);
  EXPECT_FALSE(seen->m_validEntries2 & Bit2(EUserAttrExtra::SIPPassword));
}

}  // namespace
