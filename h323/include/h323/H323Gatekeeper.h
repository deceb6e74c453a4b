// The gatekeeper client: the side of H.225.0 RAS with which this endpoint registers aliases at a
// foreign gatekeeper. One object speaks to one gatekeeper over one UDP RAS transport and registers
// any number of clients there (one alias each, with its own endpoint identifier, state and keep-alive
// timer). Requests wait in a table of pending requests that an expiry check resends and fails; the
// RAS thread reads the replies and the gatekeeper's own requests.
#pragma once

#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "velklib/Address.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Ref.h"
#include "velklib/Thread.h"
#include "velklib/ThreadPool.h"
#include "velklib/Time.h"
#include "velklib/Timer.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class H323Connection;
class H323EndPoint;

class H323Gatekeeper : public Tools::SObject, public Tools::SRefCnt {
public:
  // Kinds of client.
  enum ClientKind { PlainClient = 0, GatewayClient = 1, FaxClient = 3 };
  // Registration states of a client.
  enum ClientState {
    NeverConfirmed = 0, Unregistered = 1, Registered = 2, KeepAliveOutstanding = 3, LostNoResources = 4, Lost = 5
  };
  // Status of a pending request.
  enum RequestStatus { Pending = 0, Confirmed = 1, Rejected = 2, Failed = 3 };

  struct RegistrationInfo {
    std::string alias;
    int kind = PlainClient;
    int trunkId = 0;
    int faxChannels = 0;
  };

  class Client : public Tools::SObject, public Tools::SRefCnt {
  public:
    Client(H323Gatekeeper* gatekeeper, H323EndPoint* endpoint, const RegistrationInfo& info);
    ~Client() override;

    // The keep-alive timer ran out.
    virtual void OnRegExp();
    // Its work: a lightweight renewal, a re-registration, or the registration reported lost.
    void Expired();
    bool IsRegistered() const { return state == Registered || state == KeepAliveOutstanding; }

    H323Gatekeeper* gatekeeper;
    H323EndPoint* endpoint;
    RegistrationInfo info;
    // The identifier the gatekeeper gave: written by the RAS thread's confirmations, read by the
    // renewal timer's and the calls' threads.
    std::string EndpointId() const {
      std::lock_guard<std::mutex> guard(identifierLock);
      return endpointIdentifier;
    }
    void SetEndpointId(std::string identifier) {
      std::lock_guard<std::mutex> guard(identifierLock);
      endpointIdentifier = std::move(identifier);
    }
    Tools::STimer expiryTimer;
    std::atomic<int> state{NeverConfirmed};
    std::atomic<unsigned> lastSequence{0};
    // The sequence number of our unregistration while it waits for its answer, 0 otherwise. A renewal
    // that the expiry started meanwhile takes lastSequence; the answer is still found by this one.
    std::atomic<unsigned> unregisterSequence{0};

    class OnRegistrationExpiry_SNotifier : public Tools::SNotifierFunction {
    public:
      explicit OnRegistrationExpiry_SNotifier(Client* client) : Tools::SNotifierFunction(client) {}
      void Notify(int, int) override { static_cast<Client*>(target)->OnRegExp(); }
    };

  private:
    mutable std::mutex identifierLock;
    std::string endpointIdentifier;
  };

  // One sent request waiting for its answer.
  class RASReqInProgress : public Tools::SRefCnt {
  public:
    Tools::SSyncPoint answer;
    H323RasPDU* request = nullptr;
    std::atomic<int> status{Pending};
    // The reject's reason (its choice tag) once a reject came; -1 before.
    std::atomic<int> rejectReason{-1};
    int retries = 0;
    Tools::STimeInterval lastSend;
  };

  class GKRegisterThread : public Tools::SThread {
  public:
    GKRegisterThread(H323Gatekeeper* gatekeeper, H323EndPoint* endpoint, H323TransportUDP* transport,
                     std::vector<std::string> aliases);
    ~GKRegisterThread() override;
    void Main() override;

