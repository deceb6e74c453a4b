// A connection whose H.245 messages are kept instead of sent, for driving the negotiators directly:
// every PDU it writes, every procedure error and call clearing it is told of.
#pragma once

#include "H323TestSupport.h"
#include "h323/H245Negotiator.h"
#include "h323/H323Capability.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace H245Test {

// The process object runs the timers of the negotiators' time-outs: one per test program.
inline ThreadTest::TestProcess* process = nullptr;
inline const auto* const processEnvironment =
    ::testing::AddGlobalTestEnvironment(new ThreadTest::ProcessEnvironment(process, [] { Tools::TraceInit(); }));

inline bool Eventually(const std::function<bool()>& condition, int seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// "request 1", "response 3", "indication 2" ... of a control PDU.
inline std::string KindOf(const H245_MultimediaSystemControlMessage& pdu) {
  static const char* const kinds[] = {"request", "response", "command", "indication"};
  const unsigned kind = pdu.GetTag();
  if (kind > 3 || pdu.GetObjectPtr() == nullptr) return "none";
  return std::string(kinds[kind]) + " " + std::to_string(static_cast<const SAsnChoice&>(pdu.GetObject()).GetTag());
}

// "a.b.c.d:port" of an H.245 unicast IPv4 address.
inline std::string AddressText(const H245_TransportAddress& address) {
  const auto& unicast = dynamic_cast<const H245_UnicastAddress&>(address.GetObject());
  const auto& ip = dynamic_cast<const H245_UnicastAddress_iPAddress&>(unicast.GetObject());
  const auto& octets = ip.network.GetValue();
  std::string text;
  for (unsigned char octet : octets) text += (text.empty() ? "" : ".") + std::to_string(octet);
  return text + ":" + std::to_string(ip.tsapIdentifier.GetValue());
}

// An OpenLogicalChannel of G.711 A-law on `session`, its media control channel at the address.
inline H245_OpenLogicalChannel& BuildG711Open(H323ControlPDU& pdu, unsigned number, unsigned session,
                                             const Tools::SInAddr& control, unsigned short port) {
  H245_OpenLogicalChannel& open = pdu.BuildOpenLogicalChannel(number);
  H323_G711Capability(H323_G711Capability::ALaw, 0, 20, 20).OnSendingPDU(open.forwardLogicalChannelParameters.dataType);
  auto& multiplex = open.forwardLogicalChannelParameters.multiplexParameters;
  multiplex.SetTag(
      H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_h2250LogicalChannelParameters,
      AsnDefaultTagClass);
  auto& params = static_cast<H245_H2250LogicalChannelParameters&>(multiplex.GetObject());
  params.sessionID.SetValue(session);
  params.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel);
  H323SetH245Address(params.mediaControlChannel, control, port);
  return open;
}

template <class T>
const T& Body(const H245_MultimediaSystemControlMessage& pdu) {
  return static_cast<const T&>(static_cast<const SAsnChoice&>(pdu.GetObject()).GetObject());
}

class RecordingConnection : public H323Connection {
public:
  RecordingConnection(H323EndPoint& endpoint, Tools::SRefMutex* mutex)
      : H323Connection(endpoint, 1, "ip:127.0.0.1:1720/1", mutex) {}

  bool WriteControlPDU(H323ControlPDU& pdu) override {
    std::lock_guard<std::mutex> guard(lock);
    sent.push_back(pdu);
    return writeResult;
  }
  bool OnCtrlProtError(int source, const std::string& text) override {
    std::lock_guard<std::mutex> guard(lock);
    errors.emplace_back(source, text);
    return false;
  }
  bool ClearCall(CallEndReason reason) override {
    std::lock_guard<std::mutex> guard(lock);
    cleared.push_back(reason);
    return true;
  }
  bool OnRcvEmptyCapSet() override {
    ++emptySets;
    return H323Connection::OnRcvEmptyCapSet();
  }

  std::vector<std::string> SentKinds() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> kinds;
    for (const auto& pdu : sent) kinds.push_back(KindOf(pdu));
    return kinds;
  }
  // The last PDU sent (an empty one when none was); valid until the next is sent.
  const H323ControlPDU& LastSent() {
    static const H323ControlPDU none;
    std::lock_guard<std::mutex> guard(lock);
    return sent.empty() ? none : sent.back();
  }
  size_t SentCount() {
    std::lock_guard<std::mutex> guard(lock);
    return sent.size();
  }
  std::vector<std::pair<int, std::string>> Errors() {
    std::lock_guard<std::mutex> guard(lock);
    return errors;
  }
  void ClearRecords() {
    std::lock_guard<std::mutex> guard(lock);
    sent.clear();
    errors.clear();
    cleared.clear();
  }

  std::mutex lock;
  std::vector<H323ControlPDU> sent;
  std::vector<std::pair<int, std::string>> errors;
  std::vector<CallEndReason> cleared;
  int emptySets = 0;
  bool writeResult = true;
};

// The negotiators' time-outs of the endpoint cut to 150 ms, for a test that waits for one.
inline void ShortTimeouts(H323EndPoint& endpoint) {
  endpoint.masterSlaveTimeout = endpoint.capabilityExchangeTimeout = endpoint.logicalChannelTimeout =
      Tools::STimeInterval(150);
}

// An endpoint with G.711 both laws and one initialised connection. The time-outs stay long (a loaded
// machine must not see them); a test of a time-out shortens it with ShortTimeouts first.
class NegotiatorFixture : public H323Test::H323Traced {
protected:
  void SetUp() override {
    H323Traced::SetUp();
    endpoint.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw, 0, 20, 20));
    endpoint.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw, 0, 20, 20));
    auto* mutex = new Tools::SRefMutex(this, __FILE__, __LINE__);
    connection = new RecordingConnection(endpoint, mutex);
    mutex->DecRef(__FILE__, __LINE__);
    connection->IncRef(__FILE__, __LINE__);
    ASSERT_TRUE(connection->Init());
  }
  void TearDown() override {
    connection->Delete();
    connection->DecRef(__FILE__, __LINE__);
    H323Traced::TearDown();
  }

  H323EndPoint endpoint;
  RecordingConnection* connection = nullptr;
};

}  // namespace H245Test
