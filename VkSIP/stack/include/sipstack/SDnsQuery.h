// One DNS query object: a target name and up to three kinds of lookup (NAPTR, SRV, IPv4
// addresses) on its own c-ares channel. WaitForManyQueries drives several queries on the calling
// thread until one has records or the time runs out; GetSipUri turns the NAPTR records of an
// ENUM domain into a SIP URI for a telephone number (RFC 3761, RFC 3402 substitution).
// Traces go to the module "DnsQuery". A query is used by one thread at a time, never by the SIP
// receive thread (the wait blocks).
#pragma once

struct hostent;

#include <list>
#include <set>
#include <string>
#include <vector>

#include "velklib/Address.h"
#include "velklib/Lock.h"
#include "velklib/Time.h"

namespace sipstack {

class SDnsQuery {
public:
  enum State : int { Running = 0, Found = 1, NoRecords = 2 };

  struct NaptrRecord {
    std::wstring owner;
    int order = 0;
    int preference = 0;
    std::wstring flags, services, regex, replacement;
    // Empty owners last, then order, preference and replacement.
    bool operator<(const NaptrRecord& other) const;
  };
  struct SrvRecord {
    std::wstring owner;
    int transportRank = 0;  // 1 _udp, 2 _tcp, 3 _sips._tcp
    int priority = 0;
    int weight = 0;
    int port = 0;
    std::wstring target;
    bool operator<(const SrvRecord& other) const;
  };

  SDnsQuery(const std::wstring& target, bool wantNaptr, bool wantSrv, bool wantAddresses);
  ~SDnsQuery();
  SDnsQuery(const SDnsQuery&) = delete;
  SDnsQuery& operator=(const SDnsQuery&) = delete;

  // The first query of `queries` with records of a kind it asked for, or null after `timeToWait`.
  // Failed queries are taken out of the list and destroyed; the caller destroys the others.
  static SDnsQuery* WaitForManyQueries(std::list<SDnsQuery*>& queries, const Tools::STimeInterval& timeToWait,
                                       const void* traceObject = nullptr);

  // True with the URI when the first usable NAPTR record (services E2U+SIP or E2U+VOICE:SIP)
  // yields one for `number`. Never throws.
  bool GetSipUri(const std::wstring& number, std::wstring& sipUri) const { return GetSipUri(naptrRecords, number, sipUri); }
  static bool GetSipUri(const std::set<NaptrRecord>& records, const std::wstring& number, std::wstring& sipUri);

  int GetNaptrState() const { return naptrState; }
  int GetSrvState() const { return srvState; }
  int GetAddressState() const { return addressState; }
  const std::set<NaptrRecord>& GetNaptrRecords() const { return naptrRecords; }
  const std::vector<SrvRecord>& GetSrvRecords() const { return srvRecords; }
  const std::list<Tools::SInAddr>& GetAddresses() const { return addresses; }

  // Name servers ("ip" or "ip:port") for queries made from now on; empty: the system's resolver
  // configuration. For tests and diagnostics against a known server.
  static void SetNameServers(const std::vector<std::string>& servers);

  // The NAPTR records of an answer message into `into`; the CNAME target in `cname` when the first
  // entry that is not NAPTR is a CNAME. For the wait and for fuzzing the answer walk.
  static void ReadNaptrAnswer(const unsigned char* answer, int length, std::set<NaptrRecord>& into,
                              std::wstring& cname);

private:
  void lookupNAPTR(const std::wstring& name);
  void lookupSRV(const std::wstring& name);
  void lookupARecords(const std::wstring& name);
  static void aresNAPTRCallback(void* arg, int status, int timeouts, unsigned char* answer, int length);
  static void aresSRVCallback(void* arg, int status, int timeouts, unsigned char* answer, int length);
  static void aresHostCallback(void* arg, int status, int timeouts, ::hostent* host);
  void processNAPTR(int status, const unsigned char* answer, int length);
  void processSRV(int status, const unsigned char* answer, int length);
  void processHost(int status, const ::hostent* host);
  // 0 running, 1 found, 2 dropped, by the asked-for kinds.
  int checkState() const;

  int naptrState = NoRecords;
  int srvState = NoRecords;
  int addressState = NoRecords;
  Tools::SCriticalSection srvLock;
  int srvCount = 0;
  Tools::SCriticalSection addressLock;
  int addressCount = 0;
  void* channel = nullptr;  // ares_channel
  std::wstring target;
  bool wantNaptr, wantSrv, wantAddresses;
  int cnameRestarts = 0;
  std::set<NaptrRecord> naptrRecords;
  std::vector<SrvRecord> srvRecords;
  std::list<Tools::SInAddr> addresses;
};

}  // namespace sipstack
