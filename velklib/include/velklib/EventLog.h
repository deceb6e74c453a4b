// The event-log writer: one record (event id, type, category, insertion strings) at a time, reported
// to the system journal (with the id, type, category and strings as fields), else to syslog, else to
// the standard error stream. A process-wide sink takes the records instead, for tests.
#pragma once

#include "velklib/Exception.h"

#include <functional>
#include <string>
#include <vector>

namespace Tools {

enum : unsigned short {
  EventLogErrorType = 0x0001,
  EventLogWarningType = 0x0002,
  EventLogInformationType = 0x0004,
  EventLogAuditSuccess = 0x0008,
  EventLogAuditFailure = 0x0010
};

// The event source could not be registered.
class SEventLogException : public SException {
public:
  SEventLogException(const char* file, int line, unsigned error) : SException(file, line), error(error) {}
  const char* what() const noexcept override { return "Tools::SEventLogException"; }
  unsigned GetError() const { return error; }

private:
  unsigned error;
};

// One reported record as the system log receives it.
struct SEventLogRecord {
  std::wstring source;
  unsigned eventId = 0;
  unsigned short type = 0;
  unsigned short category = 0;
  std::vector<std::wstring> strings;
};

// While a sink is set, reports go to it and not to the system log; an empty function restores the
// system log.
using SEventLogSink = std::function<void(const SEventLogRecord&)>;
void SetEventLogSink(SEventLogSink sink);

// The writer; Char is wchar_t for the wide form (SEventLog), char for the narrow form (SEventLogA).
template <class Char>
class SBasicEventLog {
public:
  using String = std::basic_string<Char>;

  // Registers the event source under the process's program name; throws SEventLogException when
  // that fails.
  SBasicEventLog();
  // Registers under `sourceName`, or under the program name when it is empty.
  explicit SBasicEventLog(const std::wstring& sourceName);
  SBasicEventLog(const SBasicEventLog&) = delete;
  SBasicEventLog& operator=(const SBasicEventLog&) = delete;
  ~SBasicEventLog();

  // Starts a record: the insertion strings are cleared.
  void NewEvent(unsigned eventId, unsigned short type, unsigned short category);
  void AddString(const String& text) { strings.push_back(text); }
  // Reports the record and clears it (strings removed, id, type and category 0). A failed report
  // is ignored.
  void Report();

  const std::wstring& GetSourceName() const { return source; }
  unsigned GetEventId() const { return eventId; }
  unsigned short GetType() const { return type; }
  unsigned short GetCategory() const { return category; }
  const std::vector<String>& GetStrings() const { return strings; }

private:
  void Register(const std::wstring& sourceName);

  std::wstring source;  // the registered source: its name
  unsigned eventId = 0;
  unsigned short type = 0;
  unsigned short category = 0;
  std::vector<String> strings;
  const void* rawData = nullptr;
  unsigned rawDataSize = 0;
};

using SEventLog = SBasicEventLog<wchar_t>;
using SEventLogA = SBasicEventLog<char>;

extern template class SBasicEventLog<wchar_t>;
extern template class SBasicEventLog<char>;

SEventLog& operator<<(SEventLog& log, const std::wstring& text);
SEventLog& operator<<(SEventLog& log, const wchar_t* text);
SEventLogA& operator<<(SEventLogA& log, const std::string& text);
SEventLogA& operator<<(SEventLogA& log, const char* text);
// Signed upper-case hexadecimal without leading zeros, '-' before a negative value.
SEventLogA& operator<<(SEventLogA& log, int value);

}  // namespace Tools
