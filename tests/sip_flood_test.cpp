// The running server under floods a public address brings: REGISTERs that never answer their
// challenge, REGISTERs of users nobody has, a TCP peer that sends without reading, and more idle
// connections than descriptors. The server keeps serving everyone else, is back to the threads and
// memory it had before and still stops on time.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "PhoneTestSupport.h"
#include "RobustnessSupport.h"
#include "ServerTestSupport.h"

namespace {

using namespace e2e;
using namespace servertest;
using Clock = std::chrono::steady_clock;

std::string Register(int serverPort, int fromPort, const std::string& user, int n) {
  const std::string p = std::to_string(fromPort), i = std::to_string(n);
  return "REGISTER sip:127.0.0.1:" + std::to_string(serverPort) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p +
         ";rport;branch=z9hG4bKreg" + i + "\r\nFrom: <sip:" + user + "@127.0.0.1>;tag=r" + i + "\r\nTo: <sip:" + user +
         "@127.0.0.1>\r\nCall-ID: reg-" + i + "@127.0.0.1\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + user + "@127.0.0.1:" + p +
         ">\r\nMax-Forwards: 70\r\nExpires: 120\r\nContent-Length: 0\r\n\r\n";
}

// `count` REGISTERs without credentials at `perSecond` from one socket, answers read as they come
// (each of another user, `user` with the request's number, when `numbered`); the final answers by
// status, and how many were never answered.
struct SRegisterFlood {
  std::map<int, int> finals;
  int unanswered = 0;
  std::string Describe() const {
    std::string text;
    for (const auto& [code, n] : finals) text += std::to_string(n) + " x " + std::to_string(code) + "; ";
    return text + std::to_string(unanswered) + " unanswered";
  }
};
SRegisterFlood FloodRegisters(int serverPort, const std::string& user, int first, int count, int perSecond,
                              bool numbered = false) {
  SipSocket socket;
  SRegisterFlood result;
  std::atomic<bool> sending{true};
  std::atomic<int> answered{0};
  std::thread reader([&] {
    const auto quiet = [&] { return !sending && answered >= count; };
    auto last = Clock::now();
    // A loaded machine's server may answer the last of a flood seconds after it was sent.
    while (!quiet() && (sending || Clock::now() - last < std::chrono::seconds(5))) {
      std::optional<std::string> message = socket.Receive(100);
      if (!message) continue;
      last = Clock::now();
      const int code = StatusOf(*message);
      if (code < 200) continue;
      ++result.finals[code];
      ++answered;
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / perSecond));
    socket.Send(Register(serverPort, socket.Port(), numbered ? user + std::to_string(first + i) : user, first + i), serverPort);
  }
  sending = false;
  reader.join();
  result.unanswered = count - answered;
  return result;
}

std::string Options(int serverPort, const std::string& transport, int fromPort, const std::string& id) {
  const std::string p = std::to_string(fromPort);
  return "OPTIONS sip:127.0.0.1:" + std::to_string(serverPort) + " SIP/2.0\r\nVia: SIP/2.0/" + transport + " 127.0.0.1:" + p +
         ";branch=z9hG4bK" + id + "\r\nFrom: <sip:probe@127.0.0.1>;tag=" + id + "\r\nTo: <sip:127.0.0.1:" +
         std::to_string(serverPort) + ">\r\nCall-ID: " + id + "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
         "Content-Length: 0\r\n\r\n";
}

// A client of its own that sends an OPTIONS over UDP every `everyMs` while it runs and keeps the time
// each took to be answered (kUnanswered: none within that).
class OptionsProbe {
public:
  static constexpr long kUnanswered = 5000;
  OptionsProbe(int serverPort, int everyMs) : thread_([this, serverPort, everyMs] { Run(serverPort, everyMs); }) {}
  ~OptionsProbe() { Stop(); }
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // After Stop: the answer times in milliseconds, in order.
  const std::vector<long>& Times() const { return times_; }
  long Slowest() const { return times_.empty() ? 0 : *std::max_element(times_.begin(), times_.end()); }

private:
  void Run(int serverPort, int everyMs) {
    SipSocket socket;
    for (int n = 0; running_; ++n) {
      const std::string id = "probe" + std::to_string(n);
      const auto sent = Clock::now();
      socket.Send(Options(serverPort, "UDP", socket.Port(), id), serverPort);
      long took = kUnanswered;
      while (Clock::now() - sent < std::chrono::milliseconds(kUnanswered)) {
        std::optional<std::string> answer = socket.Receive(50);
        if (answer && Header(*answer, "Call-ID") == id + "@127.0.0.1") {
          took = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
          break;
        }
      }
      times_.push_back(took);
      std::this_thread::sleep_until(sent + std::chrono::milliseconds(everyMs));
    }
  }

