// The signalling, H.245 and RAS PDUs the stack builds: the network analyser reads each without a
// malformed field and with the values we set, and our own decoder reads each back to its octets. Then
// the reading rules (messages with and without user information, garbage in the User-User element),
// the alias and identifier helpers.
#include "H323TestSupport.h"
#include "ServerH221Code.h"
#include "PcapOracle.h"
#include "h323/H323Capability.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <unistd.h>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace H323Test;

// The analyser's value of the expert severity "error".
const char* const ExpertError = "8388608";

// Carries one built message from its builder to the analyser. A test's add function builds the
// PDU, encodes it, decodes it again and stores the octets here; Check then writes the whole batch
// as one capture and compares what tshark prints for each frame. The fields are tshark "-e"
// options, and expected holds their values in the same order, joined by tabs. A field the message
// lacks leaves an empty place between tabs, and one that occurs several times has its values
// joined by commas.
struct Frame {
  std::string what;
  Octets octets;
  std::string fields;
  std::string expected;
};

// Supplies the endpoint and connection from which the builders take identifiers and addresses, and
// the two steps the message tests share: Sent for the round trip of signalling PDUs and Check for
// the analyser.
class PduTest : public H323Traced {
protected:
  // The 4660 at the end of the token is the call reference 0x1234 in decimal. No signalling
  // channel is attached to this connection, which matters for the Connect messages with a loopback
  // address.
  PduTest() : connection(endpoint, 0x1234, "ip:127.8.9.10:1720/4660") {}

  // The octets the signalling PDU sends; read back, they give the same octets again.
  Octets Sent(H323SignalPDU& pdu) {
    // The checks here are EXPECT, not ASSERT, because a fatal assertion of the test library can
    // only be used in a function that returns void. After a failure the octets are still returned
    // and the test goes on.
    Tools::SByteArray bytes;
    EXPECT_TRUE(pdu.PrepareWriteData(bytes));
    H323SignalPDU back;
    EXPECT_TRUE(back.ProcessReadData(bytes)) << trace.Text();
    Tools::SByteArray again;
    EXPECT_TRUE(back.PrepareWriteData(again));
    EXPECT_EQ(Hex(again), Hex(bytes));
    return ToOctets(bytes);
  }

  // Call signalling goes as TCP to port 1720 (protocol "tcp"), the rest in frames of link type 147.
  void Check(const std::vector<Frame>& frames, const std::string& protocol, const std::string& file) {
    // Both vectors run parallel to frames: index i is the same message in all three and in the
    // result.
    std::vector<Octets> octets;
    std::vector<std::string> fields;
    // Every frame also names the severities of its expert notes, last: none may be an error.
    for (const auto& f : frames) {
      octets.push_back(f.octets);
      fields.push_back(f.fields + " -e _ws.expert.severity");
    }
    // Of this process alone: another checkout's tests may write theirs into the same folder.
    const std::string own = std::to_string(::getpid()) + "_" + file;
    // The choice follows the protocol name: signalling needs the TPKT framing of a TCP stream,
    // while H.245 and RAS octets are written as they are.
    const std::string pcap =
        protocol == "tcp" ? WriteTpktCapture(own, octets) : AsnTest::WritePcap(own, octets);
    const auto seen = AsnTest::FieldsOfFrames(pcap, protocol, fields);
    // Fatal, because the loop below indexes seen by the position in frames.
    ASSERT_EQ(seen.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      // The severity is the last field, so the last tab divides it from the values under test. For
      // SetupAck without notes the line is "0x0d\t\t": the values become "0x0d\t", which keeps the
      // empty message body, and the severities are empty.
      const size_t tab = seen[i].values.rfind('\t');
      const std::string values = tab == std::string::npos ? "" : seen[i].values.substr(0, tab);
      const std::string severities = tab == std::string::npos ? seen[i].values : seen[i].values.substr(tab + 1);
      EXPECT_FALSE(seen[i].malformed) << frames[i].what;
      // Searched as a substring, since a frame with several notes has several severities in this
      // one field.
      EXPECT_EQ(severities.find(ExpertError), std::string::npos) << frames[i].what << ": " << severities;
      EXPECT_EQ(values, frames[i].expected) << frames[i].what;
    }
    // The capture is kept under its plain name only if nothing has failed in the test so far, so a
    // broken run does not replace a good one. The file of this process goes in either case.
    if (!HasFailure()) KeepCapture(pcap, file);
    std::filesystem::remove(pcap);
  }

  // Declared before connection, because members are constructed in this order and the connection
  // is given the endpoint.
  H323EndPoint endpoint{H323Test::ServerH221Code()};
  H323Connection connection;
};

// Description 8 is the Q.931 value for in-band information being available; the Alerting frame
// expects it back as 0x08.
Q931::ProgressIndicator Inband() {
  Q931::ProgressIndicator progress;
  progress.present = true;
  progress.location = 1;
  progress.description = 8;
  return progress;
}

