// The device side of one H.323 call leg as the telephony control layer sees it. It is bound to one
// SH323Connection and shares its call mutex; the control layer's signals go to the connection's
// handlers, a disconnect's call result becomes a Q.931 cause or a Release Complete reason, and
// StartCall places the outgoing H.323 call.
#pragma once

#include "VkTCL/BaseCall.h"
#include "VkTCL/Types.h"

#include <string>

class SH323Connection;

class SH323BaseCall : public VkTCL::SBaseCall {
public:
  SH323BaseCall(VkTCL::SDevice* device, int callNumber);
  ~SH323BaseCall() override;

  // ---- The control layer's signals ----------------------------------------------------------------
  int SignalDial(VkTCL::SAddressParams* number) override;
  int SignalHoldAck(VkTCL::CallResult result, VkTCL::SMediaChannelInfo* channel) override;
  int SignalMediaInfo(VkTCL::SMediaChannelInfoList* list, bool earlyConnect) override;
  int SignalCallProceeding(VkTCL::SAddressParams* address, bool redirected) override;
  int SignalAlerting(VkTCL::SAddressParams* address, int a, int b, int c, bool redirected) override;
  int SignalConnect(VkTCL::SMediaChannelInfo* channel, bool callPickedUp, bool redirected,
                    VkTCL::SAddressParams* redirectedFrom) override;
  int SignalChargingInfo(const std::wstring& currency, unsigned units, double amount) override;
  int SignalDisconnect(VkTCL::CallResult result, bool lateDisconnect, unsigned externalCause) override;
  int SignalMediaInfoReq(Tools::SObject* request) override;
  int SignalTonesAvailable(Tools::SObject* tones) override;
  int StartCall(int value, VkTCL::CallType type, VkTCL::SMediaChannelInfoList* offered) override;
  int SignalInfoMessage(VkTCL::SBaseInfoMessage* message) override;

  // A call mutex set on the leg is passed on to its connection.
  void SetRefMutex(Tools::SRefMutex* mutex, const char* file, int line) override;

  // ---- The connection and the peer leg -----------------------------------------------------------

  // The previous connection's reference given back; the new one's call mutex becomes the leg's and
  // one reference is taken on it. Null leaves the leg without a connection.
  void SetConnection(SH323Connection* connection);
  // The connection with one counted reference the caller gives back; null without one.
  SH323Connection* GetConnection();
  // Drops the connection and the peer leg and lets the control-side leg go.
  void Detach();
  // The other H.323 leg of a pass-through call (counted), or none.
  void SetPeerBaseCall(SH323BaseCall* peer);
  // With one counted reference the caller gives back; null without one.
  SH323BaseCall* GetPeerBaseCall();

  // "A" for the leg of an incoming H.323 call, "B" for an outgoing one.
  const char* GetSideTag() const { return IsIncoming ? "A" : "B"; }
  // "No error", "Failure", "Not implemented", "Invalid argument", "Direct call not possible", else
  // "Unknown error <n>".
  static std::string ResultToString(unsigned code);
  // The Q.931 cause (0 for none), the Release Complete reason (an H.225.0 alternative, -1 for none)
  // and the trace text a call result clears the call with.
  struct ReleaseMapping {
    unsigned cause;
    int reason;
    const char* text;
  };
  static ReleaseMapping MapCallResult(VkTCL::CallResult result, bool lateDisconnect);

  // For an outgoing leg on the server: the called device's H.323 alias.
  std::wstring m_DestAlias;
  bool IsIncoming = false;
  bool UsesFastStart = true;
  // H.245 messages of this leg are forwarded to the peer leg; no step switches it on yet.
  bool PassThroughMode = false;
  bool IsDelayedDisconnect = false;
  bool IsRelCompWorkaround = false;

private:
  // The forwarding family: the connection counted for the handler's run; 0 when it handled the
  // signal, 1 otherwise (and without a connection).
  template <class Receive, class Handler>
  int Forward(const char* function, const char* errorText, Receive&& receive, Handler&& handler);

  SH323Connection* m_Connection = nullptr;
  SH323BaseCall* m_PeerBaseCall = nullptr;
};
