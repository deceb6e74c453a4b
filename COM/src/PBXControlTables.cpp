// The wire's calls of the server object's control and check methods.
#include "COM/PBXTables.h"
#include "TableHelpers.h"
#include "velklib/Utf8.h"

namespace AdminCom {

using TableHelpers::SCallFrame;

bool CallControlSlot(IUnknown* object, const SInterfaceInfo& itf, const std::string& name, SCallFrame& f, HRESULT& hr) {
  if (itf.iid == IClPBX::Iid) {
    auto* self = static_cast<IClPBX*>(object);
    if (name == "ForceLogOffUser") hr = self->ForceLogOffUser(f.UInt32(0));
    else if (name == "ForceLogOffGateway") hr = self->ForceLogOffGateway(f.UInt32(0));
    else if (name == "EnableLCR") hr = self->EnableLCR(f.Int32(0));
    else if (name == "VerifyNTAccount") hr = self->VerifyNTAccount(f.Bstr(0));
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
    IID riid = IID_IUnknown;
    const std::wstring text = f.Bstr(0);
    if (!text.empty() && !Com::ParseGuid(Tools::WideToUtf8(text), riid)) {
      hr = E_INVALIDARG;
      return true;
    }
    Com::SComPtr<IUnknown> info;
    hr = static_cast<ICl6PBX*>(object)->GetInstallInfoItf(riid, info.PutVoid());
    if (SUCCEEDED(hr) && info) hr = f.SetInterface(1, info.Get());
    return true;
  }
  return false;
}

}  // namespace AdminCom
