// The registrar and the server subscriptions at scale, with the server's endpoint on loopback and
// phones that are UDP sockets of this program (the gatekeeper and the configuration are the tests'
// fakes). Device lookup: which device an INVITE is charged to, with 100 and with 10,000 bindings
// (REGISTER with digest, per second, while they are made). Memory: live bytes per binding, and per
// presence subscription of a 50-resource list, both with the stack's transactions gone. Fan-out:
// from the control side's status change of one user to the last NOTIFY at 500 watchers.
#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include "CountingAllocator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SipFakes.h"
#include "VkSIP/VkSIPEndpoint.h"
#include "VkSIP/VkSIPRegistrar.h"
#include "sipstack/Helper.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipStack.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/Process.h"
#include "velklib/String.h"

namespace {

using Clock = std::chrono::steady_clock;

class BenchProcess : public Tools::SProcess {
public:
  BenchProcess() : SProcess("VelkLib", "sipregistrar_bench", 1, 0) {}
  void Main() override {}
};

std::string Header(const std::string& text, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::string();
  const size_t start = at + key.size();
  return text.substr(start, text.find("\r\n", start) - start);
}

std::string Param(const std::string& value, const std::string& name) {
  const std::string key = name + "=\"";
  const size_t at = value.find(key);
  if (at == std::string::npos) return std::string();
  const size_t start = at + key.size();
  return value.substr(start, value.find('"', start) - start);
}

// A socket on 127.0.0.1 for any number of phones. Its reader answers every request of the server
// with 200 and hands responses to `onResponse`.
class Phones {
public:
  explicit Phones(int serverPort) : serverPort(serverPort) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int buffer = 16 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    reader = std::thread([this] { Read(); });
  }
  ~Phones() {
    stop = true;
    reader.join();
    ::close(fd);
  }
  void Send(const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(serverPort));
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::string Register(int user, int cseq, const std::string& authorization = "") const {
    const std::string u = "u" + std::to_string(user), p = std::to_string(port);
    return "REGISTER sip:tarvo.test SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK-r" +
           std::to_string(user) + "-" + std::to_string(cseq) + "\r\nMax-Forwards: 70\r\nFrom: <sip:" + u +
           "@tarvo.test>;tag=t" + u + "\r\nTo: <sip:" + u + "@tarvo.test>\r\nCall-ID: reg-" + u + "\r\nCSeq: " +
           std::to_string(cseq) + " REGISTER\r\nContact: <sip:" + u + "@127.0.0.1:" + p +
           ">\r\nExpires: 3600\r\nUser-Agent: Bench/1.0\r\n" +
           (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") + "Content-Length: 0\r\n\r\n";
  }
  // A presence subscription of `user` to `target`, or to a list of `resources` users from u0 on.
  std::string Subscribe(int user, const std::string& target, int resources, int cseq) const {
    const std::string u = "u" + std::to_string(user), p = std::to_string(port);
    std::string body;
    if (resources > 0) {
      body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<resource-lists "
             "xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list>";
      for (int i = 0; i < resources; ++i) body += "<entry uri=\"sip:u" + std::to_string(i) + "@tarvo.test\"/>";
      body += "</list></resource-lists>";
    }
    return "SUBSCRIBE sip:" + target + "@tarvo.test SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK-s" +
           u + "-" + std::to_string(cseq) + "\r\nMax-Forwards: 70\r\nFrom: <sip:" + u + "@tarvo.test>;tag=s" + u + "\r\nTo: <sip:" + target +
           "@tarvo.test>\r\nCall-ID: sub-" + u + "\r\nCSeq: " + std::to_string(cseq) + " SUBSCRIBE\r\nContact: <sip:" + u + "@127.0.0.1:" + p +
           ">\r\nEvent: presence\r\nExpires: 3600\r\n" +
           (resources > 0 ? "Supported: eventlist\r\nAccept: application/pidf+xml, application/rlmi+xml, "
                            "multipart/related\r\nContent-Type: application/resource-lists+xml\r\n"
                          : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Responses go to `handler` on the reader's thread; null drops them.
  void OnResponse(std::function<void(const std::string&)> handler) {
    std::lock_guard<std::mutex> guard(handlerLock);
    onResponse = std::move(handler);
  }
  std::atomic<long> notifies{0};
  std::atomic<int64_t> lastNotifyNs{0};
  int serverPort;
  int port = 0;
  int fd = -1;

private:
  void Read() {
    std::vector<char> buffer(65536);
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) continue;
      const std::string text(buffer.data(), static_cast<size_t>(n));
      if (text.rfind("SIP/2.0 ", 0) == 0) {
        std::lock_guard<std::mutex> guard(handlerLock);
        if (onResponse) onResponse(text);
        continue;
      }
      std::string answer = "SIP/2.0 200 OK\r\n";
      for (size_t at = text.find("\r\nVia: "); at != std::string::npos; at = text.find("\r\nVia: ", at + 1)) {
        const size_t start = at + 2;
        answer += text.substr(start, text.find("\r\n", start) - start) + "\r\n";
      }
      std::string to = Header(text, "To");
      if (to.find("tag=") == std::string::npos) to += ";tag=b";
      answer += "From: " + Header(text, "From") + "\r\nTo: " + to + "\r\nCall-ID: " + Header(text, "Call-ID") +
                "\r\nCSeq: " + Header(text, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
      Send(answer);
      if (text.rfind("NOTIFY ", 0) == 0) {
        // Retransmissions (an answer of ours came late) count once: by the CSeq in the watcher's dialog.
        const std::string callId = Header(text, "Call-ID");
        const size_t user = static_cast<size_t>(std::atoi(callId.c_str() + callId.find("-u") + 2));
        const long cseq = std::atol(Header(text, "CSeq").c_str());
        if (user < lastNotifyCSeq.size() && cseq <= lastNotifyCSeq[user]) continue;
        if (user < lastNotifyCSeq.size()) lastNotifyCSeq[user] = cseq;
        lastNotifyNs = Clock::now().time_since_epoch().count();
        ++notifies;
      }
    }
  }
  std::vector<long> lastNotifyCSeq = std::vector<long>(100000, -1);  // by user; made before any measurement
  std::mutex handlerLock;
  std::function<void(const std::string&)> onResponse;
  std::atomic<bool> stop{false};
  std::thread reader;
};

// The server's endpoint on a free port of loopback with `users` users u0.. (password "pw").
class Server {
public:
  explicit Server(int users) {
    for (int i = 0; i < users; ++i) {
      const std::wstring name = L"u" + std::to_wstring(i);
      gk.users[name] = regtest::User{1000 + i, name, L"pw", name, L"", false, 0};
      gk.statuses[name] = {1000 + i, VkTCL::UserStatus::LoggedOn};
    }
    tcl.SetConfigManager(&config);
    endpoint.SetGatekeeper(&gk);
    endpoint.SetTclEndpoint(&tcl);
    VkTCL::SBaseEndpoint::SInitialiseParam param;
    param.serviceType = 1;
    param.listenerPort = port = TarvoBench::FreeUdpPort();
    param.registerExpiry = 3600;
    ok = endpoint.Initialise(&param);
    if (ok) endpoint.Enable();
  }
  ~Server() { endpoint.CleanUp(); }

  // Sends `request(user, cseq)` for users [from, to), `window` at a time, until each got its 200; a
  // request refused as overload is sent again, a 401 is answered with the user's credentials, and a
  // request left unanswered for a second is sent once more, as a phone retransmits over UDP (under load
  // the server's socket may drop one among the answers to its NOTIFYs). The seconds it took, or -1.
  double Exchange(Phones& phones, int from, int to, const std::function<std::string(int, int, const std::string&)>& request,
                  int window = 16) {
    std::atomic<int> done{0}, failed{0};
    std::mutex lock;
    struct Pending {
      int cseq;
      std::string text;
      Clock::time_point sent;
    };
    std::map<int, Pending> pending;  // by user: the request that waits for its final answer
    const auto send = [&](int user, int cseq, const std::string& text) {
      {
        std::lock_guard<std::mutex> guard(lock);
        pending[user] = Pending{cseq, text, Clock::now()};
      }
      phones.Send(text);
    };
    phones.OnResponse([&](const std::string& r) {
      const std::string callId = Header(r, "Call-ID");
      const int user = std::atoi(callId.c_str() + callId.find("-u") + 2);  // "reg-u<n>", "sub-u<n>"
      const int cseq = std::atoi(Header(r, "CSeq").c_str());
      const int code = std::atoi(r.c_str() + 8);
      if (code < 200) return;
      {
        std::lock_guard<std::mutex> guard(lock);
        auto it = pending.find(user);
        if (it == pending.end() || it->second.cseq != cseq) return;  // an answer to a retransmission
        pending.erase(it);
      }
      if (code == 401) {
        const std::string www = Header(r, "WWW-Authenticate");
        const std::string realm = Param(www, "realm"), nonce = Param(www, "nonce"), name = "u" + std::to_string(user);
        const std::string uri = "sip:tarvo.test";
        const std::string response = sipstack::Helper::makeResponseMD5(name, "pw", realm, "REGISTER", uri, nonce);
        send(user, cseq + 1,
             request(user, cseq + 1,
                     "Digest username=\"" + name + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
                         "\", response=\"" + response + "\", algorithm=MD5"));
      } else if (code == 200) {
        ++done;
      } else if (code == 503) {
        send(user, cseq + 1, request(user, cseq + 1, std::string()));
      } else {
        if (failed++ < 3) std::fprintf(stderr, "refused: %s\n", r.substr(0, r.find('\r')).c_str());
      }
    });
    const auto start = Clock::now();
    int sent = from;
    while (done + failed < to - from) {
      std::vector<std::string> again;
      size_t open = 0;
      {
        std::lock_guard<std::mutex> guard(lock);
        open = pending.size();
        for (auto& [user, p] : pending)
          if (Clock::now() - p.sent > std::chrono::seconds(1)) {
            p.sent = Clock::now();
            again.push_back(p.text);
          }
      }
      for (const std::string& text : again) phones.Send(text);
      while (sent < to && open < static_cast<size_t>(window)) {
        send(sent, 1, request(sent, 1, std::string()));
        ++sent;
        ++open;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (Clock::now() - start > std::chrono::seconds(300)) break;
    }
    phones.OnResponse(nullptr);
    if (done != to - from) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  double RegisterAll(Phones& phones, int from, int to) {
    return Exchange(phones, from, to, [&](int user, int cseq, const std::string& authorization) {
      return phones.Register(user, cseq, authorization);
    });
  }
  // Presence subscriptions of users [from, to) to `target`, or to a list of `resources` users.
  bool SubscribeAll(Phones& phones, int from, int to, const std::string& target, int resources = 0) {
    return Exchange(phones, from, to, [&](int user, int cseq, const std::string&) {
      return phones.Subscribe(user, target, resources, cseq);
    }) >= 0;
  }
  size_t Bindings() {
    VkSIP::VkSIPRegistrar* r = endpoint.GetRegistrar();
    const size_t n = r ? r->GetBindingCount() : 0;
    if (r) VK_DECREF(r);
    return n;
  }
  // Waits until the stack holds no transaction (their last timers run 32 s after the answer).
  bool WaitForNoTransactions() {
    for (int i = 0; i < 400; ++i) {
      if (endpoint.GetStack()->transactionCount() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the pool's last events
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  VkTCL::SDevice* DeviceOf(int user) {
    for (regtest::SipDevice* d : gk.made) {
      int type = 0, id = 0;
      if (d->GetEntity(type, id) == 0 && id == 1000 + user) return d;
    }
    return nullptr;
  }

  regtest::SipGatekeeper gk;
  regtest::ConfigManager config{gk};
  regtest::TclEndpoint tcl;
  VkSIP::VkSIPEndpoint endpoint;
  int port = 0;
  bool ok = false;
};

// INVITEs from `users` registered users (sample of at most 1,000), each charged to its phone.
void BM_DeviceLookup(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  Server server(users);
  Phones phones(server.port);
  if (!server.ok) return state.SkipWithError("the endpoint did not start");
  const double seconds = server.RegisterAll(phones, 0, users);
  if (seconds < 0 || server.Bindings() != static_cast<size_t>(users))
    return state.SkipWithError("the phones did not all register");
  std::vector<sipstack::SipMessage> invites;
  std::mt19937 random(7);
  for (int k = 0; k < std::min(users, 1000); ++k) {
    const std::string u = "u" + std::to_string(random() % users), p = std::to_string(phones.port);
    sipstack::SipMessage m = sipstack::SipMessage::parse(
        "INVITE sip:200@tarvo.test SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK-i" + u +
        "\r\nFrom: <sip:" + u + "@tarvo.test>;tag=i\r\nTo: <sip:200@tarvo.test>\r\nCall-ID: i-" + u +
        "\r\nCSeq: 1 INVITE\r\nContact: <sip:" + u + "@127.0.0.1:" + p + ">\r\nContent-Length: 0\r\n\r\n");
    m.setSource(sipstack::Tuple(sipstack::Data("127.0.0.1"), phones.port, sipstack::UDP));
    invites.push_back(std::move(m));
  }
  const Tools::SIpAddress address(127, 0, 0, 1, static_cast<unsigned short>(phones.port));
  size_t next = 0;
  long found = 0;
  for (auto _ : state) {
    const sipstack::SipMessage& m = invites[next++ % invites.size()];
    VkTCL::SDevice* device = server.endpoint.GetDeviceForInvite(m, m.header(sipstack::h_From).uri(), address);
    if (device) {
      ++found;
      VK_DECREF(device);
    }
  }
  if (found != static_cast<long>(state.iterations())) state.SkipWithError("a lookup found nothing");
  state.counters["bindings"] = static_cast<double>(users);
  state.counters["registers_per_s"] = users / seconds;
}
BENCHMARK(BM_DeviceLookup)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Live bytes a binding keeps (with its device context and index entries), measured by letting go of
// 10,000 of them at once once the stack's transactions are gone.
void BM_BindingMemory(benchmark::State& state) {
  const int users = 10000;
  Server server(users);
  Phones phones(server.port);
  if (!server.ok) return state.SkipWithError("the endpoint did not start");
  for (auto _ : state) {
    if (server.RegisterAll(phones, 0, users) < 0) return state.SkipWithError("the phones did not all register");
    if (!server.WaitForNoTransactions()) return state.SkipWithError("transactions stayed");
    const int64_t before = TarvoBench::LiveBytes();
    VkSIP::VkSIPRegistrar* r = server.endpoint.GetRegistrar();
    r->ClearBindingsList();
    VK_DECREF(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["bytes_per_binding"] = static_cast<double>(before - TarvoBench::LiveBytes()) / users;
  }
}
BENCHMARK(BM_BindingMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Live bytes of one presence subscription of a 50-resource list: 100 watchers subscribe, their
// initial NOTIFYs are answered, the stack's transactions run out.
void BM_ListSubscriptionMemory(benchmark::State& state) {
  const int watchers = 100, resources = 50;
  Server server(watchers + resources);
  Phones phones(server.port);
  if (!server.ok) return state.SkipWithError("the endpoint did not start");
  for (auto _ : state) {
    if (server.RegisterAll(phones, resources, resources + watchers) < 0)
      return state.SkipWithError("the phones did not all register");
    if (!server.WaitForNoTransactions()) return state.SkipWithError("transactions stayed");
    const int64_t before = TarvoBench::LiveBytes();
    if (!server.SubscribeAll(phones, resources, resources + watchers, "buddies", resources))
      return state.SkipWithError("the subscriptions were not all accepted");
    // Ten NOTIFYs of five parts each per subscription.
    for (int i = 0; i < 1200 && phones.notifies < watchers * resources / 5; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (phones.notifies != watchers * resources / 5 ||
        server.endpoint.GetSrvSubscrCount() != static_cast<size_t>(watchers))
      return state.SkipWithError("the first NOTIFYs did not all come");
    if (!server.WaitForNoTransactions()) return state.SkipWithError("transactions stayed");
    // The fake gatekeeper's books of status registrations are not the endpoint's.
    for (regtest::SipDevice* d : server.gk.made) std::vector<std::wstring>().swap(d->registeredNumbers);
    state.counters["bytes_per_subscription"] = static_cast<double>(TarvoBench::LiveBytes() - before) / watchers;
  }
}
BENCHMARK(BM_ListSubscriptionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// One user's status change as the control side signals it to the 500 devices watching that user,
// until the last of the 500 NOTIFYs arrived.
void BM_StatusFanOut(benchmark::State& state) {
  const int watchers = static_cast<int>(state.range(0));
  Server server(watchers + 1);
  Phones phones(server.port);
  if (!server.ok) return state.SkipWithError("the endpoint did not start");
  if (server.RegisterAll(phones, 1, watchers + 1) < 0) return state.SkipWithError("the phones did not all register");
  if (!server.SubscribeAll(phones, 1, watchers + 1, "u0")) return state.SkipWithError("the subscriptions were not all accepted");
  for (int i = 0; i < 1200 && phones.notifies < watchers; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (phones.notifies != watchers) return state.SkipWithError("the first NOTIFYs did not all come");
  std::vector<VkTCL::SDevice*> devices;
  for (int w = 1; w <= watchers; ++w) devices.push_back(server.DeviceOf(w));
  int status = VkTCL::UserStatus::LoggedOn;
  for (auto _ : state) {
    status = status == VkTCL::UserStatus::Active ? VkTCL::UserStatus::Alerting : VkTCL::UserStatus::Active;
    const long target = phones.notifies + watchers;
    const auto start = Clock::now();
    for (VkTCL::SDevice* d : devices) {
      int record[2] = {1000, status};
      server.endpoint.OnUserStatusChange(d, record);
    }
    for (int i = 0; i < 20000 && phones.notifies < target; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (phones.notifies < target) return state.SkipWithError("NOTIFYs missing");
    const Clock::time_point last{Clock::duration(phones.lastNotifyNs.load())};
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
  }
  state.counters["watchers"] = watchers;
}
BENCHMARK(BM_StatusFanOut)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  BenchProcess process;
  // The endpoint needs a preferred address: loopback, in the program's own settings.
  Tools::Plat::SetValue(Tools::Plat::Hive::Machine,
                        Tools::SConfig("General", Tools::SConfig::SourceRegistry).GetSectionKey(),
                        Tools::Plat::MakeStringValue(L"LocalIpAddress", L"127.0.0.1"));
  return TarvoBench::RunBenchmarks(argc, argv);
}
