/*
 * Fills the state machine's transition table and the name tables for states, events and actions
 * from shared include files, which emit a different section depending on the macro defined around
 * each include. The lookup functions check their index, so bad values can still be traced.
 */
#include "PBXControl/Transition.h"

namespace PBXCtl {

namespace {

const STransitionRow g_rows[kStateCount] = {
#define PBXCTL_ENTRIES
#include "PBXControl/TransitionRows.inc"
#undef PBXCTL_ENTRIES
};

const char* const g_stateNames[kStateCount + 1] = {
#define PBXCTL_STATE_NAMES
#include "PBXControl/TransitionRows.inc"
#undef PBXCTL_STATE_NAMES
    "Undefined",
};

const char* const g_eventNames[kEventCount] = {
#define PBXCTL_EVENT_NAMES
#include "PBXControl/TransitionRows.inc"
#undef PBXCTL_EVENT_NAMES
};

const char* const g_actionNames[kActionCount] = {
#define X(name) #name,
#include "PBXControl/TransitionActions.inc"
#undef X
};

const STransitionTable g_table{g_rows, kStateCount};

}  // namespace

const STransitionTable& TransitionTable() { return g_table; }

// Gives an empty string for an unknown action, whereas StateName and EventName give null.
const char* ActionName(ActionId action) {
  const int i = static_cast<int>(action);
  return i >= 0 && i < kActionCount ? g_actionNames[i] : "";
}

// `kStateCount` itself is accepted and yields the extra last entry, "Undefined".
const char* StateName(int state) { return state >= 0 && state <= kStateCount ? g_stateNames[state] : nullptr; }

const char* EventName(int event) { return event >= 0 && event < kEventCount ? g_eventNames[event] : nullptr; }

void PrintStateName(std::ostream& s, int state) {
  const char* name = StateName(state);
  s << (name ? name : "<unknown state>");
}

void PrintEvtName(std::ostream& s, int event) {
  const char* name = EventName(event);
  s << (name ? name : "<unknown evt>  ");
}

}  // namespace PBXCtl
