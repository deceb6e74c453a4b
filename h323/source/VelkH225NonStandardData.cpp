/*
 * Converts between the members describing a call or fax channels and the PER-encoded octets
 * carried in an H.225 nonStandardData field. BuildH225NSData encodes the members and HdlH225NSData
 * decodes octets back into them, both working on a VelkExt_Data record whose body is a choice
 * selected by bodyKind. The two free functions handle the wrapping: one puts octets under an H.221
 * identifier, the other hands them out only if that identifier equals our own, so it belongs
 * before HdlH225NSData.
 */
#include "h323/VelkH225NonStandardData.h"

#include "asn/VelkExt.h"
#include "h323/H323Module.h"
#include "velklib/Trace.h"
#include "velklib/TraceUtil.h"

#include <iomanip>

namespace {
// Indexed by callType, which is also the tag of the faxType choice, so the order here must follow
// both.
const char* const CallTypeTexts[] = {"() Call type: voice", "() Call type: data", "() Call type: T.38 fax"};
}

VelkH225NonStandardData::VelkH225NonStandardData(unsigned traceModule)
    : vendor(16, AsnUniversal), traceModule(traceModule) {}

VelkH225NonStandardData::~VelkH225NonStandardData() = default;

// Formatting a whole record is costly, so it happens only when H.225 tracing is at debug level and
// the caller's module traces at info level.
void VelkH225NonStandardData::TraceRecord(const char* title, const SAsnObject& record) const {
  if (!Tools::TraceTest(Tools::TraceDebug, H323TraceH225()) || !Tools::TraceTest(Tools::TraceInfo, traceModule))
    return;
  VK_TRACE(Tools::TraceInfo, traceModule, this, traceId, "VelkH225NSData::TraceRecord",
           title << Tools::TraceNewLine << "  nonStandardData" << Tools::TraceNewLine << "  "
                 << std::setprecision(2) << record);
}

// The octets are replaced only on success; every failing path returns before the assignment and
// leaves the caller's vector as it was.
bool VelkH225NonStandardData::BuildH225NSData(std::vector<unsigned char>& octets) const {
  VelkExt_Data record(16, AsnUniversal);
  record.version.SetValue(Version);
  switch (bodyKind) {
    case BodyCallInfo: {
      // The tag selects the alternative, so it has to be set before GetObject is cast to the
      // matching type.
      record.data_message_body.SetTag(VelkExt_Data_data_message_body::e_callInfo, AsnDefaultTagClass);
      auto& info = static_cast<VelkExt_CallInfo&>(record.data_message_body.GetObject());
      // This range check protects the lookup in CallTypeTexts as well as the tag sent to the peer.
      if (callType < CallVoice || callType > CallT38Fax) {
        VK_TRACE(Tools::TraceError, traceModule, this, traceId, "VelkH225NSData::BuildH225NSData",
                 "() Call type: <unknown>");
        return false;
      }
      VK_TRACE(Tools::TraceInfo, traceModule, this, traceId, "VelkH225NSData::BuildH225NSData",
               CallTypeTexts[callType]);
      info.faxType.SetTag(unsigned(callType), AsnDefaultTagClass);
      // Zero stands for no line, and the optional field is then left out of the encoding
      // altogether.
      if (lineId != 0) {
        info.IncludeOptionalField(VelkExt_CallInfo::e_lineId);
        info.lineId.SetValue(unsigned(lineId));
      }
      break;
    }
    case BodyFaxChannelInfo: {
      record.data_message_body.SetTag(VelkExt_Data_data_message_body::e_faxChannelInfo, AsnDefaultTagClass);
      auto& fax = static_cast<VelkExt_FaxChannelInfo&>(record.data_message_body.GetObject());
      if (faxChannelCount != 0) fax.numOfChannels.SetValue(unsigned(faxChannelCount));
      break;
    }
    default:
      VK_TRACE(Tools::TraceError, traceModule, this, traceId, "VelkH225NSData::BuildH225NSData",
               "()  NonStandardData type: <unknown>");
      return false;
  }
  // A manufacturer code of zero marks a vendor that was not filled in, so nothing is sent for it.
  if (vendor.vendor.manufacturerCode.GetValue() != 0) {
    record.IncludeOptionalField(VelkExt_Data::e_endpointVendor);
    record.endpointVendor = vendor;
  }
  SPerStream stream;
  record.Encode(stream);
  // The encoding has to be completed before the octets are read from the stream, and this is also
  // where an encoding failure shows.
  if (!stream.CompleteEncoding()) {
    VK_TRACE(Tools::TraceError, traceModule, this, traceId, "VelkH225NSData::BuildH225NSData",
             "() PER encode failure of nonStandardData: " << stream.GetErrorReason());
    return false;
  }
  TraceRecord("() Building nonStandardData:", record);
  octets.assign(stream.begin(), stream.end());
  return true;
}

