// The gatekeeper side of H.225.0 RAS: a unicast RAS socket and a discovery socket joined to the
// multicast group, one reader thread each, a time-out thread for the registrations and the list of
// registered endpoints. Received messages wait in one bounded queue that pool items drain; each is
// dispatched by kind to a virtual handler. Registration, admission and the other requests are
// answered here; the upper layer takes part through the hooks.
#pragma once

#include "h323/H323GkRateLimit.h"
#include "h323/H323PDU.h"
#include "h323/H323RemoteEndpoint.h"
#include "h323/H323Transport.h"
#include "velklib/Address.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Ref.h"
#include "velklib/Thread.h"
#include "velklib/ThreadPool.h"
#include "velklib/Time.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

class H323EndPoint;
class H323GkTimeoutThread;

class H323GkServer : public Tools::SObject {
public:
  // One received RAS message with its source.
  class RasPDU : public Tools::SObject, public Tools::SRefCnt {
  public:
    RasPDU();
    ~RasPDU() override;

    H323RasPDU pdu;
    H323TransportAddr sourceText;
    Tools::SIpAddress source;
    size_t octets = 0;  // the datagram's size
    bool placeAhead = false;  // an admission request that took a place at the door where it was read
  };

  // Thread kinds of OnThreadShutdown.
  enum ThreadKind { MulticastReader = 0, UnicastReader = 1, TimeoutThread = 2 };
  // The received-message queue and the per-address limits.
  static constexpr size_t MaxQueuedDatagrams = 1024;
  // The datagrams waiting, by their size: a few large ones weigh as much as many small ones.
  static constexpr size_t MaxQueuedOctets = 256 * 1024;
  // The aliases of each kind (E.164, H.323) an RRQ registers at most; the rest are not looked at.
  static constexpr size_t MaxRrqAliases = 16;
  static constexpr unsigned MaxDatagramsPerSource = 1000;
  // The octets of one source decoded in a second: a phone's requests are a few hundred octets each,
  // an RRQ of hundreds of aliases some thousands, and decoding costs by the octet.
  static constexpr unsigned MaxDecodedOctetsPerSource = 256 * 1024;
  static constexpr unsigned MaxRepliesPerDestination = 1000;
  static constexpr unsigned MinimumBandwidth = 1280;

  H323GkServer(H323EndPoint* endpoint, const Tools::SIpAddress& unicast, const Tools::SIpAddress& multicast,
               bool routedCalls);
  ~H323GkServer() override;

  void PrintOn(std::ostream& out) const override;

  // ---- Virtual operations -------------------------------------------------------------------------
  virtual bool HdlRasRegTimeout(H323RemoteEndpoint* endpoint);
  virtual bool StartRasChannels();
  virtual bool HandleRasChannel();
  virtual bool HandleRasMCastCh();
  virtual bool HandleRasPDU(RasPDU* pdu);
  virtual bool OnReceiveGRQ(RasPDU& pdu);
  virtual bool OnReceiveRRQ(RasPDU& pdu);
  virtual bool OnReceiveURQ(RasPDU& pdu);
  virtual bool OnReceiveUCF(RasPDU& pdu);
  virtual bool OnReceiveURJ(RasPDU& pdu);
  virtual bool OnReceiveARQ(RasPDU& pdu);
  virtual bool OnReceiveBRQ(RasPDU& pdu);
  virtual bool OnReceiveBCF(RasPDU& pdu);
  virtual bool OnReceiveBRJ(RasPDU& pdu);
  virtual bool OnReceiveIRR(RasPDU& pdu);
  virtual bool OnReceiveDRQ(RasPDU& pdu);
  virtual bool OnReceiveDCF(RasPDU& pdu);
  virtual bool OnReceiveDRJ(RasPDU& pdu);
  virtual bool OnReceiveLRQ(RasPDU& pdu);
  virtual bool OnReceiveLCF(RasPDU& pdu);
  virtual bool OnReceiveLRJ(RasPDU& pdu);
  virtual bool OnReceiveNonStandard(RasPDU& pdu);
  virtual bool OnReceiveRIP(RasPDU& pdu);
  virtual bool OnReceiveRAI(RasPDU& pdu);
  virtual bool OnReceiveUnknown(RasPDU& pdu);
  // Called with every URQ before it is sent.
  virtual void OnSendURQ(H323RasPDU& pdu);
  // Upper-layer hooks. OnRegisterRemoteEp: 0 registered, any other value refuses (6: an alias is
  // registered already); the upper layer fills the registered aliases and its handle.
  virtual int OnRegisterRemoteEp(const Tools::SIpAddress& address, H323GkAliases& aliases, Tools::SRefCnt*& handle,
                                 int terminalType, int codecs, const std::wstring& product, int faxChannels);
  virtual bool OnKeepAliveRegister(H323RemoteEndpoint& endpoint);
  virtual bool OnReleaseRemoteEp(const Tools::SIpAddress& address, H323GkAliases& aliases, Tools::SRefCnt*& handle,
                                 int terminalType);
  virtual bool OnResolveAddress(const std::string& alias, Tools::SIpAddress& address);
  virtual bool OnResolveAddress(Tools::SIpAddress& address);
  virtual bool OnAdmissionRequest(H323GkAliases& aliases, Tools::SRefCnt* handle, int terminalType);
  // An admission request that opens a call the server is to carry (gatekeeper-routed, not the
  // answering side of a call already admitted) takes the place at the door its Setup is to find,
  // where it is read and in one step with the look at the door (a promise of the process's door by
  // default), so that requests read one after the other cannot all find the last place free. While
  // the door is closed it is rejected there, reason resourceUnavailable, before it is queued or
  // anything is looked up for it. The place is the source host's (`sourceIp`, network order), which
  // holds no more than its share of the door.
  virtual bool AdmitNewCallAhead(uint32_t sourceIp);
  // The place such a request took goes back: it was rejected after all, or never handled.
  virtual void WithdrawNewCallAhead(uint32_t sourceIp);
  virtual bool OnDisengageRequest(H323GkAliases& aliases, Tools::SRefCnt* handle, int terminalType);
  virtual void OnRASRequest();
  virtual void OnThreadShutdown(int kind);

