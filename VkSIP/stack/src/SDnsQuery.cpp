#include "sipstack/SDnsQuery.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <cctype>
#include <cwctype>
#include <mutex>
#include <tuple>

#include "DnsAnswer.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace sipstack {

namespace {

unsigned DnsModule() {
  static std::atomic<unsigned> slot{0};
  return Tools::TraceModuleOnce(slot, "DnsQuery", Tools::TraceError);
}

#define DNS_TRACE(level, name, message) VK_TRACE(level, DnsModule(), this, 0, name, message)
#define DNS_TRACE_AT(level, name, message) VK_TRACE(level, DnsModule(), self, 0, name, message)

// A hostile answer could chain CNAMEs forever; real ENUM delegations need one or two.
constexpr int kMaxCnameRestarts = 8;

std::mutex gServersLock;
std::string gServers;  // c-ares "ip:port,ip:port" form

std::string narrow(const std::wstring& text) { return Tools::WideToUtf8(text); }
std::wstring wide(const std::string& text) { return Tools::Utf8ToWide(text); }

void libraryInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

}  // namespace

bool SDnsQuery::NaptrRecord::operator<(const NaptrRecord& other) const {
  if (owner.empty() != other.owner.empty()) return other.owner.empty();
  return std::tie(order, preference, replacement) < std::tie(other.order, other.preference, other.replacement);
}

bool SDnsQuery::SrvRecord::operator<(const SrvRecord& other) const {
  return std::tie(transportRank, priority, weight, target) <
         std::tie(other.transportRank, other.priority, other.weight, other.target);
}

void SDnsQuery::SetNameServers(const std::vector<std::string>& servers) {
  std::string csv;
  for (auto& s : servers) csv += (csv.empty() ? "" : ",") + s;
  std::lock_guard<std::mutex> guard(gServersLock);
  gServers = csv;
}

SDnsQuery::SDnsQuery(const std::wstring& target_, bool wantNaptr_, bool wantSrv_, bool wantAddresses_)
    : target(target_), wantNaptr(wantNaptr_), wantSrv(wantSrv_), wantAddresses(wantAddresses_) {
  static const char* const name = "SDnsQuery::SDnsQuery";
  DNS_TRACE(Tools::TraceInfo, name, "() target=" << narrow(target));
  libraryInitOnce();

  std::string servers;
  {
    std::lock_guard<std::mutex> guard(gServersLock);
    servers = gServers;
  }
  ares_channel ch = nullptr;
  int status = ares_init(&ch);
  if (status == ARES_SUCCESS && !servers.empty()) {
    status = ares_set_servers_ports_csv(ch, servers.c_str());
    if (status != ARES_SUCCESS) ares_destroy(ch);
  }
  if (status != ARES_SUCCESS) {
    DNS_TRACE(Tools::TraceError, name, "() Failed to initialize async dns library (ares)");
    if (status == ARES_EFILE) DNS_TRACE(Tools::TraceError, name, "() ares: couldn't read configuration file");
    else if (status == ARES_ENOMEM) DNS_TRACE(Tools::TraceError, name, "() ares: memory exhausted");
    else DNS_TRACE(Tools::TraceError, name, "() ares: unspecified error " << status);
    DNS_TRACE(Tools::TraceError, name, "() " << ares_strerror(status));
    return;
  }
  channel = ch;

  const std::string narrowTarget = narrow(target);
  in_addr numeric{};
  if (wantAddresses && inet_pton(AF_INET, narrowTarget.c_str(), &numeric) == 1 && numeric.s_addr != 0) {
    Tools::SInAddr address;
    address.Set(numeric.s_addr);
    addresses.push_back(address);
    addressState = Found;
    DNS_TRACE(Tools::TraceInfo, name, "() Adding " << address.AsString() << " to result set");
    return;
  }
  if (wantNaptr) lookupNAPTR(target);
  if (wantSrv) {
    {
      Tools::SWaitAndSignal guard(srvLock);
      srvCount = 4;
    }
    for (const wchar_t* prefix : {L"_sips._tcp.", L"_sips._udp.", L"_sip._tcp.", L"_sip._udp."})
      lookupSRV(prefix + target);
  }
  if (wantAddresses) {
    {
      Tools::SWaitAndSignal guard(addressLock);
      addressCount = 2;
    }
    lookupARecords(target);
    lookupARecords(L"sip." + target);
  }
}

