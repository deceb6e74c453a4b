#include "sipstack/DnsResolver.h"
#define SIPSTACK_SUBSYSTEM ::sipstack::Subsystem::DNS

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ares.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "StackLog.h"
#include "sipstack/FdSet.h"

namespace sipstack {

namespace {

ares_channel chan(void* p) { return static_cast<ares_channel>(p); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct RawContext {
  DnsResolver::RawCallback callback;
  int* pending;
};

void rawDone(void* arg, int status, int, unsigned char* abuf, int alen) {
  std::unique_ptr<RawContext> context(static_cast<RawContext*>(arg));
  --*context->pending;
  if (status == ARES_EDESTRUCTION) return;  // the resolver is going away: nobody to tell
  std::string answer;
  if (abuf != nullptr && alen > 0) answer.assign(reinterpret_cast<char*>(abuf), static_cast<size_t>(alen));
  context->callback(status, answer);
}

struct HostContext {
  std::function<void(int, std::vector<in_addr>)> callback;
  int* pending;
};

void hostDone(void* arg, int status, int, hostent* host) {
  std::unique_ptr<HostContext> context(static_cast<HostContext*>(arg));
  --*context->pending;
  if (status == ARES_EDESTRUCTION) return;
  std::vector<in_addr> addresses;
  if (status == ARES_SUCCESS && host != nullptr && host->h_addrtype == AF_INET)
    for (char** p = host->h_addr_list; *p != nullptr; ++p) {
      in_addr a;
      std::memcpy(&a, *p, sizeof a);
      addresses.push_back(a);
    }
  context->callback(status, std::move(addresses));
}

// More SRV targets than this are not tried.
constexpr size_t kMaxSrvTargets = 16;

bool usableType(const std::vector<TransportType>& usable, TransportType t) {
  return std::find(usable.begin(), usable.end(), t) != usable.end();
}

}  // namespace

struct DnsResolver::SipJob {
  std::string host;
  int port = 0;
  TransportType transport = UNKNOWN_TRANSPORT;
  std::vector<TransportType> usable;
  TargetCallback callback;
};

DnsResolver::DnsResolver(const std::vector<std::string>& nameServers, int timeoutMs, int tries) {
  static std::once_flag once;
  static int libraryStatus = ARES_SUCCESS;
  std::call_once(once, [] { libraryStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (libraryStatus != ARES_SUCCESS) {
    initError = ares_strerror(libraryStatus);
    return;
  }
  ares_options options{};
  options.timeout = timeoutMs;
  options.tries = tries;
  ares_channel c = nullptr;
  int status = ares_init_options(&c, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status != ARES_SUCCESS) {
    initError = ares_strerror(status);
    SLOG_ERR("Failed to initialize async dns library (ares): " << initError);
    return;
  }
  if (!nameServers.empty()) {
    std::string csv;
    for (auto& s : nameServers) csv += (csv.empty() ? "" : ",") + s;
    status = ares_set_servers_ports_csv(c, csv.c_str());
    if (status != ARES_SUCCESS) {
      initError = std::string("name servers \"") + csv + "\": " + ares_strerror(status);
      SLOG_ERR("Failed to set DNS servers: " << initError);
      ares_destroy(c);
      return;
    }
  }
  channel = c;
}

DnsResolver::~DnsResolver() {
  if (channel != nullptr) ares_destroy(chan(channel));
}

void DnsResolver::query(const std::string& name, int type, RawCallback callback) {
  if (channel == nullptr) {
    callback(ARES_ENOTINITIALIZED, std::string());
    return;
  }
  ++pending;
  ares_query(chan(channel), name.c_str(), ns_c_in, type, rawDone, new RawContext{std::move(callback), &pending});
}

void DnsResolver::resolveSip(const std::string& host, int port, TransportType transport,
                             const std::vector<TransportType>& usable, TargetCallback callback) {
  auto job = std::make_shared<SipJob>();
  job->host = host;
  job->port = port;
  job->transport = transport;
  job->usable = usable;
  job->callback = std::move(callback);
  if (port != 0) {
    // A port given: only the address is looked up (RFC 3263 4.2).
    Srv s;
    s.target = host;
    s.port = port;
    startA(job, {{s, transport != UNKNOWN_TRANSPORT ? transport : UDP}});
    return;
  }
  std::vector<std::pair<std::string, TransportType>> srvNames;
  if (transport != UNKNOWN_TRANSPORT) {
    srvNames.emplace_back(std::string(transport == TCP ? "_sip._tcp." : "_sip._udp.") + host, transport);
    startSrv(job, srvNames);
    return;
  }
  query(host, TypeNaptr, [this, job](int status, const std::string& answer) {
    std::vector<Naptr> records;
    std::vector<std::pair<std::string, TransportType>> names;
    if (status == ARES_SUCCESS && parseNaptr(answer, records)) {
      std::sort(records.begin(), records.end(), [](const Naptr& a, const Naptr& b) {
        return a.order != b.order ? a.order < b.order : a.preference < b.preference;
      });
      for (auto& r : records) {
        std::string service = lower(r.service);
        TransportType t = service == "sip+d2u" ? UDP : service == "sip+d2t" ? TCP : UNKNOWN_TRANSPORT;
        if (t != UNKNOWN_TRANSPORT && lower(r.flags) == "s" && usableType(job->usable, t) && !r.replacement.empty())
          names.emplace_back(r.replacement, t);
      }
    }
    if (names.empty()) {
      // No usable NAPTR: SRV for each transport we have (RFC 3263 4.1).
      if (usableType(job->usable, UDP)) names.emplace_back("_sip._udp." + job->host, UDP);
      if (usableType(job->usable, TCP)) names.emplace_back("_sip._tcp." + job->host, TCP);
    }
    startSrv(job, names);
  });
}

void DnsResolver::startSrv(std::shared_ptr<SipJob> job, std::vector<std::pair<std::string, TransportType>> names) {
  if (names.empty()) {
    // No SRV records anywhere: the host's address on the default port (RFC 3263 4.2).
    Srv s;
    s.target = job->host;
    s.port = 5060;
    TransportType t = job->transport != UNKNOWN_TRANSPORT ? job->transport : UDP;
    startA(job, {{s, t}});
    return;
  }
  auto name = names.front();
  names.erase(names.begin());
  query(name.first, TypeSrv, [this, job, name, names](int status, const std::string& answer) {
    std::vector<Srv> records;
    if (status == ARES_SUCCESS && parseSrv(answer, records) && !records.empty()) {
      // Made by a thread's first use (see VkSIPCall::AnswerUnhandledRequest).
      thread_local std::unique_ptr<std::mt19937> random;
      if (!random) random = std::make_unique<std::mt19937>(std::random_device{}());
      // "." as the only target: the service is not offered there (RFC 2782).
      if (records.size() == 1 && (records[0].target.empty() || records[0].target == ".")) {
        job->callback({});
        return;
      }
      records = orderSrv(std::move(records), *random);
      if (records.size() > kMaxSrvTargets) records.resize(kMaxSrvTargets);
      std::vector<std::pair<Srv, TransportType>> targets;
      for (auto& r : records) targets.emplace_back(r, name.second);
      startA(job, std::move(targets));
      return;
    }
    startSrv(job, names);
  });
}

void DnsResolver::startA(std::shared_ptr<SipJob> job, std::vector<std::pair<Srv, TransportType>> targets) {
  if (targets.empty() || channel == nullptr) {
    job->callback({});
    return;
  }
  // One look-up per target, all at once; the answer goes up when the last is in.
  struct Gather {
    std::vector<std::vector<Target>> found;
    size_t open;
  };
  auto gather = std::make_shared<Gather>();
  gather->found.resize(targets.size());
  gather->open = targets.size();
  for (size_t i = 0; i < targets.size(); ++i) {
    const int port = targets[i].first.port;
    const TransportType transport = targets[i].second;
    ++pending;
    auto* context = new HostContext{[job, gather, i, port, transport](int, std::vector<in_addr> addresses) {
                                      for (auto& a : addresses) {
                                        Target t;
                                        t.address.sin_family = AF_INET;
                                        t.address.sin_addr = a;
                                        t.address.sin_port = htons(static_cast<uint16_t>(port));
                                        t.transport = transport;
                                        gather->found[i].push_back(t);
                                      }
                                      if (--gather->open > 0) return;
                                      std::vector<Target> out;
                                      for (auto& f : gather->found) out.insert(out.end(), f.begin(), f.end());
                                      job->callback(std::move(out));
                                    },
                                    &pending};
    ares_gethostbyname(chan(channel), targets[i].first.target.c_str(), AF_INET, hostDone, context);
  }
}

std::vector<DnsResolver::Srv> DnsResolver::orderSrv(std::vector<Srv> records, std::mt19937& random) {
  std::stable_sort(records.begin(), records.end(), [](const Srv& a, const Srv& b) { return a.priority < b.priority; });
  std::vector<Srv> out;
  out.reserve(records.size());
  for (size_t begin = 0; begin < records.size();) {
    size_t end = begin;
    while (end < records.size() && records[end].priority == records[begin].priority) ++end;
    // One priority: zero weights first, then draw by the running sum of the weights left.
    std::vector<Srv> group(records.begin() + long(begin), records.begin() + long(end));
    std::stable_partition(group.begin(), group.end(), [](const Srv& s) { return s.weight == 0; });
    while (!group.empty()) {
      uint64_t sum = 0;
      for (auto& s : group) sum += uint64_t(std::max(s.weight, 0));
      const uint64_t pick = std::uniform_int_distribution<uint64_t>(0, sum)(random);
      uint64_t running = 0;
      size_t chosen = group.size() - 1;
      for (size_t i = 0; i < group.size(); ++i) {
        running += uint64_t(std::max(group[i].weight, 0));
        if (running >= pick) {
          chosen = i;
          break;
        }
      }
      out.push_back(std::move(group[chosen]));
      group.erase(group.begin() + long(chosen));
    }
    begin = end;
  }
  return out;
}

void DnsResolver::buildFdSet(FdSet& fdset) {
  if (channel == nullptr || pending == 0) return;
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  int bits = ares_getsock(chan(channel), socks, ARES_GETSOCK_MAXNUM);
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    if (ARES_GETSOCK_READABLE(bits, i)) fdset.setRead(socks[i]);
    if (ARES_GETSOCK_WRITABLE(bits, i)) fdset.setWrite(socks[i]);
  }
}

void DnsResolver::process(FdSet& fdset) {
  if (channel == nullptr || pending == 0) return;
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  int bits = ares_getsock(chan(channel), socks, ARES_GETSOCK_MAXNUM);
  bool any = false;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    bool r = ARES_GETSOCK_READABLE(bits, i) && fdset.readyToRead(socks[i]);
    bool w = ARES_GETSOCK_WRITABLE(bits, i) && fdset.readyToWrite(socks[i]);
    if (r || w) {
      any = true;
      ares_process_fd(chan(channel), r ? socks[i] : ARES_SOCKET_BAD, w ? socks[i] : ARES_SOCKET_BAD);
    }
  }
  // Time-outs and retries run without readiness.
  if (!any) ares_process_fd(chan(channel), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

long DnsResolver::timeTillNextProcessMS() const {
  if (channel == nullptr || pending == 0) return -1;
  timeval tv{};
  timeval* t = ares_timeout(chan(channel), nullptr, &tv);
  if (t == nullptr) return -1;
  return static_cast<long>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
}

bool DnsResolver::busy() const { return pending > 0; }

bool DnsResolver::parseNaptr(const std::string& answer, std::vector<Naptr>& out) {
  ares_naptr_reply* reply = nullptr;
  if (ares_parse_naptr_reply(reinterpret_cast<const unsigned char*>(answer.data()), static_cast<int>(answer.size()),
                             &reply) != ARES_SUCCESS)
    return false;
  for (auto* r = reply; r != nullptr; r = r->next) {
    Naptr n;
    n.order = r->order;
    n.preference = r->preference;
    n.flags = reinterpret_cast<const char*>(r->flags);
    n.service = reinterpret_cast<const char*>(r->service);
    n.regexp = reinterpret_cast<const char*>(r->regexp);
    n.replacement = r->replacement != nullptr ? r->replacement : "";
    out.push_back(std::move(n));
  }
  ares_free_data(reply);
  return true;
}

bool DnsResolver::parseSrv(const std::string& answer, std::vector<Srv>& out) {
  ares_srv_reply* reply = nullptr;
  if (ares_parse_srv_reply(reinterpret_cast<const unsigned char*>(answer.data()), static_cast<int>(answer.size()),
                           &reply) != ARES_SUCCESS)
    return false;
  for (auto* r = reply; r != nullptr; r = r->next) {
    Srv s;
    s.priority = r->priority;
    s.weight = r->weight;
    s.port = r->port;
    s.target = r->host != nullptr ? r->host : "";
    out.push_back(std::move(s));
  }
  ares_free_data(reply);
  return true;
}

bool DnsResolver::parseA(const std::string& answer, std::vector<in_addr>& out) {
  ares_addrttl ttls[32];
  int n = 32;
  hostent* host = nullptr;
  if (ares_parse_a_reply(reinterpret_cast<const unsigned char*>(answer.data()), static_cast<int>(answer.size()), &host,
                         ttls, &n) != ARES_SUCCESS)
    return false;
  for (int i = 0; i < n; ++i) out.push_back(ttls[i].ipaddr);
  if (host != nullptr) ares_free_hostent(host);
  return true;
}

}  // namespace sipstack
