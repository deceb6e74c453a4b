// The voice call with its real media box, a caller on loopback (ffmpeg, a plain socket for RFC 2833)
// and a control side that records what it is told: a recording reported with its kept file, a play
// reported when it has played out, digits passed on as tone messages.
#include "VoiceCallFixtures.h"
#include "VoxBoxFixtures.h"

#include "RtpTestSupport.h"

using namespace CallTest;
using namespace VoxTest;
using Voicemail::SVoiceCall;

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new BoxEnvironment());

// The caller: on this machine, but not at 127.0.0.1, which a voice call does not take for media.
const Tools::SInAddr kCaller(127, 0, 0, 2);

// The caller's RTP socket, on every local address (127.0.0.2 included).
struct CallerSocket {
  CallerSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~CallerSocket() { ::close(fd); }
  bool Receives(int ms) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  int fd = -1;
  unsigned short port = 0;
};

class VoiceCallMedia : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* program : {"ffmpeg", "sox", "espeak-ng"}) ASSERT_TRUE(Have(program)) << program;
    folder = Folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    Voicemail::SetFileFinder([](const std::wstring& pattern, int, int, const std::vector<std::wstring>&,
                                std::wstring& path) {
      path = pattern;
      return std::filesystem::exists(Tools::ToNarrowString(pattern));
    });
    endpoint.Init();
    device = NewVoicemailDevice(1);
    VkTCL::SBaseCall* out = nullptr;
    ASSERT_EQ(endpoint.OutgoingCall(device, &out, 0x39), 0);
    call = static_cast<SVoiceCall*>(out);
    leg = new TclTest::FakeLeg(call);
    hub = new RecordingHub(leg);
    VK_INCREF(hub);
    call->skipAlerting = true;
  }
  void TearDown() override {
    if (sender.joinable()) sender.join();
    call->SignalScriptFinished(0, 0);
    VK_INCREF(leg);
    hub->OnRemoveCall(leg);
    VK_DECREF(leg);
    VK_DECREF(hub);
    VK_DECREF(call);
    VK_DECREF(device);
    Voicemail::SetFileFinder(nullptr);
    if (!HasFailure()) std::filesystem::remove_all(folder);
  }

  // The control side's requests, waited for until one starts with `what` (real time).
  std::vector<std::string> WaitFor(const std::string& what, int ms) {
    std::vector<std::string> seen;
    for (int waited = 0; waited <= ms; waited += 20) {
      {
        Tools::SRefMutexLock lock(*leg, __FILE__, __LINE__);
        for (const std::string& r : hub->Take(0)) seen.push_back(r.substr(0, r.find('@')));
      }
      for (const std::string& r : seen)
        if (r.rfind(what, 0) == 0) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
  }

  PortRange ports{8};
  std::filesystem::path folder;
  Voicemail::SVoiceCallEndpt endpoint;
  TclTest::FakeDevice* device = nullptr;
  SVoiceCall* call = nullptr;
  TclTest::FakeLeg* leg = nullptr;
  RecordingHub* hub = nullptr;
  std::thread sender;
};

TEST_F(VoiceCallMedia, RecordingPlayAndDigitsReachTheControlSide) {
  const std::string speech = (folder / "speech.wav").string(), prompt = (folder / "prompt.wav").string();
  ASSERT_TRUE(MakeSpeech(speech, 6));
  ASSERT_EQ(Shell("sox -n -r 8000 -c 1 -b 16 '" + prompt + "' synth 0.5 sine 440 && echo ok"), "ok\n");
  CallerSocket media;     // where the caller hears the prompt
  RtpTest::Peer caller;  // from where it sends its digits
  VkTCL::SMediaChannelInfoList list =
      OneChannel(VkTCL::SMediaChannelInfo(Tools::SIpAddress(kCaller, media.port), 0, Codec::G711u, 20, 101));
  ASSERT_EQ(call->StartCall(0, VkTCL::CallTypes::Normal, &list), 0);
  ASSERT_TRUE(call->IsRemoteMediaSet());
  const unsigned short port = call->GetVoxBox()->GetRtpPort(Voicemail::VoxBox::G711);
  ASSERT_NE(port, 0);

  // The caller presses 5 (its stream's first packets).
  for (int i = 1; i <= 3; ++i) caller.SendTo(port, RtpTest::EventPacket(5, false, uint16_t(160 * i), uint16_t(10 + i), 8000));
  for (int i = 0; i < 3; ++i) caller.SendTo(port, RtpTest::EventPacket(5, true, 480, uint16_t(20 + i), 8000));
  std::vector<std::string> seen = WaitFor("Tone", 2000);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "Tone 5 action 2 duration 1");

  // The caller talks; the script records 4 s once the speech comes (the digits' packets came before).
  const int digitPackets = PacketsReceived(call->GetVoxBox(), Voicemail::VoxBox::G711);
  sender = std::thread([&] {
    Shell("ffmpeg -hide_banner -loglevel error -re -i '" + speech + "' -ar 8000 -ac 1 -c:a pcm_mulaw -f rtp rtp://127.0.0.1:" +
          std::to_string(port));
  });
  ASSERT_TRUE(WaitForPackets(call->GetVoxBox(), Voicemail::VoxBox::G711, digitPackets + 2));
  ASSERT_EQ(call->SignalRecVoiceMsg(4000, 0), 0);
  seen = WaitFor("RecDone", 7000);
  ASSERT_FALSE(seen.empty());
  const std::string done = seen.back();
  ASSERT_EQ(done.rfind("RecDone 16 ", 0), 0u) << done;
  const std::string file = done.substr(11, done.rfind(' ') - 11);
  EXPECT_EQ(done.substr(done.rfind(' ') + 1), "4");
  EXPECT_EQ(std::filesystem::path(file).extension(), ".wav");
  EXPECT_GE(Align(MuLawRoundTrip(ReadPcm(speech)), ReadPcm(file), 16000).correlation, 0.98);
  std::filesystem::remove(file);
  sender.join();

  // A prompt reaches the caller; its end is reported.
  ASSERT_EQ(call->SignalPlayVoiceMsg(Tools::ToWideString(prompt), 0, 0, 0, 0, 0), 0);
  EXPECT_TRUE(media.Receives(2000)) << "RTP from the box";
  seen = WaitFor("PlayDone", 3000);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "PlayDone 0");

}

}  // namespace
