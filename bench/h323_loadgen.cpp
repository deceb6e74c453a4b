// h323_loadgen: many H.323 phones in one process against a running server, for bench/h323_load.sh.
// Each phone is a test phone (a stack endpoint) on an address of its own (127.1.x.y), registered under
// the alias the format gives its number. The phones carry no media (the stack passes channels through).
// Phases, in the order given by --phases:
//   register  full RRQs of the registered phones (each a re-registration from its own address), in
//             steps of rising rate until a step has a failure (an RRJ or a request without answer);
//   renew     lightweight RRQs (keepAlive with the endpoint identifier), stepped the same way;
//             both send from one socket with any number of requests in flight (RasLoad), each phone at
//             most one, and afterwards every phone registers once more through its own stack;
//   calls     zero-length calls (fast start, tunnelled H.245): the first half of the phones call the
//             numbers the registration gave the second half, the caller hangs up at the Connect;
//   overload  zero-length calls at each of --overload-rates for --step seconds, every rate run whatever
//             failed, placed by callers without a stack (LightCallers: one thread, no thread a call) so
//             that the server, not the generator, is the bound: connected and refused a second, the
//             causes, how soon the refusals came, the generator's own CPU and (--server-pid) the
//             server's most threads and its resident size before and after;
//   hold      --hold-calls calls at --hold-rate a second, each held --hold-seconds from its Connect;
//             with --server-pid the server's resident memory and threads before, at the peak and once
//             every call is up, and (--heap) its live heap read by the debugger at that moment.
// One line a step; the last line of a run sums up the best rates.
#include "BenchSystem.h"
#include "H323TestPhone.h"

#include "h323/H323Gatekeeper.h"
#include "h323/H323Listener.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H323TransportAddr.h"
#include "velklib/Process.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using H323IntegrationTest::H323TestPhone;
using Clock = std::chrono::steady_clock;

const char Usage[] =
    "Usage: h323_loadgen --gk HOST:PORT [options]\n"
    "  --phones N            phones (default 1000); the first half calls the second half\n"
    "  --first N             number of the first phone's alias (default 1)\n"
    "  --alias FORMAT        printf format of an alias from its number (default load%05d.h323)\n"
    "  --ttl SECONDS         time to live the phones ask for (default 3600)\n"
    "  --phases LIST         of register renew calls overload hold (default all but overload)\n"
    "  --overload-rates LIST calls a second of the overload phase (default 800,2000,200)\n"
    "  --reg-rates LIST      full RRQs a second, one step each (default 500,1000,2000,4000,8000)\n"
    "  --renew-rates LIST    lightweight RRQs a second (default the same)\n"
    "  --call-rates LIST     calls a second (default 50,100,200,300,500,700,1000)\n"
    "  --step SECONDS        length of a step (default 30)\n"
    "  --hold-rate N         held calls started a second (default 100)\n"
    "  --hold-calls N        held calls (default 1000)\n"
    "  --hold-seconds N      how long each is held (default 30)\n"
    "  --workers N           threads registering the phones through their stacks (default 64, at most 32\n"
    "                        used)\n"
    "  --ras HOST:PORT       where the register and renew phases send (default the gatekeeper)\n"
    "  --ras-timeout MS      a request unanswered this long is sent again (default 5000)\n"
    "  --ras-retries N       times it is sent again before it counts as timed out (default 2)\n"
    "  --max-in-flight N     zero-length calls of the calls phase placed and not yet ended at most; a call\n"
    "                        beyond is not placed and counts as failed (default 2000: the phones' threads)\n"
    "  --server-pid PID      the server, for its CPU, resident memory and threads\n"
    "  --heap                read the server's live heap with gdb once the held calls are up\n"
    "  --hook COMMAND        run `COMMAND idle PID` once the idle heap is read and `COMMAND held PID` once\n"
    "                        the held calls' heap is read (PID the server's)\n"
    "  --settle SECONDS      when, after the last held call started, the server is read (default 15)\n"
    "  --bind-rate N         first registrations a second (default 200)\n";

struct Options {
  std::string gatekeeper;
  int phones = 1000, first = 1;
  std::string aliasFormat = "load%05d.h323";
  int ttl = 3600;
  std::vector<std::string> phases = {"register", "renew", "calls", "hold"};
  std::vector<int> regRates = {500, 1000, 2000, 4000, 8000};
  std::vector<int> renewRates;
  std::vector<int> callRates = {50, 100, 200, 300, 500, 700, 1000};
  std::vector<int> overloadRates = {800, 2000, 200};
  int step = 30, holdRate = 100, holdCalls = 1000, holdSeconds = 30, workers = 64, bindRate = 200, settle = 15;
  int serverPid = 0, rasTimeoutMs = 5000, rasRetries = 2;
  int maxInFlight = 2000;
  std::string ras;
  bool heap = false;
  std::string hook;
};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

bool ToInt(const std::string& text, int& value) {
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || parsed < 0 || parsed > 10000000) return false;
  value = int(parsed);
  return true;
}

bool ToInts(const std::string& text, std::vector<int>& values) {
  values.clear();
  for (const std::string& part : Split(text)) {
    int value = 0;
    if (!ToInt(part, value) || value == 0) return false;
    values.push_back(value);
  }
  return !values.empty();
}

int UsageError(const std::string& text) {
  std::cerr << "h323_loadgen: " << text << "\n" << Usage;
  return 2;
}

int ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help") {
      std::cout << Usage;
      return -1;
    }
    if (option == "--heap") {
      o.heap = true;
      continue;
    }
    if (i + 1 >= argc) return UsageError(option + " needs a value");
    const std::string value = argv[++i];
    bool ok = true;
    if (option == "--gk") o.gatekeeper = value;
    else if (option == "--phones") ok = ToInt(value, o.phones) && o.phones >= 2;
    else if (option == "--first") ok = ToInt(value, o.first);
    else if (option == "--alias") o.aliasFormat = value;
    else if (option == "--ttl") ok = ToInt(value, o.ttl) && o.ttl > 0 && o.ttl <= 65535;
    else if (option == "--phases") o.phases = Split(value);
    else if (option == "--reg-rates") ok = ToInts(value, o.regRates);
    else if (option == "--renew-rates") ok = ToInts(value, o.renewRates);
    else if (option == "--call-rates") ok = ToInts(value, o.callRates);
    else if (option == "--overload-rates") ok = ToInts(value, o.overloadRates);
    else if (option == "--step") ok = ToInt(value, o.step) && o.step > 0;
    else if (option == "--hold-rate") ok = ToInt(value, o.holdRate) && o.holdRate > 0;
    else if (option == "--hold-calls") ok = ToInt(value, o.holdCalls) && o.holdCalls > 0;
    else if (option == "--hold-seconds") ok = ToInt(value, o.holdSeconds) && o.holdSeconds > 0;
    else if (option == "--workers") ok = ToInt(value, o.workers) && o.workers > 0;
    else if (option == "--max-in-flight") ok = ToInt(value, o.maxInFlight) && o.maxInFlight > 0;
    else if (option == "--settle") ok = ToInt(value, o.settle);
    else if (option == "--bind-rate") ok = ToInt(value, o.bindRate) && o.bindRate > 0;
    else if (option == "--server-pid") ok = ToInt(value, o.serverPid);
    else if (option == "--hook") o.hook = value;
    else if (option == "--ras") o.ras = value;
    else if (option == "--ras-timeout") ok = ToInt(value, o.rasTimeoutMs) && o.rasTimeoutMs > 0;
    else if (option == "--ras-retries") ok = ToInt(value, o.rasRetries);
    else return UsageError("unknown option " + option);
    if (!ok) return UsageError("bad value for " + option + ": " + value);
  }
  if (o.gatekeeper.empty()) return UsageError("--gk is required");
  if (o.renewRates.empty()) o.renewRates = o.regRates;
  if (o.phones > 250 * 250) return UsageError("at most 62,500 phones");
  return 0;
}

class LoadProcess : public Tools::SProcess {
public:
  LoadProcess() : SProcess("Tarvo", "h323_loadgen", 1, 0) {}
  void Main() override {}
};

// A test phone that can send a full RRQ again, one request at a time.
class LoadPhone : public H323TestPhone {
public:
  using H323TestPhone::H323TestPhone;
  bool FullRrq() {
    H323Gatekeeper* client = GetGatekeeper();
    if (client == nullptr) return false;
    const bool done = client->RegistrationReq(Alias(), false, 0, 0, false);
    client->DecRef(__FILE__, __LINE__);
    return done;
  }
};

