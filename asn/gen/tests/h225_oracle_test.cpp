// H.225.0 messages built with the generated classes as the stack fills them, against the network
// analyser's dissectors: call signalling (with fast start, tunnelled H.245 and H.450 APDUs inside)
// and RAS. No malformed field, the values we set, and our decoder reads each back to its octets.
#include "CommandRun.h"
#include "H225Pdus.h"
#include "PcapOracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace H225Test;

// One frame and what the analyser must say about it. The expected text has one column for each -e
// option, in the same order and separated by tabs; a field that occurs several times in the frame
// has its values joined by commas.
struct Case {
  std::string what;
  // Takes the common base so that one table type serves both message families. The function casts
  // to its own type, so it may only be given a value from the matching factory.
  std::function<void(SAsnObject&)> build;
  std::string fields;  // -e options besides _ws.malformed
  std::string expected;
};

using Factory = std::function<std::unique_ptr<SAsnObject>()>;

// The root types differ, so each family has its factory. Callers use it twice for a message: once
// for the value to fill and once for an empty one to decode into.
std::unique_ptr<SAsnObject> NewUserInformation() { return std::make_unique<H225_H323_UserInformation>(16, 0); }
std::unique_ptr<SAsnObject> NewRas() { return std::make_unique<H225_RasMessage>(0, 0); }

template <class T>
std::function<void(SAsnObject&)> As(std::function<void(T&)> f) {
  // The cast is unchecked: T has to be the type the factory in use creates. The callback is
  // captured by value because the returned function outlives this call.
  return [f](SAsnObject& v) { f(static_cast<T&>(v)); };
}
using Info = H225_H323_UserInformation;
using MessageBody = H225_H323_UU_PDU_h323_message_body;

