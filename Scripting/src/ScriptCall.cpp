/*
 * Carries a script's reads, writes and calls on a phone call to the server and turns the answers
 * into COM results. Apart from get_PhoneCallListEntry, properties and methods run through
 * ReadText, ReadInt, Write or Method, which check the sync point and pass a lambda with the server
 * request to Ask. The answer comes in through a confirmation setter that stores it in a member and
 * then signals; the pattern reads that member once Ask has returned 0. Requests reuse these
 * members, so a value counts only directly after its own Ask. A refused request still returns
 * S_OK, with a substitute value where something is read.
 */
#include "Scripting/ScriptCall.h"

#include <cmath>
#include <new>
#include <string_view>

#include "Scripting/Common.h"
#include "Scripting/PhoneCallListEntry.h"
#include "com/ComError.h"
#include "velklib/Trace.h"
#include "velklib/Utf8.h"

namespace Scripting {

namespace {

using PBXCtl::SScriptServerItf;

// Picks up this and traceId from the place of use, so it works only inside member functions;
// message is a stream expression and may chain several << parts.
#define CALL_TRACE(level, name, message) VK_TRACE(level, ScriptApiModule(), this, traceId, name, message)

// A null BSTR is a valid empty string in COM and becomes an empty wstring. The length comes from
// SysStringLen and not from a terminator, so text with embedded zeros is copied whole.
std::wstring Text(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// Allocates a new BSTR that the caller of the property has to free, as COM requires of an out
// parameter.
HRESULT GiveText(const std::wstring& text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = Com::BstrFromWString(text);
  // A null BSTR counts as out of memory only if there was text to copy; for an empty text null is
  // an equally valid result.
  return *out || text.empty() ? S_OK : E_OUTOFMEMORY;
}

// The allowed results of the methods, by PBXResult.
const std::initializer_list<int> kProgress = {0, 1, 22};
// Method takes these lists by value, which copies only a view of the numbers. The arrays behind
// them live as long as the lists themselves, here until the program ends, so the view stays valid.
const std::initializer_list<int> kSimple = {0, 1};
const std::initializer_list<int> kWaitForDisconnect = {0, 1, 2, 3, 22};
const std::initializer_list<int> kConnectTo = {0, 1, 2, 3, 22, 4, 5, 9, 12, 13, 14, 16, 17, 18, 19, 20, 21, 24, 6};
// The values of kConnectTo plus 23 and 25. A result that only the extended call may give belongs
// here and not in the list above.
const std::initializer_list<int> kConnectToEx = {0, 1, 2, 3, 22, 4, 5, 6, 9, 12, 13, 14, 16, 17, 18, 19, 20, 21, 23, 24, 25};
const std::initializer_list<int> kPlay = {0, 1, 3, 22};
// Differs from kPlay by the value 2. Recording and digit input share this list, so a change for
// one of them also changes what the other accepts.
const std::initializer_list<int> kMedia = {0, 2, 1, 3, 22};

}  // namespace

SPBXScriptCall::SPBXScriptCall() {
  CALL_TRACE(Tools::TraceInfo3, "SPBXScriptCall::SPBXScriptCall", "()");
}

SPBXScriptCall::~SPBXScriptCall() {
  CALL_TRACE(Tools::TraceInfo3, "SPBXScriptCall::~SPBXScriptCall", "()");
}

// ---- the patterns -----------------------------------------------------------------------------------

template <class Request>
HRESULT SPBXScriptCall::ReadText(const char* traceName, bool counted, std::wstring& slot, BSTR* out, Request request) {
  // The sync point is tested before the out pointer, so a call without one yields E_FAIL even when
  // out is null as well.
  if (!SyncPoint()) return E_FAIL;
  if (!out) return E_POINTER;
  // slot is a reference to the member that the matching confirmation setter fills. It must be read
  // after Ask, never before, or the script would get the answer of an earlier request.
  const int outcome = Ask(counted, request);
  if (outcome != 0) {
    CALL_TRACE(Tools::TraceWarning, traceName, "() failed, SScriptErr = " << outcome);
    // Drops the text of an earlier successful read. The script then receives an empty string with
    // S_OK and no run-time error; only the trace records the failure.
    slot.clear();
  }
  return GiveText(slot, out);
}

// The integer counterpart of ReadText. With asFlag a stored non-zero value goes out as -1, the
// Automation value for true, so a script can compare it with True: the setter keeps 1, the script
// sees -1. Without asFlag the stored number goes out unchanged, as for a call id or a length.
template <class Request>
HRESULT SPBXScriptCall::ReadInt(const char* traceName, bool counted, int& slot, int failureValue, int32_t* out,
                                Request request, bool asFlag) {
  if (!SyncPoint()) return E_FAIL;
  if (!out) return E_POINTER;
  const int outcome = Ask(counted, request);
  if (outcome != 0) {
    CALL_TRACE(Tools::TraceWarning, traceName, "() failed, SScriptErr = " << outcome);
    // The member is overwritten too, so that it does not keep an answer from before the failure.
    slot = failureValue;
    *out = failureValue;
    return S_OK;
  }
  *out = asFlag ? (slot ? -1 : 0) : slot;
  return S_OK;
}

// Sends a new value and reads nothing back. A refused request is only traced and S_OK is returned,
// so the script cannot tell from the assignment whether the server took the value.
template <class Request>
HRESULT SPBXScriptCall::Write(const char* traceName, bool counted, Request request) {
  if (!SyncPoint()) return E_FAIL;
  const int outcome = Ask(counted, request);
  if (outcome != 0) CALL_TRACE(Tools::TraceWarning, traceName, "() failed, SScriptErr = " << outcome);
  return S_OK;
}

// Runs a request whose answer is a PBXResult number. There are three ways out: a refused request
// gives PBXFailure with S_OK, a confirmed one gives the checked number with S_OK, and an exception
// becomes a failing HRESULT with *out left unwritten. The try block matters because a C++
// exception must not cross the COM boundary.
template <class Request>
HRESULT SPBXScriptCall::Method(const char* traceName, std::initializer_list<int> allowed, int32_t* out,
                               Request request, VARIANT* detectedDigit, bool withDigits) {
  if (!SyncPoint()) return E_FAIL;
  if (!out) return E_POINTER;
  try {
    // The answer is in result, which SetResult or SetResultAndDigits writes before signalling. It
    // is one member for all methods, so it has meaning only if this Ask returned 0.
    const int outcome = Ask(true, request);
    if (outcome != 0) {
      CALL_TRACE(Tools::TraceWarning, traceName, "() failed, SScriptErr = " << outcome);
      *out = PBXFailure;
      return S_OK;
    }
    *out = CheckAllowedResult(allowed, result, traceName, traceId);
    // Only a confirmed request has digits to give; a refused one leaves the script's variable alone.
    if (withDigits) HandOverDigits(detectedDigit);
    return S_OK;
  } catch (const Com::SComError& e) {
    // The error code carried by the exception becomes the return value, so the script gets a
    // run-time error and not a result number it could test.
    CALL_TRACE(Tools::TraceError, traceName,
               "() failed, error " << Com::FormatHResult(e.Error()) << " " << e.ErrorMessage());
    return e.Error();
  } catch (...) {
    // Matches the trace names of both ConnectTo and ConnectToEx. It decides only whether the trace
    // message ends with a full stop; the return value is the same.
    const bool connect = std::string_view(traceName).find("ConnectTo") != std::string_view::npos;
    CALL_TRACE(Tools::TraceError, traceName, "() failed, unknown exception" << (connect ? "." : ""));
    return E_FAIL;
  }
}

// Moves the collected digits into the script's variable. A null detectedDigit is accepted, and the
// digits are then simply dropped.
void SPBXScriptCall::HandOverDigits(VARIANT* detectedDigit) {
  if (detectedDigit) {
    // Frees what the variable held before, for instance the string from a previous call, which
    // would leak if vt and bstrVal were overwritten directly.
    VariantClear(detectedDigit);
    detectedDigit->vt = VT_BSTR;
    detectedDigit->bstrVal = Com::BstrFromWString(detectedDigits);
  }
  // Happens with or without a variable to fill, so that the next call cannot hand out digits that
  // belong to this one.
  detectedDigits.clear();
}

// ---- properties -----------------------------------------------------------------------------------

HRESULT SPBXScriptCall::get_CallingPartyNumber(BSTR* out) {
  return ReadText("SPBXScriptCall::get_CallingPartyNumber", true, callingPartyNumber, out,
                  [](SScriptServerItf& s) { return s.GetCallingNumReq(); });
}

// The text is copied before the request is built. The lambda captures that local copy by
// reference, which is valid because the copy outlives the call to Write; the other text setters
// work the same way.
HRESULT SPBXScriptCall::put_CallingPartyNumber(BSTR number) {
  const std::wstring value = Text(number);
  return Write("SPBXScriptCall::put_CallingPartyNumber", true,
               [&](SScriptServerItf& s) { return s.SetCallingNumReq(value); });
}

// Can only be written: there is no getter, and the dispatch table has just a Put entry for it.
HRESULT SPBXScriptCall::put_CLIMode(int32_t mode) {
  return Write("SPBXScriptCall::put_CLIMode", false, [&](SScriptServerItf& s) { return s.SetCLIMode(mode); });
}

HRESULT SPBXScriptCall::get_CalledPartyNumber(BSTR* out) {
  return ReadText("SPBXScriptCall::get_CalledPartyNumber", true, calledPartyNumber, out,
                  [](SScriptServerItf& s) { return s.CallGetCalledNumReq(false); });
}

// Shares calledPartyNumber with get_CalledPartyNumber; the two differ in the flag given to the
// server. Since each read asks again, the member holds whichever form was requested last and must
// not be used as a cache.
HRESULT SPBXScriptCall::get_CalledPartyNumberCanonical(BSTR* out) {
  return ReadText("SPBXScriptCall::get_CalledPartyNumberC", true, calledPartyNumber, out,
                  [](SScriptServerItf& s) { return s.CallGetCalledNumReq(true); });
}

HRESULT SPBXScriptCall::get_IsInternal(int32_t* out) {
  return ReadInt("SPBXScriptCall::get_IsInternal", true, isInternal, 0, out,
                 [](SScriptServerItf& s) { return s.CallIsInternalReq(); }, true);
}

HRESULT SPBXScriptCall::get_IsOnHold(int32_t* out) {
  return ReadInt("SPBXScriptCall::get_IsOnHold", false, isOnHold, 0, out,
                 [](SScriptServerItf& s) { return s.CallIsOnHoldReq(); }, true);
}

HRESULT SPBXScriptCall::get_IsOriginatorDisconnected(int32_t* out) {
  // Without an answer the script must take the caller for gone.
  return ReadInt("SPBXScriptCall::get_IsOrigDisc", false, isOriginatorDisconnected, 1, out,
                 [](SScriptServerItf& s) { return s.CallIsOrigDiscRq(); }, true);
}

HRESULT SPBXScriptCall::get_CallingPartyName(BSTR* out) {
  return ReadText("SPBXScriptCall::get_CallingPartyName", true, callingPartyName, out,
                  [](SScriptServerItf& s) { return s.CallGetCallingNameReq(); });
}

HRESULT SPBXScriptCall::put_CallingPartyName(BSTR name) {
  const std::wstring value = Text(name);
  return Write("SPBXScriptCall::put_CallingPartyName", true, [&](SScriptServerItf& s) { return s.SetCallingName(value); });
}

// The trace name is shortened here, as in several other members, so a log has to be searched for
// the text in the call and not for the method name.
HRESULT SPBXScriptCall::get_LastRecordedMessage(BSTR* out) {
  return ReadText("SPBXScrCall::get_LastRecMsg", true, lastRecordedMessage, out,
                  [](SScriptServerItf& s) { return s.CallGLastRecMsg(); });
}

// Passes asFlag as false because this is a count: as a flag, a length of 12 would reach the script
// as -1.
HRESULT SPBXScriptCall::get_LastRecordedMessageLength(int32_t* out) {
  return ReadInt("SPBXScrCall::get_LastRecMsgLen", false, lastRecordedMessageLength, 0, out,
                 [](SScriptServerItf& s) { return s.CallGLastRecMsgLen(); }, false);
}

HRESULT SPBXScriptCall::get_CallId(int32_t* out) {
  return ReadInt("SPBXScriptCall::get_CallId", true, callId, 0, out, [](SScriptServerItf& s) { return s.GetCallIdReq(); },
                 false);
}

HRESULT SPBXScriptCall::get_ConnectedNumber(BSTR* out) {
  return ReadText("SPBXScriptCall::get_ConnectedNumber", true, connectedNumber, out,
                  [](SScriptServerItf& s) { return s.CallGetConnNumReq(); });
}

HRESULT SPBXScriptCall::get_ConnectedName(BSTR* out) {
  return ReadText("SPBXScriptCall::get_ConnectedName", true, connectedName, out,
                  [](SScriptServerItf& s) { return s.CallGetConnNameReq(); });
}

HRESULT SPBXScriptCall::get_CallingDeviceType(BSTR* out) {
  return ReadText("SPBXScriptCall::get_CallingDevT", false, callingDeviceType, out,
                  [](SScriptServerItf& s) { return s.CallGetCallingDTReq(); });
}

// Hands Ask false for counted, while put_CallType goes through with true. The argument is set for
// each property separately, so take it from the property itself and not from its getter or setter
// twin.
HRESULT SPBXScriptCall::get_CallType(BSTR* out) {
  return ReadText("SPBXScriptCall::get_CallType", false, callType, out,
                  [](SScriptServerItf& s) { return s.CallGetCallTypeReq(); });
}

HRESULT SPBXScriptCall::put_CallType(BSTR type) {
  const std::wstring value = Text(type);
  return Write("SPBXScriptCall::put_CallType", true, [&](SScriptServerItf& s) { return s.CallSetCallTypeReq(value); });
}

HRESULT SPBXScriptCall::get_DialedNumber(BSTR* out) {
  return ReadText("SPBXScriptCall::get_DialedNumber", true, dialedNumber, out,
                  [](SScriptServerItf& s) { return s.CallGetDialedNumReq(); });
}

HRESULT SPBXScriptCall::get_PostDialingDigits(BSTR* out) {
  return ReadText("SPBXScriptCall::get_AddDialedDgts", true, postDialingDigits, out,
                  [](SScriptServerItf& s) { return s.CallPostDialDigitsReq(); });
}

HRESULT SPBXScriptCall::put_PostDialingDigits(BSTR digits) {
  const std::wstring value = Text(digits);
  return Write("SPBXScriptCall::put_AddDialedDgts", true,
               [&](SScriptServerItf& s) { return s.SetPostDialingDigits(value); });
}

HRESULT SPBXScriptCall::get_DeflectionAddress(BSTR* out) {
  return ReadText("SPBXScriptCall::get_DeflectionAddress", true, deflectionAddress, out,
                  [](SScriptServerItf& s) { return s.CallGetDeflAdrReq(); });
}

HRESULT SPBXScriptCall::get_CallingDeviceName(BSTR* out) {
  return ReadText("SPBXScriptCall::get_CallingDevN", false, callingDeviceName, out,
                  [](SScriptServerItf& s) { return s.CallGetCallingDNReq(); });
}

// Follows the steps of the read patterns but returns an object. A refused request still produces
// an entry, filled with substitute values, so a script can use the property without first testing
// for Nothing.
HRESULT SPBXScriptCall::get_PhoneCallListEntry(IDispatch** out) {
  static const char* const kName = "SPBXScriptCall::get_PCListEntry";
  if (!SyncPoint()) return E_FAIL;
  if (!out) return E_POINTER;
  *out = nullptr;
  const int outcome = Ask(true, [](SScriptServerItf& s) { return s.CallGetPCEReq(); });
  if (outcome != 0) {
    CALL_TRACE(Tools::TraceWarning, kName, "() failed, SScriptErr = " << outcome);
    // Replaces the data of an earlier answer with id 0 and both states -1, so the new entry does
    // not show a previous phone call.
    phoneCall.id = 0;
    phoneCall.state = -1;
    phoneCall.cbState = -1;
  }
  // The entry is given this call object, whose GetPhoneCallReq, SetPhoneCallReq and
  // DelPhoneCallReq take an entry and do the server requests for it.
  Com::SComPtr<SPBXPhoneCallListEntry> entry = Com::MakeObject<SPBXPhoneCallListEntry>(this, SyncPoint(), traceId);
  if (!entry) return E_OUTOFMEMORY;
  entry->SetPhoneCallInfo(phoneCall);
  // QueryInterface adds the reference that belongs to the caller; the one held by the smart
  // pointer is released on return.
  return entry->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
}

// ---- methods ----------------------------------------------------------------------------------------

HRESULT SPBXScriptCall::CallProceeding(int32_t* out) {
  return Method("SPBXScriptCall::CallProceeding", kProgress, out, [](SScriptServerItf& s) { return s.CCallProceedingReq(); });
}

HRESULT SPBXScriptCall::Alerting(int32_t* out) {
  return Method("SPBXScriptCall::Alerting", kProgress, out, [](SScriptServerItf& s) { return s.CallAlertingReq(); });
}

HRESULT SPBXScriptCall::SkipAlerting(int32_t* out) {
  return Method("SPBXScriptCall::SkipAlerting", kProgress, out, [](SScriptServerItf& s) { return s.CallSkipAlertingReq(); });
}

// Translates a script's cause into the number the server request takes. Causes 4 to 14 are shifted
// down by 3, so 9 becomes 6; the rest follow no single formula, for example 17 gives 12, 18 gives
// 14 and 25 gives 18. Anything not listed gives 0, including 3, which the dispatch table supplies
// when a script names no cause.
int SPBXScriptCall::ToTerminationCause(int cause) {
  switch (cause) {
    case 4: return 1;
    case 5: return 2;
    case 6: return 3;
    case 7: return 4;
    case 8: return 5;
    case 9: return 6;
    case 10: return 7;
    case 11: return 8;
    case 12: return 9;
    case 13: return 10;
    case 14: return 11;
    case 17: return 12;
    // The failures a connect-to reports, passed on as themselves and not as a normal clearing.
    case 1: return 13;
    case 18: return 14;
    case 19: return 15;
    case 20: return 16;
    case 21: return 17;
    case 25: return 18;
    default: return 0;
  }
}

HRESULT SPBXScriptCall::Terminate(int32_t cause, int32_t* out) {
  const int number = ToTerminationCause(cause);
  return Method("SPBXScriptCall::Terminate", kSimple, out, [&](SScriptServerItf& s) { return s.CallTerminateReq(number); });
}

// Uses the same cause translation and the same allowed results as Terminate; only the server
// request differs.
HRESULT SPBXScriptCall::Disconnect(int32_t cause, int32_t* out) {
  const int number = ToTerminationCause(cause);
  return Method("SPBXScriptCall::Disconnect", kSimple, out, [&](SScriptServerItf& s) { return s.CallDisconnectReq(number); });
}

// The timeout goes to the server unchanged. The allowed results include 2, 3 and 22 besides the 0
// and 1 of the simple methods, so a script has more outcomes to tell apart here.
HRESULT SPBXScriptCall::WaitForDisconnect(int32_t timeout, int32_t* out) {
  return Method("SPBXScriptCall::WaitForDisconn", kWaitForDisconnect, out,
                [&](SScriptServerItf& s) { return s.CallWaitForDiscReq(timeout); });
}

// The short form of ConnectToEx: both use the same server request. The arguments a script cannot
// give here are fixed, and no digits are handed back.
HRESULT SPBXScriptCall::ConnectTo(BSTR destinations, int32_t timeout, int32_t* out) {
  const std::wstring to = Text(destinations);
  return Method("SPBXScriptCall::ConnectTo", kConnectTo, out, [&](SScriptServerItf& s) {
    // The last argument has all 32 bits set, the same value the dispatch table uses as the default
    // for AllowedDeviceTypes in ConnectToEx.
    return s.CallConnectToReq(to, timeout, false, std::wstring(), std::wstring(), 0xFFFFFFFFu);
  });
}

// Any non-zero proceedWithDestinationScript counts as true, so both 1 and the -1 of a script's
// True work. The digits that come with the result go to detectedDigit once the result has been
// accepted.
HRESULT SPBXScriptCall::ConnectToEx(BSTR destinations, int32_t timeout, int32_t proceedWithDestinationScript,
                                    BSTR alertTone, BSTR abortDigits, VARIANT* detectedDigit,
                                    uint32_t allowedDeviceTypes, int32_t* out) {
  const std::wstring to = Text(destinations), tone = Text(alertTone), abort = Text(abortDigits);
  return Method(
      "SPBXScriptCall::ConnectToEx", kConnectToEx, out,
      [&](SScriptServerItf& s) {
        return s.CallConnectToReq(to, timeout, proceedWithDestinationScript != 0, tone, abort, allowedDeviceTypes);
      },
      detectedDigit, true);
}

// Splits a file owner, which a script may give as a number or as a name, into two outputs. Both
// are reset first, so at most one of them is set on return: 7 gives ownerId 7 and an empty name, a
// string gives ownerId 0 and that name.
void SPBXScriptCall::GetSZIntVar(const VARIANT& value, int& ownerId, std::wstring& ownerName, unsigned long traceId) {
  ownerId = 0;
  ownerName.clear();
  const VARIANT* v = &value;
  // Script engines pass a variable as a reference to a VARIANT and a literal as a plain one. One
  // level is unwrapped, so both forms reach the same cases below.
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  switch (v->vt) {
    case VT_I2: ownerId = v->iVal; break;
    case VT_I4:
    case VT_INT: ownerId = v->lVal; break;
    case VT_BSTR: ownerName = Text(v->bstrVal); break;
    // Other types, a double or an empty variant for example, are traced and not refused: the call
    // goes on with ownerId 0 and no name.
    default:
      VK_TRACE(Tools::TraceInfo3, ScriptApiModule(), nullptr, traceId, "SPBXScriptCall::GetSZIntVar",
               "() cannot convert variant vt=" << v->vt);
  }
}

// The owner is resolved before Method starts, so an unusable one shows up in the trace even if the
// request is never sent.
HRESULT SPBXScriptCall::PlayMessage(BSTR soundFile, int32_t skipFirstSeconds, int32_t repeatAfterHoldOrTransfer,
                                    const VARIANT& fileOwner, int32_t* out) {
  const std::wstring file = Text(soundFile);
  int ownerId = 0;
  std::wstring ownerName;
  GetSZIntVar(fileOwner, ownerId, ownerName, traceId);
  return Method("SPBXScriptCall::PlayMessage", kPlay, out, [&](SScriptServerItf& s) {
    return s.CallPlayMessageReq(file, skipFirstSeconds, repeatAfterHoldOrTransfer != 0, ownerId, ownerName);
  });
}

// Rounds to the nearest millisecond with halves going up: 0.0625 s gives 62.5 and becomes 63,
// 0.0003 s gives 0.3 and becomes 0. The product has to fit an int, which is reached at about
// 2147483 seconds.
int SPBXScriptCall::ToMilliseconds(double seconds) {
  const double product = seconds * 1000.0;
  const double whole = std::floor(product);
  return static_cast<int>(product - whole < 0.5 ? whole : whole + 1);
}

// Records with no silence limit and no stop digits; RecordMessageEx sends the same request with
// values for both.
HRESULT SPBXScriptCall::RecordMessage(double timeout, int32_t* out) {
  // NaN needs its own test because every ordered comparison with it is false, so timeout < 0 would
  // let it through to the conversion into an int.
  if (timeout < 0 || std::isnan(timeout)) return E_INVALIDARG;
  const int ms = ToMilliseconds(timeout);
  HRESULT hr = Method("SPBXScriptCall::RecordMessage", kMedia, out,
                      [&](SScriptServerItf& s) { return s.CallRecMessageReq(ms, 0, std::wstring()); });
  // This form has no variable to return digits in, and Method leaves them alone without
  // withDigits. Digits stored along with the result would otherwise stay behind for a later call.
  detectedDigits.clear();
  return hr;
}

HRESULT SPBXScriptCall::RecordMessageEx(double timeout, double stopAfterMinSilence, BSTR stopDigitMask,
                                        VARIANT* detectedDigit, int32_t* out) {
  // Both durations are checked before anything is sent, so a wrong one gives the script a run-time
  // error and no recording starts. Zero is allowed for either.
  if (timeout < 0 || stopAfterMinSilence < 0 || std::isnan(timeout) || std::isnan(stopAfterMinSilence))
    return E_INVALIDARG;
  const int ms = ToMilliseconds(timeout), silence = ToMilliseconds(stopAfterMinSilence);
  const std::wstring mask = Text(stopDigitMask);
  return Method(
      "SPBXScriptCall::RecordMessageEx", kMedia, out,
      [&](SScriptServerItf& s) { return s.CallRecMessageReq(ms, silence, mask); }, detectedDigit, true);
}

// The result list has only 0 and 1. attachRecording is reduced to a bool, so any non-zero value
// asks for the attachment.
HRESULT SPBXScriptCall::SendEMail(BSTR address, BSTR subject, BSTR body, int32_t attachRecording, int32_t* out) {
  const std::wstring to = Text(address), title = Text(subject), text = Text(body);
  return Method("SPBXScriptCall::SendEMail", kSimple, out,
                [&](SScriptServerItf& s) { return s.CallSendEMailReq(to, title, text, attachRecording != 0); });
}

// The same as GetDtmfInputEx with skipFirstSeconds fixed at 0. It passes its own trace name on, so
// the log still shows which of the two a script called.
HRESULT SPBXScriptCall::GetDtmfInput(BSTR soundFile, int32_t repetitions, int32_t repetitionInterval, BSTR digitMask,
                                     int32_t timeout, VARIANT* detectedDigit, int32_t repeatAfterHoldOrTransfer,
                                     const VARIANT& fileOwner, int32_t* out) {
  return DtmfInput("SPBXScriptCall::GetDtmfInput", soundFile, 0, repetitions, repetitionInterval, digitMask, timeout,
                   detectedDigit, repeatAfterHoldOrTransfer, fileOwner, out);
}

HRESULT SPBXScriptCall::GetDtmfInputEx(BSTR soundFile, int32_t skipFirstSeconds, int32_t repetitions,
                                       int32_t repetitionInterval, BSTR digitMask, int32_t timeout,
                                       VARIANT* detectedDigit, int32_t repeatAfterHoldOrTransfer,
                                       const VARIANT& fileOwner, int32_t* out) {
  return DtmfInput("SPBXScriptCall::GetDtmfInputEx", soundFile, skipFirstSeconds, repetitions, repetitionInterval,
                   digitMask, timeout, detectedDigit, repeatAfterHoldOrTransfer, fileOwner, out);
}

// The shared body of both digit-input methods. The digits reach the script through detectedDigit
// and the PBXResult number through out; after a refused request detectedDigit keeps its old
// content.
HRESULT SPBXScriptCall::DtmfInput(const char* traceName, BSTR soundFile, int32_t skipFirstSeconds, int32_t repetitions,
                                  int32_t repetitionInterval, BSTR digitMask, int32_t timeout, VARIANT* detectedDigit,
                                  int32_t repeatAfterHoldOrTransfer, const VARIANT& fileOwner, int32_t* out) {
  const std::wstring file = Text(soundFile), mask = Text(digitMask);
  int ownerId = 0;
  std::wstring ownerName;
  GetSZIntVar(fileOwner, ownerId, ownerName, traceId);
  return Method(
      traceName, kMedia, out,
      [&](SScriptServerItf& s) {
        return s.GetDtmfInputReq(file, skipFirstSeconds, repetitions, repetitionInterval, mask, timeout,
                                 repeatAfterHoldOrTransfer != 0, ownerId, ownerName);
      },
      detectedDigit, true);
}

HRESULT SPBXScriptCall::Hold(BSTR holdMusicFile, int32_t* out) {
  const std::wstring file = Text(holdMusicFile);
  return Method("SPBXScriptCall::Hold", kSimple, out, [&](SScriptServerItf& s) { return s.CallHoldReq(file); });
}

HRESULT SPBXScriptCall::Activate(int32_t* out) {
  return Method("SPBXScriptCall::Activate", kSimple, out, [](SScriptServerItf& s) { return s.CallActivateReq(); });
}

// ---- confirmation setters -----------------------------------------------------------------------------

void SPBXScriptCall::Signal() {
  // Without a sync point there is nobody to wake and the call does nothing. SyncPoint() is read
  // once into a local, so the pointer tested is the pointer used.
  if (SSyncPointWithMonitoring* sync = SyncPoint()) sync->Signal();
}

// Delivers the answer of a method that returns no digits. DelPhoneCallReq reads the same member
// afterwards.
void SPBXScriptCall::SetResult(int value) {
  if (!SyncPoint()) return;
  // The store has to come before the signal: the code that is woken reads result straight away and
  // would otherwise see the previous number. The same order holds in all the setters below.
  result = value;
  Signal();
}

// Both members are set before the single signal, since Method reads the result and then the digits
// without asking again.
void SPBXScriptCall::SetResultAndDigits(const std::wstring& digits, int value) {
  if (!SyncPoint()) return;
  detectedDigits = digits;
  result = value;
  Signal();
}

// Generates a setter that ignores the answer if there is no sync point, and otherwise stores and
// signals. The expression is written in terms of the parameter, which is named value, and the uses
// need no semicolon because each expands to a full function.
#define CALL_SETTER(Setter, Type, field, expression) \
  void SPBXScriptCall::Setter(Type value) {          \
    if (!SyncPoint()) return;                        \
    field = expression;                              \
    Signal();                                        \
  }

// Flags are reduced to 0 or 1 on the way in, and ReadInt turns them into 0 or -1 on the way out:
// an incoming 5 is stored as 1 and read by the script as -1. Numbers and texts are stored as they
// come.
CALL_SETTER(SetIsOnHold, int, isOnHold, value != 0 ? 1 : 0)
CALL_SETTER(SetCallingPartyNumber, const std::wstring&, callingPartyNumber, value)
CALL_SETTER(SetCallingPartyName, const std::wstring&, callingPartyName, value)
CALL_SETTER(SetCalledPartyNumber, const std::wstring&, calledPartyNumber, value)
CALL_SETTER(SetIsInternal, int, isInternal, value != 0 ? 1 : 0)
CALL_SETTER(SetLastRecordedMessage, const std::wstring&, lastRecordedMessage, value)
CALL_SETTER(SetLastRecordedMessageLength, int, lastRecordedMessageLength, value)
CALL_SETTER(SetCallId, int, callId, value)
CALL_SETTER(SetConnectedNumber, const std::wstring&, connectedNumber, value)
CALL_SETTER(SetConnectedName, const std::wstring&, connectedName, value)
CALL_SETTER(SetPhoneCallInfo, const PBXCtl::SPhoneCallInfo&, phoneCall, value)
CALL_SETTER(SetIsOriginatorDisconnected, int, isOriginatorDisconnected, value != 0 ? 1 : 0)
CALL_SETTER(SetDialedNumber, const std::wstring&, dialedNumber, value)
CALL_SETTER(SetPostDialingDigits, const std::wstring&, postDialingDigits, value)
CALL_SETTER(SetDeflectionAddress, const std::wstring&, deflectionAddress, value)
CALL_SETTER(SetCallingDeviceType, const std::wstring&, callingDeviceType, value)
CALL_SETTER(SetCallType, const std::wstring&, callType, value)
CALL_SETTER(SetCallingDeviceName, const std::wstring&, callingDeviceName, value)

void SPBXScriptCall::ConfirmSet() {
  if (SyncPoint()) Signal();
}

// The argument has no name because it is dropped: the confirmation only signals, and no member
// records the value.
void SPBXScriptCall::ConfirmSetCallType(int) {
  if (SyncPoint()) Signal();
}

// ---- services of the phone-call-list entry ---------------------------------------------------------------

int SPBXScriptCall::GetPhoneCallReq(SPBXPhoneCallListEntry& entry) {
  // The three entry services return 1 when there is no sync point, and otherwise the outcome of
  // Ask, where 0 means success.
  if (!SyncPoint()) return 1;
  const int outcome = Ask(true, [](SScriptServerItf& s) { return s.CallGetPCEReq(); });
  if (outcome != 0) CALL_TRACE(Tools::TraceWarning, "SPBXScriptCall::GetPhoneCallReq", "() failed, SScriptErr = " << outcome);
  // Runs after a failed request too, and then copies whatever phoneCall still holds. The caller
  // has to look at the return value to know whether the data is new.
  entry.SetPhoneCallInfo(phoneCall);
  return outcome;
}

int SPBXScriptCall::SetPhoneCallReq(SPBXPhoneCallListEntry& entry) {
  if (!SyncPoint()) return 1;
  // Taken as a local copy before the request; the lambda refers to this copy, so the data sent is
  // fixed at this point.
  const PBXCtl::SPhoneCallInfo info = entry.GetPhoneCallInfo();
  const int outcome = Ask(true, [&](SScriptServerItf& s) { return s.CallSetPCEReq(info); });
  if (outcome != 0) CALL_TRACE(Tools::TraceWarning, "SPBXScriptCall::SetPhoneCallReq", "() failed, SScriptErr = " << outcome);
  return outcome;
}

int SPBXScriptCall::DelPhoneCallReq(SPBXPhoneCallListEntry& entry) {
  if (!SyncPoint()) return 1;
  const int outcome = Ask(true, [](SScriptServerItf& s) { return s.CallDelPCEReq(); });
  if (outcome != 0) {
    CALL_TRACE(Tools::TraceWarning, "SPBXScriptCall::DelPhoneCallReq", "() failed, SScriptErr = " << outcome);
    // Leaves early because result would still be the number of some earlier method, which must not
    // be recorded as the outcome of this deletion.
    return outcome;
  }
  entry.SetDeleteResult(result);
  return outcome;
}

// ---- the dispatch table ---------------------------------------------------------------------------------

const Com::SInterfaceInfo& SPBXScriptCall::DispatchInfo() {
  using M = Com::SMembersOf<SPBXScriptCall>;
  static constexpr Com::SParamInfo kText[] = {{L"value", VT_BSTR}};
  static constexpr Com::SParamInfo kInt[] = {{L"value", VT_INT}};
  // The default of 3 has no case of its own in ToTerminationCause and so reaches the server as 0.
  static constexpr Com::SParamInfo kCause[] = {{L"cause", VT_I4, true, Com::DefaultInt(3)}};
  static constexpr Com::SParamInfo kWait[] = {{L"iTimeout", VT_INT, true, Com::DefaultInt(0)}};
  // Inside this function the name hides the list of allowed results called kConnectTo above;
  // kConnectToEx and kPlay are hidden in the same way. Here they describe parameters.
  static constexpr Com::SParamInfo kConnectTo[] = {{L"bstrDestinationAddresses", VT_BSTR},
                                                   {L"nTimeOut", VT_INT, true, Com::DefaultInt(0)}};
  // Only the last parameter has a default, since in Automation optional parameters must follow the
  // required ones and DetectedDigit is required. The timeout must therefore be given here, though
  // ConnectTo lets a script omit it.
  static constexpr Com::SParamInfo kConnectToEx[] = {
      {L"bstrDestinationAddresses", VT_BSTR},
      {L"nTimeOut", VT_INT},
      {L"bProceedWithDestinationScript", VT_I4},
      {L"bstrUserDefinedAlertTone", VT_BSTR},
      {L"bstrAbortDTMFDigits", VT_BSTR},
      {L"DetectedDigit", VT_BYREF | VT_VARIANT},
      {L"AllowedDeviceTypes", VT_UINT, true, Com::DefaultInt(0xFFFFFFFFll)}};
  // Leaving out everything but the file means no skipping, repetition after a hold or transfer
  // switched on, and owner 0, for which GetSZIntVar gives ownerId 0 and an empty name.
  static constexpr Com::SParamInfo kPlay[] = {{L"bstrSoundfile", VT_BSTR},
                                              {L"nSkipFirstSeconds", VT_INT, true, Com::DefaultInt(0)},
                                              {L"bRepeatAfterHoldOrTransfer", VT_I4, true, Com::DefaultInt(1)},
                                              {L"FileOwner", VT_VARIANT, true, Com::DefaultInt(0)}};
  static constexpr Com::SParamInfo kRecord[] = {{L"TimeOut", VT_R8}};
  // Durations are declared as VT_R8, so a script can give fractions of a second; ToMilliseconds
  // converts them. The order of the entries must match the parameters of RecordMessageEx.
  static constexpr Com::SParamInfo kRecordEx[] = {{L"TimeOut", VT_R8},
                                                  {L"StopAfterMinSilence", VT_R8},
                                                  {L"bstrStopDTMFDigitMask", VT_BSTR},
                                                  {L"DetectedDigit", VT_BYREF | VT_VARIANT}};
  static constexpr Com::SParamInfo kMail[] = {
      {L"bstrAddress", VT_BSTR}, {L"bstrSubject", VT_BSTR}, {L"bstrBody", VT_BSTR}, {L"bAttachRecording", VT_I4}};
  static constexpr Com::SParamInfo kDtmf[] = {{L"bstrSoundfile", VT_BSTR},
                                              {L"nRepetitions", VT_INT},
                                              {L"nRepetitionInterval", VT_INT},
                                              {L"bstrDigitMask", VT_BSTR},
                                              {L"nTimeOut", VT_INT},
                                              {L"DetectedDigit", VT_BYREF | VT_VARIANT},
                                              {L"bRepeatAfterHoldOrTransfer", VT_I4, true, Com::DefaultInt(1)},
                                              {L"FileOwner", VT_VARIANT, true, Com::DefaultInt(0)}};
  static constexpr Com::SParamInfo kDtmfEx[] = {{L"bstrSoundfile", VT_BSTR},
                                                {L"nSkipFirstSeconds", VT_INT},
                                                {L"nRepetitions", VT_INT},
                                                {L"nRepetitionInterval", VT_INT},
                                                {L"bstrDigitMask", VT_BSTR},
                                                {L"nTimeOut", VT_INT},
                                                {L"DetectedDigit", VT_BYREF | VT_VARIANT},
                                                {L"bRepeatAfterHoldOrTransfer", VT_I4, true, Com::DefaultInt(1)},
                                                {L"FileOwner", VT_VARIANT, true, Com::DefaultInt(0)}};
  static constexpr Com::SParamInfo kHold[] = {{L"bstrHoldMusicFile", VT_BSTR, true, Com::DefaultText(L"")}};
  // Connects script names and dispatch ids to the methods above. A property's getter and setter
  // share an id, since the kind of invocation tells them apart, and the id after such a pair stays
  // unused: 0x60020000 is followed by 0x60020002, 0x60020016 by 0x60020018. Callers may keep ids
  // they have looked up or were built with, so existing numbers must not change; a new member
  // needs a number not used here.
  static constexpr Com::SMemberInfo kMembers[] = {
      M::Get<&SPBXScriptCall::get_CallingPartyNumber>(0x60020000, L"CallingPartyNumber", VT_BSTR),
      M::Put<&SPBXScriptCall::put_CallingPartyNumber>(0x60020000, L"CallingPartyNumber", kText),
      M::Put<&SPBXScriptCall::put_CLIMode>(0x60020002, L"CLIMode", kInt),
      M::Get<&SPBXScriptCall::get_CalledPartyNumber>(0x60020003, L"CalledPartyNumber", VT_BSTR),
      M::Get<&SPBXScriptCall::get_IsInternal>(0x60020004, L"IsInternal", VT_I4),
      M::Method<&SPBXScriptCall::CallProceeding>(0x60020005, L"CallProceeding", VT_I4),
      M::Method<&SPBXScriptCall::Alerting>(0x60020006, L"Alerting", VT_I4),
      M::Method<&SPBXScriptCall::SkipAlerting>(0x60020007, L"SkipAlerting", VT_I4),
      M::Method<&SPBXScriptCall::Terminate>(0x60020008, L"Terminate", kCause, VT_I4),
      M::Method<&SPBXScriptCall::Disconnect>(0x60020009, L"Disconnect", kCause, VT_I4),
      M::Method<&SPBXScriptCall::WaitForDisconnect>(0x6002000a, L"WaitForDisconnect", kWait, VT_I4),
      M::Method<&SPBXScriptCall::ConnectTo>(0x6002000b, L"ConnectTo", kConnectTo, VT_I4),
      M::Method<&SPBXScriptCall::ConnectToEx>(0x6002000c, L"ConnectToEx", kConnectToEx, VT_I4),
      M::Method<&SPBXScriptCall::PlayMessage>(0x6002000d, L"PlayMessage", kPlay, VT_I4),
      M::Method<&SPBXScriptCall::RecordMessage>(0x6002000e, L"RecordMessage", kRecord, VT_I4),
      M::Method<&SPBXScriptCall::RecordMessageEx>(0x6002000f, L"RecordMessageEx", kRecordEx, VT_I4),
      M::Method<&SPBXScriptCall::SendEMail>(0x60020010, L"SendEMail", kMail, VT_I4),
      M::Method<&SPBXScriptCall::GetDtmfInput>(0x60020011, L"GetDtmfInput", kDtmf, VT_I4),
      M::Method<&SPBXScriptCall::GetDtmfInputEx>(0x60020012, L"GetDtmfInputEx", kDtmfEx, VT_I4),
      M::Method<&SPBXScriptCall::Hold>(0x60020013, L"Hold", kHold, VT_I4),
      M::Method<&SPBXScriptCall::Activate>(0x60020014, L"Activate", VT_I4),
      M::Get<&SPBXScriptCall::get_IsOnHold>(0x60020015, L"IsOnHold", VT_I4),
      M::Get<&SPBXScriptCall::get_CallingPartyName>(0x60020016, L"CallingPartyName", VT_BSTR),
      M::Put<&SPBXScriptCall::put_CallingPartyName>(0x60020016, L"CallingPartyName", kText),
      M::Get<&SPBXScriptCall::get_LastRecordedMessage>(0x60020018, L"LastRecordedMessage", VT_BSTR),
      M::Get<&SPBXScriptCall::get_LastRecordedMessageLength>(0x60020019, L"LastRecordedMessageLength", VT_I4),
      M::Get<&SPBXScriptCall::get_CallId>(0x6002001a, L"CallId", VT_I4),
      M::Get<&SPBXScriptCall::get_ConnectedNumber>(0x6002001b, L"ConnectedNumber", VT_BSTR),
      M::Get<&SPBXScriptCall::get_ConnectedName>(0x6002001c, L"ConnectedName", VT_BSTR),
      M::Get<&SPBXScriptCall::get_PhoneCallListEntry>(0x6002001d, L"PhoneCallListEntry", VT_DISPATCH),
      M::Get<&SPBXScriptCall::get_CallingDeviceType>(0x6002001e, L"CallingDeviceType", VT_BSTR),
      M::Get<&SPBXScriptCall::get_CallType>(0x6002001f, L"CallType", VT_BSTR),
      M::Put<&SPBXScriptCall::put_CallType>(0x6002001f, L"CallType", kText),
      M::Get<&SPBXScriptCall::get_IsOriginatorDisconnected>(0x60020021, L"IsOriginatorDisconnected", VT_I4),
      M::Get<&SPBXScriptCall::get_DialedNumber>(0x60020022, L"DialedNumber", VT_BSTR),
      M::Get<&SPBXScriptCall::get_PostDialingDigits>(0x60020023, L"PostDialingDigits", VT_BSTR),
      M::Put<&SPBXScriptCall::put_PostDialingDigits>(0x60020023, L"PostDialingDigits", kText),
      M::Get<&SPBXScriptCall::get_DeflectionAddress>(0x60020025, L"DeflectionAddress", VT_BSTR),
      M::Get<&SPBXScriptCall::get_CallingDeviceName>(0x60020026, L"CallingDeviceName", VT_BSTR),
      M::Get<&SPBXScriptCall::get_CalledPartyNumberCanonical>(0x60020027, L"CalledPartyNumberCanonical", VT_BSTR),
  };
  // Static, so the returned reference remains valid after the function ends. PBXCall is the name
  // the interface is described under.
  static constexpr Com::SInterfaceInfo kInfo = Com::MakeInterfaceInfo(L"PBXCall", kMembers);
  return kInfo;
}

}  // namespace Scripting
