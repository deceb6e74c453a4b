// The number converter: rules from the store through the data adapter, conversion through the engine.
#include "config/NumberConverter.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <shared_mutex>

#include "config/CDSManager.h"
#include "config/NumberReplaceData.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

namespace {

using ::operator<<;

// Taken by ResolveModule so that two converters built at once cannot both register a module.
std::mutex g_moduleMutex;
// 0 means that no module is chosen yet. It is atomic because NumConvTraceModule reads it without
// the mutex.
std::atomic<unsigned> g_module{0};

// The first call decides for the whole process: a nonzero argument is stored as it is, and 0
// registers a module instead. Later calls get the stored value whatever they pass, so a second
// converter built with another module still traces under the first one.
unsigned ResolveModule(unsigned given) {
  std::lock_guard<std::mutex> guard(g_moduleMutex);
  if (g_module.load() == 0) g_module.store(given != 0 ? given : Tools::TraceRegisterModule("SrvNumRepl", 2));
  return g_module.load();
}

// Readers call the provider while they hold the shared lock, so SetSIPRealmProvider returns only
// after calls running in the old provider have ended. A provider must therefore not call
// SetSIPRealmProvider from GetDefaultSIPRealm, which would block on itself.
std::shared_mutex g_realmMutex;
SSIPRealmProvider* g_realmProvider = nullptr;  // guarded by g_realmMutex

// A store exception as the store's printers write it.
struct StoreText {
  const SConfigStore::CMException& e;
  unsigned module;
};
std::ostream& operator<<(std::ostream& out, const StoreText& x) {
  // The runtime type picks the printer, so x.e has to refer to the exception as it was thrown and
  // not to a sliced copy.
  if (auto* base = dynamic_cast<const SConfigStore::CMSBaseException*>(&x.e))
    CDS::WriteCMSBaseException(out, x.module, *base);
  else
    CDS::WriteCMException(out, x.module, x.e);
  return out;
}

struct Cont {
  const void* object;
};
std::ostream& operator<<(std::ostream& out, const Cont& c) { return Tools::TraceContinueLine(out, c.object); }

}  // namespace

// Uses traceModule and this from the place of use, so it works only inside members that have both.
#define CONV_TRACE(level, id, name, message) VK_TRACE((level), traceModule, this, (id), "SNumberConv::" name, message)

void SetSIPRealmProvider(SSIPRealmProvider* provider) {
  std::unique_lock<std::shared_mutex> guard(g_realmMutex);
  g_realmProvider = provider;
}

// A registered provider wins, even when it returns an empty realm. Without one the global
// configuration is asked, and a missing cache, a null entry or a null realm all give the empty
// string.
std::wstring GetNumConvSIPRealm() {
  {
    std::shared_lock<std::shared_mutex> guard(g_realmMutex);
    if (g_realmProvider) return g_realmProvider->GetDefaultSIPRealm();
  }
  // The shared lock ended with the block above, so a slow read of the configuration does not hold
  // up SetSIPRealmProvider.
  CDS::SCDSManager* cache = CDS::GetCDSManager();
  if (!cache) return std::wstring();
  SConfigStore::CMGlobalConfigEntry config = cache->GetGlbCfg(false);
  if (config.IsNull() || config.get_IsDefaultSIPRealmNull()) return std::wstring();
  return config.get_DefaultSIPRealm();
}

unsigned NumConvTraceModule() { return g_module.load(); }

// Both calls of ResolveModule give the same value, since the first one fixes it. The rule engine
// and the converter thus trace under one module.
SNumberConverter::SNumberConverter(unsigned module, unsigned long traceContext)
    : rules(ResolveModule(module), traceContext), traceModule(ResolveModule(module)) {
  // The trace context is kept as a number inside a pointer member. Nothing here dereferences it,
  // and GetTraceContext casts it back.
  connection = reinterpret_cast<void*>(static_cast<uintptr_t>(traceContext));
}

SNumberConverter::~SNumberConverter() = default;

unsigned long SNumberConverter::GetTraceContext() const {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(connection));
}

// Gives one of four concrete codes and never NumReplTypeAny, which has its meaning in rules only:
// Match accepts any number type when the rule carries it.
int SNumberConverter::ToReplType(int numberType) {
  switch (numberType) {
    case VkTCL::NumberType::International: return NumReplTypeInternational;
    case VkTCL::NumberType::National: return NumReplTypeNational;
    case VkTCL::NumberType::Subscriber: return NumReplTypeSubscriber;
    default: return NumReplTypeUnknown;
  }
}

int SNumberConverter::ToReplPlan(int numberingPlan) {
  switch (numberingPlan) {
    case VkTCL::NumberingPlan::E164: return NumReplPlanE164;
    case VkTCL::NumberingPlan::NationalStd: return NumReplPlanNationalStd;
    case VkTCL::NumberingPlan::Private: return NumReplPlanPrivate;
    default: return NumReplPlanUnknown;
  }
}

int SNumberConverter::FromReplType(int type) {
  switch (type) {
    case NumReplTypeInternational: return VkTCL::NumberType::International;
    case NumReplTypeNational: return VkTCL::NumberType::National;
    case NumReplTypeSubscriber: return VkTCL::NumberType::Subscriber;
    default: return VkTCL::NumberType::Unknown;
  }
}

int SNumberConverter::FromReplPlan(int plan) {
  switch (plan) {
    case NumReplPlanE164: return VkTCL::NumberingPlan::E164;
    case NumReplPlanNationalStd: return VkTCL::NumberingPlan::NationalStd;
    case NumReplPlanPrivate: return VkTCL::NumberingPlan::Private;
    default: return VkTCL::NumberingPlan::Unknown;
  }
}

