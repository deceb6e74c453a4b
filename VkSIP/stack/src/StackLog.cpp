#include "StackLog.h"

#include "sipstack/Log.h"

namespace sipstack::detail {

bool logEnabled(int level) { return Log::isLogging(static_cast<Log::Level>(level)); }

void logLine(int level, const char* file, int line, const std::string& text) {
  Log::output(static_cast<Log::Level>(level), Subsystem::TRANSPORT, file, line, text);
}

}  // namespace sipstack::detail
