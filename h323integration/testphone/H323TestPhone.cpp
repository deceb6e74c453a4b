#include "H323TestPhone.h"

#include "VkTCL/Constants.h"
#include "VkTCL/Endpoint.h"
#include "asn/H4502.h"
#include "h323/H245NegLogicalChannel.h"
#include "h323/H245Negotiator.h"
#include "h323/H323Capability.h"
#include "h323/H323Channel.h"
#include "h323/H323Gatekeeper.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "h323/H450Services.h"
#include "h323/H450xDispatcher.h"
#include "h323/RTP.h"
#include "velklib/Ref.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace H323IntegrationTest {

namespace {

constexpr unsigned NormalClearing = 16;
constexpr unsigned UserBusy = 17;
constexpr unsigned AudioSession = 1;

// The phone's side of a call: fast start proposed only when the phone says so (the stack's own answer
// starts the first proposal of each session and direction), the answer as the phone says, the
// dialled number in the Setup and the admission request, the cause of the peer's Release Complete.
class PhoneConnection : public H323Connection {
public:
  PhoneConnection(H323TestPhone& phone, unsigned callReference, const std::string& token, Tools::SRefMutex* mutex,
                  int id, bool fastStart, std::string dialled)
      : H323Connection(phone, callReference, token, mutex),
        id(id),
        phone(phone),
        fastStart(fastStart),
        dialled(std::move(dialled)) {}
  ~PhoneConnection() override { phone.ConnectionDeleted(); }

  void SlctFastStartChn(unsigned sessionID) override {
    if (fastStart) H323Connection::SlctFastStartChn(sessionID);
  }
  // An answer without fast start starts none of the caller's proposals: the Connect carries none.
  void OnSelectLogChan(bool withData) override {
    if (GetFastStartState() == FastStartResponse && !phone.answerFastStart) return;
    H323Connection::OnSelectLogChan(withData);
  }
  bool SendSignalSetup(const std::string& destination) override {
    return H323Connection::SendSignalSetup(dialled.empty() ? destination : dialled);
  }
  // The number dialled is the called party number and the destination alias; the phone's alias is its
  // name on display (the stack's Setup shows the number dialled there). Once the registration gave the
  // phone a number, that is the calling party number, and its alias and number are the source aliases.
  bool OnSendSignalSetup(H323SignalPDU& pdu) override {
    auto* setup = static_cast<H225_Setup_UUIE*>(pdu.h323_uu_pdu.h323_message_body.GetObjectPtr());
    if (setup == nullptr) return false;
    Q931& q931 = pdu.GetQ931();
    q931.RemoveIE(Q931::DisplayIE);
    q931.SetDisplayName(phone.Alias());
    const std::string number = phone.Number();
    if (!number.empty()) {
      q931.RemoveIE(Q931::CallingPartyNumberIE);
      q931.SetCallingPartyNumber(number, 1, 0, -1, -1);
      setup->IncludeOptionalField(H225_Setup_UUIE::e_sourceAddress);
      setup->sourceAddress.SetSize(2);
      H323SetAliasAddress(phone.Alias(), static_cast<H225_AliasAddress&>(setup->sourceAddress[0]));
      H323SetAliasAddress(number, static_cast<H225_AliasAddress&>(setup->sourceAddress[1]));
    }
    if (!dialled.empty()) {
      if (H323EndPoint::IsDialableDigits(dialled)) pdu.GetQ931().SetCalledPartyNumber(dialled, 1, 0);
      setup->IncludeOptionalField(H225_Setup_UUIE::e_destinationAddress);
      setup->destinationAddress.SetSize(1);
      H323SetAliasAddress(dialled, static_cast<H225_AliasAddress&>(setup->destinationAddress[0]));
    }
    if (!H323Connection::OnSendSignalSetup(pdu)) return false;
    if (phone.setupHook) phone.setupHook(pdu);
    return true;
  }
  // A routing gatekeeper need not take the H.245 tunnelled in our Setup: on its Connect, what it left
  // unanswered (capabilities, master/slave) goes again.
  bool OnOutgoingCall(H323SignalPDU& connect) override {
    if (!H323Connection::OnOutgoingCall(connect)) return false;
    if (fastStart || !IsH245Tunnelling()) return true;
    H245NegMasterSlaveDetermination* msd = GetMasterSlaveDetermination();
    H245NegTerminalCapabilitySet* tcs = GetCapabilityExchange();
    if ((msd == nullptr || msd->IsDetermined()) && (tcs == nullptr || tcs->HasSentCapabilities())) return true;
    return SendFullCapSet();
  }
  bool AcceptIncomingCall(H323SignalPDU& setup, H323SignalPDU& alerting) override {
    std::string from;
    if (!setup.GetQ931().GetCallingPartyNumber(from) || from.empty()) from = GetRemoteDisplayName();
    phone.AddEvent("incoming " + std::to_string(id) + " " + (from.empty() ? "-" : from));
    if (phone.answerMode == H323TestPhone::AnswerMode::Busy) {
      SetQ931Cause(UserBusy);
      return false;
    }
    return H323Connection::AcceptIncomingCall(setup, alerting);
  }
  AnswerCallResponse OnAnswerCall(const std::string& callerName, H323SignalPDU& setup,
                                  H323SignalPDU& connect) override {
    if (phone.answerMode == H323TestPhone::AnswerMode::Manual) return AnswerCallPending;
    return H323Connection::OnAnswerCall(callerName, setup, connect);
  }
  bool OnAlerting(H323SignalPDU& pdu, const std::string& name) override {
    phone.AddEvent("alerting " + std::to_string(id));
    return H323Connection::OnAlerting(pdu, name);
  }
  // Reported once the signalling thread is done: a Release Complete that crossed our own clearing
  // (the peer's end-session command comes first) still gives its cause.
  void CleanUpOnTermination() override {
    H323Connection::CleanUpOnTermination();
    if (!reported.exchange(true)) phone.OnReleased(id, ReleaseCause(), GetAdmissionRejectReason());
  }
  // A peer's end-session command is followed by its Release Complete, whose cause the phone reports:
  // the call ends with that (or with the connection's end), not at once without the cause.
  bool OnH245Command(const H323ControlPDU& pdu) override {
    const auto* command = dynamic_cast<const SAsnChoice*>(pdu.GetObjectPtr());
    if (command != nullptr && command->GetTag() == H245_CommandMessage::e_endSessionCommand) return true;
    return H323Connection::OnH245Command(pdu);
  }
  bool OnForeignRtpPacket(H323Channel& channel, const RTP_DataFrame& frame) override {
    return phone.OnTelephoneEventPacket(*this, frame) || H323Connection::OnForeignRtpPacket(channel, frame);
  }
  bool OnRelComplete(H323SignalPDU& pdu) override {
    unsigned cause = 0;
    if (pdu.GetQ931().GetCause(cause)) receivedCause = cause;
    return H323Connection::OnRelComplete(pdu);
  }
  // The peer's cause, else the one this side sent, else normal clearing.
  unsigned ReleaseCause() const {
    if (receivedCause != 0) return receivedCause;
    return GetQ931Cause() != 0 ? GetQ931Cause() : NormalClearing;
  }
  const std::string& Dialled() const { return dialled; }