// One complete attempt. Adapter and data are local, so a repeated attempt starts with empty lists
// and cannot add the same rules twice.
int SNumberConverter::InitOnce(int entityType, int entityId, bool memUser) {
  CDS::SNumReplCDSAdapter adapter(traceModule, GetTraceContext());
  if (entityType == VkTCL::EntityType::Client) {
    adapter.SetUserID(entityId);
    adapter.SetMEMUser(memUser);
  } else if (entityType == VkTCL::EntityType::Trunk) {
    adapter.SetTrunkID(entityId);
  }
  // Has to come before Fill, which copies the realm into the data for [pbxrealm].
  adapter.SetPBXRealm(GetNumConvSIPRealm());
  SNumReplData data;
  if (adapter.Fill(data) && rules.Init(data)) {
    CONV_TRACE(4, GetTraceContext(), "InitNumConv", "() succeeded");
    return 0;
  }
  CONV_TRACE(2, GetTraceContext(), "InitNumConv", "() failed");
  return 1;
}

// Returns 0 on success and 1 on failure. Store exceptions and standard exceptions are traced and
// end as 1, so the caller needs to look at the result only.
int SNumberConverter::InitNumConv(int entityType, int entityId, bool memUser) {
  const unsigned long id = GetTraceContext();
  CONV_TRACE(4, id, "InitNumConv", "()");
  int result = 1;
  // Runs at most twice, because every way through the body except the continue ends at the break.
  for (int attempt = 0;; ++attempt) {
    try {
      result = InitOnce(entityType, entityId, memUser);
    } catch (const SConfigStore::CMSDBConcurrencyException& e) {
      if (attempt == 0) continue;  // the store changed meanwhile: worth one more read
      CONV_TRACE(2, id, "InitNumConv", "() " << e.get_Message());
      result = 1;
    } catch (const SConfigStore::CMException& e) {
      CONV_TRACE(2, id, "InitNumConv", "() " << (StoreText{e, traceModule}));
      result = 1;
    } catch (const std::exception& e) {
      CONV_TRACE(2, id, "InitNumConv", "() std::exception thrown: " << e.what());
      result = 1;
    }
    break;
  }
  initialised = result == 0;
  return result;
}

// Returns 0 when a rule set was applied, 1 when none fitted or the engine failed, 2 when the
// number is too short to decide, and 3 for an unknown direction.
int SNumberConverter::ConvNum(VkTCL::SAddressParams& out, const VkTCL::SAddressParams& in, int direction,
                              const std::wstring& prefix, unsigned long traceContext) {
  if (traceContext == 0) traceContext = GetTraceContext();
  const VkTCL::SAddressParams from = in;  // out may be in itself

  int result = 3;
  // Starts empty because the engine writes it only on success; the choice between converted and
  // original number further down tests this text.
  SNumReplNumber output(std::wstring(), NumReplTypeUnknown, NumReplPlanUnknown);
  // The range test relies on the four directions being consecutive, with InboundCalling first and
  // OutboundCalled last.
  if (direction >= VkTCL::NumConvDirection::InboundCalling && direction <= VkTCL::NumConvDirection::OutboundCalled) {
    const bool outbound = direction == VkTCL::NumConvDirection::OutboundCalling ||
                          direction == VkTCL::NumConvDirection::OutboundCalled;
    const bool calling = direction == VkTCL::NumConvDirection::InboundCalling ||
                         direction == VkTCL::NumConvDirection::OutboundCalling;
    const SNumReplNumber input(from.GetAddress(), ToReplType(from.GetNumType()), ToReplPlan(from.GetNumPlan()));
    // The prefix replaces [cbcp] in the result and is handed over for outbound called numbers
    // only. In the other directions [cbcp] is replaced by nothing.
    const int r = rules.replace(input, output, SNumberRepl::WhichBoth,
                                outbound ? SNumberRepl::DirOutbound : SNumberRepl::DirInbound,
                                calling ? SNumberRepl::PartyCalling : SNumberRepl::PartyCalled,
                                direction == VkTCL::NumConvDirection::OutboundCalled ? prefix : std::wstring(),
                                traceContext);
    result = r == SNumberRepl::Success ? 0 : r == SNumberRepl::FailedNumberTooShort ? 2 : 1;
  } else {
    // No such direction: the number passes unchanged and the caller learns of the bad argument.
    CONV_TRACE(2, traceContext, "ConvNum", "(" << direction << ") wrong direction");
  }

  if (!output.text.empty()) {
    out.SetAddress(output.text);
    // The rules know only text, type and plan, so name, indicators and completeness come from the
    // copy of the input.
    out.SetName(from.GetName());
    out.SetNumType(FromReplType(output.type));
    out.SetNumPlan(FromReplPlan(output.plan));
    out.SetPresInd(from.GetPresInd());
    out.SetScrInd(from.GetScrInd());
    out.SetComplete(from.GetComplete());
    CONV_TRACE(4, traceContext, "ConvNum",
               "(" << VkTCL::NumConvDirectionName(direction) << "," << prefix << ")" << Cont{this} << "From: " << from
                   << Cont{this} << "To:   " << out);
  } else {
    out.SetAddress(from.GetAddress());
    out.SetName(from.GetName());
    out.SetNumType(from.GetNumType());
    out.SetPresInd(from.GetPresInd());
    out.SetScrInd(from.GetScrInd());
    out.SetComplete(from.GetComplete());
    CONV_TRACE(4, traceContext, "ConvNum",
               "(" << VkTCL::NumConvDirectionName(direction) << ") " << result << Cont{this} << "From: " << from
                   << Cont{this} << "To:   " << out);
  }
  return result;
}
