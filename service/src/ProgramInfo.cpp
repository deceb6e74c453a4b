#include "service/ProgramInfo.h"

#include <cwctype>
#include <map>

namespace Srv {

namespace {

struct StringEntry {
  unsigned id;
  const wchar_t* text;
};

const StringEntry stringTable[] = {
    {IdsServiceName, L"TarvoSrv"},
    {IdsDisplayName, L"IP PBX Server"},
    {IdsDescription, L"Provides IP PBX server functionality"},
};

constexpr uint16_t kLanguage = 0x0409;  // English (United States)
constexpr uint16_t kCodePage = 0x04B0;  // Unicode

const std::map<std::wstring, std::wstring>& StringValues() {
  static const std::map<std::wstring, std::wstring> values = {
      {L"CompanyName", L"Tarvo"},
      {L"FileDescription", L"IP PBX Server"},
      {L"FileVersion", L"6.20.0.73"},
      {L"InternalName", L"tarvosrv"},
      {L"LegalCopyright", L"Copyright (C) the Tarvo authors"},
      {L"OriginalFilename", L"tarvosrv"},
      {L"ProductName", L"Tarvo"},
      {L"ProductVersion", L"6.20.0.73"},
      {L"ResourceVersion", L"6.20.73"},
  };
  return values;
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

void PutWord(std::vector<uint8_t>& out, uint32_t word) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
}

}  // namespace

std::wstring LoadProgramString(unsigned id, size_t maxLength) {
  for (const StringEntry& entry : stringTable) {
    if (entry.id == id) {
      std::wstring text(entry.text);
      if (text.size() > maxLength) text.resize(maxLength);
      return text;
    }
  }
  return std::wstring();
}

namespace VersionBlock {

bool QueryTranslation(uint16_t& language, uint16_t& codePage) {
  language = kLanguage;
  codePage = kCodePage;
  return true;
}

bool QueryString(const std::wstring& subBlock, std::wstring& value) {
  static const std::wstring prefix = L"\\stringfileinfo\\040904b0\\";
  const std::wstring wanted = Lower(subBlock);
  if (wanted.compare(0, prefix.size(), prefix) != 0) return false;
  const std::wstring name = wanted.substr(prefix.size());
  for (const auto& [key, text] : StringValues()) {
    if (Lower(key) == name) {
      value = text;
      return true;
    }
  }
  return false;
}

std::vector<uint8_t> FixedFileInfo() {
  const uint32_t versionHigh = (uint32_t(VersionMajor) << 16) | VersionMinor;
  const uint32_t versionLow = (uint32_t(VersionSubMinor) << 16) | VersionBuild;
  std::vector<uint8_t> info;
  PutWord(info, 0xFEEF04BDu);  // signature
  PutWord(info, 0x00010000u);  // structure version
  PutWord(info, versionHigh);  // file version
  PutWord(info, versionLow);
  PutWord(info, versionHigh);  // product version
  PutWord(info, versionLow);
  PutWord(info, 0x3Fu);        // flags mask
  PutWord(info, 0);            // flags
  PutWord(info, 0x40004u);     // OS
  PutWord(info, 1);            // type: application
  PutWord(info, 0);            // subtype
  PutWord(info, 0);            // date
  PutWord(info, 0);
  return info;
}

}  // namespace VersionBlock

}  // namespace Srv