  std::atomic<bool> running_{true};
  std::vector<long> times_;
  std::thread thread_;
};

// A TCP connection to 127.0.0.1:`port` (-1 when it could not be made), non-blocking when asked.
int ConnectTcp(int port, bool nonBlocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  const sockaddr_in to = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// CPU time of each thread of a process, in clock ticks, by thread id.
std::map<std::string, long> ThreadTicks(pid_t pid) {
  std::map<std::string, long> ticks;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    const std::string stat = ReadFile(task.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) {
        stime = std::atol(field.c_str());
        break;
      }
    }
    ticks[task.path().filename().string()] = utime + stime;
  }
  return ticks;
}

class SipFloodE2E : public RunningServer {};

// A user who must authenticate, flooded with REGISTERs that never answer their challenge: each is
// challenged and nothing of it stays, neither a binding nor a device nor a thread. What the server
// holds is read after a first flood that filled the bounded table of answered transactions (which
// absorbs copies of the REGISTERs for 32 s; its bound is lowered here so that a short first flood
// fills it), and again after each half of the flood: a leak grows the heap in both halves, while a
// cache that fills once (the stack keeps up to 128 freed transaction blocks, some 1.9 MiB) grows it
// in one of them at most. What the server cannot take of the flood in time the kernel drops: the
// sanitizers' build answers about 1,000 a second.
class SipRegisterFloodE2E : public SipFloodE2E {
public:
  SipRegisterFloodE2E() { options.emplace_back("SIPMaxCompletedTransactions", 2000); }
};

TEST_F(SipRegisterFloodE2E, RegistersWithoutCredentialsAreChallengedWithoutKeepingAnything) {
  constexpr int kWarmUp = 4000, kFlood = 20000, kPerSecond = 2000;
  setenv("ASAN_OPTIONS", "quarantine_size_mb=8", 1);
  StartServer();
  unsetenv("ASAN_OPTIONS");
  // Until the table is full: a loaded machine's server may take in only part of one warm-up.
  int warmedUp = 0;
  for (int round = 0; round < 10 && warmedUp < 2000; ++round)
    warmedUp += kWarmUp - FloodRegisters(port, kAlice.name, round * kWarmUp, kWarmUp, kPerSecond).unanswered;
  ASSERT_GE(warmedUp, 2000) << "the table is not full";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long heapBefore = LiveHeapBytes(server), threadsBefore = ThreadsOf(server), residentBefore = RssKiB(server);
  ASSERT_GT(heapBefore, 0) << "gdb could not read the server's heap";

  SRegisterFlood flood;
  long heap[3] = {heapBefore, 0, 0};
  Clock::duration took{};
  for (int half = 0; half < 2; ++half) {
    const auto start = Clock::now();
    const SRegisterFlood part = FloodRegisters(port, kAlice.name, 10 * kWarmUp + half * kFlood / 2, kFlood / 2, kPerSecond);
    took += Clock::now() - start;
    for (const auto& [code, n] : part.finals) flood.finals[code] += n;
    flood.unanswered += part.unanswered;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    heap[half + 1] = LiveHeapBytes(server);
  }
  const long heapAfter = heap[2], threadsAfter = ThreadsOf(server), residentAfter = RssKiB(server);
  std::cout << "register flood: " << flood.Describe() << " in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; allocated "
            << heapBefore / 1024 << " KiB before, " << heap[1] / 1024 << " KiB after the first half, " << heapAfter / 1024
            << " KiB after the second; threads " << threadsBefore << " then " << threadsAfter << "; resident "
            << residentBefore / 1024 << " MiB then " << residentAfter / 1024 << " MiB" << std::endl;
  ASSERT_GT(heap[1], 0) << "gdb could not read the server's heap";
  ASSERT_GT(heapAfter, 0) << "gdb could not read the server's heap";
  const long smallerGrowth = std::min(heap[1] - heap[0], heap[2] - heap[1]);
  EXPECT_LT(smallerGrowth, heapBefore / 20) << "both halves of the flood grew the heap";
  const int challenged = flood.finals.count(401) ? flood.finals.at(401) : 0;
  const int busy = flood.finals.count(503) ? flood.finals.at(503) : 0;
  EXPECT_EQ(challenged + busy, kFlood - flood.unanswered) << "challenged or refused for load only: " << flood.Describe();
  EXPECT_GE(challenged, kFlood / 100) << flood.Describe();
  EXPECT_LE(threadsAfter, threadsBefore + threadsBefore / 10);
  const std::string trace = Trace();
  EXPECT_EQ(CountOf(trace, "() Added binding '"), 0u) << "no binding before the answer is checked";

  // The user still registers with the password.
  const fs::path phones = home / "phones";
  fs::create_directories(phones);
  EXPECT_EQ(RegisterPhone(phones, port, kAlice.name, kAlice.password, FreePort()), 0) << Trace();
}

