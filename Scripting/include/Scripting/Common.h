// What the classes of the script host share: their trace modules, the event ids they write, the
// settings that are not the server's own, the names of request results and the check of a script
// method's allowed results.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "PBXControl/script/ScriptRecords.h"

namespace Scripting {

// "SrvScrAPI " (script objects), "SrvScript " (the scripts' own output, the host, the engine thread)
// and "SrvScCache" (the script file cache); registered at level 2 on first use.
unsigned ScriptApiModule();
unsigned ScriptModule();
unsigned ScriptCacheModule();

// Event-log ids of the script host.
namespace Event {
inline constexpr unsigned CalendarComponent = 0x8102100B;  // no mail-system access component
inline constexpr unsigned InvalidSignature = 0x8102100C;
inline constexpr unsigned CreateObjectRefused = 0x8102100D;
inline constexpr unsigned ScriptActivity = 0x8102100F;     // too many actions in a time frame
inline constexpr unsigned CalendarTimeout = 0x81021013;
inline constexpr unsigned ScriptError = 0x81021015;
inline constexpr unsigned ScriptInvalid = 0xC102020E;
}  // namespace Event

// Settings (section "Options") of this platform: the two certificates, Ed25519 public keys in PEM
// files (relative to $TARVO_HOME unless absolute), and the program the calendar component runs.
namespace Setting {
inline constexpr char ScriptSignCertDVN[] = "ScriptSignCertDVN";
inline constexpr char ScriptSignCertPWT[] = "ScriptSignCertPWT";
inline constexpr char CalendarAccessCommand[] = "CalendarAccessCommand";
}  // namespace Setting

// Writes one event-log record (category 1).
void ReportEvent(unsigned id, unsigned short type, std::initializer_list<std::wstring> strings);

// "Success", "Failure" ... "ScriptCancled" for the results of the script interfaces.
const char* GetScriptErrName(PBXCtl::SScriptErr error);

// The result when it is one of `allowed` (or `allowed` is empty), else PBXFailure with the trace
// "<name>() retval <result> not allowed, returning PBXFailure".
int CheckAllowedResult(std::initializer_list<int> allowed, int result, const char* traceName, unsigned long traceId);

// Script results (the type library's PBXResult) used by the host itself.
inline constexpr int PBXSuccess = 0;
inline constexpr int PBXFailure = 1;

// A path below $TARVO_HOME unless it is absolute.
std::string HomePath(const std::string& path);

}  // namespace Scripting
