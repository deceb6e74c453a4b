#include "com/EnumVariant.h"

#include <memory>
#include <new>

namespace {

class SEnumVariant : public Com::SComObjectNoLock<IEnumVARIANT> {
public:
  SEnumVariant(std::shared_ptr<const std::vector<Com::SComVariant>> values, size_t position)
      : values(std::move(values)), position(position) {}

  HRESULT Next(uint32_t count, VARIANT* out, uint32_t* fetched) override {
    if (fetched) *fetched = 0;
    if (count && !out) return E_POINTER;
    // More than one value needs a count to say how many came.
    if (count > 1 && !fetched) return E_INVALIDARG;
    uint32_t given = 0;
    for (; given < count && position < values->size(); ++given, ++position) {
      VariantInit(&out[given]);
      HRESULT hr = VariantCopy(&out[given], &(*values)[position]);
      if (FAILED(hr)) {
        for (uint32_t i = 0; i < given; ++i) VariantClear(&out[i]);
        return hr;
      }
    }
    if (fetched) *fetched = given;
    return given == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(uint32_t count) override {
    size_t left = values->size() - position;
    position += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    position = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumVARIANT** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto* copy = new (std::nothrow) SEnumVariant(values, position);
    if (!copy) return E_OUTOFMEMORY;
    copy->AddRef();
    *out = copy;
    return S_OK;
  }

private:
  std::shared_ptr<const std::vector<Com::SComVariant>> values;
  size_t position;
};

}  // namespace

namespace Com {

HRESULT CreateEnumVariant(std::vector<SComVariant> values, IEnumVARIANT** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  try {
    auto shared = std::make_shared<const std::vector<SComVariant>>(std::move(values));
    auto* enumerator = new SEnumVariant(std::move(shared), 0);
    enumerator->AddRef();
    *out = enumerator;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace Com
