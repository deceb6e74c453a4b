// The stack's byte channels: TCP with TPKT framing (RFC 1006) for call signalling and H.245, UDP for
// RAS. The socket a transport uses is its read and its write channel at once; closing the transport
// from another thread ends a read blocked on it at once.
#pragma once

#include "h323/H323TransportAddr.h"

#include "velklib/Array.h"
#include "velklib/Channel.h"
#include "velklib/Lock.h"
#include "velklib/Socket.h"
#include "velklib/Thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class H225_TransportAddress;
class H245_TransportAddress;
class H323Connection;
class H323EndPoint;
class H323Gatekeeper;
class H323RasPDU;

namespace Tools {
class SThread;
}

class H323Transport : public Tools::SIndirectChannel {
public:
  explicit H323Transport(H323EndPoint* endpoint);
  ~H323Transport() override;

  // Ends every read and write at once (the socket is shut down; its descriptor is released with the
  // transport, so no other connection can take its number while a reader still holds it). True.
  bool Close() override;
  bool IsOpen() const override;
  // Installs a channel for reading and writing, owned by the transport; the old one is closed and
  // deleted. Runs the open hook.
  bool Open(Tools::SChannel* channel);

  virtual bool Connect() = 0;
  // One PDU per call. A read leaves the array exactly the size of the PDU.
  virtual bool ReadPDU(Tools::SByteArray& pdu) = 0;
  virtual bool WritePDU(const Tools::SByteArray& pdu) = 0;
  // Gatekeeper discovery; only the UDP transport has it.
  virtual bool DiscoverGk(H323Gatekeeper* gatekeeper, H323RasPDU& request, const H323TransportAddr& address);
  virtual bool DiscoverGatek(H323Gatekeeper* gatekeeper, H323RasPDU& request, const H323TransportAddr& address);
  // The separate H.245 connection of a call. Listening side: a new control transport that waits for
  // the peer on a port of its own, announced in a Connect (CreateCtrlChan) or left to the caller
  // through the connection's H.245 listening address (CreateVkTCLCtrlCh); null where it cannot be made.
  // Connecting side: connects this transport and starts its H.245 thread.
  virtual H323Transport* CreateCtrlChan(H323Connection& connection);
  virtual H323Transport* CreateVkTCLCtrlCh(H323Connection& connection);
  virtual bool AcceptCtrlChan(H323Connection& connection);
  virtual bool ConnectCtrlChan(H323Connection& connection);

  // The thread that serves this transport; the transport deletes it in CloseAndWait.
  void AttachThread(Tools::SThread* thread);
  Tools::SThread* GetAttachedThread() const { return thread; }
  // Sets the closing flag, closes, waits for the attached thread and deletes it. Never call it from
  // that thread. A thread still running after `joinLimit` is traced at level 1 and left to end by
  // itself.
  void CloseAndWait();

  H323EndPoint* GetEndPoint() const { return endpoint; }
  bool IsClosing() const { return closing; }

  // How long CloseAndWait waits for the attached thread before it gives up (tests shorten it).
  Tools::STimeInterval joinLimit{10000};
  // Set once the transport was offered to its endpoint's signal watcher while quiet: closing it and
  // deleting it withdraw it there first.
  std::atomic<bool> watched{false};

protected:
  // Joins and deletes a thread still attached (not one that deletes itself), at most joinLimit; false
  // when it still runs then (it is left to delete itself when it ends).
  bool JoinAttachedThread();

  H323EndPoint* endpoint;
  std::mutex writeLock;
  Tools::SThread* thread = nullptr;
  std::atomic<bool> closing{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> opening{false};
  // Set when a join gave up: the thread may still use what the transport owns.
  std::atomic<bool> threadLeftRunning{false};
};

class H323TransportIP : public H323Transport {
public:
  H323TransportIP(H323EndPoint* endpoint, const Tools::SInAddr& localAddress, unsigned short remotePort);

