// H.245 PDUs built with the generated classes, as the stack builds them, against the network
// analyser's dissector: no malformed field, the values we set, and our decoder reads each PDU back
// to the same octets.
#include "CommandRun.h"
#include "H245Pdus.h"
#include "PcapOracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace H245Test;
// The alternatives of the request and response messages.
using Req = H245_RequestMessage;
using Resp = H245_ResponseMessage;

std::vector<unsigned char> Encode(const SAsnObject& value) {
  SPerStream s;
  value.Encode(s);
  EXPECT_TRUE(s.CompleteEncoding()) << s.GetErrorReason();
  return std::vector<unsigned char>(s.begin(), s.end());
}

// The PDUs the stack sends, with the analyser's fields and the values they must show.
struct Case {
  const char* what;
  std::function<void(H245_MultimediaSystemControlMessage&)> build;
  const char* fields;  // -e options besides _ws.malformed
  const char* expected;
};

const std::vector<Case>& StackPdus() {
  static const std::vector<Case> cases = {
      {"MasterSlaveDetermination",
       [](auto& pdu) {
         auto& msd = Request<H245_MasterSlaveDetermination>(pdu, Req::e_masterSlaveDetermination);
         msd.terminalType.SetValue(60);
         msd.statusDeterminationNumber.SetValue(1193046);
       },
       "-e h245.terminalType -e h245.statusDeterminationNumber", "60\t1193046"},
      {"MasterSlaveDeterminationAck slave",
       [](auto& pdu) {
         auto& ack = Response<H245_MasterSlaveDeterminationAck>(pdu, Resp::e_masterSlaveDeterminationAck);
         Select<SAsnNull>(ack.decision, H245_MasterSlaveDeterminationAck_decision::e_slave);
       },
       "-e h245.decision", "1"},
      {"MasterSlaveDeterminationReject",
       [](auto& pdu) {
         auto& reject = Response<H245_MasterSlaveDeterminationReject>(pdu, Resp::e_masterSlaveDeterminationReject);
         Select<SAsnNull>(reject.cause, H245_MasterSlaveDeterminationReject_cause::e_identicalNumbers);
       },
       "-e h245.cause", "0"},
      {"TerminalCapabilitySet", BuildTcs,
       "-e h245.sequenceNumber -e h245.protocolIdentifier -e h245.maximumAudioDelayJitter -e h245.capability "
       "-e h245.g711Alaw64k -e h245.g711Ulaw64k -e h245.g729 -e h245.g729AnnexA -e h245.maxAl_sduAudioFrames "
       "-e h245.audioUnitSize -e h245.t38FaxProtocol -e h245.maxBitRate -e h245.capabilityTableEntryNumber",
       "1\t0.0.8.245.0.12\t60\t4,4,4,4,4,4,9,9,17,17\t20\t20\t2\t2\t1\t33\t13,12\t144,144\t"
       "1,2,3,4,5,6,7,8,9,10"},
      {"TerminalCapabilitySetAck",
       [](auto& pdu) {
         Response<H245_TerminalCapabilitySetAck>(pdu, Resp::e_terminalCapabilitySetAck).sequenceNumber.SetValue(7);
       },
       "-e h245.sequenceNumber", "7"},
      {"TerminalCapabilitySetReject table entries exceeded",
       [](auto& pdu) {
         auto& reject = Response<H245_TerminalCapabilitySetReject>(pdu, Resp::e_terminalCapabilitySetReject);
         reject.sequenceNumber.SetValue(7);
         auto& exceeded = Select<H245_TerminalCapabilitySetReject_cause_tableEntryCapacityExceeded>(
             reject.cause, H245_TerminalCapabilitySetReject_cause::e_tableEntryCapacityExceeded);
         Select<H245_CapabilityTableEntryNumber>(
             exceeded, H245_TerminalCapabilitySetReject_cause_tableEntryCapacityExceeded::e_highestEntryNumberProcessed)
             .SetValue(3);
       },
       "-e h245.sequenceNumber -e h245.highestEntryNumberProcessed", "7\t3"},
      {"CloseLogicalChannel reopen",
       [](auto& pdu) {
         auto& close = Request<H245_CloseLogicalChannel>(pdu, Req::e_closeLogicalChannel);
         close.forwardLogicalChannelNumber.SetValue(101);
         close.source.SetTag(H245_CloseLogicalChannel_source::e_lcse, 4);
         close.reason.SetTag(H245_CloseLogicalChannel_reason::e_reopen, 4);
       },
       "-e h245.forwardLogicalChannelNumber -e h245.source -e h245.reason", "101\t1\t1"},
      {"CloseLogicalChannelAck",
       [](auto& pdu) {
         auto& ack = Response<H245_CloseLogicalChannelAck>(pdu, Resp::e_closeLogicalChannelAck);
         ack.forwardLogicalChannelNumber.SetValue(101);
       },
       "-e h245.forwardLogicalChannelNumber", "101"},
      {"RoundTripDelayRequest",
       [](auto& pdu) {
         Request<H245_RoundTripDelayRequest>(pdu, Req::e_roundTripDelayRequest).sequenceNumber.SetValue(200);
       },
       "-e h245.sequenceNumber", "200"},
      {"EndSessionCommand disconnect",
       [](auto& pdu) {
         auto& end = Command<H245_EndSessionCommand>(pdu, H245_CommandMessage::e_endSessionCommand);
         Select<SAsnNull>(end, H245_EndSessionCommand::e_disconnect);
       },
       "-e h245.endSessionCommand", "1"},
      {"OpenLogicalChannel with H.225.0 parameters", BuildOlc,
       "-e h245.forwardLogicalChannelNumber -e h245.g711Ulaw64k -e h245.sessionID -e h245.ip4_network "
       "-e h245.tsapIdentifier",
       "1\t20\t1\t127.0.0.1\t5001"},
      {"OpenLogicalChannelAck with media addresses", BuildOlcAck,
       "-e h245.sessionID -e h245.tsapIdentifier -e h245.flowControlToZero", "1\t5000,5001\t0"},
      {"RequestChannelClose",
       [](auto& pdu) {
         auto& close = Request<H245_RequestChannelClose>(pdu, Req::e_requestChannelClose);
         close.forwardLogicalChannelNumber.SetValue(2);
       },
       "-e h245.forwardLogicalChannelNumber -e h245.reason", "2\t0"},
      {"RequestChannelCloseAck",
       [](auto& pdu) {
         auto& ack = Response<H245_RequestChannelCloseAck>(pdu, Resp::e_requestChannelCloseAck);
         ack.forwardLogicalChannelNumber.SetValue(2);
       },
       "-e h245.forwardLogicalChannelNumber", "2"},
      {"RequestChannelCloseReject",
       [](auto& pdu) {
         auto& reject = Response<H245_RequestChannelCloseReject>(pdu, Resp::e_requestChannelCloseReject);
         reject.forwardLogicalChannelNumber.SetValue(2);
         reject.cause.SetTag(H245_RequestChannelCloseReject_cause::e_unspecified, 4);
       },
       "-e h245.forwardLogicalChannelNumber -e h245.cause", "2\t0"},
      {"OpenLogicalChannelReject insufficient bandwidth",
       [](auto& pdu) {
         auto& reject = Response<H245_OpenLogicalChannelReject>(pdu, Resp::e_openLogicalChannelReject);
         reject.forwardLogicalChannelNumber.SetValue(3);
         reject.cause.SetTag(H245_OpenLogicalChannelReject_cause::e_insufficientBandwidth, 4);  // an extension
       },
       "-e h245.forwardLogicalChannelNumber -e h245.cause", "3\t7"},
      {"RequestMode for T.38 over UDP", BuildT38RequestMode,
       "-e h245.sequenceNumber -e h245.type -e h245.application -e h245.t38FaxProtocol -e h245.bitRate "
       "-e h245.t38FaxRateManagement -e h245.t38FaxMaxBuffer -e h245.t38FaxMaxDatagram -e h245.t38FaxUdpEC",
       "9\t3\t12\t13\t144\t1\t200\t72\t1"},
      {"RequestModeAck less preferred",
       [](auto& pdu) {
         auto& ack = Response<H245_RequestModeAck>(pdu, Resp::e_requestModeAck);
         ack.sequenceNumber.SetValue(9);
         ack.response.SetTag(H245_RequestModeAck_response::e_willTransmitLessPreferredMode, 4);
       },
       // The field names the PDU's response alternative (14) and then the ack's.
       "-e h245.sequenceNumber -e h245.response", "9\t14,1"},
      {"RoundTripDelayResponse",
       [](auto& pdu) {
         Response<H245_RoundTripDelayResponse>(pdu, Resp::e_roundTripDelayResponse).sequenceNumber.SetValue(200);
       },
       "-e h245.sequenceNumber", "200"},
      {"FunctionNotUnderstood carrying a request",
       [](auto& pdu) {
         auto& notUnderstood =
             Indication<H245_FunctionNotUnderstood>(pdu, H245_IndicationMessage::e_functionNotUnderstood);
         auto& request = Select<H245_RequestMessage>(notUnderstood, H245_FunctionNotUnderstood::e_request);
         Select<H245_RoundTripDelayRequest>(request, Req::e_roundTripDelayRequest).sequenceNumber.SetValue(5);
       },
       "-e h245.functionNotUnderstood -e h245.sequenceNumber", "0\t5"},
      {"UserInputIndication signal",
       [](auto& pdu) {
         auto& input = Indication<H245_UserInputIndication>(pdu, H245_IndicationMessage::e_userInput);
         auto& signal = Select<H245_UserInputIndication_signal>(input, H245_UserInputIndication::e_signal);
         signal.signalType.SetValue("#");
         signal.IncludeOptionalField(H245_UserInputIndication_signal::e_duration);
         signal.duration.SetValue(200);
       },
       "-e h245.signalType -e h245.duration", "#\t200"},
      {"UserInputIndication alphanumeric",
       [](auto& pdu) {
         auto& input = Indication<H245_UserInputIndication>(pdu, H245_IndicationMessage::e_userInput);
         Select<SAsnGeneralString>(input, H245_UserInputIndication::e_alphanumeric).SetValue("12#");
       },
       "-e h245.alphanumeric", "12#"},
  };
  return cases;
}

