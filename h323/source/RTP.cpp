/*
 * Runs one RTP/RTCP media session, with packet numbering and statistics in a base class and a pair
 * of UDP sockets in the derived one. Outgoing frames go through WriteData, which has OnSendData
 * stamp and count them, then sends them to the remote address learned from H.245 messages.
 * Incoming datagrams go from ReadData to ReadDataPDU or ReadControlPDU, which check sender and
 * size before OnReceiveData or OnReceiveControl sees them. The remote address and the last sender
 * are shared between threads under senderLock, while socketsLock covers closing and reopening. In
 * pass-through mode no sockets exist and the connection supplies the advertised addresses.
 */
#include "h323/RTP.h"

#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323Module.h"
#include "h323/H323Transport.h"

#include "asn/H225.h"
#include "asn/H245.h"
#include "velklib/Trace.h"

#include <sys/socket.h>

#include <cstdlib>
#include <ctime>

namespace {

// A trace line without a function header, as the session writes for address errors.
void TraceBare(int level, const std::string& text) {
  // Tests the level first, so a disabled trace costs no formatting. TraceEndLine runs only when
  // TraceBeginLine gave a stream, which keeps the two calls paired.
  if (!Tools::TraceTest(level, H323TraceRtp())) return;
  if (std::ostream* s = Tools::TraceBeginLine(level, H323TraceRtp(), __FILE__, __LINE__)) {
    *s << "00000000 00000000 " << text << '\n';
    s->flush();
    Tools::TraceEndLine();
  }
}

// Without a module the answer is also true, so a session made then opens no sockets of its own.
bool MediaPassThrough() {
  const H323Module* module = GetH323Module();
  return module == nullptr || module->mediaPassThrough != 0;
}

// Reads a big-endian value: the bytes 00 00 01 02 give 258. Each high byte is widened to uint32_t
// before its shift, because shifting a promoted int by 24 could run into the sign bit.
uint32_t Get32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The inverse of Get32. The caller must have four writable bytes at p.
void Put32(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Frames

RTP_DataFrame::RTP_DataFrame(int payloadSize) : Tools::SSimpleArray<unsigned char>(payloadSize + MinHeaderSize),
                                                payloadSize(payloadSize) {
  // The top two bits hold version 2, the value OnReceiveData insists on; padding, extension and
  // contributing source count start at zero.
  data[0] = 0x80;
}

// The marker is the top bit of byte 1 and the payload type the seven bits below it, so each setter
// has to keep the other's bits.
void RTP_DataFrame::SetMarker(bool marker) {
  data[1] = static_cast<unsigned char>(marker ? (data[1] | 0x80) : (data[1] & 0x7f));
}

// With the marker set, type 8 gives 0x88. Types above 127 are cut to seven bits and cannot spill
// into the marker.
void RTP_DataFrame::SetPayloadType(int type) {
  data[1] = static_cast<unsigned char>((data[1] & 0x80) | (type & 0x7f));
}

// The header is in network order, so bytes 0x12 0x34 read as 0x1234 whatever the byte order of the
// host.
uint16_t RTP_DataFrame::GetSequenceNumber() const { return static_cast<uint16_t>(data[2] << 8 | data[3]); }

void RTP_DataFrame::SetSequenceNumber(uint16_t number) {
  data[2] = static_cast<unsigned char>(number >> 8);
  data[3] = static_cast<unsigned char>(number);
}

uint32_t RTP_DataFrame::GetTimestamp() const { return Get32(data + 4); }
void RTP_DataFrame::SetTimestamp(uint32_t timestamp) { Put32(data + 4, timestamp); }
uint32_t RTP_DataFrame::GetSyncSource() const { return Get32(data + 8); }
void RTP_DataFrame::SetSyncSource(uint32_t ssrc) { Put32(data + 8, ssrc); }

// A negative size counts as zero. The buffer is made large enough for header and payload together,
// so the payload can be written right after this call.
void RTP_DataFrame::SetPayloadSize(int size) {
  payloadSize = size < 0 ? 0 : size;
  SetMinSize(GetHeaderSize() + payloadSize);
}

// At least four bytes are allocated, since the constructor and SetLengthField write into the fixed
// four-byte header.
RTP_ControlFrame::RTP_ControlFrame(int size) : Tools::SSimpleArray<unsigned char>(size < 4 ? 4 : size) {
  data[0] = 0x80;
}

// The field counts 32-bit words without the first one: a 28-byte packet has 7 words and is stored
// as 6. WriteControl and ReadControlPDU turn it back with (field + 1) * 4.
void RTP_ControlFrame::SetLengthField(unsigned words) {
  data[2] = static_cast<unsigned char>(words >> 8);
  data[3] = static_cast<unsigned char>(words);
}

// ---------------------------------------------------------------------------------------------
// RTP_Session

RTP_Session::RTP_Session(H323Connection& connection, unsigned sessionID)
    : connection(connection),
      sessionID(static_cast<uint8_t>(sessionID)),
      syncSource(static_cast<uint32_t>(std::rand()) * static_cast<uint32_t>(std::rand())),
      lastSentSequenceNumber(static_cast<uint16_t>(std::rand())) {}

RTP_Session::~RTP_Session() = default;

// Announces the same SSRC that OnSendData puts into each frame, so the peer can match the
// signalled session to the stream.
void RTP_Session::OnSendingRTPSessionInfo(H225_RTPSession& info) const {
  info.sessionId.SetValue(sessionID);
  info.ssrc.SetValue(syncSource);
}

// Stamps the frame and updates the counters before anything is sent. The sequence number is 16
// bits wide and wraps from 65535 to 0, which receivers expect.
RTP_Session::SendReceiveStatus RTP_Session::OnSendData(RTP_DataFrame& frame) {
  frame.SetSequenceNumber(++lastSentSequenceNumber);
  frame.SetSyncSource(syncSource);
  const uint32_t sent = ++packetsSent;
  octetsSent += uint32_t(frame.GetPayloadSize());
  // Reports are driven by the packet count and not by a timer: one follows each
  // senderReportInterval packets, and a silent sender produces none.
  if (sent % senderReportInterval == 0) {
    // A sender report without report blocks: SSRC, NTP time, RTP time, packet and octet counts.
    RTP_ControlFrame report(28);
    report.SetPayloadType(RTP_ControlFrame::SenderReport);
    // Six words after the first make the 28 bytes allocated above; WriteControl takes the number
    // of bytes to send from this field, not from the buffer size.
    report.SetLengthField(6);
    unsigned char* p = report.GetPointer();
    Put32(p + 4, syncSource);
    // NTP counts seconds from 1900 and time() from 1970; the constant is the distance between the
    // two. The cast keeps the low 32 bits, as the field is that wide.
    Put32(p + 8, static_cast<uint32_t>(std::time(nullptr) + 2208988800LL));
    Put32(p + 12, static_cast<uint32_t>(std::rand()));
    Put32(p + 16, lastSentSequenceNumber);
    Put32(p + 20, sent);
    Put32(p + 24, octetsSent);
    // A report that could not be written does not stop the media frame: the result only decides
    // whether it is counted.
    if (WriteControl(report)) ++senderReportsSent;
  }
  return ProcessData;
}

// Decides whether a frame is handed on and keeps the loss statistics. DropData leaves the received
// counters untouched, so they cover only the frames that were passed on.
RTP_Session::SendReceiveStatus RTP_Session::OnReceiveData(RTP_DataFrame& frame) {
  if (frame.GetVersion() != 2) return DropData;
  const uint16_t sequence = frame.GetSequenceNumber();
  // Sequence numbers count per source: another source (the hold music, the party back after it)
  // starts a stream of its own.
  if (expectedSequenceNumber == 0 || frame.GetSyncSource() != receivedSyncSource) {
    // The first packet of a source sets the expectation and never counts as loss, since there is
    // nothing from that source to compare it with.
    receivedSyncSource = frame.GetSyncSource();
    expectedSequenceNumber = static_cast<uint16_t>(sequence + 1);
    VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_Session::OnReceiveData",
             "() First data: ver=" << frame.GetVersion() << " pt=" << frame.GetPayloadType()
                                   << " psz=" << frame.GetPayloadSize() << " m=" << frame.GetMarker()
                                   << " x=" << frame.GetExtension() << " seq=" << sequence
                                   << " ts=" << frame.GetTimestamp() << " src=" << frame.GetSyncSource()
                                   << " ccnt=" << frame.GetContribSrcCount());
  } else if (sequence == expectedSequenceNumber) {
    // The 16-bit counter wraps by itself here; the other branches get the same effect from the
    // cast after adding 1.
    ++expectedSequenceNumber;
  } else {
    // Compared in sequence space, so a gap across the wrap from 65535 to 0 is a gap, not a step back.
    const int16_t difference = static_cast<int16_t>(sequence - expectedSequenceNumber);
    // Expecting 65534 and receiving 1 gives 3, for the lost packets 65534, 65535 and 0. Expecting
    // 9 and receiving 8 again gives -1, so duplicates are dropped here together with late packets.
    if (difference < 0) {
      VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_Session::OnReceiveData",
               "() Out of order packet, received " << sequence << " expected " << expectedSequenceNumber);
      // The expectation stays as it was, so one late packet does not disturb the check of those
      // that follow. A packet already counted as lost remains counted when it turns up late.
      return DropData;
    }
    packetsLost += uint32_t(difference);
    VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_Session::OnReceiveData",
             "() " << difference << " packets dropped.");
    expectedSequenceNumber = static_cast<uint16_t>(sequence + 1);
  }
  ++packetsReceived;
  octetsReceived += uint32_t(frame.GetPayloadSize());
  return ProcessData;
}

