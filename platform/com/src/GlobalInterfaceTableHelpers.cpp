#include <atomic>

#include "com/ClassTable.h"
#include "com/GlobalInterfaceTable.h"
#include "velklib/Trace.h"

namespace {

std::atomic<unsigned> g_traceModule{0};
unsigned TraceModule() { return Tools::TraceModuleOnce(g_traceModule, "ComGIT    "); }

// The table, asked for once, with a reference for the caller; null when the class table cannot give it.
Com::SComPtr<IGlobalInterfaceTable> Table() {
  static IGlobalInterfaceTable* const table = [] {
    IGlobalInterfaceTable* made = nullptr;
    if (FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                                reinterpret_cast<void**>(&made))))
      return static_cast<IGlobalInterfaceTable*>(nullptr);
    return made;
  }();
  return Com::SComPtr<IGlobalInterfaceTable>(table);
}

}  // namespace

HRESULT CoRegItfInGlb(IUnknown* object, REFIID iid, uint32_t* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  Com::SComPtr<IGlobalInterfaceTable> table = Table();
  if (!table) return E_UNEXPECTED;
  HRESULT hr = table->RegisterInterfaceInGlobal(object, iid, cookie);
  table.Reset();
  VK_TRACE(Tools::TraceDebug, TraceModule(), nullptr, 0, "CoRegItfInGlb", "() reg. cookie=" << *cookie);
  return hr;
}

HRESULT CoRevItfFromGlb(uint32_t cookie) {
  Com::SComPtr<IGlobalInterfaceTable> table = Table();
  if (!table) return E_UNEXPECTED;
  HRESULT hr = table->RevokeInterfaceFromGlobal(cookie);
  table.Reset();
  VK_TRACE(Tools::TraceDebug, TraceModule(), nullptr, 0, "CoRevItfFromGlb", "() Rev. cookie=" << cookie);
  return hr;
}

HRESULT CoGetItfFromGlb(uint32_t cookie, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Com::SComPtr<IGlobalInterfaceTable> table = Table();
  if (!table) return E_UNEXPECTED;
  HRESULT hr = table->GetInterfaceFromGlobal(cookie, iid, out);
  table.Reset();
  VK_TRACE(Tools::TraceDebug, TraceModule(), nullptr, 0, "CoGetItfFromGlb", "() get cookie=" << cookie);
  return hr;
}
