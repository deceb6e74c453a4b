// Automation: IDispatch (members called by number, found by name), its argument block DISPPARAMS, the
// exception record EXCEPINFO, IEnumVARIANT (what For Each walks) and their result codes.
#pragma once

#include <cstdint>

#include "com/Guid.h"
#include "com/HResult.h"
#include "com/Unknown.h"
#include "com/Variant.h"

using DISPID = int32_t;

enum : DISPID {
  DISPID_VALUE = 0,          // the default member
  DISPID_UNKNOWN = -1,
  DISPID_PROPERTYPUT = -3,   // the named argument that carries a property's new value
  DISPID_NEWENUM = -4,       // gives an IEnumVARIANT
  DISPID_EVALUATE = -5
};

// Invoke flags: what kind of member is called. A script's `x = o.P(1)` asks for method or get.
enum : uint16_t {
  DISPATCH_METHOD = 0x1,
  DISPATCH_PROPERTYGET = 0x2,
  DISPATCH_PROPERTYPUT = 0x4,
  DISPATCH_PROPERTYPUTREF = 0x8
};

constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHResult(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHResult(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHResult(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHResult(0x80020006u);
constexpr HRESULT DISP_E_NONAMEDARGS = MakeHResult(0x80020007u);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008u);
constexpr HRESULT DISP_E_EXCEPTION = MakeHResult(0x80020009u);
constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = MakeHResult(0x8002000Bu);
constexpr HRESULT DISP_E_UNKNOWNLCID = MakeHResult(0x8002000Cu);
constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHResult(0x8002000Du);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHResult(0x8002000Eu);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeHResult(0x8002000Fu);
constexpr HRESULT DISP_E_BADCALLEE = MakeHResult(0x80020010u);
constexpr HRESULT DISP_E_NOTACOLLECTION = MakeHResult(0x80020011u);
constexpr HRESULT DISP_E_DIVBYZERO = MakeHResult(0x80020012u);
constexpr HRESULT DISP_E_BUFFERTOOSMALL = MakeHResult(0x80020013u);
// A script engine's answer when it has already reported the error to its host.
constexpr HRESULT SCRIPT_E_REPORTED = MakeHResult(0x80020101u);

// The arguments of an Invoke, last argument first; the first cNamedArgs entries of rgvarg are the
// named ones, whose ids rgdispidNamedArgs gives. An argument omitted in the middle of a list is
// VT_ERROR with DISP_E_PARAMNOTFOUND.
struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  uint32_t cArgs;
  uint32_t cNamedArgs;
};

// What a member that failed with DISP_E_EXCEPTION says about the failure. The caller frees the texts.
struct EXCEPINFO {
  uint16_t wCode;  // an error number, or 0 when scode holds the error
  uint16_t wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  uint32_t dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

// Type descriptions are not served through IDispatch here: objects built on the dispatch tables
// offer theirs through IProvideDispatchInfo (DispatchTable.h).
struct ITypeInfo;

struct IDispatch : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{00020400-0000-0000-C000-000000000046}");
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, LCID lcid, ITypeInfo** info) = 0;
  // names[0] is a member, the others its parameters; ids receive DISPID_UNKNOWN for names not
  // found, and the answer is then DISP_E_UNKNOWNNAME.
  virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, uint32_t count, LCID lcid, DISPID* ids) = 0;
  // `result` (taken as empty: what it holds is not released), `excepInfo` and `argErr` may be null;
  // argErr receives the rgvarg index of an argument refused with DISP_E_TYPEMISMATCH,
  // DISP_E_OVERFLOW, DISP_E_PARAMNOTOPTIONAL or DISP_E_PARAMNOTFOUND.
  virtual HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excepInfo, uint32_t* argErr) = 0;

protected:
  ~IDispatch() = default;
};

// Walks a collection. Next gives up to `count` values (copies the caller clears) and S_FALSE when
// fewer were left.
struct IEnumVARIANT : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{00020404-0000-0000-C000-000000000046}");
  virtual HRESULT Next(uint32_t count, VARIANT* values, uint32_t* fetched) = 0;
  virtual HRESULT Skip(uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumVARIANT** out) = 0;

protected:
  ~IEnumVARIANT() = default;
};

constexpr IID IID_NULL = GUID_NULL;
constexpr IID IID_IDispatch = IDispatch::Iid;
constexpr IID IID_IEnumVARIANT = IEnumVARIANT::Iid;

namespace Com {

// Frees the texts of an exception record and zeroes it.
void ClearExcepInfo(EXCEPINFO* info);

// GetTypeInfoCount and GetTypeInfo of an IDispatch that serves no type descriptions.
inline HRESULT NoTypeInfoCount(uint32_t* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}
inline HRESULT NoTypeInfo(ITypeInfo** info) {
  if (info) *info = nullptr;
  return DISP_E_BADINDEX;
}

}  // namespace Com