// Splits a control packet by type and passes the parts to the OnRx handlers. The size is the
// received byte count and must be at least 4, which ReadControlPDU checks; the source description
// and goodbye cases subtract 4 from it without a test of their own.
RTP_Session::SendReceiveStatus RTP_Session::OnReceiveControl(RTP_ControlFrame& frame, int size) {
  const unsigned char* p = frame.GetPointer();
  const int count = frame.GetCount();
  switch (frame.GetPayloadType()) {
    case RTP_ControlFrame::SenderReport:
      // The fixed part takes 28 bytes: 4 of header, 4 of SSRC and 20 of sender information. Report
      // blocks, if there are some, begin right after it.
      if (size >= 28) OnRxSenderReport(Get32(p + 4), p + 28, count);
      break;
    case RTP_ControlFrame::ReceiverReport:
      if (frame.GetLengthField() != 0 && size >= 8)
        OnRxReceiverReport(Get32(p + 4), p + 8, count);
      else
        VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_Session::OnReceiveControl",
                 "() ReceiverReport packet truncated");
      break;
    case RTP_ControlFrame::SourceDescription:
      OnRxSourceDescriptio(std::string(reinterpret_cast<const char*>(p + 4), size_t(size - 4)));
      break;
    case RTP_ControlFrame::Goodbye: {
      // The count in the header is limited to the sources that fit in the bytes received: a
      // 12-byte packet claiming 5 sources yields (12 - 4) / 4 = 2.
      int sources = std::min(count, (size - 4) / 4);
      std::string reason;
      const int at = 4 + 4 * sources;
      if (at < size) {
        // The optional reason is a length byte followed by text. In a 20-byte packet with 2
        // sources the length byte is at 12, so at most 20 - 12 - 1 = 7 characters are taken,
        // whatever it says.
        const int length = std::min(int(p[at]), size - at - 1);
        reason.assign(reinterpret_cast<const char*>(p + at + 1), size_t(length));
      }
      OnRxGoodbye(p + 4, sources, reason);
      break;
    }
    case RTP_ControlFrame::ApplDefined:
      // Twelve bytes cover the header, the SSRC and the four-character name; the rest is
      // application data and may be empty. The header's count field serves as the subtype in this
      // packet type.
      if (size >= 12)
        OnRxApplDefined(std::string(reinterpret_cast<const char*>(p + 8), 4), count, Get32(p + 4), p + 12,
                        size - 12);
      break;
    default:
      VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_Session::OnReceiveControl",
               "() Unknown control payload type: " << frame.GetPayloadType());
      break;
  }
  return ProcessData;
}