SDnsQuery::~SDnsQuery() {
  // Running requests complete now with ARES_EDESTRUCTION, on the still whole object.
  if (channel) ares_destroy(static_cast<ares_channel>(channel));
  channel = nullptr;
  DNS_TRACE(Tools::TraceInfo, "SDnsQuery::~SDnsQuery", "()");
}

void SDnsQuery::lookupNAPTR(const std::wstring& name) {
  DNS_TRACE(Tools::TraceInfo, "SDnsQuery::lookupNAPTR", "() " << narrow(name));
  naptrState = Running;
  ares_query(static_cast<ares_channel>(channel), narrow(name).c_str(), 1 /* IN */, dns::TypeNaptr,
             &SDnsQuery::aresNAPTRCallback, this);
}

void SDnsQuery::lookupSRV(const std::wstring& name) {
  DNS_TRACE(Tools::TraceInfo, "SDnsQuery::lookupSRV", "() " << narrow(name));
  srvState = Running;
  ares_query(static_cast<ares_channel>(channel), narrow(name).c_str(), 1 /* IN */, dns::TypeSrv,
             &SDnsQuery::aresSRVCallback, this);
}

void SDnsQuery::lookupARecords(const std::wstring& name) {
  DNS_TRACE(Tools::TraceInfo, "SDnsQuery::lookupARecords", "() " << narrow(name));
  addressState = Running;
  ares_gethostbyname(static_cast<ares_channel>(channel), narrow(name).c_str(), AF_INET, &SDnsQuery::aresHostCallback,
                     this);
}

void SDnsQuery::aresNAPTRCallback(void* arg, int status, int, unsigned char* answer, int length) {
  auto* self = static_cast<SDnsQuery*>(arg);
  if (self == nullptr) {
    VK_TRACE(Tools::TraceError, DnsModule(), nullptr, 0, "SDnsQuery::aresNAPTRCallback",
             "() error casting arg to this pointer!");
    return;
  }
  VK_TRACE(Tools::TraceInfo2, DnsModule(), self, 0, "SDnsQuery::aresNAPTRCallback", "() answer, length " << length);
  self->processNAPTR(status, answer, length);
}

void SDnsQuery::aresSRVCallback(void* arg, int status, int, unsigned char* answer, int length) {
  auto* self = static_cast<SDnsQuery*>(arg);
  if (self == nullptr) {
    VK_TRACE(Tools::TraceError, DnsModule(), nullptr, 0, "SDnsQuery::aresSRVCallback",
             "() error casting arg to this pointer!");
    return;
  }
  VK_TRACE(Tools::TraceInfo2, DnsModule(), self, 0, "SDnsQuery::aresSRVCallback", "() answer, length " << length);
  self->processSRV(status, answer, length);
}

void SDnsQuery::aresHostCallback(void* arg, int status, int, struct hostent* host) {
  auto* self = static_cast<SDnsQuery*>(arg);
  if (self == nullptr) {
    VK_TRACE(Tools::TraceError, DnsModule(), nullptr, 0, "SDnsQuery::aresHostCallback",
             "() error casting arg to this pointer!");
    return;
  }
  VK_TRACE(Tools::TraceInfo2, DnsModule(), self, 0, "SDnsQuery::aresHostCallback", "() answer");
  self->processHost(status, host);
}

void SDnsQuery::ReadNaptrAnswer(const unsigned char* answer, int length, std::set<NaptrRecord>& into,
                                std::wstring& cname) {
  std::vector<dns::AnswerEntry> entries;
  const bool whole = dns::walkAnswer(answer, length, entries);
  for (const dns::AnswerEntry& e : entries) {
    if (e.type == dns::TypeNaptr) {
      into.insert({wide(e.owner), e.order, e.preference, wide(e.flags), wide(e.services), wide(e.regexp),
                   wide(e.replacement)});
      continue;
    }
    if (e.type == dns::TypeCname) cname = wide(e.target);
    return;
  }
  if (!whole)
    VK_TRACE(Tools::TraceWarning, DnsModule(), nullptr, 0, "SDnsQuery::parseNAPTR", "() Failed parse of RR");
}

