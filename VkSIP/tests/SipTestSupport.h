// Helpers of the SIP endpoint's tests: the process object, settings, trace capture, a free port, a
// raw UDP peer, and an endpoint whose routing operations only record what reached them.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "ThreadTestSupport.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPMessage.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "sipstack/Helper.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/String.h"
#include "velklib/ThreadPool.h"
#include "velklib/Trace.h"

namespace siptest {

inline ThreadTest::TestProcess*& Process() {
  static ThreadTest::TestProcess* process = nullptr;
  return process;
}

inline std::wstring SectionKey(const char* section) {
  return Tools::SConfig(section, Tools::SConfig::SourceRegistry).GetSectionKey();
}

inline void SetNumber(const char* name, uint32_t value, const char* section = "Options") {
  ThreadTest::PrepareSettingsFolder();
  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::Machine, SectionKey(section),
                                    Tools::Plat::MakeDwordValue(Tools::ToWideString(name), value)));
}

inline void SetText(const char* name, const std::string& value, const char* section = "Options") {
  ThreadTest::PrepareSettingsFolder();
  ASSERT_TRUE(Tools::Plat::SetValue(Tools::Plat::Hive::Machine, SectionKey(section),
                                    Tools::Plat::MakeStringValue(Tools::ToWideString(name), Tools::ToWideString(value))));
}

inline void ClearOptions() {
  ThreadTest::PrepareSettingsFolder();
  Tools::Plat::DeleteKey(Tools::Plat::Hive::Machine, SectionKey("Options"));
}

// The process object, tracing into a capture, and 127.0.0.1 as the host's preferred address.
class Environment : public ::testing::Environment {
public:
  void SetUp() override {
    ThreadTest::PrepareSettingsFolder();
    SetText("LocalIpAddress", "127.0.0.1", "General");
    Process() = new ThreadTest::TestProcess();
    Tools::TraceInit();
    Capture().Attach();
    for (unsigned m : {VkSIP::VkSIPTraceModule(), VkSIP::VkSIPRegTraceModule(), VkSIP::VkSIPSubTraceModule(),
                       VkSIP::SIPTraceModule()})
      Tools::TraceSetModuleLevel(Tools::TraceInfo3, m);
  }
  void TearDown() override {
    Capture().Detach();
    delete Process();
    Process() = nullptr;
  }
  static ThreadTest::TraceCapture& Capture() {
    static ThreadTest::TraceCapture* capture = new ThreadTest::TraceCapture();
    return *capture;
  }
};

inline ThreadTest::TraceCapture& Trace() { return Environment::Capture(); }

// A parameter of a header value: name="value" or name=value.
inline std::string ParamOf(const std::string& value, const std::string& name) {
  std::smatch m;
  if (std::regex_search(value, m, std::regex(name + "=\"?([^\",;>]*)\"?"))) return m[1];
  return std::string();
}

// The Authorization value answering a REGISTER's WWW-Authenticate `challenge` with an MD5 digest:
// with qop "auth" and nonce count `nc` when the challenge offers it.
inline std::string DigestAnswer(const std::string& challenge, const std::string& user, const std::string& password,
                                const std::string& uri, unsigned nc = 1, const std::string& method = "REGISTER") {
  const std::string realm = ParamOf(challenge, "realm"), nonce = ParamOf(challenge, "nonce");
  std::string head = "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri;
  if (ParamOf(challenge, "qop") != "auth")
    return head + "\", response=\"" + sipstack::Helper::makeResponseMD5(user, password, realm, method, uri, nonce) +
           "\", algorithm=MD5";
  char count[9];
  std::snprintf(count, sizeof count, "%08x", nc);
  const std::string cnonce = "c" + std::to_string(nc);
  return head + "\", response=\"" +
         sipstack::Helper::makeResponseMD5(user, password, realm, method, uri, nonce, "auth", cnonce, count) +
         "\", algorithm=MD5, qop=auth, nc=" + count + ", cnonce=\"" + cnonce + "\"";
}

// The process with a clock, timers and a pool that move only when a test says so.
class ManualEnvironment : public Environment {
public:
  void SetUp() override {
    Environment::SetUp();
    ThreadTest::ManualTicks::Install();
    Process()->GetTimerList().SetManualProcessing(true);
    Tools::SThreadPool::SetManualDispatch(true);
  }
  void TearDown() override {
    Tools::SThreadPool::SetManualDispatch(false);
    Environment::TearDown();
  }
};

using ThreadTest::FreePort;