TEST_F(PduTest, SignallingMessagesReadByTheAnalyserAndBack) {
  // Without the analyser no frame could be judged, so the test stops here with a clear reason and
  // not later with a wrong number of frames.
  ASSERT_EQ(TestSupport::RunCommand("command -v tshark").code, 0) << "tshark is missing";
  const auto id = connection.GetCallIdentifier();
  const auto conference = connection.GetConferenceIdentifier();
  // Converted to the text form the analyser prints for a GUID, so it can be put straight into the
  // expected strings.
  const std::string guid = H323GUIDToString(id);
  std::vector<Frame> frames;
  // Each call starts from an empty PDU, so no element of one message reaches the next. The
  // analyser is not asked here; the frames only pile up for the one Check at the end.
  auto add = [&](const std::string& what, const std::function<void(H323SignalPDU&)>& build,
                 const std::string& fields, const std::string& expected) {
    H323SignalPDU pdu;
    build(pdu);
    frames.push_back({what, Sent(pdu), fields, expected});
  };
  // The call reference flag is 0, as Setup comes from the side that chose the call reference;
  // CallProceeding with the same 0x1234 carries 1. The numbers 181 and 21590 are the H.221 country
  // and manufacturer codes in decimal.
  add("Setup",
      [&](H323SignalPDU& p) {
        p.BuildSetup(connection, 0x1234, "4711", "0815", "Alice", true, true, true, false);
      },
      "-e q931.message_type -e q931.call_ref_flag -e q931.calling_party_number.digits "
      "-e q931.called_party_number.digits -e q931.presentation_ind -e h225.protocolIdentifier "
      "-e h225.canOverlapSend -e h225.mediaWaitForConnect -e h225.t35CountryCode -e h225.manufacturerCode "
      "-e h225.terminal_element",
      "0x05\t0\t4711\t0815\t0x01\t0.0.8.2250.0.5\t1\t0\t181\t21590\t1");
  // The value of h323_message_body is the position of the alternative in the H.225 choice: 1 here,
  // 2 for Connect, 3 for Alerting.
  add("CallProceeding", [&](H323SignalPDU& p) { p.BuildCallProceeding(connection, 0x1234, id); },
      "-e q931.message_type -e q931.call_ref_flag -e h225.h323_message_body -e h225.guid",
      "0x02\t1\t1\t" + guid);
  add("Alerting with in-band progress",
      [&](H323SignalPDU& p) { p.BuildAlerting(connection, 0x1234, id, Inband()); },
      "-e q931.message_type -e q931.progress_indicator.description -e h225.h323_message_body", "0x01\t0x08\t3");
  add("Connect with display",
      [&](H323SignalPDU& p) {
        // The name is set before the message is built, and the expected "Bob" requires
        // BuildConnect to leave it in place.
        p.SetDisplayName("Bob");
        p.BuildConnect(connection, 0x1234, id, conference);
      },
      "-e q931.message_type -e q931.display_information -e h225.h323_message_body -e h225.conferenceID",
      "0x07\tBob\t2\t" + H323GUIDToString(conference));
  add("Connect with an H.245 address",
      [&](H323SignalPDU& p) {
        p.BuildConnectWithH245(connection, 0x1234, id, conference, Tools::SInAddr(127, 3, 4, 5), 30000);
      },
      "-e h225.h323_message_body -e h225.h245Ip -e h225.h245IpPort", "2\t127.3.4.5\t30000");
  add("Connect from 127.0.0.1 without H.245 address",
      [&](H323SignalPDU& p) {
        p.BuildConnectWithH245(connection, 0x1234, id, conference, Tools::SInAddr(127, 0, 0, 1), 30000);
      },
      "-e h225.h323_message_body -e h225.h245Ip", "2\t");
  H323Connection local(endpoint, 0x1234, "loopback", nullptr);
  auto* signalling = new H323TransportTCP(nullptr);
  // The far end is set before the channel is attached and the message built, as it is what tells
  // this case from the previous one.
  ASSERT_TRUE(signalling->SetRemoteAddress("ip:127.0.0.35:1720"));
  local.AttachSignalChannel(signalling);
  add("Connect from 127.0.0.1 to a peer on the loopback network with H.245 address",
      [&](H323SignalPDU& p) {
        p.BuildConnectWithH245(local, 0x1234, id, conference, Tools::SInAddr(127, 0, 0, 1), 30000);
      },
      "-e h225.h323_message_body -e h225.h245Ip -e h225.h245IpPort", "2\t127.0.0.1\t30000");
  // The address is the one that was sent with port 30000 above; port 0 alone is enough to drop it.
  add("Connect with port 0 without H.245 address",
      [&](H323SignalPDU& p) {
        p.BuildConnectWithH245(connection, 0x1234, id, conference, Tools::SInAddr(127, 3, 4, 5), 0);
      },
      "-e h225.h323_message_body -e h225.h245Ip", "2\t");
  // BuildProgress is given no call identifier; the expected one is the connection's own. The cause
  // 17 goes into the Q.931 part, not into the H.225 body.
  add("Progress with cause", [&](H323SignalPDU& p) { p.BuildProgress(connection, Inband(), 17); },
      "-e q931.message_type -e q931.cause_value -e h225.h323_message_body -e h225.guid", "0x03\t17\t7\t" + guid);
  add("Notify", [&](H323SignalPDU& p) { p.BuildNotify(connection, 120, id); },
      "-e q931.message_type -e h225.h323_message_body -e h225.guid", "0x6e\t12\t" + guid);
  // The digits travel as the called party number, and the second argument becomes the call
  // reference flag: true gives 1.
  add("Information", [&](H323SignalPDU& p) { p.BuildInformation(0x1234, true, "12#", id); },
      "-e q931.message_type -e q931.call_ref_flag -e q931.called_party_number.digits -e h225.h323_message_body",
      "0x7b\t1\t12#\t4");
  add("Facility", [&](H323SignalPDU& p) { p.BuildFacility(connection, false); },
      "-e q931.message_type -e h225.h323_message_body -e h225.protocolIdentifier -e h225.guid",
      "0x62\t6\t0.0.8.2250.0.5\t" + guid);
  // The flag turns the body from facility (6) into empty (8), which has no protocol identifier,
  // hence the open place after the tab.
  add("Facility empty", [&](H323SignalPDU& p) { p.BuildFacility(connection, true); },
      "-e q931.message_type -e h225.h323_message_body -e h225.protocolIdentifier", "0x62\t8\t");
  // The octets are handed over ready-made; compared are only the message type and the empty body
  // that goes with the flag true.
  add("Facility with its element",
      [&](H323SignalPDU& p) { p.BuildFacilityWithIE(connection, true, Bytes({0x91, 0xa1, 0x03, 0x02, 0x01, 0x01})); },
      "-e q931.message_type -e h225.h323_message_body", "0x62\t8");
  // A choice made this way has no alternative until SetTag picks one. The noPermission case uses
  // it with a tag, and the case after it passes one without.
  H225_ReleaseCompleteReason noPermission(0, AsnUniversal);
  noPermission.SetTag(H225_ReleaseCompleteReason::e_noPermission, AsnDefaultTagClass);
  add("ReleaseComplete noPermission",
      [&](H323SignalPDU& p) { p.BuildReleaseComplete(connection, noPermission, 16); },
      "-e q931.message_type -e q931.cause_value -e h225.h323_message_body -e h225.reason", "0x5a\t16\t5\t5");
  // An unset reason and cause 0 both mean "leave it out": the two places stay empty while the body
  // is still releaseComplete (5).
  add("ReleaseComplete without reason or cause",
      [&](H323SignalPDU& p) { p.BuildReleaseComplete(connection, H225_ReleaseCompleteReason(0, AsnUniversal), 0); },
      "-e q931.message_type -e q931.cause_value -e h225.h323_message_body -e h225.reason", "0x5a\t\t5\t");
  // This message goes out without user information, so there is no body to name.
  // ReadingAcceptsQ931OnlyMessagesOfTheirKindOnly reads the same kind back.
  add("SetupAck", [&](H323SignalPDU& p) { p.BuildSetupAcknowledge(0x1234); },
      "-e q931.message_type -e h225.h323_message_body", "0x0d\t");
  // The caller gives only the call reference and its flag. Call state 0 and cause 30, the Q.931
  // answer to a status enquiry, come from the builder.
  add("Status", [&](H323SignalPDU& p) { p.BuildStatus(0x1234, true); },
      "-e q931.message_type -e q931.call_state -e q931.cause_value", "0x7d\t0x00\t30");
  Check(frames, "tcp", "signalling.pcap");
}