    H323Gatekeeper* gatekeeper;
    H323EndPoint* endpoint;
    H323TransportUDP* transport;
    std::atomic<bool> stop{false};
    Tools::SSyncPoint wakeUp;
    std::vector<std::string> aliases;
  };

  H323Gatekeeper(H323EndPoint* endpoint, const Tools::SIpAddress& localRasAddress);
  ~H323Gatekeeper() override;

  void PrintOn(std::ostream& out) const override;

  // ---- Virtual operations -------------------------------------------------------------------------
  virtual void HandleRasChannel();
  virtual bool HandleRasPDU(const H323RasPDU& pdu);
  virtual void OnSendingGRQ(H225_GatekeeperRequest& grq);
  virtual void OnSendingRRQ(H225_RegistrationRequest& rrq);
  virtual void OnSendingURQ(H225_UnregistrationRequest& urq);
  virtual void OnSendingARQ(H225_AdmissionRequest& arq);
  virtual void OnSendingDRQ(H225_DisengageRequest& drq);
  virtual bool OnReceiveGCF(const H225_GatekeeperConfirm& gcf);
  virtual bool OnReceiveGatekeeperReject(const H225_GatekeeperReject& grj);
  virtual bool OnReceiveRCF(const H225_RegistrationConfirm& rcf);
  virtual bool OnReceiveRRJ(const H225_RegistrationReject& rrj);
  virtual bool OnReceiveURQ(const H225_UnregistrationRequest& urq);
  virtual bool OnReceiveUCF(const H225_UnregistrationConfirm& ucf);
  virtual bool OnReceiveUnregistrationReject(const H225_UnregistrationReject& urj);
  virtual bool OnReceiveACF(const H225_AdmissionConfirm& acf);
  virtual bool OnReceiveARJ(const H225_AdmissionReject& arj);
  virtual bool OnReceiveBRQ(const H225_BandwidthRequest& brq);
  virtual bool OnReceiveBCF(const H225_BandwidthConfirm& bcf);
  virtual bool OnReceiveBRJ(const H225_BandwidthReject& brj);
  virtual bool OnReceiveDRQ(const H225_DisengageRequest& drq);
  virtual bool OnReceiveDCF(const H225_DisengageConfirm& dcf);
  virtual bool OnReceiveDRJ(const H225_DisengageReject& drj);
  virtual bool OnReceiveLCF(const H225_LocationConfirm& lcf);
  virtual bool OnReceiveLRJ(const H225_LocationReject& lrj);
  virtual bool OnReceiveIRQ(const H225_InfoRequest& irq);
  virtual bool OnReceiveIRR(const H225_InfoRequestResponse& irr);
  virtual bool OnReceiveRIP(const H225_RequestInProgress& rip);
  virtual bool OnReceiveRAC(const H225_ResourcesAvailableConfirm& rac);
  virtual bool OnReceiveIACK(const H225_InfoRequestAck& ack);
  virtual bool OnReceiveINAK(const H225_InfoRequestNak& nak);
  virtual bool OnReceiveUnkown(const H323RasPDU& pdu);
  virtual void OnRASReqExpiryCheck();

  // ---- Discovery and registration -----------------------------------------------------------------
  bool Discover(const std::string& address);
  bool RegistrationReq(const std::string& alias, bool lightweight, int trunkId, int faxChannels, bool tearDown);
  bool RegClientAgain(const std::string& alias, bool lightweight, bool markLost);
  bool UnregistrationReq(const std::string& alias, int reason);
  bool UnregisterAllClients(int reason);
  void Shutdown();
  void StartGkRegThread();
  bool AreAllClientsReg();

  // Lookups: a client with one counted reference that the caller releases, or null.
  Client* FindClientByAlias(const std::string& alias);
  Client* FindClientBySeqNu(unsigned sequence);
  Client* FindClientByEpId(const std::string& identifier);

