// Seams of the trace: the process object tells it which SThread object belongs to the calling thread,
// and tests replace the thread id. The wall clock of the line header is the one of velklib/Time.h
// (SetWallClockSource).
#pragma once

#include <string>

namespace Tools {

class SConfig;

// Returns the calling thread's SThread object, or null for threads the process object does not know.
// The process object registers it at start-up; null unregisters (the header then shows a null pointer).
using TraceThreadObjectProvider = const void* (*)();
void TraceSetThreadObjectProvider(TraceThreadObjectProvider provider);

// Returns the process object's settings object of "Tracing" (null when it has none). The process
// object registers it at start-up; null unregisters.
using TraceSettingsSource = SConfig* (*)();
void TraceSetSettingsSource(TraceSettingsSource source);

// Replaces gettid() in the line header; null restores it.
using TraceThreadIdSource = unsigned long (*)();
void TraceSetThreadIdSource(TraceThreadIdSource source);

// Replaces the free-space query of the trace folder's volume (statvfs); null restores it.
using TraceDiskFreeSource = bool (*)(const std::string& folder, unsigned* freeMB);
void TraceSetDiskFreeSource(TraceDiskFreeSource source);

// Test support: forgets every registered module (the table starts over with entry 0 reserved) and the
// trace file state. Indices cached by components become stale, so only test programs call it.
void TraceResetForTest();

}  // namespace Tools