  virtual void SetLocalAddress(const Tools::SInAddr& address) { localAddress = address; }
  virtual H323TransportAddr GetLocalAddress() const;
  virtual H323TransportAddr GetRemoteAddress() const;
  // "ip:", the dotted address, ":" and the port: the address part of a call token.
  virtual std::string GetRemoteIpAndPort() const;
  virtual bool SetRemoteAddress(const H323TransportAddr& address) = 0;
  virtual bool IsCompatibleTransport(const H225_TransportAddress& pdu) const;
  // unicastAddress, iPAddress: the given address and port, or the local address with the port.
  virtual void SetUpH245Address(H245_TransportAddress& pdu, const Tools::SInAddr& address, unsigned short port) const;
  virtual void SetUpH245Address(H245_TransportAddress& pdu, unsigned short port) const;
  // ipAddress with the local (flag set) or the remote address and port.
  virtual void SetUpTransportPDU(H225_TransportAddress& pdu, bool local) const;
  virtual unsigned short GetLocalPort() const { return localPort; }

  const Tools::SInAddr& GetLocalIp() const { return localAddress; }
  const Tools::SInAddr& GetRemoteIp() const { return remoteAddress; }
  unsigned short GetRemotePort() const { return remotePort; }

protected:
  bool ParseRemote(const H323TransportAddr& address, const char* protocol);

  Tools::SInAddr localAddress;
  unsigned short localPort = 0;
  Tools::SInAddr remoteAddress{0, 0, 0, 0};
  unsigned short remotePort;
};

class H323TransportTCP : public H323TransportIP {
public:
  static constexpr unsigned short DefaultSignallingPort = 1720;

  explicit H323TransportTCP(H323EndPoint* endpoint, unsigned short remotePort = DefaultSignallingPort);
  H323TransportTCP(H323EndPoint* endpoint, const Tools::SInAddr& localAddress, unsigned short remotePort);
  ~H323TransportTCP() override;

  bool Close() override;
  // Takes the addresses of the socket just installed, sets TCP_NODELAY and a 10 s linger.
  bool OnOpen() override;
  bool SetRemoteAddress(const H323TransportAddr& address) override;
  bool Connect() override;
  // One TPKT frame. The first octet waits the read time-out; the rest of the frame, all of it, at most
  // frameTimeout. A version other than 3 fails with the miscellaneous error and system error
  // 0x41000000; a length below 4 fails without touching the array; 03 00 00 04 is an empty PDU.
  bool ReadPDU(Tools::SByteArray& pdu) override;
  // Header and PDU in one write under the write lock; a PDU that does not fit a frame is refused.
  bool WritePDU(const Tools::SByteArray& pdu) override;
  // Waits at most `timeout` for something to read: false when nothing came in that time; true when
  // octets are there (or kept from the last read), the connection ended or failed, or the socket is gone
  // (the read then tells which).
  bool WaitReadable(const Tools::STimeInterval& timeout);
  // Octets have come from the peer: a read took some, or some wait unread; safe from any thread.
  bool PeerHasSpoken() const;

  // While armed, no read of this transport waits beyond the deadline (the first PDU of an incoming
  // connection must arrive whole within its time-out).
  void SetReadDeadline(const Tools::STimeInterval& deadline) { readDeadline = deadline.GetMilliseconds(); }
  void ClearReadDeadline() { readDeadline = 0; }

