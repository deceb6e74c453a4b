// The signing component as a COM-lite object.
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "com/ClassTable.h"
#include "scriptsign/ScriptSign.h"
#include "scriptsign/Signing.h"
#include "velklib/Config.h"
#include "velklib/Home.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace ScriptSign {

namespace {

std::atomic<unsigned> g_traceModule{0};
unsigned TraceModule() { return Tools::TraceModuleOnce(g_traceModule, "ScrSign   "); }

#define SIGN_TRACE(level, id, name, message) VK_TRACE(level, TraceModule(), this, id, name, message)

std::wstring Text(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

void SetInt(VARIANT* out, int32_t value) {
  VariantClear(out);
  out->vt = VT_I4;
  out->lVal = value;
}

class SScriptSignComponent final : public Com::SComObjectNoLock<ITarvoScriptSign3> {
public:
  HRESULT InitComponent(int32_t, int32_t, int32_t* error) override {
    if (!error) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock);
    initialised = true;
    *error = Success;
    return S_OK;
  }

  HRESULT VerifyScript(BSTR script, BSTR prefix, int32_t certificateId, VARIANT* signer, int32_t* error) override {
    return Verify(script, prefix, certificateId, L"", 0, signer, error);
  }
  HRESULT VerifyScript(BSTR script, BSTR prefix, int32_t certificateId, BSTR description, int32_t traceId,
                       VARIANT* signer, int32_t* error) override {
    return Verify(script, prefix, certificateId, Text(description), traceId, signer, error);
  }
  HRESULT DecodeScript(VARIANT* script, BSTR prefix, int32_t certificateId, VARIANT* signer, int32_t* error) override {
    return Decode(script, prefix, certificateId, L"", 0, signer, error);
  }
  HRESULT DecodeScript(VARIANT* script, BSTR prefix, int32_t certificateId, BSTR description, int32_t traceId,
                       VARIANT* signer, int32_t* error) override {
    return Decode(script, prefix, certificateId, Text(description), traceId, signer, error);
  }

  HRESULT AddCertificate(BSTR certificate, int32_t, VARIANT* id, int32_t* error) override {
    if (!error || !id) return E_POINTER;
    auto key = std::make_shared<SKey>();
    if (!key->LoadPublicPem(Tools::ToNarrowString(Text(certificate)))) {
      SIGN_TRACE(Tools::TraceError, 0, "SScriptSign::AddCertificate", "() the certificate is no Ed25519 public key");
      *error = ErrCertificateCorrupt;
      return S_OK;
    }
    std::lock_guard<std::mutex> guard(lock);
    const int32_t made = nextId++;
    certificates[made] = std::move(key);
    SetInt(id, made);
    *error = Success;
    SIGN_TRACE(Tools::TraceInfo3, 0, "SScriptSign::AddCertificate", "() certificate " << made << " added");
    return S_OK;
  }

  HRESULT RemoveCertificate(int32_t id, int32_t* error) override {
    if (!error) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock);
    *error = certificates.erase(id) ? Success : ErrCertificateIdNotFound;
    return S_OK;
  }

protected:
  HRESULT QueryInterfaceExtra(REFIID iid, void** out) override {
    if (iid == ITarvoScriptSign2::Iid) {
      *out = static_cast<ITarvoScriptSign2*>(this);
    } else if (iid == ITarvoScriptSign::Iid) {
      *out = static_cast<ITarvoScriptSign*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

private:
  // The key of a certificate id; null when the component holds none under it.
  std::shared_ptr<SKey> Certificate(int32_t id, bool& ready) {
    std::lock_guard<std::mutex> guard(lock);
    ready = initialised;
    auto it = certificates.find(id);
    return it == certificates.end() ? nullptr : it->second;
  }

  // The outcome for a text already in plain form. A text without a block answers before the
  // certificate is looked at, so an unsigned script is told apart from a missing certificate.
  HRESULT VerifyPlain(const std::wstring& text, const std::wstring& prefix, int32_t certificateId,
                      const std::wstring& description, int32_t traceId, VARIANT* signer, int32_t* error) {
    bool ready = false;
    std::shared_ptr<SKey> key = Certificate(certificateId, ready);
    if (!ready) {
      *error = ErrNotInitialized;
      return S_OK;
    }
    if (FindSignatureBlock(text, prefix).state == SBlock::NotFound) {
      SIGN_TRACE(Tools::TraceInfo2, traceId, "SScriptSign::VerifyScript", "(" << description << ") no signature");
      *error = ErrSignatureNotFound;
      return S_OK;
    }
    if (!key) {
      SIGN_TRACE(Tools::TraceWarning, traceId, "SScriptSign::VerifyScript",
                 "(" << description << ") unknown certificate id " << certificateId);
      *error = ErrCertificateIdNotFound;
      return E_FAIL;
    }
    *error = ScriptSign::VerifyText(text, prefix, *key);
    if (*error == Success) SetInt(signer, certificateId);
    SIGN_TRACE(Tools::TraceInfo2, traceId, "SScriptSign::VerifyScript",
               "(" << description << ") certificate " << certificateId << ": " << ErrorName(*error));
    return S_OK;
  }

  HRESULT Verify(BSTR script, BSTR prefix, int32_t certificateId, const std::wstring& description, int32_t traceId,
                 VARIANT* signer, int32_t* error) {
    if (!error || !signer) return E_POINTER;
    return VerifyPlain(Text(script), Text(prefix), certificateId, description, traceId, signer, error);
  }

  HRESULT Decode(VARIANT* script, BSTR prefix, int32_t certificateId, const std::wstring& description,
                 int32_t traceId, VARIANT* signer, int32_t* error) {
    if (!error || !signer || !script) return E_POINTER;
    if (script->vt != VT_BSTR) {
      *error = ErrVariantDoesNotContainBSTR;
      return S_OK;
    }
    SCipherKey key{};
    Tools::SConfig options("Options", Tools::SConfig::SourceRegistry);
    std::string path = options.GetString(kEncodeKeySetting);
    if (path.empty()) {
      SIGN_TRACE(Tools::TraceWarning, traceId, "SScriptSign::DecodeScript",
                 "(" << description << ") no \"" << kEncodeKeySetting << "\" set, encoded scripts cannot be read");
      *error = ErrRequiredModuleNotFound;
      return S_OK;
    }
    if (path[0] != '/') path = Tools::Plat::HomeFolder() + "/" + path;
    std::string why;
    if (!ReadCipherKeyFile(path, key, why)) {
      SIGN_TRACE(Tools::TraceError, traceId, "SScriptSign::DecodeScript", "(" << description << ") " << why);
      *error = ErrFileReadFailed;
      return S_OK;
    }
    std::wstring plain;
    *error = DecodeText(Text(script->bstrVal), Text(prefix), key, plain);
    key.fill(0);
    if (*error != Success) {
      SIGN_TRACE(Tools::TraceWarning, traceId, "SScriptSign::DecodeScript",
                 "(" << description << ") " << ErrorName(*error));
      return S_OK;
    }
    HRESULT hr = VerifyPlain(plain, Text(prefix), certificateId, description, traceId, signer, error);
    if (FAILED(hr) || *error != Success) return hr;
    VariantClear(script);
    script->vt = VT_BSTR;
    script->bstrVal = Com::BstrFromWString(plain);
    return script->bstrVal || plain.empty() ? S_OK : E_OUTOFMEMORY;
  }

  std::mutex lock;
  bool initialised = false;
  int32_t nextId = 1;
  std::map<int32_t, std::shared_ptr<SKey>> certificates;
};

HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  return CreateComponent(iid, out);
}

}  // namespace

HRESULT CreateComponent(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Com::SComPtr<SScriptSignComponent> component(new (std::nothrow) SScriptSignComponent());
  if (!component) return E_OUTOFMEMORY;
  return component->QueryInterface(iid, out);
}

HRESULT RegisterClass() {
  static std::once_flag once;
  static HRESULT result = S_OK;
  std::call_once(once, [] { result = Com::RegisterInprocClass(CLSID_TarvoScriptSign, kProgId, &CreateInstance); });
  return result;
}

}  // namespace ScriptSign
