#include "sipstack/SipStack.h"
#define SIPSTACK_SUBSYSTEM ::sipstack::Subsystem::TRANSACTION

#include <arpa/inet.h>
#include <osip2/osip.h>
#include <osip2/osip_time.h>
#include <osipparser2/osip_parser.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "EarlyRefusal.h"
#include "ExpiringTable.h"
#include "OsipMemory.h"
#include "OsipMessage.h"
#include "StackLog.h"
#include "TupleUtil.h"
#include "sipstack/DnsResolver.h"
#include "sipstack/FdSet.h"
#include "sipstack/Helper.h"
#include "sipstack/MessageDecorator.h"
#include "sipstack/SelectInterruptor.h"
#include "sipstack/SipMessage.h"
#include "sipstack/TcpTransport.h"
#include "sipstack/TransportSelector.h"
#include "sipstack/UdpTransport.h"
#include "velklib/Admission.h"
#include "velklib/Time.h"

namespace sipstack {

namespace {

int64_t nowMs() { return Tools::STimeInterval::Now().GetMilliseconds(); }

// A timer that oSIP armed (start set) is moved to `length` from now.
void rearm(timeval& start, int length) {
  if (start.tv_sec == -1 || length <= 0) return;
  osip_gettimeofday(&start, nullptr);
  add_gettimeofday(&start, length);
}

// Client transactions (RFC 3261 17.1.3): the branch of the top Via and the CSeq method.
std::string clientKey(const Data& branch, std::string_view method) {
  std::string key(branch);
  key += '|';
  key += method;
  return key;
}

// A branch that names its transaction (RFC 3261 8.1.1.7). The bare cookie names none (RFC 4475
// 3.2.1): such requests are matched as an RFC 2543 device's.
bool isRfc3261Branch(const Data& branch) {
  const size_t cookie = RFC3261_BRANCH_MAGIC.size();
  return branch.size() > cookie && branch.compare(0, cookie, RFC3261_BRANCH_MAGIC) == 0;
}

std::string toTagOf(const SipMessage& m) { return std::string(m.header(h_To).param(p_tag)); }

// Server transactions (RFC 3261 17.2.3). `method` is the transaction's (INVITE for the ACK of a
// failure and for the INVITE a CANCEL names), `toTag` the To tag the request must carry (for the
// ACK the one of the server's final response), `source` where the request came from: two clients
// never share a transaction, even when their requests carry the same Via.
std::string serverKey(const SipMessage& request, std::string_view method, const std::string& toTag,
                      const std::string& source) {
  const Via& via = request.header(h_Vias).front();
  std::string key;
  key.reserve(160);
  if (isRfc3261Branch(via.branch())) {
    // Branch, sent-by and method.
    key += "1|";
    key += via.branch();
    key += '|';
    key += via.sentHost().lowercase();
    key += ':';
    key += std::to_string(via.sentPort());
  } else {
    // RFC 2543: Request-URI, From tag, Call-ID, CSeq, the whole top Via and (last) the To tag.
    key += "2|";
    request.header(h_RequestLine).uri().encode(key);
    key += '|';
    key += request.header(h_From).param(p_tag);
    key += '|';
    key += request.header(h_CallId).value();
    key += '|';
    key += std::to_string(request.header(h_CSeq).sequence());
    key += '|';
    via.encode(key);
  }
  key += '|';
  key += method;
  key += '|';
  key += source;
  if (key[0] == '2') {
    key += '|';
    key += toTag;
  }
  return key;
}

// What the application's response shares with its request: the top Via as the stack stamped it,
// Call-ID, CSeq, From tag and the request's source (responses are made with the request's).
std::string responseKey(const SipMessage& m) {
  std::string key;
  key.reserve(160);
  m.header(h_Vias).front().encode(key);
  key += '|';
  key += m.header(h_CallId).value();
  key += '|';
  m.header(h_CSeq).encode(key);
  key += '|';
  key += m.header(h_From).param(p_tag);
  key += '|';
  key += detail::toString(m.getSource().getSockaddrIn());
  return key;
}

// An event for a received message, for the transaction machine `tr`.
osip_event_t* incomingEvent(osip_message_t* m, osip_transaction_t* tr) {
  auto* evt = static_cast<osip_event_t*>(osip_malloc(sizeof(osip_event_t)));
  if (evt == nullptr) {
    osip_message_free(m);
    return nullptr;
  }
  evt->sip = m;
  evt->transactionid = tr->transactionid;
  if (MSG_IS_REQUEST(m))
    evt->type = MSG_IS_INVITE(m) ? RCV_REQINVITE : MSG_IS_ACK(m) ? RCV_REQACK : RCV_REQUEST;
  else
    evt->type = m->status_code < 200 ? RCV_STATUS_1XX : m->status_code < 300 ? RCV_STATUS_2XX : RCV_STATUS_3456XX;
  return evt;
}

}  // namespace

// One transaction: oSIP's machine plus what the wire and the application need.
struct Transaction {
  uint64_t id = 0;
  // oSIP's machine; none for a server non-INVITE transaction, which the stack runs itself: it answers
  // copies of its request with its last response and ends with its final one.
  osip_transaction_t* tr = nullptr;
  bool client = false;
  Transport* transport = nullptr;
  sockaddr_in dest{};
  std::string key;
  // Server INVITE of an RFC 2543 device: its key without the To tag, and the key its ACK arrives
  // under (with the To tag of the final answer).
  std::string ackBase, ackKey;
  std::string responseKey;  // server: how the application's responses find it
  std::string requestWire;   // client: the request as sent
  std::string responseWire;  // server: the last response as sent
  // Client: the request as the application gave it, for answers made up here (408, 503), the ACK of a
  // failure and a retry at the next target.
  std::unique_ptr<SipMessage> request;
  std::vector<DnsResolver::Target> alternates;  // client: the targets after this one (RFC 3263 4.3)
  NameAddr failureTo;                           // client INVITE: the To of the failure to acknowledge
  std::string firstBranch;                      // client, sent again: the branch the application gave
  bool answered = false;                        // client: a response arrived
  bool cancelled = false;                       // client INVITE: a CANCEL for it went out
  uint32_t source = 0;                          // server: the sender's address (counted per source)
  sockaddr_in requestSource{};                  // server: where the request came from
  int64_t unansweredUntil = 0;                  // server: ended then unless finally answered first
  bool finalDelivered = false;
};

// A response to a non-INVITE request, encoded by the thread that sent it: the loop only finds its
// transaction and hands the bytes to the transport.
struct PreparedResponse {
  std::string wire;
  std::string key;  // responseKey
  int code = 0;
  // Over a connection whose request's connection has closed: where the Via says (RFC 3261 18.2.2).
  bool haveViaTarget = false;
  sockaddr_in viaTarget{};
};

// A 2xx to INVITE the application keeps, encoded by the thread that hands it over.
struct KeptResponse {
  std::string wire;
  std::string key;  // responseKey
  Via via;          // the top Via, which says where it goes
  Tuple source;     // its request's source
};

// A message from the application waiting for the loop.
struct Outgoing {
  std::unique_ptr<SipMessage> message;
  std::unique_ptr<PreparedResponse> prepared;  // instead of `message`
  std::unique_ptr<KeptResponse> kept;  // instead of `message`
  bool haveUri = false;
  Uri uri;
  bool haveTuple = false;
  Tuple tuple;
  bool haveFlow = false;
  Tuple flow;
};

struct SipStack::Impl : public TransportSink {
  explicit Impl(SipStack& s, const Options& o, SelectInterruptor* given);
  ~Impl() override;

  // TransportSink
  void onReceived(Transport& transport, std::string&& wire, const sockaddr_in& from) override;
  void onParsed(Transport& transport, SipMessage::ParseResult&& parsed, const sockaddr_in& from) override;
  void onSendFailed(uint64_t token) override { failedTokens.push_back(token); }
  // The SIP thread's own delay counts at the process's door as the thread pool's does: while even
  // the quickest message waits longer than the target, the door lets fewer calls into set-up.
  void onReceiveWait(long ms) override {
    if (!options.admitsNewCall) Tools::SAdmission::Process().NoteReceiveDelay(nowMs(), ms);
  }
  void wakeLoop() override { interruptor->interrupt(); }

