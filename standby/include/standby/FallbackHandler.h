// The fallback handler: on a thread of its own it waits for the keep-alive handler's state-change and
// peer-down events and switches the rest of the server: turning active it reads the configuration
// again and enables logins, calls and the endpoints; turning passive it disables them and drops every
// call.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "standby/KeepAliveHandler.h"

namespace Standby {

class SKeepAliveConnectorThread {
public:
  explicit SKeepAliveConnectorThread(SKeepAliveHandlerServer& handler) : handler(handler) {}
  virtual ~SKeepAliveConnectorThread() { Stop(); }
  SKeepAliveConnectorThread(const SKeepAliveConnectorThread&) = delete;
  SKeepAliveConnectorThread& operator=(const SKeepAliveConnectorThread&) = delete;

  void Start() { thread = std::thread([this] { Main(); }); }
  void RequestStop() { stop = true; }
  // Sets the stop flag and waits for the thread's end.
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }

protected:
  virtual void OnStateChange(bool active) = 0;
  virtual void OnPeerDown() {}
  // Once per wake-up (at least every 250 ms).
  virtual void OnIdle() {}

  SKeepAliveHandlerServer& handler;

private:
  void Main();
  std::atomic<bool> stop{false};
  std::thread thread;
};

// What the fallback handler switches: each group's way to turn active or passive.
struct SFallbackActions {
  std::function<void()> reloadConfiguration;
  std::function<void(bool active)> gatekeeper;
  std::function<void(bool active)> h323;  // empty: the server has no H.323 endpoint
  std::function<void(bool active)> sip;   // empty: the server has no SIP endpoint
};

// Turning active, a server whose configuration cannot be read (the store unreachable) switches
// nothing on: it tries again, waiting longer each time up to kMaxRetryMs, for as long as it stays
// active, and the keep-alive handler reports it passive until it serves.
class SFallbackHandler : public SKeepAliveConnectorThread {
public:
  SFallbackHandler(SKeepAliveHandlerServer& handler, SFallbackActions actions, unsigned serviceTraceModule)
      : SKeepAliveConnectorThread(handler), actions(std::move(actions)), module(serviceTraceModule) {
    handler.AttachSwitch();
  }
  ~SFallbackHandler() override { Stop(); }

  static constexpr unsigned kFirstRetryMs = 1000;
  static constexpr unsigned kMaxRetryMs = 8000;

protected:
  void OnStateChange(bool active) override;
  void OnPeerDown() override;
  void OnIdle() override;

private:
  // Reads the configuration and switches everything on; on a failure the next try is planned.
  void SwitchOn();

  SFallbackActions actions;
  unsigned module;
  bool waitingToServe = false;
  unsigned attempts = 0;
  unsigned retryMs = kFirstRetryMs;
  std::chrono::steady_clock::time_point retryAt;
};

}  // namespace Standby