  const int id;

private:
  H323TestPhone& phone;
  bool fastStart;
  std::string dialled;
  std::atomic<unsigned> receivedCause{0};
  std::atomic<bool> reported{false};
};

// The phone's gatekeeper client keeps the numbers the registration confirm gives the phone's alias:
// the first is the phone's calling number.
class PhoneGatekeeper : public H323Gatekeeper {
public:
  PhoneGatekeeper(H323TestPhone& phone, const Tools::SInAddr& interface)
      : H323Gatekeeper(&phone, Tools::SIpAddress(interface, 0)), phone(phone) {}
  bool OnReceiveRCF(const H225_RegistrationConfirm& rcf) override {
    if (rcf.HasOptionalField(H225_RegistrationConfirm::e_terminalAlias)) {
      std::vector<std::string> numbers;
      H323GetAliasStringsOfType(rcf.terminalAlias, H225_AliasAddress::e_dialedDigits, numbers);
      if (!numbers.empty()) phone.SetNumber(numbers.front());
    }
    return H323Gatekeeper::OnReceiveRCF(rcf);
  }

private:
  H323TestPhone& phone;
};

// An H.450 invoke of the opcode, with the argument when given, in a Facility on the connection.
bool SendInvoke(H323Connection& connection, int opcode, const SAsnObject* argument = nullptr) {
  H450xDispatcher* dispatcher = connection.GetH450Dispatcher();
  if (dispatcher == nullptr) return false;
  H450ServiceAPDU apdu;
  X880_Invoke& invoke = apdu.BuildInvoke(dispatcher->GetNextInvokeId(), opcode);
  if (argument != nullptr && !H450ServiceAPDU::SetArgument(invoke, *argument)) return false;
  return apdu.SendInFacility(connection);
}

// "ip:a.b.c.d" of an "ip:a.b.c.d:port" text.
std::string HostOf(const std::string& address) {
  const size_t colon = address.find(':', 3);
  return colon == std::string::npos ? address : address.substr(0, colon);
}

// The phone speaks with the server's H.221 code and numbers its calls in the server's sequence, as
// the tests run it in the server's process.
H323EndPoint::Options PhoneStackOptions() {
  H323EndPoint::Options options;
  options.h221CountryCode = VkTCL::Const::H221CountryCode;
  options.h221Extension = VkTCL::Const::H221Extension;
  options.manufacturerCode = VkTCL::Const::H221ManufacturerCode;
  options.nextCallNumber = [] { return VkTCL::NextCallNumber(); };
  return options;
}

}  // namespace

