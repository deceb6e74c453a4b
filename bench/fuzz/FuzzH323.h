// Shared bodies of the H.323 signalling targets, run by libFuzzer (bench/fuzz_h323.sh) and over the
// seeds by the stack's tests.
//
// FuzzQ931: the input decoded as a Q.931 message; every element reader runs on it; what decodes
// encodes, decodes again and encodes to the same octets.
// FuzzSignalStream: the first octet picks the size of the runs in which a byte channel hands out the
// rest; signalling PDUs are read from it through the TCP transport's TPKT framing until it ends; what
// reads is written, read back and written to the same octets.
// FuzzControlData: the input is the H.245 data of one TPKT frame or tunnelled element handed to a
// live connection (negotiators made, call established, capabilities G.711, G.729, T.38 and user
// input); every answer it writes must encode.
#pragma once

#include "AsnTestTypes.h"
#include "asn/PerStream.h"
#include "h323/H323Capability.h"
#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323PDU.h"
#include "h323/H323T38.h"
#include "velklib/Process.h"
#include "h323/H323Transport.h"
#include "h323/Q931.h"

#include <cstdint>
#include <iostream>
#include <cstdlib>
#include <string>

namespace H323Fuzz {

inline void Reencode(const Q931& q931) {
  Tools::SByteArray once;
  q931.Encode(once);
  Q931 again;
  if (!again.Decode(once)) abort();  // our own encoding must read
  Tools::SByteArray twice;
  again.Encode(twice);
  if (twice.GetSize() != once.GetSize()) abort();
  for (int i = 0; i < once.GetSize(); ++i)
    if (once[i] != twice[i]) abort();
}

inline int FuzzQ931(const uint8_t* data, size_t size) {
  Q931 q931;
  if (!q931.Decode(data, size)) return 0;
  Q931::ProgressIndicator progress;
  unsigned value = 0;
  std::string text;
  unsigned plan = 0, type = 0, presentation = 0, screening = 0;
  Tools::SByteArray facility;
  q931.GetProgressIndicator(progress);
  q931.GetNotificationIndicator(value);
  q931.GetSignalInfo();
  q931.GetDisplayName();
  q931.GetKeypad();
  q931.GetCallingPartyNumber(text, &plan, &type, &presentation, &screening, 0, 0);
  q931.GetCalledPartyNumber(text, &plan, &type);
  q931.GetCause(value);
  q931.GetFacility(facility);
  Reencode(q931);
  const Q931 copy(q931);
  Reencode(copy);
  return 0;
}

// The TCP transport on a byte channel instead of a socket.
class MemoryTransport : public H323TransportTCP {
public:
  explicit MemoryTransport(H323EndPoint* endpoint) : H323TransportTCP(endpoint) {}
  bool OnOpen() override { return true; }
};

inline int FuzzSignalStream(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  H323EndPoint endpoint;
  MemoryTransport transport(&endpoint);
  auto* channel = new AsnTest::MemoryChannel(std::vector<unsigned char>(data + 1, data + size), data[0] % 16 + 1);
  if (!transport.Open(channel)) abort();
  for (size_t frames = 0; frames <= size && channel->Consumed() < channel->input.size(); ++frames) {
    H323SignalPDU pdu;
    if (!pdu.Read(transport)) continue;
    Tools::SByteArray once;
    if (!pdu.PrepareWriteData(once)) abort();
    H323SignalPDU back;
    if (!back.ProcessReadData(once)) abort();
    Tools::SByteArray twice;
    if (!back.PrepareWriteData(twice)) abort();
    if (twice.GetSize() != once.GetSize()) abort();
    for (int i = 0; i < once.GetSize(); ++i)
      if (once[i] != twice[i]) abort();
  }
  return 0;
}

// The process object runs the negotiators' timers; one for the whole run.
class FuzzProcess : public Tools::SProcess {
public:
  FuzzProcess() : SProcess("VelkLib", "fuzz_h323", 1, 0) {}
  void Main() override {}
};

// A connection whose H.245 answers are encoded and dropped.
class ControlConnection : public H323Connection {
public:
  ControlConnection(H323EndPoint& endpoint, Tools::SRefMutex* mutex)
      : H323Connection(endpoint, 1, "fuzz/1", mutex) {}
  bool WriteControlPDU(H323ControlPDU& pdu) override {
    SPerStream stream;
    pdu.Encode(stream);
    if (!stream.CompleteEncoding()) { std::cerr << "UNENCODABLE " << pdu << std::endl; abort(); }  // what we answer must encode
    return true;
  }
  bool ClearCall(CallEndReason) override { return true; }
};

inline int FuzzControlData(const uint8_t* data, size_t size) {
  static FuzzProcess* const process = new FuzzProcess;
  static H323EndPoint* const endpoint = [] {
    auto* made = new H323EndPoint;
    made->SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw, 0, 20, 20));
    made->SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw, 0, 20, 20));
    made->SetCapability(0, 0, new H323_G729Capability);
    made->SetCapability(0, 1, new H323_T38Capability(H323_T38Capability::e_UDP));
    made->SetCapability(0, 2, new H323_UserInputCapability(1));
    return made;
  }();
  (void)process;
  auto* mutex = new Tools::SRefMutex(nullptr, __FILE__, __LINE__);
  auto* connection = new ControlConnection(*endpoint, mutex);
  mutex->DecRef(__FILE__, __LINE__);
  connection->IncRef(__FILE__, __LINE__);
  if (!connection->Init()) abort();
  connection->SetConnectionState(H323Connection::EstablishedConnection);
  SPerStream stream(data, size);
  connection->HandleCtrlData(stream);
  connection->Delete();
  connection->DecRef(__FILE__, __LINE__);
  return 0;
}

}  // namespace H323Fuzz
