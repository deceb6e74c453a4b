// The endpoints registered at the gatekeeper server: each endpoint's addresses, aliases, kind and
// codecs, its registration timer and the request last sent to it; and the list of them, keyed by
// endpoint identifier with hash indexes by alias and by signalling address, and a time-ordered set
// of the running registrations whose expiries the server's time-out thread dispatches.
#pragma once

#include "h323/H323EpIndex.h"
#include "h323/H323GkRateLimit.h"
#include "h323/H323PDU.h"
#include "h323/H323TransportAddr.h"
#include "velklib/Address.h"
#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/ThreadPool.h"
#include "velklib/Time.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class H323GkServer;

// The first few aliases of a list for a trace line, each quoted and followed by `separator`, then how
// many more there are: a line names no more than that however many an endpoint sent.
constexpr size_t H323TracedAliases = 4;
void H323PrintAliases(std::ostream& out, const std::vector<std::string>& aliases, const char* separator);

// The alias sets of one endpoint: what its RRQ named and what the upper layer registered.
class H323GkAliases : public Tools::SObject {
public:
  H323GkAliases() = default;
  H323GkAliases(std::vector<std::string> e164, std::vector<std::string> h323)
      : rrqE164Aliases(std::move(e164)), rrqH323Aliases(std::move(h323)) {}

  void PrintOn(std::ostream& out) const override;

  std::vector<std::string> rrqE164Aliases;
  std::vector<std::string> rrqH323Aliases;
  std::vector<std::string> regE164Aliases;
  std::string regH323Alias;
  // An H.323 alias followed directly by an E.164 number.
  std::vector<std::string> regMixedAliases;
};

// Codec bits of a registered endpoint.
enum H323GkCodecBits : int {
  GkCodecG711a = 1, GkCodecG711u = 2, GkCodecSpeex = 4, GkCodecComp = 8, GkCodecG729 = 16, GkCodecGSM = 32,
  GkCodecT38 = 64
};

class H323RemoteEndpoint : public Tools::SObject, public Tools::SRefCnt {
public:
  enum State { Unregistered = 0, Active = 1, Expired = 2 };

  // `grace` is added to the time to live for the expiry (10 s in service).
  H323RemoteEndpoint(H323GkServer* server, const Tools::SIpAddress& rasSource, const std::string& callSignalText,
                     const std::string& rasText, std::vector<std::string> e164, std::vector<std::string> h323,
                     uint32_t timeToLive, int terminalType, const std::wstring& product, int codecs,
                     bool delayedDisconnect, bool relCompWorkaround, int faxChannels,
                     const Tools::STimeInterval& grace = Tools::STimeInterval(0, 10));
  ~H323RemoteEndpoint() override;

  void PrintOn(std::ostream& out) const override;
  // Work-item body of an expiry: the server's HdlRasRegTimeout, then the busy semaphore is freed.
  virtual void OnRegistrationExpired();

  // The lower-cased alias is one of the lower-cased registered mixed aliases.
  bool FindMixedAlias(const std::string& alias) const;
  // One admitted call: its key, when it was admitted (monotonic milliseconds), whether its Setup
  // came (the key was asked for), whether the endpoint asked for it from its registered RAS
  // address (another port of its host may be anyone on that host) and whether the admission kept a
  // place at the process's door for its Setup.
  struct CallKey {
    std::vector<unsigned char> key;
    int64_t admitted = 0;
    bool reached = false;
    bool fromRasAddress = false;
    bool placeAhead = false;
  };
  // Adds a call key / removes every equal one, under the call lock. The registered endpoint list's
  // AddCallKey and RemoveCallKey call these and keep its index by call key.
  void AddCallKey(const std::vector<unsigned char>& key);
  size_t RemoveCallKey(const std::vector<unsigned char>& key);
  size_t CountCallKey(const std::vector<unsigned char>& key);
  size_t GetCallKeyCount();
  // The port of the call signalling text (0 when it has none).
  unsigned short GetCallSignalPort() const;

