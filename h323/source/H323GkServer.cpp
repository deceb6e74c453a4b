// The gatekeeper server's construction, threads and their restart, the received-message queue, the
// dispatch, request/response bookkeeping, sending and shutdown.
#include "h323/H323GkServer.h"

#include "h323/H323EndPoint.h"
#include "h323/H323Listener.h"
#include "h323/H323Module.h"
#include "velklib/Admission.h"
#include "velklib/Process.h"
#include "velklib/Socket.h"
#include "velklib/Trace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iomanip>
#include <memory>
#include <thread>
#include <utility>

// Runs a gatekeeper's RAS traffic: datagrams are read from a unicast and a multicast transport,
// handled on a thread pool and answered through the unicast transport. A reader thread limits,
// decodes and, for new calls, screens a datagram; Queue then stores it and posts one pool item,
// whose OnRASRequest takes the oldest datagram and lets HandleRasPDU pick the handler by message
// tag. Responses are matched against the request that SendRequestToEp stored in the remote
// endpoint. A reader or timeout thread that ends unasked has a pool item replace it. Senders share
// transportLock while StopTransport takes it alone to empty a slot, queueLock covers the queue
// with its octet count, and shuttingDown stops new queueing and restarts.
#define GK_TRACE(level, name, message) VK_TRACE(level, H323TraceGk(), this, 0, name, message)
#define RAS_TRACE(level, name, message) VK_TRACE(level, H323TraceRas(), this, 0, name, message)

const char* const H323GkServer::DectSingleCellProduct = "dect sc";
const char* const H323GkServer::DectMultiCellProduct = "dect mc";
const char* const H323GkServer::DectSingleCellTag = "dectsc";
const char* const H323GkServer::DectMultiCellTag = "dectmc";

