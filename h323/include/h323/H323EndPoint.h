// The stack's endpoint: the table of live connections keyed by call token with their deletion through
// the cleaner thread and the process thread pool, the endpoint-wide defaults (vendor identity, terminal
// type, time-outs), the configured capability table, the call-signalling listeners and the gatekeeper
// clients. Its virtual operations are the stack's up-calls; the integration layer overrides them.
#pragma once

#include "asn/H225.h"
#include "h323/H323Capabilities.h"
#include "h323/H323Gatekeeper.h"
#include "velklib/Address.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/Ref.h"
#include "velklib/Thread.h"
#include "velklib/ThreadPool.h"
#include "velklib/Time.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class H323Channel;
class H323Codec;
class H323Connection;
class H323ConnectionsCleaner;
class H323Gatekeeper;
class H323ListenerTCP;
class H323Transport;
class H323TransportTCP;
class H323SignalWatcher;

class H323EndPoint : public Tools::SConnectionObject {
public:
  // What the program hands the stack: its H.221 code (the vendor of its PDUs and the identifier of its
  // non-standard data), the numbers of new calls and the default compression codec of its media
  // settings (the codecs a terminal adapter registering at the gatekeeper server is given).
  struct Options {
    unsigned char h221CountryCode = 0;
    unsigned char h221Extension = 0;
    unsigned short manufacturerCode = 0;
    // The number of a new call, from the program's one sequence of calls; without it the endpoint
    // counts its own calls from 1.
    std::function<uint32_t()> nextCallNumber;
    // The codec's name as the settings give it; without it there is none.
    std::function<std::string()> defaultCompressionCodec;
  };

  H323EndPoint();
  explicit H323EndPoint(Options options);
  ~H323EndPoint() override;

  // ---- Connections --------------------------------------------------------------------------------

  // The connection of a first signalling PDU: found by token, or made by CreateConnection with a new
  // call mutex. Null when no mutex or no connection could be made; the table is then unchanged.
  H323Connection* GetConnection(const H323Transport& transport, unsigned callReference, bool incoming);
  // "<remote ip:port>/<call reference>" for incoming calls, "ip:localhost/<call reference>" else.
  std::string BuildCallToken(const H323Transport& transport, unsigned callReference, bool incoming) const;
  // The connection under the token with one counted reference that the caller gives back
  // (DecRef), or null for an empty or unknown token.
  H323Connection* FindConnection(const std::string& token);
  // The connection under the token, not queued for deletion, returned with its call mutex held; the
  // caller unlocks it (H323Connection::Unlock). Null otherwise.
  H323Connection* FindConnectionWithLock(const std::string& token);
  // The same for the connection of a call identifier (16 octets).
  H323Connection* FindConnectionByCallIdWithLock(const std::vector<unsigned char>& callIdentifier);
  // Takes the connection out of the table, gives it the end reason (the first one is kept) and queues
  // its deletion. False for an unknown token.
  bool ClearCall(const std::string& token, int endReason);
  // ClearCall once `delay` has passed, done by the cleaner thread so that the caller need not wait;
  // true when the token is in the table now. The call stays in the table until then.
  bool ClearCallAfter(const std::string& token, int endReason, const Tools::STimeInterval& delay);
  // Clears the delayed calls that are due; the milliseconds until the next one (-1: none).
  int64_t ClearDueCalls();
  // Clears every connection and waits (at most 20 rounds of clearRoundInterval) for the deletions.
  // A subclass calls it in its own destructor: the deletions call its overrides.
  void ClearAllCalls(int endReason);
  // Clears a connection still in the table; else drops one reference of it in the cleaner. A connection
  // in the table whose delayed clear (ClearCallAfter) is pending is left to it and loses the reference
  // in the cleaner too, as it would have once out of the table.
  bool ReleaseConnection(H323Connection* connection);
  // The cleaner's work: queued deletions go to the thread pool, queued releases drop their reference.
  void CleanUpConnections();
  // Stores a placed call's connection under its token; false when the token is taken.
  bool AddConnection(H323Connection* connection);
  // Places a call to "ip:host[:port]": a new connection under "ip:localhost/<call reference>" with its
  // call thread, which sends the Setup and then reads the signalling channel. The new token, or an
  // empty text when no connection could be made.
  std::string MakeCall(const std::string& remoteParty, const Tools::SInAddr& localInterface);
  size_t GetConnectionCount();
  // The connections of the table, each with one counted reference the caller gives back (DecRef).
  std::vector<H323Connection*> GetConnections();
  int GetPendingDeletions();
  // A quiet leg's signalling: the thread reading `transport` for `connection` hands it to the
  // endpoint's watcher and ends (false: it reads on itself). The transport's closing withdraws it.
  bool ParkQuietSignalling(H323TransportTCP& transport, H323Connection& connection);
  void WithdrawQuietSignalling(H323Transport& transport);
  // Signalling transports that wait at the watcher with no thread of their own.
  size_t GetQuietSignallingCount();
  // The most readers of woken quiet legs that ran at once.
  int GetQuietReaderPeak();

