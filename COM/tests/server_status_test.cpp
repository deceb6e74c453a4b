// The server's load and its running calls as administration tools read them: the status record of
// each version from the gatekeeper's and the CDR manager's counters, and the active-calls enumerator
// over a snapshot of call records (parties, names from the store, state, charges, times).
#include <memory>

#include "COM/ActiveCalls.h"
#include "COM/ClPBX.h"
#include "COM/ServerStatus.h"
#include "FakeGatekeeper.h"
#include "Gatekeeper/CdrManager.h"
#include "UserStoreFixture.h"
#include "seam/Services.h"

namespace {

using namespace AdminTest;
using SClActiveCallsEnum::SCallMap;
using Enum = SClActiveCallsEnum::SClActiveCalls<VkGk::SCDR>;

// A gatekeeper whose login statistics are the test's: word i holds 100 + i.
class CountingGatekeeper : public PbxTest::FakeGatekeeper {
public:
  int GetLoginStatistics(SLoginStatistics& out) override {
    auto* words = reinterpret_cast<uint32_t*>(&out);
    for (uint32_t i = 0; i < 20; ++i) words[i] = 100 + i;
    return fails ? 1 : 0;
  }
  bool fails = false;
};

class ServerStatus : public UserStoreFixture {
protected:
  void SetUp() override {
    UserStoreFixture::SetUp();
    VkGk::SCDRManagerImpl::ResetLastCallIdForTests(0);
    cdrs = std::make_unique<VkGk::SCDRManagerImpl>(L"Tarvo test");
    PBXCtl::PBXServices().gatekeeper = &gk;
    PBXCtl::PBXServices().cdrManager = cdrs.get();
    ASSERT_EQ(AdminCom::CreateSClPBX(nullptr, IClPBX::Iid, pbx.PutVoid()), S_OK);
  }
  void TearDown() override {
    PBXCtl::PBXServices().gatekeeper = nullptr;
    PBXCtl::PBXServices().cdrManager = nullptr;
    pbx.Reset();
    cdrs.reset();
    UserStoreFixture::TearDown();
  }
  template <class Itf>
  Com::SComPtr<Itf> Status() {
    Com::SComPtr<Itf> status;
    EXPECT_EQ(pbx->GetStatusInterface(Itf::Iid, status.PutVoid()), S_OK);
    return status;
  }
  // A record of a call with an id of the CDR manager, and one reference for the test.
  VkGk::SCDR* Call() {
    auto* cdr = new VkGk::SCDR(cdrs.get(), 0, nullptr);
    VK_INCREF(cdr);
    return cdr;
  }

