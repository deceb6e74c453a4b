// The registrar's, subscriptions' and links' tests: an endpoint of the server in-process on a free
// port of 127.0.0.1 with a gatekeeper, devices and configuration of the tests' making; the thread
// pool, the timers and the clock run only when a test moves them; phones are UDP sockets on
// addresses of 127.0.0.0/8 that speak SIP as text.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "SipFakes.h"
#include "SipTestSupport.h"
#include "ThreadTestSupport.h"
#include "VkSIP/VkSIPBinding.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPRegistrar.h"
#include "VkTCL/Config.h"
#include "VkTCL/InfoMessage.h"
#include "VkTCL/StatusIndReqEntry.h"
#include "sipstack/Helper.h"
#include "velklib/ThreadPool.h"

namespace regtest {

using namespace siptest;

// The control-side device of a link: records what the link tells it.
class ControlDevice : public VkTCL::STclDevice {
public:
  // The test owns it: the links' references never delete it.
  ControlDevice() { VK_INCREF(this); }
  const Tools::SIpAddress& GetIPAddress() const override { return ip; }
  int GetDeviceType() const override { return VkTCL::DeviceTypes::SIPLink; }
  const std::wstring& GetVersion() const override { return text; }
  int SetVersion(const std::wstring&) override { return 0; }
  void* GetEndpointData() const override { return nullptr; }
  void SetEndpointData(void*) override {}
  const VkTCL::SMediaChannelInfoList& GetSupportedMIList() const override { return media; }
  int SetSupportedMIList(const VkTCL::SMediaChannelInfoList&) override { return 0; }
  bool IsCTI() const override { return false; }
  void SetCTI(bool) override {}
  void SetFaxDevice(bool) override {}
  bool IsFaxDevice() const override { return false; }
  const std::wstring& GetUserAgent() const override { return text; }
  int SetUserAgent(const std::wstring&) override { return 0; }
  bool IsMEMDevice() const override { return false; }
  bool IsMEMCompatible() const override { return false; }
  bool IsMEMCompatibleSIP() const override { return false; }
  int RegStatusIndReqForIDs(std::set<int>*, std::vector<VkTCL::SUserStatusPair>*) override { return 2; }
  int DeRegStatIndReq(std::set<int>*) override { return 2; }

  int OnRegisterLink(int) override { return Record("registered"); }
  int OnUnregisterLink(int reason) override { return Record("unregistered " + std::to_string(reason)); }
  int OnRegistrationError(int result, int status, const std::string& reason) override {
    return Record("error " + std::to_string(result) + " " + std::to_string(status) + " " + reason);
  }
  int InfoMessage(VkTCL::SBaseInfoMessage* m) override {
    auto* data = dynamic_cast<VkTCL::SDataChangedInfoMessage*>(m);
    return Record("info " + std::to_string(data ? data->GetChangeId() : 0));
  }
  int OnSubscription(int result) override { return Record("subscription " + std::to_string(result)); }
  int OnNotifyPresence(const VkTCL::SResourceUserList& users) override {
    std::string text = "presence";
    for (const auto& u : users)
      text += " " + Tools::ToNarrowString(u.uri) + "=" + std::to_string(u.status) + "/" + std::to_string(u.userId);
    return Record(text);
  }
  int OnNotifyMWI(const VkTCL::SMwiList& entries) override {
    return Record("mwi " + Tools::ToNarrowString(entries.front().uri) + "=" + std::to_string(entries.front().newMessages));
  }
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }

  Tools::SIpAddress ip{0u};
  std::wstring text;
  VkTCL::SMediaChannelInfoList media;
  std::vector<std::string> events;

private:
  int Record(const std::string& e) {
    events.push_back(e);
    return 0;
  }
};

// A trunk's configuration whose SIP settings a test writes. The test holds one reference, taken here
// (never given back for one on the stack, which must then outlive its links).
class LinkConfig : public VkTCL::SEntityConfig {
public:
  explicit LinkConfig(int trunk = 0) : trunk(trunk) { VK_INCREF(this); }
  int GetTrunkId() const override { return trunk; }
  bool GetSIPSettings(VkTCL::SSIPSettings& out) const override {
    out = settings;
    return true;
  }
  VkTCL::SSIPSettings settings;
  int trunk;
};

