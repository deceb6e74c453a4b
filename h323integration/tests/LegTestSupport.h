// A fixture of connections bound to legs of the control layer on fake devices, so that the handlers
// that need a leg (side, fast start, pass-through, device entity) can run.
#pragma once

#include "ConnectionTestSupport.h"
#include "TclFakes.h"

namespace ConnTest {

class LegFixture : public ConnectionFixture {
protected:
  void SetUp() override {
    ConnectionFixture::SetUp();
    endpoint->Configure();
  }
  void TearDown() override {
    for (auto& [leg, hub] : hubs) {
      hub->OnRemoveCall(leg);  // a leg that sent no disconnect is still the hub's
      hub->DecRef(__FILE__, __LINE__);
    }
    for (SH323BaseCall* call : calls) {
      call->SetPeerBaseCall(nullptr);
      call->Detach();
      call->DecRef(__FILE__, __LINE__);
    }
    ConnectionFixture::TearDown();
    for (TclTest::FakeDevice* device : devices) device->DecRef(__FILE__, __LINE__);
  }
  // A connection bound both ways to a leg of the side on a device of the entity (or on the device of
  // an earlier leg when `onDevice` is given); the H.245 it writes is recorded.
  RecordingConnection* Leg(bool incoming, int entityType = VkTCL::EntityType::Unknown, int entityId = 0,
                           TclTest::FakeDevice* onDevice = nullptr) {
    TclTest::FakeDevice* device = onDevice;
    if (device == nullptr) {
      device = new TclTest::FakeDevice(VkTCL::DeviceType::H323Client);
      device->IncRef(__FILE__, __LINE__);
      device->entityType_ = entityType;
      device->entityId_ = entityId;
      devices.push_back(device);
    }
    auto* call = new SH323BaseCall(device, 40 + int(calls.size()));
    call->IncRef(__FILE__, __LINE__);
    call->IsIncoming = incoming;
    calls.push_back(call);
    RecordingConnection* connection = NewConnection(unsigned(calls.size()));
    connection->recordControl = true;
    call->SetConnection(connection);
    connection->SetBaseCall(call);
    return connection;
  }
  SH323BaseCall* CallOf(size_t index) { return calls.at(index); }
  // The control layer's side behind the leg: its requests (MediaInfo, Connect ...) are counted, or
  // recorded by a hub of the test's own kind.
  template <class Hub = TclTest::FakeHub>
  Hub& AttachHub(size_t index) {
    auto* leg = new TclTest::FakeLeg(calls.at(index));
    auto* hub = new Hub(leg);
    hub->IncRef(__FILE__, __LINE__);
    hubs.emplace_back(leg, hub);
    return *hub;
  }

  std::vector<SH323BaseCall*> calls;
  std::vector<TclTest::FakeDevice*> devices;
  std::vector<std::pair<TclTest::FakeLeg*, TclTest::FakeHub*>> hubs;
};

}  // namespace ConnTest
