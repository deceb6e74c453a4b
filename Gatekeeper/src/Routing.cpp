// Trunk-group routing of a dialled number, the prefixes of the chosen routing record, and the
// undeliverable-calls destination of calls from trunks to one of the server's own numbers.
#include "Gatekeeper/DeviceImpl.h"
#include "ResolveInternal.h"
#include "velklib/String.h"

namespace VkGk {

using namespace Internal;
namespace RR = VkTCL::ResolveResults;
using Next = SGatekeeperImpl::SResolveNext;
using namespace SConfigStore::STarvoServer;

namespace {

// Chooses a trunk for an outgoing number, and gives calls from trunks another destination when
// theirs was not found. RouteTrunkGroups and UndeliverableCalls return the step to go on with and
// leave their outcome in st. The first looks up routing records, tries them in order through
// SelectTrunk and on success has HandlePrefixes apply the record's prefixes. Records, last index
// and its retry step stay in the parameters, so a retry continues in the same list. The second
// swaps the called number for a configured one and repeats the internal search.
constexpr const char* kName = "SGkImpl::ResolveAddress";

// A null collection counts as zero, so callers can treat it like an empty one.
int CountOf(const CMMatchingRoutedNumberPrimaryCollection& records) {
  return records.IsNull() ? 0 : records.get_Count();
}

}  // namespace

// The records are looked up once and kept in p; a later pass that finds them there skips the
// lookup. When an internal destination already exists, a lookup without a match is no error: it
// goes to Step21 with the result untouched.
Next SGatekeeperImpl::RouteTrunkGroups(SResolveState& st) {
  SResolveAddressParamsImpl& p = st.p;
  if (CountOf(p.RoutingRecords) == 0) {
    std::wstring number, number2;
    if (st.internal) {
      number = number2 = p.GetSrvCalledAddrInt().GetAddress();
    } else {
      number2 = p.GetSrvCalledAddr().GetAddress();
      // The search uses the called address from before conversion unless a trunk dialled it. A
      // trunk qualifies only if its inbound conversion setting is "pbxuser", in any letter case;
      // otherwise both search numbers are the same.
      bool prepared = !st.DialingIsTrunk();
      CMPortEntry trunk;
      if (!prepared && p.GetDialingTrunkEntry(trunk))
        prepared = Tools::ToLowerW(trunk.get_InBoundCallingNumberConversion()) == L"pbxuser";
      number = prepared ? st.prepared.GetAddress() : number2;
    }
    ADR_TRACE(Tools::TraceInfo3, st, kName,
              "() search for trunk groups matching number " << N(number) << "," << N(number2));
    int hits = 0, prefixes = 0;
    std::wstring matched;
    p.RoutingRecords = st.facade.GetMatchingRoutedNumberEntries(
        number, number2, st.dialingId, st.DialingIsTrunk() ? 1 : 0, p.GetSrvCallingAddr().GetAddress(),
        SConfigStore::CMSDateTime::get_NowUTC(), false, hits, prefixes, matched);
    const int count = CountOf(p.RoutingRecords);
    ADR_TRACE(Tools::TraceInfo3, st, kName,
              "() CDS: hits=" << hits << ", prefixes=" << prefixes << ", records=" << count);
    if (hits == 0 && prefixes == 0 && count == 0) {
      ADR_TRACE(Tools::TraceInfo3, st, kName, "() no trunk group match");
      p.RoutingRecords = CMMatchingRoutedNumberPrimaryCollection();
      if (st.internal) return Next::Step21;
      st.result = RR::NoResolution;
      return Next::Step20;
    }
    if (count == 0 && hits >= 1) {
      ADR_TRACE(Tools::TraceInfo3, st, kName, "() found " << hits << " routing record(s), need more digits");
      p.RoutingRecords = CMMatchingRoutedNumberPrimaryCollection();
      if (st.internal) return Next::Step21;
      st.result = RR::Ambiguous;
      // A complete address gets no more digits, so it takes Step20 instead of Step26, with the
      // result still Ambiguous.
      return p.GetCalledAddress().GetComplete() ? Next::Step20 : Next::Step26;
    }
    const std::wstring filter = p.RoutingRecords.get_Item(0).get_NumberFilter();
    // The lookup matched fewer characters than the first record's filter has: a match of "00" for
    // the filter "0049" gives 2 < 4, so more digits are wanted. With an internal destination the
    // records are used all the same.
    if (count > 0 && matched.size() < filter.size()) {
      ADR_TRACE(Tools::TraceInfo3, st, kName, "() match '" << N(matched) << "' too short for '" << N(filter) << "'");
      if (!st.internal) {
        st.result = RR::Ambiguous;
        return Next::Step26;
      }
    }
  }
  const int count = CountOf(p.RoutingRecords);
  ADR_TRACE(Tools::TraceInfo3, st, kName, "() " << count << " routing record(s) usable");

  if (p.GetRetryStep() == 0) p.RRIdx = 0;
  // Moves on by as many records as there were retries since the last attempt. If retry step 1 used
  // record 2, retry step 2 gives 2 + 2 - 1 = 3, and a repeat of step 1 gives 2 again. At retry
  // step 0 an old RRRetryStep can make the sum negative, hence the clamp to 0.
  int index = p.GetRetryStep() + p.RRIdx - p.RRRetryStep;
  if (index < 0) index = 0;
  ADR_TRACE(Tools::TraceInfo3, st, kName,
            "() last retry step " << p.RRRetryStep << ", last RRIdx: " << p.RRIdx << ", num RR: " << count
                                  << ", next RRIdx: " << index);
  if (index >= count) {
    ADR_TRACE(Tools::TraceInfo3, st, kName, "() no further retries possible");
    if (!st.internal) {
      st.result = RR::NoChannelAvailable;
      return Next::Step26;
    }
  }
  bool leftLoop = false;
  for (; index < count; ++index) {
    const CMMatchingRoutedNumberEntry record = p.RoutingRecords.get_Item(index);
    const int group = record.get_ItemID();
    ADR_TRACE(Tools::TraceInfo3, st, kName, "() check RRidx " << index << " for trunk group " << group);
    if (!record.get_NumberAccessGranted()) {
      ADR_TRACE(Tools::TraceInfo3, st, kName,
                "() skip trunk group " << group << ". Caller has insufficient permissions");
      // Stays the result only if no later group overwrites it; the check after the loop relies on
      // that.
      st.result = RR::PermissionDenied;
      continue;
    }
    ADR_TRACE(Tools::TraceInfo3, st, kName, "() call is allowed on trunk group " << group);
    // Saved before the selection, so that the next retry starts behind this record, with the
    // skipped ones counted in.
    p.RRIdx = index;
    p.RRRetryStep = p.GetRetryStep();
    // Taken once and held in st beyond this method. Assigning again would lock resolveLock a
    // second time before the held lock was let go, hence the ownership test.
    if (!st.trunkTurn.owns_lock()) st.trunkTurn = std::unique_lock<Tools::SMutex>(resolveLock);
    const std::wstring access = record.get_IsPortAccessPrefixNull() ? std::wstring() : record.get_PortAccessPrefix();
    st.result = SelectTrunk(group, p, access, st.mobile);
    if (st.result == RR::Success) {
      if (st.internal && st.internalResult != RR::UserUnregistered) p.SetRslvdIntAndTrunk(true);
      st.result = HandlePrefixes(p, record);
      return Next::Step22;
    }
    if (st.result == RR::Ambiguous) {
      if (p.GetCalledAddress().GetComplete()) {
        ADR_TRACE(Tools::TraceInfo3, st, kName,
                  "() trunk selection in group " << group << " ambiguous, but address complete.");
        // More digits cannot settle this, so no further group is tried. The flag also bypasses the
        // permission check after the loop, and Ambiguous goes on to Step21.
        leftLoop = true;
        break;
      }
      ADR_TRACE(Tools::TraceInfo3, st, kName, "() trunk selection in group " << group << " ambiguous.");
      return Next::Step22;
    }
  }
  if (!leftLoop) {
    if (st.result == RR::PermissionDenied && p.GetCalledAddress().GetComplete() && !st.internal) {
      st.result = RR::NoResolution;
      return Next::Step20;
    }
    ADR_TRACE(Tools::TraceInfo3, st, kName, "() no (further) matching trunk group");
  }
  return Next::Step21;
}

// Applies the chosen record's prefixes to p and cuts the port access prefix off the called number
// and the device addresses. Cutting happens only for match type 3 with a non-empty prefix.
// Ambiguous is returned only for the called number, not for a device address.
int SGatekeeperImpl::HandlePrefixes(SResolveAddressParamsImpl& p, const CMMatchingRoutedNumberEntry& record) {
  const unsigned long trace = static_cast<unsigned long>(p.GetTraceId());
  const char* name = "SGkImpl::HandlePrefixes";
  if (p.GetCBCPrefix() != record.get_Prefix()) {
    // A new carrier prefix starts the rate order at 1. A retry with the same prefix keeps the
    // order, so DoLCR moves on to its next rate.
    p.SetLCRRateOrder(1);
    p.SetCBCPrefix(record.get_Prefix());
  }
  p.SetPubAccPrefix(record.get_PublicAccessPrefix());
  if (record.get_MatchType() != 3 || record.get_IsPortAccessPrefixNull()) return RR::Success;
  const std::wstring prefix = record.get_PortAccessPrefix();
  if (prefix.empty()) return RR::Success;
  VkTCL::SDevice* dialing = p.GetDialingDevice();
  // The number without the prefix, converted for the dialing device as a dialled number is.
  const auto strip = [&](const VkTCL::SAddressParams& address, VkTCL::SAddressParams& out) {
    out = address;
    // The caller must have checked that the address starts with the prefix, since substr throws
    // when the text is shorter. Prefix "0" and "0301234" give "301234"; if the conversion fails or
    // no device is readable, that stripped form stays in out.
    out.SetAddress(address.GetAddress().substr(prefix.size()));
    VkTCL::SAddressParams converted;
    const int r = VkTCL::IsReadable(dialing)
                      ? dialing->ConvertNumber(converted, out, VkTCL::NumConvDirection::InboundCalled, L"", trace)
                      : 1;
    if (r == 0) out = Converted(converted);
    return r;
  };
  const std::wstring old = p.GetSrvCalledAddr().GetAddress();
  if (StartsWith(old, prefix)) {
    VkTCL::SAddressParams out;
    const int r = strip(p.GetSrvCalledAddr(), out);
    VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
             "() removed prefix '" << N(prefix) << "' from '" << N(old) << ". Result: '" << N(old.substr(prefix.size()))
                                   << "'");
    p.SetSrvCalledAddr(out);  // converted, or as it was stripped
    if (r == RR::Ambiguous) return RR::Ambiguous;
  }
  // The resolved devices' addresses lose the prefix the same way.
  for (VkTCL::SResolveAddressParams::SResolvedDeviceInfo& entry : p.GetRslvdDevs()) {
    const std::wstring address = entry.GetAddress().GetAddress();
    if (!StartsWith(address, prefix)) continue;
    VkTCL::SAddressParams out;
    const int r = strip(entry.GetAddress(), out);
    VK_TRACE(Tools::TraceInfo3, TraceAdr(), this, trace, name,
             "() removed prefix '" << N(prefix) << "' from resolved devices's address '" << N(address)
                                   << ". Result: '" << N(address.substr(prefix.size())) << "'");
    if (r == RR::Ambiguous) {
      VK_TRACE(Tools::TraceWarning, TraceAdr(), this, trace, name,
               "() unexpected number conversion result 'Ambiguous'");
      continue;
    }
    entry.SetAddress(out);
  }
  return RR::Success;
}

