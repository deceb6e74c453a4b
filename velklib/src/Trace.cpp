#include "velklib/Trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "TraceInternal.h"
#include "velklib/TraceFile.h"
#include "velklib/TraceHooks.h"
#include "velklib/Time.h"

namespace Tools {

namespace TraceState {
std::atomic<bool> traceOn{false};
std::atomic<unsigned> moduleCount{0};
std::atomic<int> moduleLevel[TraceMaxModules];
}  // namespace TraceState

namespace {

constexpr char kIndentChar = '~';
constexpr unsigned kLastModuleIndex = 98;  // entry 99 stays unused
constexpr size_t kNameLength = 10;
const char kNotSet[] = "<NotSet>  ";

// Names are written once, under the lock, before moduleCount makes the entry visible; readers that
// see an index below moduleCount may read its name without the lock.
char g_names[TraceMaxModules][kNameLength + 1];
bool g_namesReady = false;

std::atomic<int> g_options{TraceOptDefault};
int g_defaultLevel = TraceError;
std::atomic<TraceThreadObjectProvider> g_threadObject{nullptr};
std::atomic<TraceThreadIdSource> g_threadId{nullptr};

void InitNamesLocked() {
  if (g_namesReady) return;
  for (auto& name : g_names) std::memcpy(name, kNotSet, kNameLength + 1);
  g_namesReady = true;
}

// The per-thread buffer. The slot is a plain pointer so that it can be read at any time, even while
// the thread's other thread-local objects are being destroyed; the reaper deletes the buffer when the
// thread ends (the role of the housekeeping thread's clean-up).
struct ThreadBuffer {
  std::ostringstream stream;
};

thread_local ThreadBuffer* t_buffer = nullptr;
thread_local bool t_exited = false;

struct BufferReaper {
  ~BufferReaper() {
    delete t_buffer;
    t_buffer = nullptr;
    t_exited = true;
  }
};
thread_local BufferReaper t_reaper;

ThreadBuffer* GetBuffer() {
  if (t_buffer) return t_buffer;
  if (t_exited) return nullptr;  // thread-local storage is being torn down
  try {
    (void)&t_reaper;  // odr-use: makes sure the reaper is constructed for this thread
    t_buffer = new ThreadBuffer;
  } catch (...) {
    return nullptr;
  }
  return t_buffer;
}

void ResetFormat(std::ostream& s) {
  s.clear();
  s.flags(std::ios_base::dec | std::ios_base::skipws);
  s.fill(' ');
  s.width(0);
  s.precision(6);
}

void EmptyBuffer(ThreadBuffer& buffer) {
  buffer.stream.str(std::string());
  ResetFormat(buffer.stream);
}

std::ostream& DefaultSink() { return std::cerr; }

void AppendToSink(const ThreadBuffer& buffer) {
  std::ostream* sink = TraceDetail::Sink();
  std::ostream& out = sink ? *sink : DefaultSink();
  std::string_view text = buffer.stream.view();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

unsigned long CurrentThreadId() {
  if (TraceThreadIdSource source = g_threadId.load(std::memory_order_acquire)) return source();
  return static_cast<unsigned long>(::syscall(SYS_gettid));
}

const char* LevelTag(int level) {
  static const char* const tags[] = {"*Fat ", "*Err ", "Warn ", "Info ", "Inf2 ",
                                     "Inf3 ", "Dbg  ", "Dbg2 ", "Dbg3 "};
  if (level >= 1 && level <= 9) return tags[level - 1];
  return "???? ";
}

std::string TrimLower(const char* text, size_t length) {
  size_t begin = 0, end = length;
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  std::string out(text + begin, end - begin);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Lower(const char* text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* FilePart(const char* file) {
  const char* part = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/' || *p == '\\') part = p + 1;
  return part;
}

void WritePointer(std::ostream& s, const void* p, bool upper) {
  char text[24];
  std::snprintf(text, sizeof text, upper ? "%016llX" : "%016llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  s << text;
}

}  // namespace

// --- hooks -------------------------------------------------------------------------------------

void TraceSetThreadObjectProvider(TraceThreadObjectProvider provider) {
  g_threadObject.store(provider, std::memory_order_release);
}

void TraceSetThreadIdSource(TraceThreadIdSource source) {
  g_threadId.store(source, std::memory_order_release);
}

void TraceResetForTest() {
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  for (unsigned i = 0; i < TraceMaxModules; ++i) {
    std::memcpy(g_names[i], kNotSet, kNameLength + 1);
    TraceState::moduleLevel[i].store(0, std::memory_order_relaxed);
  }
  g_namesReady = true;
  TraceState::moduleCount.store(TraceState::traceOn.load() ? 1u : 0u, std::memory_order_release);
  g_options.store(TraceOptDefault);
  g_defaultLevel = TraceError;
  TraceDetail::ResetFileState();
  TraceDetail::Sink() = nullptr;
}

// --- state and modules -----------------------------------------------------------------------------

namespace TraceDetail {
std::recursive_mutex& Lock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;  // outlives every static destructor
  return *lock;
}

std::ostream*& Sink() {
  static std::ostream* sink = nullptr;
  return sink;
}
}  // namespace TraceDetail

void TraceInit() {
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  if (TraceState::traceOn.load()) return;
  InitNamesLocked();
  GetBuffer();
  TraceState::moduleCount.store(1, std::memory_order_release);
  TraceState::traceOn.store(true, std::memory_order_release);
}

bool TraceIsOn() { return TraceState::traceOn.load(std::memory_order_acquire); }

unsigned TraceRegisterModule(const char* name, int level) {
  if (!name || !TraceIsOn()) return 0;
  std::string wanted(name);
  for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  unsigned index;
  {
    std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
    InitNamesLocked();
    // A stored name matches without its padding; the padded ten-character tag itself matches too,
    // so that registering a component's tag again never uses up another entry.
    unsigned count = TraceState::moduleCount.load();
    unsigned found = 0;
    for (unsigned i = 0; i < count; ++i)
      if (TrimLower(g_names[i], kNameLength) == wanted || Lower(g_names[i]) == wanted) found = i;
    if (found != 0) return found;

    index = count;
    if (index > kLastModuleIndex) return 0;
    char stored[kNameLength + 1];
    std::memset(stored, ' ', kNameLength);
    std::memcpy(stored, name, std::min(std::strlen(name), kNameLength));
    stored[kNameLength] = '\0';
    std::memcpy(g_names[index], stored, kNameLength + 1);
    TraceState::moduleLevel[index].store(level, std::memory_order_relaxed);
    TraceState::moduleCount.store(index + 1, std::memory_order_release);
  }
  // Outside the lock: the settings code takes locks of its own and may write lines meanwhile.
  TraceReadConfig(index);
  return index;
}

unsigned TraceRegisterModuleStr(const std::string& name, int level) {
  return TraceRegisterModule(name.c_str(), level);
}

unsigned TraceModuleOnce(std::atomic<unsigned>& slot, const char* name, int level) {
  unsigned module = slot.load(std::memory_order_acquire);
  if (module == 0) {
    module = TraceRegisterModule(name, level);
    slot.store(module, std::memory_order_release);
  }
  return module;
}

bool TraceCloseModule(unsigned module) {
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  if (module == 0 || module >= TraceState::moduleCount.load()) return false;
  TraceState::moduleLevel[module].store(0, std::memory_order_relaxed);
  return true;
}

bool TraceEnableModule(unsigned module) {
  if (!TraceIsOn()) return false;
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  if (module == 0 || module >= TraceState::moduleCount.load()) return false;
  TraceState::moduleLevel[module].store(1, std::memory_order_relaxed);
  return true;
}

bool TraceDisableModule(unsigned module) {
  if (!TraceIsOn()) return false;
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  if (module == 0 || module >= TraceState::moduleCount.load()) return false;
  TraceState::moduleLevel[module].store(0, std::memory_order_relaxed);
  return true;
}

void TraceSetModuleLevel(int level, unsigned module) {
  if (!TraceIsOn()) return;
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  unsigned count = TraceState::moduleCount.load();
  if (module == 0) {
    g_defaultLevel = level;
    for (unsigned i = 1; i < count; ++i)
      TraceState::moduleLevel[i].store(level, std::memory_order_relaxed);
  } else if (module < count) {
    TraceState::moduleLevel[module].store(level, std::memory_order_relaxed);
  }
}

int TraceGetModuleLevel(unsigned module) {
  if (module >= TraceMaxModules) return 0;
  return TraceState::moduleLevel[module].load(std::memory_order_relaxed);
}

std::string TraceGetModuleName(unsigned module) {
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  if (module >= TraceMaxModules || !g_namesReady) return kNotSet;
  return g_names[module];
}

void TraceSetOptions(int bits) {
  if (!TraceIsOn()) return;
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  g_options.fetch_or(bits);
}

void TraceClearOptions(int bits) {
  if (!TraceIsOn()) return;
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  g_options.fetch_and(~bits);
}

int TraceGetOptions() { return g_options.load(std::memory_order_relaxed); }

void TraceSetStream(std::ostream* stream) {
  if (!TraceIsOn()) return;
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  std::ostream* file = TraceDetail::FileStream();
  if (!file || stream != file) TraceDetail::CloseFileAndClearNames();
  TraceDetail::Sink() = stream;
}

// --- lines --------------------------------------------------------------------------------------

std::ostream* TraceGetThreadStream() {
  ThreadBuffer* buffer = GetBuffer();
  return buffer ? &buffer->stream : nullptr;
}

void TraceThreadExit() {
  delete t_buffer;
  t_buffer = nullptr;
}

void TraceWriteLineHeader(std::ostream& s, int level, unsigned module, const char* file, int line) {
  const int options = g_options.load(std::memory_order_relaxed);
  char text[96];
  if (options & (TraceOptDay | TraceOptTime)) {
    std::tm local{};
    int ms = 0;
    if (!LocalTimeOf(GetWallClockMs(), local, ms)) local = std::tm{};
    if (options & TraceOptDay) {
      std::snprintf(text, sizeof text, "%02d ", local.tm_mday);
      s << text;
    }
    if (options & TraceOptTime) {
      std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min,
                    local.tm_sec, ms);
      s << text;
    }
  }
  if (options & TraceOptThread) {
    TraceThreadObjectProvider provider = g_threadObject.load(std::memory_order_acquire);
    WritePointer(s, provider ? provider() : nullptr, true);
    s << ' ';
  }
  if (options & TraceOptThreadId) {
    std::snprintf(text, sizeof text, "%06lx ", CurrentThreadId());
    s << text;
  }
  if (options & TraceOptLevel) s << LevelTag(level);
  if ((options & TraceOptFileLine) && file) {
    const char* part = FilePart(file);
    std::snprintf(text, sizeof text, "(%04d) ", line);
    size_t width = std::strlen(part) + std::strlen(text);
    s << part << text;
    for (; width < 26; ++width) s << ' ';
  }
  if (options & TraceOptModule) {
    if (module == 0 || module >= TraceMaxModules)
      s << "---------- ";
    else if (module >= TraceState::moduleCount.load(std::memory_order_acquire))
      s << kNotSet << ' ';
    else
      s << g_names[module] << ' ';
  }
  s << std::dec;
  s.fill(' ');
}

std::ostream* TraceBeginLine(int level, unsigned module, const char* file, int line) {
  try {
    ThreadBuffer* buffer = GetBuffer();
    if (!buffer) return nullptr;
    EmptyBuffer(*buffer);
    TraceWriteLineHeader(buffer->stream, level, module, file, line);
    return &buffer->stream;
  } catch (...) {
    return nullptr;
  }
}

std::ostream& TraceFuncHeader(std::ostream& s, const void* object, unsigned long id, const char* name) {
  try {
    WritePointer(s, object, true);
    char text[32];
    std::snprintf(text, sizeof text, " %08lx ", id);
    s << text;
    const char* n = name ? name : "";
    size_t length = std::strlen(n);
    s << n;
    for (; length < 40; ++length) s << ' ';
  } catch (...) {
  }
  s << std::dec << std::right;
  s.fill(' ');
  return s;
}

std::ostream& TraceContinueLine(std::ostream& s, const void* object) {
  try {
    s << '\n';
    s.flush();
    s << kIndentChar;
    WritePointer(s, object, false);
    s << ' ';
  } catch (...) {
  }
  s << std::dec;
  s.fill(' ');
  return s;
}

void TraceEndLine() {
  ThreadBuffer* buffer = t_buffer;
  if (!buffer) return;
  try {
    std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
    AppendToSink(*buffer);
    TraceDetail::FileFlush();
    TraceRotateFile(false, std::wstring());
  } catch (...) {
  }
}

std::ostream* TraceHexDump(int level, unsigned module, const char* file, int line,
                           const unsigned char* data, int length, const char* title,
                           const void* object, unsigned long id, const char* name) {
  ThreadBuffer* buffer = GetBuffer();
  if (!buffer) return nullptr;
  try {
    EmptyBuffer(*buffer);
    std::ostream& s = buffer->stream;
    if (title) {
      TraceWriteLineHeader(s, level, module, file, line);
      if (object) TraceFuncHeader(s, object, id, name);
      s << title << " (len=" << length << ")\n";
    }
    const int available = data ? std::max(length, 0) : 0;
    const int rows = length <= 0 ? 1 : (length - 1) / 16 + 1;
    static const char hex[] = "0123456789abcdef";
    for (int row = 0; row < rows; ++row) {
      char text[16 * 3 + 16 + 8];
      size_t n = 0;
      text[n++] = kIndentChar;
      text[n++] = ' ';
      for (int i = 0; i < 16; ++i) {
        int at = row * 16 + i;
        if (at < available) {
          text[n++] = hex[data[at] >> 4];
          text[n++] = hex[data[at] & 0xF];
          text[n++] = ' ';
        } else {
          text[n++] = ' ';
          text[n++] = ' ';
          text[n++] = ' ';
        }
      }
      text[n++] = '|';
      text[n++] = ' ';
      for (int i = 0; i < 16; ++i) {
        int at = row * 16 + i;
        if (at < available)
          text[n++] = (data[at] >= 0x20 && data[at] <= 0x7E) ? static_cast<char>(data[at]) : '.';
        else
          text[n++] = ' ';
      }
      text[n++] = '\n';
      s.write(text, static_cast<std::streamsize>(n));
    }
    s.flush();
    std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
    AppendToSink(*buffer);
    EmptyBuffer(*buffer);
  } catch (...) {
  }
  return &buffer->stream;
}

}  // namespace Tools
