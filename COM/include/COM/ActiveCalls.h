// The calls running on the server as an administration tool lists them: one enumerator object over a
// snapshot of the CDR manager's active records, answering in the record form of version 5 (without the
// call id) or of version 7, whichever the creator bound it to.
#pragma once

#include <cstdint>
#include <map>

#include "COM/EnumOnWs.h"
#include "COM/UserInterfaces.h"
#include "Gatekeeper/Cdr.h"
#include "com/Guid.h"
#include "com/Variant.h"

// One running call. Strings are BSTRs the receiver frees; a field is valid when its bit is set.
struct SClActiveCall5 {
  uint32_t m_validEntries = 0;
  BSTR m_OrigNumber = nullptr;    // 0x1
  BSTR m_DestNumber = nullptr;    // 0x2
  BSTR m_OrigName = nullptr;      // 0x4
  BSTR m_DestName = nullptr;      // 0x8
  BSTR m_OrigDevice = nullptr;    // 0x10
  BSTR m_DestDevice = nullptr;    // 0x20
  int32_t m_State = 0;            // 0x40: 0 set up or alerting, 1 busy, 2 no answer, 3 rejected, 4 other
  BSTR m_Charges = nullptr;       // 0x80: currency, a blank, costs with a decimal comma
  SClTime m_Start;                // 0x100, local time
  SClTime m_Duration;             // 0x200: year and month 0, then days, hours, minutes, seconds
  BSTR m_ProjectNumber = nullptr; // 0x400
  BSTR m_CalledNumber = nullptr;  // 0x800
  BSTR m_CalledName = nullptr;    // 0x1000
};
struct SClActiveCall7 : SClActiveCall5 {
  uint32_t m_CallId = 0;          // 0x2000
};

struct ICl5EnumActiveCalls : IEnumRecords<SClActiveCall5> {
  static constexpr IID Iid = Com::GuidLiteral("{F8E553C3-4C00-11D3-80BC-00105A653379}");
};
struct ICl7EnumActiveCalls : IEnumRecords<SClActiveCall7> {
  static constexpr IID Iid = Com::GuidLiteral("{F8E5540B-4C00-11D3-80BC-00105A653379}");
};

namespace SClActiveCallsEnum {

// Active calls by call id, ascending; a copy owned by the enumerator's holder.
using SCallMap = std::map<uint32_t, VkGk::SCDR>;
using SCallHolder = CUE::CGenericDataHolder<SCallMap>;

template <class Record>
class SClActiveCalls;

// The enumerator over one snapshot. Only the interface it is bound to enumerates; the other answers
// E_FAIL.
template <>
class SClActiveCalls<VkGk::SCDR> : public Com::SComObjectNoLock<ICl5EnumActiveCalls, ICl7EnumActiveCalls> {
public:
  SClActiveCalls();
  ~SClActiveCalls() override;

  // Binds the object to the holder's map through `iid` (one of the two interfaces); E_NOINTERFACE
  // for any other.
  HRESULT Bind(REFIID iid, SCallHolder* holder);

  HRESULT Next(uint32_t celt, SClActiveCall5* rgelt, uint32_t* fetched) override;
  HRESULT Next(uint32_t celt, SClActiveCall7* rgelt, uint32_t* fetched) override;
  HRESULT Skip(uint32_t celt) override;
  HRESULT Reset() override;
  HRESULT Clone(IUnknown** out) override;

  // One element from one record; always S_OK.
  static HRESULT CopyElement5(SClActiveCall5& element, const VkGk::SCDR& cdr);
  static HRESULT CopyElement7(SClActiveCall7& element, const VkGk::SCDR& cdr);
  static void ClearElement(SClActiveCall5& element);

private:
  template <class Record, class Copy>
  HRESULT NextOf(bool bound, uint32_t celt, Record* rgelt, uint32_t* fetched, Copy copy);

  Com::SComPtr<SCallHolder> m_Holder;
  IID m_Bound = GUID_NULL;
  SCallMap::const_iterator m_Position;
};

}  // namespace SClActiveCallsEnum

namespace AdminCom {
// A new enumerator over a snapshot of the CDR manager's active calls, asked for `iid` (one of the two
// interfaces). E_FAIL without a CDR manager.
HRESULT CreateActiveCallsEnum(REFIID iid, void** out);
// The same over a given snapshot.
HRESULT CreateActiveCallsEnum(REFIID iid, const SClActiveCallsEnum::SCallMap& calls, void** out);
}  // namespace AdminCom
