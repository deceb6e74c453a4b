// Whole calls between two endpoints on the loopback with media negotiated by fast start, by H.245
// tunnelled in the signalling and by H.245 on its own connection; each captured and read by the
// analyser. Then, on a running call: hold and retrieve, a T.38 mode request, user input, round-trip
// delay, and what a peer may send that it should not.
#include "CommandRun.h"
#include "H245TestSupport.h"
#include "FreePort.h"
#include "H323MediaSupport.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H245NegRequestMode.h"
#include "h323/H323Channel.h"
#include "h323/H323GSM0610.h"
#include "h323/H323Listener.h"
#include "h323/H323T38.h"
#include "h323/H323Transport.h"

#include "asn/PerStream.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using H245Test::Eventually;

// Loopback addresses of this test process: 127.62.<a network it holds>.<host>, so that suites and
// checkouts testing side by side never share an address.
Tools::SInAddr Loopback(unsigned char host) { return Tools::SInAddr(127, 62, ThreadTest::LoopbackNet(62), host); }
std::string Text(const Tools::SInAddr& address) { return address.AsString(); }

struct Events {
  std::mutex lock;
  std::vector<std::string> lines;
  std::atomic<int> cleanUps{0};
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(line);
  }
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(lock);
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
  }
};

// The connection as the integration layer shapes it: media addresses chosen by the test, fast start
// offered only when the endpoint says so, hooks reported.
class MediaConnection : public H323Connection {
public:
  MediaConnection(H323EndPoint& endpoint, unsigned callReference, const std::string& token, Tools::SRefMutex* mutex,
                  Events& events, char side, bool fastStart)
      : H323Connection(endpoint, callReference, token, mutex), events(events), side(side), fastStart(fastStart) {}

  void SlctFastStartChn(unsigned sessionID) override {
    if (fastStart) H323Connection::SlctFastStartChn(sessionID);
  }
  // Answering fast start: the first proposal of each session and direction is taken.
  void OnSelectLogChan(bool withData) override {
    if (GetFastStartState() != FastStartResponse) return H323Connection::OnSelectLogChan(withData);
    H323Test::KeepFirstProposals(fastStartChannels);
  }
  bool OnCtrlProtError(int source, const std::string& text) override {
    Add("error " + std::to_string(source) + " " + text);
    return true;
  }
  void OnUserInputStr(const std::string& text) override { Add("string " + text); }
  void OnUserInpTone(char tone, unsigned duration, unsigned, unsigned) override {
    Add("tone " + std::string(1, tone) + " " + std::to_string(duration));
  }
  void OnModeChanged(const H245_ModeDescription& mode) override {
    H323Connection::OnModeChanged(mode);
    Add("mode changed");
  }
  void OnAcceptModeChange(const H245_RequestModeAck& ack) override {
    H323Connection::OnAcceptModeChange(ack);
    Add("mode accepted");
  }
  void CleanUpOnTermination() override {
    H323Connection::CleanUpOnTermination();
    ++events.cleanUps;
  }

  // A Setup whose proposals, and a Connect whose answers, begin with an empty element.
  bool OnSendSignalSetup(H323SignalPDU& setup) override {
    if (emptyFastStartEntry)
      if (auto* body = dynamic_cast<H225_Setup_UUIE*>(setup.h323_uu_pdu.h323_message_body.GetObjectPtr()))
        PutEmptyEntryFirst(body->fastStart);
    return H323Connection::OnSendSignalSetup(setup);
  }
  bool OnRecvSigConnect(H323SignalPDU& connect) override {
    if (emptyFastStartEntry)
      if (auto* body = dynamic_cast<H225_Connect_UUIE*>(connect.h323_uu_pdu.h323_message_body.GetObjectPtr()))
        PutEmptyEntryFirst(body->fastStart);
    return H323Connection::OnRecvSigConnect(connect);
  }
  static void PutEmptyEntryFirst(H225_ArrayOf_SAsnOctetString& entries) {
    const size_t size = entries.GetSize();
    entries.SetSize(size + 1);
    for (size_t i = size; i > 0; --i)
      static_cast<SAsnOctetString&>(entries[i]).SetValue(static_cast<SAsnOctetString&>(entries[i - 1]).GetValue());
    static_cast<SAsnOctetString&>(entries[0]).SetValue(std::vector<unsigned char>());
  }