  // ---- Call-transfer identities ------------------------------------------------------------------

  // The connection's call identity: the one it holds already, else the next one not in use ("0" to
  // callIdentityRange - 1, endpoint-wide); empty when every identity is taken. One per connection: a
  // peer asking again and again gets the same one rather than the whole table.
  std::string AddCallIdentity(H323Connection& connection);
  // The connection that handed out the identity, with one counted reference the caller gives back;
  // null for an unknown identity.
  H323Connection* FindCallIdentity(const std::string& identity);
  void RemoveCallIdentity(const std::string& identity);
  // Forgets every identity the connection handed out (the call ended).
  void RemoveCallIdentities(const H323Connection* connection);
  size_t GetCallIdentityCount();
  // How many identities there are: at most four digits (tests make it smaller).
  uint32_t callIdentityRange = 8192;

  // ---- Listeners, capabilities, gatekeepers -------------------------------------------------------

  // Opens the listener; when it opened, keeps it (not owned) and resumes its thread.
  bool StartListener(H323ListenerTCP* listener);
  const std::vector<H323ListenerTCP*>& GetListeners() const { return listeners; }
  void SetCapability(unsigned descriptorNum, unsigned simultaneousNum, H323Capability* capability);

  // The fallback gatekeeper client when set, else the main one, with one counted reference; null
  // without a gatekeeper client.
  H323Gatekeeper* GetGatekeeper();
  bool SetGatekeeper(const std::string& address, const std::string& identifier, const Tools::SInAddr& interface,
                     bool fallback, int a, int b);
  bool RemoveMainGatekeeper(int reason);
  bool RemoveFallbackGatekeeper(int reason);

  // A gatekeeper discovery is running (SetGatekeeper without a known gatekeeper).
  bool IsDiscovering() const { return discovering; }
  // The reason (its choice index in RegistrationRejectReason) of the last registration reject since
  // SetGatekeeper began; -1 when none came.
  int LastRegistrationReject() const { return lastRegistrationReject; }
  void NoteRegistrationReject(int reason) { lastRegistrationReject = reason; }
  bool IsTerminal() const { return terminalType == 50 || terminalType == 70; }
  bool IsGateway() const;
  // True when the text holds only "1234567890*#" (an empty text too).
  static bool IsDialableDigits(const std::string& text);

  // ---- Up-calls --------------------------------------------------------------------------------------

