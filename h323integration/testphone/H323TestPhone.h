// A test phone: a stack endpoint that carries media itself (a tone out, received samples kept),
// registers at a gatekeeper by RAS, places calls with fast start or with H.245 tunnelled or on its own
// connection, answers them (at once, when told, or busy), sends user input, holds (H.450.4 remoteHold
// or an empty capability set), retrieves and transfers (H.450.2 callTransferInitiate), and reports
// what happens as event lines:
//   registered EPID, incoming ID FROM, alerting ID, connected ID, dtmf ID DIGIT (user input), event ID
//   DIGIT (an RFC 4733 telephone event received on the announced payload type), held ID, retrieved ID,
//   released ID cause=N (with arj=R when the gatekeeper rejected the call's admission, R its reason's
//   number), unregistered
// Calls are numbered from 1 in the order they were made or offered.
#pragma once

#include "H323MediaSupport.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Listener.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace H323IntegrationTest {

class H323TestPhone : public H323EndPoint {
public:
  // Fast start proposed in the Setup; or no fast start with H.245 tunnelled in the call signalling;
  // or no fast start with H.245 on a connection of its own.
  enum class CallMode { FastStart, Tunnelled, Separate };
  enum class AnswerMode { Auto, Manual, Busy };
  enum class HoldMode { H450, EmptyCapabilitySet };

  struct RtpStats {
    unsigned received = 0;
    unsigned sent = 0;
    std::string lastSender;  // "a.b.c.d:port", empty before the first packet
  };

  // The phone's alias and the address its listener, RAS and RTP sessions bind; the tone it sends.
  H323TestPhone(const std::string& alias, const Tools::SInAddr& address, unsigned short rtpBase = 52000,
                double toneHz = 1000.0);
  ~H323TestPhone() override;

  // The call-signalling listener on a free port of the phone's address.
  bool Listen();
  unsigned short SignallingPort() const { return listener ? listener->GetListenerPort() : 0; }
  const Tools::SInAddr& Address() const { return address; }
  const std::string& Alias() const { return alias; }

  // Discovery (GRQ) and registration (RRQ) of the alias at "ip:a.b.c.d:port"; true once registered
  // ("registered EPID"). The registration is renewed by lightweight RRQs at 3/4 of the granted time;
  // one the gatekeeper ends or refuses ("unregistered") is made again by a full RRQ.
  bool Register(const std::string& gatekeeper);
  // A lightweight RRQ renewing the registration.
  bool Renew();
  // URQ; the gatekeeper client goes ("unregistered").
  bool Unregister();
  std::string EndpointId();
  // The first number the registration confirm gave the alias (the calling number of its Setups).
  std::string Number();
  void SetNumber(const std::string& number);

  // Places a call to "ip:host:port", or, when registered, to a number or alias through the gatekeeper
  // (ARQ, then the Setup goes where the ACF says). The call's id, 0 when it could not start.
  int Call(const std::string& remote, CallMode mode = CallMode::FastStart);
  bool Answer(int id);
  bool Hangup(int id);
  bool Hold(int id, HoldMode mode);
  // Retrieves the call the way it was held.
  bool Retrieve(int id);
  // Transfers the remote party of call `id` to the remote party of call `to` (callTransferInitiate
  // on `id` naming the number `to` was placed to).
  bool Transfer(int id, int to);
  // callTransferInitiate on `id` naming `number` (none when empty).
  bool TransferTo(int id, const std::string& number);
  // A key as a signal goes as an RFC 4733 telephone event when the peer announced it receives them
  // and the call sends audio; as a user input indication otherwise.
  bool SendDigit(int id, char digit, bool asString);
  // Announces that the phone receives RFC 4733 telephone events "0-15" on `payloadType` (before
  // the first call); received ones are reported as "event ID DIGIT".
  void AnnounceTelephoneEvents(unsigned payloadType);
  // A telephone event packet of a receiving channel; true when it was one of the announced type.
  bool OnTelephoneEventPacket(H323Connection& connection, const RTP_DataFrame& frame);
  RtpStats Stats(int id);

  // The newest call not yet released (0: none), the ids of the calls not yet released, oldest first.
  int NewestCall();
  std::vector<int> LiveCalls();
  std::string Token(int id);
  // The call with one counted reference the caller gives back (DecRef); null without one.
  H323Connection* Find(int id);

  // Every event line so far; the listener, when set, gets each as it happens.
  std::vector<std::string> Events();
  bool HasEvent(const std::string& line);
  void SetEventListener(std::function<void(const std::string&)> listener);
  // The samples of the last receiving channel, or none.
  std::vector<int16_t> ReceivedSamples();

  std::atomic<AnswerMode> answerMode{AnswerMode::Auto};
  // Whether an answer takes the caller's fast start proposals; without, the channels are opened by
  // H.245 after the Connect (slow start).
  std::atomic<bool> answerFastStart{true};
  // When set, changes each Setup the phone sends, just before it is written (a test's ill-formed one).
  std::function<void(H323SignalPDU&)> setupHook;

  // ---- The stack's up-calls ---------------------------------------------------------------------------
  H323Gatekeeper* CreateGatekeeper(const Tools::SInAddr& interface) override;
  H323Connection* CreateConnection(unsigned callReference, const std::string& token, unsigned traceContext,
                                   Tools::SRefMutex* mutex) override;
  bool OpenAudioChannel(H323Connection& connection, bool isEncoding, unsigned bufferSize, H323Codec* codec) override;
  void OnConnectionEstab(H323Connection& connection, const std::string& token) override;
  void OnUserInputString(H323Connection& connection, const std::string& text) override;
  void OnUserInputTone(H323Connection& connection, char tone, unsigned duration, unsigned channel,
                       unsigned timestamp) override;
  bool OnGKRegLost(H323Gatekeeper::Client* client) override;

  void AddEvent(const std::string& line);
  // `admissionReject`: the reason of the gatekeeper's AdmissionReject, -1 when none came.
  void OnReleased(int id, unsigned cause, int admissionReject = -1);
  void ConnectionDeleted();

private:
  struct CallEntry {
    std::string token;
    std::string dialled;
    bool released = false;
    bool heldByCapabilitySet = false;
  };
  int IdOf(H323Connection& connection);
  template <class Action>
  bool WithCall(int id, Action action);

  std::string alias;
  std::string number;
  Tools::SInAddr address;
  double toneHz;
  std::unique_ptr<H323ListenerTCP> listener;
  std::mutex lock;
  std::vector<std::string> events;
  std::function<void(const std::string&)> eventListener;
  std::map<int, CallEntry> calls;
  int lastId = 0;
  // The call being placed: its mode and what was dialled, read by CreateConnection.
  std::mutex placingLock;
  std::atomic<std::thread::id> placingThread{};
  CallMode placingMode = CallMode::FastStart;
  std::string placingNumber;
  int placedId = 0;
  std::string gatekeeperHost;
  std::atomic<int> created{0}, deleted{0};
  std::atomic<bool> registered{false};
  std::atomic<bool> leaving{false};
  std::atomic<bool> reregistering{false};
  std::mutex registerLock;
  std::thread registerAgain;
  std::atomic<H323Test::ToneChannel*> sink{nullptr};
  std::atomic<int> eventPayloadType{-1};
  // Per call: the timestamp of the last event reported, so that an event's repeats count once.
  std::map<int, uint32_t> lastEventTimestamp;
  std::vector<std::unique_ptr<H323Test::ToneChannel>> retiredSinks;
};

}  // namespace H323IntegrationTest
