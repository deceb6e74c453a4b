// The trace file behind the trace sink: its name, roll-over by size, the disk-space floor, and the
// "Tracing" settings that steer module levels, header options and the file.
#pragma once

#include <string>

namespace Tools {

class SConfig;

constexpr unsigned TraceAllModules = 0xFFFFFF;

// Reads the "Tracing" section: the level of `module` (or of every module for TraceAllModules) and the
// general settings. Returns 0.
int TraceReadConfig(unsigned module);

// The process object's settings object of "Tracing", with its change notification armed; null when
// there is no process object or it has none.
SConfig* TraceArmConfigWatch();

void TraceRotateFile(bool force, const std::wstring& newName);
bool TraceCheckFile(bool force);
bool TraceCheckDiskSpace(bool force);
bool TraceGetDiskFreeMB(unsigned* freeMB);
std::wstring TraceMakeFileName(const std::wstring& configured);

// Current state, for the process object's start-up line and for tests.
std::wstring TraceGetFileName();        // the open trace file's name, empty when none
std::wstring TraceGetConfiguredName();  // the configured trace file name
unsigned TraceGetMaxFileSize();         // bytes
unsigned TraceGetMinFreeDiskSpace();    // MB
bool TraceIsSingleFile();
bool TraceIsStopped();                  // the disk-space rule stopped file tracing

}  // namespace Tools
