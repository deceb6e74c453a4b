// The call detail record of one call leg: parties, times, costs, transfer data, state and the reason
// the leg ended. A record is shared by the call hub's work items, the CDR manager, the database
// writer's queue (as a copy) and the administration interface, so it is reference counted and every
// field is read and written under its own recursive lock. It also decides, for both writers, how a
// state is named and which digits of a party number are hidden.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "velklib/Lock.h"
#include "velklib/Object.h"
#include "velklib/SlabPool.h"
#include "velklib/Time.h"

namespace VkTCL {
class SDevice;
}

namespace VkGk {

class SCDRManager;

enum CDRState : int32_t {
  CDRStateSetup = 0,
  CDRStateAlerting = 1,
  CDRStateConnected = 2,
  CDRStateTransferred = 3,
  CDRStateOnHold = 4
};

// A record's reason while none was recorded: one past the last call result.
inline constexpr uint32_t CDRNoDisconnectReason = 29;
// The destination marker of a conference, shown as the conference display text.
inline constexpr wchar_t CDRConferenceNumber[] = L"#conference#";

// The text of a state (the server's resource texts); any value outside 0..4 gives the "unknown" text.
void PrintCDRState(std::ostream& out, int state);

class SCDR : public Tools::SConnectionObject, public Tools::SRefCnt, public Tools::SSlabPooled {
public:
  // A time with the flag that says whether it was set; only the flag makes the time valid. The time
  // is kept as its seconds (a Tools::STime is those seconds behind a virtual table); unset, it holds
  // the record's making, as a Tools::STime made then would.
  struct STimeField {
    int64_t seconds = Tools::STime().GetTime();
    bool set = false;
  };

  // `callId` is kept when the CDR manager gave it out already (non-zero and not above its last id);
  // otherwise the record takes the manager's next id. A manager of another kind leaves it 0.
  SCDR(SCDRManager* manager, uint32_t callId, void* connection);
  // A copy that lives on its own: same fields, a count of 0, no new call id.
  SCDR(const SCDR& other);
  SCDR& operator=(const SCDR&) = delete;
  ~SCDR() override;

  // Copies every field of `other` (not the count, not the lock); the source is read under its lock.
  virtual void Assign(const SCDR& other);

  // ---- identity ----
  uint32_t GetCallId() const;
  SCDRManager* GetManager() const;
  void* GetConnection() const;

  // ---- times ----
  void SetStartTime(const Tools::STime& time);
  Tools::STime GetStartTime() const;
  bool HasStartTime() const;
  void SetEndTime(const Tools::STime& time);
  Tools::STime GetEndTime() const;
  bool HasEndTime() const;
  void SetScriptConnectTime(const Tools::STime& time);
  Tools::STime GetScriptConnectTime() const;
  bool HasScriptConnectTime() const;
  void SetDeliveredTime(const Tools::STime& time);
  void ResetDeliveredTime();  // clears the flag only
  Tools::STime GetDeliveredTime() const;
  bool HasDeliveredTime() const;
  void SetConnectTime(const Tools::STime& time);
  Tools::STime GetConnectTime() const;
  bool HasConnectTime() const;
  void SetTransferTime(const Tools::STime& time);
  Tools::STime GetTransferTime() const;
  bool HasTransferTime() const;

  // ---- numbers and names ----
  void SetOrigNumber(const std::wstring& number);
  std::wstring GetOrigNumber() const;
  // Cut at its first "x"/"X" and cleaned as the gatekeeper cleans dialled numbers.
  void SetDestNumber(const std::wstring& number);
  // With `display`, the conference marker reads as the conference display text.
  std::wstring GetDestNumber(bool display) const;
  // Cleaned, but keeps an "x" part.
  void SetCalledNumber(const std::wstring& number);
  std::wstring GetCalledNumber(bool display) const;
  void SetCalledName(const std::wstring& name);
  std::wstring GetCalledName() const;
  void SetOrigName(const std::wstring& name);
  std::wstring GetOrigName() const;
  void SetOrigDevice(const std::wstring& device);
  std::wstring GetOrigDevice() const;
  void SetDestName(const std::wstring& name);
  std::wstring GetDestName() const;
  void SetDestDevice(const std::wstring& device);
  std::wstring GetDestDevice() const;
  std::wstring GetLCRProvider() const;
  void SetProjectNumber(const std::wstring& number);
  std::wstring GetProjectNumber() const;
  void SetPublicAccessPrefix(const std::wstring& prefix);
  std::wstring GetPublicAccessPrefix() const;
  void SetTransferredByNumber(const std::wstring& number);
  std::wstring GetTransferredByNumber() const;
  void SetTransferredByName(const std::wstring& name);
  std::wstring GetTransferredByName() const;

