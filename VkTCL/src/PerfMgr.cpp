// The server's counter set: its name, the names and help texts of its categories and counters.
#include "VkTCL/PerfObjects.h"
#include "velklib/Utf8.h"

namespace VkGk {

namespace {

// GlobalPerfCounter reaches a counter by position and not by name, so keep the order of these
// lists, the Reserved entry included, in step with the positions that callers pass.
std::vector<Perf::SCategoryInfo> Categories() {
  // The category is created with an empty counter list, which the assignment below fills as pairs
  // of name and help text.
  Perf::SCategoryInfo server{TarvoSrvPerfMgr::GlobalCategory, "TarvoSrv", "Load of the telephony server", {}};
  server.counters = {
      {"Connected calls", "Calls connected now (with a trunk party and internal)"},
      {"Connected trunk calls", "Calls connected now with a trunk party"},
      {"Connected internal calls", "Calls connected now between internal parties"},
      {"Calls started", "Call ids given out since start"},
      {"Reserved", "Not used"},
      {"PC clients", "Logged-on PC clients"},
      {"Conference devices", "Logged-on conference devices"},
      {"Phones", "Logged-on phones"},
      {"H.323 clients", "Logged-on H.323 clients"},
      {"SIP clients", "Logged-on SIP clients"},
      {"Scripts running", "Routing scripts running now"},
      {"Scripts started", "Routing scripts started since start"},
      {"Last script load time", "Duration of the last routing-script load"},
      {"Script cache hits", "Script requests served from the cache"},
      {"Script requests", "All script requests"},
      {"Scripts cached", "Script files loaded into the cache"},
      {"Script requests (hit ratio base)", "All script requests, the base of the cache's hit ratio"},
      {"Script cache size", "Size of the cached scripts"},
      {"Gateways", "Logged-on gateways"},
      {"Links", "Logged-on links"},
      {"Trunk devices", "Logged-on trunk devices (gateways and links)"},
      {"Client devices", "Logged-on client devices"},
      {"Thread pool work items", "Work items of the process thread pool"},
      {"Status indications", "User ids registered for status indications"},
      {"Registrations refused for load", "Registrations refused because of the thread pool's load"},
      {"Subscriptions refused for load", "Subscriptions refused because of the thread pool's load"},
      {"Calls refused for load", "Calls refused because of the thread pool's load"},
      {"SIP registrations refused at bound", "SIP registrations refused because the registrations reached SIPMaxRegistrations"},
      {"Devices refused at bound", "Device logins refused because the devices reached MaxDevices"},
      {"SIP calls refused at bound", "SIP calls refused because the calls reached SIPMaxCalls"},
      {"SIP subscriptions refused at bound", "SIP subscriptions refused because they reached SIPMaxSubscriptions"},
      {"SIP requests refused for overload", "SIP requests the stack answered 503 because its queue or transactions were full"},
      {"SIP password lock-outs", "Users locked out at an address after wrong SIP passwords"},
  };
  // Figures in this category are kept per trunk: CreateInstance hands back an STrunkPerfObject for
  // an instance id, while the server category above describes the process as a whole.
  Perf::SCategoryInfo trunks{TarvoSrvPerfMgr::TrunkCategory, "TarvoSrv Trunks", "Calls per trunk", {}};
  trunks.counters = {
      {"Calls now", "Calls on the trunk now"},
      {"Calls since reset", "Calls on the trunk since the last reset"},
      {"Calls now (usage)", "Calls on the trunk now, against the maximum calls"},
      {"Maximum calls", "Maximum calls of the trunk"},
      {"Registered", "1 while a device is logged on for the trunk; for _Total the trunks logged on"},
  };
  // The braces copy both categories into the returned vector, a cost paid once for each Init.
  return {server, trunks};
}

}  // namespace

// The manager is created by the first call, and C++ makes that creation happen once even when
// several threads arrive together. It is never deleted, so no destructor runs at process exit
// under threads that still count.
TarvoSrvPerfMgr& TarvoSrvPerfMgr::Instance() {
  static TarvoSrvPerfMgr* manager = new TarvoSrvPerfMgr();
  return *manager;
}

// The category list is built afresh and handed to the set, whose result, error and note go back to
// the caller unchanged.
int TarvoSrvPerfMgr::Init(std::string& error, std::string& note) {
  return set.Initialise("Perf_TarvoSrvPerfMgr", Categories(), Perf::kDefaultSlots, error, note);
}

void TarvoSrvPerfMgr::UnInit() {
  // Both shared pointers are cleared before the set is detached, so that a new lookup no longer
  // starts from them while the file goes away.
  SetGlobal(nullptr);
  SetTotals(nullptr);
  // Endpoints, script threads and the CDR manager run on after the gatekeeper and may hold a counter
  // they looked up before: the memory stays theirs to write, only the file goes.
  set.Detach();
}

// The wide name is converted first because the set takes UTF-8; the result and the object in out
// come straight from the set.
int TarvoSrvPerfMgr::CreateInstance(uint32_t category, uint32_t instanceId, const std::wstring& name,
                                    STrunkPerfObject** out) {
  return set.CreateInstance(category, instanceId, Tools::WideToUtf8(name), out);
}

// Global() is read anew on each call, so a lookup after UnInit passes on the null stored there,
// while a pointer fetched earlier stays writable.
std::atomic<uint32_t>* GlobalPerfCounter(int position) {
  return Perf::SPerfSet::Counter(TarvoSrvPerfMgr::Instance().Global(), position);
}

}  // namespace VkGk