std::vector<Case> CallSignalling() {
  std::vector<Case> cases = {
      {"Setup", As<Info>(BuildSetup),
       "-e h225.protocolIdentifier -e h225.dialledDigits -e h225.h323_ID -e h225.h245Tunnelling "
       "-e h245.forwardLogicalChannelNumber -e h225.presentationIndicator -e h225.screeningIndicator",
       "0.0.8.2250.0.5\t4711,0,0815\tAlice\t1\t1,2,3\t0\t3"},
      {"CallProceeding",
       As<Info>([](Info& i) { BuildProgressLike<H225_CallProceeding_UUIE>(i, MessageBody::e_callProceeding); }),
       "-e h225.h323_message_body", "1"},
      {"Alerting", As<Info>([](Info& i) { BuildProgressLike<H225_Alerting_UUIE>(i, MessageBody::e_alerting); }),
       "-e h225.h323_message_body", "3"},
      {"Connect", As<Info>(BuildConnect), "-e h225.h323_message_body -e h245.forwardLogicalChannelNumber", "2\t1,2,3"},
      {"Progress", As<Info>([](Info& i) { BuildProgressLike<H225_Progress_UUIE>(i, MessageBody::e_progress); }),
       "-e h225.h323_message_body", "7"},
      {"Information",
       As<Info>([](Info& i) {
         auto& m = Body<H225_Information_UUIE>(i, MessageBody::e_information);
         // Only the identifiers are filled here. The expected 4 is the index of the body
         // alternative, which the analyser prints as a number.
         SetProtocol(m.protocolIdentifier);
         SetGuid(m.callIdentifier.guid, 0x20);
       }),
       "-e h225.h323_message_body", "4"},
      {"Notify with generic data",
       As<Info>([](Info& i) {
         auto& m = Body<H225_Notify_UUIE>(i, MessageBody::e_notify);
         SetProtocol(m.protocolIdentifier);
         SetGuid(m.callIdentifier.guid, 0x20);
         // The order counts: the optional field is included, then the list gets its size, and only
         // then does element 0 exist to be cast and filled.
         i.h323_uu_pdu.IncludeOptionalField(H225_H323_UU_PDU::e_genericData);
         i.h323_uu_pdu.genericData.SetSize(1);
         auto& data = static_cast<H225_GenericData&>(i.h323_uu_pdu.genericData[0]);
         Select<SAsnInteger>(data.id, H225_GenericIdentifier::e_standard).SetValue(17);
       }),
       "-e h225.h323_message_body -e h225.standard", "12\t17"},
      {"Facility startH245",
       As<Info>([](Info& i) {
         auto& m = Body<H225_Facility_UUIE>(i, MessageBody::e_facility);
         SetProtocol(m.protocolIdentifier);
         m.reason.SetTag(H225_FacilityReason::e_startH245, 4);
         SetGuid(m.callIdentifier.guid, 0x20);
         // The address is optional in a facility message. Without this call the value set on the
         // next line would not be sent.
         m.IncludeOptionalField(H225_Facility_UUIE::e_h245Address);
         SetIp(m.h245Address, 20, 30000);
       }),
       "-e h225.h323_message_body -e h225.reason", "6\t5"},
      {"Facility empty body",
       As<Info>([](Info& i) { i.h323_uu_pdu.h323_message_body.SetTag(MessageBody::e_empty, 4); }),
       "-e h225.h323_message_body", "8"},
      {"Tunnelled H.245",
       As<Info>([](Info& i) {
         i.h323_uu_pdu.h323_message_body.SetTag(MessageBody::e_empty, 4);
         i.h323_uu_pdu.IncludeOptionalField(H225_H323_UU_PDU::e_h245Control);
         i.h323_uu_pdu.h245Control.SetSize(1);
         H245_MultimediaSystemControlMessage tcs(0, 0);
         H245Test::BuildTcs(tcs);
         // The inner message travels as an octet string holding its complete encoding. The two
         // expected values are H.245 fields, so the case passes only if the analyser opens that
         // string and decodes the message inside.
         static_cast<SAsnOctetString&>(i.h323_uu_pdu.h245Control[0]) = Per(tcs);
         // Set without an include, since a fresh PDU already carries this field.
         i.h323_uu_pdu.h245Tunneling.SetValue(true);
       }),
       "-e h245.sequenceNumber -e h245.maximumAudioDelayJitter", "1\t60"},
      {"H.450 transfer, hold and name",
       As<Info>([](Info& i) {
         // The numbers passed here come back as the operation codes 9, 10, 101 and 0, while the
         // invoke id is 1 in all four. The two transfer operations each carry a call identity,
         // hence 12 twice. The name is shown in hexadecimal: 41 6c 69 63 65 is "Alice".
         BuildSupplementary(i, {H4501Invoke(9, TransferInitiateArg()), H4501Invoke(10, TransferSetupArg()),
                                H4501Invoke(101, {}), H4501Invoke(0, CallingNameArg())});
       }),
       "-e h450.ros.invokeId -e h450.ros.local -e h450.2.callIdentity -e h450.8.simpleName", "1,1,1,1\t9,10,101,0\t12,12\t416c696365"},
  };
  // One case for each of the indices 0 to 24, where the index is also the value the analyser must
  // print. The damage tests pick cases by this name prefix and this expected text, so neither can
  // change alone. The callback copies the index, as the loop has ended by the time it runs.
  for (unsigned reason = 0; reason < 25; ++reason)
    cases.push_back({"ReleaseComplete reason " + std::to_string(reason),
                     As<Info>([reason](Info& i) { BuildReleaseComplete(i, reason); }), "-e h225.reason",
                     std::to_string(reason)});
  return cases;
}

// Makes the build function of a RAS message. T has to be the class that belongs to the index,
// because nothing here compares the two. Without a fill function the message goes out as Ras
// leaves it, as for UCF and DCF.
template <class T>
std::function<void(SAsnObject&)> RasMessage(unsigned index, std::function<void(T&)> fill = nullptr) {
  return [index, fill](SAsnObject& v) {
    auto& m = Ras<T>(static_cast<H225_RasMessage&>(v), index);
    // An empty std::function throws std::bad_function_call when called, so the default has to be
    // tested for.
    if (fill) fill(m);
  };
}