  // The separate H.245 connection of the call this signalling transport carries: listens on
  // `interface` (all interfaces for 0.0.0.0 or 127.0.0.1) on a port the system chooses and returns a
  // new transport that owns the listening socket and accepts only this transport's peer; null,
  // traced, when listening fails.
  H323TransportTCP* ListenCtrlChan(const Tools::SInAddr& interface);
  // Accepts the H.245 connection on the listening socket, in slices of ctrlAcceptSlice so that the
  // abort-accept and closing flags are seen, for ctrlAcceptTime in all. A connection from any other
  // address than the signalling peer is closed, traced, and the accept goes on. True when the
  // transport is open (also when it was already); false when aborted, closing or timed out.
  bool AcceptCtrlChan();
  H323Transport* CreateCtrlChan(H323Connection& connection) override;
  H323Transport* CreateVkTCLCtrlCh(H323Connection& connection) override;
  bool AcceptCtrlChan(H323Connection& connection) override;
  unsigned short GetCtrlListenPort() const;

  // Abandons a pending H.245 accept.
  std::atomic<bool> abortAccept{false};
  Tools::STimeInterval ctrlAcceptSlice{1000};
  Tools::STimeInterval ctrlAcceptTime{120000};
  // The wait for the rest of a frame once its first octet came.
  Tools::STimeInterval frameTimeout{5000};

protected:
  // Reads at least `least` and at most `most` octets (the count in `got`), each wait bounded by
  // `timeout`, the deadline and `frameEnd` (monotonic milliseconds, 0 for none).
  bool ReadAtLeast(unsigned char* buffer, int least, int most, int& got, const Tools::STimeInterval& timeout,
                   int64_t frameEnd = 0);

  Tools::STCPSocket* h245Listener = nullptr;  // listening socket of a separate H.245 connection
  Tools::SInAddr h245Peer{0, 0, 0, 0};        // the only address it accepts
  std::atomic<int64_t> readDeadline{0};       // monotonic milliseconds, 0 when not armed
  Tools::SInAddr connectFrom{0, 0, 0, 0};     // the interface a connection goes out from, any when unset
  // What a receive brought beyond the frame it completed: the start of the next frame; without storage
  // when nothing came beyond it.
  std::vector<unsigned char> readAhead;
  std::atomic<bool> heard{false};  // a read took octets of the peer's
};

class H323TransportUDP : public H323TransportIP {
public:
  static constexpr unsigned short DefaultRasPort = 1719;
  static constexpr int MaxDatagram = 10000;

  // Binds a socket to the address and port; with `multicast` it joins the discovery group 224.0.1.41.
  H323TransportUDP(H323EndPoint* endpoint, const Tools::SInAddr& localAddress, unsigned short port = 0,
                   bool multicast = false);

  bool SetRemoteAddress(const H323TransportAddr& address) override;
  // Makes the remote address and port the destination of plain writes; false while either is 0.
  bool Connect() override;
  bool ReadPDU(Tools::SByteArray& pdu) override;
  bool WritePDU(const Tools::SByteArray& pdu) override;
  // Sends one encoded PDU to the address and port; the destination of plain writes stays as it is.
  bool WritePDUTo(const std::vector<unsigned char>& pdu, const Tools::SInAddr& address, unsigned short port);
  void GetLastReceiveAddress(Tools::SInAddr& address, unsigned short& port) const;
  // Sends the GRQ from this transport's socket to the address (by broadcast to port 1719 when the
  // text is empty) and offers every reply within the discovery time-out to the gatekeeper client;
  // true once it took one, the transport then aimed at the sender.
  bool DiscoverGatek(H323Gatekeeper* gatekeeper, H323RasPDU& request, const H323TransportAddr& address) override;

private:
  Tools::SUDPSocket* Socket() const;
};

// The thread of a separate H.245 connection: accepts it when needed, then runs the connection's
// control-channel loop. Owned by its transport, which joins and deletes it when it closes.
// unicastAddress, iPAddress with the address and port.
void H323SetH245Address(H245_TransportAddress& pdu, const Tools::SInAddr& address, unsigned short port);

class H245TransportThread : public Tools::SThread {
public:
  H245TransportThread(H323EndPoint* endpoint, H323Connection& connection, H323Transport& transport);
  void Main() override;

private:
  H323Connection& connection;
  H323Transport& transport;
};
