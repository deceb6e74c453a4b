#include "standby/KeepAliveSocket.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "standby/KeepAliveHandler.h"
#include "velklib/HostName.h"
#include "velklib/Socket.h"
#include "velklib/Trace.h"

namespace Standby {

SKeepAliveSocket::SKeepAliveSocket(size_t receiveCapacity, size_t sendCapacity)
    : receive(receiveCapacity), receiveCapacity(receiveCapacity), sendCapacity(sendCapacity) {}

SKeepAliveSocket::~SKeepAliveSocket() { Close(); }

bool SKeepAliveSocket::Failed() {
  lastError = errno;
  return false;
}

void SKeepAliveSocket::Close() {
  socket.CloseSocket();
  down = true;
  receiveFill = 0;
  peerType = 0;
  peerAddress = 0;
  peerPort = 0;
}

SKeepAliveSocket::ReadResult SKeepAliveSocket::ReadToBuffer(const std::string& name1, const std::string& name2) {
  if (!socket.IsOpen()) return ReadResult::Down;
  if (receiveFill >= receiveCapacity) return ReadResult::Error;
  if (socket.Read(receive.data() + receiveFill, static_cast<int>(receiveCapacity - receiveFill))) {
    receiveFill += static_cast<size_t>(socket.GetLastReadCount());
    return ReadResult::Data;
  }
  // A read that fails without a recorded error met the peer's orderly close.
  int error = socket.GetLastErrorCode() == Tools::ChannelNoError ? 0 : errno;
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return ReadResult::Error;
  lastError = error;
  if (error == 0 || error == ENETRESET || error == ECONNABORTED || error == ECONNRESET || error == ESHUTDOWN ||
      error == ETIMEDOUT || error == EPIPE || error == EHOSTUNREACH || error == ENETUNREACH) {
    std::string who = GetPeerTypeName(peerType);
    if (name1.empty())
      who.append("/").append(peerAddress ? PeerText() : std::string());
    else
      who += "/" + name1 + (name2.empty() ? "" : "/" + name2);
    VK_TRACE(Tools::TraceWarning, KeepAliveTraceModule(), this, 0, "SKASocket::ReadToBuffer",
             "() Connection to " << who << " is down.");
    Close();
    return ReadResult::Down;
  }
  VK_TRACE(Tools::TraceError, KeepAliveTraceModule(), this, 0, "SKASocket::ReadToBuffer",
           "() Read failed with " << std::strerror(error) << " (0x" << std::hex << error << std::dec << ").");
  return ReadResult::Error;
}

const uint8_t* SKeepAliveSocket::GetCompleteMsg(size_t& length, bool& malformed) const {
  malformed = false;
  if (receiveFill < 4) return nullptr;
  length = MessageLength(receive.data());
  if (length < kMinMessage || length > receiveCapacity) {
    malformed = true;
    return nullptr;
  }
  return receiveFill >= length ? receive.data() : nullptr;
}

void SKeepAliveSocket::RemoveMsg() {
  size_t length = 0;
  bool malformed = false;
  if (!GetCompleteMsg(length, malformed)) return;
  std::memmove(receive.data(), receive.data() + length, receiveFill - length);
  receiveFill -= length;
}

void SKeepAliveSocket::ResizeReceiveBuffer(size_t capacity) {
  capacity = std::max(capacity, receiveFill);
  receive.resize(capacity);
  receive.shrink_to_fit();
  receiveCapacity = capacity;
}

bool SKeepAliveSocket::SendMsg(const Bytes& message) {
  if (!socket.IsOpen() || message.size() > sendCapacity) return false;
  return socket.Write(message.data(), static_cast<int>(message.size())) || Failed();
}

bool SKeepAliveSocket::Connect(const std::string& host, unsigned short port) {
  Close();
  down = false;
  socket.SetPort(port);
  if (!socket.OpenSocket()) {
    Failed();
    VK_TRACE(Tools::TraceError, KeepAliveTraceModule(), this, 0, "SKASocket::Connect", "() Opening socket failed.");
    return false;
  }
  if (!socket.SetNonBlocking(true)) {
    Failed();
    VK_TRACE(Tools::TraceError, KeepAliveTraceModule(), this, 0, "SKASocket::Connect",
             "() Setting socket to nonblocking failed with " << std::strerror(lastError) << " (0x" << std::hex
                                                              << lastError << std::dec << ").");
    Close();
    return false;
  }
  Tools::SInAddr address;
  if (!Tools::ResolveHostName(host, address)) {
    VK_TRACE(Tools::TraceError, KeepAliveTraceModule(), this, 0, "SKASocket::Connect",
             "() GetHostAddress(" << host << ") failed.");
    Close();
    return false;
  }
  if (!socket.StartConnect(address)) {
    Failed();
    VK_TRACE(Tools::TraceError, KeepAliveTraceModule(), this, 0, "SKASocket::Connect",
             "() ::connect() failed with " << lastError << ".");
    Close();
    return false;
  }
  peerAddress = ntohl(address.Get());
  peerPort = port;
  return true;
}

bool SKeepAliveSocket::FinishConnect() { return socket.FinishConnect() || Failed(); }

bool SKeepAliveSocket::Listen(unsigned short port) {
  Close();
  socket.SetPort(port);
  // On the address the server's other listeners bind ("LocalIpAddress"; every address when none is
  // set). One this host does not have fails the listen, as it fails the server's start.
  Tools::SInAddr address;
  std::string configured;
  if (!Tools::SIPSocket::GetListenAddress(address, configured)) {
    errno = EADDRNOTAVAIL;
    return Failed();
  }
  if (!socket.OpenSocket() || !socket.SetNonBlocking(true) ||
      // Address reuse: a restarted server binds while its former connections wait in TIME-WAIT.
      !socket.Listen(address, 8, port, false)) {
    Failed();
    socket.CloseSocket();
    return false;
  }
  down = false;
  return true;
}

bool SKeepAliveSocket::Accept(SKeepAliveSocket& listener) {
  Close();
  if (!socket.Accept(listener.socket, true)) return Failed();
  down = false;
  return true;
}

void SKeepAliveSocket::UpdatePeerAddress() {
  Tools::SInAddr address;
  unsigned short port = 0;
  if (socket.IsOpen() && socket.GetPeerAddress(address, port)) {
    peerAddress = ntohl(address.Get());
    peerPort = port;
  } else {
    peerAddress = 0;
    peerPort = 0;
  }
}

std::string DottedAddress(uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string SKeepAliveSocket::PeerText() const { return DottedAddress(peerAddress) + ":" + std::to_string(peerPort); }

}  // namespace Standby
