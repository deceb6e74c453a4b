// What a binding reads from a device's User-Agent: maker, product and firmware, the server's own line
// managers and desk phone, and a line manager's parameters.
#include <gtest/gtest.h>

#include "SipTestSupport.h"
#include "VkSIP/VkSIPBinding.h"

namespace {

using namespace siptest;
using VkSIP::VkSIPBinding;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

class UserAgent : public ::testing::Test {
protected:
  void SetUp() override {
    ClearOptions();
    endpoint.ReadNokiaDeviceUARegEx();
    binding = new VkSIPBinding(&endpoint, L"alice@tarvo.test", Tools::SIpAddress(127, 0, 0, 1, 5060), false);
    VK_INCREF(binding);
  }
  // Drops the reference SetUp took. The endpoint is a member of the fixture and is destroyed after
  // this, so the binding's pointer to it holds to the end.
  void TearDown() override { VK_DECREF(binding); }
  VkSIP::VkSIPEndpoint endpoint;
  VkSIPBinding* binding = nullptr;
};

TEST_F(UserAgent, MakerProductAndFirmwareByTheTable) {
  // Parts the text lacks mostly come out as Unknown, while the VoiceBlue and QuesCom rows give the
  // entire text as firmware. The K742 counts as a desk phone when a version follows it; "VelkPhone
  // K742" alone yields no product either.
  struct Case {
    const wchar_t *agent, *maker, *product, *firmware;
    bool deskPhone;
  } const cases[] = {
      {L"PolycomModelX/1.2.3", L"Polycom", L"ModelX", L"1.2.3", false},
      {L"PolycomModelX", L"Polycom", L"ModelX", L"Unknown", false},
      {L"snomABC-SIP 1.2", L"Snom", L"ABC", L"SIP 1.2", false},
      {L"Thomson ST2030 hw5 fw1.72 00-14-7F", L"Thomson", L"ST2030", L"1.72", false},
      {L"VoiceBlue V-3.2", L"VoiceBlue", L"Unknown", L"VoiceBlue V-3.2", false},
      {L"QuesCom SIP Gateway 4.1", L"QuesCom", L"Unknown", L"QuesCom SIP Gateway 4.1", false},
      {L"AudioCodes-MP-124/4.6", L"AudioCodes", L"MP-124", L"4.6", false},
      {L"Nokia N95", L"Nokia", L"", L"N95", false},
      {L"VelkPhone K742/1.2.3 (x)", L"VelkPhone", L"K742", L"1.2.3", true},
      {L"VelkPhone K742", L"VelkPhone", L"Unknown", L"Unknown", false},
      // The table's order decides: a line manager that names another maker is the server's own.
      {L"Client (linemgr=x.exe/1) polycom", L"Velk", L"Unknown", L"Unknown", false},
      {L"Linphone/3.0", L"Unknown", L"Unknown", L"Unknown", false},
  };
  // One binding takes all rows in turn, so each call has to overwrite what the row before left:
  // the desk phone row is followed by one that must read false again.
  for (const Case& c : cases) {
    SCOPED_TRACE(Tools::ToNarrowString(c.agent));
    ASSERT_TRUE(binding->SetUserAgentDetails(c.agent));
    EXPECT_EQ(binding->manufacturer, c.maker);
    EXPECT_EQ(binding->productType, c.product);
    EXPECT_EQ(binding->firmwareVersion, c.firmware);
    EXPECT_EQ(binding->IsSIPVelkPhone(), c.deskPhone);
  }
  // An empty text changes nothing.
  EXPECT_FALSE(binding->SetUserAgentDetails(L""));
  EXPECT_EQ(binding->manufacturer, L"Unknown");
}

TEST_F(UserAgent, LineManagersAndTheirParameters) {
  // The line manager's file name decides, whatever product stands in front: Dexor.exe and
  // pavisto.exe count, other.exe does not.
  EXPECT_TRUE(binding->IsDexor(L"Dexor/5.1 (linemgr=Dexor.exe/5.1.2)"));
  EXPECT_TRUE(binding->IsDexor(L"X (linemgr=pavisto.exe/1)"));
  EXPECT_FALSE(binding->IsDexor(L"X (linemgr=other.exe/1)"));
  // Starts as true so that the first call can show it leaves the value alone: a false result means
  // that the key is absent, not that its value is no. Upper and lower case make no difference in
  // key or value.
  bool cti = true;
  EXPECT_FALSE(binding->HasCtiMaster(L"X (linemgr=dexor.exe/1)", cti));
  EXPECT_TRUE(cti) << "left alone without the key";
  EXPECT_TRUE(binding->HasCtiMaster(L"X (CtiMaster=no)", cti));
  EXPECT_FALSE(cti);
  EXPECT_TRUE(binding->HasCtiMaster(L"X (ctimaster=YES)", cti));
  EXPECT_TRUE(cti);

  VkSIP::VkSIPUserAgentDetails d;
  ASSERT_TRUE(binding->GetDexorUsrAgntDetails(
      L"Dexor/5.1 build (language=de)(linemgr=dexor.exe/5.1.2)(os=Windows /10 \t)(serialno=123)(ip=1.2.3.4)"
      L"(mac=00-11)(ctimaster=Yes)",
      d));
  EXPECT_EQ(d.product, L"Dexor");
  EXPECT_EQ(d.version, L"5.1");
  EXPECT_EQ(d.language, L"de");
  EXPECT_EQ(d.lineMgrFile, L"dexor.exe");
  EXPECT_EQ(d.lineMgrVersion, L"5.1.2");
  // The parameter "Windows /10 \t" is split at the slash, and the blanks around both parts are
  // dropped.
  EXPECT_EQ(d.osName, L"Windows");
  EXPECT_EQ(d.osVersion, L"10");
  EXPECT_EQ(d.serialNumber, L"123");
  EXPECT_EQ(d.ipAddress, L"1.2.3.4");
  EXPECT_EQ(d.macAddress, L"00-11");
  EXPECT_TRUE(d.ctiMaster);
  // Joined in a fixed order, mostly with semicolons; the serial number 123 and the CTI flag are
  // left out.
  EXPECT_EQ(VkSIPBinding::DexorVersionText(d), L"dexor.exe 5.1.2;Windows (10);Dexor;5.1;de;00-11;1.2.3.4");
  EXPECT_FALSE(binding->GetDexorUsrAgntDetails(L"", d));
}

}  // namespace
