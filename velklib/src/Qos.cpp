#include "velklib/Qos.h"

#include "ChannelPlat.h"
#include "SocketPlat.h"
#include "velklib/Socket.h"
#include "velklib/Trace.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tools {

namespace {

constexpr uint32_t NS = QosNotSpecified;

// Token rate, bucket, peak, latency, delay variation, service type, maximum SDU, minimum policed size.
const SQosFlowSpec templates[17] = {
    {10174, 680, 13875, NS, NS, QosServiceGuaranteed, 640, 80},   // 0
    {10174, 680, 13875, NS, NS, QosServiceGuaranteed, 640, 80},   // 1
    {2200, 136, 3300, NS, NS, QosServiceGuaranteed, 200, 10},     // 2
    {3000, 80, 4000, NS, NS, QosServiceGuaranteed, 80, 5},        // 3
    {2150, 172, 4300, NS, NS, QosServiceGuaranteed, 86, 86},      // 4
    {10174, 680, 13875, NS, NS, QosServiceGuaranteed, 1000, 1},   // 5
    {2200, 240, 4000, NS, NS, QosServiceGuaranteed, 200, 6},      // 6
    {2200, 240, 4000, NS, NS, QosServiceGuaranteed, 200, 6},      // 7
    {2200, 240, 4000, NS, NS, QosServiceGuaranteed, 200, 6},      // 8
    {2200, 240, 4000, NS, NS, QosServiceGuaranteed, 200, 6},      // 9
    {2200, 240, 4000, NS, NS, QosServiceGuaranteed, 200, 6},      // 10
    {2200, 240, 4000, NS, NS, QosServiceGuaranteed, 200, 6},      // 11
    {2200, 240, 4000, NS, NS, QosServiceGuaranteed, 200, 6},      // 12
    {2200, 240, 4000, NS, NS, QosServiceGuaranteed, 200, 6},      // 13
    {2200, 240, 4000, NS, NS, QosServiceGuaranteed, 200, 6},      // 14
    {2200, 240, 4000, NS, NS, QosServiceGuaranteed, 200, 6},      // 15
    {20000, 10000, 20000, NS, NS, QosServiceControlledLoad, 65535, 1},  // 16
};

SQosFlowSpec FlowSpec(bool set, int number, int serviceType) {
  SQosFlowSpec spec;  // every field not specified, service type 0
  if (!set) return spec;
  GetQosTemplate(number, spec);
  spec.serviceType = static_cast<uint32_t>(serviceType) | QosNoSignalling;
  return spec;
}

bool ProtocolMarks(int type, int protocol) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return false;
  int tos = QosDscp(QosServiceGuaranteed) << 2;
  bool ok = ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool GetQosTemplate(int number, SQosFlowSpec& spec) {
  if (number < 0 || number > 16) return false;
  spec = templates[number];
  return true;
}

SQosRequest BuildQosRequest(const SQosSettings& settings, const SInAddr& destination, unsigned short port) {
  SQosRequest request;
  request.receiving = FlowSpec(settings.receiveSet, settings.receiveTemplate, settings.receiveServiceType);
  request.sending = FlowSpec(settings.sendSet, settings.sendTemplate, settings.sendServiceType);
  request.destination = destination;
  request.destinationPort = port;
  request.hasDestination = settings.sendSet && !destination.IsLocalHost() && settings.protocol == 0;
  request.providerLength = request.hasDestination ? 88 : 72;
  return request;
}

int QosDscp(uint32_t serviceType) {
  switch (serviceType & ~QosNoSignalling) {
    case QosServiceGuaranteed: return 46;      // expedited forwarding: media
    case QosServiceControlledLoad: return 24;  // class selector 3: signalling
    case QosServiceNetworkControl: return 48;  // class selector 6
    default: return 0;
  }
}

std::vector<std::string> GetQosProtocols() {
  std::vector<std::string> names;
  if (ProtocolMarks(SOCK_STREAM, IPPROTO_TCP)) names.emplace_back("TCP/IP");
  if (ProtocolMarks(SOCK_DGRAM, IPPROTO_UDP)) names.emplace_back("UDP/IP");
  return names;
}

bool IsQosSupported(int protocol) {
  if (protocol != 0 && protocol != 1) return false;
  const char* wanted = protocol == 0 ? "UDP" : "TCP";
  for (const auto& name : GetQosProtocols()) {
    std::string upper = name;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper.find(wanted) != std::string::npos) return true;
  }
  return false;
}

bool SIPSocket::GetQos(SQosSettings& settings, SInAddr& destination, unsigned short& destinationPort) const {
  settings = qos;
  destination = qosDestination;
  destinationPort = qosDestinationPort;
  return true;
}

bool SIPSocket::SetQos(const SQosSettings& settings, const SInAddr& destination, unsigned short destinationPort) {
  qos = settings;
  qosDestination = destination;
  qosDestinationPort = destinationPort;
  if (!qos.enabled) return true;

  SInAddr target = qosDestination;
  unsigned short targetPort = 0;
  if (qosDestination.IsLocalHost()) {
    GetDestination(target, targetPort);
    qosDestination = target;
    qosDestinationPort = targetPort;
  }
  if (qosDestinationPort != 0) targetPort = qosDestinationPort;
  SQosRequest request = BuildQosRequest(qos, target, destinationPort);

  // The sending flow's service type decides the mark of the packets; receiving flows mark nothing.
  int tos = qos.sendSet ? QosDscp(request.sending.serviceType) << 2 : 0;
  int64_t start = STimeInterval::Now().GetMilliseconds();
  int result = ::setsockopt(handle, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  int error = result == 0 ? 0 : ErrnoToWinsock(errno);
  int64_t elapsed = STimeInterval::Now().GetMilliseconds() - start;
  const char* protocolName = qos.protocol != 0 ? "TCP" : "UDP";

  if (elapsed > 200) {
    VK_TRACE(TraceError, Plat::IoTraceModule(), this, 0, "SIPSocket::SetQos",
             "SetQos - WSAIoctl took " << elapsed << " ms, retval=" << result << ", error=" << error
                                       << " DestAddress=" << target << " DestPort=" << destinationPort
                                       << " Protocol=" << protocolName);
  }
  if (result != 0) {
    SetLastSystemError(error);
    if (error == WSA_IO_PENDING) {
      VK_TRACE(TraceWarning, Plat::IoTraceModule(), this, 0, "SIPSocket::SetQos",
               "SetQos (socketcall is pending) - WSAIoctl failed with " << WSA_IO_PENDING << ", error=" << error);
      return true;
    }
    VK_TRACE(TraceWarning, Plat::IoTraceModule(), this, 0, "SIPSocket::SetQos",
             "SetQos - WSAIoctl failed with " << result << ", error=" << error << " DestAddress=" << target
                                              << " DestPort=" << targetPort << " Protocol=" << qos.protocol);
    return false;
  }
  return true;
}

}  // namespace Tools
