/*
 * Small helpers shared by the scripting classes: trace modules, event log reports, error names, a
 * check of results and a resolver for paths.
 */
#include "Scripting/Common.h"

#include <algorithm>
#include <atomic>

#include "VkTCL/SettingNames.h"
#include "velklib/EventLog.h"
#include "velklib/Home.h"
#include "velklib/Trace.h"

namespace Scripting {

namespace {
std::atomic<unsigned> g_apiModule{0};
std::atomic<unsigned> g_scriptModule{0};
std::atomic<unsigned> g_cacheModule{0};
}  // namespace

unsigned ScriptApiModule() { return Tools::TraceModuleOnce(g_apiModule, VkTCL::TraceTag::ScriptApi); }
unsigned ScriptModule() { return Tools::TraceModuleOnce(g_scriptModule, VkTCL::TraceTag::Script); }
unsigned ScriptCacheModule() { return Tools::TraceModuleOnce(g_cacheModule, VkTCL::TraceTag::ScriptCache); }

void ReportEvent(unsigned id, unsigned short type, std::initializer_list<std::wstring> strings) {
  try {
    Tools::SEventLog log;
    log.NewEvent(id, type, 1);
    for (const std::wstring& s : strings) log << s;
    log.Report();
  } catch (const std::exception&) {
    // An event source that cannot be registered must not end the script.
  }
}

const char* GetScriptErrName(PBXCtl::SScriptErr error) {
  // The table is indexed by the error value, so its order must follow the numbering: 2 gives
  // "OutOfMemory". The bound 8 below is the number of names and has to grow with them.
  static const char* const kNames[] = {"Success",      "Failure",        "OutOfMemory",   "AccessDenied",
                                       "InvalidArg",   "NotImplemented", "InvalidScript", "ScriptCancled"};
  return error >= 0 && error < 8 ? kNames[error] : "<unknown>";
}

int CheckAllowedResult(std::initializer_list<int> allowed, int result, const char* traceName, unsigned long traceId) {
  // An empty list allows every result. With {0, 1} a result of 1 comes back unchanged, while 5 is
  // traced and becomes PBXFailure.
  if (allowed.size() == 0 || std::find(allowed.begin(), allowed.end(), result) != allowed.end()) return result;
  VK_TRACE(Tools::TraceError, ScriptApiModule(), nullptr, traceId, traceName,
           "() retval " << result << " not allowed, returning PBXFailure");
  return PBXFailure;
}

std::string HomePath(const std::string& path) {
  // An empty path stays empty instead of becoming the home folder; "bin/x" becomes the home folder
  // plus "/bin/x".
  if (path.empty() || path[0] == '/') return path;
  return Tools::Plat::HomeFolder() + "/" + path;
}

}  // namespace Scripting