  // Fills an EndpointType: our vendor, then terminal, gateway, MCU or gatekeeper by terminal type.
  virtual void SetEndpointTypeInfo(H225_EndpointType& info, const std::string& text) const;
  // Our H.221 code, the process's names as productId and its version as versionId.
  virtual void SetVendorIdentifierInfo(H225_VendorIdentifier& info) const;
  virtual void SetH221NonStandardInfo(H225_H221NonStandard& info) const;
  // The default compression codec's name as the settings spell it, empty without one.
  std::string DefaultCompressionCodec() const {
    return defaultCompressionCodec ? defaultCompressionCodec() : std::string();
  }
  // A gatekeeper client on the interface (any port), with one counted reference for the caller.
  virtual H323Gatekeeper* CreateGatekeeper(const Tools::SInAddr& interface);
  virtual bool OnGKRegLost(H323Gatekeeper::Client* client);
  virtual bool OnGKRegDone(H323Gatekeeper::Client* client);
  // The connection a call transfer of the call under `token` goes to (a consultation call, or a new
  // call to `remoteParty`), with one counted reference for the caller; none here.
  virtual H323Connection* SetupTransfer(const std::string& token, const std::string& callIdentity,
                                        const std::string& remoteParty, std::string& newToken, void* userData);
  virtual void OnConnectionEstab(H323Connection& connection, const std::string& token);
  virtual void OnConnectnCleared(H323Connection& connection, const std::string& token);
  // Makes the connection of a call; the base endpoint makes none.
  virtual H323Connection* CreateConnection(unsigned callReference, const std::string& token, unsigned traceContext,
                                           Tools::SRefMutex* mutex);
  // Runs the connection's Delete and gives back the table's reference.
  virtual void DestroyConnection(H323Connection* connection);
  virtual bool GKConBroken(H323Gatekeeper::Client* client);
  virtual bool OnStartChannel(H323Connection& connection, H323Channel& channel);
  virtual void OnChannelClosed(H323Connection& connection, H323Channel& channel);
  // The stack's own sound channel for a codec; no codecs are made here, so no channel is opened.
  virtual bool OpenAudioChannel(H323Connection& connection, bool isEncoding, unsigned bufferSize, H323Codec* codec);
  virtual bool OpenVideoDevice(H323Connection& connection, bool isEncoding);
  virtual void OnTwoArgumentHook(H323Connection& connection, void* argument);
  // User input a connection received: a string, and a tone (traced; a connection class takes tones
  // through H323Connection::OnUserInpTone).
  virtual void OnUserInputString(H323Connection& connection, const std::string& text);
  virtual void OnUserInputTone(H323Connection& connection, char tone, unsigned duration, unsigned channel,
                               unsigned timestamp);
  virtual bool SelectPlayDevice(const std::string& name);
  virtual bool SelectRecordDevice(const std::string& name);
  virtual bool CheckThrdPoolIfARQsCBA();
  virtual bool FirstHook();
  // Whether a gatekeeper-type endpoint describes itself as a gateway for the text; false here.
  virtual bool IsGatewayText(const std::string& text) const;
  virtual bool SecondTextHook(const std::string& text);
  virtual bool ThirdTextHook(const std::string& text);
  virtual bool SecondHook();
  // Runs on a pool thread: the connection's clean-up and destruction.
  virtual void OnConnectionDeletion(H323Connection* connection);
  // Whether the Setup is of a call admitted ahead of it (a gatekeeper of ours confirmed its admission
  // and kept it a place at the door): the listener lets it in while the door is closed to other new
  // calls. False here. Called from the listener's thread.
  virtual bool SetupAdmittedAhead(const H225_Setup_UUIE& setup) const;

  // ---- Defaults -----------------------------------------------------------------------------------

  std::string firstName;   // the account the process runs under
  std::string secondName;  // called number of the Setup the stack builds
  std::string thirdName;
  std::string fourthName;  // calling number when set, else the first name
  std::string playDevice;
  std::string recordDevice;
  unsigned char h221CountryCode;
  unsigned char h221Extension;
  unsigned short manufacturerCode;
  std::function<uint32_t()> nextCallNumber;
  std::function<std::string()> defaultCompressionCodec;
  std::atomic<uint32_t> ownCallNumbers{0};
  // H.323 terminal type: 50 terminal, 60 gateway, 120 gatekeeper, 160 MCU and their variants.
  int terminalType = 50;
  // The call-transfer timers CT-T1 to CT-T4; the stack runs only CT-T4.
  Tools::STimeInterval callTransferTimeouts[4] = {Tools::STimeInterval(0, 10), Tools::STimeInterval(0, 10),
                                                  Tools::STimeInterval(0, 10), Tools::STimeInterval(0, 10)};
  // Maximum jitter in milliseconds, sent as the maximumAudioDelayJitter of our capability sets.
  uint16_t jitterValue = 50;
  // Setup's canOverlapSend, and whether such a Setup is answered with Setup Acknowledge.
  bool overlapOption = false;
  bool useCallIdentifier = false;
  uint32_t terminalAdapterTTL = 0;
  uint16_t rtpBasePort = 5000;
  // The last port an RTP session of the stack's own media may bind.
  uint16_t rtpLastPort = 51499;
  // Media sessions take RTP from any address (RTP_UDP::SetAcceptAnySource); off for the server.
  bool rtpAcceptAnySource = false;
  // Bandwidth each new connection may use, in units of 100 bit/s.
  uint32_t initialBandwidth = 100000;
  // After sending Setup, the read time-out of the signalling channel.
  Tools::STimeInterval callSetupTimeout = Tools::STimeInterval(0, 0, 3);
  // How long a call's signalling thread, reading without a time-out, waits for a message before it
  // counts the call as quiet: it hands the transport to the endpoint's watcher and ends, or, where
  // that cannot be, gives back what the set-up left on it (its allocator cache, its deeper stack
  // pages) and reads on.
  Tools::STimeInterval quietSignallingAfter = Tools::STimeInterval(0, 2);
  // How many woken quiet legs read at once: many peers closing together start no thread each.
  unsigned quietReaderLimit = 32;
  Tools::STimeInterval masterSlaveTimeout = Tools::STimeInterval(0, 30);
  int masterSlaveRetries = 10;
  Tools::STimeInterval capabilityExchangeTimeout = Tools::STimeInterval(0, 30);
  Tools::STimeInterval logicalChannelTimeout = Tools::STimeInterval(0, 30);
  Tools::STimeInterval gatekeeperDiscoveryTimeout = Tools::STimeInterval(0, 5);
  std::atomic<int> gatekeeperDiscoveryRetries{2};  // cut to 0 by a shutdown while a discovery runs
  Tools::STimeInterval rasRequestTimeout = Tools::STimeInterval(0, 5);
  std::atomic<int> rasRequestRetries{2};  // cut to 0 by an endpoint that leaves: its last requests go once
  uint32_t registrationTimeToLive = 300;
  uint32_t registrationThreadPeriod = 60;
  // Base-thread values: listener, call and transport threads, (unused), channels, RAS thread.
  int threadValues[5] = {30000, 30000, 30000, 30000, 30000};
  // One wait round of ClearAllCalls for pending deletions (20 rounds at most).
  Tools::STimeInterval clearRoundInterval = Tools::STimeInterval(500);
  // The configured capability table; each new connection copies it.
  H323Capabilities capabilities;

private:
  // Under the connection lock: a new connection with a new call mutex, stored under the token.
  H323Connection* AddNewConnection(unsigned callReference, const std::string& token);
  bool RemoveGatekeeper(H323Gatekeeper*& slot, int reason);
  void SetEndReasonUnlocked(H323Connection* connection, int endReason);
  bool IsQueuedForDeletion(const H323Connection* connection) const;
  // Locks a connection the caller holds a reference to (which it gives back) and hands it out
  // locked while it is still listed under `token` and not queued for deletion; null otherwise.
  H323Connection* LockListedConnection(Tools::SRef<H323Connection> connection, const std::string& token);
  // Under the connection lock: a delayed clear of the token is waiting.
  bool HasDelayedClear(const std::string& token) const;