// Sender reports are accepted without effect here; the session keeps nothing from them.
void RTP_Session::OnRxSenderReport(uint32_t, const unsigned char*, int) {}

void RTP_Session::OnRxReceiverReport(uint32_t ssrc, const unsigned char*, int count) {
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_Session::OnRxReceiverReport",
           "() ssrc=" << ssrc << " rr_cnt=" << count);
}

void RTP_Session::OnRxSourceDescriptio(const std::string& description) {
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_Session::OnRxSourceDescriptio", "() " << description);
}

void RTP_Session::OnRxGoodbye(const unsigned char*, int count, const std::string& reason) {
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_Session::OnRxGoodbye",
           "() \"" << reason << "\" src_cnt=" << count);
}

void RTP_Session::OnRxApplDefined(const std::string& name, int subtype, uint32_t ssrc, const unsigned char*,
                                  int size) {
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_Session::OnRxApplDefined",
           "() \"" << name << "\"-" << subtype << ' ' << ssrc << " [" << size << "]");
}

// The base class has no transport and so answers with an unset address; RTP_UDP returns the real
// one.
Tools::SIpAddress RTP_Session::GetRemoteDataAddress() const { return Tools::SIpAddress(); }
Tools::SIpAddress RTP_Session::GetRemoteControlAddress() const { return Tools::SIpAddress(); }

