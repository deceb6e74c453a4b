// Reads the number-replacement data of one user or trunk from the configuration-store cache.
#include "config/NumberReplaceData.h"

#include <atomic>
#include <ostream>

#include "config/CDSManager.h"
#include "velklib/Config.h"
#include "velklib/Lock.h"
#include "velklib/String.h"
#include "velklib/Trace.h"

using namespace SConfigStore;
using namespace SConfigStore::STarvoServer;

namespace CDS {

namespace {

// Written by every adapter constructor with the module it is given.
std::atomic<unsigned> g_traceModule{0};

// A local static is created at the first call, so the lock exists whenever an adapter is built,
// however early.
Tools::SCriticalSection& ProfileLock() {
  static Tools::SCriticalSection lock;
  return lock;
}
// Shared by the whole process and filled by the first adapter. Empty means not read yet, so a name
// once read stays in use until the process ends, even if the setting changes.
std::wstring g_pbxUserProfile;  // guarded by ProfileLock
std::wstring g_memUserProfile;

// Indexed by the kind values 0 to 3 of FillDvRLst.
const wchar_t* const kListLabels[4] = {L"InboundCalled", L"InboundCalling", L"OutboundCalled", L"OutboundCalling"};

// Turns a missing cache into a store exception, so the fill methods need no null checks and
// InitNumConv reports the failure through its ordinary handlers.
CDS::SCDSManager& Cache() {
  CDS::SCDSManager* cache = CDS::GetCDSManager();
  if (!cache) throw CMException(L"the configuration-store cache is not running");
  return *cache;
}

// Takes the texts as configured, placeholders included. They are replaced later, when the rule
// engine expands the rule.
SNumReplRule MakeRule(const std::wstring& pattern, const std::wstring& replacement, unsigned long traceId) {
  SNumReplRule rule;
  rule.pattern = pattern;
  rule.replacement = replacement;
  rule.traceId = traceId;
  return rule;
}

}  // namespace

#define ADAPTER_TRACE(level, name, message) \
  VK_TRACE((level), g_traceModule.load(), this, traceId, "SNumReplCDSAdapter::" name, message)

SNumReplCDSAdapter::SNumReplCDSAdapter(unsigned traceModule, unsigned long traceId) : traceId(traceId) {
  // Has to precede the traces below, which read the module from this global. When adapters with
  // different modules exist, the last one constructed decides for all.
  g_traceModule.store(traceModule);
  Tools::SWaitAndSignal guard(ProfileLock());
  // Tested under the lock, so that only one thread reads the settings; the configuration source is
  // opened only if a name is still missing.
  if (g_pbxUserProfile.empty() || g_memUserProfile.empty()) {
    Tools::SConfig options(Tools::SConfig::SourceRegistry);
    if (g_pbxUserProfile.empty()) {
      g_pbxUserProfile = Tools::ToWideString(options.GetStringWithDefault("PBXUserNumberFormatProfile", "PBXUser"));
      ADAPTER_TRACE(6, "SNumReplCDSAdapter", "() PBXUserProfile = " << g_pbxUserProfile);
    }
    if (g_memUserProfile.empty()) {
      g_memUserProfile = Tools::ToWideString(options.GetStringWithDefault("MEMUserNumberFormatProfile", "MEMUser"));
      ADAPTER_TRACE(6, "SNumReplCDSAdapter", "() MEMUserProfile = " << g_memUserProfile);
    }
  }
}

SNumReplCDSAdapter::~SNumReplCDSAdapter() = default;

// Clears the user id because Fill goes by the trunk id alone. SetUserID does the reverse, so the
// last call of the two decides which entity is read.
void SNumReplCDSAdapter::SetTrunkID(int id) {
  trunkId = id;
  userId = 0;
}

void SNumReplCDSAdapter::SetUserID(int id) {
  userId = id;
  trunkId = 0;
}

// Returns a copy made under the lock, so the caller can use the name after the lock is released.
std::wstring SNumReplCDSAdapter::GetPBXUserProfileName() {
  Tools::SWaitAndSignal guard(ProfileLock());
  return g_pbxUserProfile;
}

std::wstring SNumReplCDSAdapter::GetMEMUserProfileName() {
  Tools::SWaitAndSignal guard(ProfileLock());
  return g_memUserProfile;
}

// Appends to the lists in data, so it expects a fresh object. False means that a number format
// profile was not found; other trouble in the store arrives as an exception.
bool SNumReplCDSAdapter::Fill(SNumReplData& data) {
  bool ok = false;
  try {
    ok = trunkId != 0 ? FillFrTrk(data) : FillFrUsr(data);
  } catch (...) {
    // The realm is handed over on this way too. The exception goes on unchanged because
    // InitNumConv has to recognise a concurrency exception to try once more.
    data.pbxRealm = pbxRealm;
    throw;
  }
  data.pbxRealm = pbxRealm;
  return ok;
}

// Must run before FillDvRLst, which parses the profile with the country and area code set here.
// ExpandRule also compares the number ranges with these two codes.
bool SNumReplCDSAdapter::FillLocData(SNumReplData& data, int locationId) {
  CMLocationEntry location = Cache().GetLocID(locationId, false);
  data.longDistPrefix = location.get_LongDistCallPrefix();
  data.intlPrefix = location.get_InternationalCallPrefix();
  CMPublicAccessPrefixPrimaryCollection prefixes = location.get_PublicAccessPrefixEntryCollection();
  for (int i = 0; i < prefixes.get_Count(); ++i) data.publicPrefixes.push_back(prefixes.get_Item(i).get_Prefix());
  data.defaultPublicPrefix = location.get_DefaultPublicAccessPrefix();
  std::wstring plap;
  for (const std::wstring& p : data.publicPrefixes) plap += L"'" + p;
  ADAPTER_TRACE(4, "FillLocData", "() [ldcp]='" << data.longDistPrefix << "', [icp]='" << data.intlPrefix
                << "', [plap]='" << plap << "', [dplap]='" << data.defaultPublicPrefix << "'");
  data.countryCode = location.get_CountryCode();
  data.areaCode = location.get_AreaCode();
  return true;
}

// Kinds 0 to 3 fill the one device list with that index, and kind 4 fills all four from one
// profile. Rules are appended in the order of the profile, and lists filled by an earlier call
// stay as they are.
bool SNumReplCDSAdapter::FillDvRLst(SNumReplData& data, const std::wstring& profileName, int kind) {
  CDS::SCDSManager& cache = Cache();
  CMNumberProfileEntry profile = cache.GetNumFmt(profileName, false);
  // Reported as false and not as an exception; InitNumConv then ends with 1 and does not try
  // again.
  if (profile.IsNull()) {
    ADAPTER_TRACE(2, "FillDvRLst", "() number format profile '" << profileName << "' not found");
    return false;
  }
  CMTarvoServerFacade facade = cache.GetServerFacade();
  CMParsedNumberFormatProfile parsed = facade.ParseNumberFormatProfile(profile, data.countryCode, data.areaCode);
  CMNumberReplacementList inbound = parsed.get_InboundReplacements();
  CMNumberReplacementList outbound = parsed.get_OutboundReplacements();
  SNumReplRuleLists& lists = data.deviceRules;

  auto append = [&](const CMNumberReplacementList& from, int list) {
    for (int i = 0; i < from.get_Count(); ++i) {
      CMNumberReplacement r = from.get_Item(i);
      lists.lists[list].push_back(MakeRule(r.get_Prefix(), r.get_ReplacementString(), traceId));
    }
  };

  // A profile has one inbound and one outbound list, so each rule goes to both the called and the
  // calling side. Two inbound rules and one outbound rule give lists of 2, 2, 1 and 1 entries.
  if (kind == 4) {
    for (std::wstring& name : lists.names) name = profileName;
    ADAPTER_TRACE(6, "FillDvRLst", "() InboundCalled:  " << profileName);
    ADAPTER_TRACE(6, "FillDvRLst", "() InboundCalling: " << profileName);
    ADAPTER_TRACE(6, "FillDvRLst", "() OutboundCalled: " << profileName);
    ADAPTER_TRACE(6, "FillDvRLst", "() OutboundCalling:" << profileName);
    for (int i = 0; i < inbound.get_Count(); ++i) {
      CMNumberReplacement r = inbound.get_Item(i);
      SNumReplRule rule = MakeRule(r.get_Prefix(), r.get_ReplacementString(), traceId);
      lists.lists[SNumReplRuleLists::InboundCalled].push_back(rule);
      lists.lists[SNumReplRuleLists::InboundCalling].push_back(rule);
    }
    for (int i = 0; i < outbound.get_Count(); ++i) {
      CMNumberReplacement r = outbound.get_Item(i);
      SNumReplRule rule = MakeRule(r.get_Prefix(), r.get_ReplacementString(), traceId);
      lists.lists[SNumReplRuleLists::OutboundCalled].push_back(rule);
      lists.lists[SNumReplRuleLists::OutboundCalling].push_back(rule);
    }
  } else if (kind >= 0 && kind <= 3) {
    // Kinds 0 and 1 are the inbound lists, 2 and 3 the outbound ones, as in kListLabels.
    append(kind <= 1 ? inbound : outbound, kind);
    lists.names[kind] = profileName;
    ADAPTER_TRACE(6, "FillDvRLst", "() " << kListLabels[kind] << ": " << profileName);
  }
  return true;
}

// Sets no number ranges and no general rules. The device rules of a user are therefore expanded
// without ranges, which makes [sn] and [ext] empty.
bool SNumReplCDSAdapter::FillFrUsr(SNumReplData& data) {
  CMUserEntry user = Cache().GetUsrID(userId, false);
  FillLocData(data, user.get_LocationID());
  // A null user id is not read, and [pbxuserid] then becomes empty.
  if (!user.get_IsSIPUserIDNull()) data.pbxUserId = user.get_SIPUserID();
  return FillDvRLst(data, memUser ? GetMEMUserProfileName() : GetPBXUserProfileName(), 4);
}

// Fills everything a user gets and, beyond that, the trunk's own prefix, its number ranges and the
// general rules.
bool SNumReplCDSAdapter::FillFrTrk(SNumReplData& data) {
  CMPortEntry port = Cache().GetTrunkID(trunkId, false);
  data.masterPublicPrefix = port.get_MasterPBXPublicAccessPrefix();
  ADAPTER_TRACE(6, "FillFrTrk", "() [fplap]='" << data.masterPublicPrefix << "'");
  if (!FillLocData(data, port.get_LocationID())) return false;

  const int bundleType = port.get_PortBundleType();
  if (bundleType == 32 && !port.get_isSIPUserIDNull()) {
    data.pbxUserId = port.get_SIPUserID();
    ADAPTER_TRACE(6, "FillFrTrk", "() [pbxuserid]='" << data.pbxUserId << "'");
  }
  // Bundle types 4 and 32 take realm and user id from the trunk, type 8 the realm only. For type
  // 32 the same user id also serves as [pbxuserid]. For other types these placeholders stay empty.
  if (bundleType == 4 || bundleType == 32) {
    if (!port.get_isSIPRealmNull()) {
      data.provRealm = port.get_SIPRealm();
      ADAPTER_TRACE(6, "FillFrTrk", "() [provrealm]='" << data.provRealm << "'");
    }
    if (!port.get_isSIPUserIDNull()) {
      data.provUserId = port.get_SIPUserID();
      ADAPTER_TRACE(6, "FillFrTrk", "() [provuserid]='" << data.provUserId << "'");
    }
  } else if (bundleType == 8 && !port.get_isSIPRealmNull()) {
    data.provRealm = port.get_SIPRealm();
  }

  CMPortNumberRangePrimaryCollection ranges = port.get_PortNumberRangeEntryCollection();
  for (int i = 0; i < ranges.get_Count(); ++i) {
    CMPortNumberRangeEntry e = ranges.get_Item(i);
    // Ranges of any other number type give no [sn] or [ext] values.
    if (e.get_NumberType() != 0) continue;
    // The values are assigned by position, so their order has to follow the members of the range:
    // country code, area code, subscriber number, first and last extension.
    SNumReplRange range{e.get_CountryCode(), e.get_AreaCode(), e.get_HeadNumber(), e.get_TailNumberStart(),
                        e.get_TailNumberEnd()};
    ADAPTER_TRACE(6, "FillFrTrk", "() [cc]='" << range.countryCode << "', [ac]='" << range.areaCode << "', [sc]='"
                  << range.subscriberNumber << "', [first ext]='" << range.firstExtension << "', [last ext]='"
                  << range.lastExtension << "'");
    data.ranges.push_back(std::move(range));
  }

  const std::wstring inCalled = port.get_InBoundCalledNumberConversion();
  const std::wstring inCalling = port.get_InBoundCallingNumberConversion();
  const std::wstring outCalled = port.get_OutBoundCalledNumberConversion();
  const std::wstring outCalling = port.get_OutBoundCallingNumberConversion();
  // When one profile serves all four cases it is looked up and parsed once instead of four times;
  // the resulting lists are the same.
  if (inCalling == inCalled && outCalled == inCalled && outCalling == inCalled) {
    if (!FillDvRLst(data, inCalled, 4)) return false;
  } else {
    // Stops at the first profile that is missing. Lists filled until then stay in data, which
    // InitOnce throws away after a failure.
    if (!FillDvRLst(data, inCalled, 0) || !FillDvRLst(data, inCalling, 1) || !FillDvRLst(data, outCalled, 2) ||
        !FillDvRLst(data, outCalling, 3))
      return false;
  }

  SNumReplRuleLists& general = data.generalRules;
  general.names[SNumReplRuleLists::InboundCalled] = L"generic";
  general.names[SNumReplRuleLists::OutboundCalled] = L"generic";
  CMPortBundleLineOutNumReplPrimaryCollection lineOut = port.get_PortBundleLineOutNumReplEntryCollection();
  for (int i = 0; i < lineOut.get_Count(); ++i) {
    CMPortBundleLineOutNumReplEntry e = lineOut.get_Item(i);
    const int party = e.get_PartyType();
    const int replType = e.get_ReplacementType();
    // Party 1 is the called side and 0 the calling side; replacement type 0 is inbound and 1
    // outbound. An entry with any other combination keeps -1 and is skipped.
    int list = -1;
    if (party == 1 && replType == 0) list = SNumReplRuleLists::InboundCalled;
    if (party == 0 && replType == 0) list = SNumReplRuleLists::InboundCalling;
    if (party == 1 && replType == 1) list = SNumReplRuleLists::OutboundCalled;
    if (party == 0 && replType == 1) list = SNumReplRuleLists::OutboundCalling;
    if (list < 0) continue;
    // Null texts become empty ones. An empty pattern has no wildcard and so fits only an empty
    // user part.
    general.lists[list].push_back(MakeRule(e.get_IsNumberNull() ? std::wstring() : e.get_Number(),
                                           e.get_IsReplacementNull() ? std::wstring() : e.get_Replacement(),
                                           traceId));
  }
  return true;
}

}  // namespace CDS
