#include "velklib/RtpPort.h"

#include "ChannelPlat.h"
#include "velklib/Trace.h"

namespace Tools {

void SPortMgr::BuildRange(Range& range, unsigned short first, unsigned short last) {
  range = Range();
  if (first < 1024) return;
  int count = static_cast<int>(last) - static_cast<int>(first) + 1;
  if (count <= 0) {
    VK_TRACE(TraceWarning, Plat::IoTraceModule(), nullptr, 0, "SPortMgr::SPortMgr",
             "() port range " << first << " - " << last << " is empty, last port below first port");
    return;
  }
  range.first = first;
  range.last = last;
  range.next = first;
  range.count = count;
  range.table.assign(static_cast<size_t>(count), Entry());
}

SPortMgr::SPortMgr(unsigned short udpFirst, unsigned short udpLast, unsigned short tcpFirst, unsigned short tcpLast,
                   bool wantQos, bool probeNow, SInAddr address)
    : ownAddress(address) {
  BuildRange(udp, udpFirst, udpLast);
  BuildRange(tcp, tcpFirst, tcpLast);
  useQos = wantQos && IsQosSupported(0);
  if (!useQos) VK_TRACE(TraceInfo, Plat::IoTraceModule(), this, 0, "SPortMgr::SPortMgr", "No QOS support");
  qosProbed = probeNow;
  if (useQos && probeNow) {
    useQos = InitQos();
    qosProbed = true;
  }
  VK_TRACE(TraceInfo, Plat::IoTraceModule(), this, 0, "SPortMgr::SPortMgr",
           "UDP-Range: " << udp.first << " - " << udp.last << ", TCP-Range: " << tcp.first << " - " << tcp.last
                         << ", UseQos=" << useQos << ", IPaddress=" << ownAddress);
}

SPortMgr::~SPortMgr() {
  // The sockets that still hold ports belong to their owners, who close them; closing their
  // descriptors here would let an owner later close a descriptor reused by someone else.
  int count = 0;
  for (const Range* range : {&udp, &tcp})
    for (const auto& entry : range->table)
      if (entry.inUse) ++count;
  VK_TRACE(TraceInfo, Plat::IoTraceModule(), this, 0, "SPortMgr::~SPortMgr",
           "Stopping PortMgr, ports still marked as used =" << count);
}

bool SPortMgr::IsUdpPortInUse(unsigned short port) const {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (udp.count <= 0 || port < udp.first || port > udp.last) return false;
  return udp.table[port - udp.first].inUse;
}

SInAddr SPortMgr::BindAddress(const SInAddr& address) const {
  // No address asked for: the manager's own, the one the server's listeners bind.
  if (!address.IsSet()) return ownAddress;
  if (!address.IsLocalHost()) return address;
  if (ownAddress.IsSet()) return ownAddress;
  SInAddr preferred;
  if (SIPSocket::GetPreferredLocalAddress(preferred)) return preferred;
  return SInAddr(0, 0, 0, 0);
}

bool SPortMgr::AllocPort(SIPSocket& rtpSocket, SIPSocket& rtcpSocket, SInAddr address) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  const char* name = "SPortMgr::AllocPort";
  int tries = udp.count;
  int p = udp.next;
  if (p & 1) ++p;
  int q = p + 1;
  if (useQos && !qosProbed) {
    useQos = InitQosLocked();
    qosProbed = true;
  }
  if (q > udp.last) {
    p = udp.first;
    q = udp.first + 1;
  }
  VK_TRACE(TraceInfo2, Plat::IoTraceModule(), this, 0, name, "Try to alloc UdpPorts=" << p << ", Range=" << tries);
  int inUse = 0;
  int failedFirst = 0;
  int failedSecond = 0;
  SInAddr bindAddress = BindAddress(address);
  while (tries > 0) {
    --tries;
    Entry& rtpEntry = udp.table[static_cast<size_t>(p - udp.first)];
    if (rtpEntry.inUse) {
      ++inUse;
    } else if (!rtpSocket.Listen(bindAddress, 5, static_cast<unsigned short>(p), true)) {
      ++failedFirst;
    } else if (rtcpSocket.Listen(bindAddress, 5, static_cast<unsigned short>(q), true)) {
      rtpEntry.inUse = true;
      rtpEntry.handle = rtpSocket.GetHandle();
      Entry& rtcpEntry = udp.table[static_cast<size_t>(q - udp.first)];
      rtcpEntry.inUse = true;
      rtcpEntry.handle = rtcpSocket.GetHandle();
      udp.next = static_cast<unsigned short>(q + 1 > udp.last ? udp.first : q + 1);
      VK_TRACE(TraceInfo2, Plat::IoTraceModule(), this, 0, name,
               "Allocated UdpPorts=" << p << " + " << q << ", Range=" << tries << ", InUseCount=" << inUse
                                     << ", TryToListenCount1=" << failedFirst << ", TryToListenCount2=" << failedSecond);
      return true;
    } else {
      ++failedSecond;
      rtpSocket.Close();
      rtpEntry.inUse = false;
      rtpEntry.handle = -1;
    }
    p += 2;
    q = p + 1;
    if (q > udp.last) {
      p = udp.first;
      q = udp.first + 1;
    }
  }
  VK_TRACE(TraceWarning, Plat::IoTraceModule(), this, 0, name,
           "No free UdpPorts available! , Range=" << tries << ", InUseCount=" << inUse
                                                  << ", TryToListenCount1=" << failedFirst
                                                  << ", TryToListenCount2=" << failedSecond);
  return false;
}