// The first expected column is the index of the alternative on the wire, not the position in this
// list: RRQ appears twice under 3, and 14 and 17 have no case.
std::vector<Case> RasMessages() {
  auto protocol = [](auto& m) { SetProtocol(m.protocolIdentifier); };
  return {
      {"GRQ", RasMessage<H225_GatekeeperRequest>(H225_RasMessage::e_gatekeeperRequest, [](auto& m) {
         // The expected sequence number 100 is not set in this callback; it is already in the
         // message that Ras returns.
         SetProtocol(m.protocolIdentifier);
         SetIp(m.rasAddress, 10, 1719);
         SetEndpoint(m.endpointType);
       }), "-e h225.RasMessage -e h225.requestSeqNum", "0\t100"},
      {"GCF", RasMessage<H225_GatekeeperConfirm>(H225_RasMessage::e_gatekeeperConfirm, [](auto& m) {
         SetProtocol(m.protocolIdentifier);
         SetIp(m.rasAddress, 1, 1719);
       }), "-e h225.RasMessage", "1"},
      {"GRJ", RasMessage<H225_GatekeeperReject>(H225_RasMessage::e_gatekeeperReject, [](auto& m) {
         SetProtocol(m.protocolIdentifier);
         m.rejectReason.SetTag(H225_GatekeeperRejectReason::e_terminalExcluded, 4);
       }), "-e h225.RasMessage", "2"},
      {"full RRQ", [](SAsnObject& v) { BuildRrq(static_cast<H225_RasMessage&>(v), false); },
       "-e h225.RasMessage -e h225.dialledDigits -e h225.timeToLive", "3\t0,4711\t300"},
      {"lightweight RRQ", [](SAsnObject& v) { BuildRrq(static_cast<H225_RasMessage&>(v), true); },
       "-e h225.RasMessage -e h225.keepAlive -e h225.endpointIdentifier", "3\t1\tEP1"},
      {"RCF", [](SAsnObject& v) { BuildRcf(static_cast<H225_RasMessage&>(v)); },
       "-e h225.RasMessage -e h225.Manufacturer", "4\t0x09004c55"},
      {"RRJ", RasMessage<H225_RegistrationReject>(H225_RasMessage::e_registrationReject, [](auto& m) {
         SetProtocol(m.protocolIdentifier);
         m.rejectReason.SetTag(H225_RegistrationRejectReason::e_discoveryRequired, 4);
       }), "-e h225.RasMessage", "5"},
      {"URQ", RasMessage<H225_UnregistrationRequest>(H225_RasMessage::e_unregistrationRequest, [](auto& m) {
         // The list needs a size before element 0 can be reached, and the element comes back as a
         // base class, hence the cast.
         m.callSignalAddress.SetSize(1);
         SetIp(static_cast<H225_TransportAddress&>(m.callSignalAddress[0]), 10, 1720);
       }), "-e h225.RasMessage", "6"},
      {"UCF", RasMessage<H225_UnregistrationConfirm>(H225_RasMessage::e_unregistrationConfirm), "-e h225.RasMessage",
       "7"},
      {"URJ", RasMessage<H225_UnregistrationReject>(H225_RasMessage::e_unregistrationReject, [](auto& m) {
         m.rejectReason.SetTag(H225_UnregRejectReason::e_notCurrentlyRegistered, 4);
       }),
       "-e h225.RasMessage", "8"},
      {"ARQ", RasMessage<H225_AdmissionRequest>(H225_RasMessage::e_admissionRequest, [](auto& m) {
         // A choice without a selection has nothing to encode, so the mandatory ones are set even
         // where the analyser's output does not show them.
         m.callType.SetTag(H225_CallType::e_pointToPoint, 4);
         m.endpointIdentifier = std::string("EP1");
         // destinationInfo is optional in this request and has to be included; srcInfo is not, and
         // is filled directly. In the location request below destinationInfo needs no include
         // either.
         m.IncludeOptionalField(H225_AdmissionRequest::e_destinationInfo);
         AddDigits(m.destinationInfo, "0815");
         AddDigits(m.srcInfo, "4711");
         m.bandWidth.SetValue(1280);
         m.callReferenceValue.SetValue(7);
         SetGuid(m.conferenceID, 0x10);
         SetGuid(m.callIdentifier.guid, 0x20);
       }), "-e h225.RasMessage -e h225.bandWidth", "9\t1280"},
      {"ACF", RasMessage<H225_AdmissionConfirm>(H225_RasMessage::e_admissionConfirm, [](auto& m) {
         m.bandWidth.SetValue(1280);
         m.callModel.SetTag(H225_CallModel::e_gatekeeperRouted, 4);
         SetIp(m.destCallSignalAddress, 20, 1720);
       }), "-e h225.RasMessage -e h225.bandWidth", "10\t1280"},
      {"ARJ", RasMessage<H225_AdmissionReject>(H225_RasMessage::e_admissionReject, [](auto& m) {
         m.rejectReason.SetTag(H225_AdmissionRejectReason::e_calledPartyNotRegistered, 4);
       }),
       "-e h225.RasMessage", "11"},
      {"BRQ", RasMessage<H225_BandwidthRequest>(H225_RasMessage::e_bandwidthRequest, [](auto& m) {
         m.endpointIdentifier = std::string("EP1");
         SetGuid(m.conferenceID, 0x10);
         m.bandWidth.SetValue(640);
         SetGuid(m.callIdentifier.guid, 0x20);
       }), "-e h225.RasMessage -e h225.bandWidth", "12\t640"},
      {"BCF",
       RasMessage<H225_BandwidthConfirm>(H225_RasMessage::e_bandwidthConfirm,
                                         [](auto& m) { m.bandWidth.SetValue(640); }),
       "-e h225.RasMessage", "13"},
      {"DRQ", RasMessage<H225_DisengageRequest>(H225_RasMessage::e_disengageRequest, [](auto& m) {
         m.endpointIdentifier = std::string("EP1");
         SetGuid(m.conferenceID, 0x10);
         m.disengageReason.SetTag(H225_DisengageReason::e_normalDrop, 4);
         SetGuid(m.callIdentifier.guid, 0x20);
       }), "-e h225.RasMessage", "15"},
      {"DCF", RasMessage<H225_DisengageConfirm>(H225_RasMessage::e_disengageConfirm), "-e h225.RasMessage", "16"},
      {"LRQ", RasMessage<H225_LocationRequest>(H225_RasMessage::e_locationRequest, [](auto& m) {
         AddDigits(m.destinationInfo, "0815");
         SetIp(m.replyAddress, 10, 1719);
       }), "-e h225.RasMessage -e h225.dialledDigits", "18\t0815"},
      {"LCF", RasMessage<H225_LocationConfirm>(H225_RasMessage::e_locationConfirm, [](auto& m) {
         SetIp(m.callSignalAddress, 20, 1720);
         SetIp(m.rasAddress, 20, 1719);
       }), "-e h225.RasMessage", "19"},
      {"LRJ", RasMessage<H225_LocationReject>(H225_RasMessage::e_locationReject, [](auto& m) {
         m.rejectReason.SetTag(H225_LocationRejectReason::e_notRegistered, 4);
       }),
       "-e h225.RasMessage", "20"},
      {"IRQ", RasMessage<H225_InfoRequest>(H225_RasMessage::e_infoRequest, [](auto& m) {
         m.callReferenceValue.SetValue(7);
         SetGuid(m.callIdentifier.guid, 0x20);
       }), "-e h225.RasMessage", "21"},
      {"IRR", RasMessage<H225_InfoRequestResponse>(H225_RasMessage::e_infoRequestResponse, [](auto& m) {
         SetEndpoint(m.endpointType);
         m.endpointIdentifier = std::string("EP1");
         SetIp(m.rasAddress, 10, 1719);
         m.callSignalAddress.SetSize(1);
         SetIp(static_cast<H225_TransportAddress&>(m.callSignalAddress[0]), 10, 1720);
       }), "-e h225.RasMessage", "22"},
      {"RIP",
       RasMessage<H225_RequestInProgress>(H225_RasMessage::e_requestInProgress,
                                          [](auto& m) { m.delay.SetValue(5000); }),
       "-e h225.RasMessage -e h225.delay", "25\t5000"},
  };
  (void)protocol;
}

