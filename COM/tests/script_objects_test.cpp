// The configuration objects of routing scripts over the demo store: the default location's values,
// users found by number and by mobile identification number as their finder may see them, the
// voicemail count written back, and the server's counters, which a client without administrator
// rights never reaches while a routing script always does.
#include <thread>

#include "COM/ClPBX.h"
#include "COM/PBXConfig.h"
#include "FakeGatekeeper.h"
#include "Gatekeeper/CdrManager.h"
#include "PBXControl/script/ScriptManagerItf.h"
#include "Scripting/Collections.h"
#include "Scripting/TypeLib.h"
#include "UserStoreFixture.h"
#include "seam/Services.h"

namespace {

using namespace AdminTest;

// The gatekeeper's answers: every user's status 4 (alerting) for any observer; who asked, noted.
class StatusGatekeeper : public PbxTest::FakeGatekeeper {
public:
  int GetUserStatusFor(int* status, int userId, int askingUserId) override {
    asked.emplace_back(userId, askingUserId);
    *status = 4;
    return 0;
  }
  int GetLoginStatistics(SLoginStatistics& out) override {
    out.sipClients = 3;
    out.maxSipClients = 5;
    out.loggedInUsers = 2;
    return 0;
  }
  std::vector<std::pair<int, int>> asked;
};

// A routing script's user object: its UserId property.
class FakeScriptUser : public Com::SDispatchObject<FakeScriptUser, IPBXScriptUser, false> {
public:
  explicit FakeScriptUser(uint32_t id) : id(id) {}
  static const Com::SInterfaceInfo& DispatchInfo() {
    using M = Com::SMembersOf<FakeScriptUser>;
    static constexpr Com::SMemberInfo kMembers[] = {M::Get<&FakeScriptUser::get_UserId>(1, L"UserId", VT_I4)};
    static constexpr Com::SInterfaceInfo info = Com::MakeInterfaceInfo(L"PBXUser", kMembers);
    return info;
  }
  HRESULT get_UserId(int32_t* out) {
    *out = static_cast<int32_t>(id);
    return S_OK;
  }
  uint32_t id;
};

// Runs `body` on a thread the script host marks as a routing script's.
template <class Body>
void OnScriptThread(Body body) {
  std::thread([&] {
    PBXCtl::SetScriptEngineThread();
    body();
  }).join();
}

class ScriptObjects : public UserStoreFixture {
protected:
  void SetUp() override {
    UserStoreFixture::SetUp();
    cdrs = std::make_unique<VkGk::SCDRManagerImpl>(L"Tarvo test");
    // Users read afresh whenever the test refreshes them.
    cache->SetSkipReloadTime(0);
    PBXCtl::PBXServices().gatekeeper = &gk;
    PBXCtl::PBXServices().cdrManager = cdrs.get();
    ASSERT_EQ(AdminCom::CreatePBXConfig(nullptr, IPBXConfig::Iid, itf.PutVoid()), S_OK);
    config = static_cast<SPBXConfig*>(itf.Get());
  }
  void TearDown() override {
    itf.Reset();
    PBXCtl::PBXServices().gatekeeper = nullptr;
    PBXCtl::PBXServices().cdrManager = nullptr;
    cdrs.reset();
    UserStoreFixture::TearDown();
  }
  static std::wstring Take(BSTR text) {
    std::wstring value = text ? Com::BstrToWString(text) : L"(null)";
    SysFreeString(text);
    return value;
  }
  // The user objects a look-up by number gives.
  std::vector<Com::SComPtr<SPBXConfigUser>> ByAddress(const wchar_t* number) {
    Com::SComPtr<IDispatch> found;
    Com::SBstr text{std::wstring(number)};
    EXPECT_EQ(config->GetUserByAddress(text.Get(), found.Put()), S_OK);
    std::vector<Com::SComPtr<SPBXConfigUser>> users;
    auto* collection = static_cast<Scripting::SIPBXDispatchCollection*>(static_cast<IPBXDispatchCollection*>(found.Get()));
    int32_t count = 0;
    collection->get_Count(&count);
    for (int32_t i = 0; i < count; ++i) {
      Com::SComPtr<IDispatch> item;
      Com::SComVariant index;
      index.vt = VT_I4;
      index.lVal = i;
      EXPECT_EQ(collection->Item(index, item.Put()), S_OK);
      users.push_back(static_cast<SPBXConfigUser*>(static_cast<IPBXConfigUser*>(item.Get())));
    }
    return users;
  }
  Com::SComPtr<SPBXConfigUser> ByMin(const wchar_t* min) {
    Com::SComVariant out;
    Com::SBstr text{std::wstring(min)};
    EXPECT_EQ(config->GetUserByMobileIdentificationNumber(text.Get(), &out), S_OK);
    EXPECT_EQ(out.vt, VT_DISPATCH);
    Com::SComPtr<SPBXConfigUser> user;
    if (out.vt == VT_DISPATCH && out.pdispVal)
      user = static_cast<SPBXConfigUser*>(static_cast<IPBXConfigUser*>(out.pdispVal));
    return user;
  }
  void Bind(uint32_t userId) {
    Com::SComPtr<FakeScriptUser> user = Com::MakeObject<FakeScriptUser>(userId);
    EXPECT_EQ(config->Initialize(user.Get(), nullptr), S_OK);
  }

