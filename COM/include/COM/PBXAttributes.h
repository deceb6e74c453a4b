// The server's attribute records: the general settings (default location's prefixes, data folders,
// list lengths, mail server, hold music, CDR settings, charging unit, SIP and SMTP settings, program
// version) that administration tools read through the server object, one record per interface
// version. Each version's record is the previous one extended at its end; a validity mask tells which
// fields were filled.
//
// The versions are data: one field table says for every field its kind, its valid bit, from which
// version on it exists and how each version fills it. The wire's record types, the filling and the
// tests all follow that table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "com/Variant.h"
#include "com/remote/Marshal.h"

// The fields every record version has, in their order.
#define CL_PBX_ATTRIBUTES_COMMON_FIELDS           \
  BSTR m_CountryCode = nullptr;                   \
  BSTR m_AreaCode = nullptr;                      \
  BSTR m_NumberRangeStart = nullptr;              \
  BSTR m_NumberRangeEnd = nullptr;                \
  uint16_t m_PublicAccessPrefix = 0;              \
  BSTR m_ServerDataDirectory = nullptr;           \
  BSTR m_DefaultVoicemailFile = nullptr;          \
  BSTR m_UserRootDirectory = nullptr;             \
  int32_t m_DefaultRedialListLen = 0;             \
  int32_t m_DefaultPhoneCallListLen = 0;          \
  BSTR m_InternationCallPrefix = nullptr;         \
  BSTR m_LongDistanceCallPrefix = nullptr;        \
  int32_t m_LCREnabled = 0;                       \
  BSTR m_LCROwnProviderPrefix = nullptr;          \
  BSTR m_VoiceMailServerName = nullptr;           \
  BSTR m_VoiceMailSenderAddress = nullptr;        \
  BSTR m_HoldMusicFile = nullptr;

// The record of GetAttributes and GetAttributes2 (version and size header first).
struct SClPBXAttributes {
  int32_t m_Version = 0;
  int32_t m_Size = 0;
  uint32_t m_validEntries = 0;
  uint32_t m_reserverd = 0;
  CL_PBX_ATTRIBUTES_COMMON_FIELDS
};

// The records of GetAttributes4, 7, 10, 11 and 12: two validity words, then the fields. Every version
// uses this layout; a version fills only the fields it has (the field table) and leaves the rest zero.
struct SClPBXAttributes12 {
  uint32_t m_validEntries = 0;
  uint32_t m_validEntries2 = 0;
  CL_PBX_ATTRIBUTES_COMMON_FIELDS
  int32_t m_LogCDRMode = 0;
  BSTR m_CDRFileFolder = nullptr;
  int32_t m_MaxCDRFileSize = 0;
  BSTR m_DefaultSkinFileName = nullptr;
  BSTR m_OSName = nullptr;
  int32_t m_Reserved1 = 0;
  int32_t m_ServerVersion[4] = {0, 0, 0, 0};
  double m_ChargingUnitValue = 0;
  BSTR m_ChargingUnitCurrency = nullptr;
  BSTR m_CDRDBConnection = nullptr;
  BSTR m_DefaultCompressionCodec = nullptr;
  int32_t m_SIPAuthMode = 0;
  uint8_t m_LoginDeviceType = 0;
  BSTR m_NonDeliverableNumber = nullptr;
  int32_t m_HiddenCDRNumberDigits = 0;
  BSTR m_SMTPUser = nullptr;
  BSTR m_SMTPPassword = nullptr;
  int32_t m_UseSMTPAuthentication = 0;
  int32_t m_SmtpWithTls = 0;
  int32_t m_SmtpPort = 0;
  BSTR m_DefaultSIPRealm = nullptr;
};
using SClPBXAttributes4 = SClPBXAttributes12;
using SClPBXAttributes7 = SClPBXAttributes12;
using SClPBXAttributes10 = SClPBXAttributes12;
using SClPBXAttributes11 = SClPBXAttributes12;

namespace AdminCom {

// The versions: 1 (GetAttributes), 2 (GetAttributes2), 4, 7, 10, 11, 12.
struct SPBXAttrVersion {
  int version;
  const char* method;      // "GetAttributes2"
  const char* recordType;  // "SClPBXAttributes4"
  unsigned traceLevel;     // of the entry line
  int32_t size;            // the record's size in the interface's layout
  bool adminCheck;         // runs the administrator check for the administrators' fields
};
const std::vector<SPBXAttrVersion>& PBXAttrVersions();
const SPBXAttrVersion* FindPBXAttrVersion(int version);

enum class EPBXAttrKind { Text, Int, Char, Byte, Double, Version };
// How a field is filled: always; when its source is set; never; always 0 with the bit set.
enum class EPBXAttrFill { Always, WhenSet, Never, Zero };

struct SPBXAttrField {
  const char* name;
  EPBXAttrKind kind;
  size_t offset;         // in SClPBXAttributes12
  size_t headerOffset;   // in SClPBXAttributes; kNoField when versions 1 and 2 lack it
  int firstVersion;      // 1: every version
  int word;              // 1 or 2: the validity word of its bit
  uint32_t bit;
  EPBXAttrFill fill;
  bool adminOnly = false;
};
constexpr size_t kNoField = static_cast<size_t>(-1);
// Every field of the records in their order.
const std::vector<SPBXAttrField>& PBXAttrFields();
// Where `field` of `version` records its valid bit and how it is filled there (per-version exceptions
// applied); false when the version has no such field.
bool PBXAttrFieldIn(const SPBXAttrField& field, int version, bool admin, int& word, uint32_t& bit, EPBXAttrFill& fill);

// The values the records are filled from, read from the store and the running server. A source
// without a value (not set) is absent from the map.
struct SPBXAttrSources {
  struct SValue {
    std::wstring text;
    double number = 0;
  };
  std::vector<std::pair<std::string, SValue>> values;  // by field name
  const SValue* Find(const std::string& field) const;
  void SetText(const std::string& field, const std::wstring& text);
  void SetNumber(const std::string& field, double number);
};

// Reads the sources for a version (store exceptions pass through). The database connection text for
// version 7 and 10 comes from the running CDR manager, for 11 and 12 from the store.
SPBXAttrSources ReadPBXAttrSources(int version);
// Zeroes the record and fills it for `version` from the sources in the order of the field table
// (BSTRs newly allocated; E_OUTOFMEMORY raised as _com_error when one cannot be). The header record
// also gets its version and size.
void FillPBXAttributes(int version, bool admin, const SPBXAttrSources& sources, SClPBXAttributes12& record);
void FillPBXAttributes(int version, bool admin, const SPBXAttrSources& sources, SClPBXAttributes& record);
// Frees the strings of a record and zeroes it.
void ClearPBXAttributes(SClPBXAttributes12& record);
void ClearPBXAttributes(SClPBXAttributes& record);

// The wire's record type of a version and a record as it travels (strings without a value as "",
// the charging unit as its decimal text, the version as four numbers).
const Com::Remote::SRecordInfo& PBXAttrRecordInfo(int version);
Com::Remote::Json PBXAttributesToJson(int version, const SClPBXAttributes12& record);
Com::Remote::Json PBXAttributesToJson(const SClPBXAttributes& record);

// The program's version as the records give it.
constexpr int32_t kServerVersion[4] = {6, 20, 0, 73};

}  // namespace AdminCom
