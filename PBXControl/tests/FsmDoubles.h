// Doubles for the engine tests: a call hub that counts what the machine asks of it, and a machine
// whose unbuilt actions a test scripts (result or exception per action).
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <map>
#include <vector>

#include "EndCheck.h"
#include "PBXControl/CtlFsm.h"
#include "TclFakes.h"

namespace PbxTest {

class HubDouble : public PBXCtl::SPBXCtlHub {
public:
  HubDouble() {
    auto* mutex = new Tools::SRefMutex(this, __FILE__, __LINE__);
    store.SetRefMutex(mutex, __FILE__, __LINE__);
    VK_DECREF(mutex);  // the creator's reference; the store keeps its own
    // A leg without protocol side: the engine only holds and releases references on it.
    leg = new TclTest::FakeLeg(nullptr, 1);
    VK_INCREF(leg);
  }
  ~HubDouble() override { VK_DECREF(leg); }

  int IncRef(const char*, int) override { return ++refs; }
  int DecRef(const char*, int) override { return --refs; }
  unsigned long GetCallId() const override { return 0x1234; }
  Tools::SRefMutexStore& GetMutexStore() override { return store; }
  VkTCL::STclCall* GetOriginatingLeg() override { return legGone ? nullptr : leg; }
  void Delete() override {
    ++deleted;
    if (fsm) fsm->Stop();
    fsm = nullptr;
  }
  int DiscAllDecChannelCnt() override { return ++discAll, 0; }
  bool IsDialledAddressEmpty() override { return dialledEmpty; }
  void SetDialledAddressComplete() override { dialledComplete = true; }
  std::vector<VkTCL::SDevice*>& ResolvedDevices() override { return resolved; }
  std::vector<VkTCL::SDevice*>& NotifyDevices() override { return notify; }
  std::vector<VkTCL::SDevice*>& ActiveGroupDevices() override { return activeGroup; }

  PBXCtl::SPBXCtlFSM* fsm = nullptr;
  int refs = 0, deleted = 0, discAll = 0;
  bool legGone = false, dialledEmpty = false, dialledComplete = false;
  std::vector<VkTCL::SDevice*> resolved, notify, activeGroup;
  TclTest::FakeLeg* leg = nullptr;

private:
  Tools::SRefMutexStore store;
};

// Results per action id; an action without a script falls back to the built code.
class ScriptedFsm : public PBXCtl::SPBXCtlFSM {
public:
  using ActionScript = std::function<int(PBXCtl::SPBXCtlEvt&)>;
  ScriptedFsm(HubDouble* hub, const PBXCtl::STransitionTable& table = PBXCtl::TransitionTable())
      : SPBXCtlFSM(hub, table), owner(hub) {
    ++live;
    if (hub) hub->fsm = this;
  }
  static inline int live = 0;

  void Script(PBXCtl::ActionId action, ActionScript script) { scripts[action] = std::move(script); }
  void Result(PBXCtl::ActionId action, int result) {
    Script(action, [result](PBXCtl::SPBXCtlEvt&) { return result; });
  }
  std::vector<std::pair<int, int>> ran;  // (state, event) of every scripted action run

protected:
  ~ScriptedFsm() override {
    --live;
    if (owner && owner->fsm == this) owner->fsm = nullptr;
  }
  int InvokeAction(PBXCtl::ActionId action, PBXCtl::SPBXCtlEvt& event, bool& bound) override {
    auto it = scripts.find(action);
    if (it == scripts.end()) return SPBXCtlFSM::InvokeAction(action, event, bound);
    bound = true;
    ran.emplace_back(GetState(), event.GetId());
    return it->second(event);
  }

private:
  std::map<PBXCtl::ActionId, ActionScript> scripts;
  HubDouble* owner;  // outlives the machine in every test
};

}  // namespace PbxTest

namespace PbxTest {

// The end of a test's calls over hub doubles: every hub deleted, no machine left, no machine timer
// running. Answers what is left, one line each, empty when all is clean.
inline std::string EndCheck(const std::vector<HubDouble*>& hubs) {
  std::ostringstream out;
  for (const HubDouble* hub : hubs) {
    std::ostringstream id;
    id << std::hex << hub->GetCallId();
    if (hub->deleted == 0) out << "hub " << id.str() << " not deleted\n";
    if (hub->refs != 0) out << "hub " << id.str() << " still referenced " << hub->refs << "x\n";
    if (hub->fsm)
      for (const std::string& line : RunningTimerLines(*hub->fsm, "machine of hub " + id.str())) out << line << "\n";
  }
  if (ScriptedFsm::live != 0) out << ScriptedFsm::live << " machine(s) alive\n";
  return out.str();
}

}  // namespace PbxTest
