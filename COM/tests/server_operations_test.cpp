// The server object's operations in a process without the running server's parts: the version check
// (alone and on a pair member that is not serving), and the answers when the call hub, the gatekeeper,
// least-cost routing or the phone-controller component are not there.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "AdminTestSupport.h"
#include "COM/ClPBX.h"
#include "COM/PBXTables.h"
#include "ThreadTestSupport.h"
#include "seam/StandbySeam.h"

namespace {

using namespace AdminTest;

struct PassiveHandler : Srv::IStandbyStatus {
  HRESULT GetStates(Standby::SClStandbyStates**) override { return E_FAIL; }
  HRESULT GetServerStateAndType(int32_t* active, int32_t* type, int32_t* connected) override {
    if (active) *active = serving ? 1 : 0;
    if (type) *type = 2;
    if (connected) *connected = 1;
    return S_OK;
  }
  bool DemandServerState(uint32_t) override { return false; }
  bool serving = false;
};

class ServerOperations : public AdminFixture {
protected:
  void SetUp() override {
    AdminFixture::SetUp();
    AdminCom::RegisterPBXTables();
    ASSERT_EQ(AdminCom::CreateSClPBX(nullptr, IClPBX::Iid, itf.PutVoid()), S_OK);
    pbx = static_cast<SClPBX*>(itf.Get());
  }
  void TearDown() override {
    Srv::RegisterStandbyStatus(nullptr);
    AdminFixture::TearDown();
  }
  ICl4PBX* As4() { return static_cast<ICl4PBX*>(pbx); }
  ICl7PBX* As7() { return static_cast<ICl7PBX*>(pbx); }
  ICl8PBX* As8() { return static_cast<ICl8PBX*>(pbx); }
  ICl11PBX* As11() { return static_cast<ICl11PBX*>(pbx); }
  Com::SComPtr<IClPBX> itf;
  SClPBX* pbx = nullptr;
};

TEST_F(ServerOperations, VersionCheckAnswersWhetherThisServerOffersAtLeastTheVersions) {
  struct Case {
    uint32_t major, minor, scriptMajor, scriptMinor;
    int32_t match;
  } cases[] = {{6, 20, 2, 0, 1}, {6, 21, 2, 0, 0}, {6, 20, 2, 1, 0}, {5, 99, 1, 99, 1},
               {7, 0, 0, 0, 0},  {0, 0, 3, 0, 0},  {6, 0, 2, 0, 1}};
  for (const Case& c : cases) {
    int32_t match = -1;
    EXPECT_EQ(pbx->VerifyServerVersion(c.major, c.minor, c.scriptMajor, c.scriptMinor, &match), S_OK);
    EXPECT_EQ(match, c.match) << c.major << "." << c.minor << " " << c.scriptMajor << "." << c.scriptMinor;
  }
  // A pair member that is not serving answers nothing and leaves the answer alone.
  PassiveHandler standby;
  Srv::RegisterStandbyStatus(&standby);
  int32_t match = -1;
  EXPECT_EQ(pbx->VerifyServerVersion(6, 20, 2, 0, &match), E_FAIL);
  EXPECT_EQ(match, -1);
  standby.serving = true;
  EXPECT_EQ(pbx->VerifyServerVersion(6, 20, 2, 0, &match), S_OK);
  EXPECT_EQ(match, 1);
}

TEST_F(ServerOperations, OperationsWithoutTheirSubsystem) {
  // A call that does not exist: S_OK, the hub's answer only traced.
  capture.Clear();
  EXPECT_EQ(As7()->CancelCall(4711), S_OK);
  EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::CancelCall", "(4711) ")) << capture.Text();
  // No gatekeeper and no least-cost routing in this process: the store-less failure E_FAIL.
  EXPECT_EQ(As7()->EnableCallsLogins(0, 1), E_FAIL);
  int32_t calls = -1, logins = -1;
  EXPECT_EQ(As7()->CallsLoginsEnabled(&calls, &logins), E_FAIL);
  EXPECT_EQ(pbx->LoadLCR(1), E_FAIL);
  EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::LoadLCR", "() 80004005")) << capture.Text();
  // The phone controller is a component outside the program: an unknown ProgID is the conversion's
  // error, passed on unchanged.
  ThreadTest::SetMachineString("Options", "PhoneControllerProgID", "No.SuchController");
  capture.Clear();
  Com::SComPtr<IUnknown> controller;
  EXPECT_EQ(pbx->GetPhoneController(reinterpret_cast<IUnknown**>(controller.PutVoid())), CO_E_CLASSSTRING);
  EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::GetPhoneController", "() ProgID: No.SuchController")) << capture.Text();
  EXPECT_EQ(controller.Get(), nullptr);
  // While the service stops the gated operations answer at once.
  service.stopping = true;
  EXPECT_EQ(As7()->CancelCall(1), AdminCom::HR_SHUTDOWN_IN_PROGRESS);
  EXPECT_EQ(As7()->EnableCallsLogins(1, 1), AdminCom::HR_SHUTDOWN_IN_PROGRESS);
  EXPECT_EQ(As7()->CallsLoginsEnabled(&calls, &logins), AdminCom::HR_SHUTDOWN_IN_PROGRESS);
}

TEST_F(ServerOperations, CdrFileCheckLeavesNoFileBehind) {
  const std::string folder = ::testing::TempDir() + "cdrcheck-" + std::to_string(getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  {
    std::ofstream kept(folder + "/kept.txt");
    kept << "earlier records";
  }
  auto wide = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };
  struct Case {
    const char* what;
    std::wstring path;
    HRESULT expected;
  } cases[] = {
      {"bare file name", L"cdr.txt", HRESULT_FROM_WIN32(161)},
      {"new file", wide(folder + "/new.txt"), S_OK},
      {"existing file", wide(folder + "/kept.txt"), S_OK},
      {"missing folder", wide(folder + "/none/cdr.txt"), MakeHResult(0x80070002u)},
      {"UNC path of another computer", L"\\\\elsewhere\\share\\cdr.txt", HRESULT_FROM_WIN32(161)},
  };
  for (const Case& c : cases) {
    capture.Clear();
    EXPECT_EQ(As4()->CheckCDRFilePath(c.path), c.expected) << c.what << capture.Text();
    EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::CheckCDRFilePath", "() ")) << capture.Text();
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/new.txt"));
  std::ifstream kept(folder + "/kept.txt");
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "earlier records");
  std::filesystem::remove_all(folder);
}

TEST_F(ServerOperations, HoldMusicVolumeAndDatabaseTestWithoutTheirParts) {
  // Levels in percent, from silence to four times the file's own.
  for (const int32_t level : {40000, -40000, -5, -1, 401, 32767})
    EXPECT_EQ(As8()->AdjHoldmusicVolume(level, 0), E_INVALIDARG) << level;
  // No hold music playing in this process: only the running music would change.
  for (const int32_t level : {0, 5, 400}) EXPECT_EQ(As8()->AdjHoldmusicVolume(level, 0), S_OK) << level;
  std::wstring error = L"stale";
  EXPECT_EQ(As11()->TestCDRDBConnection(L"", &error), E_FAIL) << "no CDR manager in this process";
}

}  // namespace
