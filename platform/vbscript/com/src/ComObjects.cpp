#include "com/ClassTable.h"
#include "vbscript/com/ComBinding.h"

namespace Vbs {

std::function<SObjectRef(const std::wstring& progId)> ComObjectFactory(SRuntimeContext& ctx) {
  return [&ctx](const std::wstring& progId) -> SObjectRef {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(progId.c_str(), &clsid))) return SObjectRef();
    Com::SComPtr<IDispatch> object;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.PutVoid())))
      return SObjectRef();
    return WrapDispatch(object.Get(), ctx);
  };
}

std::vector<std::pair<std::wstring, SVariant>> EnumConstants(std::span<const Com::SEnumInfo> enums) {
  std::vector<std::pair<std::wstring, SVariant>> constants;
  for (const Com::SEnumInfo& e : enums)
    for (uint32_t i = 0; i < e.count; ++i) constants.emplace_back(e.members[i].name, SVariant::Long(e.members[i].value));
  return constants;
}

}  // namespace Vbs
