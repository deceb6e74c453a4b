// What the program tells the person who runs it: the help text, the line that says a plain process is
// ready, and the one line that explains a start-up or registration that failed. Trace files and hives
// say the same at length; these lines point to them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "com/HResult.h"

namespace Srv::Console {

// "-h", "--help" or "-help" anywhere among the arguments (after the program path).
bool IsHelpRequest(int argc, const char* const* argv);
void WriteHelp(std::ostream& out);

// The descriptor is a terminal and this process belongs to its foreground process group: someone
// watches the console and no script has put the process in the background.
bool InTerminalForeground(int fd);

// The ready line on standard error, written only in the foreground of a terminal.
void ReportInitCompleted(const std::wstring& serviceName);

// The first error line ("*Err") of trace module `module` (its name as the line header shows it) in the
// latest run of a trace text (after its last "Server is starting" line), after its "() "; empty when
// there is none. The first error is the cause; those after it are its consequences.
std::string FirstErrorOfLastRun(const std::string& traceText, const std::string& module);

// Why a plain process did not start, as one line without the program name. `inPreparation`: the run
// failed before its start-up began (security descriptors, product information); `caught` is the text
// of the error that ended it, if any; `module` is the server's trace module.
std::string StartFailureText(bool inPreparation, const std::string& caught, const std::string& module);

// Why writing a hive failed, naming its file: the first problem of an unreadable file, else the
// system's text for the result.
std::string HiveFailureText(const std::string& hivePath, const std::vector<std::string>& problems, HRESULT hr);

}  // namespace Srv::Console