  // Any thread: hands a copy to the loop and wakes it.
  void queue(Outgoing&& out);
  void handleOutgoing(Outgoing& out);
  // `firstBranch`: set when the request goes again to a next target under a new branch.
  void sendRequest(std::unique_ptr<SipMessage> request, std::vector<DnsResolver::Target> targets,
                   const std::string& firstBranch = std::string());
  // A client transaction failed without an answer: its request goes again, as a new transaction, to
  // the next target (RFC 3263 4.3).
  struct Retry {
    std::unique_ptr<SipMessage> request;
    std::vector<DnsResolver::Target> targets;
    std::string firstBranch;
    sockaddr_in failed{};
  };
  // Takes what the retry needs from `t`, which then ends without an answer of its own; false when
  // there is no next target.
  bool takeRetry(Transaction& t, Retry& retry);
  void startRetry(Retry retry);
  void runRetries();
  void sendAck(Transaction& t);
  void routeRequest(Outgoing& out);
  void sendResponse(std::unique_ptr<SipMessage> response);
  void sendPrepared(PreparedResponse& response);
  void sendKeptResponse(KeptResponse& response);
  // Where a response without a transaction goes: over `viaTransport` or the transport its Via names,
  // to `source` (stamped into the Via) or where the Via says; `responseSource` is its request's
  // source, the connection to answer on. False (logged) when nowhere.
  bool statelessTarget(Via& via, const Tuple& responseSource, Transport* viaTransport, const sockaddr_in* source,
                       Transport*& transport, sockaddr_in& to);
  // A provisional answer or 2xx through a server INVITE transaction that proceeds.
  void answerProceedingInvite(Transaction& t, std::string&& wire, int code);
  // A final or provisional answer through a server non-INVITE transaction.
  void answerNonInvite(Transaction& t, std::string&& wire, int code);
  void sendStatelessResponse(SipMessage& response, Transport* viaTransport, const sockaddr_in* source);
  void sendWire(Transport* transport, const sockaddr_in& to, SipMessage& message, uint64_t token, std::string* keep);
  void handleRequest(std::unique_ptr<SipMessage> request, Transport& transport, const sockaddr_in& from);
  void handleResponse(std::unique_ptr<SipMessage> response);
  // A response that client transaction `t`'s machine would only pass on to the application
  // (and end with) is taken here, without oSIP's copy of it; false for any other.
  bool handOver(Transaction& t, std::unique_ptr<SipMessage>& response, int code);
  // Hands a received message to a transaction's machine.
  void execute(Transaction& t, const SipMessage& message);
  Transaction* findServer(const std::string& key) {
    auto it = serverByKey.find(key);
    return it == serverByKey.end() ? nullptr : it->second;
  }
  // Messages of each TCP peer (by address and port) waiting for the application; guarded by
  // receiveLock.
  std::unordered_map<uint64_t, size_t> queuedByFlow;
  static uint64_t flowOf(const Tuple& source) {
    if (source.getType() != TCP || source.getPort() == 0) return 0;
    return (static_cast<uint64_t>(source.getAddress()) << 16) | static_cast<uint16_t>(source.getPort());
  }
  void deliver(std::unique_ptr<SipMessage> message) {
    std::lock_guard<std::mutex> guard(receiveLock);
    if (const uint64_t flow = flowOf(message->getSource())) ++queuedByFlow[flow];
    toApplication.push_back(std::move(message));
  }
  bool mayReceiveFrom(const sockaddr_in& from) override {
    const uint64_t flow = flowOf(Tuple(from, TCP));
    std::lock_guard<std::mutex> guard(receiveLock);
    auto it = queuedByFlow.find(flow);
    return it == queuedByFlow.end() || it->second < options.maxQueuedPerConnection;
  }
  bool applicationQueueFull() {
    std::lock_guard<std::mutex> guard(receiveLock);
    return toApplication.size() >= options.maxQueuedToApplication;
  }
  // Any thread: whether a new call would be taken now.
  // `from`: the caller's host, which holds no more than its share of the door.
  bool admitsNewCall(const sockaddr_in& from) {
    return options.admitsNewCall ? options.admitsNewCall()
                                 : Tools::SAdmission::WouldAdmitNewCall(Tools::SAdmission::HostKey(from.sin_addr.s_addr));
  }
  // Any thread: a new call is admitted, with its place at the process's door in `place` (none when
  // the application decides itself, Options::admitsNewCall).
  bool admitNewCall(Tools::SAdmission::STicket& place, const sockaddr_in& from) {
    if (options.admitsNewCall) return options.admitsNewCall();
    std::string why;
    place = Tools::SAdmission::AdmitNewCall(why, false, Tools::SAdmission::HostKey(from.sin_addr.s_addr));
    return static_cast<bool>(place);
  }
  void synthesize(Transaction& t, int code);
  Transaction* newTransaction(osip_fsm_type_t type, osip_message_t* initial, bool client);
  Transaction* newNonInviteServer();
  // Takes `t` out of every index and deletes it.
  void forget(Transaction& t);
  void end(Transaction& t) {
    if (t.tr != nullptr)
      killLater(t.tr);
    else
      forget(t);
  }
  void applyTimers(osip_transaction_t* tr);
  void killLater(osip_transaction_t* tr);
  void collectGarbage();
  // Ends the server transactions the application left without a final answer for too long.
  void endUnanswered(int64_t now);
  void runTimers();
  void handleFailures();
  std::vector<TransportType> usableTransports() const;
  Transport* transportFor(TransportType type) const;

  // oSIP callbacks
  static int cbSend(osip_transaction_t* tr, osip_message_t* msg, char* host, int port, int socket);
  static void cbMessage(int type, osip_transaction_t* tr, osip_message_t* msg);
  static void cbTimeout(int type, osip_transaction_t* tr, osip_message_t* msg);
  static void cbIgnore(int, osip_transaction_t*, osip_message_t*) {}
  static void cbKill(int type, osip_transaction_t* tr);
  static void cbTransportError(int type, osip_transaction_t* tr, int error);

  SipStack& stack;
  Options options;
  std::unique_ptr<SelectInterruptor> ownInterruptor;
  SelectInterruptor* interruptor;
  TransportSelector selector;
  std::unique_ptr<DnsResolver> dns;
  osip_t* osip = nullptr;

  std::mutex queueLock;
  std::deque<Outgoing> fromApplication;  // guarded by queueLock
  std::vector<std::pair<Tuple, bool>> holds;  // guarded by queueLock: holdConnection's, in order
  std::mutex receiveLock;
  std::deque<std::unique_ptr<SipMessage>> toApplication;  // guarded by receiveLock
  std::atomic<uint64_t> overloadRefusals{0};
  size_t serverCount = 0;                                  // open server transactions
  std::unordered_map<uint32_t, size_t> serversBySource;    // the same, per sender address