// ---------------------------------------------------------------------------------------------
// RTP_UDP

namespace {

// Only ever enlarges a buffer: one that already has 32768 bytes or more is left alone. A failure
// is traced and otherwise ignored, as the socket still works with the smaller buffer.
void RaiseBuffer(Tools::SUDPSocket& socket, int option) {
  int current = 0;
  if (socket.GetOption(option, current) && current > 32767) return;
  if (!socket.SetOption(option, 32768))
    TraceBare(Tools::TraceError, "SetOption(" + std::to_string(option) + ") failed: " + socket.GetErrorText());
}

}  // namespace

// Binds the port pair at once, so that the ports are known when the channel messages are built.
// Running out of ports does not throw: the object exists with both sockets closed.
RTP_UDP::RTP_UDP(H323Connection& connection, unsigned sessionID, unsigned short basePort, unsigned short lastPort)
    : RTP_Session(connection, sessionID), passThrough(MediaPassThrough()) {
  if (!passThrough) {
    sockets = std::make_unique<Sockets>();
    auto& [dataSocket, controlSocket] = *sockets;
    // Media uses the local address of the signalling connection, if there is one, and otherwise
    // leaves the address unset.
    if (H323TransportTCP* signalling = connection.GetSignalChannel()) localAddress = signalling->GetLocalIp();
    // Even data port, control port next to it; the search ends with the last port of the range.
    for (unsigned port = basePort & ~1u; port + 1 <= lastPort; port += 2) {
      // Exclusive: a port another socket holds is not shared.
      if (dataSocket.Listen(localAddress, 1, static_cast<unsigned short>(port), true) &&
          controlSocket.Listen(localAddress, 1, static_cast<unsigned short>(port + 1), true)) {
        // The pair is remembered apart from the sockets, because Reopen must bind the very ports
        // the peer was told about. With a base of 5001 and a last port of 5004, the pairs tried
        // are 5000/5001 and 5002/5003.
        bound = true;
        boundDataPort = static_cast<unsigned short>(port);
        boundControlPort = static_cast<unsigned short>(port + 1);
        break;
      }
      // The data socket may already be bound when the control port turns out to be taken. Both are
      // closed and opened anew, so that the next pair starts with unbound sockets.
      dataSocket.Close();
      controlSocket.Close();
      dataSocket.OpenSocket();
      controlSocket.OpenSocket();
    }
    if (!bound) {
      VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::RTP_UDP",
               "() No free RTP port pair from " << basePort << " to " << lastPort);
      dataSocket.Close();
      controlSocket.Close();
    }
    for (Tools::SUDPSocket* socket : {&dataSocket, &controlSocket}) {
      if (!socket->IsOpen()) continue;
      RaiseBuffer(*socket, SO_RCVBUF);
      RaiseBuffer(*socket, SO_SNDBUF);
    }
  }
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_UDP::RTP_UDP",
           "() UDP Session " << sessionID << " created: data=" << GetLocalDataPort()
                             << " control=" << GetLocalControlPort() << " ssrc=" << syncSource);
}

// Closing both directions is what releases the sockets; one alone would leave them open.
RTP_UDP::~RTP_UDP() {
  Close(true);
  Close(false);
}

// Address and ports change together under the lock, so a sender never combines a new host with an
// old port.
void RTP_UDP::SetRemoteAddress(const Tools::SInAddr& address, unsigned short dataPort, unsigned short controlPort) {
  std::lock_guard<std::recursive_mutex> guard(senderLock);
  remoteAddress = address;
  remoteDataPort = dataPort;
  remoteControlPort = controlPort;
}

// Only marks a direction as stopped and leaves the sockets open. Writers look at their flag before
// each frame, but a reader may be waiting in Select and has to be woken.
void RTP_UDP::ShutDown(bool reading) {
  if (!reading) {
    shutdownWrite = true;
    return;
  }
  // The exchange lets a single caller through, so repeated shutdowns send one wake-up. The flag is
  // set before the datagram goes out; otherwise the reader could wake, see no shutdown and wait
  // again.
  if (shutdownRead.exchange(true)) return;
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_UDP::Close", "() Shutdown read");
  // Wakes a reader blocked on the control socket.
  const unsigned char zero = 0;
  // An unset local address is no usable destination, so the datagram then goes over loopback to
  // the session's own control port.
  Tools::SInAddr to = localAddress.IsSet() ? localAddress : Tools::SInAddr(127, 0, 0, 1);
  ++wakeUpsSent;
  if (sockets && sockets->data.IsOpen() && sockets->control.GetPort() != 0)
    sockets->data.SendTo(&zero, 1, to, sockets->control.GetPort());
}