  // Before the caller connects to the answerer's H.245 address, a third host tries it and waits
  // until the answerer has closed that connection.
  bool StartCtrlChannel(const H225_TransportAddress& h245Address) override {
    if (intruder.IsSet()) {
      Tools::SInAddr address(0, 0, 0, 0);
      unsigned short port = 0;
      const int fd = H323TransportAddr(h245Address).GetIpAndPort(address, port)
                         ? H323Test::Connect(address, port, &intruder)
                         : -1;
      if (fd >= 0) {
        if (Eventually([&] { return H323Test::PeerClosed(fd); })) Add("intruder closed");
        ::close(fd);
      }
    }
    if (!H323Connection::StartCtrlChannel(h245Address)) return false;
    // The H.245 connection negotiates to the end before this thread goes on with the Connect.
    if (h245BeforeConnectEnds) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (GetConnectionState() != EstablishedConnection && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (GetConnectionState() == EstablishedConnection) Add("h245 done first");
    }
    return true;
  }

  void Add(const std::string& line) { events.Add(std::string(1, side) + " " + line); }

  // "Tx-101", "Rx-101" ... of the logical channel table, sorted.
  std::vector<std::string> Channels() {
    std::vector<std::string> channels;
    H245NegLogicalChannels* table = GetLogicalChannels();
    for (size_t i = 0; table != nullptr && i < table->GetSize(); ++i) {
      H323Channel* channel = table->GetChannelAt(i);
      H245NegLogicalChannel* negotiator =
          channel ? table->FindChannel(channel->GetNumber().GetNumber(), channel->GetNumber().IsFromRemote()) : nullptr;
      if (negotiator == nullptr || negotiator->GetState() != H245NegLogicalChannel::Established) continue;
      std::ostringstream text;
      text << channel->GetNumber() << " " << channel->GetSessionID();
      channels.push_back(text.str());
    }
    std::sort(channels.begin(), channels.end());
    return channels;
  }

  bool emptyFastStartEntry = false;
  bool h245BeforeConnectEnds = false;
  Tools::SInAddr intruder{0, 0, 0, 0};

private:
  Events& events;
  char side;
  bool fastStart;
};

class MediaEndPoint : public H323EndPoint {
public:
  MediaEndPoint(Events& events, char side) : events(events), side(side) { H323Test::SetCallCapabilities(*this); }
  H323Connection* CreateConnection(unsigned callReference, const std::string& token, unsigned,
                                   Tools::SRefMutex* mutex) override {
    auto* connection = new MediaConnection(*this, callReference, token, mutex, events, side, fastStart);
    connection->SetH245Tunnelling(tunnelling);
    connection->emptyFastStartEntry = emptyFastStartEntry;
    connection->h245BeforeConnectEnds = h245BeforeConnectEnds;
    connection->intruder = intruder;
    connection->SetSourceMediaTSAP(Tools::SIpAddress(mediaHost, mediaPort), Tools::SIpAddress(mediaHost, mediaPort + 1));
    if (!connection->Init()) {
      delete connection;
      return nullptr;
    }
    lastToken = token;
    return connection;
  }
  void OnConnectionEstab(H323Connection&, const std::string&) override { events.Add(std::string(1, side) + " established"); }

  // The connection under the token, or the last one made; released by the caller.
  MediaConnection* Find(const std::string& token = std::string()) {
    return static_cast<MediaConnection*>(FindConnection(token.empty() ? lastToken : token));
  }

  Events& events;
  char side;
  bool fastStart = false;
  bool tunnelling = true;
  bool emptyFastStartEntry = false;
  bool h245BeforeConnectEnds = false;
  Tools::SInAddr intruder{0, 0, 0, 0};
  Tools::SInAddr mediaHost{10, 9, 8, 7};
  unsigned short mediaPort = 30000;
  std::string lastToken;
};