// One received SIP message, with the few reads the tests need.
struct Sip {
  std::string text;
  bool empty() const { return text.empty(); }
  int Code() const {
    return text.rfind("SIP/2.0 ", 0) == 0 ? std::atoi(text.c_str() + 8) : 0;
  }
  std::string Method() const { return Code() ? std::string() : text.substr(0, text.find(' ')); }
  std::string Header(const std::string& name) const { return HeaderOf(text, name); }
  std::vector<std::string> Headers(const std::string& name) const {
    std::vector<std::string> all;
    const std::string key = "\r\n" + name + ": ";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      const size_t start = at + key.size();
      all.push_back(text.substr(start, text.find("\r\n", start) - start));
    }
    return all;
  }
  std::string Body() const {
    const size_t at = text.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : text.substr(at + 4);
  }
  static std::string Param(const std::string& value, const std::string& name) { return ParamOf(value, name); }
};

// A phone on its own address of 127.0.0.0/8.
class Phone : public UdpPeer {
public:
  explicit Phone(const std::string& address = "127.0.0.1") : UdpPeer(address), ip(address) {}
  // The next message that `accept` takes, running the pool's queued work meanwhile; other
  // messages are kept for later. Empty after `ms`.
  template <class Accept>
  Sip Await(Accept accept, int ms = 3000) {
    for (int waited = 0; waited <= ms; waited += 5) {
      for (auto it = kept.begin(); it != kept.end(); ++it)
        if (accept(*it)) {
          Sip found = *it;
          kept.erase(it);
          return found;
        }
      Tools::SThreadPool::RunQueuedItems();
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 5) > 0) {
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) kept.push_back(Sip{std::string(buffer, static_cast<size_t>(n))});
      }
    }
    return Sip{};
  }
  // The next final response (100 Trying is skipped).
  Sip Final(int ms = 3000) { return Await([](const Sip& s) { return s.Code() >= 200; }, ms); }
  Sip Request(const std::string& method, int ms = 3000) {
    return Await([&](const Sip& s) { return s.Method() == method; }, ms);
  }
  // Whether anything but provisional responses is waiting after the pool has run.
  bool Quiet(int ms = 200) { return Await([](const Sip& s) { return s.Code() == 0 || s.Code() >= 200; }, ms).empty(); }
  // Answers a request the server sent.
  void Answer(const Sip& request, int code, const std::string& reason, int to, const std::string& extra = "") {
    std::string response = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
    for (const std::string& via : request.Headers("Via")) response += "Via: " + via + "\r\n";
    std::string toHeader = request.Header("To");
    if (toHeader.find("tag=") == std::string::npos) toHeader += ";tag=ph" + std::to_string(port);
    response += "From: " + request.Header("From") + "\r\nTo: " + toHeader + "\r\nCall-ID: " + request.Header("Call-ID") +
                "\r\nCSeq: " + request.Header("CSeq") + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
    Send(to, response);
  }

  std::string ip;
  std::vector<Sip> kept;
};

// REGISTER text of a phone; fields as a test needs them.
struct Register {
  std::string user = "alice";
  std::string domain = "tarvo.test";
  std::string contact;  // "" gives the phone's own address; "*" or "none" as written
  std::string expires;  // "" for no Expires header
  std::string callId = "reg-1";
  int cseq = 1;
  std::string authorization;  // the whole header value
  std::string userAgent = "TestPhone/1.0";
  std::string extra;
  std::string viaHost;  // "" gives the phone's own address
  std::string Text(const Phone& phone, int port) const {
    std::string c = contact.empty() ? "<sip:" + (user.empty() ? std::string() : user + "@") + phone.ip + ":" + std::to_string(phone.port) + ">" : contact;
    const std::string aor = (user.empty() ? std::string() : user + "@") + domain;
    std::string t = "REGISTER sip:" + domain + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP " +
                    (viaHost.empty() ? phone.ip : viaHost) + ":" + std::to_string(phone.port) + ";branch=z9hG4bK-" + callId + "-" +
                    std::to_string(cseq) + "\r\nMax-Forwards: 70\r\nFrom: <sip:" + aor + ">;tag=t" + callId +
                    "\r\nTo: <sip:" + aor + ">\r\nCall-ID: " + callId +
                    "\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\n";
    if (contact != "none") t += "Contact: " + c + "\r\n";
    if (!expires.empty()) t += "Expires: " + expires + "\r\n";
    if (!authorization.empty()) t += "Authorization: " + authorization + "\r\n";
    if (!userAgent.empty()) t += "User-Agent: " + userAgent + "\r\n";
    return t + extra + "Content-Length: 0\r\n\r\n";
  }
};

