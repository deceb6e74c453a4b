// Whole calls through the PBX's own endpoint: the harness's protocol endpoints attached to a real
// SPBXEndpoint, the real store and CDR manager, the call-control trace captured, and the end check
// over the hub list. Phones and gateways are devices of the fake gatekeeper, whose routes the tests
// set.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PBXControl/CallHub.h"
#include "PBXControl/CtlFsm.h"
#include "PBXControl/PBXCall.h"
#include "PBXControl/PBXEndpoint.h"
#include "PbxHarness.h"
#include "PbxTestClock.h"
#include "ThreadTestSupport.h"
#include "cds/Admin.h"

namespace PbxTest {

class CallFixture : public ThreadTest::ModuleTraceTest {
protected:
  CallFixture() : ModuleTraceTest(&PBXCtl::TraceModule) {}

  void SetUp() override {
    ModuleTraceTest::SetUp();
    PBXCtl::ResetCtlSettings();
    PBXCtl::ResetCallHubSettings();
    endpoint = new PBXCtl::SPBXEndpoint();
    endpoint->IncRef(__FILE__, __LINE__);
    PBXCtl::SetPBXEndpoint(endpoint);
    h.Attach(*endpoint);
    h.Backends();
    h.check.HubList([this] {
      std::vector<std::string> out;
      for (PBXCtl::SPBXCallHub* hub : endpoint->PinHubs()) {
        const std::string id = "hub " + std::to_string(hub->GetCallId());
        out.push_back(id + " still listed");
        if (PBXCtl::SPBXCtlFSM* fsm = hub->GetFSM())
          for (const std::string& line : RunningTimerLines(*fsm, id)) out.push_back(line);
        hub->DecRef(__FILE__, __LINE__);
      }
      return out;
    });
  }
  void TearDown() override {
    runUntilIdle();
    PBXCtl::SetPBXEndpoint(nullptr);
    endpoint->DecRef(__FILE__, __LINE__);
    runUntilIdle();
    ModuleTraceTest::TearDown();
  }

  // A user's SIP phone that offers G.711 mu-law.
  CountingDevice* Phone(int user, int type = VkTCL::DeviceTypes::SIPClient) {
    CountingDevice* d = h.gk.AddDevice(user, type);
    d->media = VkTCL::SMediaChannelInfoList(true, false, false);
    return d;
  }
  // A trunk's gateway (the demo's "provider" is trunk 1).
  CountingDevice* Gateway(int trunk = 1) {
    CountingDevice* d = h.gk.AddDevice(trunk, VkTCL::DeviceTypes::Gateway, VkTCL::EntityTypes::Trunk);
    d->media = VkTCL::SMediaChannelInfoList(true, false, false);
    return d;
  }

  // A call from `from`: its media first (unless told not to), then the digits.
  LoggingCall* Call(CountingDevice* from, const std::wstring& digits, bool complete = true, bool media = true) {
    LoggingCall* leg = h.phones.PlaceCall(from);
    EXPECT_NE(leg, nullptr);
    if (!leg) return nullptr;
    if (media) leg->MediaInfo(0, &leg->media, false);
    Dial(leg, digits, complete);
    return leg;
  }
  void Dial(LoggingCall* leg, const std::wstring& digits, bool complete = true) {
    VkTCL::SAddressParams address(digits, complete);
    leg->Dial(&address);
    runUntilIdle();
  }

  // A call from user 1's phone, left before dialling, whose hub a test works on directly (under the
  // hub's lock); HangUp ends it and checks that it gave back everything it took.
  void OpenCall(bool media = false) {
    alice = Phone(1);
    caller = h.phones.PlaceCall(alice);
    ASSERT_NE(caller, nullptr);
    if (media) caller->MediaInfo(0, &caller->media, false);
    runUntilIdle();
    hub = Hub();
    ASSERT_NE(hub, nullptr);
  }
  void HangUp() {
    if (!caller) return;
    caller->Disconnect(VkTCL::ResultCallDisconnected);
    runUntilIdle();
    EXPECT_EQ(endpoint->HubCount(), 0u);
    EXPECT_EQ(h.EndReport(), "") << capture.Text();
  }

  // The only live hub (no reference kept), or null.
  PBXCtl::SPBXCallHub* Hub() {
    std::vector<PBXCtl::SPBXCallHub*> hubs = endpoint->PinHubs();
    PBXCtl::SPBXCallHub* hub = hubs.size() == 1 ? hubs[0] : nullptr;
    for (PBXCtl::SPBXCallHub* p : hubs) p->DecRef(__FILE__, __LINE__);
    return hub;
  }
  // The call's state; 62 once its hub is gone.
  int State() {
    PBXCtl::SPBXCallHub* hub = Hub();
    return hub && hub->GetFSM() ? hub->GetFSM()->GetState() : PBXCtl::kStateDisconnected;
  }
  std::vector<PbxBackends::CdrRow> Cdrs() {
    runUntilIdle();
    return h.Backends().CdrRows();
  }
  // One "field=value field=value" line per record of a stored table, in store order.
  std::vector<std::string> StoreRows(const std::string& table, std::initializer_list<const char*> fields) {
    runUntilIdle();
    SConfigStore::CMLibManager manager = h.Backends().Store().GetLibManager();
    std::vector<std::string> out;
    for (const SConfigStore::CMEntry& e : SConfigStore::Admin::ReadTable(manager, table)) {
      std::string line;
      for (const char* f : fields)
        line += (line.empty() ? "" : " ") + std::string(f) + "=" +
                Tools::ToNarrowString(e.GetFieldText(Tools::ToWideString(f)));
      out.push_back(line);
    }
    return out;
  }
  static int Count(const std::vector<std::string>& log, const std::string& line) {
    int n = 0;
    for (const std::string& l : log) n += l == line;
    return n;
  }
  static bool Has(const std::vector<std::string>& log, const std::string& line) { return Count(log, line) > 0; }

  PbxHarness h;
  PBXCtl::SPBXEndpoint* endpoint = nullptr;
  // The call of OpenCall.
  CountingDevice* alice = nullptr;
  LoggingCall* caller = nullptr;
  PBXCtl::SPBXCallHub* hub = nullptr;
};

}  // namespace PbxTest
