#include "velklib/TraceFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <streambuf>
#include <vector>

#include "TraceInternal.h"
#include "velklib/String.h"
#include "velklib/Time.h"
#include "velklib/Trace.h"
#include "velklib/TraceHooks.h"

#include "velklib/Config.h"
#include "velklib/File.h"

namespace Tools {

namespace {

constexpr int kLinesPerCheck = 2000;
constexpr unsigned kDefaultMaxFileSize = 20u * 1048576u;
constexpr unsigned kMaxFileSizeCapMB = 500;
constexpr unsigned kDefaultMinFreeMB = 100;
constexpr unsigned kMinFreeFloorMB = 10;
constexpr size_t kFileBufferSize = 4096;

// The trace file's stream: an append-only descriptor behind a 4096-byte buffer. Lines keep the
// platform's own line end (a line feed): text mode adds no carriage return on this system.
class FileBuf : public std::streambuf {
public:
  explicit FileBuf(int fd) : fd(fd) { setp(buffer, buffer + kFileBufferSize); }
  ~FileBuf() override {
    sync();
    ::close(fd);
  }
  int Descriptor() const { return fd; }

protected:
  int_type overflow(int_type ch) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return Drain() ? 0 : -1; }

private:
  bool Drain() {
    const char* p = pbase();
    size_t left = static_cast<size_t>(pptr() - pbase());
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A full or failing disk drops the text rather than blocking every tracing thread.
        setp(buffer, buffer + kFileBufferSize);
        return false;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    setp(buffer, buffer + kFileBufferSize);
    return true;
  }

