// The number converter of a device: loads the number rules of its user or trunk from the
// configuration store and converts the calling and called numbers of its calls with them.
#pragma once

#include <string>

#include "VkTCL/Types.h"
#include "config/NumberReplace.h"
#include "velklib/Object.h"

// Supplies the server's default SIP realm, the [pbxrealm] of the number rules. The gatekeeper
// registers one when it starts and removes it (null) before it ends; while none is registered, the
// store's global setting "DefaultSIPRealm" answers (empty when it is not set).
class SSIPRealmProvider {
public:
  virtual ~SSIPRealmProvider() = default;
  virtual std::wstring GetDefaultSIPRealm() = 0;
};
// Waits for calls of the previous provider to finish, so its owner may end right after clearing it.
void SetSIPRealmProvider(SSIPRealmProvider* provider);
// The realm as number conversion takes it; store exceptions pass to the caller.
std::wstring GetNumConvSIPRealm();

class SNumberConverter : public Tools::SConnectionObject {
public:
  // traceModule 0: the process's "SrvNumRepl" module. traceContext: the id in the converter's traces.
  explicit SNumberConverter(unsigned traceModule = 0, unsigned long traceContext = 0);
  ~SNumberConverter() override;
  SNumberConverter(const SNumberConverter&) = delete;
  SNumberConverter& operator=(const SNumberConverter&) = delete;

  // entityType: VkTCL::EntityType (1 user, 2 trunk). 0 success, 1 failure; nothing is thrown.
  int InitNumConv(int entityType, int entityId, bool memUser);
  // direction: VkTCL::NumConvDirection. 0 converted, 1 not converted (out is a copy of in), 2 number
  // incomplete, 3 a direction outside 0-3 (out is a copy of in). prefix replaces "[cbcp]" in outbound
  // called numbers. traceContext 0: the converter's own.
  int ConvNum(VkTCL::SAddressParams& out, const VkTCL::SAddressParams& in, int direction, const std::wstring& prefix,
              unsigned long traceContext = 0);

  bool IsNumConvInitialised() const { return initialised; }
  unsigned long GetTraceContext() const;

  // The engine's codes of the call layer's number types and numbering plans, and back.
  static int ToReplType(int numberType);
  static int ToReplPlan(int numberingPlan);
  static int FromReplType(int type);
  static int FromReplPlan(int plan);

private:
  int InitOnce(int entityType, int entityId, bool memUser);

  SNumberRepl rules;
  bool initialised = false;
  unsigned traceModule;
};

// The "SrvNumRepl" trace module (0 until a converter registered it).
unsigned NumConvTraceModule();
