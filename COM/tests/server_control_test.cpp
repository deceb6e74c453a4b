// The server object's control and check methods in a process without the running server's parts:
// link addresses by their form and by what their port answers, account names of this machine, the
// installation-information component handed out, and the answers without gatekeeper or routing.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AdminTestSupport.h"
#include "COM/ClPBX.h"
#include "COM/PBXTables.h"
#include "FreePort.h"
#include "ThreadTestSupport.h"
#include "com/ClassTable.h"
#include "com/Variant.h"

namespace {

using namespace AdminTest;

class ServerControl : public AdminFixture {
protected:
  void SetUp() override {
    AdminFixture::SetUp();
    AdminCom::RegisterPBXTables();
    ASSERT_EQ(AdminCom::CreateSClPBX(nullptr, IClPBX::Iid, itf.PutVoid()), S_OK);
    pbx = static_cast<SClPBX*>(itf.Get());
  }
  void TearDown() override {
    AdminCom::SetLinkCheckPort(1720);
    AdminFixture::TearDown();
  }
  Com::SComPtr<IClPBX> itf;
  SClPBX* pbx = nullptr;
};

// A listening socket on the loopback at a free port, for the connection test to reach.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  unsigned short port = 0;
};

TEST_F(ServerControl, LinkAddressByFormAndByWhatItsPortAnswers) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  AdminCom::SetLinkCheckPort(listener.port);
  struct Case {
    std::wstring address;
    int32_t result;
    const char* line;  // the level-4 line's text after the address; empty: none
  } cases[] = {
      {L"127.0.0.1", 1, ") success"},
      {L"localhost", 1, ") success"},
      {L"10.0.0.256", 2, ") invalid format, ip address part of out range"},
      {L"10.0.0.0300", 2, ") invalid format, ip address part of out range"},
      {L"10.0.1", 2, ") invalid format"},
      {L"1.2.3.4.5", 2, ") invalid format"},
      {L"host_1", 2, ") invalid charcters found"},
      {L"a b", 2, ") invalid charcters found"},
      {L"1.2.3.4x", 2, ") invalid format, non-digit in ip-address found"},
      {L"1.2x.3.4", 2, ") invalid format, non-digit in ip-address found"},
      // A host name's form is not checked further; an empty address goes to the connection test.
      {L"no-such-host.invalid", 3, ") unknown host name"},
      {L"", 3, ") unknown host name"},
  };
  for (const Case& c : cases) {
    capture.Clear();
    int32_t result = -1;
    EXPECT_EQ(pbx->CheckLinkAddress(c.address, &result), S_OK);
    const std::string text(c.address.begin(), c.address.end());
    EXPECT_EQ(result, c.result) << text;
    EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::CheckLinkAddress", "(" + text + c.line)) << text << capture.Text();
  }
  // A port nobody listens at: the connection fails.
  const int closed = ThreadTest::FreePort();
  AdminCom::SetLinkCheckPort(static_cast<unsigned short>(closed));
  int32_t result = -1;
  EXPECT_EQ(pbx->CheckLinkAddress(L"127.0.0.1", &result), S_OK);
  EXPECT_EQ(result, 4);
  // A missing out value is refused; an ordinary account may not make the server connect anywhere.
  EXPECT_EQ(pbx->CheckLinkAddress(L"127.0.0.1", nullptr), E_POINTER);
  Com::SCallContext context(OrdinaryCaller());
  result = -1;
  EXPECT_EQ(pbx->CheckLinkAddress(L"127.0.0.1", &result), E_ACCESSDENIED);
  EXPECT_EQ(result, -1);
}

TEST_F(ServerControl, AccountNamesOfThisMachine) {
  struct Case {
    std::wstring account;
    HRESULT expected;
  } cases[] = {
      {L"root", S_OK},
      {L".\\root", S_OK},
      {L"nobody", S_OK},
      {L"", E_INVALIDARG},
  };
  for (const Case& c : cases) {
    capture.Clear();
    EXPECT_EQ(pbx->VerifyNTAccount(c.account), c.expected) << std::string(c.account.begin(), c.account.end());
  }
  EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::VerifyNTAccount", "() 80070057")) << capture.Text();
  // An account this machine does not know is asked of a domain controller, which this one lacks.
  EXPECT_TRUE(FAILED(pbx->VerifyNTAccount(L"no-such-account-70")));
  EXPECT_TRUE(FAILED(pbx->VerifyNTAccount(L"a\\b\\c")));
}

