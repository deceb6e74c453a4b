// Pieces of the connection and base-call tests: an endpoint whose settings a test sets, a connection
// that records the handlers the leg calls, a channel with the codec, frame size and addresses a test
// gives, and a fixture with the layer's trace captured.
#pragma once

#include "FakeChannel.h"
#include "ThreadTestSupport.h"
#include "h323/H323Capability.h"
#include "h323/H323Channel.h"
#include "h323/H323GSM0610.h"
#include "h323/H323Module.h"
#include "h323/H323T38.h"
#include "h323integration/SH323BaseCall.h"
#include "h323integration/SH323Connection.h"
#include "h323integration/SH323Endpoint.h"
#include "velklib/Trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ConnTest {

// The process object runs the timers: one per test program.
inline ThreadTest::TestProcess* process = nullptr;
inline const auto* const processEnvironment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(process, [] { Tools::TraceInit(); }));

// "<subtype>" of each capability in alternative set `n` of descriptor 0.
inline std::vector<unsigned> AlternativeSet(const H323Capabilities& set, size_t n) {
  std::vector<unsigned> subTypes;
  if (set.GetSet().empty() || set.GetSet()[0].size() <= n) return subTypes;
  for (const H323Capability* capability : set.GetSet()[0][n]) subTypes.push_back(capability->GetSubType());
  return subTypes;
}

inline bool WaitUntil(const std::function<bool()>& condition, int seconds = 20) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    if (condition()) return true;
  return condition();
}

// The endpoint with the settings a test chooses; its capability table is filled by Configure.
class TestEndpoint : public SH323Endpoint {
public:
  using SH323Endpoint::codecConversionMode;
  using SH323Endpoint::runningOnServer;
  using SH323Endpoint::serviceType;
  using SH323Endpoint::shutdownInProgress;
  using SH323Endpoint::t38ParameterMapping;
  using SH323Endpoint::useFastStart;
  using SH323Endpoint::useH245Tunneling;
  using SH323Endpoint::useOctet3a;
  using SH323Endpoint::versionText;

  // The version the endpoint type of our messages carries (an empty one does not encode).
  TestEndpoint() {
    serviceType = ServiceServer;
    versionText = L"6.20.0.73";
  }
  // G.711 A-law and mu-law, G.723.1, G.729, G.729A, GSM, T.38 in the mode, user input (dtmf); the
  // endpoint owns them as it owns those it configures itself.
  void Configure(bool gsm = true, H323_T38Capability::T38Mode t38 = H323_T38Capability::e_UDP) {
    Add(CapG711ALaw, 0, new H323_G711Capability(H323_G711Capability::ALaw, 0, 20, 20));
    Add(CapG711uLaw, 0, new H323_G711Capability(H323_G711Capability::muLaw, 0, 20, 20));
    Add(CapG7231, 0, new H323_G7231Capability);
    Add(CapG729, 0, new H323_G729Capability);
    Add(CapG729AnnexA, 0, new H323_G729ACapability);
    if (gsm) Add(CapGsm0610, 0, new H323_GSM0610Capability);
    Add(CapT38, 0, new H323_T38Capability(t38));
    Add(CapUserInput, 1, new H323_UserInputCapability(4));
  }

private:
  void Add(CapabilitySlot slot, unsigned alternatives, H323Capability* capability) {
    capabilityObjects[slot] = capability;
    SetCapability(0, alternatives, capability);
  }
};

// A connection that records what the leg hands its handlers and answers as the test says.
class RecordingConnection : public SH323Connection {
public:
  using SH323Connection::SH323Connection;
  using H323Connection::fastStartChannels;

  bool HdlSgnlDisc(VkTCL::CallResult result, bool lateDisconnect, unsigned externalCause) override {
    disconnects.push_back({result, lateDisconnect, externalCause, GetQ931Cause(), GetReleaseCompleteReason().GetTag()});
    return passOn ? SH323Connection::HdlSgnlDisc(result, lateDisconnect, externalCause) : answer;
  }
  bool HdlSgnlAlerting(VkTCL::SAddressParams* address, bool redirected) override {
    ++alertings;
    lastRedirected = redirected;
    return passOn ? SH323Connection::HdlSgnlAlerting(address, redirected) : answer;
  }
  bool ClearCall(CallEndReason reason) override {
    clearReasons.push_back(reason);
    return SH323Connection::ClearCall(reason);
  }
  void CnnctionCleanup(VkTCL::CallResult result) override {
    cleanups.push_back(result);
    SH323Connection::CnnctionCleanup(result);
  }

  // With `recordControl` the H.245 messages the connection writes are kept here and count as sent.
  bool WriteControlPDU(H323ControlPDU& pdu) override {
    if (!recordControl) return SH323Connection::WriteControlPDU(pdu);
    written.push_back(pdu);
    return true;
  }

  struct Disconnect {
    VkTCL::CallResult result;
    bool late;
    unsigned external;
    unsigned cause;
    unsigned reason;
  };
  std::vector<Disconnect> disconnects;
  std::vector<VkTCL::CallResult> cleanups;
  std::vector<CallEndReason> clearReasons;
  int alertings = 0;
  bool lastRedirected = false;
  bool answer = true;
  // Disconnect and Alerting reach the connection's own handlers after they are recorded.
  bool passOn = false;
  bool recordControl = false;
  std::vector<H323ControlPDU> written;
};

// The layer's and the stack's trace modules at the highest level, their lines collected.
class ConnectionFixture : public ::testing::Test {
protected:
  void SetUp() override {
    Tools::TraceInit();
    InitH323TraceModules();
    Tools::TraceSetModuleLevel(Tools::TraceDebug3, SH323TraceModule());
    trace.Attach();
    endpoint = new TestEndpoint;
  }
  void TearDown() override {
    for (RecordingConnection* connection : connections) Release(connection);
    connections.clear();
    delete endpoint;
    trace.Detach();
  }

  // A connection with its negotiators, one reference held by the fixture.
  RecordingConnection* NewConnection(unsigned callReference = 1) {
    auto* mutex = new Tools::SRefMutex(this, __FILE__, __LINE__);
    auto* connection =
        new RecordingConnection(*endpoint, callReference, "ip:localhost/" + std::to_string(callReference), mutex);
    mutex->DecRef(__FILE__, __LINE__);
    connection->IncRef(__FILE__, __LINE__);
    EXPECT_TRUE(connection->Init());
    connections.push_back(connection);
    return connection;
  }
  void Release(RecordingConnection* connection) {
    // As the endpoint's clean-up does before a connection goes: a separate H.245 transport's thread
    // (still accepting, perhaps) ends first, without clearing the call.
    if (H323TransportTCP* control = connection->GetSeparateControlChannel()) {
      control->abortAccept = true;
      control->CloseAndWait();
    }
    for (H323Channel* channel : connection->fastStartChannels) delete channel;
    connection->fastStartChannels.clear();
    connection->SetBaseCall(nullptr);
    connection->SetTransferredConnection(nullptr);
    connection->Delete();
    connection->DecRef(__FILE__, __LINE__);
  }

  TestEndpoint* endpoint = nullptr;
  std::vector<RecordingConnection*> connections;
  ThreadTest::TraceCapture trace;
};

}  // namespace ConnTest