  StatusGatekeeper gk;
  std::unique_ptr<VkGk::SCDRManagerImpl> cdrs;
  Com::SComPtr<IPBXConfig> itf;
  SPBXConfig* config = nullptr;
};

TEST_F(ScriptObjects, DefaultLocationAndGlobalValues) {
  const auto location = cache->GetDefLoc();
  struct Case {
    const char* name;
    HRESULT (SPBXConfig::*get)(BSTR*);
    std::wstring expected;
  } cases[] = {
      {"CountryCode", &SPBXConfig::get_CountryCode, location.get_CountryCode()},
      {"AreaCode", &SPBXConfig::get_AreaCode, location.get_AreaCode()},
      {"PublicAccessPrefix", &SPBXConfig::get_PublicAccessPrefix,
       location.get_PublicAccessPrefixEntryCollection().get_Item(0).get_Prefix()},
      {"LongDistanceCallPrefix", &SPBXConfig::get_LongDistanceCallPrefix, location.get_LongDistCallPrefix()},
      {"InternationalCallPrefix", &SPBXConfig::get_InternationalCallPrefix, location.get_InternationalCallPrefix()},
      {"NumberRangeStart", &SPBXConfig::get_NumberRangeStart, L""},
      {"NumberRangeEnd", &SPBXConfig::get_NumberRangeEnd, L""},
      {"NonDeliverableCallsNumber", &SPBXConfig::get_NonDeliverableCallsNumber, L"201"},
      {"VoicemailFromAddress", &SPBXConfig::get_VoicemailFromAddress,
       cache->GetGlbCfg(false).get_VoiceMailSenderAddress()},
  };
  for (const Case& c : cases) {
    BSTR out = nullptr;
    EXPECT_EQ((config->*c.get)(&out), S_OK) << c.name;
    EXPECT_EQ(Take(out), c.expected) << c.name;
  }
  EXPECT_EQ(cases[0].expected.empty(), false);
  // The same values by name, as a script reads them.
  OLECHAR name[] = L"countrycode";
  LPOLESTR names[] = {name};
  DISPID id = 0;
  ASSERT_EQ(itf->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  Com::SComVariant value;
  DISPPARAMS none{};
  ASSERT_EQ(itf->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr), S_OK);
  EXPECT_EQ(Com::BstrToWString(value.bstrVal), cases[0].expected);
}

TEST_F(ScriptObjects, UsersByNumberAsTheirFinderSeesThem) {
  // An administrator in the server's own process: privileged objects, the user's own status.
  auto users = ByAddress(L"201");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_TRUE(users[0]->m_bPrivileged);
  int32_t id = 0, state = -1;
  EXPECT_EQ(users[0]->get_UserId(&id), S_OK);
  EXPECT_EQ(id, 1);
  BSTR text = nullptr;
  users[0]->get_Name(&text);
  EXPECT_EQ(Take(text), L"alice");
  users[0]->get_EMailAddress(&text);
  EXPECT_EQ(Take(text), L"alice@example.org");
  EXPECT_EQ(users[0]->get_State(&state), S_OK);
  EXPECT_EQ(state, UserStateAlerting);
  ASSERT_EQ(gk.asked.size(), 1u);
  EXPECT_EQ(gk.asked[0], std::make_pair(1, 1));
  Com::SComVariant numbers;
  ASSERT_EQ(users[0]->get_Numbers(&numbers), S_OK);
  ASSERT_EQ(numbers.vt, VT_DISPATCH);
  auto* list = static_cast<Scripting::SVarCollection*>(static_cast<IPBXVarCollection*>(numbers.pdispVal));
  EXPECT_NE(std::find(list->texts.begin(), list->texts.end(), L"201"), list->texts.end());
  // Nobody owns this number.
  EXPECT_TRUE(ByAddress(L"99999999").empty());

  // A routing script is never privileged: without a script user the gatekeeper is not asked.
  gk.asked.clear();
  OnScriptThread([&] {
    auto seen = ByAddress(L"201");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0]->m_bPrivileged);
    int32_t s = -1;
    EXPECT_EQ(seen[0]->get_State(&s), S_OK);
    EXPECT_EQ(s, UserStateUnavailable);
    EXPECT_TRUE(gk.asked.empty());
    // Bound to bob, it sees alice through bob's eyes.
    Bind(2);
    seen = ByAddress(L"201");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]->m_ScriptUserID, 2u);
    EXPECT_EQ(seen[0]->get_State(&s), S_OK);
    EXPECT_EQ(s, UserStateAlerting);
  });
  ASSERT_EQ(gk.asked.size(), 1u);
  EXPECT_EQ(gk.asked[0], std::make_pair(1, 2));
}