  int fd;
  char buffer[kFileBufferSize];
};

struct TraceFile {
  std::unique_ptr<FileBuf> buf;
  std::unique_ptr<std::ostream> stream;
  std::wstring name;  // the open file's name
};

struct FileState {
  TraceFile file;
  std::wstring configured;
  int countdown = kLinesPerCheck;
  bool singleTraceFile = false;
  unsigned maxTraceFileSize = kDefaultMaxFileSize;
  unsigned minFreeDiskSpace = kDefaultMinFreeMB;
  int forceNewTraceFile = -1;
  bool tracingStopped = false;
  std::set<unsigned> pending;    // modules registered during a settings read
};

std::ostream& DiscardStream() {
  static std::ostream* discard = new std::ostream(nullptr);  // no buffer: every write is dropped
  return *discard;
}

FileState& State() {
  static FileState* state = new FileState;  // used by lines written during static destruction
  return *state;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

size_t LastSeparator(const std::wstring& path) {
  return path.find_last_of(L"/\\");
}

std::wstring FolderOf(const std::wstring& path) {  // with its separator, empty when none
  size_t sep = LastSeparator(path);
  return sep == std::wstring::npos ? std::wstring() : path.substr(0, sep + 1);
}

std::wstring FileNameOf(const std::wstring& path) {
  size_t sep = LastSeparator(path);
  return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

std::wstring ExtensionOf(const std::wstring& path) {  // with its dot, empty when none
  std::wstring name = FileNameOf(path);
  size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? std::wstring() : name.substr(dot);
}

std::wstring BaseOf(const std::wstring& path) {
  std::wstring name = FileNameOf(path);
  size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? name : name.substr(0, dot);
}

// The temporary folder, with its separator.
std::string TempFolder() {
  std::string folder = GetTempDirNarrow();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

void CloseFile(FileState& st) {
  if (TraceDetail::Sink() == st.file.stream.get() && st.file.stream) TraceDetail::Sink() = nullptr;
  if (st.file.stream) st.file.stream->flush();
  st.file.stream.reset();
  st.file.buf.reset();
  st.file.name.clear();
}

// Opens (creates, never truncates) and positions at the end. An empty name gets a new temporary name.
bool OpenFile(FileState& st, const std::wstring& name) {
  CloseFile(st);
  std::string path;
  int fd = -1;
  if (name.empty()) {
    // The file class's rule for an unnamed file: a new temporary file.
    path = SFile::MakeTempName("KRL");
    if (path.empty()) return false;
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  } else {
    path = ToNarrowString(name);
    if (path.empty()) return false;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
  }
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  try {
    st.file.buf = std::make_unique<FileBuf>(fd);
  } catch (...) {
    ::close(fd);
    return false;
  }
  st.file.stream = std::make_unique<std::ostream>(st.file.buf.get());
  st.file.name = name.empty() ? ToWideString(path) : name;
  return true;
}

// A configured name that has no file name part or names an existing folder names no trace file.
bool NamesFolder(const std::wstring& name) {
  if (name.empty()) return false;
  if (FileNameOf(name).empty()) return true;
  std::string path = ToNarrowString(name);
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}


std::atomic<TraceDiskFreeSource> g_diskFree{nullptr};
std::atomic<TraceSettingsSource> g_settingsSource{nullptr};

bool FolderFreeMB(const std::string& folder, unsigned* freeMB) {
  if (TraceDiskFreeSource source = g_diskFree.load(std::memory_order_acquire)) return source(folder, freeMB);
  struct statvfs fs {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &fs) != 0) return false;
  unsigned long long bytes =
      static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
  unsigned long long mb = bytes / 1048576ull;
  *freeMB = mb > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned>(mb);
  return true;
}

bool AllDigits(const std::string& text, size_t from, size_t count) {
  if (from + count > text.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// A name the trace itself made: prefix, "-yyyyMMdd-hhmmss", an optional "-N" of up to two digits,
// and the configured extension. Other files that merely share the prefix are never removed.
bool IsRolledTraceFile(const std::string& lowerName, const std::string& prefix,
                       const std::string& extension) {
  if (lowerName.size() < prefix.size() + 16 + extension.size()) return false;
  if (lowerName.compare(0, prefix.size(), prefix) != 0) return false;
  if (lowerName.compare(lowerName.size() - extension.size(), extension.size(), extension) != 0)
    return false;
  std::string middle = lowerName.substr(prefix.size(), lowerName.size() - prefix.size() - extension.size());
  if (middle.size() < 16 || middle[0] != '-' || !AllDigits(middle, 1, 8) || middle[9] != '-' ||
      !AllDigits(middle, 10, 6))
    return false;
  if (middle.size() == 16) return true;
  size_t rest = middle.size() - 16;
  return middle[16] == '-' && (rest == 2 || rest == 3) && AllDigits(middle, 17, rest - 1);
}

// One pass of the clean-up: removes the oldest rolled trace file. False when none is left.
enum class Pass { Removed, NoneLeft, CannotList };
Pass RemoveOldest(const std::string& folder, const std::string& prefix, const std::string& extension,
                  const std::string& excluded, std::set<std::string>& failed) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return Pass::CannotList;
  const time_t now = ::time(nullptr);  // file times are real times, whatever clock tests inject
  std::string oldest;
  time_t oldestTime = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    std::string lower = Lower(name);
    if (lower == excluded || failed.count(name) || !IsRolledTraceFile(lower, prefix, extension)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
      continue;
    if (info.st_mtime >= now) continue;
    if (oldest.empty() || info.st_mtime < oldestTime) {
      oldest = name;
      oldestTime = info.st_mtime;
    }
  }
  ::closedir(dir);
  if (oldest.empty()) return Pass::NoneLeft;
  if (::unlink((folder + oldest).c_str()) != 0) failed.insert(oldest);
  return Pass::Removed;
}

}  // namespace

// --- shared with the line writer -------------------------------------------------------------------

namespace TraceDetail {
std::ostream* FileStream() { return State().file.stream.get(); }

void FileFlush() {
  if (std::ostream* s = State().file.stream.get()) s->flush();
}

void CloseFileAndClearNames() {
  FileState& st = State();
  CloseFile(st);
  st.configured.clear();
}

void ResetFileState() {
  FileState& st = State();
  CloseFile(st);
  st.configured.clear();
  st.countdown = kLinesPerCheck;
  st.singleTraceFile = false;
  st.maxTraceFileSize = kDefaultMaxFileSize;
  st.minFreeDiskSpace = kDefaultMinFreeMB;
  st.forceNewTraceFile = -1;
  st.tracingStopped = false;
}
}  // namespace TraceDetail

void TraceSetDiskFreeSource(TraceDiskFreeSource source) {
  g_diskFree.store(source, std::memory_order_release);
}

// --- file operations ------------------------------------------------------------------------------

std::wstring TraceMakeFileName(const std::wstring& configured) {
  std::wstring base = BaseOf(configured);
  if (!configured.empty()) {
    size_t dash = base.find(L'-');
    if (dash != std::wstring::npos) base.erase(dash);
  }
  const std::wstring extension = ExtensionOf(configured);
  const std::wstring stem =
      FolderOf(configured) + base + ToWideString(STime().Format("-yyyyMMdd-hhmmss", STime::Local));
  std::wstring candidate = stem + extension;
  for (int n = 1; n <= 99 && FileExists(candidate); ++n)
    candidate = stem + L"-" + std::to_wstring(n) + extension;
  return candidate;
}

bool TraceGetDiskFreeMB(unsigned* freeMB) {
  if (!freeMB) return false;
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  const FileState& st = State();
  if (st.configured.empty()) return false;
  std::string folder = ToNarrowString(FolderOf(st.configured));
  if (folder.empty() && !FolderOf(st.configured).empty()) return false;
  return FolderFreeMB(folder, freeMB);
}

bool TraceCheckDiskSpace(bool force) {
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  FileState& st = State();
  if (!force && st.tracingStopped) return true;
  unsigned freeMB = 0;
  if (TraceGetDiskFreeMB(&freeMB) && freeMB <= st.minFreeDiskSpace) {
    std::wstring base = BaseOf(st.configured);
    size_t dash = base.find(L'-');
    if (dash != std::wstring::npos && dash >= 2) base.erase(dash);
    const std::string prefix = Lower(ToNarrowString(base));
    const std::string extension = Lower(ToNarrowString(ExtensionOf(st.configured)));
    const std::string excluded = Lower(ToNarrowString(FileNameOf(st.file.name)));
    const std::string folder = ToNarrowString(FolderOf(st.configured));
    std::set<std::string> failed;
    for (;;) {
      Pass pass = RemoveOldest(folder, prefix, extension, excluded, failed);
      if (pass != Pass::Removed) {
        st.tracingStopped = true;
        break;
      }
      unsigned now = 0;
      if (!TraceGetDiskFreeMB(&now) || now >= st.minFreeDiskSpace) break;
      freeMB = now;
    }
  } else {
    st.tracingStopped = false;
  }
  if (st.tracingStopped && st.file.stream) {
    *st.file.stream << "###### disk free space (" << freeMB << ") below minimum ("
                     << st.minFreeDiskSpace << " MByte) reached, tracing stopped ######\n";
    st.file.stream->flush();
  }
  return st.tracingStopped;
}

bool TraceCheckFile(bool force) {
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  FileState& st = State();
  if (st.singleTraceFile) return false;
  if (!force && --st.countdown > 0) return false;
  st.countdown = kLinesPerCheck;
  if (TraceCheckDiskSpace(force)) {
    TraceDetail::CloseFileAndClearNames();
    TraceDetail::Sink() = nullptr;
    return false;
  }
  if (st.file.buf) {
    st.file.stream->flush();
    struct stat info {};
    if (::fstat(st.file.buf->Descriptor(), &info) == 0 &&
        static_cast<unsigned long long>(info.st_size) > st.maxTraceFileSize)
      return true;
  }
  return false;
}

void TraceRotateFile(bool force, const std::wstring& newName) {
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  FileState& st = State();
  if (!force && --st.countdown > 0) return;
  if (st.singleTraceFile && !st.file.stream) {
    if (!newName.empty()) st.configured = newName;
    if (!NamesFolder(st.configured) && OpenFile(st, st.configured)) TraceDetail::Sink() = st.file.stream.get();
    return;
  }
  st.countdown = kLinesPerCheck;
  if (TraceCheckFile(true) || !newName.empty()) {
    if (!newName.empty()) st.configured = newName;
    const bool wasSink = st.file.stream && TraceDetail::Sink() == st.file.stream.get();
    const bool namesFolder = NamesFolder(st.configured);
    const std::wstring name = namesFolder ? std::wstring() : TraceMakeFileName(st.configured);
    CloseFile(st);
    if (!namesFolder && OpenFile(st, name))
      TraceDetail::Sink() = st.file.stream.get();
    else if (wasSink)
      TraceDetail::Sink() = &DiscardStream();  // nothing reaches a file until the next switch
  }
}

// --- settings ---------------------------------------------------------------------------------------

std::wstring TraceGetFileName() {
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  return State().file.stream ? State().file.name : std::wstring();
}
std::wstring TraceGetConfiguredName() {
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  return State().configured;
}
unsigned TraceGetMaxFileSize() {
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  return State().maxTraceFileSize;
}
unsigned TraceGetMinFreeDiskSpace() {
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  return State().minFreeDiskSpace;
}
bool TraceIsSingleFile() {
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  return State().singleTraceFile;
}
bool TraceIsStopped() {
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  return State().tracingStopped;
}

namespace {

// What one read of the "Tracing" section found. Values are read before the trace lock is taken: the
// settings code has locks of its own and may write trace lines meanwhile.
struct TracingValues {
  std::vector<std::pair<unsigned, int>> levels;  // module index, level (-1: keep)
  bool hasOptions = false, hasMaxSize = false, hasMinFree = false, hasForce = false, hasSingle = false;
  int options = 0, maxSize = 0, minFree = 0, force = 0;
  bool single = false;
  std::string logFile;
};

std::string TrimTrailingBlanks(std::string name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  return name;
}

TracingValues ReadTracingSection(unsigned module) {
  std::vector<std::pair<unsigned, std::string>> modules;
  {
    std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
    const unsigned count = TraceState::moduleCount.load();
    if (module == TraceAllModules) {
      for (unsigned i = 1; i < count; ++i) modules.emplace_back(i, TrimTrailingBlanks(TraceGetModuleName(i)));
    } else if (module > 0 && module < count) {
      modules.emplace_back(module, TrimTrailingBlanks(TraceGetModuleName(module)));
    }
  }
  TracingValues v;
  SConfig config("Tracing", SConfig::SourceMachine);
  std::set<std::string> present;
  for (const std::string& name : config.GetValueNames()) present.insert(Lower(name));
  auto has = [&](const char* name) { return present.count(Lower(name)) != 0; };
  for (const auto& [index, name] : modules)
    v.levels.emplace_back(index, name.empty() ? -1 : config.GetNumValue(name, -1));
  if ((v.hasOptions = has("Options"))) v.options = config.GetNumValue("Options", 0);
  if ((v.hasMaxSize = has("MaxTraceFileSize"))) v.maxSize = config.GetNumValue("MaxTraceFileSize", 20);
  if ((v.hasMinFree = has("MinFreeDiskSpace"))) v.minFree = config.GetNumValue("MinFreeDiskSpace", 100);
  if ((v.hasForce = has("ForceNewTraceFile"))) v.force = config.GetNumValue("ForceNewTraceFile", -1);
  if ((v.hasSingle = has("SingleTraceFile"))) v.single = config.GetBool("SingleTraceFile", false);
  if (has("LogFile")) v.logFile = config.GetString("LogFile");
  return v;
}

void ApplyTracingValues(const TracingValues& v) {
  std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
  FileState& st = State();
  for (const auto& [index, level] : v.levels) {
    if (level == -1 || index >= TraceState::moduleCount.load()) continue;
    TraceState::moduleLevel[index].store(level < 1 ? 0 : level, std::memory_order_relaxed);
  }
  if (v.hasOptions) {
    TraceClearOptions(0xFF);
    if (v.options != 0) TraceSetOptions(v.options);
  }
  if (v.hasMaxSize) {
    unsigned mb = static_cast<unsigned>(v.maxSize);
    if (mb > kMaxFileSizeCapMB) mb = kMaxFileSizeCapMB;
    st.maxTraceFileSize = mb * 1048576u;
  }
  if (v.hasMinFree) {
    unsigned mb = static_cast<unsigned>(v.minFree);
    st.minFreeDiskSpace = mb < kMinFreeFloorMB ? kMinFreeFloorMB : mb;
  }
  bool newFile = false;
  if (v.hasForce && v.force != st.forceNewTraceFile) {
    st.forceNewTraceFile = v.force;
    newFile = true;
  }
  if (v.hasSingle) st.singleTraceFile = v.single;

  if (v.logFile.empty()) {
    // No trace file. A sink the program set itself stays; only the file's own stream is dropped.
    TraceDetail::CloseFileAndClearNames();
    return;
  }
  std::string path = v.logFile;
  if (path.find_first_of("/\\") == std::string::npos) path = TempFolder() + path;
  const std::wstring completed = ToWideString(path);
  if (completed.empty()) return;
  if (Lower(path) != Lower(ToNarrowString(st.configured))) newFile = true;
  if (newFile) TraceRotateFile(true, completed);
}

thread_local bool t_readingConfig = false;

}  // namespace

int TraceReadConfig(unsigned module) {
  if (!TraceIsOn()) return 0;
  if (t_readingConfig) {
    // A module registered by the settings code while it reads: read once the current read is done.
    std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
    State().pending.insert(module);
    return 0;
  }
  t_readingConfig = true;
  try {
    for (unsigned next = module;;) {
      ApplyTracingValues(ReadTracingSection(next));
      std::lock_guard<std::recursive_mutex> guard(TraceDetail::Lock());
      FileState& st = State();
      if (st.pending.empty()) break;
      next = *st.pending.begin();
      st.pending.erase(st.pending.begin());
    }
  } catch (...) {
  }
  t_readingConfig = false;
  return 0;
}

void TraceSetSettingsSource(TraceSettingsSource source) {
  g_settingsSource.store(source, std::memory_order_release);
}

SConfig* TraceArmConfigWatch() {
  TraceSettingsSource source = g_settingsSource.load(std::memory_order_acquire);
  SConfig* config = source ? source() : nullptr;
  if (!config) return nullptr;
  config->EnableNotification(std::string());
  return config;
}

}  // namespace Tools
