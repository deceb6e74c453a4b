// Least-cost routing's place in the start-up: the configuration is made and loaded from the program's
// folder at its step (an absent or unusable library is reported in the event log and the server runs
// on without least-cost routing), switched on or off by the global "LCREnabled", offered to the
// gatekeeper's address resolution, and released in the teardown.
#include <mutex>
#include <new>

#include "LcrInternal.h"
#include "VkTCL/LcrEngine.h"
#include "com/HResult.h"
#include "config/CDSManager.h"
#include "lcr/LcrConfig.h"
#include "seam/StartupSeam.h"
#include "velklib/EventLog.h"

namespace LCR {

namespace {

// The service host's event for a least-cost-routing library that cannot be used, in its category.
constexpr unsigned kEventLcrNotLoaded = 0x81021004u;
constexpr unsigned short kServiceEventCategory = 1;

std::mutex processMutex;
std::shared_ptr<SLcrConfig> processConfig;

// `problem` says what is wrong with the library; the text adds what it means for the server.
void ReportNotLoaded(const std::wstring& problem) {
  try {
    Tools::SEventLog log;
    log.NewEvent(kEventLcrNotLoaded, Tools::EventLogInformationType, kServiceEventCategory);
    log.AddString(L"the least-cost-routing library trilcrll.dll (another vendor's rate library, not shipped) " + problem +
                  L": the server runs on without least-cost routing and chooses no providers");
    log.Report();
  } catch (const Tools::SEventLogException&) {
    // No event source: the trace of the load failure stands alone.
  }
}

// The gatekeeper asks for the carrier of a trunk destination with the location of the trunk and the
// own provider's rate id, as a voice call (no fax). Of the outputs it reads only the carrier prefix.
class SGatekeeperLcr final : public VkTCL::SLcrEngine {
public:
  int GetBestProvider(const std::wstring& number, const Tools::STime& time, int duration, int rateOrder, int& out1,
                      int& out2, int& out3, std::wstring& carrierPrefix, const std::wstring& longDistancePrefixAndArea,
                      const std::wstring& countryCode, const std::wstring& internationalPrefix, int ownProviderRateId,
                      int faxOnly) override {
    std::shared_ptr<SLcrConfig> config = GetLcrConfig();
    SLcr* lcr = config ? config->GetLcr() : nullptr;
    if (!lcr) return Result::NoLibrary;
    std::wstring dial = number;
    double price = 0;
    int32_t priceType = 0, rateId = 0;
    const int result = lcr->GetBestProvider(dial, time, duration, rateOrder, price, priceType, &rateId, carrierPrefix,
                                            longDistancePrefixAndArea, countryCode, internationalPrefix,
                                            ownProviderRateId, faxOnly != 0);
    // The price stays a double of the LCR object; the interface's integer slot carries none.
    out1 = 0;
    out2 = priceType;
    out3 = rateId;
    return result;
  }
};

SGatekeeperLcr gatekeeperLcr;

HRESULT Create(Srv::SStartupContext& context) {
  std::shared_ptr<SLcrConfig> config(new (std::nothrow) SLcrConfig());
  // Without a configuration the server runs without least-cost routing.
  if (!config) return S_OK;
  std::wstring folder = context.programFolder;
  if (!folder.empty() && folder.back() != L'/') folder += L'/';
  const int result = config->Init(folder);
  if (result == Result::LibraryNotFound) ReportNotLoaded(L"is not in " + (folder.empty() ? L"the program's folder" : folder));
  else if (result == Result::LibraryInitFailed) ReportNotLoaded(L"in " + folder + L" could not be initialised");
  else if (result == Result::FunctionMissing) ReportNotLoaded(L"in " + folder + L" lacks functions it must have (damaged or another version)");
  bool enabled = false;
  try {
    if (CDS::SCDSManager* cds = CDS::GetCDSManager()) enabled = cds->GetGlbCfg(false).get_LCREnabled();
  } catch (const SConfigStore::CMException& e) {
    VK_TRACE(Tools::TraceError, config->GetTraceModule(), config.get(), 0, "SLcrConfig::Init",
             "() CDS Exception: " << Internal::N(e.get_Message()));
  }
  if (enabled) config->EnableLcr();
  else config->DisableLcr();
  {
    std::lock_guard<std::mutex> guard(processMutex);
    processConfig = config;
  }
  VkTCL::SetLcrEngine(&gatekeeperLcr);
  return S_OK;
}

void Release() {
  VkTCL::SetLcrEngine(nullptr);
  std::shared_ptr<SLcrConfig> config;
  {
    std::lock_guard<std::mutex> guard(processMutex);
    config.swap(processConfig);
  }
}

Srv::SComponentHooks Hooks() {
  Srv::SComponentHooks hooks;
  hooks.create = Create;
  hooks.release = Release;
  return hooks;
}

Srv::SComponentRegistration registration(Srv::SComponentGroup::Lcr, Hooks());

}  // namespace

std::shared_ptr<SLcrConfig> GetLcrConfig() {
  std::lock_guard<std::mutex> guard(processMutex);
  return processConfig;
}

}  // namespace LCR