TEST_F(PduTest, ControlMessagesReadByTheAnalyserAndBack) {
  ASSERT_EQ(TestSupport::RunCommand("command -v tshark").code, 0) << "tshark is missing";
  std::vector<Frame> frames;
  // An ASSERT in here leaves only this function, not the test: the message that failed is missing
  // from frames and the others are still checked.
  auto add = [&](const std::string& what, const std::function<void(H323ControlPDU&)>& build,
                 const std::string& fields, const std::string& expected) {
    H323ControlPDU pdu;
    build(pdu);
    SPerStream out;
    pdu.Encode(out);
    // PER writes bits, not octets, so the encoding has to be completed before the stream is read
    // as whole octets.
    ASSERT_TRUE(out.CompleteEncoding()) << what;
    const Octets octets(out.begin(), out.end());
    H323ControlPDU back;
    SPerStream in(octets);
    ASSERT_TRUE(back.Decode(in)) << what;
    // The result of completing this second stream is not looked at, because the comparison with
    // the first octets would show a failure too.
    SPerStream again;
    back.Encode(again);
    again.CompleteEncoding();
    EXPECT_EQ(Hex(Octets(again.begin(), again.end())), Hex(octets)) << what;
    frames.push_back({what, octets, fields, expected});
  };
  // The kind of message (request, response, command or indication) with its alternative, then the fields.
  const std::string request = "-e h245.request", response = "-e h245.response", command = "-e h245.command",
                    indication = "-e h245.indication";
  add("MasterSlaveDetermination", [](H323ControlPDU& p) { p.BuildMasterSlaveDetermination(50, 12345); },
      request + " -e h245.terminalType -e h245.statusDeterminationNumber", "1\t50\t12345");
  // The flag names the role told to the other side: true gives decision 1, slave.
  add("MasterSlaveDeterminationAck slave", [](H323ControlPDU& p) { p.BuildMasterSlaveDeterminationAck(true); },
      response + " -e h245.decision", "1\t1");
  add(
      "MasterSlaveDeterminationReject",
      [](H323ControlPDU& p) {
        p.BuildMasterSlaveDeterminationReject(H245_MasterSlaveDeterminationReject_cause::e_identicalNumbers);
      },
      response, "2");
  // An empty set still carries its sequence number and the protocol identifier; only the
  // capabilities are absent, which the blank last field shows.
  add("empty TerminalCapabilitySet", [](H323ControlPDU& p) { p.BuildEmptyTerminalCapabilitySet(3); },
      request + " -e h245.sequenceNumber -e h245.protocolIdentifier -e h245.multiplexCapability", "2\t3\t0.0.8.245.0.12\t");
  // Our table: G.711 A-law and mu-law of 20 ms, G.729, G.729 Annex A, G.723.1, DTMF as user input.
  endpoint.capabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw,
                                                                     H323_G711Capability::At64k, 20, 20));
  endpoint.capabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw,
                                                                     H323_G711Capability::At64k, 20, 20));
  endpoint.capabilities.SetCapability(0, 0, new H323_G729Capability());
  endpoint.capabilities.SetCapability(0, 0, new H323_G729ACapability());
  endpoint.capabilities.SetCapability(0, 0, new H323_G7231Capability());
  // User input goes into group 1 while the codecs share group 0: codecs of a group are
  // alternatives to one another, and digits must be possible beside whichever is in use.
  endpoint.capabilities.SetCapability(0, 1, new H323_UserInputCapability(4));
  // Made once the table is filled, whereas the fixture's connection was constructed while the
  // endpoint had no capabilities yet.
  const H323Connection withTable(endpoint, 7, "ip:localhost/7");
  // Expected are six table entries numbered from 1 in the order they were added: 20 ms for both
  // G.711 laws, 2 for both G.729 kinds and 1 for G.723.1. The "1,1,1" is one field found three
  // times in the message.
  add("TerminalCapabilitySet",
      [&](H323ControlPDU& p) {
        // The returned reference points into the message itself, so the table is rebuilt from what
        // is about to be encoded.
        auto& tcs = p.BuildTerminalCapabilitySet(withTable, 5);
        // And back into a table of our own: the same six capabilities.
        const H323Capabilities remote(withTable.GetLocalCapabilities(), tcs, nullptr);
        EXPECT_EQ(remote.GetSize(), 6u);
      },
      request + " -e h245.sequenceNumber -e h245.protocolIdentifier -e h245.maximumAudioDelayJitter "
                "-e h245.mediaDistributionCapability -e h245.capabilityTableEntryNumber -e h245.g711Alaw64k "
                "-e h245.g711Ulaw64k -e h245.g729 -e h245.g729AnnexA -e h245.maxAl_sduAudioFrames "
                "-e h245.dtmf_element -e h245.capabilityDescriptorNumber",
      "2\t5\t0.0.8.245.0.12\t50\t1,1,1\t1,2,3,4,5,6\t20\t20\t2\t2\t1\t1\t1");
  add("TerminalCapabilitySetAck", [](H323ControlPDU& p) { p.BuildTerminalCapabilitySetAck(3); },
      response + " -e h245.sequenceNumber", "3\t3");
  add(
      "TerminalCapabilitySetReject",
      [](H323ControlPDU& p) {
        p.BuildTerminalCapabilitySetReject(3, H245_TerminalCapabilitySetReject_cause::e_unspecified);
      },
      response + " -e h245.sequenceNumber", "4\t3");
  // The callers fill what follows the channel number and the sequence number.
  add("OpenLogicalChannel",
      [](H323ControlPDU& p) {
        auto& olc = p.BuildOpenLogicalChannel(1);
        // Data type and multiplex parameters are mandatory choices and cannot be encoded without
        // an alternative. The ones picked have no parameters, so nothing further needs filling.
        olc.forwardLogicalChannelParameters.dataType.SetTag(H245_DataType::e_nullData, AsnDefaultTagClass);
        olc.forwardLogicalChannelParameters.multiplexParameters.SetTag(
            H245_OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters::e_none, AsnDefaultTagClass);
      },
      request + " -e h245.forwardLogicalChannelNumber", "3\t1");
  add("RequestMode",
      [](H323ControlPDU& p) {
        auto& mode = p.BuildRequestMode(4);
        // A list has to be sized before its elements can be reached, and an element comes back as
        // the general type, hence the casts.
        mode.requestedModes.SetSize(1);
        auto& description = static_cast<H245_ModeDescription&>(mode.requestedModes[0]);
        description.SetSize(1);
        auto& element = static_cast<H245_ModeElement&>(description[0]);
        element.type.SetTag(H245_ModeElementType::e_audioMode, AsnDefaultTagClass);
        // The inner choice exists only once the tag above has selected audioMode; it then takes
        // its own tag. G.711 mu-law at 64k is alternative 3, the last expected value.
        static_cast<SAsnChoice&>(element.type.GetObject()).SetTag(H245_AudioMode::e_g711Ulaw64k, AsnDefaultTagClass);
      },
      request + " -e h245.sequenceNumber -e h245.audioMode", "8\t4\t3");
  add("OpenLogicalChannelAck", [](H323ControlPDU& p) { p.BuildOpenLogicalChannelAck(101); },
      response + " -e h245.forwardLogicalChannelNumber", "5\t101");
  add(
      "OpenLogicalChannelReject",
      [](H323ControlPDU& p) {
        p.BuildOpenLogicalChannelReject(101, H245_OpenLogicalChannelReject_cause::e_unspecified);
      },
      response + " -e h245.forwardLogicalChannelNumber", "6\t101");
  add("OpenLogicalChannelConfirm", [](H323ControlPDU& p) { p.BuildOpenLogicalChannelConfirm(101); },
      indication + " -e h245.forwardLogicalChannelNumber", "4\t101");
  // Source 1 is the alternative lcse: the builder names the signalling entity, not the user, as
  // the one that closes the channel.
  add("CloseLogicalChannel", [](H323ControlPDU& p) { p.BuildCloseLogicalChannel(101); },
      request + " -e h245.forwardLogicalChannelNumber -e h245.source", "4\t101\t1");
  add("CloseLogicalChannelAck", [](H323ControlPDU& p) { p.BuildCloseLogicalChannelAck(101); },
      response + " -e h245.forwardLogicalChannelNumber", "7\t101");
  // The reason is compared as well: normal is alternative 1, after unknown.
  add(
      "RequestChannelClose",
      [](H323ControlPDU& p) { p.BuildRequestChannelClose(101, H245_RequestChannelClose_reason::e_normal); },
      request + " -e h245.forwardLogicalChannelNumber -e h245.reason", "5\t101\t1");
  add("RequestChannelCloseAck", [](H323ControlPDU& p) { p.BuildRequestChannelCloseAck(101); },
      response + " -e h245.forwardLogicalChannelNumber", "8\t101");
  add("RequestChannelCloseReject", [](H323ControlPDU& p) { p.BuildRequestChannelCloseReject(101); },
      response + " -e h245.forwardLogicalChannelNumber", "9\t101");
  add("RequestChannelCloseRelease", [](H323ControlPDU& p) { p.BuildRequestChannelCloseRelease(101); },
      indication + " -e h245.forwardLogicalChannelNumber", "5\t101");
  // The analyser uses the name h245.response for the kind of message and again for the choice
  // inside it. So 14 is the acknowledgement and the 1 after the comma is the second argument.
  add("RequestModeAck", [](H323ControlPDU& p) { p.BuildRequestModeAck(4, 1); },
      response + " -e h245.sequenceNumber", "14,1\t4");
  add(
      "RequestModeReject",
      [](H323ControlPDU& p) { p.BuildRequestModeReject(4, H245_RequestModeReject_cause::e_modeUnavailable); },
      response + " -e h245.sequenceNumber", "15\t4");
  add("RoundTripDelayResponse", [](H323ControlPDU& p) { p.BuildRoundTripDelayResponse(9); },
      response + " -e h245.sequenceNumber", "16\t9");
  add("UserInputIndication text", [](H323ControlPDU& p) { p.BuildUserInputIndication("12#"); },
      indication + " -e h245.alphanumeric", "13\t12#");
  add("UserInputIndication tone", [](H323ControlPDU& p) { p.BuildUserInputIndicationTone('5', 120, 101, 8000); },
      indication + " -e h245.signalType -e h245.duration -e h245.logicalChannelNumber -e h245.timestamp", "13\t5\t120\t101\t8000");
  // Zero means "not given" for duration, channel and timestamp: neither the duration nor the RTP
  // part is sent, and both places stay empty.
  add("UserInputIndication bare tone", [](H323ControlPDU& p) { p.BuildUserInputIndicationTone('#', 0, 0, 0); },
      indication + " -e h245.signalType -e h245.duration -e h245.rtp_element", "13\t#\t\t");
  add("FunctionNotUnderstood of a request",
      [](H323ControlPDU& p) {
        // This PDU is gone when the builder function returns, but the answer is encoded only
        // afterwards. The answer must therefore hold the refused request itself, which the
        // terminal type 60 in the result confirms. The name hides the field list called request
        // outside.
        H323ControlPDU request;
        request.BuildMasterSlaveDetermination(60, 7);
        p.BuildFunctionNotUnderstood(request);
      },
      indication + " -e h245.request -e h245.terminalType", "1\t1\t60");
  add("EndSessionCommand disconnect", [](H323ControlPDU& p) { p.BuildEndSessionCommand(1); }, command, "5");
  Check(frames, "h245dg", "control.pcap");

  // Done apart from the frames because it looks at the object and not at octets: the H.245 answer
  // has alternatives for a request, a response and a command, but none for an indication.
  H323ControlPDU received;
  received.BuildIndication(H245_IndicationMessage::e_userInput);
  H323ControlPDU fnu;
  auto& answer = fnu.BuildFunctionNotUnderstood(received);
  EXPECT_EQ(answer.GetObjectPtr(), nullptr);  // an indication is answered without alternative
}

