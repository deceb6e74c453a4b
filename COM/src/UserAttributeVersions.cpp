// The user attribute record's versions: the tables, the fields later versions add (read from and
// written to the user's store entry), the version methods and the record's wire form.
#include "COM/UserAttributeVersions.h"

#include <array>
#include <cstddef>
#include <ctime>

#include "COM/ClUser.h"
#include "com/ComError.h"
#include "UserAttributeHelpers.h"
#include "velklib/Utf8.h"

namespace AdminCom {

namespace {

using E = EUserAttrExtra;
using A = EUserAttrAccess;

constexpr uint32_t Upto(E last) { return (2u << static_cast<int>(last)) - 1u; }
constexpr uint32_t Only(E f) { return 1u << static_cast<int>(f); }

constexpr SUserAttrVersion kVersions[] = {
    {1, "SClUserAttributes", "", true, 164, 4, 0, false},
    {2, "SClUserAttributes2", "2", true, 172, 16, Only(E::FaxType) | Only(E::ExchangeMailbox), true},
    {4, "SClUserAttributes4", "4", false, 188, 4, Upto(E::Reserved2), true},
    {5, "SClUserAttributes5", "5", false, 200, 4, Upto(E::CodecT38), true},
    {7, "SClUserAttributes7", "7", false, 204, 4, Upto(E::RecordingCodec), true},
    {8, "SClUserAttributes8", "8", false, 228, 4, Upto(E::LoginDeviceType), true},
    {12, "SClUserAttributes12", "12", false, 268, 4, Upto(E::IntrusionNumbers), true, true, true},
    {13, "SClUserAttributes13", "13", false, 268, 4, Upto(E::Reserved3), true, false, false, true},
};

constexpr SUserAttrExtraInfo kExtras[] = {
    {E::FaxType, "m_FaxType", A::All, A::Admin, 0},
    {E::ExchangeMailbox, "m_ExchangeMailbox", A::Admin, A::Admin, 80},
    {E::ExchangeMailboxID, "m_ExchangeMailboxID", A::Admin, A::Admin, 256},
    {E::Reserved1, "m_Reserved1", A::None, A::None, 0},
    {E::LastFailedPINAuth, "m_LastFailedPINAuth", A::Admin, A::Admin, 0},
    {E::NumFailedPINAuth, "m_NumFailedPINAuth", A::Admin, A::Admin, 0},
    {E::Reserved2, "m_Reserved2", A::None, A::None, 0},
    {E::CodecG711, "m_bCodecG711", A::All, A::All, 0},
    {E::CodecG729, "m_bCodecG729", A::All, A::All, 0},
    {E::CodecT38, "m_bCodecT38", A::All, A::All, 0},
    {E::RecordingCodec, "m_RecordingCodec", A::All, A::All, 0},
    {E::SIPLoginAllowed, "m_bSIPLoginAllowed", A::Admin, A::Admin, 0},
    {E::SIPUserID, "m_SIPUserID", A::All, A::Admin, 256},
    {E::SIPUserName, "m_SIPUserName", A::All, A::Admin, 256},
    {E::SIPPassword, "m_SIPPassword", A::All, A::All, 128},
    {E::SIPAuthMode, "m_SIPAuthMode", A::All, A::Admin, 0},
    {E::LoginDeviceType, "m_LoginDeviceType", A::All, A::All, 0},
    {E::CountryCode, "m_CountryCode", A::All, A::None, 0},
    {E::AreaCode, "m_AreaCode", A::All, A::None, 0},
    {E::InternationalCallPrefix, "m_InternationalCallPrefix", A::All, A::None, 0},
    {E::LongDistCallPrefix, "m_LongDistCallPrefix", A::All, A::None, 0},
    {E::PublicAccessPrefixes, "m_PublicAccessPrefixes", A::All, A::None, 0},
    {E::TimeZoneDelta, "m_TimeZoneDelta", A::All, A::None, 0},
    {E::DayLightSavingTimeDelta, "m_DayLightSavingTimeDelta", A::All, A::None, 0},
    {E::DayLightSavingTime, "m_bDayLightSavingTime", A::All, A::None, 0},
    {E::IntrusionNumbers, "m_IntrusionNumbers", A::All, A::None, 0},
    {E::Reserved3, "m_Reserved3", A::None, A::None, 0},
};
static_assert(std::size(kExtras) == static_cast<size_t>(E::Count));

// The first version's fields as they travel, in record order, after the header.
enum class EKind { Int, UInt, Text, Time, Byte };
struct SWireField {
  const char* name;
  EKind kind;
  size_t offset;
};
#define WIRE_FIELD(name, kind) SWireField{#name, EKind::kind, offsetof(SClUserAttributes, name)}
const SWireField kHeader[] = {WIRE_FIELD(m_Version, Int), WIRE_FIELD(m_Size, Int)};
const SWireField kBaseFields[] = {
    WIRE_FIELD(m_validEntries, UInt), WIRE_FIELD(m_validEntries2, UInt), WIRE_FIELD(m_UserId, UInt),
    WIRE_FIELD(m_Name, Text), WIRE_FIELD(m_PrimaryGroupId, UInt), WIRE_FIELD(m_bDefaultFwd, Int),
    WIRE_FIELD(m_bSuppressOwnNumber, Int), WIRE_FIELD(m_bDeleteRedialListOnExit, Int),
    WIRE_FIELD(m_bDeletePhoneCallListOnExit, Int), WIRE_FIELD(m_bDeletePhoneCBListOnExit, Int),
    WIRE_FIELD(m_bSecondaryCallEnabled, Int), WIRE_FIELD(m_bForwardSecondaryCall, Int),
    WIRE_FIELD(m_bEnablePhoneCallList, Int), WIRE_FIELD(m_bRedialImmediately, Int),
    WIRE_FIELD(m_bDisableLCRForNextCall, Int), WIRE_FIELD(m_DefaultFwdNumber, Text),
    WIRE_FIELD(m_maxRedialListLength, UInt), WIRE_FIELD(m_maxPhoneCallListLength, UInt),
    WIRE_FIELD(m_UserDataDir, Text), WIRE_FIELD(m_EMailAddress, Text), WIRE_FIELD(m_ShortName, Text),
    WIRE_FIELD(m_bFwdOnBusy, Int), WIRE_FIELD(m_bFwdOnNoAnswer, Int), WIRE_FIELD(m_FwdOnBusyNumber, Text),
    WIRE_FIELD(m_FwdOnNoAnswerNumber, Text), WIRE_FIELD(m_FwdOnNoAnswerTimeout, UInt),
    WIRE_FIELD(m_VoiceMailFile, Text), WIRE_FIELD(m_MaxVoiceMailRecordingLen, Int), WIRE_FIELD(m_Comment, Text),
    WIRE_FIELD(m_ZanduPin, Text), WIRE_FIELD(m_bLocked, Int), WIRE_FIELD(m_bAutoLogin, Int),
    WIRE_FIELD(m_AutoLoginPhone, Text), WIRE_FIELD(m_AutoLoginEndpoint, UInt), WIRE_FIELD(m_H323Alias, Text),
    WIRE_FIELD(m_bH323LoginAllowed, Int), WIRE_FIELD(m_NumNTAccounts, Int), WIRE_FIELD(m_bVoiceMailSent, Int),
};
const SWireField kExtraFields[] = {
    WIRE_FIELD(m_FaxType, Int),         WIRE_FIELD(m_ExchangeMailbox, Text), WIRE_FIELD(m_ExchangeMailboxID, Text),
    WIRE_FIELD(m_Reserved1, UInt),      WIRE_FIELD(m_LastFailedPINAuth, Time), WIRE_FIELD(m_NumFailedPINAuth, Int),
    WIRE_FIELD(m_Reserved2, UInt),      WIRE_FIELD(m_bCodecG711, Int),       WIRE_FIELD(m_bCodecG729, Int),
    WIRE_FIELD(m_bCodecT38, Int),       WIRE_FIELD(m_RecordingCodec, Int),   WIRE_FIELD(m_bSIPLoginAllowed, Int),
    WIRE_FIELD(m_SIPUserID, Text),      WIRE_FIELD(m_SIPUserName, Text),     WIRE_FIELD(m_SIPPassword, Text),
    WIRE_FIELD(m_SIPAuthMode, Int),     WIRE_FIELD(m_LoginDeviceType, Byte),
    WIRE_FIELD(m_CountryCode, Text),    WIRE_FIELD(m_AreaCode, Text),        WIRE_FIELD(m_InternationalCallPrefix, Text),
    WIRE_FIELD(m_LongDistCallPrefix, Text), WIRE_FIELD(m_PublicAccessPrefixes, Text),
    WIRE_FIELD(m_TimeZoneDelta, Int),   WIRE_FIELD(m_DayLightSavingTimeDelta, Int),
    WIRE_FIELD(m_bDayLightSavingTime, Int), WIRE_FIELD(m_IntrusionNumbers, Text), WIRE_FIELD(m_Reserved3, UInt),
};
const SWireField kThirdMask = WIRE_FIELD(m_validEntries3, UInt);
#undef WIRE_FIELD
static_assert(std::size(kExtraFields) == static_cast<size_t>(E::Count));

// The fields of a version on the wire, in record order (the accounts follow).
std::vector<SWireField> WireFields(const SUserAttrVersion& v) {
  std::vector<SWireField> fields;
  // Room for every field at once (g++ 12 at -O3 takes the first insert into an empty vector for an
  // overflow otherwise).
  fields.reserve(std::size(kHeader) + std::size(kBaseFields) + 1 + std::size(kExtraFields));
  if (v.header) fields.insert(fields.end(), std::begin(kHeader), std::end(kHeader));
  fields.insert(fields.end(), std::begin(kBaseFields), std::end(kBaseFields));
  if (v.thirdMask) fields.insert(fields.begin() + (v.header ? 4 : 2), kThirdMask);
  for (size_t i = 0; i < std::size(kExtraFields); ++i)
    if (v.Has(static_cast<E>(i))) fields.push_back(kExtraFields[i]);
  return fields;
}

template <class V>
V& At(SClUserAttributes& attr, size_t offset) {
  return *reinterpret_cast<V*>(reinterpret_cast<char*>(&attr) + offset);
}
template <class V>
const V& At(const SClUserAttributes& attr, size_t offset) {
  return *reinterpret_cast<const V*>(reinterpret_cast<const char*>(&attr) + offset);
}

Com::Remote::EArgKind WireKind(EKind kind) {
  using Com::Remote::EArgKind;
  switch (kind) {
    case EKind::Int: return EArgKind::Int32;
    case EKind::Text: return EArgKind::Bstr;
    case EKind::Time: return EArgKind::Int32Array;  // year, month, day, hour, minute, second
    case EKind::UInt:
    case EKind::Byte: break;
  }
  return EArgKind::UInt32;
}

}  // namespace

std::span<const SUserAttrVersion> UserAttrVersions() { return kVersions; }

const SUserAttrVersion* FindUserAttrVersion(int version) {
  for (const SUserAttrVersion& v : kVersions)
    if (v.version == version) return &v;
  return nullptr;
}

std::span<const SUserAttrExtraInfo> UserAttrExtras() { return kExtras; }

uint32_t ValidMaskBit(const SUserAttrVersion& v, EUserAttrExtra f) {
  const int bit = ValidBit(f);
  return 1u << (v.thirdMask && bit >= 28 ? bit - 28 : bit);
}

uint32_t& ValidMask(const SUserAttrVersion& v, SClUserAttributes& attr, EUserAttrExtra f) {
  return v.thirdMask && ValidBit(f) >= 28 ? attr.m_validEntries3 : attr.m_validEntries2;
}

const Com::Remote::SRecordInfo& UserAttributesRecord(const SUserAttrVersion& v) {
  static const auto records = [] {
    std::array<Com::Remote::SRecordInfo, std::size(kVersions)> all;
    for (size_t i = 0; i < std::size(kVersions); ++i) {
      all[i].name = kVersions[i].recordName;
      for (const SWireField& f : WireFields(kVersions[i])) all[i].fields.push_back({f.name, WireKind(f.kind)});
      all[i].fields.push_back({"m_NTAccounts", Com::Remote::EArgKind::BstrArray});
    }
    return all;
  }();
  return records[static_cast<size_t>(&v - kVersions)];
}

nlohmann::json UserAttributesToJson(const SUserAttrVersion& v, const SClUserAttributes& attr) {
  nlohmann::json out = nlohmann::json::object();
  for (const SWireField& f : WireFields(v)) {
    switch (f.kind) {
      case EKind::Int: out[f.name] = At<int32_t>(attr, f.offset); break;
      case EKind::UInt: out[f.name] = At<uint32_t>(attr, f.offset); break;
      case EKind::Byte: out[f.name] = static_cast<uint32_t>(At<uint8_t>(attr, f.offset)); break;
      case EKind::Text: {
        BSTR text = At<BSTR>(attr, f.offset);
        out[f.name] = text ? Tools::WideToUtf8(text) : std::string();
        break;
      }
      case EKind::Time: {
        const SClTime& t = At<SClTime>(attr, f.offset);
        out[f.name] = nlohmann::json::array({t.year, t.month, t.day, t.hour, t.minute, t.second});
        break;
      }
    }
  }
  nlohmann::json accounts = nlohmann::json::array();
  for (int32_t i = 0; i < attr.m_NumNTAccounts; ++i)
    accounts.push_back(attr.m_NTAccounts[i] ? Tools::WideToUtf8(attr.m_NTAccounts[i]) : std::string());
  out["m_NTAccounts"] = std::move(accounts);
  return out;
}

SClUserAttributes* UserAttributesFromJson(const SUserAttrVersion& v, const nlohmann::json& in) {
  const nlohmann::json& accounts = in["m_NTAccounts"];
  SClUserAttributes* attr = AllocUserAttributes(static_cast<int32_t>(accounts.size()));
  if (!attr) return nullptr;
  for (const SWireField& f : WireFields(v)) {
    const nlohmann::json& value = in[f.name];
    switch (f.kind) {
      case EKind::Int: At<int32_t>(*attr, f.offset) = value.get<int32_t>(); break;
      case EKind::UInt: At<uint32_t>(*attr, f.offset) = value.get<uint32_t>(); break;
      case EKind::Byte: At<uint8_t>(*attr, f.offset) = static_cast<uint8_t>(value.get<uint32_t>()); break;
      case EKind::Text:
        At<BSTR>(*attr, f.offset) = SysAllocString(Tools::Utf8ToWide(value.get<std::string>()).c_str());
        break;
      case EKind::Time: {
        // Six parts; missing ones are 0, out-of-range ones are cut to their width.
        int32_t part[6] = {};
        for (size_t i = 0; i < 6 && i < value.size(); ++i) part[i] = value[i].get<int32_t>();
        SClTime& t = At<SClTime>(*attr, f.offset);
        t.year = static_cast<uint16_t>(part[0]);
        t.month = static_cast<uint8_t>(part[1]);
        t.day = static_cast<uint8_t>(part[2]);
        t.hour = static_cast<uint8_t>(part[3]);
        t.minute = static_cast<uint8_t>(part[4]);
        t.second = static_cast<uint8_t>(part[5]);
        break;
      }
    }
  }
  const int32_t given = static_cast<int32_t>(accounts.size());
  for (int32_t i = 0; i < given; ++i)
    attr->m_NTAccounts[i] =
        SysAllocString(Tools::Utf8ToWide(accounts[static_cast<size_t>(i)].get<std::string>()).c_str());
  if (attr->m_NumNTAccounts > given) attr->m_NumNTAccounts = given;
  return attr;
}

}  // namespace AdminCom

