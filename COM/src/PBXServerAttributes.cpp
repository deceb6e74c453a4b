// The server attribute records: the field table, the sources read from the store and the running
// server, the filling of each version, and the server object's GetAttributes methods.
#include "COM/PBXAttributes.h"

#include <cstddef>
#include <cstdio>

#include "COM/ClPBX.h"
#include "Gatekeeper/CdrManager.h"
#include "config/CDSManager.h"
#include "media_settings/CompressionCodec.h"
#include "service/PathHelper.h"
#include "velklib/Process.h"
#include "velklib/Utf8.h"

namespace AdminCom {

namespace {

using K = EPBXAttrKind;
using F = EPBXAttrFill;

#define PBX_FIELD(name, kind, version, word, bit, fill, admin)                                            \
  SPBXAttrField { #name, K::kind, offsetof(SClPBXAttributes12, name), kNoField, version, word, bit, F::fill, admin }
#define PBX_HEADER_FIELD(name, kind, word, bit, fill)                                                      \
  SPBXAttrField {                                                                                         \
    #name, K::kind, offsetof(SClPBXAttributes12, name), offsetof(SClPBXAttributes, name), 1, word, bit, F::fill, false \
  }

std::vector<SPBXAttrField> MakeFields() {
  return {
      PBX_HEADER_FIELD(m_CountryCode, Text, 1, 0x1, Always),
      PBX_HEADER_FIELD(m_AreaCode, Text, 1, 0x2, Always),
      PBX_HEADER_FIELD(m_NumberRangeStart, Text, 1, 0x4, Never),
      PBX_HEADER_FIELD(m_NumberRangeEnd, Text, 1, 0x8, Never),
      PBX_HEADER_FIELD(m_PublicAccessPrefix, Char, 1, 0x10, WhenSet),
      PBX_HEADER_FIELD(m_ServerDataDirectory, Text, 1, 0x20, Always),
      PBX_HEADER_FIELD(m_DefaultVoicemailFile, Text, 1, 0x40, WhenSet),
      PBX_HEADER_FIELD(m_UserRootDirectory, Text, 1, 0x80, Always),
      PBX_HEADER_FIELD(m_DefaultRedialListLen, Int, 1, 0x100, WhenSet),
      PBX_HEADER_FIELD(m_DefaultPhoneCallListLen, Int, 1, 0x200, WhenSet),
      PBX_HEADER_FIELD(m_InternationCallPrefix, Text, 1, 0x400, Always),
      PBX_HEADER_FIELD(m_LongDistanceCallPrefix, Text, 1, 0x800, Always),
      PBX_HEADER_FIELD(m_LCREnabled, Int, 1, 0x1000, Always),
      PBX_HEADER_FIELD(m_LCROwnProviderPrefix, Text, 1, 0x2000, WhenSet),
      PBX_HEADER_FIELD(m_VoiceMailServerName, Text, 1, 0x4000, WhenSet),
      PBX_HEADER_FIELD(m_VoiceMailSenderAddress, Text, 1, 0x8000, WhenSet),
      PBX_HEADER_FIELD(m_HoldMusicFile, Text, 1, 0x10000, WhenSet),
      PBX_FIELD(m_LogCDRMode, Int, 7, 1, 0x20000, Always, false),
      PBX_FIELD(m_CDRFileFolder, Text, 4, 1, 0x40000, WhenSet, false),
      PBX_FIELD(m_MaxCDRFileSize, Int, 4, 1, 0x80000, WhenSet, false),
      PBX_FIELD(m_DefaultSkinFileName, Text, 4, 1, 0x100000, WhenSet, false),
      PBX_FIELD(m_OSName, Text, 4, 1, 0x200000, Always, false),
      PBX_FIELD(m_Reserved1, Int, 4, 1, 0x400000, Zero, false),
      PBX_FIELD(m_ServerVersion, Version, 4, 1, 0x800000, Always, false),
      PBX_FIELD(m_ChargingUnitValue, Double, 4, 1, 0x1000000, WhenSet, false),
      PBX_FIELD(m_ChargingUnitCurrency, Text, 4, 1, 0x2000000, WhenSet, false),
      PBX_FIELD(m_CDRDBConnection, Text, 7, 1, 0x8000000, WhenSet, true),
      PBX_FIELD(m_DefaultCompressionCodec, Text, 7, 1, 0x10000000, Always, false),
      PBX_FIELD(m_SIPAuthMode, Int, 10, 1, 0x20000000, Always, false),
      PBX_FIELD(m_LoginDeviceType, Byte, 10, 1, 0x40000000, Always, false),
      PBX_FIELD(m_NonDeliverableNumber, Text, 10, 1, 0x80000000u, WhenSet, false),
      PBX_FIELD(m_HiddenCDRNumberDigits, Int, 11, 1, 0x20000000, Always, false),
      PBX_FIELD(m_SMTPUser, Text, 12, 2, 0x2, WhenSet, true),
      PBX_FIELD(m_SMTPPassword, Text, 12, 2, 0x4, WhenSet, true),
      PBX_FIELD(m_UseSMTPAuthentication, Int, 12, 2, 0x8, Always, true),
      PBX_FIELD(m_SmtpWithTls, Int, 12, 2, 0x10, Always, true),
      PBX_FIELD(m_SmtpPort, Int, 12, 2, 0x20, Always, true),
      PBX_FIELD(m_DefaultSIPRealm, Text, 12, 2, 0x40, WhenSet, false),
  };
}
#undef PBX_FIELD
#undef PBX_HEADER_FIELD

// Reads and writes a field of either layout.
template <class V>
V& At(void* base, size_t offset) {
  return *reinterpret_cast<V*>(static_cast<char*>(base) + offset);
}
template <class V>
const V& At(const void* base, size_t offset) {
  return *reinterpret_cast<const V*>(static_cast<const char*>(base) + offset);
}

BSTR NewBstr(const std::wstring& text) {
  BSTR s = SysAllocStringLen(text.c_str(), static_cast<uint32_t>(text.size()));
  if (!s) Com::IssueError(E_OUTOFMEMORY);
  return s;
}

// Fills the fields of `version` into the record at `base` whose field offsets `offsetOf` gives.
template <class OffsetOf>
void Fill(int version, bool admin, const SPBXAttrSources& sources, void* base, uint32_t& valid, uint32_t& valid2,
          OffsetOf offsetOf) {
  for (const SPBXAttrField& field : PBXAttrFields()) {
    int word = 1;
    uint32_t bit = 0;
    EPBXAttrFill fill = F::Never;
    if (!PBXAttrFieldIn(field, version, admin, word, bit, fill)) continue;
    const size_t at = offsetOf(field);
    if (at == kNoField || fill == F::Never) continue;
    const SPBXAttrSources::SValue* value = sources.Find(field.name);
    if (fill == F::WhenSet && !value) continue;
    const SPBXAttrSources::SValue none;
    const SPBXAttrSources::SValue& v = value ? *value : none;
    if (fill != F::Zero) {
      switch (field.kind) {
        case K::Text: At<BSTR>(base, at) = NewBstr(v.text); break;
        case K::Int: At<int32_t>(base, at) = static_cast<int32_t>(v.number); break;
        case K::Char: At<uint16_t>(base, at) = v.text.empty() ? 0 : static_cast<uint16_t>(v.text[0]); break;
        case K::Byte: At<uint8_t>(base, at) = static_cast<uint8_t>(static_cast<int64_t>(v.number) & 0xFF); break;
        case K::Double: At<double>(base, at) = v.number; break;
        case K::Version:
          for (int i = 0; i < 4; ++i) At<int32_t>(base, at + i * sizeof(int32_t)) = kServerVersion[i];
          break;
      }
    }
    (word == 1 ? valid : valid2) |= bit;
  }
}

template <class Record>
void FreeStrings(Record& record, bool header) {
  for (const SPBXAttrField& field : PBXAttrFields()) {
    const size_t at = header ? field.headerOffset : field.offset;
    if (field.kind != K::Text || at == kNoField) continue;
    SysFreeString(At<BSTR>(&record, at));
    At<BSTR>(&record, at) = nullptr;
  }
  record = Record{};
}

std::string Utf8(BSTR text) { return text ? Tools::WideToUtf8(std::wstring(text, SysStringLen(text))) : std::string(); }

Com::Remote::Json FieldsToJson(int version, const void* base, bool header) {
  Com::Remote::Json out = Com::Remote::Json::object();
  for (const SPBXAttrField& field : PBXAttrFields()) {
    if (field.firstVersion > version) continue;
    const size_t at = header ? field.headerOffset : field.offset;
    if (at == kNoField) continue;
    switch (field.kind) {
      case K::Text: out[field.name] = Utf8(At<BSTR>(base, at)); break;
      case K::Int: out[field.name] = At<int32_t>(base, at); break;
      case K::Char: out[field.name] = static_cast<int32_t>(At<uint16_t>(base, at)); break;
      case K::Byte: out[field.name] = static_cast<int32_t>(At<uint8_t>(base, at)); break;
      case K::Double: {
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", At<double>(base, at));
        out[field.name] = std::string(text);
        break;
      }
      case K::Version: {
        Com::Remote::Json numbers = Com::Remote::Json::array();
        for (int i = 0; i < 4; ++i) numbers.push_back(At<int32_t>(base, at + i * sizeof(int32_t)));
        out[field.name] = std::move(numbers);
        break;
      }
    }
  }
  return out;
}

}  // namespace

const std::vector<SPBXAttrVersion>& PBXAttrVersions() {
  static const std::vector<SPBXAttrVersion> versions = {
      {1, "GetAttributes", "SClPBXAttributes", Tools::TraceInfo3, 84, false},
      {2, "GetAttributes2", "SClPBXAttributes", Tools::TraceInfo2, 84, false},
      {4, "GetAttributes4", "SClPBXAttributes4", Tools::TraceInfo2, 136, false},
      {7, "GetAttributes7", "SClPBXAttributes7", Tools::TraceInfo2, 144, false},
      {10, "GetAttributes10", "SClPBXAttributes10", Tools::TraceInfo2, 160, true},
      {11, "GetAttributes11", "SClPBXAttributes11", Tools::TraceInfo2, 160, true},
      {12, "GetAttributes12", "SClPBXAttributes12", Tools::TraceInfo2, 184, true},
  };
  return versions;
}

const SPBXAttrVersion* FindPBXAttrVersion(int version) {
  for (const SPBXAttrVersion& v : PBXAttrVersions())
    if (v.version == version) return &v;
  return nullptr;
}

const std::vector<SPBXAttrField>& PBXAttrFields() {
  static const std::vector<SPBXAttrField> fields = MakeFields();
  return fields;
}

bool PBXAttrFieldIn(const SPBXAttrField& field, int version, bool admin, int& word, uint32_t& bit, EPBXAttrFill& fill) {
  if (field.firstVersion > version) return false;
  word = field.word;
  bit = field.bit;
  fill = field.fill;
  const std::string name = field.name;
  // The first version leaves out the call-list length and the own provider.
  if (version == 1 && (name == "m_DefaultPhoneCallListLen" || name == "m_LCROwnProviderPrefix")) fill = F::Never;
  // Version 7 gives the database connection to every caller; later ones to administrators only.
  bool adminOnly = field.adminOnly && !(version == 7 && name == "m_CDRDBConnection");
  if (adminOnly && !admin) fill = F::Never;
  // Version 12 moves the hidden digits' bit into the second word.
  if (version >= 12 && name == "m_HiddenCDRNumberDigits") word = 2, bit = 0x1;
  return true;
}

const SPBXAttrSources::SValue* SPBXAttrSources::Find(const std::string& field) const {
  for (const auto& [name, value] : values)
    if (name == field) return &value;
  return nullptr;
}

void SPBXAttrSources::SetText(const std::string& field, const std::wstring& text) {
  SValue v;
  v.text = text;
  values.emplace_back(field, std::move(v));
}

void SPBXAttrSources::SetNumber(const std::string& field, double number) {
  SValue v;
  v.number = number;
  values.emplace_back(field, std::move(v));
}

SPBXAttrSources ReadPBXAttrSources(int version) {
  SPBXAttrSources s;
  CDS::SCDSManager* cache = CDS::GetCDSManager();
  if (!cache) throw SConfigStore::CMException(L"no configuration store");
  // The global entry read afresh: a setting changed in the store shows at once.
  const SConfigStore::CMGlobalConfigEntry g = cache->GetLibManager().GetGlobalConfigEnum().GetCurrentObject();
  const SConfigStore::STarvoServer::CMLocationEntry loc = cache->GetDefLoc();

  auto text = [&](const char* field, bool isNull, const std::wstring& value) {
    if (!isNull) s.SetText(field, value);
  };
  auto number = [&](const char* field, bool isNull, double value) {
    if (!isNull) s.SetNumber(field, value);
  };
  if (!loc.IsNull()) {
    text("m_CountryCode", loc.get_IsCountryCodeNull(), loc.get_CountryCode());
    text("m_AreaCode", loc.get_IsAreaCodeNull(), loc.get_AreaCode());
    text("m_InternationCallPrefix", loc.get_IsInternationalCallPrefixNull(), loc.get_InternationalCallPrefix());
    text("m_LongDistanceCallPrefix", loc.get_IsLongDistCallPrefixNull(), loc.get_LongDistCallPrefix());
    const auto prefixes = loc.get_PublicAccessPrefixEntryCollection();
    if (prefixes.get_Count() > 0) {
      const auto first = prefixes.get_Item(0);
      if (!first.get_IsPrefixNull() && !first.get_Prefix().empty()) s.SetText("m_PublicAccessPrefix", first.get_Prefix());
    }
  }
  SPathHelper paths(true);
  s.SetText("m_ServerDataDirectory", paths.GetUNCSharePath());
  std::wstring userRoot = paths.GetUNCShareDir();
  if (userRoot.empty() || userRoot.back() != L'\\') userRoot += L'\\';
  s.SetText("m_UserRootDirectory", userRoot);
  // The store keeps the number for undeliverable calls with the default location.
  const std::wstring undeliverable = cache->GetDefLocUndelivNum();
  if (!undeliverable.empty()) s.SetText("m_NonDeliverableNumber", undeliverable);

  if (!g.IsNull()) {
    number("m_LCREnabled", g.get_IsLCREnabledNull(), g.get_LCREnabled() ? 1 : 0);
    if (!g.get_IsLCROwnProviderRateIdNull())
      s.SetText("m_LCROwnProviderPrefix", std::to_wstring(g.get_LCROwnProviderRateId()));
    text("m_VoiceMailServerName", g.get_IsMailServerNull(), g.get_MailServer());
    text("m_VoiceMailSenderAddress", g.get_IsVoiceMailSenderAddressNull(), g.get_VoiceMailSenderAddress());
    if (!g.get_IsHoldMusicFileNull()) {
      std::wstring file = g.get_HoldMusicFile();
      // The second version gives the file behind the data share.
      if (version == 2) paths.PrependBaseDir(file, paths.GetUNCSharePath());
      s.SetText("m_HoldMusicFile", file);
    }
    number("m_LogCDRMode", g.get_IsLogCDRModeNull(), static_cast<int>(g.get_LogCDRMode()));
    text("m_CDRFileFolder", g.get_IsCDRFileFolderNull(), g.get_CDRFileFolder());
    number("m_MaxCDRFileSize", g.get_IsMaxCDRFileSizeNull(), g.get_MaxCDRFileSize());
    // A single-precision setting, widened.
    number("m_ChargingUnitValue", g.get_IsChargingUnitValueNull(), static_cast<float>(g.get_ChargingUnitValue()));
    text("m_ChargingUnitCurrency", g.get_IsChargingUnitCurrencyNull(), g.get_ChargingUnitCurrency());
    number("m_SIPAuthMode", g.get_IsSIPAuthModeNull(), g.get_SIPAuthMode());
    number("m_LoginDeviceType", g.get_IsLoginDeviceTypeNull(), g.get_LoginDeviceType() & 0xFF);
    number("m_HiddenCDRNumberDigits", g.get_IsHiddenCDRNumberDigitsNull(), g.get_HiddenCDRNumberDigits());
    text("m_SMTPUser", g.get_IsSMTPUserNull(), g.get_SMTPUser());
    if (!g.get_IsSMTPPasswordNull()) s.SetText("m_SMTPPassword", g.get_SMTPPasswordDecrypted());
    number("m_UseSMTPAuthentication", g.get_IsUseSMTPAuthenticationNull(), g.get_UseSMTPAuthentication() ? 1 : 0);
    number("m_SmtpWithTls", g.get_IsSmtpWithTlsNull(), g.get_SmtpWithTls() ? 1 : 0);
    number("m_SmtpPort", g.get_IsSmtpPortNull(), g.get_SmtpPort());
    text("m_DefaultSIPRealm", g.get_IsDefaultSIPRealmNull(), g.get_DefaultSIPRealm());
    if (version >= 11) text("m_CDRDBConnection", g.get_IsCDRDBConnNull(), g.get_CDRDBConn());
  }
  if (version == 7 || version == 10) {
    std::wstring connection;
    if (VkGk::SCDRManagerImpl* cdr = VkGk::GetCDRManager()) cdr->GetDBConnectionText(connection);
    if (!connection.empty()) s.SetText("m_CDRDBConnection", connection);
  }
  s.SetText("m_OSName", Tools::Utf8ToWide(Tools::SProcess::GetOSNameNarrow()));
  s.SetText("m_DefaultCompressionCodec", Tools::Utf8ToWide(VkMedia::GetDefaultCompressionCodec()));
  return s;
}

void FillPBXAttributes(int version, bool admin, const SPBXAttrSources& sources, SClPBXAttributes12& record) {
  ClearPBXAttributes(record);
  Fill(version, admin, sources, &record, record.m_validEntries, record.m_validEntries2,
       [](const SPBXAttrField& f) { return f.offset; });
}

void FillPBXAttributes(int version, bool admin, const SPBXAttrSources& sources, SClPBXAttributes& record) {
  ClearPBXAttributes(record);
  record.m_Version = 1;
  record.m_Size = 84;
  uint32_t unused = 0;
  Fill(version, admin, sources, &record, record.m_validEntries, unused,
       [](const SPBXAttrField& f) { return f.headerOffset; });
}

void ClearPBXAttributes(SClPBXAttributes12& record) { FreeStrings(record, false); }
void ClearPBXAttributes(SClPBXAttributes& record) { FreeStrings(record, true); }

const Com::Remote::SRecordInfo& PBXAttrRecordInfo(int version) {
  static const std::vector<std::pair<int, Com::Remote::SRecordInfo>> records = [] {
    using Com::Remote::EArgKind;
    std::vector<std::pair<int, Com::Remote::SRecordInfo>> all;
    for (const SPBXAttrVersion& v : PBXAttrVersions()) {
      Com::Remote::SRecordInfo r{v.recordType, {}};
      if (v.version <= 2)
        r.fields = {{"m_Version", EArgKind::Int32}, {"m_Size", EArgKind::Int32}, {"m_validEntries", EArgKind::UInt32},
                    {"m_reserverd", EArgKind::UInt32}};
      else
        r.fields = {{"m_validEntries", EArgKind::UInt32}, {"m_validEntries2", EArgKind::UInt32}};
      for (const SPBXAttrField& f : PBXAttrFields()) {
        if (f.firstVersion > v.version || (v.version <= 2 && f.headerOffset == kNoField)) continue;
        const EArgKind kind = f.kind == K::Text || f.kind == K::Double ? EArgKind::Bstr
                              : f.kind == K::Version                   ? EArgKind::Int32Array
                                                                       : EArgKind::Int32;
        r.fields.push_back({f.name, kind});
      }
      all.emplace_back(v.version, std::move(r));
    }
    return all;
  }();
  for (const auto& entry : records)
    if (entry.first == version) return entry.second;
  return records.front().second;
}

Com::Remote::Json PBXAttributesToJson(int version, const SClPBXAttributes12& record) {
  Com::Remote::Json out = FieldsToJson(version, &record, false);
  out["m_validEntries"] = record.m_validEntries;
  out["m_validEntries2"] = record.m_validEntries2;
  return out;
}

Com::Remote::Json PBXAttributesToJson(const SClPBXAttributes& record) {
  Com::Remote::Json out = FieldsToJson(2, &record, true);
  out["m_Version"] = record.m_Version;
  out["m_Size"] = record.m_Size;
  out["m_validEntries"] = record.m_validEntries;
  out["m_reserverd"] = record.m_reserverd;
  return out;
}

}  // namespace AdminCom

using AdminCom::RunMethod;
using AdminCom::SMethodOptions;

namespace {

// The method pattern of every version: entry line, the administrator check where the version has
// administrators' fields, the sources, the pointer test, the filling.
template <class Record>
HRESULT GetAttributesOf(SClPBX* self, int version, Record* record) {
  const AdminCom::SPBXAttrVersion& v = *AdminCom::FindPBXAttrVersion(version);
  const std::string name = std::string("SClPBX::") + v.method;
  return RunMethod(self, name.c_str(), SMethodOptions{}, [&]() -> HRESULT {
    COMAPI_TRACE(v.traceLevel, self, name.c_str(), "()");
    const bool admin = v.adminCheck && SAccessCheck::IsAdmin(false);
    const AdminCom::SPBXAttrSources sources = AdminCom::ReadPBXAttrSources(version);
    if (!record) Com::IssueError(E_POINTER);
    AdminCom::FillPBXAttributes(version, admin, sources, *record);
    return S_OK;
  });
}

}  // namespace

HRESULT SClPBX::GetAttributes(SClPBXAttributes* attributes) { return GetAttributesOf(this, 1, attributes); }
HRESULT SClPBX::GetAttributes2(SClPBXAttributes* attributes) { return GetAttributesOf(this, 2, attributes); }
HRESULT SClPBX::GetAttributes4(SClPBXAttributes4* attributes) { return GetAttributesOf(this, 4, attributes); }
HRESULT SClPBX::GetAttributes7(SClPBXAttributes7* attributes) { return GetAttributesOf(this, 7, attributes); }
HRESULT SClPBX::GetAttributes10(SClPBXAttributes10* attributes) { return GetAttributesOf(this, 10, attributes); }
HRESULT SClPBX::GetAttributes11(SClPBXAttributes11* attributes) { return GetAttributesOf(this, 11, attributes); }
HRESULT SClPBX::GetAttributes12(SClPBXAttributes12* attributes) { return GetAttributesOf(this, 12, attributes); }