// A UDP socket on 127.0.0.1 (or another address of 127.0.0.0/8) that sends requests to the
// endpoint and reads what comes back.
class UdpPeer {
public:
  explicit UdpPeer(const std::string& address = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd); }
  void Send(int to, const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(to));
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram, or "" after `ms`.
  std::string Receive(int ms = 3000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::string();
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  // A request from this peer, with an optional extra header block and body.
  std::string Request(const std::string& method, int to, const std::string& extra = "", const std::string& body = "",
                      const std::string& cseqMethod = "") {
    const std::string n = std::to_string(++counter);
    return method + " sip:x@127.0.0.1:" + std::to_string(to) + " SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bK-test" + n + "\r\n" +
           "From: <sip:peer@127.0.0.1>;tag=f" + n + "\r\nTo: <sip:x@127.0.0.1>\r\nCall-ID: call-" + n +
           "@peer\r\nCSeq: 1 " + (cseqMethod.empty() ? method : cseqMethod) + "\r\nMax-Forwards: 70\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  int fd = -1;
  int port = 0;
  int counter = 0;
};

// An endpoint whose routing operations record what reached them and answer with `answer`.
class RecordingEndpoint : public VkSIP::VkSIPEndpoint {
public:
  ~RecordingEndpoint() override { WaitForReceiverEnd(); }
  bool FwrdReqToCall(VkSIP::VkSIPMessage* m, int method) override { return Record("call-request", m, method); }
  bool FwrdResponseToCall(VkSIP::VkSIPMessage* m) override { return Record("call-response", m); }
  bool ForwardReqToSrvSubscr(VkSIP::VkSIPMessage* m, int method) override { return Record("srv-subscr-request", m, method); }
  bool ForwardRespToSrvSubscr(VkSIP::VkSIPMessage* m) override { return Record("srv-subscr-response", m); }
  bool ForwardReqToActSubscr(VkSIP::VkSIPMessage* m, int method) override { return Record("act-subscr-request", m, method); }
  bool ForwardRespToActSubscr(VkSIP::VkSIPMessage* m) override { return Record("act-subscr-response", m); }
  bool ForwardRespToActReg(VkSIP::VkSIPMessage* m) override { return Record("act-reg-response", m); }
  bool HandleMessageRequest(VkSIP::VkSIPMessage* m) override { return Record("message-request", m); }
  bool HasRegistrar() const override { return registrar; }
  bool FwrdReqToBinding(VkSIP::VkSIPMessage* m, int method) override { return Record("binding", m, method); }
  bool HasCall(const sipstack::Data& callId) override {
    std::lock_guard<std::mutex> guard(lock);
    return std::find(calls.begin(), calls.end(), callId) != calls.end();
  }
  bool DisconnectLostCall(const sipstack::Data& callId) override { return Record("disconnect " + callId, nullptr); }
  bool QueueCallSipMsgEvent(const sipstack::Data& callId, VkSIP::VkSIPMessage* m, int event, const char* name) override {
    return Record("event " + std::to_string(event) + " " + name, m);
  }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    out.swap(routed);
    return out;
  }
  // Waits until something was routed; what was.
  std::vector<std::string> WaitRouted(int ms = 3000) {
    for (int waited = 0; waited < ms; waited += 10) {
      {
        std::lock_guard<std::mutex> guard(lock);
        if (!routed.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Take();
  }

  std::atomic<bool> answer{true};
  std::atomic<int> blockMs{0};
  // A request reaching a routing operation is answered with this code (0: not answered).
  std::atomic<int> respondWith{0};
  bool registrar = false;
  std::mutex lock;
  std::vector<sipstack::Data> calls;
  std::vector<std::string> routed;

private:
  bool Record(const std::string& what, VkSIP::VkSIPMessage* m, int method = -1) {
    if (int ms = blockMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard<std::mutex> guard(lock);
    routed.push_back(method >= 0 ? what + " " + std::to_string(method) : what);
    if (int code = respondWith.load(); code && m && m->GetSipMessage()->isRequest())
      SendSipResponse(*m->GetSipMessage(), code, "");
    return answer.load();
  }
};

// Initialises `endpoint` as a server on 127.0.0.1 at a free port and enables it.
inline int StartServer(VkSIP::VkSIPEndpoint& endpoint, bool enable = true) {
  const int port = FreePort();
  VkTCL::SBaseEndpoint::SInitialiseParam param;
  param.serviceType = 1;
  param.listenerPort = port;
  EXPECT_TRUE(endpoint.Initialise(&param));
  if (enable) endpoint.Enable();
  return port;
}

// The value of the first header line `name` of a message text ("" when absent).
inline std::string HeaderOf(const std::string& text, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::string();
  const size_t start = at + key.size();
  return text.substr(start, text.find("\r\n", start) - start);
}

// What a shell command writes on its standard output.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

inline std::string StatusLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

}  // namespace siptest
