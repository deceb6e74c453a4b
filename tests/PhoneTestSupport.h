// Phones for the end-to-end tests: SIPp runs of the scenarios in tests/sipp, and RTP listeners on the
// ports the phones write into their SDP, counting what arrives from whom.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "E2ESupport.h"

namespace e2e {

// Demo users the tests call with (platform/cds/demo/demo.sql).
struct SUser {
  std::string name, password, number;
};
inline const SUser kAlice{"alice", "alice-demo-pw", "201"};
inline const SUser kBob{"bob", "bob-demo-pw", "202"};

inline const fs::path kScenarios = fs::path(TARVO_TEST_SOURCE_DIR) / "sipp";

// One SIPp process playing a scenario of tests/sipp against the server. Placeholders "@NAME@" in the
// scenario are filled in from `fill` (SIPp does not expand its keywords in attributes); "[service]"
// is the phone's user, other "[name]" keywords come from `keys`. The run's folder holds the filled
// scenario, its message and error logs and the media file its rtp_stream actions play ("tone.wav").
class SippPhone {
public:
  struct SOptions {
    std::string scenario;                     // file name in tests/sipp
    std::string user;                         // [service], and the digest user
    std::string password;                     // digest password ("" for none)
    int sipPort = 0;                          // the phone's SIP port (0: a free one)
    std::string address = "127.0.0.1";        // the phone's local address
    std::string server = "127.0.0.1";         // the server's address
    std::map<std::string, std::string> keys;  // SIPp's -key keyword value
    std::map<std::string, std::string> fill;  // "@NAME@" -> text
    std::string transport = "u1";             // -t: u1 UDP, t1 one TCP connection
    std::string outOfCall;                    // -oocsf: the scenario for requests of other calls
    std::vector<std::string> more;            // further arguments
    int calls = 1;                            // -m
    int timeoutSeconds = 30;                  // the whole run
  };

  SippPhone(fs::path folder, int serverPort) : folder_(std::move(folder)), serverPort_(serverPort) {
    fs::create_directories(folder_);
  }
  ~SippPhone() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      WaitExit(pid_, std::chrono::seconds(5));
    }
  }

  // Starts the run in the background.
  void Start(SOptions options) {
    options_ = std::move(options);
    if (options_.sipPort == 0) options_.sipPort = FreePort();
    run_ = ++runs_;
    const fs::path scenario = Filled(options_.scenario, Stem() + ".xml");
    if (!fs::exists(folder_ / "tone.wav"))
      RunTool("sox -n -r 8000 -c 1 -e mu-law " + (folder_ / "tone.wav").string() + " synth 8 sine 440 2>/dev/null");
    std::vector<std::string> argv = {"/usr/bin/sipp", options_.server + ":" + std::to_string(serverPort_),
                                     "-sf", scenario.string(), "-m", std::to_string(options_.calls),
                                     "-i", options_.address, "-p", std::to_string(options_.sipPort),
                                     "-mi", options_.address, "-mp", std::to_string(mediaPort_ = FreePortRun()),
                                     "-s", options_.user, "-t", options_.transport, "-nostdin",
                                     "-timeout", std::to_string(options_.timeoutSeconds),
                                     "-timeout_error", "-trace_err", "-error_file", ErrorLog().string(),
                                     "-trace_msg", "-message_file", MessageLog().string()};
    // SIPp answers a challenge for "sip:<server address>" unless told the REGISTER's Request-URI, which
    // the server requires (RFC 2617 3.2.2.5).
    if (!options_.password.empty())
      argv.insert(argv.end(), {"-au", options_.user, "-ap", options_.password, "-auth_uri", "tarvo.local"});
    argv.insert(argv.end(), options_.more.begin(), options_.more.end());
    if (!options_.outOfCall.empty())
      argv.insert(argv.end(), {"-oocsf", Filled(options_.outOfCall, Stem() + "-ooc.xml").string()});
    for (const auto& [name, value] : options_.keys) argv.insert(argv.end(), {"-key", name, value});
    pid_ = TestSupport::ForkTiedToTest();
    if (pid_ == 0) {
      // rtp_stream finds its file by a relative name.
      if (chdir(folder_.c_str()) != 0) _exit(126);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      Exec(argv);
    }
    // Up before anyone calls it: a phone addressed while SIPp still starts loses the INVITE.
    if (pid_ > 0 && options_.transport == "u1") ThreadTest::WaitUntilUdpBound(static_cast<unsigned short>(options_.sipPort), 20);
  }
  // The run's exit code (0: every call passed the scenario), -1 when it did not end in time.
  int Wait(int seconds = 60) {
    const int code = WaitExit(pid_, std::chrono::seconds(seconds));
    pid_ = -1;
    return code;
  }
  int Run(SOptions options, int seconds = 60) {
    Start(std::move(options));
    return Wait(seconds);
  }
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    WaitExit(pid_, std::chrono::seconds(5));
    pid_ = -1;
  }

  int SipPort() const { return options_.sipPort; }
  int MediaPort() const { return mediaPort_; }  // where its rtp_stream sends from
  std::string Messages() const { return ReadFile(MessageLog()); }
  std::string Errors() const { return ReadFile(ErrorLog()); }
  // What went wrong, for a failed expectation.
  std::string Report() const { return "--- errors:\n" + Errors() + "\n--- messages:\n" + Messages(); }
  // The first lines of every message sent and received, in order.
  std::vector<std::string> StartLines() const {
    std::vector<std::string> lines;
    std::istringstream in(Messages());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("SIP/2.0 ", 0) == 0 || (line.find(" SIP/2.0") != std::string::npos && line.find(' ') < line.find(" SIP/2.0")))
        lines.push_back(line);
    }
    return lines;
  }