// A capture of the test's loopback net while it lives; Stop ends it and returns the file.
class Capture {
public:
  explicit Capture(const std::string& name)
      : file(::testing::TempDir() + std::to_string(::getpid()) + "_" + name + ".pcapng") {
    std::filesystem::remove(file);
    const std::string net = "net " + Text(Loopback(0)) + "/24";
    pid = ::fork();
    if (pid == 0) {
      ::execlp("dumpcap", "dumpcap", "-q", "-i", "lo", "-f", net.c_str(), "-w", file.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Live once a datagram sent into the net shows in the file.
    started = pid > 0 && Eventually([&] {
      const uintmax_t before = Size();
      Probe();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return before > 0 && Size() > before;
    });
  }
  uintmax_t Size() const {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(file, error);
    return error ? 0 : size;
  }
  // One UDP datagram to the discard port of the test's net.
  static void Probe() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    const std::string address = Text(Loopback(250));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    ::sendto(fd, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
  }
  ~Capture() {
    Stop();
    std::filesystem::remove(file);
  }
  const std::string& Stop() {
    if (pid > 0) {
      // Everything sent so far is in the file once a last probe is.
      const uintmax_t before = Size();
      Probe();
      Eventually([&] { return Size() > before; }, 10);
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
    return file;
  }
  // One analyser pass over the capture: each frame as field name -> value (values of a repeated
  // field joined by commas). The analyser's start-up costs seconds, so each test reads once.
  using Frame = std::map<std::string, std::string>;
  std::vector<Frame> Frames() const {
    static const char* const fields[] = {
        "frame.number", "_ws.malformed", "ip.src", "tcp.port", "h245.request", "h245.response", "h245.indication",
        "q931.message_type", "h225.FastStart_item", "h225.h245IpPort", "h245.ip4_network", "h245.tsapIdentifier",
        "h245.g711Alaw64k", "h245.g711Ulaw64k", "h245.g729", "h245.g729AnnexA", "h245.g7231_element",
        "h245.gsmFullRate_element", "h245.t38fax_element", "h245.basicString_element"};
    std::string command = "(tshark -r " + file + H323Test::kTsharkStreamOrder + " -T fields -E aggregator=,";
    for (const char* field : fields) command += std::string(" -e ") + field;
    const std::string output = TestSupport::RunCommand(command + " 2>/dev/null)").output;
    std::vector<Frame> frames;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      Frame frame;
      std::istringstream cells(line);
      std::string cell;
      for (const char* field : fields) {
        if (!std::getline(cells, cell, '\t')) cell.clear();
        frame[field] = cell;
      }
      frames.push_back(frame);
    }
    return frames;
  }

  std::string file;
  pid_t pid = -1;
  bool started = false;
};

using Frame = Capture::Frame;

// No frame of the call is malformed, and it has some. The capture's probes are left out: a probe goes
// out from whatever port the kernel picks, and the analyser may take that port for another protocol's.
void ExpectDissectsClean(const std::vector<Frame>& frames) {
  size_t callFrames = 0;
  for (const Frame& frame : frames) {
    if (frame.at("tcp.port").empty()) continue;
    ++callFrames;
    EXPECT_EQ(frame.at("_ws.malformed"), "") << "malformed: " << frame.at("frame.number");
  }
  EXPECT_GT(callFrames, 8u);
}

// The H.245 messages of the capture as "<side> request <n>" / "<side> response <n>", side B for what
// the answerer's address sent, A for the rest, in the order of the frames (a frame's requests before
// its responses).
std::vector<std::string> H245Order(const std::vector<Frame>& frames, const Tools::SInAddr& answerer) {
  std::vector<std::string> order;
  for (const Frame& frame : frames) {
    const std::string side = frame.at("ip.src") == Text(answerer) ? "B " : "A ";
    for (const char* kind : {"request", "response", "indication"}) {
      std::istringstream values(frame.at(std::string("h245.") + kind));
      for (std::string value; std::getline(values, value, ',');) order.push_back(side + kind + " " + value);
    }
  }
  return order;
}

// The frames that have a value in the field (and, when given, whose field holds `value`).
std::vector<Frame> With(const std::vector<Frame>& frames, const std::string& field, const std::string& value = "") {
  std::vector<Frame> chosen;
  for (const Frame& frame : frames) {
    const std::string& cell = frame.at(field);
    if (cell.empty()) continue;
    if (!value.empty() && ("," + cell + ",").find("," + value + ",") == std::string::npos) continue;
    chosen.push_back(frame);
  }
  return chosen;
}

size_t IndexOf(const std::vector<std::string>& order, const std::string& what, size_t from = 0) {
  const auto found = std::find(order.begin() + std::ptrdiff_t(std::min(from, order.size())), order.end(), what);
  return size_t(found - order.begin());
}

class MediaCallTest : public H323Test::H323Traced {
protected:
  void SetUp() override {
    H323Traced::SetUp();
    answerer.mediaHost = Tools::SInAddr(10, 2, 2, 2);
    answerer.mediaPort = 40000;
    caller.mediaHost = Tools::SInAddr(10, 1, 1, 1);
    caller.mediaPort = 30000;
  }
  void TearDown() override {
    if (listener) listener->Close();
    H323Traced::TearDown();
  }

  // Places a call from <host + 1> to the listener on <host>; waits until both sides are established.
  void Call(unsigned char host) {
    // A free port, not the standard one, which a server on this host may hold on every address.
    listener = std::make_unique<H323ListenerTCP>(&answerer, Loopback(host), 0);
    ASSERT_TRUE(answerer.StartListener(listener.get()));
    signallingPort = std::to_string(listener->GetListenerPort());
    callerAddress = Loopback(host + 1);
    answererAddress = Loopback(host);
    token = caller.MakeCall("ip:" + Text(Loopback(host)) + ":" + signallingPort, callerAddress);
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(Eventually([&] { return events.Count("A established") == 1 && events.Count("B established") == 1; }))
        << trace.Text();
    a = caller.Find(token);
    b = answerer.Find();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(Eventually([&] {
      return a->GetConnectionState() == H323Connection::EstablishedConnection &&
             b->GetConnectionState() == H323Connection::EstablishedConnection && HasAudio(a, "Tx-") &&
             HasAudio(a, "Rx-") && HasAudio(b, "Tx-") && HasAudio(b, "Rx-");
    })) << ::testing::PrintToString(a->Channels()) << ::testing::PrintToString(b->Channels());
  }
  void Hangup() {
    if (a) a->DecRef(__FILE__, __LINE__);
    if (b) b->DecRef(__FILE__, __LINE__);
    a = b = nullptr;
    EXPECT_TRUE(caller.ClearCall(token, H323Connection::LocalTermination));
    EXPECT_TRUE(Eventually([&] { return events.cleanUps == 2; }));
  }

  // An established audio channel (session 1) of the direction ("Tx-" or "Rx-").
  static bool HasAudio(MediaConnection* connection, const char* direction) {
    const std::vector<std::string> channels = connection->Channels();
    return std::any_of(channels.begin(), channels.end(), [&](const std::string& c) {
      return c.rfind(direction, 0) == 0 && c.substr(c.size() - 2) == " 1";
    });
  }
  // One audio channel each way on both sides, and nothing reported as an error.
  void ExpectAudioBothWays() {
    for (MediaConnection* connection : {a, b}) {
      const std::vector<std::string> channels = connection->Channels();
      for (const char* direction : {"Tx-", "Rx-"})
        EXPECT_EQ(std::count_if(channels.begin(), channels.end(),
                                [&](const std::string& c) {
                                  return c.rfind(direction, 0) == 0 && c.substr(c.size() - 2) == " 1";
                                }),
                  1)
            << ::testing::PrintToString(channels);
    }
    EXPECT_EQ(events.Count("A error"), 0u);
    EXPECT_EQ(events.Count("B error"), 0u);
  }

  Events events;
  MediaEndPoint answerer{events, 'B'};
  MediaEndPoint caller{events, 'A'};
  std::unique_ptr<H323ListenerTCP> listener;
  std::string signallingPort;  // the listener's
  Tools::SInAddr callerAddress, answererAddress;
  std::string token;
  MediaConnection* a = nullptr;
  MediaConnection* b = nullptr;
};

// One suite each, so that the calls run side by side.
class FastStartCall : public MediaCallTest {};
class TunnelledH245Call : public MediaCallTest {};
class SeparateH245Call : public MediaCallTest {};
class RunningCall : public MediaCallTest {};
class RunningCallBadInput : public MediaCallTest {};
class FastStartBadInput : public MediaCallTest {};
class SeparateH245BadInput : public MediaCallTest {};

// A genericRequest whose one parameter holds a list of one parameter, `depth` times over, written bit by
// bit (a value that deep would need as deep an encoder). Beyond 16,383 octets the open type that
// carries it comes in fragments.
std::vector<unsigned char> NestedGenericRequest(unsigned depth) {
  SPerStream content;
  content.WriteBit(false);     // GenericMessage: no additions
  content.WriteBit(false);     // no subMessageIdentifier
  content.WriteBit(true);      // messageContent
  content.WriteBits(0, 1 + 2);  // CapabilityIdentifier: root, standard
  SAsnObjectId identifier;
  identifier = "0.0.8.245.1.1";
  content.EncodeObjectId(identifier);
  content.ByteAlign(true);
  content.WriteBits(1, 8);  // one parameter
  for (unsigned level = 0; level < depth; ++level) {
    content.WriteBit(false);      // GenericParameter: no additions
    content.WriteBit(false);      // no supersedes
    content.WriteBits(0, 1 + 2);  // ParameterIdentifier: root, standard
    content.WriteBits(level % 128, 7);
    content.WriteBits(7, 1 + 3);  // ParameterValue: root, genericParameter
    content.ByteAlign(true);
    content.WriteBits(1, 8);  // of one parameter
  }
  content.WriteBit(false);
  content.WriteBit(false);
  content.WriteBits(0, 1 + 2);
  content.WriteBits(depth % 128, 7);
  content.WriteBits(0, 1 + 3);  // logical
  content.CompleteEncoding();
  const std::vector<unsigned char> octets(content.begin(), content.end());

  SPerStream s;
  s.WriteBits(0, 1 + 2);  // MultimediaSystemControlMessage: root, request
  s.WriteBit(true);       // RequestMessage: an addition,
  s.WriteBits(4, 1 + 6);  // the fifth: genericRequest
  s.ByteAlign(true);
  size_t at = 0;
  while (octets.size() - at >= 16384) {
    const size_t blocks = std::min<size_t>(4, (octets.size() - at) / 16384);
    s.WriteBits(unsigned(0xc0 | blocks), 8);
    s.WriteOctets(octets.data() + at, blocks * 16384);
    at += blocks * 16384;
  }
  const size_t rest = octets.size() - at;
  if (rest < 128) {
    s.WriteBits(unsigned(rest), 8);
  } else {
    s.WriteBits(unsigned(0x8000 | rest), 16);
  }
  s.WriteOctets(octets.data() + at, rest);
  s.CompleteEncoding();
  return std::vector<unsigned char>(s.begin(), s.end());
}

TEST_F(FastStartCall, FastStartOpensTheChannelsInSetupAndConnect) {
  ASSERT_EQ(TestSupport::RunCommand("command -v dumpcap").code, 0) << "dumpcap is missing";
  Capture capture("h323_faststart");
  ASSERT_TRUE(capture.started);
  caller.fastStart = true;
  Call(1);
  ExpectAudioBothWays();
  EXPECT_TRUE(trace.Contains("() Fast start accepted by remote endpoint"));
  Hangup();
  capture.Stop();
  ASSERT_FALSE(HasFailure());

  const std::vector<Frame> frames = capture.Frames();
  ExpectDissectsClean(frames);
  // Our proposals in the Setup (six audio formats and T.38, each both ways), accepted in the Connect
  // (audio and T.38, each both ways, with the answerer's media addresses); no H.245 message.
  auto entries = [&](const char* type) {
    const std::vector<Frame> message = With(frames, "q931.message_type", type);
    if (message.size() != 1) return size_t(0);
    const std::string& items = message[0].at("h225.FastStart_item");
    return items.empty() ? size_t(0) : size_t(std::count(items.begin(), items.end(), ',') + 1);
  };
  EXPECT_EQ(entries("0x05"), 14u);
  EXPECT_EQ(entries("0x07"), 4u);
  EXPECT_TRUE(H245Order(frames, answererAddress).empty());
  const std::vector<Frame> connect = With(frames, "q931.message_type", "0x07");
  ASSERT_EQ(connect.size(), 1u);
  EXPECT_NE(connect[0].at("h245.ip4_network").find("10.2.2.2"), std::string::npos);
  EXPECT_NE(connect[0].at("h245.tsapIdentifier").find("40000"), std::string::npos);
  if (!HasFailure()) H323Test::KeepCapture(capture.file, "h323_faststart.pcapng");
}

TEST_F(TunnelledH245Call, TunnelledH245NegotiatesInTheSignallingConnectionOnly) {
  ASSERT_EQ(TestSupport::RunCommand("command -v dumpcap").code, 0) << "dumpcap is missing";
  Capture capture("h323_tunnelled");
  ASSERT_TRUE(capture.started);
  Call(4);
  ExpectAudioBothWays();
  EXPECT_EQ(a->GetControlChannel(), a->GetSignalChannel());
  Hangup();
  capture.Stop();
  ASSERT_FALSE(HasFailure());

  const std::vector<Frame> frames = capture.Frames();
  ExpectDissectsClean(frames);
  for (const Frame& frame : frames) {
    if (frame.at("tcp.port").empty()) continue;  // the capture's probes
    EXPECT_NE(("," + frame.at("tcp.port") + ",").find("," + signallingPort + ","), std::string::npos)
        << frame.at("frame.number");
  }
  const std::vector<std::string> order = H245Order(frames, answererAddress);
  // Master/slave and the capability sets go out in the Setup and are answered; then each side opens
  // its channels and the other acknowledges them.
  const size_t msd = IndexOf(order, "A request 1"), msdAck = IndexOf(order, "B response 1");
  const size_t tcsA = IndexOf(order, "A request 2"), tcsAckB = IndexOf(order, "B response 3");
  const size_t tcsB = IndexOf(order, "B request 2"), tcsAckA = IndexOf(order, "A response 3");
  const size_t olcA = IndexOf(order, "A request 3"), olcAckB = IndexOf(order, "B response 5");
  const size_t olcB = IndexOf(order, "B request 3"), olcAckA = IndexOf(order, "A response 5");
  EXPECT_LT(msd, msdAck) << ::testing::PrintToString(order);
  EXPECT_LT(tcsA, tcsAckB) << ::testing::PrintToString(order);
  EXPECT_LT(tcsB, tcsAckA) << ::testing::PrintToString(order);
  EXPECT_LT(olcA, olcAckB) << ::testing::PrintToString(order);
  EXPECT_LT(olcB, olcAckA) << ::testing::PrintToString(order);
  EXPECT_LT(std::max(tcsAckA, tcsAckB), std::min(olcA, olcB)) << ::testing::PrintToString(order);
  // The capability sets name every configured format.
  const std::vector<Frame> sets = With(frames, "h245.request", "2");
  ASSERT_FALSE(sets.empty());
  for (const char* format : {"h245.g711Alaw64k", "h245.g711Ulaw64k", "h245.g729", "h245.g729AnnexA",
                             "h245.g7231_element", "h245.gsmFullRate_element", "h245.t38fax_element",
                             "h245.basicString_element"})
    EXPECT_FALSE(sets[0].at(format).empty()) << format;
  // Each side's OpenLogicalChannelAck carries the media address its test chose (an ack's media
  // channel port appears in no OpenLogicalChannel).
  std::string acksOfA, acksOfB;
  for (const Frame& frame : With(frames, "h245.response", "5"))
    (frame.at("ip.src") == Text(answererAddress) ? acksOfB : acksOfA) +=
        frame.at("h245.ip4_network") + " " + frame.at("h245.tsapIdentifier") + ";";
  EXPECT_NE(acksOfB.find("10.2.2.2"), std::string::npos) << acksOfB;
  EXPECT_NE(acksOfB.find("40000"), std::string::npos) << acksOfB;
  EXPECT_NE(acksOfA.find("10.1.1.1"), std::string::npos) << acksOfA;
  EXPECT_NE(acksOfA.find("30000"), std::string::npos) << acksOfA;
  if (!HasFailure()) H323Test::KeepCapture(capture.file, "h323_tunnelled.pcapng");
}

TEST_F(SeparateH245Call, SeparateH245RunsOnTheConnectsAddress) {
  ASSERT_EQ(TestSupport::RunCommand("command -v dumpcap").code, 0) << "dumpcap is missing";
  Capture capture("h323_separate");
  ASSERT_TRUE(capture.started);
  caller.tunnelling = answerer.tunnelling = false;
  Call(7);
  ExpectAudioBothWays();
  ASSERT_NE(a->GetSeparateControlChannel(), nullptr);
  const unsigned port = a->GetSeparateControlChannel()->GetRemotePort();
  Hangup();
  capture.Stop();
  ASSERT_FALSE(HasFailure());

  const std::vector<Frame> frames = capture.Frames();
  ExpectDissectsClean(frames);
  const std::vector<Frame> connect = With(frames, "q931.message_type", "0x07");
  ASSERT_EQ(connect.size(), 1u);
  EXPECT_EQ(connect[0].at("h225.h245IpPort"), std::to_string(port));
  const std::vector<std::string> order = H245Order(frames, answererAddress);
  EXPECT_LT(IndexOf(order, "A request 2"), IndexOf(order, "B response 3")) << ::testing::PrintToString(order);
  EXPECT_LT(IndexOf(order, "A request 3"), IndexOf(order, "B response 5")) << ::testing::PrintToString(order);
  EXPECT_LT(IndexOf(order, "B request 3"), IndexOf(order, "A response 5")) << ::testing::PrintToString(order);
  // The H.245 messages travel on the H.245 connection only, none inside a signalling message.
  for (const Frame& frame : With(frames, "q931.message_type"))
    EXPECT_TRUE(frame.at("h245.request").empty() && frame.at("h245.response").empty()) << frame.at("frame.number");
  if (!HasFailure()) H323Test::KeepCapture(capture.file, "h323_separate.pcapng");
}

// The caller's H.245 connection completes its negotiation while the signalling thread is still on the
// Connect that named it: both find the negotiation complete, and the channels open once.
TEST_F(SeparateH245Call, H245CompleteBeforeTheConnectIsHandledOpensTheChannelsOnce) {
  caller.tunnelling = answerer.tunnelling = false;
  caller.h245BeforeConnectEnds = true;
  Call(22);
  // The signalling thread sees the negotiation complete at its next look, after the H.245 thread
  // reported the call established.
  ASSERT_TRUE(Eventually([&] { return events.Has("A h245 done first"); })) << trace.Text();
  ExpectAudioBothWays();
  EXPECT_EQ(events.Count("A established"), 1u);
  Hangup();
}

TEST_F(RunningCall, HoldModeRequestUserInputAndRoundTripOnARunningCall) {
  Call(10);
  ExpectAudioBothWays();

  // Hold: B's empty set makes A close what it sends and pause; B's full set with a new
  // determination makes A open it again.
  ASSERT_TRUE(b->SendEmptyCapSet());
  ASSERT_TRUE(Eventually([&] { return a->GetConnectionState() == H323Connection::TransmitterSidePaused; }));
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> channels = a->Channels();
    return std::none_of(channels.begin(), channels.end(), [](const std::string& c) { return c.rfind("Tx-", 0) == 0; });
  }));
  ASSERT_TRUE(b->SendFullCapSet());
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> channels = a->Channels();
    return a->GetConnectionState() == H323Connection::EstablishedConnection &&
           std::any_of(channels.begin(), channels.end(), [](const std::string& c) { return c.rfind("Tx-", 0) == 0; });
  }));

  // A asks B to send T.38 over UDP.
  H323_T38Capability fax(H323_T38Capability::e_UDP);
  ASSERT_TRUE(a->GetRequestMode()->StartRequest(fax));
  ASSERT_TRUE(Eventually([&] { return events.Has("A mode accepted") && events.Has("B mode changed"); }));

  a->SendUserInputString("12#");
  a->SendUserInputTone('9', 160, 0, 0);
  ASSERT_TRUE(Eventually([&] { return events.Has("B string 12#") && events.Has("B tone 9 160"); }));

  H323ControlPDU rtd;
  static_cast<H245_RoundTripDelayRequest&>(rtd.BuildRequest(H245_RequestMessage::e_roundTripDelayRequest))
      .sequenceNumber.SetValue(42);
  ASSERT_TRUE(a->WriteControlPDU(rtd));
  ASSERT_TRUE(trace.WaitFor("() Started round trip delay: seq=", 2));
  EXPECT_EQ(events.Count("A error"), 0u);
  EXPECT_EQ(events.Count("B error"), 0u);
  Hangup();
}