// Writes the frames, runs the analyser once with every field any case names and compares.
void Check(const std::vector<Case>& cases, const Factory& make, const std::string& protocol, const std::string& name) {
  // One frame for each case, in the same order. The comparison at the end pairs them by index
  // alone.
  std::vector<Octets> frames;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto value = make();
    c.build(*value);
    frames.push_back(Per(*value));
    // A second, fresh value, so that nothing left over from building can hide a field the decoder
    // missed.
    auto back = make();
    SPerStream in(frames.back());
    // Does not stop on failure, so each case still adds its frame and the analyser's view of all
    // of them is reported in the same run.
    EXPECT_TRUE(back->Decode(in)) << in.GetErrorReason();
    EXPECT_EQ(Per(*back), frames.back());
  }
  std::vector<std::string> frameFields;
  // The options go along frame by frame, so a case is compared on its own columns although the
  // analyser runs once for all.
  for (const Case& c : cases) frameFields.push_back(c.fields);
  const std::string pcap = AsnTest::WritePcap(name, frames);
  const auto seen = AsnTest::FieldsOfFrames(pcap, protocol, frameFields);
  // Guards the indexing below. When it fails the function returns early and the capture file stays
  // on disk.
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(seen[i].values, cases[i].expected);
    EXPECT_FALSE(seen[i].malformed);
  }
  // Any setting of the variable keeps the file, even an empty one, since only its existence is
  // tested. A mismatch above does not keep it.
  if (!std::getenv("TARVO_KEEP_PCAP")) std::filesystem::remove(pcap);
}

