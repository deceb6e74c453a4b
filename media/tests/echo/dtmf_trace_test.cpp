// What the DTMF classes write to the trace: the detector's module and digits, the coder's refusals of
// bad packets and characters, the scrambler's refusal of bad keys.
#include "media/MediaTrace.h"
#include "media/dtmf/DTMFCoder.h"
#include "media/dtmf/DTMFDecoder.h"
#include "media/dtmf/DTMFEncoder.h"
#include "media/dtmf/RtpDataFrame.h"
#include "media/dtmf/Scrambler.h"

#include "velklib/Trace.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using namespace Media;

TEST(DtmfTrace, LinesOfDetectorCoderAndScrambler) {
  Tools::TraceInit();
  std::ostringstream sink;
  Tools::TraceSetStream(&sink);

  SDTMFDecoder decoder(0x42);  // registers its module
  const unsigned dtmf = DtmfTraceModule(), rtp = RtpTraceModule();
  ASSERT_NE(dtmf, 0u);
  EXPECT_EQ(Tools::TraceGetModuleName(dtmf), "MSDTMF    ");
  EXPECT_EQ(Tools::TraceGetModuleName(rtp), "MSRtp     ");
  EXPECT_EQ(Tools::TraceGetModuleLevel(dtmf), 2);
  Tools::TraceSetModuleLevel(4, dtmf);
  Tools::TraceSetModuleLevel(4, rtp);

  std::vector<int16_t> audio(8000, 0);
  SDTMFEncoder().GenerateDigit('7', audio.data() + 800, 100, 100);
  EXPECT_EQ(decoder.Decode(audio.data(), audio.size()), "7");

  SDTMFCoder coder(0x43);
  coder.AddDtmfFilter(1, "", nullptr, 101);
  SRtpDataFrame small(3), unknown(4);
  small.SetPayloadType(101);
  unknown.SetPayloadType(101);
  unknown.GetPayloadPtr()[0] = 17;
  EXPECT_TRUE(coder.OnRxRtpDataFrame(&small));
  EXPECT_TRUE(coder.OnRxRtpDataFrame(&unknown));
  coder.AddDtmfJob("q", nullptr, 101, 160, 10);
  SRtpDataFrame out(160);
  EXPECT_FALSE(coder.OnTxRtpDataFrame(&out));
  EXPECT_FALSE(coder.RemoveDtmfFilter(nullptr));
  EXPECT_FALSE(SScrambler::Create(0, 1, {1, 2, 3}, {1, 2}));

  Tools::TraceSetStream(nullptr);
  const std::string text = sink.str();
  for (const char* expected :
       {"Got 16bit PCM DTMF s=7", "Added DTMF filter - Mode=1 DTMF2Find= callback= 0x00000000 RTP payloadtype=101",
        "RFC2833: packet to small - size=3", "RFC2833: unsupported event=17",
        "Added DTMF Job via RFC2833, Digits=q pt=101 duration=160 volume=10",
        "Invalid character to transmit via DTMF. Digit=Q", "tried to remove NULL filter!",
        "Scrambler refused: the second key is shorter than the first"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}
