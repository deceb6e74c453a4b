// SAFEARRAY: a counted, bounded array of automation values of one element type, of one or more
// dimensions. Bounds and indices are given in dimension order (element 0 is the first, leftmost
// dimension); elements are stored with the first dimension varying fastest, as a script's arrays are.
#pragma once

#include <cstdint>

#include "com/HResult.h"
#include "com/Variant.h"

struct SAFEARRAYBOUND {
  uint32_t cElements;
  int32_t lLbound;
};

enum : uint16_t {
  FADF_AUTO = 0x0001,
  FADF_STATIC = 0x0002,
  FADF_EMBEDDED = 0x0004,
  FADF_FIXEDSIZE = 0x0010,  // its bounds never change: SafeArrayRedim refuses it
  FADF_HAVEVARTYPE = 0x0080,
  FADF_BSTR = 0x0100,
  FADF_UNKNOWN = 0x0200,
  FADF_DISPATCH = 0x0400,
  FADF_VARIANT = 0x0800
};

// Made only by SafeArrayCreate: `rgsabound` has `cDims` entries.
struct SAFEARRAY {
  uint16_t cDims;
  uint16_t fFeatures;
  uint32_t cbElements;
  uint32_t cLocks;
  VARTYPE vt;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

// Elements of VT_I1 to VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR, VT_BOOL,
// VT_ERROR, VT_DISPATCH, VT_UNKNOWN or VT_VARIANT, zeroed (empty variants, null texts). Null for any
// other type, no dimension, or when the size overflows or memory runs out.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t cDims, const SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t count);
// Clears every element and frees the array; DISP_E_ARRAYISLOCKED while it is locked.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** out);

// Changes the last dimension's bound (its count and lower bound), keeping the elements both shapes
// have, clearing those that go and adding empty ones. DISP_E_ARRAYISLOCKED while the array is
// locked or when it is fixed-size (FADF_FIXEDSIZE); E_OUTOFMEMORY when the new size is too large.
HRESULT SafeArrayRedim(SAFEARRAY* array, const SAFEARRAYBOUND* bound);

uint32_t SafeArrayGetDim(SAFEARRAY* array);
uint32_t SafeArrayGetElemsize(SAFEARRAY* array);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
// `dimension` counts from 1; DISP_E_BADINDEX outside 1..cDims.
HRESULT SafeArrayGetLBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound);

// A locked array cannot be destroyed; E_UNEXPECTED for an unlock without a lock.
HRESULT SafeArrayLock(SAFEARRAY* array);
HRESULT SafeArrayUnlock(SAFEARRAY* array);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);

// `indices` holds one index per dimension; DISP_E_BADINDEX when one is outside its bounds.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, const int32_t* indices, void** element);
// Copies the element out into `value` as into empty storage (what it held is not released): a text
// is copied, an interface gets a reference, a variant is copied.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const int32_t* indices, void* value);
// Copies a value in, releasing the element's old value. For VT_BSTR, VT_DISPATCH and VT_UNKNOWN
// `value` is the text or interface itself; for the others it points at the value.
HRESULT SafeArrayPutElement(SAFEARRAY* array, const int32_t* indices, const void* value);
