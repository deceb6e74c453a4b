// The hold-music manager: its file table (ids, roles, pseudo ids, levels), its consumers (play, change,
// stop, suspend and resume) with real listeners sending to loopback receivers, and the input it
// refuses.
#include "HoldFixture.h"

#include "OnHoldFileManager/OnHoldEndpoint.h"
#include "OnHoldFileManager/PlayFileEndpointWithRefCnt.h"

#include <gtest/gtest.h>

// Drives the manager through its public calls and judges it by return codes, by captured trace
// text, and by what reaches loopback receivers or stays bound in the port range. The calls that
// return an int give 0 for success, the bool ones true. A typical test registers a wave file,
// plays it to a call, waits for packets, stops the call and removes the file. That order matters:
// removal answers FileInUse while a consumer hears the file, so a removal returning 0 also proves
// that the listener let go of its player. Two small fixtures change one setting in their
// constructor, for a single port pair and for QoS.
HOLD_TEST_PROCESS()

namespace {

using namespace HoldTest;
using OnHoldFileMgr::SOnHoldFileManager;
using VkTCL::SMediaChannelInfo;
using VkTCL::STclCall;

// Gives the tests two one-second tones under different paths. The tests tell the files apart by
// path or id and never analyse the sound, so the frequencies do not matter here.
class ManagerTest : public HoldTest::HoldTest {
protected:
  void SetUp() override {
    // The base part goes first: the wave files and the manager used below belong to the fixture it
    // prepares.
    HoldTest::HoldTest::SetUp();
    music = MakeWav("music.wav", Tone(1000, 400, 8000));
    other = MakeWav("other.wav", Tone(1000, 900, 8000));
  }
  std::string music, other;
};

// Traces the id counter: the first file gets 1, the failed addition takes none, the same file
// again gets 2, and after 2 is removed the next file gets 3 instead of filling the gap.
TEST_F(ManagerTest, IdsCountFromOneAndAreNeverReused) {
  EXPECT_EQ(AddFile(music), 1);
  int id = 77;
  // The 1 returned here is the error code, not an id; the id travels through the second argument,
  // preset to 77 so that a write would show.
  EXPECT_EQ(manager->AddOnHoldFile(Tools::ToWideString((Folder() / "missing.wav").string()), id), 1);
  EXPECT_EQ(id, 77) << "a failed addition writes no id";
  EXPECT_TRUE(capture.Contains(") adding hold file failed -> err= Failure"));
  EXPECT_EQ(AddFile(music), 2) << "the failure consumed no id; the same name again is a second file";
  // Both ids yield the same path, which says nothing about sharing an entry: removing 2 below is a
  // removal of its own.
  EXPECT_EQ(manager->GetHoldFileForId(1), manager->GetHoldFileForId(2));
  EXPECT_EQ(manager->RemoveOnHoldFile(2), 0);
  EXPECT_EQ(AddFile(other), 3);
  EXPECT_FALSE(manager->IsHoldFileAvl(2));
  EXPECT_TRUE(capture.Contains("(2) hold file NOT found"));
}

// Lookups translate 0 to the default file, -1 to the M1 role and -2 to the M2 role. Removal does
// no such translation.
TEST_F(ManagerTest, PseudoIdsFollowTheirRolesAndRemovalTakesIdsLiterally) {
  EXPECT_EQ(manager->GetHoldFileForId(-2), L"") << "no silence tone yet";
  EXPECT_FALSE(manager->IsHoldFileAvl(0));
  // The ids are 1, 2 and 3. The default and the M2 role use the same wave file, so only the -1
  // lookup has a path of its own.
  const int tune = AddFile(music), alert = AddFile(other), silence = AddFile(music);
  EXPECT_TRUE(manager->SetDefaultHoldFileId(tune));
  EXPECT_TRUE(manager->SetHoldFileIdM1(alert));
  EXPECT_TRUE(manager->SetHoldFileIdM2(silence));
  EXPECT_TRUE(manager->HasHoldFileIdM1());
  EXPECT_TRUE(manager->HasHoldFileIdM2());
  EXPECT_EQ(manager->GetHoldFileForId(0), Tools::ToWideString(music));
  EXPECT_EQ(manager->GetHoldFileForId(-1), Tools::ToWideString(other));
  EXPECT_EQ(manager->GetHoldFileForId(-2), Tools::ToWideString(music));
  EXPECT_TRUE(capture.Contains("(-1) found hold file: " + other));

  // Were 0 translated as in the lookups, this would remove the default tune with id 1.
  EXPECT_EQ(manager->RemoveOnHoldFile(0), SOnHoldFileManager::FileIdNotFound) << "0 is no file id here";
  EXPECT_TRUE(capture.Contains("(0) hold file not removed, unknown id"));
  // File 2 leaves the table while the M1 role still holds 2. A role being set and its file being
  // available are therefore separate questions, and only storing 0 clears the role.
  EXPECT_EQ(manager->RemoveOnHoldFile(alert), 0);
  EXPECT_TRUE(manager->HasHoldFileIdM1()) << "the role keeps its id";
  EXPECT_FALSE(manager->IsHoldFileAvl(-1));
  EXPECT_TRUE(manager->SetHoldFileIdM1(0));
  EXPECT_FALSE(manager->HasHoldFileIdM1());
}

// Id 0 means two things for levels: without a default file the value is kept in the manager, with
// one it is the level of that file. The call returns false in the first case although the value is
// stored.
TEST_F(ManagerTest, LevelsBeforeAndAfterADefaultFileExists) {
  EXPECT_FALSE(manager->SetPlaybackLevel(0, 40)) << "no default file";
  const int first = AddFile(music);
  int level = 0;
  ASSERT_TRUE(manager->GetPlaybackLevel(first, level));
  EXPECT_EQ(level, 40) << "the level of id 0 is given to every new file";
  // The stored 40 cannot be read back through id 0 as long as no default file exists.
  EXPECT_FALSE(manager->GetPlaybackLevel(0, level));

  // The file is moved away from 40 so that the next step shows the manager's level being applied:
  // 70 falls back to 40 when the file becomes the default.
  EXPECT_TRUE(manager->SetPlaybackLevel(first, 70));
  EXPECT_TRUE(manager->SetDefaultHoldFileId(first)) << "the new default takes the manager's level";
  ASSERT_TRUE(manager->GetPlaybackLevel(0, level));
  EXPECT_EQ(level, 40);
  // The same two calls again, but now the file is the default already, so the 70 survives.
  // Applying the level on every call would give 40 here.
  EXPECT_TRUE(manager->SetPlaybackLevel(first, 70));
  EXPECT_TRUE(manager->SetDefaultHoldFileId(first)) << "the current default: nothing changes";
  ASSERT_TRUE(manager->GetPlaybackLevel(0, level));
  EXPECT_EQ(level, 70);
  EXPECT_FALSE(manager->SetDefaultHoldFileId(99)) << "no such file, yet the id is stored";
  EXPECT_EQ(manager->GetDefaultHoldFileId(), 99);
}

TEST_F(ManagerTest, NullConsumersAreRefusedWithoutATrace) {
  SMediaChannelInfo local;
  // The file gets id 1, so the calls below name an existing file and the null consumer is the only
  // reason left to refuse them.
  AddFile(music);
  // Dropping the traces of the addition lets the search at the end cover the refused calls alone.
  capture.Clear();
  EXPECT_EQ(manager->PlayHoldFile(1, nullptr, Remote(4000), local, false), 1);
  EXPECT_EQ(manager->ChgHoldFile(1, nullptr), 1);
  EXPECT_EQ(manager->ResumeHoldFile(nullptr, nullptr, Remote(4000), local, false), 1);
  EXPECT_EQ(manager->AddOverlaySrc(Tools::ToWideString(music), 0, 0, 0, 0, nullptr, 20, 100), 1);
  EXPECT_EQ(manager->RemoveOverlaySrc(nullptr), 1);
  EXPECT_EQ(manager->SetOvlayFinNotif(nullptr, Tools::SNotifier()), 1);
  EXPECT_FALSE(manager->IsConToHoldFile(nullptr));
  // Stop and suspend return nothing, so for them the test is that they come back without a trace.
  manager->StopHoldFile(nullptr);
  manager->SuspendHoldFile(nullptr);
  EXPECT_EQ(capture.Text().find("SOnHoldFileMgr::"), std::string::npos) << capture.Text();
}

TEST_F(ManagerTest, PlayWithoutDefaultFileFails) {
  STclCall leg(nullptr, 0, 11);
  SMediaChannelInfo local;
  // Id 0 stands for the default file, and none has been set. The remote port needs no receiver,
  // since the call fails before anything is sent.
  EXPECT_EQ(manager->PlayHoldFile(0, &leg, Remote(4000), local, false), 1);
  EXPECT_TRUE(capture.Contains(") consumer not added, no hold file available"));
  EXPECT_FALSE(manager->IsConToHoldFile(&leg));
}

// Each round uses its own file, receiver and call, so a failure in one format leaves nothing
// behind that the next would trip over.
TEST_F(ManagerTest, ListenerReportsItsPortsAndSendsTheFileInTheHeldPartysFormat) {
  struct Case {
    int codec;
    uint32_t ptime;
    size_t payload;  // bytes of one packet
  };
  // The payload sizes follow from the codec rates. G.711 has 8 bytes a millisecond, so 20 ms give
  // 160 and 30 ms give 240; G.729 has 10 bytes for 10 ms, so 20 ms give 20; a G.723.1 frame of 30
  // ms has 24 bytes at the higher rate.
  for (const Case& c : {Case{VkTCL::CodecType::G711u, 20, 160}, Case{VkTCL::CodecType::G711u, 30, 240},
                        Case{VkTCL::CodecType::G711a, 20, 160}, Case{VkTCL::CodecType::G729, 20, 20},
                        Case{VkTCL::CodecType::G7231, 30, 24}}) {
    SCOPED_TRACE(c.codec * 100 + int(c.ptime));
    const int id = AddFile(music);
    Receiver phone;
    STclCall leg(nullptr, 0, 12);
    SMediaChannelInfo local;
    local.eventPayloadType = 101;  // fields the listener does not fill stay as passed
    ASSERT_EQ(manager->PlayHoldFile(id, &leg, phone.Offer(c.codec, c.ptime), local, false), 0);
    const unsigned short port = local.address.GetPort();
    // RTP takes the even port of a pair and RTCP the odd one after it.
    EXPECT_EQ(port % 2, 0);
    EXPECT_EQ(local.rtcpPort, port + 1);
    EXPECT_GE(port, RangeStart());
    // Each pair covers two ports, so the range ends before start + 2 * pairs; with one pair only
    // the start itself could be an RTP port.
    EXPECT_LT(port, RangeStart() + 2 * pairs);
    EXPECT_TRUE(local.address.GetAddress().IsSet());
    EXPECT_EQ(local.codec, c.codec);
    EXPECT_EQ(local.packetTime, c.ptime);
    EXPECT_EQ(local.eventPayloadType, 101);
    EXPECT_TRUE(manager->IsConToHoldFile(&leg));
    ASSERT_TRUE(phone.WaitFor(5));
    // Whole multiples of the expected size are accepted, so the check is on the framing and not on
    // one exact packet length.
    for (const auto& p : phone.Packets()) EXPECT_EQ(p.PayloadSize() % c.payload, 0u) << p.PayloadSize();

    manager->StopHoldFile(&leg);
    EXPECT_FALSE(manager->IsConToHoldFile(&leg));
    EXPECT_FALSE(PortInUse(local)) << "the ports return with the listener";
    EXPECT_EQ(manager->RemoveOnHoldFile(id), 0);
  }
}

TEST_F(ManagerTest, RefusedOffersLeaveNoListenerAndNoPorts) {
  struct Case {
    const char* name;
    SMediaChannelInfo remote;
    const char* trace;
  };
  // The first two are refused for their codec. The third has a codec that is accepted further
  // down, so only its address and port can be the cause.
  const Case cases[] = {
      {"T.38", Remote(4000, VkTCL::CodecType::T38), "(T.38) codec NOT supported!"},
      {"undefined codec", Remote(4000, VkTCL::CodecType::Undefined), "(undefined) codec NOT supported!"},
      {"0.0.0.0 port 0", Remote(0, VkTCL::CodecType::G711u, 20, Tools::SInAddr(0, 0, 0, 0)), ") invalid IP!"},
  };
  const int id = AddFile(music);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    STclCall leg(nullptr, 0, 13);
    SMediaChannelInfo local;
    // The general failure trace is the same for all cases; without clearing, the first case's text
    // would satisfy the later ones.
    capture.Clear();
    EXPECT_EQ(manager->PlayHoldFile(id, &leg, c.remote, local, false), 1);
    EXPECT_TRUE(capture.Contains(c.trace)) << capture.Text();
    EXPECT_TRUE(capture.Contains(") FAILED to add to hold file"));
    EXPECT_FALSE(manager->IsConToHoldFile(&leg));
  }
  // Walks RTP and RTCP ports alike, so a half-released pair would show as well.
  for (int port = RangeStart(); port < RangeStart() + 2 * pairs; ++port) EXPECT_FALSE(ports->IsUdpPortInUse(port));
  EXPECT_EQ(manager->RemoveOnHoldFile(id), 0) << "the failed listeners gave their player back";

