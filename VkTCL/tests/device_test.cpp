#include <gtest/gtest.h>

#include <sstream>

#include "TclFakes.h"
#include "VkTCL/BaseDevice.h"
#include "VkTCL/Config.h"
#include "VkTCL/Gatekeeper.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"

using namespace VkTCL;
using namespace TclTest;

namespace {

// A control-side device that records the link events.
class FakeTclDevice : public STclDevice {
public:
  const Tools::SIpAddress& GetIPAddress() const override { return ip; }
  int GetDeviceType() const override { return DeviceType::SIPLink; }
  const std::wstring& GetVersion() const override { return text; }
  int SetVersion(const std::wstring&) override { return 0; }
  void* GetEndpointData() const override { return nullptr; }
  void SetEndpointData(void*) override {}
  const SMediaChannelInfoList& GetSupportedMIList() const override { return media; }
  int SetSupportedMIList(const SMediaChannelInfoList&) override { return 0; }
  bool IsCTI() const override { return false; }
  void SetCTI(bool) override {}
  void SetFaxDevice(bool) override {}
  bool IsFaxDevice() const override { return false; }
  const std::wstring& GetUserAgent() const override { return text; }
  int SetUserAgent(const std::wstring&) override { return 0; }
  bool IsMEMDevice() const override { return false; }
  bool IsMEMCompatible() const override { return false; }
  bool IsMEMCompatibleSIP() const override { return false; }
  int RegStatusIndReqForIDs(std::set<int>*, std::vector<SUserStatusPair>*) override { return 2; }
  int DeRegStatIndReq(std::set<int>*) override { return 2; }

  int OnRegisterLink(int result) override { return events.push_back("register"), result + 10; }
  int OnUnregisterLink(int reason) override { return events.push_back("unregister"), reason + 20; }
  int OnRegistrationError(int result, int status, const std::string& reason) override {
    events.push_back("error " + std::to_string(status) + " " + reason);
    return result;
  }
  int InfoMessage(SBaseInfoMessage*) override { return events.push_back("info"), 0; }
  int OnSubscription(int result) override { return events.push_back("subscription"), result; }
  int OnNotifyPresence(const SResourceUserList& users) override {
    return events.push_back("presence " + std::to_string(users.size())), 0;
  }
  int OnNotifyMWI(const SMwiList& entries) override {
    return events.push_back("mwi " + std::to_string(entries.front().newMessages)), 0;
  }

