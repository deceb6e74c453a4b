// IPv4 sockets as channels. Every wait uses poll() (descriptors above 1024 work), sends never raise
// SIGPIPE, and system errors are kept as the Winsock codes that the rest of the server prints and
// compares (ErrnoToWinsock).
#pragma once

#include "velklib/Address.h"
#include "velklib/Channel.h"
#include "velklib/Qos.h"

#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace Tools {

// Winsock error codes.
enum : int {
  WSA_IO_PENDING = 997,
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEPFNOSUPPORT = 10046,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETOOMANYREFS = 10059,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAELOOP = 10062,
  WSAENAMETOOLONG = 10063,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065
};

// The Winsock code of an errno value: 0 stays 0; an errno without a counterpart gives 0x10000 plus
// its value, so it never reads as success or as another code.
int ErrnoToWinsock(int error);

// Shutdown directions.
enum : int { SD_RECEIVE = 0, SD_SEND = 1, SD_BOTH = 2 };

class SSocket : public SChannel {
public:
  SSocket();
  explicit SSocket(const SQosSettings& qos);
  ~SSocket() override;

  // Waits (read time-out) and receives; true when at least one byte came. A peer's orderly close
  // gives false with no error recorded.
  bool Read(void* buffer, int length) override;
  // One send (write time-out); true when all bytes went.
  bool Write(const void* data, int length) override;
  bool Close() override;
  bool Shutdown(int how) override;
  // A negative result takes the calling thread's last Winsock error.
  bool CheckResult(int result, int slot) override;

  virtual bool Connect(const std::string& hostName);
  virtual bool Listen(int backlog, unsigned short port, bool exclusive = false);
  virtual bool Accept(SSocket& listener);
  virtual unsigned short GetPortByName(const std::string& service) const;
  virtual std::string GetNameByPort(unsigned short port) const;
  virtual bool OpenSocket();
  virtual const char* GetProtocol() const;

  bool SetOption(int option, int value, int level = SOL_SOCKET);
  bool SetOption(int option, const void* value, int length, int level = SOL_SOCKET);
  bool GetOption(int option, int& value, int level = SOL_SOCKET);
  // True selects non-blocking mode.
  bool SetNonBlocking(bool nonBlocking);
  // Closes the descriptor without recording anything.
  void CloseSocket();

  unsigned short GetPort() const { return port; }
  const SQosSettings& GetQosSettings() const { return qos; }

protected:
  // Waits for readability within the read time-out and receives one message; `from` may be null.
  bool TimedReceive(void* buffer, int size, void* from, int& count);
  // Waits for writability within the write time-out and sends; `to` may be null.
  bool TimedSend(const void* data, int length, const void* to);
  // Records the failure of the system call that just set errno; returns false.
  bool FailFromErrno(int slot = ChannelSlotGeneral);
  bool IsDatagram() const;

  unsigned short port = 0;
  SQosSettings qos;
};

// Started before the program's entry function runs: ignores SIGPIPE for the whole process.
class SWinSock : public SSocket {
public:
  SWinSock();
  ~SWinSock() override;
};

class SIPSocket : public SSocket {
public:
  // One local interface.
  class InterfaceEntry : public SObject {
  public:
    InterfaceEntry() : address(0, 0, 0, 0), mask(0, 0, 0, 0) {}
    InterfaceEntry(const std::string& name, const SInAddr& address, const std::string& macAddress,
                   const SInAddr& mask = SInAddr(0, 0, 0, 0))
        : name(name), address(address), mask(mask), macAddress(macAddress) {}

    std::string name;        // the adapter's name or description
    SInAddr address;
    SInAddr mask;
    std::string macAddress;  // "00-0E-08-AB-CD-EF", empty when none
  };
  using InterfaceList = std::vector<std::unique_ptr<InterfaceEntry>>;

  SIPSocket();
  explicit SIPSocket(const SQosSettings& qos);

  // The peer's host name, ':' and its port; empty without a peer.
  std::string GetName() const override;

  virtual void GetDestination(SInAddr& address, unsigned short& destinationPort) const;
  virtual bool SetQos(const SQosSettings& settings, const SInAddr& destination, unsigned short destinationPort);
  virtual bool GetQos(SQosSettings& settings, SInAddr& destination, unsigned short& destinationPort) const;

  using SSocket::Connect;
  // Connects to `address` and the socket's port, from `interface` and `localPort` when given; the
  // read time-out bounds the wait (WSAETIMEDOUT when it runs out).
  virtual bool Connect(const SInAddr& interface, unsigned short localPort, const SInAddr& address);
  virtual bool Connect(const SInAddr& interface, const SInAddr& address);
  virtual bool Connect(unsigned short localPort, const SInAddr& address);
  virtual bool Connect(const SInAddr& address);
  bool Connect(const std::string& hostName) override;
  // Starts a connection to `address` and the socket's port without waiting for it: the socket
  // (opened when it is not) becomes non-blocking, and true means connected at once or under way; the
  // descriptor turns writable when the outcome is known (then FinishConnect). On failure the socket
  // is closed, the error recorded and errno left as the failed call set it.
  virtual bool StartConnect(const SInAddr& address);
  // The outcome of a started connection: true when it stands; false records why (refused,
  // unreachable, still under way: WSAENOTCONN). The socket stays open either way.
  virtual bool FinishConnect();

  using SSocket::Listen;
  bool Listen(int backlog, unsigned short port, bool exclusive = false) override;
  // Binds to `interface` and the port (0 keeps the socket's port; a socket port of 0 lets the system
  // choose, which then becomes the socket's port). Without `exclusive` the address may be shared.
  virtual bool Listen(const SInAddr& interface, int backlog, unsigned short port, bool exclusive = false);
  bool Bind(const SInAddr& interface, int backlog, unsigned short port, bool exclusive = false) {
    return Listen(interface, backlog, port, exclusive);
  }

