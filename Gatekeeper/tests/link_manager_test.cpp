// The links of the trunks as the gatekeeper keeps them: one per enabled trunk of a link type that an
// endpoint serves, logged on as the trunk while it is registered, registered again later each time
// after failures, following the trunk table, and unregistered and released when the endpoint stops.
#include <string>
#include <vector>

#include "GkFixture.h"
#include "Gatekeeper/ConfigManagerImpl.h"
#include "Gatekeeper/LinkManager.h"
#include "VkTCL/BaseDevice.h"
#include "VkTCL/Config.h"
#include "VkTCL/Endpoint.h"

namespace gktest {
namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new GkEnvironment);

// A link of a protocol played by the test: it notes what the control side asks of it.
class FakeLink : public VkTCL::SBaseDevice {
public:
  FakeLink(int type, const Tools::SIpAddress& address, const std::wstring& name, VkTCL::SEntityConfig* config)
      : SBaseDevice(type, address, name), config(config) {
    VK_INCREF(config);
  }
  ~FakeLink() override { VK_DECREF(config); }
  int RegisterLink() override {
    asked.push_back("register");
    return 0;
  }
  int UnregisterLink() override {
    asked.push_back("unregister");
    return 0;
  }
  std::vector<std::string> Take() { return std::exchange(asked, {}); }

  VkTCL::SEntityConfig* config;
  std::vector<std::string> asked;
};

class FakeEndpoint : public VkTCL::SBaseEndpoint {
public:
  ~FakeEndpoint() override {
    for (FakeLink* link : made) VK_DECREF(link);
  }
  int InitThread() override { return 0; }
  int ExitThread() override { return 0; }
  int CreateLinkDevice(SLinkDeviceParam param) override {
    auto* link = new FakeLink(param.deviceType, param.remoteAddress, param.name, param.config);
    VK_INCREF(link);  // the creator's, handed out
    *param.device = link;
    VK_INCREF(link);  // the test's
    made.push_back(link);
    return answer;
  }
  FakeLink* Last(const std::wstring& name) {
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      if ((*it)->GetLinkName() == name) return *it;
    return nullptr;
  }
  std::vector<FakeLink*> made;
  int answer = 0;  // what CreateLinkDevice reports; a refusal still hands its device out
};

