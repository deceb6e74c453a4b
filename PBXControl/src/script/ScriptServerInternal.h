// What the script server's source files share: the trace macro, the call lock guard and the small
// helpers of the request operations.
#pragma once

#include <optional>
#include <sstream>
#include <string>

#include "PBXControl/Events.h"
#include "PBXControl/ScriptServer.h"
#include "PBXControl/Transition.h"
#include "PBXControl/script/ScriptHostItf.h"
#include "velklib/Lock.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

// Trace lines of the script server; `name` is the full "Class::Method" text the line begins with.
#define SCR_TRACE(level, name, message) \
  VK_TRACE(level, ::PBXCtl::ScriptTraceModule(), this, ScriptTraceId(), name, message)

namespace PBXCtl {

// PBXCtl declares operators of its own; wide texts still go into narrow trace lines.
using ::operator<<;

// The call lock for one operation. A hub that has lost its mutex (it is going away) is not locked,
// and the operation then finds no call hub either.
class SScriptLock {
public:
  explicit SScriptLock(Tools::SRefMutexStore* store) {
    if (store && store->PeekRefMutex()) guard.emplace(*store, __FILE__, __LINE__);
  }
  bool Held() const { return guard.has_value(); }
  // Lets go of the lock for a wait and takes it again (the store may have lost its mutex by then).
  void Unlock() { guard.reset(); }
  void Relock(Tools::SRefMutexStore* store) {
    if (store && store->PeekRefMutex()) guard.emplace(*store, __FILE__, __LINE__);
  }

private:
  std::optional<Tools::SRefMutexLock> guard;
};

// "YES" or "no", as the traces write flags.
inline const char* YesNo(bool flag) { return flag ? "YES" : "no"; }

inline std::string CallResultText(int result) {
  std::ostringstream s;
  VkTCL::WriteCallResult(s, result);
  return s.str();
}

inline std::string EventNameText(int id) {
  std::ostringstream s;
  PrintEvtName(s, id);
  return s.str();
}

inline std::string StateText(int state) {
  std::ostringstream s;
  SScriptServer::PrintScriptState(s, state);
  return s.str();
}

template <class Fn>
int SScriptServer::Confirm(Fn&& fn) {
  return currentHost ? fn(*currentHost) : 1;
}

}  // namespace PBXCtl
