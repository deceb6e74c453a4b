// The attribute record's location fields and intrusion numbers (versions 12 and 13): the dialling
// and time-zone data of the user's location as the server has them, read for every caller.
#include "COM/ClUser.h"
#include "COM/UserAttributeVersions.h"
#include "UserAttributeHelpers.h"
#include "config/CDSManager.h"

namespace {

using AdminCom::EUserAttrExtra;
using AdminCom::UserAttr::NewBstr;
using SConfigStore::CMSDateTime;
using SConfigStore::STarvoServer::CMLocationEntry;

std::wstring TextOf(bool isNull, const std::wstring& text) { return isNull ? std::wstring() : text; }

// The location's public access prefixes joined by ";" (a separator only after text already collected).
std::wstring JoinedPrefixes(const CMLocationEntry& location) {
  std::wstring joined;
  const auto prefixes = location.get_PublicAccessPrefixEntryCollection();
  for (int i = 0; i < prefixes.get_Count(); ++i) {
    if (!joined.empty()) joined += L";";
    joined += prefixes.get_Item(i).get_Prefix();
  }
  return joined;
}

// Whether daylight-saving time is in effect at the location now: the location's local time within
// its begin and its end, the end taken in standard time.
bool DaylightSavingNow(const CMLocationEntry& location) {
  const int64_t minute = 60 * 1000;
  const int64_t now = CMSDateTime::Now().UnixMilliseconds() + location.get_TimeZoneDelta() * minute;
  const int64_t begin = location.get_BeginDayLightSavingTime().UnixMilliseconds();
  const int64_t end =
      location.get_EndDayLightSavingTime().UnixMilliseconds() - location.get_DayLightSavingTimeDelta() * minute;
  return now >= begin && now <= end;
}

}  // namespace

void SClUser::FillLocationFields(const AdminCom::SUserAttrVersion& v, SClUserAttributes& attr) {
  const std::string name = std::string("SClUser::GetAttributes") + v.methodSuffix;
  auto mark = [&](EUserAttrExtra f) { AdminCom::ValidMask(v, attr, f) |= AdminCom::ValidMaskBit(v, f); };
  CDS::SCDSManager* cache = CDS::GetCDSManager();
  if (!cache) throw SConfigStore::CMException(L"no configuration store");
  // A user without a location of his own is at the default location.
  const CMLocationEntry location =
      cache->GetLocID(m_UserEntry.get_IsLocationIDNull() ? 0 : m_UserEntry.get_LocationID(), false);

  attr.m_CountryCode = NewBstr(TextOf(location.get_IsCountryCodeNull(), location.get_CountryCode()));
  mark(EUserAttrExtra::CountryCode);
  attr.m_AreaCode = NewBstr(TextOf(location.get_IsAreaCodeNull(), location.get_AreaCode()));
  mark(EUserAttrExtra::AreaCode);
  attr.m_InternationalCallPrefix =
      NewBstr(TextOf(location.get_IsInternationalCallPrefixNull(), location.get_InternationalCallPrefix()));
  mark(EUserAttrExtra::InternationalCallPrefix);
  attr.m_LongDistCallPrefix = NewBstr(TextOf(location.get_IsLongDistCallPrefixNull(), location.get_LongDistCallPrefix()));
  mark(EUserAttrExtra::LongDistCallPrefix);
  attr.m_PublicAccessPrefixes = NewBstr(JoinedPrefixes(location));
  mark(EUserAttrExtra::PublicAccessPrefixes);
  attr.m_TimeZoneDelta = location.get_IsTimeZoneDeltaNull() ? 0 : location.get_TimeZoneDelta();
  mark(EUserAttrExtra::TimeZoneDelta);
  if (!location.get_IsDayLightSavingTimeDeltaNull()) {
    attr.m_DayLightSavingTimeDelta = location.get_DayLightSavingTimeDelta();
    mark(EUserAttrExtra::DayLightSavingTimeDelta);
    if (!location.get_IsBeginDayLightSavingTimeNull() && !location.get_IsEndDayLightSavingTimeNull()) {
      attr.m_bDayLightSavingTime = DaylightSavingNow(location) ? 1 : 0;
      mark(EUserAttrExtra::DayLightSavingTime);
    }
  }

  // The intrusion numbers: once more on the entry read afresh when another writer changed it
  // meanwhile; a store failure leaves them empty and never fails the call.
  std::wstring intrusion;
  try {
    try {
      intrusion = m_UserEntry.GetIntrusionNumbers();
    } catch (const SConfigStore::CMSDBConcurrencyException& e) {
      COMAPI_TRACE(Tools::TraceWarning, this, name.c_str(), "() " << SConfigStore::ToUtf8(e.get_Message()));
      COMAPI_TRACE(Tools::TraceWarning, this, name.c_str(), "() Retry");
      BindEntry(true);
      intrusion = m_UserEntry.GetIntrusionNumbers();
    }
  } catch (const SConfigStore::CMException& e) {
    COMAPI_TRACE(Tools::TraceError, this, name.c_str(), "() " << SConfigStore::ToUtf8(e.get_Message()));
    intrusion.clear();
  }
  attr.m_IntrusionNumbers = NewBstr(intrusion);
  mark(EUserAttrExtra::IntrusionNumbers);
}
