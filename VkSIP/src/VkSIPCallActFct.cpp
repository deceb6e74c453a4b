// The transition table of the SIP call leg: 23 states by 38 events, built once and checked before the
// first leg uses it. Every state but Disconnected answers an event it does not list with the error
// action, staying where it is; Disconnected takes no event at all.
#include <sstream>

#include "VkSIPCallInternal.h"

namespace VkSIP {

namespace {

// Everything one build produces, kept together so the checks and the dump share the same indices:
// state first, then event. The records are what the call leg receives; the other members serve
// building and dumping.
struct BuiltTable {
  VkSIPCall::StateRecord records[CallState::Count];
  // Parallel to the transitions in records: an entry is null exactly where a filled cell has no
  // action. The names are string literals, so storing the bare pointer is enough.
  const char* actionNames[CallState::Count][CallEvt::Count] = {};
  // Marks cells written by a row, not those filled by the default. That lets a row replace the
  // default once while a second row for the same cell is caught.
  bool listed[CallState::Count][CallEvt::Count] = {};
  // Empty means the table passed its checks. Any text here makes GetStateTable return null, so the
  // whole table is refused rather than a single cell.
  std::string problem;
};

// Set once the table is built; the dump reads the action names from it.
const BuiltTable* builtTable = nullptr;

}  // namespace

// Builds the table on the first call and hands out the same array from then on. The steps depend
// on their order: names and entry functions, then the error default, then the rows that override
// it, then the verdict. A caller must be ready for null, which comes back on every call once a
// check has failed.
const VkSIPCall::StateRecord* VkSIPCall::GetStateTable() {
  // A function-local static is initialised exactly once even when several threads make the first
  // call together; the others wait until the lambda has returned. No further locking is needed,
  // since the table is only read afterwards.
  static const BuiltTable* const built = [] {
    // Static as well, because the pointer returned from the lambda and the one in builtTable must
    // stay valid after the lambda has ended.
    static BuiltTable t;
    using S = unsigned;
    namespace St = CallState;
    // Records a fault without stopping the build. The event appears as its number, which is its
    // column index in the table.
    auto fail = [&](S state, int event, const std::string& what) {
      // Only the first fault is kept, so later ones show up one at a time as the earlier ones are
      // corrected.
      if (t.problem.empty())
        t.problem = std::string(St::Name(state)) + "/" + std::to_string(event) + ": " + what;
    };
    // Overwrites all three fields of a state, so the last call for a state wins. Unlike row, it
    // does not notice a repeated call.
    auto state = [&](S s, EntryFunction entry, LeaveFunction leave) {
      t.records[s].name = St::Name(s);
      t.records[s].entry = entry;
      t.records[s].leave = leave;
    };
    // One listed entry; an empty next-state list is an entry without action.
    auto row = [&](S s, int e, ActionFunction action, const char* name, std::initializer_list<S> next) {
      // A repeated cell still overwrites the earlier one here, but the recorded problem keeps the
      // table from being handed out, so neither version takes effect.
      if (t.listed[s][e]) fail(s, e, "listed twice");
      t.listed[s][e] = true;
      // Reported before the list is cut to MaxResults below; the cut only protects the array, it
      // does not make a longer list acceptable.
      if (next.size() > MaxResults) fail(s, e, "more than 5 results");
      Transition& entry = t.records[s].transitions[e];
      // Clears the default first. Without this, none() would leave the error default's two next
      // states in the cell.
      entry = Transition();
      entry.action = action;
      // The order of the list becomes the order of next[], so swapping two states in a row changes
      // which result leads where. For Idle and StartCall the count is 3, with next[0] InviteSent,
      // next[1] Disconnected and next[2] Idle.
      entry.resultCount = static_cast<unsigned>(std::min<size_t>(next.size(), MaxResults));
      unsigned i = 0;
      for (S n : next) {
        // Disconnected is the highest state index, so a larger value would point past the end of
        // records. The test runs for every listed state, including those beyond the MaxResults
        // cut.
        if (n > St::Disconnected) fail(s, e, "next state " + std::to_string(n) + " outside the table");
        if (i < MaxResults) entry.next[i++] = n;
      }
      // Name and action are set or cleared together; the dump relies on this when it prints the
      // name of each cell that has an action.
      t.actionNames[s][e] = action ? name : nullptr;
    };
    // Gives a cell with no action and no next states. It differs from leaving the row out, which
    // means the error action, and from NoAction, which is a real function with next states of its
    // own.
    auto none = [&](S s, int e) { row(s, e, nullptr, nullptr, {}); };
// Takes the printed name from the same token as the function pointer, so the dump cannot name a
// different action than the one stored. It expands to a single call, which is why it can stand
// unbraced in the if and else further down.
#define ROW(s, e, action, ...) row(s, e, &VkSIPCall::action, #action, {__VA_ARGS__})

    // States, with their entry and leave functions.
    const EntryFunction timer = &VkSIPCall::EnterCallStateTimer;
    const LeaveFunction leaveTimer = &VkSIPCall::LeaveCallStateTimer;
    // Gives every state its name and clears both functions. It has to come before the calls below,
    // because it would wipe the functions they set.
    for (S s = 0; s < St::Count; ++s) state(s, nullptr, nullptr);
    // Each state in this list also has an FsmTimeout row further down. A state added here without
    // such a row would answer that event with the error action.
    for (S s : {St::InviteSent, St::InviteWithAuthSent, St::ConnectingDisc, St::PassiveTransfer,
                St::PassiveTransferPending, St::PassiveTransferTarget, St::BlindCallTransfer, St::DiscPendingBCT,
                St::Canceling, St::Disconnecting, St::DisconnectPending})
      state(s, timer, leaveTimer);
    // Connecting has its own entry function but shares the leave function with the other timer
    // states, so a change to LeaveCallStateTimer affects it too.
    state(St::Connecting, &VkSIPCall::EnterCSTimerConnecting, leaveTimer);
    // No leave function, in keeping with a state that has no rows: no transition in this table
    // leads out of it.
    state(St::Disconnected, &VkSIPCall::EnterStateDisconnected, nullptr);

    // The default: every event of states 0 to 21 meets the error action and stays.
    for (S s = 0; s < St::Disconnected; ++s)
      for (int e = 0; e < CallEvt::Count; ++e) {
        // Written directly instead of through row, so listed stays false and the rows below may
        // replace the cell without being reported as duplicates. For the same reason this loop
        // must run before them; afterwards it would erase them.
        Transition& entry = t.records[s].transitions[e];
        entry.action = &VkSIPCall::ActionOnFsmError;
        // Two results, both the state itself, so the leg stays put whether the error action
        // reports the first or the second.
        entry.resultCount = 2;
        entry.next[0] = entry.next[1] = s;
        t.actionNames[s][e] = "ActionOnFsmError";
      }

    // The rows that differ from the default.
    ROW(St::Idle, CallEvt::Invite, ActionOnInviteIdle, St::Proceeding, St::Disconnected);
    ROW(St::Idle, CallEvt::Update, ActionOnUnknownSipReq, St::Idle, St::Idle);
    ROW(St::Idle, CallEvt::BlindCallTransfer, ActionOnBlindCTIdle, St::BlindCallTransfer, St::Disconnected);
    ROW(St::Idle, CallEvt::StartCall, ActionOnStartCall, St::InviteSent, St::Disconnected, St::Idle);
    ROW(St::Idle, CallEvt::SigDial, ActionOnDial, St::InviteSent, St::Idle);
    // NoAction with next states still moves the leg, here to Disconnected. Using none() instead
    // would leave the cell without any state to go to.
    ROW(St::Idle, CallEvt::SigDisconnect, NoAction, St::Disconnected, St::Disconnected);
    ROW(St::Idle, CallEvt::DialingTimeout, ActionOnDialingTimeout, St::InviteSent, St::Disconnected);

    // Both states wait for the first answer to an INVITE and share every row except the one for
    // 401 and 407. A row added in this loop counts as listed for both states.
    for (S s : {St::InviteSent, St::InviteWithAuthSent}) {
      ROW(s, CallEvt::Update, ActionOnUnknownSipReq, s, s);
      // Other provisional answers lead to Calling while a 180 leads to Ringing, which is why the
      // two are separate events.
      ROW(s, CallEvt::Rsp1xx, ActionOn1xx, St::Calling, s);
      ROW(s, CallEvt::Rsp180, ActionOn180, St::Ringing, s);
      ROW(s, CallEvt::Rsp2xx, ActionOn2xxInviteSent, St::Connected, s);
      ROW(s, CallEvt::Rsp3xx4xx5xx6xx, ActionOn3xx4xx5xx6xx, St::Disconnected, St::Disconnected);
      // The first challenge moves to InviteWithAuthSent. A challenge that arrives there is treated
      // like any other refusal and ends the leg, so rejected credentials are not answered straight
      // away with another attempt.
      if (s == St::InviteSent)
        ROW(s, CallEvt::Rsp401or407, ActionOn401or407, St::InviteWithAuthSent, St::Disconnected);
      else
        ROW(s, CallEvt::Rsp401or407, ActionOn3xx4xx5xx6xx, St::Disconnected, St::Disconnected);
      ROW(s, CallEvt::Rsp422, ActionOn422, s, s);
      ROW(s, CallEvt::Rsp484, ActionOn484, St::Calling, s);
      ROW(s, CallEvt::SigDial, ActionOnDial, s, s);
      // Accepted without effect; leaving the row out would turn this event into an error.
      none(s, CallEvt::SigMediaInfo);
      // SIP allows a CANCEL only after a provisional response has arrived, and none has been seen
      // in these states. The leg therefore waits in Disconnecting, whose 1xx and 180 rows lead on
      // to Canceling.
      ROW(s, CallEvt::SigDisconnect, NoAction, St::Disconnecting, St::Disconnecting);
      ROW(s, CallEvt::FsmTimeout, ActOnFsmTOInviteSent, St::Disconnected, St::Disconnected);
    }

    ROW(St::Calling, CallEvt::Update, ActionOnUnknownSipReq, St::Calling, St::Calling);
    ROW(St::Calling, CallEvt::Rsp1xx, ActionOn1xx, St::Calling, St::Calling);
    ROW(St::Calling, CallEvt::Rsp180, ActionOn180, St::Ringing, St::Calling);
    ROW(St::Calling, CallEvt::Rsp2xx, ActionOn2xxInviteSent, St::Connected, St::Calling);
    ROW(St::Calling, CallEvt::Rsp3xx4xx5xx6xx, ActionOn3xx4xx5xx6xx, St::Disconnected, St::Disconnected);
    // The same action as in InviteSent, since a challenge may also follow a provisional answer
    // such as 100.
    ROW(St::Calling, CallEvt::Rsp401or407, ActionOn401or407, St::InviteWithAuthSent, St::Disconnected);
    ROW(St::Calling, CallEvt::Rsp422, ActionOn422, St::Calling, St::Calling);
    ROW(St::Calling, CallEvt::Rsp484, ActionOn484, St::Calling, St::Calling);
    ROW(St::Calling, CallEvt::SigDial, ActionOnDial, St::Calling, St::Calling);
    none(St::Calling, CallEvt::SigMediaInfo);
    // A provisional answer has already come, so the leg can go to Canceling at once instead of
    // passing through Disconnecting as InviteSent does.
    ROW(St::Calling, CallEvt::SigDisconnect, ActOnDisconnectCalling, St::Canceling, St::Disconnected);
    // Rows common to both states. The blocks for Calling and Ringing must not list these events
    // again, or the table fails its duplicate check.
    for (S s : {St::Calling, St::Ringing}) {
      ROW(s, CallEvt::Info, ActionOnInfo, s, s);
      ROW(s, CallEvt::SigTransferInfo, ActionOnTransferInfo, s, s);
      ROW(s, CallEvt::SigChargingInfo, ActionOnChargingInfo, s, s);
      ROW(s, CallEvt::SigCallbackRequest, ActOnCallbackRequest, s, s);
      ROW(s, CallEvt::SigCallbackRequestDone, ActOnCallbackReqDone, s, s);
    }
    // Listed for Ringing alone of the two; in Calling this event meets the error action.
    ROW(St::Ringing, CallEvt::SigDTMFInfoMessage, ActionOnDTMFInfoMsg, St::Ringing, St::Ringing);
    // Common rows of the incoming side before the call is up. Dialled digits go to
    // ActionOnDialConnected here, not to ActionOnDial as on the outgoing side.
    for (S s : {St::Proceeding, St::Connecting}) {
      ROW(s, CallEvt::Info, ActionOnInfo, s, s);
      ROW(s, CallEvt::SigDial, ActionOnDialConnected, s, s);
      ROW(s, CallEvt::SigChargingInfo, ActionOnChargingInfo, s, s);
      ROW(s, CallEvt::SigDTMFInfoMessage, ActionOnDTMFInfoMsg, s, s);
      ROW(s, CallEvt::SigCallbackRequestDone, ActOnCallbackReqDone, s, s);
    }

    ROW(St::Ringing, CallEvt::Update, ActionOnUnknownSipReq, St::Ringing, St::Ringing);
    ROW(St::Ringing, CallEvt::Rsp1xx, ActionOn1xx, St::Ringing, St::Ringing);
    ROW(St::Ringing, CallEvt::Rsp180, ActionOn180, St::Ringing, St::Ringing);
    ROW(St::Ringing, CallEvt::Rsp2xx, ActionOn2xxInviteSent, St::Connected, St::Ringing);
    ROW(St::Ringing, CallEvt::Rsp3xx4xx5xx6xx, ActionOn3xx4xx5xx6xx, St::Disconnected, St::Disconnected);
    // The one row that names the default's action. It is listed because its next states differ:
    // InviteSent or Disconnected, where the default would stay in Ringing.
    ROW(St::Ringing, CallEvt::Rsp401or407, ActionOnFsmError, St::InviteSent, St::Disconnected);
    ROW(St::Ringing, CallEvt::Rsp422, ActionOn422, St::Ringing, St::Ringing);
    ROW(St::Ringing, CallEvt::Rsp484, ActionOn484, St::Ringing, St::Ringing);
    none(St::Ringing, CallEvt::SigMediaInfo);
    ROW(St::Ringing, CallEvt::SigDisconnect, ActOnDisconnectCalling, St::Canceling, St::Disconnected);

    ROW(St::Proceeding, CallEvt::Invite, ActOnInviteProceeding, St::Proceeding, St::Proceeding);
    ROW(St::Proceeding, CallEvt::Cancel, ActionOnCancel, St::Disconnected, St::Disconnected);
    ROW(St::Proceeding, CallEvt::Bye, ActionOnByePrcdOrCtg, St::Disconnected, St::Disconnected);
    ROW(St::Proceeding, CallEvt::Update, ActionOnUpdate, St::Proceeding, St::Proceeding);
    none(St::Proceeding, CallEvt::Rsp2xx);
    ROW(St::Proceeding, CallEvt::Rsp422, ActionOn422, St::Proceeding, St::Proceeding);
    ROW(St::Proceeding, CallEvt::SigCallProceeding, ActionOnCallProceeding, St::Proceeding, St::Disconnected);
    ROW(St::Proceeding, CallEvt::SigTonesAvailable, ActionOnTonesAvailable, St::Proceeding, St::Disconnected);
    ROW(St::Proceeding, CallEvt::SigAlerting, ActionOnAlerting, St::Proceeding, St::Disconnected);
    ROW(St::Proceeding, CallEvt::SigDeflect, ActionOnDeflect, St::Disconnected, St::Disconnected);
    // The way to Connected on the incoming side: SigConnect leads to Connecting, and only the ACK
    // that follows leads on to Connected.
    ROW(St::Proceeding, CallEvt::SigConnect, ActionOnConnect, St::Connecting, St::Disconnected);
    ROW(St::Proceeding, CallEvt::SigMediaInfo, ActionOnMediaInfo, St::Proceeding, St::Proceeding);
    ROW(St::Proceeding, CallEvt::SigMediaInfoReq, ActOnMediaInfoReqProc, St::Proceeding, St::Proceeding);
    // The third result keeps the leg in Proceeding, so a disconnect signal does not necessarily
    // end it here.
    ROW(St::Proceeding, CallEvt::SigDisconnect, ActOnDisconnProceeding, St::Disconnected, St::Disconnected,
        St::Proceeding);

    // Stays in Connecting on either result, whereas in Proceeding a CANCEL ends the leg. In SIP a
    // CANCEL has no effect on an INVITE that already has its final answer.
    ROW(St::Connecting, CallEvt::Cancel, ActOnCancelConnecting, St::Connecting, St::Connecting);
    ROW(St::Connecting, CallEvt::Ack, ActionOnAckConnecting, St::Connected, St::Connecting, St::DisconnectPending);
    ROW(St::Connecting, CallEvt::Bye, ActionOnByePrcdOrCtg, St::Disconnected, St::Disconnected);
    ROW(St::Connecting, CallEvt::Update, ActionOnUpdate, St::Connecting, St::Connecting);
    ROW(St::Connecting, CallEvt::Rsp422, ActionOn422, St::Connecting, St::Connecting);
    ROW(St::Connecting, CallEvt::SigMediaInfoReq, ActionStoreAndForward, St::Connecting, St::Connecting);
    // The called side may not send a BYE before the ACK for its 2xx arrives or the wait for it
    // ends, so the wish to disconnect is held as the state ConnectingDisc. This is the only
    // NoAction row whose next states differ, so here the result NoAction reports matters.
    ROW(St::Connecting, CallEvt::SigDisconnect, NoAction, St::ConnectingDisc, St::Connecting);
    // The first result stays in Connecting, so one timeout need not end the leg; the second gives
    // up.
    ROW(St::Connecting, CallEvt::FsmTimeout, ActOnFsmTOConnecting, St::Connecting, St::Disconnected);

    ROW(St::ConnectingDisc, CallEvt::Cancel, ActionOnCancel, St::Disconnected, St::Disconnected);
    // The awaited ACK releases the disconnect held back in Connecting: the leg moves to
    // DisconnectPending. If no ACK comes, the FsmTimeout row ends it.
    ROW(St::ConnectingDisc, CallEvt::Ack, ActOnAckConnectingDisc, St::DisconnectPending, St::ConnectingDisc);
    ROW(St::ConnectingDisc, CallEvt::Bye, ActionOnBye, St::Disconnected, St::Disconnected, St::Disconnected);
    ROW(St::ConnectingDisc, CallEvt::Update, ActionOnUnknownSipReq, St::ConnectingDisc, St::ConnectingDisc);
    ROW(St::ConnectingDisc, CallEvt::SigDisconnect, NoAction, St::ConnectingDisc, St::ConnectingDisc);
    ROW(St::ConnectingDisc, CallEvt::SessionTimeout, NoAction, St::ConnectingDisc, St::ConnectingDisc);
    ROW(St::ConnectingDisc, CallEvt::FsmTimeout, ActionOnFsmTimeout, St::Disconnected, St::Disconnected);

    // An ACK is never answered in SIP, and one can arrive here again, for instance after a
    // re-INVITE, so it must not count as an error.
    none(St::Connected, CallEvt::Ack);
    ROW(St::Connected, CallEvt::Invite, ActOnInviteConnected, St::Connected, St::Connected);
    ROW(St::Connected, CallEvt::Info, ActionOnInfoConnected, St::Connected, St::Connected);
    ROW(St::Connected, CallEvt::Notify, ActionOnNotify, St::Connected, St::Connected);
    // ActionOnRefer also serves OnMediaReceiveOnly and OnHoldActive. All three rows keep the same
    // order, with the state itself second, so a new result in the action needs a place in each of
    // them.
    ROW(St::Connected, CallEvt::Refer, ActionOnRefer, St::ActiveTransfer, St::Connected, St::PassiveTransferPending);
    ROW(St::Connected, CallEvt::Rsp2xx, ActionOn2xxConnected, St::Connected, St::Connected);
    // A refusal leaves the established call up, unlike the same event during call setup, which
    // ends the leg.
    ROW(St::Connected, CallEvt::Rsp3xx4xx5xx6xx, ActOn3xx4xx5xx6xxConnd, St::Connected, St::Connected);
    ROW(St::Connected, CallEvt::BlindCallTransfer, ActionOnBlindCallTrsf, St::Connected, St::Connected);
    ROW(St::Connected, CallEvt::SigDial, ActionOnDialConnected, St::Connected, St::Connected);
    ROW(St::Connected, CallEvt::SigConnect, ActOnConnectConnected, St::Connected, St::Connected, St::ActivateInviteSent);
    // Start of the hold round trip. On the first result the leg goes to HoldInviteSent, a 2xx
    // takes it to OnMediaReceiveOnly, SigConnect to ActivateInviteSent, and another 2xx back to
    // Connected.
    ROW(St::Connected, CallEvt::SigMediaInfoReq, ActOnMediaInfoReqConn, St::HoldInviteSent, St::Connected,
        St::PassiveTransfer);
    ROW(St::Connected, CallEvt::SigTransfer, ActionOnTransfer, St::ActiveTransfer, St::Connected);
    // The only way into OnHoldActive from another state.
    ROW(St::Connected, CallEvt::SigHoldAck, ActionOnHoldAck, St::OnHoldActive, St::Connected);
    ROW(St::Connected, CallEvt::SigChargingInfo, ActionOnChargingInfo, St::Connected, St::Connected);
    ROW(St::Connected, CallEvt::SigDTMFInfoMessage, ActionOnDTMFInfoMsg, St::Connected, St::Connected);
    ROW(St::Connected, CallEvt::SigCallbackRequest, ActOnCallbackRequest, St::Connected, St::Connected);
    ROW(St::Connected, CallEvt::SigCallbackRequestDone, ActOnCallbackReqDone, St::Connected, St::Connected);
    // ActionOnBye has three results in every state that uses it. The third means DiscPendingBCT in
    // Connected and OnHoldActive and plain Disconnected elsewhere; it is spelled out there too, so
    // that no result is left without a state.
    ROW(St::Connected, CallEvt::Bye, ActionOnBye, St::Disconnected, St::Disconnected, St::DiscPendingBCT);
    ROW(St::Connected, CallEvt::Update, ActionOnUpdate, St::Connected, St::Connected);
    none(St::Connected, CallEvt::Rsp1xx);
    none(St::Connected, CallEvt::Rsp180);
    ROW(St::Connected, CallEvt::Rsp422, ActionOn422, St::Connected, St::Connected);
    none(St::Connected, CallEvt::SigTonesAvailable);
    // The same action and pair of states serve Connected, HoldInviteSent, OnMediaReceiveOnly,
    // ActivateInviteSent, OnHoldActive and PassiveTransfer. A change to the order of its results
    // touches all six rows.
    ROW(St::Connected, CallEvt::SigDisconnect, ActOnDisconnConnected, St::DisconnectPending, St::Disconnected);
    // The first result keeps the call, the second starts taking it down.
    ROW(St::Connected, CallEvt::SessionTimeout, ActionOnSessionTimeout, St::Connected, St::DisconnectPending);
    // Connected has no timer entry function, so a timeout that still arrives here is ignored
    // instead of being reported as an error.
    none(St::Connected, CallEvt::FsmTimeout);

    none(St::HoldInviteSent, CallEvt::Ack);
    // The other leg's media comes again with the request that follows (a blind transfer's target).
    none(St::HoldInviteSent, CallEvt::SigMediaInfo);
    ROW(St::HoldInviteSent, CallEvt::Bye, ActionOnBye, St::Disconnected, St::Disconnected, St::Disconnected);
    ROW(St::HoldInviteSent, CallEvt::Update, ActionOnUpdate, St::HoldInviteSent, St::HoldInviteSent);
    none(St::HoldInviteSent, CallEvt::Rsp1xx);
    none(St::HoldInviteSent, CallEvt::Rsp180);
    // ActivateInviteSent uses this action too, but there the first result is Connected. The table
    // alone decides where the answer leads, so the action needs no knowledge of which re-INVITE
    // was out.
    ROW(St::HoldInviteSent, CallEvt::Rsp2xx, ActionOn2xxHoldInvSent, St::OnMediaReceiveOnly, St::HoldInviteSent);
    // Both results stay: SIP permits no new INVITE in a dialog while one is in progress, so the
    // pending answer has to move the leg on.
    ROW(St::HoldInviteSent, CallEvt::SigConnect, ActOnConnectInvSent, St::HoldInviteSent, St::HoldInviteSent);
    // The third result goes on to OnMediaReceiveOnly as if the hold had been accepted, so a
    // refused hold need not cost the call.
    ROW(St::HoldInviteSent, CallEvt::Rsp3xx4xx5xx6xx, ActOn3xx6xxHoldInvSent, St::Disconnected, St::Disconnected,
        St::OnMediaReceiveOnly);
    ROW(St::HoldInviteSent, CallEvt::Rsp422, ActionOn422, St::HoldInviteSent, St::HoldInviteSent);
    ROW(St::HoldInviteSent, CallEvt::SigDisconnect, ActOnDisconnConnected, St::DisconnectPending, St::Disconnected);
    ROW(St::HoldInviteSent, CallEvt::SessionTimeout, ActionOnSessionTimeout, St::HoldInviteSent,
        St::DisconnectPending);

    none(St::OnMediaReceiveOnly, CallEvt::Ack);
    none(St::OnMediaReceiveOnly, CallEvt::SigMediaInfo);  // as while the hold re-INVITE is out
    ROW(St::OnMediaReceiveOnly, CallEvt::Invite, ActOnInviteOnMedRcvOnl, St::OnMediaReceiveOnly, St::OnMediaReceiveOnly);
    ROW(St::OnMediaReceiveOnly, CallEvt::Info, ActionOnInfoConnected, St::OnMediaReceiveOnly, St::OnMediaReceiveOnly);
    ROW(St::OnMediaReceiveOnly, CallEvt::Refer, ActionOnRefer, St::ActiveTransfer, St::OnMediaReceiveOnly,
        St::PassiveTransferPending);
    // Leaving this state takes another re-INVITE, so the leg passes through ActivateInviteSent and
    // reaches Connected only with the 2xx.
    ROW(St::OnMediaReceiveOnly, CallEvt::SigConnect, ActOnConOnMediaRcvOnly, St::ActivateInviteSent,
        St::OnMediaReceiveOnly);
    ROW(St::OnMediaReceiveOnly, CallEvt::SigMediaInfoReq, ActOnMedIReqOnMedRcvOn, St::OnMediaReceiveOnly,
        St::OnMediaReceiveOnly, St::PassiveTransfer);
    ROW(St::OnMediaReceiveOnly, CallEvt::SigDTMFInfoMessage, ActionOnDTMFInfoMsg, St::OnMediaReceiveOnly,
        St::OnMediaReceiveOnly);
    ROW(St::OnMediaReceiveOnly, CallEvt::Bye, ActionOnBye, St::Disconnected, St::Disconnected, St::Disconnected);
    ROW(St::OnMediaReceiveOnly, CallEvt::Update, ActionOnUpdate, St::OnMediaReceiveOnly, St::OnMediaReceiveOnly);
    none(St::OnMediaReceiveOnly, CallEvt::Rsp2xx);
    ROW(St::OnMediaReceiveOnly, CallEvt::Rsp422, ActionOn422, St::OnMediaReceiveOnly, St::OnMediaReceiveOnly);
    // Goes back to HoldInviteSent for a further exchange; in Connected the same signal is ignored.
    ROW(St::OnMediaReceiveOnly, CallEvt::SigTonesAvailable, ActOnTonesOnMedRcvOnl, St::HoldInviteSent,
        St::OnMediaReceiveOnly);
    ROW(St::OnMediaReceiveOnly, CallEvt::SigDisconnect, ActOnDisconnConnected, St::DisconnectPending,
        St::Disconnected);
    ROW(St::OnMediaReceiveOnly, CallEvt::SessionTimeout, ActionOnSessionTimeout, St::OnMediaReceiveOnly,
        St::DisconnectPending);

    ROW(St::ActivateInviteSent, CallEvt::Bye, ActionOnBye, St::Disconnected, St::Disconnected, St::Disconnected);
    ROW(St::ActivateInviteSent, CallEvt::Update, ActionOnUpdate, St::ActivateInviteSent, St::ActivateInviteSent);
    none(St::ActivateInviteSent, CallEvt::Rsp1xx);
    none(St::ActivateInviteSent, CallEvt::Rsp180);
    ROW(St::ActivateInviteSent, CallEvt::Rsp2xx, ActionOn2xxHoldInvSent, St::Connected, St::ActivateInviteSent);
    ROW(St::ActivateInviteSent, CallEvt::SigConnect, ActOnConnectInvSent, St::ActivateInviteSent,
        St::ActivateInviteSent);
    // Uses the general refusal action, and both results end the leg, unlike HoldInviteSent, which
    // has a result that survives a refusal.
    ROW(St::ActivateInviteSent, CallEvt::Rsp3xx4xx5xx6xx, ActionOn3xx4xx5xx6xx, St::Disconnected, St::Disconnected);
    ROW(St::ActivateInviteSent, CallEvt::Rsp422, ActionOn422, St::ActivateInviteSent, St::ActivateInviteSent);
    ROW(St::ActivateInviteSent, CallEvt::SigDisconnect, ActOnDisconnConnected, St::DisconnectPending,
        St::Disconnected);
    ROW(St::ActivateInviteSent, CallEvt::SessionTimeout, ActionOnSessionTimeout, St::ActivateInviteSent,
        St::DisconnectPending);

    none(St::OnHoldActive, CallEvt::Ack);
    ROW(St::OnHoldActive, CallEvt::Invite, ActOnInviteOnHoldActiv, St::OnHoldActive, St::OnHoldActive);
    ROW(St::OnHoldActive, CallEvt::Info, ActionOnInfoConnected, St::OnHoldActive, St::OnHoldActive);
    ROW(St::OnHoldActive, CallEvt::Refer, ActionOnRefer, St::ActiveTransfer, St::OnHoldActive, St::PassiveTransferPending);
    ROW(St::OnHoldActive, CallEvt::BlindCallTransfer, ActionOnBlindCallTrsf, St::OnHoldActive, St::OnHoldActive);
    ROW(St::OnHoldActive, CallEvt::SigDial, ActionOnDialConnected, St::OnHoldActive, St::OnHoldActive);
    // Returns directly to Connected, with no ActivateInviteSent in between as there is from
    // OnMediaReceiveOnly.
    ROW(St::OnHoldActive, CallEvt::SigConnect, ActOnConnectOnHoldActi, St::Connected, St::OnHoldActive);
    ROW(St::OnHoldActive, CallEvt::SigTransfer, ActionOnTransfer, St::ActiveTransfer, St::OnHoldActive);
    ROW(St::OnHoldActive, CallEvt::SigChargingInfo, ActionOnChargingInfo, St::OnHoldActive, St::OnHoldActive);
    ROW(St::OnHoldActive, CallEvt::SigDTMFInfoMessage, ActionOnDTMFInfoMsg, St::OnHoldActive, St::OnHoldActive);
    ROW(St::OnHoldActive, CallEvt::Bye, ActionOnBye, St::Disconnected, St::Disconnected, St::DiscPendingBCT);
    ROW(St::OnHoldActive, CallEvt::Update, ActionOnUpdate, St::OnHoldActive, St::OnHoldActive);
    ROW(St::OnHoldActive, CallEvt::Rsp1xx, ActionOn1xx, St::OnHoldActive, St::OnHoldActive);
    none(St::OnHoldActive, CallEvt::Rsp2xx);
    none(St::OnHoldActive, CallEvt::Rsp3xx4xx5xx6xx);
    ROW(St::OnHoldActive, CallEvt::Rsp422, ActionOn422, St::OnHoldActive, St::OnHoldActive);
    // The signal that led here may come again; the leg is already on hold, so nothing is left to
    // do.
    none(St::OnHoldActive, CallEvt::SigHoldAck);
    ROW(St::OnHoldActive, CallEvt::SigDisconnect, ActOnDisconnConnected, St::DisconnectPending, St::Disconnected);
    ROW(St::OnHoldActive, CallEvt::SessionTimeout, ActionOnSessionTimeout, St::OnHoldActive, St::DisconnectPending);

    none(St::PassiveTransfer, CallEvt::Ack);
    ROW(St::PassiveTransfer, CallEvt::Invite, ActOnInvitePassTransf, St::PassiveTransfer, St::PassiveTransfer);
    // A NOTIFY can end the transfer: the first result goes to DisconnectPending, the second keeps
    // waiting. ActiveTransfer follows the same pattern.
    ROW(St::PassiveTransfer, CallEvt::Notify, ActionOnNotify, St::DisconnectPending, St::PassiveTransfer);
    ROW(St::PassiveTransfer, CallEvt::Rsp2xx, ActOn2xxPassTransfer, St::PassiveTransfer, St::PassiveTransfer);
    ROW(St::PassiveTransfer, CallEvt::Bye, ActionOnBye, St::Disconnected, St::Disconnected, St::Disconnected);
    ROW(St::PassiveTransfer, CallEvt::Update, ActionOnUnknownSipReq, St::PassiveTransfer, St::PassiveTransfer);
    ROW(St::PassiveTransfer, CallEvt::Rsp3xx4xx5xx6xx, ActionOn3xx4xx5xx6xx, St::Disconnected, St::Disconnected);
    ROW(St::PassiveTransfer, CallEvt::Rsp422, ActionOn422, St::PassiveTransfer, St::PassiveTransfer);
    ROW(St::PassiveTransfer, CallEvt::StartCall, ActionOnStartCall, St::PassiveTransfer, St::PassiveTransfer);
    none(St::PassiveTransfer, CallEvt::SigMediaInfo);
    ROW(St::PassiveTransfer, CallEvt::SigDisconnect, ActOnDisconnConnected, St::DisconnectPending, St::Disconnected);
    ROW(St::PassiveTransfer, CallEvt::SessionTimeout, ActionOnSessionTimeout, St::PassiveTransfer,
        St::DisconnectPending);
    // Even after a timeout the first result goes through DisconnectPending; only the second drops
    // straight to Disconnected.
    ROW(St::PassiveTransfer, CallEvt::FsmTimeout, ActOnFsmTOPassiveTrsf, St::DisconnectPending, St::Disconnected);

    // ActiveTransfer has no timer functions and no FsmTimeout row, and a session timeout keeps it
    // where it is. The ways out are this BYE, a NOTIFY and SigDisconnect.
    ROW(St::ActiveTransfer, CallEvt::Bye, ActionOnBye, St::Disconnected, St::Disconnected, St::Disconnected);
    ROW(St::ActiveTransfer, CallEvt::Notify, ActionOnNotify, St::DisconnectPending, St::ActiveTransfer);
    ROW(St::ActiveTransfer, CallEvt::Rsp2xx, ActOn2xxActiveTransfer, St::ActiveTransfer, St::ActiveTransfer);
    // The order is the reverse of the ActOnDisconnConnected rows: here the first result stays and
    // the second starts the disconnect. Swapping the two actions without swapping the states would
    // invert the outcome.
    ROW(St::ActiveTransfer, CallEvt::SigDisconnect, ActOnDisconnActTransf, St::ActiveTransfer, St::DisconnectPending);
    ROW(St::ActiveTransfer, CallEvt::Update, ActionOnUnknownSipReq, St::ActiveTransfer, St::ActiveTransfer);
    ROW(St::ActiveTransfer, CallEvt::Rsp422, ActionOn422, St::ActiveTransfer, St::ActiveTransfer);
    none(St::ActiveTransfer, CallEvt::SigTonesAvailable);
    ROW(St::ActiveTransfer, CallEvt::SessionTimeout, ActionOnSessionTimeout, St::ActiveTransfer, St::ActiveTransfer);

    // Reached by the third result of ActionOnRefer. Its rows lead out only to Disconnected, by
    // BYE, disconnect signal or timeout.
    ROW(St::PassiveTransferPending, CallEvt::Update, ActionOnUnknownSipReq, St::PassiveTransferPending,
        St::PassiveTransferPending);
    ROW(St::PassiveTransferPending, CallEvt::Bye, ActionOnByePassiveTransferPending, St::Disconnected, St::Disconnected);
    ROW(St::PassiveTransferPending, CallEvt::SigDisconnect, ActOnDisconnPassiveTransferPending, St::Disconnected,
        St::Disconnected);
    // A timeout runs the same action as a disconnect signal, so work added for one happens for the
    // other as well.
    ROW(St::PassiveTransferPending, CallEvt::FsmTimeout, ActOnDisconnPassiveTransferPending, St::Disconnected,
        St::Disconnected);
    none(St::PassiveTransferPending, CallEvt::Rsp2xx);
    ROW(St::PassiveTransferPending, CallEvt::Rsp422, ActionOn422, St::PassiveTransferPending,
        St::PassiveTransferPending);
    ROW(St::PassiveTransferPending, CallEvt::SessionTimeout, ActionOnSessionTimeout, St::PassiveTransferPending,
        St::PassiveTransferPending);

    // No row of another state leads to PassiveTransferTarget, so a leg does not get here by a
    // transition of this table.
    ROW(St::PassiveTransferTarget, CallEvt::Update, ActionOnUnknownSipReq, St::PassiveTransferTarget,
        St::PassiveTransferTarget);
    // CANCEL, SigDisconnect and FsmTimeout share one action and one end in this state.
    ROW(St::PassiveTransferTarget, CallEvt::Cancel, ActionOnDisconnectPassiveTransferTarget, St::Disconnected,
        St::Disconnected);
    ROW(St::PassiveTransferTarget, CallEvt::Rsp2xx, ActionOn2xxPassiveTransferTarget, St::Connected,
        St::PassiveTransferTarget);
    ROW(St::PassiveTransferTarget, CallEvt::StartCall, ActionOnStartCallPassiveTransferTarget, St::PassiveTransferTarget,
        St::PassiveTransferTarget);
    ROW(St::PassiveTransferTarget, CallEvt::SigDisconnect, ActionOnDisconnectPassiveTransferTarget, St::Disconnected,
        St::Disconnected);
    ROW(St::PassiveTransferTarget, CallEvt::FsmTimeout, ActionOnDisconnectPassiveTransferTarget, St::Disconnected,
        St::Disconnected);
    ROW(St::PassiveTransferTarget, CallEvt::Rsp1xx, NoAction, St::PassiveTransferTarget, St::PassiveTransferTarget);
    ROW(St::PassiveTransferTarget, CallEvt::Rsp180, NoAction, St::PassiveTransferTarget, St::PassiveTransferTarget);
    ROW(St::PassiveTransferTarget, CallEvt::Rsp3xx4xx5xx6xx, NoAction, St::Disconnected, St::Disconnected);
    // A challenge keeps the leg in this state on either result, where the ordinary outgoing states
    // would move to InviteWithAuthSent or Disconnected.
    ROW(St::PassiveTransferTarget, CallEvt::Rsp401or407, ActionOn401or407, St::PassiveTransferTarget,
        St::PassiveTransferTarget);
    ROW(St::PassiveTransferTarget, CallEvt::Rsp422, ActionOn422, St::PassiveTransferTarget, St::PassiveTransferTarget);
    ROW(St::PassiveTransferTarget, CallEvt::SessionTimeout, ActionOnSessionTimeout, St::PassiveTransferTarget,
        St::PassiveTransferTarget);

    ROW(St::BlindCallTransfer, CallEvt::Update, ActionOnUnknownSipReq, St::BlindCallTransfer, St::BlindCallTransfer);
    ROW(St::BlindCallTransfer, CallEvt::Rsp422, ActionOn422, St::BlindCallTransfer, St::BlindCallTransfer);
    // Idle enters this state on the event of the same name; a further one received here ends the
    // leg.
    ROW(St::BlindCallTransfer, CallEvt::BlindCallTransfer, NoAction, St::Disconnected, St::Disconnected);
    // Progress signals, listed so that they pass without an error while the transfer runs.
    none(St::BlindCallTransfer, CallEvt::SigCallProceeding);
    none(St::BlindCallTransfer, CallEvt::SigTonesAvailable);
    none(St::BlindCallTransfer, CallEvt::SigAlerting);
    none(St::BlindCallTransfer, CallEvt::SigMediaInfo);
    // A successful first result does not leave the state; a disconnect signal, a second
    // BlindCallTransfer event or the timeout does that later.
    ROW(St::BlindCallTransfer, CallEvt::SigConnect, ActionOnConnectBlindCT, St::BlindCallTransfer, St::Disconnected);
    ROW(St::BlindCallTransfer, CallEvt::SigDisconnect, ActOnDisconnBCTransfer, St::Disconnected, St::Disconnected);
    ROW(St::BlindCallTransfer, CallEvt::FsmTimeout, ActionOnFsmTimeoutBCT, St::Disconnected, St::Disconnected);
    ROW(St::BlindCallTransfer, CallEvt::SessionTimeout, ActionOnSessionTimeout, St::BlindCallTransfer,
        St::BlindCallTransfer);

    // Reached by the third result of ActionOnBye. The leg stays until SigDisconnect or the
    // timeout, so BlindCallTransfer events can still be handled after the BYE.
    ROW(St::DiscPendingBCT, CallEvt::Update, ActionOnUnknownSipReq, St::DiscPendingBCT, St::DiscPendingBCT);
    none(St::DiscPendingBCT, CallEvt::Rsp2xx);
    ROW(St::DiscPendingBCT, CallEvt::BlindCallTransfer, ActionOnBCTDiscPendBCT, St::DiscPendingBCT, St::DiscPendingBCT);
    ROW(St::DiscPendingBCT, CallEvt::SigDisconnect, ActOnDiscDiscPendBCT, St::Disconnected, St::Disconnected);
    ROW(St::DiscPendingBCT, CallEvt::SessionTimeout, ActionOnSessionTimeout, St::DiscPendingBCT, St::DiscPendingBCT);
    ROW(St::DiscPendingBCT, CallEvt::FsmTimeout, ActionOnFsmTimeout, St::Disconnected, St::Disconnected);

    ROW(St::Canceling, CallEvt::Update, ActionOnUnknownSipReq, St::Canceling, St::Canceling);
    none(St::Canceling, CallEvt::Rsp1xx);
    none(St::Canceling, CallEvt::Rsp180);
    // A 2xx can cross the CANCEL on its way. The leg stays in Canceling on either result, and a
    // final refusal, a further SigDisconnect or the timeout ends it.
    ROW(St::Canceling, CallEvt::Rsp2xx, ActionOn2xxCanceling, St::Canceling, St::Canceling);
    // The usual end of a cancelled INVITE, since SIP answers it with a final failure such as 487.
    ROW(St::Canceling, CallEvt::Rsp3xx4xx5xx6xx, ActionOn3xx4xx5xx6xx, St::Disconnected, St::Disconnected);
    ROW(St::Canceling, CallEvt::SigDisconnect, NoAction, St::Disconnected, St::Disconnected);
    ROW(St::Canceling, CallEvt::SessionTimeout, NoAction, St::Canceling, St::Canceling);
    ROW(St::Canceling, CallEvt::FsmTimeout, ActionOnFsmTimeout, St::Disconnected, St::Disconnected);

    ROW(St::Disconnecting, CallEvt::Bye, ActOnByeDisconnecting, St::Disconnected, St::Disconnecting);
    ROW(St::Disconnecting, CallEvt::Update, ActionOnUnknownSipReq, St::Disconnecting, St::Disconnecting);
    // The provisional answer that was missing when the disconnect came. For example, SigDisconnect
    // in InviteSent leads here, a 180 then leads to Canceling, and the final refusal to
    // Disconnected.
    ROW(St::Disconnecting, CallEvt::Rsp1xx, ActOn1xxDisconnecting, St::Canceling, St::Disconnecting);
    ROW(St::Disconnecting, CallEvt::Rsp180, ActOn1xxDisconnecting, St::Canceling, St::Disconnecting);
    ROW(St::Disconnecting, CallEvt::Rsp2xx, ActOn2xxDisconnecting, St::Disconnected, St::Disconnecting);
    ROW(St::Disconnecting, CallEvt::Rsp3xx4xx5xx6xx, NoAction, St::Disconnected, St::Disconnected);
    // A repeated disconnect signal stops the waiting and ends the leg at once; Canceling and
    // DisconnectPending do the same.
    ROW(St::Disconnecting, CallEvt::SigDisconnect, NoAction, St::Disconnected, St::Disconnected);
    ROW(St::Disconnecting, CallEvt::SessionTimeout, NoAction, St::Disconnecting, St::Disconnecting);
    ROW(St::Disconnecting, CallEvt::FsmTimeout, ActionOnFsmTimeout, St::Disconnected, St::Disconnected);

    // An ACK, a BYE, a final answer, a further disconnect signal or the timeout can end this
    // state.
    ROW(St::DisconnectPending, CallEvt::Ack, NoAction, St::Disconnected, St::Disconnected);
    ROW(St::DisconnectPending, CallEvt::Bye, ActionOnBye, St::Disconnected, St::Disconnected, St::Disconnected);
    none(St::DisconnectPending, CallEvt::Notify);
    ROW(St::DisconnectPending, CallEvt::Update, ActionOnUnknownSipReq, St::DisconnectPending, St::DisconnectPending);
    ROW(St::DisconnectPending, CallEvt::Rsp1xx, NoAction, St::DisconnectPending, St::DisconnectPending);
    ROW(St::DisconnectPending, CallEvt::Rsp2xx, ActOn2xxDiscPending, St::Disconnected, St::DisconnectPending);
    // A refusal also counts as the end, so an error answer cannot keep the leg waiting for the
    // timeout.
    ROW(St::DisconnectPending, CallEvt::Rsp3xx4xx5xx6xx, NoAction, St::Disconnected, St::Disconnected);
    ROW(St::DisconnectPending, CallEvt::SigDisconnect, NoAction, St::Disconnected, St::Disconnected);
    ROW(St::DisconnectPending, CallEvt::SessionTimeout, NoAction, St::DisconnectPending, St::DisconnectPending);
    ROW(St::DisconnectPending, CallEvt::FsmTimeout, ActionOnFsmTimeout, St::Disconnected, St::Disconnected);
#undef ROW

    // Runs inside the one-time build, so a broken table is traced once and not on every later
    // call.
    if (!t.problem.empty())
      VK_TRACE(Tools::TraceFatal, VkSIPTraceModule(), nullptr, 0, "VkSIPCall::GetStateTable",
               "() Transition table is broken: " << t.problem);
    // Set for a broken table too; the dump does not reach the names in that case, because it
    // returns early.
    builtTable = &t;
    return &t;
  }();
  // The test is repeated on each call, but its outcome cannot change, since nothing writes problem
  // after the build.
  return built->problem.empty() ? built->records : nullptr;
}

// Writes one header line and one line per state. A cell holds the action, a > and the next states
// in result order joined by |; for Idle and SigDial that is ActionOnDial, then the names of
// InviteSent and Idle. Reading the order from the dump shows which result leads where.
std::string VkSIPCall::DumpStateTableCsv() {
  // Has to come first: this call makes sure the table is built and builtTable is set before the
  // names are read through it.
  const StateRecord* table = GetStateTable();
  std::ostringstream out;
  out << "state";
  for (int e = 0; e < CallEvt::Count; ++e) {
    const char* name = CallEvt::Name(e);
    // An event without a name gets its number as heading, so the columns still line up with the
    // event indices.
    out << ',' << (name ? std::string(name) : std::to_string(e));
  }
  out << '\n';
  // With a broken table the caller gets the header line alone, not a partial table.
  if (!table) return out.str();
  for (unsigned s = 0; s < CallState::Count; ++s) {
    out << (table[s].name ? table[s].name : "");
    for (int e = 0; e < CallEvt::Count; ++e) {
      const Transition& entry = table[s].transitions[e];
      out << ',';
      // Marks the cells set by none() as well as cells that no row or default has filled, so the
      // dash is distinct from a listed NoAction.
      if (!entry.action) {
        out << '-';
        continue;
      }
      out << builtTable->actionNames[s][e] << '>';
      for (unsigned i = 0; i < entry.resultCount; ++i) out << (i ? "|" : "") << CallState::Name(entry.next[i]);
    }
    out << '\n';
  }
  return out.str();
}

}  // namespace VkSIP
