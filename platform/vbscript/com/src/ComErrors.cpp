#include <utility>

#include "vbscript/RuntimeError.h"
#include "BindingInternal.h"
#include "vbscript/com/ComBinding.h"

namespace Vbs {

namespace {

bool IsLanguageScode(HRESULT hr) { return ErrorNumberOf(hr) != hr; }

}  // namespace

SHostError HostErrorFromHResult(HRESULT hr, EXCEPINFO* info) {
  SHostError error;
  if (hr == DISP_E_EXCEPTION && info) {
    if (auto fill = std::exchange(info->pfnDeferredFillIn, nullptr)) fill(info);
    const EXCEPINFO& filled = *info;
    if (FAILED(filled.scode))
      error.scode = filled.scode;
    else if (filled.wCode)
      error.scode = VbsScode(filled.wCode);
    else
      error.scode = E_FAIL;
    error.source = Com::BstrToWString(filled.bstrSource);
    error.description = Com::BstrToWString(filled.bstrDescription);
    error.helpFile = Com::BstrToWString(filled.bstrHelpFile);
    error.helpContext = static_cast<int32_t>(filled.dwHelpContext);
    // The language's own numbers take the engine's texts; others need the system's.
    if (error.description.empty() && !IsLanguageScode(error.scode)) error.description = Com::GetErrorTextW(error.scode);
    return error;
  }
  if (int32_t number = LanguageErrorOfHResult(hr)) {
    error.scode = VbsScode(number);
  } else {
    error.scode = SUCCEEDED(hr) ? E_FAIL : hr;
    if (!IsLanguageScode(error.scode)) error.description = Com::GetErrorTextW(error.scode);
  }
  return error;
}

}  // namespace Vbs

namespace Vbs {

SHostError HostErrorFromRuntime(const SRuntimeError& error) {
  SHostError out;
  out.scode = ScodeOfNumber(error.Number());
  out.source = error.Source();
  out.description = error.Description();
  out.helpFile = error.HelpFile();
  out.helpContext = error.HelpContext();
  return out;
}

void ThrowHostError(const SHostError& error) {
  SRuntimeError failure(ErrorNumberOf(error.scode), error.description, error.source);
  failure.SetHelp(error.helpFile, error.helpContext);
  throw failure;
}

}  // namespace Vbs