TEST_F(PduTest, RasMessagesReadByTheAnalyserAndBack) {
  ASSERT_EQ(TestSupport::RunCommand("command -v tshark").code, 0) << "tshark is missing";
  std::vector<Frame> frames;
  // Message number, sequence number and protocol identifier are asked of each RAS message; the two
  // defaulted arguments add a field for messages that carry a reason or a bandwidth.
  auto add = [&](const std::string& what, const std::function<void(H323RasPDU&)>& build, const std::string& expected,
                 const std::string& more = "", const std::string& moreExpected = "") {
    H323RasPDU pdu;
    build(pdu);
    std::vector<unsigned char> octets;
    // RAS reading and writing return a status and not a bool, so the result is compared with the
    // value that stands for success.
    ASSERT_EQ(pdu.PrepareWriteData(octets), H323RasPDU::WriteOk) << what;
    H323RasPDU back;
    ASSERT_EQ(back.ProcessReadData(octets.data(), octets.size()), H323RasPDU::ReadOk) << what;
    std::vector<unsigned char> again;
    back.PrepareWriteData(again);
    EXPECT_EQ(Hex(again), Hex(octets)) << what;
    // Both additions are appended as they are: "more" has to begin with a space and "moreExpected"
    // with a tab. A BCF thus expects "13\t13\t" plus "\t320", with the missing protocol identifier
    // between the two tabs.
    frames.push_back({what, octets, "-e h225.RasMessage -e h225.requestSeqNum -e h225.protocolIdentifier" + more,
                      expected + moreExpected});
  };
  // The messages that carry a protocol identifier share this one; for the rest the expected text
  // just ends in the tab.
  const std::string v5 = "0.0.8.2250.0.5";
  // The caller fills what the messages need beyond sequence number and protocol.
  add("GRQ", [](H323RasPDU& p) {
    auto& m = p.BuildGatekeeperRequest(1);
    H323SetTransportAddress(m.rasAddress, Tools::SInAddr(127, 1, 1, 1), 1719);
  }, "0\t1\t" + v5);
  add("GCF", [](H323RasPDU& p) {
    auto& m = p.BuildGatekeeperConfirm(2);
    H323SetTransportAddress(m.rasAddress, Tools::SInAddr(127, 1, 1, 1), 1719);
  }, "1\t2\t" + v5);
  add("RRQ", [](H323RasPDU& p) {
    auto& m = p.BuildRegistrationRequest(3);
    // The lists start empty, so each is sized to one before its element is filled with an address.
    m.callSignalAddress.SetSize(1);
    H323SetTransportAddress(static_cast<H225_TransportAddress&>(m.callSignalAddress[0]), Tools::SInAddr(127, 1, 1, 2), 1720);
    m.rasAddress.SetSize(1);
    H323SetTransportAddress(static_cast<H225_TransportAddress&>(m.rasAddress[0]), Tools::SInAddr(127, 1, 1, 2), 1719);
    H323EndPoint().SetEndpointTypeInfo(m.terminalType, "");
    // The vendor needs the endpoint made with the H.221 code; the terminal type is filled from a
    // default one. Both endpoints are temporary and end with their statement, long before the
    // message is encoded.
    H323EndPoint(H323Test::ServerH221Code()).SetVendorIdentifierInfo(m.endpointVendor);
  }, "3\t3\t" + v5);
  add("RCF", [](H323RasPDU& p) {
    auto& m = p.BuildRegistrationConfirm(4);
    m.callSignalAddress.SetSize(1);
    H323SetTransportAddress(static_cast<H225_TransportAddress&>(m.callSignalAddress[0]), Tools::SInAddr(127, 1, 1, 2), 1720);
    m.endpointIdentifier.SetValue(std::string("ep1"));
  }, "4\t4\t" + v5);
  // The second argument is the position of the reason in its choice, so the analyser has to show
  // the same number: 4 for duplicateAlias.
  add("RRJ duplicateAlias", [](H323RasPDU& p) { p.BuildRegistrationReject(5, 4); }, "5\t5\t" + v5,
      " -e h225.rejectReason", "\t4");
  add("URQ", [](H323RasPDU& p) { p.BuildUnregistrationRequest(6); }, "6\t6\t");
  add("UCF", [](H323RasPDU& p) { p.BuildUnregistrationConfirm(7); }, "7\t7\t");
  add("URJ notCurrentlyRegistered", [](H323RasPDU& p) { p.BuildUnregistrationReject(8, 0); }, "8\t8\t",
      " -e h225.rejectReason", "\t0");
  add("ARQ", [](H323RasPDU& p) {
    auto& m = p.BuildAdmissionRequest(9);
    m.endpointIdentifier.SetValue(std::string("ep1"));
    m.srcInfo.SetSize(1);
    H323SetAliasAddress("4711", static_cast<H225_AliasAddress&>(m.srcInfo[0]));
    // H.225 counts bandwidth in units of 100 bit/s, so 1280 asks for 128 kbit/s.
    m.bandWidth.SetValue(1280);
    // Conference and call get a new identifier on each run. They are not among the compared
    // fields; the round trip covers them.
    m.conferenceID.SetValue(H323GenerateGUID());
    m.callType.SetTag(H225_CallType::e_pointToPoint, AsnDefaultTagClass);
    m.callIdentifier.guid.SetValue(H323GenerateGUID());
  }, "9\t9\t");
  // Here the bandwidth is an argument of the builder, and the caller adds only the mandatory
  // signalling address.
  add("ACF", [](H323RasPDU& p) {
    auto& m = p.BuildAdmissionConfirm(10, 640);
    H323SetTransportAddress(m.destCallSignalAddress, Tools::SInAddr(127, 1, 1, 3), 1720);
  }, "10\t10\t", " -e h225.bandWidth", "\t640");
  add("ARJ requestDenied", [](H323RasPDU& p) { p.BuildAdmissionReject(11, 5); }, "11\t11\t",
      " -e h225.rejectReason", "\t5");
  add("BCF", [](H323RasPDU& p) { p.BuildBandwidthConfirm(13, 320); }, "13\t13\t", " -e h225.bandWidth", "\t320");
  add("BRJ", [](H323RasPDU& p) { p.BuildBandwidthReject(14, 1); }, "14\t14\t", " -e h225.rejectReason", "\t1");
  // Conference, reason and call identifier are filled here, as the builder is given the sequence
  // number only.
  add("DRQ", [](H323RasPDU& p) {
    auto& m = p.BuildDisengageRequest(15);
    m.endpointIdentifier.SetValue(std::string("ep1"));
    m.conferenceID.SetValue(H323GenerateGUID());
    m.disengageReason.SetTag(H225_DisengageReason::e_forcedDrop, AsnDefaultTagClass);
    m.callIdentifier.guid.SetValue(H323GenerateGUID());
  }, "15\t15\t");
  add("DCF", [](H323RasPDU& p) { p.BuildDisengageConfirm(16); }, "16\t16\t");
  add("DRJ notRegistered", [](H323RasPDU& p) { p.BuildDisengageReject(17, 0); }, "17\t17\t",
      " -e h225.rejectReason", "\t0");
  add("LRJ", [](H323RasPDU& p) { p.BuildLocationReject(20, 1); }, "20\t20\t", " -e h225.rejectReason", "\t1");
  add("IRR", [](H323RasPDU& p) {
    auto& m = p.BuildInfoRequestResponse(22);
    H323EndPoint().SetEndpointTypeInfo(m.endpointType, "");
    m.endpointIdentifier.SetValue(std::string("ep1"));
    H323SetTransportAddress(m.rasAddress, Tools::SInAddr(127, 1, 1, 2), 1719);
    m.callSignalAddress.SetSize(1);
    H323SetTransportAddress(static_cast<H225_TransportAddress&>(m.callSignalAddress[0]), Tools::SInAddr(127, 1, 1, 2), 1720);
  }, "22\t22\t");
  add("XRS", [](H323RasPDU& p) { p.BuildUnknownMessageResponse(24); }, "24\t24\t");
  Check(frames, "h225.ras", "ras.pcap");
}