  uint64_t nextId = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Transaction>> transactions;
  std::unordered_map<std::string, Transaction*> clientByKey, serverByKey, serverByResponse;
  ExpiringTable<bool> acceptedInvites;  // server keys of INVITEs answered 2xx, until their absorption ends
  // Client INVITEs sent again to the next target under a new branch, by the branch the application
  // gave them: its CANCEL still names that one.
  std::unordered_map<std::string, Transaction*> clientByFirstBranch;
  std::vector<Retry> retries;  // taken inside oSIP's timer walk, started after it
  // Non-INVITE transactions over UDP that are only waiting out Timer J or K. oSIP allocates some
  // 20 KB per transaction and files it in linked lists, so at a few hundred requests a second the
  // 32 s of Timer J would keep thousands alive; these small records do the waiting instead.
  struct CompletedServer {
    std::string response;
    Transport* transport;
    sockaddr_in dest;
  };
  // Each of the three tables is bounded (Options::maxCompletedTransactions): past it the entry that
  // would end first goes, and a copy of its request is then taken as new.
  ExpiringTable<CompletedServer> completedServers;  // key -> last response
  ExpiringTable<bool> completedClients;             // keys, until their absorption ends
  void retire(uint64_t id, bool server);
  int64_t nextAcceptedSweep = 0;
  // oSIP walks every live transaction to find due timers (server transactions live 32 s after their
  // answer), so the walk runs when a timer can be due, not on every pass.
  int64_t nextTimerCheck = 0;
  void timerMayBeDueBy(int64_t when) { nextTimerCheck = std::min(nextTimerCheck, when); }
  std::vector<osip_transaction_t*> garbage;
  std::vector<uint64_t> failedTokens;
  // The received message whose event oSIP is running, handed to the application by its callback.
  osip_message_t* currentOsip = nullptr;
  std::unique_ptr<SipMessage> currentMessage;
};

namespace {

// oSIP's trace goes to our log from its first line on.
void initialiseOsipTrace() {
  static std::once_flag once;
  std::call_once(once, [] { Log::setLevel(Log::level()); });
}

}  // namespace

SipStack::Impl::Impl(SipStack& s, const Options& o, SelectInterruptor* given)
    : stack(s), options(o), interruptor(given) {
  if (interruptor == nullptr) {
    ownInterruptor = std::make_unique<SelectInterruptor>();
    interruptor = ownInterruptor.get();
  }
  dns = std::make_unique<DnsResolver>(options.nameServers, options.dnsTimeoutMs, options.dnsTries);
  acceptedInvites.setBound(options.maxCompletedTransactions);
  completedServers.setBound(options.maxCompletedTransactions);
  completedClients.setBound(options.maxCompletedTransactions);
  initialiseOsipTrace();
  osip::installAllocators();
  if (osip_init(&osip) != OSIP_SUCCESS) throw Transport::Exception("oSIP could not be initialised", __FILE__, __LINE__);
  osip_set_application_context(osip, this);
  osip_set_cb_send_message(osip, &Impl::cbSend);
  for (int t = 0; t < OSIP_MESSAGE_CALLBACK_COUNT; ++t) osip_set_message_callback(osip, t, &Impl::cbIgnore);
  for (int t : {OSIP_ICT_STATUS_1XX_RECEIVED, OSIP_ICT_STATUS_2XX_RECEIVED, OSIP_ICT_STATUS_2XX_RECEIVED_AGAIN,
                OSIP_ICT_STATUS_3XX_RECEIVED, OSIP_ICT_STATUS_4XX_RECEIVED, OSIP_ICT_STATUS_5XX_RECEIVED,
                OSIP_ICT_STATUS_6XX_RECEIVED, OSIP_NICT_STATUS_1XX_RECEIVED, OSIP_NICT_STATUS_2XX_RECEIVED,
                OSIP_NICT_STATUS_3XX_RECEIVED, OSIP_NICT_STATUS_4XX_RECEIVED, OSIP_NICT_STATUS_5XX_RECEIVED,
                OSIP_NICT_STATUS_6XX_RECEIVED})
    osip_set_message_callback(osip, t, &Impl::cbMessage);
  osip_set_message_callback(osip, OSIP_ICT_STATUS_TIMEOUT, &Impl::cbTimeout);
  osip_set_message_callback(osip, OSIP_NICT_STATUS_TIMEOUT, &Impl::cbTimeout);
  for (int t = 0; t < OSIP_KILL_CALLBACK_COUNT; ++t) osip_set_kill_transaction_callback(osip, t, &Impl::cbKill);
  for (int t = 0; t < OSIP_TRANSPORT_ERROR_CALLBACK_COUNT; ++t)
    osip_set_transport_error_callback(osip, t, &Impl::cbTransportError);
}

SipStack::Impl::~Impl() {
  for (auto& [id, t] : transactions) {
    if (t->tr != nullptr) {
      osip_remove_transaction(osip, t->tr);
      osip_transaction_free2(t->tr);
    }
  }
  transactions.clear();
  for (auto* tr : garbage) osip_transaction_free2(tr);
  garbage.clear();
  osip_release(osip);
}

std::vector<TransportType> SipStack::Impl::usableTransports() const {
  std::vector<TransportType> out;
  if (selector.findTransport(UDP) != nullptr) out.push_back(UDP);
  if (selector.findTransport(TCP) != nullptr) out.push_back(TCP);
  return out;
}

Transport* SipStack::Impl::transportFor(TransportType type) const {
  Transport* t = selector.findTransport(type);
  return t != nullptr ? t : selector.findTransport(UDP);
}

// ----------------------------------------------------------------------------------------------------
// Transactions

Transaction* SipStack::Impl::newTransaction(osip_fsm_type_t type, osip_message_t* initial, bool client) {
  timerMayBeDueBy(nowMs() + options.t1Ms);
  osip_transaction_t* tr = nullptr;
  if (osip_transaction_init(&tr, type, osip, initial) != OSIP_SUCCESS) return nullptr;
  auto t = std::make_unique<Transaction>();
  t->id = nextId++;
  t->tr = tr;
  t->client = client;
  osip_transaction_set_your_instance(tr, t.get());
  applyTimers(tr);
  Transaction* raw = t.get();
  transactions.emplace(raw->id, std::move(t));
  return raw;
}

// A server non-INVITE transaction needs none of oSIP's timers nor its machine: it answers copies of
// its request with its last response as they come, and it is ended here (once finally answered, or
// when left unanswered). Running it here saves the machine's set-up, the conversion of the request
// and of every answer, and keeps it out of oSIP's list, which oSIP walks from its head on every
// insertion and removal.
Transaction* SipStack::Impl::newNonInviteServer() {
  auto t = std::make_unique<Transaction>();
  t->id = nextId++;
  Transaction* raw = t.get();
  transactions.emplace(raw->id, std::move(t));
  return raw;
}

void SipStack::Impl::applyTimers(osip_transaction_t* tr) {
  int t1 = options.t1Ms;
  if (tr->ict_context != nullptr) {
    auto* c = tr->ict_context;
    if (c->timer_a_length > 0) c->timer_a_length = t1;
    c->timer_b_length = 64 * t1;
    rearm(c->timer_a_start, c->timer_a_length);
    rearm(c->timer_b_start, c->timer_b_length);
  }
  if (tr->nict_context != nullptr) {
    auto* c = tr->nict_context;
    if (c->timer_e_length > 0) c->timer_e_length = t1;
    c->timer_f_length = 64 * t1;
    if (c->timer_k_length > 0) c->timer_k_length = options.t4Ms;
    rearm(c->timer_e_start, c->timer_e_length);
    rearm(c->timer_f_start, c->timer_f_length);
  }
  if (tr->ist_context != nullptr) {
    auto* c = tr->ist_context;
    if (c->timer_g_length > 0) c->timer_g_length = t1;
    c->timer_h_length = 64 * t1;
    if (c->timer_i_length > 0) c->timer_i_length = options.t4Ms;
  }
  if (tr->nist_context != nullptr) {
    auto* c = tr->nist_context;
    if (c->timer_j_length > 0) c->timer_j_length = 64 * t1;
  }
}

int SipStack::Impl::cbSend(osip_transaction_t* tr, osip_message_t* msg, char*, int, int) {
  auto* t = static_cast<Transaction*>(osip_transaction_get_your_instance(tr));
  auto* self = static_cast<Impl*>(osip_get_application_context(static_cast<osip_t*>(tr->config)));
  if (t == nullptr || self == nullptr || t->transport == nullptr) return -1;
  // Retransmission intervals that oSIP doubles are capped at our T2, not its built-in one.
  int t2 = self->options.t2Ms;
  if (tr->nict_context != nullptr && tr->nict_context->timer_e_length > t2) {
    tr->nict_context->timer_e_length = t2;
    rearm(tr->nict_context->timer_e_start, t2);
  }
  if (tr->ist_context != nullptr && tr->ist_context->timer_g_length > t2) {
    tr->ist_context->timer_g_length = t2;
    rearm(tr->ist_context->timer_g_start, t2);
  }
  if (msg == tr->orig_request && !t->requestWire.empty()) {
    t->transport->send(t->dest, std::string(t->requestWire), t->id);
  } else if (msg == tr->last_response && !t->responseWire.empty()) {
    t->transport->send(t->dest, std::string(t->responseWire), t->id);
  } else if (msg == tr->ack && t->request) {
    // The ACK of a failure, made from our request and the failure's To (RFC 3261 17.1.1.3).
    self->sendAck(*t);
  } else {
    return -1;
  }
  return 0;
}

void SipStack::Impl::sendAck(Transaction& t) {
  const SipMessage& invite = *t.request;
  SipMessage ack;
  ack.makeRequest(ACK, invite.header(h_RequestLine).uri());
  ack.header(h_Vias).push_back(invite.header(h_Vias).front());
  ack.header(h_From) = invite.header(h_From);
  ack.header(h_To) = t.failureTo;
  ack.header(h_CallId) = invite.header(h_CallId);
  ack.header(h_CSeq) = CSeqCategory(invite.header(h_CSeq).sequence(), ACK);
  if (invite.exists(h_Routes)) ack.header(h_Routes) = invite.header(h_Routes);
  ack.header(h_MaxForwards).value() = 70;
  for (auto& d : invite.getOutboundDecorators()) ack.addOutboundDecorator(d);
  sendWire(t.transport, t.dest, ack, 0, nullptr);
}

void SipStack::Impl::cbMessage(int type, osip_transaction_t* tr, osip_message_t* msg) {
  auto* self = static_cast<Impl*>(osip_get_application_context(static_cast<osip_t*>(tr->config)));
  auto* t = static_cast<Transaction*>(osip_transaction_get_your_instance(tr));
  if (self == nullptr || msg != self->currentOsip || !self->currentMessage) return;
  if (t != nullptr && msg->status_code >= 200) t->finalDelivered = true;
  self->deliver(std::move(self->currentMessage));
}

void SipStack::Impl::cbTimeout(int type, osip_transaction_t* tr, osip_message_t*) {
  auto* self = static_cast<Impl*>(osip_get_application_context(static_cast<osip_t*>(tr->config)));
  auto* t = static_cast<Transaction*>(osip_transaction_get_your_instance(tr));
  if (self == nullptr || t == nullptr) return;
  // Timer B or F without any answer: the next target, if there is one, after oSIP's walk.
  Retry retry;
  if (!t->answered && self->takeRetry(*t, retry)) {
    self->retries.push_back(std::move(retry));
    return;
  }
  self->synthesize(*t, 408);
}

void SipStack::Impl::cbTransportError(int type, osip_transaction_t* tr, int error) {
  auto* self = static_cast<Impl*>(osip_get_application_context(static_cast<osip_t*>(tr->config)));
  auto* t = static_cast<Transaction*>(osip_transaction_get_your_instance(tr));
  if (self != nullptr && t != nullptr && t->client) self->synthesize(*t, 503);
}

void SipStack::Impl::cbKill(int, osip_transaction_t* tr) {
  auto* self = static_cast<Impl*>(osip_get_application_context(static_cast<osip_t*>(tr->config)));
  if (self != nullptr) self->killLater(tr);
}

void SipStack::Impl::killLater(osip_transaction_t* tr) {
  auto* t = static_cast<Transaction*>(osip_transaction_get_your_instance(tr));
  osip_remove_transaction(osip, tr);
  osip_transaction_set_your_instance(tr, nullptr);
  garbage.push_back(tr);
  if (t != nullptr) forget(*t);
}

void SipStack::Impl::forget(Transaction& transaction) {
  Transaction* t = &transaction;
  auto unindex = [t](std::unordered_map<std::string, Transaction*>& index, const std::string& key) {
    auto it = index.find(key);
    if (it != index.end() && it->second == t) index.erase(it);
  };
  unindex(t->client ? clientByKey : serverByKey, t->key);
  if (!t->ackKey.empty()) unindex(serverByKey, t->ackKey);
  if (!t->responseKey.empty()) unindex(serverByResponse, t->responseKey);
  if (!t->firstBranch.empty()) unindex(clientByFirstBranch, t->firstBranch);
  if (!t->client) {
    --serverCount;
    auto counted = serversBySource.find(t->source);
    if (counted != serversBySource.end() && --counted->second == 0) serversBySource.erase(counted);
  }
  transactions.erase(t->id);
}

void SipStack::Impl::collectGarbage() {
  for (auto* tr : garbage) osip_transaction_free2(tr);
  garbage.clear();
}

void SipStack::Impl::endUnanswered(int64_t now) {
  std::vector<Transaction*> expired;
  for (auto& [id, t] : transactions)
    if (!t->client && t->unansweredUntil != 0 && t->unansweredUntil <= now) expired.push_back(t.get());
  for (Transaction* t : expired) {
    SLOG_INFO("Server transaction " << t->key << " not answered in time, ended");
    end(*t);
  }
  collectGarbage();
}

void SipStack::Impl::retire(uint64_t id, bool server) {
  auto it = transactions.find(id);
  if (it == transactions.end()) return;  // oSIP ended it already (reliable transport)
  Transaction& t = *it->second;
  if (t.transport == nullptr || t.transport->isReliable()) {
    // Over a connection nothing repeats: a server non-INVITE transaction ends with its final answer.
    if (server && t.tr == nullptr) forget(t);
    return;
  }
  int64_t now = nowMs();
  if (server)
    completedServers.put(t.key, CompletedServer{std::move(t.responseWire), t.transport, t.dest}, now + 64 * options.t1Ms);
  else
    completedClients.put(t.key, true, now + options.t4Ms);
  end(t);
  collectGarbage();
}

void SipStack::Impl::synthesize(Transaction& t, int code) {
  if (!t.client || t.finalDelivered || !t.request) return;
  t.finalDelivered = true;
  auto response = Helper::makeResponse(*t.request, code);
  SLOG_INFO("Transaction " << t.request->brief() << " ended without answer, delivering " << code);
  deliver(std::move(response));
}

void SipStack::Impl::runTimers() {
  int64_t now = nowMs();
  if (now >= nextAcceptedSweep) {
    acceptedInvites.sweep(now);
    completedServers.sweep(now);
    completedClients.sweep(now);
    endUnanswered(now);
    osip::trimCachedBlocks();
    nextAcceptedSweep = now + 1000;
  }
  if (now < nextTimerCheck) return;
  osip_timers_ict_execute(osip);
  osip_timers_ist_execute(osip);
  osip_timers_nict_execute(osip);
  osip_timers_nist_execute(osip);
  osip_ict_execute(osip);
  osip_ist_execute(osip);
  osip_nict_execute(osip);
  osip_nist_execute(osip);
  collectGarbage();
  timeval tv{};
  osip_timers_gettimeout(osip, &tv);
  long wait = static_cast<long>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  // At least a few milliseconds apart: timers a little late cost nothing, a busy walk costs the loop.
  nextTimerCheck = now + std::clamp<long>(wait, 2, options.maxWaitMs);
  runRetries();
}

void SipStack::Impl::handleFailures() {
  std::vector<uint64_t> tokens;
  tokens.swap(failedTokens);
  for (uint64_t token : tokens) {
    auto it = transactions.find(token);
    if (it == transactions.end()) continue;
    Transaction& t = *it->second;
    SLOG_INFO("Transport failure for transaction " << t.key);
    Retry retry;
    const bool next = t.client && !t.answered && takeRetry(t, retry);
    if (!next) synthesize(t, 503);
    end(t);
    if (next) startRetry(std::move(retry));
  }
  collectGarbage();
}

void SipStack::Impl::runRetries() {
  std::vector<Retry> due;
  due.swap(retries);
  for (Retry& retry : due) startRetry(std::move(retry));
  collectGarbage();
}

bool SipStack::Impl::takeRetry(Transaction& t, Retry& retry) {
  if (!t.request || t.alternates.empty() || t.cancelled) return false;
  retry.firstBranch = t.firstBranch.empty() ? std::string(t.request->header(h_Vias).front().branch()) : t.firstBranch;
  retry.request = std::move(t.request);
  retry.targets = std::move(t.alternates);
  retry.failed = t.dest;
  t.finalDelivered = true;
  return true;
}

void SipStack::Impl::startRetry(Retry retry) {
  // The same request under a new branch, a transaction of its own.
  retry.request->header(h_Vias).front().branch() = Helper::computeUniqueBranch();
  SLOG_INFO("No answer from " << detail::toString(retry.failed) << " for " << retry.request->brief() << ", trying "
                              << detail::toString(retry.targets.front().address));
  sendRequest(std::move(retry.request), std::move(retry.targets), retry.firstBranch);
}

// ----------------------------------------------------------------------------------------------------
// Sending

// The message as it goes to `to` over `transport`: its send hooks run on it for that hop, then it is
// encoded.
static std::string decorateAndEncode(SipMessage& message, const Transport& transport, const sockaddr_in& to) {
  const Tuple source = transport.getTuple();
  const Tuple destination(to, transport.transport());
  for (auto& d : message.getOutboundDecorators())
    if (d) d->decorateMessage(message, source, destination);
  std::string wire;
  message.encode(wire);
  return wire;
}

void SipStack::Impl::sendWire(Transport* transport, const sockaddr_in& to, SipMessage& message, uint64_t token,
                              std::string* keep) {
  std::string wire = decorateAndEncode(message, *transport, to);
  message.setDestination(Tuple(to, transport->transport()));
  if (keep != nullptr) *keep = wire;
  transport->send(to, std::move(wire), token);
}

void SipStack::Impl::handleOutgoing(Outgoing& out) {
  if (out.prepared) {
    sendPrepared(*out.prepared);
    return;
  }
  if (out.kept) {
    sendKeptResponse(*out.kept);
    return;
  }
  SipMessage& m = *out.message;
  if (m.isResponse()) {
    sendResponse(std::move(out.message));
    return;
  }
  routeRequest(out);
}

void SipStack::Impl::routeRequest(Outgoing& out) {
  SipMessage& m = *out.message;
  if (m.method() == CANCEL && m.exists(h_Vias) && !m.header(h_Vias).empty()) {
    // A CANCEL goes where its INVITE went (RFC 3261 9.1), under the INVITE's current branch.
    Via& via = m.header(h_Vias).front();
    auto it = clientByKey.find(clientKey(via.branch(), "INVITE"));
    Transaction* invite = it != clientByKey.end() ? it->second : nullptr;
    if (invite == nullptr) {
      auto retried = clientByFirstBranch.find(std::string(via.branch()));
      if (retried != clientByFirstBranch.end()) {
        invite = retried->second;
        via.branch() = invite->request ? invite->request->header(h_Vias).front().branch() : Data();
      }
    }
    if (invite != nullptr && !via.branch().empty()) {
      // A cancelled INVITE is not tried at a next target: that would ring a phone nobody waits for.
      invite->cancelled = true;
      sendRequest(std::move(out.message), {DnsResolver::Target{invite->dest, invite->transport->transport()}});
      return;
    }
  }
  if (out.haveTuple) {
    sendRequest(std::move(out.message), {DnsResolver::Target{out.tuple.getSockaddrIn(), out.tuple.getType()}});
    return;
  }
  // Where to: the given destination, the first loose route, else the Request-URI.
  Uri target = m.header(h_RequestLine).uri();
  if (out.haveUri)
    target = out.uri;
  else if (m.exists(h_Routes) && !m.header(h_Routes).empty() && m.header(h_Routes).front().uri().exists(p_lr))
    target = m.header(h_Routes).front().uri();
  if (target.exists(p_maddr)) target.host() = target.param(p_maddr);
  TransportType transport = UNKNOWN_TRANSPORT;
  if (target.exists(p_transport)) transport = toTransportType(target.param(p_transport));
  if (out.haveFlow) {
    const sockaddr_in& peer = out.flow.getSockaddrIn();
    Transport* carrier = selector.findTransport(out.flow.getType());
    if (carrier != nullptr && carrier->hasConnection(peer)) {
      sendRequest(std::move(out.message), {DnsResolver::Target{peer, out.flow.getType()}});
      return;
    }
    SLOG_INFO("Connection of " << out.flow << " is gone, " << m.brief() << " opens one to " << target.getAor());
    if (carrier != nullptr) transport = out.flow.getType();
  }
  if (transport != UNKNOWN_TRANSPORT && selector.findTransport(transport) == nullptr) transport = UNKNOWN_TRANSPORT;
  sockaddr_in address;
  if (detail::parseIpv4(target.host(), target.port() != 0 ? target.port() : 5060, address)) {
    sendRequest(std::move(out.message), {DnsResolver::Target{address, transport != UNKNOWN_TRANSPORT ? transport : UDP}});
    return;
  }
  std::shared_ptr<SipMessage> pending(out.message.release());
  std::string host = target.host();
  dns->resolveSip(host, target.port(), transport, usableTransports(),
                  [this, pending, host](std::vector<DnsResolver::Target> targets) {
                    std::unique_ptr<SipMessage> request(new SipMessage(std::move(*pending)));
                    if (targets.empty()) {
                      SLOG_INFO("No DNS answer for " << host << ", cannot send " << request->brief());
                      if (request->method() != ACK) deliver(Helper::makeResponse(*request, 503));
                      return;
                    }
                    sendRequest(std::move(request), targets);
                  });
}

void SipStack::Impl::sendRequest(std::unique_ptr<SipMessage> request, std::vector<DnsResolver::Target> targets,
                                 const std::string& firstBranch) {
  const DnsResolver::Target target = targets.front();
  targets.erase(targets.begin());
  Transport* transport = transportFor(target.transport);
  if (transport == nullptr) {
    SLOG_ERR("No transport to send " << request->brief());
    if (request->method() != ACK) deliver(Helper::makeResponse(*request, 503));
    return;
  }
  auto& vias = request->header(h_Vias);
  if (vias.empty()) vias.push_back(Via());
  Via& via = vias.front();
  via.transport() = toData(transport->transport());
  if (via.sentHost().empty()) {
    via.sentHost() = transport->interfaceName().empty() ? Data("127.0.0.1") : transport->interfaceName();
    via.sentPort() = transport->port();
  }
  if (!via.hasBranch() || via.branch().empty()) via.branch() = Helper::computeUniqueBranch();
  MethodTypes method = request->method();
  if (method == ACK) {
    sendWire(transport, target.address, *request, 0, nullptr);
    return;
  }
  std::string key = clientKey(via.branch(), request->methodStr());
  if (clientByKey.count(key) != 0 && method == CANCEL) {
    // A CANCEL must carry its INVITE's branch; the one running already cancels it.
    SLOG_WARNING("A CANCEL with branch " << via.branch() << " is running, not sending another");
    return;
  }
  if (clientByKey.count(key) != 0) {
    // Two transactions never share a branch: the second gets one of its own (a CANCEL is told
    // apart by its method and keeps the INVITE's).
    SLOG_WARNING("A transaction with branch " << via.branch() << " is running, " << request->brief()
                                              << " gets a new branch");
    via.branch() = Helper::computeUniqueBranch();
    key = clientKey(via.branch(), request->methodStr());
  }
  std::string wire;
  osip_message_t* om = nullptr;
  if (request->getOutboundDecorators().empty()) {
    request->encode(wire);
    om = osip::build(*request);
  } else {
    // The copy on the wire is decorated; the one kept for made-up answers is not.
    SipMessage copy(*request);
    wire = decorateAndEncode(copy, *transport, target.address);
    om = osip::build(copy);
  }
  Transaction* t = om != nullptr ? newTransaction(method == INVITE ? ICT : NICT, om, true) : nullptr;
  if (t == nullptr) {
    if (om != nullptr) osip_message_free(om);
    SLOG_ERR("Cannot start a transaction for " << request->brief());
    deliver(Helper::makeResponse(*request, 503));
    return;
  }
  t->transport = transport;
  t->dest = target.address;
  t->key = key;
  t->requestWire = std::move(wire);
  t->request = std::move(request);
  t->alternates = std::move(targets);
  clientByKey[key] = t;
  if (!firstBranch.empty()) {
    t->firstBranch = firstBranch;
    clientByFirstBranch[firstBranch] = t;
  }
  osip_event_t* evt = osip_new_outgoing_sipmessage(om);
  evt->transactionid = t->tr->transactionid;
  osip_transaction_execute(t->tr, evt);
  collectGarbage();
}

// The address a response goes to: received (else sent-by) and rport (else sent-by port, else 5060).
// Where the request really came from, for its responses (RFC 3261 18.2.1, RFC 3581). `received` is
// always the packet's source, even where the Via names that host already: a value the sender wrote
// itself would otherwise choose where the answers go.
static void stampSource(Via& via, const sockaddr_in& from) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  via.param(p_received) = text;
  if (via.exists(p_rport)) via.param(p_rport) = Data(static_cast<int>(ntohs(from.sin_port)));
}

