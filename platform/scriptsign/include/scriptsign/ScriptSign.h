// The script-signing component: an in-process COM-lite class (ProgID "Tarvo.ScriptSign") that holds
// certificates (Ed25519 public keys in PEM) under integer ids, verifies the signatures of routing
// scripts against one of them and decodes encoded scripts (see Signing.h for the formats).
//
// Every operation answers an HRESULT and an error code (ScriptSign::EError): a negative HRESULT means
// the call itself failed (a null argument, a certificate id the component does not hold); otherwise
// the error code gives the outcome, 0 accepted. The component is safe for use from any thread.
#pragma once

#include <cstdint>

#include "com/Unknown.h"
#include "com/Variant.h"

// Version 1: certificates and verification. InitComponent comes first; verification before it
// answers ErrNotInitialized.
struct ITarvoScriptSign : IUnknown {
  static constexpr IID Iid = Com::GuidLiteral("{6A0C3E52-1D47-4B8E-9F21-5C7E8A0B3D14}");
  virtual HRESULT InitComponent(int32_t reserved, int32_t mode, int32_t* error) = 0;
  // `signer` receives, as VT_I4, the id of the certificate whose key made the signature.
  virtual HRESULT VerifyScript(BSTR script, BSTR commentPrefix, int32_t certificateId, VARIANT* signer,
                               int32_t* error) = 0;
  // `id` receives, as VT_I4, the new certificate's id; a text that is no Ed25519 public key gives
  // ErrCertificateCorrupt.
  virtual HRESULT AddCertificate(BSTR certificate, int32_t flags, VARIANT* id, int32_t* error) = 0;
  virtual HRESULT RemoveCertificate(int32_t id, int32_t* error) = 0;

protected:
  ~ITarvoScriptSign() = default;
};

// Version 2: encoded scripts. On success `script` (a VT_BSTR in and out) holds the plain text, whose
// signature has been verified.
struct ITarvoScriptSign2 : ITarvoScriptSign {
  static constexpr IID Iid = Com::GuidLiteral("{6A0C3E52-1D47-4B8E-9F21-5C7E8A0B3D15}");
  virtual HRESULT DecodeScript(VARIANT* script, BSTR commentPrefix, int32_t certificateId, VARIANT* signer,
                               int32_t* error) = 0;

protected:
  ~ITarvoScriptSign2() = default;
};

// Version 3: the same with the caller's description of the script and its trace identity, which
// the component writes into its own trace lines.
struct ITarvoScriptSign3 : ITarvoScriptSign2 {
  static constexpr IID Iid = Com::GuidLiteral("{6A0C3E52-1D47-4B8E-9F21-5C7E8A0B3D16}");
  using ITarvoScriptSign::VerifyScript;
  using ITarvoScriptSign2::DecodeScript;
  virtual HRESULT VerifyScript(BSTR script, BSTR commentPrefix, int32_t certificateId, BSTR description,
                               int32_t traceId, VARIANT* signer, int32_t* error) = 0;
  virtual HRESULT DecodeScript(VARIANT* script, BSTR commentPrefix, int32_t certificateId, BSTR description,
                               int32_t traceId, VARIANT* signer, int32_t* error) = 0;

protected:
  ~ITarvoScriptSign3() = default;
};

namespace ScriptSign {

inline constexpr CLSID CLSID_TarvoScriptSign = Com::GuidLiteral("{6A0C3E52-1D47-4B8E-9F21-5C7E8A0B3D10}");
inline constexpr wchar_t kProgId[] = L"Tarvo.ScriptSign";

// The setting (section "Options") naming the key file of encoded scripts, relative to $TARVO_HOME
// unless absolute. Without it encoded scripts are not decoded (ErrRequiredModuleNotFound).
inline constexpr char kEncodeKeySetting[] = "ScriptEncodeKeyFile";

// Makes the class known to the process (CoCreateInstance, CLSIDFromProgID); repeated calls do
// nothing more. S_OK or the class table's error.
HRESULT RegisterClass();

// A new component for the caller (one reference), without the class table.
HRESULT CreateComponent(REFIID iid, void** out);

}  // namespace ScriptSign