  // An address not yet known with a port is a held party all the same.
  const int again = AddFile(music);
  STclCall leg(nullptr, 0, 14);
  SMediaChannelInfo local;
  EXPECT_EQ(manager->PlayHoldFile(again, &leg, Remote(4000, VkTCL::CodecType::G711u, 20, Tools::SInAddr(0, 0, 0, 0)),
                                  local, false),
            0);
  manager->StopHoldFile(&leg);
}

// Shrinks the range to one pair, enough for a single listener. It is set in the constructor
// because gtest runs that before SetUp, so the base fixture finds the value in place.
class ExhaustedRangeTest : public HoldTest::HoldTest {
protected:
  ExhaustedRangeTest() { pairs = 1; }
};

TEST_F(ExhaustedRangeTest, NoPortPairLeavesNoSocket) {
  const int id = AddFile(MakeWav("music.wav", Tone(500, 400, 8000)));
  Receiver a, b;
  STclCall first(nullptr, 0, 1), second(nullptr, 0, 2);
  SMediaChannelInfo local, none;
  ASSERT_EQ(manager->PlayHoldFile(id, &first, a.Offer(), local, false), 0);
  // The first listener holds the only pair, so the second is refused and its channel info stays
  // without an address.
  EXPECT_EQ(manager->PlayHoldFile(id, &second, b.Offer(), none, false), 1);
  EXPECT_TRUE(capture.Contains("() failed to allocate RTP/RTCP ports"));
  EXPECT_FALSE(none.address.GetAddress().IsSet());
  manager->StopHoldFile(&first);
  ASSERT_EQ(manager->PlayHoldFile(id, &second, b.Offer(), none, false), 0) << "the first one's pair came back";
  // With one pair in the range, the second listener can only get the very port the first one had.
  EXPECT_EQ(none.address.GetPort(), local.address.GetPort());
  manager->StopHoldFile(&second);
}

