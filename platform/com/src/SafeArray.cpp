#include "com/SafeArray.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "com/Dispatch.h"

namespace {

// Arrays larger than this are refused as if memory had run out.
constexpr uint64_t kMaxBytes = uint64_t(1) << 34;

uint32_t ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_BSTR: return sizeof(BSTR);
    case VT_DISPATCH: case VT_UNKNOWN: return sizeof(IUnknown*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

uint64_t ElementCount(const SAFEARRAY* array) {
  uint64_t count = 1;
  for (uint32_t d = 0; d < array->cDims; ++d) count *= array->rgsabound[d].cElements;
  return count;
}

void* Element(SAFEARRAY* array, uint64_t index) {
  return static_cast<char*>(array->pvData) + index * array->cbElements;
}

void ClearElement(SAFEARRAY* array, void* element) {
  switch (array->vt) {
    case VT_BSTR: {
      BSTR& text = *static_cast<BSTR*>(element);
      SysFreeString(text);
      text = nullptr;
      break;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      IUnknown*& object = *static_cast<IUnknown**>(element);
      if (object) object->Release();
      object = nullptr;
      break;
    }
    case VT_VARIANT: VariantClear(static_cast<VARIANT*>(element)); break;
    default: break;
  }
}

// Copies one element's value into `dest`, which holds nothing.
HRESULT CopyElement(VARTYPE vt, uint32_t size, const void* source, void* dest) {
  switch (vt) {
    case VT_BSTR: {
      BSTR text = *static_cast<const BSTR*>(source);
      BSTR copy = nullptr;
      if (text && !(copy = SysAllocStringLen(text, SysStringLen(text)))) return E_OUTOFMEMORY;
      *static_cast<BSTR*>(dest) = copy;
      return S_OK;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      IUnknown* object = *static_cast<IUnknown* const*>(source);
      if (object) object->AddRef();
      *static_cast<IUnknown**>(dest) = object;
      return S_OK;
    }
    case VT_VARIANT:
      VariantInit(static_cast<VARIANT*>(dest));
      return VariantCopy(static_cast<VARIANT*>(dest), static_cast<const VARIANT*>(source));
    default: std::memcpy(dest, source, size); return S_OK;
  }
}

uint16_t Features(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR: return FADF_HAVEVARTYPE | FADF_BSTR;
    case VT_DISPATCH: return FADF_HAVEVARTYPE | FADF_DISPATCH;
    case VT_UNKNOWN: return FADF_HAVEVARTYPE | FADF_UNKNOWN;
    case VT_VARIANT: return FADF_HAVEVARTYPE | FADF_VARIANT;
    default: return FADF_HAVEVARTYPE;
  }
}

SAFEARRAY* Allocate(VARTYPE vt, uint32_t cDims, const SAFEARRAYBOUND* bounds) {
  uint32_t size = ElementSize(vt);
  if (!size || cDims == 0 || cDims > 64 || !bounds) return nullptr;
  uint64_t count = 1;
  for (uint32_t d = 0; d < cDims; ++d) {
    uint64_t elements = bounds[d].cElements;
    // The upper bound must stay a 32-bit number.
    if (elements && int64_t(bounds[d].lLbound) + int64_t(elements) - 1 > std::numeric_limits<int32_t>::max())
      return nullptr;
    if (elements && count > kMaxBytes / elements) return nullptr;
    count *= elements;
  }
  if (count > kMaxBytes / size) return nullptr;
  size_t header = sizeof(SAFEARRAY) + sizeof(SAFEARRAYBOUND) * (cDims - 1);
  auto* array = static_cast<SAFEARRAY*>(std::calloc(1, header));
  if (!array) return nullptr;
  array->pvData = count ? std::calloc(count, size) : nullptr;
  if (count && !array->pvData) {
    std::free(array);
    return nullptr;
  }
  array->cDims = static_cast<uint16_t>(cDims);
  array->fFeatures = Features(vt);
  array->cbElements = size;
  array->vt = vt;
  for (uint32_t d = 0; d < cDims; ++d) array->rgsabound[d] = bounds[d];
  return array;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t cDims, const SAFEARRAYBOUND* bounds) {
  return Allocate(vt, cDims, bounds);
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t count) {
  SAFEARRAYBOUND bound{count, lowerBound};
  return Allocate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return S_OK;
  if (array->cLocks) return DISP_E_ARRAYISLOCKED;
  if (array->pvData) {
    uint64_t count = ElementCount(array);
    for (uint64_t i = 0; i < count; ++i) ClearElement(array, Element(array, i));
    std::free(array->pvData);
  }
  std::free(array);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!array) return S_OK;
  SAFEARRAY* copy = Allocate(array->vt, array->cDims, array->rgsabound);
  if (!copy) return E_OUTOFMEMORY;
  uint64_t count = ElementCount(array);
  for (uint64_t i = 0; i < count; ++i) {
    HRESULT hr = CopyElement(array->vt, array->cbElements, Element(array, i), Element(copy, i));
    if (FAILED(hr)) {
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

HRESULT SafeArrayRedim(SAFEARRAY* array, const SAFEARRAYBOUND* bound) {
  if (!array || !bound || array->cDims == 0) return E_INVALIDARG;
  if (array->cLocks || (array->fFeatures & FADF_FIXEDSIZE)) return DISP_E_ARRAYISLOCKED;
  if (bound->cElements && int64_t(bound->lLbound) + int64_t(bound->cElements) - 1 > std::numeric_limits<int32_t>::max())
    return E_INVALIDARG;
  // The last dimension varies slowest: the elements that stay are the first ones, in place.
  uint64_t inner = 1;
  for (uint32_t d = 0; d + 1 < array->cDims; ++d) inner *= array->rgsabound[d].cElements;
  const uint64_t oldCount = ElementCount(array);
  if (bound->cElements && inner > kMaxBytes / bound->cElements) return E_OUTOFMEMORY;
  const uint64_t newCount = inner * bound->cElements;
  if (newCount > kMaxBytes / array->cbElements) return E_OUTOFMEMORY;
  if (newCount != oldCount) {
    void* data = nullptr;
    if (newCount) {
      data = std::calloc(newCount, array->cbElements);
      if (!data) return E_OUTOFMEMORY;
      if (oldCount) std::memcpy(data, array->pvData, std::min(oldCount, newCount) * array->cbElements);
    }
    for (uint64_t i = newCount; i < oldCount; ++i) ClearElement(array, Element(array, i));
    std::free(array->pvData);
    array->pvData = data;
  }
  array->rgsabound[array->cDims - 1] = *bound;
  return S_OK;
}

uint32_t SafeArrayGetDim(SAFEARRAY* array) { return array ? array->cDims : 0; }
uint32_t SafeArrayGetElemsize(SAFEARRAY* array) { return array ? array->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
  if (!array || !vt) return E_INVALIDARG;
  *vt = array->vt;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dimension < 1 || dimension > array->cDims) return DISP_E_BADINDEX;
  *bound = array->rgsabound[dimension - 1].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, uint32_t dimension, int32_t* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dimension < 1 || dimension > array->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = array->rgsabound[dimension - 1];
  *bound = static_cast<int32_t>(int64_t(b.lLbound) + int64_t(b.cElements) - 1);
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  if (array->cLocks == std::numeric_limits<uint32_t>::max()) return E_UNEXPECTED;
  ++array->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  if (array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (!array || !data) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(array);
  if (SUCCEEDED(hr)) *data = array->pvData;
  return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) { return SafeArrayUnlock(array); }

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, const int32_t* indices, void** element) {
  if (!array || !indices || !element) return E_INVALIDARG;
  uint64_t offset = 0, stride = 1;
  for (uint32_t d = 0; d < array->cDims; ++d) {
    const SAFEARRAYBOUND& b = array->rgsabound[d];
    int64_t index = int64_t(indices[d]) - b.lLbound;
    if (index < 0 || index >= int64_t(b.cElements)) return DISP_E_BADINDEX;
    offset += uint64_t(index) * stride;
    stride *= b.cElements;
  }
  *element = Element(array, offset);
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* array, const int32_t* indices, void* value) {
  if (!value) return E_INVALIDARG;
  void* element = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(array, indices, &element);
  if (FAILED(hr)) return hr;
  return CopyElement(array->vt, array->cbElements, element, value);
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, const int32_t* indices, const void* value) {
  void* element = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(array, indices, &element);
  if (FAILED(hr)) return hr;
  if ((array->vt == VT_VARIANT) && !value) return E_INVALIDARG;
  if (array->vt == VT_VARIANT) return VariantCopy(static_cast<VARIANT*>(element), static_cast<const VARIANT*>(value));
  // Texts and interfaces are passed as themselves, the rest through a pointer.
  const void* source = value;
  if (array->vt == VT_BSTR || array->vt == VT_DISPATCH || array->vt == VT_UNKNOWN)
    source = &value;
  else if (!value)
    return E_INVALIDARG;
  unsigned char fresh[sizeof(VARIANT)];
  hr = CopyElement(array->vt, array->cbElements, source, fresh);
  if (FAILED(hr)) return hr;
  ClearElement(array, element);
  std::memcpy(element, fresh, array->cbElements);
  return S_OK;
}
