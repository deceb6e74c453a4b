// SIP stack throughput. Through the stack on loopback: a client stack sends OPTIONS requests (each a
// client transaction) to a server stack whose application answers 200 (each a server transaction);
// one figure is a whole transaction, request and answer, with both stacks on their own loop threads.
// Arguments: the number of requests in flight.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sipstack/Helper.h"
#include "sipstack/SelectInterruptor.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipStack.h"
#include "sipstack/Transport.h"

namespace {

using namespace sipstack;

// A stack on its own loop thread; `answer` makes it reply 200 to OPTIONS, otherwise it counts replies.
class LoopedStack {
public:
  explicit LoopedStack(bool answer) : answer(answer) {
    port = stack.addTransport(UDP, 0, V4, nullptr, StunDisabled, "127.0.0.1")->port();
    thread = std::thread([this] { run(); });
  }
  ~LoopedStack() {
    running = false;
    stack.getInterruptor().interrupt();
    thread.join();
  }
  void waitReplies(long count) {
    std::unique_lock<std::mutex> guard(lock);
    done.wait(guard, [&] { return replies.load() >= count; });
  }

  SipStack stack;
  int port = 0;
  std::atomic<long> replies{0};

private:
  void run() {
    while (running) {
      stack.processOnce(100);
      while (SipMessage* m = stack.receive()) {
        std::unique_ptr<SipMessage> owned(m);
        if (answer && owned->isRequest()) {
          stack.send(*Helper::makeResponse(*owned, 200));
        } else if (owned->isResponse()) {
          replies.fetch_add(1);
          std::lock_guard<std::mutex> guard(lock);
          done.notify_all();
        }
      }
    }
  }
  bool answer;
  std::atomic<bool> running{true};
  std::thread thread;
  std::mutex lock;
  std::condition_variable done;
};

SipMessage Options(int serverPort) {
  std::string text = "OPTIONS sip:bench@127.0.0.1:" + std::to_string(serverPort) +
                     " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKbench\r\nMax-Forwards: 70\r\n"
                     "From: <sip:client@127.0.0.1>;tag=b1\r\nTo: <sip:bench@127.0.0.1>\r\nCall-ID: bench@client\r\n"
                     "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  SipMessage m = SipMessage::parse(text);
  m.header(h_Vias).front().sentHost().clear();
  return m;
}

void BM_OptionsTransactionsThroughTheStack(benchmark::State& state) {
  LoopedStack server(true);
  LoopedStack client(false);
  SipMessage request = Options(server.port);
  const long window = state.range(0);
  long sent = 0;
  for (auto _ : state) {
    for (long i = 0; i < window; ++i) {
      request.header(h_Vias).front().branch() = Helper::computeUniqueBranch();
      request.header(h_CallId).value() = Helper::computeCallId();
      client.stack.send(request);
    }
    sent += window;
    client.waitReplies(sent);
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_OptionsTransactionsThroughTheStack)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return TarvoBench::RunBenchmarks(argc, argv); }
