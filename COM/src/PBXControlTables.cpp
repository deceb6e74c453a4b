// The wire's calls of the server object's control and check methods.
#include "COM/PBXTables.h"
#include "TableHelpers.h"
#include "velklib/Utf8.h"

namespace AdminCom {

using TableHelpers::SCallFrame;

namespace {
// A getter of (riid text, out interface): the text parsed (empty: IUnknown), the object handed out.
template <class Get>
HRESULT OutInterface(SCallFrame& f, Get get) {
  IID riid = IID_IUnknown;
  const std::wstring text = f.Bstr(0);
  if (!text.empty() && !Com::ParseGuid(Tools::WideToUtf8(text), riid)) return E_INVALIDARG;
  Com::SComPtr<IUnknown> object;
  HRESULT hr = get(riid, object.PutVoid());
  if (SUCCEEDED(hr) && object) hr = f.SetInterface(1, object.Get());
  return hr;
}
}  // namespace

bool CallControlSlot(IUnknown* object, const SInterfaceInfo& itf, const std::string& name, SCallFrame& f, HRESULT& hr) {
  if (itf.iid == IClPBX::Iid) {
    auto* self = static_cast<IClPBX*>(object);
    if (name == "ForceLogOffUser") hr = self->ForceLogOffUser(f.UInt32(0));
    else if (name == "ForceLogOffGateway") hr = self->ForceLogOffGateway(f.UInt32(0));
    else if (name == "EnableLCR") hr = self->EnableLCR(f.Int32(0));
    else if (name == "VerifyNTAccount") hr = self->VerifyNTAccount(f.Bstr(0));
    else if (name == "GetStatusInterface") hr = OutInterface(f, [&](REFIID riid, void** out) { return self->GetStatusInterface(riid, out); });
    else return false;
    return true;
  }
  if (itf.iid == ICl5PBX::Iid && name == "ForceLinkDisconnect") {
    hr = static_cast<ICl5PBX*>(object)->ForceLinkDisconnect(f.UInt32(0));
    return true;
  }
  if (itf.iid == ICl12PBX::Iid && name == "CheckLinkAddress") {
    int32_t result = 0;
    hr = static_cast<ICl12PBX*>(object)->CheckLinkAddress(f.Bstr(0), &result);
    if (SUCCEEDED(hr)) f.SetInt32(1, result);
    return true;
  }
  if (itf.iid == ICl6PBX::Iid && name == "GetInstallInfoItf") {
    auto* self = static_cast<ICl6PBX*>(object);
    hr = OutInterface(f, [&](REFIID riid, void** out) { return self->GetInstallInfoItf(riid, out); });
    return true;
  }
  return false;
}

}  // namespace AdminCom