// ---- the server seen from /proc -------------------------------------------------------------------------

long StatusField(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return 0;
}

// User and system clock ticks of the process.
long CpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::strtol(field.c_str(), nullptr, 10);
    if (i == 15) {
      stime = std::strtol(field.c_str(), nullptr, 10);
      break;
    }
  }
  return utime + stime;
}

// The --hook command for `phase`, waited for.
void RunHook(const Options& o, const char* phase) {
  if (o.hook.empty() || !o.serverPid) return;
  const std::string command = o.hook + " " + phase + " " + std::to_string(o.serverPid);
  if (std::system(command.c_str()) != 0) std::cerr << "h323_loadgen: " << command << " failed\n";
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first;
}

// What the server did over a step: its cores and the machine's load.
struct ServerWatch {
  int pid;
  Clock::time_point start = Clock::now();
  long ticks;
  explicit ServerWatch(int pid) : pid(pid), ticks(pid ? CpuTicks(pid) : 0) {}
  std::string Text() const {
    std::ostringstream out;
    if (pid != 0) {
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      char cores[32];
      std::snprintf(cores, sizeof cores, "%.2f", double(CpuTicks(pid) - ticks) / double(sysconf(_SC_CLK_TCK)) / seconds);
      out << "server " << cores << " cores, ";
    }
    out << "load average " << LoadAverage();
    return out.str();
  }
};

std::mutex printLock;
void Print(const std::string& line) {
  std::lock_guard<std::mutex> guard(printLock);
  std::cout << line << std::endl;
}

// ---- the phones ---------------------------------------------------------------------------------------

struct Fleet {
  const Options& options;
  std::vector<std::unique_ptr<LoadPhone>> phones;
  std::vector<std::string> numbers;  // of the callees, by caller index

  explicit Fleet(const Options& options) : options(options) {}

  static Tools::SInAddr AddressOf(int i) {
    return Tools::SInAddr(127, 1, static_cast<unsigned char>(i / 250), static_cast<unsigned char>(i % 250 + 1));
  }
  std::string AliasOf(int i) const {
    char alias[128];
    std::snprintf(alias, sizeof alias, options.aliasFormat.c_str(), options.first + i);
    return alias;
  }
  int Half() const { return int(phones.size()) / 2; }

  // Every phone listens and registers (GRQ, RRQ) at the bind rate; false when one cannot.
  bool Bind() {
    for (int i = 0; i < options.phones; ++i) {
      auto phone = std::make_unique<LoadPhone>(AliasOf(i), AddressOf(i));
      phone->registrationTimeToLive = uint32_t(options.ttl);
      if (!phone->Listen()) {
        Print("h323_loadgen: phone " + AliasOf(i) + " cannot listen on its address");
        return false;
      }
      phones.push_back(std::move(phone));
    }
    // The first phone waits for the server to answer (a minute at most).
    const Clock::time_point start = Clock::now();
    while (!phones[0]->Register("ip:" + options.gatekeeper)) {
      if (Clock::now() - start > std::chrono::seconds(60)) {
        Print("h323_loadgen: no answer from the gatekeeper at " + options.gatekeeper);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::atomic<int> failed{0};
    RunPaced(options.phones - 1, options.bindRate, std::min(options.workers, 32), [&](int k) {
      LoadPhone& phone = *phones[size_t(k) + 1];
      if (!phone.Register("ip:" + options.gatekeeper)) {
        if (failed++ < 5) Print("h323_loadgen: " + phone.Alias() + " could not register");
      }
    });
    if (failed != 0) return false;
    for (int i = Half(); i < 2 * Half(); ++i) numbers.push_back(phones[size_t(i)]->Number());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Print("bind: " + std::to_string(options.phones) + " phones registered in " + std::to_string(int(seconds * 1000)) +
          " ms; the callees' first number " + (numbers.empty() ? std::string("-") : numbers.front()));
    for (const std::string& number : numbers)
      if (number.empty()) {
        Print("h323_loadgen: a callee's registration gave no number");
        return false;
      }
    return true;
  }

  // `total` tickets due evenly at `rate` a second, each run by one of `workers` threads.
  template <class Work>
  static void RunPaced(int total, int rate, int workers, Work work) {
    std::atomic<int> next{0};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
      threads.emplace_back([&] {
        for (int k; (k = next++) < total;) {
          std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(k) * 1000000 / rate));
          work(k);
        }
      });
    for (std::thread& t : threads) t.join();
  }

  // After the registration phases: each phone registers again through its own stack, so the server's
  // RAS messages (ACFs, URQs) reach the stack and not the registration load's socket.
  bool Reclaim() {
    std::atomic<int> failed{0};
    RunPaced(int(phones.size()), std::max(options.bindRate, 1000), std::min(options.workers, 32), [&](int k) {
      if (!phones[size_t(k)]->FullRrq() && failed++ < 5)
        Print("h323_loadgen: " + phones[size_t(k)]->Alias() + " could not register again through its stack");
    });
    return failed == 0;
  }
};

// ---- RAS from one socket -------------------------------------------------------------------------------

// The RAS sequence numbers of the requests out, each with who sent it, so that an answer finds its
// request.
class SequenceOwners {
public:
  // A number no request out holds, now `owner`'s.
  uint16_t Take(int owner) {
    do {
      next = uint16_t(next % 65535 + 1);
    } while (owners[next] >= 0);
    owners[next] = owner;
    return next;
  }
  // The next number for a request whose answer is not matched here.
  uint16_t Unmatched() { return next = uint16_t(next % 65535 + 1); }
  void Release(uint16_t seq) { owners[seq] = -1; }
  // Who holds `seq`; -1 when none.
  int Owner(unsigned seq) const { return seq != 0 && seq < owners.size() ? owners[seq] : -1; }

private:
  std::vector<int> owners = std::vector<int>(65536, -1);
  uint16_t next = 0;
};


// HOST:PORT with an IPv4 address into `address`; false when it is not that.
bool ParseHostPort(const std::string& text, sockaddr_in& address) {
  const size_t colon = text.rfind(':');
  int port = 0;
  address = {};
  address.sin_family = AF_INET;
  if (colon == std::string::npos || !ToInt(text.substr(colon + 1), port) || port == 0 || port > 65535 ||
      inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1)
    return false;
  address.sin_port = htons(uint16_t(port));
  return true;
}

// A non-blocking UDP socket on the wildcard address that can send from any of the phones' addresses,
// with large buffers; its port in `port`. -1 when there is none.
int OpenRasSocket(unsigned short& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1, buffer = 8 << 20;
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof any;
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(any.sin_port);
  return fd;
}

