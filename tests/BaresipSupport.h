// baresip as a phone of the tests: one process per demo user, each with a config folder of its own
// and SIP on an address of its own. A phone that takes part in calls is driven over its TCP control
// socket (netstring JSON commands; its call events come back on the same socket), plays a tone as its
// microphone and records the audio it decodes from the RTP it receives.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "E2ESupport.h"

namespace e2e {

inline std::string Which(const std::string& program) {
  std::string path = CommandOutput("command -v " + program);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

// The value of a top-level member of a flat JSON object as text: a string unescaped, any other value
// as written; nothing when the member is missing.
inline std::optional<std::string> JsonMember(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  size_t at = std::string::npos;
  for (size_t from = 0; (at = json.find(key, from)) != std::string::npos; from = at + 1)
    if (at > 0 && (json[at - 1] == '{' || json[at - 1] == ',')) break;
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + key.size();
  std::string value;
  if (i < json.size() && json[i] == '"') {
    for (++i; i < json.size() && json[i] != '"'; ++i) {
      if (json[i] != '\\' || i + 1 == json.size()) {
        value += json[i];
        continue;
      }
      const char c = json[++i];
      value += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return value;
  }
  while (i < json.size() && json[i] != ',' && json[i] != '}') value += json[i++];
  return value;
}

// A baresip as one demo user, on an address of its own, with a folder of its own.
class Baresip {
public:
  struct SEvent {
    std::string type;   // "CALL_INCOMING", "CALL_ESTABLISHED", "CALL_CLOSED", ...
    std::string param;  // the peer for call events, the reason for CALL_CLOSED
    std::string json;   // the whole event
  };
  struct SResponse {
    bool ok = false;  // false also when no response came
    std::string data;
  };

  // `transport` "tcp" registers (and so is called) over TCP.
  Baresip(const fs::path& folder, const std::string& address, int serverPort, const std::string& user,
          const std::string& password, const std::string& watches = "", const std::string& transport = "")
      : folder(folder), address_(address), server_("127.0.0.1:" + std::to_string(serverPort)) {
    fs::create_directories(folder);
    const std::string& server = server_;
    std::ofstream(folder / "accounts") << "<sip:" << user << "@" << server
                                       << (transport.empty() ? "" : ";transport=" + transport) << ">;auth_pass="
                                       << password << "\n";
    std::ofstream contacts(folder / "contacts");
    if (!watches.empty()) contacts << "<sip:" << watches << "@" << server << ">;presence=p2p\n";
  }
  ~Baresip() { Stop(); }

  // Before Start: the phone takes part in calls. A tone is its microphone (no sound card), the audio
  // it decodes is recorded in its folder, and the test drives it over its control socket.
  void EnableCalls() {
    controlPort_ = FreePort();
    const fs::path tone = folder / "tone.wav";
    // Longer than any test, or the source ends and the phone falls silent mid-call.
    RunTool("sox -n -r 8000 -c 1 -b 16 -e signed-integer " + tone.string() + " synth 120 sine 440 gain -6 2>/dev/null");
    calls_ = "audio_source aufile," + tone.string() + "\naudio_player aufile,/dev/null\naudio_alert aufile,/dev/null\n"
             "module aufile.so\nmodule sndfile.so\nsnd_path " + folder.string() + "\n"
             "module_app menu.so\nmodule_app ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:" + std::to_string(controlPort_) + "\n";
  }

  // Runs for `seconds`, then unregisters and ends.
  void Start(int seconds) {
    std::ofstream(folder / "config") << "poll_method epoll\nnet_interface " << address_ << "\nsip_listen " << address_
                                     << ":0\nmodule_path /usr/lib/baresip/modules\nmodule g711.so\n"
                                        "module_app account.so\nmodule_app contact.so\nmodule_app presence.so\n"
                                     << calls_;
    pid = Spawn({Which("baresip"), "-f", folder.string(), "-s", "-t", std::to_string(seconds)},
                (folder / "err.txt").string(), (folder / "out.txt").string());
    if (controlPort_ != 0) Connect();
  }
  void Stop() {
    CloseControl();
    if (pid > 0) {
      kill(pid, SIGTERM);
      WaitExit(pid, std::chrono::seconds(5));
      pid = -1;
    }
  }
  bool Finish(int seconds) {
    const bool ended = pid > 0 && WaitExit(pid, std::chrono::seconds(seconds)) >= 0;
    if (ended) pid = -1;
    return ended;
  }
  // What it printed (its SIP trace among it), with the colour codes taken out.
  std::string Output() const {
    static const std::regex colour("\x1b\\[[0-9;]*m");
    return std::regex_replace(ReadFile(folder / "out.txt"), colour, "");
  }
  bool WaitFor(const std::string& text, int seconds = 8) const {
    for (int i = 0; i < seconds * 20; ++i) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A command of its menu ("dial", "accept", "hold", "resume", "transfer", "hangup", ...) and its answer.
  SResponse Command(const std::string& command, const std::string& params = "") {
    const std::string token = "t" + std::to_string(++tokens_);
    std::string body = "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"" + token + "\"}";
    body = std::to_string(body.size()) + ":" + body + ",";
    if (control_ < 0 || ::send(control_, body.data(), body.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(body.size()))
      return {};
    std::unique_lock lock(mutex_);
    SResponse answer;
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      auto it = responses_.find(token);
      if (it == responses_.end()) return false;
      answer = it->second;
      return true;
    });
    return answer;
  }
  // How many call events have come so far: a mark to wait for what comes after it.
  size_t EventMark() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // The first event of `type` at or after `mark`, waiting for it up to `seconds`.
  std::optional<SEvent> WaitForEvent(const std::string& type, size_t mark = 0, int seconds = 10) const {
    std::unique_lock lock(mutex_);
    std::optional<SEvent> found;
    changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (size_t i = mark; i < events_.size(); ++i)
        if (events_[i].type == type) {
          found = events_[i];
          return true;
        }
      return false;
    });
    return found;
  }
  // The events' types in order, for a failed expectation.
  std::string EventTypes() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const SEvent& e : events_) text += e.type + (e.param.empty() ? "" : "(" + e.param + ")") + " ";
    return text;
  }

  const std::string& Address() const { return address_; }
  // The SIP messages it sent (or received) that begin with `start`, in order.
  std::vector<std::string> Sent(const std::string& start) const { return Traced(start, true); }
  std::vector<std::string> Received(const std::string& start) const { return Traced(start, false); }
  // How many messages that begin with `start` it received over `transport` ("UDP" or "TCP").
  size_t ReceivedOver(const std::string& start, const std::string& transport) const {
    const std::string log = Output(), mark = "\n" + transport + " ";
    size_t n = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      const size_t line = log.find('\n', at + 1);
      if (line != std::string::npos && !FromMe(log, at, line) && log.compare(line + 1, start.size(), start) == 0)
        ++n;
    }
    return n;
  }
  // The RTP port of its last SDP, where its audio arrives (and whence it sends).
  int RtpPort() const {
    int port = 0;
    for (const std::string& message : Sent(""))
      if (const size_t at = message.find("\nm=audio "); at != std::string::npos) port = std::atoi(message.c_str() + at + 9);
    return port;
  }

  // The recordings of the audio it decoded, one a call stream, oldest first.
  std::vector<fs::path> Recordings() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("dump-", 0) == 0 && name.size() > 8 && name.substr(name.size() - 8) == "-dec.wav")
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  // The RMS level of a recording in dB (sox's stats; far below -60 for silence).
  static double RmsLevel(const fs::path& recording) {
    const std::string stats = CommandOutput("sox " + recording.string() + " -n stats 2>&1");
    const size_t at = stats.find("RMS lev dB");
    if (at == std::string::npos) return -1000;
    try {
      return std::stod(stats.substr(stats.find_first_not_of(' ', at + 10)));
    } catch (const std::exception&) {
      return -1000;  // "-inf": digital silence
    }
  }

  fs::path folder;
  pid_t pid = -1;

