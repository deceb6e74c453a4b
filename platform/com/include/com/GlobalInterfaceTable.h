// The process-wide global interface table: interface pointers registered under cookies, so that any
// thread can fetch them later. One table per process; CoCreateInstance of
// CLSID_StdGlobalInterfaceTable gives it.
#pragma once

#include <cstdint>

#include "com/Guid.h"
#include "com/HResult.h"
#include "com/Unknown.h"

struct IGlobalInterfaceTable : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{00000146-0000-0000-C000-000000000046}");
  // Holds a reference to the object (asked for `iid`) until the cookie is revoked; cookies are never 0.
  virtual HRESULT RegisterInterfaceInGlobal(IUnknown* object, REFIID iid, uint32_t* cookie) = 0;
  // E_INVALIDARG for an unknown cookie.
  virtual HRESULT RevokeInterfaceFromGlobal(uint32_t cookie) = 0;
  // A new reference for the caller; E_INVALIDARG for an unknown cookie.
  virtual HRESULT GetInterfaceFromGlobal(uint32_t cookie, REFIID iid, void** out) = 0;

protected:
  ~IGlobalInterfaceTable() = default;
};

constexpr CLSID CLSID_StdGlobalInterfaceTable = Com::GuidLiteral("{00000323-0000-0000-C000-000000000046}");
constexpr IID IID_IGlobalInterfaceTable = IGlobalInterfaceTable::Iid;
