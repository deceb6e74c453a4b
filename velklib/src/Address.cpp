#include "velklib/Address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>
#include <typeinfo>

namespace Tools {

namespace {

uint32_t LocalHostRaw() { return htonl(INADDR_LOOPBACK); }

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- SInAddr ----

SInAddr::SInAddr() : address(LocalHostRaw()) {}

SInAddr::SInAddr(unsigned char b1, unsigned char b2, unsigned char b3, unsigned char b4) {
  unsigned char bytes[4] = {b1, b2, b3, b4};
  std::memcpy(&address, bytes, 4);
}

SInAddr::SInAddr(const unsigned char* bytes, int length) : address(0) {
  if (bytes && length == 4) std::memcpy(&address, bytes, 4);
}

unsigned char SInAddr::GetByte(int index) const {
  if (index < 0 || index > 3) return 0;
  unsigned char bytes[4];
  std::memcpy(bytes, &address, 4);
  return bytes[index];
}

uint32_t SInAddr::FromString(const char* text, bool check) {
  address = text ? inet_addr(text) : INADDR_NONE;
  if (check && address == INADDR_NONE) address = 0;
  return address;
}

std::string SInAddr::AsString() const {
  char text[INET_ADDRSTRLEN] = {0};
  in_addr value{};
  value.s_addr = address;
  inet_ntop(AF_INET, &value, text, sizeof text);
  return text;
}

std::wstring SInAddr::AsWString() const { return Widen(AsString()); }

bool SInAddr::IsLocalHost() const { return address == LocalHostRaw(); }

std::ostream& PrintInAddr(std::ostream& out, const SInAddr& address) { return out << address.AsString(); }
std::wostream& PrintInAddr(std::wostream& out, const SInAddr& address) {
  return out << address.AsWString();
}
std::ostream& operator<<(std::ostream& out, const SInAddr& address) { return PrintInAddr(out, address); }
std::wostream& operator<<(std::wostream& out, const SInAddr& address) { return PrintInAddr(out, address); }

// ---- STransportAddress ----

int STransportAddress::Compare(const SObject& other) const {
  const auto* that = dynamic_cast<const STransportAddress*>(&other);
  if (!that) return 1;
  return (kind == that->kind && transport == that->transport) ? 0 : 1;
}

// ---- SIpAddress ----

SIpAddress::SIpAddress() : STransportAddress(KindIp, false) {}

SIpAddress::SIpAddress(unsigned char b1, unsigned char b2, unsigned char b3, unsigned char b4,
                       unsigned short port, bool transport)
    : STransportAddress(KindIp, transport), address(b1, b2, b3, b4), port(port) {}

SIpAddress::SIpAddress(const SInAddr& address, unsigned short port, bool transport)
    : STransportAddress(KindIp, transport), address(address), port(port) {}

SIpAddress::SIpAddress(const std::string& text, bool transport) : STransportAddress(KindIp, transport) {
  FromString(text);
}

SIpAddress::SIpAddress(const char* text, bool transport) : STransportAddress(KindIp, transport) {
  FromString(text ? std::string(text) : std::string());
}

SIpAddress::SIpAddress(const SIpAddress& other)
    : STransportAddress(KindIp, other.transport), address(other.address), port(other.port) {}

SIpAddress& SIpAddress::operator=(const SIpAddress& other) {
  kind = other.kind;
  transport = other.transport;
  address = other.address;
  port = other.port;
  return *this;
}

std::string SIpAddress::AsString() const { return address.AsString() + ":" + std::to_string(port); }
std::wstring SIpAddress::AsWString() const { return Widen(AsString()); }

void SIpAddress::FromString(const std::string& text) {
  port = 0;
  if (text.empty()) return;
  size_t colon = text.find(':');
  address.FromString(text.substr(0, colon), true);
  if (colon == std::string::npos) return;
  // Decimal digits up to the first other character; the 16-bit field keeps the low bits.
  unsigned short value = 0;
  for (size_t i = colon + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = static_cast<unsigned short>(value * 10 + (text[i] - '0'));
  port = value;
}

int SIpAddress::Compare(const SObject& other) const {
  const SIpAddress& that = dynamic_cast<const SIpAddress&>(other);
  if (kind == that.kind && transport == that.transport && address == that.address && port == that.port)
    return 0;
  return port > that.port ? 1 : -1;
}

void SIpAddress::PrintOn(std::ostream& out) const {
  out << "Ip:" << address.AsString() << ':' << port << ':' << (transport ? "true" : "false");
}

void SIpAddress::ReadFrom(std::istream& in) {
  kind = KindIp;
  transport = false;
  port = 0;
  unsigned char numbers[4] = {0, 0, 0, 0};
  address.Set(0);

  // Characters are taken one at a time; the end of the input ends each field without failing it.
  auto next = [&in]() -> int {
    if (in.peek() == std::char_traits<char>::eof()) return -1;
    return in.get();
  };

  for (int i = 0; i < 3; ++i)
    if (next() < 0) {
      in.setstate(std::ios::failbit);
      return;
    }

  int c = next();
  if (c < '0' || c > '9') {
    // No address at all: the value stays 0.0.0.0:0 and the stream reports the failure.
    in.setstate(std::ios::failbit);
    return;
  }
  int index = 0;
  for (;; c = next()) {
    if (c >= '0' && c <= '9') {
      numbers[index] = static_cast<unsigned char>(numbers[index] * 10 + (c - '0'));
    } else if (c == '.' && index < 3) {
      ++index;
    } else {
      break;  // any other character, a fifth number's dot, or the end of the input
    }
  }
  address = SInAddr(numbers[0], numbers[1], numbers[2], numbers[3]);
  if (c != ':') return;

  unsigned short value = 0;
  for (c = next(); c >= '0' && c <= '9'; c = next())
    value = static_cast<unsigned short>(value * 10 + (c - '0'));
  port = value;
  if (c != ':') return;

  c = next();
  if (c == 't' || c == 'T') {
    transport = true;
    in.ignore(3);
  } else {
    transport = false;
    if (c == 'f' || c == 'F') in.ignore(4);
  }
  if (in.fail() && in.eof()) in.clear(std::ios::eofbit);
}

// ---- SMacAddress ----

SMacAddress::SMacAddress() { std::memset(bytes, 0xFF, sizeof bytes); }

SMacAddress::SMacAddress(const unsigned char* sixBytes) {
  if (sixBytes)
    std::memcpy(bytes, sixBytes, sizeof bytes);
  else
    std::memset(bytes, 0, sizeof bytes);
}

SMacAddress::SMacAddress(const std::string& text) { FromString(text); }
SMacAddress::SMacAddress(const char* text) { FromString(text ? std::string(text) : std::string()); }

void SMacAddress::FromString(const std::string& text) {
  std::memset(bytes, 0, sizeof bytes);
  int current = 5;
  bool highHalf = false;
  for (size_t i = text.size(); i-- > 0;) {
    char c = text[i];
    if (c == '-') continue;
    int digit = HexValue(c);
    if (digit < 0 || current < 0) {
      // Not a hardware address: a stray character, or more digits than six bytes hold.
      std::memset(bytes, 0, sizeof bytes);
      return;
    }
    if (!highHalf) {
      bytes[current] = static_cast<unsigned char>(digit);
      highHalf = true;
    } else {
      bytes[current] = static_cast<unsigned char>(bytes[current] | (digit << 4));
      highHalf = false;
      --current;
    }
  }
}

unsigned char SMacAddress::operator[](int index) const {
  return (index >= 0 && index < 6) ? bytes[index] : 0;
}

std::string SMacAddress::AsString() const {
  char text[32];
  int n = std::snprintf(text, sizeof text, "%02X-%02X-%02X", bytes[0], bytes[1], bytes[2]);
  std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "-%02X-%02X-%02X", bytes[3], bytes[4],
                bytes[5]);
  return text;
}

std::wstring SMacAddress::AsWString() const {
  char text[32];
  std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                bytes[4], bytes[5]);
  return Widen(text);
}

bool operator==(const SMacAddress& a, const SMacAddress& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

std::ostream& operator<<(std::ostream& out, const SMacAddress& address) { return out << address.AsString(); }

}  // namespace Tools