void SDnsQuery::processNAPTR(int status, const unsigned char* answer, int length) {
  static const char* const name = "SDnsQuery::processNAPTR";
  if (naptrState == NoRecords) return;
  DNS_TRACE(Tools::TraceInfo, name, "() status=" << status);
  if (status != ARES_SUCCESS) {
    DNS_TRACE(Tools::TraceWarning, name, "() NAPTR lookup failed: " << ares_strerror(status));
    naptrState = NoRecords;
    return;
  }
  std::set<NaptrRecord> found;
  std::wstring cname;
  ReadNaptrAnswer(answer, length, found, cname);
  for (const NaptrRecord& r : found) {
    DNS_TRACE(Tools::TraceInfo, name,
              "() Adding NAPTR record: key=" << narrow(r.owner) << " order=" << r.order << " pref=" << r.preference
                                             << " flags=" << narrow(r.flags) << " service=" << narrow(r.services)
                                             << " regex=" << narrow(r.regex) << " replace=" << narrow(r.replacement));
    naptrRecords.insert(r);
  }
  if (!cname.empty()) {
    if (++cnameRestarts > kMaxCnameRestarts) {
      DNS_TRACE(Tools::TraceWarning, name, "() NAPTR query got too many CNAMEs, giving up at " << narrow(cname));
    } else {
      DNS_TRACE(Tools::TraceInfo, name, "() NAPTR query got CNAME, re-running on true name: " << narrow(cname));
      lookupNAPTR(cname);
      return;
    }
  }
  if (naptrRecords.empty()) {
    DNS_TRACE(Tools::TraceWarning, name, "() no NAPTR records found!");
    naptrState = NoRecords;
  } else {
    naptrState = Found;
  }
}

void SDnsQuery::processSRV(int status, const unsigned char* answer, int length) {
  static const char* const name = "SDnsQuery::processSRV";
  if (srvState == NoRecords) return;
  Tools::SWaitAndSignal guard(srvLock);
  const int remaining = --srvCount;
  DNS_TRACE(Tools::TraceInfo, name, "() SrvCount= " << remaining << " status=" << status);
  if (status != ARES_SUCCESS) {
    DNS_TRACE(Tools::TraceWarning, name, "() SRV lookup failed: " << ares_strerror(status));
  } else {
    std::vector<dns::AnswerEntry> entries;
    if (!dns::walkAnswer(answer, length, entries)) DNS_TRACE(Tools::TraceWarning, name, "() Failed parse of RR");
    for (const dns::AnswerEntry& e : entries) {
      if (e.type != dns::TypeSrv) break;
      SrvRecord r{wide(e.owner), 0, e.priority, e.weight, e.port, wide(e.target)};
      if (e.owner.find("_udp") != std::string::npos) r.transportRank = 1;
      else if (e.owner.find("_sips._tcp") != std::string::npos) r.transportRank = 3;
      else if (e.owner.find("_tcp") != std::string::npos) r.transportRank = 2;
      if (r.transportRank == 0) {
        DNS_TRACE(Tools::TraceInfo, name, "() Skipping SRV " << e.owner);
        continue;
      }
      DNS_TRACE(Tools::TraceInfo, name,
                "() Adding SRV record (no NAPTR): " << e.owner << " " << e.priority << " " << e.weight << " " << e.port
                                                    << " " << e.target);
      srvRecords.push_back(std::move(r));
    }
  }
  if (!srvRecords.empty()) {
    if (remaining <= 0) srvState = Found;
    std::sort(srvRecords.begin(), srvRecords.end());
  } else if (remaining <= 0) {
    srvState = NoRecords;
    DNS_TRACE(Tools::TraceWarning, name, "() No SRV records for " << narrow(target));
  }
}