void RTP_UDP::Close(bool reading) {
  // Stops the direction before taking the lock, so that a waiting reader is already on its way out
  // when the sockets may be closed.
  ShutDown(reading);
  std::lock_guard<std::mutex> guard(socketsLock);
  (reading ? closedRead : closedWrite) = true;
  // Both directions share the two sockets. The first to close only leaves its mark, and the second
  // closes them, so ending reception does not cut off sending.
  if (closedRead && closedWrite && AreSocketsOpen()) {
    VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_UDP::Close",
             "() Closing sockets " << sockets->data.GetHandle() << " " << sockets->control.GetHandle());
    sockets->data.Close();
    sockets->control.Close();
  }
}

// Undoes Close for one direction and does nothing if that direction was not shut down. On failure
// the shutdown flag stays set, so reads or writes keep being refused and a later call can try
// again.
bool RTP_UDP::Reopen(bool reading) {
  std::atomic<bool>& shutdown = reading ? shutdownRead : shutdownWrite;
  if (!shutdown) return true;
  // The two directions of a retrieved call start at once, each on its own thread: one binds the
  // ports again while the other waits, and then finds them open.
  std::lock_guard<std::mutex> guard(socketsLock);
  // The sockets may still be open if only one direction was closed; then only the flags need
  // resetting.
  if (!passThrough && bound && !AreSocketsOpen()) {
    auto& [dataSocket, controlSocket] = *sockets;
    dataSocket.OpenSocket();
    controlSocket.OpenSocket();
    if (!dataSocket.Listen(localAddress, 1, boundDataPort, true) ||
        !controlSocket.Listen(localAddress, 1, boundControlPort, true)) {
      VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::Reopen",
               "() Cannot bind the ports " << boundDataPort << " and " << boundControlPort << " again");
      dataSocket.Close();
      controlSocket.Close();
      return false;
    }
    // These are new sockets, so the buffer sizes set by the constructor have to be applied again.
    for (Tools::SUDPSocket* socket : {&dataSocket, &controlSocket}) {
      RaiseBuffer(*socket, SO_RCVBUF);
      RaiseBuffer(*socket, SO_SNDBUF);
    }
  }
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_UDP::Reopen", "() " << (reading ? "Reading" : "Writing") << " again");
  (reading ? closedRead : closedWrite) = false;
  // Cleared last, once the sockets are bound, because this flag is what lets ReadData or WriteData
  // use them.
  shutdown = false;
  return true;
}

// Fills in the addresses for opening a channel. The control address is included in both
// directions, since reports flow both ways, but the media address only when this side receives, as
// only the receiver can say where media should go.
bool RTP_UDP::OnSendingPDU(H245_H2250LogicalChannelParameters& param, bool receiver, int codecType) {
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_UDP::OnSendingPDU",
           "(," << receiver << "," << codecType << ")");
  param.sessionID.SetValue(sessionID);
  param.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaGuaranteedDelivery);
  param.mediaGuaranteedDelivery = false;
  param.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_silenceSuppression);
  param.silenceSuppression = false;
  Tools::SInAddr address;
  unsigned short dataPort, controlPort;
  // In this mode the session has no ports of its own, so the addresses come from the connection
  // and may differ by codec.
  if (passThrough) {
    const Tools::SIpAddress media = connection.GetSourceMediaTSAP(codecType);
    const Tools::SIpAddress control = connection.GetSourceMediaCtrlTSAP(codecType);
    VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_UDP::OnSendingPDU",
             "() (Using VkTCL) RTP: " << media.AsString() << ", RTCP: " << control.AsString());
    H323SetH245Address(param.mediaControlChannel, control.GetAddress(), control.GetPort());
    param.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel);
    if (receiver) {
      H323SetH245Address(param.mediaChannel, media.GetAddress(), media.GetPort());
      param.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaChannel);
    }
    return true;
  }
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_UDP::OnSendingPDU", "() Not using VkTCL");
  address = localAddress;
  dataPort = GetLocalDataPort();
  controlPort = GetLocalControlPort();
  H323SetH245Address(param.mediaControlChannel, address, controlPort);
  param.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel);
  if (receiver) {
    H323SetH245Address(param.mediaChannel, address, dataPort);
    param.IncludeOptionalField(H245_H2250LogicalChannelParameters::e_mediaChannel);
  }
  return true;
}

