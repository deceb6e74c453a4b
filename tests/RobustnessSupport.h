// Raw SIP over loopback for the robustness tests: a UDP socket that plays one phone's port, a flood of
// INVITEs with retransmissions as a phone's transaction layer would send them, and what the server's
// process shows from outside (its memory, its call list in the trace, sanitizer reports).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "E2ESupport.h"

namespace e2e {

using ThreadTest::Loopback;

// A UDP socket on 127.0.0.1, or another loopback `address` (`port` 0: a free one).
class SipSocket {
public:
  explicit SipSocket(int port = 0, const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    // A flood's answers arrive faster than a test reads them.
    const int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~SipSocket() { ::close(fd_); }
  SipSocket(const SipSocket&) = delete;
  SipSocket& operator=(const SipSocket&) = delete;

  int Port() const { return port_; }
  void Send(const std::string& message, int toPort) const {
    const sockaddr_in to = Loopback(toPort);
    ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The next datagram, or nothing within `milliseconds`.
  std::optional<std::string> Receive(int milliseconds) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

private:
  int fd_ = -1;
  int port_ = 0;
};

// Sends `message` on a TCP connection of its own and gives the server `milliseconds` to answer; what
// came back.
inline std::string SendOverTcp(const std::string& message, int toPort, int milliseconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in to = Loopback(toPort);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count())) <= 0)
        break;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// The value of the first header `name` in a SIP message ("" when absent).
inline std::string Header(const std::string& message, const std::string& name) {
  const std::regex line("(^|\r\n)" + name + "[ \t]*:[ \t]*([^\r\n]*)", std::regex::icase);
  std::smatch m;
  return std::regex_search(message, m, line) ? m[2].str() : std::string();
}

// The status code of a response, 0 for a request.
inline int StatusOf(const std::string& message) {
  if (message.rfind("SIP/2.0 ", 0) != 0) return 0;
  return std::atoi(message.c_str() + 8);
}

// A number of a process's /proc status, by its field name with the colon (0 when the process is gone).
inline long ProcStatus(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return 0;
}

// The resident memory of a process in KiB, and its threads.
inline long RssKiB(pid_t pid) { return ProcStatus(pid, "VmRSS:"); }
inline long ThreadsOf(pid_t pid) { return ProcStatus(pid, "Threads:"); }

// What a process holds of the machine: its threads and its resident memory, and of that what is its
// own (anonymous: heaps, stacks) rather than pages of the files it maps (the program, its libraries,
// the store), which stay resident once touched and which the page cache shares and reclaims.
struct SFootprint {
  long threads = 0;
  long residentKiB = 0;
  long anonymousKiB = 0;
  std::string Describe() const {
    return std::to_string(threads) + " threads, " + std::to_string(residentKiB) + " KiB resident (" +
           std::to_string(anonymousKiB) + " KiB anonymous)";
  }
};
inline SFootprint FootprintOf(pid_t pid) { return {ThreadsOf(pid), RssKiB(pid), ProcStatus(pid, "RssAnon:")}; }

// Whether the resident size of a process of this build can fall back after a peak: the sanitizer's
// allocator keeps what it once mapped, the C library's gives freed pages back (the server's
// housekeeping trims every 10 s once the work has fallen).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentFallsBack = false;
#else
constexpr bool kResidentFallsBack = true;
#endif

// Waits up to `seconds` for `pid` to hold no more than 10 % over `baseline`: as many threads and,
// where it can fall back, as much resident memory. After a flood the thread pool retires the workers
// it made once they have been idle for its period (about a minute after the flood), and the next trim
// gives back what they held. True when it does; `now` holds the last reading.
inline bool BackToBaseline(pid_t pid, const SFootprint& baseline, int seconds, SFootprint& now) {
  const auto within = [](long value, long base) { return value * 10 <= base * 11; };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    now = FootprintOf(pid);
    if (within(now.threads, baseline.threads) && (!kResidentFallsBack || within(now.residentKiB, baseline.residentKiB)))
      return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// The bytes a process has allocated and not yet freed, read from outside by the debugger (-1 when it
// could not be read): the sanitizer runtime's count where the process has one, else the C library's.
// Unlike the resident size it does not hold what the allocator keeps for reuse.
inline long LiveHeapBytes(pid_t pid) {
  // The sanitizer's count needs no debug information; the C library's needs the type of its result.
  for (const std::string query : {"--readnever -ex 'print (unsigned long) __sanitizer_get_current_allocated_bytes()'",
                                  "-ex 'print (unsigned long) mallinfo2().uordblks'"}) {
    const std::string out = CommandOutput("gdb -nx -batch -p " + std::to_string(pid) + " " + query + " 2>/dev/null");
    static const std::regex value(R"((^|\n)\$1 = ([0-9]+))");
    std::smatch m;
    if (std::regex_search(out, m, value)) return std::atol(m[2].str().c_str());
  }
  return -1;
}

inline bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

inline size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// What AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer wrote, "" when nothing.
inline std::string SanitizerReport(const std::string& errors) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
    const size_t at = errors.find(mark);
    if (at != std::string::npos) return errors.substr(at > 200 ? at - 200 : 0, 4000);
  }
  return {};
}