void SDnsQuery::processHost(int status, const struct hostent* host) {
  static const char* const name = "SDnsQuery::processHost";
  if (addressState == NoRecords) return;
  Tools::SWaitAndSignal guard(addressLock);
  const int remaining = --addressCount;
  DNS_TRACE(Tools::TraceInfo, name, "() ACount= " << remaining << " status=" << status);
  if (status != ARES_SUCCESS || host == nullptr) {
    DNS_TRACE(Tools::TraceWarning, name, "() Failed async A query: " << ares_strerror(status));
    // A name that resolved earlier keeps its addresses.
    if (remaining <= 0) addressState = addresses.empty() ? NoRecords : Found;
  } else {
    DNS_TRACE(Tools::TraceInfo, name, "() DNS A lookup canonical name: " << (host->h_name ? host->h_name : ""));
    for (char** a = host->h_addr_list; a && *a; ++a) {
      if (host->h_length != 4) break;
      Tools::SInAddr address(reinterpret_cast<const unsigned char*>(*a), 4);
      DNS_TRACE(Tools::TraceInfo, name, "() Adding " << address.AsString() << " to result set");
      addresses.push_back(address);
    }
    if (remaining <= 0) addressState = addresses.empty() ? NoRecords : Found;
  }
}

int SDnsQuery::checkState() const {
  const int states[3] = {wantNaptr ? naptrState : -1, wantSrv ? srvState : -1, wantAddresses ? addressState : -1};
  for (int s : states)
    if (s == NoRecords) return NoRecords;
  for (int s : states)
    if (s == Found) return Found;
  return Running;
}

SDnsQuery* SDnsQuery::WaitForManyQueries(std::list<SDnsQuery*>& queries, const Tools::STimeInterval& timeToWait,
                                         const void* traceObject) {
  static const char* const name = "SDnsQuery::WaitForManyQueries";
  const Tools::STimeInterval start = Tools::STimeInterval::Now();
  Tools::STimeInterval elapsed;
  SDnsQuery* result = nullptr;

  // Drops failed queries; true when `q` has records.
  auto settle = [&](std::list<SDnsQuery*>::iterator& it) {
    const int state = (*it)->checkState();
    if (state == NoRecords) {
      delete *it;
      it = queries.erase(it);
      return false;
    }
    if (state == Found) {
      result = *it;
      return true;
    }
    ++it;
    return false;
  };
  VK_TRACE(Tools::TraceInfo, DnsModule(), traceObject, 0, name,
           "() bStateOfAllQueriesIsPending=" << !queries.empty() << "timeToWait=" << timeToWait.GetMilliseconds()
                                             << " timeDiff=" << elapsed.GetMilliseconds());
  // The first round waits for nothing: it takes in the answers that have come since the last wait,
  // so that a query whose one kind was found goes on with the others when it is waited for again.
  for (bool first = true; !result && !queries.empty() && (first || elapsed < timeToWait); first = false) {
    // poll rather than select: a busy server's descriptors may lie beyond FD_SETSIZE.
    std::vector<pollfd> fds;
    std::vector<SDnsQuery*> owners;
    for (SDnsQuery* q : queries) {
      if (!q->channel) continue;
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(static_cast<ares_channel>(q->channel), socks, ARES_GETSOCK_MAXNUM);
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events) {
          fds.push_back({socks[i], events, 0});
          owners.push_back(q);
        }
      }
    }
    // Wake for c-ares' own retry timers as well as for the deadline.
    int64_t waitMs = first ? 0 : (timeToWait - elapsed).GetMilliseconds();
    for (SDnsQuery* q : queries) {
      if (!q->channel || waitMs <= 0) continue;
      timeval max{long(waitMs / 1000), long(waitMs % 1000) * 1000}, tv{};
      if (timeval* t = ares_timeout(static_cast<ares_channel>(q->channel), &max, &tv))
        waitMs = std::min<int64_t>(waitMs, int64_t(t->tv_sec) * 1000 + (t->tv_usec + 999) / 1000);
    }
    ::poll(fds.data(), fds.size(), int(std::max<int64_t>(waitMs, 0)));

    for (auto it = queries.begin(); it != queries.end();) {
      SDnsQuery* q = *it;
      if (q->channel) {
        auto ch = static_cast<ares_channel>(q->channel);
        for (size_t i = 0; i < fds.size(); ++i) {
          if (owners[i] != q || fds[i].revents == 0) continue;
          const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
          const bool writable = fds[i].revents & POLLOUT;
          ares_process_fd(ch, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
        }
        ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      }
      if (settle(it)) break;
    }
    elapsed = Tools::STimeInterval::Now() - start;
  }
  bool pending = result == nullptr && !queries.empty();
  VK_TRACE(Tools::TraceInfo, DnsModule(), traceObject, 0, name,
           "() leaving while loop, bStateOfAllQueriesIsPending=" << pending << " timeToWait="
                                                                 << timeToWait.GetMilliseconds()
                                                                 << " timeDiff=" << elapsed.GetMilliseconds());
  return result;
}

