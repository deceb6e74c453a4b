// The UDP port pairs (an even RTP port and the next RTCP port) of the server's own media endpoints,
// handed out from one configured range, and the decision whether media sockets are marked with QoS.
#pragma once

#include "velklib/Address.h"
#include "velklib/Object.h"
#include "velklib/Socket.h"

#include <mutex>
#include <vector>

namespace Tools {

class SPortMgr : public SObject {
public:
  // A range whose first port is below 1024 is empty. Binding uses `address` unless it is 0.0.0.0.
  SPortMgr(unsigned short udpFirst, unsigned short udpLast, unsigned short tcpFirst, unsigned short tcpLast,
           bool useQos, bool probeNow, SInAddr address);
  ~SPortMgr() override;
  SPortMgr(const SPortMgr&) = delete;
  SPortMgr& operator=(const SPortMgr&) = delete;

  // Binds the two sockets to the next free pair, searching from where the last allocation ended;
  // `address` 127.0.0.1 leaves the bind address to the manager, 0.0.0.0 binds the manager's own
  // address (every address when that is 0.0.0.0). Safe to call from several threads.
  bool AllocPort(SIPSocket& rtpSocket, SIPSocket& rtcpSocket, SInAddr address = SInAddr());
  // Closes the socket(s) and frees the port(s).
  void ReleasePort(SIPSocket& socket);
  void ReleasePort(SIPSocket& rtpSocket, SIPSocket& rtcpSocket);
  // Probes whether a socket with QoS settings can be bound; a failure switches QoS off for good.
  bool InitQos();

  bool GetUseQos() const { return useQos; }
  bool IsQosProbed() const { return qosProbed; }
  unsigned short GetFirstUdpPort() const { return udp.first; }
  unsigned short GetLastUdpPort() const { return udp.last; }
  int GetUdpPortCount() const { return udp.count; }
  unsigned short GetNextUdpPort() const { return udp.next; }
  bool IsUdpPortInUse(unsigned short port) const;

private:
  struct Entry {
    bool inUse = false;
    int handle = -1;
  };
  struct Range {
    unsigned short first = 0;
    unsigned short last = 0;
    int count = 0;
    unsigned short next = 0;
    std::vector<Entry> table;
  };

  static void BuildRange(Range& range, unsigned short first, unsigned short last);
  SInAddr BindAddress(const SInAddr& address) const;
  bool InitQosLocked();
  void FreePort(unsigned short port, const char* text, const char* outOfRangeText, bool traceReleased);

  SInAddr ownAddress;
  Range udp;
  Range tcp;
  bool useQos = false;
  bool qosProbed = false;
  mutable std::recursive_mutex lock;
};

}  // namespace Tools