// A phone's burst of new calls: `count` INVITEs, each with a Call-ID of its own, sent `perSecond` a
// second from the phone's own SIP port. Unanswered INVITEs are sent again after 500 ms, 1 s, 2 s,
// ... as a phone's transaction would; every final answer is acknowledged, so the server's
// transactions end on their own. Provisional answers are counted apart.
// Digest as a phone computes it (RFC 2617, MD5).
inline std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char* const hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return out;
}

// The value of a quoted parameter of a challenge, "" when it has none.
inline std::string ParamOf(const std::string& challenge, const std::string& name) {
  const size_t at = challenge.find(name + "=\"");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2;
  return challenge.substr(from, challenge.find('"', from) - from);
}

// The credentials answering `challenge` for `method` on `uri`, with qop "auth" and count `nc`.
inline std::string Credentials(const std::string& challenge, const std::string& user, const std::string& password,
                               const std::string& method, const std::string& uri, unsigned nc = 1) {
  const std::string realm = ParamOf(challenge, "realm"), nonce = ParamOf(challenge, "nonce");
  char count[9];
  std::snprintf(count, sizeof count, "%08x", nc);
  const std::string cnonce = "c" + std::to_string(nc);
  const std::string response = Md5Hex(Md5Hex(user + ":" + realm + ":" + password) + ":" + nonce + ":" + count + ":" +
                                      cnonce + ":auth:" + Md5Hex(method + ":" + uri));
  return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", response=\"" + response + "\", algorithm=MD5, qop=auth, nc=" + count + ", cnonce=\"" + cnonce + "\"";
}

class InviteFlood {
public:
  struct SResult {
    std::map<int, int> finals;  // status -> INVITEs that ended with it
    std::vector<int> retryAfter;  // the Retry-After seconds of the 503s
    std::vector<std::string> retryComments;
    int unanswered = 0;
    std::vector<std::string> unansweredCallIds;  // the first few
    std::string Describe() const {
      std::string text;
      for (const auto& [code, n] : finals) text += std::to_string(n) + " x " + std::to_string(code) + "; ";
      text += std::to_string(unanswered) + " unanswered";
      for (const std::string& id : unansweredCallIds) text += " " + id;
      return text;
    }
  };

  // `password`: the INVITEs carry the user's credentials, as a registered phone's do: one challenge
  // before the flood, and the nonce's next count on each INVITE.
  InviteFlood(const SipSocket& socket, int serverPort, std::string user, std::string callee, std::string tag,
              std::string password = "")
      : socket_(socket), serverPort_(serverPort), user_(std::move(user)), callee_(std::move(callee)), tag_(std::move(tag)),
        password_(std::move(password)) {}