namespace {

// Without a process object the name is empty, so the constructor's gatekeeperIdentifier becomes
// just " Gatekeeper", with its leading space.
std::string ProcessName() {
  Tools::SProcess* process = Tools::SProcess::Instance();
  return process ? process->GetName() : std::string();
}

// Sleeps in slices, ending early once the flag is set.
void SleepUnless(const Tools::STimeInterval& interval, const std::atomic<bool>& flag) {
  // The steady clock keeps the wait right when the system time is changed. The flag is looked at
  // about every 20 ms, so a thread sleeping here delays a shutdown that joins it by little more
  // than one slice.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval.GetMilliseconds());
  while (!flag && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The RAS socket's receive buffer: the system's default holds about 150 requests, a few tens of
// milliseconds of registrations under load, lost whenever the reader thread is off the processor that
// long. 4 MB (capped by the system's maximum) rides out such pauses.
void EnlargeReceiveBuffer(H323TransportUDP& transport) {
  constexpr int ReceiveBufferBytes = 4 * 1024 * 1024;
  // The cast gives null when the read channel is not a UDP socket, and the buffer is then left
  // alone.
  auto* socket = dynamic_cast<Tools::SUDPSocket*>(transport.GetReadChannel());
  int before = 0;
  // The system reports twice what was asked for (its bookkeeping included).
  if (socket == nullptr || !socket->GetOption(SO_RCVBUF, before) || before >= 2 * ReceiveBufferBytes) return;
  // Reached only when the reading is below 8388608, twice the 4194304 asked for. A socket that
  // already reads 8388608 or more returned above, so this call never lowers a larger buffer.
  socket->SetOption(SO_RCVBUF, ReceiveBufferBytes);
}

// Every phone's RAS comes through the unicast reader: the requests of the calls already admitted (the
// callee's admission, the disengages) and the new calls its door refuses. Beside the hundreds of
// threads an overload keeps busy, a reader of normal priority gets too small a share of the cores to
// keep up, and what waits behind it in the socket slows the admitted calls too. Its work is bounded
// by the datagrams that reach it (each source limited before decoding).
constexpr int RasReaderPriority = Tools::SThread::PriorityHighest;

}  // namespace

// ---------------------------------------------------------------------------------------------
// H323GkServer::RasPDU

H323GkServer::RasPDU::RasPDU() {
  VK_TRACE(Tools::TraceInfo3, H323TraceGk(), this, 0, "H323GkServer::RasPDU::RasPDU", "()");
}

H323GkServer::RasPDU::~RasPDU() {
  VK_TRACE(Tools::TraceInfo3, H323TraceGk(), this, 0, "H323GkServer::RasPDU::~RasPDU", "()");
}

// ---------------------------------------------------------------------------------------------
// Construction

H323GkServer::H323GkServer(H323EndPoint* endpoint, const Tools::SIpAddress& unicast,
                           const Tools::SIpAddress& multicast, bool routedCalls)
    : requestTimeout(endpoint->rasRequestTimeout),
      maxRetries(endpoint->rasRequestRetries),
      threadPool(new Tools::SThreadPool(3)),
      routedCalls(routedCalls),
      gatekeeperIdentifier(ProcessName() + " Gatekeeper"),
      endpoint(endpoint),
      multicastAddress(multicast),
      unicastAddress(unicast),
      registeredEndpoints(this) {
  // Created in the body, after the initialisers: the thread starts in its own constructor and goes
  // straight to registeredEndpoints, which must exist by then.
  timeoutThread = new H323GkTimeoutThread(*this, 2);
  GK_TRACE(Tools::TraceInfo3, "H323GkServer::H323GkServer", "()");
}

// The order matters: first the threads that can queue work are stopped, then the queued work is
// waited for, then the pool goes, and only then is the queue emptied, when no pool item is left to
// take from it.
H323GkServer::~H323GkServer() {
  if (!shuttingDown) Shutdown();
  StopTimeoutThread();
  // Waits without a limit, unlike StopTimeoutThread: a late thread still holds a reference to this
  // server and must have ended before the members go.
  DeleteLateTimeoutThreads(true);
  WaitForWorkItems();
  // Shutdown has emptied both slots already, but a restart that was past its shuttingDown check at
  // that moment may have filled one again. With the work items waited for, a second pass catches
  // such a transport; an empty slot costs nothing.
  for (H323TransportUDP** slot : {&unicastTransport, &multicastTransport}) StopTransport(*slot);
  // Messages still queued go with the server.
  delete threadPool;
  threadPool = nullptr;
  {
    Tools::SWaitAndSignal lock(queueLock);
    for (RasPDU* pdu : queue) pdu->DecRef(__FILE__, __LINE__);  // the queue's references
    queue.clear();
    queuedOctets = 0;
  }
  GK_TRACE(Tools::TraceInfo3, "H323GkServer::~H323GkServer", "()");
}

void H323GkServer::PrintOn(std::ostream& out) const {
  out << "Gatekeeper\nGatekeeperId = " << gatekeeperIdentifier << "\n" << registeredEndpoints;
}

// ---------------------------------------------------------------------------------------------
// RAS channels and threads

// The transport leaves its slot under the lock, once no sender uses it (senders find the slot empty
// from then on), and is closed and its thread joined without the lock: a reader that waits for the
// lock to send could not end.
bool H323GkServer::StopTransport(H323TransportUDP*& slot) {
  H323TransportUDP* transport;
  {
    std::unique_lock<std::shared_mutex> lock(transportLock);
    // The exchange hands the transport to just one caller. If a restart and a shutdown stop the
    // same slot together, the second finds null and returns false, so the transport is closed and
    // deleted once.
    transport = std::exchange(slot, nullptr);
  }
  if (transport == nullptr) return false;
  // Bounds how long CloseAndWait waits for the reader, with the same limit that the timeout thread
  // and the work items get.
  transport->joinLimit = stopLimit;
  transport->CloseAndWait();
  delete transport;
  return true;
}

// Can be called again: a slot that is already filled is left as it is. If the multicast transport
// fails to open, the result is false but the unicast reader stays up, and a later call tries only
// the missing one.
bool H323GkServer::StartRasChannels() {
  {
    std::unique_lock<std::shared_mutex> lock(transportLock);
    if (unicastTransport == nullptr) {
      auto* transport = new H323TransportUDP(endpoint, unicastAddress.GetAddress(), unicastAddress.GetPort(), false);
      if (!transport->IsOpen()) {
        delete transport;
        return false;
      }
      // A port the system chose is the one a restarted reader binds again.
      unicastAddress = Tools::SIpAddress(unicastAddress.GetAddress(), transport->GetLocalPort());
      EnlargeReceiveBuffer(*transport);
      // The slot is filled before the thread is created. The thread runs from its constructor on,
      // and HandleRasChannel would return false at once if it found the slot still null.
      unicastTransport = transport;
      transport->AttachThread(new H225RasServerThread(*this, RasReaderPriority));
    }
    if (multicastTransport == nullptr) {
      auto* transport =
          new H323TransportUDP(endpoint, multicastAddress.GetAddress(), multicastAddress.GetPort(), true);
      if (!transport->IsOpen()) {
        delete transport;
        return false;
      }
      multicastAddress = Tools::SIpAddress(multicastAddress.GetAddress(), transport->GetLocalPort());
      multicastTransport = transport;
      // Here too the slot comes first, as HandleRasMCastCh passes its value to ReaderLoop when the
      // new thread starts.
      transport->AttachThread(new H225RasMulticastServerThread(*this, 2));
    }
  }
  return true;
}

bool H323GkServer::HandleRasChannel() { return ReaderLoop(unicastTransport, "H323GkServer::HandleRasChannel"); }

bool H323GkServer::HandleRasMCastCh() { return ReaderLoop(multicastTransport, "H323GkServer::HandleRasMCastCh"); }

// Returns true when the transport was closed, which is how StopTransport ends a reader, and false
// for a missing transport or a read error that carries an error code. ReaderThreadMain reports
// only false as an internal failure.
bool H323GkServer::ReaderLoop(H323TransportUDP* transport, const char* name) {
  if (transport == nullptr) return false;
  // With a timeout this long the read in effect waits for a datagram or for the transport to be
  // closed; the loop needs no periodic wake-up.
  transport->SetReadTimeout(2147483647);
  int transientErrors = 0;
  RasPDU* pdu = nullptr;
  // One datagram buffer for the reader's life: a fresh one for each datagram cost an allocation, its
  // clearing and a second allocation to trim it.
  const std::unique_ptr<unsigned char[]> datagram(new unsigned char[H323TransportUDP::MaxDatagram]);
  while (transport->IsOpen()) {
    // A new object is needed only after the last one went to Queue. Datagrams that were dropped,
    // refused or undecodable leave theirs here to be filled again, which spares an allocation for
    // each of them under a flood.
    if (pdu == nullptr) pdu = new RasPDU;
    int result = H323RasPDU::ReadOk;
    Tools::SInAddr ip;
    unsigned short port = 0;
    if (!transport->Read(datagram.get(), H323TransportUDP::MaxDatagram)) {
      // A datagram larger than any RAS message: its first part filled the buffer, the rest is lost.
      // Dropped like one over its source's rate, and traced with those, summed.
      if (transport->GetLastReadCount() >= H323TransportUDP::MaxDatagram) {
        Dropped();
        continue;
      }
      result = H323RasPDU::ClassifyReadError(transport->GetErrorText());
    } else {
      transport->GetLastReceiveAddress(ip, port);
      // Set before the limits are asked: decodeLimit is charged with this size, and Queue and
      // OnRASRequest later add and subtract the same value in queuedOctets.
      pdu->octets = size_t(transport->GetLastReadCount());
      // A source over its rate, or over the octets it may have decoded in this second, costs no
      // decoding.
      if (!sourceLimit.Allow(ip.Get()) || !decodeLimit.Allow(ip.Get(), unsigned(pdu->octets))) {
        Dropped();
        continue;
      }
      // Undecodable input comes back as a result code and not as a queued message, so the handlers
      // see only decoded ones.
      result = pdu->pdu.ProcessReadData(datagram.get(), pdu->octets);
      // The datagram object is kept for the next one.
      pdu->placeAhead = false;
      if (result == H323RasPDU::ReadOk && RefusedAtTheDoor(*pdu, ip, port)) continue;
    }
    if (result == H323RasPDU::ReadOk) {
      pdu->source = Tools::SIpAddress(ip, port);
      pdu->sourceText = H323TransportAddr::Normalise("ip:" + ip.AsString() + ":" + std::to_string(port));
      RAS_TRACE(Tools::TraceInfo3, name, "() Transport address: " << pdu->sourceText);
      // The queue's reference: Queue hands it on to the pool item that handles the datagram, or
      // gives it back when there is no room.
      pdu->IncRef(__FILE__, __LINE__);
      // Copied before Queue is called: a pool thread may have handled and released the datagram by
      // the time Queue returns.
      const bool placeAhead = pdu->placeAhead;
      // A place promised at the door belongs to a request that a handler will see. When the queue
      // refuses the request nobody would use the promise, so it is given back here.
      if (!Queue(pdu) && placeAhead) WithdrawNewCallAhead(ip.Get());
      // The object now belongs to the queue or is already released, so the reader must not touch
      // or reuse it.
      pdu = nullptr;
    } else if (result == H323RasPDU::ReadFailed) {
      // Closing the transport makes the pending read fail too. Checking for that first lets an
      // intended stop end with true instead of being traced as an error.
      if (!transport->IsOpen()) break;
      // A failed read with neither code set is passed over, and the loop reads again.
      if (transport->GetLastOsError() != 0 || transport->GetLastErrorCode() != 0) {
        GK_TRACE(Tools::TraceError, name,
                 "() Read on RAS channel failed: error=0x" << std::hex << transport->GetLastOsError() << std::dec
                                                           << ", " << transport->GetErrorText());
        // A plain delete is right here and at the end of the loop: the reader's spare object has
        // not been given a reference yet.
        delete pdu;
        return false;
      }
    } else if (result == H323RasPDU::ReadUndecodable) {
      RAS_TRACE(Tools::TraceWarning, name, "() Decode error - discarding RAS message!");
    } else if (result == H323RasPDU::ReadInterrupted) {
      if (!transport->IsOpen()) break;
      // Traces one such error in eleven. The counter is 1 at the first and is traced; the eleventh
      // makes it 11, which the next line sets back to 0, so the twelfth is traced again. A good
      // read in between does not reset it.
      if (++transientErrors == 1)
        GK_TRACE(Tools::TraceInfo, name, "() Ignoring last error on RAS transport channel!");
      if (transientErrors > 10) transientErrors = 0;
    } else {
      RAS_TRACE(Tools::TraceWarning, name, "() Unknown error reading RAS message - ignoring it!");
    }
  }
  delete pdu;
  return true;
}

// Reserves room for a new call before its request is queued, keyed by the sending host. A promise
// given here has to be withdrawn with the same key if the request never reaches a handler.
bool H323GkServer::AdmitNewCallAhead(uint32_t sourceIp) {
  return Tools::SAdmission::PromiseNewCallIfOpen(Tools::SAdmission::HostKey(sourceIp));
}

void H323GkServer::WithdrawNewCallAhead(uint32_t sourceIp) {
  Tools::SAdmission::WithdrawNewCallPromise(Tools::SAdmission::HostKey(sourceIp));
}

// True means the datagram is finished with and the reader may reuse its object. Only admission
// requests to a server that routes calls are screened; other messages return false and go to the
// queue. It runs on the reader thread, so a refusal costs no queue place and no pool item.
bool H323GkServer::RefusedAtTheDoor(RasPDU& pdu, const Tools::SInAddr& ip, unsigned short port) {
  if (!routedCalls || pdu.pdu.GetTag() != H225_RasMessage::e_admissionRequest || pdu.pdu.GetObjectPtr() == nullptr)
    return false;
  const auto& arq = static_cast<const H225_AdmissionRequest&>(pdu.pdu.GetObject());
  // The answering side of a call the server routed to this endpoint: that call is admitted already.
  if (arq.answerCall.GetValue()) return false;
  if (AdmitNewCallAhead(ip.Get())) {
    // Remembered in the datagram so that ReaderLoop knows there is a promise to withdraw if Queue
    // turns it away.
    pdu.placeAhead = true;
    return false;
  }
  H323RasPDU reply;
  reply.BuildAdmissionReject(unsigned(arq.requestSeqNum.GetValue()), H225_AdmissionRejectReason::e_resourceUnavailable);
  const uint64_t count = ++refusedAtTheDoor;
  // A power of two shares no bit with the number below it: 4 & 3 is 0 and is traced, 6 & 5 is 4
  // and is not.
  if ((count & (count - 1)) == 0)  // the 1st, 2nd, 4th ...: a flood does not flood the trace too
    GK_TRACE(Tools::TraceWarning, "H323GkServer::RefusedAtTheDoor",
             "() New calls are refused at the door: an admission request gets AdmissionReject, reason "
             "resourceUnavailable ("
                 << count << " refused so far)");
  // Goes through the per-destination limit, so the reject itself may be withheld. The request
  // counts as refused either way.
  SendRasPdu("ip:" + ip.AsString() + ":" + std::to_string(port), reply);
  return true;
}

// Takes over the caller's reference on `pdu`.
bool H323GkServer::Enqueue(RasPDU* pdu) {
  // The rate is asked for here because callers of Enqueue have not done so. ReaderLoop has, and
  // calls Queue directly, so its datagrams are not counted twice.
  if (sourceLimit.Allow(pdu->source.GetRawAddress())) return Queue(pdu);
  pdu->DecRef(__FILE__, __LINE__);
  Dropped();
  return false;
}

// Takes over one reference on the datagram whatever the outcome: it goes to the queue on success
// and is released on failure. Two limits apply together, the number of datagrams and their summed
// octets, so neither many small nor a few large ones can fill the memory.
bool H323GkServer::Queue(RasPDU* pdu) {
  bool accepted = true;
  {
    Tools::SWaitAndSignal lock(queueLock);
    // shuttingDown is tested under the same lock as the limits, so a datagram that arrives after
    // the flag is set is refused like one that finds no room.
    if (queue.size() >= MaxQueuedDatagrams || queuedOctets + pdu->octets > MaxQueuedOctets || shuttingDown) {
      accepted = false;
    } else {
      queue.push_back(pdu);
      queuedOctets += pdu->octets;
    }
  }
  if (accepted) {
    Tools::SNotifier notifier(new OnRASRequest_SNotifier(this));
    // Counted before the item is handed over, since a pool thread may run it and call WorkDone
    // before QueueWorkItem returns. The WorkDone below undoes the count when the pool refuses.
    WorkQueued();
    if (threadPool != nullptr && threadPool->QueueWorkItem(notifier, nullptr, 0)) return true;
    WorkDone();
    // No pool item will take it: take it back.
    Tools::SWaitAndSignal lock(queueLock);
    for (auto it = queue.begin(); it != queue.end(); ++it)
      if (*it == pdu) {
        queue.erase(it);
        queuedOctets -= pdu->octets;
        break;
      }
  }
  pdu->DecRef(__FILE__, __LINE__);
  Dropped();
  return false;
}

// One counter covers a full queue, a source over its limits and an oversized datagram; the trace
// does not tell them apart.
void H323GkServer::Dropped() {
  ++dropped;
  TraceDrops();
}

// Traces at most once a second and only when a drop happens. From fresh counters, a first drop is
// traced as 1; four more within the same second are silent; a sixth drop a second later reports 5,
// with 6 in all. The silent ones wait for the next drop, as no timer reports them.
void H323GkServer::TraceDrops() {
  const int64_t now = Tools::STimeInterval::Now().GetMilliseconds();
  uint64_t count = 0;
  {
    Tools::SWaitAndSignal lock(queueLock);
    if (now - lastDropTrace < 1000) return;
    lastDropTrace = now;
    count = dropped - droppedTraced;
    droppedTraced = dropped;
  }
  GK_TRACE(Tools::TraceWarning, "H323GkServer::Enqueue",
           "() Dropped " << count << " RAS message(s) (queue full, source over its rate or datagram too large), " << dropped
                         << " in all");
}

size_t H323GkServer::GetQueuedCount() {
  Tools::SWaitAndSignal lock(queueLock);
  return queue.size();
}

size_t H323GkServer::GetQueuedOctets() {
  Tools::SWaitAndSignal lock(queueLock);
  return queuedOctets;
}

// Each pool item takes the oldest datagram, not the one it was posted for. One item is posted for
// each datagram, so the order among items does not matter, and an item that finds the queue empty
// merely reports itself done.
void H323GkServer::OnRASRequest() {
  Tools::SRef<RasPDU> pdu;
  {
    Tools::SWaitAndSignal lock(queueLock);
    if (!queue.empty()) {
      // Takes over the queue's reference.
      pdu = Tools::SRef<RasPDU>::Adopt(queue.front(), VK_HERE);
      queue.pop_front();
      queuedOctets -= pdu->octets;
    }
  }
  if (pdu) {
    // The handler runs without queueLock, so readers can queue and other pool threads can take
    // datagrams meanwhile.
    HandleRasPDU(pdu.Get());
    // Released before WorkDone: whoever waits for the work items may destroy what the datagram's
    // release still needs once the item counts as finished.
    pdu.Reset(VK_HERE);
  }
  WorkDone();
}

// Polls every 5 ms and gives up after stopLimit, so a return does not prove that the items have
// ended; the fatal trace is the only sign that some have not.
void H323GkServer::WaitForWorkItems() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(stopLimit.GetMilliseconds());
  while (inFlight > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (inFlight > 0)
    GK_TRACE(Tools::TraceFatal, "H323GkServer::WaitForWorkItems",
             "() " << inFlight << " work item(s) still running after " << stopLimit.GetMilliseconds() << " ms");
}

// Body of both reader threads. However the read loop ended, by a failure, an exception or a
// transport closed outside a shutdown, the thread waits restartDelay and asks for its replacement.
// Exceptions are caught here because one that leaves a thread's main function would end the
// process.
void H323GkServer::ReaderThreadMain(bool unicast) {
  const char* name = unicast ? "H225RasServerThread::Main" : "H225RasMulticastSrvThread::Main";
  const char* what = unicast ? "server thread" : "multicast server thread";
  GK_TRACE(Tools::TraceInfo, name, "() Started H.323 RAS " << what);
  bool result = true;
  bool failed = false;
  try {
    result = unicast ? HandleRasChannel() : HandleRasMCastCh();
  } catch (const std::exception& error) {
    failed = true;
    GK_TRACE(Tools::TraceFatal, name,
             (unicast ? "() HandleRasChannel threw an exception:" : "() HandleRasMulticastChannel() threw an exception:")
                 << "\n ### " << error.what() << " ###");
  } catch (...) {
    failed = true;
    GK_TRACE(Tools::TraceError, name,
             (unicast ? "() ##### Exception in HandleRasChannel() #####"
                      : "() ##### Exception in HandleRasMulticastChannel() #####"));
  }
  // An exception has already been traced above, so it is kept out of the internal failure message.
  if (!result && !failed && !shuttingDown)
    GK_TRACE(Tools::TraceError, name, "() Stopped H.323 RAS " << what << " due internal failure!");
  else
    GK_TRACE(Tools::TraceInfo, name, "() Stopped H.323 RAS " << what);
  if (shuttingDown) return;
  GK_TRACE(Tools::TraceInfo, name, "() Trying to restart H.323 RAS " << what << " in "
                                                                   << restartDelay.GetMilliseconds() / 1000
                                                                   << " seconds...");
  SleepUnless(restartDelay, shuttingDown);
  // The flag is asked again as the sleep may have ended because of it. The thread cannot do the
  // restart itself: StopTransport joins the reader, and a thread that joins itself never finishes.
  if (!shuttingDown) QueueThreadShutdown(unicast ? UnicastReader : MulticastReader);
}

void H323GkServer::QueueThreadShutdown(int kind) {
  Tools::SNotifier notifier(new OnThreadShutdown_SNotifier(this, kind));
  WorkQueued();
  // If there is no pool or it refuses the item, nobody will call WorkDone for it, so the count is
  // taken back here.
  if (threadPool == nullptr || !threadPool->QueueWorkItem(notifier, nullptr, 2)) WorkDone();
}

// Runs on a pool thread and replaces the thread that asked for it. For a reader the whole
// transport is replaced, socket included; for the timeout thread only the thread is.
void H323GkServer::OnThreadShutdown(int kind) {
  if (kind == UnicastReader || kind == MulticastReader) {
    if (shuttingDown) return;
    const bool unicast = kind == UnicastReader;
    H323TransportUDP*& slot = unicast ? unicastTransport : multicastTransport;
    const Tools::SIpAddress& address = unicast ? unicastAddress : multicastAddress;
    if (StopTransport(slot))
      GK_TRACE(Tools::TraceInfo, "H323GkServer::OnThreadShutdown",
               (unicast ? "() RAS thread stopped" : "() RAS multicast thread stopped"));
    // Opened only after the old transport is closed, because both bind the same address and port.
    // It is done without transportLock, so senders are not held up; they find the slot empty
    // meanwhile and their sends fail.
    auto* transport = new H323TransportUDP(endpoint, address.GetAddress(), address.GetPort(), !unicast);
    // A shutdown may have begun while the old reader was being joined; the new transport is then
    // discarded before it gets a thread.
    if (!transport->IsOpen() || shuttingDown) {
      delete transport;
      return;
    }
    {
      std::unique_lock<std::shared_mutex> lock(transportLock);
      if (slot != nullptr) {  // another restart was quicker
        delete transport;
        return;
      }
      // As at the first start, the slot is filled before the thread that reads it is created.
      slot = transport;
      if (unicast) {
        EnlargeReceiveBuffer(*transport);
        transport->AttachThread(new H225RasServerThread(*this, RasReaderPriority));
      } else {
        transport->AttachThread(new H225RasMulticastServerThread(*this, 2));
      }
    }
    GK_TRACE(Tools::TraceInfo, "H323GkServer::OnThreadShutdown",
             (unicast ? "() RAS thread restarted" : "() RAS multicast thread restarted"));
  } else if (kind == TimeoutThread) {
    // Joins and deletes the thread that ended. It is safe to wait for it here, as this runs on a
    // pool thread and not on the timeout thread.
    StopTimeoutThread();
    if (!shuttingDown) {
      Tools::SWaitAndSignal lock(timeoutThreadLock);
      timeoutThread = new H323GkTimeoutThread(*this, 2);
      GK_TRACE(Tools::TraceInfo, "H323GkServer::OnThreadShutdown", "() RAS timeout thread restarted");
    }
  } else {
    GK_TRACE(Tools::TraceError, "H323GkServer::OnThreadShutdown", "() Unknown thread type " << kind);
  }
}

void H323GkServer::StopTimeoutThread() {
  Tools::SWaitAndSignal lock(timeoutThreadLock);
  if (timeoutThread == nullptr) return;
  // The flag is set before the signal, so a thread woken from its wait finds it on its next test.
  // It also keeps Main from asking for a restart, even if the thread ends long after the wait
  // below has given up.
  timeoutThread->stop = true;
  timeoutThread->wakeUp.Signal();
  if (!timeoutThread->WaitForTermination(stopLimit)) {
    // It ends by itself once what holds it lets go; until then it is kept, not deleted under it.
    GK_TRACE(Tools::TraceFatal, "H323GkServer::StopTimeoutThread",
             "() RAS timeout thread did not stop within " << stopLimit.GetMilliseconds() << " ms");
    lateTimeoutThreads.push_back(timeoutThread);
    timeoutThread = nullptr;
    return;
  }
  delete timeoutThread;
  timeoutThread = nullptr;
  GK_TRACE(Tools::TraceInfo, "H323GkServer::StopTimeoutThread", "() RAS timeout thread stopped");
  // Called with timeoutThreadLock held, which DeleteLateTimeoutThreads locks again, so the lock
  // must be one its holder can take twice.
  DeleteLateTimeoutThreads(false);
}

void H323GkServer::DeleteLateTimeoutThreads(bool wait) {
  Tools::SWaitAndSignal lock(timeoutThreadLock);
  std::vector<H323GkTimeoutThread*> running;
  for (H323GkTimeoutThread* thread : lateTimeoutThreads) {
    // Without wait, an interval of 0 only asks whether the thread has ended; with wait, the call
    // lasts until it has. Threads still running are kept for a later pass.
    if (wait ? thread->WaitForTermination() : thread->WaitForTermination(Tools::STimeInterval(0))) {
      delete thread;
      GK_TRACE(Tools::TraceInfo, "H323GkServer::DeleteLateTimeoutThreads", "() late RAS timeout thread ended");
    } else {
      running.push_back(thread);
    }
  }
  lateTimeoutThreads.swap(running);
}

void H323GkServer::WakeTimeoutThread() {
  Tools::SWaitAndSignal lock(timeoutThreadLock);
  // The pointer is null between a stop and a restart, and a wake-up is then dropped. Nothing is
  // lost by it, as a new thread processes the timer list before its first wait.
  if (timeoutThread != nullptr) timeoutThread->wakeUp.Signal();
}

H225RasServerThread::H225RasServerThread(H323GkServer& server, int priority)
    : Tools::SThread(server.GetEndPoint()->threadValues[4], OwnerDeletes, priority), server(server) {
  // Starts the thread, so it has to stay the constructor's last step, after server is set. Main
  // may be running before the creator receives the pointer.
  Resume();
}

void H225RasServerThread::Main() { server.ReaderThreadMain(true); }

H225RasMulticastServerThread::H225RasMulticastServerThread(H323GkServer& server, int priority)
    : Tools::SThread(server.GetEndPoint()->threadValues[4], OwnerDeletes, priority), server(server) {
  Resume();
}

void H225RasMulticastServerThread::Main() { server.ReaderThreadMain(false); }

H323GkTimeoutThread::H323GkTimeoutThread(H323GkServer& server, int priority)
    : Tools::SThread(server.GetEndPoint()->threadValues[4], OwnerDeletes, priority), server(server) {
  Resume();
}

// Processes the timer list, then sleeps until the next timer is due or WakeTimeoutThread signals.
// The loop ends normally only through stop; an exception ends it too and leads to a replacement.
void H323GkTimeoutThread::Main() {
  const char* name = "H323GkTimeoutThread::Main";
  VK_TRACE(Tools::TraceInfo, H323TraceGk(), this, 0, name, "() Started H.323 RAS server timeout thread");
  try {
    while (!stop) {
      VK_TRACE(Tools::TraceInfo3, H323TraceGk(), this, 0, name, "() Process registered endpoints timer list...");
      Tools::STimeInterval interval;
      server.GetRegisteredEndpoints().ProcRegTimerList(interval);
      // Caps the sleep at one minute: an interval of 3600000 ms becomes 60000, while one of 5000
      // stays. The list is thus looked at again at least that often even without a wake-up.
      if (interval.GetMilliseconds() > 60000) interval = Tools::STimeInterval(60000);
      VK_TRACE(Tools::TraceInfo3, H323TraceGk(), this, 0, name,
               "() Next timer list processing in " << interval.GetMilliseconds() / 1000 << "sec");
      // Processing the list can take time, and a stop requested meanwhile should not have to get
      // through another wait.
      if (stop) break;
      wakeUp.Wait(interval);
    }
  } catch (const std::exception& error) {
    VK_TRACE(Tools::TraceFatal, H323TraceGk(), this, 0, name,
             "() HandleTimeout() threw an exception:\n ### " << error.what() << " ###");
  } catch (...) {
    VK_TRACE(Tools::TraceError, H323TraceGk(), this, 0, name, "() ##### Exception in HandleTimeout() #####");
  }
  VK_TRACE(Tools::TraceInfo, H323TraceGk(), this, 0, name, "() Stopped H.323 RAS server timeout thread");
  // Reached with stop unset only after an exception. The restart goes through the pool because
  // StopTimeoutThread waits for this very thread.
  if (!stop && !server.IsShuttingDown()) server.QueueThreadShutdown(H323GkServer::TimeoutThread);
}

// ---------------------------------------------------------------------------------------------
// Dispatch

bool H323GkServer::HandleRasPDU(RasPDU* pdu) {
  if (pdu == nullptr) return false;
  // The message tag is the index, so an entry's position is its meaning: GRQ is 0, RRQ 3, ARQ 9,
  // RAI 26. The empty entries hold the places of messages without a handler and must stay, or the
  // handlers after them would get the wrong message type.
  static const struct {
    const char* name;
    bool (H323GkServer::*handler)(RasPDU&);
  } table[] = {
      {"GRQ", &H323GkServer::OnReceiveGRQ},       {nullptr, nullptr},  // gatekeeperConfirm
      {nullptr, nullptr},                         {"RRQ", &H323GkServer::OnReceiveRRQ},
      {nullptr, nullptr},                         {nullptr, nullptr},
      {"URQ", &H323GkServer::OnReceiveURQ},       {"UCF", &H323GkServer::OnReceiveUCF},
      {"URJ", &H323GkServer::OnReceiveURJ},       {"ARQ", &H323GkServer::OnReceiveARQ},
      {nullptr, nullptr},                         {nullptr, nullptr},
      {"BRQ", &H323GkServer::OnReceiveBRQ},       {"BCF", &H323GkServer::OnReceiveBCF},
      {"BRJ", &H323GkServer::OnReceiveBRJ},       {"DRQ", &H323GkServer::OnReceiveDRQ},
      {"DCF", &H323GkServer::OnReceiveDCF},       {"DRJ", &H323GkServer::OnReceiveDRJ},
      {"LRQ", &H323GkServer::OnReceiveLRQ},       {"LCF", &H323GkServer::OnReceiveLCF},
      {"LRJ", &H323GkServer::OnReceiveLRJ},       {nullptr, nullptr},  // infoRequest
      {"IRR", &H323GkServer::OnReceiveIRR},       {"NonStandardMessage", &H323GkServer::OnReceiveNonStandard},
      {"UnknownMessageResponse", &H323GkServer::OnReceiveUnknown},
      {"RIP", &H323GkServer::OnReceiveRIP},       {"RAI", &H323GkServer::OnReceiveRAI},
  };
  const unsigned tag = pdu->pdu.GetTag();
  // Handlers cast the decoded object without testing it, so a message without one must not reach
  // them. It goes to OnReceiveUnknown, as do an empty table entry and a tag of 27 or more.
  if (pdu->pdu.GetObjectPtr() != nullptr && tag < std::size(table) && table[tag].name != nullptr) {
    GK_TRACE(Tools::TraceInfo, "H323GkServer::HandleRasPDU",
             "() RECV RAS " << table[tag].name << " from " << pdu->sourceText);
    return (this->*table[tag].handler)(*pdu);
  }
  GK_TRACE(Tools::TraceInfo, "H323GkServer::HandleRasPDU", "() RECV RAS unknown message from " << pdu->sourceText);
  return OnReceiveUnknown(*pdu);
}

bool H323GkServer::OnReceiveURJ(RasPDU&) { return false; }
bool H323GkServer::OnReceiveNonStandard(RasPDU&) { return false; }
bool H323GkServer::OnReceiveRIP(RasPDU&) { return false; }
bool H323GkServer::OnReceiveRAI(RasPDU&) { return false; }

namespace {
// T has to be the type that belongs to the message's tag, as the cast is unchecked. The handlers
// below get that from the dispatch table.
template <class T>
unsigned SequenceOf(const H323RasPDU& pdu) {
  return unsigned(static_cast<const T&>(pdu.GetObject()).requestSeqNum.GetValue());
}
}  // namespace

// Shared by confirms and rejects alike: tag names the request being answered, not the message
// received, so a DCF and a DRJ both pass disengageRequest. The endpoint is found by the sender's
// address. An unregistration confirm returns true even when the endpoint is unknown or nothing
// matches; for the others true means matched.
bool H323GkServer::OnResponse(RasPDU& pdu, unsigned tag, unsigned sequence, const char* name) {
  const bool ucf = tag == H225_RasMessage::e_unregistrationRequest;
  auto found = Tools::SRef<H323RemoteEndpoint>::Adopt(registeredEndpoints.FindEpByTsap(pdu.source), VK_HERE);
  if (!found) return ucf;
  const bool matched = CheckForResponse(*found, tag, sequence);
  if (matched) {
    // The endpoint has answered, so the count that SendRequestToEp raised starts again from zero.
    found->attempts = 0;
    // The identifier passed in lives inside the endpoint being erased; the reference in found
    // keeps that object alive until the call is over.
    if (ucf) registeredEndpoints.Erase(found->endpointIdentifier);
  }
  GK_TRACE(Tools::TraceInfo2, name, "() response " << (matched ? "matched" : "not matched"));
  found.Reset(VK_HERE);
  return matched || ucf;
}

bool H323GkServer::OnReceiveUCF(RasPDU& pdu) {
  return OnResponse(pdu, H225_RasMessage::e_unregistrationRequest, SequenceOf<H225_UnregistrationConfirm>(pdu.pdu),
                    "H323GkServer::OnReceiveUCF");
}
bool H323GkServer::OnReceiveBCF(RasPDU& pdu) {
  return OnResponse(pdu, H225_RasMessage::e_bandwidthRequest, SequenceOf<H225_BandwidthConfirm>(pdu.pdu),
                    "H323GkServer::OnReceiveBCF");
}
bool H323GkServer::OnReceiveBRJ(RasPDU& pdu) {
  return OnResponse(pdu, H225_RasMessage::e_bandwidthRequest, SequenceOf<H225_BandwidthReject>(pdu.pdu),
                    "H323GkServer::OnReceiveBRJ");
}
bool H323GkServer::OnReceiveIRR(RasPDU& pdu) {
  return OnResponse(pdu, H225_RasMessage::e_infoRequest, SequenceOf<H225_InfoRequestResponse>(pdu.pdu),
                    "H323GkServer::OnReceiveIRR");
}
bool H323GkServer::OnReceiveDCF(RasPDU& pdu) {
  return OnResponse(pdu, H225_RasMessage::e_disengageRequest, SequenceOf<H225_DisengageConfirm>(pdu.pdu),
                    "H323GkServer::OnReceiveDCF");
}
bool H323GkServer::OnReceiveDRJ(RasPDU& pdu) {
  return OnResponse(pdu, H225_RasMessage::e_disengageRequest, SequenceOf<H225_DisengageReject>(pdu.pdu),
                    "H323GkServer::OnReceiveDRJ");
}
bool H323GkServer::OnReceiveLCF(RasPDU& pdu) {
  return OnResponse(pdu, H225_RasMessage::e_locationRequest, SequenceOf<H225_LocationConfirm>(pdu.pdu),
                    "H323GkServer::OnReceiveLCF");
}
bool H323GkServer::OnReceiveLRJ(RasPDU& pdu) {
  return OnResponse(pdu, H225_RasMessage::e_locationRequest, SequenceOf<H225_LocationReject>(pdu.pdu),
                    "H323GkServer::OnReceiveLRJ");
}

bool H323GkServer::CheckForResponse(H323RemoteEndpoint& endpoint, unsigned tag, unsigned sequence) {
  // With no request pending the tag becomes the largest unsigned value, which no response tag
  // equals, so an unasked response is rejected as a wrong tag.
  const unsigned pendingTag = endpoint.pendingRequest.GetObjectPtr() ? endpoint.pendingRequest.GetTag() : ~0u;
  if (tag != pendingTag) {
    GK_TRACE(Tools::TraceWarning, "H323GkServer::CheckForResponse",
             "() Wrong tag in received ras message: " << tag << " " << endpoint.pendingRequest);
    return false;
  }
  // The tag alone is not enough: a late answer to an earlier request of the same kind differs only
  // in its number.
  if (sequence != endpoint.pendingSequence) {
    GK_TRACE(Tools::TraceWarning, "H323GkServer::CheckForResponse",
             "() Wrong sequence number in received ras message: " << sequence << " " << endpoint.pendingRequest);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Sending

unsigned H323GkServer::NextSequenceNumber() {
  Tools::SWaitAndSignal lock(sequenceLock);
  // Numbers run from 1 to 65535; after 65535 the counter steps to 65536 and is set back to 1, so 0
  // is not handed out on the wrap.
  if (++sequenceCounter > 65535) sequenceCounter = 1;
  return sequenceCounter;
}

// Applies the per-destination limit and then sends. A destination that cannot be parsed skips the
// limit, and SendUnlimited traces and refuses it.
bool H323GkServer::SendRasPdu(const std::string& destination, const H323RasPDU& pdu) {
  Tools::SInAddr ip;
  unsigned short port = 0;
  if (H323TransportAddr(destination).GetIpAndPort(ip, port, "udp") && !replyLimit.Allow(ip.Get())) {
    GK_TRACE(Tools::TraceInfo2, "H323GkServer::SendRasPdu", "() Too many RAS messages to " << destination
                                                                                          << " this second, not sent");
    return false;
  }
  return SendUnlimited(destination, pdu);
}

// The lock is held for the send alone: the RAS reader, which sends the door's rejects, must not wait
// while a pool thread that holds it (and runs at a lower priority) encodes, or waits for a core.
bool H323GkServer::SendUnlimited(const std::string& destination, const H323RasPDU& pdu) {
  Tools::SInAddr ip;
  // Preset before the address is parsed, so that it is the default where the text brings no port;
  // a port of 0 is refused below.
  unsigned short port = H323TransportUDP::DefaultRasPort;
  if (!H323TransportAddr(destination).GetIpAndPort(ip, port, "udp") || !ip.IsSet() || port == 0) {
    GK_TRACE(Tools::TraceWarning, "H323GkServer::SendRasPdu", "() Cannot send RAS PDU to " << destination);
    return false;
  }
  std::vector<unsigned char> octets;
  if (pdu.PrepareWriteData(octets) != H323RasPDU::WriteOk) return false;
  // Shared, so several threads can send at once, while StopTransport, which needs the lock alone,
  // cannot remove and delete the transport in the middle of a write.
  std::shared_lock<std::shared_mutex> lock(transportLock);
  if (unicastTransport == nullptr) {
    GK_TRACE(Tools::TraceError, "H323GkServer::SendRasPdu", "() Invalid pointer to transport object!");
    return false;
  }
  RAS_TRACE(Tools::TraceInfo2, "H323GkServer::SendRasPdu", "() <-Sent RAS PDU to " << destination);
  if (unicastTransport->WritePDUTo(octets, ip, port)) return true;
  lastSendError = unicastTransport->GetLastOsError();
  return false;
}

bool H323GkServer::SendRequestToEp(H323RemoteEndpoint& endpoint, const H323RasPDU& pdu) {
  // Stored before sending, since the answer may be handled on another thread before SendRasPdu
  // returns. CheckForResponse also compares pendingSequence, which is not set here. If the send
  // fails the request stays pending, but attempts is not raised.
  endpoint.pendingRequest = pdu;
  if (!SendRasPdu(endpoint.rasAddress, pdu)) return false;
  ++endpoint.attempts;
  return true;
}

namespace {

// A datagram socket each thread keeps for asking the kernel its route; closed when the thread ends.
struct RouteProbe {
  int fd = -1;
  bool connected = false;
  ~RouteProbe() {
    if (fd >= 0) ::close(fd);
  }
};

// The address the kernel sends from towards `destination` (a connected datagram socket; nothing is sent).
// Every admission asks, so the socket is kept: dissolving the last association lets the next connect
// choose its source afresh, as a new socket would.
bool SourceAddressTowards(const Tools::SInAddr& destination, Tools::SInAddr& source) {
  if (!destination.IsSet()) return false;
  // One socket per thread, so concurrent admissions need no lock and do not change each other's
  // association.
  thread_local RouteProbe probe;
  if (probe.fd < 0) {
    probe.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (probe.fd < 0) return false;
  } else if (probe.connected) {
    sockaddr dissolve{};
    dissolve.sa_family = AF_UNSPEC;
    if (::connect(probe.fd, &dissolve, sizeof dissolve) != 0) {
      ::close(probe.fd);
      probe.fd = -1;
      probe.connected = false;
      // The descriptor is -1 now, so this second call takes the branch that opens a new socket and
      // cannot recurse again.
      return SourceAddressTowards(destination, source);
    }
    probe.connected = false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1719);
  to.sin_addr.s_addr = destination.Get();
  sockaddr_in from{};
  socklen_t length = sizeof from;
  // Only a successful connect leaves an association to dissolve, and the next call relies on this
  // flag to know that.
  probe.connected = ::connect(probe.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  // An all-zero source address counts as a failure, and the caller then tries another way to find
  // one.
  const bool ok = probe.connected && ::getsockname(probe.fd, reinterpret_cast<sockaddr*>(&from), &length) == 0 &&
                  from.sin_addr.s_addr != 0;
  if (ok) source.Set(from.sin_addr.s_addr);
  return ok;
}

}  // namespace

bool H323GkServer::SetUpOwnCallSigTrspPDU(H225_TransportAddress& address, const Tools::SInAddr* requester) {
  Tools::SInAddr local;
  {
    std::shared_lock<std::shared_mutex> lock(transportLock);
    if (unicastTransport == nullptr) {
      GK_TRACE(Tools::TraceError, "H323GkSrv::SetUpOwnCallSigTrspPDU", "() Invalid pointer to transport object!");
      return false;
    }
    unicastTransport->SetUpTransportPDU(address, true);
    // Copied so that the lock can be released before the route is asked for and the listeners are
    // searched.
    local = unicastTransport->GetLocalIp();
  }
  // Only IPv4 addresses are handled from here on; another kind is reported as a failure.
  if (address.GetTag() != H225_TransportAddress::e_ipAddress) return false;
  // A socket bound to every interface has no address of its own: 0.0.0.0 would send the caller's
  // Setup nowhere.
  if (!local.IsSet()) {
    Tools::SInAddr best;
    if ((requester != nullptr && SourceAddressTowards(*requester, best)) ||
        (Tools::SIPSocket::GetPreferredLocalAddress(best) && best.IsSet()))
      local = best;
  }
  for (H323ListenerTCP* listener : endpoint->GetListeners())
    if (listener != nullptr && listener->IsLocalAddress(local)) {
      H323SetTransportAddress(address, local, listener->GetListenerPort());
      return true;
    }
  H323SetTransportAddress(address, local, 1720);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Hook defaults

void H323GkServer::OnSendURQ(H323RasPDU&) {}

// The default only traces an error and returns 0, leaving the aliases and the reference as they
// were given; a derived server has to override it for registrations to have an effect.
int H323GkServer::OnRegisterRemoteEp(const Tools::SIpAddress& address, H323GkAliases& aliases, Tools::SRefCnt*&,
                                     int terminalType, int codecs, const std::wstring&, int faxChannels) {
  GK_TRACE(Tools::TraceError, "H323GkServer::OnRegisterRemoteEp",
           "(" << address.AsString() << ", " << aliases << ", " << terminalType << ", " << codecs << ", "
               << faxChannels << ") Base class method called: OnRegisterRemoteEndpoint!");
  return 0;
}

bool H323GkServer::OnKeepAliveRegister(H323RemoteEndpoint& remote) {
  GK_TRACE(Tools::TraceError, "H323GkServer::OnKeepAliveRegister",
           "(" << remote.endpointIdentifier << ") Base class method called: OnKeepAliveRegister!");
  return true;
}

bool H323GkServer::OnReleaseRemoteEp(const Tools::SIpAddress& address, H323GkAliases& aliases, Tools::SRefCnt*&,
                                     int terminalType) {
  GK_TRACE(Tools::TraceError, "H323GkServer::OnReleaseRemoteEp",
           "(" << address.AsString() << ", " << aliases << ", " << terminalType
               << ") Base class method called: OnReleaseRemoteEndpoint!");
  return true;
}

// Returns true without changing the address, so what the caller passed in stands as the result.
bool H323GkServer::OnResolveAddress(const std::string& alias, Tools::SIpAddress& address) {
  GK_TRACE(Tools::TraceInfo3, "H323GkServer::OnResolveAddress", "(" << alias << ", " << address.AsString() << ")");
  return true;
}

bool H323GkServer::OnResolveAddress(Tools::SIpAddress& address) {
  GK_TRACE(Tools::TraceInfo3, "H323GkServer::OnResolveAddress", "(" << address.AsString() << ")");
  return true;
}

// Admits the request without looking at it; a derived server that limits calls overrides this.
bool H323GkServer::OnAdmissionRequest(H323GkAliases&, Tools::SRefCnt*, int) {
  GK_TRACE(Tools::TraceInfo3, "H323GkServer::OnAdmissionRequest", "()");
  return true;
}

bool H323GkServer::OnDisengageRequest(H323GkAliases&, Tools::SRefCnt*, int) {
  GK_TRACE(Tools::TraceInfo3, "H323GkServer::OnDisengageRequest", "()");
  return true;
}

// ---------------------------------------------------------------------------------------------
// Shutdown

void H323GkServer::Shutdown() {
  // Set before anything is stopped: from here Queue refuses datagrams, and a reader or timeout
  // thread that ends does not ask for a replacement.
  shuttingDown = true;
  // Done while the unicast transport is still there, as SendUnlimited needs it for whatever is
  // sent to the endpoints. Answers that arrive now are no longer queued.
  UnregisterAllEndpoints();
  for (H323TransportUDP** slot : {&unicastTransport, &multicastTransport})
    if (StopTransport(*slot))
      GK_TRACE(Tools::TraceInfo, "H323GkServer::Shutdown",
               (slot == &unicastTransport ? "() RAS thread stopped" : "() RAS multicast thread stopped"));
  // A request still being handled may release the last reference on a registration, whose handlers
  // belong to a derived server: its destructor calls this before its own members go.
  WaitForWorkItems();
}
