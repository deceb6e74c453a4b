// The object "PBXCall": a routing script's handle on the call that started it. Each member is one
// request on the call's script server; the engine thread waits until the host's confirmation has
// stored the answer here (the setters below), then hands it to the script.
#pragma once

#include <string>

#include "PBXControl/script/ScriptRecords.h"
#include "Scripting/ScriptObjectLinks.h"
#include "Scripting/TypeLib.h"
#include "com/DispatchTable.h"
#include "com/Variant.h"
#include "velklib/Object.h"

namespace Scripting {

class SPBXPhoneCallListEntry;

class SPBXScriptCall : public Com::SDispatchObject<SPBXScriptCall, IPBXScriptCall, false>,
                       public Tools::SConnectionObject,
                       public SScriptObjectLinks {
public:
  SPBXScriptCall();
  ~SPBXScriptCall() override;

  static const Com::SInterfaceInfo& DispatchInfo();

  void SetTraceId(unsigned long id) { traceId = id; }
  unsigned long TraceId() const { return traceId; }

  // ---- automation members ----
  HRESULT get_CallingPartyNumber(BSTR* out);
  HRESULT put_CallingPartyNumber(BSTR number);
  HRESULT put_CLIMode(int32_t mode);
  HRESULT get_CalledPartyNumber(BSTR* out);
  HRESULT get_IsInternal(int32_t* out);
  HRESULT CallProceeding(int32_t* result);
  HRESULT Alerting(int32_t* result);
  HRESULT SkipAlerting(int32_t* result);
  HRESULT Terminate(int32_t cause, int32_t* result);
  HRESULT Disconnect(int32_t cause, int32_t* result);
  HRESULT WaitForDisconnect(int32_t timeout, int32_t* result);
  HRESULT ConnectTo(BSTR destinations, int32_t timeout, int32_t* result);
  HRESULT ConnectToEx(BSTR destinations, int32_t timeout, int32_t proceedWithDestinationScript, BSTR alertTone,
                      BSTR abortDigits, VARIANT* detectedDigit, uint32_t allowedDeviceTypes, int32_t* result);
  HRESULT PlayMessage(BSTR soundFile, int32_t skipFirstSeconds, int32_t repeatAfterHoldOrTransfer,
                      const VARIANT& fileOwner, int32_t* result);
  HRESULT RecordMessage(double timeout, int32_t* result);
  HRESULT RecordMessageEx(double timeout, double stopAfterMinSilence, BSTR stopDigitMask, VARIANT* detectedDigit,
                          int32_t* result);
  HRESULT SendEMail(BSTR address, BSTR subject, BSTR body, int32_t attachRecording, int32_t* result);
  HRESULT GetDtmfInput(BSTR soundFile, int32_t repetitions, int32_t repetitionInterval, BSTR digitMask,
                       int32_t timeout, VARIANT* detectedDigit, int32_t repeatAfterHoldOrTransfer,
                       const VARIANT& fileOwner, int32_t* result);
  HRESULT GetDtmfInputEx(BSTR soundFile, int32_t skipFirstSeconds, int32_t repetitions, int32_t repetitionInterval,
                         BSTR digitMask, int32_t timeout, VARIANT* detectedDigit, int32_t repeatAfterHoldOrTransfer,
                         const VARIANT& fileOwner, int32_t* result);
  HRESULT Hold(BSTR holdMusicFile, int32_t* result);
  HRESULT Activate(int32_t* result);
  HRESULT get_IsOnHold(int32_t* out);
  HRESULT get_CallingPartyName(BSTR* out);
  HRESULT put_CallingPartyName(BSTR name);
  HRESULT get_LastRecordedMessage(BSTR* out);
  HRESULT get_LastRecordedMessageLength(int32_t* out);
  HRESULT get_CallId(int32_t* out);
  HRESULT get_ConnectedNumber(BSTR* out);
  HRESULT get_ConnectedName(BSTR* out);
  HRESULT get_PhoneCallListEntry(IDispatch** out);
  HRESULT get_CallingDeviceType(BSTR* out);
  HRESULT get_CallType(BSTR* out);
  HRESULT put_CallType(BSTR type);
  HRESULT get_IsOriginatorDisconnected(int32_t* out);
  HRESULT get_DialedNumber(BSTR* out);
  HRESULT get_PostDialingDigits(BSTR* out);
  HRESULT put_PostDialingDigits(BSTR digits);
  HRESULT get_DeflectionAddress(BSTR* out);
  HRESULT get_CallingDeviceName(BSTR* out);
  HRESULT get_CalledPartyNumberCanonical(BSTR* out);

  // ---- confirmation setters (call side): store, then release the waiting script ----
  void SetResult(int result);
  void SetResultAndDigits(const std::wstring& digits, int result);
  void SetIsOnHold(int onHold);
  void SetCallingPartyNumber(const std::wstring& number);
  void SetCallingPartyName(const std::wstring& name);
  void ConfirmSet();
  void SetCalledPartyNumber(const std::wstring& number);
  void SetIsInternal(int internal);
  void SetLastRecordedMessage(const std::wstring& file);
  void SetLastRecordedMessageLength(int length);
  void SetCallId(int callId);
  void SetConnectedNumber(const std::wstring& number);
  void SetConnectedName(const std::wstring& name);
  void SetPhoneCallInfo(const PBXCtl::SPhoneCallInfo& info);
  void SetIsOriginatorDisconnected(int disconnected);
  void SetDialedNumber(const std::wstring& number);
  void SetPostDialingDigits(const std::wstring& digits);
  void SetDeflectionAddress(const std::wstring& address);
  void SetCallingDeviceType(const std::wstring& type);
  void SetCallType(const std::wstring& type);
  void ConfirmSetCallType(int value);
  void SetCallingDeviceName(const std::wstring& name);

  // ---- services of the phone-call-list entries; 1 without a sync point ----
  int GetPhoneCallReq(SPBXPhoneCallListEntry& entry);
  int SetPhoneCallReq(SPBXPhoneCallListEntry& entry);
  int DelPhoneCallReq(SPBXPhoneCallListEntry& entry);

  // The termination-cause number of a PBXResult (Terminate, Disconnect).
  static int ToTerminationCause(int cause);
  // Seconds as whole milliseconds, halves rounded up.
  static int ToMilliseconds(double seconds);
  // The file owner of an announcement: an id (16- or 32-bit integer) or a name (text), through one
  // reference; anything else leaves both at 0 and empty.
  static void GetSZIntVar(const VARIANT& value, int& ownerId, std::wstring& ownerName, unsigned long traceId);

private:
  // The common patterns: a property read that stores into `slot` (emptied when refused), a write,
  // and a method whose confirmed result passes `allowed`.
  template <class Request>
  HRESULT ReadText(const char* traceName, bool counted, std::wstring& slot, BSTR* out, Request request);
  template <class Request>
  HRESULT ReadInt(const char* traceName, bool counted, int& slot, int failureValue, int32_t* out, Request request,
                  bool asFlag);
  template <class Request>
  HRESULT Write(const char* traceName, bool counted, Request request);
  template <class Request>
  HRESULT Method(const char* traceName, std::initializer_list<int> allowed, int32_t* out, Request request,
                 VARIANT* detectedDigit = nullptr, bool withDigits = false);
  HRESULT DtmfInput(const char* traceName, BSTR soundFile, int32_t skipFirstSeconds, int32_t repetitions,
                    int32_t repetitionInterval, BSTR digitMask, int32_t timeout, VARIANT* detectedDigit,
                    int32_t repeatAfterHoldOrTransfer, const VARIANT& fileOwner, int32_t* out);
  // Hands the detected digits over to the script's variable and empties them.
  void HandOverDigits(VARIANT* detectedDigit);
  void Signal();

  unsigned long traceId = 0;
  int result = 0;
  std::wstring callingPartyNumber;
  std::wstring calledPartyNumber;
  int isInternal = 0;
  int isOnHold = 0;
  std::wstring detectedDigits;
  std::wstring callingPartyName;
  std::wstring lastRecordedMessage;
  int lastRecordedMessageLength = 0;
  int callId = 0;
  std::wstring connectedNumber;
  std::wstring connectedName;
  PBXCtl::SPhoneCallInfo phoneCall;
  std::wstring callingDeviceType;
  std::wstring callType;
  int isOriginatorDisconnected = 0;
  std::wstring dialedNumber;
  std::wstring postDialingDigits;
  std::wstring deflectionAddress;
  std::wstring callingDeviceName;
};

}  // namespace Scripting
