#include "service/ProcessObjects.h"

#include <mutex>

#include "com/ClassTable.h"

namespace Srv {

std::wstring ProgramFolder;
SProductInformation ProductInformation;
std::wstring InstallLanguage;

}  // namespace Srv

namespace {

// Null until the first successful creation; its reference is never given back.
IGlobalInterfaceTable* g_globalInterfaceTable = nullptr;
std::mutex g_globalInterfaceTableLock;

}  // namespace

HRESULT GetGlobalInterfaceTable(IGlobalInterfaceTable** out) {
  if (!out) return E_POINTER;
  std::lock_guard<std::mutex> guard(g_globalInterfaceTableLock);
  HRESULT hr = S_OK;
  if (!g_globalInterfaceTable) {
    void* created = nullptr;
    hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                          &created);
    g_globalInterfaceTable = SUCCEEDED(hr) ? static_cast<IGlobalInterfaceTable*>(created) : nullptr;
  }
  *out = g_globalInterfaceTable;
  if (*out) (*out)->AddRef();
  return hr;
}
