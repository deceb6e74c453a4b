// Call recording: whether a call is recorded (all calls, the calls of configured numbers, or on a
// user's DTMF request), which trunk leg's device records it, and the recording info messages that
// start and stop it.
#include "FsmInternal.h"
#include "cds/Manager.h"
#include "velklib/Ref.h"

namespace PBXCtl {

using namespace Fsm;

namespace {

std::string StateText(int state) {
  std::ostringstream out;
  PrintStateName(out, state);
  return out.str();
}

// The global configuration, or false (traced) when the store cannot give it.
bool GlobalConfig(SConfigStore::CMGlobalConfigEntry& out, unsigned long traceId, const void* self) {
  CDS::SCDSManager* cache = Cache();
  // A missing manager returns false without a trace; the trace below is for exceptions from the
  // store.
  if (!cache) return false;
  try {
    out = cache->GetGlbCfg(false);
    return true;
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceError, TraceModule(), self, traceId, "SPBXCtlFSM::GlobalConfig",
             "() Can not get the global configuration: " << N(e.get_Message()));
    return false;
  }
}

// A DTMF command configured as an empty text would match every digit: it counts as not configured.
bool DtmfCommand(const SConfigStore::CMGlobalConfigEntry& global, bool on, std::wstring& out) {
  // The null test comes before the getter, so a value that was not configured is never read.
  if (on ? global.get_IsRecDTMFOnNull() : global.get_IsRecDTMFOffNull()) return false;
  out = on ? global.get_RecDTMFOn() : global.get_RecDTMFOff();
  return !out.empty();
}

// Recording slots hold untyped pointers that StopRecording casts back to STclCall. Going through
// this parameter type makes the stored and the compared value the same, even if an SPBXCall
// pointer had another address.
void* Handle(VkTCL::STclCall* leg) { return leg; }

}  // namespace

// Both references are input and output. leg enters as the leg that sent the digits and leaves as
// null or as a leg with a reference the caller must release. The rules are tried in order: record
// all, then the configured numbers for automatic starts or the user's right to record by DTMF.
bool SPBXCtlFSM::TestShallRecord(bool& startedByDtmf, VkTCL::STclCall*& leg, int callerId, int callerType,
                                 int calleeId, int calleeType) {
  VkTCL::STclCall* given = leg;
  leg = nullptr;
  SPBXCallHub* h = PbxHub();
  if (!h) {
    FSM_TRACE(Tools::TraceWarning, "TestShallRecord", "() No call hub available in state " << StateText(GetState()) << ".");
    return false;
  }
  SConfigStore::CMGlobalConfigEntry global;
  if (!GlobalConfig(global, GetCallId(), this)) return false;
  // At least one side must be a user with a nonzero id, or both sides must be trunks. User 0 with
  // a trunk does not qualify; trunk to trunk does.
  const bool qualifies = (callerType == VkTCL::EntityTypes::Client && callerId != 0) ||
                         (calleeType == VkTCL::EntityTypes::Client && calleeId != 0) ||
                         (callerType == VkTCL::EntityTypes::Trunk && calleeType == VkTCL::EntityTypes::Trunk);
  if (qualifies && !global.get_IsRecAllNull() && global.get_RecAll()) {
    FSM_TRACE(Tools::TraceInfo2, "TestShallRecord", "() Call recording configuration: record all.");
    // Cleared even when digits asked for the recording. leg is null on this path, and
    // TestCanRecord accepts a null leg only for a start without DTMF.
    startedByDtmf = false;
    return true;
  }
  if (!startedByDtmf) {
    if (!qualifies) return false;
    if (global.get_IsRecAutoNumbersNull()) {
      FSM_TRACE(Tools::TraceInfo, "TestShallRecord", "() No auto numbers configured.");
      return false;
    }
    std::vector<std::wstring> numbers;
    // The setting is a list separated by semicolons, and blanks around an entry are removed: "200;
    // 201" gives "200" and "201".
    for (Tools::SWString entry : Tools::SWString(global.get_RecAutoNumbers()).Tokenize(L";", true))
      numbers.push_back(entry.Trim());
    std::vector<std::wstring>::const_iterator position;
    VkTCL::STclCall* orig = OriginatingLeg();
    SHeldLeg candidate;
    // The calling user's leg is tested first. The called user's leg gets its turn when the caller
    // is no user or matches no entry.
    if (callerType == VkTCL::EntityTypes::Client && callerId != 0 && TestForAutoNumber(orig, numbers, position)) {
      candidate = SHeldLeg(orig);
    } else if (calleeType == VkTCL::EntityTypes::Client && calleeId != 0) {
      SHeldLeg other = PeerOf(h, orig);
      if (other && TestForAutoNumber(other.get(), numbers, position)) candidate = std::move(other);
    }
    if (!candidate) {
      FSM_TRACE(Tools::TraceInfo, "TestShallRecord", "() No matching auto number to turn on call recording.");
      return false;
    }
    FSM_TRACE(Tools::TraceInfo2, "TestShallRecord", "() Call recording enabled by auto-number '" << N(*position) << "'.");
    leg = candidate.get();
    // candidate releases its own reference on return, so the caller needs one more.
    VK_INCREF(leg);  // the caller's
    return true;
  }
  if (global.get_IsRecEnabledNull() || !global.get_RecEnabled()) {
    FSM_TRACE(Tools::TraceInfo, "TestShallRecord", "() Call recording by DTMF not enabled.");
    return false;
  }
  // The tests build on each other, from leg to device to entity. The first that fails supplies the
  // text for the trace.
  const char* refusal = nullptr;
  int type = 0, id = 0;
  VkTCL::SDevice* device = given ? given->GetDevice() : nullptr;
  if (!given) refusal = "() No call object.";
  else if (!device) refusal = "() No device.";
  else if (device->GetEntity(type, id) != 0) refusal = "() No registered entity.";
  if (refusal) {
    FSM_TRACE(Tools::TraceError, "TestShallRecord", refusal);
    return false;
  }
  // Digits count only from a leg whose device is registered to a user; the same digits from a
  // trunk start nothing.
  if (type != VkTCL::EntityTypes::Client) {
    FSM_TRACE(Tools::TraceInfo, "TestShallRecord", "() Registered entity is no user.");
    return false;
  }
  if (id == 0) {
    FSM_TRACE(Tools::TraceInfo, "TestShallRecord", "() Registered entity is user 0.");
    return false;
  }
  leg = given;
  VK_INCREF(leg);
  FSM_TRACE(Tools::TraceInfo2, "TestShallRecord", "() Call recording enabled by DTMF sequence.");
  return true;
}

