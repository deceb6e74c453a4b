// Callers of the server's own media that do odd things: telephone events on a payload type nobody
// negotiated, a re-INVITE while the voicemail greeting plays. The call goes on, and what the caller
// meant to do still happens.
#include <gtest/gtest.h>

#include "ServerMediaSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

class MediaBadInputE2E : public ServerMedia {
public:
  void SetUp() override {
    traces.emplace_back("MSCtrl", 6);  // the RTP channels' foreign packets
    ServerMedia::SetUp();
  }
};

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

// The caller offers telephone events as 101 but sends "12" as events of payload type 100, then "#"
// as 101: only the "#" is a key; the others are dropped as foreign packets, which the trace says,
// and the script ends.
TEST_F(MediaBadInputE2E, EventsOfAPayloadTypeNeverNegotiatedAreNoKeys) {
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

// While the greeting plays, the caller sends a re-INVITE with its unchanged offer: it is answered,
// the greeting and the recording go on, and the recording is kept when the voicemail ends.
TEST_F(MediaBadInputE2E, AReInviteDuringTheGreetingLeavesTheVoicemailWhole) {
  PrepareVoicemail(kBob, "Hello Bob, this is Alice. Please call me back.", 3, 5);
  StartServer();
  FileCatcher recordings(home / "tmp", media / "kept", "Rec", ".wav");
  const std::string reInvite = R"(<pause milliseconds="300"/>
  <send retrans="500"><![CDATA[
INVITE [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
[last_From:]
[last_To:]
Call-ID: [call_id]
[routes]
CSeq: 5 INVITE
Contact: <sip:[service]@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=- 1 2 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [rtpport] RTP/AVP 0 101
a=rtpmap:0 PCMU/8000
a=rtpmap:101 telephone-event/8000
a=fmtp:101 0-15

]]></send>
  <recv response="100" optional="true"/>
  <recv response="200"/>
  <send><![CDATA[
ACK [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
[last_From:]
[last_To:]
Call-ID: [call_id]
[routes]
CSeq: 5 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
  <pause milliseconds="1200"/>
  <nop><action><exec rtp_stream="speech.wav,1,0"/></action></nop>)";
  SippPhone alice(phones, port);
  const int code = alice.Run(Plays(Phone(kAlice), "uac_media.xml", {{"callee", kBob.number}, {"rtpport", std::to_string(FreePort())}},
                                   {{"MEDIA", reInvite}}));
  ASSERT_EQ(code, 0) << alice.Report() << Trace();
  EXPECT_TRUE(recordings.WaitFor(1, 5)) << Trace();
}

}  // namespace