  // ---- Operations ---------------------------------------------------------------------------------
  void ClearShutdownFlag() { shuttingDown = false; }
  // Stops the RAS reader threads. A subclass calls it in its own destructor: the threads call its
  // overrides, and the base destructor runs too late to stop them.
  void Shutdown();
  unsigned NextSequenceNumber();
  bool SendRasPdu(const std::string& destination, const H323RasPDU& pdu);
  bool CheckForResponse(H323RemoteEndpoint& endpoint, unsigned tag, unsigned sequence);
  bool SendRequestToEp(H323RemoteEndpoint& endpoint, const H323RasPDU& pdu);
  // Our call-signalling address as seen from `requester`: with RAS bound to every interface, the
  // interface that routes to the requester (the preferred local address without one).
  bool SetUpOwnCallSigTrspPDU(H225_TransportAddress& address, const Tools::SInAddr* requester = nullptr);
  bool UnregistrationReq(H323RemoteEndpoint& endpoint);
  // The endpoints registered with the alias at `address` (its host, and its port unless that is 0): a
  // user's phone at another address keeps its registration.
  void UnregisterEndpointsByAlias(const std::string& alias, const Tools::SIpAddress& address);
  void UnregisterAllEndpoints();
  bool SendRCF(H323RemoteEndpoint& endpoint, const H225_RegistrationRequest& rrq, const std::string& rasText);
  bool GetRRQNSData(const H225_RegistrationRequest& rrq, std::vector<unsigned char>& octets);
  void SetNonStandardData(const std::vector<unsigned char>& octets, H225_NonStandardParameter& parameter);
  std::string FindAliasByCallId(const std::vector<unsigned char>& key, const std::vector<std::string>& numbers,
                                const Tools::SIpAddress* source = nullptr) {
    return registeredEndpoints.FindAliasByCallId(key, numbers, source);
  }
  // Whether the Setup is of a call this gatekeeper admitted ahead (its admission kept a place at the
  // process's door, which has not lapsed) and whose Setup has not come before.
  bool SetupAdmittedAhead(const H225_Setup_UUIE& setup);
  unsigned short FindPortByH323Alias(const std::string& alias, const Tools::SIpAddress& address) {
    return registeredEndpoints.FindPortByH323Alias(alias, address);
  }
  bool FindDDiscEPByH323Alias(const std::string& alias, const Tools::SIpAddress& address) {
    return registeredEndpoints.FindDDiscEPByH323Alias(alias, address);
  }
  bool FindRelCompEPByH323Alias(const std::string& alias, const Tools::SIpAddress& address) {
    return registeredEndpoints.FindRelCompEPByH323Alias(alias, address);
  }

  // One decoded datagram: limited per source, queued when there is room (false when dropped). The
  // reader limits each source before it decodes, then only queues.
  bool Enqueue(RasPDU* pdu);
  H323GkRateLimit& GetSourceLimit() { return sourceLimit; }
  size_t GetQueuedOctets();
  // The registration list's time-out thread wake-up.
  void WakeTimeoutThread();
  // Work items of this server queued or running; the destructor waits for them.
  void WorkQueued() { ++inFlight; }
  void WorkDone() { --inFlight; }

