// The administration objects: the server object's administrator check over the wire (root's client,
// the way an administration tool calls), the administrators' descriptor read over the wire, and a
// store collection of 10,000 users walked by an enumerator in chunks of 100.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "BenchMain.h"
#include "COM/ClPBX.h"
#include "COM/ClUser.h"
#include "COM/EnumOnWs.h"
#include "COM/PBXTables.h"
#include "COM/ServerPhoneBook.h"
#include "cds/Admin.h"
#include "cds/ConfigStore.h"
#include "config/CDSManager.h"
#include "com/ClassTable.h"
#include "com/Registration.h"
#include "com/remote/Client.h"
#include "com/remote/Server.h"
#include "seam/AdminSeam.h"
#include "velklib/Home.h"

namespace {

using Com::Remote::Json;

std::string SocketPath() { return Tools::Plat::RunFolder() + "/admin-bench.sock"; }

Com::SSecurityDescriptor AdminDescriptor() {
  Com::SSecurityDescriptor sd;
  sd.SetDacl({});
  sd.AddAllowed(Com::SidBuiltinAdministrators(), Com::COM_RIGHTS_EXECUTE);
  sd.AddAllowed(Com::SidNetworkService(), Com::COM_RIGHTS_EXECUTE);
  return sd;
}

// The demo store under the benchmark's home and the store cache the user objects find. The cache
// lives until the process ends: it is not torn down after the base library's own statics.
void StartStore() {
  static CDS::SCDSManager* cache = [] {
    namespace Admin = SConfigStore::Admin;
    const std::string folder = Tools::Plat::HomeFolder() + "/bench-store";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    const Admin::StorePaths paths{folder + "/store.db", Admin::DefaultPaths().key};
    Admin::CreateStore(paths);
    Admin::LoadSeed(paths, Admin::DemoSeed(), "demo.sql");
    auto c = std::make_unique<CDS::SCDSManager>();
    c->Initialize(L"file:" + SConfigStore::FromUtf8(paths.database));
    c->InitDatabase();
    return c.release();
  }();
  (void)cache;
}

void StartServer() {
  StartStore();
  static std::unique_ptr<Com::Remote::SComServer> server = [] {
    Srv::SAdminServices services;
    services.isStopping = [] { return false; };
    services.getAdminDescriptor = [](Com::SSecurityDescriptor& out) {
      out = AdminDescriptor();
      return true;
    };
    services.buildAdminDescriptor = [](Com::SSecurityDescriptor& out) {
      out = AdminDescriptor();
      return S_OK;
    };
    Srv::RegisterAdminServices(services);
    AdminCom::RegisterPBXTables();
    Com::SClassRecord record;
    record.clsid = AdminCom::ClsidSClPBX;
    record.progIdPrefix = L"TarvoSrv";
    record.className = L"SClPBX";
    Com::RegisterClassRecord(record);
    Com::SComPtr<Com::SClassFactory> factory = Com::MakeObject<Com::SClassFactory>(&AdminCom::CreateSClPBX);
    uint32_t cookie = 0;
    CoRegisterClassObject(AdminCom::ClsidSClPBX, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    Com::Remote::SServerOptions options;
    options.socketPath = SocketPath();
    auto s = std::make_unique<Com::Remote::SComServer>(options);
    std::string error;
    if (!s->Start(error)) std::fprintf(stderr, "admin_bench: %s\n", error.c_str());
    return s;
  }();
}

struct SWireClient {
  Com::Remote::SComClient client;
  Json obj;
  SWireClient() {
    StartServer();
    Com::Remote::SClientOptions options;
    options.socketPath = SocketPath();
    std::string error;
    client.Connect(options, error);
    Json answer;
    client.Call("create", {{"progid", "TarvoSrv.SClPBX"}, {"iid", Com::GuidToString(ICl10PBX::Iid)}}, answer);
    obj = answer["result"]["obj"]["obj"];
  }
};

void BM_CheckAdminRightsOverWire(benchmark::State& state) {
  SWireClient c;
  const Json params = {{"obj", c.obj}, {"iid", Com::GuidToString(ICl10PBX::Iid)}, {"method", "CheckAdminRights"},
                       {"args", Json::array()}};
  Json answer;
  for (auto _ : state)
    if (!c.client.Call("invoke", params, answer) || answer["result"]["hr"] != 0) state.SkipWithError("call failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckAdminRightsOverWire)->UseRealTime();

void BM_GetAdminSDOverWire(benchmark::State& state) {
  SWireClient c;
  Json answer;
  c.client.Call("qi", {{"obj", c.obj}, {"iid", Com::GuidToString(IClPBX::Iid)}}, answer);
  const Json params = {{"obj", answer["result"]["obj"]["obj"]}, {"iid", Com::GuidToString(IClPBX::Iid)},
                       {"method", "GetAdminSD"}, {"args", Json::array({4096})}};
  for (auto _ : state)
    if (!c.client.Call("invoke", params, answer) || answer["result"]["hr"] != 0) state.SkipWithError("call failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetAdminSDOverWire)->UseRealTime();

// An administrator's round of a user tool: alice's user object, her attribute record, the object let go.
void BM_GetUserAndAttributesOverWire(benchmark::State& state) {
  SWireClient c;
  Json answer;
  c.client.Call("qi", {{"obj", c.obj}, {"iid", Com::GuidToString(IClPBX::Iid)}}, answer);
  const Json pbx = answer["result"]["obj"]["obj"];
  const Json getUser = {{"obj", pbx}, {"iid", Com::GuidToString(IClPBX::Iid)}, {"method", "GetUser"},
                        {"args", Json::array({1, Com::GuidToString(IClUser::Iid)})}};
  for (auto _ : state) {
    if (!c.client.Call("invoke", getUser, answer) || answer["result"]["hr"] != 0) {
      state.SkipWithError("GetUser failed");
      break;
    }
    const Json user = answer["result"]["out"]["user"]["obj"];
    const Json read = {{"obj", user}, {"iid", Com::GuidToString(IClUser::Iid)}, {"method", "GetAttributes"},
                       {"args", Json::array()}};
    if (!c.client.Call("invoke", read, answer) || answer["result"]["hr"] != 0) state.SkipWithError("GetAttributes failed");
    c.client.Call("release", {{"obj", user}}, answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetUserAndAttributesOverWire)->UseRealTime();

// One attribute (the comment) written and committed, in process.
void BM_WriteOneAttribute(benchmark::State& state) {
  StartStore();
  Com::SComPtr<IClUser> user;
  if (FAILED(AdminCom::CreateSClUser(1, IClUser::Iid, user.PutVoid()))) {
    state.SkipWithError("no user object");
    return;
  }
  SClUserAttributes* attr = AdminCom::AllocUserAttributes(0);
  attr->m_Version = 1;
  attr->m_Size = AdminCom::kUserAttributesSize;
  attr->m_validEntries = 1u << 26;
  int round = 0;
  for (auto _ : state) {
    SysFreeString(attr->m_Comment);
    attr->m_Comment = SysAllocString((L"comment " + std::to_wstring(++round)).c_str());
    if (user->SetAttributes(attr) != S_OK) state.SkipWithError("SetAttributes failed");
  }
  AdminCom::FreeUserAttributes(attr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteOneAttribute)->UseRealTime();

struct SUserRecord {
  int32_t id = 0;
  std::wstring name;
};
struct IUserEnum : IEnumRecords<SUserRecord> {
  static constexpr IID Iid = Com::GuidLiteral("{5D2C9A10-7E44-4B1A-9F0B-3C1D2E4F5A61}");
};
struct SUserCopy {
  static HRESULT Copy(SUserRecord& r, const SConfigStore::STarvoServer::CMUserEntry& e, int32_t) {
    r.id = e.get_UserID();
    r.name = e.get_Name();
    return S_OK;
  }
  static void Clear(SUserRecord& r) { r.name.clear(); }
};
using SUserEnum = SComEnumOnWsCol<IUserEnum, SUserCopy, SConfigStore::STarvoServer::CMUserPrimaryCollection>;

void BM_EnumerateTenThousandUsers(benchmark::State& state) {
  SConfigStore::STarvoServer::CMUserPrimaryCollection users(true);
  for (int i = 0; i < 10000; ++i) {
    auto user = SConfigStore::STarvoServer::CMUserEntry::New();
    user.set_UserID(i + 1);
    user.set_Name(L"user" + std::to_wstring(i + 1));
    users.Add(user);
  }
  std::vector<SUserRecord> chunk(100);
  for (auto _ : state) {
    Com::SComPtr<IUserEnum> e;
    SUserEnum::CreateWsColEnumerator(e.Put(), nullptr, users, 0);
    uint32_t fetched = 0, total = 0;
    while (e->Next(100, chunk.data(), &fetched) == S_OK) total += fetched;
    total += fetched;
    if (total != 10000) state.SkipWithError("lost users");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_EnumerateTenThousandUsers)->Unit(benchmark::kMillisecond);

// The server's phone book with 100,000 editable entries (added once, in one transaction).
void FillServerPhoneBook() {
  static const bool filled = [] {
    StartStore();
    SConfigStore::CMLibManager m = CDS::GetCDSManager()->GetLibManager();
    auto book = m.GetEditablePhonebookEnum();
    auto entries = book.get_PrimaryCollection();
    for (int i = 0; i < 100000; ++i) {
      auto e = SConfigStore::STarvoServer::CMEditablePhonebookEntry::New();
      e.set_Name(L"Contact " + std::to_wstring(i) + (i % 1000 == 0 ? L" Miller" : L""));
      e.set_Number(L"089" + std::to_wstring(1000000 + i));
      e.set_SearchNumber(L"+4989" + std::to_wstring(1000000 + i));
      e.set_Hide(false);
      entries.Add(e);
    }
    book.Update();
    book.FreeForReuse();
    return true;
  }();
  (void)filled;
}

// A search of the server's phone book by a part of the name (100 of the 100,000 entries match).
void BM_ServerPhoneBookSearch(benchmark::State& state) {
  FillServerPhoneBook();
  SConfigStore::CMLibManager m = CDS::GetCDSManager()->GetLibManager();
  auto users = m.GetUserPhoneBookEnum();
  for (auto _ : state) {
    auto found = users.GetPBXPhoneBook(L"%Miller%", false, true);
    if (found.get_Count() != 100) state.SkipWithError("wrong match count");
  }
  users.FreeForReuse();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerPhoneBookSearch)->Unit(benchmark::kMillisecond);

// The whole server phone book (100,000 entries and the demo users) read and walked through the
// server object's enumerator in chunks of 100.
void BM_ServerPhoneBookEnumeration(benchmark::State& state) {
  FillServerPhoneBook();
  Com::SComPtr<IClPBX> pbx;
  AdminCom::CreateSClPBX(nullptr, IClPBX::Iid, pbx.PutVoid());
  std::vector<SCl12PBXPhoneBookEntry> chunk(100);
  for (auto _ : state) {
    Com::SComPtr<ICl12EnumPBXPhoneBook> e;
    if (FAILED(pbx->GetPhoneBookEnumerator(ICl12EnumPBXPhoneBook::Iid, e.PutVoid()))) {
      state.SkipWithError("no enumerator");
      break;
    }
    uint32_t fetched = 0, total = 0;
    do {
      e->Next(100, chunk.data(), &fetched);
      for (uint32_t i = 0; i < fetched; ++i) SClPBXPhoneBookEnum::SPBXBookCopy::Clear(chunk[i]);
      total += fetched;
    } while (fetched == 100);
    if (total < 100000) state.SkipWithError("entries missing");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerPhoneBookEnumeration)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  TarvoBench::UseOwnHome("admin_bench");
  Tools::Plat::MakePrivateFolders(Tools::Plat::RunFolder());
  return TarvoBench::RunBenchmarks(argc, argv);
}