  Tools::SThreadPool threadPool;
  std::vector<H323ListenerTCP*> listeners;
  Tools::SCriticalSection gatekeeperLock;
  H323Gatekeeper* mainGatekeeper = nullptr;
  H323Gatekeeper* fallbackGatekeeper = nullptr;
  std::atomic<bool> discovering{false};
  std::atomic<int> lastRegistrationReject{-1};
  Tools::SCriticalSection connectionLock;
  std::unordered_map<std::string, H323Connection*> connections;
  Tools::SCriticalSection callIdentityLock;
  std::unordered_map<std::string, H323Connection*> callIdentities;
  std::unordered_map<const H323Connection*, std::string> identityOf;  // the same entries by connection
  uint32_t callIdentityCounter = 0;
  std::list<H323Connection*> deletionQueue;
  std::list<H323Connection*> releaseQueue;
  int pendingDeletions = 0;
  struct DelayedClear {
    std::string token;
    int endReason;
    int64_t due;  // steady clock, milliseconds
  };
  // Under connectionLock: a due clear takes the call out of the table in the same hold of the lock
  // that takes it off this list.
  std::vector<DelayedClear> delayedClears;
  std::unique_ptr<H323ConnectionsCleaner> cleaner;
  std::mutex signalWatcherLock;
  std::unique_ptr<H323SignalWatcher> signalWatcher;  // made for the first quiet leg
};

// The thread of a placed call: sends the Setup, then reads the signalling channel. Owned by the
// connection's signalling transport, which joins and deletes it when it closes.
class H225CallThread : public Tools::SThread {
public:
  H225CallThread(H323EndPoint& endpoint, H323Connection& connection, H323Transport& transport,
                 const std::string& remoteParty);
  void Main() override;

private:
  H323Connection& connection;
  std::string remoteParty;
};

// The endpoint's thread that takes cleared connections out of service when woken.
class H323ConnectionsCleaner : public Tools::SThread {
public:
  explicit H323ConnectionsCleaner(H323EndPoint& endpoint);
  ~H323ConnectionsCleaner() override;
  void Main() override;
  void Wake() {
    work = true;
    wakeUp.Signal();
  }
  // A delayed clear was queued: the wait is worked out again, without a clean-up pass.
  void Reschedule() { wakeUp.Signal(); }

private:
  H323EndPoint& endpoint;
  bool stop = false;
  std::atomic<bool> work{false};
  Tools::SSyncPoint wakeUp;
};
