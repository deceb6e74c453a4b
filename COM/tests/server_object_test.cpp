// The server object in process: its interfaces, the slots that answer E_NOTIMPL, the method pattern,
// the administrator check and the administrators' descriptor.
#include <random>
#include <stdexcept>

#include "AdminTestSupport.h"
#include "COM/ClPBX.h"
#include "COM/ServerStatus.h"
#include "Gatekeeper/CdrManager.h"
#include "seam/Services.h"
#include "COM/LcrRates.h"
#include "COM/PBXTables.h"
#include "com/remote/Marshal.h"

namespace {

using namespace AdminTest;
using AdminCom::ESlotForm;

// Calls the server object in process, directly or through the stubs of its wire tables, and judges
// it by results, captured trace text and event records. MakePBX makes a new object, and As moves
// from it to the interface version that has the wanted method. Two tests walk the slots listed by
// PBXInterfaces, so the form and the administrator mark noted there are held against what the
// methods really do. The fixture's service is the shared state: tests switch it to stopping or to
// failing stores, and read from it how often a descriptor was stored and which one is installed. A
// Com::SCallContext sets the caller; calls without one pass as administrator.
Com::SComPtr<IClPBX> MakePBX() {
  Com::SComPtr<IClPBX> pbx;
  EXPECT_EQ(AdminCom::CreateSClPBX(nullptr, IClPBX::Iid, pbx.PutVoid()), S_OK);
  return pbx;
}

// The result holds its own reference, so As<I>(MakePBX().Get()) may drop the temporary it came
// from and the object lives on.
template <class I>
Com::SComPtr<I> As(IUnknown* object) {
  Com::SComPtr<I> out;
  EXPECT_EQ(object->QueryInterface(I::Iid, out.PutVoid()), S_OK);
  return out;
}

class ServerObject : public AdminFixture {};

TEST_F(ServerObject, AnswersEveryInterfaceVersionAndNothingElse) {
  Com::SComPtr<IClPBX> pbx = MakePBX();
  ASSERT_TRUE(pbx);
  // A new interface version has to be entered in PBXInterfaces and in the class's remote table;
  // this count and the one near the end of the test then change together.
  ASSERT_EQ(AdminCom::PBXInterfaces().size(), 15u);
  for (const AdminCom::SInterfaceInfo& itf : AdminCom::PBXInterfaces()) {
    Com::SComPtr<IUnknown> got;
    EXPECT_EQ(pbx->QueryInterface(itf.iid, got.PutVoid()), S_OK) << itf.name;
    // Every interface leads back to the same object.
    Com::SComPtr<IUnknown> identity;
    ASSERT_EQ(got->QueryInterface(IID_IUnknown, identity.PutVoid()), S_OK);
    EXPECT_EQ(identity.Get(), static_cast<IUnknown*>(pbx.Get())) << itf.name;
    // An interface without such a table could be reached in process but not called over the wire.
    EXPECT_NE(Com::Remote::FindInterfaceTable(itf.iid), nullptr) << itf.name;
  }
  Com::SComPtr<IUnknown> none;
  EXPECT_EQ(pbx->QueryInterface(Com::GuidLiteral("{F8E55281-4C00-11D3-80BC-00105A653379}"), none.PutVoid()), E_NOINTERFACE);
  EXPECT_EQ(Com::Remote::ClassInterfaces(AdminCom::ClsidSClPBX).size(), 15u);
  EXPECT_EQ(Com::Remote::FindInterfaceTable(IClPBX::Iid)->methods.size(), 30u);
}

// Every slot that is not built answers E_NOTIMPL through the wire's stub, whatever its arguments;
// forms T, L and "not yet built" leave a line, form S none.
TEST_F(ServerObject, RetiredSlotsAnswerNotImplementedInTheirForm) {
  Com::SComPtr<IClPBX> pbx = MakePBX();
  int checked = 0;
  for (const AdminCom::SInterfaceInfo& itf : AdminCom::PBXInterfaces()) {
    const Com::Remote::SInterfaceTable* table = Com::Remote::FindInterfaceTable(itf.iid);
    ASSERT_NE(table, nullptr);
    Com::SComPtr<IUnknown> object;
    // The stub gets the pointer of this very interface. The object has many of them and their
    // addresses may differ, so passing pbx for all would call into the wrong one.
    ASSERT_EQ(pbx->QueryInterface(itf.iid, object.PutVoid()), S_OK);
    // slot indexes both itf.slots and table->methods, so the two have to list an interface's
    // methods in the same order.
    for (uint32_t slot = 0; slot < itf.slots.size(); ++slot) {
      const AdminCom::SSlotInfo& info = itf.slots[slot];
      if (info.form == ESlotForm::Built) continue;
      capture.Clear();
      // The argument list is empty, so a slot that needed its arguments before refusing would not
      // get through here.
      Com::Remote::SCallFrame frame(table->methods[slot], Com::Remote::Json::array(), nullptr);
      EXPECT_EQ(table->stub(object.Get(), slot, frame), E_NOTIMPL) << itf.name << "." << info.name;
      // A slot without a trace name of its own is traced under the class name and its method name.
      const std::string traceName = info.traceName.empty() ? "SClPBX::" + info.name : info.traceName;
      const std::string text = capture.Text();
      switch (info.form) {
        case ESlotForm::RetiredS: EXPECT_EQ(text, "") << itf.name << "." << info.name; break;
        case ESlotForm::RetiredL:
          // This slot's line carries its name within the text and not as the trace name, so it is
          // looked for differently from the others of form L.
          if (info.name == "GetFreeMSNEnumerator")
            EXPECT_TRUE(HasLine(text, "", "SClPBX::GetFreeMSNEnumerator E_NOTIMPL")) << text;
          else
            EXPECT_TRUE(HasLine(text, traceName, "() E_NOTIMPL")) << text;
          break;
        // Covers form T and the slots not built yet; 80004001 is E_NOTIMPL in hexadecimal.
        default: EXPECT_TRUE(HasLine(text, traceName, "() 80004001 Not implemented")) << text; break;
      }
      ++checked;
    }
  }
  // 94 slots in all, 51 of them built here.
  EXPECT_EQ(checked, 43);
  // The two forwarders reach retired methods.
  EXPECT_EQ(As<ICl2PBX>(pbx.Get())->IsMACUnused(L"00-01-02-03-04-05"), E_NOTIMPL);
  EXPECT_EQ(As<ICl6PBX>(pbx.Get())->VerifyNumber(L"201", L""), E_NOTIMPL);
}

TEST_F(ServerObject, MethodPatternTurnsEveryFailureIntoItsResult) {
  // RunMethod takes the object as a bare address, so an int can stand in for a server object.
  const int object = 0;
  // No exception may cross a COM method, so each kind has its own result. A raised HRESULT is
  // returned as it is, and without a trace line if it is a success code such as S_FALSE. A store
  // exception becomes E_FAIL with its text; anything else, even a thrown int, becomes
  // RPC_E_SERVERFAULT, 80010105 in the trace.
  struct Case {
    const char* what;
    std::function<HRESULT()> body;
    HRESULT expected;
    const char* line;  // the line's text after "SClPBX::Test"; null: no line
  } cases[] = {
      {"success", [] { return S_OK; }, S_OK, nullptr},
      {"com error", []() -> HRESULT { Com::IssueError(E_INVALIDARG); }, E_INVALIDARG, "() 80070057 "},
      {"success raised", []() -> HRESULT { throw _com_error(S_FALSE); }, S_FALSE, nullptr},
      {"store", []() -> HRESULT { throw SConfigStore::CMException(L"the store is gone"); }, E_FAIL,
       "() Exception: CMException: the store is gone"},
      {"other", []() -> HRESULT { throw std::runtime_error("boom"); }, RPC_E_SERVERFAULT, "() 80010105 "},
      {"anything", []() -> HRESULT { throw 42; }, RPC_E_SERVERFAULT, "() 80010105 "},
  };
  for (const Case& c : cases) {
    capture.Clear();
    EXPECT_EQ(AdminCom::RunMethod(&object, "SClPBX::Test", {}, c.body), c.expected) << c.what;
    if (c.line)
      EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::Test", c.line)) << c.what << ": " << capture.Text();
    else
      EXPECT_EQ(capture.Text(), "") << c.what;
  }
  // The gate answers before the body, the lock or a trace.
  service.stopping = true;
  capture.Clear();
  bool ran = false;
  // The leading true makes the method subject to the shutdown gate; the empty options used above
  // and below leave it out, which is why the same body runs further down while the server is still
  // stopping.
  EXPECT_EQ(AdminCom::RunMethod(&object, "SClPBX::Test", {true, nullptr}, [&] { ran = true; return S_OK; }),
            AdminCom::HR_SHUTDOWN_IN_PROGRESS);
  EXPECT_FALSE(ran);
  std::wstring sid;
  // A real method of the object shows the same gate: the answer is the shutdown code and, as the
  // next check proves, no trace is left.
  EXPECT_EQ(As<ICl7PBX>(MakePBX().Get())->GetAdminSID(&sid), AdminCom::HR_SHUTDOWN_IN_PROGRESS);
  EXPECT_EQ(capture.Text(), "");
  // Ungated methods go on.
  EXPECT_EQ(AdminCom::RunMethod(&object, "SClPBX::Test", {}, [&] { ran = true; return S_OK; }), S_OK);
  EXPECT_TRUE(ran);
}

TEST_F(ServerObject, AdministratorCheckByCaller) {
  struct Case {
    const char* who;
    std::optional<Com::SCallerIdentity> caller;  // none: in process
    bool admin;
  } cases[] = {
      {"in process", std::nullopt, true},
      {"root", UnixCaller(0, 0), true},
      {"member of the admin group", AdminGroupCaller(), true},
      {"ordinary user", OrdinaryCaller(), false},
  };
  for (const Case& c : cases) {
    for (bool log : {false, true}) {
      // The list is shared with whatever records events, hence the lock. It has to be emptied on
      // each pass, because the counts below are for one pass alone.
      service.lock.lock();
      events.clear();
      service.lock.unlock();
      std::optional<Com::SCallContext> context;
      // emplace builds the context in place for the rest of the pass; without a caller it stays
      // empty and the calls count as in process.
      if (c.caller) context.emplace(*c.caller);
      EXPECT_EQ(SAccessCheck::IsAdmin(log), c.admin) << c.who;
      // A caller who is no administrator gets S_FALSE, which is a success code: SUCCEEDED holds
      // for both answers, so clients have to compare with S_OK.
      EXPECT_EQ(As<ICl10PBX>(MakePBX().Get())->CheckAdminRights(), c.admin ? S_OK : S_FALSE) << c.who;
      const std::vector<Tools::SEventLogRecord> seen = Events();
      // CheckAdminRights always logs a denial; IsAdmin only when asked.
      const size_t denials = c.admin ? 0 : (log ? 2 : 1);
      // For the ordinary user the two calls leave 1 record without log and 2 with it; an
      // administrator leaves none.
      ASSERT_EQ(seen.size(), denials) << c.who;
      for (const Tools::SEventLogRecord& r : seen) {
        EXPECT_EQ(r.eventId, 0xC1023012u);
        EXPECT_EQ(r.type, Tools::EventLogAuditFailure);
        EXPECT_EQ(r.category, 1);
        ASSERT_EQ(r.strings.size(), 1u);
        // uid 4321 has no account here: the name cannot be found.
        EXPECT_EQ(r.strings[0], L"<unknown>");
      }
    }
  }
}

TEST_F(ServerObject, OrdinaryCallerIsRefusedEveryAdministratorMethod) {
  Com::SComPtr<IClPBX> pbx = MakePBX();
  // Stays in force to the end of the test, so every call below runs as the ordinary user.
  Com::SCallContext context(OrdinaryCaller());
  std::vector<uint8_t> sd;
  uint32_t length = 0;
  // A well-formed descriptor, so that SetAdminSD can be refused for the caller's rights alone and
  // not for its bytes.
  const std::vector<uint8_t> blob = BuiltAdminDescriptor().Serialize();
  Com::SComPtr<IUnknown> user;
  int32_t flags[2] = {};
  std::wstring error;
  // The keys serve twice: they must equal the slot names in the interface table, and with
  // "SClPBX::" in front they are the names expected in the trace.
  const std::map<std::string, std::function<HRESULT()>> calls = {
      {"GetUser", [&] { return pbx->GetUser(201, IID_IUnknown, user.PutVoid()); }},
      {"GetAdminSD", [&] { return pbx->GetAdminSD(4096, &sd, &length); }},
      {"SetAdminSD", [&] { return pbx->SetAdminSD(static_cast<uint32_t>(blob.size()), blob); }},
      {"LoadLCR", [&] { return pbx->LoadLCR(1); }},
      {"EnableCallsLogins", [&] { return As<ICl7PBX>(pbx.Get())->EnableCallsLogins(0, 0); }},
      {"CallsLoginsEnabled", [&] { return As<ICl7PBX>(pbx.Get())->CallsLoginsEnabled(&flags[0], &flags[1]); }},
      {"CheckCDRFilePath", [&] { return As<ICl4PBX>(pbx.Get())->CheckCDRFilePath(L"/tmp/cdr.txt"); }},
      {"TestCDRDBConnection", [&] { return As<ICl11PBX>(pbx.Get())->TestCDRDBConnection(L"", &error); }},
      {"GetStatusInterface", [&] { return pbx->GetStatusInterface(ICl7TarvoServerStatus::Iid, user.PutVoid()); }},
      {"ForceLogOffUser", [&] { return pbx->ForceLogOffUser(7); }},
      {"ForceLogOffGateway", [&] { return pbx->ForceLogOffGateway(3); }},
      {"ForceLinkDisconnect", [&] { return As<ICl5PBX>(pbx.Get())->ForceLinkDisconnect(3); }},
      {"VerifyNTAccount", [&] { return pbx->VerifyNTAccount(L"root"); }},
      {"GetInstallInfoItf", [&] { return As<ICl6PBX>(pbx.Get())->GetInstallInfoItf(IID_IUnknown, user.PutVoid()); }},
      {"GetLCREnumerator", [&] { return pbx->GetLCREnumerator(IClEnumLCR::Iid, user.PutVoid()); }},
      {"GetFileVersionEnumerator", [&] { return pbx->GetFileVersionEnumerator(IID_IUnknown, user.PutVoid()); }},
      {"FirmwareUpdateAvailable", [&] { return As<ICl7FirmwareUpdConfig>(pbx.Get())->FirmwareUpdateAvailable(&flags[0]); }},
  };
  // The status interface is asked of a server with a CDR manager.
  VkGk::SCDRManagerImpl cdrs(L"Tarvo test");
  PBXCtl::PBXServices().cdrManager = &cdrs;
  // The table covers every administrator-only slot of the interfaces.
  size_t adminOnly = 0;
  for (const AdminCom::SInterfaceInfo& itf : AdminCom::PBXInterfaces())
    for (const AdminCom::SSlotInfo& slot : itf.slots)
      if (slot.adminOnly) {
        ++adminOnly;
        EXPECT_TRUE(calls.count(slot.name)) << slot.name;
      }
  EXPECT_EQ(adminOnly, calls.size());
  for (const auto& [name, call] : calls) {
    capture.Clear();
    EXPECT_EQ(call(), E_ACCESSDENIED) << name;
    EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::" + name, "() 80070005 ")) << capture.Text();
  }
  // SetAdminSD was among the calls, so this shows it was turned away before it stored anything.
  EXPECT_EQ(service.stores, 0);
  // Each refusal leaves exactly one audit record: 17 calls, 17 records.
  EXPECT_EQ(Events().size(), calls.size());
  // cdrs ends with this test, so the global pointer to it must be cleared before other tests run.
  PBXCtl::PBXServices().cdrManager = nullptr;
}

TEST_F(ServerObject, GetAdminSDGivesTheNeededLengthThenTheDescriptor) {
  Com::SComPtr<IClPBX> pbx = MakePBX();
  std::vector<uint8_t> sd;
  uint32_t length = 0;
  // With a size of 0 this asks how much room is needed: S_FALSE, nothing in sd, and the needed
  // size in length.
  EXPECT_EQ(pbx->GetAdminSD(0, &sd, &length), S_FALSE);
  EXPECT_TRUE(sd.empty());
  ASSERT_GT(length, 0u);
  // One byte too few is treated like no room at all. The call gets length by address as well, and
  // the next call relies on it still being the needed size.
  EXPECT_EQ(pbx->GetAdminSD(length - 1, &sd, &length), S_FALSE);
  EXPECT_EQ(pbx->GetAdminSD(length, &sd, &length), S_OK);
  ASSERT_EQ(sd.size(), length);
  Com::SSecurityDescriptor decoded;
  ASSERT_TRUE(Com::SSecurityDescriptor::Parse(sd, decoded));
  // Compared after parsing, so the check is about owner, group and entries and not about a certain
  // layout of bytes.
  EXPECT_EQ(decoded, BuiltAdminDescriptor());
  EXPECT_EQ(pbx->GetAdminSD(16, nullptr, &length), E_POINTER);
}

// Shows the text in the failure when a literal in a test doesn't parse.
Com::SSid Sid(const char* text) {
  Com::SSid sid;
  EXPECT_TRUE(Com::SSid::Parse(text, sid)) << text;
  return sid;
}

TEST_F(ServerObject, SetAdminSDKeepsTheAdministratorsAndTheServerAccounts) {
  const Com::SSid admins = Com::SidBuiltinAdministrators(), system = Com::SidLocalSystem(),
                  account = Com::SidNetworkService(), group = Sid("S-1-22-2-777");
  auto allowed = [](const Com::SSid& sid) { return Com::SAce{Com::AceTypeAllowed, 0, Com::COM_RIGHTS_EXECUTE, sid}; };
  auto denied = [](const Com::SSid& sid) { return Com::SAce{Com::AceTypeDenied, 0, Com::COM_RIGHTS_EXECUTE, sid}; };
  // A denial for the administrators is dropped; then whichever of administrators, local system and
  // network service is missing is added at the end, in that order. So {deny admins, allow group}
  // becomes {group, admins, system, account}, while a list that has all three keeps its own order.
  struct Case {
    const char* what;
    std::optional<std::vector<Com::SAce>> dacl;
    std::optional<std::vector<Com::SAce>> installed;
  } cases[] = {
      {"deny for the administrators", std::vector<Com::SAce>{denied(admins), allowed(group)},
       std::vector<Com::SAce>{allowed(group), allowed(admins), allowed(system), allowed(account)}},
      {"everything present", std::vector<Com::SAce>{allowed(account), allowed(admins), allowed(system)},
       std::vector<Com::SAce>{allowed(account), allowed(admins), allowed(system)}},
      {"empty", std::vector<Com::SAce>{},
       std::vector<Com::SAce>{allowed(admins), allowed(system), allowed(account)}},
      {"no DACL", std::nullopt, std::nullopt},
  };
  Com::SComPtr<IClPBX> pbx = MakePBX();
  for (const Case& c : cases) {
    Com::SSecurityDescriptor sd;
    // Leaving the DACL unset is not the same as an empty one: by the Windows rules no DACL lets
    // everyone in and an empty one nobody. The first is installed as it is, the second is filled
    // with the three entries.
    if (c.dacl) sd.SetDacl(*c.dacl);
    const std::vector<uint8_t> blob = sd.Serialize();
    ASSERT_EQ(pbx->SetAdminSD(static_cast<uint32_t>(blob.size()), blob), S_OK) << c.what;
    EXPECT_EQ(service.installed.HasDacl(), c.installed.has_value()) << c.what;
    if (c.installed) {
      EXPECT_EQ(service.installed.GetDacl(), *c.installed) << c.what;
    }
    // In process: owner and group are the process's.
    EXPECT_EQ(service.installed.owner, Com::SSid::UnixUser(geteuid())) << c.what;
  }
  // A client's call: owner and group are the caller's.
  {
    // A client that runs as root: it passes the administrator check, and its group 0 must appear
    // in the descriptor in place of the process's own.
    Com::SCallContext context(UnixCaller(0, 0));
    const std::vector<uint8_t> blob = BuiltAdminDescriptor().Serialize();
    ASSERT_EQ(pbx->SetAdminSD(static_cast<uint32_t>(blob.size()), blob), S_OK);
    EXPECT_EQ(service.installed.group, Com::SSid::UnixGroup(0));
  }
  // A descriptor that cannot be stored is not installed.
  service.storeFails = true;
  const Com::SSecurityDescriptor before = service.installed;
  Com::SSecurityDescriptor other;
  other.SetDacl({allowed(group)});
  const std::vector<uint8_t> blob = other.Serialize();
  EXPECT_EQ(pbx->SetAdminSD(static_cast<uint32_t>(blob.size()), blob), E_FAIL);
  EXPECT_EQ(service.installed, before);
}

TEST_F(ServerObject, SetAdminSDRefusesBadBlobsAndInstallsNothing) {
  // 1338 is the Windows error ERROR_INVALID_SECURITY_DESCR, wrapped as an HRESULT.
  const HRESULT kInvalidDescriptor = HRESULT_FROM_WIN32(1338);
  Com::SComPtr<IClPBX> pbx = MakePBX();
  const std::vector<uint8_t> good = BuiltAdminDescriptor().Serialize();
  std::vector<uint8_t> countBeyond = good;
  // The DACL's count (the u16 after owner and group) raised past what follows.
  Com::SSecurityDescriptor one;
  one.SetDacl({{Com::AceTypeAllowed, 0, 1, Com::SidLocalSystem()}});
  std::vector<uint8_t> oneBlob = one.Serialize();
  // The blob holds a single entry while its count now claims more, so the parser has to check the
  // count against the bytes that are left.
  oneBlob[12] = 9;
  // A complete descriptor followed by a spare byte: parsing has to use up the whole blob, not just
  // find a good beginning.
  std::vector<uint8_t> oversized = good;
  oversized.push_back(0);
  // The length travels apart from the bytes. When it exceeds what was passed the answer is
  // E_POINTER, before the content is judged; the other cases give matching lengths and fail in
  // parsing.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t length;
    HRESULT expected;
  } cases[] = {
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 3), static_cast<uint32_t>(good.size() - 3), kInvalidDescriptor},
      {"one byte more than the descriptor", oversized, static_cast<uint32_t>(oversized.size()), kInvalidDescriptor},
      {"count beyond the length", oneBlob, static_cast<uint32_t>(oneBlob.size()), kInvalidDescriptor},
      {"empty", {}, 0, kInvalidDescriptor},
      {"length beyond the bytes", good, static_cast<uint32_t>(good.size() + 1), E_POINTER},
      {"64 KiB of zeros", std::vector<uint8_t>(65536, 0), 65536, kInvalidDescriptor},
  };
  for (const Case& c : cases) {
    capture.Clear();
    EXPECT_EQ(pbx->SetAdminSD(c.length, c.bytes), c.expected) << c.what;
    EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::SetAdminSD", "() ")) << c.what;
  }
  // Random blobs and random cuts of a good one: refused or installed, never anything in between.
  std::mt19937 random(56);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> bytes = good;
    // Odd rounds use 0 to 63 random bytes; even rounds change a single byte of a good descriptor,
    // which may well leave it valid.
    if (i % 2) {
      bytes.resize(random() % 64);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    } else {
      bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    }
    const int before = service.stores;
    Com::SSecurityDescriptor parsed;
    // The parser decides what to expect: SetAdminSD must succeed for exactly the blobs that Parse
    // accepts.
    const bool valid = Com::SSecurityDescriptor::Parse(bytes, parsed);
    const HRESULT hr = pbx->SetAdminSD(static_cast<uint32_t>(bytes.size()), bytes);
    EXPECT_EQ(SUCCEEDED(hr), valid);
    // A valid blob is stored once and a refused one not at all, so the counter moves by 1 or 0 in
    // each round.
    EXPECT_EQ(service.stores, before + (valid ? 1 : 0));
  }
}