  H323GkServer* server;
  Tools::SIpAddress ipAddress;       // signalling address and port: the endpoint's TSAP
  Tools::SInAddr sourceIp;           // where its first RRQ came from; requests acting on it must too
  H323TransportAddr callSignalAddress;
  H323TransportAddr rasAddress;
  H323GkAliases aliases;
  // The aliases as they were when the registration ran out (the upper layer's release clears them).
  H323GkAliases expiredAliases;
  int terminalType;
  std::wstring product;
  int codecs;
  int faxChannels;
  unsigned char needsDelayedDisconnect;
  unsigned char needsRelCompWorkaround;
  std::string endpointIdentifier;
  Tools::SCriticalSection callLock;
  std::list<CallKey> callKeys;  // oldest first
  H323RasPDU pendingRequest;
  uint32_t pendingSequence = 0;
  int attempts = 0;
  uint32_t timeToLive = 0;            // seconds granted (sent in RCF)
  Tools::STimeInterval expiryTick;    // monotonic
  std::atomic<int> state{Unregistered};  // read by the list dump without the timer lock
  Tools::SSemaphore busy{1, 1};
  Tools::STime registrationTime;
  Tools::STime expiryTime;
  // The upper layer's counted object of this registration; released with the endpoint.
  Tools::SRefCnt* upperLayerHandle = nullptr;

  VK_NOTIFIER(H323RemoteEndpoint, OnRegistrationExpired);
};

class H323RegisteredEPList : public Tools::SObject {
public:
  explicit H323RegisteredEPList(H323GkServer* owner, int flag = 0);
  ~H323RegisteredEPList() override;

  void PrintOn(std::ostream& out) const override;

  // Searches return the endpoint with one reference for the caller, or null.
  H323RemoteEndpoint* FindEpByTsap(const Tools::SIpAddress& address);
  H323RemoteEndpoint* FindEpByEpId(const std::string& identifier);
  H323RemoteEndpoint* FindEpByAlias(const std::string& alias, const Tools::SIpAddress& address, bool checkAddress,
                                    bool skipExpired);
  H323RemoteEndpoint* FindEpByAliasList(const std::vector<std::string>& aliases, const Tools::SIpAddress& address,
                                        bool checkAddress, bool skipExpired);
  std::vector<H323RemoteEndpoint*> FindEpsByAlias(const std::string& alias);
  unsigned short FindPortByH323Alias(const std::string& alias, const Tools::SIpAddress& address);
  bool FindDDiscEPByH323Alias(const std::string& alias, const Tools::SIpAddress& address);
  bool FindRelCompEPByH323Alias(const std::string& alias, const Tools::SIpAddress& address);
  // The alias of the endpoint holding the call key (its Setup came): its registered H.323 alias, or,
  // when it has mixed aliases, the one that is an RRQ H.323 alias joined to one of `numbers`; empty
  // when none gives one. Where several hold the key, those registered at `source`'s host (the Setup's,
  // when known) are tried first, each group in the map's order.
  std::string FindAliasByCallId(const std::vector<unsigned char>& key, const std::vector<std::string>& numbers,
                                const Tools::SIpAddress* source = nullptr);
  // The endpoint's AddCallKey / RemoveCallKey, keeping the index by call key. Adding first forgets
  // the endpoint's keys whose Setup has not come within callKeyLifetime, then, while it holds
  // maxCallKeys, one more (traced): the oldest whose Setup has not come and that was asked from
  // another address than the endpoint's RAS address, else the oldest whose Setup has not come, else
  // the oldest. Admissions that lead nowhere cannot pile up, and whoever else on the phone's host
  // names the phone in ARQs does not push out the calls the phone asked for itself.
  void AddCallKey(H323RemoteEndpoint* endpoint, const std::vector<unsigned char>& key, bool fromRasAddress,
                  bool placeAhead = false);
  // Whether an endpoint holds the call key from an admission that kept a place at the door for its
  // Setup, the Setup has not come yet and the place has not lapsed at `nowMs` (monotonic ms).
  bool AdmittedAhead(const std::vector<unsigned char>& key, int64_t nowMs);
  size_t RemoveCallKey(H323RemoteEndpoint* endpoint, const std::vector<unsigned char>& key);

  // 0 inserted, 1 failure here, else the upper layer's refusal code.
  int Insert(const Tools::SIpAddress& address, H323RemoteEndpoint* endpoint);
  bool Erase(const std::string& identifier);

