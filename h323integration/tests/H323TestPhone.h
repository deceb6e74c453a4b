// A test phone: a stack endpoint that carries media itself (a tone out, received samples kept),
// registers at a gatekeeper by RAS, places calls with fast start or with H.245 tunnelled or on its own
// connection, answers calls, sends user input and keeps what it receives.
#pragma once

#include "H323MediaSupport.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Listener.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace H323IntegrationTest {

class H323TestPhone : public H323EndPoint {
public:
  // The phone's alias and the address its listener, RAS and RTP sessions bind.
  H323TestPhone(const std::string& alias, const Tools::SInAddr& address, unsigned short rtpBase = 52000);
  ~H323TestPhone() override;

  // The call-signalling listener on a free port of the phone's address.
  bool Listen();
  unsigned short SignallingPort() const { return listener ? listener->GetListenerPort() : 0; }
  const Tools::SInAddr& Address() const { return address; }
  const std::string& Alias() const { return alias; }

  // Discovery (GRQ) and registration (RRQ) of the alias at "ip:a.b.c.d:port"; true once registered.
  bool Register(const std::string& gatekeeper);
  // A lightweight RRQ renewing the registration.
  bool Renew();
  // URQ; the gatekeeper client goes.
  bool Unregister();

  // Places a call to "ip:host:port" (through the gatekeeper when registered); the call's token.
  std::string Call(const std::string& remote);
  bool Hangup(const std::string& token);
  // The call under the token (the last one made or answered when empty), with one counted reference
  // the caller gives back (DecRef); null without one.
  H323Connection* Find(const std::string& token = std::string());
  bool SendDigit(const std::string& token, char digit, bool asString);

  // Received user input ("tone 5", "string 5") and the calls' events ("established", "cleared").
  std::vector<std::string> Events();
  bool HasEvent(const std::string& line);
  // The samples of the last receiving channel, or none.
  std::vector<int16_t> ReceivedSamples();

  // How the next calls are placed (fast start proposed or not) and answered.
  std::atomic<bool> fastStart{true};
  std::atomic<bool> tunnelling{true};
  std::atomic<bool> answer{true};

  // ---- The stack's up-calls ---------------------------------------------------------------------------
  H323Connection* CreateConnection(unsigned callReference, const std::string& token, unsigned traceContext,
                                   Tools::SRefMutex* mutex) override;
  bool OpenAudioChannel(H323Connection& connection, bool isEncoding, unsigned bufferSize, H323Codec* codec) override;
  void OnConnectionEstab(H323Connection& connection, const std::string& token) override;
  void OnConnectnCleared(H323Connection& connection, const std::string& token) override;
  void OnUserInputString(H323Connection& connection, const std::string& text) override;
  void OnUserInputTone(H323Connection& connection, char tone, unsigned duration, unsigned channel,
                       unsigned timestamp) override;

  void AddEvent(const std::string& line);
  void ConnectionDeleted();

private:
  std::string alias;
  Tools::SInAddr address;
  std::unique_ptr<H323ListenerTCP> listener;
  std::mutex lock;
  std::vector<std::string> events;
  std::string lastToken;
  std::atomic<bool> placing{false};
  std::atomic<int> created{0}, deleted{0};
  std::atomic<H323Test::ToneChannel*> sink{nullptr};
  std::vector<std::unique_ptr<H323Test::ToneChannel>> retiredSinks;
};

}  // namespace H323IntegrationTest
