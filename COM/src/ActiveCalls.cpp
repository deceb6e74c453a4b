/*
 * Lists the running calls for clients as a COM enumerator over a snapshot of call records.
 * CreateActiveCallsEnum puts the snapshot in a reference-counted holder and binds an enumerator to
 * one of two interfaces, which fixes the element version it hands out. Next then turns records
 * into elements whose texts are BSTRs and whose mask tells which fields carry a value. Clones
 * share the holder but move on their own. The holder must have its data before an enumerator is
 * bound, because positions are iterators into the holder's map.
 */
#include "COM/ActiveCalls.h"

#include <new>

#include "COM/ComMethod.h"
#include "COM/ServerStatus.h"
#include "Gatekeeper/CdrManager.h"
#include "config/CDSManager.h"
#include "lcr/LcrConfig.h"
#include "velklib/String.h"
#include "velklib/Time.h"

namespace SClActiveCallsEnum {

namespace {

using Self = SClActiveCalls<VkGk::SCDR>;

BSTR NewText(const std::wstring& text) { return Com::BstrFromWString(text); }
// Null for an empty text, which leaves the field's valid bit clear in CopyElement5.
BSTR TextIfAny(const std::wstring& text) { return text.empty() ? nullptr : NewText(text); }

// A party's name: the record's own, else the store's name of the party's user or trunk.
BSTR PartyName(const std::wstring& recorded, bool known, int32_t id, int32_t entityType) {
  if (!recorded.empty()) return NewText(recorded);
  if (!known) return nullptr;
  try {
    if (CDS::SCDSManager* cache = CDS::GetCDSManager()) return TextIfAny(cache->GetEntName(static_cast<VkTCL::EntityType>(entityType), id));
  } catch (const SConfigStore::CMException&) {
    // A party the store cannot name stays without a name.
  }
  return nullptr;
}

// The call result as the list shows it.
int32_t ListState(int result) {
  // The two numberings differ in order: result 3 stays 3 but result 4 becomes 2, and a result
  // outside 0 to 4 shows as 4.
  switch (result) {
    case 0: case 1: return 0;
    case 2: return 1;
    case 3: return 3;
    case 4: return 2;
    default: return 4;
  }
}

// Currency (or routing's currency), a blank and the costs with two decimals and a decimal comma.
std::wstring Charges(const VkGk::SCDR& cdr) {
  std::wstring text = cdr.GetCurrency();
  bool blank = true;
  if (text.empty()) {
    if (const std::shared_ptr<LCR::SLcrConfig> lcr = LCR::GetLcrConfig()) {
      if (const LCR::SLcr* routing = lcr->GetLcr())
        text = routing->GetCurrency();
      else
        blank = false;
    }
  }
  if (blank) text += L' ';
  const std::string costs = Tools::FormatDouble(2, cdr.GetCosts(), 2);
  text.append(costs.begin(), costs.end());
  // Searched from the end, so a dot in the currency text stays: "Fr. 2.50" becomes "Fr. 2,50".
  const size_t dot = text.rfind(L'.');
  if (dot != std::wstring::npos) text[dot] = L',';
  return text;
}

SClTime StartTime(const Tools::STime& start) {
  SClTime t;
  std::tm local{};
  // A time that cannot be converted gives a record of zeros.
  if (!Tools::SafeLocalTime(start.GetTime(), &local)) return t;
  // std::tm counts years from 1900 and months from 0, so 125 and 0 become 2025 and 1.
  t.year = static_cast<uint16_t>(local.tm_year + 1900);
  t.month = static_cast<uint8_t>(local.tm_mon + 1);
  t.day = static_cast<uint8_t>(local.tm_mday);
  t.hour = static_cast<uint8_t>(local.tm_hour);
  t.minute = static_cast<uint8_t>(local.tm_min);
  t.second = static_cast<uint8_t>(local.tm_sec);
  return t;
}

// End minus start for an ended call, else now minus start (0 for a start in the future).
SClTime Duration(const VkGk::SCDR& cdr) {
  const Tools::STime start = cdr.GetStartTime();
  const Tools::STime end = cdr.GetEndTime();
  const Tools::STime now;
  int64_t ms = 0;
  if (cdr.HasEndTime() && end > start)
    ms = (end - start).GetMilliseconds();
  else if (now >= start)
    ms = (now - start).GetMilliseconds();
  // Each unit is the whole count less what the larger units hold. For 93784000 ms: 1 day, 26 - 24
  // = 2 hours, 1563 - 1560 = 3 minutes and 93784 - 93780 = 4 seconds.
  const int64_t days = ms / 86400000;
  const int64_t hours = ms / 3600000 - 24 * days;
  const int64_t minutes = ms / 60000 - 60 * (hours + 24 * days);
  const int64_t seconds = ms / 1000 - 60 * (minutes + 60 * (hours + 24 * days));
  SClTime t;
  // The field has eight bits, so the day count starts again at 0 after 255; year and month stay 0.
  t.day = static_cast<uint8_t>(days % 256);
  t.hour = static_cast<uint8_t>(hours);
  t.minute = static_cast<uint8_t>(minutes);
  t.second = static_cast<uint8_t>(seconds);
  return t;
}

}  // namespace

Self::SClActiveCalls() { COMAPI_TRACE(Tools::TraceInfo3, this, "SClActiveCalls::SClActiveCalls", "()"); }

Self::~SClActiveCalls() { COMAPI_TRACE(Tools::TraceInfo3, this, "SClActiveCalls::~SClActiveCalls", "()"); }

// Must succeed before any other method works. The interface chosen here decides which of the two
// Next methods answers.
HRESULT Self::Bind(REFIID iid, SCallHolder* holder) {
  if (iid != ICl5EnumActiveCalls::Iid && iid != ICl7EnumActiveCalls::Iid) return E_NOINTERFACE;
  if (!holder) return E_POINTER;
  m_Holder = holder;
  m_Bound = iid;
  m_Position = holder->GetData().begin();
  return S_OK;
}

// Overwrites the fields of `e` without freeing them, so the caller passes an element that holds no
// strings.
HRESULT Self::CopyElement5(SClActiveCall5& e, const VkGk::SCDR& source) {
  const VkGk::SCDR cdr(source);
  e.m_validEntries = 0;
  // Stores a text and marks it valid only when there is one; a null leaves its bit at 0.
  auto set = [&](BSTR& field, BSTR value, uint32_t bit) {
    field = value;
    if (value) e.m_validEntries |= bit;
  };
  set(e.m_OrigNumber, NewText(cdr.GetOrigNumber()), 0x1);
  set(e.m_DestNumber, NewText(cdr.GetDestNumber(true)), 0x2);
  int32_t id = 0, type = 0;
  bool known = cdr.GetOrigIdAndEntityType(id, type);
  set(e.m_OrigName, PartyName(cdr.GetOrigName(), known, id, type), 0x4);
  // Cleared so that the lookup of the called party cannot start from the caller's id and type.
  id = 0, type = 0;
  known = cdr.GetDestIdAndEntityType(id, type);
  set(e.m_DestName, PartyName(cdr.GetDestName(), known, id, type), 0x8);
  set(e.m_OrigDevice, TextIfAny(cdr.GetOrigDevice()), 0x10);
  set(e.m_DestDevice, TextIfAny(cdr.GetDestDevice()), 0x20);
  e.m_State = ListState(static_cast<int>(cdr.GetState()));
  // State, start and duration are plain values with no null, so their bits are set without a test.
  e.m_validEntries |= 0x40;
  set(e.m_Charges, NewText(Charges(cdr)), 0x80);
  e.m_Start = StartTime(cdr.GetStartTime());
  e.m_validEntries |= 0x100;
  e.m_Duration = Duration(cdr);
  e.m_validEntries |= 0x200;
  set(e.m_ProjectNumber, NewText(cdr.GetProjectNumber()), 0x400);
  set(e.m_CalledNumber, TextIfAny(cdr.GetCalledNumber(true)), 0x800);
  set(e.m_CalledName, TextIfAny(cdr.GetCalledName()), 0x1000);
  return S_OK;
}

HRESULT Self::CopyElement7(SClActiveCall7& e, const VkGk::SCDR& cdr) {
  // Has to come first: it resets the mask, and the bit for the call id is added to the result.
  CopyElement5(e, cdr);
  e.m_CallId = cdr.GetCallId();
  e.m_validEntries |= 0x2000;
  return S_OK;
}

// Gives back the strings CopyElement5 made. The fields become null, so clearing an element twice
// frees nothing twice; the mask is left as it was.
void Self::ClearElement(SClActiveCall5& e) {
  for (BSTR* field : {&e.m_OrigNumber, &e.m_DestNumber, &e.m_OrigName, &e.m_DestName, &e.m_OrigDevice,
                      &e.m_DestDevice, &e.m_Charges, &e.m_ProjectNumber, &e.m_CalledNumber, &e.m_CalledName}) {
    if (*field) SysFreeString(*field);
    *field = nullptr;
  }
}

template <class Record, class Copy>
HRESULT Self::NextOf(bool bound, uint32_t celt, Record* rgelt, uint32_t* fetched, Copy copy) {
  // As usual for COM enumerators, the fetched count may be left out only when exactly one element
  // is asked for.
  if (!rgelt || (celt != 1 && !fetched)) return E_POINTER;
  if (fetched) *fetched = 0;
  // Fails when the caller asks for the element version of the interface this object was not bound
  // to.
  if (!bound || !m_Holder) return E_FAIL;
  const SCallMap& calls = m_Holder->GetData();
  uint32_t n = 0;
  // The position outlasts the call, so the next call goes on from here. With 5 calls left and
  // `celt` 8, 5 elements are filled and S_FALSE comes back.
  for (; n < celt && m_Position != calls.end(); ++n, ++m_Position) copy(rgelt[n], m_Position->second);
  if (fetched) *fetched = n;
  return n < celt ? S_FALSE : S_OK;
}

HRESULT Self::Next(uint32_t celt, SClActiveCall5* rgelt, uint32_t* fetched) {
  return NextOf(m_Bound == ICl5EnumActiveCalls::Iid, celt, rgelt, fetched, &CopyElement5);
}

HRESULT Self::Next(uint32_t celt, SClActiveCall7* rgelt, uint32_t* fetched) {
  return NextOf(m_Bound == ICl7EnumActiveCalls::Iid, celt, rgelt, fetched, &CopyElement7);
}

HRESULT Self::Skip(uint32_t celt) {
  if (!m_Holder) return E_FAIL;
  // The end is tested before each step, so with 3 calls left Skip(3) succeeds and Skip(4) stops at
  // the end with S_FALSE.
  for (uint32_t i = 0; i < celt; ++i, ++m_Position)
    if (m_Position == m_Holder->GetData().end()) return S_FALSE;
  return S_OK;
}

HRESULT Self::Reset() {
  if (!m_Holder) return E_FAIL;
  m_Position = m_Holder->GetData().begin();
  return S_OK;
}

HRESULT Self::Clone(IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_Holder) return E_FAIL;
  Com::SComPtr<Self> clone = Com::MakeObject<Self>();
  if (!clone) return E_OUTOFMEMORY;
  // Both objects use the same holder, so the iterator copied next is valid in the clone too; Bind
  // alone would put it at the beginning.
  clone->Bind(m_Bound, m_Holder.Get());
  clone->m_Position = m_Position;
  return clone->QueryInterface(m_Bound, reinterpret_cast<void**>(out));
}

}  // namespace SClActiveCallsEnum