// Acts only on the first attempt of a call from a trunk; other calls pass to Step21 unchanged. The
// number must first count as one of the server's own. Only then is the calling location's number
// for undeliverable calls looked up, and without one the earlier result stands.
Next SGatekeeperImpl::UndeliverableCalls(SResolveState& st) {
  SResolveAddressParamsImpl& p = st.p;
  if (st.result == RR::Ambiguous && !p.GetSrvCalledAddr().GetComplete()) return Next::Step21;
  if (p.GetRetryStep() != 0 || st.callingType != VkTCL::EntityType::Trunk) return Next::Step21;
  const std::wstring number = p.GetSrvCalledAddr().GetAddress();
  if (!number.empty())
    ADR_TRACE(Tools::TraceInfo3, st, kName, "() checking if '" << N(number) << "' is one of our public numbers...");
  bool partial = false;
  bool own = st.facade.IsPublicNumberConfiguredOnTrunk(number, partial);
  if (partial) {
    if (!p.GetSrvCalledAddr().GetComplete()) {
      ADR_TRACE(Tools::TraceInfo3, st, kName,
                "() called number '" << N(number)
                                     << "' might be one of our own, wait for more digits before deciding on using "
                                        "the non-deliverable-calls destination");
      st.result = RR::Ambiguous;
      return Next::Step26;
    }
    if (number.empty())
      ADR_TRACE(Tools::TraceInfo3, st, kName,
                "() called number not available but NO overlap receiving. Assume it's one of our own");
    else
      ADR_TRACE(Tools::TraceInfo3, st, kName,
                "() called number '" << N(number) << "' is ambiguous, but already complete. Assume it's one of our own");
    own = true;
    // The mark stays in p, so a later pass gets past the test below even when the lookup says no.
    p.SetCalledAddrOwn(true);
  }
  if (!own && !p.IsCalledAddrOwn()) {
    ADR_TRACE(Tools::TraceInfo3, st, kName,
              "() number none of our own, no internal destination, no trunkgroup, ignore it,");
    st.result = RR::NoResolution;
    return Next::Step21;
  }
  ADR_TRACE(Tools::TraceInfo3, st, kName, "() lookup number for undeliverable calls");
  CMLocationEntry location;
  p.GetCallingLocation(location);
  std::wstring undeliverable;
  if (!location.IsNull() && !location.get_IsInternalNumberIDForUndeliverableCallsNull()) {
    SConfigStore::SInternalNumbers::CMInternalNumberEnum numbers = Cds().GetLibManager().GetInternalNumberEnum();
    numbers.ExecuteIDFilter(location.get_InternalNumberIDForUndeliverableCalls());
    CMInternalNumberPrimaryCollection found = numbers.get_PrimaryCollection();
    if (found.get_Count() > 0) undeliverable = found.get_Item(0).get_Number();
    numbers.FreeForReuse();
  }
  if (undeliverable.empty()) return Next::Step21;
  ADR_TRACE(Tools::TraceInfo, st, kName, "() use number for undeliverable calls: " << N(undeliverable));
  p.SetSrvCalledAddr(VkTCL::SAddressParams(undeliverable, false));
  st.internalResult = SelectIntDest(p, st.DialingIsTrunk(), st.dialingId, st.mobile);
  ADR_TRACE(Tools::TraceInfo3, st, kName,
            "() use number for undeliveable calls, result= " << ResultName(st.internalResult));
  // IsFound accepts UserUnregistered too, so a user without a registered device still counts as an
  // internal destination.
  st.internal = IsFound(st.internalResult);
  if (st.internalResult == RR::UserUnregistered && p.GetRslvdUnregUsr() != 0) {
    CMUserEntry user = Cds().GetUsrID(p.GetRslvdUnregUsr(), false);
    // FaxType 2 is the value that IsFaxOrDataNumber traces as a T.38 fax call; here it comes from
    // the unregistered user's record.
    st.fax = !user.get_IsFaxTypeNull() && user.get_FaxType() == 2;
  }
  return Next::Step21;
}

}  // namespace VkGk
