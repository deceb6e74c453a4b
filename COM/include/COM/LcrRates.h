// The least-cost-routing rates for administration clients: a snapshot of the rate table to
// enumerate, and the switches that act on the live rates (one rate, a whole set, the choice written
// to the store) with the date of the rate data.
#pragma once

#include <cstdint>
#include <memory>

#include "COM/UserInterfaces.h"
#include "COM/ComMethod.h"
#include "COM/EnumOnWs.h"
#include "com/Variant.h"
#include "lcr/Lcr.h"

namespace LCR {
class SLcrConfig;
}

struct SClLCRRate {
  uint32_t m_RateId = 0;
  BSTR m_ShortText = nullptr;  // up to 30 characters
  int32_t m_bUsed = 0;
  int32_t m_bRegistrationRequired = 0;
  BSTR m_Name = nullptr;
  int32_t m_bFlag1 = 0;
  int32_t m_bFax = 0;
  int32_t m_bFlag2 = 0;
  BSTR m_SecondName = nullptr;
};

struct IClEnumLCR : IEnumRecords<SClLCRRate> {
  static constexpr IID Iid = Com::GuidLiteral("{F8E552BF-4C00-11D3-80BC-00105A653379}");
};

struct IClLCRConfig : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E552C0-4C00-11D3-80BC-00105A653379}");
  // Switches one rate on (non-zero) or off.
  virtual HRESULT EnableRate(uint32_t rateId, int32_t enable) = 0;
  // Switches every rate off, then the `count` given ones on, in order; the first failure ends it.
  virtual HRESULT EnableRates(uint32_t count, const uint32_t* rateIds) = 0;
  // Writes the rate choice to the store.
  virtual HRESULT CommitChanges() = 0;
};

struct ICl4LCRConfig : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5534E-4C00-11D3-80BC-00105A653379}");
  // The time of the rate data, in local time.
  virtual HRESULT GetLCRDataDate(SClTime* date) = 0;
};

namespace AdminCom {
using SLcrRateTable = LCR::SLcr::SRateTable;
}

namespace CUE {
template <>
struct GenericCopy<SClLCRRate, AdminCom::SLcrRateTable::value_type> {
  static HRESULT Copy(SClLCRRate& record, const AdminCom::SLcrRateTable::value_type& rate, int32_t bias);
  static void Clear(SClLCRRate& record);
};
}  // namespace CUE

namespace SClLCREnum {

using SRateCopy = CUE::GenericCopy<SClLCRRate, AdminCom::SLcrRateTable::value_type>;
using SRateEnum = CComEnumOnSTL<IClEnumLCR, SRateCopy, AdminCom::SLcrRateTable>;

// The snapshot's enumerator and the switches in one object; a clone of its enumerator is a plain
// enumerator over the same snapshot.
class SClLCR : public Com::SComObjectNoLock<IEnumOnSTLImpl<IClEnumLCR, SRateCopy, AdminCom::SLcrRateTable>,
                                            IClLCRConfig, ICl4LCRConfig>,
               public STraceCOMError {
public:
  SClLCR();
  ~SClLCR() override;

  // Binds the object to the holder of the snapshot and to the configuration the switches act on.
  void Bind(CUE::CGenericDataHolder<AdminCom::SLcrRateTable>* holder, std::shared_ptr<LCR::SLcrConfig> config);

  HRESULT EnableRate(uint32_t rateId, int32_t enable) override;
  HRESULT EnableRates(uint32_t count, const uint32_t* rateIds) override;
  HRESULT CommitChanges() override;
  HRESULT GetLCRDataDate(SClTime* date) override;

  // An object over a snapshot of the configuration's rates, asked for `iid`.
  static HRESULT Create(std::shared_ptr<LCR::SLcrConfig> config, REFIID iid, void** out);

private:
  std::shared_ptr<LCR::SLcrConfig> m_pLcrConfig;
};

}  // namespace SClLCREnum
