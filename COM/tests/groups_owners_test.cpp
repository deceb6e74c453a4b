// The server object's look-ups over the demo store: groups described with their numbers, the mail
// system asked for an account's mailbox, and the owner of a trunk's public number.
#include <map>

#include "COM/ClPBX.h"
#include "PBXControl/script/ScriptManagerItf.h"
#include "UserStoreFixture.h"

namespace {

using namespace AdminTest;


// The mail system as the script manager asks it: display name and mailbox per account.
class FakeMailSystem : public PBXCtl::SScriptManagerItf {
public:
  int Initialize(const std::wstring&, int) override { return 0; }
  PBXCtl::SScriptHostItf* CreateScriptHost(PBXCtl::SScriptServerItf*, unsigned long) override { return nullptr; }
  int HasMailbox(const std::wstring& account, std::wstring& name, std::wstring& mailbox) override {
    auto it = accounts.find(account);
    if (it == accounts.end()) return 1;
    name = it->second.first;
    mailbox = it->second.second;
    return 0;
  }
  std::map<std::wstring, std::pair<std::wstring, std::wstring>> accounts = {
      {L"alice", {L"Alice Archer", L"alice@example.org"}}, {L"frontdesk", {L"Front Desk", L""}}};
};

class GroupsAndOwners : public UserStoreFixture {
protected:
  void SetUp() override {
    UserStoreFixture::SetUp();
    if (HasFatalFailure()) return;
    pbx = Com::MakeObject<SClPBX>();
  }
  void TearDown() override {
    PBXCtl::SetScriptManager(nullptr);
    UserStoreFixture::TearDown();
  }
  void ExecStore(const std::string& sql) {
    Admin::LoadSeed(store, sql, "extra.sql");
    cache->RefreshGroupEnum(true);
  }
  Com::SComPtr<SClPBX> pbx;
};

TEST_F(GroupsAndOwners, GroupInfoJoinsTheNumbersAndTellsTheLaterFields) {
  ExecStore("INSERT INTO InternalNumbers (Number, GroupID, Position) VALUES ('301', 1, 1);"
            "UPDATE Groups SET Comment = 'first line', IsEveryoneGroup = 1 WHERE GroupID = 1;"
            "INSERT INTO Groups (GroupID, Name) VALUES (3, 'Empty');");
  struct Case {
    int32_t id;
    const wchar_t *name, *comment, *numbers, *internalName;
    int32_t everyone;
  };
  const Case cases[] = {
      {1, L"Sales", L"first line", L"300, 301", L"sales", 1},
      {2, L"Service", L"", L"310", L"service", 0},
      {3, L"Empty", L"", L"", L"<null>", 0},  // no numbers, no internal name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SClGroupInfo* info = nullptr;
    ASSERT_EQ(pbx->GetGroupInfo(c.id, &info), S_OK);
    EXPECT_EQ(info->m_GroupID, c.id);
    EXPECT_EQ(Text(info->m_Name), c.name);
    EXPECT_EQ(Text(info->m_Comment), c.comment);
    EXPECT_EQ(Text(info->m_Numbers), c.numbers);
    AdminCom::FreeGroupInfo(info);
    SClGroupInfo7* info7 = nullptr;
    ASSERT_EQ(pbx->GetGroupInfo7(c.id, &info7), S_OK);
    EXPECT_EQ(Text(info7->m_Numbers), c.numbers);
    EXPECT_EQ(Text(info7->m_InternalName), c.internalName);
    EXPECT_EQ(info7->m_bEveryoneGroup, c.everyone);
    SysFreeString(info7->m_InternalName);
    AdminCom::FreeGroupInfo(info7);
  }
  // Not kept: a group added now is described at once.
  ExecStore("INSERT INTO Groups (GroupID, Name) VALUES (4, 'Later');");
  SClGroupInfo* later = nullptr;
  ASSERT_EQ(pbx->GetGroupInfo(4, &later), S_OK);
  EXPECT_EQ(Text(later->m_Name), L"Later");
  AdminCom::FreeGroupInfo(later);

  SClGroupInfo* untouched = reinterpret_cast<SClGroupInfo*>(0x1);
  EXPECT_EQ(pbx->GetGroupInfo(99, &untouched), E_FAIL);
  EXPECT_EQ(untouched, reinterpret_cast<SClGroupInfo*>(0x1));
  EXPECT_EQ(pbx->GetGroupInfo(1, nullptr), E_POINTER);
  EXPECT_EQ(pbx->GetGroupInfo7(1, nullptr), E_POINTER);
  EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::GetGroupInfo", "() S_OK")) << capture.Text();
}

TEST_F(GroupsAndOwners, MailboxAnswersByVersionAndRefusesBadCalls) {
  BSTR name = nullptr, mailbox = nullptr;
  EXPECT_EQ(pbx->HasMailbox(L"alice", &name), E_FAIL) << "no script manager";
  FakeMailSystem mail;
  PBXCtl::SetScriptManager(&mail);
  struct Case {
    const wchar_t* account;
    HRESULT first, second;
    const wchar_t *name, *mailbox;
  };
  const Case cases[] = {
      {L"alice", S_OK, S_OK, L"Alice Archer", L"alice@example.org"},
      {L"frontdesk", S_OK, S_FALSE, L"Front Desk", L"<null>"},  // a name but no mailbox
      {L"nobody", S_FALSE, S_FALSE, L"<null>", L"<null>"},
      {L"", E_INVALIDARG, E_INVALIDARG, L"<null>", L"<null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Tools::WideToUtf8(c.account));
    EXPECT_EQ(pbx->HasMailbox(c.account, &name), c.first);
    EXPECT_EQ(Text(name), c.name);
    SysFreeString(name);
    name = nullptr;
    EXPECT_EQ(pbx->HasMailbox(c.account, &name, &mailbox), c.second);
    EXPECT_EQ(Text(name), c.name);
    EXPECT_EQ(Text(mailbox), c.mailbox);
    SysFreeString(name);
    SysFreeString(mailbox);
    name = mailbox = nullptr;
  }
  EXPECT_EQ(pbx->HasMailbox(L"alice", nullptr), E_POINTER);
  EXPECT_EQ(pbx->HasMailbox(L"alice", &name, nullptr), E_POINTER);
  EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::HasMailbox 2", "(frontdesk) 1 ")) << capture.Text();
  {
    Com::SCallContext ordinary(OrdinaryCaller());
    EXPECT_EQ(pbx->HasMailbox(L"alice", &name), E_ACCESSDENIED);
    EXPECT_EQ(pbx->HasMailbox(L"alice", &name, &mailbox), E_ACCESSDENIED);
  }
  EXPECT_EQ(name, nullptr);
}

TEST_F(GroupsAndOwners, PublicNumberOwnerIsAUserAGroupOrNobody) {
  struct Case {
    const wchar_t* number;
    int32_t user, group, id;
    const wchar_t* name;
  };
  const Case cases[] = {
      {L"+4989123450202", 1, 0, 2, L"bob"},
      {L"+4989123450300", 0, 1, 1, L"Sales"},
      {L"+4989999", 0, 0, 0, L""},
      {L"+49\x01" L"89", 0, 0, 0, L""},  // a control character matches nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Tools::WideToUtf8(c.number));
    int32_t user = -1, group = -1, id = -1;
    BSTR name = nullptr;
    // No administrator right needed.
    Com::SCallContext ordinary(OrdinaryCaller());
    ASSERT_EQ(pbx->GetPublicNumberOwner(c.number, &user, &group, &id, &name), S_OK);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(group, c.group);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(Text(name), c.name);
    SysFreeString(name);
  }
  BSTR name = nullptr;
  int32_t a = 0, b = 0, id = 0;
  EXPECT_EQ(pbx->GetPublicNumberOwner(L"1", &a, nullptr, &id, &name), E_POINTER);
  cache.reset();  // no store: its failure, traced
  EXPECT_EQ(pbx->GetPublicNumberOwner(L"1", &a, &b, &id, &name), E_FAIL);
  EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::GetPublicNumberOwner", "CMException: ")) << capture.Text();
}

}  // namespace