class QosTest : public HoldTest::HoldTest {
protected:
  QosTest() { qos = true; }
};

TEST_F(QosTest, MarkedSocketsSendAsWell) {
  // Makes sure the setting reached the port manager; otherwise the test would pass on unmarked
  // sockets.
  ASSERT_TRUE(ports->GetUseQos());
  const int id = AddFile(MakeWav("music.wav", Tone(500, 400, 8000)));
  Receiver phone;
  STclCall leg(nullptr, 0, 3);
  SMediaChannelInfo local;
  ASSERT_EQ(manager->PlayHoldFile(id, &leg, phone.Offer(VkTCL::CodecType::G729), local, false), 0);
  EXPECT_TRUE(phone.WaitFor(5));
  manager->StopHoldFile(&leg);
}

TEST_F(ManagerTest, FileInUseUntilItsLastConsumerStops) {
  const int id = AddFile(music);
  Receiver a, b;
  STclCall first(nullptr, 0, 21), second(nullptr, 0, 22);
  SMediaChannelInfo localA, localB;
  ASSERT_EQ(manager->PlayHoldFile(id, &first, a.Offer(), localA, false), 0);
  ASSERT_EQ(manager->PlayHoldFile(id, &second, b.Offer(), localB, false), 0);
  EXPECT_NE(localA.address.GetPort(), localB.address.GetPort());
  EXPECT_EQ(manager->RemoveOnHoldFile(id), SOnHoldFileManager::FileInUse);
  EXPECT_TRUE(capture.Contains("hold file can't be removed - somebody is hearing to it!"));
  manager->StopHoldFile(&first);
  // One of two consumers is gone, yet the answer stays the same: the file is bound to its last
  // listener, not to the one that started it.
  EXPECT_EQ(manager->RemoveOnHoldFile(id), SOnHoldFileManager::FileInUse);
  // Clearing first makes the wait count packets from after the first consumer's stop; ten are
  // about 200 ms of music.
  b.Clear();
  EXPECT_TRUE(b.WaitFor(10)) << "the second one hears on";
  manager->StopHoldFile(&second);
  EXPECT_EQ(manager->RemoveOnHoldFile(id), 0);
}

