// Callers of the server's own media that do odd things: a re-INVITE while the voicemail greeting
// plays. The call goes on, and what the caller meant to do still happens.
#include <gtest/gtest.h>

#include "ServerMediaSupport.h"

namespace {

using namespace e2e;
using namespace servertest;

class MediaBadInputE2E : public ServerMedia {};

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