// An acknowledgement names both addresses in all cases: whoever accepts the channel is the one to
// receive its media.
void RTP_UDP::OnSendingAckPDU(H245_H2250LogicalChannelAckParameters& param, int codecType) {
  VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_UDP::OnSendingAckPDU", "(," << codecType << ")");
  Tools::SIpAddress media(localAddress, GetLocalDataPort());
  Tools::SIpAddress control(localAddress, GetLocalControlPort());
  if (passThrough) {
    media = connection.GetSourceMediaTSAP(codecType);
    control = connection.GetSourceMediaCtrlTSAP(codecType);
    VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_UDP::OnSendingAckPDU",
             "() (Using VkTCL) RTP: " << media.AsString() << ", RTCP: " << control.AsString());
  } else {
    VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_UDP::OnSendingAckPDU", "() Not using VkTCL");
  }
  H323SetH245Address(param.mediaControlChannel, control.GetAddress(), control.GetPort());
  param.IncludeOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaControlChannel);
  H323SetH245Address(param.mediaChannel, media.GetAddress(), media.GetPort());
  param.IncludeOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaChannel);
}

// Takes an IPv4 unicast address out of the PDU. The caller must hold senderLock, since
// remoteAddress is written directly. On failure the address and port keep their values and cause
// is set for the rejection.
bool RTP_UDP::ExtractTransport(const H245_TransportAddress& pdu, unsigned short& port, unsigned& cause) {
  if (pdu.GetTag() == H245_TransportAddress::e_multicastAddress) {
    TraceBare(Tools::TraceError, "UDP\tOnly unicast supported at this time");
    cause = 6;
    return false;
  }
  const auto* unicast = pdu.GetTag() == H245_TransportAddress::e_unicastAddress
                            ? dynamic_cast<const H245_UnicastAddress*>(pdu.GetObjectPtr())
                            : nullptr;
  const auto* ip = unicast != nullptr && unicast->GetTag() == H245_UnicastAddress::e_iPAddress
                       ? dynamic_cast<const H245_UnicastAddress_iPAddress*>(unicast->GetObjectPtr())
                       : nullptr;
  // A wrong address type ends up here as a null pointer, and the length test admits only four-byte
  // addresses, which is what the SInAddr below is built from.
  if (ip == nullptr || ip->network.GetValue().size() != 4) {
    TraceBare(Tools::TraceError, "UDP\tLogic error, UDP must be IP unicast");
    cause = 0;
    return false;
  }
  // There is one remote address for both streams. The callers extract the control channel first,
  // so if the two differ, the media channel's address is the one that stays.
  remoteAddress = Tools::SInAddr(ip->network.GetValue().data(), 4);
  port = static_cast<unsigned short>(ip->tsapIdentifier.GetValue());
  return true;
}

// Learns the peer's address from its request to open a channel. The control channel is mandatory,
// the media channel optional; each refusal sets cause.
bool RTP_UDP::OnReceivedPDU(const H245_H2250LogicalChannelParameters& param, unsigned& cause) {
  if (param.sessionID.GetValue() != sessionID) {
    VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::OnReceivedPDU",
             "() UDP\tOpen for invalid session: " << param.sessionID.GetValue());
    cause = 9;
    return false;
  }
  if (!param.HasOptionalField(H245_H2250LogicalChannelParameters::e_mediaControlChannel)) {
    VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::OnReceivedPDU",
             "() UDP\tNo mediaControlChannel specified");
    cause = 0;
    return false;
  }
  // The session's threads may already be reading and sending: the remote address changes under their lock.
  std::lock_guard<std::recursive_mutex> guard(senderLock);
  if (!ExtractTransport(param.mediaControlChannel, remoteControlPort, cause)) return false;
  if (param.HasOptionalField(H245_H2250LogicalChannelParameters::e_mediaChannel)) {
    if (!ExtractTransport(param.mediaChannel, remoteDataPort, cause)) return false;
  } else if (remoteDataPort == 0 && remoteControlPort != 0) {
    // By RTP convention data uses the even port just below the control port: control on 5001 means
    // data on 5000. A data port already known is kept, and the zero test prevents wrapping to
    // 65535.
    remoteDataPort = static_cast<unsigned short>(remoteControlPort - 1);
  }
  return true;
}