  // ---- Requests -----------------------------------------------------------------------------------
  unsigned GetNextSequenceNumber();
  RASReqInProgress* MakeRequest(H323RasPDU& request, unsigned sequence);
  void RemoveRequest(RASReqInProgress* request);
  RASReqInProgress* CheckForReqInProgress(unsigned kind, unsigned sequence);
  bool AdmissionRequest(H323Connection& connection, std::string& routeAddress);
  bool AdmissionRequest(H323Connection& connection);
  bool DisengageRequest(H323Connection& connection, int reason);
  bool InfoRequestResp(H323Connection* connection, unsigned sequence);

  // ---- State --------------------------------------------------------------------------------------
  bool IsRasChannelInvalid() const { return rasChannelInvalid; }
  bool IsFallback() const { return fallback; }
  void SetFallback(bool mark) { fallback = mark; }
  const std::string& GetGatekeeperIdentifier() const { return gatekeeperIdentifier; }
  std::string GetGatekeeperRasAddress();
  unsigned GetGrantedBandwidth() const { return grantedBandwidth; }
  H323TransportUDP* GetTransport() const { return transport; }
  size_t GetClientCount();
  size_t GetPendingCount();
  // Installs the RAS transport of a re-registration (the thread owns the old one's deletion).
  void SetTransport(H323TransportUDP* newTransport);

  Tools::STimeInterval masterRequestTimeout;

private:
  friend class H225RasThread;
  friend class GKRegisterThread;

  // RegistrationReq's first step for an alias without a client.
  Tools::SRef<Client> AddClient(const std::string& alias, int trunkId, int faxChannels);

  // The registered client of a call's alias with a counted reference, or null (traced).
  Client* RegisteredClient(const std::string& alias, const char* name, const char* request);
  // Under the lock: the request's answer set and signalled.
  void Complete(RASReqInProgress* request, int status);
  bool WriteReply(const H323RasPDU& reply, const char* name);
  // Waits for the request's answer up to the master request time-out; -1 when it did not come.
  int Wait(RASReqInProgress* request);
  void DeleteRegisterThread();
  void StartRasThread();
  bool FromGatekeeper() const;
  static std::string KindName(const H323RasPDU& pdu);

  Tools::STimer expiryCheck;
  Tools::SThreadPool threadPool;
  H323EndPoint* endpoint;
  H323TransportUDP* transport = nullptr;
  std::map<unsigned, RASReqInProgress*> pending;
  Tools::SMutex lock;
  unsigned sequenceCounter = 0;
  unsigned discoverySequence = 0;
  unsigned discoveryTag = 0;
  std::atomic<bool> discoveryComplete{false};
  std::atomic<bool> expiryStop{false};
  std::atomic<bool> rasChannelInvalid{false};
  std::atomic<bool> fallback{false};
  std::atomic<bool> timerReferenced{false};
  std::string gatekeeperAddress;
  std::string gatekeeperIdentifier;
  std::string nonStandardOid;
  GKRegisterThread* registerThread = nullptr;
  std::string gatekeeperRasAddress;
  std::atomic<unsigned> grantedBandwidth{0};
  std::string replyAddress;
  Tools::SIpAddress localRasAddress;
  Tools::SIpAddress lastSender;
  std::atomic<int> lastSendError{0};
  std::map<std::string, Client*> clients;

public:
  class OnRASReqExpiryCheck_SNotifier : public Tools::SNotifierFunction {
  public:
    explicit OnRASReqExpiryCheck_SNotifier(H323Gatekeeper* gatekeeper) : Tools::SNotifierFunction(gatekeeper) {}
    void Notify(int, int) override { static_cast<H323Gatekeeper*>(target)->OnRASReqExpiryCheck(); }
  };
};

// The gatekeeper client's RAS thread: reads replies and the gatekeeper's requests.
class H225RasThread : public Tools::SThread {
public:
  explicit H225RasThread(H323Gatekeeper* gatekeeper);
  void Main() override;

private:
  H323Gatekeeper* gatekeeper;
};
