// The program's identities and its own resources: the COM server's AppID, classes and type library,
// the string table, the version numbers and the version block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "com/Guid.h"

namespace Srv {

inline constexpr GUID AppId = Com::GuidLiteral("{f8e5529d-4c00-11d3-80bc-00105a653379}");
inline constexpr wchar_t AppIdText[] = L"{f8e5529d-4c00-11d3-80bc-00105a653379}";
inline constexpr CLSID ClsidSClPhone = Com::GuidLiteral("{F8E55293-4C00-11D3-80BC-00105A653379}");
inline constexpr CLSID ClsidSClPBX = Com::GuidLiteral("{F8E55292-4C00-11D3-80BC-00105A653379}");
inline constexpr CLSID ClsidPBXConfig = Com::GuidLiteral("{F8E5546F-4C00-11D3-80BC-00105A653379}");
inline constexpr GUID LibId = Com::GuidLiteral("{F8E5546E-4C00-11D3-80BC-00105A653379}");

// The ProgIDs are this prefix, a dot and the class name (and ".1" for the versioned one).
inline constexpr wchar_t ProgIdPrefix[] = L"TarvoSrv";
// Default value of the AppID key and the key that maps the executable to the AppID.
inline constexpr wchar_t AppIdName[] = L"TarvoSrv";
inline constexpr wchar_t AppIdExecutableName[] = L"TarvoSrv.exe";
// AppID values.
inline constexpr wchar_t LocalServiceValue[] = L"LocalService";
inline constexpr wchar_t ServiceParametersValue[] = L"ServiceParameters";
inline constexpr wchar_t ServiceParameters[] = L"-Service";
// Source of the event written when the process object could not be created.
inline constexpr wchar_t EventSourceName[] = L"TarvoSrv";

// The program's string table.
enum : unsigned { IdsServiceName = 100, IdsDisplayName = 103, IdsDescription = 104 };
// The text of `id`, cut to `maxLength` characters; empty for an unknown id.
std::wstring LoadProgramString(unsigned id, size_t maxLength = 255);

// The program's version: 6.20, build 73, released. The minor number of the process object is
// minor * 10 + sub-minor.
inline constexpr unsigned short VersionMajor = 6;
inline constexpr unsigned short VersionMinor = 20;
inline constexpr unsigned short VersionSubMinor = 0;
inline constexpr unsigned short VersionBuild = 73;
inline constexpr int VersionStatus = 2;
inline constexpr char ProgramVersionText[] = "6.20 (#73)";

// The version block that the program carries (on this platform it is built in, not read from the
// file). Sub-blocks are named as version resources name them: "\VarFileInfo\Translation",
// "\StringFileInfo\<language><code page>\<name>" (four hexadecimal digits each) and "\".
namespace VersionBlock {
// The first language and code page of the translation table.
bool QueryTranslation(uint16_t& language, uint16_t& codePage);
// A string value; false when the block has no such value.
bool QueryString(const std::wstring& subBlock, std::wstring& value);
// The fixed file information of the root block "\" (52 bytes: signature 0xFEEF04BD, structure
// version, file version high and low, product version high and low, flags mask, flags, OS, type,
// subtype, date high and low; little-endian 32-bit words).
std::vector<uint8_t> FixedFileInfo();
}  // namespace VersionBlock

}  // namespace Srv
