// Shared body of the RAS target, run by libFuzzer (bench/fuzz_h323.sh) and over the seeds by the
// stack's tests.
//
// FuzzRasDispatch: the input read as one RAS datagram; what reads is written and read back to the
// same octets, then dispatched by a gatekeeper server without sockets (its replies fail to leave)
// from a source that the first octet picks among a few, so that requests meet the endpoints earlier
// inputs registered. The registrations are dropped now and then, so the list stays small. Then the
// same message is dispatched by a gatekeeper client that has no gatekeeper yet (its answers fail to
// leave as well).
#pragma once

#include "h323/H323EndPoint.h"
#include "h323/H323Gatekeeper.h"
#include "h323/H323GkServer.h"
#include "h323/H323PDU.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace RasFuzz {

inline H323GkServer& Server() {
  static H323EndPoint endpoint;
  static H323GkServer server(&endpoint, Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), 0),
                             Tools::SIpAddress(Tools::SInAddr(127, 0, 0, 1), 0), true);
  return server;
}

inline H323Gatekeeper& Client() {
  static H323EndPoint endpoint;
  static H323Gatekeeper* client = [] {
    auto* made = endpoint.CreateGatekeeper(Tools::SInAddr(127, 0, 0, 1));
    made->IncRef(__FILE__, __LINE__);  // kept for the program's life
    return made;
  }();
  return *client;
}

inline int FuzzRasDispatch(const uint8_t* data, size_t size) {
  H323RasPDU pdu;
  if (pdu.ProcessReadData(data, size) != H323RasPDU::ReadOk) return 0;
  std::vector<unsigned char> once;
  if (pdu.PrepareWriteData(once) != H323RasPDU::WriteOk) return 0;  // read but not ours to write
  H323RasPDU back;
  if (back.ProcessReadData(once.data(), once.size()) != H323RasPDU::ReadOk) abort();
  std::vector<unsigned char> twice;
  if (back.PrepareWriteData(twice) != H323RasPDU::WriteOk || twice != once) abort();

  H323GkServer& server = Server();
  auto* received = new H323GkServer::RasPDU;
  received->pdu = pdu;
  const unsigned char host = size > 0 ? static_cast<unsigned char>(2 + data[0] % 4) : 2;
  received->source = Tools::SIpAddress(Tools::SInAddr(127, 0, 0, host), 1720);
  received->sourceText = "ip:127.0.0." + std::to_string(host) + ":1720";
  received->IncRef(__FILE__, __LINE__);
  server.HandleRasPDU(received);
  received->DecRef(__FILE__, __LINE__);
  if (server.GetRegisteredEndpoints().GetSize() > 32) server.UnregisterAllEndpoints();
  Client().HandleRasPDU(pdu);
  return 0;
}

}  // namespace RasFuzz