  // RRQ info list (registrations of new endpoints in progress).
  void AddRRQInfo(const std::string& text);
  bool FindRRQInfo(const std::string& text);
  void RemoveRRQInfo(const std::string& text);
  void PrintRRQInfoHelperList();

  H323EndPoint* GetEndPoint() const { return endpoint; }
  H323RegisteredEPList& GetRegisteredEndpoints() { return registeredEndpoints; }
  const std::string& GetGatekeeperIdentifier() const { return gatekeeperIdentifier; }
  bool IsShuttingDown() const { return shuttingDown; }
  H323TransportUDP* GetUnicastTransport() const { return unicastTransport; }
  H323TransportUDP* GetMulticastTransport() const { return multicastTransport; }
  size_t GetQueuedCount();
  uint64_t GetDroppedCount() const { return dropped; }
  // Admission requests rejected where they were read, the door being closed.
  uint64_t GetRefusedAtTheDoor() const { return refusedAtTheDoor; }
  int GetLastSendError() const { return lastSendError; }

  // Durations: service values by default, tests shorten them.
  Tools::STimeInterval restartDelay{5000};       // before a stopped thread is replaced
  Tools::STimeInterval registrationGrace{0, 10};  // added to a registration's time to live
  Tools::STimeInterval stopLimit{0, 10};          // longest wait for a thread being stopped
  Tools::STimeInterval requestTimeout;
  int maxRetries;
  // Product substrings of the two DECT base-station models and their tags in the product text.
  static const char* const DectSingleCellProduct;
  static const char* const DectMultiCellProduct;
  static const char* const DectSingleCellTag;
  static const char* const DectMultiCellTag;

private:
  friend class H225RasServerThread;
  friend class H225RasMulticastServerThread;
  friend class H323GkTimeoutThread;

  bool ReaderLoop(H323TransportUDP* transport, const char* name);
  // A decoded datagram from `ip`:`port` that the door refuses: answered here (AdmissionReject, reason
  // resourceUnavailable; counted and traced) and not queued. False for everything else; an admission
  // request that took its place at the door is marked `placeAhead`.
  bool RefusedAtTheDoor(RasPDU& pdu, const Tools::SInAddr& ip, unsigned short port);
  // Queues a datagram whose source was let in; false (and it is released) when there is no room.
  bool Queue(RasPDU* pdu);
  void Dropped();
  void ReaderThreadMain(bool unicast);
  void QueueThreadShutdown(int kind);
  void StopTimeoutThread();
  void DeleteLateTimeoutThreads(bool wait);
  void TraceDrops();
  void WaitForWorkItems();
  bool SendUnlimited(const std::string& destination, const H323RasPDU& pdu);
  // Closes and deletes the slot's transport; false when there was none.
  bool StopTransport(H323TransportUDP*& slot);
  // Request handlers' common parts.
  H323RemoteEndpoint* FindRequestingEp(const RasPDU& pdu, const H225_EndpointIdentifier* identifier);
  bool OwnsSource(const H323RemoteEndpoint* endpoint, const RasPDU& pdu) const;
  bool OnResponse(RasPDU& pdu, unsigned tag, unsigned sequence, const char* name);
  std::vector<unsigned char> CallKey(const H225_CallIdentifier* callIdentifier,
                                     const H225_ConferenceIdentifier& conference) const;
  bool SendReject(RasPDU& pdu, const H225_RegistrationRequest& rrq, unsigned reason, const std::string& rasText);

