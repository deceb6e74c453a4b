// A caller types digits as RFC 2833 telephone events on the payload type the server answered with;
// the routing script collects them one by one until "#".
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

}  // namespace
