// The UDP transport's channel on the server's own socket: bound to the server's address and SIP
// port, optionally with QoS (the socket marked as signalling).
#pragma once

#include <memory>

#include "sipstack/UdpChannel.h"
#include "velklib/Address.h"
#include "velklib/Socket.h"

namespace VkSIP {

class VkSIPUdpChannel : public sipstack::UdpChannel {
public:
  VkSIPUdpChannel(bool qosWanted, unsigned short port, const Tools::SInAddr& localAddress);
  ~VkSIPUdpChannel() override;

  int Open(int ipVersion) override;
  int Bind(const sockaddr* address, socklen_t length) override;
  int Close() override;
  int SendTo(const char* buffer, int length, int flags, const sockaddr* to, socklen_t toLength) override;
  int RecvFrom(char* buffer, int size, int flags, sockaddr* from, socklen_t* fromLength) override;
  int GetSocket() override;
  void PrepareDirectSending() override;

  Tools::SUDPSocket* GetUdpSocket() const { return socket.get(); }
  // The errno of a failed socket or bind (0 when the channel is bound).
  int GetOpenError() const { return openError; }

private:
  std::unique_ptr<Tools::SUDPSocket> socket;
  int openError = 0;
};

}  // namespace VkSIP
