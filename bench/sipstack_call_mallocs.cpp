// Allocations a call in the SIP stack alone: two stacks in one process, A calls B (INVITE with SDP,
// 100, 180, 200 with SDP, ACK, BYE, 200), driven by one loop without sender or reader threads. Every
// malloc, calloc and realloc of the process is counted (oSIP's own too), and every oSIP message built
// for a transaction machine. The counts do not depend on the machine's load.
// Usage: sipstack_call_mallocs [calls]   (default 200, after 20 calls to warm up)
#include <malloc.h>
#include <dlfcn.h>
#include <osipparser2/osip_message.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <memory>
#include "sipstack/Helper.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipStack.h"
#include "sipstack/Transport.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
static std::atomic<unsigned long> g_calls{0};
extern "C" void* malloc(size_t n) { g_calls.fetch_add(1, std::memory_order_relaxed); return __libc_malloc(n); }
extern "C" void* calloc(size_t a, size_t b) { g_calls.fetch_add(1, std::memory_order_relaxed); return __libc_calloc(a, b); }
extern "C" void* realloc(void* p, size_t n) { g_calls.fetch_add(1, std::memory_order_relaxed); return __libc_realloc(p, n); }

static std::atomic<unsigned long> g_osip{0};
extern "C" int osip_message_init(osip_message_t** sip) {
  using Fn = int (*)(osip_message_t**);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "osip_message_init"));
  g_osip.fetch_add(1);
  return real(sip);
}

using namespace sipstack;

static SipStack::Options Opts() {
  SipStack::Options o;
  o.maxQueuedSends = 0;
  o.maxQueuedReceived = 0;
  return o;
}

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  SipStack a(Opts()), b(Opts());
  a.addTransport(UDP, 0, V4, nullptr, StunDisabled, "127.0.0.1");
  int pb = b.addTransport(UDP, 0, V4, nullptr, StunDisabled, "127.0.0.1")->port();
  auto pump = [&](SipStack& s) -> std::unique_ptr<SipMessage> {
    for (int i = 0; i < 2000; ++i) {
      a.processOnce(0);
      b.processOnce(0);
      if (SipMessage* m = s.receive()) return std::unique_ptr<SipMessage>(m);
    }
    std::fprintf(stderr, "timeout\n");
    std::exit(1);
  };
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
  auto one = [&](int n) {
    std::string callId = "c" + std::to_string(n) + "@bench";
    std::string text = "INVITE sip:bob@127.0.0.1:" + std::to_string(pb) +
        " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=" + std::string(Helper::computeUniqueBranch()) +
        "\r\nMax-Forwards: 70\r\nFrom: \"Alice\" <sip:alice@127.0.0.1>;tag=a" + std::to_string(n) +
        "\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: " + callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@127.0.0.1>\r\n"
        "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS\r\nUser-Agent: bench\r\nContent-Type: application/sdp\r\nContent-Length: " +
        std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    auto invite = std::make_unique<SipMessage>(SipMessage::parse(text));
    invite->header(h_Vias).front().sentHost().clear();
    a.send(std::move(invite));
    auto got = pump(b);
    b.send(Helper::makeResponse(*got, 100));
    auto ringing = Helper::makeResponse(*got, 180);
    ringing->header(h_To).param(p_tag) = "b" + std::to_string(n);
    b.send(std::make_unique<SipMessage>(*ringing));
    auto ok = Helper::makeResponse(*got, 200);
    ok->header(h_To).param(p_tag) = "b" + std::to_string(n);
    ok->header(h_Contacts).push_back(NameAddr("<sip:bob@127.0.0.1>"));
    ok->setBody(sdp);
    ok->header(h_ContentType) = Mime("application", "sdp");
    b.sendKept(*ok);  // as the call leg hands over the 2xx it keeps for repeats
    auto r100 = pump(a); auto r180 = pump(a); auto r200 = pump(a);
    auto inDialog = [&](const char* method, int cseq) {
      return std::string(method) + " sip:bob@127.0.0.1:" + std::to_string(pb) +
          " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=" + std::string(Helper::computeUniqueBranch()) +
          "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@127.0.0.1>;tag=a" + std::to_string(n) +
          "\r\nTo: <sip:bob@127.0.0.1>;tag=b" + std::to_string(n) + "\r\nCall-ID: " + callId + "\r\nCSeq: " +
          std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
    };
    auto ackm = std::make_unique<SipMessage>(SipMessage::parse(inDialog("ACK", 1)));
    ackm->header(h_Vias).front().sentHost().clear();
    a.send(std::move(ackm));
    pump(b);
    std::string bye = inDialog("BYE", 2);
    auto byem = std::make_unique<SipMessage>(SipMessage::parse(bye));
    byem->header(h_Vias).front().sentHost().clear();
    a.send(std::move(byem));
    auto gotBye = pump(b);
    b.send(Helper::makeResponse(*gotBye, 200));
    auto r = pump(a);
    if (r->header(h_StatusLine).statusCode() != 200 || r200->header(h_StatusLine).statusCode() != 200) std::exit(2);
  };
  for (int i = 0; i < 20; ++i) one(i);  // warm-up
  unsigned long before = g_calls.load();
  unsigned long osipBefore = g_osip.load();
  for (int i = 0; i < calls; ++i) one(1000 + i);
  unsigned long after = g_calls.load();
  std::printf("%d calls, %.1f malloc calls a call, %.1f oSIP messages a call\n", calls, double(after - before) / calls,
              double(g_osip.load() - osipBefore) / calls);
}