static bool responseDestination(const Via& via, sockaddr_in& to) {
  Data host = via.exists(p_received) && !via.param(p_received).empty() ? via.param(p_received) : via.sentHost();
  int port = via.sentPort() != 0 ? via.sentPort() : 5060;
  if (via.exists(p_rport) && !via.param(p_rport).empty()) port = std::atoi(via.param(p_rport).c_str());
  return detail::parseIpv4(host, port, to);
}

// Where a response goes over `transport`. Over a connection (RFC 3261 18.2.2): back over the one its
// request came by (`source`) while that is open, else to received (else sent-by) at the sent-by port,
// never to the peer's own source port, on which nothing listens. Over datagrams: as above. Falls back
// to `source` when the Via names no IPv4 address; false when there is none either.
static bool responseTarget(const Transport& transport, const Via& via, const sockaddr_in* source, sockaddr_in& to) {
  if (transport.isReliable()) {
    if (source != nullptr && transport.hasConnection(*source)) {
      to = *source;
      return true;
    }
    const Data host = via.exists(p_received) && !via.param(p_received).empty() ? via.param(p_received) : via.sentHost();
    if (detail::parseIpv4(host, via.sentPort() != 0 ? via.sentPort() : 5060, to)) return true;
  } else if (responseDestination(via, to)) {
    return true;
  }
  if (source == nullptr) return false;
  to = *source;
  return true;
}

