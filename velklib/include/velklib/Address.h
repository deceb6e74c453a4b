// Address values: IPv4 addresses, IPv4 transport addresses with port, and hardware (MAC) addresses.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>

#include "velklib/Object.h"

namespace Tools {

// An IPv4 address kept in network byte order: the first byte is the first number of the dotted form.
class SInAddr {
public:
  SInAddr();  // 127.0.0.1
  SInAddr(unsigned char b1, unsigned char b2, unsigned char b3, unsigned char b4);
  SInAddr(const unsigned char* bytes, int length);  // four bytes, else 0.0.0.0
  SInAddr(const SInAddr&) = default;
  SInAddr& operator=(const SInAddr&) = default;

  void Set(uint32_t raw) { address = raw; }
  uint32_t Get() const { return address; }
  // Byte 0 to 3 in network order; other positions read 0.
  unsigned char GetByte(int index) const;

  // The value of inet_addr(text); with `check`, a text that is no address gives 0.0.0.0.
  // Returns the raw value stored.
  uint32_t FromString(const char* text, bool check);
  uint32_t FromString(const std::string& text, bool check) { return FromString(text.c_str(), check); }
  uint32_t FromString(const char* text) { return FromString(text, true); }
  uint32_t FromString(const std::string& text) { return FromString(text.c_str(), true); }

  std::string AsString() const;
  std::wstring AsWString() const;

  bool IsSet() const { return address != 0; }
  bool IsLocalHost() const;

  friend bool operator==(const SInAddr& a, const SInAddr& b) { return a.address == b.address; }
  friend bool operator!=(const SInAddr& a, const SInAddr& b) { return a.address != b.address; }

private:
  uint32_t address;
};

std::ostream& PrintInAddr(std::ostream& out, const SInAddr& address);
std::wostream& PrintInAddr(std::wostream& out, const SInAddr& address);
std::ostream& operator<<(std::ostream& out, const SInAddr& address);
std::wostream& operator<<(std::wostream& out, const SInAddr& address);

class STransportAddress : public SObject {
public:
  enum : int32_t { KindEmpty = 0, KindIp = 1 };

  STransportAddress(int32_t kind, bool transport) : kind(kind), transport(transport) {}
  STransportAddress(const STransportAddress&) = default;
  STransportAddress& operator=(const STransportAddress&) = default;
  ~STransportAddress() override = default;

  // 0 when kind and transport flag are both equal, else 1.
  int Compare(const SObject& other) const override;

  int32_t GetKind() const { return kind; }
  bool IsIpAddress() const { return kind == KindIp; }
  bool GetTransport() const { return transport; }
  void SetTransport(bool value) { transport = value; }

protected:
  int32_t kind;
  bool transport;
};

class SIpAddress : public STransportAddress {
public:
  SIpAddress();  // 127.0.0.1 port 0, transport flag clear

  // Only a real bool selects this form, so SIpAddress(0) stays the any address.
  template <class T, std::enable_if_t<std::is_same_v<T, bool>, int> = 0>
  explicit SIpAddress(T transport) : SIpAddress() {
    this->transport = transport;
  }

  // A raw address in network byte order.
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  explicit SIpAddress(T raw, unsigned short port = 0, bool transport = false)
      : STransportAddress(KindIp, transport), port(port) {
    address.Set(static_cast<uint32_t>(raw));
  }

  SIpAddress(unsigned char b1, unsigned char b2, unsigned char b3, unsigned char b4, unsigned short port,
             bool transport = false);
  SIpAddress(const SInAddr& address, unsigned short port, bool transport = false);
  explicit SIpAddress(const std::string& text, bool transport = false);
  explicit SIpAddress(const char* text, bool transport = false);
  SIpAddress(const SIpAddress& other);
  SIpAddress& operator=(const SIpAddress& other);
  ~SIpAddress() override = default;

  const SInAddr& GetAddress() const { return address; }
  SInAddr& GetAddress() { return address; }
  void SetAddress(const SInAddr& value) { address = value; }
  void SetAddress(const SIpAddress& other) { address = other.address; }  // the address part alone
  uint32_t GetRawAddress() const { return address.Get(); }
  unsigned short GetPort() const { return port; }
  void SetPort(unsigned short value) { port = value; }

  // Dotted address, ':' and the decimal port.
  std::string AsString() const;
  std::wstring AsWString() const;
  std::string AddressAsString() const { return address.AsString(); }

  // "a.b.c.d[:port]": an address that does not parse gives 0.0.0.0, a missing port 0; an empty
  // text keeps the address and sets the port to 0.
  void FromString(const std::string& text);

  // The null address 0.0.0.0 port 0.
  bool IsNull() const { return !address.IsSet() && port == 0; }

  int Compare(const SObject& other) const override;  // throws std::bad_cast for other classes
  void PrintOn(std::ostream& out) const override;     // "Ip:a.b.c.d:port:true|false"
  void ReadFrom(std::istream& in) override;

  friend bool operator==(const SIpAddress& a, const SIpAddress& b) { return a.Compare(b) == 0; }
  friend bool operator!=(const SIpAddress& a, const SIpAddress& b) { return a.Compare(b) != 0; }

private:
  SInAddr address;
  unsigned short port = 0;
};

// A six-byte hardware address, first byte first.
class SMacAddress {
public:
  SMacAddress();  // the broadcast address FF-FF-FF-FF-FF-FF
  explicit SMacAddress(const unsigned char* sixBytes);
  explicit SMacAddress(const std::string& text);
  explicit SMacAddress(const char* text);
  SMacAddress(const SMacAddress&) = default;
  SMacAddress& operator=(const SMacAddress&) = default;

  // Parses hexadecimal digits from the end of the text backwards, skipping '-'; a shorter text leaves
  // the leading bytes 0. Any other character, or more than twelve digits, gives all bytes 0.
  void FromString(const std::string& text);

  unsigned char operator[](int index) const;  // 0 for positions outside 0 to 5
  const unsigned char* GetBytes() const { return bytes; }

  std::string AsString() const;    // "00-0E-08-AB-CD-EF"
  std::wstring AsWString() const;  // "00-0e-08-ab-cd-ef"

  friend bool operator==(const SMacAddress& a, const SMacAddress& b);
  friend bool operator!=(const SMacAddress& a, const SMacAddress& b) { return !(a == b); }

private:
  unsigned char bytes[6];
};

std::ostream& operator<<(std::ostream& out, const SMacAddress& address);

}  // namespace Tools
