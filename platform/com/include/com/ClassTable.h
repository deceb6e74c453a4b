// The process's class table: apartments (counted per thread), class objects registered by the running
// server, in-process classes (the stand-in of in-process server libraries), activation, and ProgIDs.
#pragma once

#include <cstdint>
#include <string>

#include "com/Guid.h"
#include "com/HResult.h"
#include "com/Unknown.h"

enum : uint32_t {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
  CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER
};

enum : uint32_t { REGCLS_SINGLEUSE = 0, REGCLS_MULTIPLEUSE = 1, REGCLS_MULTI_SEPARATE = 2, REGCLS_SUSPENDED = 4 };

enum : uint32_t { COINIT_MULTITHREADED = 0x0, COINIT_APARTMENTTHREADED = 0x2 };

// S_OK on the thread's first entry, S_FALSE on a nested one, RPC_E_CHANGED_MODE when the thread is
// already in the other kind of apartment. Every successful call is matched by CoUninitialize.
HRESULT CoInitializeEx(void* reserved, uint32_t coinit);
void CoUninitialize();

// Class objects of the running server. The table holds a reference until the cookie is revoked.
// With REGCLS_SUSPENDED the object serves activations only after CoResumeClassObjects; a
// REGCLS_SINGLEUSE object serves one activation.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, uint32_t clsctx, uint32_t flags,
                              uint32_t* cookie);
HRESULT CoRevokeClassObject(uint32_t cookie);  // CO_E_OBJNOTREG for an unknown cookie
HRESULT CoResumeClassObjects();

// Registered class objects first (for in-process and local-server contexts), then in-process
// classes (for in-process contexts); REGDB_E_CLASSNOTREG when neither has the class.
HRESULT CoGetClassObject(REFCLSID clsid, uint32_t clsctx, void* serverInfo, REFIID iid, void** out);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t clsctx, REFIID iid, void** out);

// The classes hive's "<ProgID>\CLSID" (following "CurVer" when the ProgID has no CLSID of its own),
// then the in-process classes' ProgIDs; CO_E_CLASSSTRING for an unknown ProgID.
HRESULT CLSIDFromProgID(const wchar_t* progId, CLSID* clsid);
// The classes hive's "CLSID\{...}\ProgID", then the in-process classes; REGDB_E_CLASSNOTREG.
HRESULT ProgIDFromCLSID(REFCLSID clsid, std::wstring& progId);

namespace Com {

// An in-process class: activations in this process create instances through `creator`. The global
// interface table is one of them from the start. E_INVALIDARG for a null creator.
HRESULT RegisterInprocClass(REFCLSID clsid, const std::wstring& progId, InstanceCreator creator);
bool RevokeInprocClass(REFCLSID clsid);

}  // namespace Com