// ---- the added fields on the user entry --------------------------------------------------------------

namespace {

using AdminCom::EUserAttrAccess;
using AdminCom::EUserAttrExtra;
using SConfigStore::SUsers::CMUserEntry;

using AdminCom::UserAttr::Limited;
using AdminCom::UserAttr::NewBstr;

// The failed-authentication time is kept as the local wall-clock time, counted as if it were UTC.
SConfigStore::CMSDateTime FromParts(const SClTime& t) {
  std::tm parts{};
  parts.tm_year = t.year - 1900;
  parts.tm_mon = t.month - 1;
  parts.tm_mday = t.day;
  parts.tm_hour = t.hour;
  parts.tm_min = t.minute;
  parts.tm_sec = t.second;
  return SConfigStore::CMSDateTime::FromUnixMilliseconds(static_cast<int64_t>(timegm(&parts)) * 1000);
}


}  // namespace

void SClUser::FillAddedFields(const AdminCom::SUserAttrVersion& v, SClUserAttributes& attr, bool admin) {
  const CMUserEntry& u = m_UserEntry;
  for (const AdminCom::SUserAttrExtraInfo& info : AdminCom::UserAttrExtras()) {
    if (!v.Has(info.field) || info.read == EUserAttrAccess::None) continue;
    if (info.read == EUserAttrAccess::Admin && !admin) continue;
    bool set = true;
    switch (info.field) {
      case EUserAttrExtra::FaxType: attr.m_FaxType = ToClTriState(u.get_IsFaxTypeNull() ? 0 : u.get_FaxType()); break;
      case EUserAttrExtra::ExchangeMailbox:
        if ((set = !u.get_IsExchangeMailboxNull())) attr.m_ExchangeMailbox = NewBstr(u.get_ExchangeMailbox());
        break;
      case EUserAttrExtra::ExchangeMailboxID:
        if ((set = !u.get_IsExchangeMailboxIDNull())) attr.m_ExchangeMailboxID = NewBstr(u.get_ExchangeMailboxID());
        break;
      case EUserAttrExtra::LastFailedPINAuth:
        if ((set = !u.get_IsLastFailedPINAuthLocalNull())) attr.m_LastFailedPINAuth = AdminCom::UserAttr::TimeParts(u.get_LastFailedPINAuthLocal());
        break;
      case EUserAttrExtra::NumFailedPINAuth:
        if ((set = !u.get_IsNumFailedPINAuthNull())) attr.m_NumFailedPINAuth = u.get_NumFailedPINAuth();
        break;
      case EUserAttrExtra::CodecG711: attr.m_bCodecG711 = u.get_CodecG711() ? 1 : 0; break;
      case EUserAttrExtra::CodecG729: attr.m_bCodecG729 = u.get_CodecG729() ? 1 : 0; break;
      case EUserAttrExtra::CodecT38: attr.m_bCodecT38 = u.get_CodecT38() ? 1 : 0; break;
      case EUserAttrExtra::RecordingCodec:
        if ((set = !u.get_IsRecordingCodecNull())) attr.m_RecordingCodec = u.get_RecordingCodec();
        break;
      case EUserAttrExtra::SIPLoginAllowed: attr.m_bSIPLoginAllowed = u.get_SIPLoginAllowed() ? 1 : 0; break;
      case EUserAttrExtra::SIPUserID:
        if ((set = !u.get_IsSIPUserIDNull())) attr.m_SIPUserID = NewBstr(u.get_SIPUserID());
        break;
      case EUserAttrExtra::SIPUserName:
        if ((set = !u.get_IsSIPUserNameNull())) attr.m_SIPUserName = NewBstr(u.get_SIPUserName());
        break;
      case EUserAttrExtra::SIPPassword:
        if ((set = !u.get_IsSIPPasswordNull())) attr.m_SIPPassword = NewBstr(u.get_SIPPasswordDecrypted());
        break;
      case EUserAttrExtra::SIPAuthMode: attr.m_SIPAuthMode = u.get_SIPAuthMode(); break;
      case EUserAttrExtra::LoginDeviceType: attr.m_LoginDeviceType = static_cast<uint8_t>(u.get_LoginDeviceType()); break;
      default: set = false; break;
    }
    if (set) AdminCom::ValidMask(v, attr, info.field) |= AdminCom::ValidMaskBit(v, info.field);
  }
  if (v.Has(EUserAttrExtra::CountryCode)) FillLocationFields(v, attr);
}