TEST(H245Oracle, TheAnalyserReadsThePdusWeBuild) {
  ASSERT_EQ(TestSupport::RunCommand("command -v tshark").code, 0)
      << "tshark is missing: it is the outside reference of these tests (scripts/setup.sh installs it)";
  const std::vector<Case>& cases = StackPdus();
  // Every PDU a frame of one capture; the analyser reads the fields each case names from all frames.
  std::vector<std::vector<unsigned char>> frames;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    H245_MultimediaSystemControlMessage pdu(0, 0);
    c.build(pdu);
    frames.push_back(Encode(pdu));

    H245_MultimediaSystemControlMessage back(0, 0);
    SPerStream in(frames.back());
    ASSERT_TRUE(back.Decode(in)) << in.GetErrorReason();
    EXPECT_EQ(Encode(back), frames.back());
  }
  // One run of the analyser: every field any case names, one line a frame.
  std::vector<std::string> frameFields;
  for (const Case& c : cases) frameFields.push_back(c.fields);
  const std::string pcap = AsnTest::WritePcap("h245_oracle.pcap", frames);
  const auto seen = AsnTest::FieldsOfFrames(pcap, "h245dg", frameFields);
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(seen[i].values, cases[i].expected);
    EXPECT_FALSE(seen[i].malformed);
  }
  std::filesystem::remove(pcap);
}

