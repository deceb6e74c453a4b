// The peer's release reasons and Q.931 causes as the control layer's call results.
#include "asn/H225.h"
#include "h323integration/SH323Connection.h"
#include "SH323ConnTrace.h"

namespace {

// One row of either table below. The key is a choice tag in kReasons and a cause value in kCauses;
// the two number ranges overlap, so a key means something only together with its table. The two
// texts serve the trace alone, the result is what the caller gets.
struct Mapping {
  unsigned key;
  const char* reasonText;
  VkTCL::CallResult result;
  const char* resultText;
};

// Trace text shared by the rows below; it has no influence on the result that a row yields.
constexpr const char* kDisconnected = " to call result 'callDisconnected'";

// By the alternative of H.225.0 ReleaseCompleteReason.
using Reason = H225_ReleaseCompleteReason;
// Several reasons may share a result, for example adaptiveBusy and inConf both give ResultBusy. A
// reason without a row is still handled: MapRelCompleteReason then keeps its default and traces
// the bare tag number.
const Mapping kReasons[] = {
    {Reason::e_noBandwidth, "'no bandwidth'", VkTCL::ResultCallDisconnected, kDisconnected},
    {Reason::e_gatekeeperResources, "'gatekeeper resources'", VkTCL::ResultCallDisconnected, kDisconnected},
    {Reason::e_unreachableDestination, "'unreachable destination'", VkTCL::ResultUnknownNumber,
     " to call result 'unknown number'"},
    {Reason::e_destinationRejection, "'destination rejection'", VkTCL::ResultCallDisconnected, kDisconnected},
    {Reason::e_invalidRevision, "'invalid revision'", VkTCL::ResultCallDisconnected, kDisconnected},
    {Reason::e_noPermission, "'no permission'", VkTCL::ResultPermissionDenied, " to call result 'PermissionDenied'"},
    {Reason::e_unreachableGatekeeper, "'unreachable gatekeeper'", VkTCL::ResultCallDisconnected, kDisconnected},
    {Reason::e_gatewayResources, "'gateway resources'", VkTCL::ResultCallDisconnected, kDisconnected},
    {Reason::e_badFormatAddress, "'bad format address'", VkTCL::ResultBadFormatAddress,
     " to call result 'bad format address'"},
    {Reason::e_adaptiveBusy, "'adaptive busy'", VkTCL::ResultBusy, " to call result 'busy'"},
    {Reason::e_inConf, "'in conf'", VkTCL::ResultBusy, " to call result 'busy'"},
    {Reason::e_undefinedReason, "'undefined reason'", VkTCL::ResultCallDisconnected,
     " to call result 'call disconnected'"},
    {Reason::e_facilityCallDeflection, "'facility call deflection'", VkTCL::ResultCallDisconnected, kDisconnected},
    {Reason::e_securityDenied, "'security denied'", VkTCL::ResultCallDisconnected, kDisconnected},
    {Reason::e_calledPartyNotRegistered, "'called party not registered'", VkTCL::ResultCallDisconnected, kDisconnected},
    {Reason::e_callerNotRegistered, "'caller not registered'", VkTCL::ResultCallDisconnected, kDisconnected},
};

// By Q.931 (Q.850) cause value. A temporary failure is the control layer's failure; its trace keeps
// the text the release has always been logged with.
const Mapping kCauses[] = {
    {1, "'UnallocatedNumber'", VkTCL::ResultUnknownNumber, " to call result 'unknownNumber'"},
    {3, "'NoRouteToDestination'", VkTCL::ResultUnreachable, " to call result 'unreachable'"},
    {16, "'normal call clearing'", VkTCL::ResultCallDisconnected, " to call result 'call disconnected'"},
    {17, "'UserBusy'", VkTCL::ResultBusy, " to call result 'busy'"},
    {18, "'NoUserResponding'", VkTCL::ResultCallIgnored, " to call result 'callIgnored'"},
    {19, "'NoAnswerFromUser'", VkTCL::ResultNoAnswer, " to call result 'noAnswer'"},
    {20, "'SubscriberAbsent'", VkTCL::ResultUnreachable, " to call result 'unreachable'"},
    {21, "'CallRejected'", VkTCL::ResultReject, " to call result 'callRejected'"},
    {22, "'NumberChanged'", VkTCL::ResultNumberChanged, " to call result 'number changed'"},
    {27, "'DestinationOutOfOrder'", VkTCL::ResultUnreachable, " to call result 'unreachable'"},
    {28, "'InvalidNumberFormat'", VkTCL::ResultBadFormatAddress, " to call result 'bad format address'"},
    {34, "'NoChannelAvailable'", VkTCL::ResultNoChannelAvailable, " to call result 'no channel available'"},
    {41, "'TemporaryFailure'", VkTCL::ResultFailure, kDisconnected},
    {42, "'NetworkCongestion'", VkTCL::ResultNetworkCongestion, " to call result 'network congestion'"},
    {63, "'ServiceOrOptionNotAvailable'", VkTCL::ResultPermissionDenied, " to call result 'PermissionDenied'"},
    {88, "'IncompatibleDestination'", VkTCL::ResultIncompatibleDestination,
     " to call result 'incompatible destinaton'"},
};

// The array is taken by reference so that N is deduced from it: a row added to a table is searched
// without a size to keep in step.
template <size_t N>
const Mapping* Find(const Mapping (&table)[N], unsigned key) {
  // A linear search in which the first match wins, so a second row with the same key would have no
  // effect.
  for (const Mapping& entry : table)
    if (entry.key == key) return &entry;
  // Null tells the caller to keep its default. A non-null result points into a table of static
  // lifetime, so it stays valid after the return.
  return nullptr;
}

}  // namespace

void SH323Connection::MapRelCompleteReason(const H225_ReleaseCompleteReason& reason, VkTCL::CallResult& result) const {
  // Set before the search so that the output is defined on both paths; the unknown branch below
  // has only to trace.
  result = VkTCL::ResultCallDisconnected;
  // The tag of the choice is the key; what the chosen alternative may carry inside plays no part
  // in the mapping.
  const unsigned alternative = reason.GetTag();
  if (const Mapping* entry = Find(kReasons, alternative)) {
    result = entry->result;
    CONN_TRACE(Tools::TraceInfo, "SH323Con::MapRelCompleteReason",
               " Mapped ReleaseComplete reason (UUIE) " << entry->reasonText << entry->resultText);
  } else {
    CONN_TRACE(Tools::TraceInfo, "SH323Con::MapRelCompleteReason",
               " Mapped ReleaseComplete reason (UUIE) '<unknown>' (" << alternative << ") to call result 'callDisconnected'");
  }
}

// Works like MapRelCompleteReason, but on the number from the cause element. Cause 17 finds the
// UserBusy row and gives ResultBusy; cause 31 has no row and leaves ResultCallDisconnected.
void SH323Connection::MapQ931Cause(unsigned cause, VkTCL::CallResult& result) const {
  result = VkTCL::ResultCallDisconnected;
  if (const Mapping* entry = Find(kCauses, cause)) {
    // The result comes from the row's result field, not from its text: for cause 41 the caller
    // gets ResultFailure although the trace speaks of callDisconnected.
    result = entry->result;
    CONN_TRACE(Tools::TraceInfo, "SH323Con::MapQ931Cause",
               " Mapped ReleaseComplete reason (cause IE) " << entry->reasonText << entry->resultText);
  } else {
    CONN_TRACE(Tools::TraceInfo, "SH323Con::MapQ931Cause",
               " Mapped ReleaseComplete reason (cause IE) '<unknown>' (" << cause << ") to call result 'callDisconnected'");
  }
}
