// The door for new work. A new call (a SIP INVITE that opens a dialog, an H.323 Setup) or a new
// registration is admitted against the work the server has in flight: calls still in set-up and work
// items waiting for a worker of the thread pool. Above the limit it is refused at once, before anything
// is made for it, so that the server keeps carrying what it has already taken on; a call is also
// refused while every script engine the server may run is busy, since its routing script could not run.
//
// The limit follows the delay that admitted work meets, as a queue manager keeps its queue's delay near
// a target: at the end of each interval (100 ms), when the shortest wait of a pool work item within
// the interval was longer than "CallSetupTargetDelay" (ms, 100 by default), or items waited and none
// was taken all through the interval, or the shortest wait of a received SIP message for the SIP
// thread (NoteReceiveDelay) was longer than that target, or the quickest call routed within the interval
// took longer than that from its call machine's start to the placing of its first outgoing leg
// (NoteRoutingDelay: the server's own part of a set-up, which waits for locks and cores make late
// although no work item waits for a worker), the limit shrinks by a quarter, down to kFloor (or the cap
// when that is lower); otherwise it grows by an eighth (at least one) up to "MaxCallsInSetup" (200 by
// default; 0 or less opens the door for everything). A call counts as in set-up from its admission until it
// rings, is answered or refused, or ends (its ticket is done).
//
// One source host holds at most its share of the places (Share: a quarter of the limit, at least
// kMinShare): its calls in set-up and its admissions waiting for their Setup together. A phone that asks
// for new calls faster than they end, or never places the calls it was admitted for, is refused there
// while everyone else's calls still find the door open.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Tools {

class SAdmission {
public:
  struct SSettings {
    int maxInSetup = 200;  // the cap of the limit; 0 or less: no limit
    int targetDelayMs = 100;
    int intervalMs = 100;
  };
  static constexpr int kFloor = 16;
  static constexpr int kMinShare = 4;
  // Whose a place is: a source host (HostKey), or kNoKey for a place counted for nobody in particular.
  using SKey = uint64_t;
  static constexpr SKey kNoKey = 0;
  // The key of an IPv4 host, its address in network order (as SInAddr and sockaddr_in keep it).
  static SKey HostKey(uint32_t address) { return (SKey(1) << 32) | address; }

  // A call's place among the set-ups in flight; moved into the leg it admitted, done when the set-up
  // is over (at the latest when the ticket goes).
  class STicket {
  public:
    STicket() = default;
    STicket(STicket&& other) noexcept;
    STicket& operator=(STicket&& other) noexcept;
    STicket(const STicket&) = delete;
    STicket& operator=(const STicket&) = delete;
    ~STicket() { Done(); }
    // Whether it holds a place (an admitted call whose set-up is not over yet).
    explicit operator bool() const { return owner.load() != nullptr; }
    // Safe to call from any thread, and more than once.
    void Done();

  private:
    friend class SAdmission;
    std::atomic<SAdmission*> owner{nullptr};
    SKey key = kNoKey;  // set before owner, read after it was taken
  };

  explicit SAdmission(const SSettings& settings);

  // The process's door, its settings read from "Options" when first used.
  static SAdmission& Process();
  // The script engines the process runs and how many it may run; a call finds the door closed while
  // none is free.
  static void SetScriptEngines(int busy, int bound);
  void SetEngines(int busy, int bound);
  // Closed while the server stops: every new call and registration is refused, so that the calls it
  // has can end. Opened again when it starts.
  void SetClosed(bool value);

  // A new call at `nowMs` (any steady clock in milliseconds) with `queued` pool items waiting; a ticket
  // that holds a place, or an empty one with the reason in `why`. With `promised`, a call that may have
  // been admitted ahead: while a promise is left it takes one (its source's own first) and is admitted
  // whatever the limit (not while the server stops or every script engine is busy). `key`: whose the
  // place is, refused while that source holds its share.
  STicket AdmitCall(int64_t nowMs, int queued, std::string& why, bool promised = false, SKey key = kNoKey);
  // A new registration: admitted while the work in flight is below the limit; it takes no place.
  bool AdmitRegistration(int64_t nowMs, int queued, std::string& why);
  // The wait of a pool work item before a worker took it.
  void NoteQueueDelay(int64_t nowMs, int64_t waitedMs);
  // The wait of received messages for the SIP thread, after they were read: the thread every call's
  // messages go through is late as well when even the quickest of them waits longer than the target.
  void NoteReceiveDelay(int64_t nowMs, int64_t waitedMs);
  // How long a call took from its call machine's start to the placing of its first outgoing leg.
  void NoteRoutingDelay(int64_t nowMs, int64_t tookMs);