// Finds the leg whose device does the recording and returns it with a reference the caller must
// release. On false, recordingLeg is null.
bool SPBXCtlFSM::TestCanRecord(VkTCL::STclCall* leg, bool startedByDtmf, VkTCL::STclCall*& recordingLeg) {
  recordingLeg = nullptr;
  SPBXCallHub* h = PbxHub();
  if (!h) {
    FSM_TRACE(Tools::TraceWarning, "TestCanRecord", "() No call hub available in state " << StateText(GetState()) << ".");
    return false;
  }
  if (!leg) {
    // A DTMF request must name its leg. An automatic start falls back to the caller.
    if (startedByDtmf) return false;
    leg = OriginatingLeg();
    if (!leg) return false;
  }
  // The other side is tried first. When a user calls out over a trunk, the user's peer is the
  // trunk leg and can record. When a trunk calls a user, the peer fails the test and the trunk leg
  // itself is tried below, though not for a DTMF request.
  SHeldLeg candidate = PeerOf(h, leg);
  if (!candidate) {
    FSM_TRACE(Tools::TraceInfo, "TestCanRecord", "() No peer call available in state " << StateText(GetState()) << ".");
    return false;
  }
  if (TestDeviceCanRecord(candidate.get())) {
    recordingLeg = candidate.get();
    VK_INCREF(recordingLeg);
    return true;
  }
  candidate.Reset();
  if (!startedByDtmf && TestDeviceCanRecord(leg)) {
    recordingLeg = leg;
    VK_INCREF(recordingLeg);
    return true;
  }
  return false;
}

