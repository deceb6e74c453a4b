#include <atomic>

#include "PBXControl/script/ScriptManagerItf.h"

namespace PBXCtl {

namespace {
std::atomic<SScriptManagerItf*> registeredManager{nullptr};
thread_local bool scriptEngineThread = false;
}  // namespace

SScriptManagerItf* GetScriptManager() { return registeredManager.load(std::memory_order_acquire); }

void SetScriptManager(SScriptManagerItf* manager) { registeredManager.store(manager, std::memory_order_release); }

bool IsScriptEngineThread() { return scriptEngineThread; }

void SetScriptEngineThread() { scriptEngineThread = true; }

}  // namespace PBXCtl
