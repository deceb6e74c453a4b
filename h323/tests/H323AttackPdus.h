// Messages of traffic meant to hold an H.323 server's resources, shared by the end-to-end tests and
// bench/h323_attack.cpp: an RRQ naming a great many aliases.
#pragma once

#include "h323/H323EndPoint.h"
#include "h323/H323PDU.h"
#include "h323/H323TransportAddr.h"

#include <string>

namespace H323Test {

// An RRQ from `address` (RAS port `rasPort`, call signalling 1720) naming `aliases` aliases, every
// other one a number.
inline H323RasPDU ManyAliasRrq(H323EndPoint& endpoint, const Tools::SInAddr& address, unsigned short rasPort,
                               size_t aliases, unsigned seq = 1) {
  H323RasPDU rrq;
  auto& request = rrq.BuildRegistrationRequest(seq);
  request.callSignalAddress.SetSize(1);
  H323SetTransportAddress(static_cast<H225_TransportAddress&>(request.callSignalAddress[0]), address, 1720);
  request.rasAddress.SetSize(1);
  H323SetTransportAddress(static_cast<H225_TransportAddress&>(request.rasAddress[0]), address, rasPort);
  endpoint.SetEndpointTypeInfo(request.terminalType, "");
  endpoint.SetVendorIdentifierInfo(request.endpointVendor);
  request.IncludeOptionalField(H225_RegistrationRequest::e_terminalAlias);
  request.terminalAlias.SetSize(aliases);
  for (size_t i = 0; i < aliases; ++i)
    H323SetAliasAddress(i % 2 ? "x" + std::to_string(i) : std::to_string(700000 + i),
                        static_cast<H225_AliasAddress&>(request.terminalAlias[i]));
  return rrq;
}

}  // namespace H323Test
