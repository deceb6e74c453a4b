// The UDP transport's channel on a STUN socket the server was given: SIP shares the socket whose NAT
// binding STUN found, and the transport's mapped address is the STUN-discovered one. Once the stack
// loop runs it is the socket's only reader and hands STUN answers to the STUN socket.
#pragma once

#include "sipstack/UdpChannel.h"
#include "velklib/Stun.h"

namespace VkSIP {

class VkSIPStunUdpChannel : public sipstack::UdpChannel {
public:
  // The STUN socket is not owned: it outlives the channel.
  explicit VkSIPStunUdpChannel(Tools::SSTUNSocket* stunSocket);
  ~VkSIPStunUdpChannel() override;

  int Open(int ipVersion) override;
  int Bind(const sockaddr* address, socklen_t length) override;
  int Close() override;
  int SendTo(const char* buffer, int length, int flags, const sockaddr* to, socklen_t toLength) override;
  int RecvFrom(char* buffer, int size, int flags, sockaddr* from, socklen_t* fromLength) override;
  int GetSocket() override;
  bool GetMappedTuple(sipstack::Tuple& tuple) override;
  bool DeliverStunPacket(const char* data, int length, const sockaddr_in& from) override;
  void LoopStarted() override;

private:
  Tools::SSTUNSocket* stunSocket;
};

}  // namespace VkSIP
