// What the server object's enumerators hand out: the users (ids and names) and the codecs recordings
// can be compressed in. Both enumerate a copy taken when they were made.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "COM/EnumOnWs.h"
#include "COM/PBXInterfaces.h"
#include "com/Variant.h"
#include "media/files/AudiofileCompressor.h"

// One user of the list, in memory: id, name and a second text that stays empty.
struct SUserInfo {
  int32_t m_UserID = 0;
  std::wstring m_Name;
  std::wstring m_Reserved;
};

struct SCl9UserEntry {
  uint32_t m_UserID = 0;
  BSTR m_Name = nullptr;
  BSTR m_Reserved = nullptr;
};

struct SCl7RecordingCodecEntry {
  uint32_t m_CodecID = 0;
  BSTR m_CodecName = nullptr;
  BSTR m_Extension = nullptr;
  BSTR m_EncoderCommandLine = nullptr;
  BSTR m_DecoderCommandLine = nullptr;
  BSTR m_MimeType = nullptr;
};

struct ICl9EnumUser : IEnumRecords<SCl9UserEntry> {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55515-4C00-11D3-80BC-00105A653379}");
};
struct ICl7EnumRecordingCodec : IEnumRecords<SCl7RecordingCodecEntry> {
  static constexpr IID Iid = Com::GuidLiteral("{F8E55406-4C00-11D3-80BC-00105A653379}");
};

namespace AdminCom {
// The installation-information component (ClsidInstallInfo) lists the installed files' versions.
// Its file-version interface: the first method is not used here; the second hands out the
// component's enumerator of the product's files for `riid`.
struct IInstallInfoFileVersions : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{F8E552CE-4C00-11D3-80BC-00105A653379}");
  virtual HRESULT Reserved() = 0;
  virtual HRESULT GetFileVersionEnumerator(const std::wstring& productCode, const std::wstring& reserved, REFIID riid,
                                           void** out) = 0;
};

using SUserInfoList = std::vector<SUserInfo>;
using SRecordingCodecTable = Media::SAudiofileCompressor::CodecMap;
}  // namespace AdminCom

namespace CUE {
template <>
struct GenericCopy<SCl9UserEntry, SUserInfo> {
  static HRESULT Copy(SCl9UserEntry& record, const SUserInfo& user, int32_t bias);
  static void Clear(SCl9UserEntry& record);
};
template <>
struct GenericCopy<SCl7RecordingCodecEntry, std::pair<const unsigned long, Media::SRecordingCodecListItem>> {
  static HRESULT Copy(SCl7RecordingCodecEntry& record,
                      const std::pair<const unsigned long, Media::SRecordingCodecListItem>& codec, int32_t bias);
  static void Clear(SCl7RecordingCodecEntry& record);
};
}  // namespace CUE

namespace AdminCom {
using SUserEnum = CComEnumOnSTL<ICl9EnumUser, CUE::GenericCopy<SCl9UserEntry, SUserInfo>, SUserInfoList>;
using SRecordingCodecEnum =
    CComEnumOnSTL<ICl7EnumRecordingCodec,
                  CUE::GenericCopy<SCl7RecordingCodecEntry, SRecordingCodecTable::value_type>, SRecordingCodecTable>;
}  // namespace AdminCom
