// Our own record in H.225.0 non-standard data: the call type and line of a call, or the fax channels
// of a registering endpoint, and optionally the sender's vendor. Aligned PER of the VelkExt module,
// carried as the data of a NonStandardParameter identified by our H.221 code.
#pragma once

#include "asn/H225.h"
#include "velklib/Object.h"

#include <string>
#include <vector>

class VelkH225NonStandardData : public Tools::SConnectionObject {
public:
  enum BodyKinds { BodyNone = 0, BodyCallInfo = 1, BodyFaxChannelInfo = 2 };
  enum CallTypes { CallVoice = 0, CallData = 1, CallT38Fax = 2 };
  // The record version written and accepted.
  static constexpr unsigned Version = 2;

  explicit VelkH225NonStandardData(unsigned traceModule);
  ~VelkH225NonStandardData() override;

  // Encodes the values; false (traced) for an unknown body kind or call type.
  bool BuildH225NSData(std::vector<unsigned char>& octets) const;
  // Decodes octets into the values; no octets change nothing. False (traced) for undecodable
  // octets, another version or an unknown fax type.
  bool HdlH225NSData(const std::vector<unsigned char>& octets);

  // Identifier written in the object's trace lines.
  void SetTraceId(unsigned long id) { traceId = id; }

  int bodyKind = BodyNone;
  int callType = CallVoice;
  int lineId = 0;
  int faxChannelCount = 0;
  // Sent as endpointVendor when its manufacturerCode is not 0.
  H225_VendorIdentifier vendor;

private:
  void TraceRecord(const char* title, const SAsnObject& record) const;

  unsigned traceModule;
  unsigned long traceId = 0;
};

using VelkH225NSData = VelkH225NonStandardData;

// A NonStandardParameter of ours: the H.221 code given and the octets as its data.
void H323SetNonStandardParameter(H225_NonStandardParameter& parameter, const H225_H221NonStandard& h221,
                                 const std::vector<unsigned char>& octets);

// The data of a received NonStandardParameter when its identifier is the H.221 code given; otherwise
// false, traced at level 3 in `traceModule` (any other identifier is someone else's data).
bool H323AcceptNonStandardParameter(const H225_NonStandardParameter& parameter, const H225_H221NonStandard& own,
                                    std::vector<unsigned char>& octets, unsigned traceModule,
                                    const void* traceObject, const char* traceName);