  // Whether a new call would find the door open now (nothing taken, nothing counted): the receive path
  // answers an INVITE that would not at once, before it waits behind other messages. `pending`: calls
  // on their way to the door (read, not yet admitted), counted against the limit like calls in set-up
  // but not as work waiting for the pool, so they do not lower the limit.
  bool WouldAdmitCall(int64_t nowMs, int queued, int pending = 0, SKey key = kNoKey);
  static bool WouldAdmitNewCall(SKey key = kNoKey);

  // Calls admitted ahead of their set-up (an H.323 admission request the gatekeeper takes on; its
  // Setup follows on a connection of its own): each promise counts against the limit as a call on its
  // way does, until a set-up takes it (AdmitCall with `promised`) or kPromiseMs pass. A promise is
  // made only while the door is open for a new call (as WouldAdmitCall), in one step under the door's
  // lock, so that requests judged one after the other cannot all find the last place free; false when
  // closed (nothing promised).
  static constexpr int64_t kPromiseMs = 2000;
  bool PromiseIfOpen(int64_t nowMs, int queued, SKey key = kNoKey);
  static bool PromiseNewCallIfOpen(SKey key = kNoKey);
  // A promise given back before its time (the request that took it was rejected after all): the
  // latest of the key's.
  void Withdraw(SKey key = kNoKey);
  static void WithdrawNewCallPromise(SKey key = kNoKey);
  // Promises neither taken nor lapsed at `nowMs`.
  int Promised(int64_t nowMs);

  // The same at the process's door, with the pool's queue and the clock read here.
  static STicket AdmitNewCall(std::string& why, bool promised = false, SKey key = kNoKey);
  static bool AdmitNewRegistration(std::string& why);

  int Limit();
  int InSetup();
  // The places one source may hold now, and those the key holds.
  int Share();
  int Held(SKey key);
  int64_t Refused();
  const SSettings& Settings() const { return settings; }

private:
  struct SPromise {
    int64_t lapsesMs;
    SKey key;
  };
  void Release(SKey key);
  // Under `lock`: the key's count of places, up or down.
  void Count(SKey key, int delta);
  // Under `lock`: whether the key holds its share (a key of nobody never does).
  bool HoldsShare(SKey key) const;
  int ShareUnlocked() const { return std::max(kMinShare, limit / 4); }
  // Under `lock`: ends the intervals that are over at `nowMs`, adapting the limit.
  void Adapt(int64_t nowMs, int queued);
  bool Open(int64_t nowMs, int queued, std::string& why, int pending = 0, SKey key = kNoKey);
  // Under `lock`: Open, and a script engine free for the call's routing.
  bool OpenForCall(int64_t nowMs, int queued, int pending, SKey key);
  // Keeps `ms` in `shortest` when it is the shortest of the current interval (ending the intervals
  // that are over first).
  void NoteShortest(std::atomic<int64_t>& shortest, int64_t nowMs, int64_t ms);
  // Under `lock`: drops the promises lapsed at `nowMs`.
  void LapsePromises(int64_t nowMs);

  const SSettings settings;
  const int floor;  // kFloor, or the cap when that is lower
  std::mutex lock;
  int limit;
  int inSetup = 0;
  std::atomic<int64_t> intervalEnd{-1};  // -1 before the first interval
  std::atomic<int64_t> minDelay{-1};     // the shortest wait seen in the current interval, -1 when none
  std::atomic<int64_t> minReceive{-1};   // the same of received SIP messages
  std::atomic<int64_t> minRouting{-1};   // the quickest routing of a call
  int64_t refused = 0;
  std::deque<SPromise> promises;  // the oldest first
  std::unordered_map<SKey, int> held;  // places of each source that holds any
  int64_t refusedShares = 0;
  int enginesBusy = 0, enginesBound = 0;  // bound 0: not known
  bool closed = false;
};

}  // namespace Tools
