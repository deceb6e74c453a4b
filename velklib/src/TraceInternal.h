// State shared by the line writer (Trace.cpp) and the trace file (TraceFile.cpp). Everything here is
// guarded by the trace lock unless said otherwise.
#pragma once

#include <mutex>
#include <ostream>
#include <string>

namespace Tools::TraceDetail {

// The trace lock: recursive, because the settings reader runs inside a registration and components
// that the reader uses may write lines or register modules themselves.
std::recursive_mutex& Lock();

// The current sink: the trace file's stream, a stream set by TraceSetStream, or null for the default
// (standard error).
std::ostream*& Sink();

// The trace file (TraceFile.cpp).
std::ostream* FileStream();    // the open trace file's stream, null when closed
void FileFlush();
void CloseFileAndClearNames();  // closes the file, clears its name and the configured name
void ResetFileState();          // test support
}  // namespace Tools::TraceDetail
