#include "h323/H323TransportAddr.h"

#include "h323/H323Module.h"

#include "asn/H225.h"

#include "velklib/HostName.h"
#include "velklib/Socket.h"
#include "velklib/Trace.h"

namespace {
const char Prefix[] = "ip:";
}

std::string H323TransportAddr::Normalise(const std::string& text) {
  if (!text.empty() && text.compare(0, 3, Prefix) != 0) return std::string();
  return text;
}

H323TransportAddr::H323TransportAddr(const std::string& text) : std::string(Normalise(text)) {}

H323TransportAddr::H323TransportAddr(const char* text) : std::string(Normalise(text ? text : "")) {}

H323TransportAddr::H323TransportAddr(const Tools::SInAddr& address, unsigned short port) {
  assign(Prefix + Tools::ResolveHostAddress(address));
  if (port != 0) append(":").append(std::to_string(port));
}

H323TransportAddr::H323TransportAddr(const H225_TransportAddress& pdu) {
  assign(Prefix);
  if (pdu.GetTag() != H225_TransportAddress::e_ipAddress) return;
  const auto* ip = dynamic_cast<const H225_TransportAddress_ipAddress*>(pdu.GetObjectPtr());
  if (ip == nullptr || ip->ip.GetSize() != 4) {
    append("127.0.0.1:0");
    return;
  }
  const Tools::SInAddr address(ip->ip.GetValue().data(), 4);
  append(address.AsString() + ":" + std::to_string(ip->port.GetValue()));
}

bool H323TransportAddr::GetIpAndPort(Tools::SInAddr& address, unsigned short& port, const char* protocol) const {
  if (compare(0, 3, Prefix) != 0) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323TransportAddr::GetIpAndPort",
             "() Use of non IP transport address: \"" << *this << "\"");
    return false;
  }
  const std::string rest = substr(3);
  const size_t colon = rest.find(':');
  const std::string host = rest.substr(0, colon);
  unsigned short newPort = port;
  if (colon != std::string::npos) newPort = Tools::GetPortByName(protocol, rest.substr(colon + 1));
  if (host.empty() || newPort == 0) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323TransportAddr::GetIpAndPort",
             "() Illegal IP transport address: \"" << *this << "\"");
    return false;
  }
  if (!Tools::ResolveHostName(host, address)) {
    VK_TRACE(Tools::TraceError, H323TraceStack(), this, 0, "H323TransportAddr::GetIpAndPort",
             "() Could not find host : \"" << host << "\"");
    return false;
  }
  port = newPort;
  return true;
}

bool H323TransportAddr::SetPDU(H225_TransportAddress& pdu) const {
  Tools::SInAddr address;
  unsigned short port = 1720;  // a text without a port names the call-signalling port
  if (!GetIpAndPort(address, port, "tcp")) return false;
  SetIpAddress(pdu, address, port);
  return true;
}

void H323TransportAddr::SetIpAddress(H225_TransportAddress& pdu, const Tools::SInAddr& address, unsigned short port) {
  pdu.SetTag(H225_TransportAddress::e_ipAddress, AsnDefaultTagClass);
  auto& ip = dynamic_cast<H225_TransportAddress_ipAddress&>(pdu.GetObject());
  std::vector<unsigned char> octets(4);
  for (int i = 0; i < 4; ++i) octets[size_t(i)] = address.GetByte(i);
  ip.ip.SetValue(octets);
  ip.port.SetValue(port);
}
