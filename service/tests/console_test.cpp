// The console lines' causes: the first error of the latest run in a trace, and a hive that cannot be
// written.
#include <gtest/gtest.h>

#include "service/Console.h"

namespace {

using Srv::Console::FirstErrorOfLastRun;
using Srv::Console::HiveFailureText;

// Builds one trace line in the column layout of the trace. Module names have to be ten characters
// wide, hence the blanks after VelkLib in the table below.
std::string Line(const char* level, const char* module, const char* text) {
  return std::string("13 11:15:16.852 00772e ") + level + " " + module + " 0000612000006C40 00000000 " +
         "SInitThread::Main                       " + text + "\n";
}

TEST(ConsoleCause, FirstErrorOfTheServersModuleInTheLatestRun) {
  // A run begins with this line, and the line after it is a continuation without columns, which
  // the search has to step over.
  const std::string start = Line("*Fat", "SrvService", "() ++++++++++ Server is starting ++++++++++") + "~tarvosrv\n";
  // An error of a finished run. It stands before a second start line in the table and must not be
  // reported.
  const std::string earlierRun = start + Line("*Err", "SrvService", "() an old failure");
  struct Case {
    const char* name;
    std::string trace;
    std::string cause;
  } cases[] = {
      {"cause before its consequence, other modules skipped",
       earlierRun + start + Line("*Fat", "SrvService", "missing security descriptor, using default") +
           Line("*Err", "VelkLib   ", "() connecting to pipe failed 0x80070002") +
           Line("*Err", "SrvService", "() couldn't connect to watchdog service, error 0x2") +
           Line("*Err", "SrvService", "() initializing failed, 80004005 Unspecified error"),
       "couldn't connect to watchdog service, error 0x2"},
      {"no error in the latest run", earlierRun + start + Line("Info", "SrvService", "() Init Completed"), ""},
      {"no start at all", Line("*Err", "SrvService", "() database init failed: x"), ""},
      {"last line without its line break", start + "13 1 x *Err SrvService y () cut short", "cut short"},
  };
  // In the first case the *Fat line and the VelkLib error are passed over, and of the two
  // SrvService errors the earlier one is given. The leading "() " is cut off the cause, also when
  // the last line has no line break.
  for (const Case& c : cases) EXPECT_EQ(FirstErrorOfLastRun(c.trace, "SrvService"), c.cause) << c.name;
}

TEST(ConsoleCause, HiveProblemsExplainOnlyARefusedFile) {
  const std::vector<std::string> problems{"line 1: no header", "line 9: key line without closing bracket"};
  EXPECT_EQ(HiveFailureText("/h/classes.reg", problems, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)),
            "/h/classes.reg cannot be written, it is no settings file (line 1: no header)");
  // A skipped line is no reason for a folder that cannot be written to.
  EXPECT_EQ(HiveFailureText("/h/classes.reg", problems, E_ACCESSDENIED), "/h/classes.reg cannot be written: Access is denied.");
  // The same error code without any parse problem falls back to the system's text for it.
  EXPECT_EQ(HiveFailureText("/h/machine.reg", {}, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)),
            "/h/machine.reg cannot be written: The parameter is incorrect.");
}

}  // namespace
