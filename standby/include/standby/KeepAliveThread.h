// The keep-alive thread of a handler: one poll loop that listens on the keep-alive port, accepts the
// other server and companion services, reads and dispatches their messages, sends keep-alives once
// per message interval, supervises the peer server for silence and drives peer server checking. The
// master's and the standby's ways are the two subclasses.
#pragma once

#include <poll.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "standby/KeepAliveHandler.h"
#include "standby/KeepAliveSocket.h"

namespace Standby {

class SKeepAliveThread {
public:
  SKeepAliveThread(SKeepAliveHandlerServer& handler, const SPairKey& key);
  virtual ~SKeepAliveThread();
  SKeepAliveThread(const SKeepAliveThread&) = delete;
  SKeepAliveThread& operator=(const SKeepAliveThread&) = delete;

  void Start();
  void RequestStop() { stop = true; }
  // Stops the thread and waits for its end.
  void StopSync();
  bool Running() const { return running; }

  // Unknown peers: how long one may take to send its first whole message, how many may wait, and how
  // many of them from one address. The peer server's address is not bound by the total: a new
  // connection from it takes the place of the oldest one waiting from there when it holds its share.
  static constexpr uint32_t kUnknownPeerTimeoutMs = 5000;
  static constexpr size_t kMaxUnknownPeers = 32;
  static constexpr size_t kMaxUnknownPerAddress = 8;
  // What connections that never authenticated did wrong (refused, silent, malformed, unsealed) is
  // traced at most this often per source address.
  static constexpr uint32_t kQuietTraceMs = 60000;
  // Companion connections: how many one address may hold, and how many all together.
  static constexpr size_t kMaxClientsPerAddress = 32;
  static constexpr size_t kMaxClients = 512;
  // A listening port that cannot be opened is tried again, waiting longer each time up to this.
  static constexpr uint32_t kMaxListenRetryMs = 10000;

protected:
  virtual void InitPeerHandling() {}
  virtual void AddAdditFileDescr(std::vector<pollfd>&) {}
  virtual void ChckAdditFileDescr(const std::vector<pollfd>&) {}
  virtual void IntervalHandling() {}
  virtual void SendKeepAliveToPeer() = 0;
  // False when it closed the connection.
  virtual bool ProcessMsgFromServer(SKeepAliveSocket& c, const SKeepAliveMsgServer& m) = 0;
  virtual void AddtlLoopHandling() {}

  const char* Tag() const { return h.Tag(); }
  void Trace(int level, const char* function, const std::string& text) const;
  // Seals and sends a server message on `c`.
  bool SendServerMsg(SKeepAliveSocket& c, SKeepAliveMsgServer m);
  SKeepAliveMsgServer OwnMsg() const;
  // Closes `c` (the peer or a newcomer); for the peer the connection state is reset. Returns false.
  bool ClosePeer(SKeepAliveSocket& c);
  // A newcomer that authenticated replaces the peer connection.
  void Promote(SKeepAliveSocket& c);
  void PeerLost();
  // A server connection's message failed the pair's authentication before it ever authenticated.
  void KeyMismatch(const SKeepAliveSocket& c);
  // Whether `address` is the peer server's: the one last authenticated, the current connection's or
  // the configured name's, written as an address.
  bool IsPeerAddress(uint32_t address) const;
  bool IsPeer(const SKeepAliveSocket& c) const { return peer.get() == &c; }
  std::unique_ptr<SKeepAliveSocket> NewServerSocket(size_t receive, size_t send) const;

  SKeepAliveHandlerServer& h;
  SPairKey pairKey;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::unique_ptr<SKeepAliveSocket> listener;
  std::unique_ptr<SKeepAliveSocket> peer;       // the authenticated (or first) server connection
  std::unique_ptr<SKeepAliveSocket> candidate;  // a server connection waiting to authenticate
  std::list<std::unique_ptr<SKeepAliveSocket>> unknown;
  // Checks the silent peer's host; owned from the thread's start to its end (none: immediate switchover).
  std::unique_ptr<SPinger> pinger;

private:
  void Main();
  void CreatePinger();
  void ReleasePinger();
  bool StartListening();
  // Opens the listening port when it is due and not open yet.
  void RetryListening();
  void AcceptAll();
  void ReadPeer(std::unique_ptr<SKeepAliveSocket>& c);
  void ProcessAllMsgsFromServer(std::unique_ptr<SKeepAliveSocket>& c);
  std::unique_ptr<SKeepAliveSocket> FirstMessage(std::unique_ptr<SKeepAliveSocket> c);
  // Companion services.
  void NewClient(std::unique_ptr<SKeepAliveSocket> c, uint32_t type);
  void ProcessAllMsgsFromClient(CClient& client);
  void ProcessMsgFromClient(const SKeepAliveMsgClient& m, CClient& client);
  void SendKeepAliveToClient(CClient& client);
  void ReadClients(const std::vector<pollfd>& fds);
  void ClientTimeouts(uint32_t now);
  void CheckServerTimeout(uint32_t now);
  void CloseAllConnections();

  // False when the companion's address, or all companions together, hold as many connections as
  // they may; the refusals are traced together once per interval.
  bool AdmitClient(const SKeepAliveSocket& c);
  void ReportRefusedClients();

  // Per source address: when a line of one kind was last written and how many were left out since.
  class SQuietBySource {
  public:
    // True when a line for `source` may go out now; `skipped` then says how many were left out before.
    // Beyond the sources it keeps apart, the others are counted together as source 0.
    bool Due(uint32_t& source, uint32_t now, unsigned& skipped);

  private:
    struct SEntry {
      uint32_t tick = 0;
      unsigned skipped = 0;
    };
    std::map<uint32_t, SEntry> bySource;
  };
  // A line about a connection that never authenticated: at most one per source address and interval,
  // saying how many were left out before it.
  void QuietTrace(int level, const char* function, uint32_t source, const std::string& text);

  SQuietBySource strangerTrace;
  std::thread thread;
  uint32_t listenTried = 0;
  uint32_t listenRetryMs = 1000;
  bool listenFailedBefore = false;
  size_t refusedClients = 0;  // since the last report
  std::string lastRefused;    // the address of the last one
};

class SKeepAliveThreadPrimary : public SKeepAliveThread {
public:
  using SKeepAliveThread::SKeepAliveThread;

protected:
  void InitPeerHandling() override;
  void AddAdditFileDescr(std::vector<pollfd>& fds) override;
  void ChckAdditFileDescr(const std::vector<pollfd>& fds) override;
  void IntervalHandling() override;
  void SendKeepAliveToPeer() override;
  bool ProcessMsgFromServer(SKeepAliveSocket& c, const SKeepAliveMsgServer& m) override;
  void AddtlLoopHandling() override;

private:
  bool ConnectToBss();
  bool StartAuthentication();
  uint32_t lastAttempt = 0;
};

class SKeepAliveThreadBackup : public SKeepAliveThread {
public:
  using SKeepAliveThread::SKeepAliveThread;

protected:
  void InitPeerHandling() override;
  void AddAdditFileDescr(std::vector<pollfd>& fds) override {
    if (peer) fds.push_back({peer->Fd(), POLLIN, 0});
  }
  void SendKeepAliveToPeer() override;
  bool ProcessMsgFromServer(SKeepAliveSocket& c, const SKeepAliveMsgServer& m) override;

private:
  bool SndRespAndChng2Per(SKeepAliveSocket& c, const Bytes& challenge);
  bool VersionConflict(SKeepAliveSocket& c, const SKeepAliveMsgServer& m);
};

}  // namespace Standby