TEST_F(ServerObject, SID2AccountNameGivesEachEntryItsResult) {
  Com::SComPtr<ICl9PBX> pbx = As<ICl9PBX>(MakePBX().Get());
  std::vector<std::wstring> names{L"S-1-5-32-544", L"", L"S-1-5-18", L"not a sid"};
  std::vector<HRESULT> results;
  // The count of 2 limits the work to the first two of the four texts. Names are replaced in
  // place, and results is sized to the count.
  EXPECT_EQ(pbx->SID2AccountName(2, names, &results), S_OK);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], S_OK);
  // The empty text gets E_INVALIDARG as its own result, yet the call as a whole answers S_OK
  // because the entry before it succeeded.
  EXPECT_EQ(results[1], E_INVALIDARG);
  EXPECT_EQ(names[0], L"BUILTIN\\Administrators");
  EXPECT_EQ(names[1], L"");
  // The result is that of the last non-empty entry.
  EXPECT_EQ(pbx->SID2AccountName(4, names, &results), HRESULT_FROM_WIN32(1337));
  EXPECT_EQ(results[2], S_OK);
  EXPECT_EQ(names[2], L"NT AUTHORITY\\SYSTEM");
  // An entry that can't be turned into a name keeps its text.
  EXPECT_EQ(names[3], L"not a sid");
  // A text of 64 KiB is no SID either.
  std::vector<std::wstring> long64k{std::wstring(65536, L'S')};
  EXPECT_EQ(pbx->SID2AccountName(1, long64k, &results), HRESULT_FROM_WIN32(1337));
  EXPECT_EQ(long64k[0].size(), 65536u);
  // A count beyond the array is refused rather than read past its end.
  EXPECT_EQ(pbx->SID2AccountName(5, names, &results), E_INVALIDARG);
}

}  // namespace
