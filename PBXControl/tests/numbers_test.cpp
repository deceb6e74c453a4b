// Names for numbers from the phone books, and a leg's own address against the auto-number list.
#include <gtest/gtest.h>

#include "CallFixture.h"

using namespace PBXCtl;
using PbxTest::LoggingCall;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PbxTest::VirtualTimeEnvironment);

class NumbersTest : public PbxTest::CallFixture {
protected:
  void SetUp() override {
    CallFixture::SetUp();
    OpenCall();
  }
  void TearDown() override {
    HangUp();
    CallFixture::TearDown();
  }
  void SetOwnAddress(const std::wstring& address) {
    VkTCL::SAddressParams own(address, true);
    caller->SetOwnAddress(&own);
  }
};

TEST_F(NumbersTest, AutoNumbersRangesAndAddressPatterns) {
  struct Case {
    const wchar_t* own;
    const wchar_t* entry;
    bool match;
  };
  const Case cases[] = {
      {L"150", L"100-199", true},      {L"1500", L"100-199", false}, {L"15", L"100-199", false},
      {L"199", L"100 - 199", true},    {L"201", L"201", true},       {L"2010", L"201", false},
      {L"100", L"100-", false},        {L"", L"-", false},           {L"a", L"a-b", false},
      {L"sip:Bob@Example.ORG", L"sip:*@example.org", true},         {L"bob@other.org", L"sip:*@example.org", false},
      {L"bob@example.org", L"Bob@EXAMPLE.org", true},               {L"*123", L"*123", true},
      {L"5123", L"*123", false},
  };
  Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
  SPBXCtlFSM* fsm = hub->GetFSM();
  for (const Case& c : cases) {
    SetOwnAddress(c.own);
    const std::vector<std::wstring> list{c.entry};
    std::vector<std::wstring>::const_iterator at;
    EXPECT_EQ(fsm->TestForAutoNumber(hub->GetOriginatingLeg(), list, at), c.match)
        << Tools::ToNarrowString(c.own) << " against " << Tools::ToNarrowString(c.entry);
  }
  EXPECT_TRUE(capture.Contains("() Call recording: range 'a-b' is no range of numbers, entry skipped."));
  SetOwnAddress(L"201");
  const std::vector<std::wstring> list{L"", L"300", L"-", L"201", L"201"};
  std::vector<std::wstring>::const_iterator at;
  ASSERT_TRUE(fsm->TestForAutoNumber(hub->GetOriginatingLeg(), list, at));
  EXPECT_EQ(at - list.begin(), 3);  // the first entry that matches
  EXPECT_FALSE(fsm->TestForAutoNumber(nullptr, list, at));
}

TEST_F(NumbersTest, NamesFromThePhoneBooks) {
  SConfigStore::Admin::LoadSeed(h.Backends().StorePaths(),
                                "INSERT INTO PhoneBook (UserID, Name, Number) VALUES (NULL, '#secret', '089111'),"
                                " (NULL, 'Mario', '089111'), (NULL, 'Luigi', '089111'), (NULL, '#hidden', '089222'),"
                                " (1, 'Mum', '089333');",
                                "book.sql");
  struct Case {
    const char* what;
    const wchar_t* number;
    const wchar_t* name;  // the address's name before
    int user;
    bool failing;
    bool named;
    const wchar_t* after;
  };
  const Case cases[] = {
      {"several entries: the first usable one", L"089111", L"", 0, false, true, L"Luigi"},
      {"a single entry is taken whatever it begins with", L"089222", L"", 0, false, true, L"#hidden"},
      {"a user's own book", L"089333", L"", 1, false, true, L"Mum"},
      {"another user's book is not searched", L"089333", L"", 0, false, false, L""},
      {"an address already named keeps its name", L"089111", L"Anna", 0, false, true, L"Anna"},
      {"a name equal to the number is looked up again", L"089111", L"089111", 0, false, true, L"Luigi"},
      {"no entry", L"000", L"", 0, false, false, L""},
      {"a store error leaves the address alone", L"089111", L"", 0, true, false, L""},
  };
  Tools::SRefMutexLock lock(*hub, __FILE__, __LINE__);
  SPBXCtlFSM* fsm = hub->GetFSM();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.failing) h.Backends().FailNext("GetNamesByNumber");
    VkTCL::SAddressParams address(c.number, true);
    address.SetName(c.name);
    EXPECT_EQ(fsm->MapAddrToNameByCds(address, c.user), c.named);
    EXPECT_EQ(address.GetName(), c.after);
  }
  EXPECT_TRUE(capture.Contains("() GetNamesByNumber() raised exception: "));

  ThreadTest::SetMachineNumber("Options", "DisableAddressToNameMapping", 1);
  ResetCtlSettings();
  VkTCL::SAddressParams address(L"089111", true);
  EXPECT_FALSE(fsm->MapAddrToNameByCds(address, 0));
  EXPECT_EQ(address.GetName(), L"");
  ThreadTest::DeleteMachineKey("Options");
  ResetCtlSettings();
}

// The called party's name is looked up even where the mapping of the other parties is switched off.
TEST_F(NumbersTest, TheCalledPartysNameIgnoresTheMappingSwitch) {
  SConfigStore::Admin::LoadSeed(h.Backends().StorePaths(),
                                "INSERT INTO PhoneBook (UserID, Name, Number) VALUES (NULL, '#hidden', '0891234567'),"
                                " (NULL, 'Pizza Roma', '0891234567');",
                                "book.sql");
  ThreadTest::SetMachineNumber("Options", "DisableAddressToNameMapping", 1);
  ResetCtlSettings();
  PbxTest::CountingDevice* gateway = Gateway();
  h.gk.routes[L"0891234567"] = {VkTCL::ResolveResults::Success, gateway, L"0891234567"};
  LoggingCall* a = Call(alice, L"0891234567");
  a->Disconnect(VkTCL::ResultCallDisconnected);
  PbxTest::runUntilIdle();
  auto rows = Cdrs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["CalledName"], "Pizza Roma");
  ThreadTest::DeleteMachineKey("Options");
  ResetCtlSettings();
}

}  // namespace
