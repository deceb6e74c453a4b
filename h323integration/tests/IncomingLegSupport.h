// The control layer's side of incoming H.323 calls in tests: a PBX endpoint that gives each new leg a
// control-side leg and a hub of its own, and a hub that keeps the numbers dialled and the media it is
// told.
#pragma once

#include "TclFakes.h"

#include <vector>

namespace IncomingTest {

class Hub : public TclTest::FakeHub {
public:
  using FakeHub::FakeHub;
  int OnDial(VkTCL::STclCall* call, VkTCL::SAddressParams* number) override {
    dials.push_back(*number);
    return FakeHub::OnDial(call, number);
  }
  int OnMediaInfo(VkTCL::STclCall*, int, VkTCL::SMediaChannelInfoList* list, bool) override {
    mediaInfos.push_back(*list);
    return 0;
  }
  std::vector<VkTCL::SAddressParams> dials;
  std::vector<VkTCL::SMediaChannelInfoList> mediaInfos;
};

// The last leg announced and its hub (one reference held here); `refuse` answers IncomingCall instead.
class Pbx : public VkTCL::STclEndpoint {
public:
  ~Pbx() override { Release(); }
  int IncomingCall(VkTCL::SBaseCall* call) override {
    if (refuse != 0) return refuse;
    Release();
    this->call = call;
    leg = new TclTest::FakeLeg(call);
    hub = new Hub(leg);
    hub->IncRef(__FILE__, __LINE__);
    return 0;
  }
  // The hub lets its leg go (one that sent no disconnect is still the hub's) and is given back.
  void Release() {
    if (hub == nullptr) return;
    hub->OnRemoveCall(leg);
    hub->DecRef(__FILE__, __LINE__);
    hub = nullptr;
    leg = nullptr;
    call = nullptr;
  }
  int refuse = 0;
  VkTCL::SBaseCall* call = nullptr;
  TclTest::FakeLeg* leg = nullptr;
  Hub* hub = nullptr;
};

}  // namespace IncomingTest