TEST_F(ScriptObjects, BindingNeedsAScriptUser) {
  Bind(3);
  EXPECT_EQ(config->ScriptUserId(), 3u);
  // Another object is refused with its QueryInterface's answer and changes nothing.
  Com::SComPtr<IDispatch> other;
  ASSERT_EQ(AdminCom::CreatePBXConfig(nullptr, IDispatch::Iid, other.PutVoid()), S_OK);
  EXPECT_EQ(config->Initialize(other.Get(), nullptr), E_NOINTERFACE);
  EXPECT_EQ(config->ScriptUserId(), 3u);
}

TEST_F(ScriptObjects, UsersByMobileIdentificationNumber) {
  Com::SComPtr<SPBXConfigUser> alice = ByMin(L"01701234567");
  ASSERT_TRUE(alice);
  int32_t id = 0;
  alice->get_UserId(&id);
  EXPECT_EQ(id, 1);
  Com::SComVariant mins;
  ASSERT_EQ(alice->get_MobileIdentificationNumbers(&mins), S_OK);
  auto* list = static_cast<Scripting::SVarCollection*>(static_cast<IPBXVarCollection*>(mins.pdispVal));
  EXPECT_EQ(list->texts, std::vector<std::wstring>{L"01701234567"});
  EXPECT_TRUE(HasLine(capture.Text(), "SPBXCfgUser::get_MobileIdentificationNumbers", "()[1,[01701234567]]"))
      << capture.Text();
  // A MIN nobody has: a VT_DISPATCH holding null.
  EXPECT_FALSE(ByMin(L"0000"));
  // A script bound to a user whose short name is memu in any case gets privileged objects.
  auto bob = cache->GetUsrEntryForUpd(2, true);
  bob.set_ShortName(L"MeMu");
  bob.Update(true);
  cache->GetUsrID(2, true);
  OnScriptThread([&] {
    EXPECT_FALSE(ByMin(L"01701234567")->m_bPrivileged);
    Bind(2);
    Com::SComPtr<SPBXConfigUser> seen = ByMin(L"01701234567");
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->m_bPrivileged);
  });
}

