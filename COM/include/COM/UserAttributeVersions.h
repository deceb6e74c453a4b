// The versions of the user attribute record as data: which fields each version carries, how large
// clients count it, and which fields only administrators see and change. Reading, writing and the
// wire's record types all follow these tables.
#pragma once

#include <cstdint>
#include <span>

#include "COM/UserInterfaces.h"
#include "com/remote/Marshal.h"

namespace AdminCom {

// The fields later versions append to the first version's, in record order. A field's validity bit
// in m_validEntries2 is its number plus 4.
enum class EUserAttrExtra : uint8_t {
  FaxType,
  ExchangeMailbox,
  ExchangeMailboxID,
  Reserved1,
  LastFailedPINAuth,
  NumFailedPINAuth,
  Reserved2,
  CodecG711,
  CodecG729,
  CodecT38,
  RecordingCodec,
  SIPLoginAllowed,
  SIPUserID,
  SIPUserName,
  SIPPassword,
  SIPAuthMode,
  LoginDeviceType,
  CountryCode,
  AreaCode,
  InternationalCallPrefix,
  LongDistCallPrefix,
  PublicAccessPrefixes,
  TimeZoneDelta,
  DayLightSavingTimeDelta,
  DayLightSavingTime,
  IntrusionNumbers,
  Reserved3,
  Count
};

constexpr int ValidBit(EUserAttrExtra f) { return static_cast<int>(f) + 4; }

// Who a field is for: every caller, administrators only, or nobody (never filled, never written).
enum class EUserAttrAccess : uint8_t { All, Admin, None };

struct SUserAttrExtraInfo {
  EUserAttrExtra field;
  const char* name;
  EUserAttrAccess read, write;
  uint32_t limit;  // strings: the most characters a write may give
};

struct SUserAttrVersion {
  int version;
  const char* recordName;   // the wire's record type
  const char* methodSuffix;  // "" for the first version: GetAttributes, GetAttributes2, ...
  bool header;              // the record starts with m_Version and m_Size
  int32_t fixedSize;        // bytes a writer must be able to read
  int32_t bytesPerAccount;  // how the size grows with the accounts
  uint32_t extras;          // bit k: EUserAttrExtra k is carried
  // Versions 2 and later compare m_UserId only for a stored user and write an empty short name as
  // empty; the first version clears it.
  bool laterWriteRules;
  // The fields whose bit in m_validEntries2 would be 28 or more have theirs in m_validEntries3 from 0.
  bool thirdMask = false;
  // An empty SIP password is written as an empty password, not cleared.
  bool keepsEmptyPassword = false;
  // Read only: the version has no write method.
  bool readOnly = false;

  bool Has(EUserAttrExtra f) const { return (extras >> static_cast<int>(f)) & 1u; }
  int32_t Size(int32_t accounts) const { return fixedSize + bytesPerAccount * (accounts < 0 ? 0 : accounts); }
};

std::span<const SUserAttrVersion> UserAttrVersions();
// The table row of `version`; null for a version there is none of.
const SUserAttrVersion* FindUserAttrVersion(int version);
std::span<const SUserAttrExtraInfo> UserAttrExtras();
// The validity bit of an added field in the record of version `v`: its mask and bit.
uint32_t& ValidMask(const SUserAttrVersion& v, SClUserAttributes& attr, EUserAttrExtra f);
uint32_t ValidMaskBit(const SUserAttrVersion& v, EUserAttrExtra f);

// The record type of a version on the wire, and a record to and from its wire form (strings without a
// value travel as "" with their bit clear; the accounts' array sizes the block).
const Com::Remote::SRecordInfo& UserAttributesRecord(const SUserAttrVersion& v);
nlohmann::json UserAttributesToJson(const SUserAttrVersion& v, const SClUserAttributes& attr);
SClUserAttributes* UserAttributesFromJson(const SUserAttrVersion& v, const nlohmann::json& in);

}  // namespace AdminCom