TEST(H225Oracle, TheAnalyserReadsTheCallSignallingWeBuild) {
  // A missing analyser fails the test instead of skipping it, so a machine without the tool cannot
  // appear to pass. The shell's command -v ends with 0 only if it finds the program.
  ASSERT_EQ(TestSupport::RunCommand("command -v tshark").code, 0) << "tshark is missing";
  Check(CallSignalling(), NewUserInformation, "h225", "h225_cs.pcap");
}

TEST(H225Oracle, TheAnalyserReadsTheRasMessagesWeBuild) {
  ASSERT_EQ(TestSupport::RunCommand("command -v tshark").code, 0) << "tshark is missing";
  Check(RasMessages(), NewRas, "h225.ras", "h225_ras.pcap");
}

// Every message cut at each octet and with 10,000 seeded damages: every decode ends without a
// sanitizer report, and what decodes encodes again. One test a message, so they run in parallel; of
// the release reasons only the ones with a value of their own.
struct Damaged {
  // Keeps a copy of the case together with its factory, as the build function works only on the
  // type that factory makes.
  std::string what;
  Case message;
  Factory make;
};

std::vector<Damaged> DamagedMessages() {
  // The prefix test lets through whatever is not a release message, and of the 25 release reasons
  // just 0, 17, 18 and 23. That gives 15 call signalling entries, so the RAS messages start at
  // index 15. Tests refer to entries by this index, so the order must be the same on each call.
  std::vector<Damaged> all;
  for (const Case& c : CallSignalling())
    if (c.what.rfind("ReleaseComplete", 0) != 0 || c.expected == "0" || c.expected == "17" || c.expected == "18" ||
        c.expected == "23")
      all.push_back({c.what, c, NewUserInformation});
  for (const Case& c : RasMessages()) all.push_back({c.what, c, NewRas});
  return all;
}

// The parameter is an index and not the message itself; each test builds the list again and takes
// its entry, so the tests share no state and can run in separate processes.
class H225Damage : public ::testing::TestWithParam<size_t> {};

TEST_P(H225Damage, CutAndDamagedMessagesNeverFault) {
  const Damaged d = DamagedMessages().at(GetParam());
  SCOPED_TRACE(d.what);
  auto value = d.make();
  d.message.build(*value);
  const Octets octets = Per(*value);
  // Says whether the input was accepted. An accepted value is also encoded, with the result thrown
  // away: damaged input may decode to a value that encodes differently, so only reaching the end
  // counts.
  auto tryDecode = [&](const Octets& input) {
    auto v = d.make();
    SPerStream in(input);
    if (!v->Decode(in)) return false;
    Per(*v);
    return true;
  };
  // The results are ignored, as a shortened message may be accepted or refused. The condition adds
  // 1 on the left because subtracting it from an unsigned size of 0 would wrap round.
  for (size_t cut = 0; cut + 1 < octets.size(); ++cut) tryDecode(Octets(octets.begin(), octets.begin() + cut));
  // The seed depends only on the parameter, and the standard fixes the generator's sequence, so a
  // failing round can be repeated. A case inserted into the list shifts the index, and with it the
  // seed, of those after it.
  std::mt19937 random(60 + unsigned(GetParam()));
  size_t decoded = 0, refused = 0;
  for (int round = 0; round < 10000; ++round) {
    // Starts from the intact octets in each round, so damage does not pile up.
    Octets damaged = octets;
    // One to four single bits are flipped. The same bit can be drawn twice and flip back, so a
    // round may even try the intact message.
    const int changes = 1 + int(random() % 4);
    for (int k = 0; k < changes; ++k)
      damaged[random() % damaged.size()] ^= static_cast<unsigned char>(1u << (random() % 8));
    // The conditional yields one of the two counters itself, which is then increased.
    ++(tryDecode(damaged) ? decoded : refused);
  }
  // The damage reaches past the first checks.
  EXPECT_GT(refused, 100u);
}

// The range is worked out when the tests are registered, before one of them runs. That only lists
// the cases; no message is built or encoded yet. New cases join without a change here.
INSTANTIATE_TEST_SUITE_P(Messages, H225Damage, ::testing::Range(size_t(0), DamagedMessages().size()));

}  // namespace
