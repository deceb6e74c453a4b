// The server's attribute records over the demo store: every version's validity mask for an
// administrator and an ordinary caller, the fields whose filling differs between versions, and the
// failures of the method pattern.
#include "COM/ClPBX.h"
#include "COM/PBXTables.h"
#include "UserStoreFixture.h"
#include "service/PathHelper.h"
#include "velklib/String.h"

namespace {

using namespace AdminTest;


struct SRecord12 {
  SClPBXAttributes12 r;
  ~SRecord12() { AdminCom::ClearPBXAttributes(r); }
};
struct SRecord1 {
  SClPBXAttributes r;
  ~SRecord1() { AdminCom::ClearPBXAttributes(r); }
};

class ServerAttributes : public UserStoreFixture {
protected:
  Com::SComPtr<SClPBX> Pbx() {
    Com::SComPtr<IClPBX> itf;
    EXPECT_EQ(AdminCom::CreateSClPBX(nullptr, IClPBX::Iid, itf.PutVoid()), S_OK);
    return Com::SComPtr<SClPBX>(static_cast<SClPBX*>(itf.Get()));
  }
  // Reads a version through its own method; the two words (the second 0 for versions 1 and 2).
  HRESULT Read(SClPBX& pbx, int version, SRecord1& header, SRecord12& record) {
    switch (version) {
      case 1: return pbx.GetAttributes(&header.r);
      case 2: return pbx.GetAttributes2(&header.r);
      case 4: return pbx.GetAttributes4(&record.r);
      case 7: return pbx.GetAttributes7(&record.r);
      case 10: return pbx.GetAttributes10(&record.r);
      case 11: return pbx.GetAttributes11(&record.r);
      default: return pbx.GetAttributes12(&record.r);
    }
  }
  void ChangeGlobal(const std::function<void(SConfigStore::CMGlobalConfigEntry&)>& change) {
    SConfigStore::CMGlobalConfigEntry g = cache->GetLibManager().GetGlobalConfigEnum().GetCurrentObject();
    change(g);
    g.Update(true);
  }
};

TEST_F(ServerAttributes, EveryVersionsMaskForAdministratorsAndOthers) {
  // The demo store: default location with prefix "0", sender address, CDR file settings, charging
  // unit, SIP realm, an undeliverable-call number, hold music; no mail server, no SMTP account.
  constexpr uint32_t kBase = 0x1 | 0x2 | 0x10 | 0x20 | 0x80 | 0x400 | 0x800 | 0x1000 | 0x8000 | 0x10000;
  constexpr uint32_t kV4 = kBase | 0x40000 | 0x80000 | 0x200000 | 0x400000 | 0x800000 | 0x1000000 | 0x2000000;
  constexpr uint32_t kV7 = kV4 | 0x20000 | 0x10000000;
  constexpr uint32_t kV10 = kV7 | 0x20000000 | 0x40000000 | 0x80000000u;
  // The store's database connection goes to administrators from version 11 on.
  constexpr uint32_t kConnection = 0x8000000;
  struct Case {
    int version;
    uint32_t valid, validAdmin1, validAdmin2, validOther2;
  } cases[] = {{1, kBase, 0, 0, 0},  {2, kBase, 0, 0, 0},  {4, kV4, 0, 0, 0}, {7, kV7, 0, 0, 0},
               {10, kV10, 0, 0, 0}, {11, kV10, kConnection, 0, 0}, {12, kV10, kConnection, 0x79, 0x41}};
  auto pbx = Pbx();
  for (bool admin : {true, false}) {
    std::optional<Com::SCallContext> context;
    if (!admin) context.emplace(OrdinaryCaller());
    for (const Case& c : cases) {
      SRecord1 header;
      SRecord12 record;
      ASSERT_EQ(Read(*pbx.Get(), c.version, header, record), S_OK) << c.version;
      if (c.version <= 2) {
        EXPECT_EQ(header.r.m_Version, 1);
        EXPECT_EQ(header.r.m_Size, 84);
        EXPECT_EQ(header.r.m_validEntries, c.valid) << std::hex << header.r.m_validEntries;
        EXPECT_EQ(Text(header.r.m_CountryCode), L"49");
        EXPECT_EQ(header.r.m_PublicAccessPrefix, u'0');
        EXPECT_EQ(header.r.m_NumberRangeStart, nullptr);
        continue;
      }
      const SClPBXAttributes12& r = record.r;
      EXPECT_EQ(r.m_validEntries, c.valid | (admin ? c.validAdmin1 : 0)) << c.version << " admin " << admin << std::hex << " " << r.m_validEntries;
      EXPECT_EQ(r.m_validEntries2, admin ? c.validAdmin2 : c.validOther2) << c.version << " admin " << admin;
      EXPECT_EQ(Text(r.m_AreaCode), L"89");
      EXPECT_EQ(Text(r.m_InternationCallPrefix), L"00");
      EXPECT_EQ(Text(r.m_VoiceMailSenderAddress), L"voicemail@tarvo.local");
      EXPECT_EQ(r.m_ServerVersion[0], 6);
      EXPECT_EQ(r.m_ServerVersion[1], 20);
      EXPECT_EQ(r.m_ServerVersion[3], 73);
      EXPECT_EQ(r.m_Reserved1, 0);
      EXPECT_DOUBLE_EQ(r.m_ChargingUnitValue, static_cast<double>(0.06f));
      EXPECT_EQ(Text(r.m_ChargingUnitCurrency), L"EUR");
      EXPECT_EQ(r.m_LogCDRMode, c.version >= 7 ? 1 : 0) << c.version;
      EXPECT_EQ(Text(r.m_DefaultCompressionCodec), c.version >= 7 ? L"g729a" : L"<null>");
      EXPECT_EQ(Text(r.m_NonDeliverableNumber), c.version >= 10 ? L"201" : L"<null>");
      EXPECT_EQ(r.m_LoginDeviceType, c.version >= 10 ? 62 : 0);
      EXPECT_EQ(Text(r.m_DefaultSIPRealm), c.version >= 12 ? L"tarvo.local" : L"<null>");
      EXPECT_EQ(r.m_SmtpPort, c.version >= 12 && admin ? 25 : 0);
      EXPECT_NE(Text(r.m_OSName), L"<null>");
    }
  }
}

TEST_F(ServerAttributes, FieldsThatDifferBetweenVersions) {
  ChangeGlobal([](SConfigStore::CMGlobalConfigEntry& g) {
    g.set_HoldMusicFile(L"Music.wav");
    g.set_LCROwnProviderRateId(7);
    g.set_SMTPUser(L"mailer");
    g.set_SMTPPassword(L"smtp-secret");
    g.set_CDRDBConn(L"postgresql://cdr@db/cdr");
    g.set_HiddenCDRNumberDigits(3);
  });
  auto pbx = Pbx();
  SRecord1 v1, v2;
  SRecord12 unused;
  ASSERT_EQ(pbx->GetAttributes(&v1.r), S_OK);
  ASSERT_EQ(pbx->GetAttributes2(&v2.r), S_OK);
  // The first version never gives the own provider; the second one gives it and the hold music
  // behind the data share.
  EXPECT_EQ(v1.r.m_validEntries & 0x2000u, 0u);
  EXPECT_EQ(v1.r.m_LCROwnProviderPrefix, nullptr);
  EXPECT_EQ(Text(v2.r.m_LCROwnProviderPrefix), L"7");
  EXPECT_EQ(Text(v1.r.m_HoldMusicFile), L"Music.wav");
  SPathHelper paths(true);
  const std::wstring share = paths.GetUNCSharePath();
  EXPECT_EQ(Text(v2.r.m_HoldMusicFile), Tools::ToLowerW(share) + L"music.wav");
  EXPECT_EQ(Text(v2.r.m_ServerDataDirectory), share);
  EXPECT_EQ(Text(v2.r.m_UserRootDirectory).back(), L'\\');

  SRecord12 v11, v12;
  ASSERT_EQ(pbx->GetAttributes11(&v11.r), S_OK);
  ASSERT_EQ(pbx->GetAttributes12(&v12.r), S_OK);
  EXPECT_EQ(v11.r.m_HiddenCDRNumberDigits, 3);
  EXPECT_TRUE(v11.r.m_validEntries & 0x8000000u);
  EXPECT_EQ(Text(v11.r.m_CDRDBConnection), L"postgresql://cdr@db/cdr");
  EXPECT_EQ(Text(v11.r.m_HoldMusicFile), L"Music.wav");
  EXPECT_EQ(v12.r.m_validEntries2, 0x7Fu);
  EXPECT_EQ(Text(v12.r.m_SMTPUser), L"mailer");
  EXPECT_EQ(Text(v12.r.m_SMTPPassword), L"smtp-secret");
  {
    Com::SCallContext ordinary(OrdinaryCaller());
    SRecord12 other;
    ASSERT_EQ(pbx->GetAttributes12(&other.r), S_OK);
    EXPECT_EQ(other.r.m_validEntries2, 0x41u);
    EXPECT_EQ(other.r.m_SMTPPassword, nullptr);
    EXPECT_EQ(other.r.m_CDRDBConnection, nullptr);
    EXPECT_EQ(other.r.m_validEntries & 0x8000000u, 0u);
  }
  EXPECT_TRUE(Events().empty()) << "a refused administrator check leaves no audit event";
}

TEST_F(ServerAttributes, PointerAndStoreFailures) {
  auto pbx = Pbx();
  capture.Clear();
  EXPECT_EQ(pbx->GetAttributes4(nullptr), E_POINTER);
  EXPECT_EQ(pbx->GetAttributes(nullptr), E_POINTER);
  EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::GetAttributes4", "() 80004003")) << capture.Text();
  // Without a store the record stays zero and the store's failure is the answer.
  cache.reset();
  SRecord12 r;
  EXPECT_EQ(pbx->GetAttributes7(&r.r), E_FAIL);
  EXPECT_EQ(r.r.m_validEntries, 0u);
  EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::GetAttributes7", "() Exception: ")) << capture.Text();
}

TEST_F(ServerAttributes, HoldMusicVolumeStoredOnRequest) {
  auto pbx = Pbx();
  int32_t volume = -1;
  ASSERT_EQ(pbx->GetHoldMusicVolume(&volume), S_OK);
  EXPECT_EQ(volume, 100) << "the demo store's volume";
  EXPECT_EQ(pbx->AdjHoldmusicVolume(5, 0), S_OK);
  ASSERT_EQ(pbx->GetHoldMusicVolume(&volume), S_OK);
  EXPECT_EQ(volume, 100) << "without the store flag only the running music changes";
  EXPECT_EQ(pbx->AdjHoldmusicVolume(400, 1), S_OK);
  EXPECT_EQ(cache->GetLibManager().GetGlobalConfigEnum().GetCurrentObject().get_HoldmusicVolume(), 400);
  ASSERT_EQ(pbx->GetHoldMusicVolume(&volume), S_OK);
  EXPECT_EQ(volume, 400);
}

TEST(ServerAttributeTables, PublicAccessPrefixAndVersionExceptions) {
  struct Case {
    const char* what;
    bool prefixSet;
    std::wstring prefix;
    uint16_t expected;
  } cases[] = {{"no prefixes", false, L"", 0}, {"prefix 0", true, L"0", u'0'}, {"prefix 9", true, L"9", u'9'}};
  for (const Case& c : cases) {
    AdminCom::SPBXAttrSources sources;
    if (c.prefixSet) sources.SetText("m_PublicAccessPrefix", c.prefix);
    sources.SetNumber("m_DefaultPhoneCallListLen", 40);
    sources.SetNumber("m_LogCDRMode", 2);
    sources.SetNumber("m_HiddenCDRNumberDigits", 4);
    SClPBXAttributes12 r;
    AdminCom::FillPBXAttributes(4, true, sources, r);
    EXPECT_EQ(r.m_PublicAccessPrefix, c.expected) << c.what;
    EXPECT_EQ((r.m_validEntries & 0x10u) != 0, c.prefixSet) << c.what;
    EXPECT_EQ(r.m_DefaultPhoneCallListLen, 40);
    EXPECT_EQ(r.m_LogCDRMode, 0) << "version 4 leaves the CDR mode out";
    EXPECT_EQ(r.m_validEntries & (0x20000u | 0x4u | 0x8u), 0u);
    EXPECT_EQ(r.m_validEntries & 0x400000u, 0x400000u) << "the reserved field is always valid";
    AdminCom::FillPBXAttributes(10, true, sources, r);
    EXPECT_EQ(r.m_HiddenCDRNumberDigits, 0) << "not before version 11";
    AdminCom::FillPBXAttributes(11, true, sources, r);
    EXPECT_EQ(r.m_HiddenCDRNumberDigits, 4);
    EXPECT_TRUE(r.m_validEntries & 0x20000000u);
    AdminCom::ClearPBXAttributes(r);
    SClPBXAttributes h;
    AdminCom::FillPBXAttributes(1, true, sources, h);
    EXPECT_EQ(h.m_DefaultPhoneCallListLen, 0) << "never in the first version";
    AdminCom::FillPBXAttributes(2, true, sources, h);
    EXPECT_EQ(h.m_DefaultPhoneCallListLen, 40);
    EXPECT_TRUE(h.m_validEntries & 0x200u);
    AdminCom::ClearPBXAttributes(h);
  }
}

TEST(ServerAttributeTables, WireRecordsFollowTheFieldTable) {
  // Each version's record type has the fields of its versions in order; the padding the records
  // carry in their interface layout is not sent.
  struct Case {
    int version;
    size_t fields;
    const char* last;
  } cases[] = {{1, 21, "m_HoldMusicFile"},        {2, 21, "m_HoldMusicFile"},
               {4, 2 + 17 + 8, "m_ChargingUnitCurrency"}, {7, 2 + 17 + 11, "m_DefaultCompressionCodec"},
               {10, 2 + 17 + 14, "m_NonDeliverableNumber"}, {11, 2 + 17 + 15, "m_HiddenCDRNumberDigits"},
               {12, 2 + 17 + 21, "m_DefaultSIPRealm"}};
  for (const Case& c : cases) {
    const auto& record = AdminCom::PBXAttrRecordInfo(c.version);
    EXPECT_EQ(record.fields.size(), c.fields) << c.version;
    EXPECT_EQ(record.fields.back().name, c.last) << c.version;
    EXPECT_EQ(record.name, AdminCom::FindPBXAttrVersion(c.version)->recordType);
  }
  EXPECT_EQ(AdminCom::FindPBXAttrVersion(3), nullptr);
}

}  // namespace