namespace AdminCom {

HRESULT CreateActiveCallsEnum(REFIID iid, const SClActiveCallsEnum::SCallMap& calls, void** out) {
  using namespace SClActiveCallsEnum;
  if (!out) return E_POINTER;
  *out = nullptr;
  Com::SComPtr<SCallHolder> holder = Com::MakeObject<SCallHolder>();
  Com::SComPtr<SClActiveCalls<VkGk::SCDR>> calls_ = Com::MakeObject<SClActiveCalls<VkGk::SCDR>>();
  if (!holder || !calls_) return E_OUTOFMEMORY;
  // Before Bind, which takes the first position from this data.
  holder->SetData(calls);
  HRESULT hr = calls_->Bind(iid, holder.Get());
  if (SUCCEEDED(hr)) hr = calls_->QueryInterface(iid, out);
  return hr;
}

// The list shows the calls of this moment; later changes need a new enumerator. Without a running
// CDR manager there is no list, and the result is E_FAIL.
HRESULT CreateActiveCallsEnum(REFIID iid, void** out) {
  VkGk::SCDRManager* cdr = RunningCDRManager();
  if (!cdr) return E_FAIL;
  VkGk::SCDRSnapshot calls;
  cdr->GetActiveCDRs(calls);
  return CreateActiveCallsEnum(iid, calls, out);
}

}  // namespace AdminCom
