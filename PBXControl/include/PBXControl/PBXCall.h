// The control side of one leg of a PBX call: wraps one device-side call and belongs to one call hub.
// Beside the relays of the telephony layer it keeps what the PBX needs per leg: the type of an
// outgoing call, whether it is an inbound trunk call, its CDR call id, the DTMF digits received (for
// DTMF commands) and the two call-recording slots. The buffer and the slots are used by the hub's
// state machine only, under the call's mutex; few legs have either, so they are made when the first
// digit arrives or the first recording is set.
#pragma once

#include <memory>
#include <string>

#include "VkTCL/TclCall.h"
#include "velklib/SlabPool.h"
#include "velklib/Time.h"

namespace PBXCtl {

class SPBXCallHub;

class SPBXCall : public VkTCL::STclCall, public Tools::SSlabPooled {
public:
  // Only the buffer's end is ever compared against the DTMF command strings.
  static constexpr size_t kDtmfBufferMax = 64;
  // Digits more than this many seconds after the last ones start a new buffer.
  static constexpr int64_t kDtmfPauseSeconds = 10;

  // `inbound`: an incoming call; it is an inbound trunk call when its device is registered for a
  // trunk. `traceId` 0 takes the device-side call's own number.
  SPBXCall(VkTCL::SBaseCall* baseCall, bool inbound, int traceId);
  ~SPBXCall() override;

  int StartCall(int callId, int type, VkTCL::SMediaChannelInfoList* list);
  // The leg's hub, read under the leg's lock; no reference.
  SPBXCallHub* GetPBXCallHub();

  void AppendDTMFDigits(const std::wstring& digits);
  void AppendDTMFDigits(const std::wstring& digits, const Tools::STime& now);
  bool DTMFBufferEndsWith(const std::wstring& s) const;
  void ClearDTMFDigits() {
    if (extras) extras->dtmfDigits.clear();
  }
  const std::wstring& GetDTMFDigits() const;

  // Recording slots 0 and 1; a handle is the recorded peer leg, null a free slot.
  bool GetFreeRecordingSlot(int& index) const;
  bool SetRecording(int index, void* handle, bool startedByDtmf);
  bool GetRecordingIndex(const void* handle, int& index) const;
  void* GetRecording(int index) const;
  void ClearRecording(int index);
  bool IsRecording() const;
  bool HasRecording(const void* handle) const;
  bool IsCallRecStartedByDtmf();

  int GetCallId() const { return callId; }
  void SetCallId(int id) { callId = id; }
  int GetLegValue() override { return callId; }

  int callType = VkTCL::CallTypes::Normal;
  bool inboundTrunk = false;
  int callId = 0;
  bool recordingActive = false;

protected:
  struct SRecordingSlot {
    void* handle = nullptr;
    bool startedByDtmf = false;
  };
  struct SExtras {
    std::wstring dtmfDigits;
    Tools::STime lastDigitTime;
    SRecordingSlot recordings[2];
  };
  SExtras& Extras();
  // Slot `index` (0 or 1); a free one while no slot was set.
  const SRecordingSlot& Slot(int index) const;

  std::unique_ptr<SExtras> extras;
};

}  // namespace PBXCtl