// A second play for the same call keeps its listener and ports and only exchanges the player
// behind them, so the remote offer is not used to build a new stream.
TEST_F(ManagerTest, PlayForAListeningConsumerOnlyChangesItsFile) {
  const int tune = AddFile(music), next = AddFile(other);
  Receiver phone;
  STclCall leg(nullptr, 0, 31);
  SMediaChannelInfo first, second;
  ASSERT_EQ(manager->PlayHoldFile(tune, &leg, phone.Offer(), first, false), 0);
  ASSERT_EQ(manager->PlayHoldFile(next, &leg, phone.Offer(), second, false), 0);
  EXPECT_TRUE(capture.Contains(") call IS already on hold -> only change hold file!"));
  EXPECT_EQ(second.Compare(first), 0) << "the listener's own channel as reported before";
  EXPECT_TRUE(capture.Contains(") Stopping old hold file"));
  // Removal succeeds without a stop, which shows that the change released the old player while the
  // new one is now the file in use.
  EXPECT_EQ(manager->RemoveOnHoldFile(tune), 0) << "nobody hears the first file any more";
  EXPECT_EQ(manager->RemoveOnHoldFile(next), SOnHoldFileManager::FileInUse);

  capture.Clear();
  // Changing to the current file must not go through stop and start: this call is the only
  // listener, and letting go of the player would end it.
  EXPECT_EQ(manager->ChgHoldFile(next, &leg), 0) << "the file it hears already";
  EXPECT_FALSE(capture.Contains("Stopping old hold file"));
  phone.Clear();
  EXPECT_TRUE(phone.WaitFor(10)) << "the player runs on";

  // The two failures are kept apart: first an existing file with an unknown consumer, then a known
  // consumer with an unknown file id.
  STclCall stranger(nullptr, 0, 32);
  EXPECT_EQ(manager->ChgHoldFile(next, &stranger), 1);
  EXPECT_TRUE(capture.Contains(") cannot find consumer!"));
  EXPECT_EQ(manager->ChgHoldFile(55, &leg), 1);
  EXPECT_TRUE(capture.Contains(") cannot find new hold file id!"));
  manager->StopHoldFile(&leg);
}

