#include "velklib/EventLog.h"

#include "velklib/Process.h"
#include "velklib/String.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#ifdef TARVO_HAVE_SYSTEMD
#include <systemd/sd-journal.h>
#endif

namespace Tools {

namespace {

constexpr unsigned ErrorInvalidParameter = 87;

std::mutex sinkLock;
SEventLogSink sink;

std::wstring ProgramName() {
  if (SProcess* process = SProcess::Instance()) {
    if (!process->GetName().empty()) return ToWideString(process->GetName());
  }
  return ToWideString(program_invocation_short_name);
}

std::wstring ToWide(const std::wstring& s) {
  return s;
}

std::wstring ToWide(const std::string& s) {
  return ToWideString(s);
}

int Priority(unsigned short type) {
  switch (type) {
    case EventLogErrorType: return LOG_ERR;
    case EventLogWarningType: return LOG_WARNING;
    case EventLogAuditFailure: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

// One line for syslog and stderr: control characters would let an insertion string forge lines.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

std::string Hex(unsigned v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", v);
  return buffer;
}

std::string MessageText(const SEventLogRecord& r, const std::vector<std::string>& strings) {
  std::string text = "event " + Hex(r.eventId) + " type " + std::to_string(r.type) + " category " +
                     std::to_string(r.category);
  for (size_t i = 0; i < strings.size(); ++i) text += (i == 0 ? ": " : "; ") + strings[i];
  return text;
}

bool SocketExists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

#ifdef TARVO_HAVE_SYSTEMD
bool ToJournal(const SEventLogRecord& r, const std::string& source, const std::vector<std::string>& strings) {
  std::vector<std::string> fields;
  fields.push_back("MESSAGE=" + MessageText(r, strings));
  fields.push_back("PRIORITY=" + std::to_string(Priority(r.type)));
  fields.push_back("SYSLOG_IDENTIFIER=" + source);
  fields.push_back("TARVO_EVENT_ID=" + Hex(r.eventId));
  fields.push_back("TARVO_EVENT_TYPE=" + std::to_string(r.type));
  fields.push_back("TARVO_EVENT_CATEGORY=" + std::to_string(r.category));
  fields.push_back("TARVO_EVENT_STRING_COUNT=" + std::to_string(strings.size()));
  for (size_t i = 0; i < strings.size(); ++i)
    fields.push_back("TARVO_EVENT_STRING_" + std::to_string(i + 1) + "=" + strings[i]);
  std::vector<iovec> iov;
  for (std::string& f : fields) iov.push_back(iovec{f.data(), f.size()});
  return sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) >= 0;
}
#endif

void ToSyslog(const SEventLogRecord& r, const std::string& source, const std::vector<std::string>& strings) {
  // openlog keeps the pointer it is given: every identity stays alive for the process's life.
  static std::mutex lock;
  static std::set<std::string>* idents = new std::set<std::string>;
  std::lock_guard<std::mutex> guard(lock);
  const std::string& ident = *idents->insert(source).first;
  openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  syslog(Priority(r.type), "%s", OneLine(MessageText(r, strings)).c_str());
}

void ToStderr(const SEventLogRecord& r, const std::string& source, const std::vector<std::string>& strings) {
  std::fprintf(stderr, "%s[%d]: %s\n", OneLine(source).c_str(), static_cast<int>(getpid()),
               OneLine(MessageText(r, strings)).c_str());
}

void Deliver(const SEventLogRecord& record) {
  SEventLogSink target;
  {
    std::lock_guard<std::mutex> guard(sinkLock);
    target = sink;
  }
  if (target) {
    target(record);
    return;
  }
  std::string source = ToNarrowString(record.source);
  std::vector<std::string> strings;
  for (const std::wstring& s : record.strings) strings.push_back(ToNarrowString(s));
#ifdef TARVO_HAVE_SYSTEMD
  if (SocketExists("/run/systemd/journal/socket") && ToJournal(record, source, strings)) return;
#endif
  if (SocketExists("/dev/log")) {
    ToSyslog(record, source, strings);
    return;
  }
  ToStderr(record, source, strings);
}

}  // namespace

void SetEventLogSink(SEventLogSink newSink) {
  std::lock_guard<std::mutex> guard(sinkLock);
  sink = std::move(newSink);
}

template <class Char>
SBasicEventLog<Char>::SBasicEventLog() {
  Register(std::wstring());
}

template <class Char>
SBasicEventLog<Char>::SBasicEventLog(const std::wstring& sourceName) {
  Register(sourceName);
}

template <class Char>
void SBasicEventLog<Char>::Register(const std::wstring& sourceName) {
  std::wstring name = sourceName.empty() ? ProgramName() : sourceName;
  if (name.empty()) throw SEventLogException(__FILE__, __LINE__, ErrorInvalidParameter);
  source = name;
}

template <class Char>
SBasicEventLog<Char>::~SBasicEventLog() {
  source.clear();
}

template <class Char>
void SBasicEventLog<Char>::NewEvent(unsigned id, unsigned short newType, unsigned short newCategory) {
  strings.clear();
  rawData = nullptr;
  rawDataSize = 0;
  eventId = id;
  type = newType;
  category = newCategory;
}

template <class Char>
void SBasicEventLog<Char>::Report() {
  SEventLogRecord record;
  record.source = source;
  record.eventId = eventId;
  record.type = type;
  record.category = category;
  try {
    record.strings.reserve(strings.size());
    for (const String& s : strings) record.strings.push_back(ToWide(s));
  } catch (const std::bad_alloc&) {
    record.strings.clear();  // reported without insertion strings
  }
  try {
    Deliver(record);
  } catch (...) {
  }
  strings.clear();
  eventId = 0;
  type = 0;
  category = 0;
}

template class SBasicEventLog<wchar_t>;
template class SBasicEventLog<char>;

SEventLog& operator<<(SEventLog& log, const std::wstring& text) {
  log.AddString(text);
  return log;
}

SEventLog& operator<<(SEventLog& log, const wchar_t* text) {
  log.AddString(text ? std::wstring(text) : std::wstring());
  return log;
}

SEventLogA& operator<<(SEventLogA& log, const std::string& text) {
  log.AddString(text);
  return log;
}

SEventLogA& operator<<(SEventLogA& log, const char* text) {
  log.AddString(text ? std::string(text) : std::string());
  return log;
}

SEventLogA& operator<<(SEventLogA& log, int value) {
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%X", value < 0 ? "-" : "", magnitude);
  log.AddString(buffer);
  return log;
}

}  // namespace Tools
