// Everything a call-flow test stands on, in one object: the fake gatekeeper and the service fakes in
// the PBX registry, the protocol endpoints of the test's devices (registered at the PBX's endpoint
// with Attach), the real store and CDR manager on demand, and the end check over all of them. The
// hub list joins the end check through EndChecks::HubList.
#pragma once

#include <memory>

#include "EndCheck.h"
#include "FakeEndpoints.h"
#include "FakeGatekeeper.h"
#include "PbxBackends.h"
#include "ServiceFakes.h"
#include "seam/Services.h"

namespace PbxTest {

class PbxHarness {
public:
  PbxHarness() {
    PBXCtl::PBXServices().gatekeeper = &gk;
    check.Add("gatekeeper books", LinesOf([this] { return gk.OpenBooks(); }));
    check.Add("phones", [this] { return phones.AttachedLegs(); });
    check.Add("voice calls", [this] { return voice.AttachedLegs(); });
  }
  ~PbxHarness() { PBXCtl::ResetPBXServices(); }
  PbxHarness(const PbxHarness&) = delete;
  PbxHarness& operator=(const PbxHarness&) = delete;

  // Registers the test's protocol endpoints at the PBX's endpoint.
  void Attach(VkTCL::STclEndpoint& pbx) { RegisterProtocols(pbx, phones, voice); }

  // The real store and CDR manager, made on first use (they cost a store per test).
  PbxBackends& Backends() {
    if (!backends) backends = std::make_unique<PbxBackends>();
    return *backends;
  }

  // Runs what is queued, then answers what the calls left behind (empty when clean).
  std::string EndReport() {
    runUntilIdle();
    return check.Report();
  }

  FakeGatekeeper gk;
  ServiceFakes services;
  LoggingEndpoint phones;
  VoiceCallEndpoint voice;
  EndChecks check;

private:
  std::unique_ptr<PbxBackends> backends;
};

}  // namespace PbxTest