H323TestPhone::H323TestPhone(const std::string& alias, const Tools::SInAddr& address, unsigned short rtpBase,
                             double toneHz)
    : H323EndPoint(PhoneStackOptions()), alias(alias), address(address), toneHz(toneHz) {
  // The alias names the phone in discovery and in its Setups.
  firstName = alias;
  rtpBasePort = rtpBase;
  rtpLastPort = static_cast<unsigned short>(rtpBase + 198);
  // A request unanswered for half a second is sent again, twice: a gatekeeper that went away costs a
  // call attempt under 2 s, and the phone's goodbye (sent once, Unregister) under one. Discovery asks
  // each second, ten times: a quit while it runs is heard within a second.
  rasRequestTimeout = Tools::STimeInterval(500);
  gatekeeperDiscoveryTimeout = Tools::STimeInterval(1000);
  gatekeeperDiscoveryRetries = 9;
  H323Test::SetCallCapabilities(*this);
}

H323TestPhone::~H323TestPhone() {
  leaving = true;
  {
    std::lock_guard<std::mutex> guard(registerLock);
    if (registerAgain.joinable()) registerAgain.join();
  }
  if (listener) listener->Close();
  ClearAllCalls(H323Connection::LocalTermination);
  // Cleared calls go once the last of their threads lets go; they must be gone before the endpoint.
  for (int i = 0; i < 1000 && deleted < created; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  RemoveMainGatekeeper(0);
}

H323Gatekeeper* H323TestPhone::CreateGatekeeper(const Tools::SInAddr& interface) {
  auto* client = new PhoneGatekeeper(*this, interface);
  client->IncRef(__FILE__, __LINE__);  // the endpoint's, which keeps the gatekeeper
  return client;
}

void H323TestPhone::SetNumber(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock);
  number = text;
}

std::string H323TestPhone::Number() {
  std::lock_guard<std::mutex> guard(lock);
  return number;
}

bool H323TestPhone::Listen() {
  listener = std::make_unique<H323ListenerTCP>(this, address, 0);
  return StartListener(listener.get());
}

bool H323TestPhone::Register(const std::string& gatekeeper) {
  {
    std::lock_guard<std::mutex> guard(placingLock);
    gatekeeperHost = HostOf(gatekeeper);
  }
  if (!SetGatekeeper(gatekeeper, alias, address, false, 0, 0)) return false;
  const std::string id = EndpointId();
  if (id.empty()) return false;
  registered = true;
  AddEvent("registered " + id);
  return true;
}

std::string H323TestPhone::EndpointId() {
  auto client = Tools::SRef<H323Gatekeeper>::Adopt(GetGatekeeper(), VK_HERE);
  if (!client) return std::string();
  auto registration = Tools::SRef<H323Gatekeeper::Client>::Adopt(client->FindClientByAlias(alias), VK_HERE);
  std::string id;
  if (registration && registration->IsRegistered()) id = registration->EndpointId();
  return id;
}

bool H323TestPhone::Renew() {
  auto client = Tools::SRef<H323Gatekeeper>::Adopt(GetGatekeeper(), VK_HERE);
  if (!client) return false;
  return client->RegistrationReq(alias, true, 0, 0, false);
}

bool H323TestPhone::Unregister() {
  leaving = true;
  rasRequestRetries = 0;
  {
    std::lock_guard<std::mutex> guard(registerLock);
    if (registerAgain.joinable()) registerAgain.join();
  }
  const bool done = RemoveMainGatekeeper(0);
  if (done && registered.exchange(false)) AddEvent("unregistered");
  return done;
}