TEST_F(PduTest, ReadingAcceptsQ931OnlyMessagesOfTheirKindOnly) {
  struct Read {
    const char* what;
    const char* octets;
    bool accepted;
    const char* trace;
  };
  // The octets are the protocol discriminator 08, the length of the call reference, the reference
  // and the message type. In 7e 00 05 05 ff ff ff ff the element's length 5 counts the inner
  // discriminator 05 and four octets that are no valid H.225. The last row ends in the middle of
  // the two length octets.
  const Read cases[] = {
      {"Status Enquiry without user information", "08 02 00 05 75", true, "() Received PDU:"},
      {"Setup Acknowledge", "08 02 80 05 0d", true, "() Received PDU:"},
      {"Connect without user information", "08 02 80 05 07", false, "() No Q931 User-User IE"},
      {"User-User element of garbage", "08 02 80 05 07 7e 00 05 05 ff ff ff ff", false,
       "() Read error: PER decode failure if Q.931 User-User IE"},
      {"call reference of length 3", "08 03 00 00 05 07", false, "() Parse error of Q931 PDU"},
      {"cut User-User length", "08 02 80 05 07 7e 00", false, "Hexdump of invalid message: "},
  };
  for (const auto& c : cases) {
    trace.Clear();
    H323SignalPDU pdu;
    EXPECT_EQ(pdu.ProcessReadData(Bytes(FromHex(c.octets))), c.accepted) << c.what;
    EXPECT_TRUE(trace.Contains(c.trace)) << c.what << "\n" << trace.Text();
    // After a refusal no body may remain, or a caller could take a half-decoded one for a received
    // message.
    if (!c.accepted) {
      EXPECT_FALSE(pdu.HasBody()) << c.what;
    }
  }
}

