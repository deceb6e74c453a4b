// The STUN operations of a UDP socket (classic STUN, RFC 3489): the socket's external (mapped)
// address, the kind of NAT between the socket and the STUN server, and a list of destinations whose
// NAT bindings are kept open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "velklib/Address.h"
#include "velklib/Lock.h"
#include "velklib/Socket.h"
#include "velklib/StunMessage.h"
#include "velklib/Time.h"
#include "velklib/Timer.h"

namespace Tools {

class SSTUNSocket : public SUDPSocket {
public:
  enum : int {
    NatUndetermined = 0,
    NatOpenInternet = 1,
    NatFullCone = 2,
    NatRestrictedCone = 3,
    NatPortRestrictedCone = 4,
    NatSymmetric = 5,
    NatSymmetricFirewall = 6,
    NatUdpBlocked = 7,
    NatPartlyBlocked = 8
  };
  static constexpr unsigned short StandardPort = 3478;

  // A UDP socket on the local port (0: chosen by the system on the first send); answers are waited
  // for at most 500 ms per attempt unless SetReadTimeout says otherwise. Refresh interval 60 s.
  explicit SSTUNSocket(unsigned short localPort = 0);
  ~SSTUNSocket() override;

  // The server to ask; becomes the socket's destination as well. Port 0 means none.
  void SetStunServer(const SInAddr& address, unsigned short serverPort = StandardPort);
  void SetRefreshInterval(const STimeInterval& interval) { refreshInterval = interval; }

  bool DiscoverExternalAddress(bool force);
  bool GetExternalAddress(SInAddr& address, unsigned short& externalPort);
  int DiscoverNatType();
  int GetNatType(bool force);
  std::string GetStunServer();
  bool AddDestForRefresh(const std::wstring& host, unsigned short destPort);
  bool RemoveDestForRefresh(const std::wstring& host, unsigned short destPort);

  // Use count of a destination in the refresh list; 0 when it is not listed.
  int GetRefreshCount(const SInAddr& address, unsigned short destPort);
  STimeInterval GetLastDiscovery() const { return lastDiscovery; }
  bool IsRefreshTimerRunning() const { return refreshTimer.IsRunning(); }

  // The process-wide NAT type shared by all STUN sockets.
  static int GetStoredNatType() { return natType.load(std::memory_order_relaxed); }
  static void SetStoredNatType(int type) { natType.store(type, std::memory_order_relaxed); }

  // Called by SSTUNMessage::Poll before its first send; does nothing here.
  virtual void PrePoll() {}
  // Whether the last Poll ended because a request could not be sent.
  bool LastPollSendFailed() const { return pollSendFailed; }
  // The address and port from which the answer to `request` must come: the destination, with the
  // server's other address or port where the request's CHANGE-REQUEST asks for them. False when the
  // request asks for a change and the server's other address is not known.
  bool GetExpectedSource(const SSTUNMessage& request, SInAddr& address, unsigned short& fromPort) const;

  void OnRefreshTimer();
  VK_NOTIFIER(SSTUNSocket, OnRefreshTimer);

  // When another component is the socket's only reader (the SIP receive loop shares the socket),
  // it hands the STUN datagrams it reads over here and Read takes them from this queue, waiting at
  // most the read time-out, instead of reading the descriptor itself.
  void SetExternalReader(bool on);
  bool HasExternalReader() const { return externalReader.load(std::memory_order_acquire); }
  // Queues one datagram for Read; false (dropped) while no external reader is set or the queue is full.
  bool DeliverPacket(const void* data, int length, const SInAddr& from, unsigned short fromPort);
  bool Read(void* buffer, int length) override;

private:
  friend class SSTUNMessage;
  using Destination = std::pair<uint32_t, unsigned short>;  // address in host order, port

  bool ServerInfoValid() const;
  // A Binding Request with the flags, polled; the answer in `answer`.
  bool Test(unsigned changeFlags, SSTUNMessage& answer);
  bool LocalPort(unsigned short& localPort);
  void SendKeepAlive(const SInAddr& address, unsigned short destPort);

  SInAddr stunServer{0, 0, 0, 0};
  unsigned short stunPort = 0;
  SInAddr externalAddress{0, 0, 0, 0};
  unsigned short externalPort = 0;
  SInAddr changedAddress{0, 0, 0, 0};  // the server's other address, from its last answer
  unsigned short changedPort = 0;
  STimeInterval refreshInterval{60000};
  STimer refreshTimer;
  STimeInterval lastDiscovery;
  std::map<Destination, int> refreshList;
  SMutex lock;
  bool pollSendFailed = false;

  struct Delivered {
    std::string data;
    SInAddr from;
    unsigned short fromPort = 0;
  };
  std::atomic<bool> externalReader{false};
  std::mutex deliveredLock;
  std::condition_variable deliveredSignal;
  std::deque<Delivered> delivered;  // guarded by deliveredLock

  static std::atomic<int> natType;
};

}  // namespace Tools