TEST_F(RunningCallBadInput, WhatAPeerShouldNotSendOnARunningCall) {
  Call(13);
  // Tunnelled garbage, an OpenLogicalChannel for an audio format on the video session, messages for
  // channels that do not exist and a capability set of 256 entries, some unknown: each answered or
  // reported, and the call goes on.
  H323SignalPDU facility;
  facility.BuildFacility(*a, true);
  facility.h323_uu_pdu.IncludeOptionalField(H225_H323_UU_PDU::e_h245Control);
  facility.h323_uu_pdu.h245Control.SetSize(1);
  static_cast<SAsnOctetString&>(facility.h323_uu_pdu.h245Control[0]).SetValue({0xff, 0x13, 0x00, 0x7e});
  ASSERT_TRUE(a->WriteSignalPDU(facility));
  ASSERT_TRUE(trace.WaitFor("() Invalid PDU decode."));

  H323ControlPDU wrongSession;
  H245Test::BuildG711Open(wrongSession, 777, 2, Tools::SInAddr(10, 1, 1, 1), 30001);
  ASSERT_TRUE(a->WriteControlPDU(wrongSession));
  ASSERT_TRUE(trace.WaitFor("on invalid session 2"));
  // The reject names a channel that A never opened.
  ASSERT_TRUE(Eventually([&] { return events.Has("A error 2 Reject unknown"); }));

  H323ControlPDU unknownAck;
  unknownAck.BuildOpenLogicalChannelAck(999);
  ASSERT_TRUE(a->WriteControlPDU(unknownAck));
  ASSERT_TRUE(Eventually([&] { return events.Has("B error 2 Ack unknown"); }));

  H323ControlPDU big;
  H245_TerminalCapabilitySet& set = big.BuildTerminalCapabilitySet(*a, 77);
  set.capabilityTable.SetSize(256);
  for (size_t i = 0; i < 256; ++i) {
    auto& entry = static_cast<H245_CapabilityTableEntry&>(set.capabilityTable[i]);
    entry.capabilityTableEntryNumber.SetValue(unsigned(i + 1));
    entry.IncludeOptionalField(H245_CapabilityTableEntry::e_capability);
    H323_G711Capability(i % 2 ? H323_G711Capability::muLaw : H323_G711Capability::ALaw, 0, 20, 20)
        .OnSendingPDU(entry.capability);
    if (i % 3 == 0) {
      // G.722 at 64 kbit/s: unknown here.
      auto& audio = static_cast<SAsnChoice&>(entry.capability.GetObject());
      audio.SetTag(H245_AudioCapability::e_g722_64k, AsnDefaultTagClass);
      audio.GetAsInteger().SetValue(2);
    }
  }
  ASSERT_TRUE(a->WriteControlPDU(big));
  ASSERT_TRUE(trace.WaitFor("pduSeq=77"));

  a->SendUserInputString("still here");
  ASSERT_TRUE(Eventually([&] { return events.Has("B string still here"); }));
  EXPECT_EQ(b->GetConnectionState(), H323Connection::EstablishedConnection);
  Hangup();
}

