/*
 * Drives the firewall configuration against a fake backend, so that tests decide what the firewall
 * answers and see what is changed in it. The configuration object gets its backend from a factory,
 * and the backends built this way share one state object with the test. The fake writes changes to
 * that state as text lines; the tests compare these lines, the returned HRESULT and the captured
 * trace. One test drives the helper directly, because its calls work only between Initialize and
 * Cleanup. The last one creates the firewalld backend but puts no more than queries to it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ComSecurityTestSupport.h"
#include "service/Firewall.h"

namespace {

// A firewall that records what is asked of it.
struct FakeState {
  // The defaults describe a running firewall with no exceptions yet, in which calls succeed. A
  // test changes just the field its case is about.
  bool available = true;
  bool appEnabled = false;
  bool portOpen = false;
  HRESULT addAppResult = S_OK;
  HRESULT portQueryResult = S_OK;
  // Counts factory calls, so a test can show that no backend was even built.
  int created = 0;
  std::vector<std::string> calls;
};

class FakeBackend : public Srv::SFirewallBackend {
public:
  // Held by reference: the code under test owns the backend and may destroy it before the test
  // reads the records.
  explicit FakeBackend(FakeState& state) : state(state) {}
  bool IsAvailable() override { return state.available; }
  int CurrentProfileType() override { return Srv::FwProfileStandard; }
  HRESULT AppIsEnabled(const std::wstring&, bool& enabled) override {
    // Queries are not logged, so the call list holds changes only and an empty list means nothing
    // was touched.
    enabled = state.appEnabled;
    return S_OK;
  }
  HRESULT AddApp(const std::wstring& path, int scope, const std::wstring& name) override {
    state.calls.push_back("AddApp " + Tools::Plat::WideToUtf8(path) + " " + std::to_string(scope) + " " +
                          Tools::Plat::WideToUtf8(name));
    // A refused add leaves the program disabled, so the next attempt asks for it again.
    if (SUCCEEDED(state.addAppResult)) state.appEnabled = true;
    return state.addAppResult;
  }
  HRESULT RemoveApp(const std::wstring& path) override {
    state.calls.push_back("RemoveApp");
    state.appEnabled = false;
    return S_OK;
  }
  HRESULT PortIsEnabled(long, int, bool& enabled) override {
    // The flag is filled in even when the result is a failure; the caller has to go by the
    // HRESULT.
    enabled = state.portOpen;
    return state.portQueryResult;
  }
  HRESULT PortAdd(long port, int protocol, int scope, const std::wstring& remote, const std::wstring& name) override {
    state.calls.push_back("PortAdd " + std::to_string(port) + " " + std::to_string(protocol) + " " +
                          std::to_string(scope) + " [" + Tools::Plat::WideToUtf8(remote) + "] " +
                          Tools::Plat::WideToUtf8(name));
    // Remembered so that a second run finds the port open and has nothing to add.
    state.portOpen = true;
    return S_OK;
  }
  HRESULT PortRemove(long port, int protocol) override {
    state.calls.push_back("PortRemove " + std::to_string(port) + " " + std::to_string(protocol));
    state.portOpen = false;
    return S_OK;
  }

private:
  FakeState& state;
};

class Firewall : public ::testing::Test {
protected:
  Srv::SXPSP2Cfg Config() {
    Srv::SXPSP2Cfg config(trace.Module());
    // The lambda captures the fixture, so the configuration must not outlive it.
    config.firewallFactory = [this] {
      ++state.created;
      return std::unique_ptr<Srv::SFirewallBackend>(new FakeBackend(state));
    };
    return config;
  }
  SecurityTest::TraceCapture trace;
  FakeState state;
};

TEST(FirewallGate, OnlySystemsWithTheFirewallInterface) {
  struct Case {
    // Major, minor and service pack. Within 5.1 the service pack decides: {5, 1, 1} has no
    // interface, {5, 1, 2} has it. From 5.2 on none is needed, and 5.0 lacks it even with service
    // pack 4.
    Srv::SOsVersion version;
    bool has;
  } cases[] = {{{5, 1, 1}, false}, {{5, 1, 2}, true}, {{5, 0, 4}, false}, {{5, 2, 0}, true},
               {{6, 0, 0}, true},  {{4, 9, 9}, false}, {{10, 0, 0}, true}};
  for (const Case& c : cases)
    EXPECT_EQ(Srv::SXPSP2Cfg::HasFirewallInterface(c.version), c.has)
        << c.version.major << "." << c.version.minor << " SP" << c.version.servicePack;
}

TEST_F(Firewall, AddsProgramAndRpcPortForTheLocalSubnet) {
  Srv::SXPSP2Cfg config = Config();
  EXPECT_EQ(config.CfgFWExceptions(L"IP PBX Server", false), S_OK);
  // Stops the test here if the count is wrong, as the next lines index the list.
  ASSERT_EQ(state.calls.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the path depends on where the test program lies.
  EXPECT_EQ(state.calls[0].rfind("AddApp /", 0), 0u) << state.calls[0];
  EXPECT_NE(state.calls[0].find(" 1 IP PBX Server"), std::string::npos) << state.calls[0];
  // Port 135, protocol 6 (TCP), scope 1, and nothing between the brackets because no remote
  // addresses are given.
  EXPECT_EQ(state.calls[1], "PortAdd 135 6 1 [] RPC Port (TCP 135)");
  EXPECT_TRUE(trace.Has("() Open CURRENT (STANDARD) profile")) << trace.Text();
  EXPECT_TRUE(trace.Has("is now enabled in the firewall."));
  EXPECT_TRUE(trace.Has("() Port 135 is now open in the firewall."));
  EXPECT_TRUE(trace.Has("() Close CURRENT profile"));

  // Once in place, nothing is added again.
  state.calls.clear();
  EXPECT_EQ(config.CfgFWExceptions(L"IP PBX Server", false), S_OK);
  EXPECT_TRUE(state.calls.empty());
  EXPECT_TRUE(trace.Has("is enabled in the firewall."));
  EXPECT_TRUE(trace.Has("() Port 135 is open in the firewall."));

  state.calls.clear();
  // With true the exceptions are taken out. Removal goes by path and by port with protocol, so the
  // name can be empty.
  EXPECT_EQ(config.CfgFWExceptions(L"", true), S_OK);
  EXPECT_EQ(state.calls, (std::vector<std::string>{"RemoveApp", "PortRemove 135 6"}));
  EXPECT_TRUE(trace.Has("() Port 135  is now removed from the firewall."));
}

TEST_F(Firewall, OldSystemChangesNothing) {
  Srv::SXPSP2Cfg config = Config();
  config.osVersion = [](Srv::SOsVersion& v) {
    v = {5, 1, 1};
    return true;
  };
  // S_FALSE passes SUCCEEDED, so a caller who must know that nothing was configured has to compare
  // with it.
  EXPECT_EQ(config.CfgFWExceptions(L"IP PBX Server", false), S_FALSE);
  // The version is checked before the factory is used.
  EXPECT_EQ(state.created, 0);
  // A version that cannot be read is an error, unlike one that is merely too old.
  config.osVersion = [](Srv::SOsVersion&) { return false; };
  EXPECT_EQ(config.CfgFWExceptions(L"IP PBX Server", false), E_FAIL);
  EXPECT_TRUE(trace.Has("() could not get OS version information"));
}

TEST_F(Firewall, NotAvailableWithoutARunningFirewall) {
  state.available = false;
  Srv::SXPSP2Cfg config = Config();
  EXPECT_EQ(config.CfgFWExceptions(L"IP PBX Server", false), HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_TRUE(state.calls.empty());
  EXPECT_TRUE(trace.Has("() firewall not available: firewalld is not running")) << trace.Text();
  EXPECT_TRUE(trace.Has("() CoCreateInstance failed: 0x80070426 The service has not been started."));
  EXPECT_TRUE(trace.Has("() Could not initialize firewall API"));
}

TEST_F(Firewall, FailingStepStopsTheRest) {
  state.addAppResult = E_ACCESSDENIED;
  Srv::SXPSP2Cfg config = Config();
  EXPECT_EQ(config.CfgFWExceptions(L"IP PBX Server", false), E_ACCESSDENIED);
  // The program comes first and the port second, so a single entry means the run ended at the
  // program.
  ASSERT_EQ(state.calls.size(), 1u) << "the port is not touched";
  EXPECT_TRUE(trace.Has("() Add failed: 0x80070005 Access is denied.")) << trace.Text();
  EXPECT_TRUE(trace.Has("() Could not add application /"));

  state.addAppResult = S_OK;
  // The failed add above left the program disabled, so this run adds it and gets as far as the
  // port query.
  state.portQueryResult = E_FAIL;
  EXPECT_EQ(config.CfgFWExceptions(L"IP PBX Server", false), E_FAIL);
  EXPECT_TRUE(trace.Has("() get_GloballyOpenPorts failed: 0x80004005 Unspecified error"));
  EXPECT_TRUE(trace.Has("() WindowsFirewallPortIsEnabled failed: "));
  EXPECT_TRUE(trace.Has("() Could not port 135 /"));
}

TEST_F(Firewall, HelperWithoutProfileFails) {
  Srv::SFireWallHelper helper(trace.Module(), [this] { return std::unique_ptr<Srv::SFirewallBackend>(new FakeBackend(state)); });
  // Starts as true so that the later check for false proves the query wrote it.
  bool enabled = true;
  EXPECT_EQ(helper.AppIsEnabled(L"/x", enabled), E_FAIL);
  EXPECT_EQ(helper.PortAdd(135, 6, 1, L"", L"n"), E_FAIL);
  ASSERT_EQ(helper.Initialize(Srv::FwProfileDomain), S_OK);
  EXPECT_TRUE(trace.Has("() Open DOMAIN profile"));
  EXPECT_EQ(helper.AppIsEnabled(L"/x", enabled), S_OK);
  EXPECT_FALSE(enabled);
  helper.Cleanup();
  EXPECT_TRUE(trace.Has("() Close DOMAIN profile"));
  // Cleanup drops the profile, and the helper is back to failing as it did before Initialize.
  EXPECT_EQ(helper.PortRemove(135, 6), E_FAIL);
}

TEST(FirewalldBackend, AskingWhetherItRunsIsHarmless) {
  // Only the read-only state query: the answer depends on the machine.
  std::unique_ptr<Srv::SFirewallBackend> backend = Srv::CreateFirewalldBackend();
  // The result is dropped on purpose; the call just has to return.
  backend->IsAvailable();
  EXPECT_EQ(backend->CurrentProfileType(), Srv::FwProfileStandard);
}

}  // namespace
