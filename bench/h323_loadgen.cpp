// h323_loadgen: many H.323 phones in one process against a running server, for bench/h323_load.sh.
// Each phone is a test phone (a stack endpoint) on an address of its own (127.1.x.y), registered under
// the alias the format gives its number. The phones carry no media (the stack passes channels through).
// Phases, in the order given by --phases:
//   register  full RRQs of the registered phones (each a re-registration from its own address), in
//             steps of rising rate until a step has a failure (an RRJ or a request without answer);
//   renew     lightweight RRQs (keepAlive with the endpoint identifier), stepped the same way;
//   calls     zero-length calls (fast start, tunnelled H.245): the first half of the phones call the
//             numbers the registration gave the second half, the caller hangs up at the Connect;
//   hold      --hold-calls calls at --hold-rate a second, each held --hold-seconds from its Connect;
//             with --server-pid the server's resident memory and threads before, at the peak and once
//             every call is up, and (--heap) its live heap read by the debugger at that moment.
// One line a step; the last line of a run sums up the best rates.
#include "H323TestPhone.h"

#include "h323/H323Gatekeeper.h"
#include "h323/H323Module.h"
#include "velklib/Process.h"
#include "velklib/Trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    "  --phases LIST         of register renew calls hold (default all four)\n"
    "  --reg-rates LIST      full RRQs a second, one step each (default 500,1000,2000,4000,8000)\n"
    "  --renew-rates LIST    lightweight RRQs a second (default the same)\n"
    "  --call-rates LIST     calls a second (default 50,100,200,300,500,700,1000)\n"
    "  --step SECONDS        length of a step (default 30)\n"
    "  --hold-rate N         held calls started a second (default 100)\n"
    "  --hold-calls N        held calls (default 1000)\n"
    "  --hold-seconds N      how long each is held (default 30)\n"
    "  --workers N           threads sending registrations (default 64)\n"
    "  --max-in-flight N     zero-length calls placed and not yet ended at most; a call beyond is not\n"
    "                        placed and counts as failed (default 2000: the generator's own threads)\n"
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
  int step = 30, holdRate = 100, holdCalls = 1000, holdSeconds = 30, workers = 64, bindRate = 200, settle = 15;
  int maxInFlight = 2000;
  int serverPid = 0;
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
  std::atomic<bool> busy{false};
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

// The C library's count of bytes in use, read by the debugger attached for a moment.
long LiveHeap(int pid) {
  const std::string command = "gdb -nx -batch -p " + std::to_string(pid) +
                              " -ex 'print (unsigned long) mallinfo2().uordblks' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  long value = 0;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr)
    if (std::sscanf(line, "$1 = %ld", &value) == 1) break;
  pclose(pipe);
  return value;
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

  // One step of registrations; the rate achieved, 0 when one failed.
  int RegistrationStep(bool lightweight, int rate) {
    const int total = rate * options.step;
    std::atomic<int> failed{0}, overlapped{0};
    ServerWatch watch(options.serverPid);
    const Clock::time_point start = Clock::now();
    RunPaced(total, rate, options.workers, [&](int k) {
      LoadPhone& phone = *phones[size_t(k) % phones.size()];
      if (phone.busy.exchange(true)) {  // its last request still waits for an answer
        ++overlapped;
        ++failed;
        return;
      }
      const bool done = lightweight ? phone.Renew() : phone.FullRrq();
      phone.busy = false;
      if (!done) ++failed;
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const int achieved = int(double(total) / seconds);
    const std::string kind = lightweight ? "renew" : "register";
    std::ostringstream line;
    line << kind << ": " << rate << "/s offered, " << total << (lightweight ? " lightweight" : " full") << " RRQs, ";
    if (failed == 0)
      line << "all answered, " << achieved << "/s achieved; ";
    else
      line << failed << " failed (" << overlapped << " not sent: the phone's last request unanswered); ";
    line << watch.Text();
    Print(line.str());
    return failed == 0 ? achieved : 0;
  }

  int StepUp(bool lightweight, const std::vector<int>& rates) {
    int best = 0;
    for (int rate : rates) {
      const int achieved = RegistrationStep(lightweight, rate);
      if (achieved == 0) break;
      best = std::max(best, achieved);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return best;
  }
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
        if (fleet.phones[size_t(caller)]->Call(fleet.numbers[size_t(caller)], H323TestPhone::CallMode::FastStart) == 0)
          ++refused;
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
      events.emplace_back(phone, line);
    }
    wake.notify_one();
  }

  void Run() {
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
      wake.wait_for(guard, std::chrono::milliseconds(20));
      std::vector<std::pair<int, int>> hangUps;  // (phone, call id) due now
      while (!events.empty()) {
        auto [phone, line] = std::move(events.front());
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
          std::string rest;
          words >> rest;
          if (rest.rfind("cause=", 0) == 0) cause = unsigned(std::strtoul(rest.c_str() + 6, nullptr, 10));
          if (call.connected && cause == 16) {
            ++counts.ok;
          } else {
            ++counts.failed;
            ++counts.causes[cause];
          }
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
  std::deque<std::pair<int, std::string>> events;
  std::map<std::pair<int, int>, Call> calls;
  Counts counts;
  std::chrono::milliseconds hold{0};
  bool stopping = false;
  std::thread worker;
};

}  // namespace

namespace {

std::string CausesText(const CallTracker::Counts& counts) {
  std::ostringstream out;
  for (auto [cause, n] : counts.causes) out << " cause " << cause << ": " << n << ";";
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
    if (o.heap) r.heapIdle = LiveHeap(pid);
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
          if (o.heap) r.heapUp = LiveHeap(pid);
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
      if (Has(options, "register")) bestRegister = fleet.StepUp(false, options.regRates);
      if (Has(options, "renew")) bestRenew = fleet.StepUp(true, options.renewRates);
      if (Has(options, "calls") || Has(options, "hold")) {
        CallTracker tracker(fleet);
        if (Has(options, "calls")) bestCalls = CallSteps(fleet, tracker, options);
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