// Empty input counts as success and changes nothing. Members are written only after the decode and
// the version check have passed; optional fields missing from the record leave their members at
// the earlier value.
bool VelkH225NonStandardData::HdlH225NSData(const std::vector<unsigned char>& octets) {
  if (octets.empty()) return true;
  VelkExt_Data record(16, AsnUniversal);
  // The octets come from the peer, so an exception thrown while decoding is turned into an
  // ordinary failure here instead of leaving through the signalling code.
  try {
    SPerStream stream(octets);
    if (!record.Decode(stream)) {
      VK_TRACE(Tools::TraceError, traceModule, this, traceId, "VelkH225NSData::HdlH225NSData",
               "() Read error: PER decode failure if nonStandardData!");
      return false;
    }
  } catch (...) {
    VK_TRACE(Tools::TraceFatal, traceModule, this, traceId, "VelkH225NSData::HdlH225NSData",
             "### Exception in nonStandardData ASN decode thrown! ###");
    return false;
  }
  TraceRecord("() Handling nonStandardData:", record);
  // The version must match exactly; a newer one is refused just like an older one.
  if (record.version.GetValue() != Version) {
    VK_TRACE(Tools::TraceError, traceModule, this, traceId, "VelkH225NSData::HdlH225NSData",
             "() Unknown nonStandardData version: " << record.version.GetValue());
    return false;
  }
  // Both the tag and the object are tested before the cast. A body that is neither of the two
  // kinds is not an error: bodyKind stays as it was and the vendor below is still taken.
  if (record.data_message_body.GetTag() == VelkExt_Data_data_message_body::e_callInfo &&
      record.data_message_body.GetObjectPtr()) {
    bodyKind = BodyCallInfo;
    const auto& info = static_cast<const VelkExt_CallInfo&>(record.data_message_body.GetObject());
    const unsigned fax = info.faxType.GetTag();
    // The tag is unsigned, so the upper bound alone keeps the index inside the table: 2 is a fax
    // call, 3 is refused.
    if (fax > CallT38Fax || !info.faxType.GetObjectPtr()) {
      VK_TRACE(Tools::TraceError, traceModule, this, traceId, "VelkH225NSData::HdlH225NSData",
               "() Call type: <unknown>");
      return false;
    }
    callType = int(fax);
    VK_TRACE(Tools::TraceInfo, traceModule, this, traceId, "VelkH225NSData::HdlH225NSData", CallTypeTexts[fax]);
    if (info.HasOptionalField(VelkExt_CallInfo::e_lineId)) lineId = int(info.lineId.GetValue());
  } else if (record.data_message_body.GetTag() == VelkExt_Data_data_message_body::e_faxChannelInfo &&
             record.data_message_body.GetObjectPtr()) {
    bodyKind = BodyFaxChannelInfo;
    const auto& fax = static_cast<const VelkExt_FaxChannelInfo&>(record.data_message_body.GetObject());
    faxChannelCount = int(fax.numOfChannels.GetValue());
    VK_TRACE(Tools::TraceInfo, traceModule, this, traceId, "VelkH225NSData::HdlH225NSData",
             "() Fax channels: " << faxChannelCount);
  }
  if (record.HasOptionalField(VelkExt_Data::e_endpointVendor)) vendor = record.endpointVendor;
  return true;
}

void H323SetNonStandardParameter(H225_NonStandardParameter& parameter, const H225_H221NonStandard& h221,
                                 const std::vector<unsigned char>& octets) {
  // Selecting the H.221 alternative first gives the next line an object of the right type to copy
  // the identifier into.
  parameter.nonStandardIdentifier.SetTag(H225_NonStandardIdentifier::e_h221NonStandard, AsnDefaultTagClass);
  static_cast<H225_H221NonStandard&>(parameter.nonStandardIdentifier.GetObject()) = h221;
  parameter.data.SetValue(octets);
}

// On refusal octets stays untouched and one warning is traced under the caller's object and name,
// as this function has no object of its own.
bool H323AcceptNonStandardParameter(const H225_NonStandardParameter& parameter, const H225_H221NonStandard& own,
                                    std::vector<unsigned char>& octets, unsigned traceModule,
                                    const void* traceObject, const char* traceName) {
  if (parameter.nonStandardIdentifier.GetTag() != H225_NonStandardIdentifier::e_h221NonStandard ||
      !parameter.nonStandardIdentifier.GetObjectPtr()) {
    VK_TRACE(Tools::TraceWarning, traceModule, traceObject, 0, traceName,
             "() Ignoring nonStandardData because not using h221NonStandard identifier!");
    return false;
  }
  const auto& received = static_cast<const H225_H221NonStandard&>(parameter.nonStandardIdentifier.GetObject());
  // The fields are compared in this order and the first difference ends the check. With 9/0/61
  // received against our own 9/0/18, the first two pass and the warning names manufacturerCode
  // with 61 and 18.
  const struct {
    const char* name;
    unsigned got;
    unsigned mine;
  } fields[] = {{"t35CountryCode", received.t35CountryCode.GetValue(), own.t35CountryCode.GetValue()},
                {"t35Extension", received.t35Extension.GetValue(), own.t35Extension.GetValue()},
                {"manufacturerCode", received.manufacturerCode.GetValue(), own.manufacturerCode.GetValue()}};
  for (const auto& field : fields) {
    if (field.got == field.mine) continue;
    VK_TRACE(Tools::TraceWarning, traceModule, traceObject, 0, traceName,
             "() Ignoring nonStandardData because received " << field.name << "=" << field.got
                                                             << " does not match endpoints: " << field.mine);
    return false;
  }
  octets = parameter.data.GetValue();
  return true;
}