void SipStack::Impl::sendResponse(std::unique_ptr<SipMessage> response) {
  SipMessage& r = *response;
  if (!r.exists(h_Vias) || r.header(h_Vias).empty() || !r.exists(h_CSeq)) {
    SLOG_WARNING("Response without Via or CSeq not sent: " << r.brief());
    return;
  }
  MethodTypes method = r.header(h_CSeq).method();
  int code = r.header(h_StatusLine).statusCode();
  auto it = r.exists(h_From) && r.exists(h_CallId) ? serverByResponse.find(responseKey(r)) : serverByResponse.end();
  if (it == serverByResponse.end()) {
    if (method == INVITE && code >= 200 && code < 300) {
      // The call leg repeats its 2xx itself; the server transaction is gone by then.
      sendStatelessResponse(r, nullptr, nullptr);
      return;
    }
    SLOG_INFO("No server transaction for response, dropped: " << r.brief());
    return;
  }
  Transaction& t = *it->second;
  // Over a connection the answer goes where its request's connection is now (it may have closed).
  if (t.transport->isReliable()) responseTarget(*t.transport, r.header(h_Vias).front(), &t.requestSource, t.dest);
  // An RFC 2543 device's ACK carries the To tag of a failure: it finds the transaction by it.
  const bool keyAck = code >= 300 && !t.ackBase.empty() && t.ackKey.empty();
  const std::string toTag = keyAck ? toTagOf(r) : std::string();
  // The response is the stack's own copy (made when it was handed over): its send hooks run on it.
  std::string wire = decorateAndEncode(r, *t.transport, t.dest);
  if (t.tr == nullptr) {
    answerNonInvite(t, std::move(wire), code);
    return;
  }
  if (code < 300 && t.tr->state == IST_PROCEEDING) {
    answerProceedingInvite(t, std::move(wire), code);
    return;
  }
  osip_message_t* om = osip::build(r);
  if (om == nullptr) {
    SLOG_ERR("Response could not be handed to its transaction: " << r.brief());
    return;
  }
  t.responseWire = std::move(wire);
  if (code >= 200) t.unansweredUntil = 0;
  // An answer arms a retransmission (T1, unreliable) or the transaction's end (at once, reliable).
  timerMayBeDueBy(nowMs() + (t.transport->isReliable() ? 0 : options.t1Ms));
  if (method == INVITE && code >= 200 && code < 300) acceptedInvites.put(t.key, true, nowMs() + options.acceptedInviteMs);
  if (keyAck) {
    t.ackKey = t.ackBase + toTag;
    serverByKey[t.ackKey] = &t;
  }
  uint64_t id = t.id;
  osip_event_t* evt = osip_new_outgoing_sipmessage(om);
  evt->transactionid = t.tr->transactionid;
  osip_transaction_execute(t.tr, evt);
  collectGarbage();
  if (method != INVITE && code >= 200) retire(id, true);
}