TEST_F(FastStartBadInput, AnEmptyFastStartElementCostsOnlyItself) {
  // The caller's Setup and the Connect it receives each begin with an empty element: the other
  // proposals and answers still make the call.
  caller.fastStart = true;
  caller.emptyFastStartEntry = true;
  Call(16);
  ExpectAudioBothWays();
  EXPECT_TRUE(trace.Contains("() Fast start accepted by remote endpoint"));
  EXPECT_FALSE(trace.Contains("Exception in ASN decode"));
  EXPECT_EQ(a->GetControlChannel(), a->GetSignalChannel());
  Hangup();
}

TEST_F(SeparateH245BadInput, AThirdHostAndParametersNestedThousandsDeepOnTheH245Connection) {
  // A third address reaches the answerer's H.245 port before the caller: it is refused, traced, and
  // the caller's own connection is taken afterwards.
  caller.tunnelling = answerer.tunnelling = false;
  caller.intruder = Loopback(21);
  Call(19);
  EXPECT_TRUE(events.Has("A intruder closed"));
  EXPECT_TRUE(trace.Contains("() H.245 connection from " + Text(Loopback(21)) + ":"));
  ExpectAudioBothWays();
  H323TransportTCP* control = a->GetSeparateControlChannel();
  ASSERT_NE(control, nullptr);

  // The bits written by hand are what the classes make of a shallow value.
  H323ControlPDU shallow;
  auto& message = static_cast<H245_GenericMessage&>(shallow.BuildRequest(H245_RequestMessage::e_genericRequest));
  message.messageIdentifier.SetTag(H245_CapabilityIdentifier::e_standard, AsnDefaultTagClass);
  static_cast<SAsnObjectId&>(message.messageIdentifier.GetObject()) = "0.0.8.245.1.1";
  message.IncludeOptionalField(H245_GenericMessage::e_messageContent);
  SAsnArray* list = &message.messageContent;
  for (unsigned level = 0; level <= 3; ++level) {
    list->SetSize(1);
    auto& parameter = static_cast<H245_GenericParameter&>((*list)[0]);
    parameter.parameterIdentifier.SetTag(H245_ParameterIdentifier::e_standard, AsnDefaultTagClass);
    parameter.parameterIdentifier.GetAsInteger().SetValue(level);
    parameter.parameterValue.SetTag(level < 3 ? 7 : 0, AsnDefaultTagClass);
    if (level < 3) list = static_cast<SAsnArray*>(parameter.parameterValue.GetObjectPtr());
  }
  SPerStream encoded;
  shallow.Encode(encoded);
  ASSERT_TRUE(encoded.CompleteEncoding());
  ASSERT_EQ(std::vector<unsigned char>(encoded.begin(), encoded.end()), NestedGenericRequest(3));

  // 5,000 levels in one open type stop at the decoder's nesting limit, 10,000 in fragments at the
  // fragmented length: each costs its own frame only.
  for (unsigned depth : {5000u, 10000u}) {
    const std::vector<unsigned char> deep = NestedGenericRequest(depth);
    Tools::SByteArray frame(int(deep.size()));
    std::copy(deep.begin(), deep.end(), frame.GetPointer());
    ASSERT_TRUE(control->WritePDU(frame)) << depth;
  }
  ASSERT_TRUE(trace.WaitFor("() Invalid PDU decode.", 2)) << trace.Text();
  a->SendUserInputString("still here");
  ASSERT_TRUE(Eventually([&] { return events.Has("B string still here"); }));
  EXPECT_EQ(b->GetConnectionState(), H323Connection::EstablishedConnection);
  EXPECT_EQ(events.Count("B error"), 0u);
  Hangup();
}

}  // namespace