TEST_F(ManagerTest, SuspendAndResumeMoveTheListenerToTheNewConsumer) {
  const int id = AddFile(music);
  Receiver before, after;
  STclCall held(nullptr, 0, 41), retriever(nullptr, 0, 42);
  SMediaChannelInfo local, resumed;
  ASSERT_EQ(manager->PlayHoldFile(id, &held, before.Offer(), local, false), 0);
  ASSERT_TRUE(before.WaitFor(3));
  manager->SuspendHoldFile(&held);
  EXPECT_TRUE(capture.Contains(") suspended hold EP"));
  EXPECT_FALSE(PortInUse(local)) << "the RTP side is gone while suspended";
  // Suspension gives up the sockets but keeps the consumer's entry, which the resume below needs
  // to find the listener.
  EXPECT_TRUE(manager->IsConToHoldFile(&held));
  // Packets already under way get 60 ms to arrive before the count is taken. The 100 ms after it
  // would bring about five more if the stream still ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const size_t quiet = before.Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(before.Count(), quiet) << "nothing is sent while suspended";

  // The calls are swapped: the first argument must be the consumer on hold, and the retriever is
  // not one yet. This has to come before the real resume, which makes it one.
  EXPECT_EQ(manager->ResumeHoldFile(&retriever, &held, after.Offer(), resumed, false), 1) << "not the listener's";
  EXPECT_TRUE(capture.Contains(") consumer not resumed, unknown id"));
  // The new offer asks for A-law where the first stream had the default format, so the reported
  // codec and payload type 8, the static RTP number of A-law, prove that the new offer is used.
  ASSERT_EQ(manager->ResumeHoldFile(&held, &retriever, after.Offer(VkTCL::CodecType::G711a), resumed, false), 0);
  EXPECT_TRUE(capture.Contains(") resumed hold EP"));
  EXPECT_EQ(resumed.codec, VkTCL::CodecType::G711a);
  EXPECT_TRUE(manager->IsConToHoldFile(&retriever));
  EXPECT_FALSE(manager->IsConToHoldFile(&held));
  EXPECT_TRUE(after.WaitFor(5));
  for (const auto& p : after.Packets()) EXPECT_EQ(p.PayloadType(), 8);

  capture.Clear();
  // The entry moved to the retriever, so the old key finds nothing.
  manager->StopHoldFile(&held);
  EXPECT_TRUE(capture.Contains(") consumer not removed, unknown id"));
  manager->StopHoldFile(&retriever);
  EXPECT_FALSE(PortInUse(resumed));
  EXPECT_EQ(manager->RemoveOnHoldFile(id), 0);
}