// A missing or different session number is only traced and the addresses are still used. Both
// channels must be present, because this side needs the media address in order to send.
bool RTP_UDP::OnReceivedAckPDU(const H245_H2250LogicalChannelAckParameters& param) {
  if (!param.HasOptionalField(H245_H2250LogicalChannelAckParameters::e_sessionID))
    VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::OnReceivedAckPDU", "() UDP\tNo session specified");
  else if (param.sessionID.GetValue() != sessionID)
    VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::OnReceivedAckPDU",
             "() UDP\tAck for invalid session: " << param.sessionID.GetValue());
  if (!param.HasOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaControlChannel)) {
    VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::OnReceivedAckPDU",
             "() UDP\tNo mediaControlChannel specified");
    return false;
  }
  if (!param.HasOptionalField(H245_H2250LogicalChannelAckParameters::e_mediaChannel)) {
    VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::OnReceivedAckPDU", "() UDP\tNo mediaChannel specified");
    return false;
  }
  unsigned cause = 0;
  std::lock_guard<std::recursive_mutex> guard(senderLock);
  return ExtractTransport(param.mediaControlChannel, remoteControlPort, cause) &&
         ExtractTransport(param.mediaChannel, remoteDataPort, cause);
}

// Returns a copy made under the lock, so callers can go on to send or compare without holding it.
Tools::SIpAddress RTP_UDP::GetRemoteDataAddress() const {
  std::lock_guard<std::recursive_mutex> guard(senderLock);
  return Tools::SIpAddress(remoteAddress, remoteDataPort);
}

Tools::SIpAddress RTP_UDP::GetRemoteControlAddress() const {
  std::lock_guard<std::recursive_mutex> guard(senderLock);
  return Tools::SIpAddress(remoteAddress, remoteControlPort);
}

// Blocks until a data frame is accepted, handling control packets on the way. False means that
// reading is over, through shutdown, an error or a session without sockets.
bool RTP_UDP::ReadData(RTP_DataFrame& frame) {
  if (!sockets) return false;
  for (;;) {
    // A look at the shutdown every half second as well, should its wake-up datagram be lost.
    const int selected = Tools::SChannel::Select(sockets->data, sockets->control, Tools::STimeInterval(500));
    if (shutdownRead) return false;
    if (selected == 0) continue;
    if (selected >= 0) {
      if (selected == 10)
        VK_TRACE(Tools::TraceInfo, H323TraceRtp(), this, 0, "RTP_UDP::ReadData", "() RTP\tInterrupted");
      else
        VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::ReadData",
                 "() Select error: " << Tools::SChannel::ErrorText(selected, 0));
      return false;
    }
    if (selected == -2 || selected == -3) {
      // Control is served first when both are readable. The second look at the flag catches a
      // shutdown whose wake-up datagram was just consumed.
      if (!ReadControlPDU() || shutdownRead) return false;
    }
    if (selected == -1 || selected == -3) {
      bool accepted = false;
      if (!ReadDataPDU(frame, accepted)) return false;
      if (accepted) return true;
    }
  }
}

// Does a single read for a caller that has already found a socket readable. True with accepted
// unset means that the frame holds nothing to play, but reading can go on.
bool RTP_UDP::ReadReadable(bool control, RTP_DataFrame& frame, bool& accepted) {
  accepted = false;
  if (shutdownRead || !sockets) return false;
  if (control) return ReadControlPDU() && !shutdownRead;
  return ReadDataPDU(frame, accepted);
}

Tools::SIpAddress RTP_UDP::GetLastDataSender() const {
  std::lock_guard<std::recursive_mutex> guard(senderLock);
  return lastDataSender;
}

bool RTP_UDP::ReadDataPDU(RTP_DataFrame& frame, bool& accepted) {
  accepted = false;
  Tools::SInAddr from;
  unsigned short fromPort = 0;
  int count = 0;
  // The buffer is enlarged before the read because its size is the limit given to ReceiveFrom, and
  // a reused frame may be small.
  frame.SetMinSize(2048 + RTP_DataFrame::MinHeaderSize);
  Tools::SUDPSocket& dataSocket = sockets->data;
  if (!dataSocket.ReceiveFrom(frame.GetPointer(), frame.GetSize(), from, fromPort, count)) {
    if (count == 0 && dataSocket.GetLastErrorCode() == 0) return true;  // an empty datagram
    VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::ReadDataPDU",
             "() Data read error: " << dataSocket.GetErrorText());
    return false;
  }
  const Tools::SIpAddress remote = GetRemoteDataAddress();
  // Only the host is compared, so a peer may send from another port than the one it announced. A
  // stranger's packet is skipped and does not end the session.
  if (from != remote.GetAddress() && !acceptAnySource) {
    VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::ReadDataPDU",
             "() Data PDU not from correct host or port: is " << from.AsString() << ":" << fromPort << ", should be "
                                                              << remote.GetAddress().AsString() << ":"
                                                              << remote.GetPort());
    return true;
  }
  // The minimum is tested first, so the header size is asked for only when a complete fixed header
  // has arrived.
  if (count < RTP_DataFrame::MinHeaderSize || count < frame.GetHeaderSize()) {
    VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::ReadDataPDU",
             "() Received data packet too small: " << count << " bytes");
    return true;
  }
  // The payload is what remains after the header: 172 bytes received with a 12-byte header leave
  // 160.
  frame.SetPayloadSize(count - frame.GetHeaderSize());
  {
    // Recorded before OnReceiveData runs, so the sender is noted even if the frame is then dropped
    // for its version or order.
    std::lock_guard<std::recursive_mutex> guard(senderLock);
    lastDataSender = Tools::SIpAddress(from, fromPort);
  }
  switch (OnReceiveData(frame)) {
    case ProcessData: accepted = true; return true;
    case DropData: return true;
    default: return false;
  }
}