// Three conditions in turn: the device is a gateway or link, it belongs to a trunk, and that trunk
// has recording enabled.
bool SPBXCtlFSM::TestDeviceCanRecord(VkTCL::STclCall* leg) {
  VkTCL::SDevice* device = leg ? leg->GetDevice() : nullptr;
  const int deviceType = device ? device->GetDeviceType() : 0;
  if (deviceType != VkTCL::DeviceTypes::Gateway && deviceType != VkTCL::DeviceTypes::Link) {
    FSM_TRACE(Tools::TraceInfo, "TestDeviceCanRecord",
              "() Device type " << N(VkTCL::DeviceTypeName(deviceType)) << " not capable of call recording.");
    return false;
  }
  int type = 0;
  const int trunk = EntityOf(device, type);
  if (type != VkTCL::EntityTypes::Trunk) {
    FSM_TRACE(Tools::TraceInfo, "TestDeviceCanRecord", "() Device is no trunk.");
    return false;
  }
  bool enabled = false;
  try {
    CDS::SCDSManager* cache = Cache();
    // Thrown so that a missing store takes the same path as a failed read: a trace and a refusal.
    if (!cache) throw SConfigStore::CMException(L"no configuration store");
    SConfigStore::STarvoServer::CMPortEntry port = cache->GetTrunkID(trunk, false);
    // A setting that was never made counts as off.
    enabled = !port.get_IsEnableCallRecordingNull() && port.get_EnableCallRecording();
  } catch (const SConfigStore::CMException& e) {
    FSM_TRACE(Tools::TraceError, "TestDeviceCanRecord", "() Can not get config of trunk " << trunk << ".");
    return false;
  }
  if (enabled) FSM_TRACE(Tools::TraceInfo2, "TestDeviceCanRecord", "() Call recording enabled on trunk " << trunk << ".");
  else FSM_TRACE(Tools::TraceInfo, "TestDeviceCanRecord", "() Call recording not enabled on trunk " << trunk << ".");
  return enabled;
}

// Start and stop cast both legs with static_cast, which checks nothing at run time. This test has
// to pass before those casts.
bool SPBXCtlFSM::ArePbxLegs(const char* name, VkTCL::STclCall* a, VkTCL::STclCall* b) {
  for (VkTCL::STclCall* leg : {a, b}) {
    if (!leg) {
      VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), name, "() Call pointer " << leg << " is invalid.");
      return false;
    }
    if (!dynamic_cast<SPBXCall*>(leg)) {
      VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), name,
               "() Call " << leg->GetConnectionId() << " is no SPBXCall.");
      return false;
    }
  }
  return true;
}

// Two legs have separate roles: the device of recordingLeg receives the command, while owningLeg
// keeps the slot that remembers it. Without an owner the recording leg owns itself.
bool SPBXCtlFSM::StartRecording(VkTCL::STclCall* recordingLeg, VkTCL::STclCall* owningLeg, bool startedByDtmf) {
  if (!owningLeg) owningLeg = recordingLeg;
  if (!ArePbxLegs("SPBXCtlFSM::StartRecording", recordingLeg, owningLeg)) return false;
  auto* recording = static_cast<SPBXCall*>(recordingLeg);
  auto* owning = static_cast<SPBXCall*>(owningLeg);
  SPBXCallHub* h = PbxHub();
  if (!h) {
    FSM_TRACE(Tools::TraceWarning, "StartRecording", "() No call hub available in state " << StateText(GetState()) << ".");
    return false;
  }
  int slot = 0;
  // A repeated start is a success and sends no second command.
  if (owning->GetRecordingIndex(Handle(recordingLeg), slot)) {
    FSM_TRACE(Tools::TraceInfo2, "StartRecording",
              "() Tried to turn on call recording for call " << recordingLeg << " at call " << owningLeg
                                                             << " where recording is already on.");
    return true;
  }
  // This only looks for a free slot. It is taken after the device accepted the command, so a
  // failure in between leaves no slot occupied.
  if (!owning->GetFreeRecordingSlot(slot)) {
    FSM_TRACE(Tools::TraceWarning, "StartRecording",
              "() Tried to turn on call recording for call " << recordingLeg << " at call " << owningLeg
                                                             << " where 2 recordings are already active.");
    return false;
  }
  std::wstring fileName;
  if (h->CreateCRFilename(fileName) != 0) {
    FSM_TRACE(Tools::TraceError, "StartRecording",
              "() failed to create filename! Tried to turn on call recording for call " << owningLeg);
    return false;
  }
  auto* message = new VkTCL::SRecordingInfoMessage(recording->GetDevice());
  Tools::SRef<VkTCL::SRecordingInfoMessage> messageRef(message, VK_HERE);
  message->SetAction(VkTCL::SRecordingInfoMessage::RecordOn);
  message->SetFileName(fileName);
  const int sent = recording->SignalInfoMessage(message);
  // Ends this method's hold on the message; message must not be used after this line.
  messageRef.Reset(VK_HERE);
  if (sent != 0) {
    FSM_TRACE(Tools::TraceError, "StartRecording",
              "() Could not turn on call recording for call " << recordingLeg << " at call " << owningLeg);
    return false;
  }
  FSM_TRACE(Tools::TraceInfo, "StartRecording",
            "() Turned on call recording for call " << recordingLeg << " to filename: " << N(fileName));
  if (!owning->SetRecording(slot, Handle(recordingLeg), startedByDtmf))
    FSM_TRACE(Tools::TraceError, "StartRecording", "() Recording call index " << slot << " in use on call " << owningLeg);
  // StopRecording refuses a recording leg without this flag, so it has to be set together with the
  // slot.
  recording->recordingActive = true;
  return true;
}