void SipStack::Impl::answerProceedingInvite(Transaction& t, std::string&& wire, int code) {
  // While it proceeds the machine would only keep the answer to repeat it for copies of the INVITE
  // (handleRequest does that from responseWire), send it, and end with a 2xx: no timer of its runs
  // then. All of that is done here, without oSIP's copy of the message.
  t.responseWire = std::move(wire);
  t.transport->send(t.dest, std::string(t.responseWire), t.id);
  if (code >= 200) {
    acceptedInvites.put(t.key, true, nowMs() + options.acceptedInviteMs);
    end(t);
    collectGarbage();
  }
}

void SipStack::Impl::answerNonInvite(Transaction& t, std::string&& wire, int code) {
  t.responseWire = std::move(wire);
  t.transport->send(t.dest, std::string(t.responseWire), t.id);
  if (code >= 200) {
    t.unansweredUntil = 0;
    retire(t.id, true);
  }
}

void SipStack::Impl::sendPrepared(PreparedResponse& response) {
  auto it = serverByResponse.find(response.key);
  if (it == serverByResponse.end() || it->second->tr != nullptr) {
    auto brief = [&response] {
      SipMessage::ParseResult parsed = SipMessage::make(response.wire);
      return parsed.message ? parsed.message->brief() : Data(response.wire.substr(0, response.wire.find('\r')));
    };
    SLOG_INFO("No server transaction for response, dropped: " << brief());
    return;
  }
  Transaction& t = *it->second;
  if (t.transport->isReliable()) {
    // As responseTarget: the request's connection while it is open, else where the Via says.
    if (t.transport->hasConnection(t.requestSource))
      t.dest = t.requestSource;
    else if (response.haveViaTarget)
      t.dest = response.viaTarget;
    else
      t.dest = t.requestSource;
  }
  answerNonInvite(t, std::move(response.wire), response.code);
}

// A response to a non-INVITE request without send hooks, encoded by the thread that hands it over;
// null for any other message, which the loop copies, encodes and checks itself.
static std::unique_ptr<PreparedResponse> prepareResponse(const SipMessage& m) {
  if (!m.isResponse() || !m.getOutboundDecorators().empty()) return nullptr;
  try {
    if (!m.exists(h_Vias) || m.header(h_Vias).empty() || !m.exists(h_CSeq) || !m.exists(h_From) || !m.exists(h_CallId))
      return nullptr;
    if (m.header(h_CSeq).method() == INVITE) return nullptr;
    auto prepared = std::make_unique<PreparedResponse>();
    prepared->key = responseKey(m);
    prepared->code = m.header(h_StatusLine).statusCode();
    const Via& via = m.header(h_Vias).front();
    const Data host = via.exists(p_received) && !via.param(p_received).empty() ? via.param(p_received) : via.sentHost();
    prepared->haveViaTarget = detail::parseIpv4(host, via.sentPort() != 0 ? via.sentPort() : 5060, prepared->viaTarget);
    m.encode(prepared->wire);
    return prepared;
  } catch (const BaseException&) {
    return nullptr;
  }
}

bool SipStack::Impl::statelessTarget(Via& via, const Tuple& responseSource, Transport* viaTransport,
                                     const sockaddr_in* source, Transport*& transport, sockaddr_in& to) {
  if (source != nullptr) stampSource(via, *source);
  transport = viaTransport != nullptr ? viaTransport : transportFor(toTransportType(via.transport()));
  if (transport == nullptr) return false;
  // The application's response names its request's source (responses are made with it): over a
  // connection that is the connection to answer on.
  sockaddr_in requestSource{};
  if (source == nullptr && transport->isReliable() && responseSource.getType() == transport->transport() &&
      responseSource.getPort() != 0) {
    requestSource = responseSource.getSockaddrIn();
    source = &requestSource;
  }
  if (!responseTarget(*transport, via, source, to)) {
    SLOG_INFO("Response to " << via.sentHost() << " not sent: not an IPv4 address");
    return false;
  }
  return true;
}

void SipStack::Impl::sendStatelessResponse(SipMessage& response, Transport* viaTransport, const sockaddr_in* source) {
  if (!response.exists(h_Vias) || response.header(h_Vias).empty()) return;
  Transport* transport = nullptr;
  sockaddr_in to{};
  if (!statelessTarget(response.header(h_Vias).front(), response.getSource(), viaTransport, source, transport, to)) return;
  sendWire(transport, to, response, 0, nullptr);
}

void SipStack::Impl::sendKeptResponse(KeptResponse& response) {
  if (auto it = serverByResponse.find(response.key); it != serverByResponse.end()) {
    Transaction& t = *it->second;
    if (t.tr != nullptr && t.tr->state == IST_PROCEEDING) {
      // As sendResponse: over a connection to where its request's connection is now.
      if (t.transport->isReliable()) responseTarget(*t.transport, response.via, &t.requestSource, t.dest);
      answerProceedingInvite(t, std::move(response.wire), 200);
      return;
    }
    // Its transaction is in another state: read back, it goes through it as send's copy would.
    SipMessage::ParseResult parsed = SipMessage::make(response.wire);
    if (!parsed.message) return;
    parsed.message->setSource(response.source);
    sendResponse(std::move(parsed.message));
    return;
  }
  Transport* transport = nullptr;
  sockaddr_in to{};
  if (!statelessTarget(response.via, response.source, nullptr, nullptr, transport, to)) return;
  transport->send(to, std::move(response.wire), 0);
}

// ----------------------------------------------------------------------------------------------------
// Receiving

void SipStack::Impl::onReceived(Transport& transport, std::string&& wire, const sockaddr_in& from) {
  onParsed(transport, SipMessage::make(wire, transport.isReliable()), from);
}

void SipStack::Impl::onParsed(Transport& transport, SipMessage::ParseResult&& parsed, const sockaddr_in& from) {
  Tuple source(from, transport.transport());
  if (transport.isReliable()) source.setConnectionId((uint64_t(ntohl(from.sin_addr.s_addr)) << 16) | ntohs(from.sin_port));
  if (!parsed.valid || !parsed.message) {
    if (parsed.message && parsed.message->isRequest() && parsed.canAnswer() && parsed.message->method() != ACK) {
      SLOG_INFO("Bad request from " << source << " (" << parsed.error << "), answering " << parsed.errorCode);
      auto answer = Helper::makeResponse(*parsed.message, parsed.errorCode, parsed.error);
      sendStatelessResponse(*answer, &transport, &from);
    } else {
      SLOG_WARNING("Unreadable message from " << source << " dropped: " << parsed.error);
    }
    return;
  }
  std::unique_ptr<SipMessage> message = std::move(parsed.message);
  message->setSource(source);
  try {
    if (message->isRequest())
      handleRequest(std::move(message), transport, from);
    else
      handleResponse(std::move(message));
  } catch (const BaseException& e) {
    // One bad message must not cost the others of this pass.
    SLOG_WARNING("Message from " << source << " dropped: " << e.getMessage());
  }
}

void SipStack::Impl::execute(Transaction& t, const SipMessage& message) {
  osip_message_t* om = osip::build(message);
  if (om == nullptr) return;
  osip_event_t* evt = incomingEvent(om, t.tr);
  if (evt == nullptr) return;
  osip_transaction_execute(t.tr, evt);
  collectGarbage();
}