// Reads one control packet into a buffer of its own, leaving the caller's data frame alone.
// Packets that are refused still return true; only a read error gives false.
bool RTP_UDP::ReadControlPDU() {
  RTP_ControlFrame frame(2048);
  Tools::SInAddr from;
  unsigned short fromPort = 0;
  int count = 0;
  Tools::SUDPSocket& controlSocket = sockets->control;
  if (!controlSocket.ReceiveFrom(frame.GetPointer(), frame.GetSize(), from, fromPort, count)) {
    if (count == 0 && controlSocket.GetLastErrorCode() == 0) return true;
    VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::ReadControlPDU",
             "() Control read error: " << controlSocket.GetErrorText());
    return false;
  }
  // Tested before the sender check, since the wake-up comes from this host and would otherwise be
  // traced as a foreign packet.
  if (shutdownRead) return true;  // the wake-up datagram
  const Tools::SIpAddress remote = GetRemoteControlAddress();
  if (from != remote.GetAddress() && !acceptAnySource) {
    VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::ReadControlPDU",
             "() Control PDU not from correct host or port: is "
                 << from.AsString() << ":" << fromPort << ", should be " << remote.GetAddress().AsString() << ":"
                 << remote.GetPort());
    return true;
  }
  // The length field lies in the first four bytes, hence the order of the tests. A field of 6
  // announces 28 bytes, and a shorter datagram is discarded.
  if (count < 4 || count < int(frame.GetLengthField() + 1) * 4) {
    VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::ReadControlPDU",
             "() Received control packet too small: " << count << " bytes");
    return true;
  }
  OnReceiveControl(frame, count);
  return true;
}

// Returns false only when sending should stop: after a shutdown, without sockets, on a send error
// or when OnSendData gives neither ProcessData nor DropData.
bool RTP_UDP::WriteData(RTP_DataFrame& frame) {
  if (shutdownWrite || !sockets) return false;
  // Runs before the address check, so sequence numbers and counters advance even while the peer's
  // address is still unknown.
  switch (OnSendData(frame)) {
    case ProcessData: break;
    case DropData: return true;
    default: return false;
  }
  const Tools::SIpAddress remote = GetRemoteDataAddress();
  // Before the peer named its address there is nowhere to send to (0.0.0.0 would be this host).
  if (!remote.GetAddress().IsSet() || remote.GetPort() == 0) return true;
  Tools::SUDPSocket& dataSocket = sockets->data;
  // Sends the header and payload sizes, not the buffer size, as the buffer may be larger than the
  // frame.
  if (!dataSocket.SendTo(frame.GetPointer(), frame.GetHeaderSize() + frame.GetPayloadSize(), remote.GetAddress(),
                         remote.GetPort())) {
    VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::WriteData",
             "() Write error on data port: " << dataSocket.GetErrorText());
    return false;
  }
  return true;
}

bool RTP_UDP::WriteControl(RTP_ControlFrame& frame) {
  if (!sockets) return false;
  const Tools::SIpAddress remote = GetRemoteControlAddress();
  // An unknown peer is no error: the packet is discarded and the caller carries on.
  if (!remote.GetAddress().IsSet() || remote.GetPort() == 0) return true;
  Tools::SUDPSocket& controlSocket = sockets->control;
  if (!controlSocket.SendTo(frame.GetPointer(), int(frame.GetLengthField() + 1) * 4, remote.GetAddress(),
                            remote.GetPort())) {
    VK_TRACE(Tools::TraceError, H323TraceRtp(), this, 0, "RTP_UDP::WriteControl",
             "() Write error on control port: " << controlSocket.GetErrorText());
    return false;
  }
  return true;
}