TEST_F(ScriptObjects, VoicemailCountWrittenBack) {
  auto set = [&](int count) {
    auto entry = cache->GetUsrEntryForUpd(1, true);
    entry.set_NewVoicemail(count);
    entry.Update(true);
    // The server's poller would bring the change into the cache; here the test does.
    cache->GetUsrID(1, true);
  };
  set(4);
  Com::SComPtr<SPBXConfigUser> alice = ByAddress(L"201").at(0);
  int32_t count = -1;
  EXPECT_EQ(alice->get_NumberOfNewVoicemails(&count), S_OK);
  EXPECT_EQ(count, 4);
  // Meanwhile the store went to 5: a lower count becomes the looked-up one plus one.
  set(5);
  EXPECT_EQ(alice->put_NumberOfNewVoicemails(3), S_OK);
  EXPECT_EQ(Stored(1).get_NewVoicemail(), 5);
  EXPECT_EQ(alice->put_NumberOfNewVoicemails(9), S_OK);
  EXPECT_EQ(Stored(1).get_NewVoicemail(), 9);
  // A routing script may set it; a client without administrator rights may not.
  OnScriptThread([&] { EXPECT_EQ(alice->put_NumberOfNewVoicemails(12), S_OK); });
  EXPECT_EQ(Stored(1).get_NewVoicemail(), 12);
  Com::SCallContext context(OrdinaryCaller());
  EXPECT_EQ(alice->put_NumberOfNewVoicemails(0), E_ACCESSDENIED);
  EXPECT_EQ(Stored(1).get_NewVoicemail(), 12);
}

TEST_F(ScriptObjects, CountersForScriptsButNotForOrdinaryClients) {
  OnScriptThread([&] {
    Com::SComPtr<IDispatch> status;
    ASSERT_EQ(config->get_Status(status.Put()), S_OK);
    auto* counters = static_cast<SPBXConfigStatus*>(static_cast<IPBXConfigStatus*>(status.Get()));
    struct Case {
      HRESULT (SPBXConfigStatus::*get)(int32_t*);
      int32_t expected;
    } cases[] = {{&SPBXConfigStatus::get_LoggedInDevicesSIP, 3}, {&SPBXConfigStatus::get_MaxLoggedInDevicesSIP, 5},
                 {&SPBXConfigStatus::get_LoggedInUsers, 2},      {&SPBXConfigStatus::get_LoggedInDevicesCOM, 0},
                 {&SPBXConfigStatus::get_ActiveInternalCalls, 0}, {&SPBXConfigStatus::get_MaxActiveExternalCalls, 0}};
    for (const Case& c : cases) {
      int32_t value = -1;
      EXPECT_EQ((counters->*c.get)(&value), S_OK);
      EXPECT_EQ(value, c.expected);
    }
    Com::SComPtr<IUnknown> config2;
    EXPECT_EQ(status->QueryInterface(IPBXConfig::Iid, config2.PutVoid()), E_NOINTERFACE);
    EXPECT_EQ(status->QueryInterface(IPBXConfigUser::Iid, config2.PutVoid()), E_NOINTERFACE);
  });
  Com::SCallContext context(OrdinaryCaller());
  Com::SComPtr<IDispatch> status;
  capture.Clear();
  EXPECT_EQ(config->get_Status(status.Put()), E_ACCESSDENIED);
  EXPECT_TRUE(HasLine(capture.Text(), "SPBXConfig::get_Status", "() failed to create status object")) << capture.Text();
}

TEST_F(ScriptObjects, ManyObjectsComeAndGo) {
  Tools::TraceSetModuleLevel(Tools::TraceError, AdminCom::TraceModule());
  OnScriptThread([&] {
    for (int i = 0; i < 10000; ++i) {
      Com::SComPtr<IDispatch> object;
      ASSERT_EQ(AdminCom::CreatePBXConfig(nullptr, IDispatch::Iid, object.PutVoid()), S_OK);
      if (i % 1000 == 0) {
        BSTR text = nullptr;
        EXPECT_EQ(static_cast<SPBXConfig*>(static_cast<IPBXConfig*>(object.Get()))->get_CountryCode(&text), S_OK);
        SysFreeString(text);
      }
    }
  });
}

}  // namespace
