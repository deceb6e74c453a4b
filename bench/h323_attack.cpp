// h323_attack: traffic meant to hold a running server's H.323 resources, for bench/h323_attack.sh, while
// a registered phone renews its registration and calls every few seconds. For --seconds it keeps up:
//   - connections that send a Status Enquiry and no Setup (--idle of them open at a time);
//   - connections that feed a frame one octet every 4 s (--slow at a time);
//   - Status Enquiries carrying 1,000 callTransferIdentify invokes each, on connections of their own;
//   - RRQs of 1,200 aliases from one address (--rrq-rate a second);
//   - ARQs of the registered phone, each for a new call (--arq-rate a second);
//   - rounds of --parked calls from erin.h323 to dave.h323, held until the server's legs wait without a
//     thread of their own, then all closed at once (erin's connections shut down, no Release Complete):
//     the server's threads are read every 50 ms for 3 s after each close.
// The phone (carol.h323, calling dave.h323's number 204) renews every 2 s and places a call every 3 s;
// each renewal must be answered within 1 s and each call connected. Before the attack and every second
// of the --settle seconds after it the server's descriptors, threads and resident memory are read
// (--server-pid). Exit 0 when every renewal and call passed and the server was back within 10 % of its
// start by the end of the settle time. With --heap the server's live heap (the C library's count of bytes
// in use) is read by the debugger before the attack and after the settle time, to tell what the server
// still holds from what its allocator keeps.
#include "BenchSystem.h"
#include "H323AttackPdus.h"
#include "H323TestPhone.h"

#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "h323/H323Transport.h"
#include "h323/H450Services.h"
#include "velklib/Trace.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using H323IntegrationTest::H323TestPhone;
using Clock = std::chrono::steady_clock;
using Octets = std::vector<unsigned char>;

struct Usage {
  long descriptors = 0, threads = 0, rssKiB = 0;
};

Usage Read(int pid) {
  Usage usage;
  if (pid <= 0) return usage;
  const std::string base = "/proc/" + std::to_string(pid);
  if (DIR* dir = ::opendir((base + "/fd").c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++usage.descriptors;
    ::closedir(dir);
  }
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) usage.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) usage.rssKiB = std::atol(line.c_str() + 6);
  }
  return usage;
}

