// A script signed with tarvo-scriptsign and uploaded with tarvo-cds put-file, as an administrator
// would do it, runs with the right to create objects; changed by one byte it does not run at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "ScriptingTestSupport.h"

namespace ScriptTest {
namespace {

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ScriptEnvironment());

int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SignedUpload, SignedByTheToolUploadedByTheStoreTool) {
  EventCapture events;
  ScriptWorld world(false);
  const std::string priv = world.folder + "/admin.key", pub = world.folder + "/admin.pem";
  ASSERT_EQ(Shell(std::string(TARVO_SCRIPTSIGN_TOOL) + " keygen " + priv + " " + pub), 0);
  ThreadTest::SetMachineString("Options", Scripting::Setting::ScriptSignCertDVN, pub);
  world.fileCache.reset();
  world.manager.reset(Scripting::SScriptManager::Create());
  ASSERT_EQ(world.manager->Initialize(L"", 0), 0);
  world.fileCache = std::make_unique<Scripting::SScriptFCache>(world.manager.get());
  world.fileCache->Initialize();
  Scripting::SScriptFCache::SetInstance(world.fileCache.get());

  const std::string script = world.folder + "/mine.vbs", signedScript = world.folder + "/mine-signed.vbs";
  std::ofstream(script) << "' ScriptVersion: 1\r\nSub main\r\n  Set d = CreateObject(\"Scripting.Dictionary\")\r\n"
                           "  d.Add \"k\", \"v\"\r\n  PBXCall.CallingPartyNumber = d.Count\r\nEnd Sub\r\n";
  ASSERT_EQ(Shell(std::string(TARVO_SCRIPTSIGN_TOOL) + " sign --key " + priv + " " + script + " " + signedScript), 0);
  const std::string upload = std::string(TARVO_CDS_TOOL) + " --db " + world.store.database + " --key " +
                             world.store.key + " put-file callrouting.vbs ";
  ASSERT_EQ(Shell(upload + signedScript + " --scope User --user alice"), 0);

  {
    FakeScriptServer server;
    ScriptRun run(world, server);
    ASSERT_EQ(run.host->Initialize(1, L""), 0);
    EXPECT_TRUE(run.StartAndWait());
    run.End();
    EXPECT_FALSE(server.Calls("SetCallingNumReq(1)").empty()) << "the dictionary was made";
  }

  std::ifstream in(signedScript, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes[bytes.find("\"k\"") + 1] = 'K';
  const std::string changed = world.folder + "/changed.vbs";
  std::ofstream(changed, std::ios::binary) << bytes;
  ASSERT_EQ(Shell(upload + changed + " --scope User --user alice"), 0);
  // Without the system default there is nothing left to run.
  SConfigStore::Admin::LoadSeed(world.store, "DELETE FROM Files WHERE Scope = 128;", "x.sql");
  world.fileCache->Clear();
  FakeScriptServer server;
  ScriptRun run(world, server);
  EXPECT_EQ(run.host->Initialize(1, L""), PBXCtl::ScriptErr::InvalidScript);
  EXPECT_EQ(events.Of(Scripting::Event::InvalidSignature).size(), 1u);
  EXPECT_EQ(events.Of(Scripting::Event::ScriptInvalid).size(), 1u);
}

}  // namespace
}  // namespace ScriptTest