void SipStack::Impl::handleRequest(std::unique_ptr<SipMessage> request, Transport& transport, const sockaddr_in& from) {
  MethodTypes method = request->method();
  const std::string origin = detail::toString(from);
  const std::string toTag = toTagOf(*request);
  // The transaction's key is taken from the request as it came, before the stack stamps its Via.
  const std::string_view ownMethod = method == ACK ? std::string_view("INVITE") : std::string_view(request->methodStr());
  const std::string key = serverKey(*request, ownMethod, toTag, origin);
  // A CANCEL's transaction is the INVITE's, matched as if it were the INVITE (RFC 3261 9.2).
  const std::string inviteKey = method == CANCEL ? serverKey(*request, "INVITE", toTag, origin) : std::string();
  // An RFC 2543 INVITE's failure is acknowledged with the answer's To tag: the key it will have.
  const std::string ackBase =
      method == INVITE && key[0] == '2' ? serverKey(*request, "INVITE", std::string(), origin) : std::string();

  if (method == ACK) {
    if (Transaction* invite = findServer(key); invite != nullptr && invite->tr != nullptr) {
      // The ACK of a failure ends the server transaction; copies of it (the peer acknowledges each
      // repeat of the failure) meet it confirmed. None of them is the application's.
      if (invite->tr->state == IST_COMPLETED) execute(*invite, *request);
      if (invite->tr->state == IST_COMPLETED || invite->tr->state == IST_CONFIRMED ||
          invite->tr->state == IST_TERMINATED)
        return;
    }
  }

  Via& via = request->header(h_Vias).front();
  stampSource(via, from);

  if (method == ACK) {
    if (applicationQueueFull()) {
      // Nothing to answer: an ACK lost here is sent again with the 2xx it acknowledges.
      ++overloadRefusals;
      return;
    }
    deliver(std::move(request));  // the ACK of a 2xx: its own transaction, the dialog's
    return;
  }
  if (method == INVITE) {
    if (acceptedInvites.find(key, nowMs()) != nullptr) {
      SLOG_DEBUG("INVITE retransmission after 2xx absorbed: " << request->brief());
      return;
    }
  }
  if (CompletedServer* done = completedServers.find(key, nowMs())) {
    // A retransmission after the final answer: the answer again.
    done->transport->send(done->dest, std::string(done->response), 0);
    return;
  }
  if (Transaction* running = findServer(key)) {
    // A retransmission: the transaction repeats its last response (none yet: nothing to repeat).
    // An INVITE's machine is asked only once it has a failure to repeat (and its timers to run):
    // before, its last answer is a provisional one the stack sent itself (see sendResponse).
    if (running->tr != nullptr && running->tr->state != IST_PROCEEDING)
      execute(*running, *request);
    else if (!running->responseWire.empty())
      running->transport->send(running->dest, std::string(running->responseWire), running->id);
    return;
  }
  if (method == CANCEL) {
    if (findServer(inviteKey) == nullptr && !acceptedInvites.contains(inviteKey)) {
      auto answer = Helper::makeResponse(*request, 481);
      sendStatelessResponse(*answer, &transport, &from);
      return;
    }
  }
  // A CANCEL of a running INVITE is never refused for overload: it ends work rather than adding any,
  // and there is at most one per INVITE.
  const bool cancelsRunningInvite = method == CANCEL && findServer(inviteKey) != nullptr;
  const char* overload = nullptr;
  if (cancelsRunningInvite)
    overload = nullptr;
  else if (applicationQueueFull())
    overload = "application queue full";
  else if (method == INVITE && request->exists(h_To) && !request->header(h_To).exists(p_tag) &&
           !request->hasAdmission() && !admitsNewCall(from))
    overload = "calls in set-up at the server's limit";
  else if (serverCount >= options.maxServerTransactions)
    overload = "too many server transactions";
  else if (serversBySource.count(from.sin_addr.s_addr) != 0 &&
           serversBySource[from.sin_addr.s_addr] >= options.maxServerTransactionsPerSource)
    overload = "too many server transactions of this source";
  if (overload != nullptr) {
    // Overload: a new request costs one stateless answer and nothing else. A retransmission of it
    // gets the same answer; the client tries again after Retry-After.
    const uint64_t refused = ++overloadRefusals;
    if ((refused & (refused - 1)) == 0)  // 1st, 2nd, 4th, 8th ...: the log is not flooded in turn
      SLOG_WARNING("Overload (" << overload << "): " << refused << " requests answered 503 so far, last from "
                                << request->getSource());
    auto answer = Helper::makeResponse(*request, 503);
    answer->header(h_RetryAfter).value() = options.overloadRetryAfterS;
    sendStatelessResponse(*answer, &transport, &from);
    return;
  }
  osip_message_t* om = nullptr;
  Transaction* t = nullptr;
  if (method == INVITE) {
    om = osip::build(*request);
    t = om != nullptr ? newTransaction(IST, om, false) : nullptr;
  } else {
    t = newNonInviteServer();
  }
  if (t == nullptr) {
    if (om != nullptr) osip_message_free(om);
    SLOG_WARNING("Request from " << request->getSource() << " not taken by the transaction layer, dropped");
    return;
  }
  t->transport = &transport;
  t->key = key;
  t->source = from.sin_addr.s_addr;
  t->unansweredUntil = nowMs() + (method == INVITE ? options.maxUnansweredInviteMs : 64L * options.t1Ms);
  ++serverCount;
  ++serversBySource[t->source];
  t->responseKey = responseKey(*request);
  t->ackBase = ackBase;
  t->requestSource = from;
  responseTarget(transport, via, &from, t->dest);
  serverByKey[key] = t;
  serverByResponse[t->responseKey] = t;
  if (om != nullptr) {
    // The message the machine was made from is the one it keeps as its request.
    if (osip_event_t* evt = incomingEvent(om, t->tr)) osip_transaction_execute(t->tr, evt);
    collectGarbage();
  }
  deliver(std::move(request));
}

void SipStack::Impl::handleResponse(std::unique_ptr<SipMessage> response) {
  const Via& via = response->header(h_Vias).front();
  MethodTypes method = response->header(h_CSeq).method();
  int code = response->header(h_StatusLine).statusCode();
  std::string key = clientKey(via.branch(), response->header(h_CSeq).unknownMethodName());
  auto it = clientByKey.find(key);
  if (it == clientByKey.end()) {
    if (completedClients.find(key, nowMs()) != nullptr) return;  // a repeated final answer
    if (method == INVITE && code >= 200 && code < 300) {
      // A repeated 2xx after the client transaction ended: the call leg must see every one. Nothing
      // bounds how many a peer sends, so a full queue drops them; a real peer repeats its 2xx.
      if (applicationQueueFull()) {
        ++overloadRefusals;
        return;
      }
      deliver(std::move(response));
      return;
    }
    SLOG_INFO("Response without transaction dropped: " << response->brief() << " from " << response->getSource());
    return;
  }
  Transaction* t = it->second;
  if (handOver(*t, response, code)) return;
  osip_message_t* om = osip::build(*response);
  osip_event_t* evt = om != nullptr ? incomingEvent(om, t->tr) : nullptr;
  if (evt == nullptr) {
    SLOG_WARNING("Response not taken by the transaction layer, dropped: " << response->brief());
    return;
  }
  t->answered = true;
  if (code >= 300 && t->tr->ctx_type == ICT) t->failureTo = response->header(h_To);
  if (code >= 200 && t->transport->isReliable()) timerMayBeDueBy(nowMs());  // ends at once over TCP
  currentOsip = evt->sip;
  currentMessage = std::move(response);
  uint64_t id = t->id;
  bool invite = t->tr->ctx_type == ICT;
  osip_transaction_execute(t->tr, evt);
  currentOsip = nullptr;
  currentMessage.reset();  // absorbed (a retransmission)
  collectGarbage();
  if (!invite && code >= 200) retire(id, false);
}

bool SipStack::Impl::handOver(Transaction& t, std::unique_ptr<SipMessage>& response, int code) {
  const int state = t.tr->state;
  bool ends = false;
  if (t.tr->ctx_type == ICT) {
    // A 2xx ends the transaction whether it was calling or proceeding (the dialog acknowledges
    // it); a provisional answer once proceeding changes nothing. The first provisional answer
    // and failures go through the machine: they stop its retransmissions and start its ACK.
    const bool success = code >= 200 && code < 300 && (state == ICT_CALLING || state == ICT_PROCEEDING);
    const bool laterProvisional = code < 200 && state == ICT_PROCEEDING;
    if (!success && !laterProvisional) return false;
    ends = success;
  } else if (t.tr->ctx_type == NICT) {
    // The final answer: the copies of it are absorbed by completedClients (over datagrams), not by
    // the machine's completed state.
    if (code < 200 || (state != NICT_TRYING && state != NICT_PROCEEDING)) return false;
    ends = true;
  } else {
    return false;
  }
  t.answered = true;
  if (ends) t.finalDelivered = true;
  deliver(std::move(response));
  if (!ends) return true;
  if (t.tr->ctx_type == NICT && !t.transport->isReliable()) {
    retire(t.id, false);
  } else {
    end(t);
    collectGarbage();
  }
  return true;
}

// ----------------------------------------------------------------------------------------------------
// SipStack

SipStack::SipStack(SelectInterruptor* interruptor) : SipStack(Options(), interruptor) {}

SipStack::SipStack(const Options& options, SelectInterruptor* interruptor)
    : impl(std::make_unique<Impl>(*this, options, interruptor)) {}