  // ---- entities ----
  // False for id 0; otherwise the manager moves the record in its per-entity tables first (under its
  // lock, then this record's), and the pair is stored only when the manager agreed.
  bool SetOrigIdAndEntityType(int32_t id, int32_t entityType);
  bool SetDestIdAndEntityType(int32_t id, int32_t entityType);
  bool SetCalledIdAndEntityType(int32_t id, int32_t entityType);
  // True with both values when id and type are both set; the outputs stay otherwise.
  bool GetOrigIdAndEntityType(int32_t& id, int32_t& entityType) const;
  bool GetDestIdAndEntityType(int32_t& id, int32_t& entityType) const;
  // Always true, zeros included.
  bool GetCalledIdAndEntityType(int32_t& id, int32_t& entityType) const;
  // The destination from the device's logged-in entity (a trunk also gives the destination device
  // its name); false for a null device, one without entity, or a refused change.
  bool SetDestEntityFromDevice(VkTCL::SDevice* device);
  bool SetCreatorId(int32_t id);  // false for 0
  int32_t GetCreatorId() const;
  int32_t GetInitialOrigId() const { return GetCreatorId(); }

  // ---- charges ----
  void SetCosts(double costs);
  double GetCosts() const;
  void SetCurrency(const std::wstring& currency);
  std::wstring GetCurrency() const;
  void SetAOC(bool aoc);
  bool GetAOC() const;

  // ---- transfer ----
  void SetTransferredCallId1(uint32_t id);
  uint32_t GetTransferredCallId1() const;
  void SetTransferredCallId2(uint32_t id);
  uint32_t GetTransferredCallId2() const;
  void SetTransferredToCallId(uint32_t id);
  uint32_t GetTransferredToCallId() const;

  // ---- end and state ----
  void SetDisconnectReason(uint32_t reason);
  uint32_t GetDisconnectReason() const;
  // Entering CDRStateConnected has the manager recount the active calls (after this lock is left).
  bool SetState(CDRState state);
  CDRState GetState() const;

  // ---- digit hiding, shared by both writers ----
  // The side's party is external (a trunk, or for the called side a public access prefix) and digits
  // are to be hidden.
  bool MustHideDigits(bool origination) const;
  // The number as the writers show it: its last n digits as "x" (n from the process-wide count, a
  // shorter number all "x"), "xxx" with the count -1; unchanged when the side is not hidden or the
  // number is the conference display text.
  std::wstring HideDigits(const std::wstring& number, bool origination) const;

  // ---- process-wide values ----
  // -1 hides whole numbers, 0 nothing, n > 0 the last n digits; -1 until the manager sets it.
  static int GetDigitsToHide();
  static void SetDigitsToHide(int count);
  // The costs decimal delimiter: 0 for none; read from "CostsDecimalDelimiter" by the first record.
  static wchar_t GetCostsDelimiter();
  // Forgets the delimiter, so that the next record reads the setting again (tests, reconfiguration).
  static void ResetCostsDelimiter();

  static unsigned TraceModule();

private:
  void SetCallId(uint32_t id);
  void CopyFrom(const SCDR& other);
  void SetTime(STimeField SCDR::*field, const Tools::STime& time);
  Tools::STime GetTime(STimeField SCDR::*field) const;
  bool HasTime(STimeField SCDR::*field) const;
  void SetText(std::wstring SCDR::*field, const std::wstring& value);
  std::wstring GetText(std::wstring SCDR::*field) const;
  // Texts that few calls set: made when one of them is first set to something, so that the record a
  // call keeps for its length does not carry them empty.
  struct SRareTexts {
    std::wstring lcrProvider;
    std::wstring currency;
    std::wstring projectNumber;
    std::wstring publicAccessPrefix;
    std::wstring transferredByNumber;
    std::wstring transferredByName;
  };
  void SetText(std::wstring SRareTexts::*field, const std::wstring& value);
  std::wstring GetText(std::wstring SRareTexts::*field) const;
  bool IsExternal(bool origination) const;  // under the lock
  bool SetPartyEntity(bool origination, int32_t id, int32_t entityType);

  uint32_t callId = 0;
  STimeField startTime;
  STimeField endTime;
  STimeField scriptConnectTime;
  STimeField deliveredTime;
  STimeField connectTime;
  std::wstring origNumber;
  std::wstring destNumber;
  std::wstring calledNumber;
  std::wstring calledName;
  int32_t origId = 0;
  int32_t origType = 0;
  std::wstring origName;
  std::wstring origDevice;
  int32_t calledId = 0;
  int32_t calledType = 0;
  int32_t destId = 0;
  int32_t destType = 0;
  std::wstring destName;
  std::wstring destDevice;
  double costs = 0.0;
  bool aoc = false;
  int32_t creatorId = 0;
  std::unique_ptr<SRareTexts> rare;
  uint32_t transferredCallId1 = 0;
  uint32_t transferredCallId2 = 0;
  uint32_t transferredToCallId = 0;
  STimeField transferTime;
  uint32_t disconnectReason = CDRNoDisconnectReason;
  CDRState state = CDRStateSetup;
  mutable Tools::SMutex lock;
  SCDRManager* manager = nullptr;
};

// The data line of the CDR text file (without the line end), every value read through the getters.
std::ostream& operator<<(std::ostream& out, const SCDR& cdr);

}  // namespace VkGk
