// The least-cost-routing engine as the gatekeeper's address resolution asks it for a trunk
// destination's carrier prefix. The PBX's least-cost-routing configuration registers its engine here when it starts and
// removes it (null) when it stops; without one, the resolution goes on without a provider.
#pragma once

#include <string>

namespace Tools {
class STime;
}

namespace VkTCL {

class SLcrEngine {
public:
  // The number is not complete enough to choose a provider; every other result counts as success.
  static constexpr int NumberIncomplete = 7;

  // carrierPrefix receives the chosen provider's prefix; the three other outputs are the engine's.
  virtual int GetBestProvider(const std::wstring& number, const Tools::STime& time, int reserved, int rateOrder,
                              int& out1, int& out2, int& out3, std::wstring& carrierPrefix,
                              const std::wstring& longDistancePrefixAndArea, const std::wstring& countryCode,
                              const std::wstring& internationalPrefix, int ownProviderRateId, int reserved2) = 0;

protected:
  ~SLcrEngine() = default;
};

// Registration: the last one wins, null removes. The engine must outlive its registration.
void SetLcrEngine(SLcrEngine* engine);
SLcrEngine* GetLcrEngine();

}  // namespace VkTCL