// A peer's PDU cut short at every octet, and with seeded random damage: every decode ends (true or
// false) without a sanitizer report, and what decodes encodes again.
TEST(H245Oracle, CutAndDamagedPdusNeverFault) {
  std::mt19937 random(59);
  size_t decoded = 0, refused = 0;
  for (const Case& c : StackPdus()) {
    SCOPED_TRACE(c.what);
    H245_MultimediaSystemControlMessage pdu(0, 0);
    c.build(pdu);
    const std::vector<unsigned char> octets = Encode(pdu);
    auto tryDecode = [](const std::vector<unsigned char>& input) {
      H245_MultimediaSystemControlMessage value(0, 0);
      SPerStream in(input);
      if (!value.Decode(in)) return false;
      SPerStream out;
      value.Encode(out);
      out.CompleteEncoding();
      return true;
    };
    // Cut before its last octet a PDU lacks what it carries (no PDU here ends in padding alone).
    for (size_t cut = 0; cut + 1 < octets.size(); ++cut)
      EXPECT_FALSE(tryDecode(std::vector<unsigned char>(octets.begin(), octets.begin() + cut))) << cut;
    for (int round = 0; round < 10000; ++round) {
      std::vector<unsigned char> damaged = octets;
      const int changes = 1 + int(random() % 4);
      for (int k = 0; k < changes; ++k) damaged[random() % damaged.size()] ^= static_cast<unsigned char>(1u << (random() % 8));
      ++(tryDecode(damaged) ? decoded : refused);
    }
  }
  // The damage reaches past the first checks: many values still decode, many are refused.
  EXPECT_GT(decoded, 1000u);
  EXPECT_GT(refused, 1000u);
}

}  // namespace
