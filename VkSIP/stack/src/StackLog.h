// Log lines of the transport and transaction code: level checked before the text is formatted.
#pragma once

#include <sstream>
#include <string>

namespace sipstack::detail {

enum LogLevel : int { LogCrit = 2, LogErr = 3, LogWarning = 4, LogInfo = 6, LogDebug = 7, LogStack = 8 };

bool logEnabled(int level);
void logLine(int level, const char* file, int line, const std::string& text);

}  // namespace sipstack::detail

#define SIPSTACK_LOG(level, expr)                                                   \
  do {                                                                              \
    if (::sipstack::detail::logEnabled(level)) {                                    \
      std::ostringstream sipstackLogStream_;                                        \
      sipstackLogStream_ << expr;                                                   \
      ::sipstack::detail::logLine(level, __FILE__, __LINE__, sipstackLogStream_.str()); \
    }                                                                               \
  } while (0)

#define SLOG_ERR(expr) SIPSTACK_LOG(::sipstack::detail::LogErr, expr)
#define SLOG_WARNING(expr) SIPSTACK_LOG(::sipstack::detail::LogWarning, expr)
#define SLOG_INFO(expr) SIPSTACK_LOG(::sipstack::detail::LogInfo, expr)
#define SLOG_DEBUG(expr) SIPSTACK_LOG(::sipstack::detail::LogDebug, expr)
#define SLOG_STACK(expr) SIPSTACK_LOG(::sipstack::detail::LogStack, expr)
