// Versions 12 and 13 of the user attribute record: the location's dialling and time-zone data and
// the intrusion numbers, read for every caller and never written, where each version keeps their
// validity bits, and the write rules of version 12.
#include <optional>

#include "COM/UserAttributeVersions.h"
#include "UserStoreFixture.h"

namespace {

using namespace AdminTest;
using AdminCom::EUserAttrExtra;


class UserLocationFields : public UserStoreFixture {
protected:
  // Version 12 is picked out and other numbers go to version 13, so the tests pass just these two.
  // The interface pointer is a local variable and keeps the object held during the call.
  HRESULT Read(int version, SAttr& out, uint32_t id = 1) {
    Com::SComPtr<IClUser> user = User(id);
    if (version == 12) {
      Com::SComPtr<ICl12User> v12;
      EXPECT_EQ(user->QueryInterface(ICl12User::Iid, v12.PutVoid()), S_OK);
      return v12->GetAttributes12(&out.p);
    }
    Com::SComPtr<ICl13User> v13;
    EXPECT_EQ(user->QueryInterface(ICl13User::Iid, v13.PutVoid()), S_OK);
    return v13->GetAttributes13(&out.p);
  }
  // The record is passed on as it is, null included, and remains the caller's to free.
  HRESULT Write12(SClUserAttributes* attr, uint32_t id = 1) {
    Com::SComPtr<ICl12User> v12;
    EXPECT_EQ(User(id)->QueryInterface(ICl12User::Iid, v12.PutVoid()), S_OK);
    return v12->SetAttributes12(attr);
  }
  void Exec(const std::string& sql) {
    Admin::LoadSeed(store, sql, "extra.sql");
    // The SQL changes the tables behind the cache's back, so without this step a read could still
    // give the earlier location. It covers location 1 alone; a test that uses another one has to
    // drop that entry itself.
    cache->GetLocID(1, true);  // the cache reads the location afresh
  }
  // Whether a field's bit is set where version `version` keeps it.
  static bool Valid(int version, const SClUserAttributes& a, EUserAttrExtra f) {
    const AdminCom::SUserAttrVersion& v = *AdminCom::FindUserAttrVersion(version);
    // The mask and the bit within it both depend on the version, so they are looked up together.
    // The const_cast is there because ValidMask takes a writable record; nothing is written
    // through it.
    return (AdminCom::ValidMask(v, const_cast<SClUserAttributes&>(a), f) & AdminCom::ValidMaskBit(v, f)) != 0;
  }
};

TEST_F(UserLocationFields, PublicAccessPrefixesAreJoinedAsTheyStand) {
  struct Case {
    const char* prefixes;  // the VALUES of alice's location's prefixes, in position order
    const wchar_t* joined;
  };
  // A separator goes in only once there is text before it. For '0', '' and '00' the text grows
  // from "0" to "0;" and then to "0;;00", whereas '' followed by '0' gives just "0".
  const Case cases[] = {
      {"(1, '0', 0), (1, '00', 1)", L"0;00"},
      {"", L""},
      {"(1, '', 0), (1, '0', 1)", L"0"},                   // an empty first prefix leaves no separator
      {"(1, '0', 0), (1, '', 1), (1, '00', 2)", L"0;;00"},  // an empty later one leaves two
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefixes);
    // The old rows go first so that cases do not add up. With no prefixes the INSERT is left out
    // altogether, because VALUES with nothing after it is not valid SQL.
    Exec(std::string("DELETE FROM LocationPublicAccessPrefixes WHERE LocationID = 1;") +
         (*c.prefixes ? std::string("INSERT INTO LocationPublicAccessPrefixes (LocationID, Prefix, Position) VALUES ") +
                            c.prefixes + ";"
                      : std::string()));
    for (int version : {12, 13}) {
      SAttr a;
      ASSERT_EQ(Read(version, a), S_OK);
      EXPECT_EQ(Text(a->m_PublicAccessPrefixes), c.joined) << version;
      // The bit is expected for the empty list too: an empty text is a valid answer here, not a
      // missing one.
      EXPECT_TRUE(Valid(version, *a.p, EUserAttrExtra::PublicAccessPrefixes)) << version;
      EXPECT_EQ(Text(a->m_CountryCode), L"49");
      EXPECT_EQ(Text(a->m_AreaCode), L"89");
      EXPECT_EQ(Text(a->m_InternationalCallPrefix), L"00");
      EXPECT_EQ(Text(a->m_LongDistCallPrefix), L"0");
    }
  }
}