// A stand-in of the installation-information component: it notes the product code it was set to.
struct IFileVersionsFake : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E552CE-4C00-11D3-80BC-00105A653379}");
};
std::wstring g_productCode;
class InstallInfoFake : public Com::SComObject<AdminCom::IInstallInfo, IFileVersionsFake> {
public:
  HRESULT SetDefaultProductCode(BSTR productCode) override {
    g_productCode = Com::BstrToWString(productCode);
    return S_OK;
  }
};
constexpr CLSID kInstallInfo = Com::GuidLiteral("{F8E552CF-4C00-11D3-80BC-00105A653379}");

TEST_F(ServerControl, InstallationInformationComponent) {
  Com::SComPtr<IUnknown> out;
  // Not installed: the creation's HRESULT with its line.
  capture.Clear();
  EXPECT_EQ(static_cast<ICl6PBX*>(pbx)->GetInstallInfoItf(IFileVersionsFake::Iid, out.PutVoid()), REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::GetInstallInfoItf", "() CoCreateInstance() returned 80040154"))
      << capture.Text();
  ASSERT_EQ(Com::RegisterInprocClass(kInstallInfo, L"", &Com::CreateObjectInstance<InstallInfoFake>), S_OK);
  ThreadTest::SetMachineString("Options", "ProductCode", "{PRODUCT-70}");
  EXPECT_EQ(static_cast<ICl6PBX*>(pbx)->GetInstallInfoItf(IFileVersionsFake::Iid, out.PutVoid()), S_OK);
  EXPECT_NE(out.Get(), nullptr);
  EXPECT_EQ(g_productCode, L"{PRODUCT-70}");
  // An interface the component lacks, a missing out pointer, a caller who is no administrator.
  EXPECT_EQ(static_cast<ICl6PBX*>(pbx)->GetInstallInfoItf(IClPBX::Iid, out.PutVoid()), E_NOINTERFACE);
  EXPECT_EQ(static_cast<ICl6PBX*>(pbx)->GetInstallInfoItf(IFileVersionsFake::Iid, nullptr), E_POINTER);
  {
    Com::SCallContext context(OrdinaryCaller());
    EXPECT_EQ(static_cast<ICl6PBX*>(pbx)->GetInstallInfoItf(IFileVersionsFake::Iid, out.PutVoid()), E_ACCESSDENIED);
  }
  Com::RevokeInprocClass(kInstallInfo);
}

TEST_F(ServerControl, WithoutGatekeeperOrRouting) {
  // No gatekeeper in this process: nothing can be forced off; no routing configuration to switch.
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
  } cases[] = {
      {"ForceLogOffUser", [&] { return pbx->ForceLogOffUser(7); }},
      {"ForceLogOffGateway", [&] { return pbx->ForceLogOffGateway(3); }},
      {"ForceLinkDisconnect", [&] { return static_cast<ICl5PBX*>(pbx)->ForceLinkDisconnect(3); }},
      {"EnableLCR", [&] { return pbx->EnableLCR(1); }},
  };
  for (const Case& c : cases) {
    capture.Clear();
    EXPECT_EQ(c.call(), E_FAIL) << c.name;
    EXPECT_TRUE(HasLine(capture.Text(), std::string("SClPBX::") + c.name, "() 80004005")) << capture.Text();
  }
  // The entry line of the user's log-off comes before the administrator check.
  Com::SCallContext context(OrdinaryCaller());
  capture.Clear();
  EXPECT_EQ(pbx->ForceLogOffUser(7), E_ACCESSDENIED);
  EXPECT_TRUE(HasLine(capture.Text(), "SClPBX::ForceLogOffUser", "(7)")) << capture.Text();
  // Switching routing is the administrators' too.
  EXPECT_EQ(pbx->EnableLCR(0), E_ACCESSDENIED);
}

}  // namespace
