#include "VkSIP/VkSIPStunUdpChannel.h"

#include <arpa/inet.h>

#include "ChannelIo.h"
#include "VkSIP/VkSIPTraceModules.h"
#include "sipstack/Tuple.h"
#include "velklib/Trace.h"

namespace VkSIP {

VkSIPStunUdpChannel::VkSIPStunUdpChannel(Tools::SSTUNSocket* socket) : stunSocket(socket) {}

VkSIPStunUdpChannel::~VkSIPStunUdpChannel() {
  // The STUN socket reads its own answers again.
  if (stunSocket != nullptr) stunSocket->SetExternalReader(false);
}

int VkSIPStunUdpChannel::Open(int version) {
  ipVersion = version;
  return -1;
}

int VkSIPStunUdpChannel::Bind(const sockaddr*, socklen_t) { return 0; }

int VkSIPStunUdpChannel::Close() { return 0; }

int VkSIPStunUdpChannel::SendTo(const char* buffer, int length, int, const sockaddr* to, socklen_t) {
  return detail::ChannelSendTo(stunSocket, buffer, length, to, false);
}

int VkSIPStunUdpChannel::RecvFrom(char* buffer, int size, int, sockaddr* from, socklen_t*) {
  return detail::ChannelRecvFrom(stunSocket, buffer, size, from);
}

int VkSIPStunUdpChannel::GetSocket() { return stunSocket != nullptr ? stunSocket->GetHandle() : -1; }

bool VkSIPStunUdpChannel::GetMappedTuple(sipstack::Tuple& tuple) {
  if (stunSocket == nullptr) return false;
  Tools::SInAddr address;
  unsigned short port = 0;
  if (!stunSocket->GetExternalAddress(address, port)) return false;
  tuple = sipstack::Tuple(sipstack::Data(address.AsString()), port, sipstack::UDP);
  return true;
}

bool VkSIPStunUdpChannel::DeliverStunPacket(const char* data, int length, const sockaddr_in& from) {
  if (stunSocket == nullptr) return false;
  Tools::SInAddr address;
  address.Set(from.sin_addr.s_addr);
  return stunSocket->DeliverPacket(data, length, address, ntohs(from.sin_port));
}

void VkSIPStunUdpChannel::LoopStarted() {
  // Two readers of one UDP socket would each lose the other's datagrams.
  if (stunSocket != nullptr) stunSocket->SetExternalReader(true);
}

}  // namespace VkSIP
