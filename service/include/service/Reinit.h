// Re-initialisation on a change of the global configuration: the change interest with the last
// values seen, the comparison by group, and the re-initialisation of only the groups that changed.
#pragma once

#include <mutex>
#include <condition_variable>
#include <string>

#include "cds/ConfigStore.h"
#include "seam/StartupSeam.h"

namespace CDS {
class SCDSManager;
}

namespace Srv {

// Which groups of the global configuration differ between two entries.
struct SGlobalCfgDiff {
  bool mail = false;
  bool holdMusic = false;
  bool cdr = false;
  bool charging = false;
  bool Any() const { return mail || holdMusic || cdr || charging; }
};

// Two values differ when exactly one is null, or both are present and unequal. The password is
// compared decrypted.
SGlobalCfgDiff CompareGlobalCfg(const SConfigStore::CMGlobalConfigEntry& last,
                                const SConfigStore::CMGlobalConfigEntry& now);
// The 32 lines "Last<name>:"/"<name>:" of the trace; a present password is written "xxx".
std::string GlobalCfgTraceText(const SConfigStore::CMGlobalConfigEntry& last,
                               const SConfigStore::CMGlobalConfigEntry& now);

// The global-configuration change interest: the store's interest and the last values. The evaluator
// and the fallback handler may both re-initialise; one mutex serialises them, and Remove waits for an
// evaluator that is running.
class SGlobalCfgInterest {
public:
  SGlobalCfgInterest() = default;
  SGlobalCfgInterest(const SGlobalCfgInterest&) = delete;
  SGlobalCfgInterest& operator=(const SGlobalCfgInterest&) = delete;

  void SetLast(const SConfigStore::CMGlobalConfigEntry& entry);
  SConfigStore::CMGlobalConfigEntry GetLast();
  // Table "GlobalConfig", evaluator OnGlobalConfigChanged, added at the library manager.
  void Register(SConfigStore::CMLibManager libManager);
  // Removes the interest and waits until no evaluator runs any more.
  void Remove(SConfigStore::CMLibManager libManager);
  bool IsRegistered() const { return registered; }

  // Compares the refreshed entry with the last values, re-initialises what changed through the hooks
  // and keeps the entry as the last values. Catches and traces every failure (the last values then
  // stay). Serialised.
  void Reinit(SStartupContext& context, CDS::SCDSManager* cds, unsigned traceModule);

  // Entered by the evaluator; false once the interest is removed.
  bool EnterEvaluator();
  void LeaveEvaluator();

private:
  std::mutex reinitLock;
  std::mutex stateLock;
  std::condition_variable evaluatorsDone;
  int runningEvaluators = 0;
  bool removed = false;
  bool registered = false;
  SConfigStore::CMGlobalConfigEntry last;
  SConfigStore::CMChangeInterest interest;
};

// The store's evaluator of the global-configuration interest (on the store's polling thread).
void OnGlobalConfigChanged(const std::wstring& table, int entryId, bool deleted, SConfigStore::CMSDateTime changedAt,
                           int subscriber, const std::wstring& tableOfInterest);
// Re-initialisation of the running server (the evaluator and the fallback handler call it).
void ReinitGlobalCfg();

}  // namespace Srv
