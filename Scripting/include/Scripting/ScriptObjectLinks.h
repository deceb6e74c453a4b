// The three links every script object (PBXCall, PBXUser, PBXScript) keeps to its call, and the way a
// member hands a request to the script server and waits for the answer.
//
// The object's lock serialises sending requests. Clearing the server link does not wait for that
// lock: the call side clears it while it holds the call lock, which a request being sent waits for.
// The server the link pointed to stays alive meanwhile, since the host holds a reference on it
// until the engine thread ends.
#pragma once

#include <atomic>

#include "PBXControl/script/ScriptServerItf.h"
#include "Scripting/SyncPointWithMonitoring.h"
#include "velklib/Lock.h"

namespace Scripting {

class SScriptHost;

class SScriptObjectLinks {
public:
  void SetScriptServer(PBXCtl::SScriptServerItf* server) { this->server.store(server, std::memory_order_release); }
  void SetScriptHost(SScriptHost* host) {
    Tools::SWaitAndSignal guard(lock);
    this->host = host;
  }
  void SetSyncPoint(SSyncPointWithMonitoring* sync) { this->sync = sync; }

  PBXCtl::SScriptServerItf* Server() const { return server.load(std::memory_order_acquire); }
  SScriptHost* Host() const { return host; }
  SSyncPointWithMonitoring* SyncPoint() const { return sync; }

  // Sends a request under the object's lock: its answer, or 7 (ScriptCancled) without a server.
  // An accepted request is announced on the sync point first, so that a confirmation given before
  // the request returns is taken.
  template <class Request>
  int Send(Request&& request) {
    Tools::SWaitAndSignal guard(lock);
    PBXCtl::SScriptServerItf* target = Server();
    if (!target) return PBXCtl::ScriptErr::ScriptCancled;
    sync->BeginRequest();
    const int outcome = request(*target);
    if (outcome != 0) sync->CancelRequest();
    return outcome;
  }
  // Calls the server under the object's lock without announcing a confirmation (requests that
  // answer directly); 7 without a server.
  template <class Request>
  int Call(Request&& request) {
    Tools::SWaitAndSignal guard(lock);
    PBXCtl::SScriptServerItf* target = Server();
    if (!target) return PBXCtl::ScriptErr::ScriptCancled;
    return request(*target);
  }
  // Sends and waits: 0 when the answer is in the result slot; the refusal, or 7 when the wait was
  // ended because the script is being ended.
  template <class Request>
  int Ask(bool counted, Request&& request) {
    int outcome = Send(std::forward<Request>(request));
    if (outcome == 0 && !sync->WaitForConfirmation(counted)) outcome = PBXCtl::ScriptErr::ScriptCancled;
    return outcome;
  }

  Tools::SMutex& Lock() { return lock; }

private:
  Tools::SMutex lock;
  std::atomic<PBXCtl::SScriptServerItf*> server{nullptr};
  SScriptHost* host = nullptr;
  SSyncPointWithMonitoring* sync = nullptr;
};

}  // namespace Scripting