SipStack::~SipStack() = default;

Transport* SipStack::addTransport(TransportType type, int port, IpVersion version, UdpChannel* channel, StunSetting,
                                  const Data& ipInterface, const Data&, const Data&, int) {
  std::unique_ptr<UdpChannel> owned(channel);
  if (version != V4) throw Transport::Exception("Only IPv4 transports are supported", __FILE__, __LINE__);
  std::unique_ptr<Transport> transport;
  switch (type) {
    case UDP:
      transport = std::make_unique<UdpTransport>(ipInterface, port, owned.release(), impl->options.maxQueuedSends,
                                                 impl->options.maxQueuedReceived);
      break;
    case TCP:
      transport = std::make_unique<TcpTransport>(ipInterface, port, impl->options.tcp);
      break;
    case TLS:
      SLOG_ERR("TLS not supported in this stack. You don't have openssl");
      return nullptr;
    case DTLS:
      SLOG_ERR("DTLS not supported in this stack.");
      return nullptr;
    default:
      throw Transport::Exception("Unsupported transport type", __FILE__, __LINE__);
  }
  transport->setSink(impl.get());
  if (type == UDP) {
    auto* udp = static_cast<UdpTransport*>(transport.get());
    Impl* stackImpl = impl.get();
    udp->refuseEarly(std::make_unique<EarlyRefusal>(
        [stackImpl, udp](Tools::SAdmission::STicket& place, unsigned& retryAfterS, const sockaddr_in& from) {
          if (stackImpl->options.refusesNewCall)
            if (const unsigned seconds = stackImpl->options.refusesNewCall(); seconds > 0) {
              retryAfterS = seconds;
              return false;
            }
          return udp->receiveWaitMs() <= stackImpl->options.maxReceiveWaitMs && !stackImpl->applicationQueueFull() &&
                 stackImpl->admitNewCall(place, from);
        },
        impl->options.overloadRetryAfterS, &impl->overloadRefusals, 64L * impl->options.t1Ms));
    udp->startSending();
  }
  Transport* raw = transport.get();
  impl->selector.addTransport(std::move(transport));
  return raw;
}

void SipStack::Impl::queue(Outgoing&& out) {
  {
    std::lock_guard<std::mutex> guard(queueLock);
    fromApplication.push_back(std::move(out));
  }
  interruptor->interrupt();
}

void SipStack::send(const SipMessage& message) {
  Outgoing out;
  out.prepared = prepareResponse(message);
  if (!out.prepared) out.message.reset(message.clone());
  impl->queue(std::move(out));
}

void SipStack::send(std::unique_ptr<SipMessage> message) {
  if (!message) return;
  Outgoing out;
  out.prepared = prepareResponse(*message);
  if (!out.prepared) out.message = std::move(message);
  impl->queue(std::move(out));
}

void SipStack::sendKept(const SipMessage& m) {
  auto kept = std::make_unique<KeptResponse>();
  try {
    if (!m.isResponse() || !m.getOutboundDecorators().empty() || !m.exists(h_Vias) || m.header(h_Vias).empty() ||
        !m.exists(h_CSeq) || !m.exists(h_From) || !m.exists(h_CallId) || m.header(h_CSeq).method() != INVITE ||
        m.header(h_StatusLine).statusCode() / 100 != 2)
      kept.reset();
    if (kept) {
      kept->key = responseKey(m);
      kept->via = m.header(h_Vias).front();
      kept->source = m.getSource();
      m.encode(kept->wire);
    }
  } catch (const BaseException&) {
    kept.reset();
  }
  if (!kept) {
    send(m);
    return;
  }
  Outgoing out;
  out.kept = std::move(kept);
  impl->queue(std::move(out));
}

void SipStack::sendTo(const SipMessage& message, const Uri& destination) {
  sendTo(std::unique_ptr<SipMessage>(message.clone()), destination);
}

void SipStack::sendTo(std::unique_ptr<SipMessage> message, const Uri& destination) {
  if (!message) return;
  Outgoing out;
  out.message = std::move(message);
  out.haveUri = true;
  out.uri = destination;
  impl->queue(std::move(out));
}

void SipStack::sendTo(const SipMessage& message, const Tuple& destination) {
  Outgoing out;
  out.message.reset(message.clone());
  out.haveTuple = true;
  out.tuple = destination;
  impl->queue(std::move(out));
}

void SipStack::sendOverFlow(const SipMessage& message, const Tuple& flow) {
  sendOverFlow(std::unique_ptr<SipMessage>(message.clone()), flow);
}

void SipStack::sendOverFlow(std::unique_ptr<SipMessage> message, const Tuple& flow) {
  if (!message) return;
  Outgoing out;
  out.message = std::move(message);
  out.haveFlow = true;
  out.flow = flow;
  impl->queue(std::move(out));
}

void SipStack::holdConnection(const Tuple& flow, bool held) {
  {
    std::lock_guard<std::mutex> guard(impl->queueLock);
    impl->holds.emplace_back(flow, held);
  }
  impl->interruptor->interrupt();
}

void SipStack::buildFdSet(FdSet& fdset) {
  impl->interruptor->buildFdSet(fdset);
  impl->selector.buildFdSet(fdset);
  impl->dns->buildFdSet(fdset);
}

void SipStack::process(FdSet& fdset) {
  // What this pass sends wakes each transport's sender once, when the pass ends.
  struct HeldSends {
    TransportSelector& selector;
    explicit HeldSends(TransportSelector& s) : selector(s) { selector.holdSends(true); }
    ~HeldSends() { selector.holdSends(false); }
    HeldSends(const HeldSends&) = delete;
    HeldSends& operator=(const HeldSends&) = delete;
  } held(impl->selector);
  impl->interruptor->process(fdset);
  std::deque<Outgoing> queued;
  std::vector<std::pair<Tuple, bool>> holds;
  {
    std::lock_guard<std::mutex> guard(impl->queueLock);
    queued.swap(impl->fromApplication);
    holds.swap(impl->holds);
  }
  for (auto& [flow, held] : holds)
    if (Transport* carrier = impl->selector.findTransport(flow.getType())) carrier->holdConnection(flow.getSockaddrIn(), held);
  for (auto& out : queued) {
    try {
      impl->handleOutgoing(out);
    } catch (const BaseException& e) {
      SLOG_ERR("Message not sent: " << e.getMessage());
    }
  }
  impl->selector.process(fdset);
  impl->dns->process(fdset);
  impl->handleFailures();
  impl->runTimers();
  impl->handleFailures();
  // Sends queued by timers and answers go out in this pass when the socket has room.
  FdSet none;
  impl->selector.process(none);
  impl->handleFailures();
}

unsigned int SipStack::getTimeTillNextProcessMS() {
  long best = impl->options.maxWaitMs;
  {
    std::lock_guard<std::mutex> guard(impl->queueLock);
    if (!impl->fromApplication.empty() || !impl->holds.empty()) return 0;
  }
  long timers = static_cast<long>(std::max<int64_t>(0, impl->nextTimerCheck - nowMs()));
  if (timers < best) best = timers;
  long t = impl->selector.timeTillNextProcessMS();
  if (t >= 0 && t < best) best = t;
  t = impl->dns->timeTillNextProcessMS();
  if (t >= 0 && t < best) best = t;
  return static_cast<unsigned int>(best < 0 ? 0 : best);
}

SipMessage* SipStack::receive() {
  std::lock_guard<std::mutex> guard(impl->receiveLock);
  if (impl->toApplication.empty()) return nullptr;
  SipMessage* m = impl->toApplication.front().release();
  impl->toApplication.pop_front();
  if (const uint64_t flow = Impl::flowOf(m->getSource())) {
    auto it = impl->queuedByFlow.find(flow);
    if (it != impl->queuedByFlow.end() && --it->second == 0) impl->queuedByFlow.erase(it);
  }
  return m;
}

bool SipStack::hasMessage() const {
  std::lock_guard<std::mutex> guard(impl->receiveLock);
  return !impl->toApplication.empty();
}

void SipStack::processOnce(long maxWaitMs) {
  FdSet fdset;
  buildFdSet(fdset);
  long wait = std::min<long>(maxWaitMs, getTimeTillNextProcessMS());
  if (hasMessage()) wait = 0;
  fdset.selectMilliSeconds(wait);
  process(fdset);
}

SelectInterruptor& SipStack::getInterruptor() { return *impl->interruptor; }
TransportSelector& SipStack::getTransportSelector() { return impl->selector; }
const SipStack::Options& SipStack::getOptions() const { return impl->options; }
size_t SipStack::transactionCount() const { return impl->transactions.size(); }
size_t SipStack::completedServerCount() const { return impl->completedServers.size(); }
uint64_t SipStack::overloadRefusals() const { return impl->overloadRefusals.load(); }

}  // namespace sipstack