bool SDnsQuery::GetSipUri(const std::set<NaptrRecord>& records, const std::wstring& number, std::wstring& sipUri) {
  static const char* const name = "SDnsQuery::GetSipUri";
  const void* const self = &records;
  for (const NaptrRecord& r : records) {
    DNS_TRACE_AT(Tools::TraceInfo, name, "() service=" << narrow(r.services) << " number of results:" << records.size());
    std::string services = narrow(r.services);
    for (char& c : services) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (services != "E2U+SIP" && services != "E2U+VOICE:SIP") continue;

    // The first usable record decides.
    const std::string e164 = narrow(number);
    const std::string expression = narrow(r.regex);
    DNS_TRACE_AT(Tools::TraceInfo, name, "() E164=" << e164 << " RegEx=" << expression);
    if (expression.size() < 5) {
      DNS_TRACE_AT(Tools::TraceWarning, name,
                "() invalid regex for ENUM resolution E164=" << e164 << " RegExStr=" << expression);
      if (r.replacement.empty()) return false;
      sipUri = r.replacement;
      std::string lower = narrow(r.replacement);
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("sip:") == std::string::npos) return false;
      DNS_TRACE_AT(Tools::TraceInfo, name, "() use replacement=" << narrow(r.replacement));
      return true;
    }

    std::string digits = "+";
    for (char c : e164)
      if (c >= '0' && c <= '9') digits += c;

    // delimiter pattern delimiter replacement delimiter flags
    const char delimiter = expression[0];
    std::string parts[3];
    int part = 0;
    for (size_t i = 1; i < expression.size(); ++i) {
      const char c = expression[i];
      if (part == 2) {
        parts[2] += c;
      } else if (c == '\\' && i + 1 < expression.size()) {
        parts[part] += c;
        parts[part] += expression[++i];
      } else if (c == delimiter) {
        ++part;
      } else {
        parts[part] += c;
      }
    }
    const std::string& pattern = parts[0];
    const std::string& replacement = parts[1];
    std::string flags = parts[2];
    for (char& c : flags) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (pattern.empty() || replacement.empty()) {
      DNS_TRACE_AT(Tools::TraceWarning, name, "() cannot find ere and repl part in regex=" << expression);
      return false;
    }

    boost::regex re;
    try {
      boost::regex::flag_type syntax = boost::regex::extended;
      if (flags.find('i') != std::string::npos) syntax = syntax | boost::regex::icase;
      re.assign(pattern, syntax);
    } catch (const std::exception&) {
      DNS_TRACE_AT(Tools::TraceWarning, name, "() bad RegEx=" << pattern);
      return false;
    }
    boost::smatch match;
    try {
      if (!boost::regex_search(digits, match, re)) {
        DNS_TRACE_AT(Tools::TraceWarning, name, "() failed to regex_search for RegEx=" << pattern << " in " << digits);
        return false;
      }
    } catch (const std::exception&) {
      // Boost's complexity limit on a hostile pattern lands here.
      DNS_TRACE_AT(Tools::TraceWarning, name, "() failed to search for RegEx=" << pattern << " in " << digits);
      return false;
    }

    std::string uri;
    for (size_t i = 0; i < replacement.size(); ++i) {
      if (replacement[i] != '\\' || i + 1 >= replacement.size()) {
        uri += replacement[i];
        continue;
      }
      const char c = replacement[++i];
      if (c >= '0' && c <= '9' && size_t(c - '0') < match.size()) uri += match.str(size_t(c - '0'));
    }
    sipUri = wide(uri);
    return !uri.empty();
  }
  return false;
}

}  // namespace sipstack
