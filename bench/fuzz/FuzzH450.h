// Shared body of the H.450 target, run by libFuzzer (bench/fuzz_h323.sh h450) and over the seeds by
// the stack's tests: the first octet splits the rest into up to four h4501SupplementaryService entries
// of a received Facility, which a fresh connection's dispatcher decodes and routes to its handlers.
#pragma once

#include "h323/H323Connection.h"
#include "h323/H323EndPoint.h"
#include "h323/H323PDU.h"
#include "h323/H450Services.h"
#include "h323/H450xDispatcher.h"

#include <cstdint>
#include <vector>

namespace H450Fuzz {

inline H323EndPoint& Endpoint() {
  static H323EndPoint endpoint;
  return endpoint;
}

inline int FuzzSupplementaryService(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  H323EndPoint& endpoint = Endpoint();
  // Counted: a callTransferSetup may find this connection by its own call identity.
  auto* connection = new H323Connection(endpoint, 1, "ip:localhost/1");
  connection->IncRef(__FILE__, __LINE__);
  connection->Init();
  connection->GetH4504Handler()->retrievePause = 0;

  H323SignalPDU pdu;
  pdu.BuildFacility(*connection, true);
  const size_t entries = data[0] % 4 + 1;
  const size_t length = (size - 1) / entries;
  pdu.h323_uu_pdu.IncludeOptionalField(H225_H323_UU_PDU::e_h4501SupplementaryService);
  pdu.h323_uu_pdu.h4501SupplementaryService.SetSize(entries);
  for (size_t i = 0; i < entries; ++i) {
    const uint8_t* begin = data + 1 + i * length;
    const uint8_t* end = i + 1 == entries ? data + size : begin + length;
    static_cast<SAsnOctetString&>(pdu.h323_uu_pdu.h4501SupplementaryService[i]) =
        std::vector<unsigned char>(begin, end);
  }
  connection->GetH450Dispatcher()->HandlePDU(pdu);
  endpoint.RemoveCallIdentities(connection);
  connection->Delete();
  connection->DecRef(__FILE__, __LINE__);
  return 0;
}

}  // namespace H450Fuzz