TEST_F(UserLocationFields, DaylightSavingTimeIsToldOnlyForALocationWithItsDates) {
  // The time is taken once, before the loop. The rows keep at least half an hour away from a
  // boundary, so the moments that pass until the read do not change a result.
  const int64_t now = SConfigStore::CMSDateTime::Now().UnixMilliseconds(), day = 86400000;
  struct Case {
    const char* what;
    std::string set;
    bool deltaValid, flagValid;
    int32_t flag;
  };
  // In the last row the end lies at now plus 30 minutes; less the 60 of the delta it is now minus
  // 30, so the flag is 0. It still counts as valid, as it does in the row that is over, because
  // both dates are known.
  const Case cases[] = {
      {"no dates", "DayLightSavingTimeDelta = NULL, BeginDayLightSavingTime = NULL, EndDayLightSavingTime = NULL",
       false, false, 0},
      {"delta without dates", "DayLightSavingTimeDelta = 60", true, false, 0},
      {"now within", "DayLightSavingTimeDelta = 60, BeginDayLightSavingTime = " + std::to_string(now - day) +
                         ", EndDayLightSavingTime = " + std::to_string(now + day), true, true, 1},
      {"over", "DayLightSavingTimeDelta = 60, BeginDayLightSavingTime = " + std::to_string(now - 2 * day) +
                   ", EndDayLightSavingTime = " + std::to_string(now - day), true, true, 0},
      // The end counts in standard time: an end 30 minutes ahead less a delta of an hour has passed.
      {"end less the delta", "DayLightSavingTimeDelta = 60, BeginDayLightSavingTime = " + std::to_string(now - day) +
                                 ", EndDayLightSavingTime = " + std::to_string(now + 30 * 60000), true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first UPDATE clears what an earlier row set, so a row that names only the delta really
    // has no dates.
    Exec("UPDATE Locations SET TimeZoneDelta = 0, DayLightSavingTimeDelta = NULL, BeginDayLightSavingTime = NULL,"
         " EndDayLightSavingTime = NULL WHERE LocationID = 1; UPDATE Locations SET " + c.set + " WHERE LocationID = 1;");
    for (int version : {12, 13}) {
      SAttr a;
      ASSERT_EQ(Read(version, a), S_OK);
      EXPECT_TRUE(Valid(version, *a.p, EUserAttrExtra::TimeZoneDelta));
      EXPECT_EQ(Valid(version, *a.p, EUserAttrExtra::DayLightSavingTimeDelta), c.deltaValid) << version;
      EXPECT_EQ(Valid(version, *a.p, EUserAttrExtra::DayLightSavingTime), c.flagValid) << version;
      EXPECT_EQ(a->m_bDayLightSavingTime, c.flag) << version;
      // A delta that is not valid must read as 0 and not as a leftover number.
      EXPECT_EQ(a->m_DayLightSavingTimeDelta, c.deltaValid ? 60 : 0) << version;
    }
  }
  Exec("UPDATE Locations SET TimeZoneDelta = -300 WHERE LocationID = 1;");
  SAttr a;
  ASSERT_EQ(Read(13, a), S_OK);
  // A location behind UTC has a negative delta, and its sign has to survive.
  EXPECT_EQ(a->m_TimeZoneDelta, -300);
}

// Where each version keeps the bits: version 12 moves the last two fields to the third mask, version
// 13 keeps them in the second and never sets the reserved slot; administrators' fields stay theirs.
TEST_F(UserLocationFields, ValidityBitsByVersionAndCaller) {
  // The summer time lasted one second in 1970 and is long over, but having both dates is enough
  // for the flag's validity bit, which the masks below expect.
  Exec("INSERT INTO UserIntrusionNumbers (UserID, Number, Position) VALUES (1, '202', 0), (1, '203', 1);"
       "UPDATE Locations SET DayLightSavingTimeDelta = 60, BeginDayLightSavingTime = 0,"
       " EndDayLightSavingTime = 1000 WHERE LocationID = 1;");
  struct Case {
    int version;
    bool admin;
    uint32_t mask2Set, mask2Clear, mask3;
  };
  const uint32_t location = 0x7Fu << 21;  // bits 21 to 27
  // Bits 28 and 29 are set for version 13 and clear for version 12, which reports those fields as
  // 0x3 in the third mask. Bit 30 stays clear in both. Bit 1 belongs to an administrators' field,
  // so it moves from the set mask to the clear one for an ordinary caller.
  const Case cases[] = {
      {12, true, location | 0x2u, 0x7u << 28, 0x3u},
      {12, false, location, (0x7u << 28) | 0x2u, 0x3u},
      {13, true, location | (0x3u << 28) | 0x2u, 1u << 30, 0},
      {13, false, location | (0x3u << 28), (1u << 30) | 0x2u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.admin ? " administrator" : " ordinary"));
    // The optional lets the context live to the end of the iteration when it is wanted, and leaves
    // the administrator's rights in place when it is not.
    std::optional<Com::SCallContext> context;
    if (!c.admin) context.emplace(OrdinaryCaller());
    SAttr a;
    ASSERT_EQ(Read(c.version, a), S_OK);
    // The second mask is checked in two parts because it may hold bits of other fields; the third
    // must match as a whole.
    EXPECT_EQ(a->m_validEntries2 & c.mask2Set, c.mask2Set);
    EXPECT_EQ(a->m_validEntries2 & c.mask2Clear, 0u);
    EXPECT_EQ(a->m_validEntries3, c.mask3);
    EXPECT_EQ(Text(a->m_IntrusionNumbers), L"202;203");
    EXPECT_EQ(a->m_Reserved3, 0u);
  }
}