  Tools::SIpAddress ip{0u};
  std::wstring text;
  SMediaChannelInfoList media;
  std::vector<std::string> events;
};

class Link : public SBaseDevice {
public:
  explicit Link(int type) : SBaseDevice(type, Tools::SIpAddress(192, 0, 2, 5, 5060), L"provider") {}
};

TEST(BaseDevice, TypeNames) {
  const struct {
    int type;
    const wchar_t* name;
  } cases[] = {{7, L"Link"},          {8, L"RemoteLink"},    {11, L"SIPLink"}, {12, L"SIPLinkNoReg"},
               {13, L"PublicSIPLink"}, {14, L"SIPLineMgr"},   {5, L"<unknown>"}, {0, L"<unknown>"}};
  for (const auto& c : cases) {
    Link link(c.type);
    EXPECT_EQ(link.GetTypeName(), c.name);
    EXPECT_EQ(link.GetDeviceType(), c.type);
  }
  Link link(DeviceTypes::SIPLink);
  EXPECT_EQ(link.GetLinkName(), L"provider");
  EXPECT_FALSE(link.IsMEMDevice());
  EXPECT_FALSE(link.IsMEMCompatible());
  EXPECT_FALSE(link.IsMEMCompatibleSIP());
  EXPECT_EQ(link.RegisterLink(), TclNotImpl);
  EXPECT_EQ(link.SignalCallback(1, L"sip:x"), TclNotImpl);
}

TEST(BaseDevice, RelaysEventsToTheControlSideDevice) {
  auto* link = new Link(DeviceType::SIPLink);
  VK_INCREF(link);
  auto* first = new FakeTclDevice;
  auto* second = new FakeTclDevice;
  VK_INCREF(first);
  VK_INCREF(second);

  EXPECT_EQ(link->OnRegisterLink(0), TclFailed);
  EXPECT_EQ(link->SetTclDevice(nullptr), TclOk);
  EXPECT_EQ(link->SetTclDevice(nullptr), TclOk);

  EXPECT_EQ(link->SetTclDevice(first), TclOk);
  EXPECT_EQ(link->SetTclDevice(second), TclInvalidArg);
  EXPECT_EQ(link->GetTclDevice(), first);
  EXPECT_EQ(first->GetRefCount(), 2);
  EXPECT_EQ(second->GetRefCount(), 1);

  EXPECT_EQ(link->OnRegisterLink(1), 11);
  EXPECT_EQ(link->OnUnregisterLink(1), 21);
  EXPECT_EQ(link->OnRegistrationError(9, 403, "Forbidden"), 9);
  EXPECT_EQ(link->InfoMessage(nullptr), 0);
  EXPECT_EQ(link->OnSubscription(7), 7);
  EXPECT_EQ(link->OnNotifyPresence({SResourceUserEntry(L"sip:a@x"), SResourceUserEntry(L"sip:b@x")}), 0);
  EXPECT_EQ(link->OnNotifyMWI({SMwiEntry(L"sip:vm@x", 3)}), 0);
  EXPECT_EQ(first->events, (std::vector<std::string>{"register", "unregister", "error 403 Forbidden", "info",
                                                      "subscription", "presence 2", "mwi 3"}));
  EXPECT_EQ(link->GetRefCount(), 1);

  VK_DECREF(link);  // detaches the control-side device
  EXPECT_EQ(first->GetRefCount(), 1);
  VK_DECREF(first);
  VK_DECREF(second);
}

TEST(Device, Description) {
  FakeDevice device(DeviceType::SIPClient, Tools::SIpAddress(192, 0, 2, 3, 5060));
  device.cti = true;
  device.media = SMediaChannelInfoList(true, false, true);
  std::wostringstream address;
  address << std::hex << reinterpret_cast<uintptr_t>(&device);
  EXPECT_EQ(device.GetDescription(),
            L"Device: 0x" + address.str() + L" SIPClient, IP: 192.0.2.3:5060, CTI: 1, MI: G711u T.38 ");
  std::ostringstream narrow;
  WriteDevice(narrow, &device);
  EXPECT_EQ(narrow.str().substr(0, 10), "Device: 0x");
  std::ostringstream none;
  WriteDevice(none, nullptr);
  EXPECT_EQ(none.str(), "<null>");
}

TEST(ResolvedDeviceInfo, HoldsOneReferencePerStoredDevice) {
  auto* a = new FakeDevice();
  auto* b = new FakeDevice();
  VK_INCREF(a);
  VK_INCREF(b);
  {
    SResolveAddressParams::SResolvedDeviceInfo info(a, SAddressParams(L"100", false), true);
    EXPECT_EQ(a->GetRefCount(), 2);
    SResolveAddressParams::SResolvedDeviceInfo copy(info);
    EXPECT_EQ(a->GetRefCount(), 3);
    copy = copy;
    EXPECT_EQ(a->GetRefCount(), 3);
    SResolveAddressParams::SResolvedDeviceInfo other(b, SAddressParams(), false);
    other = info;
    EXPECT_EQ(a->GetRefCount(), 4);
    EXPECT_EQ(b->GetRefCount(), 1);
    other.SetDevice(b);
    EXPECT_EQ(a->GetRefCount(), 3);
    EXPECT_EQ(b->GetRefCount(), 2);
    std::vector<SResolveAddressParams::SResolvedDeviceInfo> list(3, info);
    EXPECT_EQ(a->GetRefCount(), 6);
    EXPECT_EQ(info.GetAddress().GetAddress(), L"100");
    EXPECT_TRUE(info.GetFax());
  }
  EXPECT_EQ(a->GetRefCount(), 1);
  EXPECT_EQ(b->GetRefCount(), 1);
  VK_DECREF(a);
  VK_DECREF(b);
  EXPECT_EQ(FakeDevice::live, 0);
}

TEST(ResolvedDeviceInfo, MatchesDeviceKinds) {
  const struct {
    int type;
    bool k742, mem, memSip;
    int bit;
  } cases[] = {
      {DeviceType::PCClient, false, false, false, 0x1},   {DeviceType::Phone, false, false, false, 0x2},
      {DeviceType::SIPClient, true, true, false, 0x4},    {DeviceType::SIPClient, false, true, false, 0x10},
      {DeviceType::SIPClient, false, false, true, 0x10},  {DeviceType::SIPClient, false, false, false, 0x8},
      {DeviceType::H323Client, false, false, false, 0x20}, {DeviceType::Conference, false, false, false, 0x40},
      {DeviceType::Gateway, false, false, false, 0x80},   {DeviceType::SIPGateway, false, false, false, 0x100},
      {DeviceType::Link, false, false, false, 0x200},     {DeviceType::ISDN, false, false, false, 0},
      {DeviceType::SIPLink, false, false, false, 0},
  };
  for (const auto& c : cases) {
    FakeDevice device(c.type);
    device.k742 = c.k742;
    device.mem = c.mem;
    device.memSip = c.memSip;
    VK_INCREF(&device);  // the stack object is never deleted by the last release below
    {
      SResolveAddressParams::SResolvedDeviceInfo info(&device, SAddressParams(), false);
      EXPECT_TRUE(info.MatchesDeviceKinds(-1)) << c.type;
      EXPECT_FALSE(info.MatchesDeviceKinds(0)) << c.type;
      EXPECT_EQ(info.MatchesDeviceKinds(0x3FF), c.bit != 0) << c.type;
      if (c.bit) {
        EXPECT_TRUE(info.MatchesDeviceKinds(c.bit)) << c.type;
        EXPECT_FALSE(info.MatchesDeviceKinds(0x3FF & ~c.bit)) << c.type;
      }
    }
    device.DecRefWithoutDelete(__FILE__, __LINE__);
  }
  SResolveAddressParams::SResolvedDeviceInfo empty;
  EXPECT_FALSE(empty.MatchesDeviceKinds(-1));
  EXPECT_FALSE(empty.IsMEMDevice());
  EXPECT_FALSE(empty.SupportsCodec(CodecType::G711u));
}

TEST(ResolvedDeviceInfo, CodecsAndPrint) {
  auto* device = new FakeDevice(DeviceType::Phone);
  VK_INCREF(device);
  device->media = SMediaChannelInfoList(false, true, false);
  SResolveAddressParams::SResolvedDeviceInfo info(device, SAddressParams(L"7", false), false);
  EXPECT_TRUE(info.SupportsCodec(CodecType::G729));
  EXPECT_FALSE(info.SupportsCodec(CodecType::G711u));
  EXPECT_EQ(info.Print(), L"[" + SAddressParams(L"7", false).Print() + L",nofax," + device->GetDescription() + L"]");
  std::ostringstream narrow;
  narrow << info;
  EXPECT_EQ(narrow.str().substr(0, 8), "[[Addr:'");
  VK_DECREF(device);
}

TEST(SIPSettings, DefaultsAndTheDigitTimeoutSetting) {
  Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
  Tools::Plat::DeleteValue(Tools::Plat::Hive::Machine, options.GetSectionKey(), L"SIPCollectDigitsTimeout");
  {
    SSIPSettings settings;
    EXPECT_EQ(settings.collectDigitsTimeout, 5);
    EXPECT_EQ(settings.showDisplayName, 1);
    EXPECT_EQ(settings.clipMode, 4);
    EXPECT_EQ(settings.proxyPort, 0);
    EXPECT_FALSE(settings.useStun);
    EXPECT_TRUE(settings.linkUserId.empty());
  }

  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::Machine, options.GetSectionKey(),
                                    Tools::Plat::MakeDwordValue(L"SIPCollectDigitsTimeout", 0)));
  SSIPSettings zero;
  EXPECT_EQ(zero.collectDigitsTimeout, 0);

  zero.proxyHost = L"proxy.example.org";
  zero.proxyPort = 5070;
  zero.recognisedUris.push_back({L"a", L"b", L"c"});
  SSIPSettings copy(zero);
  EXPECT_EQ(copy.proxyHost, L"proxy.example.org");
  EXPECT_EQ(copy.recognisedUris.size(), 1u);
  SSIPSettings assigned;
  assigned = copy;
  EXPECT_EQ(assigned.proxyPort, 5070);
  EXPECT_EQ(assigned.collectDigitsTimeout, 0);
  assigned = assigned;
  EXPECT_EQ(assigned.proxyPort, 5070);
  Tools::Plat::DeleteValue(Tools::Plat::Hive::Machine, options.GetSectionKey(), L"SIPCollectDigitsTimeout");
}

TEST(EntityConfig, InterfaceAnswersEmptyValues) {
  auto* config = new SEntityConfig;
  VK_INCREF(config);
  config->SetSIPUserID(L"ignored");
  EXPECT_TRUE(config->GetSIPUserID().empty());
  EXPECT_TRUE(config->GetInternalNumbers().empty());
  EXPECT_FALSE(config->GetCodecT38());
  EXPECT_EQ(config->GetNewVoicemail(), 0);
  SSIPSettings settings;
  settings.proxyHost = L"keep";
  EXPECT_FALSE(config->GetSIPSettings(settings));
  EXPECT_EQ(settings.proxyHost, L"keep");
  EXPECT_TRUE(config->Print().empty());
  VK_DECREF(config);
}

}  // namespace
