// The server's type library as far as routing scripts see it: the library's attributes, the dual
// interfaces of the script objects with their ids, the coclasses (none creatable by clients) and the
// six enumerations that scripts see as constants. The tables are static; each object's members are
// described by its own dispatch table (Com::SInterfaceInfo), which the coclasses point to.
#pragma once

#include <cstdint>
#include <span>

#include "com/Dispatch.h"
#include "com/DispatchTable.h"
#include "com/Guid.h"

namespace Vbs {
class SEngine;
}

// The script objects' interfaces (dual, from IDispatch; their members are those of the tables).
struct IPBXScriptCall : IDispatch {
  static constexpr IID Iid = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F101}");
};
struct IPBXScriptUser : IDispatch {
  static constexpr IID Iid = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F102}");
};
struct IPBXScript : IDispatch {
  static constexpr IID Iid = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F103}");
};
struct IPBXPhoneCallListEntry : IDispatch {
  static constexpr IID Iid = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F104}");
};
struct IPBXPreviousScript : IDispatch {
  static constexpr IID Iid = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F105}");
};
struct IPBXDispatchCollection : IDispatch {
  static constexpr IID Iid = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F106}");
};
struct IPBXVarCollection : IDispatch {
  static constexpr IID Iid = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F107}");
};

namespace Scripting {

// One coclass of the library.
struct SCoClassInfo {
  const wchar_t* name;
  CLSID clsid;
  IID defaultInterface;
  const Com::SInterfaceInfo* members;  // null for the site (IUnknown)
  bool creatable;                      // never: the host makes the objects in-process
};

// The type information of one coclass, as the script site hands it to the engine.
struct IPBXTypeInfo : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F1F0}");
  virtual const SCoClassInfo& GetCoClass() = 0;

protected:
  ~IPBXTypeInfo() = default;
};

namespace TypeLib {

inline constexpr GUID LibId = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F100}");
inline constexpr wchar_t Name[] = L"TarvoSrv";
inline constexpr unsigned short MajorVersion = 1;
inline constexpr unsigned short MinorVersion = 0;
inline constexpr uint32_t Lcid = 0x409;
inline constexpr wchar_t HelpString[] = L"TarvoSrv 1.0 Type Library";

inline constexpr CLSID CLSID_PBXScriptCall = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F201}");
inline constexpr CLSID CLSID_PBXScriptUser = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F202}");
inline constexpr CLSID CLSID_PBXScript = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F203}");
inline constexpr CLSID CLSID_PBXScriptSite = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F204}");
inline constexpr CLSID CLSID_PBXPhoneCallListEntry = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F205}");
inline constexpr CLSID CLSID_PBXPreviousScript = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F206}");
inline constexpr CLSID CLSID_PBXDispatchCollection = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F207}");
inline constexpr CLSID CLSID_PBXVarCollection = Com::GuidLiteral("{8E2B5A40-6C13-4D9F-A1E2-3B7C90D4F208}");

// The result codes of type-library look-ups.
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = MakeHResult(0x8002801Du);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeHResult(0x8002802Bu);

std::span<const SCoClassInfo> CoClasses();
std::span<const Com::SEnumInfo> Enumerations();

// The type information of a coclass by its class id (a new reference); TYPE_E_ELEMENTNOTFOUND for
// an id the library does not hold.
HRESULT GetTypeInfoOfGuid(REFCLSID clsid, IPBXTypeInfo** info);

// Makes the enumerations of the library known to a script engine as constants.
// TYPE_E_LIBNOTREGISTERED for another library or version.
HRESULT AddTypeLib(Vbs::SEngine& engine, REFGUID libId, unsigned short major, unsigned short minor);

}  // namespace TypeLib

}  // namespace Scripting