bool H323TestPhone::OnGKRegLost(H323Gatekeeper::Client* client) {
  if (registered.exchange(false)) AddEvent("unregistered");
  // Registers again from a thread of its own: this runs on the RAS thread that reads the answer.
  // A running attempt is left alone: it waits for answers this thread reads.
  std::unique_lock<std::mutex> guard(registerLock, std::try_to_lock);
  if (guard.owns_lock() && !leaving && !reregistering) {
    if (registerAgain.joinable()) registerAgain.join();
    reregistering = true;
    registerAgain = std::thread([this] {
      for (int attempt = 0; attempt < 50 && !leaving && !registered; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto gatekeeper = Tools::SRef<H323Gatekeeper>::Adopt(GetGatekeeper(), VK_HERE);
        if (!gatekeeper) break;
        const bool done = gatekeeper->RegClientAgain(alias, false, true);
        gatekeeper.Reset();
        const std::string id = done ? EndpointId() : std::string();
        if (!id.empty() && !registered.exchange(true)) AddEvent("registered " + id);
      }
      reregistering = false;
    });
  }
  return H323EndPoint::OnGKRegLost(client);
}

int H323TestPhone::Call(const std::string& remote, CallMode mode) {
  // A number or alias goes to the gatekeeper's call-signalling port until the ACF names the route.
  const bool direct = remote.rfind("ip:", 0) == 0;
  std::lock_guard<std::mutex> guard(placingLock);
  std::string target = remote;
  if (!direct) {
    if (gatekeeperHost.empty()) return 0;
    target = gatekeeperHost + ":1720";
  }
  placingMode = mode;
  placingNumber = direct ? std::string() : remote;
  placedId = 0;
  placingThread = std::this_thread::get_id();
  const std::string token = MakeCall(target, address);
  placingThread = std::thread::id();
  return token.empty() ? 0 : placedId;
}

H323Connection* H323TestPhone::CreateConnection(unsigned callReference, const std::string& token, unsigned,
                                                Tools::SRefMutex* mutex) {
  // Only a call we place proposes fast start; an answer takes from the caller's proposals. MakeCall
  // runs this on the placing thread (placingLock held), an incoming call on its signalling thread.
  const bool outgoing = placingThread.load() == std::this_thread::get_id();
  const CallMode mode = outgoing ? placingMode : CallMode::FastStart;
  const std::string dialled = outgoing ? placingNumber : std::string();
  int id;
  {
    std::lock_guard<std::mutex> guard(lock);
    id = ++lastId;
  }
  if (outgoing) placedId = id;
  auto* connection = new PhoneConnection(*this, callReference, token, mutex, id,
                                         outgoing && mode == CallMode::FastStart, dialled);
  connection->SetH245Tunnelling(!outgoing || mode != CallMode::Separate);
  // The registration that asks admission and disengagement for the call is the phone's alias.
  connection->SetEndpointTypeHint(alias);
  if (!connection->Init()) {
    delete connection;
    return nullptr;
  }
  ++created;
  std::lock_guard<std::mutex> guard(lock);
  calls[id] = CallEntry{token, dialled};
  return connection;
}

void H323TestPhone::ConnectionDeleted() { ++deleted; }

int H323TestPhone::IdOf(H323Connection& connection) {
  auto* phoneConnection = dynamic_cast<PhoneConnection*>(&connection);
  return phoneConnection ? phoneConnection->id : 0;
}

std::string H323TestPhone::Token(int id) {
  std::lock_guard<std::mutex> guard(lock);
  const auto found = calls.find(id);
  return found == calls.end() ? std::string() : found->second.token;
}

H323Connection* H323TestPhone::Find(int id) {
  const std::string token = Token(id);
  return token.empty() ? nullptr : FindConnection(token);
}

int H323TestPhone::NewestCall() {
  const std::vector<int> live = LiveCalls();
  return live.empty() ? 0 : live.back();
}

std::vector<int> H323TestPhone::LiveCalls() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<int> live;
  for (const auto& [id, entry] : calls)
    if (!entry.released) live.push_back(id);
  return live;
}

template <class Action>
bool H323TestPhone::WithCall(int id, Action action) {
  auto connection = Tools::SRef<H323Connection>::Adopt(Find(id), VK_HERE);
  if (!connection) return false;
  return action(*connection);
}