private:
  // Its SIP trace prints each message behind a line "UDP <from> -> <to>" ("TCP ..." over TCP). It sends
  // UDP from its own address, but its TCP connections to the server leave from the loopback address:
  // a message is its own when it comes from its address or goes to the server. A phone on the server's
  // own address tells its messages by where they go alone.
  bool FromMe(const std::string& log, size_t at, size_t lineEnd) const {
    const std::string mine = address_ + ":", toServer = " -> " + server_;
    return (server_.rfind(mine, 0) != 0 && log.compare(at + 5, mine.size(), mine) == 0) ||
           (lineEnd >= toServer.size() && log.compare(lineEnd - toServer.size(), toServer.size(), toServer) == 0);
  }
  std::vector<std::string> Traced(const std::string& start, bool sent) const {
    const std::string log = Output();
    const auto next = [&](size_t from) { return std::min(log.find("\nUDP ", from), log.find("\nTCP ", from)); };
    std::vector<std::string> found;
    for (size_t at = next(0); at != std::string::npos; at = next(at + 1)) {
      const size_t line = log.find('\n', at + 1);
      if (line == std::string::npos) break;
      const bool fromMe = FromMe(log, at, line);
      const size_t end = next(line);
      std::string message = log.substr(line + 1, end == std::string::npos ? std::string::npos : end - line - 1);
      if (fromMe == sent && message.rfind(start, 0) == 0) found.push_back(std::move(message));
    }
    return found;
  }
  void Connect() {
    for (int i = 0; i < 200 && control_ < 0; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(controlPort_));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        control_ = fd;
        break;
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (control_ >= 0) reader_ = std::thread([this] { Read(); });
  }
  void CloseControl() {
    if (control_ < 0) return;
    stop_ = true;
    reader_.join();
    ::close(control_);
    control_ = -1;
  }
  // Splits the stream into netstrings: events are kept in order, responses by their token.
  void Read() {
    std::string buffer;
    char chunk[4096];
    while (!stop_) {
      pollfd p{control_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(control_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      for (;;) {
        const size_t colon = buffer.find(':');
        if (colon == std::string::npos) break;
        const size_t length = std::strtoul(buffer.c_str(), nullptr, 10);
        if (buffer.size() < colon + 1 + length + 1) break;
        const std::string json = buffer.substr(colon + 1, length);
        buffer.erase(0, colon + 1 + length + 1);
        std::lock_guard lock(mutex_);
        if (JsonMember(json, "event") == "true")
          events_.push_back({JsonMember(json, "type").value_or(""), JsonMember(json, "param").value_or(""), json});
        else if (auto token = JsonMember(json, "token"))
          responses_[*token] = {JsonMember(json, "ok") == "true", JsonMember(json, "data").value_or("")};
        changed_.notify_all();
      }
    }
  }

  std::string address_;
  std::string server_;  // the server's SIP address and port
  std::string calls_;  // the configuration of a phone that takes part in calls
  int controlPort_ = 0;
  int control_ = -1;
  int tokens_ = 0;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<SEvent> events_;
  std::map<std::string, SResponse> responses_;
};

// A capture of the UDP datagrams that arrive at some loopback addresses (tshark): what each phone
// receives, told apart by the ports it is sent to and from.
class LoopbackCapture {
public:
  LoopbackCapture(const fs::path& folder, const std::vector<std::string>& addresses)
      : file_(folder / "capture.txt"), errors_(folder / "capture-err.txt") {
    fs::create_directories(folder);
    std::string filter = "udp and (";
    for (size_t i = 0; i < addresses.size(); ++i) filter += (i ? " or dst host " : "dst host ") + addresses[i];
    filter += ")";
    pid_ = Spawn({Which("tshark"), "-i", "lo", "-l", "-n", "-f", filter, "-T", "fields", "-e", "frame.time_epoch", "-e",
                  "ip.dst", "-e", "udp.dstport", "-e", "udp.srcport"},
                 errors_.string(), file_.string());
  }
  // Waits until packets are being captured.
  bool WaitUntilCapturing() const {
    for (int i = 0; i < 200; ++i) {
      if (ReadFile(errors_).find("Capturing on") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~LoopbackCapture() {
    kill(pid_, SIGTERM);
    WaitExit(pid_, std::chrono::seconds(5));
  }
  // Now on the capture's clock (seconds since the epoch).
  static double Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // Datagrams to `address`:`toPort` from port `fromPort` captured between `since` and `until`.
  int Count(const std::string& address, int toPort, int fromPort, double since, double until = 1e12) const {
    std::istringstream in(ReadFile(file_));
    double time;
    std::string destination;
    int to, from, n = 0;
    while (in >> time >> destination >> to >> from)
      if (destination == address && to == toPort && from == fromPort && time >= since && time < until) ++n;
    return n;
  }
  // Waits until `count` such datagrams have come since `since`.
  bool WaitFor(const std::string& address, int toPort, int fromPort, double since, int count, int seconds = 10) const {
    for (int i = 0; i < seconds * 10; ++i) {
      if (Count(address, toPort, fromPort, since) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

private:
  fs::path file_;
  fs::path errors_;
  pid_t pid_ = -1;
};

// A capture of the SIP datagrams to and from the server's port on the loopback (tshark writes them to
// a file; once stopped, tshark reads the requests back as SIP).
class SipCapture {
public:
  // One request as the capture shows it.
  struct SRequest {
    std::string source, destination;  // address:port
    std::string callId, method;
    std::string fromDisplay, fromUri, fromTag, toDisplay, toUri, toTag;
    std::string Describe() const {
      return method + " " + source + " -> " + destination + " From: \"" + fromDisplay + "\" <" + fromUri + ">;tag=" + fromTag +
             " To: \"" + toDisplay + "\" <" + toUri + ">;tag=" + toTag;
    }
  };

  SipCapture(const fs::path& folder, int serverPort)
      : file_(folder / "sip.pcap"), errors_(folder / "sip-capture-err.txt"), port_(serverPort) {
    fs::create_directories(folder);
    pid_ = Spawn({Which("tshark"), "-i", "lo", "-n", "-f", "udp port " + std::to_string(port_), "-w", file_.string()},
                 errors_.string());
  }
  ~SipCapture() { Stop(); }
  bool WaitUntilCapturing() const {
    for (int i = 0; i < 200; ++i) {
      if (ReadFile(errors_).find("Capturing on") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Ends the capture once what is on its way has been taken: the file is complete.
  void Stop() {
    if (pid_ <= 0) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(pid_, SIGINT);
    WaitExit(pid_, std::chrono::seconds(10));
    pid_ = -1;
  }
  // The requests of the stopped capture, in order.
  std::vector<SRequest> Requests() const {
    const std::string out = CommandOutput(
        Which("tshark") + " -r " + file_.string() + " -n -d udp.port==" + std::to_string(port_) +
        ",sip -Y sip.Request-Line -T fields -E separator=/t -E occurrence=f -e ip.src -e udp.srcport -e ip.dst -e "
        "udp.dstport -e sip.Call-ID -e sip.Method -e sip.from.display.info -e sip.from.addr -e sip.from.tag -e "
        "sip.to.display.info -e sip.to.addr -e sip.to.tag 2>/dev/null");
    std::vector<SRequest> requests;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
      f.resize(12);
      requests.push_back({f[0] + ":" + f[1], f[2] + ":" + f[3], f[4], f[5], Unquoted(f[6]), f[7], f[8], Unquoted(f[9]), f[10],
                          f[11]});
    }
    return requests;
  }

private:
  static std::string Unquoted(const std::string& text) {
    return text.size() >= 2 && text.front() == '"' && text.back() == '"' ? text.substr(1, text.size() - 2) : text;
  }
  fs::path file_;
  fs::path errors_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace e2e