// The held party's hold music rebuilt without a suspension first: the old stream stops and its ports
// return instead of sending on beside the new one.
TEST_F(ManagerTest, ResumeWithoutSuspendReleasesTheOldStream) {
  const int id = AddFile(music);
  Receiver before, after;
  STclCall held(nullptr, 0, 51);
  SMediaChannelInfo local, resumed;
  ASSERT_EQ(manager->PlayHoldFile(id, &held, before.Offer(), local, false), 0);
  ASSERT_TRUE(before.WaitFor(3));
  // The same call is both old and new consumer, so the entry keeps its key and only the stream is
  // replaced.
  ASSERT_EQ(manager->ResumeHoldFile(&held, &held, after.Offer(), resumed, false), 0);
  EXPECT_TRUE(after.WaitFor(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const size_t stopped = before.Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The old receiver must stay silent although the listener is sending at this moment, only to the
  // other port.
  EXPECT_EQ(before.Count(), stopped);
  manager->StopHoldFile(&held);
  // Both pairs are checked after the stop, where a pair left behind by the first stream would
  // still be in use.
  EXPECT_FALSE(PortInUse(local));
  EXPECT_FALSE(PortInUse(resumed));
}

// A large file plays from a stripe cache that reads the file while it plays; deleting it under the
// player must not take the server down, and the consumer still stops cleanly.
TEST_F(ManagerTest, HoldFileDeletedWhilePlaying) {
  const std::string large = MakeWav("large.wav", Sweep(20000, 200, 3000, 8000));  // 320 kB: cached
  const int id = AddFile(large);
  Receiver phone;
  STclCall leg(nullptr, 0, 61);
  SMediaChannelInfo local;
  ASSERT_EQ(manager->PlayHoldFile(id, &leg, phone.Offer(), local, false), 0);
  ASSERT_TRUE(phone.WaitFor(5));
  std::filesystem::remove(large);
  // Leaves the player running for about 15 packets after the deletion, so that it has to go on
  // without the file's name on disk.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  manager->StopHoldFile(&leg);
  // Removal works on the table entry and succeeds although the file itself no longer exists.
  EXPECT_EQ(manager->RemoveOnHoldFile(id), 0);
  EXPECT_FALSE(PortInUse(local));
}

TEST_F(ManagerTest, RemoveAllEndsEveryConsumer) {
  const int id = AddFile(music);
  Receiver phone;
  STclCall leg(nullptr, 0, 71);
  SMediaChannelInfo local;
  ASSERT_EQ(manager->PlayHoldFile(id, &leg, phone.Offer(), local, false), 0);
  // Unlike the removal of one file, which a listener blocks with FileInUse, this ends the
  // listeners itself. No stop call comes before or after it, so the free ports are its doing.
  EXPECT_EQ(manager->RemAllHoldFiles(), 0);
  EXPECT_FALSE(manager->IsConToHoldFile(&leg));
  EXPECT_FALSE(manager->IsHoldFileAvl(id));
  EXPECT_FALSE(PortInUse(local));
}

}  // namespace
