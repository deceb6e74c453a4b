// tarvo-h323phone driven over pipes: each phone on an address of its own (127.0.0.x), commands
// written to its standard input, its event lines read from its standard output. And the check of a
// loopback capture: every frame of it dissected by tshark as RAS (the server's RAS port), Q.931 and
// H.245 (found on any TCP port), none malformed or with an expert error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandRun.h"
#include "E2ESupport.h"
#include "H323TestSupport.h"
#include "ServerTestSupport.h"

namespace h323e2e {

using namespace e2e;

class H323Phone {
public:
  // Starts the phone; `extra` are further options ("--answer", "busy", ...).
  H323Phone(const std::string& alias, const std::string& address, int rasPort,
            const std::vector<std::string>& extra = {}, const std::string& errorFile = {})
      : alias(alias), address(address) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {kBin + "/tarvo-h323phone", "--gk", "127.0.0.1:" + std::to_string(rasPort),
                                     "--alias", alias, "--bind", address};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid = TestSupport::ForkTiedToTest();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (!errorFile.empty()) {
        const int fd = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) ::dup2(fd, 2);
      }
      Exec(argv);
    }
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    output = out[0];
    reader = std::thread([this] { Read(); });
  }
  ~H323Phone() {
    if (input >= 0) ::close(input);
    input = -1;
    if (pid > 0) Stop(pid, std::chrono::seconds(10));
    if (reader.joinable()) reader.join();
    if (output >= 0) ::close(output);
  }
  H323Phone(const H323Phone&) = delete;
  H323Phone& operator=(const H323Phone&) = delete;

  bool Send(const std::string& command) {
    const std::string line = command + "\n";
    return input >= 0 && ::write(input, line.data(), line.size()) == ssize_t(line.size());
  }
  // The first event line from `from` on that starts with `prefix`, within the limit; empty when none.
  std::string WaitFor(const std::string& prefix, double seconds = 5, size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    do {
      {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = from; i < lines.size(); ++i)
          if (lines[i].rfind(prefix, 0) == 0) return lines[i];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return std::string();
  }
  size_t Mark() {
    std::lock_guard<std::mutex> guard(lock);
    return lines.size();
  }
  std::string Events() {
    std::lock_guard<std::mutex> guard(lock);
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  }
  // Closes standard input after `quit` and waits for the exit code (-1 when it had to be killed).
  int Quit(int seconds = 10) {
    Send("quit");
    ::close(input);
    input = -1;
    const int code = WaitExit(pid, std::chrono::seconds(seconds));
    pid = -1;
    return code;
  }
  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  void Signal(int signal) {
    if (pid > 0) ::kill(pid, signal);
  }

  const std::string alias, address;
  pid_t pid = -1;

private:
  void Read() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(output, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, size_t(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(pending.substr(0, end));
      }
    }
  }

  int input = -1, output = -1;
  std::thread reader;
  std::mutex lock;
  std::vector<std::string> lines;
};

// The number after " key=" in a phone's stats line (0 when missing), and the sender it names.
inline unsigned StatsValue(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  return at == std::string::npos ? 0 : unsigned(std::strtoul(line.c_str() + at + key.size() + 2, nullptr, 10));
}
inline std::string StatsSender(const std::string& line) {
  const size_t at = line.find(" from=");
  return at == std::string::npos ? std::string() : line.substr(at + 6);
}

// tshark's options for our captures: RAS on `rasPort`, Q.931 found in TCP by its heuristic, and room
// for deep frames: a TCP segment carrying a couple of hundred Facility messages back to back (the
// server's answers, coalesced on a loaded machine) is four protocol layers a message, beyond tshark's
// default depth of 500, where it stops dissecting and calls the frame malformed. Each TCP direction is
// read in sequence order (kTsharkStreamOrder).
inline std::string TsharkCaptureOptions(int rasPort) {
  return " -n -d udp.port==" + std::to_string(rasPort) + ",h225 -o tcp.try_heuristic_first:TRUE -o gui.max_tree_depth:5000" +
         H323Test::kTsharkStreamOrder;
}

// The frames tshark reads in a capture with RAS on `rasPort`, one a line: the frame number, the
// protocols, and the malformed and expert marks. `bad` gets the lines with a mark.
inline std::string DissectCapture(const std::string& pcap, int rasPort, std::vector<std::string>& bad) {
  const std::string frames =
      CommandOutput("tshark -r " + pcap + TsharkCaptureOptions(rasPort) + " -T fields -e frame.number -e frame.protocols"
                    " -e _ws.malformed -e _ws.expert.severity 2>&1");
  std::istringstream in(frames);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, protocols, malformed, severity;
    std::getline(fields, number, '\t');
    std::getline(fields, protocols, '\t');
    std::getline(fields, malformed, '\t');
    std::getline(fields, severity, '\t');
    // Expert severities: errors are 8388608 (0x00800000); notes and warnings are no fault of ours.
    const bool error = severity.find("8388608") != std::string::npos;
    if (!malformed.empty() || error || protocols.find("malformed") != std::string::npos) bad.push_back(line);
  }
  return frames;
}

