#include "H323TestPhone.h"

#include "h323/H323Gatekeeper.h"
#include "h323/H323Transport.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace H323IntegrationTest {

namespace {

// The phone's side of a call: fast start proposed only when the phone says so (the stack's own answer
// starts the first proposal of each session and direction), the answer as the phone says.
class PhoneConnection : public H323Connection {
public:
  PhoneConnection(H323TestPhone& phone, unsigned callReference, const std::string& token, Tools::SRefMutex* mutex,
                  bool fastStart)
      : H323Connection(phone, callReference, token, mutex), phone(phone), fastStart(fastStart) {}
  ~PhoneConnection() override { phone.ConnectionDeleted(); }

  void SlctFastStartChn(unsigned sessionID) override {
    if (fastStart) H323Connection::SlctFastStartChn(sessionID);
  }
  AnswerCallResponse OnAnswerCall(const std::string& callerName, H323SignalPDU& setup,
                                  H323SignalPDU& connect) override {
    phone.AddEvent("incoming " + callerName);
    return phone.answer ? H323Connection::OnAnswerCall(callerName, setup, connect) : AnswerCallDenied;
  }

private:
  H323TestPhone& phone;
  bool fastStart;
};

}  // namespace

H323TestPhone::H323TestPhone(const std::string& alias, const Tools::SInAddr& address, unsigned short rtpBase)
    : alias(alias), address(address) {
  rtpBasePort = rtpBase;
  rtpLastPort = static_cast<unsigned short>(rtpBase + 198);
  H323Test::SetCallCapabilities(*this);
}

H323TestPhone::~H323TestPhone() {
  if (listener) listener->Close();
  ClearAllCalls(H323Connection::LocalTermination);
  // Cleared calls go once the last of their threads lets go; they must be gone before the endpoint.
  for (int i = 0; i < 1000 && deleted < created; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  RemoveMainGatekeeper(0);
}

bool H323TestPhone::Listen() {
  listener = std::make_unique<H323ListenerTCP>(this, address, 0);
  return StartListener(listener.get());
}

bool H323TestPhone::Register(const std::string& gatekeeper) {
  if (!SetGatekeeper(gatekeeper, alias, address, false, 0, 0)) return false;
  H323Gatekeeper* client = GetGatekeeper();
  if (client == nullptr) return false;
  H323Gatekeeper::Client* registration = client->FindClientByAlias(alias);
  const bool registered = registration != nullptr && registration->IsRegistered();
  if (registration != nullptr) registration->DecRef(__FILE__, __LINE__);
  client->DecRef(__FILE__, __LINE__);
  return registered;
}

bool H323TestPhone::Renew() {
  H323Gatekeeper* client = GetGatekeeper();
  if (client == nullptr) return false;
  const bool renewed = client->RegistrationReq(alias, true, 0, 0, false);
  client->DecRef(__FILE__, __LINE__);
  return renewed;
}

bool H323TestPhone::Unregister() { return RemoveMainGatekeeper(0); }

std::string H323TestPhone::Call(const std::string& remote) {
  placing = true;
  const std::string token = MakeCall(remote, address);
  placing = false;
  std::lock_guard<std::mutex> guard(lock);
  if (!token.empty()) lastToken = token;
  return token;
}

bool H323TestPhone::Hangup(const std::string& token) { return ClearCall(token, H323Connection::LocalTermination); }

H323Connection* H323TestPhone::Find(const std::string& token) {
  std::string chosen = token;
  if (chosen.empty()) {
    std::lock_guard<std::mutex> guard(lock);
    chosen = lastToken;
  }
  return FindConnection(chosen);
}

bool H323TestPhone::SendDigit(const std::string& token, char digit, bool asString) {
  H323Connection* connection = Find(token);
  if (connection == nullptr) return false;
  if (asString)
    connection->SendUserInputString(std::string(1, digit));
  else
    connection->SendUserInputTone(digit, 100, 0, 0);
  connection->DecRef(__FILE__, __LINE__);
  return true;
}

std::vector<std::string> H323TestPhone::Events() {
  std::lock_guard<std::mutex> guard(lock);
  return events;
}

bool H323TestPhone::HasEvent(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock);
  return std::find(events.begin(), events.end(), line) != events.end();
}

void H323TestPhone::AddEvent(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock);
  events.push_back(line);
}

std::vector<int16_t> H323TestPhone::ReceivedSamples() {
  H323Test::ToneChannel* channel = sink;
  return channel != nullptr ? channel->Received() : std::vector<int16_t>();
}

H323Connection* H323TestPhone::CreateConnection(unsigned callReference, const std::string& token, unsigned,
                                                Tools::SRefMutex* mutex) {
  // Only a call we place proposes fast start; an answer takes from the caller's proposals.
  auto* connection = new PhoneConnection(*this, callReference, token, mutex, fastStart && placing);
  connection->SetH245Tunnelling(tunnelling);
  if (!connection->Init()) {
    delete connection;
    return nullptr;
  }
  ++created;
  std::lock_guard<std::mutex> guard(lock);
  lastToken = token;
  return connection;
}

void H323TestPhone::ConnectionDeleted() { ++deleted; }

bool H323TestPhone::OpenAudioChannel(H323Connection&, bool isEncoding, unsigned, H323Codec* codec) {
  auto* audio = dynamic_cast<H323AudioCodec*>(codec);
  if (audio == nullptr) return false;
  auto channel = std::make_unique<H323Test::ToneChannel>();
  audio->SetSilenceThreshold(0);
  // The phone keeps its channels, so a test reads received samples after the codec has gone.
  audio->AttachChannel(channel.get(), false);
  if (!isEncoding) sink = channel.get();
  std::lock_guard<std::mutex> guard(lock);
  retiredSinks.push_back(std::move(channel));
  return true;
}

void H323TestPhone::OnConnectionEstab(H323Connection&, const std::string& token) { AddEvent("established " + token); }

void H323TestPhone::OnConnectnCleared(H323Connection& connection, const std::string& token) {
  AddEvent("cleared " + token);
  H323EndPoint::OnConnectnCleared(connection, token);
}

void H323TestPhone::OnUserInputString(H323Connection&, const std::string& text) { AddEvent("string " + text); }

void H323TestPhone::OnUserInputTone(H323Connection&, char tone, unsigned, unsigned, unsigned) {
  AddEvent(std::string("tone ") + tone);
}

}  // namespace H323IntegrationTest