class LinkManagerTest : public GkTest {
protected:
  void SetUp() override {
    GkTest::SetUp();
    cachetest::SetOption(L"SIPLinkRetryMinSeconds", 5);
    cachetest::SetOption(L"SIPLinkRetryMaxSeconds", 20);
    // The demo's provider registers at 192.0.2.1:5070, provider2 is a public link, siplink stays
    // a trunk whose devices register here (type 0).
    ExecOther("UPDATE Port SET LinkType = 11, SIPRealm = '192.0.2.1:5070' WHERE PortID = 1;"
              "UPDATE Port SET LinkType = 13 WHERE PortID = 2;");
    StartGk();
    configs.SetTclEndpoint(&pbx);
    endpoint.SetTclEndpoint(&pbx);
    gk->StartLinkDevices(&endpoint, {11, 12, 13, 14});
    Run();
  }
  void TearDown() override {
    if (gk) gk->StopLinkDevices(&endpoint, 0);
    configs.SetTclEndpoint(nullptr);
    GkTest::TearDown();
  }
  void Run() { Tools::SThreadPool::RunQueuedItems(); }
  size_t Count(const std::string& text) {
    const std::string all = Trace();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  void Later(uint32_t ms) {
    ThreadTest::ManualTicks::Advance(ms);
    RunTimers();
    Run();
  }
  SLinkManager& Links() { return *gk->GetLinkManager(); }
  std::vector<int> TrunkDevices(int trunk) {
    VkTCL::SDeviceSet set;
    gk->GetDevicesForEntity(VkTCL::EntityType::Trunk, trunk, &set, false);
    std::vector<int> types;
    for (VkTCL::SDevice* d : set) {
      types.push_back(d->GetDeviceType());
      VK_DECREF(d);
    }
    return types;
  }

  VkTCL::STclEndpoint pbx;
  SConfigManagerImpl configs;
  FakeEndpoint endpoint;
};

TEST_F(LinkManagerTest, OneLinkPerTrunkOfAServedTypeLoggedOnWhileRegistered) {
  ASSERT_EQ(endpoint.made.size(), 2u) << Trace();
  FakeLink* provider = endpoint.Last(L"provider");
  FakeLink* provider2 = endpoint.Last(L"provider2");
  ASSERT_TRUE(provider && provider2);
  EXPECT_EQ(provider->GetDeviceType(), 11);
  EXPECT_EQ(provider->GetIPAddress().AsString(), "192.0.2.1:5070");
  EXPECT_EQ(provider2->GetDeviceType(), 13);
  EXPECT_EQ(provider->config->GetTrunkId(), 1);
  EXPECT_EQ(provider->Take(), std::vector<std::string>{"register"});
  EXPECT_TRUE(TrunkDevices(1).empty()) << "not registered yet, no calls through it";

  EXPECT_EQ(provider->OnRegisterLink(0), 0);
  Run();
  EXPECT_TRUE(Links().IsLoggedOn(1));
  EXPECT_EQ(TrunkDevices(1), std::vector<int>{11});
  VkTCL::STclDevice* control = provider->GetTclDeviceRef();
  ASSERT_NE(control, nullptr);
  VkTCL::SDevice* behind = control->GetLinkDevice();
  EXPECT_EQ(behind, provider) << "calls find their link";
  if (behind) VK_DECREF(behind);
  VK_DECREF(control);
  EXPECT_GT(provider->GetSupportedMIList().Size(), 0u) << "the trunk's codecs";
  // A refresh reports the registration again; nothing changes.
  provider->OnRegisterLink(0);
  Run();
  EXPECT_EQ(TrunkDevices(1), std::vector<int>{11});

  // The public link registers at once, as its protocol reports.
  provider2->OnRegisterLink(0);
  Run();
  EXPECT_TRUE(Links().IsLoggedOn(2));
}

// An endpoint that refuses the link (here after handing a device out anyway) leaves nothing behind:
// the device it made gets its reference back, the gatekeeper's own device of the link is released.
class RefusedLinkTest : public LinkManagerTest {
protected:
  void SetUp() override {
    endpoint.answer = 1;
    LinkManagerTest::SetUp();
  }
};

TEST_F(RefusedLinkTest, NothingOfTheLinkStays) {
  ASSERT_EQ(endpoint.made.size(), 2u) << Trace();
  EXPECT_EQ(Count("() the endpoint made no "), 2u) << Trace();
  for (FakeLink* link : endpoint.made) {
    EXPECT_EQ(link->GetRefCount(), 1) << "only the test's reference is left";
    EXPECT_TRUE(link->Take().empty()) << "never asked to register";
    EXPECT_EQ(link->GetTclDeviceRef(), nullptr);
  }
  VkTCL::SDevice* found = nullptr;
  EXPECT_FALSE(gk->IsDevWithIPLoggedIn(11, Tools::SIpAddress("192.0.2.1"), &found));
  if (found) VK_DECREF(found);
  EXPECT_FALSE(Links().IsLoggedOn(1));
  EXPECT_TRUE(TrunkDevices(1).empty());
}

// Each failure in a row waits twice as long, up to the maximum; a registration starts again short.
TEST_F(LinkManagerTest, FailuresAreTracedAndRetriedLaterEachTime) {
  FakeLink* provider = endpoint.Last(L"provider");
  ASSERT_NE(provider, nullptr);
  provider->Take();
  const struct {
    uint32_t wait;
    const char* trace;
  } rounds[] = {{5000, "next attempt in 5 s"}, {10000, "next attempt in 10 s"}, {20000, "next attempt in 20 s"},
                {20000, "next attempt in 20 s"}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.trace);
    const size_t before = Count(round.trace);
    provider->OnRegistrationError(VkTCL::RegisterResults::AccessDenied, 403, "Forbidden");
    provider->OnUnregisterLink(0);
    Run();
    EXPECT_EQ(Count(round.trace), before + 1) << Trace();
    Later(round.wait - 100);
    EXPECT_TRUE(provider->Take().empty()) << "not before its time";
    Later(100);
    EXPECT_EQ(provider->Take(), std::vector<std::string>{"register"});
  }
  EXPECT_NE(Trace().find("link 'provider' refused: 403 Forbidden (AccessDenied)"), std::string::npos) << Trace();