void SClUser::ApplyAddedFields(const AdminCom::SUserAttrVersion& v, const SClUserAttributes& attr,
                               EUserAttrAccess who) {
  CMUserEntry& u = m_UserEntry;
  for (const AdminCom::SUserAttrExtraInfo& info : AdminCom::UserAttrExtras()) {
    if (!v.Has(info.field) || info.write != who) continue;
    if (!(attr.m_validEntries2 & (1u << AdminCom::ValidBit(info.field)))) continue;
    auto text = [&](BSTR value, void (CMUserEntry::*set)(const std::wstring&), void (CMUserEntry::*setNull)()) {
      const std::wstring given = Limited(value, info.limit);
      if (given.empty() && v.keepsEmptyPassword && info.field == EUserAttrExtra::SIPPassword)
        u.set_SIPPassword(std::wstring());
      else if (given.empty())
        (u.*setNull)();
      else
        (u.*set)(given);
    };
    switch (info.field) {
      case EUserAttrExtra::FaxType: u.set_FaxType(ToClTriState(attr.m_FaxType)); break;
      case EUserAttrExtra::ExchangeMailbox:
        text(attr.m_ExchangeMailbox, &CMUserEntry::set_ExchangeMailbox, &CMUserEntry::set_ExchangeMailboxNull);
        break;
      case EUserAttrExtra::ExchangeMailboxID:
        text(attr.m_ExchangeMailboxID, &CMUserEntry::set_ExchangeMailboxID, &CMUserEntry::set_ExchangeMailboxIDNull);
        break;
      case EUserAttrExtra::LastFailedPINAuth: u.set_LastFailedPINAuthLocal(FromParts(attr.m_LastFailedPINAuth)); break;
      case EUserAttrExtra::NumFailedPINAuth: u.set_NumFailedPINAuth(attr.m_NumFailedPINAuth); break;
      case EUserAttrExtra::CodecG711: u.set_CodecG711(attr.m_bCodecG711 != 0); break;
      case EUserAttrExtra::CodecG729: u.set_CodecG729(attr.m_bCodecG729 != 0); break;
      case EUserAttrExtra::CodecT38: u.set_CodecT38(attr.m_bCodecT38 != 0); break;
      case EUserAttrExtra::RecordingCodec: u.set_RecordingCodec(attr.m_RecordingCodec); break;
      case EUserAttrExtra::SIPLoginAllowed: u.set_SIPLoginAllowed(attr.m_bSIPLoginAllowed != 0); break;
      case EUserAttrExtra::SIPUserID:
        text(attr.m_SIPUserID, &CMUserEntry::set_SIPUserID, &CMUserEntry::set_SIPUserIDNull);
        break;
      case EUserAttrExtra::SIPUserName:
        text(attr.m_SIPUserName, &CMUserEntry::set_SIPUserName, &CMUserEntry::set_SIPUserNameNull);
        break;
      case EUserAttrExtra::SIPPassword:
        text(attr.m_SIPPassword, &CMUserEntry::set_SIPPassword, &CMUserEntry::set_SIPPasswordNull);
        break;
      case EUserAttrExtra::SIPAuthMode:
        if (attr.m_SIPAuthMode < 0 || attr.m_SIPAuthMode > 2) {
          const std::string name = std::string("SClUser::SetAttributes") + v.methodSuffix;
          COMAPI_TRACE(Tools::TraceWarning, this, name.c_str(), "() invalid SIPAuthMode");
          Com::IssueError(E_INVALIDARG);
        }
        u.set_SIPAuthMode(attr.m_SIPAuthMode);
        break;
      case EUserAttrExtra::LoginDeviceType: u.set_LoginDeviceType(attr.m_LoginDeviceType); break;
      default: break;
    }
  }
}

// ---- the version methods --------------------------------------------------------------------------

#define USER_ATTRIBUTE_VERSION(N)                                                                       \
  HRESULT SClUser::GetAttributes##N(SClUserAttributes##N** ppAttr) {                                   \
    return ReadAttributes(*AdminCom::FindUserAttrVersion(N), ppAttr);                                  \
  }                                                                                                    \
  HRESULT SClUser::SetAttributes##N(SClUserAttributes##N* attr) {                                      \
    return WriteAttributes(*AdminCom::FindUserAttrVersion(N), attr);                                   \
  }
USER_ATTRIBUTE_VERSION(2)
USER_ATTRIBUTE_VERSION(4)
USER_ATTRIBUTE_VERSION(5)
USER_ATTRIBUTE_VERSION(7)
USER_ATTRIBUTE_VERSION(8)
USER_ATTRIBUTE_VERSION(12)
#undef USER_ATTRIBUTE_VERSION

HRESULT SClUser::GetAttributes13(SClUserAttributes13** ppAttr) {
  return ReadAttributes(*AdminCom::FindUserAttrVersion(13), ppAttr);
}
