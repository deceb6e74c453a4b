// The address resolution's step list: from a dialled address to the devices to ring. The steps of the
// special addresses, the internal search, the routing and the preparation of the found devices live in
// their own files; this one orders them and keeps the resolution's rules about where it goes on.
#include <iomanip>
#include <sstream>

#include "Gatekeeper/DbgTimer.h"
#include "Gatekeeper/DeviceImpl.h"
#include "ResolveInternal.h"

namespace VkGk {

using namespace Internal;
namespace RR = VkTCL::ResolveResults;
using Next = SGatekeeperImpl::SResolveNext;
using SConfigStore::STarvoServer::CMUserEntry;

namespace Internal {
// Goes through a stream because WriteResolveResult only writes to one; the closing trace of
// ResolveAddress uses the returned text to name the result.
std::string ResultName(int result) {
  std::ostringstream out;
  VkTCL::WriteResolveResult(out, result);
  return out.str();
}
}  // namespace Internal

namespace {

constexpr const char* kName = "SGkImpl::ResolveAddress";

// True only for a login as user or trunk with a non-zero id; a device logged in as another kind
// counts as having nobody. The outputs may have been written even when the answer is false, so
// read them only after true.
bool EntityOf(VkTCL::SDevice* device, int& type, int& id) {
  return VkTCL::IsReadable(device) && device->GetEntity(type, id) == 0 && id != 0 &&
         (type == VkTCL::EntityType::Client || type == VkTCL::EntityType::Trunk);
}

// The record's dump between two rulers of 128 `c` characters, each behind the dump's line prefix.
std::string Framed(const SResolveAddressParamsImpl& p, char c) {
  // The id is cast to 32 bits so that it fits eight hexadecimal digits: 6699 gives "~00001a2b "
  // and -1 gives "~ffffffff ". Every piece, those of Dump() included, brings its own leading
  // newline, so they can simply be joined.
  std::wostringstream prefix;
  prefix << L"\n~" << std::hex << std::setw(8) << std::setfill(L'0') << static_cast<uint32_t>(p.GetTraceId()) << L" ";
  const std::wstring ruler(128, static_cast<wchar_t>(c));
  return N(prefix.str() + ruler + p.Dump() + prefix.str() + ruler);
}

// A caller's fax type from its user entry: 0 voice (or no user), 1 data, 2 T.38.
int FaxTypeOf(bool found, const CMUserEntry& user) {
  // A user without a stored type counts as voice. ResolveSteps passes the same numbers straight to
  // SetCallMediaType for an unregistered destination, so the numbering here and that of the media
  // types must stay in step.
  if (!found || user.get_IsFaxTypeNull()) return 0;
  return user.get_FaxType();
}

}  // namespace

// Runs ResolveSteps and acts on the step it names. Step20 first gives UndeliverableCalls its turn,
// Step21 is treated as Step22, Step22 lets an internal hit replace the routing's result, Step23
// takes the result as it stands, and Step26 ends the call without preparing devices. The outcome
// is left both in the record and in the return value, and the closing trace is written for refused
// calls too.
int SGatekeeperImpl::ResolveAddress(VkTCL::SResolveAddressParams* params, VkTCL::SBandwidthAllocations* allocations) {
  auto* impl = dynamic_cast<SResolveAddressParamsImpl*>(params);
  if (!impl) {
    GK_TRACE_M(Tools::TraceError, TraceAdr(), this, kName, "() no resolve record of this gatekeeper");
    return RR::InvalidArg;
  }
  SResolveAddressParamsImpl& p = *impl;
  // Resolutions run side by side. What they share is read under the locks of its owners where a step
  // needs it (the tables of registered devices under the gatekeeper's lock, a device's channel counts
  // under its own, a group's round robin under its leaf lock), so that neither logins and call
  // bookkeeping nor other calls' resolutions wait for one resolution's store reads and traces. Only
  // the choice of a trunk takes turns, from the check of a free channel to its taking at the end
  // (SResolveState::trunkTurn).
  SDbgTimer stopwatch;
  SResolveState state(p, allocations);
  Next next = Next::Step26;

  // Both devices are checked up front because the later steps call ConvertNumber on them without
  // asking again.
  if (!VkTCL::IsReadable(p.GetCallingDevice()) || !VkTCL::IsReadable(p.GetDialingDevice()) || p.GetRetryStep() < 0) {
    ADR_TRACE(Tools::TraceError, state, kName,
              "() invalid argument: calling device, dialing device or a negative retry step ("
                  << p.GetRetryStep() << ")");
    state.result = RR::InvalidArg;
  } else {
    int userType = 0, userId = 0;
    const bool callerIsUser = EntityOf(p.GetCallingDevice(), userType, userId) && userType == VkTCL::EntityType::Client;
    // The general switch is asked with id 0 for every caller. The caller's own id is asked only
    // when the login is a user, so that a trunk's id is not looked up as if it were a user's.
    if (!CallsEnabled(0) || (callerIsUser && !CallsEnabled(userId))) {
      ADR_TRACE(Tools::TraceWarning, state, kName, "() currently no calls allowed");
      state.result = GkCallsDisabled;
    } else {
      // A record may come back for another attempt, so the results of the previous one are wiped
      // before anything is searched. Otherwise devices already tried would stay in the list and be
      // prepared again.
      p.ClearRslvdDevs();
      p.SetRslvdUnregUsr(0);
      // The group outlives a retry because ResolveSteps reads it to decide on the internal search.
      // With retry step 2 and group 17 the members are searched again; were the group cleared
      // here, the same retry would go to the trunks only.
      if (p.GetRetryStep() == 0) p.SetRslvdGroup(0);
      p.SetUnregGrpMembers({});
      p.SetGroupCallTimeout(-1);
      p.SetSrvCallingAddr(VkTCL::SAddressParams());
      p.SetSrvDialingAddr(VkTCL::SAddressParams());
      p.SetSrvCalledAddr(VkTCL::SAddressParams());
      p.SetSrvCalledAddrInt(VkTCL::SAddressParams());
      p.SetRslvdIntAndTrunk(false);
      const VkTCL::SMediaChannelInfoList& offer = p.GetOrigMediaInfo();
      // Only an offer made of T.38 alone is a fax call from the start. T.38 next to an audio codec
      // gives Voice, which leaves ResolveSteps free to refine the type from the users' fax
      // settings or the calling number.
      p.SetCallMediaType(offer.Size() == 1 && offer[0].codec == VkTCL::CodecType::T38 ? VkTCL::CallMediaType::T38
                                                                                       : VkTCL::CallMediaType::Voice);
      stopwatch.Start();
      ADR_TRACE(Tools::TraceInfo, state, kName, "()" << Framed(p, '-'));
      next = Next::Step22;
      // An exception from the steps does not lose an internal destination found before it. The
      // result becomes Failure, but Step22 leads into the block below, where a found internal
      // result takes its place. Without such a hit the Failure stays and is turned into
      // NoResolution at the end.
      try {
        next = ResolveSteps(state);
        if (next == Next::Step20) next = UndeliverableCalls(state);
      } catch (const SConfigStore::CMException& e) {
        ADR_TRACE(Tools::TraceError, state, kName, "() " << Ex(e));
        state.result = RR::Failure;
        next = Next::Step22;
      } catch (const std::exception& e) {
        ADR_TRACE(Tools::TraceFatal, state, kName, "() ### exception thrown, ### " << e.what());
        state.result = RR::Failure;
        next = Next::Step22;
      }
      if (next == Next::Step21) next = Next::Step22;  // the local store entries go with their scope
      // The second try block stands apart because it must also run after the first has caught
      // something. An exception in here is final: it overwrites even a result that was already
      // found.
      try {
        if (next == Next::Step22 && state.internal) {
          if (IsFound(state.internalResult)) state.result = state.internalResult;
          // ResolveSteps can return before it fills in the dialing number, for a group for
          // instance, so it is made up for here. If calling and dialing number are the same text,
          // the converted calling number is reused; if the conversion fails, the number stays
          // empty.
          if (p.GetSrvDialingAddr().IsEmpty()) {
            if (p.GetCallingAddress().GetAddress() == p.GetDialingAddress().GetAddress()) {
              p.SetSrvDialingAddr(p.GetSrvCallingAddr());
            } else {
              VkTCL::SAddressParams converted;
              if (p.GetDialingDevice()->ConvertNumber(converted, p.GetDialingAddress(),
                                                      VkTCL::NumConvDirection::InboundCalling, L"", state.trace) == 0)
                p.SetSrvDialingAddr(Converted(converted));
            }
          }
        }
        if (next != Next::Step26 && IsFound(state.result)) PrepareResolvedDevices(state);
      } catch (const SConfigStore::CMException& e) {
        ADR_TRACE(Tools::TraceError, state, kName, "() " << Ex(e));
        state.result = RR::Failure;
      } catch (const std::exception& e) {
        ADR_TRACE(Tools::TraceFatal, state, kName, "() ### exception thrown, ### " << e.what());
        state.result = RR::Failure;
      }
      // The caller's permission was asked before the search, but the called user is known only
      // now. An unregistered user who may not take calls therefore turns into PermissionDenied.
      if (next != Next::Step26 && state.result == RR::UserUnregistered && !CallsEnabled(p.GetRslvdUnregUsr())) {
        ADR_TRACE(Tools::TraceInfo3, state, kName, "() Calls not allowed for resolved user.");
        state.result = RR::PermissionDenied;
      }
    }
  }
  // Failure stays internal to the resolution: the caller and the closing trace both see
  // NoResolution instead.
  if (state.result == RR::Failure) state.result = RR::NoResolution;
  ADR_TRACE(Tools::TraceInfo, state, kName,
            "() result=" << ResultName(state.result) << ", elapsed time " << std::fixed << std::setprecision(3)
                         << stopwatch.Elapsed() << "s" << Framed(p, '='));
  return state.result;
}

// Fills the state and the record in a fixed order and returns where ResolveAddress goes on; store
// exceptions pass through to it. The order matters: the logins come before the conversions, the
// converted numbers before the internal search, and the media type before the routing. Each early
// return must set st.result first, as the caller reads it whatever step is returned.
Next SGatekeeperImpl::ResolveSteps(SResolveState& st) {
  SResolveAddressParamsImpl& p = st.p;
  st.facade = Cds().GetServerFacade();

  // The media offer.
  st.result = CompOrigMI(p);
  if (st.result != RR::Success) return Next::Step23;

  // Who calls and on whose behalf.
  if (!EntityOf(p.GetCallingDevice(), st.callingType, st.callingId)) {
    ADR_TRACE(Tools::TraceError, st, kName, "() Nobody logged in on calling device!");
    st.result = RR::NoResolution;
    return Next::Step26;
  }
  if (!EntityOf(p.GetDialingDevice(), st.dialingType, st.dialingId)) {
    ADR_TRACE(Tools::TraceError, st, kName, "() Nobody logged in on dialing device!");
    st.result = RR::NoResolution;
    return Next::Step26;
  }

  // The called number: special addresses, the project number, clean-up and conversion.
  p.SetSrvCalledAddr(p.GetCalledAddress());
  // The copy is taken after SetSrvCalledAddr, not from the dialled address, because that setter
  // may itself replace the number. The comparison further down then reacts only to what
  // ChkSpecAddr changed.
  const VkTCL::SAddressParams beforeSpecial = p.GetSrvCalledAddr();
  p.SetSrvCalledAddrInt(VkTCL::SAddressParams());
  st.result = ChkSpecAddr(p, st);
  // A user found by id without a device is found as well; the search ends there like for the others.
  if (st.result == RR::Success || st.result == RR::SuccessGroup || st.result == RR::Ambiguous ||
      st.result == RR::Failure || st.result == RR::UserUnregistered)
    return Next::Step23;
  VkTCL::SAddressParams copy = p.GetCalledAddress();
  std::wstring project;
  const int extracted = ExtractProjectNumber(copy, project);
  if (extracted == RR::Success) p.SetProjectNumber(project);
  if (extracted == RR::Ambiguous) {
    st.result = RR::Ambiguous;
    return Next::Step26;
  }
  // What the special-address check made of the number (cut at "x", the emergency number) is what is
  // resolved and converted further.
  if (p.GetSrvCalledAddr().GetAddress() != beforeSpecial.GetAddress()) copy.SetAddress(p.GetSrvCalledAddr().GetAddress());
  CleanAddress(copy, st.trace);
  // The cleaned number is kept before conversion, so that the state holds this form as well as the
  // converted one in the record.
  st.prepared = copy;
  {
    VkTCL::SAddressParams converted;
    const int r = p.GetDialingDevice()->ConvertNumber(converted, copy, VkTCL::NumConvDirection::InboundCalled, L"",
                                                      st.trace);
    if (r == 0) {
      p.SetSrvCalledAddr(Converted(converted));
    } else if (r == RR::Ambiguous && !p.GetCalledAddress().GetComplete()) {
      // An ambiguous number that is still incomplete ends the attempt here, with no devices
      // prepared and no UndeliverableCalls. The same answer for a complete number cannot improve
      // with more digits, so it takes Step20. Other conversion errors are not fatal: the call goes
      // on with the unconverted number.
      st.result = RR::Ambiguous;
      return Next::Step26;
    } else if (r == RR::Ambiguous) {
      st.result = RR::Ambiguous;
      return Next::Step20;
    } else {
      p.SetSrvCalledAddr(copy.GetAddress() == p.GetCalledAddress().GetAddress() ? p.GetCalledAddress() : copy);
    }
  }

  // The calling number.
  {
    VkTCL::SAddressParams converted;
    // Unlike the called number, a calling number that cannot be converted never stops the call. It
    // is used as received, and an empty one leaves SrvCallingAddr empty, as it was reset at the
    // start.
    const int r = p.GetCallingDevice()->ConvertNumber(converted, p.GetCallingAddress(),
                                                      VkTCL::NumConvDirection::InboundCalling, L"", st.trace);
    if (r == 0) {
      p.SetSrvCallingAddr(Converted(converted));
    } else if (r == RR::Ambiguous && p.GetCallingAddress().IsEmpty()) {
      ADR_TRACE(Tools::TraceWarning, st, kName, "() Calling number is empty!");
    } else if (r == RR::Ambiguous) {
      ADR_TRACE(Tools::TraceWarning, st, kName, "() Calling number ambiguous");
      p.SetSrvCallingAddr(p.GetCallingAddress());
    } else {
      p.SetSrvCallingAddr(p.GetCallingAddress());
    }
  }

  // Internal users and groups; a group call being retried searches again.
  if (p.GetRetryStep() == 0 || p.GetRslvdGroup() != 0) {
    st.internalResult = SelectIntDest(p, st.DialingIsTrunk(), st.dialingId, st.mobile);
    // An unregistered user counts as an internal hit only while st.mobile is unset. With it set,
    // st.internal stays false and the routing's result is the one that counts.
    st.internal = st.internalResult == RR::Success || st.internalResult == RR::SuccessGroup ||
                  st.internalResult == RR::SuccessConferenceNoCallsAllowed ||
                  (st.internalResult == RR::UserUnregistered && !st.mobile);
    // There is no device to ask for an unregistered user, so the destination's fax type comes from
    // its user entry. Type 2 sets fax, 1 sets data, and either one skips the check of the callers
    // below; 0 leaves the call as voice and that check still runs.
    if (st.internalResult == RR::UserUnregistered && p.GetRslvdUnregUsr() != 0 &&
        p.GetCallMediaType() == VkTCL::CallMediaType::Voice) {
      const int faxType = FaxTypeOf(true, Cds().GetUsrID(p.GetRslvdUnregUsr(), false));
      st.fax = faxType == 2;
      st.data = faxType == 1;
      p.SetCallMediaType(faxType);
    }
    if ((st.internalResult == RR::Ambiguous && !p.GetCalledAddress().GetComplete()) ||
        st.internalResult == RR::SuccessGroup || st.internalResult == RR::PermissionDenied) {
      st.result = st.internalResult;
      return Next::Step22;
    }
    if (st.internal && st.mobile && p.GetRetryStep() == 0) {
      st.result = st.internalResult;
      return Next::Step22;
    }
  }

  // The media of the call.
  if (p.GetCallMediaType() == VkTCL::CallMediaType::Voice && !st.fax && !st.data) {
    CMUserEntry calling, dialing;
    const int callingFax = FaxTypeOf(p.GetCallingUserEntry(calling), calling);
    const int dialingFax = FaxTypeOf(p.GetDialingUserEntry(dialing), dialing);
    st.fax = callingFax == 2 || dialingFax == 2;
    st.data = !st.fax && (callingFax == 1 || dialingFax == 1);
    if (st.fax || st.data) {
      p.SetCallMediaType(st.fax ? VkTCL::CallMediaType::T38 : VkTCL::CallMediaType::DataModem);
    } else if ((st.DialingIsTrunk() || st.callingType == VkTCL::EntityType::Trunk) && !p.GetSrvCallingAddr().IsEmpty() &&
               p.GetSrvCallingAddr().GetAddressType() != VkTCL::AddressType::Canonical &&
               p.GetSrvCallingAddr().GetAddressType() != VkTCL::AddressType::URI) {
      int mediaType = 0;
      if (IsFaxOrDataNumber(p.GetSrvCallingAddr().GetAddress(), st.trace, mediaType)) {
        p.SetCallMediaType(mediaType);
        (mediaType == 1 ? st.data : st.fax) = true;
      }
    }
  }
  // For a fax call the offer is cut down to its T.38 entry, so an offer of T.38 and two audio
  // codecs goes on with one entry. The change is made in the record, so later steps see the short
  // list too.
  if (st.fax) {
    VkTCL::SMediaChannelInfo t38;
    if (!p.GetOrigMediaInfo().FindCodec(VkTCL::CodecType::T38, t38)) {
      ADR_TRACE(Tools::TraceInfo3, st, kName, "() caller is fax user, but orig MI do not support T.38");
      st.result = RR::IncompatibleDestination;
      return Next::Step22;
    }
    VkTCL::SMediaChannelInfoList only;
    only.Add(t38);
    p.SetOrigMediaInfo(only);
    ADR_TRACE(Tools::TraceInfo3, st, kName, "() caller is fax, OrigMediaInfo: " << only);
  }

  // The dialing number, for internal destinations.
  if (st.internal) {
    if (p.GetCallingAddress().GetAddress() == p.GetDialingAddress().GetAddress()) {
      p.SetSrvDialingAddr(p.GetSrvCallingAddr());
    } else {
      VkTCL::SAddressParams converted;
      if (p.GetDialingDevice()->ConvertNumber(converted, p.GetDialingAddress(), VkTCL::NumConvDirection::InboundCalling,
                                              L"", st.trace) == 0)
        p.SetSrvDialingAddr(Converted(converted));
    }
  }

  const int callType = p.GetCallType();
  // Direct and supervisor calls end inside this block and never reach the trunk groups. They need
  // an internal destination with a device logged in, and a caller that is not a trunk.
  if (callType == VkTCL::CallType::Direct || callType == VkTCL::CallType::Supervisor) {
    if (!st.internal) {
      st.result = st.internalResult;
      return Next::Step23;
    }
    if (p.GetRslvdDevs().empty()) {
      ADR_TRACE(Tools::TraceInfo3, st, kName, "() direct call destination found, but not logged in");
      st.internal = false;
      st.result = st.internalResult;
      return Next::Step23;
    }
    if (st.callingType == VkTCL::EntityType::Trunk) {
      ADR_TRACE(Tools::TraceInfo3, st, kName, "() direct call NOT allowed for trunks");
      st.result = RR::AccessDenied;
      return Next::Step26;
    }
    CMUserEntry caller = Cds().GetUsrID(st.callingId, false);
    const SConfigStore::CMSIntList senders = caller.GetSignalSenders(st.facade, 1);
    {
      std::ostringstream list;
      WriteIntList(list, senders.Items());
      ADR_TRACE(Tools::TraceInfo3, st, kName,
                "() status senders of " << N(caller.get_Name()) << "(" << st.callingId << ") " << list.str());
    }
    int destType = 0, destId = 0;
    const bool destUser = EntityOf(p.GetRslvdDevs().front().GetDevice(), destType, destId) &&
                          destType == VkTCL::EntityType::Client;
    std::wstring destName;
    if (destUser) destName = Cds().GetUsrNameByID(destId, false);
    // The destination must be among the caller's status senders. For a caller whose senders are 30
    // and 31, a call to 30 passes and one to 40 gets AccessDenied. Only the first resolved device
    // is looked at.
    if (destUser && senders.Contains(destId)) {
      ADR_TRACE(Tools::TraceInfo3, st, kName,
                "() direct call allowed for " << N(caller.get_Name()) << "(" << st.callingId << ") to "
                                              << N(destName) << "(" << destId << ")");
      st.result = st.internalResult;
      return Next::Step22;
    }
    ADR_TRACE(Tools::TraceInfo3, st, kName,
              "() direct call NOT allowed for " << N(caller.get_Name()) << "(" << st.callingId << ") to "
                                                << N(destName) << "(" << destId << ")");
    st.result = RR::AccessDenied;
    return Next::Step26;
  }
  // With skipTrunkSelection set, an internal hit is enough; otherwise the trunk groups are
  // searched in addition to it.
  if (st.internal && skipTrunkSelection) {
    st.result = st.internalResult;
    return Next::Step22;
  }

  // Step21 from the routing means that the decision is made here; any other step is passed on
  // unchanged. With an internal hit the trunk result no longer matters, since ResolveAddress puts
  // the internal one in its place.
  const Next routed = RouteTrunkGroups(st);
  if (routed != Next::Step21) return routed;
  if (st.internal) return Next::Step21;
  switch (st.result) {
    case RR::NoResolution:
    case RR::IncompatibleDestination:
    case RR::Failure:
    case RR::NoChannelAvailable:
    case RR::PermissionDenied:
      return Next::Step20;
    case RR::Ambiguous:
      // Here the complete flag is that of the converted number. An incomplete number keeps
      // Ambiguous as its result, while a complete one is handed to UndeliverableCalls.
      return p.GetSrvCalledAddr().GetComplete() ? Next::Step20 : Next::Step21;
    default:
      return Next::Step21;
  }
}

}  // namespace VkGk