private:
  // A scenario of tests/sipp with the "@NAME@" placeholders filled, written into the run's folder.
  fs::path Filled(const std::string& name, const std::string& as) const {
    std::string text = ReadFile(kScenarios / name);
    for (const auto& [key, value] : options_.fill) {
      const std::string placeholder = "@" + key + "@";
      for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    }
    const fs::path file = folder_ / as;
    std::ofstream(file) << text;
    return file;
  }
  std::string Stem() const { return options_.user + "-" + std::to_string(run_) + "-" + fs::path(options_.scenario).stem().string(); }
  fs::path MessageLog() const { return folder_ / (Stem() + "-messages.log"); }
  fs::path ErrorLog() const { return folder_ / (Stem() + "-errors.log"); }

  static inline int runs_ = 0;
  fs::path folder_;
  int serverPort_;
  SOptions options_;
  int run_ = 0;
  // Read by a test's watcher threads while Start sets it for the next run.
  std::atomic<int> mediaPort_{0};
  pid_t pid_ = -1;
};

// Registers `user` with digest from `address`:`sipPort` (where the phone then waits or calls) at the
// server's `server`:`serverPort`; SIPp's exit code.
inline int RegisterPhone(const fs::path& folder, int serverPort, const std::string& user, const std::string& password,
                         int sipPort, const std::string& address = "127.0.0.1", const std::string& server = "127.0.0.1") {
  SippPhone phone(folder, serverPort);
  SippPhone::SOptions o;
  o.scenario = "register.xml";
  o.user = user;
  o.password = password;
  o.sipPort = sipPort;
  o.address = address;
  o.server = server;
  return phone.Run(o, 20);
}

// The account that the demo store's trunk "provider" registers with at its provider.
inline const SUser kTrunkAccount{"tarvo-trunk", "trunk-demo-pw", ""};

// A SIP provider that SIPp plays at `sipPort` with a provider scenario of tests/sipp: `calls`
// REGISTER rounds and calls, granting `expires` seconds to the demo trunk's account, then it ends.
inline void StartProvider(SippPhone& provider, int sipPort, const std::string& scenario, int calls, int expires = 60) {
  SippPhone::SOptions o;
  o.scenario = scenario;
  o.user = "pstn";
  o.sipPort = sipPort;
  o.calls = calls;
  o.timeoutSeconds = 60;
  o.fill = {{"USER", kTrunkAccount.name}, {"PASSWORD", kTrunkAccount.password}, {"EXPIRES", std::to_string(expires)}};
  o.keys = {{"rtpport", std::to_string(FreePort())}};
  // The registration keeps its Call-ID: each round is a call of its own once the last one ended.
  o.more = {"-deadcall_wait", "1"};
  provider.Start(o);
}

// The counter "Registered" of the trunk `name` as tarvo-perf prints it, "?" when it shows none.
inline std::string TrunkRegistered(const std::string& name) {
  const std::string perf = CommandOutput(kBin + "/tarvo-perf");
  const size_t trunk = perf.find("instance " + name + " ");
  const size_t at = trunk == std::string::npos ? trunk : perf.find("  5 Registered ", trunk);
  return at == std::string::npos ? "?" : perf.substr(at + 15, perf.find('\n', at) - at - 15);
}

// Waits up to `seconds` for the trunk's counter "Registered" to show `value`.
inline bool WaitForTrunkRegistered(const std::string& name, const std::string& value, int seconds = 20) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (TrunkRegistered(name) == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A UDP socket on a free loopback port that counts the datagrams arriving, by source port.
class RtpListener {
public:
  RtpListener() {
    fd_ = OpenLoopbackUdp(port_);
    thread_ = std::thread([this] { Receive(); });
  }
  ~RtpListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Total() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [source, count] : counts_) n += count;
    return n;
  }
  int From(int sourcePort) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(sourcePort);
    return it == counts_.end() ? 0 : it->second;
  }
  std::string Describe() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [source, count] : counts_) text += std::to_string(count) + " from port " + std::to_string(source) + "; ";
    return text.empty() ? "nothing" : text;
  }

private:
  void Receive() {
    char buffer[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      if (::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) < 12) continue;
      std::lock_guard lock(mutex_);
      ++counts_[ntohs(from.sin_port)];
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<int, int> counts_;
  std::thread thread_;
};

}  // namespace e2e