bool H323TestPhone::Answer(int id) {
  return WithCall(id, [](H323Connection& connection) {
    if (connection.GetAnswerResponse() != H323Connection::AnswerCallPending) return false;
    connection.AnsweringCall(H323Connection::AnswerCallNow);
    return true;
  });
}

bool H323TestPhone::Hangup(int id) {
  const std::string token = Token(id);
  if (token.empty()) return false;
  WithCall(id, [](H323Connection& connection) {
    if (connection.GetQ931Cause() == 0) connection.SetQ931Cause(NormalClearing);
    return true;
  });
  return ClearCall(token, H323Connection::LocalTermination);
}

bool H323TestPhone::Hold(int id, HoldMode mode) {
  const bool held = WithCall(id, [&](H323Connection& connection) {
    return mode == HoldMode::H450 ? SendInvoke(connection, H4504Handler::RemoteHold) : connection.SendEmptyCapSet();
  });
  if (!held) return false;
  {
    std::lock_guard<std::mutex> guard(lock);
    calls[id].heldByCapabilitySet = mode == HoldMode::EmptyCapabilitySet;
  }
  AddEvent("held " + std::to_string(id));
  return true;
}

bool H323TestPhone::Retrieve(int id) {
  bool byCapabilitySet;
  {
    std::lock_guard<std::mutex> guard(lock);
    const auto found = calls.find(id);
    if (found == calls.end()) return false;
    byCapabilitySet = found->second.heldByCapabilitySet;
  }
  const bool retrieved = WithCall(id, [&](H323Connection& connection) {
    return byCapabilitySet ? connection.SendFullCapSet() : SendInvoke(connection, H4504Handler::RemoteRetrieve);
  });
  if (retrieved) AddEvent("retrieved " + std::to_string(id));
  return retrieved;
}

bool H323TestPhone::Transfer(int id, int to) {
  std::string number;
  {
    std::lock_guard<std::mutex> guard(lock);
    const auto found = calls.find(to);
    if (found == calls.end() || calls.count(id) == 0 || id == to) return false;
    number = found->second.dialled;
  }
  return TransferTo(id, number);
}

bool H323TestPhone::TransferTo(int id, const std::string& number) {
  H4502_CTInitiateArg initiate(16, AsnUniversal);
  initiate.callIdentity.SetString("");
  if (!number.empty()) {
    initiate.reroutingNumber.destinationAddress.SetSize(1);
    H323SetAliasAddress(number, static_cast<H225_AliasAddress&>(initiate.reroutingNumber.destinationAddress[0]));
  }
  return WithCall(id, [&](H323Connection& connection) {
    return SendInvoke(connection, H4502Handler::CallTransferInitiate, &initiate);
  });
}

namespace {

// The RFC 4733 event code of a key, -1 for none.
int EventCode(char key) {
  static const std::string keys = "0123456789*#ABCD";
  const size_t at = keys.find(char(std::toupper(static_cast<unsigned char>(key))));
  return at == std::string::npos ? -1 : int(at);
}

// The call's sending audio channel, or none.
H323_RTPChannel* AudioTransmitter(H323Connection& connection) {
  if (H245NegLogicalChannels* channels = connection.GetLogicalChannels())
    for (size_t i = 0; i < channels->GetSize(); ++i) {
      H323Channel* channel = channels->GetChannelAt(i);
      if (channel != nullptr && channel->GetSessionID() == AudioSession &&
          channel->GetDirection() == H323Channel::IsTransmitter)
        if (auto* rtp = dynamic_cast<H323_RTPChannel*>(channel)) return rtp;
    }
  for (H323Channel* channel : connection.GetFastStartChannels())
    if (channel != nullptr && channel->GetSessionID() == AudioSession &&
        channel->GetDirection() == H323Channel::IsTransmitter)
      if (auto* rtp = dynamic_cast<H323_RTPChannel*>(channel)) return rtp;
  return nullptr;
}

}  // namespace

bool H323TestPhone::SendDigit(int id, char digit, bool asString) {
  return WithCall(id, [&](H323Connection& connection) {
    if (asString) {
      connection.SendUserInputString(std::string(1, digit));
      return true;
    }
    const int code = EventCode(digit);
    const auto* events = dynamic_cast<const H323_TelephonyEventCapability*>(
        connection.GetRemoteCapabilities().FindCapability6(H323Capability::TelephonyEvent, -1));
    H323_RTPChannel* transmitter = code >= 0 && events != nullptr && events->HasEvent(unsigned(code))
                                       ? AudioTransmitter(connection)
                                       : nullptr;
    if (transmitter != nullptr && transmitter->SendTelephoneEvent(unsigned(code), events->GetPayloadType(), 100))
      return true;
    connection.SendUserInputTone(digit, 100, 0, 0);
    return true;
  });
}