  // A socket bound to all interfaces reports the interface it was given when `useInterface` is set,
  // else 0.0.0.0.
  virtual bool GetLocalAddress(SInAddr& address, unsigned short& localPort, bool useInterface = false);
  virtual bool GetLocalAddress(SInAddr& address, bool useInterface = false);
  virtual bool GetPeerAddress(SInAddr& address, unsigned short& peerPort);
  virtual bool GetPeerAddress(SInAddr& address);
  bool GetPeerName(SInAddr& address, unsigned short& peerPort) { return GetPeerAddress(address, peerPort); }

  unsigned short GetLocalPort() const { return port; }
  void SetLocalPort(unsigned short value) { port = value; }
  void SetPort(unsigned short value) { port = value; }
  bool SetBlocking(bool nonBlocking) { return SetNonBlocking(nonBlocking); }
  bool IsQosEnabled() const { return qos.enabled; }
  const SInAddr& GetInterface() const { return interface; }

  // The local address of the best route towards `destination`; `description` receives the
  // interface's name when given.
  static bool GetBestInterface(const SInAddr& destination, SInAddr& address, std::string* description = nullptr);
  // The one local address the server announces: "LocalIpAddress"/"LocalIpNetMask" of section
  // "General" (user, then machine settings), else the best interface towards the default gateway,
  // else the own host name's address. Determined once per process; false when none was found.
  static bool GetPreferredLocalAddress(SInAddr& address);
  // The address the server's listeners bind: "LocalIpAddress"/"LocalIpNetMask" of section "General"
  // (user, then machine settings) when it names an address of this host, loopback included; 0.0.0.0
  // (every address) when none is configured. False when one is configured that this host does not
  // have: `configured` then holds it as written. Read afresh on each call.
  static bool GetListenAddress(SInAddr& address, std::string& configured);
  // An unset, loopback or already preferred address becomes the preferred local address; otherwise
  // the own host name's address.
  static bool GetDefaultLocalAddress(SInAddr& address);

protected:
  SInAddr qosDestination;                 // 127.0.0.1 until SetQos
  unsigned short qosDestinationPort = 0;
  SInAddr interface{0, 0, 0, 0};
};

class STCPSocket : public SIPSocket {
public:
  explicit STCPSocket(unsigned short port = 0, int unused = 1);
  // Connects at once to `hostName` and `port`.
  STCPSocket(const std::string& hostName, unsigned short port, int unused = 1);

  SObject* Clone() const override;  // a new, closed socket with the same port
  // Sends until all bytes went (false as soon as one send fails); length 0 is true at once.
  bool Write(const void* data, int length) override;
  // Takes one connection of the listener, waiting at most the listener's read time-out.
  bool Accept(SSocket& listener) override;
  // The same; with `nonBlocking` the new socket is non-blocking from the start.
  bool Accept(SSocket& listener, bool nonBlocking);
  bool OpenSocket() override;
  const char* GetProtocol() const override;
  using SIPSocket::Listen;
  bool Listen(const SInAddr& interface, int backlog, unsigned short port, bool exclusive = false) override;
  virtual bool WriteOutOfBand(const void* data, int length);
  virtual void OnOutOfBand(const void* data, int length);
  bool Open() { return OpenSocket(); }
};

class SIPDatagramSocket : public SIPSocket {
public:
  SIPDatagramSocket();
  explicit SIPDatagramSocket(const SQosSettings& qos);

  // One datagram; the count goes to `count` (not the last read count). True when it is above 0.
  virtual bool ReceiveFrom(void* buffer, int size, SInAddr& address, unsigned short& fromPort, int& count);
  virtual bool ReceiveFrom(void* buffer, int size, SInAddr& address, unsigned short& fromPort);
  // True when all bytes went to `address` and `toPort`.
  virtual bool SendTo(const void* data, int length, const SInAddr& address, unsigned short toPort);
  bool RecvFrom(void* buffer, int size, SInAddr& address, unsigned short& fromPort) {
    return ReceiveFrom(buffer, size, address, fromPort);
  }

  // Where plain writes go; port 0 sends to the connected peer.
  void SetDestination(const SInAddr& address, unsigned short toPort);
  void GetDestination(SInAddr& address, unsigned short& toPort) const override;
  // The sender of the last datagram that Read received.
  void GetLastSender(SInAddr& address, unsigned short& fromPort) const;
  void GetLastReceiveAddress(SInAddr& address, unsigned short& fromPort) const {
    GetLastSender(address, fromPort);
  }

protected:
  SInAddr destination;
  unsigned short destinationPort = 0;
  SInAddr lastSender;
  unsigned short lastSenderPort = 0;
};

class SUDPSocket : public SIPDatagramSocket {
public:
  // Both open the socket at once.
  explicit SUDPSocket(unsigned short port = 0, int unused = 1);
  SUDPSocket(const SQosSettings& qos, unsigned short port, int unused = 1);

  bool Read(void* buffer, int length) override;
  bool Write(const void* data, int length) override;
  // Later writes go to the connected peer.
  bool Connect(const std::string& hostName) override;
  using SIPDatagramSocket::Connect;
  bool OpenSocket() override;
  const char* GetProtocol() const override;
};

// A text of decimal digits gives its low 16 bits; else the service named by the text's first word, or
// the number after it; 0 when nothing fits in 16 bits.
unsigned short GetPortByName(const char* protocol, const std::string& text);
// The service name, or the port in decimal.
std::string GetNameByPort(const char* protocol, unsigned short port);

}  // namespace Tools