  // What an RRQ says, read in OnReceiveRRQ's steps before the registration is renewed or made.
  struct RrqContent {
    bool keepAlive = false;
    // Where replies and later requests go, and the endpoint's signalling address.
    std::string rasText;
    Tools::SInAddr rasIp;
    unsigned short rasPort = 0;
    std::string callSignalText;
    Tools::SIpAddress endpointIp;
    std::string endpointIpText;
    // 50 a terminal, 60 a gateway, 120 a gatekeeper.
    int terminalType = 50;
    int codecs = 0;
    std::wstring product;
    bool delayedDisconnect = false, relCompWorkaround = false, fixedTtl = false, shortTtl = false;
    std::vector<std::string> e164, h323;
    uint32_t ttl = 120;
    int faxChannels = 0;
  };
  enum class RrqNext { Continue, Ignore, Reject };
  // The steps under registrationLock; false where the RRQ is ignored.
  bool ReadRrqAddresses(const RasPDU& pdu, const H225_RegistrationRequest& rrq, RrqContent& content);
  void ClassifyRrqProduct(const H225_RegistrationRequest& rrq, RrqContent& content);
  void ReadRrqAliases(const RasPDU& pdu, const H225_RegistrationRequest& rrq, RrqContent& content);
  void ReadRrqTtlAndFax(const H225_RegistrationRequest& rrq, RrqContent& content);
  // The registration the RRQ renews, in `remote` (left empty when there is none); false when a
  // lightweight RRQ names a registration that is not the sender's.
  bool FindRrqRegistration(const RasPDU& pdu, const H225_RegistrationRequest& rrq, const RrqContent& content,
                           Tools::SRef<H323RemoteEndpoint>& remote);
  RrqNext MakeRrqRegistration(const RasPDU& pdu, const H225_RegistrationRequest& rrq, RrqContent& content,
                              Tools::SRef<H323RemoteEndpoint>& remote);
  // The steps after it; true when the confirm went out.
  bool InsertRrqRegistration(const RasPDU& pdu, const H225_RegistrationRequest& rrq, const RrqContent& content,
                             H323RemoteEndpoint& remote, bool& duplicate);
  bool RenewRrqRegistration(const RasPDU& pdu, const H225_RegistrationRequest& rrq, const RrqContent& content,
                            H323RemoteEndpoint& remote, bool& duplicate);
  bool RejectRrqFromOtherHost(RasPDU& pdu, const H225_RegistrationRequest& rrq, const RrqContent& content);
  bool RejectUnregisteredRrq(RasPDU& pdu, const H225_RegistrationRequest& rrq, bool isNew, bool keepAlive,
                             bool duplicate);

  Tools::SThreadPool* threadPool;
  std::atomic<bool> routedCalls;
  std::atomic<bool> shuttingDown{false};
  std::string gatekeeperIdentifier;
  std::string nonStandardOid;
  H323EndPoint* endpoint;
  H323TransportUDP* multicastTransport = nullptr;
  Tools::SIpAddress multicastAddress;
  H323TransportUDP* unicastTransport = nullptr;
  Tools::SIpAddress unicastAddress;
  std::atomic<int> lastSendError{0};
  H323GkTimeoutThread* timeoutThread = nullptr;
  // Time-out threads told to stop that did not end within stopLimit: deleted once they have ended,
  // at the latest by the destructor, which waits for them since they use the server.
  std::vector<H323GkTimeoutThread*> lateTimeoutThreads;
  Tools::SMutex registrationLock;
  H323RegisteredEPList registeredEndpoints;
  Tools::SCriticalSection sequenceLock;
  unsigned sequenceCounter = 0;
  std::list<std::string> rrqInfo;
  // Held shared by whoever uses a RAS transport (senders, address lookups), exclusively by whoever
  // makes or deletes one; so the RAS reader never waits for another sender.
  std::shared_mutex transportLock;
  Tools::SCriticalSection timeoutThreadLock;

  // Received messages waiting for a pool item, and what was dropped.
  Tools::SCriticalSection queueLock;
  std::deque<RasPDU*> queue;
  size_t queuedOctets = 0;
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> refusedAtTheDoor{0};
  std::atomic<int> inFlight{0};
  uint64_t droppedTraced = 0;
  int64_t lastDropTrace = 0;
  H323GkRateLimit sourceLimit{MaxDatagramsPerSource};
  H323GkRateLimit decodeLimit{MaxDecodedOctetsPerSource};
  H323GkRateLimit replyLimit{MaxRepliesPerDestination};
  // Cuts and refusals of a source's requests, traced once a minute for each source.
  H323GkRateLimit cutTraces{1, 60000, 4096};
  // RRQs that named another host's address: refused, counted, traced once a minute for each source.
  std::atomic<uint64_t> addressRefusals{0};
  H323GkRateLimit addressRefusalTraces{1, 60000, 4096};

public:
  VK_NOTIFIER(H323GkServer, OnRASRequest);
  class OnThreadShutdown_SNotifier : public Tools::SNotifierFunction {
  public:
    OnThreadShutdown_SNotifier(H323GkServer* server, int kind) : Tools::SNotifierFunction(server), kind(kind) {}
    void Notify(int, int) override {
      auto* server = static_cast<H323GkServer*>(target);
      server->OnThreadShutdown(kind);
      server->WorkDone();
    }

  private:
    int kind;
  };
};

class H225RasServerThread : public Tools::SThread {
public:
  H225RasServerThread(H323GkServer& server, int priority);
  void Main() override;

private:
  H323GkServer& server;
};

class H225RasMulticastServerThread : public Tools::SThread {
public:
  H225RasMulticastServerThread(H323GkServer& server, int priority);
  void Main() override;

private:
  H323GkServer& server;
};

class H323GkTimeoutThread : public Tools::SThread {
public:
  H323GkTimeoutThread(H323GkServer& server, int priority);
  void Main() override;

  std::atomic<bool> stop{false};
  Tools::SSyncPoint wakeUp;

private:
  H323GkServer& server;
};
