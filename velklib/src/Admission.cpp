/*
 * Decides whether a new call or registration may enter, by holding calls in set-up, promised
 * places and waiting work items against a limit that moves with the measured delays. Delay reports
 * feed one shortest value per interval, from which Adapt lowers or raises the limit. A place can
 * be promised ahead; AdmitCall turns it into a ticket, whose Done gives the place back. Places are
 * also counted per source key, so that one source can't pass its share. One mutex guards the
 * counts, while the delay minima and the interval end are atomics.
 */
#include "velklib/Admission.h"

#include <algorithm>
#include <utility>

#include "velklib/Config.h"
#include "velklib/PoolItems.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"

namespace Tools {

namespace {

unsigned AdmissionModule() {
  static const unsigned module = TraceRegisterModule("Admission ", TraceError);
  return module;
}

#define ADMISSION_TRACE(level, name, message) VK_TRACE(level, AdmissionModule(), this, 0, name, message)

}  // namespace

// ---- ticket ---------------------------------------------------------------------------------------------

SAdmission::STicket::STicket(STicket&& other) noexcept : key(other.key) { owner.store(other.owner.exchange(nullptr)); }

// Gives back the place held so far before taking over the other one. The exchange empties the
// source ticket, so a place is released once however often its ticket moves.
SAdmission::STicket& SAdmission::STicket::operator=(STicket&& other) noexcept {
  if (this != &other) {
    Done();
    key = other.key;
    owner.store(other.owner.exchange(nullptr));
  }
  return *this;
}

// The exchange lets a single caller see the owner, so a repeated or concurrent Done releases
// nothing more.
void SAdmission::STicket::Done() {
  if (SAdmission* door = owner.exchange(nullptr)) door->Release(key);
}

// ---- the door -------------------------------------------------------------------------------------------

SAdmission::SAdmission(const SSettings& settings)
    : settings(settings), floor(std::max(1, std::min(kFloor, settings.maxInSetup))), limit(std::max(settings.maxInSetup, 1)) {}

SAdmission& SAdmission::Process() {
  // Built once, on first use. A target delay of zero or less keeps the default, whereas zero or
  // less for MaxCallsInSetup is taken over and turns the limit off.
  static SAdmission* door = [] {
    SConfig options(4);
    SSettings s;
    s.maxInSetup = options.GetNumValue("MaxCallsInSetup", s.maxInSetup);
    const int target = options.GetNumValue("CallSetupTargetDelay", s.targetDelayMs);
    if (target > 0) s.targetDelayMs = target;
    auto* made = new SAdmission(s);  // outlives every static object: legs end during exit
    VK_TRACE(TraceInfo, AdmissionModule(), made, 0, "SAdmission::Process",
             "() MaxCallsInSetup=" << s.maxInSetup << " CallSetupTargetDelay=" << s.targetDelayMs << "ms");
    return made;
  }();
  return *door;
}

void SAdmission::SetScriptEngines(int busy, int bound) { Process().SetEngines(busy, bound); }

// A bound of zero or less switches the engine check off.
void SAdmission::SetEngines(int busy, int bound) {
  std::lock_guard<std::mutex> guard(lock);
  enginesBusy = busy;
  enginesBound = bound;
}

// Runs with lock held. The first call only starts an interval; later ones judge what has ended.
// The shortest wait counts because a burst still has some quick items: if even the quickest waited
// past the target, the delay is a standing one.
void SAdmission::Adapt(int64_t nowMs, int queued) {
  static const char* const kName = "SAdmission::Adapt";
  if (intervalEnd.load() < 0) {
    intervalEnd.store(nowMs + settings.intervalMs);
    return;
  }
  while (nowMs >= intervalEnd.load()) {
    // Taking the minima with exchange(-1) also empties them for the next interval; -1 means that
    // nothing was measured.
    const int64_t shortest = minDelay.exchange(-1);
    const int64_t received = minReceive.exchange(-1);
    const int64_t routed = minRouting.exchange(-1);
    // Items that waited all through the interval without one being taken count as late.
    const bool late = shortest > settings.targetDelayMs || (shortest < 0 && queued > 0) ||
                      received > settings.targetDelayMs || routed > settings.targetDelayMs;
    // Falls by a quarter and rises by an eighth, by at least one: 100 becomes 75 when late, then
    // 75 + 9 = 84 after a good interval.
    const int before = limit;
    if (late)
      limit = std::max(floor, limit - std::max(1, limit / 4));
    else
      limit = std::min(settings.maxInSetup, limit + std::max(1, limit / 8));
    if (limit != before)
      ADMISSION_TRACE(late ? TraceWarning : TraceInfo3, kName,
                      "() Limit of calls in set-up " << before << " -> " << limit << " (shortest wait " << shortest
                                                     << " ms, received messages " << received << " ms, routing "
                                                     << routed << " ms, " << queued << " queued, " << inSetup
                                                     << " in set-up)");
    // After a quiet spell the intervals missed are not replayed one by one: one more is enough to
    // restore the limit step by step from here.
    const int64_t next = intervalEnd.load() + settings.intervalMs;
    // With intervals of 100 ms and an end at 1000, a call at 1150 moves the end to 1100 and loops
    // once more, but a call at 1250 jumps to 1350.
    intervalEnd.store(nowMs - next > settings.intervalMs ? nowMs + settings.intervalMs : next);
    queued = 0;  // known for the last interval only
  }
}

void SAdmission::SetClosed(bool value) {
  std::lock_guard<std::mutex> guard(lock);
  if (value && !closed) ADMISSION_TRACE(TraceInfo, "SAdmission::SetClosed", "() Stopping: new calls and registrations are refused");
  closed = value;
}

// Runs with lock held. A source is entered with its first place and erased with its last, so the
// map doesn't grow with every source ever seen.
void SAdmission::Count(SKey key, int delta) {
  if (key == kNoKey) return;
  auto found = held.find(key);
  if (found == held.end()) {
    if (delta > 0) held.emplace(key, delta);
    return;
  }
  found->second += delta;
  if (found->second <= 0) held.erase(found);
}

bool SAdmission::HoldsShare(SKey key) const {
  if (key == kNoKey) return false;
  const auto found = held.find(key);
  return found != held.end() && found->second >= ShareUnlocked();
}

// Runs with lock held. Adapt and LapsePromises come before the sum, so that it meets a current
// limit and live promises. With a limit of 20, 12 in set-up, 3 promised and 5 queued are refused;
// with 4 queued the sum is 19 and passes.
bool SAdmission::Open(int64_t nowMs, int queued, std::string& why, int pending, SKey key) {
  if (closed) {
    why = "the server is stopping";
    return false;
  }
  if (settings.maxInSetup <= 0) return true;
  Adapt(nowMs, queued);
  LapsePromises(nowMs);
  const int promised = int(promises.size());
  if (inSetup + pending + promised + queued >= limit) {
    why = std::to_string(inSetup) + " calls in set-up" +
          (promised > 0 ? ", " + std::to_string(promised) + " admitted ahead" : std::string()) + " and " +
          std::to_string(queued) + " work items waiting reached " + std::to_string(limit) +
          " (MaxCallsInSetup=" + std::to_string(settings.maxInSetup) + ")";
    return false;
  }
  if (HoldsShare(key)) {
    why = "its source holds " + std::to_string(held[key]) + " of the " + std::to_string(limit) +
          " places already (calls in set-up and admitted ahead), its share";
    return false;
  }
  return true;
}

// Promises are appended with the same lifetime, so the oldest stands in front and the loop can
// stop at the first live one.
void SAdmission::LapsePromises(int64_t nowMs) {
  while (!promises.empty() && promises.front().lapsesMs <= nowMs) {
    Count(promises.front().key, -1);
    promises.pop_front();
  }
}

bool SAdmission::OpenForCall(int64_t nowMs, int queued, int pending, SKey key) {
  std::string why;
  return Open(nowMs, queued, why, pending, key) && !(enginesBound > 0 && enginesBusy >= enginesBound);
}

bool SAdmission::PromiseIfOpen(int64_t nowMs, int queued, SKey key) {
  std::lock_guard<std::mutex> guard(lock);
  if (!OpenForCall(nowMs, queued, 0, key)) {
    if (HoldsShare(key)) {
      const int64_t count = ++refusedShares;
      if ((count & (count - 1)) == 0)
        ADMISSION_TRACE(TraceWarning, "SAdmission::PromiseIfOpen",
                        "() Admission ahead refused: its source holds its share of " << ShareUnlocked() << " places ("
                                                                                     << count << " so refused so far)");
    }
    return false;
  }
  // With the limit off no promise is recorded; AdmitCall then finds none and lets Open decide.
  if (settings.maxInSetup > 0) {
    promises.push_back({nowMs + kPromiseMs, key});
    Count(key, 1);
  }
  return true;
}

// Takes back the newest promise of this key. Without a match, as when it has lapsed already,
// nothing changes.
void SAdmission::Withdraw(SKey key) {
  std::lock_guard<std::mutex> guard(lock);
  for (auto it = promises.rbegin(); it != promises.rend(); ++it)
    if (it->key == key) {
      Count(key, -1);
      // The base of a reverse iterator lies one element further on, so it takes std::next to name
      // the same element.
      promises.erase(std::next(it).base());
      return;
    }
}

void SAdmission::WithdrawNewCallPromise(SKey key) { Process().Withdraw(key); }

bool SAdmission::PromiseNewCallIfOpen(SKey key) {
  return Process().PromiseIfOpen(STimeInterval::Now().GetMilliseconds(), PoolItemsWaiting(), key);
}

int SAdmission::Promised(int64_t nowMs) {
  std::lock_guard<std::mutex> guard(lock);
  LapsePromises(nowMs);
  return int(promises.size());
}

// A kept promise skips the limit and the share, which counted it already, but not the engine
// check; if that refuses, the promise is used up all the same. A promise that has lapsed gives no
// such right, and the call is judged by Open.
SAdmission::STicket SAdmission::AdmitCall(int64_t nowMs, int queued, std::string& why, bool promised, SKey key) {
  STicket ticket;
  {
    std::lock_guard<std::mutex> guard(lock);
    LapsePromises(nowMs);
    // The promise goes first: the limit counts it, so the call takes its place instead of another one.
    // Its source's own, or (a caller whose Setup comes from another address than its admission) the
    // oldest: the place moves to the call's source.
    const bool keptPromise = promised && !closed && !promises.empty();
    if (keptPromise) {
      auto taken = std::find_if(promises.begin(), promises.end(), [&](const SPromise& p) { return p.key == key; });
      if (taken == promises.end()) taken = promises.begin();
      Count(taken->key, -1);
      promises.erase(taken);
    }
    bool open = keptPromise || Open(nowMs, queued, why, 0, key);
    if (open && enginesBound > 0 && enginesBusy >= enginesBound) {
      why = "all " + std::to_string(enginesBound) + " script engines busy (MaxScriptEngineThreads)";
      open = false;
    }
    if (!open) {
      const int64_t count = ++refused;
      if ((count & (count - 1)) == 0)  // the 1st, 2nd, 4th ...: a flood does not flood the trace too
        ADMISSION_TRACE(TraceWarning, "SAdmission::AdmitCall", "() New call refused: " << why << " (" << count << " refused so far)");
      return ticket;
    }
    ++inSetup;
    Count(key, 1);
  }
  ticket.key = key;
  ticket.owner.store(this);
  return ticket;
}

// Takes no place, so a later AdmitCall may still refuse.
bool SAdmission::WouldAdmitCall(int64_t nowMs, int queued, int pending, SKey key) {
  std::lock_guard<std::mutex> guard(lock);
  return OpenForCall(nowMs, queued, pending, key);
}

bool SAdmission::WouldAdmitNewCall(SKey key) {
  return Process().WouldAdmitCall(STimeInterval::Now().GetMilliseconds(), PoolItemsWaiting(), 0, key);
}

// A registration takes no place in set-up and gets no ticket, and busy script engines don't matter
// to it.
bool SAdmission::AdmitRegistration(int64_t nowMs, int queued, std::string& why) {
  std::lock_guard<std::mutex> guard(lock);
  if (Open(nowMs, queued, why)) return true;
  ++refused;
  return false;
}

// Needs the lock only when an interval has to begin or end. Adapt checks the time again under it,
// so of several threads arriving together one does the work. It runs before the sample is stored,
// which thus counts for the new interval.
void SAdmission::NoteShortest(std::atomic<int64_t>& shortest, int64_t nowMs, int64_t ms) {
  if (settings.maxInSetup <= 0) return;
  const int64_t end = intervalEnd.load(std::memory_order_relaxed);
  if (end < 0 || nowMs >= end) {
    std::lock_guard<std::mutex> guard(lock);
    Adapt(nowMs, 0);
  }
  int64_t seen = shortest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, and the loop ends once a smaller value is there: 25 replaces
  // 40, 60 doesn't.
  while ((seen < 0 || ms < seen) && !shortest.compare_exchange_weak(seen, ms)) {
  }
}

void SAdmission::NoteQueueDelay(int64_t nowMs, int64_t waitedMs) { NoteShortest(minDelay, nowMs, waitedMs); }

void SAdmission::NoteReceiveDelay(int64_t nowMs, int64_t waitedMs) { NoteShortest(minReceive, nowMs, waitedMs); }

void SAdmission::NoteRoutingDelay(int64_t nowMs, int64_t tookMs) { NoteShortest(minRouting, nowMs, tookMs); }

// Undoes both counts that AdmitCall made for the ticket.
void SAdmission::Release(SKey key) {
  std::lock_guard<std::mutex> guard(lock);
  if (inSetup > 0) --inSetup;
  Count(key, -1);
}

int SAdmission::Share() {
  std::lock_guard<std::mutex> guard(lock);
  return ShareUnlocked();
}

int SAdmission::Held(SKey key) {
  std::lock_guard<std::mutex> guard(lock);
  const auto found = held.find(key);
  return found == held.end() ? 0 : found->second;
}

int SAdmission::Limit() {
  std::lock_guard<std::mutex> guard(lock);
  return limit;
}

int SAdmission::InSetup() {
  std::lock_guard<std::mutex> guard(lock);
  return inSetup;
}

int64_t SAdmission::Refused() {
  std::lock_guard<std::mutex> guard(lock);
  return refused;
}

SAdmission::STicket SAdmission::AdmitNewCall(std::string& why, bool promised, SKey key) {
  return Process().AdmitCall(STimeInterval::Now().GetMilliseconds(), PoolItemsWaiting(), why, promised, key);
}

bool SAdmission::AdmitNewRegistration(std::string& why) {
  return Process().AdmitRegistration(STimeInterval::Now().GetMilliseconds(), PoolItemsWaiting(), why);
}

}  // namespace Tools