// A field of every frame matching the display filter, one a line.
inline std::string CaptureFields(const std::string& pcap, int rasPort, const std::string& filter,
                                 const std::string& fields) {
  return CommandOutput("tshark -r " + pcap + TsharkCaptureOptions(rasPort) + " -Y '" + filter + "' -T fields " + fields +
                       " 2>/dev/null");
}

// One running server for a test program (its suite starts it with StartServer), and each test's
// capture of its phones' hosts, checked at the end and kept as <test>-ras<PORT>.pcapng when
// $TARVO_H323_CAPTURES names a folder.
class H323ServerTest : public ::testing::Test {
public:
  class Server : public servertest::RunningServer {
  public:
    void TestBody() override {}
  };

  // `prepare` runs on the server's home (TARVO_HOME set) before the server starts, e.g. to store files;
  // `options`: further numbers of the section "Options".
  static void StartServer(std::vector<std::pair<std::string, uint32_t>> traces,
                          std::vector<std::pair<std::string, std::string>> textOptions = {},
                          const std::function<void(Server&)>& prepare = {},
                          std::vector<std::pair<std::string, uint32_t>> options = {}) {
    server = new Server;
    server->traces = std::move(traces);
    server->textOptions = std::move(textOptions);
    server->options = std::move(options);
    server->SetUp();
    if (prepare) prepare(*server);
    server->StartServer();
    if (!server->WaitForTrace("() Started H.323 RAS channel handlers")) ADD_FAILURE() << server->Trace();
  }
  static void TearDownTestSuite() {
    if (server == nullptr) return;
    server->TearDown();
    const std::string errors = ReadFile(server->home / "stderr.txt");
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    delete server;
    server = nullptr;
  }

protected:
  void SetUp() override {
    if (TestSupport::RunCommand("command -v dumpcap && command -v tshark").code != 0)
      GTEST_SKIP() << "dumpcap and tshark are needed";
    ASSERT_NE(server, nullptr);
  }
  void TearDown() override {
    if (!capture) return;
    capture->Stop();
    std::vector<std::string> bad;
    const std::string frames = DissectCapture(capture->path, server->rasPort, bad);
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad) << "\n" << frames << BadFramesInFull(bad);
    H323Test::KeepCapture(capture->path, captureName);
  }
  // The first bad frames dissected in full, with the TCP streams they belong to listed frame by frame:
  // enough to tell a fault of ours from a dissection that went astray once the capture is gone.
  std::string BadFramesInFull(const std::vector<std::string>& bad) const {
    auto tshark = [&](const std::string& filter, const std::string& output) {
      return CommandOutput("tshark -r " + capture->path + TsharkCaptureOptions(server->rasPort) + " -Y '" + filter +
                           "' " + output);
    };
    std::string out;
    for (size_t i = 0; i < bad.size() && i < 2; ++i) {
      const std::string frame = "frame.number==" + bad[i].substr(0, bad[i].find('\t'));
      const std::string stream = tshark(frame, "-T fields -e tcp.stream 2>/dev/null");
      out += "\n" + frame + " in full:\n" + tshark(frame, "-V -x 2>&1");
      if (stream.find_first_of("0123456789") == 0)
        out += "its TCP stream:\n" + tshark("tcp.stream==" + stream.substr(0, stream.find('\n')),
                                             "-T fields -e frame.number -e frame.time_relative -e tcp.srcport"
                                             " -e tcp.dstport -e tcp.seq -e tcp.len -e _ws.col.Info 2>&1");
    }
    return out;
  }
  // Captures the traffic of the hosts from now on.
  void Capture(const std::vector<std::string>& hosts) {
    std::string filter;
    for (const std::string& host : hosts) filter += (filter.empty() ? "host " : " or host ") + host;
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    captureName = name + "-ras" + std::to_string(server->rasPort) + ".pcapng";
    capture = std::make_unique<H323Test::LoopbackCapture>(captureName, filter);
    ASSERT_TRUE(capture->started) << "dumpcap did not start";
  }
  // A field of the capture's frames matching the filter; the capture ends first.
  std::string Fields(const std::string& filter, const std::string& fields) {
    capture->Stop();
    return CaptureFields(capture->path, server->rasPort, filter, fields);
  }
  // A phone of the alias on the address, its standard error in the server's home.
  static std::unique_ptr<H323Phone> Phone(const std::string& alias, const std::string& ip,
                                          const std::vector<std::string>& extra = {}) {
    return std::make_unique<H323Phone>(alias, ip, server->rasPort, extra,
                                       (server->home / (alias + "-" + ip + ".err")).string());
  }
  // A phone registered. The phone's own start (a sanitizer build on a busy machine) takes seconds
  // before it sends its first RAS message.
  static std::unique_ptr<H323Phone> Registered(const std::string& alias, const std::string& ip,
                                               const std::vector<std::string>& extra = {}) {
    auto phone = Phone(alias, ip, extra);
    EXPECT_FALSE(phone->WaitFor("registered ", 15).empty()) << phone->Events() << Trace();
    return phone;
  }
  static std::string Trace() { return server->Trace(); }

  static inline Server* server = nullptr;
  std::unique_ptr<H323Test::LoopbackCapture> capture;
  std::string captureName;
};

}  // namespace h323e2e
