// The switching object of one call: its legs, its call-control state machine, its CDRs, the location
// bandwidth it holds, the resolve parameters of its address resolutions and the state of the
// routing script that may run on it (the hub is the call's script server as well).
//
// Lifetime: reference counted; every attached leg and the state machine hold one. The PBX endpoint's
// hub list holds none, so it pins a hub it finds with TryIncRef, which fails once the count has
// reached 0 and the hub is on its way out.
#pragma once

#include <atomic>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "PBXControl/CtlHub.h"
#include "PBXControl/Events.h"
#include "PBXControl/ScriptServer.h"
#include "VkTCL/Gatekeeper.h"
#include "VkTCL/TclCallHub.h"
#include "velklib/SlabPool.h"

namespace VkGk {
class SCDR;
}

namespace PBXCtl {

class SPBXCall;
class SPBXCtlFSM;
class SPBXEndpoint;
class SPhoneCallHandler;
class SScrHdlCall;

// The name of a CLI mode.
std::ostream& WriteCLIMode(std::ostream& out, unsigned mode);

// The process-wide settings the first hub reads ("Options").
struct SCallHubSettings {
  int writePhoneCallListEntryOnGroupCall = 1;
  int allowAnyCallingNumber = 1;
  int suppressInternalNumbers = 0;
  int suppressNames = 0;
};
const SCallHubSettings& CallHubSettings();
// Tests: the next hub reads the settings again.
void ResetCallHubSettings();

// CDRs in call-id order, then by identity.
struct SCDROrder {
  bool operator()(const VkGk::SCDR* a, const VkGk::SCDR* b) const;
};

class SPBXCallHub : public VkTCL::STclCallHub, public SScriptServer, public SPBXCtlHub, public SScriptCallHubItf,
                    public Tools::SSlabPooled {
public:
  // Joins the originating leg and creates the state machine; throws std::bad_alloc when a part
  // cannot be made.
  SPBXCallHub(SPBXCall* origLeg, SPBXEndpoint* endpoint);

  // The hub's own count (the bases' are not used).
  int IncRef(const char* file, int line) override;
  int DecRef(const char* file, int line) override;
  int DecRefWithoutDelete(const char* file, int line) override;
  // A reference unless the count already reached 0.
  bool TryIncRef(const char* file, int line);
  int RefCount() const { return refs.load(std::memory_order_acquire); }

  // ---- engine interface ----
  unsigned long GetCallId() const override { return traceId; }
  Tools::SRefMutexStore& GetMutexStore() override { return *this; }
  VkTCL::STclCall* GetOriginatingLeg() override { return firstCall.call; }
  void Delete() override;
  int DiscAllDecChannelCnt() override;
  bool IsDialledAddressEmpty() override { return dialledAddress.IsEmpty(); }
  void SetDialledAddressComplete() override { dialledAddress.SetComplete(true); }
  std::vector<VkTCL::SDevice*>& ResolvedDevices() override { return resolvedDevices; }
  std::vector<VkTCL::SDevice*>& NotifyDevices() override { return notifyDevices; }
  std::vector<VkTCL::SDevice*>& ActiveGroupDevices() override { return activeGroupDevices; }

  // ---- leg signals ----
  int OnDial(VkTCL::STclCall* call, VkTCL::SAddressParams* number) override;
  int OnDirectCall(VkTCL::STclCall* call) override;
  int OnCallProceeding(VkTCL::STclCall* call, VkTCL::SAddressParams* address) override;
  int OnAlerting(VkTCL::STclCall* call, int a, VkTCL::SAddressParams* address, bool redirected, int c) override;
  int OnAlerting(VkTCL::STclCall* call, VkTCL::SAddressParams* address, int a, int entityId,
                 VkTCL::EntityType type) override;
  int OnConnect(VkTCL::STclCall* call, VkTCL::SMediaChannelInfo* channel) override;
  int OnDisconnect(VkTCL::STclCall* call, VkTCL::CallResult result, bool lateDisconnect, unsigned extCause) override;
  int OnHold(VkTCL::STclCall* call, int a) override;
  int OnActivate(VkTCL::STclCall* call, VkTCL::SMediaChannelInfo* channel) override;
  int OnTransfer(VkTCL::STclCall* call, VkTCL::STclCall* target, int a) override;
  int OnMediaInfo(VkTCL::STclCall* call, int a, VkTCL::SMediaChannelInfoList* list, bool earlyConnect) override;
  int OnMediaInfoReq(VkTCL::STclCall* call, Tools::SObject* request) override;
  int OnTonesAvailable(VkTCL::STclCall* call, Tools::SObject* info) override;
  int OnBusyInfo(VkTCL::STclCall* call, int a) override;
  int OnPlayVoiceMsgDone(VkTCL::STclCall* call, VkTCL::CallResult result) override;
  int OnRecVoiceMsgDone(VkTCL::STclCall* call, VkTCL::CallResult result, const std::wstring& fileName,
                        int a) override;
  int OnGetDTMFInfoDone(VkTCL::STclCall* call, const std::wstring& digits, VkTCL::CallResult result) override;
  int OnRemoveCall(VkTCL::STclCall* call) override;
  int OnGetPeerAddress(VkTCL::STclCall* call, VkTCL::SAddressParams& out) override;
  bool OnPreferRedirFrom(VkTCL::STclCall* call) override;
  int OnTransferInfo(VkTCL::STclCall* call, VkTCL::STclCall* other, VkTCL::SAddressParams* address) override;
  int OnChargingInfo(VkTCL::STclCall* call, const std::wstring& text, unsigned count, double amount) override;
  int OnSetOwnAddress(VkTCL::STclCall* call, VkTCL::SAddressParams* address) override;
  int OnInfoMessage(VkTCL::STclCall* call, VkTCL::SBaseInfoMessage* message) override;
  int OnCallbackRequest(VkTCL::STclCall* call, int type) override;
  int OnGetOrigEntity(VkTCL::STclCall* call, int& entityType, int& entityId) override;
  int OnGetDestEntity(VkTCL::STclCall* call, int& entityType, int& entityId) override;
  int OnGetRedirEntity(VkTCL::STclCall* call, int& entityType, int& entityId) override;
  VkTCL::STclCall* GetOtherCall(VkTCL::STclCall* call) override;
  int OnSupprRedialLE(VkTCL::STclCall* call, int a) override;
  int OnDeflect(VkTCL::STclCall* call, VkTCL::SAddressParams* target) override;
  int AddOutgoingCall(VkTCL::STclCall* call, VkTCL::EntityType type, int entityId) override;
  bool ReplaceCall(VkTCL::STclCall* old, VkTCL::STclCall* replacement) override;
  // Hands the other party of `call` over to `newHub` with this hub's records and bandwidth, then
  // ends this hub: 0 moved (*peer holds one reference), 1 nothing to move, 3 bad arguments.
  int TransferOtherCall(VkTCL::STclCallHub* newHub, VkTCL::STclCall* call, VkTCL::STclCall** peer) override;
  bool ContainsCall(VkTCL::STclCall* call) override;
  void RemoveAllCalls() override;

  // ---- the hub's own operations ----
  // A Transfer event from the voice-call leg to `target`: 1 without a voice-call leg.
  virtual int OnTransferForConTo(VkTCL::STclCall* target);
  virtual int GetCalledEntityId(int& id);
  virtual int RemoveCallsOfType(int callType);
  virtual bool IsSuppressInternalNumbers();
  virtual bool IsSuppressNames();

  // Writes the caller's redial item, then disconnects every leg with `result`.
  int AddRedialListItem(int result);
  // Queues the Cancel Call event under the hub lock; 0.
  int CancelCall();
  bool HasCDRCallId(int callId);
  bool HasLegOfDevice(VkTCL::SDevice* device);

  void SetResolveParams(VkTCL::SResolveAddressParams* params);
  // The devices of a resolution become the hub's resolved devices (one reference each); the earlier
  // ones are let go.
  void SetResolvedDevices(const VkTCL::SResolveAddressParams::SResolvedDeviceList& devices);
  void SetPrevResolveParams(VkTCL::SResolveAddressParams* params);
  int SetBandwidthAllocations(VkTCL::SBandwidthAllocations* allocations);
  void SetScriptDevice(VkTCL::SDevice* device);
  int AddScrHdlCall(SScrHdlCall* call, int entityType, int flag);
  int MoveConnectorCalls(SPBXCallHub* other);
  bool IsCompressedCodec() const;
  bool ChkSrvCalledAddrType();
  // The leg whose device is the voice-call device, with a reference; null without one.
  SPBXCall* FindVoiceCallLeg();
  // Legs with a device call that are neither busy queries nor notifications.
  int GetNumOfCalls(VkTCL::STclCall* leaveOut, bool withConnectors, bool withVoicemail);
  // The peer of a script pseudo-leg on this hub: the connected destination leg that is not the voice
  // call, with a reference.
  VkTCL::STclCall* GetPeerForScrLeg(VkTCL::STclCall* leg);

  SPBXCtlFSM* GetFSM() const { return fsm; }
  SPBXEndpoint* GetEndpoint() const { return endpoint; }
  SPhoneCallHandler* GetPhoneCallHandler() const { return phoneCallHandler; }
  const std::list<VkTCL::STclCall*>& GetConnectorCalls() const { return connectorCalls; }
  // Every leg of the leg list, for walks that may change the list.
  std::vector<VkTCL::STclCall*> Legs() const;

  // ---- outgoing legs ----
  // One leg per device; 0 when one started, else 1, 2 (second-call rule first) or 10.
  int InitOutgoingCalls(int entityId, int entityType, int groupId,
                        const VkTCL::SResolveAddressParams::SResolvedDeviceList& devices, bool conferenceNoCalls,
                        bool complete);
  int InitiateCallNotif(int userId);
  bool ProhibitSecondaryCal(VkTCL::SDevice* device);
  bool IsChannelAvailable();
  int GetNumOfActGCDev(VkTCL::STclCall* leg, int callResult);
  int DisconnectAllBut2(VkTCL::STclCall* keep1, VkTCL::STclCall* keep2, int callResult, unsigned extCause, bool late);
  int DiscAllBut2DecrCC(VkTCL::STclCall* keep1, VkTCL::STclCall* keep2, int callResult, int unused, bool late,
                        bool removeFromLists, bool withConnectors);
  int SendDTMFInfoToOrigLeg();
  int CreateBusyInfoReqCall(VkTCL::SDevice* device, const VkTCL::SAddressParams& called);
  // Forgets a busy question: its targets, its answers and its group.
  void ClearBusyInfo();

  // What a script's busy question asked and was answered, and the group members found busy or
  // rejecting the call. Few calls have any: the record is made when the first is written and let go
  // when all is cleared again.
  struct SMemberAnswers {
    std::vector<VkTCL::SResolveAddressParams::SResolvedDeviceInfo*> busyInfoTargets;
    int busyInfoGroup = 0;
    std::vector<VkTCL::SDevice*> busyInfoFreeAnswers;
    std::vector<VkTCL::SDevice*> busyInfoBusyAnswers;
    std::set<int> rejectedMembers;
    std::set<int> busyMembers;
  };
  // The record for writing, made on first use.
  SMemberAnswers& MemberAnswers();
  // The record for reading: all empty while none was made.
  const SMemberAnswers& KnownMemberAnswers() const;
  // Forgets the members found busy (and, with `rejected`, those rejecting).
  void ClearMemberStates(bool rejected);
  // The user's "SecondCallEnabled" from the configuration store: its value, or -1 when unset (or
  // without a store). Throws the store's exceptions.
  int SecondCallSetting(int userId);
  bool countChannels = true;

  // ---- media distribution and hold bandwidth ----
  // True when nothing was sent.
  bool DistributeMInfoA(SPBXCtlMediaInfoAEvt& event);
  bool DistributeMInfoB(SPBXCtlMediaInfoBEvt& event);
  bool AllocateBandwidthHld(VkTCL::STclCall* leg, int** amount, int** location);
  bool FreeBandwidthForHold(VkTCL::STclCall* leg);
  int* HoldAmountOf(bool callingSide) { return &holdBandwidth[callingSide ? 0 : 2]; }
  int* HoldLocationOf(bool callingSide) { return &holdBandwidth[callingSide ? 1 : 3]; }

  // ---- recording names and voicemail e-mail ----
  // The name of a recording of this call (no folder, no extension): 0 made, 1 no current record.
  int CreateCRFilename(std::wstring& out);
  // A script's e-mail; true when it was handed to the mail queue. callRecording: the attachment is
  // this call's own recording, which may also lie in the recording folders.
  virtual bool SendEMail(const std::wstring& sender, const std::wstring& recipients, const std::wstring& replyTo,
                         const std::wstring& cc, const std::wstring& bcc, const std::wstring& subject,
                         const std::wstring& text, const std::wstring& attachmentFile,
                         const std::wstring& attachmentType, bool attachRecording, bool voiceFile,
                         const std::wstring& callerName, const std::wstring& callerAddress, const Tools::STime& time,
                         const Tools::STimeInterval& length, bool callRecording = false);
  // Fills "%n" (number, resource text 120 when empty), "%u" (name), "%d" (date and time), "%l" (length).
  void FillTemplate(std::wstring& text, const std::wstring& callingNumber, const std::wstring& callingName,
                    const std::wstring& dateTime, const std::wstring& duration);

  // ---- CDRs ----
  using CDRSet = std::set<VkGk::SCDR*, SCDROrder>;
  CDRSet::iterator FindCDR(bool skipTransferred);
  VkGk::SCDR* FindCDRByCallId(uint32_t callId);
  void InitAcceptedByTransfer(VkGk::SCDR& cdr, uint32_t pcleCallId, const std::wstring& destText,
                              const std::wstring& calledText);
  int InitCDR(VkGk::SCDR** out);
  int SetCDRState(int state);
  int CommitCDRs(int reason, VkGk::SCDR* keep);
  int SetCDREndTime(const Tools::STime& time);
  uint32_t GetCDRCallId();
  int UpdateCDROrig(const VkTCL::SAddressParams& address, int entityType, int entityId);
  int UpdCDRCalledEntity(const VkTCL::SAddressParams& address, int entityType, int entityId);
  int UpdCDRCalledParty(const VkTCL::SAddressParams& address);
  int UpdateCDRDest(const VkTCL::SAddressParams& address, int entityType, int entityId, bool overwrite, bool sameAsCalled);
  int UpdCdrPAPrefix(const std::wstring& prefix);
  int SetCDROrigName(const std::wstring& name);
  int UpdateCDRCharges(uint32_t callId, const std::wstring& currency, unsigned units, double amount);
  int SendCharges(VkTCL::STclCall* leg, uint32_t callId);
  int MergeCDRsOnAlert(const std::vector<VkGk::SCDR*>& earlier);
  int MergeScrCDR(bool removeVoiceCall);
  int SignalTransferInfoToLegs(VkTCL::STclCall* leg, const VkTCL::SAddressParams& address);
  int SendDTMFInfoToVoiceCall();
  void NotifyCDRsTransferred(int party);
  // The records as the traces show them: each on a line of its own.
  static std::string CDRLines(const std::vector<VkGk::SCDR*>& records);
  std::string CDRLines() const { return CDRLines(std::vector<VkGk::SCDR*>(cdrs.begin(), cdrs.end())); }
  // Hands a finished record to the CDR manager: written unless it belongs to the voicemail side or
  // to a secondary hub.
  void FinishCDR(VkGk::SCDR* cdr, int reason, bool setReason);
  // The record of a transferred call X to Y; 0 made or nothing to do, 1 no usable records.
  int CreateTransferCDR(int transferrerId, const std::wstring& transferrerNumber, bool discard, bool checkOnly,
                        int entityAId, int entityAType, int entityBId, int entityBType, uint32_t& newCallId);
  // Writes the records an earlier transfer left behind.
  int UpdCommitTransfCDR(int transferrerId, uint32_t newCallId);

  // ---- fields (names as the actions use them) ----
  // Objects and pointers first, then the numbers, then the flags: the hub is on a slab, and every
  // hole between members is paid by every call.
  VkTCL::SAddressParams dialledAddress;
  std::vector<std::wstring> dialledNumbers;
  VkTCL::SResolveAddressParams* prevResolveParams = nullptr;
  VkTCL::SResolveAddressParams* resolveParams = nullptr;
  std::vector<VkTCL::SDevice*> resolvedDevices;
  std::vector<VkTCL::SDevice*> notifyDevices;
  VkTCL::SDevice* scriptDevice = nullptr;
  VkTCL::SDevice* connectToDevice = nullptr;
  std::vector<VkTCL::SDevice*> activeGroupDevices;
  VkTCL::SMediaChannelInfo hubMediaInfo;
  VkTCL::STclCall* holdRequester = nullptr;
  VkTCL::STclCall* holdMusicRecvCall = nullptr;
  VkTCL::STclCall* secondHoldCall = nullptr;
  CDRSet cdrs;
  VkTCL::SAddressParams presentedCallingAddress;
  VkTCL::SAddressParams lastPresentedCallerAddress;
  VkTCL::SAddressParams redirectingAddress;
  std::wstring deflectAddress;
  VkTCL::SBandwidthAllocations* bandwidthAllocations = nullptr;
  int requestedCallType = 0;
  int callResult = VkTCL::ResultUndefined;
  int calledEntityId = 0;
  int calledEntityType = 0;
  int scriptEntityId = 0;
  int redirectingEntityId = 0;
  int redirectingEntityType = 0;
  int calledGroupId = 0;
  int holdMusicId = 0;
  uint32_t cdrCallId = 0;
  int cliMode = 1;
  int allowedDeviceTypes = -1;
  int holdBandwidth[4] = {0, 0, 0, 0};
  bool alertingSent = false;
  bool dialIncomplete = false;
  bool resolveFlags[2] = {false, false};
  // The requester holds by pausing its media (it asked for media instead of holding): it waits for
  // the held party's media, not for a hold acknowledgement.
  bool holdByMediaChange = false;
  bool hasRedirectingParty = false;
  bool origIsScriptLeg = false;
  bool usesMainHubResolution = false;
  bool dtmfInfoSent = false;
  bool specialCall = false;
  // Every destination takes the call over the mobile-extension path of the calling mobile device.
  bool memCall = false;
  // The end of the users' calls also tells their temporary status receivers (cleared once a
  // callback on busy registered one).
  bool includeTempStatusOnEnd = true;
  bool holdBandwidthFlag = false;

protected:
  ~SPBXCallHub() override;

  // Script-server hooks: the hub is its own script server's call hub.
  SPBXCtlHub* ScriptHub() override { return this; }
  SScriptCallHubItf* OwnCallHub() override { return this; }
  Tools::SRefMutexStore* ScriptLockStore() override { return this; }
  unsigned long ScriptTraceId() const override { return traceId; }
  // Stops the hub's machine and forgets it.
  void StopHubMachine();
  // Queues the hold of `call`'s peer when the call has two active legs; 1 (traced under `name`) otherwise.
  int QueueHold(VkTCL::STclCall* call, int kind, bool byMediaChange, const char* name);

  // ---- what the script server uses of the hub (CallHubScript.cpp) ----
  VkTCL::STclCall* ScrOriginatingLeg() override { return firstCall.call; }
  VkTCL::STclCall* ScrDestinationLeg() override { return destCall; }
  VkTCL::STclCall* ScrVoiceCallLeg() override;
  VkTCL::STclCall* ScrHoldMusicConsumer() override { return holdMusicRecvCall; }
  bool ScrHasMachine() override { return fsm != nullptr; }
  int ScrMachineState() override;
  bool ScrOriginatorDisconnected() override;
  bool ScrQueueEvent(SPBXCtlEvt* event) override { return Queue(event); }
  void ScrMachineIncRef() override;
  void ScrMachineDecRef() override;
  void ScrSetAlerting() override { alertingSent = true; }
  int ScrStartDTMFDetection() override { return SendDTMFInfoToOrigLeg(); }
  void ScrStopDTMFDetection() override;
  int ScrUserId() override { return scriptEntityId; }
  VkTCL::SDevice* ScrDevice() override { return scriptDevice; }
  VkTCL::SDevice* ScrFirstResolvedDevice() override;
  VkTCL::SResolveAddressParams* ScrDialTimeRecord() override { return prevResolveParams; }
  VkTCL::SResolveAddressParams* ScrCurrentRecord() override { return resolveParams; }
  void ScrSetCLIMode(int mode) override { cliMode = mode; }
  int ScrCallType() override { return requestedCallType; }
  void ScrSetCallType(int type) override { requestedCallType = type; }
  std::wstring ScrDeflectionAddress() override { return deflectAddress; }
  bool ScrSuppressInternalNumbers() override { return IsSuppressInternalNumbers(); }
  bool ScrSuppressNames() override { return IsSuppressNames(); }
  bool ScrFindCDR(bool skipTransfer, SScriptCDRView& out) override;
  uint32_t ScrCDRCallId() override { return GetCDRCallId(); }
  void ScrSetCDROrigName(const std::wstring& name) override { SetCDROrigName(name); }
  SPBXPhoneCall* ScrPhoneCall(int userId) override;
  int ScrUpdatePhoneCall(int userId, const VkTCL::SAddressParams& address, bool nameOnly) override;
  void ScrDelPhoneCalls(int userId) override;
  void ScrInfoMessage(VkTCL::SBaseInfoMessage* message) override;
  bool ScrSendEMail(const SScriptMail& mail) override;

  // Queues on the machine (post true); false without one. Takes the event in every case.
  virtual bool Queue(SPBXCtlEvt* event);

private:
  bool IsActiveLeg(VkTCL::STclCall* leg) const;
  void ReleaseDeviceVector(std::vector<VkTCL::SDevice*>& devices);
  // The redirecting party shown to one destination device.
  void SetRedirectingParty(int entityId, int entityType, bool group, VkTCL::SDevice* device,
                           const VkTCL::SAddressParams& deviceAddress);

  // Lets the member answers go once nothing is left in them.
  void DropEmptyMemberAnswers();

  // The CDR list's changes keep the call-id index in step.
  void InsertCDR(VkGk::SCDR* cdr);
  void EraseCDR(CDRSet::iterator it);

  std::atomic<int> refs{0};
  bool destroying = false;
  // The call ids of the CDRs, readable without the hub lock (the endpoint's cancel searches the hub
  // list with its own mutex held, where no hub lock may be taken).
  std::mutex cdrIdLock;
  std::vector<uint32_t> cdrCallIds;
  unsigned long traceId = 0;
  SPBXEndpoint* endpoint = nullptr;
  SPBXCtlFSM* fsm = nullptr;
  SPhoneCallHandler* phoneCallHandler = nullptr;
  std::list<VkTCL::STclCall*> connectorCalls;
  std::unique_ptr<SMemberAnswers> memberAnswers;
};

}  // namespace PBXCtl