// REGISTERs of users the store does not have, each of another name, with and without an answer to a
// challenge, a query and a removal among them: each is challenged with 401 as a known name with a
// wrong password would be (or, under load, refused with 503) and none makes a binding, not even for
// the moment before the answer.
TEST_F(SipFloodE2E, RegistersOfUnknownUsersAreRefusedBeforeAnyBinding) {
  StartServer();
  const SRegisterFlood flood = FloodRegisters(port, "stranger", 0, 300, 300, true);
  EXPECT_EQ(flood.finals.size(), flood.finals.count(401) + flood.finals.count(503)) << flood.Describe();
  EXPECT_GE(flood.finals.count(401) ? flood.finals.at(401) : 0, 3) << flood.Describe();

  SipSocket socket;
  const std::string plain = Register(port, socket.Port(), "mallory", 1000);
  const size_t contact = plain.find("Contact: ");
  const std::string withoutContact = plain.substr(0, contact) + plain.substr(plain.find("\r\n", contact) + 2);
  const std::string answered = std::regex_replace(
      plain, std::regex("Expires: 120"),
      "Expires: 120\r\nAuthorization: Digest username=\"mallory\", realm=\"tarvo\", nonce=\"0\", "
      "uri=\"sip:127.0.0.1:" + std::to_string(port) + "\", response=\"00000000000000000000000000000000\"");
  const std::string removal = std::regex_replace(std::regex_replace(plain, std::regex("Contact: <[^>]*>"), "Contact: *"),
                                                 std::regex("Expires: 120"), "Expires: 0");
  int n = 0;
  for (const std::string& request : {withoutContact, answered, removal}) {
    SCOPED_TRACE(request);
    socket.Send(std::regex_replace(request, std::regex("reg1000"), "reg1000x" + std::to_string(++n)), port);
    std::optional<std::string> answer;
    while ((answer = socket.Receive(5000)) && StatusOf(*answer) < 200) {
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(StatusOf(*answer), 401) << *answer;
  }
  const std::string trace = Trace();
  EXPECT_EQ(CountOf(trace, "() Added binding '"), 0u);
  EXPECT_GE(CountOf(trace, "-> answered as a wrong password, without a binding"), 6u);

  const fs::path phones = home / "phones";
  fs::create_directories(phones);
  EXPECT_EQ(RegisterPhone(phones, port, kAlice.name, kAlice.password, FreePort()), 0) << Trace();
}

// 10,000 REGISTERs without credentials, each of a user the store does not have: each is answered,
// and the threads the flood made and the memory it took are given back within two minutes. The
// baseline is read after a first, smaller flood of the same kind has grown what grows once (the
// allocator's arenas, the program's pages first touched) and its threads have gone again.
TEST_F(SipFloodE2E, RegistersOfUnknownUsersLeaveNoThreadsOrMemoryBehind) {
  constexpr int kWarmUp = 2000, kFlood = 10000, kPerSecond = 2000;
  setenv("ASAN_OPTIONS", "quarantine_size_mb=8", 1);
  StartServer();
  unsetenv("ASAN_OPTIONS");
  ASSERT_EQ(StatusOf(SendOverTcp(Options(port, "TCP", 5060, "warm"), port, 2000)), 200);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the start's own threads have ended
  const SFootprint started = FootprintOf(server);
  FloodRegisters(port, "nobody-w", 0, kWarmUp, kPerSecond, true);
  SFootprint before;
  for (int i = 0; i < 120 && (before = FootprintOf(server)).threads * 10 > started.threads * 11; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const SRegisterFlood flood = FloodRegisters(port, "nobody", 0, kFlood, kPerSecond, true);
  const SFootprint peak = FootprintOf(server);
  SFootprint after;
  const auto flooded = Clock::now();
  const bool back = BackToBaseline(server, before, 120, after);
  std::cout << "unknown users' REGISTER flood: " << flood.Describe() << "; started with " << started.Describe()
            << ", before " << before.Describe() << ", right after " << peak.Describe() << ", "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - flooded).count() << " s later "
            << after.Describe() << std::endl;
  // The flood reached the server; how much of it a loaded machine's socket buffers dropped before
  // the server read it varies (the bench has the rates).
  EXPECT_GE(kFlood - flood.unanswered, kFlood / 100) << flood.Describe();
  EXPECT_TRUE(back) << "before " << before.Describe() << ", two minutes after the flood " << after.Describe();
  EXPECT_EQ(StatusOf(SendOverTcp(Options(port, "TCP", 5060, "after"), port, 2000)), 200);
}

// One TCP peer sends 20,000 OPTIONS back to back and never reads an answer. Another client's UDP
// OPTIONS are answered all along (how fast is printed: a loaded machine slows the answers, a server
// stuck on the peer would not answer at all), the server holds less than 64 MiB more than
// before, is back to its threads and resident size within two minutes, and it stops on SIGTERM within
// 5 s with the peer still connected.
TEST_F(SipFloodE2E, ATcpPeerThatDoesNotReadStopsNobodyElse) {
  constexpr int kRequests = 20000;
  constexpr long kHeldBound = 64L << 20;
  setenv("ASAN_OPTIONS", "quarantine_size_mb=8", 1);
  StartServer();
  unsetenv("ASAN_OPTIONS");
  ASSERT_EQ(StatusOf(SendOverTcp(Options(port, "TCP", 5060, "warm"), port, 2000)), 200);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the start's own threads have ended
  const SFootprint before = FootprintOf(server);
  const long heapBefore = LiveHeapBytes(server);
  ASSERT_GT(heapBefore, 0) << "gdb could not read the server's heap";

  OptionsProbe probe(port, 20);
  const int flood = ConnectTcp(port, true);
  ASSERT_GE(flood, 0);
  std::string pending;
  int queued = 0, written = 0;
  const auto end = Clock::now() + std::chrono::seconds(20);
  bool closed = false;
  // The server stops reading while the peer's answers back up: no progress for 3 s ends the flood.
  auto progress = Clock::now();
  while (!closed && (queued < kRequests || !pending.empty()) && Clock::now() < end &&
         Clock::now() - progress < std::chrono::seconds(3)) {
    while (queued < kRequests && pending.size() < 65536) pending += Options(port, "TCP", 5060, "flood" + std::to_string(queued++));
    const ssize_t n = ::send(flood, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
      progress = Clock::now();
      written += static_cast<int>(n);
      pending.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      closed = true;  // the server closed a peer whose answers backed up
    } else {
      pollfd p{flood, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  probe.Stop();
  const long heapAfter = LiveHeapBytes(server);
  const std::vector<long>& times = probe.Times();
  std::cout << "TCP flood: " << queued << " requests made, " << written / 1024 << " KiB written"
            << (closed ? ", then the server closed the connection" : "") << "; " << times.size()
            << " UDP OPTIONS, slowest answer " << probe.Slowest() << " ms; allocated " << heapBefore / 1024 << " KiB before, "
            << heapAfter / 1024 << " KiB after" << std::endl;
  std::string slow;
  for (size_t i = 0; i < times.size(); ++i)
    if (times[i] > 100) slow += " #" + std::to_string(i) + ": " + std::to_string(times[i]) + " ms";
  ASSERT_GT(times.size(), 20u);
  EXPECT_LT(probe.Slowest(), OptionsProbe::kUnanswered) << "a UDP OPTIONS went unanswered; slower than 100 ms:" << slow;
  EXPECT_LT(heapAfter, heapBefore + kHeldBound);
  SFootprint after;
  EXPECT_TRUE(BackToBaseline(server, before, 120, after))
      << "before " << before.Describe() << ", two minutes after the flood " << after.Describe();
  std::cout << "footprint before " << before.Describe() << ", after " << after.Describe() << std::endl;

  const auto stopping = Clock::now();
  kill(server, SIGTERM);
  const int code = WaitExit(server, std::chrono::seconds(5));
  server = -1;
  ::close(flood);
  EXPECT_EQ(code, 0) << "stopped within 5 s";
  std::cout << "stopped in " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count()
            << " ms" << std::endl;
}

// With 1,024 descriptors and no way to raise them, 1,100 idle TCP connections: UDP and new TCP
// clients are still served, and no thread of the server spins.
TEST_F(SipFloodE2E, MoreIdleConnectionsThanDescriptorsLeaveTheServerServingAndIdle) {
  constexpr int kIdle = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kIdle + 100) GTEST_SKIP() << "the test itself needs more than " << own.rlim_max << " descriptors";
  const rlim_t before = own.rlim_cur;
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  server = Spawn({"/usr/bin/prlimit", "--nofile=1024:1024", kBin + "/tarvosrv"}, (home / "stderr.txt").string());
  ASSERT_TRUE(WaitForTrace("() SIP endpoint initialization finished.")) << Trace();

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = ConnectTcp(port, true);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), static_cast<size_t>(kIdle));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the server takes what it takes of them

  SipSocket udp;
  const auto sent = Clock::now();
  udp.Send(Options(port, "UDP", udp.Port(), "udp-while-full"), port);
  std::optional<std::string> answer = udp.Receive(2000);
  ASSERT_TRUE(answer.has_value()) << "UDP OPTIONS unanswered";
  EXPECT_EQ(StatusOf(*answer), 200);
  std::cout << "UDP answered in " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count() << " ms"
            << std::endl;
  EXPECT_EQ(StatusOf(SendOverTcp(Options(port, "TCP", 5060, "tcp-while-full"), port, 3000)), 200)
      << "a new TCP client is served: an idle connection made room";

  const std::map<std::string, long> first = ThreadTicks(server);
  constexpr int kSeconds = 3;
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  const std::map<std::string, long> second = ThreadTicks(server);
  long busiest = 0;
  for (const auto& [tid, ticks] : second) {
    auto was = first.find(tid);
    busiest = std::max(busiest, ticks - (was == first.end() ? 0 : was->second));
  }
  const double percent = 100.0 * static_cast<double>(busiest) / static_cast<double>(kSeconds * ::sysconf(_SC_CLK_TCK));
  std::cout << "busiest thread " << percent << " % of a core with " << kIdle << " idle connections" << std::endl;
  EXPECT_LT(percent, 5.0) << "no thread spins";

  for (int fd : idle) ::close(fd);
  own.rlim_cur = before;
  ::setrlimit(RLIMIT_NOFILE, &own);
  kill(server, SIGTERM);
  EXPECT_EQ(WaitExit(server, std::chrono::seconds(20)), 0);
  server = -1;
}

}  // namespace
