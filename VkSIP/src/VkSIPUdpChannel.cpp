#include "VkSIP/VkSIPUdpChannel.h"

#include <cerrno>
#include <cstring>

#include "ChannelIo.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "velklib/Qos.h"
#include "velklib/Trace.h"

namespace VkSIP {

VkSIPUdpChannel::VkSIPUdpChannel(bool qosWanted, unsigned short port, const Tools::SInAddr& localAddress) {
  const char* name = "VkSIPUdpChannel::VkSIPUdpChannel";
  VK_TRACE(Tools::TraceInfo, VkSIPTraceModule(), this, 0, name,
           "() try to create SIP UDP socket, QoS: " << (qosWanted ? 1 : 0) << " Interface: " << localAddress.AsString()
                                                    << " Port: " << port);
  if (qosWanted && !Tools::IsQosSupported(0)) {
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), this, 0, name,
             "() QoS not supported by this machine! Continue without QoS");
    qosWanted = false;
  }
  if (qosWanted) {
    Tools::SQosSettings qos;
    qos.enabled = true;
    socket = std::make_unique<Tools::SUDPSocket>(qos, 0);
  } else {
    socket = std::make_unique<Tools::SUDPSocket>(0);
  }
  if (!socket->IsOpen()) {
    openError = errno ? errno : EIO;
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), this, 0, name, "() failed to create SIP socket");
    socket.reset();
    return;
  }
  // Exclusive: another program on the SIP port must make this fail, not share the datagrams.
  if (!socket->Bind(localAddress, 5, port, true)) {
    openError = errno ? errno : EIO;
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), this, 0, name,
             "() failed to listen on SIP socket, Interface: " << localAddress.AsString() << " Port: " << port << ": "
                                                             << std::strerror(openError));
    socket.reset();
    return;
  }
  if (socket->SetBlocking(true))
    VK_TRACE(Tools::TraceInfo, VkSIPTraceModule(), this, 0, name,
             "() Successfully set socket, handle=" << socket->GetHandle() << " to non-blocking mode");
  else
    VK_TRACE(Tools::TraceError, VkSIPTraceModule(), this, 0, name,
             "() Failed to set socket, handle=" << socket->GetHandle() << " to non-blocking mode!");
}

VkSIPUdpChannel::~VkSIPUdpChannel() = default;

int VkSIPUdpChannel::Open(int version) {
  ipVersion = version;
  VK_TRACE(Tools::TraceInfo, SIPTraceModule(), this, 0, "VkSIPUdpChannel::Open",
           "() handle=" << (socket ? socket->GetHandle() : 0));
  return -1;  // the transport keeps no socket of its own
}

int VkSIPUdpChannel::Bind(const sockaddr*, socklen_t) {
  VK_TRACE(Tools::TraceInfo, SIPTraceModule(), this, 0, "VkSIPUdpChannel::Bind",
           "() called bind of VkSIPUdpChannel handle=" << (socket ? socket->GetHandle() : 0));
  return 0;
}

int VkSIPUdpChannel::Close() { return 0; }

int VkSIPUdpChannel::SendTo(const char* buffer, int length, int, const sockaddr* to, socklen_t) {
  return detail::ChannelSendTo(socket.get(), buffer, length, to, true);
}

int VkSIPUdpChannel::RecvFrom(char* buffer, int size, int, sockaddr* from, socklen_t*) {
  return detail::ChannelRecvFrom(socket.get(), buffer, size, from);
}

void VkSIPUdpChannel::PrepareDirectSending() {
  // The transport's sender writes to the socket itself: it carries its mark from the start.
  if (socket) detail::MarkSignalling(socket.get(), Tools::SInAddr(127, 0, 0, 1), 0);
}

int VkSIPUdpChannel::GetSocket() { return socket ? socket->GetHandle() : -1; }

}  // namespace VkSIP