// `octets` to `to` from the phone's address `source` (network order) through a socket of OpenRasSocket,
// waiting while the socket's buffer is full.
void SendFrom(int fd, const sockaddr_in& to, uint32_t source, const std::vector<unsigned char>& octets) {
  iovec data{const_cast<unsigned char*>(octets.data()), octets.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_in*>(&to);
  message.msg_namelen = sizeof to;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_PKTINFO;
  header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo from{};
  from.ipi_spec_dst.s_addr = source;
  std::memcpy(CMSG_DATA(header), &from, sizeof from);
  while (sendmsg(fd, &message, 0) < 0 && errno == EAGAIN) {
    pollfd wait{fd, POLLOUT, 0};
    poll(&wait, 1, 10);
  }
}

// ---- registrations -------------------------------------------------------------------------------------

// The registration phases: RRQs from one non-blocking UDP socket on the wildcard address, each datagram
// leaving from its phone's own address (IP_PKTINFO), so the server sees every phone where it registered
// from and sends the answers back to this socket, where a receiver thread matches them by RAS sequence
// number. A sender thread paces the requests by the clock, any number in flight, and resends a request
// left unanswered as a phone does (--ras-timeout, --ras-retries). A phone has at most one request out: a
// ticket goes to the phone that has waited longest without one, and counts as not sent when every phone
// still waits for an answer.
class RasLoad {
public:
  struct Counts {
    long offered = 0, sent = 0, confirmed = 0, rejected = 0, other = 0, timedOut = 0, retransmitted = 0, notSent = 0,
         stray = 0;
    std::vector<uint32_t> latencies;  // microseconds from the first transmission to the answer
  };

  RasLoad(Fleet& fleet, const Options& o) : fleet(fleet), options(o) {}
  ~RasLoad() {
    stopping = true;
    if (receiver.joinable()) receiver.join();
    if (fd >= 0) close(fd);
  }

  bool Open() {
    const std::string target = options.ras.empty() ? options.gatekeeper : options.ras;
    if (!ParseHostPort(target, server)) {
      Print("h323_loadgen: the registration load needs HOST:PORT with an IPv4 address, not " + target);
      return false;
    }
    fd = OpenRasSocket(localPort);
    if (fd < 0) {
      Print("h323_loadgen: no socket for the registration load");
      return false;
    }
    const size_t count = fleet.phones.size();
    phones.clear();
    phones.resize(count);
    for (size_t i = 0; i < count; ++i) phones[i].address = Fleet::AddressOf(int(i)).Get();
    receiver = std::thread([this] { Receive(); });
    return true;
  }

  // One step of `rate` RRQs a second for --step seconds; the rate answered by RCFs, 0 when a request was
  // rejected, left unanswered or not sent.
  int Step(bool lightweight, int rate) {
    if (!Prepare(lightweight)) return 0;
    const long total = long(rate) * options.step;
    ServerWatch watch(options.serverPid);
    const long ownTicks = CpuTicks(getpid());
    {
      std::lock_guard<std::mutex> guard(lock);
      counts = Counts();
      counts.latencies.reserve(size_t(total));
      idle.clear();
      timers.clear();
      for (size_t i = 0; i < phones.size(); ++i) idle.push_back(int(i));
    }
    const Clock::time_point start = Clock::now();
    const auto timeout = std::chrono::milliseconds(options.rasTimeoutMs);
    std::vector<std::pair<int, uint16_t>> out;
    long ticket = 0;
    Clock::time_point sentAll = start;
    for (;;) {
      const Clock::time_point now = Clock::now();
      const long due = std::min(total, long(std::chrono::duration<double>(now - start).count() * rate) + 1);
      bool outstanding = false;
      {
        std::lock_guard<std::mutex> guard(lock);
        for (; ticket < due; ++ticket) {
          ++counts.offered;
          if (idle.empty()) {
            ++counts.notSent;
            continue;
          }
          const int phone = idle.front();
          idle.pop_front();
          const uint16_t seq = sequences.Take(phone);
          PhoneState& state = phones[size_t(phone)];
          state.seq = seq;
          state.attempts = 1;
          state.first = now;
          timers.push_back({now + timeout, phone, seq});
          ++counts.sent;
          out.emplace_back(phone, seq);
        }
        while (!timers.empty() && timers.front().due <= now) {
          const Timer timer = timers.front();
          timers.pop_front();
          PhoneState& state = phones[size_t(timer.phone)];
          if (state.seq != timer.seq) continue;  // answered
          if (state.attempts > options.rasRetries) {
            ++counts.timedOut;
            Release(timer.phone);
            continue;
          }
          ++state.attempts;
          ++counts.retransmitted;
          timers.push_back({now + timeout, timer.phone, timer.seq});
          out.emplace_back(timer.phone, timer.seq);
        }
        outstanding = idle.size() < phones.size();
      }
      for (auto [phone, seq] : out) Send(phone, seq, lightweight);
      out.clear();
      if (ticket >= total) {
        if (sentAll == start) sentAll = Clock::now();
        if (!outstanding) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const Clock::time_point end = Clock::now();
    Counts c;
    {
      std::lock_guard<std::mutex> guard(lock);
      c = std::move(counts);
      counts = Counts();
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    const double sendSeconds = std::chrono::duration<double>(sentAll - start).count();
    const int achieved = int(double(c.confirmed) / seconds);
    std::sort(c.latencies.begin(), c.latencies.end());
    auto percentile = [&](double p) {
      return c.latencies.empty() ? 0.0 : c.latencies[size_t(p * double(c.latencies.size() - 1))] / 1000.0;
    };
    char line[640];
    std::snprintf(line, sizeof line,
                  "%s: %d/s offered, %ld %s RRQs: %ld sent (%.0f/s), %ld RCF, %ld RRJ, %ld timed out, %ld not sent "
                  "(every phone waiting), %ld retransmissions%s%s; %d/s answered; answer after %.2f ms (median), "
                  "%.2f ms (99 %%), %.2f ms (most); generator %.2f cores; ",
                  lightweight ? "renew" : "register", rate, c.offered, lightweight ? "lightweight" : "full", c.sent,
                  double(c.sent) / std::max(sendSeconds, 1e-3), c.confirmed, c.rejected, c.timedOut, c.notSent,
                  c.retransmitted, c.other ? (", " + std::to_string(c.other) + " other answers").c_str() : "",
                  c.stray ? (", " + std::to_string(c.stray) + " stray answers").c_str() : "", achieved,
                  percentile(0.5), percentile(0.99), c.latencies.empty() ? 0.0 : c.latencies.back() / 1000.0,
                  double(CpuTicks(getpid()) - ownTicks) / double(sysconf(_SC_CLK_TCK)) / seconds);
    Print(line + watch.Text());
    const bool clean = c.rejected == 0 && c.timedOut == 0 && c.notSent == 0 && c.other == 0 && c.confirmed == c.offered;
    return clean ? achieved : 0;
  }

  int StepUp(bool lightweight, const std::vector<int>& rates) {
    int best = 0;
    for (int rate : rates) {
      const int achieved = Step(lightweight, rate);
      if (achieved == 0) break;
      best = std::max(best, achieved);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return best;
  }

private:
  struct PhoneState {
    uint32_t address = 0;  // network order
    uint16_t seq = 0;      // of the request out, 0 when none
    int attempts = 0;
    Clock::time_point first{};
    std::unique_ptr<H323RasPDU> full, light;
  };
  struct Timer {
    Clock::time_point due;
    int phone;
    uint16_t seq;
  };

  // The phones' requests as their stacks build them, with this socket as their RAS address.
  bool Prepare(bool lightweight) {
    for (size_t i = 0; i < phones.size(); ++i) {
      PhoneState& state = phones[i];
      std::unique_ptr<H323RasPDU>& pdu = lightweight ? state.light : state.full;
      if (pdu) continue;
      LoadPhone& phone = *fleet.phones[i];
      const std::string identifier = phone.EndpointId();
      if (lightweight && identifier.empty()) {
        Print("h323_loadgen: " + phone.Alias() + " has no endpoint identifier for a lightweight RRQ");
        return false;
      }
      pdu = std::make_unique<H323RasPDU>();
      auto& rrq = pdu->BuildRegistrationRequest(1);
      rrq.discoveryComplete.SetValue(false);
      rrq.rasAddress.SetSize(1);
      auto& ras = static_cast<H225_TransportAddress&>(rrq.rasAddress[0]);
      Tools::SInAddr ip;
      ip.Set(state.address);
      H323SetTransportAddress(ras, ip, localPort);
      for (H323ListenerTCP* listener : phone.GetListeners())
        if (listener != nullptr) listener->SetUpTransportPDU(rrq.callSignalAddress, ras);
      phone.SetEndpointTypeInfo(rrq.terminalType, "");
      phone.SetVendorIdentifierInfo(rrq.endpointVendor);
      if (!lightweight) {
        rrq.IncludeOptionalField(H225_RegistrationRequest::e_terminalAlias);
        rrq.terminalAlias.SetSize(1);
        H323SetAliasAddress(phone.Alias(), static_cast<H225_AliasAddress&>(rrq.terminalAlias[0]));
      }
      if (H323Gatekeeper* client = phone.GetGatekeeper()) {
        if (!client->GetGatekeeperIdentifier().empty()) {
          rrq.IncludeOptionalField(H225_RegistrationRequest::e_gatekeeperIdentifier);
          rrq.gatekeeperIdentifier.SetValue(client->GetGatekeeperIdentifier());
        }
        client->DecRef(__FILE__, __LINE__);
      }
      if (!identifier.empty()) {
        rrq.IncludeOptionalField(H225_RegistrationRequest::e_endpointIdentifier);
        rrq.endpointIdentifier.SetValue(identifier);
      }
      rrq.IncludeOptionalField(H225_RegistrationRequest::e_timeToLive);
      rrq.timeToLive.SetValue(unsigned(options.ttl));
      rrq.IncludeOptionalField(H225_RegistrationRequest::e_keepAlive);
      rrq.keepAlive.SetValue(lightweight);
      rrq.IncludeOptionalField(H225_RegistrationRequest::e_willSupplyUUIEs);
      rrq.IncludeOptionalField(H225_RegistrationRequest::e_maintainConnection);
    }
    return true;
  }

  // The phone's request is over (called with the lock held).
  void Release(int phone) {
    PhoneState& state = phones[size_t(phone)];
    sequences.Release(state.seq);
    state.seq = 0;
    idle.push_back(phone);
  }

  void Send(int phone, uint16_t seq, bool lightweight) {
    PhoneState& state = phones[size_t(phone)];
    H323RasPDU& pdu = lightweight ? *state.light : *state.full;
    static_cast<H225_RegistrationRequest&>(pdu.GetObject()).requestSeqNum.SetValue(seq);
    if (pdu.PrepareWriteData(octets) != H323RasPDU::WriteOk) return;
    SendFrom(fd, server, state.address, octets);
  }

  // Answers, matched to the requests out by sequence number, until the load ends.
  void Receive() {
    constexpr int Batch = 64;
    std::vector<std::array<unsigned char, 2048>> buffers(Batch);
    std::vector<iovec> vectors(Batch);
    std::vector<mmsghdr> messages(Batch);
    H323RasPDU pdu;
    std::vector<std::pair<int, uint16_t>> answers;  // (tag, seq)
    while (!stopping) {
      for (int i = 0; i < Batch; ++i) {
        vectors[size_t(i)] = {buffers[size_t(i)].data(), buffers[size_t(i)].size()};
        messages[size_t(i)] = {};
        messages[size_t(i)].msg_hdr.msg_iov = &vectors[size_t(i)];
        messages[size_t(i)].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(fd, messages.data(), Batch, 0, nullptr);
      if (got <= 0) {
        pollfd wait{fd, POLLIN, 0};
        poll(&wait, 1, 100);
        continue;
      }
      const Clock::time_point now = Clock::now();
      answers.clear();
      for (int i = 0; i < got; ++i) {
        if (pdu.ProcessReadData(buffers[size_t(i)].data(), messages[size_t(i)].msg_len) != H323RasPDU::ReadOk) continue;
        const unsigned tag = pdu.GetTag();
        unsigned seq = 0;
        if (tag == 3)
          seq = unsigned(static_cast<const H225_RegistrationRequest&>(pdu.GetObject()).requestSeqNum.GetValue());
        else if (tag == 4)
          seq = unsigned(static_cast<const H225_RegistrationConfirm&>(pdu.GetObject()).requestSeqNum.GetValue());
        else if (tag == 5)
          seq = unsigned(static_cast<const H225_RegistrationReject&>(pdu.GetObject()).requestSeqNum.GetValue());
        answers.emplace_back(int(tag), uint16_t(seq));
      }
      std::lock_guard<std::mutex> guard(lock);
      for (auto [tag, seq] : answers) {
        const int phone = sequences.Owner(seq);
        if (phone < 0) {
          ++counts.stray;
          continue;
        }
        PhoneState& state = phones[size_t(phone)];
        counts.latencies.push_back(uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(now - state.first).count()));
        if (tag == 4) ++counts.confirmed;
        else if (tag == 5) ++counts.rejected;
        else ++counts.other;
        Release(phone);
      }
    }
  }

  Fleet& fleet;
  const Options& options;
  int fd = -1;
  unsigned short localPort = 0;
  sockaddr_in server{};
  std::atomic<bool> stopping{false};
  std::thread receiver;
  std::vector<unsigned char> octets;  // the sender's
  std::mutex lock;                    // guards what follows
  std::vector<PhoneState> phones;
  SequenceOwners sequences;  // by phone
  std::deque<int> idle;
  std::deque<Timer> timers;
  Counts counts;
};

// ---- calls ---------------------------------------------------------------------------------------------

// The callers' events, taken off the phones' threads and acted on by one thread of its own: the Connect
// schedules the hang-up, the release ends the call.
class CallTracker {
public:
  explicit CallTracker(Fleet& fleet) : fleet(fleet) {
    for (int i = 0; i < fleet.Half(); ++i)
      fleet.phones[size_t(i)]->SetEventListener([this, i](const std::string& line) { Queue(i, line); });
    worker = std::thread([this] { Run(); });
  }
  ~CallTracker() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
    }
    wake.notify_all();
    worker.join();
    for (int i = 0; i < fleet.Half(); ++i) fleet.phones[size_t(i)]->SetEventListener(nullptr);
  }

  struct Counts {
    int placed = 0, connected = 0, connectedEnded = 0, ok = 0, failed = 0;
    int heldBack = 0;  // not placed: the generator had its most calls in flight
    std::map<unsigned, int> causes;
    // Of the calls the gatekeeper did not admit: by the AdmissionReject's reason (7: resourceUnavailable,
    // the server's door).
    std::map<int, int> admissionRejects;
    // Of the calls released before a Connect: ms from the Setup to the release, when both were seen
    // (the overload's callers: from the first ARQ).
    std::vector<double> refusalMs;
    // What else ended a call, by what the overload's callers saw (none for the phones' own calls).
    std::map<std::string, int> others;
  };

  // Places `total` calls at `rate` a second, each held `holdMs` after its Connect, at most `maxInFlight`
  // placed and not ended (0: no bound); `sample` runs every 100 ms until every call has ended or
  // `limit` has passed.
  template <class Sample>
  Counts Run(int total, int rate, int holdMs, std::chrono::seconds limit, Sample sample, int maxInFlight = 0) {
    {
      std::lock_guard<std::mutex> guard(lock);
      calls.clear();
      counts = Counts();
      hold = std::chrono::milliseconds(holdMs);
    }
    const int half = fleet.Half();
    // refused: not placed or refused by the phone; of them heldBack at the bound of calls in flight.
    std::atomic<int> refused{0}, heldBack{0}, placed{0};
    std::thread placer([&] {
      Fleet::RunPaced(total, rate, 1, [&](int k) {
        {
          std::lock_guard<std::mutex> guard(lock);
          if (maxInFlight > 0 && placed - (refused - heldBack) - counts.ok - counts.failed >= maxInFlight) {
            ++heldBack;
            ++refused;
            return;
          }
        }
        ++placed;
        const int caller = k % half;
        const Clock::time_point at = Clock::now();
        const int id = fleet.phones[size_t(caller)]->Call(fleet.numbers[size_t(caller)], H323TestPhone::CallMode::FastStart);
        if (id == 0) {
          ++refused;
        } else {
          std::lock_guard<std::mutex> guard(lock);
          placedAt[{caller, id}] = at;
        }
      });
    });
    const Clock::time_point end = Clock::now() + std::chrono::seconds(total / rate) + limit;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sample();
      std::lock_guard<std::mutex> guard(lock);
      if (counts.ok + counts.failed + refused >= total) break;
    }
    placer.join();
    std::lock_guard<std::mutex> guard(lock);
    Counts result = counts;
    placedAt.clear();
    result.placed = total - refused;
    result.heldBack = heldBack;
    result.failed += refused + (total - refused - counts.ok - counts.failed);  // refused, and never ended
    return result;
  }

  int Up() {
    std::lock_guard<std::mutex> guard(lock);
    return counts.connected - counts.connectedEnded;
  }

private:
  struct Call {
    bool connected = false;
    Clock::time_point hangUpAt{};
  };

  void Queue(int phone, const std::string& line) {
    {
      std::lock_guard<std::mutex> guard(lock);
      events.push_back(Event{phone, line, Clock::now()});
    }
    wake.notify_one();
  }

  void Run() {
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
      wake.wait_for(guard, std::chrono::milliseconds(20));
      std::vector<std::pair<int, int>> hangUps;  // (phone, call id) due now
      while (!events.empty()) {
        auto [phone, line, when] = std::move(events.front());
        events.pop_front();
        std::istringstream words(line);
        std::string kind;
        int id = 0;
        words >> kind >> id;
        if (kind != "connected" && kind != "released") continue;
        Call& call = calls[{phone, id}];
        if (kind == "connected") {
          call.connected = true;
          ++counts.connected;
          call.hangUpAt = Clock::now() + hold;
        } else if (kind == "released") {
          unsigned cause = 0;
          int reject = -1;
          std::string rest;
          while (words >> rest) {
            if (rest.rfind("cause=", 0) == 0) cause = unsigned(std::strtoul(rest.c_str() + 6, nullptr, 10));
            if (rest.rfind("arj=", 0) == 0) reject = int(std::strtol(rest.c_str() + 4, nullptr, 10));
          }
          if (call.connected && cause == 16) {
            ++counts.ok;
          } else {
            ++counts.failed;
            if (reject >= 0)
              ++counts.admissionRejects[reject];
            else
              ++counts.causes[cause];
            if (auto placed = placedAt.find({phone, id}); !call.connected && placed != placedAt.end())
              counts.refusalMs.push_back(std::chrono::duration<double, std::milli>(when - placed->second).count());
          }
          placedAt.erase({phone, id});
          if (call.connected) ++counts.connectedEnded;
          calls.erase({phone, id});
        }
      }
      const Clock::time_point now = Clock::now();
      for (auto& [key, call] : calls)
        if (call.connected && call.hangUpAt != Clock::time_point{} && call.hangUpAt <= now) {
          call.hangUpAt = Clock::time_point{};
          hangUps.push_back(key);
        }
      if (hangUps.empty()) continue;
      guard.unlock();
      for (auto [phone, id] : hangUps) fleet.phones[size_t(phone)]->Hangup(id);
      guard.lock();
    }
  }

  Fleet& fleet;
  std::mutex lock;
  std::condition_variable wake;
  struct Event {
    int phone;
    std::string line;
    Clock::time_point when;
  };
  std::deque<Event> events;
  std::map<std::pair<int, int>, Clock::time_point> placedAt;  // calls placed, when their Setup went
  std::map<std::pair<int, int>, Call> calls;
  Counts counts;
  std::chrono::milliseconds hold{0};
  bool stopping = false;
  std::thread worker;
};

// ---- the overload's callers ----------------------------------------------------------------------------

// The overload phase's callers, without a stack and without a thread a call, so that what the generator
// spends on a call the server refuses is an ARQ and its answer, and the server, not the generator, is
// the bound. One thread drives every call: the ARQs and DRQs leave one UDP socket from each caller's own
// address (as in RasLoad; the gatekeeper answers where a request came from), the calls' signalling runs
// on non-blocking connections from the same addresses. A call: the ARQ (sent again as a phone does,
// --ras-timeout and --ras-retries); on the ACF a connection to where it points and the Setup the first
// caller's stack sent in one real call (fast start, tunnelled H.245), with each call's own call
// reference, identifiers and aliases; on the Connect a Release Complete (normal clearing) and a DRQ,
// sent once and not waited for (the gatekeeper answers it at the caller's registered RAS address, its
// stack's). A call has passed once the server closed its connection after the Connect. The callees are the phones
// of the second half, which answer through their stacks.
class LightCallers {
public:
  LightCallers(Fleet& fleet, const Options& o) : fleet(fleet), options(o) {}
  ~LightCallers() {
    for (auto& [id, call] : calls)
      if (call.fd >= 0) close(call.fd);
    if (udp >= 0) close(udp);
    if (poller >= 0) close(poller);
  }
  LightCallers(const LightCallers&) = delete;
  LightCallers& operator=(const LightCallers&) = delete;

  // The socket, the callers' endpoint identifiers and numbers, and the Setup of one real call of the
  // first caller (placed through `tracker`); false, printed, when one is missing.
  bool Open(CallTracker& tracker) {
    unsigned short port = 0;
    if (!ParseHostPort(options.gatekeeper, server) || (udp = OpenRasSocket(port)) < 0 ||
        (poller = epoll_create1(EPOLL_CLOEXEC)) < 0) {
      Print("h323_loadgen: no socket or epoll set for the overload's callers");
      return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = RasTag;
    epoll_ctl(poller, EPOLL_CTL_ADD, udp, &event);
    for (int i = 0; i < fleet.Half(); ++i) {
      LoadPhone& phone = *fleet.phones[size_t(i)];
      callers.push_back({phone.EndpointId(), phone.Number(), phone.Alias(), Fleet::AddressOf(i)});
      if (callers.back().endpointId.empty() || callers.back().number.empty()) {
        Print("h323_loadgen: caller " + phone.Alias() + " has no endpoint identifier or number");
        return false;
      }
    }
    if (H323Gatekeeper* client = fleet.phones[0]->GetGatekeeper()) {
      gatekeeperId = client->GetGatekeeperIdentifier();
      client->DecRef(__FILE__, __LINE__);
    }
    std::mutex lock;
    std::unique_ptr<H323SignalPDU> captured;
    fleet.phones[0]->setupHook = [&](H323SignalPDU& pdu) {
      std::lock_guard<std::mutex> guard(lock);
      if (!captured) captured = std::make_unique<H323SignalPDU>(pdu);
    };
    const CallTracker::Counts first = tracker.Run(1, 1, 0, std::chrono::seconds(10), [] {});
    fleet.phones[0]->setupHook = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (!captured || first.ok != 1 || captured->GetBodyIndex() != H323SignalPDU::SetupBody) {
      Print("h323_loadgen: the first caller's call for the Setup to copy did not pass");
      return false;
    }
    setup = std::move(captured);
    return true;
  }

  // `total` calls at `rate` a second; `sample` runs every 100 ms until every call has ended or `limit`
  // has passed since the last was due.
  template <class Sample>
  CallTracker::Counts Run(int total, int rate, std::chrono::seconds limit, Sample sample) {
    counts = CallTracker::Counts();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(total / rate) + limit;
    Clock::time_point nextSample = start, nextScan = start;
    int placed = 0;
    std::array<epoll_event, 256> events{};
    for (;;) {
      Clock::time_point now = Clock::now();
      const int due = std::min(total, int(std::chrono::duration<double>(now - start).count() * rate) + 1);
      for (; placed < due; ++placed) Place(placed, now);
      if (now >= nextScan) {
        Expire(now);
        nextScan = now + std::chrono::milliseconds(50);
      }
      if (now >= nextSample) {
        sample();
        nextSample += std::chrono::milliseconds(100);
      }
      if ((placed >= total && calls.empty()) || now >= end) break;
      const int got = epoll_wait(poller, events.data(), int(events.size()), placed < total ? 1 : 20);
      now = Clock::now();
      for (int i = 0; i < got; ++i) {
        if (events[size_t(i)].data.u64 == RasTag) ReadRas(now);
        else OnSocket(int(events[size_t(i)].data.u64), events[size_t(i)].events, now);
      }
    }
    for (auto& [id, call] : calls) {
      if (call.fd >= 0) close(call.fd);
      if (call.seq) sequences.Release(call.seq);
      if (call.stage != Stage::Ended) {
        ++counts.others["not ended"];
        ++counts.failed;
      }
    }
    calls.clear();
    CallTracker::Counts result = std::move(counts);
    result.placed = total - result.heldBack;
    return result;
  }

private:
  enum class Stage { Admitting, Connecting, Signalling, Ended };
  struct Caller {
    std::string endpointId, number, alias;
    Tools::SInAddr address;
  };
  struct Call {
    int caller = 0;
    Stage stage = Stage::Admitting;
    unsigned reference = 0;
    std::vector<unsigned char> conference, identifier;
    Clock::time_point placed{}, sentAt{};
    uint16_t seq = 0;  // of the ARQ out, 0 when none
    int sends = 0;
    int fd = -1;
    bool connected = false;
    std::vector<unsigned char> in, out;  // octets read and not yet a whole frame; octets to write
  };
  static constexpr uint64_t RasTag = ~uint64_t(0);
  // Calls in flight at most: the RAS sequence numbers, 16 bits, must stay apart.
  static constexpr size_t MostInFlight = 30000;
  static constexpr unsigned NormalClearing = 16, NormalDrop = 1;

  void Place(int k, Clock::time_point now) {
    if (calls.size() >= MostInFlight) {
      ++counts.heldBack;
      ++counts.failed;
      return;
    }
    const int id = nextId++;
    Call& call = calls[id];
    call.caller = k % int(callers.size());
    call.placed = now;
    nextReference = nextReference % 32767 + 1;
    call.reference = nextReference;
    call.conference = H323GenerateGUID();
    call.identifier = H323GenerateGUID();
    SendArq(id, call, now);
  }

  void ReleaseSequence(Call& call) {
    if (call.seq) sequences.Release(call.seq);
    call.seq = 0;
  }

  void SendArq(int id, Call& call, Clock::time_point now) {
    if (!call.seq) call.seq = sequences.Take(id);
    const Caller& caller = callers[size_t(call.caller)];
    H323RasPDU pdu;
    auto& arq = pdu.BuildAdmissionRequest(call.seq);
    arq.callType.SetTag(0, AsnDefaultTagClass);  // pointToPoint
    arq.endpointIdentifier.SetValue(caller.endpointId);
    arq.answerCall.SetValue(false);
    arq.srcInfo.SetSize(1);
    H323SetAliasAddress(caller.alias, static_cast<H225_AliasAddress&>(arq.srcInfo[0]));
    arq.IncludeOptionalField(H225_AdmissionRequest::e_destinationInfo);
    arq.destinationInfo.SetSize(1);
    H323SetAliasAddress(fleet.numbers[size_t(call.caller)], static_cast<H225_AliasAddress&>(arq.destinationInfo[0]));
    arq.bandWidth.SetValue(1280);
    arq.callReferenceValue.SetValue(call.reference);
    arq.conferenceID.SetValue(call.conference);
    arq.IncludeOptionalField(H225_AdmissionRequest::e_callIdentifier);
    arq.callIdentifier.guid.SetValue(call.identifier);
    arq.IncludeOptionalField(H225_AdmissionRequest::e_canMapAlias);
    arq.IncludeOptionalField(H225_AdmissionRequest::e_willSupplyUUIEs);
    arq.IncludeOptionalField(H225_AdmissionRequest::e_canMapSrcAlias);
    Send(pdu, caller);
    ++call.sends;
    call.sentAt = now;
  }

  void SendDrq(const Call& call) {
    const Caller& caller = callers[size_t(call.caller)];
    H323RasPDU pdu;
    auto& drq = pdu.BuildDisengageRequest(sequences.Unmatched());
    drq.endpointIdentifier.SetValue(caller.endpointId);
    drq.conferenceID.SetValue(call.conference);
    drq.callReferenceValue.SetValue(call.reference);
    drq.IncludeOptionalField(H225_DisengageRequest::e_callIdentifier);
    drq.callIdentifier.guid.SetValue(call.identifier);
    drq.disengageReason.SetTag(NormalDrop, AsnDefaultTagClass);
    drq.IncludeOptionalField(H225_DisengageRequest::e_answeredCall);
    drq.answeredCall.SetValue(false);
    if (!gatekeeperId.empty()) {
      drq.IncludeOptionalField(H225_DisengageRequest::e_gatekeeperIdentifier);
      drq.gatekeeperIdentifier.SetValue(gatekeeperId);
    }
    Send(pdu, caller);
  }

  void Send(const H323RasPDU& pdu, const Caller& caller) {
    if (pdu.PrepareWriteData(octets) == H323RasPDU::WriteOk) SendFrom(udp, server, caller.address.Get(), octets);
  }

  // The call is over for the generator: its connection closed, its sequence number free.
  void End(Call& call) {
    if (call.fd >= 0) close(call.fd);
    call.fd = -1;
    ReleaseSequence(call);
    call.stage = Stage::Ended;
  }
  // A call that ended before its Connect, for `what` (the server's cause when `cause` >= 0).
  void Fail(Call& call, Clock::time_point now, const std::string& what, int cause = -1) {
    ++counts.failed;
    if (cause >= 0) ++counts.causes[unsigned(cause)];
    else ++counts.others[what];
    counts.refusalMs.push_back(std::chrono::duration<double, std::milli>(now - call.placed).count());
    End(call);
  }

  // ARQs unanswered in time sent again, or given up; calls whose connection or Setup the server has not
  // answered in 40 s ended.
  void Expire(Clock::time_point now) {
    const auto timeout = std::chrono::milliseconds(options.rasTimeoutMs);
    for (auto it = calls.begin(); it != calls.end();) {
      const int id = it->first;
      Call& call = it->second;
      if (call.stage == Stage::Admitting && now - call.sentAt >= timeout) {
        if (call.sends > options.rasRetries) Fail(call, now, "ARQ unanswered");
        else SendArq(id, call, now);
      }
      if ((call.stage == Stage::Connecting || call.stage == Stage::Signalling) && !call.connected &&
          now - call.sentAt >= std::chrono::seconds(40))
        Fail(call, now, "no Connect or Release Complete within 40 s of the ACF or the Setup");
      if (call.stage == Stage::Ended) it = calls.erase(it);
      else ++it;
    }
  }

  void ReadRas(Clock::time_point now) {
    constexpr int Batch = 64;
    std::array<std::array<unsigned char, 2048>, Batch> buffers;
    std::array<iovec, Batch> vectors{};
    std::array<mmsghdr, Batch> messages{};
    for (;;) {
      for (int i = 0; i < Batch; ++i) {
        vectors[size_t(i)] = {buffers[size_t(i)].data(), buffers[size_t(i)].size()};
        messages[size_t(i)] = {};
        messages[size_t(i)].msg_hdr.msg_iov = &vectors[size_t(i)];
        messages[size_t(i)].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(udp, messages.data(), Batch, MSG_DONTWAIT, nullptr);
      if (got <= 0) return;
      for (int i = 0; i < got; ++i) OnRas(buffers[size_t(i)].data(), messages[size_t(i)].msg_len, now);
    }
  }

  void OnRas(const unsigned char* data, size_t size, Clock::time_point now) {
    H323RasPDU pdu;
    if (pdu.ProcessReadData(data, size) != H323RasPDU::ReadOk) return;
    const unsigned tag = pdu.GetTag();
    unsigned seq = 0;
    if (tag == H225_RasMessage::e_admissionConfirm)
      seq = unsigned(static_cast<const H225_AdmissionConfirm&>(pdu.GetObject()).requestSeqNum.GetValue());
    else if (tag == H225_RasMessage::e_admissionReject)
      seq = unsigned(static_cast<const H225_AdmissionReject&>(pdu.GetObject()).requestSeqNum.GetValue());
    else return;
    const int id = sequences.Owner(seq);
    auto found = id >= 0 ? calls.find(id) : calls.end();
    if (found == calls.end()) return;  // a late answer to a request given up
    Call& call = found->second;
    if (call.stage != Stage::Admitting) return;
    ReleaseSequence(call);
    if (tag == H225_RasMessage::e_admissionReject) {
      ++counts.failed;
      ++counts.admissionRejects[int(static_cast<const H225_AdmissionReject&>(pdu.GetObject()).rejectReason.GetTag())];
      counts.refusalMs.push_back(std::chrono::duration<double, std::milli>(now - call.placed).count());
      End(call);
    } else if (tag == H225_RasMessage::e_admissionConfirm) {
      Tools::SInAddr ip(0, 0, 0, 0);
      unsigned short port = 0;
      const auto& acf = static_cast<const H225_AdmissionConfirm&>(pdu.GetObject());
      if (!H323TransportAddr(acf.destCallSignalAddress).GetIpAndPort(ip, port)) Fail(call, now, "ACF without an address");
      else Connect(id, call, ip, port, now);
    }
  }

  void Connect(int id, Call& call, const Tools::SInAddr& ip, unsigned short port, Clock::time_point now) {
    call.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (call.fd < 0) return Fail(call, now, "no socket");
    const int on = 1;
    setsockopt(call.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    setsockopt(call.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = callers[size_t(call.caller)].address.Get();
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = ip.Get();
    remote.sin_port = htons(port);
    if (bind(call.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (connect(call.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS))
      return Fail(call, now, "no connection");
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    event.data.u64 = uint64_t(id);
    epoll_ctl(poller, EPOLL_CTL_ADD, call.fd, &event);
    call.stage = Stage::Connecting;
    call.sentAt = now;
  }

  // Each call's Setup: the copied one with the call's reference, identifiers, aliases and address.
  std::vector<unsigned char> SetupOf(const Call& call) {
    const Caller& caller = callers[size_t(call.caller)];
    const std::string& dialled = fleet.numbers[size_t(call.caller)];
    H323SignalPDU pdu(*setup);
    auto& body = *static_cast<H225_Setup_UUIE*>(pdu.h323_uu_pdu.h323_message_body.GetObjectPtr());
    Q931& q931 = pdu.GetQ931();
    q931.SetCallReference(call.reference, false);
    q931.RemoveIE(Q931::DisplayIE);
    q931.SetDisplayName(caller.alias);
    q931.RemoveIE(Q931::CallingPartyNumberIE);
    q931.SetCallingPartyNumber(caller.number, 1, 0, -1, -1);
    q931.RemoveIE(Q931::CalledPartyNumberIE);
    q931.SetCalledPartyNumber(dialled, 1, 0);
    body.conferenceID.SetValue(call.conference);
    body.callIdentifier.guid.SetValue(call.identifier);
    body.IncludeOptionalField(H225_Setup_UUIE::e_sourceAddress);
    body.sourceAddress.SetSize(2);
    H323SetAliasAddress(caller.alias, static_cast<H225_AliasAddress&>(body.sourceAddress[0]));
    H323SetAliasAddress(caller.number, static_cast<H225_AliasAddress&>(body.sourceAddress[1]));
    body.IncludeOptionalField(H225_Setup_UUIE::e_destinationAddress);
    body.destinationAddress.SetSize(1);
    H323SetAliasAddress(dialled, static_cast<H225_AliasAddress&>(body.destinationAddress[0]));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(call.fd, reinterpret_cast<sockaddr*>(&local), &length);
    body.IncludeOptionalField(H225_Setup_UUIE::e_sourceCallSignalAddress);
    H323SetTransportAddress(body.sourceCallSignalAddress, caller.address, ntohs(local.sin_port));
    return Framed(pdu);
  }

  // The message in aligned PER in its Q.931 frame in a TPKT; none when it does not encode.
  static std::vector<unsigned char> Framed(H323SignalPDU& pdu) {
    Tools::SByteArray q931;
    if (!pdu.BuildQ931() || !pdu.GetQ931().Encode(q931)) return {};
    const size_t size = size_t(q931.GetSize()) + 4;
    std::vector<unsigned char> frame = {3, 0, static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    frame.insert(frame.end(), q931.GetPointer(), q931.GetPointer() + q931.GetSize());
    return frame;
  }

  void Write(Call& call, std::vector<unsigned char> frame) {
    call.out.insert(call.out.end(), frame.begin(), frame.end());
    while (!call.out.empty()) {
      const ssize_t wrote = send(call.fd, call.out.data(), call.out.size(), MSG_NOSIGNAL);
      if (wrote <= 0) break;  // the rest when the socket can take it, or the error on the next read
      call.out.erase(call.out.begin(), call.out.begin() + wrote);
    }
  }

  void OnSocket(int id, uint32_t ready, Clock::time_point now) {
    auto found = calls.find(id);
    if (found == calls.end() || found->second.fd < 0) return;
    Call& call = found->second;
    if (call.stage == Stage::Connecting) {
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(call.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return Fail(call, now, "no connection");
      if (!(ready & EPOLLOUT)) return;
      call.stage = Stage::Signalling;
      call.sentAt = now;
      std::vector<unsigned char> frame = SetupOf(call);
      if (frame.empty()) return Fail(call, now, "Setup not encoded");
      Write(call, std::move(frame));
    } else if ((ready & EPOLLOUT) && !call.out.empty()) {
      Write(call, {});
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | (call.out.empty() ? 0u : unsigned(EPOLLOUT));
    event.data.u64 = uint64_t(id);
    epoll_ctl(poller, EPOLL_CTL_MOD, call.fd, &event);
    if (ready & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Read(call, now);
  }

  void Read(Call& call, Clock::time_point now) {
    unsigned char buffer[4096];
    for (;;) {
      const ssize_t got = recv(call.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        call.in.insert(call.in.end(), buffer, buffer + got);
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
      // The server closed the connection (or reset it).
      Frames(call, now);
      if (call.stage == Stage::Ended) return;
      if (call.connected) Passed(call);
      else Fail(call, now, "closed before a Connect without a Release Complete");
      return;
    }
    Frames(call, now);
  }

  // The whole frames read: a Connect is answered with the Release Complete and the DRQ, a Release
  // Complete ends the call.
  void Frames(Call& call, Clock::time_point now) {
    size_t at = 0;
    while (call.stage != Stage::Ended && call.in.size() - at >= 4) {
      const size_t size = size_t(call.in[at + 2]) << 8 | call.in[at + 3];
      if (call.in[at] != 3 || size < 4) {
        if (call.connected) Passed(call);
        else Fail(call, now, "not a TPKT frame from the server");
        return;
      }
      if (call.in.size() - at < size) break;
      Q931 q931;
      if (q931.Decode(call.in.data() + at + 4, size - 4)) {
        if (q931.GetMessageType() == Q931::ConnectMsg && !call.connected) {
          call.connected = true;
          ++counts.connected;
          H323SignalPDU release;
          release.BuildReleaseComplete(call.reference, false, NormalClearing);
          static_cast<H225_ReleaseComplete_UUIE*>(release.h323_uu_pdu.h323_message_body.GetObjectPtr())
              ->callIdentifier.guid.SetValue(call.identifier);
          Write(call, Framed(release));
          SendDrq(call);
        } else if (q931.GetMessageType() == Q931::ReleaseCompleteMsg) {
          unsigned cause = 0;
          if (call.connected) Passed(call);
          else if (q931.GetCause(cause)) Fail(call, now, "", int(cause));
          else Fail(call, now, "Release Complete without a cause, " + ReleaseReason(call.in.data() + at + 4, size - 4));
        }
      }
      at += size;
    }
    if (call.stage != Stage::Ended) call.in.erase(call.in.begin(), call.in.begin() + long(at));
  }

  // The H.225 reason of a Release Complete (its name, or "no reason").
  static std::string ReleaseReason(const unsigned char* data, size_t size) {
    Tools::SByteArray octets{int(size)};
    std::memcpy(octets.GetPointer(), data, size);
    H323SignalPDU pdu;
    if (!pdu.ProcessReadData(octets) || pdu.GetBodyIndex() != H323SignalPDU::ReleaseCompleteBody) return "undecoded";
    const auto& body = static_cast<const H225_ReleaseComplete_UUIE&>(*pdu.h323_uu_pdu.h323_message_body.GetObjectPtr());
    return body.HasOptionalField(H225_ReleaseComplete_UUIE::e_reason) ? "reason " + body.reason.GetTagName()
                                                                      : "no reason";
  }

  // A connected call the server has cleared.
  void Passed(Call& call) {
    ++counts.ok;
    ++counts.connectedEnded;
    End(call);
  }

  Fleet& fleet;
  const Options& options;
  sockaddr_in server{};
  int udp = -1, poller = -1;
  std::vector<Caller> callers;
  std::string gatekeeperId;
  std::unique_ptr<H323SignalPDU> setup;
  std::unordered_map<int, Call> calls;
  SequenceOwners sequences;  // by call
  unsigned nextReference = 0;
  int nextId = 0;
  std::vector<unsigned char> octets;
  CallTracker::Counts counts;
};

}  // namespace

namespace {

std::string CausesText(const CallTracker::Counts& counts) {
  std::ostringstream out;
  for (auto [cause, n] : counts.causes) out << " cause " << cause << ": " << n << ";";
  for (auto [reason, n] : counts.admissionRejects) out << " ARJ reason " << reason << ": " << n << ";";
  for (const auto& [what, n] : counts.others) out << " " << what << ": " << n << ";";
  if (counts.heldBack) out << " not placed (calls in flight at the bound): " << counts.heldBack << ";";
  return out.str();
}

// Steps the rate of zero-length calls up until a step has a failure; the best rate achieved.
int CallSteps(Fleet& fleet, CallTracker& tracker, const Options& o) {
  int best = 0;
  for (int rate : o.callRates) {
    const int total = rate * o.step;
    ServerWatch watch(o.serverPid);
    const Clock::time_point start = Clock::now();
    const CallTracker::Counts counts = tracker.Run(total, rate, 0, std::chrono::seconds(40), [] {}, o.maxInFlight);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::ostringstream line;
    line << "calls: " << rate << "/s offered, " << total << " zero-length calls, ";
    if (counts.failed == 0) {
      const int achieved = int(double(total) / seconds);
      line << "all passed, " << achieved << "/s achieved; ";
      best = std::max(best, achieved);
    } else {
      line << counts.failed << " failed (" << counts.placed << " placed, " << counts.connected << " connected;"
           << CausesText(counts) << "); ";
    }
    line << watch.Text();
    Print(line.str());
    if (counts.failed != 0) break;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return best;
}

struct HoldResult {
  int calls = 0, ok = 0;
  long rssIdle = 0, rssPeak = 0, rssUp = 0, threadsIdle = 0, threadsPeak = 0, threadsUp = 0, heapIdle = 0, heapUp = 0;
  int up = 0;
};

HoldResult HoldPhase(CallTracker& tracker, const Options& o) {
  HoldResult r;
  r.calls = o.holdCalls;
  const int pid = o.serverPid;
  if (pid) {
    r.rssIdle = r.rssPeak = StatusField(pid, "VmRSS");
    r.threadsIdle = r.threadsPeak = StatusField(pid, "Threads");
    if (o.heap) r.heapIdle = TarvoBench::ServerLiveHeap(pid);
    RunHook(o, "idle");
  }
  // Every call is up and its set-up over --settle seconds after the last one started (the hold must
  // leave that time).
  const int rampMs = o.holdCalls * 1000 / o.holdRate;
  const Clock::time_point start = Clock::now();
  const Clock::time_point readAt = start + std::chrono::milliseconds(rampMs + o.settle * 1000);
  bool read = false;
  const CallTracker::Counts counts =
      tracker.Run(o.holdCalls, o.holdRate, o.holdSeconds * 1000, std::chrono::seconds(o.holdSeconds + 40), [&] {
        if (!pid) return;
        r.rssPeak = std::max(r.rssPeak, StatusField(pid, "VmRSS"));
        r.threadsPeak = std::max(r.threadsPeak, StatusField(pid, "Threads"));
        if (!read && Clock::now() >= readAt) {
          read = true;
          r.up = tracker.Up();
          r.rssUp = StatusField(pid, "VmRSS");
          r.threadsUp = StatusField(pid, "Threads");
          if (o.heap) r.heapUp = TarvoBench::ServerLiveHeap(pid);
          RunHook(o, "held");
        }
      });
  r.ok = counts.ok;
  std::ostringstream line;
  line << "held: " << o.holdCalls << " calls of " << o.holdSeconds << " s at " << o.holdRate << "/s, " << counts.ok
       << " passed";
  if (counts.failed) line << ", " << counts.failed << " failed (" << counts.connected << " connected;" << CausesText(counts) << ")";
  Print(line.str());
  if (pid && read) {
    std::ostringstream up;
    up << "held: " << r.up << " calls up at once; server resident " << r.rssIdle / 1024 << " MiB idle, " << r.rssUp / 1024
       << " MiB with the calls up, " << r.rssPeak / 1024 << " MiB at the peak: "
       << (r.up ? (r.rssUp - r.rssIdle) * 1024 / r.up : 0) << " bytes a call up, "
       << (r.rssPeak - r.rssIdle) * 1024 / o.holdCalls << " bytes a call at the peak; threads " << r.threadsIdle
       << " idle, " << r.threadsUp << " with the calls up, " << r.threadsPeak << " at the peak: "
       << (r.up ? double(r.threadsUp - r.threadsIdle) / (2.0 * r.up) : 0.0) << " a leg";
    Print(up.str());
    if (o.heap)
      Print("held: live heap " + std::to_string(r.heapIdle / 1024) + " KiB idle, " + std::to_string(r.heapUp / 1024) +
            " KiB with the calls up: " + std::to_string(r.up ? (r.heapUp - r.heapIdle) / r.up : 0) + " bytes a call");
  }
  return r;
}

// Zero-length calls offered at each overload rate for --step seconds, every rate run: what was carried
// and refused, how soon, and the server's threads and resident size.
void OverloadSteps(LightCallers& callers, const Options& o) {
  for (int rate : o.overloadRates) {
    const int total = rate * o.step;
    ServerWatch watch(o.serverPid);
    const long rssBefore = o.serverPid ? StatusField(o.serverPid, "VmRSS") : 0;
    const long anonBefore = o.serverPid ? StatusField(o.serverPid, "RssAnon") : 0;
    const long ownTicks = CpuTicks(getpid());
    long threadsMost = 0;
    const Clock::time_point start = Clock::now();
    const CallTracker::Counts counts = callers.Run(total, rate, std::chrono::seconds(40), [&] {
      if (o.serverPid) threadsMost = std::max(threadsMost, StatusField(o.serverPid, "Threads"));
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int refused = 0;
    for (auto [cause, n] : counts.causes)
      if (cause == 34 || cause == 42) refused += n;
    constexpr int ResourceUnavailable = 7;
    if (auto door = counts.admissionRejects.find(ResourceUnavailable); door != counts.admissionRejects.end())
      refused += door->second;
    const int within = int(std::count_if(counts.refusalMs.begin(), counts.refusalMs.end(), [](double ms) { return ms <= 50; }));
    std::vector<double> sorted = counts.refusalMs;
    std::sort(sorted.begin(), sorted.end());
    char line[512];
    std::snprintf(line, sizeof line,
                  "overload: %d/s offered for %d s (%d calls): %.0f/s connected and cleared, %.0f/s refused (ARJ "
                  "resourceUnavailable, or cause 34 or 42; %.1f %% of the timed ones within 50 ms, median %.1f ms), %d "
                  "failed otherwise;",
                  rate, o.step, total, counts.ok / seconds, refused / seconds,
                  sorted.empty() ? 100.0 : 100.0 * within / double(sorted.size()), sorted.empty() ? 0.0 : sorted[sorted.size() / 2],
                  counts.failed - refused);
    char generator[64];
    std::snprintf(generator, sizeof generator, " generator %.2f cores,",
                  double(CpuTicks(getpid()) - ownTicks) / double(sysconf(_SC_CLK_TCK)) / seconds);
    std::string text = line + CausesText(counts) + generator + " " + watch.Text();
    if (o.serverPid) {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      // Anonymous memory apart: the rest are pages of the program's files, mapped in once by the first
      // calls and refusals and shared with the page cache.
      text += ", at most " + std::to_string(threadsMost) + " threads, resident " + std::to_string(rssBefore / 1024) +
              " MiB before (" + std::to_string(anonBefore / 1024) + " MiB anonymous), " +
              std::to_string(StatusField(o.serverPid, "VmRSS") / 1024) + " MiB 10 s after (" +
              std::to_string(StatusField(o.serverPid, "RssAnon") / 1024) + " MiB anonymous)";
    }
    Print(text);
  }
}

bool Has(const Options& o, const std::string& phase) {
  return std::find(o.phases.begin(), o.phases.end(), phase) != o.phases.end();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int code = ParseOptions(argc, argv, options)) return code < 0 ? 0 : code;
  LoadProcess process;
  Tools::TraceInit();
  static std::ofstream discard("/dev/null");  // the stack's own trace lines are not the load's output
  Tools::TraceSetStream(&discard);
  CreateH323Module(1);  // channels passed through: the phones carry no media
  int code = 0;
  {
    Fleet fleet(options);
    if (!fleet.Bind()) {
      code = 1;
    } else {
      int bestRegister = 0, bestRenew = 0, bestCalls = 0;
      HoldResult held;
      if (Has(options, "register") || Has(options, "renew")) {
        RasLoad load(fleet, options);
        if (!load.Open()) {
          code = 1;
        } else {
          if (Has(options, "register")) bestRegister = load.StepUp(false, options.regRates);
          if (Has(options, "renew")) bestRenew = load.StepUp(true, options.renewRates);
        }
        if (!fleet.Reclaim()) code = 1;
      }
      if (Has(options, "calls") || Has(options, "overload") || Has(options, "hold")) {
        CallTracker tracker(fleet);
        if (Has(options, "calls")) bestCalls = CallSteps(fleet, tracker, options);
        if (Has(options, "overload")) {
          LightCallers callers(fleet, options);
          if (callers.Open(tracker)) OverloadSteps(callers, options);
          else code = 1;
        }
        if (Has(options, "hold")) held = HoldPhase(tracker, options);
      }
      Print("summary: full RRQs " + std::to_string(bestRegister) + "/s, lightweight RRQs " + std::to_string(bestRenew) +
            "/s, zero-length calls " + std::to_string(bestCalls) + "/s, held " + std::to_string(held.ok) + " of " +
            std::to_string(held.calls));
    }
    for (auto& phone : fleet.phones) phone->Unregister();
  }
  DeleteH323Module();
  return code;
}