int Connect(const Tools::SInAddr& from, const Tools::SInAddr& to, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = from.Get();
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = to.Get();
  remote.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

Octets Framed(const Tools::SByteArray& pdu) {
  const size_t length = size_t(pdu.GetSize()) + 4;
  Octets frame(length);
  frame[0] = 3;
  frame[2] = static_cast<unsigned char>(length >> 8);
  frame[3] = static_cast<unsigned char>(length);
  for (size_t i = 4; i < length; ++i) frame[i] = pdu.GetPointer()[i - 4];
  return frame;
}

// A Status Enquiry whose user information carries 1,000 callTransferIdentify invokes.
Octets IdentifyingEnquiry() {
  H4501_SupplementaryService service(16, AsnUniversal);
  service.serviceApdu.SetTag(0, AsnDefaultTagClass);
  auto& ros = static_cast<H4501_ArrayOf_ROS&>(service.serviceApdu.GetObject());
  ros.SetSize(1000);
  for (unsigned i = 0; i < 1000; ++i) {
    H450ServiceAPDU apdu;
    apdu.BuildInvoke(i + 1, H4502Handler::CallTransferIdentify);
    static_cast<X880_ROS&>(ros[i]) = apdu;
  }
  SAsnOctetString encoded;
  encoded.EncodeSubType(service);
  H323SignalPDU pdu;
  pdu.BuildStatus(1, false);
  pdu.GetQ931().SetCallReference(1, false);
  pdu.h323_uu_pdu.h323_message_body.SetTag(8, AsnDefaultTagClass);  // empty
  pdu.h323_uu_pdu.IncludeOptionalField(H225_H323_UU_PDU::e_h4501SupplementaryService);
  pdu.h323_uu_pdu.h4501SupplementaryService.SetSize(1);
  static_cast<SAsnOctetString&>(pdu.h323_uu_pdu.h4501SupplementaryService[0]) = encoded;
  Tools::SByteArray octets;
  pdu.PrepareWriteData(octets);
  return Framed(octets);
}

Octets Arq(const std::string& endpointId, unsigned seq) {
  H323RasPDU pdu;
  auto& arq = pdu.BuildAdmissionRequest(seq);
  arq.endpointIdentifier.SetValue(endpointId);
  arq.bandWidth.SetValue(640);
  arq.callReferenceValue.SetValue(seq & 0x7fff);
  arq.conferenceID.SetValue(H323GenerateGUID());
  arq.srcInfo.SetSize(1);
  H323SetAliasAddress("carol.h323", static_cast<H225_AliasAddress&>(arq.srcInfo[0]));
  arq.IncludeOptionalField(H225_AdmissionRequest::e_callIdentifier);
  arq.callIdentifier.guid.SetValue(H323GenerateGUID());
  std::vector<unsigned char> octets;
  pdu.PrepareWriteData(octets);
  return octets;
}

// Calls `step` `rate` times a second until `until`.
template <class Step>
void Paced(int rate, Clock::time_point until, Step step) {
  const auto start = Clock::now();
  for (long i = 0; Clock::now() < until; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000L * i / std::max(rate, 1)));
    step(i);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string gk, signalling;
  int seconds = 60, idle = 500, slow = 50, rrqRate = 150, arqRate = 950, parked = 200, settle = 60, pid = 0;
  bool heap = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--heap") {
      heap = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string value = argv[i + 1];
    if (option == "--gk") gk = value;
    else if (option == "--signalling") signalling = value;
    else if (option == "--seconds") seconds = std::atoi(value.c_str());
    else if (option == "--idle") idle = std::atoi(value.c_str());
    else if (option == "--slow") slow = std::atoi(value.c_str());
    else if (option == "--rrq-rate") rrqRate = std::atoi(value.c_str());
    else if (option == "--arq-rate") arqRate = std::atoi(value.c_str());
    else if (option == "--parked") parked = std::atoi(value.c_str());
    else if (option == "--settle") settle = std::atoi(value.c_str());
    else if (option == "--server-pid") pid = std::atoi(value.c_str());
  }
  const size_t colon = signalling.rfind(':');
  if (gk.empty() || colon == std::string::npos) {
    std::cerr << "Usage: h323_attack --gk HOST:PORT --signalling HOST:PORT [--seconds N] [--idle N] [--slow N]\n"
                 "       [--rrq-rate N] [--arq-rate N] [--parked N] [--settle SECONDS] [--server-pid PID]\n"
                 "       [--heap]\n";
    return 2;
  }
  Tools::SInAddr server;
  server.FromString(signalling.substr(0, colon));
  const auto port = static_cast<unsigned short>(std::atoi(signalling.c_str() + colon + 1));
  // The attack's own connections and the parked calls' legs go past the usual 1,024 descriptors.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  Tools::TraceInit();
  // Channels passed through: the phones carry no media of their own (hundreds of held calls would
  // each send a tone).
  H323Module* module = CreateH323Module(1);
  // The phone's stack sees the admissions it never asked for: no line for each.
  for (unsigned handle : {module->h225, module->ras, module->h245, module->stack, module->gatekeeper})
    Tools::TraceSetModuleLevel(Tools::TraceFatal, handle);

  H323TestPhone carol("carol.h323", Tools::SInAddr(127, 2, 0, 1), 57000);
  H323TestPhone dave("dave.h323", Tools::SInAddr(127, 2, 0, 2), 57400);
  H323TestPhone erin("erin.h323", Tools::SInAddr(127, 2, 0, 3), 57800);
  for (H323TestPhone* phone : {&carol, &dave, &erin})
    if (!phone->Listen() || !phone->Register("ip:" + gk)) {
      std::cerr << "h323_attack: " << phone->Alias() << " did not register\n";
      return 1;
    }
  // Two calls first: the server's pools and caches as a call leaves them are the start, not its idle
  // state after the start-up.
  auto call = [&] {
    const int id = carol.Call("204");
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (id != 0 && !carol.HasEvent("connected " + std::to_string(id)) && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool connected = id != 0 && carol.HasEvent("connected " + std::to_string(id));
    if (id != 0) carol.Hangup(id);
    return connected;
  };
  for (int i = 0; i < 2; ++i) call();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long heapBefore = heap ? TarvoBench::ServerLiveHeap(pid) : 0;
  const Usage before = Read(pid);
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<long> idleOpened{0}, slowOpened{0}, identifyOpened{0}, rrqs{0}, arqs{0};
  std::atomic<long> parkedRounds{0}, parkedClosed{0}, parkedUnconnected{0}, parkedUnreleased{0};
  std::atomic<long> threadsBeforeClose{0}, threadsAfterClose{0};
  std::vector<std::thread> attackers;
  // Connections without a Setup, each reopened once the server closed it.
  attackers.emplace_back([&] {
    const Octets enquiry{3, 0, 0, 9, 8, 2, 0, 1, 0x75};
    std::vector<int> open;
    while (Clock::now() < until) {
      for (auto it = open.begin(); it != open.end();) {
        char buffer[256];
        const ssize_t n = ::recv(*it, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          ::close(*it);
          it = open.erase(it);
        } else {
          ++it;
        }
      }
      while (int(open.size()) < idle && Clock::now() < until) {
        const int fd = Connect(Tools::SInAddr(127, 3, uint8_t(open.size() / 250), uint8_t(1 + open.size() % 250)), server, port);
        if (fd < 0) break;
        ::send(fd, enquiry.data(), enquiry.size(), MSG_NOSIGNAL);
        open.push_back(fd);
        ++idleOpened;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (int fd : open) ::close(fd);
  });
  // Frames fed an octet every 4 s.
  attackers.emplace_back([&] {
    std::vector<int> open;
    for (int i = 0; i < slow; ++i) {
      const int fd = Connect(Tools::SInAddr(127, 4, 0, uint8_t(1 + i % 250)), server, port);
      if (fd >= 0) open.push_back(fd), ++slowOpened;
    }
    const unsigned char frame[] = {3, 0, 0x10, 0};
    for (size_t octet = 0; Clock::now() < until; ++octet) {
      for (int& fd : open) {
        if (fd < 0) continue;
        if (::send(fd, &frame[octet % sizeof frame], 1, MSG_NOSIGNAL) != 1) {
          ::close(fd);
          fd = Connect(Tools::SInAddr(127, 4, 0, 1), server, port);
          ++slowOpened;
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(4));
    }
    for (int fd : open)
      if (fd >= 0) ::close(fd);
  });
  // Status Enquiries of 1,000 identifies, nine at a time.
  attackers.emplace_back([&] {
    const Octets enquiry = IdentifyingEnquiry();
    while (Clock::now() < until) {
      std::vector<int> open;
      for (int i = 0; i < 9; ++i) {
        const int fd = Connect(Tools::SInAddr(127, 5, 0, uint8_t(1 + i)), server, port);
        if (fd < 0) continue;
        ::send(fd, enquiry.data(), enquiry.size(), MSG_NOSIGNAL);
        open.push_back(fd);
        ++identifyOpened;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (int fd : open) ::close(fd);
    }
  });
  // RRQs of 1,200 aliases and ARQs of the registered phone.
  H323EndPoint endpoint;
  H323TransportUDP rrqSocket(&endpoint, Tools::SInAddr(127, 6, 0, 1), 0, false);
  H323TransportUDP arqSocket(&endpoint, carol.Address(), 0, false);
  for (H323TransportUDP* udp : {&rrqSocket, &arqSocket}) {
    udp->SetRemoteAddress(H323TransportAddr("ip:" + gk));
    udp->Connect();
  }
  attackers.emplace_back([&] {
    std::vector<unsigned char> rrq;
    H323Test::ManyAliasRrq(endpoint, Tools::SInAddr(127, 6, 0, 1), rrqSocket.GetLocalPort(), 1200).PrepareWriteData(rrq);
    Paced(rrqRate, until, [&](long) {
      if (rrqSocket.Write(rrq.data(), int(rrq.size()))) ++rrqs;
    });
  });
  attackers.emplace_back([&] {
    const std::string id = carol.EndpointId();
    Paced(arqRate, until, [&](long i) {
      const Octets arq = Arq(id, unsigned(i % 65000 + 1));
      if (arqSocket.Write(arq.data(), int(arq.size()))) ++arqs;
    });
  });

  // Held calls whose legs wait at the server without a thread, all closed at once. A round takes
  // some 10 s: the calls placed (50 a second; the server may refuse some at its door while the other
  // attacks keep its pool busy), 3 s for the legs to go quiet, the close and the clearing.
  attackers.emplace_back([&] {
    auto connected = [&](int id) { return erin.HasEvent("connected " + std::to_string(id)); };
    auto unreleased = [&](const std::vector<int>& ids) {
      const std::vector<int> live = erin.LiveCalls();
      return std::count_if(ids.begin(), ids.end(),
                           [&](int id) { return std::find(live.begin(), live.end(), id) != live.end(); });
    };
    while (parked > 0 && Clock::now() + std::chrono::seconds(12) < until) {
      std::vector<int> ids;
      const auto start = Clock::now();
      for (int i = 0; i < parked && Clock::now() < until; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
        if (const int id = erin.Call("204")) ids.push_back(id);
      }
      const auto up = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < up && !std::all_of(ids.begin(), ids.end(), connected))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      parkedUnconnected += long(parked) - std::count_if(ids.begin(), ids.end(), connected);
      // The server parks a leg once it has been quiet for 2 s.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      const long threads = Read(pid).threads;
      threadsBeforeClose = std::max(threadsBeforeClose.load(), threads);
      std::vector<H323Connection*> held;
      for (int id : ids)
        if (H323Connection* connection = erin.Find(id)) held.push_back(connection);
      for (H323Connection* connection : held) {
        if (H323TransportTCP* channel = connection->GetSignalChannel()) channel->Shutdown(Tools::SD_BOTH);
        connection->DecRef(__FILE__, __LINE__);
      }
      parkedClosed += long(held.size());
      ++parkedRounds;
      for (const auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end;) {
        threadsAfterClose = std::max(threadsAfterClose.load(), Read(pid).threads);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      const auto gone = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < gone && unreleased(ids) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      parkedUnreleased += unreleased(ids);
    }
  });

  // The phone: a renewal every 2 s (answered within 1 s), a call every 3 s (connected).
  int renewals = 0, slowRenewals = 0, failedRenewals = 0, calls = 0, failedCalls = 0;
  double worstRenewal = 0;
  auto nextCall = Clock::now();
  while (Clock::now() < until) {
    const auto asked = Clock::now();
    const bool renewed = carol.Renew();
    const double took = std::chrono::duration<double>(Clock::now() - asked).count();
    ++renewals;
    worstRenewal = std::max(worstRenewal, took);
    if (!renewed) ++failedRenewals;
    else if (took > 1.0) ++slowRenewals;
    if (Clock::now() >= nextCall) {
      nextCall = Clock::now() + std::chrono::seconds(3);
      ++calls;
      if (!call()) ++failedCalls;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  for (std::thread& attacker : attackers) attacker.join();
  const Usage during = Read(pid);
  // Every second of the settle time: the second from which the server stayed within 10 % of its start.
  auto within = [](long start, long now) { return now <= start + start / 10 + 1; };
  auto isBack = [&](const Usage& u) {
    return within(before.descriptors, u.descriptors) && within(before.threads, u.threads) &&
           within(before.rssKiB, u.rssKiB);
  };
  Usage after = during;
  int backSince = pid <= 0 || isBack(during) ? 0 : -1;
  for (int second = 1; second <= settle; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    after = Read(pid);
    if (!isBack(after)) backSince = -1;
    else if (backSince < 0) backSince = second;
  }

  const long heapAfter = heap ? TarvoBench::ServerLiveHeap(pid) : 0;

  std::printf("h323_attack: %d s: %ld connections without a Setup, %ld slow frames, %ld enquiries of 1,000 identifies, "
              "%ld RRQs of 1,200 aliases, %ld ARQs\n",
              seconds, idleOpened.load(), slowOpened.load(), identifyOpened.load(), rrqs.load(), arqs.load());
  std::printf("h323_attack: %ld rounds of parked legs closed at once, %ld calls closed (%ld more refused or not "
              "connected, %ld not released); server threads at most %ld before a close, %ld in the 3 s after\n",
              parkedRounds.load(), parkedClosed.load(), parkedUnconnected.load(), parkedUnreleased.load(),
              threadsBeforeClose.load(), threadsAfterClose.load());
  std::printf("h323_attack: renewals %d (%d unanswered, %d over 1 s, worst %.3f s), calls %d (%d not connected)\n",
              renewals, failedRenewals, slowRenewals, worstRenewal, calls, failedCalls);
  auto row = [](const char* when, const Usage& u) {
    std::printf("h323_attack: server %-13s %5ld descriptors, %4ld threads, %7.1f MiB resident\n", when, u.descriptors,
                u.threads, double(u.rssKiB) / 1024);
  };
  row("before:", before);
  row("at the end:", during);
  char settled[32];
  std::snprintf(settled, sizeof settled, "%d s after:", settle);
  row(settled, after);
  if (heap)
    std::printf("h323_attack: server live heap %.1f MiB before, %.1f MiB %d s after\n", double(heapBefore) / 1048576,
                double(heapAfter) / 1048576, settle);
  const bool back = backSince >= 0;
  if (back)
    std::printf("h323_attack: back within 10 %% of the start %d s after the attack\n", backSince);
  else
    std::printf("h323_attack: not back within 10 %% of the start %d s after the attack\n", settle);
  const bool passed = failedRenewals == 0 && slowRenewals == 0 && failedCalls == 0 && parkedUnreleased == 0 && back;
  std::printf("h323_attack: %s\n", passed ? "passed" : "FAILED");
  return passed ? 0 : 1;
}
