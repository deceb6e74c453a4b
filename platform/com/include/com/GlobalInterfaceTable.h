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

// The server's helpers over the one table (made on first use and kept for the process's life); each
// call takes and releases its own reference on it and traces its cookie at level 7.
// CoRegItfInGlb sets the cookie to 0 first, then registers `object` for `iid` and writes its cookie.
HRESULT CoRegItfInGlb(IUnknown* object, REFIID iid, uint32_t* cookie);
HRESULT CoRevItfFromGlb(uint32_t cookie);
// The interface for the calling thread: a new reference for the caller.
HRESULT CoGetItfFromGlb(uint32_t cookie, REFIID iid, void** out);