TEST_F(UserLocationFields, IntrusionNumbersSurviveStoreTroubleAndALocationFailureFailsTheRead) {
  Exec("INSERT INTO UserIntrusionNumbers (UserID, Number) VALUES (1, '205');");
  SConfigStore::CMLibManager manager = cache->GetLibManager();
  struct Case {
    const char* what;
    int failures;
    bool concurrency;
    const wchar_t* numbers;
  };
  const Case cases[] = {
      {"changed meanwhile: read again", 1, true, L"205"},
      {"changed twice: empty", 2, true, L""},
      {"store failure: empty", 1, false, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hook counts this down through a reference, so it must be taken out again before the
    // iteration ends. Calls beyond the count go through, which lets a repeated read succeed.
    int left = c.failures;
    manager.SetStoreCallHook([&](std::string_view op) {
      if (op != "GetIntrusionNumbers" || left <= 0) return;
      --left;
      // A concurrency exception is worth one more attempt: one failure still gives "205", two use
      // up both attempts and give an empty text. The other exception is not retried, so a single
      // one is enough to lose the numbers.
      if (c.concurrency) throw SConfigStore::CMSDBConcurrencyException(L"changed meanwhile");
      throw SConfigStore::CMException(L"store down");
    });
    SAttr a;
    ASSERT_EQ(Read(12, a), S_OK);
    manager.SetStoreCallHook(nullptr);
    EXPECT_EQ(Text(a->m_IntrusionNumbers), c.numbers);
    // The bit stays set even when the numbers could not be read, so a reader cannot tell this from
    // a user who has none.
    EXPECT_TRUE(Valid(12, *a.p, EUserAttrExtra::IntrusionNumbers));
  }
  EXPECT_TRUE(HasLine(capture.Text(), "SClUser::GetAttributes12", "() Retry")) << capture.Text();
  // A location the store fails to give fails the read and hands out nothing.
  Exec("UPDATE Users SET LocationID = 2 WHERE UserID = 1;");
  // Drops location 2 from the cache so that the read has to load it from the store, where the hook
  // is waiting. Exec has refreshed location 1 only.
  cache->FreeLocationEntry(2);
  manager.SetStoreCallHook([](std::string_view op) {
    if (op == "AddLocationByID") throw SConfigStore::CMException(L"store down");
  });
  SAttr a;
  EXPECT_EQ(Read(13, a), E_FAIL);
  manager.SetStoreCallHook(nullptr);
  EXPECT_EQ(a.p, nullptr);
}

TEST_F(UserLocationFields, Version12WritesVersion8FieldsOnlyAndKeepsAnEmptyPassword) {
  SClUserAttributes* a = AdminCom::AllocUserAttributes(0);
  // The record claims the seven location bits and, in the third mask, the two moved fields as
  // well. The write still succeeds, so claimed fields that cannot be written are passed over and
  // not refused.
  a->m_validEntries2 = (1u << AdminCom::ValidBit(EUserAttrExtra::SIPPassword)) | (0x7Fu << 21);
  a->m_validEntries3 = 0x3;
  a->m_SIPPassword = SysAllocString(L"");
  a->m_CountryCode = SysAllocString(L"1");
  a->m_IntrusionNumbers = SysAllocString(L"999");
  ASSERT_EQ(Write12(a), S_OK);
  SAttr seen;
  ASSERT_EQ(Read(12, seen), S_OK);
  // Version 8 turns the same empty password into null and drops its bit; here the empty text is
  // stored and the bit stays.
  EXPECT_EQ(Text(seen->m_SIPPassword), L"") << "empty, not cleared";
  EXPECT_TRUE(seen->m_validEntries2 & (1u << AdminCom::ValidBit(EUserAttrExtra::SIPPassword)));
  EXPECT_EQ(Text(seen->m_CountryCode), L"49") << "location fields are not written";
  // alice has no intrusion numbers in this test, so an empty text shows that the 999 was not
  // stored.
  EXPECT_EQ(Text(seen->m_IntrusionNumbers), L"");

  // An ordinary caller's record that names another user is refused and writes nothing.
  {
    Com::SCallContext ordinary(OrdinaryCaller());
    // Bit 0 marks the user id and bit 26 the comment. The id names user 2 while the object is user
    // 1, and the checks below look at both, since neither may receive the comment.
    a->m_validEntries = 1u | (1u << 26);
    a->m_UserId = 2;
    a->m_Comment = SysAllocString(L"not yours");
    EXPECT_EQ(Write12(a), E_ACCESSDENIED);
  }
  EXPECT_TRUE(Stored(1).get_IsCommentNull());
  EXPECT_TRUE(Stored(2).get_IsCommentNull());
  EXPECT_EQ(Write12(nullptr), E_POINTER);
  AdminCom::FreeUserAttributes(a);
}

}  // namespace