  provider->OnRegisterLink(0);
  provider->OnUnregisterLink(0);  // a refresh that failed
  Run();
  EXPECT_FALSE(Links().IsLoggedOn(1));
  EXPECT_TRUE(TrunkDevices(1).empty());
  Later(5000);
  EXPECT_EQ(provider->Take(), std::vector<std::string>{"register"}) << "the first pause again after a success";
}

// The trunk table changes: a changed trunk gets a new link once the old one unregistered, a disabled
// one loses its link, a new one of a link type gets one.
TEST_F(LinkManagerTest, LinksFollowTheTrunkTable) {
  FakeLink* old = endpoint.Last(L"provider");
  ASSERT_NE(old, nullptr);
  old->OnRegisterLink(0);
  Run();
  ASSERT_TRUE(Links().IsLoggedOn(1));
  old->Take();

  ExecOther("UPDATE Port SET SIPRealm = '192.0.2.9' WHERE PortID = 1;"
            "UPDATE Port SET Enabled = 0 WHERE PortID = 2;"
            "UPDATE Port SET LinkType = 12 WHERE PortID = 3;");
  Links().TrunksChanged();
  Run();
  EXPECT_EQ(old->Take(), std::vector<std::string>{"unregister"});
  EXPECT_EQ(endpoint.Last(L"provider"), old) << "the new link waits for the old one to go";
  FakeLink* disabled = endpoint.Last(L"provider2");
  EXPECT_EQ(disabled->Take(), (std::vector<std::string>{"register", "unregister"}));
  disabled->OnUnregisterLink(0);
  Run();
  EXPECT_EQ(disabled->GetTclDevice(), nullptr);
  FakeLink* siplink = endpoint.Last(L"siplink");
  ASSERT_NE(siplink, nullptr);
  EXPECT_EQ(siplink->GetDeviceType(), 12);

  old->OnUnregisterLink(0);
  Run();
  EXPECT_EQ(old->GetTclDevice(), nullptr);
  FakeLink* renewed = endpoint.Last(L"provider");
  ASSERT_NE(renewed, old);
  EXPECT_EQ(renewed->GetIPAddress().AsString(), "192.0.2.9:5060");
  EXPECT_EQ(renewed->Take(), std::vector<std::string>{"register"});
  EXPECT_EQ(Links().LinkedTrunks(), (std::vector<int>{1, 3}));
}

// The endpoint stops: registered links unregister and go, the others go at once; the gatekeeper
// devices leave the registry.
TEST_F(LinkManagerTest, StopUnregistersAndReleases) {
  FakeLink* provider = endpoint.Last(L"provider");
  FakeLink* provider2 = endpoint.Last(L"provider2");
  provider->OnRegisterLink(0);
  provider2->OnRegisterLink(0);
  provider2->OnUnregisterLink(0);  // and lost it: it waits for its next attempt
  Run();
  provider->Take();
  provider2->Take();
  gk->StopLinkDevices(&endpoint, 0);
  EXPECT_EQ(provider->Take(), std::vector<std::string>{"unregister"});
  EXPECT_TRUE(provider2->Take().empty()) << "nothing to unregister";
  EXPECT_EQ(provider->GetTclDevice(), nullptr);
  EXPECT_EQ(provider2->GetTclDevice(), nullptr);
  EXPECT_TRUE(Links().LinkedTrunks().empty());
  EXPECT_TRUE(TrunkDevices(1).empty());
  // What the peer answers later reaches nobody.
  provider->OnUnregisterLink(0);
  Run();
  Links().TrunksChanged();
  Run();
  EXPECT_EQ(endpoint.made.size(), 2u) << "no links for an endpoint that stopped";
}

}  // namespace
}  // namespace gktest