// Stops one pair of owner and recording leg. A pair that is not recording counts as success.
bool SPBXCtlFSM::StopRecording(VkTCL::STclCall* owningLeg, VkTCL::STclCall* recordingLeg) {
  if (!ArePbxLegs("SPBXCtlFSM::StopRecording", owningLeg, recordingLeg)) return false;
  if (!PbxHub()) {
    FSM_TRACE(Tools::TraceWarning, "StopRecording", "() No call hub available in state " << StateText(GetState()) << ".");
    return false;
  }
  auto* owning = static_cast<SPBXCall*>(owningLeg);
  auto* recording = static_cast<SPBXCall*>(recordingLeg);
  int slot = 0;
  if (!owning->GetRecordingIndex(Handle(recordingLeg), slot)) {
    FSM_TRACE(Tools::TraceInfo3, "StopRecording",
              "() Call recording for call " << recordingLeg << " is not turned on at call " << owningLeg << ".");
    return true;
  }
  if (!recording->recordingActive) {
    FSM_TRACE(Tools::TraceError, "StopRecording",
              "() Can not turn off call recording for call " << recordingLeg << " at call " << owningLeg
                                                             << ". Wrong call leg.");
    return false;
  }
  auto* message = new VkTCL::SRecordingInfoMessage(recording->GetDevice());
  Tools::SRef<VkTCL::SRecordingInfoMessage> messageRef(message, VK_HERE);
  message->SetAction(VkTCL::SRecordingInfoMessage::RecordOff);
  const int sent = recording->SignalInfoMessage(message);
  messageRef.Reset(VK_HERE);
  if (sent != 0) {
    FSM_TRACE(Tools::TraceError, "StopRecording",
              "() Could not turn off call recording for call " << recordingLeg << " at call " << owningLeg << ".");
    return false;
  }
  // Slot and flag are cleared after the device accepted the command. If sending failed they stay
  // set, and the stop can be tried again.
  owning->ClearRecording(slot);
  recording->recordingActive = false;
  FSM_TRACE(Tools::TraceInfo, "StopRecording",
            "() Turned off call recording for call " << recordingLeg << " at call " << owningLeg << ".");
  return true;
}

// With all set to false just the recording on the leg's present peer is stopped. With true the leg
// receiving hold music and the leg itself follow, and both slots are emptied.
bool SPBXCtlFSM::StopRecording(VkTCL::STclCall* leg, bool all) {
  if (!leg) {
    FSM_TRACE(Tools::TraceError, "StopRecording", "() Call pointer " << leg << " is invalid.");
    return false;
  }
  SPBXCallHub* h = PbxHub();
  if (!h) {
    FSM_TRACE(Tools::TraceWarning, "StopRecording", "() No call hub available in state " << StateText(GetState()) << ".");
    return false;
  }
  bool ok = true;
  // Having no peer is no failure: ok stays true.
  if (SHeldLeg other = PeerOf(h, leg)) ok = StopRecording(leg, other.get());
  if (!all) return ok;
  if (VkTCL::STclCall* music = h->holdMusicRecvCall) {
    SHeldLeg held(music);
    // The stop stands on the left of the && so that it runs even when an earlier one failed; ok
    // only collects the results.
    ok = StopRecording(leg, music) && ok;
  }
  ok = StopRecording(leg, leg) && ok;
  auto* pbx = dynamic_cast<SPBXCall*>(leg);
  if (!pbx) {
    FSM_TRACE(Tools::TraceError, "StopRecording", "() Call " << leg->GetConnectionId() << " is no SPBXCall.");
    return false;
  }
  // Both slots are emptied whatever happened before, so no pointer to a leg stays behind. A slot
  // still in use at this point is traced and turns the result to false.
  for (int slot = 0; slot < 2; ++slot) {
    if (void* handle = pbx->GetRecording(slot)) {
      FSM_TRACE(Tools::TraceError, "StopRecording",
                "() Call recording not turned off at " << static_cast<VkTCL::STclCall*>(handle)->GetConnectionId() << ".");
      ok = false;
    }
    pbx->ClearRecording(slot);
  }
  pbx->recordingActive = false;
  return ok;
}