  bool AddEPRegTimerList(H323RemoteEndpoint* endpoint);
  bool UpdateEPRegTimer(H323RemoteEndpoint* endpoint, uint32_t timeToLive);
  // A follow-up registration's new addresses, taken under the timer lock the list dump holds.
  void UpdateAddresses(H323RemoteEndpoint* endpoint, const std::string& callSignal, const std::string& ras);
  // The endpoint's RAS address, read under the same lock.
  H323TransportAddr GetRasAddress(H323RemoteEndpoint* endpoint);
  bool RemEPRegTimerList(H323RemoteEndpoint* endpoint, bool resetState);
  // Dispatches the expired registrations; `interval` is the time until the next one.
  void ProcRegTimerList(Tools::STimeInterval& interval);

  size_t GetSize();
  size_t GetTimerCount();
  // The first endpoint of the map with a reference (iteration helper of the shutdown).
  H323RemoteEndpoint* GetFirst();
  // Puts the endpoint's current registered aliases into the alias index.
  void Reindex(H323RemoteEndpoint* endpoint);
  // Whether any endpoint in the map has registered mixed aliases (only those can match an H.323
  // alias joined to an E.164 alias).
  bool HasMixedAliases() const { return mixedAliasCount > 0; }

  // Calls one endpoint may have admitted at once, and how long an admitted call's key waits for its
  // Setup (tests shorten it).
  size_t maxCallKeys = 512;
  Tools::STimeInterval callKeyLifetime{0, 60};

private:
  struct TimerOrder {
    bool operator()(const H323RemoteEndpoint* a, const H323RemoteEndpoint* b) const {
      if (a->expiryTick.GetMilliseconds() != b->expiryTick.GetMilliseconds())
        return a->expiryTick.GetMilliseconds() < b->expiryTick.GetMilliseconds();
      return a < b;
    }
  };
  static uint64_t Key(const Tools::SIpAddress& address) {
    return (uint64_t(address.GetRawAddress()) << 16) | address.GetPort();
  }
  // Under the list lock.
  void IndexUnlocked(H323RemoteEndpoint* endpoint);
  void UnindexUnlocked(H323RemoteEndpoint* endpoint);
  void IndexCallKeysUnlocked(H323RemoteEndpoint* endpoint);
  void UnindexCallKeysUnlocked(H323RemoteEndpoint* endpoint);
  void IndexCallKeyUnlocked(H323RemoteEndpoint* endpoint, const std::vector<unsigned char>& key);
  void UnindexCallKeyUnlocked(H323RemoteEndpoint* endpoint, const std::vector<unsigned char>& key);
  // Under the list lock and the endpoint's call lock: drops one of its keys, unindexed when no other
  // of its keys is equal; the next one.
  std::list<H323RemoteEndpoint::CallKey>::iterator ForgetCallKeyUnlocked(
      H323RemoteEndpoint* endpoint, std::list<H323RemoteEndpoint::CallKey>::iterator entry, bool indexed);
  H323RemoteEndpoint* FindByAliasUnlocked(const std::string& lower, const Tools::SIpAddress& address,
                                          bool checkAddress, bool skipExpired);
  void WakeTimeoutThread();

  H323GkServer* owner;
  Tools::SCriticalSection listLock;
  H323EpIndex endpoints;  // by endpoint identifier, one each
  H323EpIndexOf<uint64_t> byAddress;
  H323EpIndex byAlias;  // lower-cased registered aliases
  std::unordered_map<H323RemoteEndpoint*, std::vector<std::string>> indexedAliases;
  std::unordered_map<H323RemoteEndpoint*, size_t> indexedMixed;
  std::atomic<size_t> mixedAliasCount{0};
  // The endpoints of the map holding each call key (the key's octets), each once.
  std::unordered_map<std::string, std::vector<H323RemoteEndpoint*>> byCallKey;
  H323GkRateLimit droppedKeyTraces{1, 60000, 4096};
  Tools::SMutex timerLock;
  std::set<H323RemoteEndpoint*, TimerOrder> timers;
  Tools::SThreadPool* threadPool;
  int flag;
};