// The Authorization header answering the challenge of a 401.
inline std::string Answer401(const Sip& challenge, const std::string& user, const std::string& password,
                             const std::string& uri = "sip:tarvo.test", unsigned nc = 1) {
  return DigestAnswer(challenge.Header("WWW-Authenticate"), user, password, uri, nc);
}

// `request` (CSeq 1 or more, a Content-Length last) sent from `phone` as a phone sends it: a 407 is
// answered once with `user`'s `password`, CSeq one up and a branch of its own. The final answer.
inline Sip SendAnswering407(Phone& phone, int port, std::string request, const std::string& user,
                            const std::string& password) {
  phone.Send(port, request);
  const Sip first = phone.Final();
  if (first.Code() != 407) return first;
  const std::string method = request.substr(0, request.find(' '));
  const size_t uriAt = method.size() + 1;
  const std::string uri = request.substr(uriAt, request.find(' ', uriAt) - uriAt);
  const size_t cseq = request.find("\r\nCSeq: ") + 8;
  const size_t number = request.find(' ', cseq);
  request.replace(cseq, number - cseq, std::to_string(std::stoi(request.substr(cseq, number - cseq)) + 1));
  request.replace(request.find(";branch="), 8, ";branch=z9hG4bK407");
  request.insert(request.find("\r\nContent-Length:") + 2,
                 "Proxy-Authorization: " +
                     DigestAnswer(first.Header("Proxy-Authenticate"), user, password, uri, 1, method) + "\r\n");
  phone.Send(port, request);
  return phone.Final();
}

// The server's endpoint with the fakes around it.
class RegistrarTest : public ::testing::Test {
protected:
  void SetUp() override {
    ClearOptions();
    for (const auto& [name, value] : options) SetNumber(name, value);
    Trace().Clear();
    gk.users[L"alice"] = User{1, L"alice", L"alice-pw", L"Alice", L"alice-login", false, 0};
    gk.users[L"bob"] = User{2, L"bob", L"bob-pw", L"bob", L"bob-login", true, 2};
    tcl.SetConfigManager(&config);
    endpoint.SetGatekeeper(&gk);
    endpoint.SetTclEndpoint(&tcl);
    endpoint.SetSrvSubscrClearPauseMs(0);
    VkTCL::SBaseEndpoint::SInitialiseParam param;
    param.serviceType = serviceType;
    param.listenerPort = port = FreePort();
    param.registerExpiry = registerExpiry;
    ASSERT_TRUE(endpoint.Initialise(&param));
    endpoint.Enable();
  }
  void TearDown() override {
    endpoint.CleanUp();
    Tools::SThreadPool::RunQueuedItems();
    ClearOptions();
  }
  // Fires what is due after the clock moved on by `ms`.
  void Advance(uint32_t ms) {
    ThreadTest::ManualTicks::Advance(ms);
    Tools::STimeInterval next;
    Process()->GetTimerList().Process(next);
    Tools::SThreadPool::RunQueuedItems();
  }
  // A full registration: REGISTER, 401, REGISTER with credentials, 200.
  Sip RegisterPhone(Phone& phone, const std::string& user, const std::string& password, Register r = {}) {
    r.user = user;
    phone.Send(port, r.Text(phone, port));
    const Sip challenge = phone.Final();
    if (challenge.Code() != 401) return challenge;
    lastChallenge = challenge;
    r.cseq++;
    r.authorization = Answer401(challenge, user, password);
    phone.Send(port, r.Text(phone, port));
    return phone.Final();
  }
  size_t Bindings() {
    VkSIP::VkSIPRegistrar* r = endpoint.GetRegistrar();
    const size_t n = r ? r->GetBindingCount() : 0;
    if (r) VK_DECREF(r);
    return n;
  }

  int serviceType = 1;
  unsigned registerExpiry = 120;
  Sip lastChallenge;  // RegisterPhone's: a renewal answers it again with the next nonce count
  std::vector<std::pair<const char*, uint32_t>> options;  // "Options" the endpoint starts with
  SipGatekeeper gk;
  ConfigManager config{gk};
  TclEndpoint tcl;
  VkSIP::VkSIPEndpoint endpoint;
  int port = 0;
};

}  // namespace regtest