void H323TestPhone::AnnounceTelephoneEvents(unsigned payloadType) {
  eventPayloadType = int(payloadType);
  SetCapability(0, 3, new H323_TelephonyEventCapability(payloadType));
}

bool H323TestPhone::OnTelephoneEventPacket(H323Connection& connection, const RTP_DataFrame& frame) {
  if (eventPayloadType < 0 || frame.GetPayloadType() != eventPayloadType) return false;
  if (frame.GetPayloadSize() < 4) return true;
  static const char keys[] = "0123456789*#ABCD";
  const unsigned event = frame.GetPayloadPtr()[0];
  const int id = IdOf(connection);
  {
    std::lock_guard<std::mutex> guard(lock);
    const auto last = lastEventTimestamp.find(id);
    if (last != lastEventTimestamp.end() && last->second == frame.GetTimestamp()) return true;
    lastEventTimestamp[id] = frame.GetTimestamp();
  }
  AddEvent("event " + std::to_string(id) + " " + (event < 16 ? std::string(1, keys[event]) : std::to_string(event)));
  return true;
}

H323TestPhone::RtpStats H323TestPhone::Stats(int id) {
  RtpStats stats;
  WithCall(id, [&](H323Connection& connection) {
    RTP_UDP* session = connection.FindSession(AudioSession);
    if (session == nullptr) return false;
    stats.received = session->GetPacketsReceived();
    stats.sent = session->GetPacketsSent();
    const Tools::SIpAddress sender = session->GetLastDataSender();
    if (sender.GetPort() != 0) stats.lastSender = sender.AsString();
    return true;
  });
  return stats;
}

std::vector<std::string> H323TestPhone::Events() {
  std::lock_guard<std::mutex> guard(lock);
  return events;
}

bool H323TestPhone::HasEvent(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock);
  return std::find(events.begin(), events.end(), line) != events.end();
}

void H323TestPhone::SetEventListener(std::function<void(const std::string&)> listener) {
  std::lock_guard<std::mutex> guard(lock);
  eventListener = std::move(listener);
}

void H323TestPhone::AddEvent(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock);
  events.push_back(line);
  // Under the lock, so that listeners see the lines in order.
  if (eventListener) eventListener(line);
}

std::vector<int16_t> H323TestPhone::ReceivedSamples() {
  H323Test::ToneChannel* channel = sink;
  return channel != nullptr ? channel->Received() : std::vector<int16_t>();
}

bool H323TestPhone::OpenAudioChannel(H323Connection&, bool isEncoding, unsigned, H323Codec* codec) {
  auto* audio = dynamic_cast<H323AudioCodec*>(codec);
  if (audio == nullptr) return false;
  auto channel = std::make_unique<H323Test::ToneChannel>(toneHz);
  audio->SetSilenceThreshold(0);
  // The phone keeps its channels, so a test reads received samples after the codec has gone.
  audio->AttachChannel(channel.get(), false);
  if (!isEncoding) sink = channel.get();
  std::lock_guard<std::mutex> guard(lock);
  retiredSinks.push_back(std::move(channel));
  return true;
}

void H323TestPhone::OnConnectionEstab(H323Connection& connection, const std::string&) {
  AddEvent("connected " + std::to_string(IdOf(connection)));
}

void H323TestPhone::OnReleased(int id, unsigned cause, int admissionReject) {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (calls.count(id) != 0) calls[id].released = true;
  }
  AddEvent("released " + std::to_string(id) + " cause=" + std::to_string(cause) +
           (admissionReject >= 0 ? " arj=" + std::to_string(admissionReject) : std::string()));
}

void H323TestPhone::OnUserInputString(H323Connection& connection, const std::string& text) {
  for (char c : text) AddEvent("dtmf " + std::to_string(IdOf(connection)) + " " + std::string(1, c));
}

void H323TestPhone::OnUserInputTone(H323Connection& connection, char tone, unsigned, unsigned, unsigned) {
  AddEvent("dtmf " + std::to_string(IdOf(connection)) + " " + std::string(1, tone));
}

}  // namespace H323IntegrationTest