void SPortMgr::FreePort(unsigned short port, const char* text, const char* outOfRangeText, bool traceReleased) {
  if (udp.count <= 0 || port < udp.first || port > udp.last) {
    VK_TRACE(TraceError, Plat::IoTraceModule(), this, 0, "SPortMgr::ReleasePort",
             outOfRangeText << port << " - out of range!" << ", Startport=" << udp.first << ", Endport=" << udp.last);
    return;
  }
  Entry& entry = udp.table[port - udp.first];
  entry.inUse = false;
  entry.handle = -1;
  if (traceReleased)
    VK_TRACE(TraceInfo2, Plat::IoTraceModule(), this, 0, "SPortMgr::ReleasePort",
             text << port << ", Startport=" << udp.first << ", Endport=" << udp.last);
}

void SPortMgr::ReleasePort(SIPSocket& socket) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  unsigned short port = socket.GetLocalPort();
  if (!socket.IsOpen())
    VK_TRACE(TraceWarning, Plat::IoTraceModule(), this, 0, "SPortMgr::ReleasePort",
             "UdpPort=" << port << " already closed!" << ", Startport=" << udp.first << ", Endport=" << udp.last);
  socket.Close();
  FreePort(port, "Released UdpPort=", "ReleasePort with UdpPort=", true);
}

void SPortMgr::ReleasePort(SIPSocket& rtpSocket, SIPSocket& rtcpSocket) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  unsigned short p1 = rtpSocket.GetLocalPort();
  unsigned short p2 = rtcpSocket.GetLocalPort();
  struct Item {
    SIPSocket& socket;
    unsigned short port;
    const char* text;
    const char* outOfRange;
  };
  Item items[2] = {{rtpSocket, p1, "UdpPort1=", "ReleasePort with UdpPort1="},
                   {rtcpSocket, p2, "UdpPort2=", "ReleasePort with UdpPort2="}};
  for (auto& item : items) {
    if (!item.socket.IsOpen())
      VK_TRACE(TraceWarning, Plat::IoTraceModule(), this, 0, "SPortMgr::ReleasePort",
               item.text << item.port << " already closed!" << ", Startport=" << udp.first << ", Endport=" << udp.last);
    item.socket.Close();
    FreePort(item.port, item.text, item.outOfRange, false);
  }
  VK_TRACE(TraceInfo2, Plat::IoTraceModule(), this, 0, "SPortMgr::ReleasePort",
           "Released UdpPorts=" << p1 << " + " << p2 << ", Startport=" << udp.first << ", Endport=" << udp.last);
}

bool SPortMgr::InitQos() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return InitQosLocked();
}

bool SPortMgr::InitQosLocked() {
  if (!useQos) return false;
  SQosSettings settings;
  settings.enabled = true;
  settings.protocol = 0;
  settings.receiveSet = true;
  settings.receiveTemplate = 0;
  settings.receiveServiceType = QosServiceGuaranteed;
  settings.sendSet = true;
  settings.sendTemplate = 0;
  settings.sendServiceType = QosServiceGuaranteed;
  SInAddr address = BindAddress(SInAddr());

  unsigned short port = 5000;
  {
    SUDPSocket probe(0);
    while (port < 10000 && !probe.Listen(address, 5, port, true)) ++port;
    probe.Close();
  }
  if (port >= 10000) return false;

  SUDPSocket qosSocket(settings, 0);
  SInAddr destination(192, 168, 0, 1);
  qosSocket.SetDestination(destination, port);
  if (qosSocket.Listen(address, 5, port, true)) {
    qosSocket.Close();
    VK_TRACE(TraceInfo, Plat::IoTraceModule(), this, 0, "SPortMgr::InitQos", "QOS init succeeded!");
    return true;
  }
  useQos = false;
  VK_TRACE(TraceWarning, Plat::IoTraceModule(), this, 0, "SPortMgr::InitQos",
           "QOS init failed, Error=" << WSAGetLastError());
  qosSocket.Close();
  return false;
}

}  // namespace Tools
