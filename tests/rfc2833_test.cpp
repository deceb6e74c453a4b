// A caller types digits as RFC 2833 telephone events on the payload type the server answered with;
// the routing script collects them one by one until "#". Events of another payload type are no keys.
#include <gtest/gtest.h>

#include <regex>

#include "ServerMediaSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

class Rfc2833E2E : public ServerMedia {};

const char* const kCollectingScript = R"(Sub main
  Dim digits, digit, result
  PBXCall.PlayMessage "prompt.wav"
  Do
    digit = ""
    result = PBXCall.GetDtmfInput("", 0, 0, "0123456789*#", 5, digit)
    If result <> PBXSuccess Then Exit Do
    digits = digits & digit
  Loop Until digit = "#"
  PBXScript.OutputTrace "collected digits: " & digits
  PBXCall.Disconnect
End Sub
)";

TEST_F(Rfc2833E2E, TheScriptReceivesTheTypedDigits) {
  const fs::path prompt = media / "prompt.wav";
  ASSERT_TRUE(Make("sox -n -r 8000 -c 1 -b 16 " + prompt.string() + " synth 0.5 sine 800 vol 0.3"));
  ASSERT_TRUE(PutUserFile("prompt.wav", prompt, kBob, "Announcements"));
  ASSERT_TRUE(PutUserScript(kBob, kCollectingScript));
  StartServer();

  // The caller offers telephone events as 101; an answerer keeps the offered number.
  constexpr int kEventType = 101;
  WriteDtmfPcap(phones / "dtmf.pcap", "12#", kEventType);
  RtpCapture atAlice;
  SippPhone alice(phones, port);
  const int code = alice.Run(Plays(Phone(kAlice), "uac_media.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(atAlice.Port())}},
                                   {{"MEDIA", "<pause milliseconds=\"1000\"/><nop><action><exec play_pcap_audio=\"dtmf.pcap\"/></action></nop>"}}));
  ASSERT_EQ(code, 0) << alice.Report() << Trace();

  const std::string messages = alice.Messages();
  EXPECT_TRUE(std::regex_search(messages, std::regex("a=rtpmap:" + std::to_string(kEventType) + " telephone-event/8000")))
      << messages;
  EXPECT_NE(Trace().find("collected digits: 12#"), std::string::npos) << Trace();
}

// With the RTP channels' foreign packets traced.
class Rfc2833ForeignE2E : public ServerMedia {
public:
  void SetUp() override {
    traces.emplace_back("MSCtrl", 6);
    ServerMedia::SetUp();
  }
};

// The caller offers telephone events as 101 but sends "12" as events of payload type 100, then "#"
// as 101: only the "#" is a key; the others are dropped as foreign packets, which the trace says,
// and the script ends.
TEST_F(Rfc2833ForeignE2E, EventsOfAPayloadTypeNeverNegotiatedAreNoKeys) {
  const fs::path prompt = media / "prompt.wav";
  ASSERT_TRUE(Make("sox -n -r 8000 -c 1 -b 16 " + prompt.string() + " synth 0.5 sine 800 vol 0.3"));
  ASSERT_TRUE(PutUserFile("prompt.wav", prompt, kBob, "Announcements"));
  ASSERT_TRUE(PutUserScript(kBob, kCollectingScript));
  StartServer();

  WriteDtmfPcap(phones / "foreign.pcap", "12", 100);
  WriteDtmfPcap(phones / "hash.pcap", "#", 101);
  SippPhone alice(phones, port);
  const int code = alice.Run(Plays(Phone(kAlice), "uac_media.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(FreePort())}},
                                   {{"MEDIA", "<pause milliseconds=\"1000\"/>"
                                              "<nop><action><exec play_pcap_audio=\"foreign.pcap\"/></action></nop>"
                                              "<pause milliseconds=\"800\"/>"
                                              "<nop><action><exec play_pcap_audio=\"hash.pcap\"/></action></nop>"}}));
  ASSERT_EQ(code, 0) << alice.Report() << Trace();
  const std::string trace = Trace();
  EXPECT_NE(trace.find("collected digits: #"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("collected digits: 1"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Payload type mismatch: 100 != 0"), std::string::npos) << trace;
}

}  // namespace
