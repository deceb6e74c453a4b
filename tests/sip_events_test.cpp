// Keys as RFC 4733 telephone events between two SIP phones: the offer the callee receives and the
// answer the caller receives both keep the telephone-event payload type, and the caller's events
// reach the callee's media port as it sent them.
#include <gtest/gtest.h>

#include "ServerMediaSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

class SipEventsE2E : public ServerMedia {};

TEST_F(SipEventsE2E, TheCallersTelephoneEventsReachTheCallee) {
  StartServer();
  constexpr int kEventType = 101;
  WriteDtmfPcap(phones / "events.pcap", "12#", kEventType);
  RtpCapture atBob;
  SippPhone bob(phones, port), alice(phones, port);
  bob.Start(Plays(Phone(kBob), "uas_events.xml", {{"rtpport", std::to_string(atBob.Port())}}, {{"EVENT_PT", std::to_string(kEventType)}}));
  const int code = alice.Run(Plays(Phone(kAlice), "uac_events.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(FreePort())}}));
  ASSERT_EQ(code, 0) << alice.Report() << Trace();
  ASSERT_EQ(bob.Wait(10), 0) << bob.Report();

  const std::string rtpmap = "\na=rtpmap:" + std::to_string(kEventType) + " telephone-event/8000";
  const std::vector<std::string> offers = Messages(bob.Messages(), "INVITE ");
  ASSERT_EQ(offers.size(), 1u) << bob.Messages();
  EXPECT_NE(offers[0].find(rtpmap), std::string::npos) << offers[0];
  const std::vector<std::string> answers = Messages(alice.Messages(), "SIP/2.0 200 ");
  ASSERT_FALSE(answers.empty()) << alice.Messages();
  EXPECT_NE(answers.front().find(rtpmap), std::string::npos) << answers.front();

  // The events' codes, one per key, in the order typed: 1, 2 and # (11). SIPp replays them with the
  // capture file's source port, not its media port.
  std::string codes;
  int last = -1;
  for (const RtpCapture::SPacket& p : atBob.Packets([&](const auto& p) { return p.PayloadType() == kEventType; })) {
    const std::string payload = p.Payload();
    if (payload.size() < 4) continue;
    const int event = static_cast<uint8_t>(payload[0]);
    if (event != last) codes += std::to_string(event) + " ";
    last = event;
  }
  EXPECT_EQ(codes, "1 2 11 ") << atBob.Describe();
}

}  // namespace