  CountingGatekeeper gk;
  std::unique_ptr<VkGk::SCDRManagerImpl> cdrs;
  Com::SComPtr<IClPBX> pbx;
};

TEST_F(ServerStatus, EveryVersionCarriesItsCountersFromTheirSources) {
  SClServerStatus7 s7;
  ASSERT_EQ(Status<ICl7TarvoServerStatus>()->GetStatus(&s7), S_OK);
  // Login words 0-4, 9-13, 18, 19; no calls are active.
  const int32_t expected7[16] = {100, 101, 102, 103, 104, 0, 0, 109, 110, 111, 112, 113, 0, 0, 118, 119};
  EXPECT_EQ(std::memcmp(&s7, expected7, sizeof expected7), 0);
  SClServerStatus6 s6;
  ASSERT_EQ(Status<ICl6TarvoServerStatus>()->GetStatus(&s6), S_OK);
  const int32_t expected6[12] = {100, 101, 102, 103, 0, 0, 109, 110, 111, 112, 0, 0};
  EXPECT_EQ(std::memcmp(&s6, expected6, sizeof expected6), 0);
  SClServerStatus5 s5;
  ASSERT_EQ(Status<ICl5TarvoServerStatus>()->GetStatus(&s5), S_OK);
  const int32_t expected5[5] = {100, 101, 102, 0, 0};
  EXPECT_EQ(std::memcmp(&s5, expected5, sizeof expected5), 0);
  EXPECT_EQ(Status<ICl7TarvoServerStatus>()->GetStatus(nullptr), E_POINTER);
  // The gatekeeper failing: E_FAIL with its line, version 5 passes it on and leaves its record.
  gk.fails = true;
  capture.Clear();
  s5.LoggedInDevicesCOM = -1;
  EXPECT_EQ(Status<ICl5TarvoServerStatus>()->GetStatus(&s5), E_FAIL);
  EXPECT_EQ(s5.LoggedInDevicesCOM, -1);
  EXPECT_TRUE(HasLine(capture.Text(), "SClTarvoServerStatus::GetStatus",
                      "() could net get logged in user count from gatekeeper")) << capture.Text();
}

TEST_F(ServerStatus, RefusedCallersStoppingServiceAndWrongInterfaces) {
  Com::SComPtr<ICl6TarvoServerStatus> six = Status<ICl6TarvoServerStatus>();
  Com::SComPtr<ICl5TarvoServerStatus> five = Status<ICl5TarvoServerStatus>();
  {
    Com::SCallContext context(OrdinaryCaller());
    // A refused caller of version 6 gets a record of zeros.
    SClServerStatus6 s6;
    s6.LoggedInDevicesCOM = -1;
    EXPECT_EQ(six->GetStatus(&s6), E_ACCESSDENIED);
    EXPECT_EQ(s6.LoggedInDevicesCOM, 0);
    SClServerStatus5 s5;
    EXPECT_EQ(five->GetStatus(&s5), E_ACCESSDENIED);
    Com::SComPtr<IUnknown> other;
    EXPECT_EQ(pbx->GetStatusInterface(ICl7EnumActiveCalls::Iid, other.PutVoid()), E_ACCESSDENIED);
    // A wrong interface is told before missing rights.
    EXPECT_EQ(pbx->GetStatusInterface(IClPBX::Iid, other.PutVoid()), E_INVALIDARG);
  }
  Com::SComPtr<IUnknown> other;
  EXPECT_EQ(pbx->GetStatusInterface(ICl7TarvoServerStatus::Iid, nullptr), E_POINTER);
  service.stopping = true;
  SClServerStatus5 s5;
  EXPECT_EQ(five->GetStatus(&s5), AdminCom::HR_SHUTDOWN_IN_PROGRESS);
  EXPECT_EQ(pbx->GetStatusInterface(ICl7TarvoServerStatus::Iid, other.PutVoid()), AdminCom::HR_SHUTDOWN_IN_PROGRESS);
  service.stopping = false;
  // Without the CDR manager there is no status interface at all.
  PBXCtl::PBXServices().cdrManager = nullptr;
  cdrs.reset();
  EXPECT_EQ(pbx->GetStatusInterface(IClPBX::Iid, other.PutVoid()), E_FAIL);
}

TEST_F(ServerStatus, ActiveCallElements) {
  const Tools::STime now;
  struct Case {
    const char* what;
    int state;
    double costs;
    std::wstring currency;
    int64_t startAgo, endAgo;  // seconds before now; endAgo < 0: still running
    int32_t listState;
    const wchar_t* charges;
    uint8_t days, hours, minutes, seconds;
  } cases[] = {
      {"running 90 s", 0, 1.5, L"EUR", 90, -1, 0, L"EUR 1,50", 0, 0, 1, 30},
      {"ended after 26 h", 2, 0, L"", 26 * 3600 + 60, 60, 1, L" 0,00", 1, 2, 0, 0},
      // An end that is not after the start counts as still running.
      {"no answer", 4, 12.345, L"CHF", 5, 5, 2, L"CHF 12,35", 0, 0, 0, 5},
      {"rejected", 3, 0, L"", 0, -1, 3, L" 0,00", 0, 0, 0, 0},
      {"on hold", 12, 0, L"", 0, -1, 4, L" 0,00", 0, 0, 0, 0},
  };
  SCallMap calls;
  for (const Case& c : cases) {
    VkGk::SCDR* cdr = Call();
    cdr->SetState(static_cast<VkGk::CDRState>(c.state));
    cdr->SetCosts(c.costs);
    cdr->SetCurrency(c.currency);
    cdr->SetStartTime(Tools::STime::FromSeconds(now.GetTime() - c.startAgo));
    if (c.endAgo >= 0) cdr->SetEndTime(Tools::STime::FromSeconds(now.GetTime() - c.endAgo));
    cdr->SetOrigNumber(L"201");
    cdr->SetDestNumber(L"0891234");
    if (calls.empty()) {
      // The first call's parties: alice by her id (no name recorded), a named destination with a device.
      ASSERT_TRUE(cdr->SetOrigIdAndEntityType(1, 1));
      cdr->SetDestName(L"Zed");
      cdr->SetDestDevice(L"sip:zed@192.0.2.9");
      cdr->SetCalledNumber(L"0891234");
      cdr->SetProjectNumber(L"P-7");
    }
    calls.emplace(cdr->GetCallId(), *cdr);
    // The manager forgets the record before it goes; the snapshot keeps its copy.
    cdrs->DeleteCDR(cdr);
    VK_DECREF(cdr);
  }

  Com::SComPtr<ICl7EnumActiveCalls> e7;
  ASSERT_EQ(AdminCom::CreateActiveCallsEnum(ICl7EnumActiveCalls::Iid, calls, e7.PutVoid()), S_OK);
  std::vector<SClActiveCall7> got(8);
  uint32_t fetched = 0;
  EXPECT_EQ(e7->Next(8, got.data(), &fetched), S_FALSE);
  ASSERT_EQ(fetched, std::size(cases));
  for (size_t i = 0; i < fetched; ++i) {
    const Case& c = cases[i];
    const SClActiveCall7& e = got[i];
    EXPECT_EQ(e.m_State, c.listState) << c.what;
    EXPECT_EQ(Com::BstrToWString(e.m_Charges), c.charges) << c.what;
    EXPECT_EQ(e.m_Duration.year, 0) << c.what;
    // A running call's duration may have grown by a second or two on a loaded machine.
    const auto total = [](int d, int h, int m, int sec) { return ((d * 24 + h) * 60 + m) * 60 + sec; };
    const int got = total(e.m_Duration.day, e.m_Duration.hour, e.m_Duration.minute, e.m_Duration.second);
    const int want = total(c.days, c.hours, c.minutes, c.seconds);
    EXPECT_GE(got, want) << c.what;
    EXPECT_LE(got, want + (c.endAgo < 0 || c.endAgo == c.startAgo ? 2 : 0)) << c.what;
    EXPECT_LT(e.m_Duration.hour, 24);
    EXPECT_LT(e.m_Duration.minute, 60);
    EXPECT_EQ(e.m_CallId, std::next(calls.begin(), static_cast<long>(i))->first) << c.what;
    EXPECT_TRUE(e.m_validEntries & 0x2000) << c.what;
    EXPECT_EQ(Com::BstrToWString(e.m_OrigNumber), L"201");
  }
  const SClActiveCall7& a = got[0];
  EXPECT_EQ(Com::BstrToWString(a.m_OrigName), L"alice");
  EXPECT_EQ(Com::BstrToWString(a.m_DestName), L"Zed");
  EXPECT_EQ(a.m_OrigDevice, nullptr);
  EXPECT_EQ(Com::BstrToWString(a.m_DestDevice), L"sip:zed@192.0.2.9");
  EXPECT_EQ(a.m_validEntries, 0x1u | 0x2 | 0x4 | 0x8 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800 | 0x2000);
  // Without names, devices, called number and called name, those bits stay clear.
  EXPECT_EQ(got[1].m_validEntries, 0x1u | 0x2 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x2000);
  std::tm local{};
  ASSERT_TRUE(Tools::SafeLocalTime(now.GetTime() - 90, &local));
  EXPECT_EQ(a.m_Start.year, local.tm_year + 1900);
  EXPECT_EQ(a.m_Start.minute, local.tm_min);
  for (size_t i = 0; i < fetched; ++i) Enum::ClearElement(got[i]);
  EXPECT_EQ(got[0].m_OrigName, nullptr);
}

TEST_F(ServerStatus, EnumeratorWalksItsSnapshotThroughTheBoundInterface) {
  std::vector<VkGk::SCDR*> running;
  for (int i = 0; i < 3; ++i) {
    VkGk::SCDR* cdr = nullptr;
    ASSERT_EQ(cdrs->CreateCDR(1, 1 + i, &cdr, 0, nullptr), 0);
    cdr->SetOrigNumber(std::to_wstring(201 + i));
    running.push_back(cdr);
  }
  // Through the server object: the snapshot of the manager's active records.
  Com::SComPtr<ICl5EnumActiveCalls> e5;
  ASSERT_EQ(pbx->GetStatusInterface(ICl5EnumActiveCalls::Iid, e5.PutVoid()), S_OK);
  SClActiveCall5 one;
  // Version 5 has no call id; the other interface of the object does not enumerate.
  Com::SComPtr<ICl7EnumActiveCalls> other;
  ASSERT_EQ(e5->QueryInterface(ICl7EnumActiveCalls::Iid, other.PutVoid()), S_OK);
  SClActiveCall7 seven;
  EXPECT_EQ(other->Next(1, &seven, nullptr), E_FAIL);
  EXPECT_EQ(e5->Skip(1), S_OK);
  Com::SComPtr<IUnknown> cloneItf;
  ASSERT_EQ(e5->Clone(cloneItf.Put()), S_OK);
  Com::SComPtr<ICl5EnumActiveCalls> clone;
  ASSERT_EQ(cloneItf->QueryInterface(ICl5EnumActiveCalls::Iid, clone.PutVoid()), S_OK);
  e5.Reset();
  // The clone goes on from the second call and keeps the data alive on its own.
  uint32_t fetched = 0;
  SClActiveCall5 rest[3];
  EXPECT_EQ(clone->Next(3, rest, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 2u);
  for (uint32_t i = 0; i < fetched; ++i) Enum::ClearElement(rest[i]);
  EXPECT_EQ(clone->Next(1, &one, nullptr), S_FALSE);
  EXPECT_EQ(clone->Skip(1), S_FALSE);
  EXPECT_EQ(clone->Reset(), S_OK);
  EXPECT_EQ(clone->Next(1, &one, nullptr), S_OK);
  Enum::ClearElement(one);
  EXPECT_EQ(clone->Next(2, rest, nullptr), E_POINTER);
  // Calls that end later do not change the snapshot.
  for (VkGk::SCDR* cdr : running) cdrs->DeleteCDR(cdr);
  EXPECT_EQ(clone->Reset(), S_OK);
  EXPECT_EQ(clone->Skip(3), S_OK);
}

}  // namespace