  SResult Run(int count, int perSecond, std::chrono::seconds drainLimit) {
    if (!password_.empty() && challenge_.empty()) Challenge();
    using Clock = std::chrono::steady_clock;
    struct SInvite {
      Clock::time_point next;
      int sends = 0;
      bool done = false;
      bool proceeding = false;
    };
    std::vector<SInvite> invites(static_cast<size_t>(count));
    SResult result;
    const auto start = Clock::now();
    int sent = 0, open = count;
    const auto drainEnd = [&] { return start + std::chrono::milliseconds(1000LL * count / perSecond) + drainLimit; };
    while (open > 0 && Clock::now() < drainEnd()) {
      const auto now = Clock::now();
      // New INVITEs on schedule, then the retransmissions that are due.
      while (sent < count && now >= start + std::chrono::microseconds(1000000LL * sent / perSecond)) Send(invites, sent++);
      for (int i = 0; i < sent; ++i) {
        SInvite& invite = invites[static_cast<size_t>(i)];
        if (!invite.done && invite.sends < 7 && now >= invite.next) Send(invites, i);
      }
      while (std::optional<std::string> message = socket_.Receive(sent < count ? 0 : 20)) {
        const int code = StatusOf(*message);
        const int index = IndexOf(Header(*message, "Call-ID"));
        if (code == 0 || index < 0 || index >= count) continue;
        SInvite& invite = invites[static_cast<size_t>(index)];
        if (code < 200) {
          invite.next = Clock::now() + std::chrono::seconds(4);  // a proceeding transaction is not repeated
          invite.proceeding = true;
          continue;
        }
        Acknowledge(*message, index);
        if (invite.done) continue;
        invite.done = true;
        --open;
        ++result.finals[code];
        if (code == 503) {
          const std::string retry = Header(*message, "Retry-After");
          result.retryAfter.push_back(std::atoi(retry.c_str()));
          const size_t paren = retry.find('(');
          result.retryComments.push_back(paren == std::string::npos ? std::string() : retry.substr(paren));
        }
      }
      if (sent < count) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    result.unanswered = open;
    for (int i = 0; i < count && result.unansweredCallIds.size() < 5; ++i)
      if (!invites[static_cast<size_t>(i)].done)
        result.unansweredCallIds.push_back(CallId(i) + (invites[static_cast<size_t>(i)].proceeding ? " (proceeding)" : ""));
    return result;
  }

private:
  template <class T>
  void Send(std::vector<T>& invites, int index) {
    T& invite = invites[static_cast<size_t>(index)];
    socket_.Send(Invite(index), serverPort_);
    invite.next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500 << invite.sends);
    ++invite.sends;
  }
  std::string CallId(int index) const { return "flood-" + tag_ + "-" + std::to_string(index) + "@127.0.0.1"; }
  int IndexOf(const std::string& callId) const {
    const std::string prefix = "flood-" + tag_ + "-";
    if (callId.rfind(prefix, 0) != 0) return -1;
    return std::atoi(callId.c_str() + prefix.size());
  }
  // One INVITE to learn the nonce, acknowledged; a flood that gets no 407 sends no credentials.
  void Challenge() {
    const std::string probe = Invite(-1);
    socket_.Send(probe, serverPort_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
      if (std::optional<std::string> m = socket_.Receive(100))
        if (StatusOf(*m) >= 200 && Header(*m, "Call-ID") == CallId(-1)) {
          Acknowledge(*m, -1);
          if (StatusOf(*m) == 407) challenge_ = Header(*m, "Proxy-Authenticate");
          return;
        }
  }
  std::string Invite(int index) const {
    const std::string port = std::to_string(socket_.Port());
    const std::string credentials =
        challenge_.empty() || index < 0
            ? ""
            : "Proxy-Authorization: " +
                  Credentials(challenge_, user_, password_, "INVITE", "sip:" + callee_ + "@tarvo.local",
                              static_cast<unsigned>(index + 1)) +
                  "\r\n";
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    return "INVITE sip:" + callee_ + "@tarvo.local SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK" +
           tag_ + "i" + std::to_string(index) + "\r\nFrom: <sip:" + user_ + "@tarvo.local>;tag=" + tag_ + "f" +
           std::to_string(index) + "\r\nTo: <sip:" + callee_ + "@tarvo.local>\r\nCall-ID: " + CallId(index) +
           "\r\nCSeq: 1 INVITE\r\nContact: <sip:" + user_ + "@127.0.0.1:" + port +
           ">\r\n" + credentials + "Max-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  }
  // The ACK of a final answer; for a 2xx (not expected here) the server's own transaction ends
  // without it on its time-out.
  void Acknowledge(const std::string& response, int index) const {
    socket_.Send("ACK sip:" + callee_ + "@tarvo.local SIP/2.0\r\nVia: " + Header(response, "Via") +
                     "\r\nFrom: " + Header(response, "From") + "\r\nTo: " + Header(response, "To") + "\r\nCall-ID: " +
                     CallId(index) + "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
                 serverPort_);
  }

  const SipSocket& socket_;
  int serverPort_;
  std::string user_, callee_, tag_, password_;
  std::string challenge_;  // the Proxy-Authenticate the credentials answer
};

}  // namespace e2e
