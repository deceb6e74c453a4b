// The server's one least-cost-routing configuration: it owns the LCR object, loads the vendor's library
// into it, reconciles the rates the configuration store lists with the rates the library knows, sets the
// default rate from the global configuration, and writes the used flags back when asked.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "lcr/LcrImpl.h"
#include "velklib/Lock.h"

namespace LCR {

class SLcrConfig : public Tools::SObject {
public:
  SLcrConfig();
  ~SLcrConfig() override;
  SLcrConfig(const SLcrConfig&) = delete;
  SLcrConfig& operator=(const SLcrConfig&) = delete;

  // Loads (or, with an empty folder, reloads from the last folder) the library: 0, 3 (no folder ever
  // given), 1 (a store error) or the LCR object's own result. A store error during the reconciliation
  // alone is traced and the library stays loaded.
  int Init(const std::wstring& folder);
  // Writes the used flags of the stored rates that the library knows: 0, or 1 for a store error
  // before anything was written.
  int CommitChanges();
  int Unload();
  int EnableLcr();
  int DisableLcr();
  // The LCR object: null before the first Init that got past its folder check.
  SLcr* GetLcr() const { return m_Lcr.load(); }
  // The object's rate table (empty without an object) and the time of its rate data.
  const SLcr::SRateTable& GetRates() const;
  int GetRateDataTime(Tools::STime& time) const;
  unsigned GetTraceModule() const { return m_TraceModule; }

private:
  // The store's rates against the library's: stale ones removed, new ones added, flags applied.
  void ReconcileRates(SLcrImpl& lcr, const std::wstring& folderAsPassed);
  // The default rate from the global configuration's own provider.
  void SetDefaultRateFromStore(SLcrImpl& lcr);

  std::atomic<SLcrImpl*> m_Lcr{nullptr};
  unsigned m_TraceModule = 0;
  std::wstring m_Folder;
  // Keeps two reloads from creating the object or taking the folder at once.
  Tools::SMutex m_InitMutex;
};

// The process-wide configuration that the start-up made: null while the server has no least-cost
// routing ("noLCR", before the start-up step, after the teardown). Holding the pointer keeps the
// configuration and its LCR object alive through the teardown.
std::shared_ptr<SLcrConfig> GetLcrConfig();

}  // namespace LCR