TEST_F(PduTest, AUserUserElementAlreadyPresentIsSentUnchanged) {
  H323SignalPDU pdu;
  // This gives the PDU a body of its own that writing would normally encode into the User-User
  // element; the element set below has to win over it.
  pdu.BuildFacility(connection, false);
  const Octets foreign = {0x20, 0x80, 0x06, 0x00, 0x08, 0x91, 0x4a, 0x00, 0x05};
  pdu.GetQ931().SetIE(Q931::UserUserIE, foreign.data(), foreign.size());
  Tools::SByteArray bytes;
  ASSERT_TRUE(pdu.PrepareWriteData(bytes));
  // The plain Q.931 decoder is used because it hands the element out as raw octets, without
  // reading H.225 from it.
  Q931 sent;
  ASSERT_TRUE(sent.Decode(bytes));
  EXPECT_EQ(ToOctets(sent.GetIE(Q931::UserUserIE)), foreign);

  // The printed form names both layers, the Q.931 part and the H.225 part.
  std::ostringstream text;
  text << std::setprecision(0) << pdu;
  EXPECT_NE(text.str().find("q931pdu = {"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("h225pdu = "), std::string::npos) << text.str();
}

TEST_F(PduTest, RasReadErrorsAndUndecodableDatagrams) {
  // Runs at the lowest and at a detailed trace level, since the classification must not depend on
  // how much is traced.
  for (int level : {Tools::TraceError, Tools::TraceDebug3}) {
    Tools::TraceSetModuleLevel(level, H323TraceRas());
    EXPECT_EQ(H323RasPDU::ClassifyReadError("Connection reset"), H323RasPDU::ReadInterrupted);
    EXPECT_EQ(H323RasPDU::ClassifyReadError("Interrupted function call"), H323RasPDU::ReadInterrupted);
    // An error without text counts as an interruption, as a reset does, and not as a failure of
    // the socket.
    EXPECT_EQ(H323RasPDU::ClassifyReadError(""), H323RasPDU::ReadInterrupted);
    EXPECT_EQ(H323RasPDU::ClassifyReadError("Network is unreachable"), H323RasPDU::ReadFailed);
  }
  EXPECT_TRUE(trace.Contains("() Read error: Network is unreachable"));
  // Checked after both rounds: an interruption leaves its text out of the trace even at the
  // detailed level, whereas the real failure is reported.
  EXPECT_FALSE(trace.Contains("Connection reset"));
  // Undecodable octets have a result of their own, so a caller can tell a bad datagram from a
  // failed socket.
  const Octets garbage = {0xff, 0xff, 0xff};
  H323RasPDU pdu;
  EXPECT_EQ(pdu.ProcessReadData(garbage.data(), garbage.size()), H323RasPDU::ReadUndecodable);
  EXPECT_TRUE(trace.Contains("() Read error: PER decode failure"));
}

TEST(H225Helpers, AliasesTransportAddressesAndIdentifiers) {
  struct Alias {
    const char* text;
    unsigned type;
  };
  // The text decides the type: digits with # and * become dialed digits (0), and a single other
  // character, as in "12a", makes it an H.323 identifier (1).
  for (const Alias& a : {Alias{"0815#*", 0}, Alias{"Alice", 1}, Alias{"12a", 1}}) {
    H225_AliasAddress alias(0, AsnUniversal);
    H323SetAliasAddress(a.text, alias);
    EXPECT_EQ(alias.GetTag(), a.type) << a.text;
    EXPECT_EQ(H323GetAliasAddressString(alias), a.text);
    EXPECT_EQ(H323GetAliasAddressStringOfType(alias, a.type), a.text);
    // Flipping the lowest bit turns 0 into 1 and 1 into 0, so the other type is asked for; the
    // answer is empty text, not the alias.
    EXPECT_EQ(H323GetAliasAddressStringOfType(alias, a.type ^ 1), "");
  }
  H225_AliasAddress party(0, AsnUniversal);
  party.SetTag(H225_AliasAddress::e_partyNumber, AsnDefaultTagClass);
  // A party number is a choice inside the alias choice. This reference stays usable for both
  // halves of the check, because only the tag of the inner choice changes.
  auto& number = static_cast<H225_PartyNumber&>(party.GetObject());
  number.SetTag(H225_PartyNumber::e_e164Number, AsnDefaultTagClass);
  static_cast<H225_PublicPartyNumber&>(number.GetObject()).publicNumberDigits.SetString("4930");
  EXPECT_EQ(H323GetAliasAddressString(party), "PublicParty:4930");
  // The new tag replaces the object that held "4930", so the digits have to be set on the object
  // fetched afterwards.
  number.SetTag(H225_PartyNumber::e_privateNumber, AsnDefaultTagClass);
  static_cast<H225_PrivatePartyNumber&>(number.GetObject()).privateNumberDigits.SetString("22");
  EXPECT_EQ(H323GetAliasAddressString(party), "PrivateParty:22");

  // The name stands between the two numbers, so the result shows that other types are skipped and
  // the order is kept.
  H225_ArrayOf_AliasAddress aliases(16, AsnUniversal);
  aliases.SetSize(3);
  H323SetAliasAddress("1", static_cast<H225_AliasAddress&>(aliases[0]));
  H323SetAliasAddress("Bob", static_cast<H225_AliasAddress&>(aliases[1]));
  H323SetAliasAddress("2", static_cast<H225_AliasAddress&>(aliases[2]));
  std::vector<std::string> digits;
  H323GetAliasStringsOfType(aliases, H225_AliasAddress::e_dialedDigits, digits);
  EXPECT_EQ(digits, (std::vector<std::string>{"1", "2"}));

  H225_ArrayOf_TransportAddress addresses(16, AsnUniversal);
  addresses.SetSize(2);
  // The IPX entry comes first, so taking the first address without looking at its type would fail.
  static_cast<H225_TransportAddress&>(addresses[0]).SetTag(H225_TransportAddress::e_ipxAddress, AsnDefaultTagClass);
  H323SetTransportAddress(static_cast<H225_TransportAddress&>(addresses[1]), Tools::SInAddr(127, 5, 6, 7), 1720);
  EXPECT_EQ(H323TransportAddressText(H323FindTransportAddressOfType(addresses, H225_TransportAddress::e_ipAddress)),
            "ip:127.5.6.7:1720");
  // When no entry has the type, the result is an address without an object, which the caller has
  // to test for before using it.
  EXPECT_EQ(H323FindTransportAddressOfType(addresses, 7).GetObjectPtr(), nullptr);
  H225_AliasAddress transport(0, AsnUniversal);
  transport.SetTag(H225_AliasAddress::e_transportID, AsnDefaultTagClass);
  H323SetTransportAddress(static_cast<H225_TransportAddress&>(transport.GetObject()), Tools::SInAddr(127, 5, 6, 7), 1720);
  EXPECT_EQ(H323GetAliasAddressString(transport), "ip:127.5.6.7:1720");

  // Identifiers of one second differ in their clock sequence; the text is 8-4-4-4-12 in lower case.
  const auto a = H323GenerateGUID();
  const auto b = H323GenerateGUID();
  ASSERT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[7] & 0xF0, 0x10);
  // The first eight octets hold the time. If both calls fell on the same time, the identifiers can
  // differ only in what follows, and octet 9 has to do it.
  if (std::equal(a.begin(), a.begin() + 8, b.begin())) {
    EXPECT_NE(a[9], b[9]);
  }
  // A busy server makes hundreds a second: none may repeat.
  std::set<std::vector<unsigned char>> made;
  // A set drops duplicates, so any repeated identifier would leave fewer than 20000.
  for (int i = 0; i < 20000; ++i) made.insert(H323GenerateGUID());
  EXPECT_EQ(made.size(), 20000u);
  // Sixteen different octets in rising order: a swapped pair or a misplaced dash would show in the
  // text, and the first three groups are printed in the order they are stored.
  const std::string text = H323GUIDToString({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                             0xcc, 0xdd, 0xee, 0xff});
  EXPECT_EQ(text, "00112233-4455-6677-8899-aabbccddeeff");
  std::ostringstream out;
  // Printing two-digit hex needs a fill of zero; an unusual fill set beforehand shows that the
  // function puts the caller's back.
  out << std::setfill('*');
  H323PrintGUID(out, a);
  EXPECT_EQ(out.fill(), '*');
}

}  // namespace