// Joins the steps of a start: decide whether to record, find the leg that can, skip if it is
// already recorded, then start. A refusal by the first two ends it quietly, as they trace their
// own reasons.
void SPBXCtlFSM::RecordIfWanted(VkTCL::STclCall* leg, bool startedByDtmf, int callerId, int callerType, int calleeId,
                                int calleeType, const char* trace) {
  bool byDtmf = startedByDtmf;
  VkTCL::STclCall* owning = leg;
  if (!TestShallRecord(byDtmf, owning, callerId, callerType, calleeId, calleeType)) return;
  // Both tests hand out referenced legs; the holders release them on every return. After "record
  // all" owning is null, and the recording leg then serves as owner, as in StartRecording.
  SHeldLeg owningHold = SHeldLeg::Adopt(owning);
  VkTCL::STclCall* recordingLeg = nullptr;
  if (!TestCanRecord(owning, byDtmf, recordingLeg)) return;
  SHeldLeg recordingHold = SHeldLeg::Adopt(recordingLeg);
  auto* owner = dynamic_cast<SPBXCall*>(owning ? owning : recordingLeg);
  if (owner && owner->HasRecording(Handle(recordingLeg))) return;
  if (!StartRecording(recordingLeg, owning, byDtmf))
    VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), trace, "() Call recording is not turned on.");
}

// The digits are cleared after a command was recognised, even if it had no effect, so the same
// digits do not trigger it twice. Otherwise they stay and a command can build up: with "*55"
// configured, "*5" is kept and the next 5 completes it.
void SPBXCtlFSM::HandleDtmfCommands(SPBXCall* leg, const char* name) {
  if (IsRecOnDTMF(leg)) {
    int callerType = 0, calleeType = 0;
    const int callerId = EntityOfLeg(OriginatingLeg(), callerType);
    const int calleeId = EntityOfLeg(leg, calleeType);
    RecordIfWanted(leg, true, callerId, callerType, calleeId, calleeType, name);
    leg->ClearDTMFDigits();
  } else if (IsRecOffDTMF(leg)) {
    // The off command ends only a recording that was started by DTMF; one started by configuration
    // goes on.
    if (leg->IsCallRecStartedByDtmf() && !StopRecording(leg, false))
      VK_TRACE(Tools::TraceError, TraceModule(), this, GetCallId(), name, "() Call recording is not turned off.");
    leg->ClearDTMFDigits();
  }
}

// Just the end of the buffer has to match, so digits dialled earlier do not matter: "12*55"
// matches the command "*55". A leg of another class, an unreadable configuration or an unset
// command gives false.
bool SPBXCtlFSM::IsRecOnDTMF(VkTCL::STclCall* leg) {
  auto* pbx = dynamic_cast<SPBXCall*>(leg);
  SConfigStore::CMGlobalConfigEntry global;
  std::wstring command;
  return pbx && GlobalConfig(global, GetCallId(), this) && DtmfCommand(global, true, command) &&
         pbx->DTMFBufferEndsWith(command);
}

bool SPBXCtlFSM::IsRecOffDTMF(VkTCL::STclCall* leg) {
  auto* pbx = dynamic_cast<SPBXCall*>(leg);
  SConfigStore::CMGlobalConfigEntry global;
  std::wstring command;
  return pbx && GlobalConfig(global, GetCallId(), this) && DtmfCommand(global, false, command) &&
         pbx->DTMFBufferEndsWith(command);
}

}  // namespace PBXCtl
