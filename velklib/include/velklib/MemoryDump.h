// Memory dumps of the own process or of another one, written as core files by the debugger's
// "gcore", and the termination that may follow.
//
// Settings (machine-wide local settings, section "Options"): "DumpPath" (folder; empty: no dump),
// "DumpType" (dump without termination; negative: none), "DumpTypeTerminate" (dump before
// termination; negative: none). The dump types are passed through unchanged: a core file is always
// complete, so any value of 0 or more asks for one.
#pragma once

#include <cstdint>
#include <string>

namespace Tools {

struct SExceptionPointers;

class SMemoryDump {
public:
  // Result codes.
  enum : uint32_t {
    Success = 0,
    GeneralFailure = 1,
    InvalidName = 2,       // empty file name or invalid handle
    AccessDenied = 3,
    PrivilegeNotHeld = 4,
    NotConfigured = 5,     // path empty or dump type negative
    WriterNotAvailable = 6 // the dump writer ("gcore") is not installed
  };

  // Writes a dump of `processId` (0: the own process) when configured, then ends that process with
  // exit code 1 when `terminate` is set. Returns only when `terminate` is false or the process to
  // end is another one.
  static uint32_t CreateDump(bool terminate, uint32_t processId, const SExceptionPointers* exceptionPointers);

  // The full path of the program of a process (empty on failure).
  static uint32_t GetProcessName(std::wstring& name, uint32_t processId);

  // The writer step (runs on a thread of its own inside CreateDump).
  static uint32_t WriteDump(uint32_t processId, const std::wstring& processName, const std::wstring& fileName,
                            int dumpType, const SExceptionPointers* exceptionPointers);

  // The file name of the last dump written by this process (empty when none).
  static std::wstring GetLastDumpFile();

  // The dump file name: folder (a trailing "/" or "\" optional), then "<name>_<pid>_<ddMMyyyy_hhmmss>.dmp";
  // `name` is reduced to its last path component; an empty name gives "xxx".
  static std::wstring MakeFileName(const std::wstring& folder, const std::wstring& processName,
                                   uint32_t processId, int64_t wallClockMs);

  // Win32-style error to result code.
  static uint32_t ResultFromError(uint32_t win32Error);

  // Test seam: the program that writes the core file ("gcore" from PATH when empty).
  static void SetWriterProgram(const std::string& path);
};

}  // namespace Tools
